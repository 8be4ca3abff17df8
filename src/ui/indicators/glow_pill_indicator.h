#pragma once

#include "ui/indicators/indicator_view.h"

// The glow pill: a near-black pill holding a small red dot, the elapsed time
// ("%d:%02d") and a dim "REC" tag, with a red border and a red glow round the
// pill that brighten and spread with the level.
class GlowPillIndicator : public RecordingIndicatorView {
    Q_OBJECT
public:
    // Everything that follows the level L (unchanged, not clamped).
    struct Appearance {
        double dotGlowRadius;       // 2 + 4 L
        double borderOpacity;       // 0.3 + 0.5 L
        double innerGlowOpacity;    // 0.25 + 0.25 L
        double innerGlowRadius;     // 5 + 15 L
        double outerGlowOpacity;    // 0.6 of the inner glow's
        double outerGlowRadius;     // 1.5 times the inner glow's
    };
    static Appearance appearance(double level);
    static constexpr double kLevelAnimation = 0.12;

    GlowPillIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                      AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);

    QSizeF contentSize() const override;
    double shownLevel(double now) const { return shownLevel_.value(now); }

protected:
    void audioLevelChanged(double previous, double now) override;
    void elapsedSecondsChanged() override;
    QMarginsF designOverflow() const override;
    void paintRecording(QPainter& painter, double now) override;
    bool isMoving(double now) const override;

private:
    AnimatedValue shownLevel_;
    QString label_;
    QSizeF labelSize_;
    QString tag_;
    QSizeF tagSize_;
};

// The glow pill's processing twin: a dark pill with a small orange spinner
// and the step text, whose orange border and glow breathe (glowPulse 0 to 1,
// ease-in-out 1.2 s there and back).
class GlowPillProcessingIndicator : public ProcessingIndicatorView {
    Q_OBJECT
public:
    struct Appearance {
        double borderOpacity;     // 0.4 + 0.4 g
        double innerGlowOpacity;  // 0.2 + 0.15 g
        double innerGlowRadius;   // 8 + 8 g
        double outerGlowOpacity;  // 0.12 + 0.1 g
        double outerGlowRadius;   // 14 + 10 g
    };
    static Appearance appearance(double glowPulse);

    explicit GlowPillProcessingIndicator(AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);

    QSizeF contentSize() const override;
    QMarginsF overflowMargins() const override;
    double glowPulse(double now) const { return glowPulse_.value(now); }

protected:
    void appeared(double now) override;
    void disappeared() override;
    bool isMoving(double now) const override;
    void paintContent(QPainter& painter, double now) override;

private:
    RepeatingAnimation glowPulse_{0.0, 1.0, 1.2, AnimationCurve::easeInOut, true};
    RepeatingAnimation spinner_{0.0, 1.0, 1.0, AnimationCurve::linear, false};
};

// An indeterminate progress spinner: twelve spokes round the centre of `box`
// whose brightness runs round once per turn of `turn` (0 to 1).
void paintIndicatorSpinner(QPainter& painter, const QRectF& box, const QColor& colour, double turn);
