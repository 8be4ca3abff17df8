/*
 * Computes where an animation stands at a given time, with no timer of its own: callers pass in
 * now, in seconds, and use the same time base for starting and reading. Both value classes turn
 * elapsed time into a linear progress and shape it with easedProgress().
 */
#include "ui/indicators/animation.h"

#include <algorithm>
#include <cmath>

namespace {

// y(x) of the cubic Bézier from (0, 0) to (1, 1) with control points
// (x1, y1) and (x2, y2): x(t) is solved by Newton steps, with bisection as
// the fall-back.
double bezier(double x1, double y1, double x2, double y2, double x) {
    // The term of the start point is left out, as it is 0. For a = 0.42, b = 0.58 and t = 0.5 the
    // sum is 0.1575 + 0.2175 + 0.125 = 0.5.
    const auto coordinate = [](double a, double b, double t) {
        const double u = 1.0 - t;
        return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
    };
    const auto slope = [](double a, double b, double t) {
        const double u = 1.0 - t;
        return 3 * u * u * a + 6 * u * t * (b - a) + 3 * t * t * (1.0 - b);
    };
    double t = x;
    for (int i = 0; i < 8; ++i) {
        const double error = coordinate(x1, x2, t) - x;
        if (std::abs(error) < 1e-7) return coordinate(y1, y2, t);
        const double d = slope(x1, x2, t);
        // A nearly flat x(t) would make the Newton step huge, so bisection takes over.
        if (std::abs(d) < 1e-6) break;
        t = std::clamp(t - error / d, 0.0, 1.0);
    }
    double low = 0.0;
    double high = 1.0;
    t = x;
    // Halving works because x(t) does not fall between 0 and 1 when x1 and x2 lie in that range.
    for (int i = 0; i < 40; ++i) {
        const double value = coordinate(x1, x2, t);
        if (std::abs(value - x) < 1e-7) break;
        if (value < x)
            low = t;
        else
            high = t;
        t = (low + high) / 2.0;
    }
    return coordinate(y1, y2, t);
}

}  // namespace

double easedProgress(AnimationCurve curve, double progress) {
    const double x = std::clamp(progress, 0.0, 1.0);
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    switch (curve) {
    case AnimationCurve::linear:
        return x;
    case AnimationCurve::easeIn:
        return bezier(0.42, 0.0, 1.0, 1.0, x);
    case AnimationCurve::easeOut:
        return bezier(0.0, 0.0, 0.58, 1.0, x);
    case AnimationCurve::easeInOut:
        return bezier(0.42, 0.0, 0.58, 1.0, x);
    }
    return x;
}

// ---------------------------------------------------------------------------

AnimatedValue::AnimatedValue(double value) : from_(value), to_(value) {}

double AnimatedValue::value(double now) const {
    if (duration_ <= 0.0 || now >= start_ + duration_) return to_;
    if (now <= start_) return from_;
    // From 0 to 10, linear, started at 2 for 4 seconds: at 3 the progress is 0.25 and the value
    // 2.5.
    return from_ + (to_ - from_) * easedProgress(curve_, (now - start_) / duration_);
}

bool AnimatedValue::isAnimating(double now) const { return duration_ > 0.0 && now < start_ + duration_; }

void AnimatedValue::animate(double target, double now, double duration, AnimationCurve curve) {
    if (duration <= 0.0) {
        jump(target);
        return;
    }
    // Must come first: value() still needs the old move's target, start, duration and curve.
    from_ = value(now);
    to_ = target;
    start_ = now;
    duration_ = duration;
    curve_ = curve;
}

void AnimatedValue::jump(double value) {
    from_ = value;
    to_ = value;
    duration_ = 0.0;
}

// ---------------------------------------------------------------------------

RepeatingAnimation::RepeatingAnimation(double from, double to, double duration, AnimationCurve curve, bool reverses)
    : from_(from), to_(to), duration_(duration > 0 ? duration : 1.0), curve_(curve), reverses_(reverses) {}

void RepeatingAnimation::start(double now) {
    running_ = true;
    start_ = now;
}

void RepeatingAnimation::stop() { running_ = false; }

double RepeatingAnimation::value(double now) const {
    if (!running_ || now <= start_) return from_;
    const double passes = (now - start_) / duration_;
    const double pass = std::floor(passes);
    double progress = passes - pass;
    // With a duration of 2, 2.5 seconds after the start is pass 1 at progress 0.25, which a
    // reversing animation turns into 0.75.
    if (reverses_ && std::fmod(pass, 2.0) >= 1.0) progress = 1.0 - progress;
    return from_ + (to_ - from_) * easedProgress(curve_, progress);
}
