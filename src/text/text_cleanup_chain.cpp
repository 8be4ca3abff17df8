/*
 * Cleans up one dictation, both as single steps and as one call. run() does not string the step
 * functions together itself: it fills in the delivery chain's settings, lets the chain work from
 * clean-up to just before the preview, and picks up the removed words through an observer. What
 * passes between steps is the text plus an optional list of segments; once that list exists,
 * transformSegments() rebuilds the text from it, so the two must be kept in step.
 */
#include "text/text_cleanup_chain.h"
#include "platform/settings_keys.h"

#include "platform/user_defaults.h"
#include "text/delivery_chain.h"
#include "text/duplicate_stripper.h"
#include "text/filler_stripper.h"
#include "text/text_chars.h"
#include "text/typography_fix.h"
#include "text/vocabulary_corrector.h"

#include <QRegularExpression>

namespace TextCleanup {

Settings Settings::fromUserDefaults(const UserDefaults& defaults) {
    Settings settings;
    settings.voiceCommandsEnabled = defaults.value(SettingsKeys::voiceCommandsEnabled);
    settings.vocabulary = defaults.value(SettingsKeys::transcriptionContext);
    settings.casingFixEnabled = defaults.booleanIfPresent(SettingsKeys::rawCasingFixEnabled).value_or(true);
    return settings;
}

namespace {

int characters(const QString& text) { return TextChars::length(text); }

// The dominant language of the text (5 words, 0.9), through the caller's
// detector when there is one.
std::optional<QString> dominantLanguageOf(const QString& text, const DominantLanguage& dominant) {
    if (!dominant) return detectDominantLanguage(text, 5, 0.9);
    // The word floor is applied before a caller's detector is asked. The 0.9 confidence is not, so
    // the detector's answer is taken as it stands.
    if (text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size() < 5) return std::nullopt;
    return dominant(text);
}

}  // namespace

std::optional<QString> textLanguage(const std::optional<QString>& detectedCode, const QString& transcriptionLanguage,
                                    const QString& rawText, const DominantLanguage& dominant) {
    if (auto code = resolveLanguageCode(detectedCode, transcriptionLanguage)) return code;
    return dominantLanguageOf(rawText, dominant);
}

std::optional<QString> numberLanguage(const std::optional<QString>& detectedCode, const QString& transcriptionLanguage,
                                      const QString& rawText, const DominantLanguage& dominant) {
    // A code the recogniser or the user gave is returned even when it is English: "en" stays "en"
    // here, while "en" found by the detection below becomes none.
    if (auto code = resolveLanguageCode(detectedCode, transcriptionLanguage)) return code;
    const std::optional<QString> detected = dominantLanguageOf(rawText, dominant);
    if (!detected || detected->startsWith(QLatin1String("en"))) return std::nullopt;
    return detected;
}

bool looksLikeFragment(const QString& rawText, bool engineWritesCasing) {
    if (!engineWritesCasing) return false;
    const QString trimmed = TextChars::trimmedWhitespaceAndNewlines(rawText);
    if (trimmed.isEmpty()) return false;
    // Eight UTF-16 units are enough, as the tests read just the first scalar, and they spare
    // splitting a long dictation. The trimmed text is not empty here, so first() has an element to
    // return.
    const QString first = TextChars::graphemes(trimmed.left(8)).first();
    return TextChars::isLetter(first) && TextChars::isLowercase(first);
}

bool capitalizeStart(std::optional<bool> caretStartsSentence, bool fragmentBoundaryEnabled, bool engineWritesCasing,
                     const QString& rawText) {
    // Tests whether the caret gave an answer, not what the answer was: a caret in mid-sentence
    // holds false, and that false is returned here.
    if (caretStartsSentence) return *caretStartsSentence;
    if (!fragmentBoundaryEnabled) return true;
    return !looksLikeFragment(rawText, engineWritesCasing);
}

QString stripSpecialTokens(const QString& text) {
    QString result = text;
    for (const char* token : {"<unk>", "<pad>", "<|endoftext|>"}) result.remove(QString::fromLatin1(token));
    // Text without tokens leaves here, so its own double spaces survive. The repairs below work on
    // the whole text, not just around a removed token.
    if (result == text) return text;
    static const QRegularExpression runs(QStringLiteral("[ \\t]{2,}"));
    static const QRegularExpression beforeMark(QStringLiteral(" +([,.])"));
    // Runs are collapsed before the space ahead of a mark goes: "Hello <unk> , world" is left with
    // two spaces before the comma, then one, and ends as "Hello, world".
    result.replace(runs, QStringLiteral(" "));
    result.replace(beforeMark, QStringLiteral("\\1"));
    return result.trimmed();
}

Cleaned stripFillersAndDuplicates(const QString& text, const std::optional<QString>& languageCode,
                                  const Report& report) {
    const auto tell = [&report](const QString& line) {
        if (report) report(line);
    };
    const QString lang = languageCode.value_or(QStringLiteral("nil"));
    const QString stripped = stripSpecialTokens(text);
    if (stripped != text)
        tell(QStringLiteral("[SPECIAL-TOKEN-STRIP] in=%1 out=%2").arg(characters(text)).arg(characters(stripped)));
    const FillerStripper::Result fillers = FillerStripper::strip(stripped, languageCode);
    if (!fillers.removed.isEmpty())
        tell(QStringLiteral("[FILLER-STRIP] removed=%1 lang=%2 in=%3 out=%4")
                 .arg(fillers.removed.join(QLatin1Char(',')), lang)
                 .arg(characters(stripped))
                 .arg(characters(fillers.text)));
    const DuplicateStripResult duplicates = stripDuplicates(fillers.text);
    if (!duplicates.removed.isEmpty())
        tell(QStringLiteral("[DUPLICATE-STRIP] removed=%1 in=%2 out=%3")
                 .arg(duplicates.removed.join(QLatin1Char(',')))
                 .arg(characters(fillers.text))
                 .arg(characters(duplicates.text)));
    // Reported even when nothing was removed. The "in" figure counts the text before the token
    // strip, so "in" and "out" together span all three stages.
    tell(QStringLiteral("[CLEAN-DETERM] lang=%1 in=%2 fillers=%3 dups=%4 out=%5")
             .arg(lang)
             .arg(characters(text))
             .arg(fillers.removed.size())
             .arg(duplicates.removed.size())
             .arg(characters(duplicates.text)));
    return {duplicates.text, fillers.removed, duplicates.removed};
}

Commanded applyVoiceCommands(const QString& cleaned, const QList<ActiveVoiceCommand>& activeCommands) {
    const QList<Segment> segments = VoiceCommandService::process(cleaned, activeCommands);
    const QString joined = VoiceCommandService::join(segments);
    // Comparing the texts decides whether the commands did something. When they are equal the
    // segments are dropped, though their number is still passed back.
    if (joined == cleaned) return {cleaned, std::nullopt, false, segments.size()};
    Commanded result{joined, std::nullopt, true, segments.size()};
    for (const Segment& segment : segments) {
        // One break is enough to keep the whole list. Without a break, later steps can treat the
        // text as one piece.
        if (segment.breakAfter != Segment::BreakType::none) {
            result.segments = segments;
            break;
        }
    }
    return result;
}

QString transformSegments(const QString& text, std::optional<QList<Segment>>& segments,
                          const std::function<QString(const QString&)>& transform) {
    // With segments, `text` is ignored and the result comes from joining them, so a caller must
    // not have changed the text alone. An empty segment skips the transform but stays in the list
    // with its break.
    if (!segments) return transform(text);
    for (Segment& segment : *segments)
        if (!segment.text.isEmpty()) segment.text = transform(segment.text);
    return VoiceCommandService::join(*segments);
}

QString applyVocabulary(const QString& text, std::optional<QList<Segment>>& segments, const QString& vocabulary) {
    if (vocabulary.isEmpty()) return text;
    return transformSegments(text, segments, [&](const QString& piece) {
        return VocabularyCorrector::shared().correct(piece, vocabulary);
    });
}

QString applyCasingAndSpacing(const QString& text, const std::optional<QString>& languageCode, bool capitalizeStart) {
    return TypographyFix::applyFrenchSpacing(TypographyFix::applyCasing(text, languageCode, capitalizeStart),
                                             languageCode);
}

Result run(const QString& rawText, const std::optional<QString>& languageCode, const Settings& settings,
           const QList<ActiveVoiceCommand>& activeCommands, const std::function<QString(const QString&)>& betweenSteps) {
    DeliveryChain::Settings chain;
    chain.language = languageCode;
    chain.voiceCommands = settings.voiceCommandsEnabled;
    // This lambda and the ones below capture by reference, so they must not be called after run()
    // has returned.
    chain.activeCommands = [&activeCommands] { return activeCommands; };
    chain.vocabulary = settings.vocabulary;
    chain.casing = settings.casingFixEnabled;
    chain.capitalizeStart = settings.capitalizeStart;
    Result result;
    DeliveryChain::Observer observer;
    observer.finished = [&result](const DeliveryChain::Outcome& outcome) {
        // Outcomes of other steps are ignored, so `cleaned` holds the text as it was before voice
        // commands and vocabulary.
        if (outcome.step != DeliveryChain::Step::cleanUp) return;
        result.cleaned = outcome.output;
        result.removedFillers = outcome.removedFillers;
        result.removedDuplicates = outcome.removedDuplicates;
    };
    // The language-model steps' place takes `betweenSteps`, once.
    std::function<DeliveryChain::Draft(DeliveryChain::Step, DeliveryChain::Draft)> rewrite;
    if (betweenSteps) {
        rewrite = [&betweenSteps](DeliveryChain::Step step, DeliveryChain::Draft draft) {
            // Of the steps handed to this hook, just translation runs `betweenSteps`; for another
            // step the draft goes back as it came, so the function is not applied a second time.
            if (step == DeliveryChain::Step::translation)
                draft.text = transformSegments(draft.text, draft.segments, betweenSteps);
            return draft;
        };
    }
    DeliveryChain::Draft draft = DeliveryChain::apply({rawText, std::nullopt}, chain, DeliveryChain::Stage::cleanUp,
                                                      DeliveryChain::Stage::beforePreview, observer, rewrite);
    result.text = std::move(draft.text);
    result.segments = std::move(draft.segments);
    return result;
}

}  // namespace TextCleanup
