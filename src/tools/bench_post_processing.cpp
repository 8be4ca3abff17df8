// The benchmark's post-processing: which combinations a fixture gets, and the
// dictation's own delivery chain turning one transcript into the final text
// of one combination.

#include "tools/bench_harness.h"
#include "platform/settings_keys.h"

#include "llm/mlx_llm_engine.h"
#include "llm/text_processing_service.h"
#include "platform/user_defaults.h"
#include "text/delivery_chain.h"
#include "text/text_cleanup_chain.h"
#include "tools/failure_text.h"

#include <QHash>

namespace {

// A list to walk for a step the matrix may leave out: its values, or one
// "not run".
QList<std::optional<bool>> optionalValues(const std::optional<QList<bool>>& values) {
    // A list the matrix leaves out still gives one entry, so the loop over it in
    // `postProcessingCombos` runs once with no value. A list that is present but empty gives no
    // entry, and that loop then makes no combination at all.
    if (!values) return {std::nullopt};
    QList<std::optional<bool>> list;
    for (const bool value : *values) list.append(value);
    return list;
}

// A step's name in the benchmark's error lines.
QString stepName(DeliveryChain::Step step) {
    // The switch has no default, so a compiler that checks switches over enumerations can point at
    // a step added later. The return after it covers a value outside the listed ones.
    switch (step) {
        case DeliveryChain::Step::cleanUp: return QStringLiteral("filler stripping");
        case DeliveryChain::Step::voiceCommands: return QStringLiteral("voice commands");
        case DeliveryChain::Step::vocabulary: return QStringLiteral("vocabulary correction");
        case DeliveryChain::Step::casing: return QStringLiteral("casing");
        case DeliveryChain::Step::numbers: return QStringLiteral("number normalisation");
        case DeliveryChain::Step::sentenceEnd: return QStringLiteral("sentence termination");
        case DeliveryChain::Step::translation: return QStringLiteral("translation");
        case DeliveryChain::Step::correction: return QStringLiteral("correction");
        case DeliveryChain::Step::correctionBeforePaste: return QStringLiteral("proofreading");
    }
    return QStringLiteral("post-processing");
}

}  // namespace

namespace {

// A coroutine: the parameters are taken by value because they must live in its own frame while it
// is suspended, after the caller's expression has ended.
QCoro::Task<QString> proofreadOnTheService(QString text, QString language, std::optional<RewriteEngineChoice> engine) {
    QCoro::Task<TextProcessingService::ProcessingResult> proofreading =
        TextProcessingService::shared().proofread(std::move(text), std::move(language), std::nullopt, 0, 0, false, engine);
    const TextProcessingService::ProcessingResult result = co_await proofreading;
    co_return result.processedText;
}

}  // namespace

// The lambda captures nothing and the other member is a plain function, so the returned object
// holds no state and may be copied freely. Availability is looked up at each call, so a model
// loaded between two fixtures counts for the second one.
BenchHarness::Proofreader BenchHarness::Proofreader::textProcessing() {
    Proofreader proofreader;
    proofreader.unavailableReason = [](std::optional<RewriteEngineChoice> engine) -> std::optional<QString> {
        // An empty optional never equals a value, so a call without an override skips this branch
        // and gets the service's own message.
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
    // The lists are multiplied out, with the innermost changing fastest. With proofread [false,
    // true], one value in each of the next three lists, no voiceCommands and normalizeNumbers
    // [false, true] there are 2 × 1 × 1 × 1 × 1 × 2 = 4 combinations: proofread off without and
    // with numbers, then proofread on without and with numbers. Repeated values give repeated
    // combinations, and one empty list gives none.
    for (const bool proofread : matrix.proofread)
        for (const bool vocab : matrix.vocabularyCorrection)
            for (const bool filler : matrix.fillerStrip)
                for (const bool postfix : matrix.postfix)
                    for (const std::optional<bool> commands : optionalValues(matrix.voiceCommands))
                        for (const std::optional<bool> numbers : optionalValues(matrix.normalizeNumbers))
                            combos.append({proofread, vocab, filler, postfix, commands, numbers});
    return combos;
}

// Builds the chain's settings from the combination, adds hooks for proofreading and for tracking
// the current step, then awaits one run of the chain. Errors arrive by two routes: an exception
// out of the chain, or `error` filled by the proofreading hook, which then returns no draft. The
// parameters are copies because the coroutine outlives the call that started it.
QCoro::Task<BenchHarness::ChainOutcome> BenchHarness::applyPostProcessing(QString raw, PostProcessingCombo combo,
                                                                          QString language, BenchConfig config) {
    // The dictation's delivery chain, its steps switched by the combination;
    // proofreading takes the place of the correction at the paste.
    const UserDefaults& defaults = UserDefaults::standard();
    // A step the matrix does not list runs as switched off. The combination itself keeps the
    // difference between unset and false.
    const bool commands = combo.voiceCommands.value_or(false);
    DeliveryChain::Settings settings;
    settings.cleanUp = combo.filler;
    settings.language = language;
    settings.voiceCommands = commands;
    settings.activeCommands = services_.voiceCommands;
    if (combo.vocab && config.vocabulary) {
        // The language must match a key exactly. Without an entry for it the table stays empty and
        // the step has nothing to replace; this is not reported as an error.
        const auto entry = config.vocabulary->find(language);
        if (entry != config.vocabulary->end())
            for (const auto& [heard, written] : entry->second) settings.vocabularyTable.insert(heard, written);
    }
    settings.casing = !combo.proofread && defaults.boolForKey(SettingsKeys::rawCasingFixEnabled);
    settings.capitalizeStart = TextCleanup::capitalizeStart(
        std::nullopt, defaults.boolForKey(SettingsKeys::fragmentBoundaryEnabled), true, raw);
    settings.numbers = combo.normalizeNumbers.value_or(false);
    settings.numberLanguage = language;
    settings.sentenceEnd = combo.postfix;
    settings.lineWise = commands;

    // A step that fails never passes for a clean one: the line keeps the
    // transcript as the engine gave it and says which step failed.
    std::optional<QString> error;
    DeliveryChain::Hooks hooks;
    if (combo.proofread) {
        const Proofreader proofreader = services_.proofreader.value_or(Proofreader::textProcessing());
        std::optional<RewriteEngineChoice> engineOverride;
        if (config.proofreadEngine) engineOverride = rewriteEngineChoiceFromRawValue(*config.proofreadEngine);
        // The captures live in the closure and not in the frame of the coroutine it starts, so the
        // closure must outlive each of its calls. `error` refers to a local of the surrounding
        // coroutine, which stays in place because that coroutine awaits the chain before it
        // returns.
        hooks.correctBeforePaste = [this, proofreader, engineOverride, language,
                                    &error](DeliveryChain::Draft draft) -> QCoro::Task<std::optional<DeliveryChain::Draft>> {
            const std::optional<QString> unavailable =
                proofreader.unavailableReason ? proofreader.unavailableReason(engineOverride) : std::nullopt;
            if (unavailable || !proofreader.proofread) {
                // The flag belongs to the harness, so the reason is logged once across fixtures,
                // while the error below is still recorded for every combination that gets here.
                if (!proofreadSkipLogged_) {
                    proofreadSkipLogged_ = true;
                    log(QStringLiteral("proofread skipped: ") +
                        unavailable.value_or(QStringLiteral("no proofreading service")));
                }
                error = BenchError::proofreadUnavailable().rendering();
                co_return std::nullopt;
            }
            std::exception_ptr failure;
            // A failure of the proofreader is caught here and not by the handler around the chain,
            // so its text is recorded without the "... failed:" prefix.
            try {
                QCoro::Task<QString> work = proofreader.proofread(draft.text, language, engineOverride);
                QString proofread = co_await work;
                // Replaces the text alone; whatever else the draft carries goes on unchanged.
                draft.text = std::move(proofread);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                error = FailureText::of(failure);
                co_return std::nullopt;
            }
            co_return draft;
        };
    }
    std::optional<DeliveryChain::Step> current;
    // Remembers the step started last, which is the one to blame when the chain throws. An
    // exception during the vocabulary step gives "vocabulary correction failed: ..."; one before
    // any step has started falls back to "post-processing failed: ...".
    hooks.observer.starting = [&current](DeliveryChain::Step step) { current = step; };

    std::optional<DeliveryChain::Draft> delivered;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<DeliveryChain::Draft>> chain = DeliveryChain::run(
            {raw, std::nullopt}, settings, hooks, DeliveryChain::Stage::cleanUp, DeliveryChain::Stage::ending);
        delivered = co_await chain;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return ChainOutcome{raw, QStringLiteral("%1 failed: %2")
                                        .arg(current ? stepName(*current) : QStringLiteral("post-processing"),
                                             FailureText::of(failure))};
    // The chain ended without a draft: the raw transcript goes out with whatever error the
    // proofreading hook left.
    if (!delivered) co_return ChainOutcome{raw, error};
    co_return ChainOutcome{delivered->text, std::nullopt};
}
