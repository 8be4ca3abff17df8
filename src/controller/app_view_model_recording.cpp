// The dictation commands: the start (which opens the Dictation), the stop
// (which hands it to the pipeline), the cancellations and the time-out, the
// re-paste, and the paste commands of the preview and the history.

#include "controller/app_view_model.h"
#include "audio/audio_input_device_store.h"
#include "audio/audio_recorder.h"
#include "controller/app_view_model_p.h"
#include "controller/downloads_in_progress.h"
#include "controller/dictation_pipeline.h"
#include "controller/engine_lifecycle.h"
#include "controller/recording_level_monitor.h"
#include "core/console.h"
#include "core/l10n.h"
#include "platform/privacy_settings.h"
#include "profiles/browser_url_detector.h"
#include "profiles/dictation_selection.h"
#include "settings/engine_settings_manager.h"
#include "system/injection/text_injector.h"
#include "platform/settings_keys.h"

#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>

using namespace controller_detail;

namespace {

void flowLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().log(message, source);
}

QString stateText(const AppState& state) { return state.description(); }

QString overrideText(const std::optional<bool>& flag) { return flag ? boolText(*flag) : QStringLiteral("usual"); }

}  // namespace

TalvoError AppViewModel::microphoneTrouble() const {
    return environment_.soundServerReachable() ? TalvoError(TalvoError::microphoneAccessDenied)
                                               : TalvoError(TalvoError::soundServerUnavailable);
}

bool AppViewModel::checkRecordingPermissions() {
    const bool microphone = environment_.microphoneAuthorized();
    const bool accessibility = environment_.accessibilityTrusted();
    if (microphone && accessibility) return false;
    QStringList quoted;
    for (const QString& name : missingPermissions(microphone, accessibility)) quoted << QLatin1Char('"') + name + QLatin1Char('"');
    Console::printLine(QStringLiteral("[STATE] Recording blocked: missing permissions [") + quoted.join(QStringLiteral(", ")) +
                       QLatin1Char(']'));
    play(QStringLiteral("Basso"));
    // What is missing is told where the user looks, until it is back: for a
    // user who finished onboarding the missing microphone is the sound
    // server's trouble (none runs, or it has no microphone), in its own
    // words; onboarding's set-up card is for a user who has not finished it.
    const bool onboarded = defaults().value(SettingsKeys::hasCompletedOnboarding);
    if (!microphone && onboarded) {
        // Where the user looks too, with the way out: the tray alone is
        // not looked at while the key is held.
        const TalvoError trouble = microphoneTrouble();
        publishNotice(DictationNotice::refusedForError(trouble), trouble);
        return true;
    }
    setError(TalvoError(microphone ? TalvoError::accessibilityPermissionDenied : TalvoError::microphoneAccessDenied));
    presenter().showPermissionsNeeded(this);
    return true;
}

void AppViewModel::recordingInterrupted(HALInputCapture::Interruption why) {
    using Interruption = HALInputCapture::Interruption;
    TalvoError::Kind reason = TalvoError::Kind::audioRecordingFailed;
    QString line;
    switch (why) {
    case Interruption::diskFull:
        reason = TalvoError::Kind::insufficientDiskSpace;
        line = QStringLiteral("disk full");
        break;
    case Interruption::fileWriteFailed:
        reason = TalvoError::Kind::audioRecordingFailed;
        line = QStringLiteral("recording file refused the audio");
        break;
    case Interruption::soundServerLost:
        reason = TalvoError::Kind::soundServerUnavailable;
        line = QStringLiteral("sound server gone");
        break;
    case Interruption::inputLost:
        reason = TalvoError::Kind::microphoneAccessDenied;
        line = QStringLiteral("no microphone left");
        break;
    }
    const std::shared_ptr<Dictation> dictation = current_;
    const bool recording = dictation && !cancellingRecording_ && !dictation->isCancelled() &&
                           (state() == AppState::recording || dictation->starting);
    // A stop already under way hands on what there is; the user is told
    // all the same that it is less than they said.
    if (!recording && !(dictation && dictationUnderWay(state()))) return;
    flowLog(QStringLiteral("[CAPTURE] recording cut short (%1)%2")
                .arg(line, recording ? QStringLiteral(", stopping now") : QString()));
    // Told where the user looks (the indicator's notice) as well as in the tray.
    reportDictationFailure(TalvoError::recordingCutShort(reason));
    // What was recorded until then is transcribed and pasted as usual.
    if (recording) stopRecordingAndTranscribe();
}

void AppViewModel::resetPerDictationState() {
    DictationProfileSelection::shared().setProfilesEnabledForCurrentDictation(true);
    DictationToneSelection::shared().setSelectedToneId(std::nullopt);
    setActiveProfile(std::nullopt);
}

// ---- The life of a dictation -------------------------------------------------

bool AppViewModel::isStale(const std::shared_ptr<Dictation>& dictation) const {
    return isStaleDictation(dictation, current_);
}

bool AppViewModel::isSuperseded(const std::shared_ptr<Dictation>& dictation) const {
    return current_ && current_ != dictation;
}

std::shared_ptr<Dictation> AppViewModel::openDictation(const DictationOverrides& overrides) {
    auto dictation = std::make_shared<Dictation>(++dictationCount_, overrides);
    dictation->logSession = DebugLogger::shared().startSession();
    current_ = dictation;
    return dictation;
}

void AppViewModel::endDictation(const std::shared_ptr<Dictation>& dictation, bool success) {
    // Only the session this dictation opened: a later one is not its to end.
    DebugLogger::shared().endSession(success, dictation->logSession);
    dictation->media.release();
}

void AppViewModel::forgetDictation(const std::shared_ptr<Dictation>& dictation) {
    if (current_ == dictation) current_.reset();
}

// ---- Start -------------------------------------------------------------------

std::optional<QString> AppViewModel::startRefusal() {
    if (checkRecordingPermissions()) return QStringLiteral("permissions");
    if (state().kind() == AppState::Kind::downloadingModel) {
        Console::printLine(QStringLiteral("[STATE] startRecording blocked: transcription model still downloading"));
        play(QStringLiteral("Basso"));
        downloadHUDFlashStamp_ = QDateTime::currentDateTime();
        emit downloadHUDFlashStampChanged();
        return QStringLiteral("downloadingModel");
    }
    if (state() == AppState::needsModelDownload) {
        // Nothing said now could be transcribed: the chosen engine's model
        // is not here (the user put its download off, or it failed).
        const RequiredModel model = requiredModel();
        Console::printLine(
            QStringLiteral("[STATE] startRecording blocked: state is %1, expected .idle").arg(stateText(state())));
        play(QStringLiteral("Basso"));
        const DictationNotice notice = DictationNotice::refusedForMissingModel(model.name);
        emit startRefused(notice.message, notice.recovery);
        publishNotice(notice, std::nullopt);
        return QStringLiteral("needsModelDownload");
    }
    if (state() == AppState::needsLanguage && downloads_->languageGap()) {
        // Nothing said now could be transcribed: the user is told why and
        // what to do instead of recording it.
        Console::printLine(QStringLiteral("[STATE] startRecording blocked: no engine serves the language ") +
                           downloads_->languageGap()->languageCode);
        play(QStringLiteral("Basso"));
        emit startRefused(downloads_->languageGap()->text(), downloads_->languageGap()->recovery());
        // And where the user looks, as any refused start.
        publishNotice(DictationNotice::refusedForLanguage(downloads_->languageGap()->text(), downloads_->languageGap()->recovery()),
                      std::nullopt);
        return QStringLiteral("needsLanguage");
    }
    const bool starting = current_ && current_->starting;
    if (state() != AppState::idle || starting) {
        Console::printLine(
            QStringLiteral("[STATE] startRecording blocked: state is %1, expected .idle").arg(stateText(state())));
        // The previous dictation is still being made or processed: what the
        // user says now is not recorded, so they are told at once.
        if (starting || (dictationUnderWay(state()) && state() != AppState::recording)) refuseStartWhileBusy();
        return QStringLiteral("state: %1").arg(stateText(state()));
    }
    return std::nullopt;
}

void AppViewModel::refuseStartWhileBusy() {
    play(QStringLiteral("Basso"));
    const bool starting = current_ && current_->starting;
    const QString shown = starting ? AppState(AppState::recording).localizedTitle() : state().localizedTitle();
    emit startRefused(L10n::string(QStringLiteral("error.start_refused_busy %@"), {shown}),
                      L10n::string(QStringLiteral("error.recovery.start_refused_busy")));
    // Told where the user looks: the indicator, over the earlier dictation,
    // which goes on untouched.
    publishNotice(DictationNotice::refusedWhileBusy(shown), std::nullopt);
}

QCoro::Task<> AppViewModel::startRecording(DictationOverrides overrides) {
    QPointer<AppViewModel> self(this);
    const QString entered = QStringLiteral(">>> startRecording ENTER (state: %1)").arg(stateText(state()));
    if (const std::optional<QString> refusal = startRefusal()) {
        // A refused start opens no session: the lines go to the flow log as
        // they are, while an earlier dictation may still be logging its own.
        flowLog(entered);
        flowLog(QStringLiteral("<<< startRecording BLOCKED (%1)").arg(*refusal));
        co_return;
    }

    // A new dictation: whatever an earlier one still runs is no longer current.
    const std::shared_ptr<Dictation> dictation = openDictation(overrides);
    dictation->starting = true;
    flowLog(entered);
    resetPerDictationState();
    if (!overrides.isEmpty()) {
        flowLog(QStringLiteral("[SHORTCUT] advanced shortcut: translation=%1 correction=%2 review=%3")
                    .arg(overrideText(overrides.translation), overrideText(overrides.correction),
                         overrideText(overrides.review)));
    }

    // The start failed: the dictation ends here, in idle.
    const auto startFailed = [this, dictation](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const AudioRecorder::RecorderError& e) {
            if (e.kind() == AudioRecorder::RecorderError::Kind::permissionDenied) {
                setError(TalvoError(TalvoError::microphoneAccessDenied));
                flowLog(QStringLiteral("<<< startRecording ERROR: permission denied"));
            } else {
                setError(TalvoError(TalvoError::audioRecordingFailed));
                flowLog(QStringLiteral("<<< startRecording ERROR: ") + e.errorDescription());
            }
        } catch (...) {
            setError(TalvoError(TalvoError::audioRecordingFailed));
            flowLog(QStringLiteral("<<< startRecording ERROR: ") +
                    describeFailure(std::current_exception(), kUnknownFailure));
        }
        // Nothing is being recorded: the user hears it as well as sees it.
        play(QStringLiteral("Basso"));
        endDictation(dictation, false);
        forgetDictation(dictation);
    };

    std::exception_ptr failure;
    try {
        co_await environment_.recorder->requestMicrophonePermission();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || isStale(dictation)) co_return;
    if (failure) {
        startFailed(failure);
        co_return;
    }

    // The target application. Without one of its own, this dictation has none.
    const std::optional<RunningApplication> frontmost = co_await environment_.desktop->askFrontmostApplication();
    if (!self || isStale(dictation)) co_return;
    flowLog(QStringLiteral("[FOCUS] Capturing frontmost app: %1 (bundle: %2, pid: %3)")
                .arg(applicationName(frontmost, QStringLiteral("nil")),
                     frontmost && frontmost->bundleIdentifier ? *frontmost->bundleIdentifier : QStringLiteral("nil"))
                .arg(frontmost ? frontmost->processIdentifier : 0));
    if (frontmost && sameBundle(frontmost->bundleIdentifier, environment_.desktop->ownBundleIdentifier())) {
        if (lastExternalFrontApp_) {
            dictation->appBeforeRecording = lastExternalFrontApp_;
            flowLog(QStringLiteral("[FOCUS] Murmela is frontmost, using lastExternalFrontApp: ") +
                    applicationName(lastExternalFrontApp_, QStringLiteral("nil")));
        } else {
            flowLog(QStringLiteral("[FOCUS] No external app to save"));
        }
    } else {
        dictation->appBeforeRecording = frontmost;
        flowLog(QStringLiteral("[FOCUS] Saved appBeforeRecording: ") + applicationName(frontmost, QStringLiteral("nil")));
    }
    dictation->recordingScreen = QGuiApplication::primaryScreen();
    const std::optional<QString> bundleID =
        dictation->appBeforeRecording ? dictation->appBeforeRecording->bundleIdentifier : std::nullopt;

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
                engine_->startPinnedEngineSwap(*rule.transcriptionEngineOverride, rule.transcriptionModelOverride);
        }
    }

    play(QStringLiteral("Pop"));
    dictation->recordingStartTime = QDateTime::currentDateTime();

    // The foundation model this dictation's correction will use warms beside
    // the recording; nobody waits for it.
    if (resolveRewriteEngine(bundleID) == RewriteEngineChoice::appleIntelligence &&
        environment_.foundationModelAvailable() && environment_.prewarmFoundationModel)
        environment_.prewarmFoundationModel(QStringLiteral("recording_start"), true, effectiveTranscriptionContext(),
                                            targetLanguage());

    // The engine that idleness dropped is loaded again beside the recording.
    if (!engine_->pendingEngineSwap() && !engine_->transcriptionEngine()) engine_->startIdleReload();
    // So is the local model, when this dictation's profile will need it.
    engine_->preloadRewriteModelIfNeeded(bundleID);

    const std::optional<QString> preferredDevice = defaults().stringForKey(SettingsKeys::preferredInputDeviceUID);
    std::optional<HALInputCapture::StartInfo> info;
    try {
        info = co_await environment_.recorder->startRecording(preferredDevice);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // Superseded while the recorder started: this microphone is not ours to
    // keep running.
    if (isStale(dictation)) co_return;
    dictation->starting = false;
    if (failure) {
        startFailed(failure);
        co_return;
    }
    if (inputDeviceStore_ && info) inputDeviceStore_->updateFallbackNotice(*info);
    if (info) dictation->microphoneName = boundMicrophoneName(*info);

    setState(AppState::recording);
    flowLog(QStringLiteral("<<< startRecording SUCCESS (state: .recording)"));
    dictation->media.pause(dictation->number(), environment_.pauseMedia, environment_.resumeMedia);
    levelMonitor_->start([self]() -> QCoro::Task<double> {
        if (!self) co_return 0.0;
        QCoro::Task<double> reading = self->currentInputLevel();
        const double level = co_await reading;
        co_return level;
    },
                         [self] { return self && self->state() == AppState::recording; });
    presenter().showRecordingIndicator(this);
    scheduleRecordingTimeout();
    if (bundleID) refineActiveProfileWithBrowserURL(*bundleID, dictation->recordingStartTime);

    // The key went up while the recorder was starting: stop now, so the
    // microphone is not left running.
    if (dictation->stopRequestedDuringStart) {
        dictation->stopRequestedDuringStart = false;
        flowLog(QStringLiteral("[STATE] stop arrived during start, stopping now"));
        stopRecordingAndTranscribe();
    }
}

QCoro::Task<double> AppViewModel::currentInputLevel() {
    if (!environment_.recorder->isRecording()) co_return 0.0;
    const double db = environment_.recorder->currentLevelDb();
    if (current_ && (!current_->loudestLevelDb || db > *current_->loudestLevelDb)) current_->loudestLevelDb = db;
    if (db >= 15.0) co_return 1.0;
    co_return (std::max(db, -40.0) + 40.0) / 55.0;
}

std::optional<QString> AppViewModel::boundMicrophoneName(const HALInputCapture::StartInfo& info) const {
    if (info.boundDeviceName && !info.boundDeviceName->trimmed().isEmpty()) return info.boundDeviceName->trimmed();
    if (!inputDeviceStore_ || !info.boundDeviceUID) return std::nullopt;
    for (const AudioInputDevice& device : inputDeviceStore_->devices())
        if (device.uid == *info.boundDeviceUID && !device.name.trimmed().isEmpty()) return device.name.trimmed();
    return std::nullopt;
}

void AppViewModel::refineActiveProfileWithBrowserURL(const QString& bundleID, std::optional<QDateTime> session) {
    AppRulesEngine& rules = AppRulesEngine::shared();
    if (!rules.isEnabled() || !DictationProfileSelection::shared().profilesEnabledForCurrentDictation()) return;
    if (!BrowserURLDetector::isBrowser(bundleID)) return;
    // No address is read for a browser without a site profile.
    const bool siteProfile = std::any_of(rules.rules().begin(), rules.rules().end(), [&bundleID](const AppRewriteRule& rule) {
        return rule.enabled && rule.bundleID == bundleID && rule.hasSitePattern();
    });
    if (!siteProfile) return;
    if (current_) current_->pageAddressRequested = true;
    applyBrowserAddress(bundleID, std::move(session), current_);
}

QCoro::Task<> AppViewModel::applyBrowserAddress(QString bundleID, std::optional<QDateTime> session,
                                                std::weak_ptr<Dictation> dictation) {
    QPointer<AppViewModel> self(this);
    const auto read = environment_.readBrowserAddress;
    QCoro::Task<std::optional<QUrl>> reading = read(bundleID);
    const std::optional<QUrl> url = co_await reading;
    if (!self) co_return;
    const std::shared_ptr<Dictation> current = dictation.lock();
    // The dictation keeps what was read for its correction step, also when
    // the answer comes after the stop.
    if (current) {
        current->pageAddress = url;
        current->pageAddressRead.set();
    }
    if (!url) co_return;
    // The profile shown changes only for the dictation that asked, while it still records.
    if (state() != AppState::recording || !current || current != current_ || current->recordingStartTime != session)
        co_return;
    const std::optional<AppRulesEngine::Resolution> resolution = AppRulesEngine::shared().resolve(bundleID, url);
    if (!resolution || !resolution->matchingRule) co_return;
    setActiveProfile(resolution->matchingRule);
    flowLog(QString::fromUtf8("[PROFILE] Async URL match: %1 host=%2 → green dot ON")
                .arg(resolution->matchingRule->displayName, url->host().isEmpty() ? QStringLiteral("?") : url->host()));
}

// ---- Stop, cancel, time-out ---------------------------------------------------

QCoro::Task<> AppViewModel::toggleRecording(DictationOverrides overrides) {
    if (state() != AppState::recording && checkRecordingPermissions()) co_return;
    switch (state().kind()) {
    case AppState::Kind::idle:
    case AppState::Kind::needsLanguage:
    case AppState::Kind::needsModelDownload:
    case AppState::Kind::downloadingModel: co_await startRecording(overrides); break;
    case AppState::Kind::recording: co_await stopRecordingAndTranscribeAsync(); break;
    case AppState::Kind::transcribing:
    case AppState::Kind::previewing:
    case AppState::Kind::injecting:
        Console::printLine(QStringLiteral("[STATE] toggleRecording ignored: %1 in progress").arg(stateText(state())));
        // A toggle meant to start: what the user says now is not recorded.
        refuseStartWhileBusy();
        break;
    default: break;
    }
}

void AppViewModel::stopRecordingAndTranscribe() { stopRecordingAndTranscribeAsync(); }

QCoro::Task<> AppViewModel::stopRecordingAndTranscribeAsync() {
    if (state() == AppState::idle && current_ && current_->starting) {
        // The recorder has not finished starting: the stop waits for it.
        current_->stopRequestedDuringStart = true;
        co_return;
    }
    if (state() != AppState::recording || cancellingRecording_ || !current_) {
        Console::printLine(QStringLiteral("[STATE] stopRecordingAndTranscribe ignored: state is %1, expected .recording")
                               .arg(stateText(state())));
        flowLog(QStringLiteral("[STATE] stop ignored (state: %1), pipeline untouched").arg(stateText(state())));
        co_return;
    }
    setState(AppState::transcribing);
    setProcessingStep(ProcessingStep::transcribing);
    const std::shared_ptr<Dictation> dictation = current_;
    co_await pipeline_->run(dictation);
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
    if (state() != AppState::transcribing && state() != AppState::injecting) return;
    Console::printLine(QStringLiteral("[STATE] cancelProcessing: cancelling in-flight task from ") + stateText(state()));
    // The dictation ends here: its session, its media pause; what its
    // pipeline still does later finds it cancelled.
    if (const std::shared_ptr<Dictation> dictation = current_) {
        dictation->cancel();
        endDictation(dictation, false);
        forgetDictation(dictation);
    }
    presenter().hideRecordingIndicator();
    play(QStringLiteral("Basso"));
    resetPerDictationState();
    setState(AppState::idle);
}

QCoro::Task<> AppViewModel::cancelRecording() {
    if (state() != AppState::recording || !current_) co_return;
    if (cancellingRecording_) co_return;
    QPointer<AppViewModel> self(this);
    const std::shared_ptr<Dictation> dictation = current_;
    cancellingRecording_ = true;
    levelMonitor_->stop();
    presenter().hideRecordingIndicator();
    cancelRecordingTimeout();
    // Until the recorder has stopped, neither a second cancel nor a stop
    // reaches it: the audio of this dictation is discarded.
    dictation->cancel();
    QString path;
    bool stopped = true;
    try {
        path = co_await environment_.recorder->stopRecording();
    } catch (...) {
        stopped = false;
    }
    if (!self) co_return;
    cancellingRecording_ = false;
    if (inputDeviceStore_) inputDeviceStore_->clearRunningDevice();
    if (stopped) {
        controller_detail::disposeOfRecording(path);
        play(QStringLiteral("Basso"));
    }
    endDictation(dictation, false);
    resetPerDictationState();
    forgetDictation(dictation);
    setState(AppState::idle);
}

QCoro::Task<> AppViewModel::repasteLastTranscription() {
    if (!canRepaste(state(), lastInjectedText_)) {
        Console::printLine(QStringLiteral("[REPASTE] ignored: state=%1, hasText=%2")
                               .arg(stateText(state()), boolText(lastInjectedText_.has_value())));
        co_return;
    }
    if (checkRecordingPermissions()) co_return;
    QPointer<AppViewModel> self(this);
    setState(AppState::injecting);
    setProcessingStep(ProcessingStep::injecting);
    const QString text = *lastInjectedText_;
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
        Console::printLine(QStringLiteral("[REPASTE] failed: ") + describeFailure(failure, kUnknownFailure));
        play(QStringLiteral("Basso"));
    }
    setState(AppState::idle);
}

// ---- Pastes outside the pipeline ----------------------------------------------

QCoro::Task<bool> AppViewModel::injectText(std::shared_ptr<Dictation> dictation, QString text, bool normalizeNumbers) {
    // The paste is the dictation under way, so that a cancel reaches it.
    if (!current_) current_ = dictation;
    const bool pasted = co_await pipeline_->inject(std::move(dictation), std::move(text), normalizeNumbers);
    co_return pasted;
}

QCoro::Task<bool> AppViewModel::injectText(QString text, bool normalizeNumbers) {
    // The dictation in the preview, or a paste of its own.
    std::shared_ptr<Dictation> dictation = current_ ? current_ : std::make_shared<Dictation>();
    const bool pasted = co_await injectText(std::move(dictation), std::move(text), normalizeNumbers);
    co_return pasted;
}

QCoro::Task<bool> AppViewModel::injectFromHistory(QString text) {
    // A paste of its own: no overrides, no pending history, the target the
    // history window knows.
    auto dictation = std::make_shared<Dictation>();
    const std::optional<RunningApplication> target = lastExternalFrontApp_ ? lastExternalFrontApp_ : appBeforeHistoryOpen_;
    if (target) {
        dictation->appBeforeRecording = target;
        appBeforeHistoryOpen_.reset();
    }
    const bool pasted = co_await injectText(std::move(dictation), std::move(text), false);
    co_return pasted;
}

