/*
 * Polls a level provider in a coroutine and publishes a smoothed, stepped level. Each start gives
 * its coroutine a Loop of its own, shared with the monitor; stopping, restarting or destroying the
 * monitor sets the flag in it, and the coroutine looks at that flag after each wait.
 */
#include "controller/recording_level_monitor.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <exception>

#include <qcoro/qcorotimer.h>

RecordingLevelMonitor::RecordingLevelMonitor(std::chrono::milliseconds pollInterval, QObject* parent)
    : QObject(parent), pollInterval_(pollInterval) {}

RecordingLevelMonitor::~RecordingLevelMonitor() {
    if (loop_) loop_->cancelled = true;
}

double RecordingLevelMonitor::candidate(double raw, double smoothed) {
    // With raw 0.2 and smoothed 0.5 the target is 0.6 and the result 0.24 + 0.30 = 0.54, which
    // quantise turns into 0.55.
    const double target = std::min(1.0, raw * 3.0);
    return target * 0.4 + smoothed * 0.6;
}

double RecordingLevelMonitor::quantise(double value) {
    // std::round rounds half away from zero; the small offset absorbs the
    // binary error of values such as 0.65 / 0.05. Dividing the step count by
    // 20 gives the double nearest to the step (0.15, not 0.15000000000000002).
    return std::round(value / 0.05 + (value >= 0 ? 1e-9 : -1e-9)) / 20.0;
}

void RecordingLevelMonitor::start(LevelProvider levelProvider, ActivityTest isActive) {
    if (loop_) loop_->cancelled = true;
    // A new object rather than a cleared flag: the old coroutine still holds its own Loop and must
    // go on seeing it cancelled.
    loop_ = std::make_shared<Loop>();
    run(loop_, std::move(levelProvider), std::move(isActive));
}

void RecordingLevelMonitor::stop() {
    if (loop_) loop_->cancelled = true;
    loop_.reset();
    setLevel(0.0);
}

void RecordingLevelMonitor::setLevel(double level) {
    if (level_ == level) return;
    level_ = level;
    emit levelChanged(level_);
}

QCoro::Task<> RecordingLevelMonitor::run(std::shared_ptr<Loop> loop, LevelProvider levelProvider,
                                         ActivityTest isActive) {
    QPointer<RecordingLevelMonitor> self(this);
    const std::chrono::milliseconds interval = pollInterval_;
    double smoothed = 0.0;
    double published = 0.0;
    bool warned = false;
    // The flag is tested first, so a cancelled loop no longer calls the activity test.
    while (!loop->cancelled && isActive()) {
        double raw = 0.0;
        try {
            QCoro::Task<double> reading = levelProvider();
            raw = co_await reading;
        } catch (const std::exception& error) {
            // A level that cannot be read shows as silence; the loop goes on.
            if (!warned) qWarning("Recording level: the input level could not be read: %s", error.what());
            warned = true;
        } catch (...) {
            if (!warned) qWarning("Recording level: the input level could not be read");
            warned = true;
        }
        // The monitor may have been stopped or destroyed during the wait, so both are checked
        // before a member is touched.
        if (loop->cancelled || !self) break;
        const double next = candidate(raw, smoothed);
        const double q = quantise(next);
        // Half a step: a move of one step passes, while rounding noise between equal steps does
        // not.
        if (std::abs(q - published) >= 0.025) {
            self->setLevel(q);
            published = q;
        }
        QCoro::Task<> pause = QCoro::sleepFor(interval);
        co_await pause;
        if (!self) co_return;
        // The unrounded value is carried on, so small rises add up: a steady raw 0.02 gives 0.024,
        // shown as 0, then 0.0384, shown as 0.05.
        smoothed = next;
    }
    if (!loop->cancelled && self) {
        self->setLevel(0.0);
        // A slot of levelChanged may have started another loop just now; that one must stay.
        if (self->loop_ == loop) self->loop_.reset();
    }
}
