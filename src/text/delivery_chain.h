#pragma once

#include "text/text_cleanup_chain.h"
#include "text/voice_command.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <span>

#include <qcoro/qcorotask.h>

// Every step a dictated text goes through after the transcription, in the
// one order they run in, for the dictation pipeline and the benchmark alike:
//
//   cleanUp                the recognisers' special tokens, fillers, stutters
//   -- the pipeline reads the caret and keeps the history copy here --
//   voiceCommands          spoken punctuation and breaks, segments kept at breaks
//   translation            language model (hook), per segment
//   correction             language model (hook), before the preview
//   vocabulary             the user's vocabulary, per segment
//   casing                 casing of the start, then French spacing
//   -- the preview (the text may be edited there) --
//   correctionBeforePaste  language model (hook), when it runs at the paste
//   numbers                spoken numbers as digits (inverse text normalisation)
//   -- the pipeline brings the target window to the front here --
//   sentenceEnd            the full stop and the joining blank
//
// The chain runs in stages: a caller that has work of its own between two
// steps (the pipeline's caret reading, its preview, its focus) runs the
// stages one after the other; the benchmark runs them all in one call. The
// language-model steps are hooks the caller fills (none: the step is left
// out), so this library never reaches a language model, an engine or the
// desktop. The deterministic steps are pure; they hand their log lines and
// results to the caller's Observer.
namespace DeliveryChain {

using Segment = TextCleanup::Segment;

enum class Step {
    cleanUp,
    voiceCommands,
    translation,
    correction,
    vocabulary,
    casing,
    correctionBeforePaste,
    numbers,
    sentenceEnd,
};

// The stretches of the order between two places where the pipeline does
// work of its own, in order.
enum class Stage {
    cleanUp,        // cleanUp
    beforePreview,  // voiceCommands … casing
    beforePaste,    // correctionBeforePaste, numbers
    ending,         // sentenceEnd
};

// The steps of a stage, in order; all of them: the whole order.
std::span<const Step> steps(Stage stage);
std::span<const Step> allSteps();

// The text on its way, and its segments when voice commands made breaks.
struct Draft {
    QString text;
    std::optional<QList<Segment>> segments;
};

// What each step does with the draft. A step whose switch is off does not
// run (and is not observed).
struct Settings {
    // cleanUp: the code of the clean-up, casing and spacing.
    bool cleanUp = true;
    std::optional<QString> language;
    // voiceCommands: the commands in force, asked for when the step runs
    // (none given: the registry's active ones).
    bool voiceCommands = false;
    std::function<QList<ActiveVoiceCommand>()> activeCommands;
    // vocabulary: the free text of "transcriptionContext", else a table
    // from heard to written form; both empty: the step does not run.
    QString vocabulary;
    QHash<QString, QString> vocabularyTable;
    // casing: the start capitalised or not (from the caret or the raw text).
    bool casing = true;
    bool capitalizeStart = true;
    // numbers: the code of the normalisation (TextCleanup::numberLanguage).
    bool numbers = false;
    std::optional<QString> numberLanguage;
    // sentenceEnd: the text continues a sentence (text after the caret, or
    // a raw transcript that began as a fragment): only the joining blank;
    // lineWise: a text with line breaks gets the full stop on its last line
    // only (voice commands are on).
    bool sentenceEnd = true;
    bool continuesSentence = false;
    bool lineWise = false;
};

// One step that ran.
struct Outcome {
    Step step = Step::cleanUp;
    QString input;
    QString output;
    // voiceCommands: the segments the commands made, and whether breaks kept them.
    qsizetype segmentCount = 0;
    bool segmented = false;
    // cleanUp: what went.
    QStringList removedFillers;
    QStringList removedDuplicates;
};

struct Observer {
    // Before a step runs (the benchmark names the step that failed).
    std::function<void(Step)> starting;
    // After it ran.
    std::function<void(const Outcome&)> finished;
    // A step's lines for the caller's log.
    std::function<void(Step, const QString& line)> report;
};

// A language-model step: the draft rewritten, or none when the text is no
// longer wanted (the dictation is gone, the step failed and the caller keeps
// why): the chain stops there. May throw; the chain lets it through.
using Hook = std::function<QCoro::Task<std::optional<Draft>>(Draft draft)>;

struct Hooks {
    Hook translate;
    Hook correct;
    Hook correctBeforePaste;
    Observer observer;
};

// The stages from `first` to `last` in order, the hooks awaited at their
// places. None when a hook stopped the chain.
QCoro::Task<std::optional<Draft>> run(Draft draft, Settings settings, Hooks hooks, Stage first, Stage last);
// The same without waiting: a hook step runs `rewrite` when given (it gets
// the step and the draft and gives the draft back), else it is left out.
Draft apply(Draft draft, const Settings& settings, Stage first, Stage last, const Observer& observer = {},
            const std::function<Draft(Step, Draft)>& rewrite = {});

// The steps of their own.

// Makes a text end like a finished sentence followed by one blank: blanks at
// both ends trimmed, then a full stop unless it already ends in punctuation,
// a closing mark or an emoji.
QString sentenceTerminated(const QString& text);
// The sentence end as the settings have it (continuesSentence, lineWise);
// reports "[POSTFIX] suppressed …" when it only adds the blank.
QString withSentenceEnd(const QString& text, const Settings& settings,
                        const std::function<void(const QString&)>& report = {});
// Spoken numbers as digits in the language `languageCode` ("auto", empty or
// none: the current locale's); reports "[ITN] count=… lang=… rule:original→replacement, …"
// when something changed.
QString normalizeNumbers(const QString& text, const std::optional<QString>& languageCode,
                         const std::function<void(const QString&)>& report = {});

}  // namespace DeliveryChain
