// Onboarding's try-it demo, its level meter and the paste self-test. They use
// the dictation's recorder, engine and paster beside the pipeline, never its
// state: no state or step change, no log session, no history, no paste of
// the demo's text.

#include "audio/audio_recorder.h"
#include "controller/app_view_model_p.h"
#include "core/l10n.h"
#include "system/injection/text_injector.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>

using namespace controller_detail;

namespace {

QString demoText(const char* key) { return L10n::string(QString::fromLatin1(key)); }

// The meter's raw value for a level in dBFS: 0 at -40 dB and below, tripled
// (full scale from about -21.7 dB).
double meterRaw(double db) {
    const double scaled = db < 15.0 ? (std::max(db, -40.0) + 40.0) / 55.0 : 1.0;
    return scaled * 3.0;
}

}  // namespace

void AppViewModel::setOnboardingDemoLevel(double level) {
    if (onboardingDemoLevel_ == level) return;
    onboardingDemoLevel_ = level;
    emit onboardingDemoChanged();
}

QCoro::Task<> AppViewModel::startOnboardingDemoRecording() {
    QPointer<AppViewModel> self(this);
    onboardingDemoTranscript_.reset();
    onboardingDemoError_.reset();
    emit onboardingDemoChanged();
    onboardingDemoStarting_ = true;
    onboardingDemoStopWhileStarting_ = false;

    const bool granted = co_await requestMicrophoneAccessIfNeeded();
    if (!self) co_return;
    if (!granted) {
        onboardingDemoStarting_ = false;
        onboardingDemoError_ = demoText("onboarding.demo.microphone_denied");
        emit onboardingDemoChanged();
        co_return;
    }
    const std::optional<QString> device = defaults().stringForKey(QStringLiteral("preferredInputDeviceUID"));
    const std::shared_ptr<DictationRecorder> recorder = environment_.recorder;
    std::optional<QString> failure;
    try {
        QCoro::Task<HALInputCapture::StartInfo> start = recorder->startRecording(device);
        co_await start;
    } catch (const std::exception& error) {
        failure = describeFailure(error);
    }
    if (!self) co_return;
    onboardingDemoStarting_ = false;
    if (failure) {
        onboardingDemoError_ = *failure;
        emit onboardingDemoChanged();
        co_return;
    }
    if (onboardingDemoStopWhileStarting_) {
        // The button came up while the recorder was starting: that stop
        // already told the user to hold longer; the microphone must not be
        // left recording until some later stop.
        onboardingDemoStopWhileStarting_ = false;
        try {
            QCoro::Task<QString> stop = recorder->stopRecording();
            const QString file = co_await stop;
            if (self) disposeOfRecording(file);
        } catch (const std::exception&) {
        }
        co_return;
    }
    onboardingDemoRecording_ = true;
    emit onboardingDemoChanged();
    startOnboardingDemoLevelMeter();
}

void AppViewModel::startOnboardingDemoLevelMeter() {
    if (onboardingDemoLevelTask_) onboardingDemoLevelTask_->cancelled = true;
    onboardingDemoLevelTask_ = std::make_shared<DemoLevelLoop>();
    runDemoLevelMeter(onboardingDemoLevelTask_);
}

QCoro::Task<> AppViewModel::runDemoLevelMeter(std::shared_ptr<DemoLevelLoop> loop) {
    QPointer<AppViewModel> self(this);
    const std::shared_ptr<DictationRecorder> recorder = environment_.recorder;
    while (!loop->cancelled && self && self->onboardingDemoRecording_) {
        const double db = recorder->isRecording() ? double(recorder->currentLevelDb()) : -120.0;
        const double raw = meterRaw(db);
        self->setOnboardingDemoLevel(std::min(1.0, raw) * 0.4 + self->onboardingDemoLevel_ * 0.6);
        co_await QCoro::sleepFor(std::chrono::milliseconds(33));
        // A cancelled wait ends the loop at once, level as it stands.
        if (loop->cancelled) co_return;
    }
    if (self && !loop->cancelled) self->setOnboardingDemoLevel(0.0);
}

QCoro::Task<> AppViewModel::stopOnboardingDemoRecording() {
    QPointer<AppViewModel> self(this);
    if (onboardingDemoLevelTask_) onboardingDemoLevelTask_->cancelled = true;
    onboardingDemoLevelTask_.reset();
    setOnboardingDemoLevel(0.0);

    if (!onboardingDemoRecording_) {
        if (onboardingDemoStarting_) onboardingDemoStopWhileStarting_ = true;
        onboardingDemoError_ = demoText("onboarding.demo.hold_longer");
        emit onboardingDemoChanged();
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
        onboardingDemoRecording_ = false;
        emit onboardingDemoChanged();

        if (!transcriptionEngine_) {
            QCoro::Task<> initialise = initializeTranscriptionEngine();
            try {
                co_await initialise;
            } catch (...) {
                // The missing engine is what the user is told below.
            }
            if (!self) co_return;
        }
        const std::shared_ptr<TranscriptionEngine> engine = transcriptionEngine_;
        if (!engine) {
            failure = demoText("onboarding.demo.model_not_ready");
        } else {
            QCoro::Task<TranscriptionResult> work = engine->transcribe(file);
            const TranscriptionResult result = co_await work;
            const QString text = result.text.trimmed();
            if (text.isEmpty()) failure = demoText("onboarding.demo.no_speech");
            else transcript = text;
        }
    } catch (const AudioRecorder::RecorderError& error) {
        failure = error.kind() == AudioRecorder::RecorderError::Kind::notRecording
                      ? demoText("onboarding.demo.hold_longer")
                      : error.errorDescription();
    } catch (const TranscriptionErrorException& error) {
        failure = error.error().kind() == TranscriptionError::Kind::emptyAudio ? demoText("onboarding.demo.no_speech")
                                                                                : error.error().errorDescription();
    } catch (...) {
        failure = describeFailure(std::current_exception(), kUnknownFailure);
    }
    if (!self) co_return;
    disposeOfRecording(file);
    onboardingDemoRecording_ = false;
    if (transcript) onboardingDemoTranscript_ = transcript;
    if (failure) onboardingDemoError_ = failure;
    emit onboardingDemoChanged();
}

QCoro::Task<int> AppViewModel::injectOnboardingTestText(QString text) {
    const std::shared_ptr<DictationInjector> injector = environment_.injector;
    try {
        QCoro::Task<> paste = injector->inject(std::move(text), std::stop_token());
        co_await paste;
    } catch (const TextInjector::InjectionError& error) {
        co_return error.kind() == TextInjector::InjectionError::accessibilityNotGranted ? 1 : 2;
    } catch (...) {
        co_return 2;
    }
    co_return 0;
}
