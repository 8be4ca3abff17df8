#pragma once

#include "ui/indicators/indicator_view.h"

// The pulse badge: a dark badge with rounded ends holding a red recording dot
// that swells, brightens its halo and widens its glow with the level, and the
// elapsed time ("%d:%02d"). The default style.
class PulseBadgeIndicator : public RecordingIndicatorView {
    Q_OBJECT
public:
    // The dot's 10-point circles at level L (used unchanged, not clamped).
    struct Appearance {
        double haloOpacity;   // 0.3 L
        double haloDiameter;  // 10 (1 + 2.5 L)
        double coreDiameter;  // 10 (1 + 1.2 L)
        double glowRadius;    // 2 + 5 L
    };
    static Appearance appearance(double level);
    // Level changes reach the dot over this time, easing out.
    static constexpr double kLevelAnimation = 0.08;

    PulseBadgeIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                        AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);

    QSizeF contentSize() const override;
    // The level the dot shows at `now` (it follows audioLevel()).
    double shownLevel(double now) const { return shownLevel_.value(now); }

protected:
    void audioLevelChanged(double previous, double now) override;
    void elapsedSecondsChanged() override;
    void paintRecording(QPainter& painter, double now) override;
    bool isMoving(double now) const override;

private:
    void layoutLabel();

    AnimatedValue shownLevel_;
    QString label_;
    QSizeF labelSize_;
};

// The pulse badge's processing twin: an orange dot with a breathing halo
// (scaled 2 to 3 times, ease-in-out 1 s there and back) beside the step text,
// in a dark pill with an orange border.
class PulseBadgeProcessingIndicator : public ProcessingIndicatorView {
    Q_OBJECT
public:
    explicit PulseBadgeProcessingIndicator(AnimationClock& clock = AnimationClock::steady(),
                                           QWidget* parent = nullptr);

    QSizeF contentSize() const override;
    // 1.0 at rest, 1.5 at the peak; the halo is scaled by twice this.
    double pulseScale(double now) const { return pulseScale_.value(now); }

protected:
    void appeared(double now) override;
    void disappeared() override;
    bool isMoving(double now) const override;
    void paintContent(QPainter& painter, double now) override;

private:
    RepeatingAnimation pulseScale_{1.0, 1.5, 1.0, AnimationCurve::easeInOut, true};
};
