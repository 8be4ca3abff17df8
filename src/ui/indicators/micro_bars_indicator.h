#pragma once

#include "ui/indicators/indicator_view.h"

#include <QList>

// The micro bars: a dark badge with rounded ends holding a five-bar level
// meter (the middle bar tallest) and the elapsed time ("%d:%02d").
class MicroBarsIndicator : public RecordingIndicatorView {
    Q_OBJECT
public:
    // Bar i is 4 + 16 L m_i high (L unchanged, not clamped).
    static QList<double> barHeights(double level, const QList<double>& barMultipliers);
    // The meter's bars share a bottom line: the five stand bottom-aligned and
    // the group sits centred in the 20-high meter frame, so the line is at
    // 10 + tallest / 2 from the frame's top.
    static double barsBottom(const QList<double>& heights);
    static constexpr double kLevelAnimation = 0.08;

    // `barMultipliers` must hold at least five entries (the first five are drawn).
    MicroBarsIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                       QList<double> barMultipliers, AnimationClock& clock = AnimationClock::steady(),
                       QWidget* parent = nullptr);

    const QList<double>& barMultipliers() const { return barMultipliers_; }
    QSizeF contentSize() const override;
    double shownLevel(double now) const { return shownLevel_.value(now); }

protected:
    void audioLevelChanged(double previous, double now) override;
    void elapsedSecondsChanged() override;
    void paintRecording(QPainter& painter, double now) override;
    bool isMoving(double now) const override;

private:
    QList<double> barMultipliers_;
    AnimatedValue shownLevel_;
    QString label_;
    QSizeF labelSize_;
};

// The micro bars' processing twin: five orange bars moving as a sine wave
// (bar i is 4 + 8 m_i (sin(0.8 i + phase) + 1) high, phase running 0 to 2π
// linearly every 1.5 s) beside the step text.
class MicroBarsProcessingIndicator : public ProcessingIndicatorView {
    Q_OBJECT
public:
    static QList<double> barHeights(double phase, const QList<double>& barMultipliers);

    explicit MicroBarsProcessingIndicator(QList<double> barMultipliers,
                                          AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);

    const QList<double>& barMultipliers() const { return barMultipliers_; }
    QSizeF contentSize() const override;
    double phase(double now) const { return phase_.value(now); }

protected:
    void appeared(double now) override;
    void disappeared() override;
    bool isMoving(double now) const override;
    void paintContent(QPainter& painter, double now) override;

private:
    QList<double> barMultipliers_;
    RepeatingAnimation phase_;
};
