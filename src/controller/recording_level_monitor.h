#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

// Turns the microphone's momentary level into the calm, coarse level the
// recording indicators draw: polled about thirty times a second, tripled and
// capped at 1, smoothed (weight 0.4 on the new sample), quantised to steps of
// 0.05 and published only when the step changes. Main thread.
//
// The polling loop holds the monitor weakly: a loop whose monitor is gone,
// or that was stopped or replaced, never writes the level again. It ends by
// itself when its activity test turns false (the level then drops to 0). A
// provider call that fails counts as silence for that poll (the first failure
// of a loop is logged) and the loop goes on.
class RecordingLevelMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(double level READ level NOTIFY levelChanged)
public:
    using LevelProvider = std::function<QCoro::Task<double>()>;
    using ActivityTest = std::function<bool()>;

    explicit RecordingLevelMonitor(std::chrono::milliseconds pollInterval = std::chrono::milliseconds(33),
                                   QObject* parent = nullptr);
    ~RecordingLevelMonitor() override;

    double level() const { return level_; }
    std::chrono::milliseconds pollInterval() const { return pollInterval_; }
    bool isPolling() const { return loop_ != nullptr; }

    // Ends a running loop and starts a new one.
    void start(LevelProvider levelProvider, ActivityTest isActive);
    // Ends the loop and sets the level to 0 at once.
    void stop();

    // One smoothing step: the candidate level from a raw sample and the
    // previous smoothed value, and its quantised form.
    static double candidate(double raw, double smoothed);
    // The nearest multiple of 0.05, halves away from zero.
    static double quantise(double value);

signals:
    void levelChanged(double level);

private:
    struct Loop {
        bool cancelled = false;
    };
    QCoro::Task<> run(std::shared_ptr<Loop> loop, LevelProvider levelProvider, ActivityTest isActive);
    void setLevel(double level);

    double level_ = 0.0;
    std::chrono::milliseconds pollInterval_;
    std::shared_ptr<Loop> loop_;
};
