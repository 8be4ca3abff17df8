#pragma once

#include "ui/indicators/indicator_view.h"

// The sound ring: a dark disc with a faint ring round its edge, a white arc
// on it from the top, clockwise, whose length follows the level, and the
// elapsed time ("%d:%02d") in the middle.
class SoundRingIndicator : public RecordingIndicatorView {
    Q_OBJECT
public:
    // The arc's share of the full circle at level L: 0.1 + 0.9 L (before the
    // round caps), so a stub of 36 degrees stays in silence.
    static double arcFraction(double level);
    static constexpr double kLevelAnimation = 0.1;

    SoundRingIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap, double ringSize,
                       double lineWidth, AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);

    double ringSize() const { return ringSize_; }
    double lineWidth() const { return lineWidth_; }
    QSizeF contentSize() const override { return QSizeF(ringSize_, ringSize_); }
    // The arc's share at `now` (it follows audioLevel()).
    double shownArcFraction(double now) const { return shownArc_.value(now); }

protected:
    void audioLevelChanged(double previous, double now) override;
    void elapsedSecondsChanged() override;
    QMarginsF designOverflow() const override;
    void paintRecording(QPainter& painter, double now) override;
    bool isMoving(double now) const override;

private:
    double ringSize_;
    double lineWidth_;
    AnimatedValue shownArc_;
    QString label_;
};

// The sound ring's processing twin: the same disc and track with an orange
// arc of 30 % of the circle turning clockwise once every 1.5 s round a
// pulsing orange waveform symbol. It shows no step text.
class SoundRingProcessingIndicator : public ProcessingIndicatorView {
    Q_OBJECT
public:
    SoundRingProcessingIndicator(double ringSize, double lineWidth, AnimationClock& clock = AnimationClock::steady(),
                                 QWidget* parent = nullptr);

    bool showsStepText() const override { return false; }
    double ringSize() const { return ringSize_; }
    double lineWidth() const { return lineWidth_; }
    QSizeF contentSize() const override { return QSizeF(ringSize_, ringSize_); }
    QMarginsF overflowMargins() const override;
    // Degrees, 0 to 360.
    double rotation(double now) const { return rotation_.value(now); }
    // The waveform's pulse: its opacity, 1 down to 0.35 and back every 1.2 s.
    double symbolOpacity(double now) const { return symbolPulse_.value(now); }

protected:
    void appeared(double now) override;
    void disappeared() override;
    bool isMoving(double now) const override;
    void paintContent(QPainter& painter, double now) override;

private:
    double ringSize_;
    double lineWidth_;
    RepeatingAnimation rotation_{0.0, 360.0, 1.5, AnimationCurve::linear, false};
    RepeatingAnimation symbolPulse_{1.0, 0.35, 0.6, AnimationCurve::easeInOut, true};
};
