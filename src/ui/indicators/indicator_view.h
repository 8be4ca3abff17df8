#pragma once

#include "ui/indicators/animation.h"
#include "ui/indicators/animation_clock.h"

#include <QMarginsF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <memory>

class QPainter;

// The common ground of the recording indicators and their processing twins.
//
// An indicator is a widget that paints itself with QPainter. Its design has a
// natural size (contentSize()); glows, shadows, rings and the hover growth
// may reach beyond it by overflowMargins(). The content is drawn centred in
// the widget, so a host may give it any size (the indicator panel gives it
// its whole content area). contentRect() says where the content lies, for
// hosts that place controls beside it.
//
// Motion comes from an AnimationClock (a monotonic clock): everything drawn
// is computed from the clock's time at the moment of drawing. While the
// widget is shown and something moves, a frame timer repaints it 30 times a
// second (the rate at which the level monitor publishes; each frame shows
// the animations where the clock says they stand); it stops when nothing
// moves and when the widget is hidden, and
// timers the view keeps (blinks, ripples) are dropped on hiding, so a hidden
// indicator runs no timer at all. Main thread.
class IndicatorView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kFramesPerSecond = 30.0;

    explicit IndicatorView(AnimationClock& clock, QWidget* parent = nullptr);
    ~IndicatorView() override;

    AnimationClock& clock() const { return clock_; }

    // The design's layout size and how far drawing may reach beyond it.
    virtual QSizeF contentSize() const = 0;
    virtual QMarginsF overflowMargins() const { return QMarginsF(); }
    // The content's rectangle inside the widget (centred).
    QRectF contentRect() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Paints the indicator as it stands at the clock's current time, its
    // content centred in `area` (the widget's paint event, the contact sheets
    // and the benchmark all draw through this).
    void paintIndicator(QPainter& painter, const QRectF& area);

    // Between coming on screen (shown) and going off it (hidden).
    bool isOnScreen() const { return onScreen_; }
    // Whether the frame timer runs.
    bool isTicking() const { return frameTimer_ != nullptr; }
    // The part of the widget the indicator draws on (its content and overflow).
    QRect drawnRect() const;

protected:
    // Draws the content with its top-left corner at the origin (the painter
    // is translated), at clock time `now`.
    virtual void paintContent(QPainter& painter, double now) = 0;
    // Whether anything drawn still moves at `now`: frames are asked for
    // while it does.
    virtual bool isMoving(double now) const;
    // Coming on screen and going off it: views start and stop their
    // animations and timers here.
    virtual void appeared(double now);
    virtual void disappeared();

    // Asks for frames (after starting an animation); nothing while hidden.
    void startFrames();
    // The content's size changed: the layout and the paint follow.
    void contentSizeChanged();

    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void frame();

    AnimationClock& clock_;
    bool onScreen_ = false;
    std::unique_ptr<AnimationClock::Timer> frameTimer_;
};

// A recording view: drawn from the live level (0 to 1), the elapsed seconds
// and an optional tap action. The host keeps the view and hands it new values
// through the setters (the view animates the level as its design says and
// keeps its own state, such as the hover flag and running animations). While
// the pointer is over the content the whole view grows to 1.05 about its
// centre (ease-in-out, 0.15 s); a single click on the content runs the tap
// action when there is one.
class RecordingIndicatorView : public IndicatorView {
    Q_OBJECT
public:
    RecordingIndicatorView(double audioLevel, int elapsedSeconds, std::function<void()> onTap, AnimationClock& clock,
                           QWidget* parent = nullptr);

    double audioLevel() const { return audioLevel_; }
    // Used as given (the designs do not clamp it); a value that is not a
    // finite number counts as 0.
    void setAudioLevel(double level);
    int elapsedSeconds() const { return elapsedSeconds_; }
    void setElapsedSeconds(int seconds);
    bool hasTapAction() const { return bool(onTap_); }
    void setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }

    bool isHovering() const { return isHovering_; }
    // The pointer entered or left the content (the widget's own mouse
    // handling calls this).
    void setHovering(bool hovering);
    // The hover scale at `now`: 1.0 to 1.05.
    double hoverScale(double now) const { return hoverScale_.value(now); }

    QMarginsF overflowMargins() const override;

protected:
    // The level moved from `previous` to audioLevel() at `now`: views
    // animate what depends on it here.
    virtual void audioLevelChanged(double previous, double now);
    // False for the designs that show no level (nothing to repaint when it changes).
    virtual bool drawsLevel() const { return true; }
    virtual void elapsedSecondsChanged() { contentSizeChanged(); }
    // The design's own reach beyond its layout (before the hover growth).
    virtual QMarginsF designOverflow() const { return QMarginsF(); }
    // Draws the design at `now`, its layout's top-left corner at the origin.
    virtual void paintRecording(QPainter& painter, double now) = 0;

    void paintContent(QPainter& painter, double now) final;
    bool isMoving(double now) const override;

    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    double audioLevel_;
    int elapsedSeconds_;
    std::function<void()> onTap_;
    bool isHovering_ = false;
    bool pressed_ = false;
    AnimatedValue hoverScale_{1.0};
};

// A processing twin: a self-animating view that shows that work goes on and,
// for most styles, the running step's text (shown verbatim). It takes no
// level, no time and no action, and lets the pointer through to its host
// (the panel shows its cancel button over it).
class ProcessingIndicatorView : public IndicatorView {
    Q_OBJECT
public:
    explicit ProcessingIndicatorView(AnimationClock& clock, QWidget* parent = nullptr);

    // False for the twins that show no step (sound ring, typography).
    virtual bool showsStepText() const { return true; }
    QString stepText() const { return stepText_; }
    // The running step changed: only the text changes, the animations carry on.
    void setStepText(const QString& text);

private:
    QString stepText_;
};
