#pragma once

#include "engines/transcription_engine.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class DictationRecorder;

// Onboarding's try-it demo and its level meter: it records with the
// dictation's recorder and transcribes with its engine, but never pastes,
// changes the controller's state or keeps history. Owned by the controller,
// which publishes what it shows (AppViewModel::onboardingDemoChanged).
class OnboardingDemo {
public:
    // What the demo asks of the controller.
    class Host {
    public:
        virtual ~Host() = default;
        // The object whose lifetime bounds the demo's awaits.
        virtual QObject* lifetime() = 0;
        virtual std::shared_ptr<DictationRecorder> recorder() const = 0;
        virtual QCoro::Task<bool> requestMicrophoneAccessIfNeeded() = 0;
        virtual std::shared_ptr<TranscriptionEngine> transcriptionEngine() const = 0;
        virtual QCoro::Task<> initializeTranscriptionEngine() = 0;
        virtual void disposeOfRecording(const QString& path) const = 0;
        // Any of the four fields below changed.
        virtual void demoChanged() = 0;
    };

    explicit OnboardingDemo(Host& host);
    ~OnboardingDemo();

    bool recording() const { return recording_; }
    // The smoothed input level, 0 ... 1.
    double level() const { return level_; }
    const std::optional<QString>& transcript() const { return transcript_; }
    const std::optional<QString>& error() const { return error_; }

    QCoro::Task<> startRecording();
    QCoro::Task<> stopRecording();
    // Forgets the transcript and the error.
    void clearResult();
    void startLevelMeter();

private:
    struct LevelLoop {
        bool cancelled = false;
    };
    QCoro::Task<> runLevelMeter(std::shared_ptr<LevelLoop> loop);
    void setLevel(double level);

    Host& host_;
    bool recording_ = false;
    double level_ = 0.0;
    std::optional<QString> transcript_;
    std::optional<QString> error_;
    std::shared_ptr<LevelLoop> levelTask_;
    // A start is waiting for the permission or the recorder; a stop that
    // came meanwhile asks it to stop the microphone when it is up.
    bool starting_ = false;
    bool stopWhileStarting_ = false;
};
