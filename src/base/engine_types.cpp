/*
 * Turns the shared enumerations into stored strings, display names, localisation keys and JSON
 * values, and turns stored strings and JSON back into cases. Constant tables hold the facts: three
 * lists of case and string pairs go through small lookup templates, while the languages have one
 * wider table indexed by the case itself. Key builders compose their keys from those strings, and
 * the text functions pass the keys to L10n on each call, so no localised text is kept here. Lists,
 * sets and the language code lookup are built from the tables on first use and then shared by
 * reference.
 */
#include "base/engine_types.h"

#include "core/l10n.h"

#include <QHash>

#include <iterator>

namespace {

// Looks up a table of (case, stored string) pairs in both directions.
template <typename T, size_t N>
QString rawOf(const std::pair<T, const char*> (&table)[N], T value) {
    // A linear scan is enough for a handful of rows. N is deduced from the array, so a new row
    // needs no change here.
    for (const auto& [item, raw] : table)
        if (item == value) return QString::fromUtf8(raw);
    // Reached only for a value without a row. The header's qHash overloads hash this string, so
    // such values would all share the hash of a null string.
    return QString();
}

// The inverse of rawOf. The whole string must match, capitals included: "whisperkit" gives
// whisperKit, while "WhisperKit" gives nothing. If two rows held the same text, the first would
// win.
template <typename T, size_t N>
std::optional<T> fromRaw(const std::pair<T, const char*> (&table)[N], const QString& raw) {
    for (const auto& [item, text] : table)
        if (raw == QString::fromUtf8(text)) return item;
    return std::nullopt;
}

// Keeps the row order, so the order of a table is also the order of the matching all...() list.
template <typename T, size_t N>
QList<T> casesOf(const std::pair<T, const char*> (&table)[N]) {
    QList<T> list;
    list.reserve(qsizetype(N));
    for (const auto& entry : table) list.append(entry.first);
    return list;
}

// "<prefix>1" .. "<prefix>count".
QStringList numberedKeys(const QString& prefix, int count) {
    QStringList keys;
    for (int i = 1; i <= count; ++i) keys.append(prefix + QString::number(i));
    return keys;
}

// Keeps the order of the keys, one line per key. An empty key list gives an empty result, which is
// how engines without limitations end up with none.
QStringList localized(const QStringList& keys) {
    QStringList lines;
    lines.reserve(keys.size());
    for (const QString& key : keys) lines.append(L10n::string(key));
    return lines;
}

// These strings are what rawValue hands out for storage and JSON, so changing one makes values
// saved earlier unreadable. Except for the platform engine they are also part of the localisation
// keys, which would have to change with them.
const std::pair<EngineType, const char*> kEngineTypes[] = {
    {EngineType::fluidAudio, "fluidaudio"},
    {EngineType::whisperKit, "whisperkit"},
    {EngineType::qwen3, "qwen3"},
    {EngineType::appleSpeechAnalyzer, "apple_speech_analyzer"},
};

// The four plain names also serve as words in the benefit keys; the two large variants get shorter
// words in benefitKeys.
const std::pair<WhisperModelVariant, const char*> kWhisperVariants[] = {
    {WhisperModelVariant::tiny, "tiny"},
    {WhisperModelVariant::base, "base"},
    {WhisperModelVariant::small, "small"},
    {WhisperModelVariant::medium, "medium"},
    {WhisperModelVariant::distilLargeV3, "distil-large-v3"},
    {WhisperModelVariant::largeV3, "large-v3"},
};

const std::pair<RewriteEngineChoice, const char*> kRewriteChoices[] = {
    {RewriteEngineChoice::appleIntelligence, "appleIntelligence"},
    {RewriteEngineChoice::mlxGemma4, "mlxGemma4"},
};

// One row of facts per language. Plain character pointers keep the type usable in constant
// expressions, so the table's order can be checked at compile time; QString objects are made only
// on lookup.
struct LanguageInfo {
    TranscriptionLanguage language;
    // The stored string. Codes must be unique, because the reverse lookup uses them as hash keys
    // and a later duplicate would replace the earlier row.
    const char* code;
    const char* name;        // the language's own name (empty for automatic detection)
    bool parakeet;           // served by the Parakeet models
    const char* qwen3;       // the Qwen3 recogniser's language, or nullptr when it has none
};

// A language's support for the two recognisers is independent: Ukrainian has Parakeet but no Qwen3
// name, Japanese the reverse. Both support sets are derived from these columns, so a change here
// is enough to update them.
constexpr LanguageInfo kLanguages[] = {
    {TranscriptionLanguage::auto_, "auto", "", true, nullptr},
    {TranscriptionLanguage::french, "fr", "Français", true, "French"},
    {TranscriptionLanguage::english, "en", "English", true, "English"},
    {TranscriptionLanguage::german, "de", "Deutsch", true, "German"},
    {TranscriptionLanguage::spanish, "es", "Español", true, "Spanish"},
    {TranscriptionLanguage::italian, "it", "Italiano", true, "Italian"},
    {TranscriptionLanguage::portuguese, "pt", "Português", true, "Portuguese"},
    {TranscriptionLanguage::dutch, "nl", "Nederlands", true, "Dutch"},
    {TranscriptionLanguage::polish, "pl", "Polski", true, "Polish"},
    {TranscriptionLanguage::russian, "ru", "Русский", true, "Russian"},
    {TranscriptionLanguage::ukrainian, "uk", "Українська", true, nullptr},
    {TranscriptionLanguage::japanese, "ja", "日本語", false, "Japanese"},
    {TranscriptionLanguage::korean, "ko", "한국어", false, "Korean"},
    {TranscriptionLanguage::chinese, "zh", "中文", false, "Chinese"},
    {TranscriptionLanguage::arabic, "ar", "العربية", false, "Arabic"},
    {TranscriptionLanguage::hindi, "hi", "हिन्दी", true, "Hindi"},
    {TranscriptionLanguage::turkish, "tr", "Türkçe", true, "Turkish"},
    {TranscriptionLanguage::vietnamese, "vi", "Tiếng Việt", false, "Vietnamese"},
    {TranscriptionLanguage::thai, "th", "ไทย", false, "Thai"},
    {TranscriptionLanguage::swedish, "sv", "Svenska", true, "Swedish"},
    {TranscriptionLanguage::danish, "da", "Dansk", true, "Danish"},
    {TranscriptionLanguage::norwegian, "no", "Norsk", true, nullptr},
    {TranscriptionLanguage::finnish, "fi", "Suomi", true, "Finnish"},
    {TranscriptionLanguage::czech, "cs", "Čeština", true, "Czech"},
    {TranscriptionLanguage::romanian, "ro", "Română", true, "Romanian"},
    {TranscriptionLanguage::hungarian, "hu", "Magyar", true, "Hungarian"},
    {TranscriptionLanguage::greek, "el", "Ελληνικά", true, "Greek"},
    {TranscriptionLanguage::hebrew, "he", "עברית", true, nullptr},
    {TranscriptionLanguage::indonesian, "id", "Bahasa Indonesia", true, "Indonesian"},
    {TranscriptionLanguage::malay, "ms", "Bahasa Melayu", true, "Malay"},
    {TranscriptionLanguage::catalan, "ca", "Català", true, nullptr},
};

// The table is in declaration order, so a case's value is its index.
constexpr bool languagesInDeclarationOrder() {
    // Compares each row's case value with its position: french has the value 1 and must be row 1.
    // Swapping two rows breaks the build instead of giving a language its neighbour's code and
    // name.
    for (size_t i = 0; i < std::size(kLanguages); ++i)
        if (static_cast<size_t>(kLanguages[i].language) != i) return false;
    return true;
}
static_assert(languagesInDeclarationOrder(), "kLanguages must list the cases in declaration order");
// The order check alone would still pass if rows were dropped from the end; the fixed count
// catches that. A new case needs a row at its own position and this number raised.
static_assert(std::size(kLanguages) == 31);

// Indexes without a range check, so the argument must be a declared case. An integer cast from
// outside has to be validated before it gets here.
const LanguageInfo& infoOf(TranscriptionLanguage language) {
    return kLanguages[static_cast<size_t>(language)];
}

// The word the engine's localisation keys use.
QString keyWord(EngineType type) {
    return type == EngineType::appleSpeechAnalyzer ? QStringLiteral("apple") : rawValue(type);
}

}  // namespace

// ---------------------------------------------------------------------------

QString rawValue(EngineType type) { return rawOf(kEngineTypes, type); }

std::optional<EngineType> engineTypeFromRawValue(const QString& raw) { return fromRaw(kEngineTypes, raw); }

// The local static is initialised once, even with concurrent first calls, and the reference stays
// valid until static objects are destroyed at exit.
const QList<EngineType>& allEngineTypes() {
    static const QList<EngineType> list = casesOf(kEngineTypes);
    return list;
}

QString displayName(EngineType type) {
    // No default branch, so a compiler with switch warnings enabled can point out a newly added
    // case. The return after the switch covers values outside the enumeration.
    switch (type) {
    case EngineType::fluidAudio: return QStringLiteral("Parakeet");
    case EngineType::whisperKit: return QStringLiteral("Whisper");
    case EngineType::qwen3: return QStringLiteral("Qwen3");
    case EngineType::appleSpeechAnalyzer: return L10n::string(QStringLiteral("engine.apple.name"));
    }
    return QString();
}

QString descriptionKey(EngineType type) { return QStringLiteral("engine.%1.description").arg(keyWord(type)); }

QStringList benefitKeys(EngineType type) {
    // The count has to agree with the numbered entries in the localisation data: qwen3 asks for
    // "engine.qwen3.benefit1" to "engine.qwen3.benefit4", the others stop at 3.
    const int count = type == EngineType::qwen3 ? 4 : 3;
    return numberedKeys(QStringLiteral("engine.%1.benefit").arg(keyWord(type)), count);
}

QStringList limitationKeys(EngineType type) {
    if (type != EngineType::fluidAudio) return {};
    return numberedKeys(QStringLiteral("engine.%1.limitation").arg(keyWord(type)), 2);
}

QString localizedDescription(EngineType type) { return L10n::string(descriptionKey(type)); }
QStringList benefits(EngineType type) { return localized(benefitKeys(type)); }
QStringList limitations(EngineType type) { return localized(limitationKeys(type)); }

QJsonValue toJson(EngineType type) { return QJsonValue(rawValue(type)); }

std::optional<EngineType> engineTypeFromJson(const QJsonValue& value) {
    // A number, null or object is refused here, before toString() could turn it into an empty
    // string.
    if (!value.isString()) return std::nullopt;
    return engineTypeFromRawValue(value.toString());
}

// ---------------------------------------------------------------------------

QString rawValue(WhisperModelVariant variant) { return rawOf(kWhisperVariants, variant); }

std::optional<WhisperModelVariant> whisperModelVariantFromRawValue(const QString& raw) {
    return fromRaw(kWhisperVariants, raw);
}

const QList<WhisperModelVariant>& allWhisperModelVariants() {
    static const QList<WhisperModelVariant> list = casesOf(kWhisperVariants);
    return list;
}

QString displayName(WhisperModelVariant variant) {
    switch (variant) {
    case WhisperModelVariant::tiny: return QStringLiteral("Tiny");
    case WhisperModelVariant::base: return QStringLiteral("Base");
    case WhisperModelVariant::small: return QStringLiteral("Small");
    case WhisperModelVariant::medium: return QStringLiteral("Medium");
    case WhisperModelVariant::distilLargeV3: return QStringLiteral("Distil Large v3");
    case WhisperModelVariant::largeV3: return QStringLiteral("Large v3");
    }
    return QString();
}

QStringList benefitKeys(WhisperModelVariant variant) {
    QString word;
    // Only the large variants need a word of their own: distilLargeV3 gives
    // "whisper.distil.benefit1" instead of a key containing "distil-large-v3". The default branch
    // lets tiny, base, small and medium use their stored strings.
    switch (variant) {
    case WhisperModelVariant::distilLargeV3: word = QStringLiteral("distil"); break;
    case WhisperModelVariant::largeV3: word = QStringLiteral("large"); break;
    default: word = rawValue(variant); break;
    }
    return numberedKeys(QStringLiteral("whisper.%1.benefit").arg(word), 3);
}

QStringList benefits(WhisperModelVariant variant) { return localized(benefitKeys(variant)); }

// ---------------------------------------------------------------------------

QString rawValue(TranscriptionLanguage language) { return QString::fromUtf8(infoOf(language).code); }

// Uses a hash built once from the table instead of scanning its 31 rows on each call. Matching is
// exact, so "fr" is found but "FR" or "fr-FR" is not.
std::optional<TranscriptionLanguage> transcriptionLanguageFromRawValue(const QString& code) {
    static const QHash<QString, TranscriptionLanguage> byCode = [] {
        QHash<QString, TranscriptionLanguage> map;
        for (const auto& info : kLanguages) map.insert(QString::fromUtf8(info.code), info.language);
        return map;
    }();
    const auto it = byCode.constFind(code);
    if (it == byCode.constEnd()) return std::nullopt;
    return it.value();
}

const QList<TranscriptionLanguage>& allTranscriptionLanguages() {
    // casesOf takes only tables of pairs, so the cases are gathered from the wider rows here.
    static const QList<TranscriptionLanguage> list = [] {
        QList<TranscriptionLanguage> out;
        for (const auto& info : kLanguages) out.append(info.language);
        return out;
    }();
    return list;
}

QString displayName(TranscriptionLanguage language) {
    // Must come before the table lookup, because the row for automatic detection has an empty
    // name.
    if (language == TranscriptionLanguage::auto_) return L10n::string(QStringLiteral("transcription.language.auto"));
    return QString::fromUtf8(infoOf(language).name);
}

// Leaves out the six rows marked false (Japanese, Korean, Chinese, Arabic, Vietnamese, Thai), so
// 25 of 31 remain.
const QSet<TranscriptionLanguage>& parakeetSupported() {
    static const QSet<TranscriptionLanguage> set = [] {
        QSet<TranscriptionLanguage> out;
        for (const auto& info : kLanguages)
            if (info.parakeet) out.insert(info.language);
        return out;
    }();
    return set;
}

const QSet<TranscriptionLanguage>& qwen3Supported() {
    // Automatic detection is served although it maps to no recogniser language.
    static const QSet<TranscriptionLanguage> set = [] {
        QSet<TranscriptionLanguage> out;
        for (const auto& info : kLanguages)
            if (info.qwen3 || info.language == TranscriptionLanguage::auto_) out.insert(info.language);
        return out;
    }();
    return set;
}

// An empty result does not by itself mean unsupported: auto_ has none either, yet is in
// qwen3Supported(). Test the set for support and use this only for the name.
std::optional<QString> qwen3Language(TranscriptionLanguage language) {
    const char* name = infoOf(language).qwen3;
    if (!name) return std::nullopt;
    return QString::fromUtf8(name);
}

// ---------------------------------------------------------------------------

QString rawValue(RewriteEngineChoice choice) { return rawOf(kRewriteChoices, choice); }

std::optional<RewriteEngineChoice> rewriteEngineChoiceFromRawValue(const QString& raw) {
    return fromRaw(kRewriteChoices, raw);
}

const QList<RewriteEngineChoice>& allRewriteEngineChoices() {
    static const QList<RewriteEngineChoice> list = casesOf(kRewriteChoices);
    return list;
}

QString displayName(RewriteEngineChoice choice) {
    switch (choice) {
    case RewriteEngineChoice::appleIntelligence: return QStringLiteral("On-device language model");
    case RewriteEngineChoice::mlxGemma4: return QStringLiteral("Gemma 4 E2B (MLX)");
    }
    return QString();
}

QJsonValue toJson(RewriteEngineChoice choice) { return QJsonValue(rawValue(choice)); }

std::optional<RewriteEngineChoice> rewriteEngineChoiceFromJson(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return rewriteEngineChoiceFromRawValue(value.toString());
}

// ---------------------------------------------------------------------------

AppleSpeechAvailability AppleSpeechAvailability::localeUnsupported(const QString& language) {
    // The Kind constructor leaves the language empty, so it is filled in afterwards. Equality
    // compares it for this kind, so two unsupported languages count as different states.
    AppleSpeechAvailability value(Kind::localeUnsupported);
    value.language_ = language;
    return value;
}

QString AppleSpeechAvailability::description() const {
    switch (kind_) {
    case Kind::localeUnsupported: return QStringLiteral("localeUnsupported(%1)").arg(language_);
    case Kind::osTooOld: return QStringLiteral("osTooOld");
    case Kind::intelligenceDisabled: return QStringLiteral("intelligenceDisabled");
    case Kind::available: return QStringLiteral("available");
    }
    return QString();
}
