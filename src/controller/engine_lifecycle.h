#pragma once

#include "base/app_state.h"
#include "base/engine_types.h"
#include "controller/controller_environment.h"
#include "controller/pending_task.h"
#include "engines/transcription_engine_factory.h"
#include "llm/mlx_model_choice.h"
#include "platform/memory_pressure.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AppViewModel;
class EngineSettingsManager;
class PublishedState;
class MLXLLMEngine;
class QTimer;

// The speech engine's life beside the dictations: the engine and the factory
// that makes it, its initialisations one after the other, the preloads (at
// launch and 300 ms after the selected engine changed), a profile's pinned
// engine swap and the reload after idleness, the resident Whisper fallback
// lent to Parakeet engines, the Parakeet models a download loaded, the
// residency of the models between dictations (the foundation model's
// keep-alive, the idle unload, the memory-pressure eviction) and the local
// model's preload for a dictation's rewrite step. Owned by the controller
// (AppViewModel::engine(), where views and tests reach it), whose published
// state it reads and writes (isModelWarmingUp) and whose settings it reads.
class EngineLifecycle {
public:
    // The controller whose settings and rewrite step the engine's life
    // follows, the services it was given and the state it publishes.
    EngineLifecycle(AppViewModel& controller, const ControllerEnvironment& environment, PublishedState& published);
    ~EngineLifecycle();

    // ---- The engine ----------------------------------------------------------
    TranscriptionEngineFactory& engineFactory() { return engineFactory_; }
    const TranscriptionEngineFactory& engineFactory() const { return engineFactory_; }
    const std::shared_ptr<TranscriptionEngine>& transcriptionEngine() const { return transcriptionEngine_; }
    void setTranscriptionEngine(std::shared_ptr<TranscriptionEngine> engine) { transcriptionEngine_ = std::move(engine); }
    const std::shared_ptr<ChunkFallbackTranscriber>& residentFallback() const { return residentFallback_; }
    const std::shared_ptr<ParakeetModels>& asrModels() const { return asrModels_; }
    void setAsrModels(std::shared_ptr<ParakeetModels> models) { asrModels_ = std::move(models); }

    // One initialisation at a time, each after the one before it.
    QCoro::Task<> initializeTranscriptionEngine(std::optional<EngineType> forcedType = std::nullopt,
                                                std::optional<QString> whisperVariantOverride = std::nullopt);
    // Gives up the initialisation that is running: the next one goes
    // without waiting for it, and loads a new engine in place of the
    // half-loaded one.
    void abandonRunningEngineInitialisation();
    QCoro::Task<> createAndLoadEngine(EngineType type, std::optional<QString> whisperVariantOverride);
    std::optional<QString> requestedWhisperVariant(const std::optional<QString>& whisperVariantOverride) const;
    // Whether `engine` was made for the language chosen now (only the
    // platform engine is made for one).
    bool servesSelectedLanguage(const TranscriptionEngine& engine) const;
    QCoro::Task<> repairWhisperModelIfUnusable(EngineType type, std::optional<QString> whisperVariantOverride,
                                               std::exception_ptr error);
    // Whether the Parakeet model is complete on disk (as the environment
    // tells, else as the download record finds).
    QCoro::Task<bool> parakeetModelOnDisk();

    // ---- Preloads, swaps and reloads ------------------------------------------
    QCoro::Task<> preloadTranscriptionEngine();
    // Installs the 300 ms debounce of the selected engine's changes (and of
    // the selected Whisper size while Whisper is the engine); false when it
    // was installed before.
    bool observeEngineChanges();
    // Lets go of the engine when it was loaded from the model of `type` (of
    // that Whisper size) whose files are no longer on disk, and of the
    // Parakeet models a download loaded when that model is Parakeet's.
    void releaseEngineWithoutFiles(EngineType type, std::optional<QString> whisperVariant);
    QCoro::Task<> preloadNewlySelectedEngine();
    QCoro::Task<> loadPreloadedEngine(QString failedLine, QString doneLine);
    QCoro::Task<> reloadTranscriptionStackIfIdleUnloaded();
    void startPinnedEngineSwap(EngineType pinned, std::optional<QString> variant);
    void startIdleReload();
    const std::shared_ptr<PendingTask>& pendingEngineSwap() const { return pendingEngineSwap_; }
    bool pendingSwapIsIdleReload() const { return pendingSwapIsIdleReload_; }
    // Lets go of the swap when it is the one in flight.
    void forgetEngineSwap(const std::shared_ptr<PendingTask>& swap);

    // ---- Residency -------------------------------------------------------------
    void startWarmupKeepalive();
    void scheduleIdleUnload();
    void installMemoryPressureHandler();
    QCoro::Task<> unloadResidentModels();
    bool hasResidentModels() const;
    bool isKeepaliveRunning() const { return keepaliveLoop_ != nullptr; }
    bool isIdleUnloadScheduled() const { return idleUnloadLoop_ != nullptr; }
    MemoryPressureSource* memoryPressureSource() const { return memoryPressureSource_.get(); }
    // Stops the keep-alive and the idle unload.
    void cancelResidencyLoops();
    const std::optional<QDateTime>& lastModelActivity() const { return lastModelActivity_; }
    void setLastModelActivity(std::optional<QDateTime> date) { lastModelActivity_ = std::move(date); }

    // ---- The local model of the rewrite step ------------------------------------
    void preloadRewriteModelIfNeeded(const std::optional<QString>& bundleID);

private:
    struct ResidencyLoop {
        bool cancelled = false;
    };
    const ControllerEnvironment& environment() const { return environment_; }
    EngineSettingsManager& engineSettingsManager() const;
    QCoro::Task<> initializeTranscriptionEngineNow(std::optional<EngineType> forcedType,
                                                   std::optional<QString> whisperVariantOverride);
    QCoro::Task<> runEngineInitializedHook();
    std::shared_ptr<TranscriptionEngine> makeEngine(EngineType type, const std::optional<QString>& variant);
    std::shared_ptr<TranscriptionEngine> makeParakeetEngine(std::shared_ptr<ParakeetModels> models);
    std::shared_ptr<ChunkFallbackTranscriber> makeResidentFallback();
    QCoro::Task<> runSwap(std::shared_ptr<PendingTask> task, EngineType pinned, std::optional<QString> variant);
    QCoro::Task<> runIdleReload(std::shared_ptr<PendingTask> task);
    QDateTime now() const;
    QCoro::Task<> residencySleep(std::chrono::milliseconds length);
    QCoro::Task<> runKeepalive(std::shared_ptr<ResidencyLoop> loop);
    QCoro::Task<> runIdleUnload(std::shared_ptr<ResidencyLoop> loop);
    QCoro::Task<> relieveMemoryPressure(MemoryPressureSource::Level level);

    AppViewModel& vm_;
    const ControllerEnvironment& environment_;
    PublishedState& published_;
    TranscriptionEngineFactory engineFactory_;
    std::shared_ptr<TranscriptionEngine> transcriptionEngine_;
    QMetaObject::Connection vocabularyModelDownloaded_;
    std::shared_ptr<ChunkFallbackTranscriber> residentFallback_;
    // Engine initialisations, one after the other: their count, and the
    // event the last one sets when it ends.
    quint64 engineInitGeneration_ = 0;
    std::shared_ptr<async::Event> engineInitTail_;
    // The event of the one that is running (past its wait), until it ends.
    std::shared_ptr<async::Event> engineInitRunning_;
    QTimer* engineChangeDebounce_ = nullptr;
    QTimer* languageChangeDebounce_ = nullptr;
    // The Parakeet models loaded after a download, handed to the next
    // Parakeet engine so that it loads nothing from disk.
    std::shared_ptr<ParakeetModels> asrModels_;
    std::optional<QDateTime> lastModelActivity_;
    std::shared_ptr<PendingTask> pendingEngineSwap_;
    bool pendingSwapIsIdleReload_ = false;
    std::shared_ptr<ResidencyLoop> keepaliveLoop_;
    std::shared_ptr<ResidencyLoop> idleUnloadLoop_;
    std::unique_ptr<MemoryPressureSource> memoryPressureSource_;
};
