/*
 * Carries a draft through a fixed order of text steps. Both run() and apply() get the steps of the
 * wanted stages from between() and walk them: hook steps go to a function the caller supplies, the
 * others pass switchedOn() and then runStep(). The draft is handed from step to step, and a step
 * that runs gets an Outcome that begun() opens with the input and finish() closes with the output.
 * Of the text rules, the sentence end is worked out here, while clean-up, vocabulary and numbers
 * call helpers.
 */
#include "text/delivery_chain.h"

#include "core/graphemes.h"
#include "itn/inverse_text_normalizer.h"
#include "text/text_chars.h"
#include "text/vocabulary_corrector.h"
#include "text/voice_command_registry.h"

#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>

namespace DeliveryChain {

namespace {

// The order, written once; the stages are stretches of it.
constexpr std::array<Step, 9> kOrder{Step::cleanUp,    Step::voiceCommands,         Step::translation,
                                     Step::correction, Step::vocabulary,            Step::casing,
                                     Step::correctionBeforePaste, Step::numbers,    Step::sentenceEnd};

// Where each stage begins in the order; the next stage's start ends it.
constexpr std::array<std::size_t, 5> kStageStart{0, 1, 6, 8, kOrder.size()};

// Both ends are included: beforePreview to beforePaste gives begin 1 and end 8, the seven steps
// from voiceCommands to numbers. The fifth entry of kStageStart closes the ending stage, whose
// index plus one would otherwise run past the table.
std::span<const Step> between(Stage first, Stage last) {
    const std::size_t begin = kStageStart[std::size_t(first)];
    const std::size_t end = kStageStart[std::size_t(last) + 1];
    // A last stage that lies before the first gives an empty span; without this check the unsigned
    // subtraction below would wrap round.
    if (end <= begin) return {};
    return std::span<const Step>(kOrder).subspan(begin, end - begin);
}

// Separates the steps the caller supplies from those run here. A new hook step must be named here
// too, or it falls to switchedOn(), whose default says no, and is skipped silently.
bool isHook(Step step) {
    return step == Step::translation || step == Step::correction || step == Step::correctionBeforePaste;
}

// Ask only after isHook(): any other step would be given correctBeforePaste.
const Hook& hookFor(const Hooks& hooks, Step step) {
    if (step == Step::translation) return hooks.translate;
    if (step == Step::correction) return hooks.correct;
    return hooks.correctBeforePaste;
}

// Whether the settings let a deterministic step run.
bool switchedOn(Step step, const Settings& settings) {
    switch (step) {
        case Step::cleanUp: return settings.cleanUp;
        case Step::voiceCommands: return settings.voiceCommands;
        // Either source is enough to run the step; when both are filled, runStep() uses the free
        // text and ignores the table.
        case Step::vocabulary: return !settings.vocabulary.isEmpty() || !settings.vocabularyTable.isEmpty();
        case Step::casing: return settings.casing;
        case Step::numbers: return settings.numbers;
        case Step::sentenceEnd: return settings.sentenceEnd;
        default: return false;
    }
}

// Runs one deterministic step over the draft; what it did goes to `outcome`.
void runStep(Step step, Draft& draft, const Settings& settings, const Observer& observer, Outcome& outcome) {
    // The helpers are always given a callable, so a missing report function is caught here, line
    // by line.
    const auto reportLine = [&](const QString& line) {
        if (observer.report) observer.report(step, line);
    };
    switch (step) {
        case Step::cleanUp: {
            const TextCleanup::Cleaned cleaned =
                TextCleanup::stripFillersAndDuplicates(draft.text, settings.language, reportLine);
            draft.text = cleaned.text;
            outcome.removedFillers = cleaned.removedFillers;
            outcome.removedDuplicates = cleaned.removedDuplicates;
            break;
        }
        case Step::voiceCommands: {
            const QList<ActiveVoiceCommand> commands = settings.activeCommands
                                                           ? settings.activeCommands()
                                                           : VoiceCommandRegistry::shared().activeCommands();
            TextCleanup::Commanded commanded = TextCleanup::applyVoiceCommands(draft.text, commands);
            outcome.segmentCount = commanded.segmentCount;
            outcome.segmented = commanded.segments.has_value();
            // Text and segments are replaced together, so the segments belong to the new text. The
            // two counts above are noted even when nothing changed.
            if (commanded.changed) draft = {std::move(commanded.text), std::move(commanded.segments)};
            break;
        }
        case Step::vocabulary:
            if (!settings.vocabulary.isEmpty()) {
                draft.text = TextCleanup::applyVocabulary(draft.text, draft.segments, settings.vocabulary);
            } else {
                draft.text = TextCleanup::transformSegments(draft.text, draft.segments, [&](const QString& piece) {
                    return VocabularyCorrector::shared().correct(piece, settings.vocabularyTable);
                });
            }
            break;
        // This step and the two below rewrite the text as a whole and leave draft.segments as it
        // was.
        case Step::casing:
            draft.text = TextCleanup::applyCasingAndSpacing(draft.text, settings.language, settings.capitalizeStart);
            break;
        case Step::numbers:
            draft.text = normalizeNumbers(draft.text, settings.numberLanguage, reportLine);
            break;
        case Step::sentenceEnd:
            draft.text = withSentenceEnd(draft.text, settings, reportLine);
            break;
        default:
            break;
    }
}

// Copies the input, because a hook step moves the draft away right afterwards.
Outcome begun(Step step, const QString& input) {
    Outcome outcome;
    outcome.step = step;
    outcome.input = input;
    return outcome;
}

// The output is copied only when someone listens; otherwise the outcome is simply dropped.
void finish(const Observer& observer, Outcome& outcome, const Draft& draft) {
    if (!observer.finished) return;
    outcome.output = draft.text;
    observer.finished(outcome);
}

// Blanks and tabs, not line breaks.
QString trimmedBlanks(const QString& text) { return TextChars::trimmedHorizontalWhitespace(text); }

// The last user-perceived character (grapheme cluster).
QString lastCharacter(const QString& text) { return Graphemes::last(text); }

// After these a terminated sentence gets only the blank.
const QSet<QString>& blankOnlyMarks() {
    static const QSet<QString> marks{
        QStringLiteral("."), QStringLiteral("!"), QStringLiteral("?"), QStringLiteral("\u2026"),
        QStringLiteral(","), QStringLiteral(";"), QStringLiteral(":"), QStringLiteral(")"),
        QStringLiteral("]"), QStringLiteral("}"), QStringLiteral("\u00BB"), QStringLiteral("\""),
        QStringLiteral("'")};
    return marks;
}

}  // namespace

std::span<const Step> steps(Stage stage) { return between(stage, stage); }

std::span<const Step> allSteps() { return kOrder; }

// The parameters are values because the coroutine frame then keeps them alive across each wait;
// references could outlive the caller's objects. The observer reference below points into that
// same frame.
QCoro::Task<std::optional<Draft>> run(Draft draft, Settings settings, Hooks hooks, Stage first, Stage last) {
    const Observer& observer = hooks.observer;
    for (const Step step : between(first, last)) {
        if (isHook(step)) {
            const Hook& hook = hookFor(hooks, step);
            if (!hook) continue;
            if (observer.starting) observer.starting(step);
            Outcome outcome = begun(step, draft.text);
            std::optional<Draft> rewritten = co_await hook(std::move(draft));
            // The draft was moved into the hook, so there is nothing to give back here. Neither
            // this exit nor an exception from the hook reaches finish(): the observer has seen the
            // step start but not end.
            if (!rewritten) co_return std::nullopt;
            draft = std::move(*rewritten);
            finish(observer, outcome, draft);
            continue;
        }
        if (!switchedOn(step, settings)) continue;
        if (observer.starting) observer.starting(step);
        Outcome outcome = begun(step, draft.text);
        runStep(step, draft, settings, observer, outcome);
        finish(observer, outcome, draft);
    }
    co_return draft;
}

Draft apply(Draft draft, const Settings& settings, Stage first, Stage last, const Observer& observer,
            const std::function<Draft(Step, Draft)>& rewrite) {
    for (const Step step : between(first, last)) {
        // One rewrite function serves all three hook steps, so they run together or not at all,
        // whereas run() skips each empty hook by itself.
        if (isHook(step) ? !rewrite : !switchedOn(step, settings)) continue;
        if (observer.starting) observer.starting(step);
        Outcome outcome = begun(step, draft.text);
        if (isHook(step))
            draft = rewrite(step, std::move(draft));
        else
            runStep(step, draft, settings, observer, outcome);
        finish(observer, outcome, draft);
    }
    return draft;
}

QString sentenceTerminated(const QString& text) {
    if (text.isEmpty()) return text;
    const QString trimmed = trimmedBlanks(text);
    // A text of blanks alone comes back as it was, without a lone full stop.
    if (trimmed.isEmpty()) return text;
    // Looks at a whole grapheme cluster, so an emoji built from several code points is not judged
    // by its last piece. "See you" becomes "See you. " and "Really?" becomes "Really? ".
    const QString last = lastCharacter(trimmed);
    if (blankOnlyMarks().contains(last) || TextChars::containsEmoji(last)) return trimmed + QLatin1Char(' ');
    return trimmed + QStringLiteral(". ");
}

QString withSentenceEnd(const QString& text, const Settings& settings, const std::function<void(const QString&)>& report) {
    // Takes precedence over lineWise and does not trim: "and then" gains one blank, while a text
    // that already ends in a blank stays the same.
    if (settings.continuesSentence) {
        if (report) report(QString::fromUtf8("[POSTFIX] suppressed — raw ASR signalled a fragment (lowercase initial)"));
        return text.endsWith(QLatin1Char(' ')) ? text : text + QLatin1Char(' ');
    }
    if (settings.lineWise && text.contains(QLatin1Char('\n'))) {
        QStringList lines = text.split(QLatin1Char('\n'));
        // Earlier lines keep their endings. When the text ends in a line break, the last piece is
        // empty and sentenceTerminated() returns it unchanged, so no full stop lands on a line of
        // its own.
        lines.last() = sentenceTerminated(lines.last());
        return lines.join(QLatin1Char('\n'));
    }
    return sentenceTerminated(text);
}

QString normalizeNumbers(const QString& text, const std::optional<QString>& languageCode,
                         const std::function<void(const QString&)>& report) {
    const itn::ITNResult result = itn::InverseTextNormalizer::normalize(text, languageCode);
    // With no change made, the caller's own text goes back and nothing is reported.
    if (result.changes.isEmpty()) return text;
    if (report) {
        QStringList changes;
        for (const itn::ITNChange& change : result.changes)
            changes << change.rule + QLatin1Char(':') + change.original + QString::fromUtf8("→") + change.replacement;
        // The language and the changes go in through a single arg() call, so a percent sign
        // followed by a digit in the dictated words is not taken for a placeholder.
        report(QStringLiteral("[ITN] count=%1 lang=%2 %3")
                   .arg(result.changes.size())
                   .arg(languageCode.value_or(QStringLiteral("nil")), changes.join(QStringLiteral(", "))));
    }
    return result.text;
}

}  // namespace DeliveryChain
