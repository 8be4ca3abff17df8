/*
 * Runs the dictation controller's start-up, its published state and the onboarding decisions. The
 * constructor builds the helpers around one environment and one PublishedState, whose signals it
 * passes on, then registers defaults, arms timers and hooks up the recorder, the microphone and
 * the downloads. Values kept in the controller, such as the transcription, are compared before
 * they are stored, so their signals mean a real change. Readiness is decided through
 * checkInitialState, which runs again when the microphone returns, or through completeOnboarding.
 * The recorder's threads reach the controller only through InterruptionRelay, and the destructor
 * cuts that link first.
 */
#include "controller/app_view_model.h"
#include "platform/settings_keys.h"

#include "base/launch_at_login_status.h"
#include "base/registered_defaults.h"
#include "audio/system_sound_player.h"
#include "controller/engine_lifecycle.h"
#include "controller/onboarding_demo.h"
#include "controller/preview_session.h"
#include "settings/engine_settings_manager.h"
#include "audio/audio_input_device_store.h"
#include "controller/app_view_model_p.h"
#include "controller/downloads_in_progress.h"
#include "controller/dictation_pipeline.h"
#include "controller/engine_model_service.h"
#include "controller/recording_level_monitor.h"
#include "engines/engine_download_state.h"
#include "engines/model_download_manager.h"
#include "history/history_context.h"
#include "core/console.h"
#include "platform/permissions.h"
#include "platform/user_defaults.h"

#include <QFile>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

using namespace controller_detail;

namespace {

// Writes `value` under `key` when nothing is stored there yet, or always with `overwrite`.
void seed(const QString& key, const QVariant& value, bool overwrite) {
    if (overwrite || !defaults().hasStoredValue(key)) defaults().setValue(key, value);
}

}  // namespace

// Shared by the controller and the handler it gives the recorder, so it stays valid for whichever
// of them lasts longer. receiver is read and cleared under the mutex: a handler either posts its
// notice before the destructor goes on, or finds null and drops it.
struct AppViewModel::InterruptionRelay {
    std::mutex mutex;
    AppViewModel* receiver = nullptr;  // none once the controller is going
};

// Binds the environment to the running desktop. Members not set here stay as constructed until the
// controller passes the environment to completeEnvironment. Tests or other hosts can hand their
// own environment to the second constructor instead.
ControllerEnvironment ControllerEnvironment::system() {
    ControllerEnvironment environment;
    environment.microphoneAuthorized = [] { return Permissions::microphoneAuthorized(); };
    environment.soundServerReachable = [] { return Permissions::soundServerReachable(); };
    environment.observeMicrophone = [](QObject* receiver, std::function<void(bool)> handler) {
        Permissions::observeMicrophone(receiver, std::move(handler));
    };
    environment.accessibilityTrusted = [] { return Permissions::accessibilityTrusted(); };
    environment.platformSpeechAvailable = [] { return ::platformSpeechAvailable(); };
    environment.ensureUpdaterManager = [] {};
    environment.makeInputDeviceStore = [] { return std::make_unique<AudioInputDeviceStore>(); };
    return environment;
}

// Works on the store it is given rather than on the shared one. Registered values answer only for
// keys without a stored value, so a choice the user has made still wins.
void AppViewModel::registerDefaultSettings(UserDefaults& defaults) {
    defaults.registerDefaults({
        {SettingsKeys::vadOnlyChunkingEnabled, true},
        {SettingsKeys::vadAwareChunkingEnabled, true},
        {SettingsKeys::whisperFallbackEnabled, true},
        {SettingsKeys::adaptiveEnergyCutEnabled, true},
        {SettingsKeys::stripChunkSeamPunctuationEnabled, true},
    });
    defaults.registerDefaults({
        {SettingsKeys::rawCasingFixEnabled, true},
        {SettingsKeys::fragmentBoundaryEnabled, true},
        {QStringLiteral("singlePassFlipGuardEnabled"), true},
        {QStringLiteral("caretContextBoundaryEnabled"), true},
        {QStringLiteral("contentLossGuardEnabled"), true},
    });
    defaults.registerDefaults(registeredDefaults());
}

AppViewModel::AppViewModel(ModelContainer* modelContainer, QObject* parent)
    : AppViewModel(modelContainer, Environment::system(), parent) {}

AppViewModel::AppViewModel(ModelContainer* modelContainer, Environment environment, QObject* parent)
    : QObject(parent), modelContainer_(modelContainer), environment_(std::move(environment)) {
    // Registration lets these types be carried in queued signals, where Qt has to copy the
    // arguments by type.
    qRegisterMetaType<AppState>();
    qRegisterMetaType<ProcessingStep>();
    completeEnvironment(environment_);
    // The published state reaches the views through the controller's signals.
    connect(&published_, &PublishedState::stateChanged, this, &AppViewModel::stateChanged);
    connect(&published_, &PublishedState::processingStepChanged, this, &AppViewModel::processingStepChanged);
    connect(&published_, &PublishedState::transcriptionProgressChanged, this,
            &AppViewModel::transcriptionProgressChanged);
    connect(&published_, &PublishedState::errorChanged, this, &AppViewModel::errorChanged);
    connect(&published_, &PublishedState::modelWarmingUpChanged, this, &AppViewModel::isModelWarmingUpChanged);
    // A published notice is shown where the user looks, whoever published it.
    connect(&published_, &PublishedState::noticeChanged, this, [this] {
        emit dictationNoticeChanged();
        // Comes after the signal, so listeners have already been told of the notice when the
        // presenter shows it.
        presenter().showDictationNotice(this);
    });
    engine_ = std::make_unique<EngineLifecycle>(*this, environment_, published_);
    // Has to exist before a notice is published, since the handler above calls presenter(), which
    // dereferences this object while no presenter is set.
    nullPresenter_ = std::make_unique<DictationPresenter>();
    previewSession_ = std::make_unique<PreviewSession>(*this, published_);
    launchAtLoginStatus_ = std::make_unique<LaunchAtLoginStatus>(LaunchAtLoginStatus::system());
    levelMonitor_ = std::make_unique<RecordingLevelMonitor>();
    // The Parakeet download of the download window goes through the same
    // manager as the engine page's and the first run's, so that each view
    // shows and stops it wherever it started (the record outlives the
    // controller).
    modelDownloadManager_ = std::shared_ptr<ModelDownloadManager>(&engineDownloads().parakeetModelManager(),
                                                                  [](ModelDownloadManager*) {});
    if (environment_.engineRuntimes) engineModels().useRuntimes(environment_.engineRuntimes);
    if (environment_.makeInputDeviceStore) inputDeviceStore_ = environment_.makeInputDeviceStore();
    pipeline_ = std::make_unique<DictationPipeline>(*this, published_);
    makeOnboardingDemo();
    downloads_ = std::make_unique<DownloadsInProgress>(*this, published_, [this] { scheduleReadinessDecision(); });

    HistoryContext* history = historyContext();
    Console::printLine(QStringLiteral("[HISTORY] ModelContext initialized, autosave: ") +
                       (history && history->autosaveEnabled() ? QStringLiteral("true") : QStringLiteral("false")));

    registerDefaultSettings(defaults());

    recordingTimeout_ = new QTimer(this);
    // The timer polls a deadline instead of running for the whole recording time, so a stop can
    // come up to about five seconds late. With a deadline 62 seconds after the timer starts, the
    // tick at 60 does nothing and the one at 65 stops the recording.
    recordingTimeout_->setInterval(std::chrono::seconds(5));
    connect(recordingTimeout_, &QTimer::timeout, this, [this] {
        if (boottimeNanoseconds() < recordingDeadlineNs_) return;
        // The timer repeats, so it is cancelled before the stop is asked for; otherwise a later
        // tick past the same deadline could ask again.
        cancelRecordingTimeout();
        stopRecordingAndTranscribe();
    });

    microphoneGrace_ = new QTimer(this);
    microphoneGrace_->setSingleShot(true);
    // A negative setting counts as 0, which lets the timer fire on the next pass of the event
    // loop.
    microphoneGrace_->setInterval(std::max(0, environment_.microphoneGraceMs));
    connect(microphoneGrace_, &QTimer::timeout, this, [this] {
        // Access is asked for again when the time is up, so a sound server that answered in the
        // meantime leads to no error.
        if (!environment_.microphoneAuthorized()) tellMicrophoneTrouble();
    });

    historySaveRetry_ = new QTimer(this);
    historySaveRetry_->setSingleShot(true);
    // A setting of 0 or less becomes 1 millisecond, so a retry does not fall due at once.
    historySaveRetry_->setInterval(std::max(1, environment_.historySaveRetryMs));
    connect(historySaveRetry_, &QTimer::timeout, this, [this] { retryHistorySave(); });
    // Entries the last run could not save, before anything reads or sweeps the history.
    restorePendingHistory();

    // The recorder tells of a recording that ended by itself on its own
    // threads; the notice is handed to the main thread while this lives.
    interruptionRelay_ = std::make_shared<InterruptionRelay>();
    interruptionRelay_->receiver = this;
    // The handler captures the relay and not the controller. Its shared pointer keeps the mutex
    // usable even if the recorder calls after the controller has gone.
    environment_.recorder->setInterruptionHandler(
        [relay = interruptionRelay_](HALInputCapture::Interruption why) {
            // Held until the notice is posted: without it the controller could be destroyed
            // between the null test and invokeMethod, on another thread.
            std::lock_guard<std::mutex> guard(relay->mutex);
            if (!relay->receiver) return;
            // The queued call runs later on the controller's thread, when the lock is no longer
            // held, so it tests this guarded pointer again.
            QPointer<AppViewModel> receiver(relay->receiver);
            QMetaObject::invokeMethod(
                relay->receiver, [receiver, why] { if (receiver) receiver->recordingInterrupted(why); },
                Qt::QueuedConnection);
        });

    if (defaults().value(SettingsKeys::outputToFile)) resolveOutputFileURL();
    observeFrontmostApp();
    if (environment_.observeMicrophone)
        environment_.observeMicrophone(this, [this](bool granted) { microphonePermissionChanged(granted); });
    observeEngineChanges();
    downloads_->observe();
    engine_->startWarmupKeepalive();
    engine_->scheduleIdleUnload();
    engine_->installMemoryPressureHandler();

    // Start-up work, once the constructor has returned.
    QPointer<AppViewModel> self(this);
    // A zero delay puts the work on the event loop. The pointer is tested before each of the two
    // calls, so the second is skipped if the controller has gone by then.
    QTimer::singleShot(0, this, [self] {
        if (self) self->purgeOldHistory();
        if (self) self->removeOrphanedHistoryAudio();
    });
}

AppViewModel::~AppViewModel() {
    // Done before anything else is torn down. Taking the lock waits for a handler that is just
    // posting; handlers that come later find no receiver.
    if (interruptionRelay_) {
        std::lock_guard<std::mutex> guard(interruptionRelay_->mutex);
        interruptionRelay_->receiver = nullptr;
    }
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: deinit called - memory released"));
    // The manager lives on after the controller, so dropping the pointer would not end a running
    // download; it has to be cancelled explicitly.
    if (modelDownloadManager_ && modelDownloadManager_->isDownloading()) modelDownloadManager_->cancelDownload();
    cancelRecordingTimeout();
    engine_->cancelResidencyLoops();
}

void AppViewModel::setPresenter(DictationPresenter* presenter) { presenter_ = presenter; }

// Callers get a usable object in either case, so they need no null test, and setPresenter(nullptr)
// is a valid way to detach a presenter.
DictationPresenter& AppViewModel::presenter() const { return presenter_ ? *presenter_ : *nullPresenter_; }

EngineSettingsManager& AppViewModel::engineSettingsManager() const { return EngineSettingsManager::shared(); }

// ---- Published state ------------------------------------------------------

void AppViewModel::setState(const AppState& state, bool republishSame) { published_.setState(state, republishSame); }

void AppViewModel::setProcessingStep(const ProcessingStep& step) { published_.setProcessingStep(step); }

void AppViewModel::setTranscriptionProgress(std::optional<double> fraction) {
    published_.setTranscriptionProgress(fraction);
}

void AppViewModel::setError(std::optional<TalvoError> error) { published_.setError(std::move(error)); }

// Only a notice of kind failed also produces an error; other kinds go out without one. When a
// recording was kept, the error's message is the notice's text, a space and the kept-recording
// sentence, while the notice's own message stays unjoined.
void AppViewModel::publishDictationNotice(DictationNotice notice) {
    std::optional<TalvoError> error;
    if (notice.kind == DictationNotice::Kind::failed) {
        const QString told = notice.keptRecording
                                 ? notice.message + QLatin1Char(' ') + DictationNotice::keptRecordingSentence()
                                 : notice.message;
        error = TalvoError::transcriptionFailed(told);
    }
    publishNotice(std::move(notice), std::move(error));
}

// The same error is given twice: once turned into a notice and once as the error itself. The sound
// follows the publishing and stays silent when sound feedback is off.
void AppViewModel::reportDictationFailure(const TalvoError& error, std::optional<QString> keptRecording) {
    publishNotice(DictationNotice::fromError(error, std::move(keptRecording)), error);
    play(QStringLiteral("Basso"));
}

// Fills in the current dictation's number only when the notice names none. A late notice that
// already carries the number of an earlier dictation keeps it and is not credited to the current
// one.
void AppViewModel::publishNotice(DictationNotice notice, std::optional<TalvoError> error) {
    if (!notice.dictation && current_) notice.dictation = current_->number();
    published_.publishNotice(std::move(notice), std::move(error));
}

// No text and an empty text are different values here, so going from one to the other counts as a
// change. The revision goes up before the signal, so a listener reads the new number; setting an
// equal text leaves it alone.
void AppViewModel::setTranscription(std::optional<QString> text) {
    if (transcription_ == text) return;
    transcription_ = std::move(text);
    ++transcriptionRevision_;
    emit transcriptionChanged();
}

void AppViewModel::setLastInjectionFailedAccessibility(bool failed) {
    if (lastInjectionFailedAccessibility_ == failed) return;
    lastInjectionFailedAccessibility_ = failed;
    emit lastInjectionFailedAccessibilityChanged(failed);
}

void AppViewModel::setActiveProfile(std::optional<AppRewriteRule> profile) {
    if (activeProfile_ == profile) return;
    activeProfile_ = std::move(profile);
    emit activeProfileChanged();
}

// Keeps the newest ten entries: of a list of 12, the first 2 are dropped. Trimming comes before
// the comparison, so a list that differs only in dropped entries sends no signal.
void AppViewModel::setTransformationStack(QList<TextTransformation> stack) {
    while (stack.size() > 10) stack.removeFirst();
    if (transformationStack_ == stack) return;
    transformationStack_ = std::move(stack);
    emit transformationStackChanged();
}

void AppViewModel::setOutputFileURL(std::optional<QUrl> url) {
    if (outputFileURL_ == url) return;
    outputFileURL_ = std::move(url);
    emit outputFileURLChanged();
}

// The handler is called for changes after this point, not for the current state; a caller that
// needs that must read state() itself. The connection ends when context is destroyed or the
// returned handle is disconnected.
QMetaObject::Connection AppViewModel::observeState(QObject* context, std::function<void(const AppState&)> handler) {
    return connect(this, &AppViewModel::stateChanged, context, std::move(handler));
}

// ---- Computed state -------------------------------------------------------

bool AppViewModel::isCorrectionEnabledForDictation() const {
    // Without a current dictation the question is answered with default-constructed overrides.
    return isCorrectionEnabledForDictation(current_ ? current_->overrides() : DictationOverrides());
}

bool AppViewModel::correctsBeforeInjection() const {
    return correctsBeforeInjection(current_ ? current_->overrides() : DictationOverrides());
}

// The first rule that decides wins: the dictation's own override, then the auto-correct setting,
// then the app rules. An override of false therefore turns correction off even with the setting
// on, while a setting of false still gives true when the app rules are enabled.
bool AppViewModel::isCorrectionEnabledForDictation(const DictationOverrides& overrides) {
    if (overrides.correction) return *overrides.correction;
    if (boolSetting(SettingsKeys::autoCorrectEnabled, true)) return true;
    return AppRulesEngine::shared().isEnabled();
}

// A missing timing gives false. An override with review set to true also gives false, whatever the
// timing says; an unset or false review leaves the decision to the setting.
bool AppViewModel::correctsBeforeInjection(const DictationOverrides& overrides) {
    const std::optional<QString> timing = defaults().stringForKey(SettingsKeys::autoCorrectTiming);
    return timing == QLatin1String("beforeInjection") && overrides.review != true;
}

// An empty context is turned into no value, so callers have one case to test instead of two. With
// the fluidAudio engine the stored context is left unread.
std::optional<QString> controller_detail::effectiveTranscriptionContext() {
    if (EngineSettingsManager::shared().effectiveEngine() == EngineType::fluidAudio) return std::nullopt;
    const QString context = defaults().value(SettingsKeys::transcriptionContext);
    if (context.isEmpty()) return std::nullopt;
    return context;
}

// Looks only at the entries still in the stack. Since setTransformationStack keeps the last ten, a
// proofread followed by ten other entries is no longer found; the same holds for
// hasBeenTranslated.
bool AppViewModel::hasBeenProofread() const {
    for (const TextTransformation& t : transformationStack_)
        if (t.operation == TextTransformation::Operation::proofread) return true;
    return false;
}

bool AppViewModel::hasBeenTranslated() const {
    for (const TextTransformation& t : transformationStack_)
        if (t.operation == TextTransformation::Operation::translate) return true;
    return false;
}

// Labels stand in the order of their first use, each once: proofread, translate, proofread gives
// two labels if the two operations have different ones.
QStringList AppViewModel::transformationLabels() const {
    QStringList labels;
    for (const TextTransformation& t : transformationStack_) {
        const QString label = outputLabel(t.operation);
        if (!labels.contains(label)) labels.append(label);
    }
    return labels;
}

bool AppViewModel::soundFeedbackEnabled() const { return boolSetting(QStringLiteral("soundFeedbackEnabled"), true); }

QString AppViewModel::targetLanguage() const {
    return defaults().stringForKey(SettingsKeys::targetLanguage).value_or(defaultTargetLanguageCode());
}

// The setting is tested before a player is chosen, so it silences the environment's playSound as
// well as the system player.
void AppViewModel::play(const QString& sound) const {
    if (!soundFeedbackEnabled()) return;
    if (environment_.playSound)
        environment_.playSound(sound);
    else
        SystemSoundPlayer::shared().play(sound);
}

// With debug logging on, the file is kept for inspection. The result of the removal is ignored, so
// a file that is already gone or cannot be removed raises no error; callers must not count on the
// path being free afterwards.
void controller_detail::disposeOfRecording(const QString& path) {
    if (path.isEmpty() || boolSetting(SettingsKeys::debugLoggingEnabled, false)) return;
    QFile::remove(path);
}

// ---- Small checks ---------------------------------------------------------

QCoro::Task<bool> AppViewModel::awaitWithTimeout(std::shared_ptr<PendingTask> task, double seconds,
                                                 async::Event* abandon) {
    // No task counts as finished, so a caller with nothing to wait for goes on without suspending.
    if (!task || task->isFinished()) co_return true;
    // Fractions of a millisecond are cut off: 2.5 seconds gives 2500, and 0.0004 seconds gives 0.
    const std::chrono::milliseconds limit(qint64(seconds * 1000.0));
    // Woken by the task's end, the limit, or the caller's reason to stop
    // waiting; the answer is whether the task ended.
    QCoro::Task<bool> waiting = async::anyOf({&task->finishedEvent(), abandon}, limit);
    // The task is held by a shared pointer during the wait, but abandon is a plain pointer whose
    // event must outlive it. The wait's own result is not used, since isFinished() also covers a
    // task that ended just as the limit passed. This method does not cancel the task, so it may
    // still finish after a false answer.
    co_await std::move(waiting);
    co_return task->isFinished();
}

bool AppViewModel::isPinnedModelReady(std::optional<EngineType> engine, std::optional<QString> whisperVariant) const {
    // Only whisperKit has a model checked here; another engine, or no pinned engine, counts as
    // ready.
    if (engine != EngineType::whisperKit) return true;
    std::optional<WhisperModelVariant> variant;
    if (whisperVariant) variant = whisperModelVariantFromRawValue(*whisperVariant);
    // Also reached when the given name is not a known variant. The choice then falls to the stored
    // model and, if that name is unknown too, to distilLargeV3, so there is always a variant to
    // look for.
    if (!variant) {
        const QString stored =
            defaults().stringForKey(SettingsKeys::selectedWhisperModel).value_or(QStringLiteral("distil-large-v3"));
        variant = whisperModelVariantFromRawValue(stored).value_or(WhisperModelVariant::distilLargeV3);
    }
    return whisperVariantDownloaded(*variant);
}

QCoro::Task<bool> AppViewModel::requestMicrophoneAccessIfNeeded() {
    // Access to the sound server is granted or not: there is nothing to ask.
    co_return environment_.microphoneAuthorized();
}

// Needs the idle state and text with something in it besides white space: a text of three blanks
// gives false.
bool AppViewModel::canRepaste(const AppState& state, const std::optional<QString>& text) {
    return state == AppState::idle && text && !text->trimmed().isEmpty();
}

// ---- Onboarding -----------------------------------------------------------

bool AppViewModel::dictationUnderWay(const AppState& state) {
    // Used to keep onboarding and microphone errors from breaking into a dictation. A new state
    // that belongs to a dictation has to be added here, because default answers false for it.
    switch (state.kind()) {
    case AppState::Kind::recording:
    case AppState::Kind::transcribing:
    case AppState::Kind::previewing:
    case AppState::Kind::injecting: return true;
    default: return false;
    }
}

QCoro::Task<> AppViewModel::checkInitialState() {
    // The controller can be destroyed while the coroutine is suspended, so the object is watched
    // from the start.
    QPointer<AppViewModel> self(this);
    // One silent update check per launch, however often the state is decided.
    if (!launchUpdateCheckRequested_) {
        // Set before the call, so a repeated or nested run of this method does not ask for another
        // check.
        launchUpdateCheckRequested_ = true;
        if (environment_.checkForUpdatesInBackground) environment_.checkForUpdatesInBackground();
    }
    const bool onboarded = defaults().value(SettingsKeys::hasCompletedOnboarding);
    // Missing accessibility access leads to the permissions state even after onboarding. The
    // microphone is deliberately absent from this test and handled below.
    if (!onboarded || !environment_.accessibilityTrusted()) {
        setState(AppState::needsPermissions);
        co_return;
    }
    // A user who finished onboarding granted the microphone: a sound server
    // that is not up yet (or has no microphone) does not bring onboarding
    // back. Unless it answers within a moment (the connection is made right
    // after the start) it is told in its own words; the told trouble ends by
    // itself when it comes (microphonePermissionChanged).
    if (!environment_.microphoneAuthorized()) microphoneGrace_->start();
    // Ready only when a dictation can succeed: the selected engine's model
    // here, and an engine for the chosen language.
    co_await decideReadiness(true);
    // Members may be used after the wait only once this test has passed.
    if (!self) co_return;
    // The model is here: load it now rather than at the first dictation.
    if (state() == AppState::idle) engine_->preloadTranscriptionEngine();
}

void AppViewModel::tellMicrophoneTrouble() {
    // Nothing is told before onboarding is complete or during a dictation.
    if (!defaults().value(SettingsKeys::hasCompletedOnboarding) || dictationUnderWay(state())) return;
    // An error about something else is left standing. An earlier microphone error is replaced,
    // because the trouble may have changed from an unreachable sound server to denied access. A
    // cut-short recording can have the same kind but tells of a past event, so it is not
    // overwritten.
    const bool toldMicrophone = error() && !error()->isRecordingCutShort() &&
                                (error()->kind() == TalvoError::Kind::microphoneAccessDenied ||
                                 error()->kind() == TalvoError::Kind::soundServerUnavailable);
    if (!error() || toldMicrophone) setError(microphoneTrouble());
}

void AppViewModel::microphonePermissionChanged(bool granted) {
    // The sound server answers a moment after the program starts, and can
    // come back later: the permissions panel of a completed onboarding stays
    // only while the microphone is really missing.
    if (!granted) {
        // Between dictations the user learns at once why the next one cannot
        // be made; a recording under way is ended and told by the recorder.
        tellMicrophoneTrouble();
        return;
    }
    // A grace period still running has lost its purpose now that access is there.
    microphoneGrace_->stop();
    // The missing microphone that was told is there again.
    const bool toldMicrophone = error() && !error()->isRecordingCutShort() &&
                                (error()->kind() == TalvoError::Kind::microphoneAccessDenied ||
                                 error()->kind() == TalvoError::Kind::soundServerUnavailable);
    // Clears only the trouble that has just ended; other errors, and the report of a recording cut
    // short, stay until something else replaces them.
    if (toldMicrophone) setError(std::nullopt);
    // In other states the readiness is left as it is, so a returning microphone does not disturb a
    // dictation or an idle controller.
    if (state() != AppState::needsPermissions) return;
    if (!defaults().value(SettingsKeys::hasCompletedOnboarding)) return;
    Console::printLine(QStringLiteral("[STATE] Microphone available, deciding the state again"));
    // Started without being awaited: a QCoro task runs at once up to its first suspension and then
    // continues by itself. The state can still end as needsPermissions if accessibility access is
    // missing.
    checkInitialState();
}

// The settings are written first because completing onboarding decides the readiness, which
// depends on the engine stored here.
void AppViewModel::applyOnboardingDefaults(bool overwrite) {
    writeOnboardingDefaults(overwrite);
    completeOnboarding();
}

// With overwrite false, choices already stored are kept; with true, most keys return to the values
// below. A few lines pass their own fixed choice instead and do not follow the parameter.
void AppViewModel::writeOnboardingDefaults(bool overwrite) {
    if (platformSpeechAvailable()) {
        seed(SettingsKeys::selectedTranscriptionEngine, QStringLiteral("apple_speech_analyzer"), overwrite);
    } else if (overwrite || !defaults().stringForKey(SettingsKeys::selectedTranscriptionEngine)) {
        // Engine and model are written as a pair, so a Whisper model stored earlier is replaced by
        // small whenever this branch is taken.
        defaults().setString(SettingsKeys::selectedTranscriptionEngine, QStringLiteral("whisperkit"));
        defaults().setString(SettingsKeys::selectedWhisperModel, QStringLiteral("small"));
    }
    if (overwrite || !defaults().stringForKey(SettingsKeys::selectedTranscriptionLanguage))
        defaults().setString(SettingsKeys::selectedTranscriptionLanguage, QStringLiteral("auto"));
    seed(SettingsKeys::useCustomShortcut, false, overwrite);
    if (overwrite || !defaults().stringForKey(SettingsKeys::recordingHotkey))
        defaults().setString(SettingsKeys::recordingHotkey, QStringLiteral("rightCommand"));
    seed(SettingsKeys::recordingModeHold, true, overwrite);
    seed(QStringLiteral("soundFeedbackEnabled"), true, overwrite);
    seed(QStringLiteral("skipPreviewEnabled"), true, overwrite);
    seed(QStringLiteral("autoTranslateEnabled"), false, overwrite);
    seed(SettingsKeys::autoCorrectEnabled, true, overwrite);
    // Written on each call, whatever overwrite says.
    defaults().setBool(QStringLiteral("SUEnableAutomaticChecks"), true);
    // This seed and the two after it pass false for overwrite, so an answer the user has already
    // given survives even a full reset of the defaults.
    seed(QStringLiteral("analyticsConsentGiven"), false, false);
    seed(SettingsKeys::ctcVocabularyBoostingEnabled, false, false);
    seed(SettingsKeys::vocabularyFuzzyMatchingEnabled, false, false);
    defaults().setInteger(QStringLiteral("onboarding.version"), 2);
}

void AppViewModel::completeOnboarding() {
    // A completion asked for during a dictation has no effect: the flag is not set and the state
    // is not decided. Settings that applyOnboardingDefaults wrote just before remain stored.
    if (dictationUnderWay(state())) return;
    // Starting at login is switched on by the first completion only: a user
    // who switched it off later keeps it off when the assistant runs again.
    const bool firstCompletion = !defaults().value(SettingsKeys::hasCompletedOnboarding);
    // firstCompletion must be read before this write; afterwards no completion would look like the
    // first.
    defaults().setBool(SettingsKeys::hasCompletedOnboarding, true);
    if (firstCompletion && !launchAtLoginEnabled()) setLaunchAtLoginEnabled(true);
    // Stores the answer in force. The fallback of true matters only when the key has no value,
    // which is not the case after writeOnboardingDefaults has seeded it.
    defaults().setBool(QStringLiteral("analyticsConsentGiven"),
                       defaults().boolForKey(QStringLiteral("analyticsConsentGiven"), true));
    if (environment_.ensureUpdaterManager) environment_.ensureUpdaterManager();
    // Not awaited, so this method can return before the new state is published.
    decideStateAfterOnboarding();
}

QCoro::Task<> AppViewModel::decideStateAfterOnboarding() {
    // Goes straight to the readiness, without the onboarding and accessibility tests that
    // checkInitialState makes first.
    co_await decideReadiness(true);
}

bool AppViewModel::launchAtLoginEnabled() const { return launchAtLoginStatus_->read(); }

void AppViewModel::setLaunchAtLoginEnabled(bool enabled) {
    emit launchAtLoginEnabledChanged(enabled);
    QString error;
    // A failed write is logged and not reported to the caller; launchAtLoginEnabled() reads the
    // status afresh and shows the outcome.
    if (!launchAtLoginStatus_->write(enabled, &error)) {
        Console::printLine(QStringLiteral("[ERROR] Failed to %1 launch at login: %2")
                               .arg(enabled ? QStringLiteral("enable") : QStringLiteral("disable"), error));
    }
}
