#pragma once

#include "ui/indicators/indicator_view.h"

#include <array>
#include <optional>
#include <vector>

// One ring of a ripple: its scale (of the container's size) and opacity.
struct RippleRing {
    AnimatedValue scale{0.3};
    AnimatedValue opacity{0.0};
};

// A ring start waiting on the clock; `ran` once it has run.
struct DelayedRingStart {
    std::unique_ptr<AnimationClock::Timer> timer;
    bool ran = false;
};

// The ring pulse: a red dot that swells with the voice and, each time the
// voice starts a new burst (the level rises above 0.05, at most once per
// throttle interval), three thin white rings that spread out from it one
// after another and fade. The elapsed time ("%d:%02d") stands beneath.
//
// Onsets: only a change of "level > 0.05" to true counts (not the level the
// view is shown with), at least `pulseThrottleInterval` seconds after the
// previous ripple on the monotonic clock; the first always fires. A ripple
// restarts ring 1 at once and rings 2 and 3 0.3 s and 0.6 s later (their
// pending starts are cancelled by the next ripple and when the view goes off
// screen); each ring jumps to scale 0.3 at its start opacity (0.8, 0.6, 0.4)
// and grows to 1.5 while fading out over 1.5 s, easing out.
class RingPulseIndicator : public RecordingIndicatorView {
    Q_OBJECT
public:
    struct DotAppearance {
        double scale;         // 1 + 0.5 L
        double shadowRadius;  // 5 + 5 L
    };
    static DotAppearance dotAppearance(double level);
    static constexpr double kOnsetThreshold = 0.05;

    RingPulseIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap, double containerSize,
                       double pulseThrottleInterval, AnimationClock& clock = AnimationClock::steady(),
                       QWidget* parent = nullptr);
    ~RingPulseIndicator() override;

    double containerSize() const { return containerSize_; }
    double pulseThrottleInterval() const { return pulseThrottleInterval_; }
    QSizeF contentSize() const override;

    double ringScale(int ring, double now) const { return rings_[std::size_t(ring)].scale.value(now); }
    double ringOpacity(int ring, double now) const { return rings_[std::size_t(ring)].opacity.value(now); }
    // Ripples fired so far, and the delayed ring starts still waiting.
    int rippleCount() const { return rippleCount_; }
    int pendingRingStarts() const;

protected:
    void disappeared() override;
    void audioLevelChanged(double previous, double now) override;
    void elapsedSecondsChanged() override;
    QMarginsF designOverflow() const override;
    void paintRecording(QPainter& painter, double now) override;
    bool isMoving(double now) const override;

private:
    void fireRipple(double now);
    void startRing(int ring, double now);

    double containerSize_;
    double pulseThrottleInterval_;
    std::array<RippleRing, 3> rings_;
    std::optional<double> lastPulseTime_;  // none: the distant past
    // Heap-held so that a job can mark itself run while the list changes.
    std::vector<std::unique_ptr<DelayedRingStart>> pendingWorkItems_;
    int rippleCount_ = 0;
    QString label_;
    QSizeF labelSize_;
};

// The ring pulse's processing twin: an orange dot from which three orange
// rings ripple out every 2 s (the first at once on coming on screen), over
// the step text. The same rings as the recording view, each growing over
// 1.8 s; the repeating timer stops when the twin goes off screen (a ripple's
// delayed ring starts already scheduled then still run once).
class RingPulseProcessingIndicator : public ProcessingIndicatorView {
    Q_OBJECT
public:
    static constexpr double kRippleInterval = 2.0;

    explicit RingPulseProcessingIndicator(double containerSize, AnimationClock& clock = AnimationClock::steady(),
                                          QWidget* parent = nullptr);
    ~RingPulseProcessingIndicator() override;

    double containerSize() const { return containerSize_; }
    QSizeF contentSize() const override;
    QMarginsF overflowMargins() const override;
    double ringScale(int ring, double now) const { return rings_[std::size_t(ring)].scale.value(now); }
    double ringOpacity(int ring, double now) const { return rings_[std::size_t(ring)].opacity.value(now); }
    int rippleCount() const { return rippleCount_; }
    bool hasPulseTimer() const { return pulseTimer_ != nullptr; }

protected:
    void appeared(double now) override;
    void disappeared() override;
    bool isMoving(double now) const override;
    void paintContent(QPainter& painter, double now) override;

private:
    void emitRipple();

    double containerSize_;
    std::array<RippleRing, 3> rings_;
    std::unique_ptr<AnimationClock::Timer> pulseTimer_;
    std::vector<std::unique_ptr<DelayedRingStart>> delayedSteps_;
    int rippleCount_ = 0;
};
