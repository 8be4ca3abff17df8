// Recording start, stop, cancellation, time-out and re-paste.

#include "settings/engine_settings_manager.h"
#include "audio/audio_recorder.h"
#include "controller/app_view_model_p.h"
#include "controller/recording_level_monitor.h"
#include "core/console.h"
#include "system/injection/text_injector.h"

#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

using namespace controller_detail;

namespace {

void flowLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().log(message, source);
}

QString stateText(const AppState& state) { return state.description(); }

QString overrideText(const std::optional<bool>& flag) { return flag ? boolText(*flag) : QStringLiteral("usual"); }

// The names of the missing permissions, in order.
QStringList missingPermissions(bool microphone, bool accessibility) {
    QStringList names;
    if (!microphone) names << QStringLiteral("Microphone");
    if (!accessibility) names << QStringLiteral("Accessibilité");
    return names;
}

// Per-dictation choices of the indicator (profiles on, tone), reset at each start.
struct DictationSelection {
    bool profilesEnabledForCurrentDictation = true;
    std::optional<QString> selectedToneId;
};

DictationSelection& dictationSelection() {
    static DictationSelection selection;
    return selection;
}

}  // namespace

bool AppViewModel::checkRecordingPermissions() {
    const bool microphone = environment_.microphoneAuthorized();
    const bool accessibility = environment_.accessibilityTrusted();
    if (microphone && accessibility) return false;
    QStringList quoted;
    for (const QString& name : missingPermissions(microphone, accessibility)) quoted << QLatin1Char('"') + name + QLatin1Char('"');
    Console::printLine(QStringLiteral("[STATE] Recording blocked: missing permissions [") + quoted.join(QStringLiteral(", ")) +
                       QLatin1Char(']'));
    play(QStringLiteral("Basso"));
    presenter().showPermissionsNeeded(this);
    return true;
}

void AppViewModel::resetPerDictationState() {
    dictationSelection() = DictationSelection();
    setActiveProfile(std::nullopt);
    dictationOverrides = DictationOverrides();
}

QCoro::Task<> AppViewModel::startRecording(DictationOverrides overrides) {
    QPointer<AppViewModel> self(this);
    DebugLogger::shared().startSession();
    flowLog(QStringLiteral(">>> startRecording ENTER (state: %1)").arg(stateText(state_)));

    if (checkRecordingPermissions()) {
        flowLog(QStringLiteral("<<< startRecording BLOCKED (permissions)"));
        DebugLogger::shared().endSession(false);
        co_return;
    }
    if (state_.kind() == AppState::Kind::downloadingModel) {
        Console::printLine(QStringLiteral("[STATE] startRecording blocked: transcription model still downloading"));
        play(QStringLiteral("Basso"));
        downloadHUDFlashStamp_ = QDateTime::currentDateTime();
        emit downloadHUDFlashStampChanged();
        flowLog(QStringLiteral("<<< startRecording BLOCKED (downloadingModel)"));
        DebugLogger::shared().endSession(false);
        co_return;
    }
    if (state_ != AppState::idle || startInFlight_) {
        Console::printLine(
            QStringLiteral("[STATE] startRecording blocked: state is %1, expected .idle").arg(stateText(state_)));
        flowLog(QStringLiteral("<<< startRecording BLOCKED (state: %1)").arg(stateText(state_)));
        DebugLogger::shared().endSession(false);
        co_return;
    }

    // A new dictation: whatever an earlier one still runs is no longer current.
    const quint64 dictation = ++currentDictation_;
    startInFlight_ = true;
    stopRequestedDuringStart_ = false;
    const auto stillCurrent = [self, dictation] { return self && self->currentDictation_ == dictation; };
    const auto endStart = [self, dictation] {
        if (self && self->currentDictation_ == dictation) self->startInFlight_ = false;
    };

    resetPerDictationState();
    dictationOverrides = overrides;
    if (!overrides.isEmpty()) {
        flowLog(QStringLiteral("[SHORTCUT] advanced shortcut: translation=%1 correction=%2 review=%3")
                    .arg(overrideText(overrides.translation), overrideText(overrides.correction),
                         overrideText(overrides.review)));
    }

    const auto startFailed = [this](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const AudioRecorder::RecorderError& e) {
            if (e.kind() == AudioRecorder::RecorderError::Kind::permissionDenied) {
                setError(TalvoError(TalvoError::microphoneAccessDenied));
                flowLog(QStringLiteral("<<< startRecording ERROR: permission denied"));
                return;
            }
            setError(TalvoError(TalvoError::audioRecordingFailed));
            flowLog(QStringLiteral("<<< startRecording ERROR: ") + e.errorDescription());
        } catch (...) {
            setError(TalvoError(TalvoError::audioRecordingFailed));
            flowLog(QStringLiteral("<<< startRecording ERROR: ") + describe(std::current_exception()));
        }
    };

    std::exception_ptr failure;
    try {
        co_await environment_.recorder->requestMicrophonePermission();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!stillCurrent()) co_return;
    if (failure) {
        startFailed(failure);
        endStart();
        co_return;
    }

    // The target application. What an earlier dictation recorded is never
    // reused: without a target of its own, this dictation has none.
    appBeforeRecording.reset();
    const std::optional<RunningApplication> frontmost = environment_.desktop->frontmostApplication();
    flowLog(QStringLiteral("[FOCUS] Capturing frontmost app: %1 (bundle: %2, pid: %3)")
                .arg(applicationName(frontmost, QStringLiteral("nil")),
                     frontmost && frontmost->bundleIdentifier ? *frontmost->bundleIdentifier : QStringLiteral("nil"))
                .arg(frontmost ? frontmost->processIdentifier : 0));
    std::optional<RunningApplication> target;
    if (frontmost && sameBundle(frontmost->bundleIdentifier, environment_.desktop->ownBundleIdentifier())) {
        if (lastExternalFrontApp) {
            appBeforeRecording = lastExternalFrontApp;
            target = lastExternalFrontApp;
            flowLog(QStringLiteral("[FOCUS] Murmela is frontmost, using lastExternalFrontApp: ") +
                    applicationName(target, QStringLiteral("nil")));
        } else {
            flowLog(QStringLiteral("[FOCUS] No external app to save"));
        }
    } else {
        appBeforeRecording = frontmost;
        target = frontmost;
        flowLog(QStringLiteral("[FOCUS] Saved appBeforeRecording: ") + applicationName(frontmost, QStringLiteral("nil")));
    }
    recordingScreen = QGuiApplication::primaryScreen();
    const std::optional<QString> bundleID = target ? target->bundleIdentifier : std::nullopt;

    // The application's profile.
    const std::optional<AppRulesEngine::Resolution> resolution = AppRulesEngine::shared().resolve(bundleID);
    if (!resolution) {
        setActiveProfile(std::nullopt);
        flowLog(QString::fromUtf8("[PROFILE] Rules engine DISABLED (master toggle off) — activeProfile=nil → no green "
                                  "dot, no tone selector"));
    } else {
        setActiveProfile(resolution->matchingRule);
        if (!resolution->matchingRule) {
            flowLog(QString::fromUtf8("[PROFILE] No specific rule for bundleID=%1 — default action only, "
                                      "activeProfile=nil → no green dot")
                        .arg(bundleID.value_or(QStringLiteral("nil"))));
        } else {
            const AppRewriteRule& rule = *resolution->matchingRule;
            flowLog(QString::fromUtf8("[PROFILE] Matched: %1 action=%2 engine=%3 transcEngine=%4 → green dot ON")
                        .arg(rule.displayName, rule.action.storageKey(),
                             rule.engineOverride ? rawValue(*rule.engineOverride) : QStringLiteral("global"),
                             rule.transcriptionEngineOverride ? rawValue(*rule.transcriptionEngineOverride)
                                                              : QStringLiteral("global")));
            if (rule.transcriptionEngineOverride)
                startPinnedEngineSwap(*rule.transcriptionEngineOverride, rule.transcriptionModelOverride);
        }
    }

    play(QStringLiteral("Pop"));
    recordingStartTime = QDateTime::currentDateTime();

    // The engine that idleness dropped is loaded again beside the recording.
    if (!pendingEngineSwap && !transcriptionEngine_) startIdleReload();

    const std::optional<QString> preferredDevice = defaults().stringForKey(QStringLiteral("preferredInputDeviceUID"));
    std::optional<HALInputCapture::StartInfo> info;
    try {
        info = co_await environment_.recorder->startRecording(preferredDevice);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (currentDictation_ != dictation) {
        // Superseded while the recorder started: this microphone is not ours
        // to keep running.
        co_return;
    }
    startInFlight_ = false;
    if (failure) {
        startFailed(failure);
        co_return;
    }
    Q_UNUSED(info);

    setState(AppState::recording);
    flowLog(QStringLiteral("<<< startRecording SUCCESS (state: .recording)"));
    pauseMediaInBackground();
    levelMonitor_->start([self]() -> QCoro::Task<double> {
        if (!self) co_return 0.0;
        co_return co_await self->currentInputLevel();
    },
                         [self] { return self && self->state_ == AppState::recording; });
    presenter().showRecordingIndicator(this);
    scheduleRecordingTimeout();

    // The key went up while the recorder was starting: stop now, so the
    // microphone is not left running.
    if (stopRequestedDuringStart_) {
        stopRequestedDuringStart_ = false;
        flowLog(QStringLiteral("[STATE] stop arrived during start, stopping now"));
        stopRecordingAndTranscribe();
    }
}

QCoro::Task<double> AppViewModel::currentInputLevel() {
    if (!environment_.recorder->isRecording()) co_return 0.0;
    const double db = environment_.recorder->currentLevelDb();
    if (db >= 15.0) co_return 1.0;
    co_return (std::max(db, -40.0) + 40.0) / 55.0;
}

void AppViewModel::startPinnedEngineSwap(EngineType pinned, std::optional<QString> variant) {
    const bool ready = isPinnedModelReady(pinned, variant);
    const std::optional<EngineType> current =
        transcriptionEngine_ ? std::optional<EngineType>(transcriptionEngine_->engineType()) : std::nullopt;
    if (!ready) {
        flowLog(QStringLiteral("[PROFILE] Skip swap — pinned model not ready (engine=%1 variant=%2). Falling back to "
                               "current engine for this dictation.")
                    .arg(engineName(pinned), variant.value_or(QStringLiteral("default"))));
        return;
    }
    if (current == pinned) return;
    flowLog(QString::fromUtf8("[PROFILE] Swap transcription engine %1 → %2 (variant=%3)")
                .arg(current ? engineName(*current) : QStringLiteral("nil"), engineName(pinned),
                     variant.value_or(QStringLiteral("global"))));
    pendingSwapIsIdleReload = false;
    auto task = std::make_shared<PendingTask>();
    pendingEngineSwap = task;
    runSwap(task, pinned, std::move(variant));
}

QCoro::Task<> AppViewModel::runSwap(std::shared_ptr<PendingTask> task, EngineType pinned,
                                    std::optional<QString> variant) {
    QPointer<AppViewModel> self(this);
    std::exception_ptr failure;
    try {
        co_await initializeTranscriptionEngine(pinned, std::move(variant));
    } catch (...) {
        failure = std::current_exception();
    }
    task->finish(failure);
    Q_UNUSED(self);
}

void AppViewModel::startIdleReload() {
    pendingSwapIsIdleReload = true;
    setModelWarmingUp(true);
    auto task = std::make_shared<PendingTask>();
    pendingEngineSwap = task;
    runIdleReload(task);
}

QCoro::Task<> AppViewModel::runIdleReload(std::shared_ptr<PendingTask> task) {
    QPointer<AppViewModel> self(this);
    std::exception_ptr failure;
    try {
        co_await reloadTranscriptionStackIfIdleUnloaded();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && self->pendingEngineSwap == task) {
        self->pendingEngineSwap.reset();
        self->pendingSwapIsIdleReload = false;
        self->setModelWarmingUp(false);
    }
    task->finish(failure);
}

// ---- Stop, cancel, time-out ---------------------------------------------------

QCoro::Task<> AppViewModel::toggleRecording(DictationOverrides overrides) {
    if (state_ != AppState::recording && checkRecordingPermissions()) co_return;
    switch (state_.kind()) {
    case AppState::Kind::idle: co_await startRecording(overrides); break;
    case AppState::Kind::recording: co_await stopRecordingAndTranscribeAsync(); break;
    case AppState::Kind::transcribing:
    case AppState::Kind::previewing:
    case AppState::Kind::injecting:
        Console::printLine(QStringLiteral("[STATE] toggleRecording ignored: %1 in progress").arg(stateText(state_)));
        break;
    default: break;
    }
}

void AppViewModel::stopRecordingAndTranscribe() { stopRecordingAndTranscribeAsync(); }

QCoro::Task<> AppViewModel::stopRecordingAndTranscribeAsync() {
    if (state_ == AppState::idle && startInFlight_) {
        // The recorder has not finished starting: the stop waits for it.
        stopRequestedDuringStart_ = true;
        co_return;
    }
    if (state_ != AppState::recording || cancellingRecording_) {
        Console::printLine(QStringLiteral("[STATE] stopRecordingAndTranscribe ignored: state is %1, expected .recording")
                               .arg(stateText(state_)));
        flowLog(QStringLiteral("[STATE] stop ignored (state: %1), pipeline untouched").arg(stateText(state_)));
        co_return;
    }
    setState(AppState::transcribing);
    setProcessingStep(ProcessingStep::transcribing);
    auto run = std::make_shared<Run>();
    run->dictation = currentDictation_;
    processingTask_ = run;
    co_await performTranscriptionPipeline(run);
}

void AppViewModel::scheduleRecordingTimeout() {
    recordingDeadlineNs_ = boottimeNanoseconds() + qint64(7200) * 1'000'000'000;
    recordingTimeout_->start();
}

void AppViewModel::cancelRecordingTimeout() {
    if (recordingTimeout_) recordingTimeout_->stop();
    recordingDeadlineNs_ = 0;
}

void AppViewModel::cancelProcessing() {
    if (state_ != AppState::transcribing && state_ != AppState::injecting) return;
    Console::printLine(QStringLiteral("[STATE] cancelProcessing: cancelling in-flight task from ") + stateText(state_));
    if (processingTask_) {
        processingTask_->cancelled = true;
        processingTask_->stop.request_stop();
    }
    DebugLogger::shared().endSession(false);
    presenter().hideRecordingIndicator();
    play(QStringLiteral("Basso"));
    resetPerDictationState();
    clearPendingHistory();
    setState(AppState::idle);
}

QCoro::Task<> AppViewModel::cancelRecording() {
    if (state_ != AppState::recording) co_return;
    if (cancellingRecording_) co_return;
    QPointer<AppViewModel> self(this);
    cancellingRecording_ = true;
    levelMonitor_->stop();
    presenter().hideRecordingIndicator();
    cancelRecordingTimeout();
    appBeforeRecording.reset();
    // Until the recorder has stopped, neither a second cancel nor a stop
    // reaches it: the audio of this dictation is discarded.
    ++currentDictation_;
    QString path;
    bool stopped = true;
    try {
        path = co_await environment_.recorder->stopRecording();
    } catch (...) {
        stopped = false;
    }
    if (!self) co_return;
    cancellingRecording_ = false;
    if (stopped) {
        disposeOfRecording(path);
        play(QStringLiteral("Basso"));
    }
    resumeMediaInBackground();
    resetPerDictationState();
    clearPendingHistory();
    setState(AppState::idle);
}

QCoro::Task<> AppViewModel::repasteLastTranscription() {
    if (!canRepaste(state_, lastInjectedText)) {
        Console::printLine(QStringLiteral("[REPASTE] ignored: state=%1, hasText=%2")
                               .arg(stateText(state_), boolText(lastInjectedText.has_value())));
        co_return;
    }
    if (checkRecordingPermissions()) co_return;
    QPointer<AppViewModel> self(this);
    setState(AppState::injecting);
    setProcessingStep(ProcessingStep::injecting);
    const QString text = *lastInjectedText;
    flowLog(QStringLiteral("[REPASTE] Re-pasting last injected text (%1 chars)").arg(characterCount(text)));
    std::exception_ptr failure;
    try {
        co_await environment_.injector->inject(text, std::stop_token());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) {
        play(QStringLiteral("Morse"));
    } else {
        Console::printLine(QStringLiteral("[REPASTE] failed: ") + describe(failure));
        play(QStringLiteral("Basso"));
    }
    setState(AppState::idle);
}
