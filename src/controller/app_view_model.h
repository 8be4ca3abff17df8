#pragma once

#include "base/app_state.h"
#include "base/debug_logger.h"
#include "base/talvo_error.h"
#include "controller/controller_types.h"
#include "controller/dictation_services.h"
#include "controller/model_availability.h"
#include "engines/transcription_engine.h"
#include "engines/transcription_engine_factory.h"
#include "platform/workspace.h"
#include "profiles/app_rules_engine.h"
#include "system/hotkeys/dictation_commands.h"
#include "system/hotkeys/dictation_overrides.h"
#include "system/injection/caret_context.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class ChunkFallbackTranscriber;
class EngineSettingsManager;
class HistoryContext;
class LaunchAtLoginStatus;
class ModelContainer;
class ModelDownloadManager;
class QScreen;
class QTimer;
class RecordingLevelMonitor;

// A background task of the controller that others may wait for: an engine
// swap or the reload of an engine that idleness unloaded. It records how it
// ended; "cancelling" it only marks it, the work itself is not interrupted.
class PendingTask : public QObject {
    Q_OBJECT
public:
    bool isFinished() const { return finished_; }
    bool isCancelled() const { return cancelled_; }
    std::exception_ptr failure() const { return failure_; }
    void cancel() { cancelled_ = true; }
    void finish(std::exception_ptr failure = nullptr);

signals:
    void finished();

private:
    bool finished_ = false;
    bool cancelled_ = false;
    std::exception_ptr failure_;
};

// The dictation controller: the one main-thread object that owns the
// published state and every dictation, from the hotkey to the pasted text.
//
// Each accepted start opens a dictation with a number of its own; the
// pipeline that follows acts (state, error, sounds, paste, history) only while
// its dictation is the current one and has not been cancelled, so a late
// result never touches the next dictation.
class AppViewModel : public QObject, public DictationCommands {
    Q_OBJECT
    Q_PROPERTY(AppState state READ state NOTIFY stateChanged)
    Q_PROPERTY(ProcessingStep processingStep READ processingStep NOTIFY processingStepChanged)
public:
    // What the controller asks of the system. `system()` gives the real
    // desktop; tests replace what they need.
    struct Environment {
        std::function<bool()> microphoneAuthorized;
        std::function<bool()> accessibilityTrusted;
        // Whether the selected engine's model is on this machine (none: the
        // controller's own test, isSelectedModelAvailable()).
        std::function<QCoro::Task<bool>()> selectedModelPresent;
        // Whether the on-device platform speech engine can serve dictation
        // (it then is the engine onboarding chooses).
        std::function<bool()> platformSpeechAvailable;
        // Makes sure the updater manager exists.
        std::function<void()> ensureUpdaterManager;

        std::shared_ptr<DictationRecorder> recorder;
        std::shared_ptr<DictationInjector> injector;
        std::shared_ptr<DesktopApplications> desktop;
        // The caret context of the focused field; none when unreadable.
        std::function<QCoro::Task<std::optional<CaretContext>>()> readCaretContext;
        std::function<void()> pauseMedia;
        std::function<void()> resumeMedia;
        // Builds an engine; none means the controller's engine factory.
        std::function<std::shared_ptr<TranscriptionEngine>(EngineType, std::optional<QString>)> createEngine;
        // The resident Whisper fallback for Parakeet engines.
        std::function<std::shared_ptr<ChunkFallbackTranscriber>()> makeResidentFallback;
        // Whether the Parakeet model is complete on disk.
        std::function<QCoro::Task<bool>()> parakeetModelDownloaded;
        // The dominant language of a text (a language code), none when
        // unsure; none here means the platform's language identifier.
        std::function<std::optional<QString>(const QString&)> dominantLanguage;
        // The time limit of the wait for an engine swap, in seconds.
        double engineSwapTimeout = 30.0;
        // Deadline of the caret read, in milliseconds.
        int caretReadDeadlineMs = 600;

        static Environment system();
    };

    explicit AppViewModel(ModelContainer* modelContainer, QObject* parent = nullptr);
    AppViewModel(ModelContainer* modelContainer, Environment environment, QObject* parent = nullptr);
    ~AppViewModel() override;

    ModelContainer* modelContainer() const { return modelContainer_; }
    // The views that show the preview and indicators; none shows nothing.
    void setPresenter(DictationPresenter* presenter);
    DictationPresenter& presenter() const;

    // ---- Published state -------------------------------------------------
    AppState state() const override { return state_; }
    ProcessingStep processingStep() const { return processingStep_; }
    void setState(const AppState& state);
    void setProcessingStep(const ProcessingStep& step);
    const std::optional<TalvoError>& error() const { return error_; }
    void setError(std::optional<TalvoError> error);
    const std::optional<QString>& transcription() const { return transcription_; }
    void setTranscription(std::optional<QString> text);
    bool isModelWarmingUp() const { return isModelWarmingUp_; }
    bool lastInjectionFailedAccessibility() const { return lastInjectionFailedAccessibility_; }
    const std::optional<QString>& downloadError() const { return downloadError_; }
    // The recovery hint of the last failed download, by its stored name
    // ("freeDiskSpace", "checkNetwork", "clearCache", "retry", "noAction").
    const std::optional<QString>& downloadErrorRecovery() const { return downloadErrorRecovery_; }
    const std::optional<AppRewriteRule>& activeProfile() const { return activeProfile_; }
    const std::optional<ActiveDownload>& activeDownload() const { return activeDownload_; }
    const std::optional<QDateTime>& downloadHUDFlashStamp() const { return downloadHUDFlashStamp_; }
    const QList<TextTransformation>& transformationStack() const { return transformationStack_; }
    void setTransformationStack(QList<TextTransformation> stack);
    const std::optional<QUrl>& outputFileURL() const { return outputFileURL_; }
    void setOutputFileURL(std::optional<QUrl> url);

    // ---- Computed state ----------------------------------------------------
    bool isCorrectionEnabledForDictation() const;
    bool correctsBeforeInjection() const;
    std::optional<QString> effectiveTranscriptionContext() const;
    bool hasBeenProofread() const;
    bool hasBeenTranslated() const;
    // The distinct output labels of the transformations, oldest first.
    QStringList transformationLabels() const;

    // ---- Dictation commands ------------------------------------------------
    QObject* object() override { return this; }
    QMetaObject::Connection observeState(QObject* context, std::function<void(const AppState&)> handler) override;
    QCoro::Task<> startRecording(DictationOverrides overrides) override;
    void stopRecordingAndTranscribe() override;
    // The same stop, finishing when the pipeline it started has finished.
    QCoro::Task<> stopRecordingAndTranscribeAsync();
    QCoro::Task<> toggleRecording(DictationOverrides overrides) override;
    QCoro::Task<> cancelRecording() override;
    void cancelProcessing() override;
    QCoro::Task<> repasteLastTranscription() override;
    // True when the start must be refused for a missing permission.
    bool checkRecordingPermissions();
    void resetPerDictationState();

    // Pastes the finished text into the recorded application (or shows it
    // in the preview when that is not safe). True when the text was pasted
    // or, in file-only mode, written.
    QCoro::Task<bool> injectText(QString text, bool normalizeNumbers);
    QCoro::Task<bool> injectFromHistory(QString text);
    // Drops the dictation waiting in the preview.
    void cancelPreview();

    // ---- Engines -----------------------------------------------------------
    QCoro::Task<> initializeTranscriptionEngine(std::optional<EngineType> forcedType = std::nullopt,
                                                std::optional<QString> whisperVariantOverride = std::nullopt);
    QCoro::Task<> createAndLoadEngine(EngineType type, std::optional<QString> whisperVariantOverride);
    QCoro::Task<> repairWhisperModelIfUnusable(EngineType type, std::optional<QString> whisperVariantOverride,
                                               std::exception_ptr error);
    QCoro::Task<bool> isSelectedModelAvailable();
    // Makes the engine current again after idleness dropped it.
    QCoro::Task<> reloadTranscriptionStackIfIdleUnloaded();
    const std::shared_ptr<TranscriptionEngine>& transcriptionEngine() const { return transcriptionEngine_; }
    void setTranscriptionEngine(std::shared_ptr<TranscriptionEngine> engine) { transcriptionEngine_ = std::move(engine); }
    const std::shared_ptr<ChunkFallbackTranscriber>& residentFallback() const { return residentFallback_; }
    const TranscriptionEngineFactory& engineFactory() const { return engineFactory_; }
    EngineSettingsManager& engineSettingsManager() const;

    // ---- Model download (Parakeet) -----------------------------------------
    QCoro::Task<> downloadModel();
    void publishDownloadProgress(double fraction);
    void cancelDownload();
    QCoro::Task<> retryDownload();

    // ---- History and transcript output -------------------------------------
    // The history store's context; none without a store.
    HistoryContext* historyContext();
    void saveToHistory(const QString& text, const QString& rawText, double duration);
    void purgeOldHistory();
    void removeOrphanedHistoryAudio();
    void writeToOutputFile(const QString& text, const QString& rawText, double duration);
    // The same, answering false when the line could not be written.
    bool writeToOutputFileChecked(const QString& text, const QString& rawText, double duration);
    void resolveOutputFileURL();
    void observeFrontmostApp();

    // ---- Small checks ------------------------------------------------------
    // True when the task ended (successfully or not) within the limit.
    static QCoro::Task<bool> awaitWithTimeout(std::shared_ptr<PendingTask> task, double seconds,
                                              std::function<bool()> abandon = {});
    bool isPinnedModelReady(std::optional<EngineType> engine, std::optional<QString> whisperVariant) const;
    QCoro::Task<bool> requestMicrophoneAccessIfNeeded();
    static bool canRepaste(const AppState& state, const std::optional<QString>& text);

    // ---- Onboarding and settings -------------------------------------------
    QCoro::Task<> checkInitialState();
    void applyOnboardingDefaults(bool overwrite = false);
    void completeOnboarding();
    bool launchAtLoginEnabled() const;
    void setLaunchAtLoginEnabled(bool enabled);
    LaunchAtLoginStatus& launchAtLoginStatus() const { return *launchAtLoginStatus_; }
    bool soundFeedbackEnabled() const;
    QString targetLanguage() const;

    RecordingLevelMonitor& levelMonitor() const { return *levelMonitor_; }
    ModelDownloadManager& modelDownloadManager() const { return *modelDownloadManager_; }
    DictationRecorder& recorder() const { return *environment_.recorder; }

    // ---- Working state (read by views and tests) ---------------------------
    std::optional<RunningApplication> appBeforeRecording;
    std::optional<RunningApplication> appBeforeHistoryOpen;
    std::optional<RunningApplication> lastExternalFrontApp;
    QPointer<QScreen> recordingScreen;
    std::optional<QDateTime> recordingStartTime;
    std::optional<QString> lastRecordingURL;
    std::optional<QString> lastInjectedText;
    std::optional<QDateTime> lastInjectionDate;
    std::optional<QDateTime> lastDictationTime;
    std::optional<QDateTime> lastModelActivity;
    DictationOverrides dictationOverrides;
    std::shared_ptr<PendingTask> pendingEngineSwap;
    bool pendingSwapIsIdleReload = false;
    std::optional<QString> pendingHistoryOriginalText;
    double pendingHistoryDuration = 0.0;
    std::optional<QString> pendingHistoryAudioFileName;
    int pendingFillersStripped = 0;
    int pendingDupsStripped = 0;
    std::optional<QString> pendingITNLanguageCode;
    bool pendingRawLooksLikeFragment = false;
    std::optional<CaretContext> pendingCaretContext;
    // The number of the current dictation (0 before the first).
    quint64 currentDictation() const { return currentDictation_; }

signals:
    void stateChanged(const AppState& state);
    void processingStepChanged(const ProcessingStep& step);
    void errorChanged();
    void transcriptionChanged();
    void isModelWarmingUpChanged(bool warming);
    void lastInjectionFailedAccessibilityChanged(bool failed);
    void downloadErrorChanged();
    void activeProfileChanged();
    void activeDownloadChanged();
    void downloadHUDFlashStampChanged();
    void transformationStackChanged();
    void outputFileURLChanged();
    void launchAtLoginEnabledChanged(bool enabled);
    // A dictation has reached its end (pasted, previewed, aborted or failed).
    void dictationEnded(quint64 dictation, bool success);

private:
    struct Run;
    friend struct Run;

    static bool dictationUnderWay(const AppState& state);
    QCoro::Task<> decideStateAfterOnboarding();
    void setModelWarmingUp(bool warming);
    void setLastInjectionFailedAccessibility(bool failed);
    void setActiveProfile(std::optional<AppRewriteRule> profile);
    void setDownloadError(std::optional<QString> message, std::optional<QString> recovery);
    void play(const QString& sound) const;
    void resumeMediaInBackground() const;
    void pauseMediaInBackground() const;
    void disposeOfRecording(const QString& path) const;
    void clearPendingHistory();
    void scheduleRecordingTimeout();
    void cancelRecordingTimeout();
    void startPinnedEngineSwap(EngineType pinned, std::optional<QString> variant);
    void startIdleReload();
    QCoro::Task<> runSwap(std::shared_ptr<PendingTask> task, EngineType pinned, std::optional<QString> variant);
    QCoro::Task<> runIdleReload(std::shared_ptr<PendingTask> task);
    QCoro::Task<double> currentInputLevel();
    std::shared_ptr<TranscriptionEngine> makeEngine(EngineType type, const std::optional<QString>& variant);
    QCoro::Task<bool> parakeetModelOnDisk();

    // The pipeline, from the stop to the end of the dictation.
    QCoro::Task<> performTranscriptionPipeline(std::shared_ptr<Run> run);
    QCoro::Task<TranscriptionResult> retryWithForcedLanguage(TranscriptionResult result, QString audioURL);
    QCoro::Task<> finishPipeline(std::shared_ptr<Run> run, TranscriptionResult result, QString audioURL);
    void endPipelineWithError(const std::shared_ptr<Run>& run, std::exception_ptr failure);
    // Ends a dictation before its text is delivered: logs `line`, closes the
    // session as failed, removes the recording and, when `announced`, plays
    // "Basso" and returns to idle.
    void abortDictation(const std::shared_ptr<Run>& run, const QString& line, bool announced,
                        const LogSource& source = LogSource::current());
    void endSessionSuccessfully(const std::shared_ptr<Run>& run, const QString& finalText, bool pasted,
                                double injectionDuration);
    bool isStale(const std::shared_ptr<Run>& run) const;
    QCoro::Task<bool> showPreviewForRecovery(QString text);
    // Auto-correction and auto-translation of one text (returned unchanged
    // when they do not apply).
    QCoro::Task<QString> applyAutoCorrectIfNeeded(QString text, AutoCorrectTiming timing, int fillersStripped,
                                                  int dupsStripped);
    QCoro::Task<QString> autoTranslateIfNeeded(QString text);

    ModelContainer* modelContainer_;
    Environment environment_;
    DictationPresenter* presenter_ = nullptr;
    std::unique_ptr<DictationPresenter> nullPresenter_;
    AppState state_;
    ProcessingStep processingStep_ = ProcessingStep::transcribing;
    std::optional<TalvoError> error_;
    std::optional<QString> transcription_;
    bool isModelWarmingUp_ = false;
    bool lastInjectionFailedAccessibility_ = false;
    std::optional<QString> downloadError_;
    std::optional<QString> downloadErrorRecovery_;
    std::optional<AppRewriteRule> activeProfile_;
    std::optional<ActiveDownload> activeDownload_;
    std::optional<QDateTime> downloadHUDFlashStamp_;
    QList<TextTransformation> transformationStack_;
    std::optional<QUrl> outputFileURL_;

    std::unique_ptr<LaunchAtLoginStatus> launchAtLoginStatus_;
    std::unique_ptr<RecordingLevelMonitor> levelMonitor_;
    std::shared_ptr<ModelDownloadManager> modelDownloadManager_;
    TranscriptionEngineFactory engineFactory_;
    std::shared_ptr<TranscriptionEngine> transcriptionEngine_;
    std::shared_ptr<ChunkFallbackTranscriber> residentFallback_;

    quint64 currentDictation_ = 0;
    std::shared_ptr<Run> processingTask_;
    // The dictation whose text injectText() is pasting, when the pipeline called it.
    std::shared_ptr<Run> currentRun_;
    // A start that is still waiting for the recorder, and whether a stop
    // arrived meanwhile.
    bool startInFlight_ = false;
    bool stopRequestedDuringStart_ = false;
    bool cancellingRecording_ = false;
    QTimer* recordingTimeout_ = nullptr;
    qint64 recordingDeadlineNs_ = 0;
    quint64 downloadGeneration_ = 0;
    QTimer* frontAppPoll_ = nullptr;
    std::shared_ptr<HistoryContext> historyContext_;
    std::optional<RunningApplication> lastSeenFrontApp_;
};
