#pragma once

#include "engines/transcription_engine.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class DictationRecorder;
class EngineLifecycle;
struct ControllerEnvironment;

// Onboarding's try-it demo and its level meter: it records with the
// dictation's recorder and transcribes with its engine, but never pastes,
// changes the controller's state or keeps history. Owned by the controller
// (AppViewModel::demo()), which repeats changed() as its onboardingDemoChanged.
class OnboardingDemo : public QObject {
    Q_OBJECT
public:
    // The recorder of `environment` and the engine of `engine`, which must
    // outlive the demo.
    OnboardingDemo(const ControllerEnvironment& environment, EngineLifecycle& engine);
    ~OnboardingDemo() override;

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

signals:
    // Any of the four fields above changed.
    void changed();

private:
    struct LevelLoop {
        bool cancelled = false;
    };
    QCoro::Task<> runLevelMeter(std::shared_ptr<LevelLoop> loop);
    void setLevel(double level);

    const ControllerEnvironment& environment_;
    EngineLifecycle& engine_;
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
