#pragma once

#include "base/app_state.h"
#include "base/debug_logger.h"
#include "base/talvo_error.h"
#include "controller/controller_environment.h"
#include "controller/controller_types.h"
#include "controller/dictation.h"
#include "controller/dictation_notice.h"
#include "controller/dictation_services.h"
#include "controller/language_gap.h"
#include "controller/model_availability.h"
#include "controller/pending_task.h"
#include "controller/published_state.h"
#include "engines/transcription_engine.h"
#include "engines/transcription_engine_factory.h"
#include "history/untranscribed_recordings.h"
#include "llm/mlx_model_choice.h"
#include "llm/translation_service.h"
#include "platform/memory_pressure.h"
#include "platform/power_source.h"
#include "platform/workspace.h"
#include "profiles/app_rules_engine.h"
#include "profiles/rewrite_tone.h"
#include "system/hotkeys/dictation_commands.h"
#include "system/hotkeys/dictation_overrides.h"
#include "system/injection/caret_context.h"
#include "text/voice_command.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

class AudioInputDeviceStore;
class ChunkFallbackTranscriber;
class DictationPipeline;
class EngineModelService;
class EngineSettingsManager;
class HistoryContext;
class LanguageIdentifier;
class LaunchAtLoginStatus;
class MLXLLMEngine;
class ModelContainer;
class OnboardingDemo;
class DownloadsInProgress;
class EngineDownloadState;
class EngineLifecycle;
class PreviewSession;
class ModelDownloadManager;
class ParakeetModels;
class QTimer;
class RecordingLevelMonitor;
class TextProcessingService;
class TranscriptionRecord;
using TranscriptionRecordPtr = std::shared_ptr<TranscriptionRecord>;
class UserDefaults;
class WhisperModelManager;


// The dictation controller: the one main-thread object that owns the
// published state and routes the commands of every dictation.
//
// Each accepted start makes a Dictation (a number of its own, its target,
// its flow-log session, its media pause, what the pipeline finds); the
// controller holds the current one, none between dictations. The
// DictationPipeline runs it from the stop to the paste and acts (state,
// error, sounds, paste, history) only while it is the current one and has
// not been cancelled, so a late result never touches the next dictation.
class AppViewModel : public QObject, public DictationCommands {
    Q_OBJECT
    Q_PROPERTY(AppState state READ state NOTIFY stateChanged)
    Q_PROPERTY(ProcessingStep processingStep READ processingStep NOTIFY processingStepChanged)
public:
    // What the controller asks of the system (controller_environment.h).
    using Environment = ControllerEnvironment;
    using LanguageGap = ::LanguageGap;


    // The defaults the controller registers for settings the user never set
    // (feature flags, chunking, engine residency); the constructor registers
    // them, and so does any other mode of the program that runs the engines
    // and the clean-up without a controller.
    static void registerDefaultSettings(UserDefaults& defaults);

    explicit AppViewModel(ModelContainer* modelContainer, QObject* parent = nullptr);
    AppViewModel(ModelContainer* modelContainer, Environment environment, QObject* parent = nullptr);
    ~AppViewModel() override;

    // The views that show the preview and indicators; none shows nothing.
    void setPresenter(DictationPresenter* presenter);
    DictationPresenter& presenter() const;

    // ---- Published state -------------------------------------------------
    AppState state() const override { return published_.state(); }
    ProcessingStep processingStep() const { return published_.processingStep(); }
    // `republishSame`: observers hear the state also when it does not change
    // (asking for the permissions set-up again while it is shown).
    void setState(const AppState& state, bool republishSame = false);
    void setProcessingStep(const ProcessingStep& step);
    // How far the running transcription has come, 0 ... 1, as its engine
    // reports it; none before its first report, for engines that do not
    // tell, and once the step or the state moves on. Published on the main
    // thread when the whole percent changes (transcriptionProgressChanged).
    std::optional<double> transcriptionProgress() const { return published_.transcriptionProgress(); }
    void setTranscriptionProgress(std::optional<double> fraction);
    // The running step's title as the views show it, with the progress of
    // a transcription ("Transcribing… 40%").
    QString processingTitle() const { return published_.processingTitle(); }
    const std::optional<TalvoError>& error() const { return published_.error(); }
    void setError(std::optional<TalvoError> error);
    // What the indicator panel tells about the last failed or refused
    // dictation (dictationNoticeChanged); none until the first one.
    const std::optional<DictationNotice>& dictationNotice() const { return published_.notice(); }
    // Publishes `notice` and has the presenter show it where the user looks
    // (the indicator panel's notice card); its detail goes to the log only.
    // A failed notice also becomes the published error (the tray shows it).
    void publishDictationNotice(DictationNotice notice);
    // A dictation failed with `error` (a full disk, a dead sound server, a
    // failed paste...): the error is published and told in the indicator
    // panel with its recovery and ways out, and where `keptRecording` is
    // when the recording was kept. The one call for any failure of a
    // dictation that is not the pipeline's own transcription failure.
    void reportDictationFailure(const TalvoError& error, std::optional<QString> keptRecording = std::nullopt);
    const std::optional<QString>& transcription() const { return transcription_; }
    void setTranscription(std::optional<QString> text);
    bool isModelWarmingUp() const { return published_.isModelWarmingUp(); }
    bool lastInjectionFailedAccessibility() const { return lastInjectionFailedAccessibility_; }
    const std::optional<AppRewriteRule>& activeProfile() const { return activeProfile_; }
    const std::optional<QDateTime>& downloadHUDFlashStamp() const { return downloadHUDFlashStamp_; }
    const QList<TextTransformation>& transformationStack() const { return transformationStack_; }
    void setTransformationStack(QList<TextTransformation> stack);
    const std::optional<QUrl>& outputFileURL() const { return outputFileURL_; }
    void setOutputFileURL(std::optional<QUrl> url);

    // ---- Computed state ----------------------------------------------------
    // For the current dictation's overrides (none between dictations), or
    // for the given ones.
    bool isCorrectionEnabledForDictation() const;
    bool correctsBeforeInjection() const;
    static bool isCorrectionEnabledForDictation(const DictationOverrides& overrides);
    static bool correctsBeforeInjection(const DictationOverrides& overrides);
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
    // The two permissions as the permission gate sees them.
    bool microphoneAuthorized() const { return environment_.microphoneAuthorized(); }
    bool accessibilityTrusted() const { return environment_.accessibilityTrusted(); }
    // Whether the on-device platform speech engine can serve dictation here
    // (the engine the onboarding defaults then choose).
    bool platformSpeechAvailable() const {
        return environment_.platformSpeechAvailable && environment_.platformSpeechAvailable();
    }
    // The dictation under way (recording, transcribing, previewing or
    // pasting); none between dictations.
    const std::shared_ptr<Dictation>& currentDictation() const { return current_; }

    // Pastes the finished text of `dictation` into its recorded application
    // (or shows it in the preview when that is not safe), with what the
    // dictation carries (caret, fragment sign, history values). True when
    // the text was pasted or, in file-only mode, written.
    QCoro::Task<bool> injectText(std::shared_ptr<Dictation> dictation, QString text, bool normalizeNumbers);
    // The same for the dictation in the preview (the preview's insert), or
    // as a paste of its own when there is none.
    QCoro::Task<bool> injectText(QString text, bool normalizeNumbers);
    QCoro::Task<bool> injectFromHistory(QString text);

    // ---- The parts -----------------------------------------------------------
    // The speech engine's life: the engine, its initialisations, preloads,
    // swaps and reloads, and the residency of the models.
    EngineLifecycle& engine() const { return *engine_; }
    // The preview's actions: cancel, translate, proofread, the undo stack.
    PreviewSession& preview() const { return *previewSession_; }
    // Onboarding's try-it demo: it records with the dictation's recorder and
    // transcribes with its engine, but never pastes, changes the state or
    // keeps history.
    OnboardingDemo& demo() const { return *onboardingDemo_; }
    // The model downloads under way: the selected engine's model (download,
    // cancel, retry, the failure and its recovery), the download the tray
    // reports (activeDownload) and the language gap.
    DownloadsInProgress& downloads() const { return *downloads_; }

    // ---- Engines -----------------------------------------------------------
    QCoro::Task<bool> isSelectedModelAvailable();
    EngineSettingsManager& engineSettingsManager() const;

    // ---- Model download (the selected engine's) ----------------------------
    // The model the selected engine needs and the download window offers:
    // the Whisper variant when Whisper is selected, the Parakeet model
    // otherwise (Parakeet, and the automatic choice without a platform
    // engine for the language). Its name and its approximate size, in the
    // user's language.
    struct RequiredModel {
        EngineType engine = EngineType::fluidAudio;
        std::optional<WhisperModelVariant> whisperVariant;
        QString name;
        QString size;
    };
    RequiredModel requiredModel() const;

    // ---- Whether a dictation can succeed now ------------------------------
    // The ways out of a language gap: choose the engine that serves the
    // language (its download is then offered), or dictate in the language
    // the installed engine has.
    void chooseEngineServingLanguage();
    void dictateInInstalledLanguage();

    // ---- History and transcript output -------------------------------------
    // The history store's context; none without a store.
    HistoryContext* historyContext();
    // `audioFileName`: the dictation's recording in the history audio folder.
    void saveToHistory(const QString& text, const QString& rawText, double duration,
                       std::optional<QString> audioFileName = std::nullopt);
    // The same, finishing once the line is written: false when it could not be.
    QCoro::Task<bool> writeToOutputFileChecked(QString text, QString rawText, double duration);
    void resolveOutputFileURL();

    // ---- Dictations kept without a transcript, and the end of the program --
    // The program is ending (Quit, or a logout's SIGTERM): the dictation
    // being recorded or transcribed is closed and kept among the
    // untranscribed recordings (and noted for the next start's
    // takeRecordingsKeptAtExit()), and history entries the store still
    // refuses are written to the recovery file beside it (HistoryRecovery).
    // Later calls do nothing.
    void applicationWillTerminate();
    // The recordings kept at the end of the last run that are still waiting
    // to be transcribed; cleared by the call.
    QStringList takeRecordingsKeptAtExit();
    // At a start, before the stale-recording clean-up: the recordings a run
    // that ended without a word (killed, crashed) left in the recorder's
    // temporary `folder` are kept as untranscribed ones and noted for
    // takeRecordingsKeptAtExit(). Of one recording's files the earliest of
    // the conditioning's steps is the complete one ("recording_", then
    // "preproc_", then "padded_"); the later ones stay for the clean-up. A
    // padded file is left alone while the debug log keeps recordings on
    // purpose, and so is a file that holds no audio. Only for the program's
    // one instance: nothing else records there.
    void keepRecordingsOfAnEndedRun(const QString& folder);
    // How many entries this start took from a recovery file into the history.
    int restoredHistoryEntries() const { return restoredHistoryEntries_; }
    // The folder of recordings kept without a transcript.
    UntranscribedRecordings untranscribedRecordings() const;
    // What a transcription of a kept recording came to.
    struct KeptRecordingOutcome {
        // The history entry made from it; none when it was not transcribed.
        TranscriptionRecordPtr record;
        // Why not, in the user's words.
        QString failure;
    };
    // Transcribes the kept recording `fileName` with the current engine and
    // makes it an ordinary history entry (with its recording, when the
    // history keeps audio), dated when it was recorded; the recording then
    // leaves the folder. Refused while a dictation is under way or another
    // kept recording is being transcribed.
    QCoro::Task<KeptRecordingOutcome> transcribeKeptRecording(QString fileName);
    // The kept recording being transcribed now, if any.
    const std::optional<QString>& keptRecordingInTranscription() const { return keptInTranscription_; }
    // Deletes a kept recording; false when it is not there.
    bool deleteKeptRecording(const QString& fileName);

    // ---- Small checks ------------------------------------------------------
    // True when the task ended (successfully or not) within the limit; the
    // task itself is not cancelled. `abandon` (a dictation's cancellation)
    // ends the wait early, with false.
    static QCoro::Task<bool> awaitWithTimeout(std::shared_ptr<PendingTask> task, double seconds,
                                              async::Event* abandon = nullptr);
    bool isPinnedModelReady(std::optional<EngineType> engine, std::optional<QString> whisperVariant) const;
    static bool canRepaste(const AppState& state, const std::optional<QString>& text);

    // ---- Onboarding and settings -------------------------------------------
    QCoro::Task<> checkInitialState();
    // Writes the onboarding defaults (all of them, or with `overwrite` false
    // only those not stored yet), then completes onboarding.
    void applyOnboardingDefaults(bool overwrite = false);
    // The same writes without completing onboarding.
    void writeOnboardingDefaults(bool overwrite);
    void completeOnboarding();
    bool launchAtLoginEnabled() const;
    void setLaunchAtLoginEnabled(bool enabled);
    LaunchAtLoginStatus& launchAtLoginStatus() const { return *launchAtLoginStatus_; }
    bool soundFeedbackEnabled() const;
    QString targetLanguage() const;

    // Pastes `text` into the frontmost application: 0 pasted, 1 refused for
    // want of the accessibility permission, 2 any other failure.
    QCoro::Task<int> injectOnboardingTestText(QString text);

    // ---- The model services the controller's downloads follow -----------------
    WhisperModelManager& whisperModels() const;
    EngineDownloadState& engineDownloads() const;
    EngineModelService& engineModels() const;
    MLXLLMEngine& localModel() const;

    // ---- The language model of a dictation's post-transcription step -------
    // Which engine the step will use for a dictation into `bundleID` with
    // the current dictation's overrides (or the given ones): the foundation
    // model when profiles are off and the dictation corrects, the profile's
    // engine (else the local model) when its adjusted action is not skip,
    // none when nothing runs.
    std::optional<RewriteEngineChoice> resolveRewriteEngine(const std::optional<QString>& bundleID) const;
    static std::optional<RewriteEngineChoice> resolveRewriteEngine(const std::optional<QString>& bundleID,
                                                                   const DictationOverrides& overrides);
    // The local model the step will use for `bundleID`: the profile's
    // model override when it names one, else the selected one.
    MLXModelChoice rewriteModel(const std::optional<QString>& bundleID) const;

    RecordingLevelMonitor& levelMonitor() const { return *levelMonitor_; }
    // The input devices and the fallback notice of the last start; none
    // when the environment gave no store.
    AudioInputDeviceStore* audioInputDeviceStore() const { return inputDeviceStore_.get(); }
    ModelDownloadManager& modelDownloadManager() const { return *modelDownloadManager_; }
    DictationRecorder& recorder() const { return *environment_.recorder; }

    // ---- Working state (read by views and tests) ---------------------------
    // The application in front when the history window opened (a paste
    // from the history goes back to it).
    void setAppBeforeHistoryOpen(std::optional<RunningApplication> application) {
        appBeforeHistoryOpen_ = std::move(application);
    }
    // The last application in front other than this program.
    const std::optional<RunningApplication>& lastExternalFrontApp() const { return lastExternalFrontApp_; }
    void setLastExternalFrontApp(std::optional<RunningApplication> application) {
        lastExternalFrontApp_ = std::move(application);
    }
    // The last dictation's recording.
    const std::optional<QString>& lastRecordingURL() const { return lastRecordingURL_; }
    void setLastRecordingURL(std::optional<QString> path) { lastRecordingURL_ = std::move(path); }
    // The last pasted text and when it was pasted.
    const std::optional<QString>& lastInjectedText() const { return lastInjectedText_; }
    void setLastInjectedText(std::optional<QString> text) { lastInjectedText_ = std::move(text); }
    void setLastInjectionDate(std::optional<QDateTime> date) { lastInjectionDate_ = std::move(date); }
    // The end of the last delivered dictation (the residency measures
    // idleness from it and the last use of a model, engine().lastModelActivity()).
    const std::optional<QDateTime>& lastDictationTime() const { return lastDictationTime_; }
    void setLastDictationTime(std::optional<QDateTime> date) { lastDictationTime_ = std::move(date); }

signals:
    // A recording was kept without a transcript, transcribed or deleted, or
    // its transcription began or ended.
    void keptRecordingsChanged();
    void stateChanged(const AppState& state);
    void processingStepChanged(const ProcessingStep& step);
    void transcriptionProgressChanged();
    void errorChanged();
    void transcriptionChanged();
    void isModelWarmingUpChanged(bool warming);
    void lastInjectionFailedAccessibilityChanged(bool failed);
    void downloadErrorChanged();
    void activeProfileChanged();
    void activeDownloadChanged();
    void downloadHUDFlashStampChanged();
    void transformationStackChanged();
    void translationConfigurationChanged();
    void outputFileURLChanged();
    void launchAtLoginEnabledChanged(bool enabled);
    // Any of the four onboarding demo fields changed.
    void onboardingDemoChanged();
    // A dictation has reached its end (pasted, previewed, aborted or failed).
    void dictationEnded(quint64 dictation, bool success);
    // A start was refused because the previous dictation is still under way,
    // or because no engine serves the chosen language (needsLanguage): what
    // the user said is not recorded. The reason and what to do, in the
    // user's language.
    void startRefused(const QString& reason, const QString& recovery);
    void languageGapChanged();
    // A new notice was published (dictationNotice()).
    void dictationNoticeChanged();

private:
    // ---- Used only inside the controller ---------------------------------
    ModelContainer* modelContainer() const { return modelContainer_; }
    // True when the start must be refused for a missing permission.
    bool checkRecordingPermissions();
    // Clears the profile of the dictation and the indicator's choices for it
    // (DictationToneSelection, DictationProfileSelection).
    void resetPerDictationState();
    // For a known browser with an enabled site profile, reads the front
    // page's address beside the recording and resolves the profile again
    // with it, while the same dictation (`session`, its start) still records;
    // the dictation keeps the address for its correction step.
    void refineActiveProfileWithBrowserURL(const QString& bundleID, std::optional<QDateTime> session);
    // Follows the selected engine: 300 ms after the last change, the newly
    // selected engine replaces the current one when its model is here.
    void observeEngineChanges();
    // The gap as the settings and the installed models are now; none when
    // a dictation in the chosen language can succeed.
    QCoro::Task<std::optional<LanguageGap>> findLanguageGap();
    // The state while no dictation is under way, decided again: the
    // selected engine's model missing is needsModelDownload (its download
    // offered), a language gap is needsLanguage, else idle. A missing model
    // that the settings are downloading right now (the selected Whisper
    // variant in the Whisper manager, the Parakeet model in the engines'
    // download record) is not offered again: its download shows as the
    // downloadingModel state with its progress, and its end decides again
    // (the model here: idle, and the engine preloads; a failure or a
    // cancellation: needsModelDownload with the error published). An engine
    // whose model is gone from disk is let go. Changes nothing while a
    // dictation or the controller's own download is under way, nor, unless
    // `setUp` (the start-up's and the onboarding's own decision), while
    // launching or in the permissions set-up.
    QCoro::Task<> decideReadiness(bool setUp = false);
    void purgeOldHistory();
    // Removes the kept recordings no record names, on the worker pool.
    QCoro::Task<> removeOrphanedHistoryAudio();
    void writeToOutputFile(const QString& text, const QString& rawText, double duration);
    void observeFrontmostApp();
    QCoro::Task<bool> requestMicrophoneAccessIfNeeded();
    // The application in front when the history window opened (a paste
    // from the history goes back to it).
    const std::optional<RunningApplication>& appBeforeHistoryOpen() const { return appBeforeHistoryOpen_; }
    const std::optional<QDateTime>& lastInjectionDate() const { return lastInjectionDate_; }

    // The dictation's road uses the controller's dictation services
    // (staleness, its end, sounds, the recording timeout, the environment).
    friend class DictationPipeline;

    static bool dictationUnderWay(const AppState& state);
    QCoro::Task<> decideStateAfterOnboarding();
    // The microphone permission changed: a start-up that found none decides
    // its state again once there is one.
    void microphonePermissionChanged(bool granted);
    // What keeps the microphone from an onboarded user, in its own words: no
    // sound server, or a server without a microphone.
    TalvoError microphoneTrouble() const;
    // The recording ended before its stop (main thread): it stops now, what
    // was recorded goes on through the pipeline, and the user is told why.
    void recordingInterrupted(HALInputCapture::Interruption why);
    // Writes the history's pending entries once more; while it fails the
    // failure stays shown and the next try is scheduled.
    void retryHistorySave();
    // Everything pending reached the store: no retry, no failure shown.
    void historySaved();
    void setLastInjectionFailedAccessibility(bool failed);
    void setActiveProfile(std::optional<AppRewriteRule> profile);
    // Publishes the notice (about the current dictation when it names none)
    // with `error` as the published error (none: the error stays); the
    // published state logs it and the presenter shows it.
    void publishNotice(DictationNotice notice, std::optional<TalvoError> error);
    void play(const QString& sound) const;
    // Why a start is refused (the text of its BLOCKED line), after the
    // refusal's own print, sound and panel; none when it may go ahead.
    std::optional<QString> startRefusal();
    // A start refused while the previous dictation is under way: "Basso" and
    // the reason (startRefused).
    void refuseStartWhileBusy();
    // Opens the dictation of an accepted start: number, log session.
    std::shared_ptr<Dictation> openDictation(const DictationOverrides& overrides);
    // Whether `dictation` may still act: current and not cancelled.
    bool isStale(const std::shared_ptr<Dictation>& dictation) const;
    // Another dictation has started since `dictation`.
    bool isSuperseded(const std::shared_ptr<Dictation>& dictation) const;
    // Closes the dictation's log session (as `success`) and resumes its media.
    void endDictation(const std::shared_ptr<Dictation>& dictation, bool success);
    // Lets go of the dictation when it is the current one.
    void forgetDictation(const std::shared_ptr<Dictation>& dictation);
    void scheduleRecordingTimeout();
    void cancelRecordingTimeout();
    QCoro::Task<> applyBrowserAddress(QString bundleID, std::optional<QDateTime> session,
                                      std::weak_ptr<Dictation> dictation);
    QCoro::Task<double> currentInputLevel();
    // The bound microphone's name: the recorder's, else the device list's.
    std::optional<QString> boundMicrophoneName(const HALInputCapture::StartInfo& info) const;

    ModelContainer* modelContainer_;
    Environment environment_;
    DictationPresenter* presenter_ = nullptr;
    std::unique_ptr<DictationPresenter> nullPresenter_;
    // What the parts share and the views watch; declared before the parts,
    // which hold it by reference.
    PublishedState published_;
    std::optional<QString> transcription_;
    bool lastInjectionFailedAccessibility_ = false;
    std::optional<AppRewriteRule> activeProfile_;
    std::optional<QDateTime> downloadHUDFlashStamp_;
    QList<TextTransformation> transformationStack_;
    // Counts every change of transcription_: a proofread applies only when
    // none happened while it ran.
    quint64 transcriptionRevision_ = 0;
    std::optional<QUrl> outputFileURL_;

    std::unique_ptr<LaunchAtLoginStatus> launchAtLoginStatus_;
    std::unique_ptr<RecordingLevelMonitor> levelMonitor_;
    std::shared_ptr<ModelDownloadManager> modelDownloadManager_;
    // The engine's life.
    std::unique_ptr<EngineLifecycle> engine_;
    std::unique_ptr<AudioInputDeviceStore> inputDeviceStore_;

    std::optional<RunningApplication> appBeforeHistoryOpen_;
    std::optional<RunningApplication> lastExternalFrontApp_;
    std::optional<QString> lastRecordingURL_;
    std::optional<QString> lastInjectedText_;
    std::optional<QDateTime> lastInjectionDate_;
    std::optional<QDateTime> lastDictationTime_;

    std::unique_ptr<DictationPipeline> pipeline_;
    // The numbers given to dictations so far.
    quint64 dictationCount_ = 0;
    std::shared_ptr<Dictation> current_;
    bool cancellingRecording_ = false;
    QTimer* recordingTimeout_ = nullptr;
    qint64 recordingDeadlineNs_ = 0;
    // The readiness is decided again on the next turn of the event loop.
    void scheduleReadinessDecision();
    bool readinessDecisionScheduled_ = false;
    // A change came while a dictation was under way: decided at its end.
    bool readinessDeferred_ = false;
    std::shared_ptr<HistoryContext> historyContext_;
    // The next try of a history save that failed.
    QTimer* historySaveRetry_ = nullptr;
    // Takes the entries of a recovery file left by the last run into the history.
    void restorePendingHistory();
    // Publishes a failed history save with its cause (the store at `storePath`).
    void tellHistorySaveFailed(const QString& storeError);
    int restoredHistoryEntries_ = 0;
    bool terminating_ = false;
    std::optional<QString> keptInTranscription_;
    // The end of the start-up's wait for the sound server.
    QTimer* microphoneGrace_ = nullptr;
    // The launch's silent update check was asked for.
    bool launchUpdateCheckRequested_ = false;
    // Tells the microphone trouble of an onboarded user between dictations,
    // unless another failure is being shown.
    void tellMicrophoneTrouble();
    // The recorder's interruption notices reach the controller through this
    // while it lives (cleared first thing in the destructor).
    struct InterruptionRelay;
    std::shared_ptr<InterruptionRelay> interruptionRelay_;
    std::optional<RunningApplication> lastSeenFrontApp_;

    // The preview's actions and the onboarding demo. The preview forgets
    // the dictation it cancels and checks the text's revision.
    friend class PreviewSession;
    std::unique_ptr<PreviewSession> previewSession_;
    void makeOnboardingDemo();
    std::unique_ptr<OnboardingDemo> onboardingDemo_;

    // The model downloads under way.
    std::unique_ptr<DownloadsInProgress> downloads_;
};
