/*
 * Gives the engine lifecycle its access to the controller, holding nothing but a reference to it.
 * Most calls read settings, state or rewrite choices afresh, so a changed choice is seen at the
 * next call. The one value written back is the warming-up flag.
 */
#pragma once

// The controller as its EngineLifecycle sees it (the controller's own files only).

#include "controller/app_view_model.h"
#include "controller/engine_lifecycle.h"

// What the engine's life asks of the controller.
class AppViewModel::EngineHost final : public EngineLifecycle::Host {
public:
    explicit EngineHost(AppViewModel& controller) : vm_(controller) {}

    QObject* lifetime() override { return &vm_; }
    const Environment& environment() const override { return vm_.environment_; }
    AppState state() const override { return vm_.state_; }
    void setModelWarmingUp(bool warming) override { vm_.setModelWarmingUp(warming); }
    EngineSettingsManager& engineSettingsManager() const override { return vm_.engineSettingsManager(); }
    // For Parakeet the controller's check awaits parakeetModelOnDisk on the lifecycle itself, so
    // this call can lead back into the object that made it.
    QCoro::Task<bool> isSelectedModelAvailable() override { return vm_.isSelectedModelAvailable(); }
    QCoro::Task<bool> parakeetModelOnDisk() override { return vm_.parakeetModelOnDisk(); }
    bool isPinnedModelReady(std::optional<EngineType> engine, std::optional<QString> whisperVariant) const override {
        return vm_.isPinnedModelReady(std::move(engine), std::move(whisperVariant));
    }
    // Empty optional results are passed on as they are; the lifecycle has to handle them.
    std::optional<QDateTime> lastDictationTime() const override { return vm_.lastDictationTime_; }
    std::optional<QString> effectiveTranscriptionContext() const override {
        return vm_.effectiveTranscriptionContext();
    }
    QString targetLanguage() const override { return vm_.targetLanguage(); }
    std::optional<RewriteEngineChoice> resolveRewriteEngine(const std::optional<QString>& bundleID) const override {
        return vm_.resolveRewriteEngine(bundleID);
    }
    MLXModelChoice rewriteModel(const std::optional<QString>& bundleID) const override {
        return vm_.rewriteModel(bundleID);
    }
    MLXLLMEngine& localModel() const override { return vm_.localModel(); }

private:
    AppViewModel& vm_;
};
