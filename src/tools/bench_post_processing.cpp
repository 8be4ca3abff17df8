// The benchmark's post-processing: which combinations a fixture gets, and the
// chain that turns one transcript into the final text of one combination
// with the dictation's own clean-up operations.

#include "tools/bench_harness.h"

#include "llm/mlx_llm_engine.h"
#include "llm/text_processing_service.h"
#include "platform/user_defaults.h"
#include "system/injection/caret_context.h"
#include "text/filler_stripper.h"
#include "text/text_chars.h"
#include "text/text_cleanup_chain.h"
#include "text/typography_fix.h"
#include "text/vocabulary_corrector.h"
#include "text/voice_command_registry.h"
#include "tools/failure_text.h"

#include <QHash>

namespace {

// A list to walk for a step the matrix may leave out: its values, or one
// "not run".
QList<std::optional<bool>> optionalValues(const std::optional<QList<bool>>& values) {
    if (!values) return {std::nullopt};
    QList<std::optional<bool>> list;
    for (const bool value : *values) list.append(value);
    return list;
}

// Whether casing capitalises the start, from the raw transcript: a first
// letter that is not lower case does (so does a first character that is no
// letter, and an empty transcript).
bool capitalizeStartFromRaw(const QString& raw) {
    const QString trimmed = TextChars::trimmedWhitespaceAndNewlines(raw);
    if (trimmed.isEmpty()) return true;
    const QString first = TextChars::graphemes(trimmed.left(8)).first();
    if (!TextChars::isLetter(first)) return true;
    return !TextChars::isLowercase(first);
}

// Runs one step; its failure becomes the chain's error with the step's name.
template <typename Step>
std::optional<QString> runStep(const char* name, QString& text, Step&& step) {
    try {
        text = step(text);
        return std::nullopt;
    } catch (...) {
        return QStringLiteral("%1 failed: %2").arg(QLatin1String(name), FailureText::of(std::current_exception()));
    }
}

}  // namespace

namespace {

QCoro::Task<QString> proofreadOnTheService(QString text, QString language, std::optional<RewriteEngineChoice> engine) {
    QCoro::Task<TextProcessingService::ProcessingResult> proofreading =
        TextProcessingService::shared().proofread(std::move(text), std::move(language), std::nullopt, 0, 0, false, engine);
    const TextProcessingService::ProcessingResult result = co_await proofreading;
    co_return result.processedText;
}

}  // namespace

BenchHarness::Proofreader BenchHarness::Proofreader::textProcessing() {
    Proofreader proofreader;
    proofreader.unavailableReason = [](std::optional<RewriteEngineChoice> engine) -> std::optional<QString> {
        if (engine == RewriteEngineChoice::mlxGemma4) {
            const MLXLLMEngine& local = MLXLLMEngine::shared();
            const MLXModelChoice selected = MLXLLMEngine::selectedModel();
            if (local.loadState().kind == MLXLLMEngine::LoadState::Kind::loaded || local.isDownloaded(selected))
                return std::nullopt;
            return QStringLiteral("the local model %1 is not on this computer (download it in Settings first)")
                .arg(displayName(selected));
        }
        return TextProcessingService::unavailabilityMessage();
    };
    proofreader.proofread = &proofreadOnTheService;
    return proofreader;
}

QList<BenchHarness::PostProcessingCombo> BenchHarness::postProcessingCombos(const BenchConfig& config,
                                                                            const QString& category) {
    const BenchConfig::PostProcessingMatrix& matrix = config.matrixFor(category);
    QList<PostProcessingCombo> combos;
    for (const bool proofread : matrix.proofread)
        for (const bool vocab : matrix.vocabularyCorrection)
            for (const bool filler : matrix.fillerStrip)
                for (const bool postfix : matrix.postfix)
                    for (const std::optional<bool> commands : optionalValues(matrix.voiceCommands))
                        for (const std::optional<bool> numbers : optionalValues(matrix.normalizeNumbers))
                            combos.append({proofread, vocab, filler, postfix, commands, numbers});
    return combos;
}

QCoro::Task<BenchHarness::ChainOutcome> BenchHarness::applyPostProcessing(QString raw, PostProcessingCombo combo,
                                                                          QString language, BenchConfig config) {
    const std::optional<QString> code = language;
    // A step that fails never passes for a clean one: the line keeps the
    // transcript as the engine gave it and says which step failed.
    const auto failed = [&raw](const QString& error) { return ChainOutcome{raw, error}; };
    QString text = raw;

    if (combo.filler) {
        if (auto error = runStep("filler stripping", text,
                                 [&](const QString& in) { return FillerStripper::strip(in, code).text; }))
            co_return failed(*error);
    }
    if (combo.voiceCommands.value_or(false)) {
        if (auto error = runStep("voice commands", text, [&](const QString& in) {
                const QList<ActiveVoiceCommand> commands = services_.voiceCommands
                                                               ? services_.voiceCommands()
                                                               : VoiceCommandRegistry::shared().activeCommands();
                return TextCleanup::applyVoiceCommands(in, commands).text;
            }))
            co_return failed(*error);
    }
    if (combo.vocab && config.vocabulary) {
        const auto entry = config.vocabulary->find(language);
        if (entry != config.vocabulary->end() && !entry->second.empty()) {
            QHash<QString, QString> terms;
            for (const auto& [heard, written] : entry->second) terms.insert(heard, written);
            if (auto error = runStep("vocabulary correction", text, [&](const QString& in) {
                    return VocabularyCorrector::shared().correct(in, terms);
                }))
                co_return failed(*error);
        }
    }

    if (combo.proofread) {
        const Proofreader proofreader = services_.proofreader.value_or(Proofreader::textProcessing());
        std::optional<RewriteEngineChoice> engineOverride;
        if (config.proofreadEngine) engineOverride = rewriteEngineChoiceFromRawValue(*config.proofreadEngine);
        const std::optional<QString> unavailable =
            proofreader.unavailableReason ? proofreader.unavailableReason(engineOverride) : std::nullopt;
        if (unavailable || !proofreader.proofread) {
            if (!proofreadSkipLogged_) {
                proofreadSkipLogged_ = true;
                log(QStringLiteral("proofread skipped: ") +
                    unavailable.value_or(QStringLiteral("no proofreading service")));
            }
            co_return failed(BenchError::proofreadUnavailable().rendering());
        }
        std::exception_ptr failure;
        try {
            QCoro::Task<QString> work = proofreader.proofread(text, language, engineOverride);
            QString proofread = co_await work;
            text = std::move(proofread);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_return failed(FailureText::of(failure));
        if (combo.postfix) {
            if (auto error =
                    runStep("sentence termination", text, [](const QString& in) { return sentenceTerminated(in); }))
                co_return failed(*error);
        }
    } else {
        const UserDefaults& defaults = UserDefaults::standard();
        if (defaults.boolForKey(QStringLiteral("rawCasingFixEnabled"))) {
            const bool capitalizeStart =
                defaults.boolForKey(QStringLiteral("fragmentBoundaryEnabled")) ? capitalizeStartFromRaw(raw) : true;
            if (auto error = runStep("casing", text, [&](const QString& in) {
                    return TypographyFix::applyFrenchSpacing(TypographyFix::applyCasing(in, code, capitalizeStart),
                                                             code);
                }))
                co_return failed(*error);
        }
        if (combo.postfix) {
            if (auto error =
                    runStep("sentence termination", text, [](const QString& in) { return sentenceTerminated(in); }))
                co_return failed(*error);
        }
    }

    if (combo.normalizeNumbers.value_or(false)) {
        if (auto error = runStep("number normalisation", text,
                                 [&](const QString& in) { return TextProcessingService::normalizeNumbers(in, code); }))
            co_return failed(*error);
    }
    co_return ChainOutcome{text, std::nullopt};
}
