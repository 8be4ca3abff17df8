#pragma once

// The timing of the indicators' animations, on the seconds of an
// AnimationClock. Values are computed from the time they are asked for, so a
// frame drawn at any moment shows exactly where an animation stands.

enum class AnimationCurve {
    linear,
    easeIn,     // cubic Bézier (0.42, 0) (1, 1)
    easeOut,    // cubic Bézier (0, 0) (0.58, 1)
    easeInOut,  // cubic Bézier (0.42, 0) (0.58, 1)
};

// The eased progress for a linear progress from 0 to 1 (clamped).
double easedProgress(AnimationCurve curve, double progress);

// A value that moves to a new target over a duration, from wherever it is
// shown at the moment the move begins (an interrupted move continues without
// a jump).
class AnimatedValue {
public:
    explicit AnimatedValue(double value = 0.0);

    double value(double now) const;
    double target() const { return to_; }
    bool isAnimating(double now) const;

    // Moves to `target` over `duration` seconds along `curve`, starting now.
    // A duration of 0 or less is a jump.
    void animate(double target, double now, double duration, AnimationCurve curve);
    // Sets the value at once, ending any move.
    void jump(double value);

private:
    double from_;
    double to_;
    double start_ = 0.0;
    double duration_ = 0.0;
    AnimationCurve curve_ = AnimationCurve::linear;
};

// An animation repeated for ever from the moment it starts: each pass runs
// from `from` to `to` over `duration` seconds along `curve`; a reversing one
// runs back on every other pass, one that does not restarts from `from`.
class RepeatingAnimation {
public:
    RepeatingAnimation() = default;
    RepeatingAnimation(double from, double to, double duration, AnimationCurve curve, bool reverses);

    // Starts (or restarts) the first pass at `now`.
    void start(double now);
    // Back to `from`, not running.
    void stop();
    bool isRunning() const { return running_; }

    // `from` until started.
    double value(double now) const;

private:
    double from_ = 0.0;
    double to_ = 0.0;
    double duration_ = 1.0;
    AnimationCurve curve_ = AnimationCurve::linear;
    bool reverses_ = false;
    bool running_ = false;
    double start_ = 0.0;
};
