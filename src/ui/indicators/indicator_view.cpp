/*
 * Provides the widget behaviour that indicators share: centred drawing, repaints driven by a
 * clock, hover and click handling, and the step text of processing views. A change of state starts
 * a frame timer, each tick requests a repaint, and the paint event passes a translated painter
 * down to the subclass's drawing. The timer runs only while the widget is shown and stops after
 * the first tick that finds nothing moving. Subclasses supply the content size, margins and
 * drawing, and report their own motion through isMoving().
 */
#include "ui/indicators/indicator_view.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kHoverScale = 1.05;
constexpr double kHoverDuration = 0.15;

}  // namespace

IndicatorView::IndicatorView(AnimationClock& clock, QWidget* parent) : QWidget(parent), clock_(clock) {
    // Leaves the pixels around the content see-through, so the host or the desktop shows there.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

IndicatorView::~IndicatorView() = default;

// The content's place at rest, centred in the widget: content of 100 by 40 in a widget of 120 by
// 60 starts at (10, 10). Hover and click tests use this rectangle, so the margins around it do not
// react.
QRectF IndicatorView::contentRect() const {
    const QSizeF size = contentSize();
    return QRectF((width() - size.width()) / 2.0, (height() - size.height()) / 2.0, size.width(), size.height());
}

QSize IndicatorView::sizeHint() const {
    const QSizeF size = contentSize();
    const QMarginsF m = overflowMargins();
    // Centred content: the larger margin on each axis goes on both sides.
    const double w = size.width() + 2 * std::max(m.left(), m.right());
    const double h = size.height() + 2 * std::max(m.top(), m.bottom());
    return QSize(int(std::ceil(w)), int(std::ceil(h)));
}

void IndicatorView::paintIndicator(QPainter& painter, const QRectF& area) {
    const QSizeF size = contentSize();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Moves the origin to the content's top-left corner, so paintContent() draws in content
    // coordinates wherever the area lies. The save and restore pair keeps this from leaking into
    // the caller's painter.
    painter.translate(area.center().x() - size.width() / 2.0, area.center().y() - size.height() / 2.0);
    paintContent(painter, clock_.now());
    painter.restore();
}

bool IndicatorView::isMoving(double) const { return false; }

void IndicatorView::appeared(double) {}

void IndicatorView::disappeared() {}

QRect IndicatorView::drawnRect() const {
    // Rounded outwards to whole pixels, then widened by one for antialiased edges, and cut to the
    // widget.
    return contentRect().marginsAdded(overflowMargins()).toAlignedRect().adjusted(-1, -1, 1, 1) & rect();
}

void IndicatorView::startFrames() {
    // While the frames run, the next one paints what changed.
    if (!onScreen_ || frameTimer_) return;
    // Paints right away instead of waiting for the first tick.
    update(drawnRect());
    frameTimer_ = clock_.schedule(1.0 / kFramesPerSecond, true, [this] { frame(); });
}

void IndicatorView::frame() {
    // Only what the indicator draws is repainted, not the rest of its host's area.
    update(drawnRect());
    if (!isMoving(clock_.now())) frameTimer_.reset();
}

void IndicatorView::contentSizeChanged() {
    updateGeometry();
    // Repaints the whole widget, because the old drawing may reach beyond the new drawnRect().
    update();
}

void IndicatorView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintIndicator(painter, QRectF(rect()));
}

void IndicatorView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (onScreen_) return;
    // Set before startFrames(), which does nothing while the view is off screen. appeared() runs
    // before the isMoving() test so that an animation begun there gets its frames.
    onScreen_ = true;
    const double now = clock_.now();
    appeared(now);
    if (isMoving(now)) startFrames();
}

void IndicatorView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!onScreen_) return;
    onScreen_ = false;
    frameTimer_.reset();
    disappeared();
}

// ---------------------------------------------------------------------------

namespace {

// A level that is not a number draws as silence; any other is used as it is.
double drawableLevel(double level) { return std::isfinite(level) ? level : 0.0; }

}  // namespace

RecordingIndicatorView::RecordingIndicatorView(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                               AnimationClock& clock, QWidget* parent)
    : IndicatorView(clock, parent),
      audioLevel_(drawableLevel(audioLevel)),
      elapsedSeconds_(elapsedSeconds),
      onTap_(std::move(onTap)) {
    // Without tracking, Qt sends move events only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
}

void RecordingIndicatorView::setAudioLevel(double value) {
    // Cleaned before the comparison: NaN never equals itself, so a raw NaN would count as a change
    // on every call.
    const double level = drawableLevel(value);
    if (level == audioLevel_) return;
    const double previous = audioLevel_;
    // Stored before the hook runs, so audioLevelChanged() finds the new level in place and gets
    // the old one as its argument.
    audioLevel_ = level;
    const double now = clock().now();
    audioLevelChanged(previous, now);
    // Frames only for something that moves; a change that shows at once
    // needs one paint, one that shows nothing none.
    if (isMoving(now))
        startFrames();
    else if (drawsLevel() && isOnScreen())
        update(drawnRect());
}

void RecordingIndicatorView::audioLevelChanged(double, double) {}

void RecordingIndicatorView::setElapsedSeconds(int seconds) {
    if (seconds == elapsedSeconds_) return;
    elapsedSeconds_ = seconds;
    // No repaint is requested here; that is up to elapsedSecondsChanged().
    elapsedSecondsChanged();
}

void RecordingIndicatorView::setHovering(bool hovering) {
    if (hovering == isHovering_) return;
    isHovering_ = hovering;
    hoverScale_.animate(hovering ? kHoverScale : 1.0, clock().now(), kHoverDuration, AnimationCurve::easeInOut);
    startFrames();
}

// Room for the fully grown state, reserved even at rest so the size hint does not change on hover.
// For content 100 wide with a design reach of 10, each side gets 10 * 1.05 + 2.5 = 13.
QMarginsF RecordingIndicatorView::overflowMargins() const {
    const QSizeF size = contentSize();
    const QMarginsF design = designOverflow();
    // The hover growth scales the design's reach too.
    const double growX = (kHoverScale - 1.0) / 2.0 * size.width();
    const double growY = (kHoverScale - 1.0) / 2.0 * size.height();
    return QMarginsF(design.left() * kHoverScale + growX, design.top() * kHoverScale + growY,
                     design.right() * kHoverScale + growX, design.bottom() * kHoverScale + growY);
}

void RecordingIndicatorView::paintContent(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const double scale = hoverScale_.value(now);
    if (scale != 1.0) {
        // Shifts the centre to the origin, scales and shifts back, so the content grows evenly
        // around its centre.
        painter.translate(size.width() / 2.0, size.height() / 2.0);
        painter.scale(scale, scale);
        painter.translate(-size.width() / 2.0, -size.height() / 2.0);
    }
    paintRecording(painter, now);
}

// Covers the hover growth only. An override has to include this result, or the frames may stop
// halfway through the growth.
bool RecordingIndicatorView::isMoving(double now) const { return hoverScale_.isAnimating(now); }

void RecordingIndicatorView::mouseMoveEvent(QMouseEvent* event) {
    setHovering(contentRect().contains(event->position()));
    QWidget::mouseMoveEvent(event);
}

void RecordingIndicatorView::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton && contentRect().contains(event->position());
    if (pressed_) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void RecordingIndicatorView::mouseReleaseEvent(QMouseEvent* event) {
    // A click needs both press and release of the left button inside the content; dragging out
    // before letting go cancels it.
    const bool click = pressed_ && event->button() == Qt::LeftButton && contentRect().contains(event->position());
    // Cleared before the action runs, since no member may be touched once the view might be gone.
    pressed_ = false;
    if (!click) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    if (onTap_) {
        // The action may replace or delete this view: run it from a copy.
        const std::function<void()> tap = onTap_;
        tap();
    }
}

void RecordingIndicatorView::leaveEvent(QEvent* event) {
    setHovering(false);
    QWidget::leaveEvent(event);
}

// ---------------------------------------------------------------------------

ProcessingIndicatorView::ProcessingIndicatorView(AnimationClock& clock, QWidget* parent)
    : IndicatorView(clock, parent) {
    // Lets clicks and hovering pass to the widget beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ProcessingIndicatorView::setStepText(const QString& text) {
    if (!showsStepText() || text == stepText_) return;
    stepText_ = text;
    // A new text can change the content's size, so the layout is told as well as the painter.
    contentSizeChanged();
}
