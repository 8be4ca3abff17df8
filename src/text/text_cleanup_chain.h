#pragma once

#include "text/voice_command.h"
#include "text/voice_command_service.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class UserDefaults;

// The deterministic clean-up of one dictation, step by step in the order the
// dictation pipeline runs them, and as one call for a pipeline without
// language-model work:
//   1. language of the text (explicit or selected code, else detection);
//   2. fillers, then duplicates;
//   3. voice commands (when "voiceCommandsEnabled"), keeping the segments
//      only when a line or paragraph break came out;
//   -- translation and auto-correction run here, per segment, in the caller --
//   4. vocabulary correction with "transcriptionContext" (when not empty),
//      per segment;
//   5. casing, then French spacing (when "rawCasingFixEnabled").
// All of it is pure apart from the registry, which the caller reads on the
// main thread and passes in as its active list.
namespace TextCleanup {

using Segment = VoiceCommandService::Segment;

// The settings that gate the steps.
struct Settings {
    bool voiceCommandsEnabled = false;  // "voiceCommandsEnabled"
    QString vocabulary;                 // "transcriptionContext"
    bool casingFixEnabled = true;       // "rawCasingFixEnabled"
    bool capitalizeStart = true;        // from the caret context or the raw text

    // The three stored settings (capitalizeStart stays true: it is per dictation).
    static Settings fromUserDefaults(const UserDefaults& defaults);
};

// Step 1: the code the clean-up steps use. The recogniser's or the selected
// code (not "auto"); otherwise the dominant language of the raw text (5 words, 0.9).
std::optional<QString> textLanguage(const std::optional<QString>& detectedCode, const QString& transcriptionLanguage,
                                    const QString& rawText);

// Whether casing capitalises the start: the caret's answer when there is
// one; otherwise, with "fragmentBoundaryEnabled", not when the raw text
// starts with a lower-case letter; otherwise true.
bool capitalizeStart(std::optional<bool> caretStartsSentence, bool fragmentBoundaryEnabled, const QString& rawText);

struct Cleaned {
    QString text;
    QStringList removedFillers;
    QStringList removedDuplicates;
};
// Step 2.
Cleaned stripFillersAndDuplicates(const QString& text, const std::optional<QString>& languageCode);

struct Commanded {
    QString text;                           // the joined text
    std::optional<QList<Segment>> segments;  // only when a break came out
    bool changed = false;                    // false when the commands did nothing
};
// Step 3.
Commanded applyVoiceCommands(const QString& cleaned, const QList<ActiveVoiceCommand>& activeCommands);

// Runs `transform` over the text, or over each non-empty segment's text when
// there are segments, and returns the joined result (segments updated in place).
QString transformSegments(const QString& text, std::optional<QList<Segment>>& segments,
                          const std::function<QString(const QString&)>& transform);

// Step 4. Unchanged when the vocabulary is empty.
QString applyVocabulary(const QString& text, std::optional<QList<Segment>>& segments, const QString& vocabulary);

// Step 5.
QString applyCasingAndSpacing(const QString& text, const std::optional<QString>& languageCode, bool capitalizeStart);

struct Result {
    QString text;     // the final text
    QString cleaned;  // after step 2
    std::optional<QList<Segment>> segments;
    QStringList removedFillers;
    QStringList removedDuplicates;
};
// Steps 2 to 5 in order, with `betweenSteps` (translation, correction) run
// after the voice commands on the text or per segment, when given.
Result run(const QString& rawText, const std::optional<QString>& languageCode, const Settings& settings,
           const QList<ActiveVoiceCommand>& activeCommands,
           const std::function<QString(const QString&)>& betweenSteps = {});

}  // namespace TextCleanup
