/*
 * Resolves a language code to a rule configuration and holds the names and lists that go with the
 * rule kinds. A code goes through forLanguageCode to the French preset, to english() or, when
 * there is no code to go by, to forLocale; an unsupported code comes back as none. The presets
 * differ in language and date style and have all ten rules switched on. Presets and lists are
 * built on first use and shared by reference, while the resolving functions hand out copies.
 */
#include "itn/itn_types.h"

#include <QLocale>

namespace itn {

namespace {

// Indexed by the enum value, so the order must stay that of RuleKind. A kind added there but not
// here would shift the names after it or read past the end.
const char* const kRawValues[] = {
    "date", "time", "currency", "percent", "measure",
    "fraction", "telephone", "digitSequence", "ordinal", "cardinal",
};

std::set<RuleKind> everyKind() {
    const QList<RuleKind>& all = allRuleKinds();
    return std::set<RuleKind>(all.begin(), all.end());
}

ITNConfig makePreset(ITNConfig::Language language, ITNConfig::DateStyle style) {
    ITNConfig config;
    config.language = language;
    config.dateStyle = style;
    config.enabledRules = everyKind();
    return config;
}

}  // namespace

QString ruleKindRawValue(RuleKind kind) {
    return QString::fromLatin1(kRawValues[static_cast<int>(kind)]);
}

std::optional<RuleKind> ruleKindFromRawValue(const QString& raw) {
    // Searches allRuleKinds, so a kind left out of that list could be written as a name but not
    // read back.
    for (RuleKind kind : allRuleKinds()) {
        if (raw == QLatin1String(kRawValues[static_cast<int>(kind)])) return kind;
    }
    return std::nullopt;
}

const QList<RuleKind>& allRuleKinds() {
    static const QList<RuleKind> kinds = {
        RuleKind::date,     RuleKind::time,      RuleKind::currency,      RuleKind::percent,
        RuleKind::measure,  RuleKind::fraction,  RuleKind::telephone,     RuleKind::digitSequence,
        RuleKind::ordinal,  RuleKind::cardinal,
    };
    return kinds;
}

const QStringList& monthFirstRegions() {
    static const QStringList regions = {
        QStringLiteral("US"), QStringLiteral("PH"), QStringLiteral("FM"),
        QStringLiteral("PW"), QStringLiteral("MH"), QStringLiteral("GU"),
        QStringLiteral("AS"), QStringLiteral("VI"), QStringLiteral("MP"),
    };
    return regions;
}

const QStringList& dayFirstEnglishCodes() {
    static const QStringList codes = {
        QStringLiteral("en-gb"), QStringLiteral("en_gb"), QStringLiteral("en-au"),
        QStringLiteral("en_au"), QStringLiteral("en-ie"), QStringLiteral("en_ie"),
        QStringLiteral("en-nz"), QStringLiteral("en_nz"), QStringLiteral("en-in"),
        QStringLiteral("en_in"),
    };
    return codes;
}

const ITNConfig& ITNConfig::englishMonthFirst() {
    static const ITNConfig preset = makePreset(Language::english, DateStyle::monthDayYear);
    return preset;
}

const ITNConfig& ITNConfig::englishDayFirst() {
    static const ITNConfig preset = makePreset(Language::english, DateStyle::dayMonthYear);
    return preset;
}

const ITNConfig& ITNConfig::french() {
    static const ITNConfig preset = makePreset(Language::french, DateStyle::dayMonthYear);
    return preset;
}

std::optional<ITNConfig> ITNConfig::forLanguageCode(const std::optional<QString>& code) {
    if (!code) return forLocale(QLocale());
    const QString c = code->toLower();
    if (c.isEmpty() || c == QLatin1String("auto")) return forLocale(QLocale());
    // The separator is part of the test: "fr-CA", lower-cased to "fr-ca", is French, while "fra"
    // is not and ends as none in english().
    if (c == QLatin1String("fr") || c.startsWith(QLatin1String("fr-")) ||
        c.startsWith(QLatin1String("fr_"))) {
        return french();
    }
    return english(c);
}

std::optional<ITNConfig> ITNConfig::english(const QString& languageCode) {
    const QString c = languageCode.toLower();
    if (c != QLatin1String("en") && !c.startsWith(QLatin1String("en-")) &&
        !c.startsWith(QLatin1String("en_"))) {
        return std::nullopt;
    }
    // The whole code has to be in the list: "en-GB" gets day first, while plain "en" and "en-US"
    // get month first.
    if (dayFirstEnglishCodes().contains(c)) return englishDayFirst();
    return englishMonthFirst();
}

// Looks at the territory and not at the language, so the result is one of the two English presets.
// A locale without a territory counts as US and gets month first.
ITNConfig ITNConfig::forLocale(const QLocale& locale) {
    QString region = QStringLiteral("US");
    if (locale.territory() != QLocale::AnyTerritory) {
        const QString code = QLocale::territoryToCode(locale.territory());
        if (!code.isEmpty()) region = code;
    }
    return monthFirstRegions().contains(region) ? englishMonthFirst() : englishDayFirst();
}

}  // namespace itn
