#pragma once

#include <functional>
#include <memory>

// The time source of the indicator views: a monotonic clock in seconds and
// the timers their animations and blinks run on. Everything here belongs to
// the main thread.
//
// A view asks the clock for a timer only while it is on screen and drops the
// handle when it goes, so no timer is left running while the indicators are
// hidden (the handle's destructor cancels the timer).
class AnimationClock {
public:
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    virtual ~AnimationClock() = default;

    // Seconds on a monotonic clock: never goes back and ignores changes of
    // the wall clock.
    virtual double now() const = 0;

    // Calls `fire` once `seconds` from now, or every `seconds` when
    // `repeating`, until the returned handle is destroyed. `fire` may destroy
    // the handle (and so cancel the timer) from inside.
    virtual std::unique_ptr<Timer> schedule(double seconds, bool repeating, std::function<void()> fire) = 0;

    // The program's clock: a steady clock read through QElapsedTimer and
    // precise Qt timers on the main thread.
    static AnimationClock& steady();
};

// A clock that moves only when told to: the views' tests, the contact
// sheets and the benchmark drive the indicators through it frame by frame.
class ManualAnimationClock : public AnimationClock {
public:
    explicit ManualAnimationClock(double start = 1000.0);
    ~ManualAnimationClock() override;

    double now() const override;
    std::unique_ptr<Timer> schedule(double seconds, bool repeating, std::function<void()> fire) override;

    // Moves time forward by `seconds`, firing every timer that falls due on
    // the way in the order of its due time, each at its own due time (a
    // repeating timer as often as it falls due). Timers scheduled by a firing
    // timer take part when they fall due within the step.
    void advance(double seconds);
    // Timers scheduled and not yet cancelled (one-shot timers count until they fire).
    int activeTimerCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};
