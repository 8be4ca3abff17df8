/*
 * Provides two clocks behind one interface: a steady one on real time, with QTimer behind its
 * timers, and a manual one whose time moves only in advance(). In both, schedule() returns a
 * handle that owns the timer, and destroying the handle cancels it, even from inside its own
 * callback.
 */
#include "ui/indicators/animation_clock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace {

class SteadyTimer final : public AnimationClock::Timer {
public:
    SteadyTimer(double seconds, bool repeating, std::function<void()> fire)
        : timer_(new QTimer()), fire_(std::move(fire)), alive_(std::make_shared<bool>(true)) {
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setSingleShot(!repeating);
        // Whole milliseconds: 0.0166 s becomes 17 ms, and a negative time becomes 0.
        timer_->setInterval(std::max(0, int(std::lround(seconds * 1000.0))));
        // The weak pointer expires with this handle, so after the callback it tells whether
        // firing_ may still be written.
        QObject::connect(timer_, &QTimer::timeout, [this, alive = std::weak_ptr<bool>(alive_)] {
            // The callback may destroy this handle: it runs from a copy, and
            // the timer object is then left to the event loop to delete.
            const std::function<void()> fire = fire_;
            firing_ = true;
            fire();
            if (!alive.expired()) firing_ = false;
        });
        timer_->start();
    }

    ~SteadyTimer() override {
        timer_->stop();
        QObject::disconnect(timer_, nullptr, nullptr, nullptr);
        // Never delete a timer while it delivers its own timeout.
        if (firing_)
            timer_->deleteLater();
        else
            delete timer_;
    }

private:
    QTimer* timer_;
    std::function<void()> fire_;
    std::shared_ptr<bool> alive_;
    bool firing_ = false;
};

class SteadyClock final : public AnimationClock {
public:
    SteadyClock() { elapsed_.start(); }

    double now() const override { return double(elapsed_.nsecsElapsed()) / 1e9; }

    std::unique_ptr<Timer> schedule(double seconds, bool repeating, std::function<void()> fire) override {
        return std::make_unique<SteadyTimer>(seconds, repeating, std::move(fire));
    }

private:
    QElapsedTimer elapsed_;  // monotonic where the system has such a clock (always on Linux)
};

}  // namespace

AnimationClock& AnimationClock::steady() {
    // Made at the first call and not deleted, so the reference stays valid until the process ends.
    static SteadyClock* clock = new SteadyClock();
    return *clock;
}

// ---------------------------------------------------------------------------

struct ManualAnimationClock::State {
    struct Entry {
        double due;
        double interval;
        bool repeating;
        std::function<void()> fire;
    };
    double now = 0;
    // Ids start at 1, which leaves 0 free to mean "none found" in advance().
    quint64 nextId = 1;
    std::map<quint64, Entry> entries;
};

namespace {

class ManualTimer final : public AnimationClock::Timer {
public:
    ManualTimer(std::weak_ptr<void> state, std::function<void()> cancel)
        : state_(std::move(state)), cancel_(std::move(cancel)) {}
    ~ManualTimer() override {
        // cancel_ holds a plain pointer to the state, so it may run only while the clock still
        // exists.
        if (!state_.expired()) cancel_();
    }

private:
    std::weak_ptr<void> state_;
    std::function<void()> cancel_;
};

}  // namespace

ManualAnimationClock::ManualAnimationClock(double start) : state_(std::make_shared<State>()) { state_->now = start; }

ManualAnimationClock::~ManualAnimationClock() = default;

double ManualAnimationClock::now() const { return state_->now; }

std::unique_ptr<AnimationClock::Timer> ManualAnimationClock::schedule(double seconds, bool repeating,
                                                                      std::function<void()> fire) {
    const quint64 id = state_->nextId++;
    // The lower bound keeps a repeating timer of 0 seconds from being due again at the same
    // moment, which would trap advance() in its loop.
    const double interval = std::max(seconds, 1e-6);
    state_->entries.emplace(id, State::Entry{state_->now + interval, interval, repeating, std::move(fire)});
    State* raw = state_.get();
    return std::make_unique<ManualTimer>(std::weak_ptr<void>(state_), [raw, id] { raw->entries.erase(id); });
}

// Fires due timers in order of time, each seeing now() at its own due time. From 0, advance(1.2)
// fires a repeating 0.5 timer at 0.5 and 1.0, leaves it due at 1.5 and ends at 1.2. A negative
// step counts as 0.
void ManualAnimationClock::advance(double seconds) {
    const double target = state_->now + std::max(0.0, seconds);
    // A small tolerance, so that ten steps of 0.1 reach a timer due after 1.0.
    const double horizon = target + 1e-9;
    for (;;) {
        quint64 nextId = 0;
        double nextDue = std::numeric_limits<double>::infinity();
        for (const auto& [id, entry] : state_->entries) {
            // The strict comparison lets the lower id win a tie, so timers due together fire in
            // the order they were scheduled.
            if (entry.due < nextDue) {
                nextDue = entry.due;
                nextId = id;
            }
        }
        if (nextId == 0 || nextDue > horizon) break;
        state_->now = std::max(state_->now, nextDue);
        auto it = state_->entries.find(nextId);
        // The callback is copied and the entry updated before the call, because the callback may
        // cancel this timer or schedule others. For the same reason the search starts anew on each
        // round.
        std::function<void()> fire = it->second.fire;
        if (it->second.repeating)
            it->second.due += it->second.interval;
        else
            state_->entries.erase(it);
        fire();
    }
    state_->now = target;
}

// A one-shot timer that has fired no longer counts, even while its handle is kept.
int ManualAnimationClock::activeTimerCount() const { return int(state_->entries.size()); }
