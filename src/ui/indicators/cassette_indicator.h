#pragma once

#include "ui/indicators/indicator_view.h"

class QPainter;

// The cassette's reel: a dark disc with a rim, a hub and one spoke, 28 wide,
// turned clockwise by `degrees` about `centre`. The recording view turns it
// by its base angle times (level + 1), the processing twin by 0.7 times its
// own angle.
void paintCassetteReel(QPainter& painter, const QPointF& centre, double degrees);

// The cassette: a small dark tape cassette with a counter showing the elapsed
// time ("%d:%02d"), two reels turning once a second at level 0 and twice at
// level 1 (the base angle runs 0 to 360 linearly every second from coming on
// screen; each reel draws it times level + 1), the label "MURMELA C-90", and
// beneath a red "REC" lamp lit for a second and dimmed to 0.3 for a second on
// its own timer.
class CassetteIndicator : public RecordingIndicatorView {
    Q_OBJECT
public:
    static constexpr double kBlinkInterval = 1.0;
    // The angle both reels are drawn at, in degrees: base × (level + 1).
    static double reelAngle(double baseRotation, double level) { return baseRotation * (level + 1.0); }

    CassetteIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                      AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);
    ~CassetteIndicator() override;

    QSizeF contentSize() const override;
    // The base angle at `now`: 0 until the view comes on screen.
    double reelRotation(double now) const { return reelRotation_.value(now); }
    bool recVisible() const { return recVisible_; }
    bool hasBlinkTimer() const { return blinkTimer_ != nullptr; }
    // Where the two reels turn, in content coordinates.
    QPointF leftReelCentre() const;
    QPointF rightReelCentre() const;

protected:
    void appeared(double now) override;
    void disappeared() override;
    void elapsedSecondsChanged() override;
    QMarginsF designOverflow() const override;
    void paintRecording(QPainter& painter, double now) override;
    bool isMoving(double now) const override;

private:
    RepeatingAnimation reelRotation_{0.0, 360.0, 1.0, AnimationCurve::linear, false};
    bool recVisible_ = true;
    std::unique_ptr<AnimationClock::Timer> blinkTimer_;
    QString counter_;
    QString label_;
    QString lamp_;
};

// The cassette's processing twin: the same cassette with the step text in
// its label window, reels turned by 0.7 times an angle running 0 to 360 every
// 2 s (so 0 to 252 degrees, then back to 0), and an orange "PROC" row
// blinking between 1 and 0.3 every 0.8 s.
class CassetteProcessingIndicator : public ProcessingIndicatorView {
    Q_OBJECT
public:
    static constexpr double kBlinkInterval = 0.8;
    static double reelAngle(double reelRotation) { return 0.7 * reelRotation; }

    explicit CassetteProcessingIndicator(AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);
    ~CassetteProcessingIndicator() override;

    QSizeF contentSize() const override;
    QMarginsF overflowMargins() const override;
    double reelRotation(double now) const { return reelRotation_.value(now); }
    bool procVisible() const { return procVisible_; }
    bool hasBlinkTimer() const { return blinkTimer_ != nullptr; }

protected:
    void appeared(double now) override;
    void disappeared() override;
    bool isMoving(double now) const override;
    void paintContent(QPainter& painter, double now) override;

private:
    RepeatingAnimation reelRotation_{0.0, 360.0, 2.0, AnimationCurve::linear, false};
    bool procVisible_ = true;
    std::unique_ptr<AnimationClock::Timer> blinkTimer_;
    QString label_;
    QString proc_;
};
