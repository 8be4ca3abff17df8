/*
 * Draws two bobbing orbs with text beneath: one whose red glow and size follow a level, one whose
 * orange glow follows a pulse. On each paint the animations give their values for the moment,
 * appearance() turns level or pulse into opacities and a scale, and paintOrb() draws glow, shadow
 * and sphere. contentSize() holds just the glow square, the gap and the text at rest; the margin
 * methods add room for bob and shadow. The repeating animations run between appeared() and
 * disappeared().
 */
#include "ui/indicators/floating_orb_indicator.h"

#include "ui/kit/indicator_drawing.h"

#include <QPainter>
#include <QRadialGradient>

#include <algorithm>

using namespace indicator_drawing;

namespace {

constexpr double kSpacing = 12.0;
constexpr double kGlowFactor = 1.6;
// Negative is up, as y grows downwards. The margin methods subtract it, so it has to stay at or
// below zero.
constexpr double kBob = -6.0;
constexpr double kBobDuration = 3.0;

const QFont& timeFont() {
    static const QFont font = systemFont(16, QFont::Medium, FontDesign::monospaced);
    return font;
}

const QFont& stepFont() {
    static const QFont font = systemFont(13, QFont::Medium);
    return font;
}

// The gradients are made once for the whole program, in the coordinates of
// their frames (the glow's square and the sphere's square, top-left at 0).
// The glow: centred, full from radius 0 to 24, fading out to clear at 40.
QRadialGradient makeGlowGradient(double frame, const QColor& colour) {
    const QPointF centre(frame / 2.0, frame / 2.0);
    QRadialGradient gradient(centre, 40.0);
    QColor strong = colour;
    strong.setAlphaF(0.8f);
    QColor soft = colour;
    soft.setAlphaF(0.4f);
    QColor clear = colour;
    clear.setAlphaF(0.0f);
    gradient.setColorAt(0.0, strong);
    gradient.setColorAt(24.0 / 40.0, strong);
    gradient.setColorAt(32.0 / 40.0, soft);
    gradient.setColorAt(1.0, clear);
    return gradient;
}

const QRadialGradient& glowGradient(bool orange, double frame) {
    static const QRadialGradient red = makeGlowGradient(48 * kGlowFactor, systemRed());
    static const QRadialGradient amber = makeGlowGradient(48 * kGlowFactor, systemOrange());
    // The next call with a non-standard size overwrites this gradient, so a returned reference
    // must be used up before glowGradient() is called again.
    static QRadialGradient other;
    if (frame == 48 * kGlowFactor) return orange ? amber : red;
    other = makeGlowGradient(frame, orange ? systemOrange() : systemRed());
    return other;
}

// The sphere: lit from the upper left, centred at the unit point (0.3, 0.3)
// of its frame, grey 0.7 to 0.5 to 0.4 over radius 0 to 24 (0.4 beyond).
const QRadialGradient& sphereGradient(double orbSize) {
    const auto make = [](double size) {
        QRadialGradient gradient(QPointF(0.3 * size, 0.3 * size), 24.0);
        gradient.setColorAt(0.0, grey(0.7));
        gradient.setColorAt(0.5, grey(0.5));
        gradient.setColorAt(1.0, grey(0.4));
        return gradient;
    };
    static const QRadialGradient standard = make(48.0);
    static QRadialGradient other;
    if (orbSize == 48.0) return standard;
    other = make(orbSize);
    return other;
}

// The glow and the sphere, centred on `centre`; the sphere scaled by `scale`
// about its centre together with its outline and its shadow.
void paintOrb(QPainter& painter, const QPointF& centre, double orbSize, bool orange, double glowOpacity,
              const QColor& shadow, double scale) {
    const double glowFrame = orbSize * kGlowFactor;
    if (glowOpacity > 0) {
        painter.save();
        painter.translate(centre.x() - glowFrame / 2.0, centre.y() - glowFrame / 2.0);
        // Position is left to the painter's translation and opacity to its own argument, so the
        // key needs only colour and frame size while the orb bobs and the glow changes.
        drawCachedLayer(painter, layerKey(orange ? "orb.glow.orange" : "orb.glow.red", {glowFrame}),
                        QRectF(0, 0, glowFrame, glowFrame), std::min(1.0, glowOpacity),
                        [glowFrame, orange](QPainter& p) {
                            p.fillPath(circle(QPointF(glowFrame / 2.0, glowFrame / 2.0), glowFrame),
                                       QBrush(glowGradient(orange, glowFrame)));
                        });
        painter.restore();
    }
    painter.save();
    painter.translate(centre);
    painter.scale(scale, scale);
    // The last translation acts first on the drawing: it brings the sphere's middle to the origin,
    // so the scaling swells it evenly about the centre and not away from its top-left corner.
    painter.translate(-orbSize / 2.0, -orbSize / 2.0);
    // The shadow of the sphere with its outline.
    drawShadow(painter, circle(QPointF(orbSize / 2.0, orbSize / 2.0), orbSize + 1.5), shadow, 8.0);
    // The 1.5 wide outline straddles the ball's edge and sticks out by 0.75; the layer's 1.5
    // border keeps that and the soft edge pixels from being cut off.
    drawCachedLayer(painter, layerKey("orb.sphere", {orbSize}), QRectF(-1.5, -1.5, orbSize + 3, orbSize + 3), 1.0,
                    [orbSize](QPainter& p) {
                        const QPainterPath ball = circle(QPointF(orbSize / 2.0, orbSize / 2.0), orbSize);
                        p.fillPath(ball, QBrush(sphereGradient(orbSize)));
                        QPen outline(grey(0.6), 1.5);
                        outline.setMiterLimit(10);
                        p.setPen(outline);
                        p.setBrush(Qt::NoBrush);
                        p.drawPath(ball);
                    });
    painter.restore();
}

}  // namespace

FloatingOrbIndicator::Appearance FloatingOrbIndicator::appearance(double level) {
    // Level 0.5 gives glow 0.5, shadow 0.5 and scale 1.075; level 1 gives 1, 0.8 and 1.15. The
    // glow is passed on uncapped, and paintOrb() limits it to 1.
    return Appearance{level, std::min(0.8, level), 1.0 + 0.15 * level};
}

FloatingOrbIndicator::FloatingOrbIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                           double orbSize, AnimationClock& clock, QWidget* parent)
    : RecordingIndicatorView(audioLevel, elapsedSeconds, std::move(onTap), clock, parent),
      orbSize_(orbSize),
      shownLevel_(this->audioLevel()),
      floatOffset_(0.0, kBob, kBobDuration, AnimationCurve::easeInOut, true) {
    // The base constructor cannot reach this class's override, so the call is made here; it fills
    // the label and its size for contentSize().
    elapsedSecondsChanged();
}

QSizeF FloatingOrbIndicator::contentSize() const {
    const double glow = orbSize_ * kGlowFactor;
    return QSizeF(std::max(glow, labelSize_.width()), glow + kSpacing + labelSize_.height());
}

void FloatingOrbIndicator::appeared(double now) { floatOffset_.start(now); }

void FloatingOrbIndicator::disappeared() { floatOffset_.stop(); }

void FloatingOrbIndicator::audioLevelChanged(double, double now) {
    shownLevel_.animate(audioLevel(), now, kLevelAnimation, AnimationCurve::easeOut);
}

void FloatingOrbIndicator::elapsedSecondsChanged() {
    // The order matters: contentSize() reads labelSize_, so the label has to be measured before
    // the size change is announced.
    label_ = formatElapsed(elapsedSeconds());
    labelSize_ = textSize(timeFont(), label_);
    contentSizeChanged();
}

QMarginsF FloatingOrbIndicator::designOverflow() const {
    const QSizeF size = contentSize();
    const double glow = orbSize_ * kGlowFactor;
    // The largest sphere with its shadow, from the glow square's centre.
    const double reach = (orbSize_ + 1.5) * 1.15 / 2.0 + shadowReach(8.0);
    // For a 48 orb, reach is 28.46 + 13 = 41.46. The glow square's half is 38.4, which leaves 3.06
    // at the sides under a narrow label and 9.06 at the top with the bob. The 3.06 below fits in
    // the 12 gap above the label, hence the zero.
    const double sideways = std::max(0.0, reach - size.width() / 2.0);
    const double up = std::max(0.0, reach - glow / 2.0) - kBob;
    return QMarginsF(sideways, up, sideways, 0.0);
}

bool FloatingOrbIndicator::isMoving(double now) const {
    return RecordingIndicatorView::isMoving(now) || floatOffset_.isRunning() || shownLevel_.isAnimating(now);
}

void FloatingOrbIndicator::paintRecording(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const double glow = orbSize_ * kGlowFactor;
    const Appearance look = appearance(shownLevel_.value(now));
    // The bob goes into the orb's centre alone; the label is placed from the glow square, so it
    // stays still.
    const QPointF centre(size.width() / 2.0, glow / 2.0 + floatOffset_.value(now));
    paintOrb(painter, centre, orbSize_, false, look.glowOpacity, systemRed(look.shadowOpacity), look.sphereScale);
    drawCachedText(painter,
             QRectF((size.width() - labelSize_.width()) / 2.0 - 1, glow + kSpacing, labelSize_.width() + 2,
                    labelSize_.height()),
             label_, timeFont(), white(0.8), Qt::AlignCenter);
}

// ---------------------------------------------------------------------------

FloatingOrbProcessingIndicator::Appearance FloatingOrbProcessingIndicator::appearance(double g) {
    return Appearance{0.5 + 0.4 * g, 0.4 + 0.3 * g};
}

FloatingOrbProcessingIndicator::FloatingOrbProcessingIndicator(double orbSize, AnimationClock& clock, QWidget* parent)
    : ProcessingIndicatorView(clock, parent),
      orbSize_(orbSize),
      floatOffset_(0.0, kBob, kBobDuration, AnimationCurve::easeInOut, true) {}

QSizeF FloatingOrbProcessingIndicator::contentSize() const {
    const double glow = orbSize_ * kGlowFactor;
    // wrappedTextSize() gives a full line's height even for empty text, so text and gap are left
    // out here; the bare glow square remains.
    const bool hasText = !stepText().isEmpty();
    const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
    return QSizeF(std::max(glow, hasText ? text.width() : 0.0), glow + (hasText ? kSpacing + text.height() : 0.0));
}

QMarginsF FloatingOrbProcessingIndicator::overflowMargins() const {
    const QSizeF size = contentSize();
    const double glow = orbSize_ * kGlowFactor;
    const double reach = (orbSize_ + 1.5) / 2.0 + shadowReach(8.0);
    // With no swelling, reach is 24.75 + 13 = 37.75 for a 48 orb, inside the glow square's 38.4,
    // so only the 6 of the bob remain at the top.
    const double sideways = std::max(0.0, reach - size.width() / 2.0);
    const double up = std::max(0.0, reach - glow / 2.0) - kBob;
    return QMarginsF(sideways, up, sideways, 0.0);
}

void FloatingOrbProcessingIndicator::appeared(double now) {
    floatOffset_.start(now);
    glowPulse_.start(now);
}

void FloatingOrbProcessingIndicator::disappeared() {
    floatOffset_.stop();
    glowPulse_.stop();
}

// Asking one animation is enough because appeared() and disappeared() start and stop both
// together.
bool FloatingOrbProcessingIndicator::isMoving(double) const { return floatOffset_.isRunning(); }

void FloatingOrbProcessingIndicator::paintContent(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const double glow = orbSize_ * kGlowFactor;
    const Appearance look = appearance(glowPulse_.value(now));
    const QPointF centre(size.width() / 2.0, glow / 2.0 + floatOffset_.value(now));
    paintOrb(painter, centre, orbSize_, true, look.glowOpacity, systemOrange(look.shadowOpacity), 1.0);
    if (stepText().isEmpty()) return;
    // The 280 limit must equal the one in contentSize(), or the text would wrap differently from
    // the space set aside for it.
    const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
    drawCachedText(painter, QRectF((size.width() - text.width()) / 2.0 - 1, glow + kSpacing, text.width() + 2, text.height()),
             stepText(), stepFont(), white(0.8), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);
}
