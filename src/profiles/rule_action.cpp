/*
 * Turns a rule action into its two stored forms and back, and builds the text shown for it. The
 * string form is read leniently, with proofread as the answer to anything unknown, while the JSON
 * form is strict and throws with the path of the member at fault. Display text is put together at
 * each call from the string tables, the tone registry and, for languages the tables lack, Qt's own
 * names.
 */
#include "profiles/rule_action.h"

#include "core/l10n.h"
#include "profiles/json_decoding.h"
#include "profiles/tones_registry.h"

#include <QJsonObject>
#include <QLocale>
#include <QStringList>

namespace {

// The colon belongs to the prefix, so the payload starts right at its size: "rewrite:a:b" has 11
// characters, the prefix 8, and mid(8) leaves "a:b".
const QString kRewritePrefix = QStringLiteral("rewrite:");
const QString kTranslatePrefix = QStringLiteral("translate:");

// These spellings are the member names inside stored profiles. fromJson looks for the same four in
// its own list, so both must change together.
QString caseName(RuleAction::Kind kind) {
    switch (kind) {
    case RuleAction::Kind::skip: return QStringLiteral("skip");
    case RuleAction::Kind::proofread: return QStringLiteral("proofread");
    case RuleAction::Kind::rewrite: return QStringLiteral("rewrite");
    case RuleAction::Kind::translate: return QStringLiteral("translate");
    }
    return QStringLiteral("proofread");
}

}  // namespace

RuleAction RuleAction::fromStorageKey(const QString& key) {
    if (key == QLatin1String("skip")) return skip();
    if (key == QLatin1String("proofread")) return proofread();
    if (key.startsWith(kRewritePrefix) && key.size() > kRewritePrefix.size()) return rewrite(key.mid(kRewritePrefix.size()));
    if (key.startsWith(kTranslatePrefix) && key.size() > kTranslatePrefix.size())
        return translate(key.mid(kTranslatePrefix.size()));
    return proofread();
}

// Reading the key back restores the action only when the payload is not empty: an empty tone id
// gives "rewrite:", which fromStorageKey takes as proofread.
QString RuleAction::storageKey() const {
    switch (kind_) {
    case Kind::skip: return QStringLiteral("skip");
    case Kind::proofread: return QStringLiteral("proofread");
    case Kind::rewrite: return kRewritePrefix + payload_;
    case Kind::translate: return kTranslatePrefix + payload_;
    }
    return QStringLiteral("proofread");
}

QJsonValue RuleAction::toJson() const {
    // Stays empty for skip and proofread but is written all the same, because fromJson wants an
    // object under every case name.
    QJsonObject inner;
    if (kind_ == Kind::rewrite) inner.insert(QStringLiteral("toneId"), payload_);
    if (kind_ == Kind::translate) inner.insert(QStringLiteral("toLang"), payload_);
    return QJsonObject{{caseName(kind_), inner}};
}

RuleAction RuleAction::fromJson(const QJsonValue& value, const QString& codingPath) {
    const QJsonObject object = json_decoding::object(value, codingPath, QStringLiteral("RuleAction"));
    static const QStringList cases{QStringLiteral("skip"), QStringLiteral("proofread"), QStringLiteral("rewrite"),
                                   QStringLiteral("translate")};
    // Gathers every case name found instead of stopping at the first, so an object with both
    // "skip" and "rewrite" is refused rather than settled by the order of the list.
    QStringList present;
    for (const QString& name : cases)
        if (object.contains(name)) present.append(name);
    if (present.size() != 1) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, codingPath,
                                QStringLiteral("Invalid number of keys found, expected one."));
    }
    const QString name = present.front();
    // From here on errors carry the case name in their path, which places a missing "toneId"
    // inside the inner object.
    const QString path = json_decoding::join(codingPath, name);
    const QJsonObject inner = json_decoding::object(object.value(name), path, QStringLiteral("RuleAction.") + name);
    if (name == QLatin1String("skip")) return skip();
    if (name == QLatin1String("proofread")) return proofread();
    if (name == QLatin1String("rewrite")) return rewrite(json_decoding::requiredString(inner, QStringLiteral("toneId"), path));
    return translate(json_decoding::requiredString(inner, QStringLiteral("toLang"), path));
}

size_t qHash(const RuleAction& action, size_t seed) {
    // Takes the same two fields as the defaulted equality, so equal actions hash alike, while
    // rewrite and translate with one payload are still told apart by the kind.
    return qHashMulti(seed, int(action.kind()), action.payload());
}

std::optional<QString> languageDisplayName(const QString& code) {
    if (code.isEmpty()) return std::nullopt;
    const QString key = QStringLiteral("language.name.") + code;
    if (L10n::hasKey(key)) return L10n::string(key);
    // Names the tables do not hold: Qt knows every language's English name.
    if (L10n::currentLanguage() != QLatin1String("en")) return std::nullopt;
    // "pt-BR" is cut to "pt", which is Portuguese's own code, so the answer is "Portuguese"
    // without the region. The comparison below is case-sensitive: "EN" gives none.
    const QLocale locale(code);
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return std::nullopt;
    // QLocale("xx-YY") falls back to a language it knows only when the code names one.
    if (QLocale::languageToCode(locale.language()) != code.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0))
        return std::nullopt;
    return QLocale::languageToString(locale.language());
}

QString RuleAction::displayName() const {
    static const QString separator = QString::fromUtf8(" · ");
    switch (kind_) {
    case Kind::skip: return L10n::string(QStringLiteral("rule_action.display.skip"));
    case Kind::proofread: return L10n::string(QStringLiteral("rule_action.display.proofread"));
    case Kind::rewrite: {
        const std::optional<RewriteTone> tone = TonesRegistry::shared().tone(payload_);
        return L10n::string(QStringLiteral("rule_action.display.rewrite_prefix")) + separator +
               (tone ? tone->name : payload_);
    }
    case Kind::translate:
        // An unnamed code such as "xx" is shown as "XX". Outside English this also happens to
        // languages Qt could name, since only English names would be on offer.
        return L10n::string(QStringLiteral("rule_action.display.translate_prefix")) + separator +
               languageDisplayName(payload_).value_or(payload_.toUpper());
    }
    return {};
}
