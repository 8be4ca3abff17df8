#pragma once

#include "ui/indicators/indicator_view.h"

#include <QPainterPath>

// The volume arc: a dark pill holding a red dot and the elapsed time
// ("%d:%02d") whose outline is a level gauge. A faint ring runs along the
// border; a white line grows on it from the middle of the bottom edge in both
// directions at once (two CapsuleGaugeHalf outlines, trimmed to the drawn
// fraction) and meets itself at the middle of the top edge at full level.
class VolumeArcIndicator : public RecordingIndicatorView {
    Q_OBJECT
public:
    // The drawn share of each half: the level, but never less than the floor,
    // so a stub stays in silence.
    static double gaugeFraction(double level, double gaugeFloor);
    static constexpr double kLevelAnimation = 0.12;

    VolumeArcIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap, double gaugeWidth,
                       double gaugeFloor, AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);

    double gaugeWidth() const { return gaugeWidth_; }
    double gaugeFloor() const { return gaugeFloor_; }
    QSizeF contentSize() const override;
    double shownFraction(double now) const { return shownFraction_.value(now); }

protected:
    void audioLevelChanged(double previous, double now) override;
    void elapsedSecondsChanged() override;
    void paintRecording(QPainter& painter, double now) override;
    bool isMoving(double now) const override;

private:
    double gaugeWidth_;
    double gaugeFloor_;
    AnimatedValue shownFraction_;
    QString label_;
    QSizeF labelSize_;
};

// The upper half of a circle centred on the middle of the rectangle's bottom
// edge, from its left end over the top to its right end, of radius
// min(width, 2 height) / 2 - 4 (empty when that is not positive). Open.
struct ProcessingArcShape {
    QPainterPath path(const QRectF& rect) const;
    // The circle the arc lies on: its centre (the middle of the bottom edge)
    // and radius (0 or less: no arc).
    static QPointF centre(const QRectF& rect);
    static double radius(const QRectF& rect);
};

// The volume arc's processing twin: a grey half-circle gauge above the step
// text with an orange sweep along it from its left end to its right end and
// back (ease-in-out 1.5 s each way).
class VolumeArcProcessingIndicator : public ProcessingIndicatorView {
    Q_OBJECT
public:
    VolumeArcProcessingIndicator(double arcSize, double strokeWidth, AnimationClock& clock = AnimationClock::steady(),
                                 QWidget* parent = nullptr);

    double arcSize() const { return arcSize_; }
    double strokeWidth() const { return strokeWidth_; }
    // The gauge's box: arcSize wide, arcSize / 2 + 8 high.
    QSizeF gaugeSize() const { return QSizeF(arcSize_, arcSize_ * 0.5 + 8.0); }
    QSizeF contentSize() const override;
    double sweepProgress(double now) const { return sweep_.value(now); }

protected:
    void appeared(double now) override;
    void disappeared() override;
    bool isMoving(double now) const override;
    void paintContent(QPainter& painter, double now) override;

private:
    double arcSize_;
    double strokeWidth_;
    RepeatingAnimation sweep_{0.0, 1.0, 1.5, AnimationCurve::easeInOut, true};
};
