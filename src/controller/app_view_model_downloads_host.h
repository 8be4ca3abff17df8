/*
 * Gives the download tracker its access to the controller. Reads such as the state, the required
 * model and the managers are answered from the controller's current members at each call, with
 * nothing cached here. Results travel the other way through setState, setError and the change
 * signals, while loaded models and preloading are passed on to the engine lifecycle.
 */
#pragma once

// The controller as its DownloadsInProgress sees it (the controller's own files only).

#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "controller/engine_model_service.h"
#include "controller/engine_lifecycle.h"
#include "settings/engine_settings_manager.h"

// What the downloads ask of the controller.
class AppViewModel::DownloadsHost final : public DownloadsInProgress::Host {
public:
    explicit DownloadsHost(AppViewModel& controller) : vm_(controller) {}

    QObject* lifetime() override { return &vm_; }
    AppState state() const override { return vm_.state_; }
    void setState(const AppState& state) override { vm_.setState(state); }
    void setError(const TalvoError& error) override { vm_.setError(error); }
    // Queued, so the handler runs from the event loop once the code that changed the state has
    // returned. It gets the state that was emitted, and state() may have moved on by then. With
    // the controller as context, the connection ends when the controller does.
    void followState(std::function<void(const AppState&)> handler) override {
        QObject::connect(&vm_, &AppViewModel::stateChanged, &vm_, std::move(handler), Qt::QueuedConnection);
    }
    std::optional<WhisperModelVariant> requiredWhisperVariant() const override {
        const RequiredModel required = vm_.requiredModel();
        if (required.engine != EngineType::whisperKit) return std::nullopt;
        return required.whisperVariant;
    }
    // No stored selection counts as Parakeet as well, matching the fallthrough in requiredModel.
    bool selectsParakeet() const override {
        const std::optional<EngineType> selected = vm_.engineSettingsManager().selectedEngine();
        return !selected || *selected == EngineType::fluidAudio;
    }
    bool selectsQwen3() const override { return vm_.requiredModel().engine == EngineType::qwen3; }
    EngineDownloadState& engineDownloads() const override { return vm_.engineDownloads(); }
    EngineModelService& engineModels() const override { return vm_.engineModels(); }
    void decideReadinessAgain() override { vm_.scheduleReadinessDecision(); }
    std::shared_ptr<ModelDownloadManager> modelDownloadManager() const override { return vm_.modelDownloadManager_; }
    std::shared_ptr<const EngineRuntimeAvailability> runtimes() const override { return vm_.engine_->engineFactory().runtimes(); }
    void setAsrModels(std::shared_ptr<ParakeetModels> models) override { vm_.engine_->setAsrModels(std::move(models)); }
    void preloadTranscriptionEngine() override { vm_.engine_->preloadTranscriptionEngine(); }
    WhisperModelManager& whisperModels() const override { return vm_.whisperModels(); }
    MLXLLMEngine& localModel() const override { return vm_.localModel(); }
    // The new step is computed from the controller's current one and goes back through
    // setProcessingStep.
    void reconcileProcessingStep(bool downloadActive, bool downloadShown) override {
        vm_.setProcessingStep(vm_.processingStep_.reconciled(downloadActive, downloadShown));
    }
    void downloadErrorChanged() override { emit vm_.downloadErrorChanged(); }
    void activeDownloadChanged() override { emit vm_.activeDownloadChanged(); }
    void languageGapChanged() override { emit vm_.languageGapChanged(); }

private:
    AppViewModel& vm_;
};
