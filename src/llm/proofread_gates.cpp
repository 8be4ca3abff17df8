// What decides whether a dictation goes to a proofreading model, and whether
// the model's answer is used: the same for both proofreading engines, apart
// from the log prefix and the answer guard of the foundation model.

#include "llm/text_processing_log_p.h"
#include "llm/text_processing_service.h"

#include "platform/language_identifier.h"
#include "text/proofread_punctuation_guard.h"
#include "text/stripper_rule.h"
#include "text/typography_fix.h"

#include <QRegularExpression>

using text_processing::boolText;
using text_processing::characters;
using text_processing::flowLog;
using text_processing::millisecondsSince;

QString TextProcessingService::proofreadLogPrefix(ProofreadEngine engine) {
    return engine == ProofreadEngine::foundationModel ? QStringLiteral("[AUTOCORRECT]")
                                                      : QStringLiteral("[AUTOCORRECT-MLX]");
}

const QSet<QString>& TextProcessingService::allowedRepeatWords() {
    // Built once, on first use. Entries must be lower case, because hasDisfluency lower-cases a
    // repeated phrase before looking its words up.
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char* word : {"très", "très-très", "tout", "tous", "toutes", "very", "much", "no", "non", "yes",
                                 "ja", "ok", "okay", "yeah", "ha", "haha", "ho", "hi", "hé", "eh", "bye", "now"})
            set.insert(QString::fromUtf8(word));
        return set;
    }();
    return words;
}

// True when words were already stripped, when a phrase of one to three words is said twice in a
// row, or when a full stop is followed by a lower-case letter.
bool TextProcessingService::hasDisfluency(const QString& text, int preStrippedCount) {
    if (preStrippedCount > 0) return true;
    const auto options = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
    static const QRegularExpression repeat = TextChars::compiledPattern(
        QStringLiteral("(?<![\\p{L}\\p{N}'])([\\p{L}\\p{N}']+(?:\\s+[\\p{L}\\p{N}']+){0,2})\\s+\\1(?![\\p{L}\\p{N}'])"),
        options);
    // Matches "done. then" but not "done. Then": a sentence that starts in lower case suggests a
    // break in the wrong place.
    static const QRegularExpression runOn =
        TextChars::compiledPattern(QStringLiteral("\\.\\s+\\p{Ll}"), QRegularExpression::UseUnicodePropertiesOption);
    if (repeat.isValid()) {
        static const QRegularExpression whitespace =
            TextChars::compiledPattern(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
        QRegularExpressionMatchIterator matches = repeat.globalMatch(text);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            const QStringList pieces = TextChars::lowercased(match.captured(1)).split(whitespace, Qt::SkipEmptyParts);
            bool allowed = true;
            // A repeat is excused only if all its words are on the list. "no no" is let through,
            // while "very good very good" counts as a disfluency because "good" is not listed. An
            // excused repeat doesn't end the search; later matches are still examined.
            for (const QString& piece : pieces) {
                if (!allowedRepeatWords().contains(piece)) {
                    allowed = false;
                    break;
                }
            }
            if (!allowed) return true;
        }
    }
    return runOn.match(text).hasMatch();
}

// The request's language wins over the user's preference, and the text is identified only when
// neither names one. Empty and "auto" both mean not named. Named codes come back in lower case, so
// "FR" gives "fr".
std::optional<QString> TextProcessingService::correctionLanguageCode(const QString& text,
                                                                     const std::optional<QString>& targetLanguage,
                                                                     const QString& preferredLanguageCode) {
    const QString automatic = QStringLiteral("auto");
    if (targetLanguage && !targetLanguage->isEmpty() && *targetLanguage != automatic)
        return TextChars::lowercased(*targetLanguage);
    if (!preferredLanguageCode.isEmpty() && preferredLanguageCode != automatic)
        return TextChars::lowercased(preferredLanguageCode);
    return LanguageIdentifier::shared()->identify(text, 1).dominantLanguage;
}

TextProcessingService::ProofreadGate TextProcessingService::proofreadInputGate(const QString& input,
                                                                               int fillersStripped, int dupsStripped,
                                                                               bool bypassCleanlinessGate,
                                                                               ProofreadEngine engine,
                                                                               const QString& function) {
    const QString prefix = proofreadLogPrefix(engine);
    const QString trimmed = TextChars::trimmedWhitespaceAndNewlines(input);
    ProofreadGate gate;
    gate.wordCount = text_processing::whitespaceWordCount(trimmed);
    gate.characterCount = characters(trimmed);
    // Either limit is enough to skip, and the test stands before the bypass, so even an explicit
    // proofread action doesn't send such a text to the model. "Send it to Paris now" has exactly
    // 20 characters and 5 words and passes this test.
    if (gate.characterCount < 20 || gate.wordCount <= 2) {
        flowLog(prefix + QStringLiteral(" skipped — input too short (chars=%1 words=%2)")
                             .arg(gate.characterCount)
                             .arg(gate.wordCount),
                function);
        return gate;
    }
    const int preStripped = fillersStripped + dupsStripped;
    if (bypassCleanlinessGate) {
        flowLog(prefix + QStringLiteral(" cleanliness gate bypassed — proofread is the explicit rules-engine action"),
                function);
        gate.proceed = true;
        return gate;
    }
    // Eight words or more go to the model however clean they look. Shorter texts need a
    // disfluency: "Send it to Paris now" is skipped below, but goes ahead if one filler was
    // stripped from it beforehand.
    if (hasDisfluency(input, preStripped) || gate.wordCount > 7) {
        gate.proceed = true;
        return gate;
    }
    flowLog(prefix + QStringLiteral(" skipped — short & clean (words=%1 < 8, no disfluency)").arg(gate.wordCount),
            function);
    return gate;
}

// Sanitises the answer, puts it through the guards in turn, then repairs its typography. The first
// guard to refuse returns nullopt, which tells the caller to keep the dictation. The guards see
// the text before the repairs, so they judge the model's own wording.
std::optional<QString> TextProcessingService::acceptProofreadAnswer(const ProofreadAnswer& answer,
                                                                    ProofreadEngine engine, const QString& function) {
    const QString prefix = proofreadLogPrefix(engine);
    const bool local = engine == ProofreadEngine::localModel;

    const QString sanitized = StripperRule::runDefaultRules(answer.input, answer.rawOutput);
    const bool changed = sanitized != answer.rawOutput;

    const Clock::time_point end = Clock::now();
    QString done = prefix + QStringLiteral(" done — inference=%1ms total=%2ms sanitized=%3")
                                .arg(millisecondsSince(answer.inferenceStart, end))
                                .arg(millisecondsSince(answer.proofreadStart, end))
                                .arg(boolText(changed));
    // The token count is logged for the local model only; a missing count shows as 0.
    if (local)
        done += QStringLiteral(" outChars=%1 outTokens=%2").arg(characters(sanitized)).arg(answer.outputTokens.value_or(0));
    flowLog(done, function);
    if (changed)
        flowLog(prefix + QStringLiteral(" stripper v2 — raw first 80: \"") +
                    text_processing::prefixCharacters(answer.rawOutput, 80) + QLatin1Char('"'),
                function);

    // An answer with nothing left in it never replaces the dictation, however
    // short the input: the guards below would let an empty answer to an input
    // of fewer than three words through.
    if (TextChars::trimmedWhitespaceAndNewlines(sanitized).isEmpty()) {
        flowLog(prefix + QStringLiteral(" empty output rejected — returning input"), function);
        return std::nullopt;
    }

    const double overlap = wordOverlap(answer.input, sanitized);
    const qsizetype inputWords = words(answer.input).size();
    // Ratios say little about one or two words: a single word added to a one-word input already
    // gives an expansion of 2.0. For ten words, an answer of 15 gives 1.5 and passes, 16 gives 1.6
    // and is refused. An overlap of exactly 0.4 passes too.
    if (inputWords >= 3) {
        const double expansion = double(words(sanitized).size()) / double(inputWords);
        if (overlap < 0.4 || expansion > 1.5) {
            flowLog(prefix + QStringLiteral(" hallucination rejected — overlap=%1 expansion=%2 — returning input")
                                 .arg(overlap, 0, 'f', 2)
                                 .arg(expansion, 0, 'f', 2),
                    function);
            return std::nullopt;
        }
    }
    // Word overlap alone could miss a changed currency or percent sign, since the rest of the
    // sentence still matches, so this is a test of its own and applies to short inputs as well.
    if (!symbolCountsMatch(answer.input, sanitized)) {
        flowLog(prefix + QStringLiteral(" symbol corruption rejected — currency/percent count mismatch — returning input"),
                function);
        return std::nullopt;
    }
    if (languageDrifted(answer.input, sanitized)) {
        flowLog(prefix +
                    QStringLiteral(" language drift rejected — output dominant language differs from input — returning input"),
                function);
        return std::nullopt;
    }
    // The code is worked out from the dictation and not from the answer, so the model's output has
    // no say in which language rules are applied to it.
    const std::optional<QString> code =
        correctionLanguageCode(answer.input, answer.targetLanguage, answer.preferredLanguageCode);
    if (!local && ProofreadPunctuationGuard::outputAnswersInput(answer.input, sanitized, code)) {
        flowLog(QStringLiteral("[AUTOCORRECT] answer rejected — output answers the dictation instead of proofreading it — returning input"),
                function);
        return std::nullopt;
    }

    // Each repair works on the result of the one before: first the punctuation is restored from
    // the dictation, then casing is applied, then French spacing. The stages are kept apart so
    // that the log can tell which of them changed the text.
    const QString restored = ProofreadPunctuationGuard::restorePunctuation(answer.input, sanitized, code);
    const QString cased = TypographyFix::applyCasing(restored, code, true);
    const QString spaced = TypographyFix::applyFrenchSpacing(cased, code);
    if (local) {
        if (cased != sanitized) flowLog(QStringLiteral("[AUTOCORRECT-MLX] capitalization fix applied"), function);
        if (spaced != cased) flowLog(QStringLiteral("[AUTOCORRECT-MLX] french spacing fix applied"), function);
    }
    // The length that counts is that of the dictation as the gate measured it, not of the answer,
    // so a model that adds words can't earn its own paragraph breaks. By the log line's limit, 20
    // words are still short and 21 are not.
    const QString final = joinParagraphsIfShort(spaced, answer.gateWordCount);
    if (final != spaced)
        flowLog(prefix + QStringLiteral(" paragraphs joined, input too short (words=%1 < 21)").arg(answer.gateWordCount),
                function);
    return final;
}
