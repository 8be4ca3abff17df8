// Onboarding's try-it demo and its level meter. It uses the dictation's
// recorder and engine beside the pipeline, never its state: no state or step
// change, no log session, no history, no paste of the demo's text.

#include "controller/onboarding_demo.h"
#include "platform/settings_keys.h"

#include "audio/audio_recorder.h"
#include "controller/app_view_model_p.h"
#include "controller/controller_environment.h"
#include "controller/engine_lifecycle.h"
#include "controller/dictation_services.h"
#include "core/l10n.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>

using namespace controller_detail;

namespace {

// The meter's raw value for a level in dBFS: 0 at -40 dB and below, tripled
// (full scale from about -21.7 dB).
double meterRaw(double db) {
    const double scaled = db < 15.0 ? (std::max(db, -40.0) + 40.0) / 55.0 : 1.0;
    return scaled * 3.0;
}

}  // namespace

OnboardingDemo::OnboardingDemo(const ControllerEnvironment& environment, EngineLifecycle& engine)
    : environment_(environment), engine_(engine) {}

OnboardingDemo::~OnboardingDemo() {
    if (levelTask_) levelTask_->cancelled = true;
}

void OnboardingDemo::setLevel(double level) {
    if (level_ == level) return;
    level_ = level;
    emit changed();
}

QCoro::Task<> OnboardingDemo::startRecording() {
    QPointer<OnboardingDemo> self(this);
    transcript_.reset();
    error_.reset();
    emit changed();
    if (starting_) {
        // Pressed again while the recorder is still starting for the press
        // before: that start serves this press, and the stop it was to make
        // once up is forgotten. A second start of the recorder would leave
        // one of the two recording with nobody to stop it.
        stopWhileStarting_ = false;
        co_return;
    }
    starting_ = true;
    stopWhileStarting_ = false;

    const bool granted = environment_.microphoneAuthorized();
    if (!self) co_return;
    if (!granted) {
        starting_ = false;
        error_ = L10n::string("onboarding.demo.microphone_denied");
        emit changed();
        co_return;
    }
    const std::optional<QString> device = defaults().stringForKey(SettingsKeys::preferredInputDeviceUID);
    const std::shared_ptr<DictationRecorder> recorder = environment_.recorder;
    std::optional<QString> failure;
    try {
        QCoro::Task<HALInputCapture::StartInfo> start = recorder->startRecording(device);
        co_await start;
    } catch (const AudioRecorder::RecorderError& error) {
        failure = error.errorDescription();
    } catch (const std::exception& error) {
        failure = describeFailure(error);
    }
    if (!self) co_return;
    starting_ = false;
    if (failure) {
        error_ = *failure;
        emit changed();
        co_return;
    }
    if (stopWhileStarting_) {
        // The button came up while the recorder was starting: that stop
        // already told the user to hold longer; the microphone must not be
        // left recording until some later stop.
        stopWhileStarting_ = false;
        try {
            QCoro::Task<QString> stop = recorder->stopRecording();
            const QString file = co_await stop;
            if (self) disposeOfRecording(file);
        } catch (const std::exception&) {
        }
        co_return;
    }
    recording_ = true;
    emit changed();
    startLevelMeter();
}

void OnboardingDemo::clearResult() {
    if (!transcript_ && !error_) return;
    transcript_.reset();
    error_.reset();
    emit changed();
}

void OnboardingDemo::startLevelMeter() {
    if (levelTask_) levelTask_->cancelled = true;
    levelTask_ = std::make_shared<LevelLoop>();
    runLevelMeter(levelTask_);
}

QCoro::Task<> OnboardingDemo::runLevelMeter(std::shared_ptr<LevelLoop> loop) {
    QPointer<OnboardingDemo> self(this);
    const std::shared_ptr<DictationRecorder> recorder = environment_.recorder;
    while (!loop->cancelled && self && recording_) {
        const double db = recorder->isRecording() ? double(recorder->currentLevelDb()) : -120.0;
        const double raw = meterRaw(db);
        setLevel(std::min(1.0, raw) * 0.4 + level_ * 0.6);
        co_await QCoro::sleepFor(std::chrono::milliseconds(33));
        // A cancelled wait ends the loop at once, level as it stands.
        if (loop->cancelled) co_return;
    }
    if (self && !loop->cancelled) setLevel(0.0);
}

QCoro::Task<> OnboardingDemo::stopRecording() {
    QPointer<OnboardingDemo> self(this);
    if (levelTask_) levelTask_->cancelled = true;
    levelTask_.reset();
    setLevel(0.0);

    if (!recording_) {
        if (starting_) stopWhileStarting_ = true;
        error_ = L10n::string("onboarding.demo.hold_longer");
        emit changed();
        co_return;
    }

    std::optional<QString> transcript;
    std::optional<QString> failure;
    // The demo's recording is the demo's alone: it goes once it is transcribed.
    QString file;
    try {
        const std::shared_ptr<DictationRecorder> recorder = environment_.recorder;
        QCoro::Task<QString> stop = recorder->stopRecording();
        file = co_await stop;
        if (!self) co_return;
        recording_ = false;
        emit changed();

        if (!engine_.transcriptionEngine()) {
            QCoro::Task<> initialise = engine_.initializeTranscriptionEngine();
            try {
                co_await initialise;
            } catch (...) {
                // The missing engine is what the user is told below.
            }
            if (!self) co_return;
        }
        const std::shared_ptr<TranscriptionEngine> engine = engine_.transcriptionEngine();
        if (!engine) {
            failure = L10n::string("onboarding.demo.model_not_ready");
        } else {
            QCoro::Task<TranscriptionResult> work = engine->transcribe(file);
            const TranscriptionResult result = co_await work;
            const QString text = result.text.trimmed();
            if (text.isEmpty()) failure = L10n::string("onboarding.demo.no_speech");
            else transcript = text;
        }
    } catch (const AudioRecorder::RecorderError& error) {
        failure = error.kind() == AudioRecorder::RecorderError::Kind::notRecording
                      ? L10n::string("onboarding.demo.hold_longer")
                      : error.errorDescription();
    } catch (const TranscriptionErrorException& error) {
        failure = error.error().kind() == TranscriptionError::Kind::emptyAudio ? L10n::string("onboarding.demo.no_speech")
                                                                                : error.error().errorDescription();
    } catch (...) {
        failure = describeFailure(std::current_exception(), kUnknownFailure);
    }
    if (!self) co_return;
    disposeOfRecording(file);
    recording_ = false;
    if (transcript) transcript_ = transcript;
    if (failure) error_ = failure;
    emit changed();
}
