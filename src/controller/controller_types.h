#pragma once

#include <QHashFunctions>
#include <QString>
#include <QStringList>

#include <optional>

// Small value types the dictation controller owns.

// When auto-correction runs: before the preview is shown, or just before the
// text is pasted.
enum class AutoCorrectTiming { beforePreview, beforeInjection };

QString rawValue(AutoCorrectTiming timing);  // "beforePreview", "beforeInjection"
std::optional<AutoCorrectTiming> autoCorrectTimingFromRawValue(const QString& raw);
// Both cases, in that order.
QList<AutoCorrectTiming> allAutoCorrectTimings();
// The localised name shown in the settings.
QString displayName(AutoCorrectTiming timing);
inline size_t qHash(AutoCorrectTiming timing, size_t seed = 0) { return ::qHash(rawValue(timing), seed); }

// One operation applied to the preview's text, with the text it started from.
struct TextTransformation {
    enum class Operation { proofread, rewrite, translate };
    Operation operation = Operation::proofread;
    QString textBefore;

    bool operator==(const TextTransformation&) const = default;
};

QString rawValue(TextTransformation::Operation operation);  // "proofread", "rewrite", "translate"
std::optional<TextTransformation::Operation> transformationOperationFromRawValue(const QString& raw);
// The label the transcript file records: "ai_correction", "rewrite", "translation".
QString outputLabel(TextTransformation::Operation operation);

// The model download the download indicator shows.
struct ActiveDownload {
    enum class Kind { transcription, rewrite };
    Kind kind = Kind::transcription;
    QString modelName;
    double progress = 0.0;

    bool operator==(const ActiveDownload&) const = default;
};

QString rawValue(ActiveDownload::Kind kind);  // "transcription", "rewrite"
std::optional<ActiveDownload::Kind> activeDownloadKindFromRawValue(const QString& raw);

// True when at least one Unicode scalar of the text, taken on its own, is a
// letter or a number. False for the empty string.
bool containsLetterOrDigit(const QString& text);
// The text without spaces and tabs at either end (other blanks stay).
QString trimmedSpacesAndTabs(const QString& text);
// Trimmed of spaces and tabs, non-empty and without any letter or digit.
bool isPunctuationOnly(const QString& text);
// Trimmed of white space other than line breaks, non-empty and without any
// letter or digit.
bool isSymbolOnly(const QString& text);

// The translation targets the settings offer: code and display name.
struct TargetLanguageOption {
    QString code;
    QString name;
};
const QList<TargetLanguageOption>& targetLanguageOptions();
// The current locale's language when it is one of the targets, else "auto".
QString defaultTargetLanguageCode();
QString defaultTargetLanguageCode(const QString& localeName);
