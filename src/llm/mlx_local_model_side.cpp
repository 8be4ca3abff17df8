// Proofreading and tone rewriting on the local Gemma model: the prompts and
// generation parameters of each, and the same sanitisers and guards as the
// foundation model's paths, so that a bad answer leaves the dictation in place.

#include "llm/mlx_local_model_side.h"

#include "core/console.h"
#include "core/murmela_error.h"
#include "llm/text_processing_log_p.h"
#include "text/stripper_rule.h"

#include <QPointer>

using text_processing::boolText;
using text_processing::characters;
using text_processing::flowLog;
using text_processing::millisecondsSince;

using TPS = TextProcessingService;
using Result = TPS::ProcessingResult;
using Clock = TPS::Clock;

namespace {

// These three strings are only log labels: flowLog gets them as the function name, so that a line
// can be traced to its stage. Changing one alters the logs, not the behaviour.
const char* const kProofreadWithMLX =
    "proofreadWithMLX(_:targetLanguage:context:fillersStripped:dupsStripped:bypassCleanlinessGate:)";
const char* const kRewrite = "rewrite(_:tone:targetLanguage:context:engineOverride:)";
const char* const kRewriteWithMLX = "rewriteWithMLX(_:tone:targetLanguage:context:)";

bool hasContext(const std::optional<QString>& context) { return context && !context->isEmpty(); }

// The one error for an engine that has been destroyed. All three helpers below throw it from
// inside a coroutine, so it reaches the caller when the task is awaited, like an error of the
// engine itself.
MLXLLMEngineError engineGone() {
    return MLXLLMEngineError(QStringLiteral("MLXLLMEngine"), -3, QStringLiteral("Model not loaded — call load() first"));
}

// The pointer is taken by value, so the coroutine frame owns its copy and doesn't depend on the
// closure that started it. The null test comes before the only use of the engine; nothing touches
// the pointer after the wait.
QCoro::Task<void> loadOn(QPointer<MLXLLMEngine> engine) {
    if (!engine) throw engineGone();
    QCoro::Task<> loading = engine->load(std::nullopt);
    co_await loading;
}

// The prompts are taken by value and moved on, so they stay valid however long the generation is
// suspended. A reference to a caller's string could dangle once the caller has returned.
QCoro::Task<MLXLLMEngine::GenerationResult> generateOn(QPointer<MLXLLMEngine> engine, QString system, QString user,
                                                      int maxTokens, float temperature) {
    if (!engine) throw engineGone();
    QCoro::Task<MLXLLMEngine::GenerationResult> generating =
        engine->generate(std::move(system), std::move(user), maxTokens, temperature);
    MLXLLMEngine::GenerationResult result = co_await generating;
    co_return result;
}

QCoro::Task<MLXLLMEngine::StructuredRewriteResult> rewriteOn(QPointer<MLXLLMEngine> engine, QString text,
                                                            QString tonePrompt, QString language, int maxTokens,
                                                            float temperature) {
    if (!engine) throw engineGone();
    QCoro::Task<MLXLLMEngine::StructuredRewriteResult> rewriting =
        engine->rewriteStructured(std::move(text), std::move(tonePrompt), std::move(language), maxTokens, temperature);
    MLXLLMEngine::StructuredRewriteResult result = co_await rewriting;
    co_return result;
}

}  // namespace

// Each closure holds its own QPointer, which turns null when the engine is destroyed, so the side
// may outlive the engine. The three queries then answer false or none, while the three tasks fail
// with engineGone().
MLXLocalModelSide::Engine MLXLocalModelSide::Engine::of(MLXLLMEngine& engine) {
    const QPointer<MLXLLMEngine> pointer(&engine);
    Engine calls;
    calls.isLoaded = [pointer] { return pointer && pointer->loadState().kind == MLXLLMEngine::LoadState::Kind::loaded; };
    calls.currentModel = [pointer]() -> std::optional<MLXModelChoice> {
        return pointer ? pointer->currentModel() : std::nullopt;
    };
    calls.selectedModelDownloaded = [pointer] { return pointer && pointer->isDownloaded(MLXLLMEngine::selectedModel()); };
    // This closure and the two below are plain functions that hand the pointer to a coroutine as
    // an argument. If the closure were itself a coroutine, its captures would live in the closure
    // and not in the frame, and would be gone if the std::function were destroyed during a wait.
    calls.loadSelectedModel = [pointer] { return loadOn(pointer); };
    calls.generate = [pointer](QString system, QString user, int maxTokens, float temperature) {
        return generateOn(pointer, std::move(system), std::move(user), maxTokens, temperature);
    };
    calls.rewriteStructured = [pointer](QString text, QString tonePrompt, QString language, int maxTokens,
                                        float temperature) {
        return rewriteOn(pointer, std::move(text), std::move(tonePrompt), std::move(language), maxTokens, temperature);
    };
    return calls;
}

MLXLocalModelSide::MLXLocalModelSide(MLXLLMEngine& engine) : MLXLocalModelSide(Engine::of(engine)) {}

MLXLocalModelSide::MLXLocalModelSide(Engine engine) : engine_(std::move(engine)) {}

QString MLXLocalModelSide::modelLabel(const std::optional<MLXModelChoice>& model) {
    if (!model) return QStringLiteral("nil");
    switch (*model) {
    case MLXModelChoice::gemma4_e2b: return QStringLiteral("Gemma 4 E2B");
    case MLXModelChoice::gemma4_e4b: return QStringLiteral("Gemma 4 E4B");
    }
    return QStringLiteral("nil");
}

// The cut is found by comparing sizes, since the prefix is shorter than the text exactly when
// something was left off. With length 3 and ellipsis set, "a", a line feed and "b c" become "a
// b…"; a text that fits gets no ellipsis.
QString MLXLocalModelSide::snippet(const QString& text, int length, bool ellipsis) {
    QString piece = text_processing::prefixCharacters(text, length);
    const bool cut = piece.size() < text.size();
    piece.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (ellipsis && cut) piece += QChar(0x2026);
    return piece;
}

// The function object is tested first because calling an empty std::function throws. An Engine
// that sets no isLoaded therefore counts as not loaded. The load, generate and rewrite calls have
// no such test and must be set before they are used.
bool MLXLocalModelSide::isLoaded() const { return engine_.isLoaded && engine_.isLoaded(); }

QString MLXLocalModelSide::currentModelLabel() const {
    return modelLabel(engine_.currentModel ? engine_.currentModel() : std::nullopt);
}

QCoro::Task<void> MLXLocalModelSide::loadSelectedModel() {
    QCoro::Task<void> loading = engine_.loadSelectedModel();
    co_await loading;
}

// ---------------------------------------------------------------------------
// Proofreading

QCoro::Task<Result> MLXLocalModelSide::proofread(TextProcessingService& service, QString text,
                                                 std::optional<QString> targetLanguage, std::optional<QString> context,
                                                 int fillersStripped, int dupsStripped, bool bypassCleanlinessGate) {
    // The answer for each refusal, by the gate or by the guards: processed text equal to the
    // input.
    const Result unchanged{text, text, Result::Operation::proofread()};
    const QString function = QString::fromLatin1(kProofreadWithMLX);
    // The scope lives in the coroutine frame, so it stays open across the generation and closes on
    // each way out, the rethrow included.
    TPS::ProcessingScope processing(service);
    const Clock::time_point proofreadStart = Clock::now();
    // The preference is read once, before the wait, and handed to the acceptance step afterwards.
    // A setting changed during the generation thus can't make the prompt and the checks work with
    // different languages.
    const QString preference = service.preferredLanguageCode();
    const QString languageName = TPS::requestLanguageName(text, targetLanguage, preference);
    flowLog(QStringLiteral("[AUTOCORRECT-MLX] start — lang=%1 ctx=%2 words=%3 chars=%4 preStripped(fillers=%5,dups=%6)")
                .arg(languageName, boolText(hasContext(context)))
                .arg(text_processing::whitespaceWordCount(text))
                .arg(characters(text))
                .arg(fillersStripped)
                .arg(dupsStripped),
            function);

    // The counts of words removed earlier matter here: a short text that now looks clean still
    // goes to the model if fillers or duplicates were taken out of it. The gate's word count is
    // kept for the acceptance step.
    const TPS::ProofreadGate gate = TPS::proofreadInputGate(text, fillersStripped, dupsStripped, bypassCleanlinessGate,
                                                            TPS::ProofreadEngine::localModel, function);
    if (!gate.proceed) co_return unchanged;

    const Clock::time_point inferenceStart = Clock::now();
    const QString systemPrompt = TPS::mlxProofreadPrompt(languageName);
    const QString userPrompt = TPS::vocabularyPrompt(text, context);
    MLXLLMEngine::GenerationResult generated;
    std::exception_ptr failure;
    try {
        QCoro::Task<MLXLLMEngine::GenerationResult> generating =
            engine_.generate(systemPrompt, userPrompt, maxProofreadTokens, proofreadTemperature);
        MLXLLMEngine::GenerationResult answer = co_await generating;
        generated = std::move(answer);
    } catch (...) {
        failure = std::current_exception();
    }
    // An error leaves by exception, unlike a refused answer, which returns the unchanged text. The
    // caller can so tell a model that failed from one whose answer was not usable.
    if (failure) {
        flowLog(QStringLiteral("[AUTOCORRECT-MLX] failed: ") + describeFailure(failure), function);
        std::rethrow_exception(failure);
    }

    TPS::ProofreadAnswer answer;
    answer.input = text;
    // The reasoning goes before the answer is judged. Left in, it would count as output words and
    // distort the overlap and expansion that the guards measure.
    answer.rawOutput = MLXLLMEngine::stripThinkBlocks(generated.text);
    answer.targetLanguage = targetLanguage;
    answer.preferredLanguageCode = preference;
    answer.gateWordCount = gate.wordCount;
    answer.proofreadStart = proofreadStart;
    answer.inferenceStart = inferenceStart;
    answer.outputTokens = generated.outputTokens;
    const std::optional<QString> accepted =
        TPS::acceptProofreadAnswer(answer, TPS::ProofreadEngine::localModel, function);
    if (!accepted) co_return unchanged;
    co_return Result{text, *accepted, Result::Operation::proofread()};
}

// ---------------------------------------------------------------------------
// Tone rewriting

QCoro::Task<Result> MLXLocalModelSide::rewrite(TextProcessingService& service, QString text, RewriteTone tone,
                                               std::optional<QString> targetLanguage, std::optional<QString> context) {
    // This holds the raw dictation, fillers included. It is returned when no model is resident or
    // the rewrite throws; refusals inside rewriteWithMLX return the filler-free input instead.
    const Result unchanged{text, text, Result::Operation::rewrite(tone)};
    Console::printLine(QStringLiteral("[REWRITE] enter MLX — tone=%1 lang=%2 mlxLoaded=%3 model=%4 inputLen=%5")
                           .arg(tone.id, targetLanguage.value_or(QStringLiteral("auto")), boolText(isLoaded()),
                                currentModelLabel())
                           .arg(characters(text)));

    // Only a model already on disk is loaded here; nothing on this path starts a download. The
    // load is awaited, so the rewrite that asked for it also gets to use it.
    if (!isLoaded() && engine_.selectedModelDownloaded && engine_.selectedModelDownloaded()) {
        Console::printLine(QStringLiteral("[REWRITE] MLX downloaded but not resident — loading and waiting"));
        flowLog(QStringLiteral("[REWRITE] MLX downloaded, not resident — loading and waiting"), kRewrite);
        std::exception_ptr failure;
        try {
            QCoro::Task<void> loading = engine_.loadSelectedModel();
            co_await loading;
        } catch (...) {
            failure = std::current_exception();
        }
        // A failed load is only logged. The residency test below decides what happens next, so the
        // failure ends in the same way as a model that was never downloaded.
        if (failure)
            Console::printLine(QStringLiteral("[REWRITE] MLX load failed: ") + describeFailureForLog(failure) +
                               QStringLiteral(" — will nudge"));
    }
    // Residency is asked again instead of being inferred from the load. This covers a model not on
    // disk, a load that threw, and a load that returned without leaving a model resident.
    if (!isLoaded()) {
        Console::printLine(
            QStringLiteral("[REWRITE] MLX not loaded — Gemma required, NO Apple fallback; returning raw text + nudge"));
        flowLog(QStringLiteral("[REWRITE] MLX not loaded — Gemma required, no fallback"), kRewrite);
        service.setRewriteNeedsModelDownload(true);
        co_return unchanged;
    }

    // After the try block exactly one of result and failure is set, which is why the lines after
    // the success branch can describe failure without testing it.
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
        // Text and tone are passed as copies because the raw text is still needed afterwards, for
        // the log and for the fallback. Whatever rewriteWithMLX throws ends here, errors from its
        // guards as well as from the generation.
        QCoro::Task<Result> rewriting = rewriteWithMLX(service, text, tone, targetLanguage, context);
        Result rewritten = co_await rewriting;
        result = std::move(rewritten);
    } catch (...) {
        failure = std::current_exception();
    }
    if (result) {
        // The comparison is with the raw dictation, so changed is true when only fillers were
        // removed, even if the model's answer was refused.
        Console::printLine(QStringLiteral("[REWRITE] MLX done — changed=%1 inLen=%2 outLen=%3")
                               .arg(boolText(result->processedText != text))
                               .arg(characters(text))
                               .arg(characters(result->processedText)));
        co_return *result;
    }
    const QString description = describeFailure(failure);
    Console::printLine(QStringLiteral("[REWRITE] MLX failed: ") + description +
                       QStringLiteral(" — NO fallback; returning raw text"));
    flowLog(QStringLiteral("[REWRITE-MLX] failed: ") + description + QStringLiteral(" — no fallback"), kRewrite);
    co_return unchanged;
}

QCoro::Task<Result> MLXLocalModelSide::rewriteWithMLX(TextProcessingService& service, QString text, RewriteTone tone,
                                                      std::optional<QString> targetLanguage,
                                                      std::optional<QString> context) {
    const QString function = QString::fromLatin1(kRewriteWithMLX);
    // The scope and the clock start here and not in rewrite(), so the time spent loading a model
    // is outside both, and the logged total covers the rewrite alone.
    TPS::ProcessingScope processing(service);
    const Clock::time_point start = Clock::now();
    const QString preference = service.preferredLanguageCode();
    const QString languageName = TPS::requestLanguageName(text, targetLanguage, preference);
    flowLog(QStringLiteral("[REWRITE-MLX] start — tone=%1 lang=%2 ctx=%3 words=%4 chars=%5")
                .arg(tone.id, languageName, boolText(hasContext(context)))
                .arg(text_processing::whitespaceWordCount(text))
                .arg(characters(text)),
            function);

    // From here on the model, the sanitiser and the guards work with the filler-free input. The
    // raw text is kept only as the original in the results.
    const QString input = text_processing::rewriteInputWithoutFillers(
        text, TPS::correctionLanguageCode(text, targetLanguage, preference), function);
    const Result kept{text, input, Result::Operation::rewrite(tone)};
    // A dictation of nothing but fillers ends here. The result carries the blank input, not the
    // raw text, and the model isn't asked to rewrite nothing.
    if (TextChars::trimmedWhitespaceAndNewlines(input).isEmpty()) {
        flowLog(QStringLiteral("[REWRITE-MLX] skipped — empty input"), function);
        co_return kept;
    }

    const Clock::time_point inferenceStart = Clock::now();
    // All four texts go in through one arg() call, which fills the places in a single pass. With
    // chained calls, a "%4" inside the tone prompt or the dictation would be taken for a
    // placeholder.
    Console::printPrivateLine(
        QStringLiteral("[REWRITE-MLX] generate — toneId=%1 lang=%2 tonePromptSnippet=\"%3\" inputSnippet=\"%4\"")
            .arg(tone.id, languageName, snippet(tone.tonePrompt, 80, true), snippet(input, 120, false)));
    // There is no try block here: a generation error passes through to rewrite(), which logs it
    // and returns the raw dictation.
    QCoro::Task<MLXLLMEngine::StructuredRewriteResult> rewriting =
        engine_.rewriteStructured(input, tone.tonePrompt, languageName, maxRewriteTokens, rewriteTemperature);
    const MLXLLMEngine::StructuredRewriteResult structured = co_await rewriting;
    const qint64 inference = millisecondsSince(inferenceStart, Clock::now());

    // Two line feeds restore the blank line between paragraphs that the engine returns as separate
    // items. An empty list gives an empty string, which goes through the same checks as other
    // answers.
    const QString joined = TPS::collapseListSpacing(structured.paragraphs.join(QStringLiteral("\n\n")));
    const QString parsedJSON = boolText(structured.parsedAsJSON);
    // The number goes in first and the model's text last, so a percent sign in the output can't
    // swallow a later argument.
    Console::printPrivateLine(QStringLiteral("[REWRITE-MLX] raw output (%1 chars, parsedJSON=%2): \"%3\"")
                                  .arg(characters(joined))
                                  .arg(parsedJSON, snippet(joined, 200, true)));

    // The joined text is kept beside the sanitised one, because the log lines below compare the
    // two and report both lengths.
    const QString sanitized = StripperRule::runDefaultRules(input, joined);
    const bool changed = sanitized != joined;
    // The test avoids a division by zero when no time was measured. 120 tokens in a totalTime of 4
    // give 30.0.
    const double rate = structured.metrics.totalTime > 0
                            ? double(structured.metrics.outputTokens) / structured.metrics.totalTime
                            : 0.0;
    flowLog(QStringLiteral("[REWRITE-MLX] done — paragraphs=%1 parsedJSON=%2 inference=%3ms total=%4ms tokPerSec=%5")
                .arg(structured.paragraphs.size())
                .arg(parsedJSON)
                .arg(inference)
                .arg(millisecondsSince(start, Clock::now()))
                .arg(rate, 0, 'f', 1),
            function);
    if (changed)
        flowLog(QStringLiteral("[REWRITE-MLX] stripper v2 — was=%1 now=%2").arg(characters(joined)).arg(characters(sanitized)),
                function);

    // The test runs on the sanitised text and whatever parsedAsJSON says, since a reply that
    // parsed can still carry fragments inside a paragraph.
    if (MLXLLMEngine::containsJSONArtifacts(sanitized)) {
        flowLog(QStringLiteral("[REWRITE-MLX] json artifacts rejected — parsedJSON=%1 — returning input").arg(parsedJSON),
                function);
        co_return kept;
    }
    // The guards compare with the input after filler stripping, so words removed on purpose don't
    // count as content the model lost. This is a coroutine and may suspend before it answers.
    QCoro::Task<bool> guarding = service.rewriteOutputAccepted(input, sanitized, QStringLiteral("[REWRITE-MLX]"), function);
    const bool accepted = co_await guarding;
    if (!accepted) co_return kept;
    co_return Result{text, sanitized, Result::Operation::rewrite(tone)};
}
