/*
 * Draws a level meter and its waiting-state twin as an arc over a shared disc and track. A new
 * level retargets a short animation in shownArc_, and painting reads its value at the given time,
 * so isMoving() has to report it while it runs. The twin takes no level: appeared() starts two
 * repeating animations at the same instant, painting samples them, and disappeared() stops both.
 * Both classes paint back to front in a fixed square and declare the half of the stroke outside it
 * as overflow.
 */
#include "ui/indicators/sound_ring_indicator.h"

#include "ui/kit/indicator_drawing.h"
#include "ui/kit/indicator_symbols.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

using namespace indicator_drawing;

namespace {

const QFont& timeFont() {
    static const QFont font = systemFont(14, QFont::Medium, FontDesign::monospaced);
    return font;
}

// The disc and its faint track, inscribed in a square of `size`; half the
// track lies outside the square. A prepared layer: it never changes.
void paintDiscAndTrack(QPainter& painter, double size, double lineWidth) {
    // The stroke is centred on the square's edge, so the layer needs half its width on each side,
    // plus one point for the smoothed edge. A width of 4 gives a reach of 3.
    const double reach = lineWidth / 2.0 + 1.0;
    // The key holds both values the drawing depends on; anything new that changes the picture must
    // join it, or a stale layer could be shown.
    drawCachedLayer(painter, layerKey("soundRing.disc", {size, lineWidth}),
                    QRectF(-reach, -reach, size + 2 * reach, size + 2 * reach), 1.0, [size, lineWidth](QPainter& p) {
                        const QPointF centre(size / 2.0, size / 2.0);
                        p.fillPath(circle(centre, size), grey(0.1));
                        QPen track(white(0.2), lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
                        track.setMiterLimit(10);
                        p.setPen(track);
                        p.setBrush(Qt::NoBrush);
                        p.drawEllipse(centre, size / 2.0, size / 2.0);
                    });
}

// An arc on the circle inscribed in the square, `startDegrees` clockwise from
// the rightmost point, covering `fraction` of the circle clockwise.
void paintArc(QPainter& painter, double size, double lineWidth, const QColor& colour, double startDegrees,
              double fraction) {
    if (fraction <= 0) return;
    QPen pen(colour, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    // Without this, a brush left on the painter by earlier drawing could stay in use.
    painter.setBrush(Qt::NoBrush);
    // Qt counts angles counter-clockwise in sixteenths of a degree.
    const int start = int(std::lround(-startDegrees * 16.0));
    // A negative span runs clockwise, and the cap stops at one full turn: 0.3 gives -1728, 1 or
    // more gives -5760.
    const int span = int(std::lround(-std::min(fraction, 1.0) * 360.0 * 16.0));
    painter.drawArc(QRectF(0, 0, size, size), start, span);
}

}  // namespace

// Level 0.5 gives 0.55, or 198 degrees. Nothing is clamped here; paintArc() limits what is drawn
// to a full circle.
double SoundRingIndicator::arcFraction(double level) { return 0.1 + 0.9 * level; }

// The arc starts at the fraction for the level held by the base class, so the first paint needs no
// animation. The parameter hides the method of the same name, hence `this->`.
SoundRingIndicator::SoundRingIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                       double ringSize, double lineWidth, AnimationClock& clock, QWidget* parent)
    : RecordingIndicatorView(audioLevel, elapsedSeconds, std::move(onTap), clock, parent),
      ringSize_(ringSize),
      lineWidth_(lineWidth),
      shownArc_(arcFraction(this->audioLevel())) {
    label_ = formatElapsed(elapsedSeconds);
}

void SoundRingIndicator::audioLevelChanged(double, double now) {
    shownArc_.animate(arcFraction(audioLevel()), now, kLevelAnimation, AnimationCurve::easeOut);
}

// A repaint is enough, as the label lies inside a square whose size does not depend on the text.
void SoundRingIndicator::elapsedSecondsChanged() {
    label_ = formatElapsed(elapsedSeconds());
    update();
}

QMarginsF SoundRingIndicator::designOverflow() const {
    const double half = lineWidth_ / 2.0;
    return QMarginsF(half, half, half, half);
}

bool SoundRingIndicator::isMoving(double now) const {
    return RecordingIndicatorView::isMoving(now) || shownArc_.isAnimating(now);
}

void SoundRingIndicator::paintRecording(QPainter& painter, double now) {
    paintDiscAndTrack(painter, ringSize_, lineWidth_);
    // From the top (-90 degrees from the rightmost point), clockwise.
    paintArc(painter, ringSize_, lineWidth_, white(), -90.0, shownArc_.value(now));
    drawCachedText(painter, QRectF(0, 0, ringSize_, ringSize_), label_, timeFont(), white(), Qt::AlignCenter);
}

// ---------------------------------------------------------------------------

SoundRingProcessingIndicator::SoundRingProcessingIndicator(double ringSize, double lineWidth, AnimationClock& clock,
                                                           QWidget* parent)
    : ProcessingIndicatorView(clock, parent), ringSize_(ringSize), lineWidth_(lineWidth) {}

QMarginsF SoundRingProcessingIndicator::overflowMargins() const {
    const double half = lineWidth_ / 2.0;
    return QMarginsF(half, half, half, half);
}

void SoundRingProcessingIndicator::appeared(double now) {
    rotation_.start(now);
    symbolPulse_.start(now);
}

void SoundRingProcessingIndicator::disappeared() {
    rotation_.stop();
    symbolPulse_.stop();
}

// The rotation answers for the symbol's pulse too, because both start and stop together.
bool SoundRingProcessingIndicator::isMoving(double) const { return rotation_.isRunning(); }

void SoundRingProcessingIndicator::paintContent(QPainter& painter, double now) {
    paintDiscAndTrack(painter, ringSize_, lineWidth_);
    // The first 30 % of the outline from the rightmost point, turned.
    paintArc(painter, ringSize_, lineWidth_, systemOrange(), rotation_.value(now), 0.3);
    // The symbol stays upright while the arc turns round it; its pulse is carried by the colour's
    // opacity, not by its size.
    const double symbol = 18.0;
    drawIndicatorSymbol(painter, QStringLiteral("waveform"),
                        centredRect(QPointF(ringSize_ / 2.0, ringSize_ / 2.0), QSizeF(symbol, symbol)),
                        systemOrange(symbolPulse_.value(now)), QFont::Medium);
}
