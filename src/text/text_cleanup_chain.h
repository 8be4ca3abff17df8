#pragma once

#include "text/voice_command.h"
#include "text/voice_command_service.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class UserDefaults;

// The deterministic clean-up of one dictation, step by step, and as one call
// for a pipeline without language-model work (the stages of DeliveryChain up
// to the preview, whose order they follow):
//   1. language of the text (explicit or selected code, else detection);
//   2. the recognisers' special tokens, fillers, then duplicates;
//   3. voice commands (when "voiceCommandsEnabled"), keeping the segments
//      only when a line or paragraph break came out;
//   -- translation and auto-correction run here, per segment, in the caller --
//   4. vocabulary correction with "transcriptionContext" (when not empty),
//      per segment;
//   5. casing, then French spacing (when "rawCasingFixEnabled").
// All of it is pure apart from the registry, which the caller reads on the
// main thread and passes in as its active list. Nothing here logs: a step
// that has something to tell hands its lines to the caller's Report.
namespace TextCleanup {

using Segment = VoiceCommandService::Segment;

// Receives a step's lines for the caller's log (none given: they are dropped).
using Report = std::function<void(const QString& line)>;
// The dominant language of a text, as the caller wants it found (a test
// seam); none given: the platform's language identifier. Asked only for
// texts of at least five words.
using DominantLanguage = std::function<std::optional<QString>(const QString& text)>;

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
                                    const QString& rawText, const DominantLanguage& dominant = {});
// The code number normalisation uses at the paste: as textLanguage, except
// that a detected language beginning with "en" gives none.
std::optional<QString> numberLanguage(const std::optional<QString>& detectedCode, const QString& transcriptionLanguage,
                                      const QString& rawText, const DominantLanguage& dominant = {});

// Whether the raw text reads as the continuation of a sentence: it starts
// with a lower-case letter and comes from an engine that writes sentence
// casing (a lower-case start from an engine that writes none tells nothing).
bool looksLikeFragment(const QString& rawText, bool engineWritesCasing);

// Whether casing capitalises the start: the caret's answer when there is
// one; otherwise, with "fragmentBoundaryEnabled", not when the raw text
// looks like a fragment; otherwise true.
bool capitalizeStart(std::optional<bool> caretStartsSentence, bool fragmentBoundaryEnabled, bool engineWritesCasing,
                     const QString& rawText);

// Removes the recognisers' special tokens ("<unk>", "<pad>",
// "<|endoftext|>") and repairs the spacing they leave; the input itself
// when there are none.
QString stripSpecialTokens(const QString& text);

struct Cleaned {
    QString text;
    QStringList removedFillers;
    QStringList removedDuplicates;
};
// Step 2. Reports "[SPECIAL-TOKEN-STRIP] ...", "[FILLER-STRIP] ..." and
// "[DUPLICATE-STRIP] ..." for the parts that changed something, then
// "[CLEAN-DETERM] ..." with the counts.
Cleaned stripFillersAndDuplicates(const QString& text, const std::optional<QString>& languageCode,
                                  const Report& report = {});

struct Commanded {
    QString text;                           // the joined text
    std::optional<QList<Segment>> segments;  // only when a break came out
    bool changed = false;                    // false when the commands did nothing
    qsizetype segmentCount = 0;              // the segments the commands made, breaks or not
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
// Steps 2 to 5 in the delivery chain's order, with `betweenSteps`
// (translation, correction) run after the voice commands on the text or per
// segment, when given.
Result run(const QString& rawText, const std::optional<QString>& languageCode, const Settings& settings,
           const QList<ActiveVoiceCommand>& activeCommands,
           const std::function<QString(const QString&)>& betweenSteps = {});

}  // namespace TextCleanup
