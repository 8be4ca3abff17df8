// The language models of a dictation's post-transcription step, kept ready
// by the controller: which engine the step will use (the foundation model or
// the local Gemma model), the local model loaded at the recording start when
// the target's profile needs it, and the controller's hooks into the text
// service (availability and warm-up of the foundation model) and into the
// local model engine (loaded or not, unload).

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "controller/engine_lifecycle.h"
#include "core/console.h"
#include "llm/mlx_llm_engine.h"
#include "llm/text_processing_service.h"
#include "settings/engine_settings_manager.h"
#include "platform/settings_keys.h"

#include <QPointer>

using namespace controller_detail;

namespace {

// One warm-up through the text service. A warm-up the service does not
// dispatch (the model cannot be used, or one ran moments ago) is skipped,
// not failed; only an error is a failure.
QCoro::Task<WarmupOutcome> warmFoundationModel(QString reason, bool force, std::optional<QString> context,
                                               QString targetLanguage) {
    bool dispatched = false;
    bool failed = false;
    try {
        QCoro::Task<bool> warm = TextProcessingService::shared().prewarm(std::move(reason), force, std::move(context), std::move(targetLanguage));
        dispatched = co_await warm;
    } catch (...) {
        failed = true;
    }
    if (failed) co_return WarmupOutcome::failed;
    co_return dispatched ? WarmupOutcome::warmed : WarmupOutcome::skipped;
}

QCoro::Task<> unloadLocalModelOf(QPointer<MLXLLMEngine> engine) {
    if (engine) engine->unload();
    co_return;
}

}  // namespace

void controller_detail::completeLanguageModelEnvironment(ControllerEnvironment& environment) {
    if (!environment.foundationModelAvailable)
        environment.foundationModelAvailable = [] { return TextProcessingService::availability().isAvailable(); };
    if (!environment.prewarmFoundationModel) {
        // The program's one text service: its warm-up cool-down spans the
        // recording starts, the keep-alive and every other caller.
        environment.prewarmFoundationModel = [](QString reason, bool force, std::optional<QString> context,
                                                QString targetLanguage) {
            return warmFoundationModel(std::move(reason), force, std::move(context), std::move(targetLanguage));
        };
    }
    MLXLLMEngine* const local = environment.localModel;
    const auto engine = [local]() -> MLXLLMEngine& { return local ? *local : MLXLLMEngine::shared(); };
    if (!environment.localModelLoaded)
        environment.localModelLoaded = [engine] {
            return engine().loadState().kind == MLXLLMEngine::LoadState::Kind::loaded;
        };
    if (!environment.unloadLocalModel)
        environment.unloadLocalModel = [engine] { return unloadLocalModelOf(QPointer<MLXLLMEngine>(&engine())); };
}

std::optional<RewriteEngineChoice> AppViewModel::resolveRewriteEngine(const std::optional<QString>& bundleID) const {
    return resolveRewriteEngine(bundleID, current_ ? current_->overrides() : DictationOverrides());
}

std::optional<RewriteEngineChoice> AppViewModel::resolveRewriteEngine(const std::optional<QString>& bundleID,
                                                                      const DictationOverrides& overrides) {
    const std::optional<AppRulesEngine::Resolution> resolution = AppRulesEngine::shared().resolve(bundleID);
    if (!resolution) {
        // Profiles are off: the dictation corrects on the foundation model,
        // when it corrects at all.
        const bool corrects =
            overrides.correction ? *overrides.correction : boolSetting(SettingsKeys::autoCorrectEnabled, true);
        if (!corrects) return std::nullopt;
        return RewriteEngineChoice::appleIntelligence;
    }
    const RuleAction action = overrides.adjustedAction(resolution->action);
    if (action.kind() == RuleAction::Kind::skip) return std::nullopt;
    if (resolution->matchingRule && resolution->matchingRule->engineOverride)
        return *resolution->matchingRule->engineOverride;
    return RewriteEngineChoice::mlxGemma4;
}

MLXModelChoice AppViewModel::rewriteModel(const std::optional<QString>& bundleID) const {
    const std::optional<AppRulesEngine::Resolution> resolution = AppRulesEngine::shared().resolve(bundleID);
    if (resolution && resolution->matchingRule && resolution->matchingRule->mlxModelOverride) {
        if (const std::optional<MLXModelChoice> model =
                mlxModelChoiceFromRawValue(*resolution->matchingRule->mlxModelOverride))
            return *model;
    }
    return engineSettingsManager().selectedMLXModel();
}

