#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

// Where a long piece of work reports how far it has come: a fraction of the
// whole, 0 ... 1. Options structures carry one beside their values, and it is
// no part of their value: two reports always compare equal, so options that
// differ only in where they report are the same options.
//
// A report never goes back: fractions below the highest one given are
// dropped, values outside 0 ... 1 are clamped and NaN is ignored. It is
// called on the thread of the work; async::reportOnThisThread() makes one
// that hands each fraction to the thread that asked for it. Copies share the
// highest fraction seen.
class ProgressReport {
public:
    ProgressReport() = default;
    explicit ProgressReport(std::function<void(double)> receiver)
        : state_(receiver ? std::make_shared<State>(State{std::move(receiver), -1.0}) : nullptr) {}

    explicit operator bool() const { return state_ != nullptr; }

    void operator()(double fraction) const {
        if (!state_ || std::isnan(fraction)) return;
        fraction = std::clamp(fraction, 0.0, 1.0);
        if (fraction <= state_->highest) return;
        state_->highest = fraction;
        state_->receiver(fraction);
    }

    bool operator==(const ProgressReport&) const { return true; }

private:
    struct State {
        std::function<void(double)> receiver;
        double highest;
    };
    std::shared_ptr<State> state_;
};
