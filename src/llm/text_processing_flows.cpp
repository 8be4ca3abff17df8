// Proofreading, tone rewriting and warm-up on the system's foundation
// model, with the hand-over to the local model where the caller chose it.
// Each answer is sanitised and guarded; a rejected, late or unusable answer
// leaves the dictated text in place.

#include "llm/system_language_model.h"
#include "llm/text_processing_log_p.h"
#include "llm/text_processing_service.h"
#include "platform/settings_keys.h"

#include "base/debug_logger.h"
#include "core/console.h"
#include "core/murmela_error.h"
#include "platform/user_defaults.h"
#include "text/filler_stripper.h"
#include "text/stripper_rule.h"

#include <QLocale>

using text_processing::boolText;
using text_processing::characters;
using text_processing::flowLog;
using text_processing::millisecondsSince;

namespace {

// These strings are labels for the flow log, passed as its `function` argument. Helpers that take
// a QString get them converted at the call.
const char* const kProofread =
    "proofread(_:targetLanguage:context:fillersStripped:dupsStripped:bypassCleanlinessGate:engineOverride:)";
const char* const kRewrite = "rewrite(_:tone:targetLanguage:context:engineOverride:)";
const char* const kPrewarm = "prewarm(reason:force:context:targetLanguage:)";

// An empty context counts as none, so the log shows ctx=false for both.
bool hasContext(const std::optional<QString>& context) { return context && !context->isEmpty(); }

QString engineText(const std::optional<RewriteEngineChoice>& choice) {
    return choice ? rawValue(*choice) : QStringLiteral("nil");
}

}  // namespace

// Runs the stripper for the language `code`, which may be absent, and logs what went. When nothing
// was removed the original text is returned rather than the stripper's copy, so it stays exactly
// as it was.
QString text_processing::rewriteInputWithoutFillers(const QString& text, const std::optional<QString>& code,
                                                    const QString& function) {
    const FillerStripper::Result stripped = FillerStripper::strip(text, code);
    if (stripped.removed.isEmpty()) return text;
    flowLog(QStringLiteral("[FILLER-STRIP] removed=%1 lang=%2 in=%3 out=%4")
                .arg(stripped.removed.join(QLatin1Char(',')), code.value_or(QStringLiteral("nil")))
                .arg(characters(text))
                .arg(characters(stripped.text)),
            function);
    return stripped.text;
}

// ---------------------------------------------------------------------------
// Proofreading

QCoro::Task<QString> TextProcessingService::respondProofread(std::shared_ptr<LanguageModelSession> session,
                                                              QString prompt, std::stop_token stop) {
    // Greedy sampling at temperature 0 asks for the likeliest token at each step, so that the same
    // text tends to give the same correction. The answer is asked to stay within 1200 tokens.
    GenerationOptions options;
    options.sampling = GenerationOptions::Sampling::greedy;
    options.temperature = 0.0;
    options.maximumResponseTokens = 1200;
    QCoro::Task<QJsonObject> responding =
        session->respond(prompt, StructuredProofreadOutput::generationSchema(), true, options, stop);
    const QJsonObject content = co_await responding;
    co_return StructuredProofreadOutput::fromGeneratedContent(content).joinedText();
}

// Wraps proofreadOnEngines so that a failure it lets out is recorded in one place. On the system
// model, late or rejected answers and unsupported languages come back as unchanged text and are
// not recorded here.
QCoro::Task<TextProcessingService::ProcessingResult> TextProcessingService::proofread(
    QString text, std::optional<QString> targetLanguage, std::optional<QString> context, int fillersStripped,
    int dupsStripped, bool bypassCleanlinessGate, std::optional<RewriteEngineChoice> engineOverride) {
    std::exception_ptr failure;
    try {
        QCoro::Task<ProcessingResult> proofreading =
            proofreadOnEngines(std::move(text), std::move(targetLanguage), std::move(context), fillersStripped,
                               dupsStripped, bypassCleanlinessGate, engineOverride);
        ProcessingResult result = co_await proofreading;
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure stays readable for the service's observers; the caller gets it too.
    lastError_ = failure;
    // Runs after lastError_ is set, so an observer that reads it during this call finds the new
    // failure.
    notifyStateObservers();
    std::rethrow_exception(failure);
}

// Tries the local model first when it was chosen, loading it if need be, and goes on to the system
// model when the load or the proofread fails. From there an unavailable model or a generation
// error other than an unsupported language throws, while a closed gate, a timeout or a rejected
// answer returns the input as it came.
QCoro::Task<TextProcessingService::ProcessingResult> TextProcessingService::proofreadOnEngines(
    QString text, std::optional<QString> targetLanguage, std::optional<QString> context, int fillersStripped,
    int dupsStripped, bool bypassCleanlinessGate, std::optional<RewriteEngineChoice> engineOverride) {
    // Holds the input as both the original and the processed text; the early returns of the
    // system-model path share it.
    const ProcessingResult unchanged{text, text, ProcessingResult::Operation::proofread()};
    const std::shared_ptr<LocalModelSide> local = dependencies_.localModel;
    // An absent override compares unequal to the local choice and so means the system model. The
    // stored engine setting is not read here, unlike in rewrite().
    const bool localChosen = engineOverride == RewriteEngineChoice::mlxGemma4;

    Console::printLine(QStringLiteral("[AUTOCORRECT] enter — lang=%1 override=%2 effective=%3 mlxLoaded=%4 mlxModel=%5 inputLen=%6")
                           .arg(targetLanguage.value_or(QStringLiteral("auto")), engineText(engineOverride),
                                localChosen ? QStringLiteral("mlxGemma4") : QStringLiteral("appleIntelligence"),
                                boolText(local && local->isLoaded()),
                                local ? local->currentModelLabel() : QStringLiteral("nil"))
                           .arg(characters(text)));

    if (localChosen) {
        if (!local || !local->isLoaded()) {
            Console::printLine(QStringLiteral("[AUTOCORRECT] MLX selected but NOT loaded — loading and waiting (profiles path)"));
            flowLog(QStringLiteral("[AUTOCORRECT-MLX] not loaded — loading and waiting (profiles path)"), kProofread);
            bool failed = false;
            QString failure;
            try {
                // A missing local model takes the same route as a failed load: the throw lands in
                // the handler just below and the system model gets its turn.
                if (!local) throw TextProcessingError::processingFailed(QStringLiteral("no local model on this system"));
                QCoro::Task<void> loading = local->loadSelectedModel();
                co_await loading;
            } catch (const std::exception& error) {
                failed = true;
                failure = describeFailureForLog(error);
            }
            if (failed) {
                Console::printLine(QStringLiteral("[AUTOCORRECT] MLX load failed: ") + failure +
                                   QStringLiteral(" — falling back to the on-device language model"));
                flowLog(QStringLiteral("[AUTOCORRECT-MLX] load failed: ") + failure +
                            QStringLiteral(" — falling back to the on-device language model"),
                        kProofread);
            }
        }
        // Asked again instead of relying on `failed`. This covers a model loaded from the start,
        // one loaded just now, and a load that ended without an exception but left nothing loaded.
        if (local && local->isLoaded()) {
            // co_await is not allowed inside a catch handler, and the fallback further down awaits
            // the system model. The handler therefore only saves the error text, and control
            // leaves the try block before the fallback starts.
            QString failure;
            try {
                QCoro::Task<ProcessingResult> proofreading =
                    local->proofread(*this, text, targetLanguage, context, fillersStripped, dupsStripped,
                                     bypassCleanlinessGate);
                ProcessingResult result = co_await proofreading;
                Console::printLine(QStringLiteral("[AUTOCORRECT] MLX done — changed=%1 inLen=%2 outLen=%3")
                                       .arg(boolText(result.processedText != text))
                                       .arg(characters(text))
                                       .arg(characters(result.processedText)));
                // This return is final: a local answer that changed nothing does not start the
                // system model.
                co_return result;
            } catch (const std::exception& error) {
                failure = describeFailure(error);
            }
            Console::printLine(QStringLiteral("[AUTOCORRECT] MLX failed: ") + failure +
                               QStringLiteral(" — falling back to the on-device language model"));
            flowLog(QStringLiteral("[AUTOCORRECT-MLX] failed: ") + failure +
                        QStringLiteral(" — falling back to the on-device language model"),
                    kProofread);
        }
    }

    // Reached when the system model was wanted, or when the local one could not load or failed. In
    // the second case the exception thrown here carries nothing of the local failure, which is in
    // the log lines above.
    if (!availability().isAvailable()) {
        noteSystemModelNeeded();
        throw TextProcessingError::notAvailable();
    }
    const std::shared_ptr<SystemLanguageModel> model = SystemLanguageModel::defaultModel();

    // Held by the coroutine until it ends, by return or by exception, so it spans the awaits
    // below. The local attempt above runs before it is opened.
    ProcessingScope processing(*this);
    const Clock::time_point proofreadStart = Clock::now();
    const QString preference = preferredLanguageCode();
    const QString languageName = requestLanguageName(text, targetLanguage, preference);
    const std::shared_ptr<LanguageModelSession> session =
        model ? model->makeSession(appleProofreadInstructions(languageName)) : nullptr;
    // makeSession may return none even after the availability check passed; that ends like an
    // unavailable model.
    if (!session) throw TextProcessingError::notAvailable();

    flowLog(QStringLiteral("[AUTOCORRECT] start — lang=%1 ctx=%2 words=%3 chars=%4 preStripped(fillers=%5,dups=%6)")
                .arg(languageName, boolText(hasContext(context)))
                .arg(text_processing::whitespaceWordCount(text))
                .arg(characters(text))
                .arg(fillersStripped)
                .arg(dupsStripped),
            kProofread);

    // The gate can end the work before any inference, with the input returned as it is. Its word
    // count is kept for the check of the answer.
    const ProofreadGate gate = proofreadInputGate(text, fillersStripped, dupsStripped, bypassCleanlinessGate,
                                                  ProofreadEngine::foundationModel, QString::fromLatin1(kProofread));
    if (!gate.proceed) co_return unchanged;

    // A second starting point: proofreadStart also covers making the session and the gate, this
    // one only the prompt and the model's answer. Both go to the acceptance step.
    const Clock::time_point inferenceStart = Clock::now();
    const QString prompt = appleProofreadPrompt(text, context);
    QString raw;
    try {
        // A model that bounds its own generations (scaled to the text) is not
        // cut short at the fixed limit, which only a runaway should meet.
        if (model && model->limitsItsOwnGenerations()) {
            // The empty stop token can never ask for a stop, so this branch waits as long as the
            // model takes.
            QCoro::Task<QString> answering = respondProofread(session, prompt, {});
            raw = co_await answering;
        } else {
            // The lambda captures by value and is not itself a coroutine. It hands copies to
            // respondProofread, whose parameters live in that coroutine's own frame, so the answer
            // does not depend on the lambda staying alive. The token it receives is the way a stop
            // request reaches the model.
            QCoro::Task<QString> answering =
                withProofreadTimeout(dependencies_.proofreadTimeLimit, [session, prompt](std::stop_token stop) {
                    return respondProofread(session, prompt, stop);
                });
            raw = co_await answering;
        }
    } catch (const ProofreadTimeoutError&) {
        flowLog(QStringLiteral("[AUTOCORRECT] TIMEOUT after %1s — returning raw text (the on-device language model took too long)")
                    .arg(dependencies_.proofreadTimeLimit),
                kProofread);
        co_return unchanged;
    } catch (const LanguageModelGenerationError& error) {
        // Only this kind gives the input back. Other kinds, such as a context that is too long,
        // are rethrown below and reach proofread(), which records them and passes them on.
        if (error.kind() == LanguageModelGenerationError::Kind::unsupportedLanguageOrLocale) {
            flowLog(QStringLiteral("[AUTOCORRECT] unsupportedLanguageOrLocale — locale=") + QLocale().name() +
                        QStringLiteral(" supportsLocaleSaid=true — returning input"),
                    kProofread);
            co_return unchanged;
        }
        flowLog(QStringLiteral("[AUTOCORRECT] GenerationError (non-locale) — ") + error.description() +
                    QStringLiteral(" — rethrowing → caller falls back to raw text"),
                kProofread);
        throw;
    }

    // Collects the raw answer with the input, languages, word count and start times for
    // acceptProofreadAnswer. When that returns no value the answer was rejected and the input
    // stands.
    ProofreadAnswer answer;
    answer.input = text;
    answer.rawOutput = raw;
    answer.targetLanguage = targetLanguage;
    answer.preferredLanguageCode = preference;
    answer.gateWordCount = gate.wordCount;
    answer.proofreadStart = proofreadStart;
    answer.inferenceStart = inferenceStart;
    const std::optional<QString> accepted =
        acceptProofreadAnswer(answer, ProofreadEngine::foundationModel, QString::fromLatin1(kProofread));
    if (!accepted) co_return unchanged;
    co_return ProcessingResult{text, *accepted, ProcessingResult::Operation::proofread()};
}

// ---------------------------------------------------------------------------
// Tone rewriting

QString TextProcessingService::collapseListSpacing(const QString& text) {
    // Drops a blank line when its nearest non-blank neighbours on both sides are list items, and
    // keeps the others. For list items A and B, the lines A, blank, blank, B become A, B, while a
    // blank line between A and a plain paragraph stays.
    const QStringList lines = text.split(QLatin1Char('\n'));
    // A blank line between two items needs at least three lines, so a shorter text cannot change.
    if (lines.size() < 3) return text;
    // A line of nothing but horizontal white space counts as blank. Only trimmed copies go to
    // isListItemLine; the lines that are kept retain their indentation.
    const auto isBlank = [](const QString& line) { return TextChars::trimmedHorizontalWhitespace(line).isEmpty(); };
    QStringList kept;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (!isBlank(line)) {
            kept << line;
            continue;
        }
        QString previous;
        // Searches the kept lines backwards. Dropped lines were all blank, so the nearest
        // non-blank line is the same as in the source; with none before, `previous` stays empty.
        for (qsizetype k = kept.size() - 1; k >= 0; --k) {
            if (!isBlank(kept.at(k))) {
                previous = TextChars::trimmedHorizontalWhitespace(kept.at(k));
                break;
            }
        }
        QString next;
        for (qsizetype k = i + 1; k < lines.size(); ++k) {
            if (!isBlank(lines.at(k))) {
                next = TextChars::trimmedHorizontalWhitespace(lines.at(k));
                break;
            }
        }
        if (isListItemLine(previous) && isListItemLine(next)) continue;
        kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

// Judges a rewrite in two stages: word counts and overlap first, then the meaning score, which is
// awaited only when the first stage found no fault. False means rejected. The parameters are taken
// by value so that they stay valid across the await.
QCoro::Task<bool> TextProcessingService::rewriteOutputAccepted(QString input, QString output, QString prefix,
                                                               QString function) {
    const double overlap = wordOverlap(input, output);
    const qsizetype inputWords = words(input).size();
    // Output words per input word. Below three input words the ratio is fixed at 1.0, which avoids
    // a division by zero and wide swings: two words answered with six would give 3.0 and count as
    // bloat.
    const double expansion = inputWords < 3 ? 1.0 : double(words(output).size()) / double(inputWords);
    // The two languages are only logged; a shift between them is not by itself a reason to reject.
    const auto [inLang, outLang] = dominantLanguages(input, output);
    const QString langShift = boolText(inLang != outLang);
    flowLog(prefix + QStringLiteral(" safety — overlap=%1 expansion=%2 inLang=%3 outLang=%4 langShift=%5")
                         .arg(overlap, 0, 'f', 2)
                         .arg(expansion, 0, 'f', 2)
                         .arg(inLang, outLang, langShift),
            function);

    // An empty answer never replaces the dictation; for an input of fewer
    // than three words the ratios below would let it through.
    QString reason;
    // The first matching reason wins and the limits are strict. For ten input words, 25 output
    // words give 2.5 and pass this limit, while 26 give 2.6 and are rejected. One output word for
    // twenty gives 0.05, a collapse.
    if (TextChars::trimmedWhitespaceAndNewlines(output).isEmpty())
        reason = QStringLiteral("empty output");
    else if (expansion > 2.5)
        reason = QStringLiteral("bloat (expansion>2.5)");
    else if (expansion < 0.1)
        reason = QStringLiteral("collapse (expansion<0.1)");
    else if (overlap < 0.1)
        reason = QStringLiteral("drift (overlap<0.1)");
    if (!reason.isEmpty()) {
        flowLog(prefix + QStringLiteral(" hallucination rejected — reason=%1 overlap=%2 expansion=%3 — returning input")
                             .arg(reason)
                             .arg(overlap, 0, 'f', 2)
                             .arg(expansion, 0, 'f', 2),
                function);
        co_return false;
    }

    const Clock::time_point start = Clock::now();
    std::optional<double> score;
    // The similarity function is optional and may also return no score. Both cases leave `score`
    // empty and the rewrite passes: a low score can reject it, a missing one cannot.
    if (dependencies_.similarity) {
        QCoro::Task<std::optional<double>> scoring = dependencies_.similarity(input, output);
        score = co_await scoring;
    }
    const QString scoreText = score ? QString::number(*score, 'f', 3) : QStringLiteral("n/a");
    flowLog(prefix + QStringLiteral(" semantic — score=%1 threshold=0.5 elapsed=%2ms inLang=%3 outLang=%4 langShift=%5")
                         .arg(scoreText)
                         .arg(millisecondsSince(start, Clock::now()))
                         .arg(inLang, outLang, langShift),
            function);
    // The reason is logged only when a similarity function exists but gave no score and a
    // non-empty explanation is at hand.
    if (!score && dependencies_.similarity && dependencies_.similarityUnavailableReason) {
        const QString why = dependencies_.similarityUnavailableReason();
        if (!why.isEmpty())
            flowLog(prefix + QStringLiteral(" semantic — no score: %1 — accepted without the meaning check").arg(why), function);
    }
    // Exactly 0.5 passes. The unrounded value is compared, so 0.4996 is rejected although the log
    // shows it as 0.500.
    if (score && *score < 0.5) {
        flowLog(prefix + QStringLiteral(" semantic drift rejected — score=%1 < 0.5 inLang=%2 outLang=%3 — returning input")
                             .arg(scoreText, inLang, outLang),
                function);
        co_return false;
    }
    co_return true;
}

QCoro::Task<TextProcessingService::ProcessingResult> TextProcessingService::rewrite(
    QString text, RewriteTone tone, std::optional<QString> targetLanguage, std::optional<QString> context,
    std::optional<RewriteEngineChoice> engineOverride) {
    // An explicit override wins over the stored setting. Without one, a setting other than the
    // system model's raw value, an unset one included, sends the text to the local model.
    bool foundation = false;
    if (engineOverride) {
        foundation = *engineOverride == RewriteEngineChoice::appleIntelligence;
    } else {
        foundation = UserDefaults::standard().stringForKey(SettingsKeys::selectedRewriteEngine) ==
                     rawValue(RewriteEngineChoice::appleIntelligence);
    }
    if (foundation) {
        QCoro::Task<ProcessingResult> rewriting = rewriteWithFoundationModel(text, tone, targetLanguage, context);
        ProcessingResult result = co_await rewriting;
        co_return result;
    }
    // Without a local model the text comes back unchanged and nothing is thrown. Unlike
    // proofreading, a rewrite does not switch engines: an exception from either one goes straight
    // to the caller.
    if (!dependencies_.localModel) co_return ProcessingResult{text, text, ProcessingResult::Operation::rewrite(tone)};
    QCoro::Task<ProcessingResult> rewriting = dependencies_.localModel->rewrite(*this, text, tone, targetLanguage, context);
    ProcessingResult result = co_await rewriting;
    co_return result;
}

QCoro::Task<TextProcessingService::ProcessingResult> TextProcessingService::rewriteWithFoundationModel(
    QString text, RewriteTone tone, std::optional<QString> targetLanguage, std::optional<QString> context) {
    // An unavailable model throws, but once a session exists, an empty input, an unsupported
    // language or a rejected answer returns `kept` instead.
    if (!availability().isAvailable()) throw TextProcessingError::notAvailable();
    const std::shared_ptr<SystemLanguageModel> model = SystemLanguageModel::defaultModel();

    ProcessingScope processing(*this);
    const Clock::time_point start = Clock::now();
    const QString languageName = requestLanguageName(text, targetLanguage, preferredLanguageCode());
    const std::shared_ptr<LanguageModelSession> session =
        model ? model->makeSession(rewriteInstructions(tone, languageName, context)) : nullptr;
    if (!session) throw TextProcessingError::notAvailable();

    flowLog(QStringLiteral("[REWRITE] start — tone=%1 lang=%2 ctx=%3 words=%4 chars=%5")
                .arg(tone.id, languageName, boolText(hasContext(context)))
                .arg(text_processing::whitespaceWordCount(text))
                .arg(characters(text)),
            kRewrite);

    // The fillers go before the model sees the text. The stripper rules and the final guard also
    // compare against this shortened form, so the missing fillers do not count against the
    // rewrite.
    const QString input = text_processing::rewriteInputWithoutFillers(
        text, correctionLanguageCode(text, targetLanguage, preferredLanguageCode()), QString::fromLatin1(kRewrite));
    // Pairs the original dictation with the filler-free input, so a rewrite that is given up still
    // drops the fillers.
    const ProcessingResult kept{text, input, ProcessingResult::Operation::rewrite(tone)};
    // A text of fillers alone can be empty by now, which would leave the model nothing to rewrite.
    if (TextChars::trimmedWhitespaceAndNewlines(input).isEmpty()) {
        flowLog(QStringLiteral("[REWRITE] skipped — empty input"), kRewrite);
        co_return kept;
    }

    const Clock::time_point inferenceStart = Clock::now();
    QJsonObject content;
    try {
        // Default options leave sampling, temperature and length to the model, where proofreading
        // sets all three. The empty stop token never asks for a stop, and no time limit is applied
        // here.
        QCoro::Task<QJsonObject> responding =
            session->respond(input, StructuredRewriteOutput::generationSchema(), true, GenerationOptions{}, {});
        content = co_await responding;
    } catch (const LanguageModelGenerationError& error) {
        if (error.kind() != LanguageModelGenerationError::Kind::unsupportedLanguageOrLocale) throw;
        flowLog(QStringLiteral("[REWRITE] unsupportedLanguageOrLocale — locale=") + QLocale().name() +
                    QStringLiteral(" tone=") + tone.id + QStringLiteral(" — returning input"),
                kRewrite);
        co_return kept;
    }
    // Taken before the answer is decoded and tidied, so the log can tell the model's time from the
    // total.
    const qint64 inference = millisecondsSince(inferenceStart, Clock::now());

    const StructuredRewriteOutput structured = StructuredRewriteOutput::fromGeneratedContent(content);
    // Counted for the log only; empty paragraphs are not removed by this loop.
    qsizetype nonEmpty = 0;
    for (const QString& paragraph : structured.paragraphs)
        if (!TextChars::trimmedWhitespaceAndNewlines(paragraph).isEmpty()) ++nonEmpty;
    // List spacing is collapsed before the stripper runs, so `changed` below reflects the stripper
    // alone. An answer that only lost blank lines between items is logged as sanitized=false.
    const QString joined = collapseListSpacing(structured.joinedText());
    flowLog(QStringLiteral("[REWRITE] structured paragraphs=%1").arg(nonEmpty), kRewrite);

    const QString sanitized = StripperRule::runDefaultRules(input, joined);
    const bool changed = sanitized != joined;
    if (changed)
        flowLog(QStringLiteral("[REWRITE] stripper v2 — was=%1 now=%2").arg(characters(joined)).arg(characters(sanitized)),
                kRewrite);
    flowLog(QStringLiteral("[REWRITE] done — inference=%1ms total=%2ms sanitized=%3")
                .arg(inference)
                .arg(millisecondsSince(start, Clock::now()))
                .arg(boolText(changed)),
            kRewrite);
    if (changed)
        flowLog(QStringLiteral("[REWRITE] sanitizer stripped preamble/quotes — raw first 80: \"") +
                    text_processing::prefixCharacters(joined, 80) + QLatin1Char('"'),
                kRewrite);

    // The guard gets the sanitised text, exactly what would be returned. An answer that the
    // stripper emptied is therefore rejected as empty output.
    QCoro::Task<bool> guarding =
        rewriteOutputAccepted(input, sanitized, QStringLiteral("[REWRITE]"), QString::fromLatin1(kRewrite));
    const bool accepted = co_await guarding;
    if (!accepted) co_return kept;
    co_return ProcessingResult{text, sanitized, ProcessingResult::Operation::rewrite(tone)};
}

// ---------------------------------------------------------------------------
// Warm-up

QCoro::Task<bool> TextProcessingService::prewarm(QString reason, bool force, std::optional<QString> context,
                                                 std::optional<QString> targetLanguage) {
    // Checked even with `force`, which skips the cooldown only.
    if (!availability().isAvailable()) {
        DebugLogger::shared().logWarmupComplete(0, false, QStringLiteral("the on-device language model is not available"));
        co_return false;
    }
    // The cooldown is measured with the service's now(), while the durations in the log come from
    // Clock::now(). The two must not be mixed in one subtraction.
    const Clock::time_point current = now();
    // The first warm-up has no earlier time to compare with and goes ahead. Once exactly
    // warmupCooldown seconds have passed, the cooldown is over.
    if (!force && lastWarmupTime_) {
        const double elapsed = std::chrono::duration<double>(current - *lastWarmupTime_).count();
        if (elapsed < warmupCooldown) {
            flowLog(QStringLiteral("[WARMUP] Skipped - cooldown active (last: %1s ago)").arg(elapsed, 0, 'f', 1),
                    kPrewarm);
            co_return false;
        }
    }
    DebugLogger::shared().logWarmupStart(reason, onACPower());
    const Clock::time_point dispatchStart = Clock::now();

    QString languageName;
    // Picks the language in order: the requested one, the preferred one, the locale's, then
    // English. Empty and "auto" count as not given. With the target "auto", an empty preference
    // and a German locale, the code becomes "de".
    if (targetLanguage && !targetLanguage->isEmpty() && *targetLanguage != QLatin1String("auto")) {
        languageName = languageNameForCode(*targetLanguage);
    } else if (const QString preference = preferredLanguageCode();
               !preference.isEmpty() && preference != QLatin1String("auto")) {
        languageName = languageNameForCode(preference);
    } else {
        // The C locale and an unspecified language name no real language, so their code is left
        // empty and "en" takes its place.
        const QLocale locale;
        const QString code = (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
                                 ? QString()
                                 : QLocale::languageToCode(locale.language());
        languageName = languageNameForCode(code.isEmpty() ? QStringLiteral("en") : code);
    }

    // Built by the same function as the instructions in proofreadOnEngines, so the warm-up matches
    // a proofread in this language. The context is not part of them; the log only notes whether
    // there was one.
    const QString instructions = appleProofreadInstructions(languageName);
    const std::shared_ptr<SystemLanguageModel> model = SystemLanguageModel::defaultModel();
    const std::shared_ptr<LanguageModelSession> session = model ? model->makeSession(instructions) : nullptr;
    // Like the earlier exits, this one leaves lastWarmupTime_ alone, so a failed attempt does not
    // start a cooldown.
    if (!session) {
        DebugLogger::shared().logWarmupComplete(0, false, QStringLiteral("the on-device language model is not available"));
        co_return false;
    }
    session->prewarm();

    // Taken as soon as prewarm() returns, so the logged time covers making the session and the
    // dispatch, not the loading that goes on in the background.
    const Clock::time_point end = Clock::now();
    // Set for forced warm-ups too, so a forced one also holds back the next unforced one.
    lastWarmupTime_ = now();
    DebugLogger::shared().logWarmupComplete(std::chrono::duration<double>(end - dispatchStart).count(), true,
                                            std::nullopt);
    flowLog(QStringLiteral("[WARMUP] prewarm() dispatched (no inference; resources load in background) — lang=%1 "
                           "ctx=%2 instr_len=%3 dispatchMs=%4")
                .arg(languageName, boolText(hasContext(context)))
                .arg(characters(instructions))
                .arg(millisecondsSince(dispatchStart, end)),
            kPrewarm);
    co_return true;
}
