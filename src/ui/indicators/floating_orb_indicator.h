#pragma once

#include "ui/indicators/indicator_view.h"

// The floating orb: a grey glass-like sphere that bobs slowly (6 points up
// and back, ease-in-out 3 s each way, from coming on screen), swells and
// glows red with the level, with the elapsed time ("%d:%02d") beneath. No
// card: it draws straight on what lies behind.
class FloatingOrbIndicator : public RecordingIndicatorView {
    Q_OBJECT
public:
    struct Appearance {
        double glowOpacity;    // L
        double shadowOpacity;  // min(0.8, L)
        double sphereScale;    // 1 + 0.15 L
    };
    static Appearance appearance(double level);
    static constexpr double kLevelAnimation = 0.12;

    FloatingOrbIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap, double orbSize,
                         AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);

    double orbSize() const { return orbSize_; }
    QSizeF contentSize() const override;
    double shownLevel(double now) const { return shownLevel_.value(now); }
    // The sphere group's vertical offset: 0 down to -6 (up) and back.
    double floatOffset(double now) const { return floatOffset_.value(now); }

protected:
    void appeared(double now) override;
    void disappeared() override;
    void audioLevelChanged(double previous, double now) override;
    void elapsedSecondsChanged() override;
    QMarginsF designOverflow() const override;
    void paintRecording(QPainter& painter, double now) override;
    bool isMoving(double now) const override;

private:
    double orbSize_;
    AnimatedValue shownLevel_;
    RepeatingAnimation floatOffset_;
    QString label_;
    QSizeF labelSize_;
};

// The floating orb's processing twin: the same grey sphere with an orange
// glow that breathes (0 to 1, ease-in-out 1.2 s each way) while the orb
// bobs, above the step text, which stays still.
class FloatingOrbProcessingIndicator : public ProcessingIndicatorView {
    Q_OBJECT
public:
    struct Appearance {
        double glowOpacity;    // 0.5 + 0.4 g
        double shadowOpacity;  // 0.4 + 0.3 g
    };
    static Appearance appearance(double glowPulse);

    explicit FloatingOrbProcessingIndicator(double orbSize, AnimationClock& clock = AnimationClock::steady(),
                                            QWidget* parent = nullptr);

    double orbSize() const { return orbSize_; }
    QSizeF contentSize() const override;
    QMarginsF overflowMargins() const override;
    double floatOffset(double now) const { return floatOffset_.value(now); }
    double glowPulse(double now) const { return glowPulse_.value(now); }

protected:
    void appeared(double now) override;
    void disappeared() override;
    bool isMoving(double now) const override;
    void paintContent(QPainter& painter, double now) override;

private:
    double orbSize_;
    RepeatingAnimation floatOffset_;
    RepeatingAnimation glowPulse_{0.0, 1.0, 1.2, AnimationCurve::easeInOut, true};
};
