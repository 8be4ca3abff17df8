/*
 * Draws a capsule whose border doubles as a level gauge, and a waiting-state card with a
 * half-circle sweep over optional step text. In the first, a level is raised to a floor, becomes
 * the target of a short animation, and is painted as two mirrored halves of the outline trimmed to
 * the same fraction. In the second, a repeating animation runs between appeared() and
 * disappeared() and sets how much of the arc is drawn. Sizes are computed from measured text, and
 * painting repeats those sums, so layout numbers must be changed in both places.
 */
#include "ui/indicators/volume_arc_indicator.h"

#include "ui/indicators/capsule_gauge_shapes.h"
#include "ui/kit/indicator_drawing.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

using namespace indicator_drawing;

namespace {

// A base design of 8, 12, 7, 13 and 2 points scaled by 1.15.
constexpr double kDot = 9.2;
// Used between the dot and the time; kPadX and kPadY are the margins round them.
constexpr double kSpacing = 9.2;
constexpr double kPadX = 13.8;
constexpr double kPadY = 8.05;

const QFont& timeFont() {
    static const QFont font = systemFont(14.95, QFont::Medium, FontDesign::monospaced);
    return font;
}

const QFont& stepFont() {
    static const QFont font = systemFont(13, QFont::Medium);
    return font;
}

// Round caps extend half the line width past each end of a path, so a stroke looks slightly longer
// than its fraction.
QPen roundPen(const QColor& colour, double width) {
    QPen pen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    return pen;
}

}  // namespace

// With a floor of 0.05, a level of 0.02 gives 0.05 and a level of 0.4 stays 0.4. There is no upper
// limit here.
double VolumeArcIndicator::gaugeFraction(double level, double gaugeFloor) { return std::max(level, gaugeFloor); }

// The gauge starts at its floored level without animating. The label is set last, through the same
// call that later updates use, so text and measured size agree from the start.
VolumeArcIndicator::VolumeArcIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                       double gaugeWidth, double gaugeFloor, AnimationClock& clock, QWidget* parent)
    : RecordingIndicatorView(audioLevel, elapsedSeconds, std::move(onTap), clock, parent),
      gaugeWidth_(gaugeWidth),
      gaugeFloor_(gaugeFloor),
      shownFraction_(gaugeFraction(this->audioLevel(), gaugeFloor)) {
    elapsedSecondsChanged();
}

// A label of 40 x 18 gives a width of 13.8 + 9.2 + 9.2 + 40 + 13.8 = 86 and a height of 8.05 + 18
// + 8.05 = 34.1.
QSizeF VolumeArcIndicator::contentSize() const {
    const double row = std::max(kDot, labelSize_.height());
    return QSizeF(kPadX + kDot + kSpacing + labelSize_.width() + kPadX, kPadY + row + kPadY);
}

void VolumeArcIndicator::audioLevelChanged(double, double now) {
    // The comparison below uses the animation's target, not its current value, so a run already
    // heading there is not restarted. With a floor of 0.1, going from 0.02 to 0.06 keeps the
    // target at 0.1.
    const double target = gaugeFraction(audioLevel(), gaugeFloor_);
    // Below the floor nothing moves.
    if (target == shownFraction_.target()) return;
    shownFraction_.animate(target, now, kLevelAnimation, AnimationCurve::easeOut);
}

// The pill's width follows the label, so the text is measured before the size change is announced;
// a repaint alone would not cover a wider label.
void VolumeArcIndicator::elapsedSecondsChanged() {
    label_ = formatElapsed(elapsedSeconds());
    labelSize_ = textSize(timeFont(), label_);
    contentSizeChanged();
}

// Without the second test, nothing here would report the gauge as moving while it eases to a new
// level.
bool VolumeArcIndicator::isMoving(double now) const {
    return RecordingIndicatorView::isMoving(now) || shownFraction_.isAnimating(now);
}

void VolumeArcIndicator::paintRecording(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const QRectF pill(QPointF(0, 0), size);
    const double middle = size.height() / 2.0;
    painter.fillPath(capsule(pill), grey(0.1));
    painter.fillPath(circle(QPointF(kPadX + kDot / 2.0, middle), kDot), systemRed());
    drawCachedText(painter,
             QRectF(kPadX + kDot + kSpacing, middle - labelSize_.height() / 2.0, labelSize_.width() + 2,
                    labelSize_.height()),
             label_, timeFont(), white(), Qt::AlignLeft | Qt::AlignVCenter);
    // The ring: the capsule's border stroked inside its edge (a prepared
    // layer for each width of the pill).
    drawCachedLayer(painter, layerKey("volumeArc.ring", {size.width(), size.height(), gaugeWidth_}), pill, 1.0,
                    [pill, this](QPainter& p) {
                        // The faint white is mixed with the pill's grey beforehand. Half the
                        // height as radius makes the ends full semicircles.
                        strokeInside(p, pill, pill.height() / 2.0, over(white(0.18), grey(0.1)), gaugeWidth_);
                    });
    // The gauge on the ring: both halves inset by half the line width.
    const double fraction = shownFraction_.value(now);
    // Set after the layer and the label, so the gauge lies on top of the ring.
    painter.setPen(roundPen(white(), gaugeWidth_));
    painter.setBrush(Qt::NoBrush);
    for (bool mirrored : {false, true}) {
        // The inset puts the outer edge of the stroke on the pill's edge: a width of 2.3 moves the
        // path in by 1.15. Both halves take the same fraction, which keeps the gauge symmetrical.
        const QPainterPath half = CapsuleGaugeHalf{mirrored, 0.0}.inset(gaugeWidth_ / 2.0).path(pill);
        painter.drawPath(trimmedPath(half, 0.0, fraction));
    }
}

// ---------------------------------------------------------------------------

QPointF ProcessingArcShape::centre(const QRectF& rect) { return QPointF(rect.center().x(), rect.bottom()); }

// The centre is on the bottom edge, so the height limits the radius and the width limits the
// diameter; doubling the height makes them comparable. A rectangle of 80 x 40 gives 36, one of 60
// x 40 gives 26.
double ProcessingArcShape::radius(const QRectF& rect) {
    return std::min(rect.width(), 2.0 * rect.height()) * 0.5 - 4.0;
}

QPainterPath ProcessingArcShape::path(const QRectF& rect) const {
    QPainterPath p;
    const double r = radius(rect);
    // A rectangle 8 wide or 4 high leaves no radius, and the path stays empty.
    if (r <= 0) return p;
    const QPointF c = centre(rect);
    // The box encloses the whole circle, so its lower half lies below `rect`, though the arc uses
    // just the upper half.
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    // From the left end (180 degrees in Qt's counter-clockwise measure) over
    // the top to the right end.
    p.arcMoveTo(box, 180.0);
    p.arcTo(box, 180.0, -180.0);
    return p;
}

VolumeArcProcessingIndicator::VolumeArcProcessingIndicator(double arcSize, double strokeWidth, AnimationClock& clock,
                                                           QWidget* parent)
    : ProcessingIndicatorView(clock, parent), arcSize_(arcSize), strokeWidth_(strokeWidth) {}

QSizeF VolumeArcProcessingIndicator::contentSize() const {
    const QSizeF gauge = gaugeSize();
    // The gap of 8 above the text counts only when there is text, so an empty step leaves no blank
    // strip.
    const bool hasText = !stepText().isEmpty();
    const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
    const double width = std::max(gauge.width(), hasText ? text.width() : 0.0);
    const double height = gauge.height() + (hasText ? 8.0 + text.height() : 0.0);
    // A gauge of 80 x 40 over text of 120 x 16 gives 16 + 120 + 16 = 152 by 12 + 64 + 12 = 88.
    return QSizeF(16.0 + width + 16.0, 12.0 + height + 12.0);
}

void VolumeArcProcessingIndicator::appeared(double now) { sweep_.start(now); }

void VolumeArcProcessingIndicator::disappeared() { sweep_.stop(); }

bool VolumeArcProcessingIndicator::isMoving(double) const { return sweep_.isRunning(); }

void VolumeArcProcessingIndicator::paintContent(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    painter.fillPath(roundedRect(QRectF(QPointF(0, 0), size), 16.0), grey(0.1));
    const QSizeF gauge = gaugeSize();
    // Centred, because step text wider than the gauge widens the card: a gauge of 80 in a card of
    // 152 starts at 36.
    const QRectF box((size.width() - gauge.width()) / 2.0, 12.0, gauge.width(), gauge.height());
    // The grey track never changes: a prepared layer.
    const double reach = strokeWidth_ / 2.0 + 1.0;
    drawCachedLayer(painter, layerKey("volumeArc.track", {arcSize_, strokeWidth_}),
                    box.adjusted(-reach, -reach, reach, reach), 1.0, [this, box](QPainter& p) {
                        p.setBrush(Qt::NoBrush);
                        p.setPen(roundPen(over(white(0.2), grey(0.1)), strokeWidth_));
                        p.drawPath(ProcessingArcShape().path(box));
                    });
    // The sweep: the arc trimmed to the first `progress` of its length from
    // its left end, that is the same circle from 180 degrees clockwise over
    // progress x 180 degrees.
    const double progress = sweep_.value(now);
    const double radius = ProcessingArcShape::radius(box);
    // Skips the empty start of a sweep, and a gauge too small to have an arc, matching the empty
    // path of the track.
    if (progress > 0 && radius > 0) {
        const QPointF centre = ProcessingArcShape::centre(box);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(roundPen(systemOrange(), strokeWidth_));
        // Qt takes sixteenths of a degree, and a negative span runs clockwise: a progress of 0.5
        // gives -1440, from the left end to the top.
        painter.drawArc(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), 180 * 16,
                        -int(std::lround(std::min(progress, 1.0) * 180.0 * 16.0)));
    }
    if (!stepText().isEmpty()) {
        // The font and the wrap width of 280 must match those in contentSize(), or the lines could
        // break differently from the height reserved for them.
        const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
        // One extra point on each side keeps the text centred while leaving some slack against an
        // unwanted wrap.
        drawCachedText(painter, QRectF((size.width() - text.width()) / 2.0 - 1, box.bottom() + 8.0, text.width() + 2,
                                 text.height()),
                 stepText(), stepFont(), white(), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);
    }
}
