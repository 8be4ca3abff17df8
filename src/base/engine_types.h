#pragma once

#include <QHashFunctions>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The choices every speech and language-model component shares: which
// transcription engine runs, which Whisper model it uses, which spoken
// language is expected, which engine rewrites text, and whether the platform
// speech analyser can serve the chosen language.
//
// The four string-backed enumerations follow one pattern: an enum class with
// free functions beside it. `rawValue(x)` is the stored string (the value the
// settings write to the user defaults); `<type>FromRawValue(s)` accepts exactly
// the stored strings, case-sensitive, and yields std::nullopt for anything
// else; `all<Types>()` lists every case in the order of the settings pickers.
// Equality and hashing follow the stored string (one string per case).
// Localised texts are looked up at the time of the call, with the current
// language.

// ---------------------------------------------------------------------------
// Transcription engine kinds.

enum class EngineType {
    fluidAudio,           // "fluidaudio": the engine over the Parakeet models
    whisperKit,           // "whisperkit": the engine over the Whisper models
    qwen3,                // "qwen3"
    appleSpeechAnalyzer,  // "apple_speech_analyzer": the platform's on-device speech analyser
};

QString rawValue(EngineType type);
std::optional<EngineType> engineTypeFromRawValue(const QString& raw);
const QList<EngineType>& allEngineTypes();
// A plain literal ("Parakeet", "Whisper", "Qwen3", "On-device speech (PocketSphinx)"), not localised.
QString displayName(EngineType type);
QString localizedDescription(EngineType type);
// Three lines, four for qwen3, in key order.
QStringList benefits(EngineType type);
// Two lines for fluidAudio, empty for the others.
QStringList limitations(EngineType type);
// The engine's keys: "engine.<word>.description" and so on; the platform
// engine uses the word "apple", not its stored value.
QString descriptionKey(EngineType type);
QStringList benefitKeys(EngineType type);
QStringList limitationKeys(EngineType type);

// Encoded as its stored string alone. Decoding anything that is not a stored
// value (another string, a number, null) fails with std::nullopt.
QJsonValue toJson(EngineType type);
std::optional<EngineType> engineTypeFromJson(const QJsonValue& value);

inline size_t qHash(EngineType type, size_t seed = 0) { return ::qHash(rawValue(type), seed); }

// ---------------------------------------------------------------------------
// Whisper model variants (identified by their stored value; not encoded).

enum class WhisperModelVariant {
    tiny,           // "tiny"
    base,           // "base"
    small,          // "small"
    medium,         // "medium"
    distilLargeV3,  // "distil-large-v3"
    largeV3,        // "large-v3"
};

QString rawValue(WhisperModelVariant variant);
std::optional<WhisperModelVariant> whisperModelVariantFromRawValue(const QString& raw);
const QList<WhisperModelVariant>& allWhisperModelVariants();
QString displayName(WhisperModelVariant variant);
// The approximate download size shown beside the name is the model
// catalogue's: sizeLabel() in models/model_catalogue.h.
// Three lines, in key order.
QStringList benefits(WhisperModelVariant variant);
QStringList benefitKeys(WhisperModelVariant variant);

inline size_t qHash(WhisperModelVariant variant, size_t seed = 0) { return ::qHash(rawValue(variant), seed); }

// ---------------------------------------------------------------------------
// Spoken languages, stored by their language code. `auto_` ("auto") asks the
// engine to detect the language; the trailing underscore only keeps clear of
// the C++ keyword.

enum class TranscriptionLanguage {
    auto_,
    french,
    english,
    german,
    spanish,
    italian,
    portuguese,
    dutch,
    polish,
    russian,
    ukrainian,
    japanese,
    korean,
    chinese,
    arabic,
    hindi,
    turkish,
    vietnamese,
    thai,
    swedish,
    danish,
    norwegian,
    finnish,
    czech,
    romanian,
    hungarian,
    greek,
    hebrew,
    indonesian,
    malay,
    catalan,
};

// The language code ("fr", "en", ...; "auto" for automatic detection).
QString rawValue(TranscriptionLanguage language);
std::optional<TranscriptionLanguage> transcriptionLanguageFromRawValue(const QString& code);
const QList<TranscriptionLanguage>& allTranscriptionLanguages();
// The language's own name ("Français", "Deutsch"); automatic detection has a
// localised name ("transcription.language.auto").
QString displayName(TranscriptionLanguage language);

inline size_t qHash(TranscriptionLanguage language, size_t seed = 0) { return ::qHash(rawValue(language), seed); }

// The languages the Parakeet models serve (25, automatic detection included)
// and those the Qwen3 recogniser serves (27, automatic detection included).
// Built once on first use and kept for the life of the process.
const QSet<TranscriptionLanguage>& parakeetSupported();
const QSet<TranscriptionLanguage>& qwen3Supported();

// The Qwen3 recogniser's language of the same name, as its English name
// ("French", "Japanese"), or none for automatic detection and for the
// languages the recogniser does not know (Ukrainian, Norwegian, Hebrew,
// Catalan).
std::optional<QString> qwen3Language(TranscriptionLanguage language);

// ---------------------------------------------------------------------------
// The language-model engine that rewrites, proofreads and translates.

enum class RewriteEngineChoice {
    appleIntelligence,  // "appleIntelligence": the platform's on-device foundation model
    mlxGemma4,          // "mlxGemma4": the local Gemma model
};

QString rawValue(RewriteEngineChoice choice);
std::optional<RewriteEngineChoice> rewriteEngineChoiceFromRawValue(const QString& raw);
const QList<RewriteEngineChoice>& allRewriteEngineChoices();
// The names log lines give them: "On-device language model", "Gemma 4 E2B (MLX)"
// (the latter whichever Gemma size is chosen).
QString displayName(RewriteEngineChoice choice);

QJsonValue toJson(RewriteEngineChoice choice);
std::optional<RewriteEngineChoice> rewriteEngineChoiceFromJson(const QJsonValue& value);

inline size_t qHash(RewriteEngineChoice choice, size_t seed = 0) { return ::qHash(rawValue(choice), seed); }

// ---------------------------------------------------------------------------
// Whether the platform's on-device speech analyser can serve dictation.

class AppleSpeechAvailability {
public:
    enum class Kind {
        localeUnsupported,     // the analyser runs, but not for the chosen language
        osTooOld,              // the system lacks the analyser
        intelligenceDisabled,  // the analyser reports no supported locale at all
        available,             // the analyser can serve the chosen language
    };

    static constexpr Kind osTooOld = Kind::osTooOld;
    static constexpr Kind intelligenceDisabled = Kind::intelligenceDisabled;
    static constexpr Kind available = Kind::available;

    AppleSpeechAvailability() = default;  // osTooOld, the value before anything was checked
    constexpr AppleSpeechAvailability(Kind kind) : kind_(kind) {}  // NOLINT: reads as AppleSpeechAvailability::available
    // `language` is the display name of the chosen transcription language.
    static AppleSpeechAvailability localeUnsupported(const QString& language);

    Kind kind() const { return kind_; }
    // The language of localeUnsupported, empty for the other cases.
    QString language() const { return language_; }
    // The plain case form used in log lines: "available", "localeUnsupported(Deutsch)".
    QString description() const;

    bool operator==(const AppleSpeechAvailability& other) const {
        return kind_ == other.kind_ && (kind_ != Kind::localeUnsupported || language_ == other.language_);
    }
    bool operator!=(const AppleSpeechAvailability& other) const { return !(*this == other); }

private:
    Kind kind_ = Kind::osTooOld;
    QString language_;
};
Q_DECLARE_METATYPE(AppleSpeechAvailability)
