/*
 * Draws two pill-shaped indicators, one with dot, time and tag that brightens with a level, one
 * with spinner and step text that breathes. Both paint methods turn the animation's current value
 * into opacities and radii through appearance(), then give paintGlowingPill() a callback that
 * draws the row inside. The callback walks the same paddings and gaps that contentSize() adds up,
 * so a change to one needs the same change in the other. The margin methods make room round the
 * pill for the outer glow.
 */
#include "ui/indicators/glow_pill_indicator.h"

#include "core/l10n.h"
#include "ui/kit/indicator_drawing.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace indicator_drawing;

namespace {

constexpr double kDot = 8.0;
constexpr double kSpacing = 8.0;
constexpr double kPadX = 24.0;
constexpr double kPadY = 10.0;
// roundedRect() limits this to half the shorter side: a pill 37 high gets corners of 18.5 and so
// round ends, and only one of 48 or more shows the full 24.
constexpr double kCorner = 24.0;
constexpr double kBorder = 1.5;
// The spinner's layout frame; it is drawn at 0.7 of it.
constexpr double kSpinnerFrame = 20.0;

const QFont& timeFont() {
    static const QFont font = systemFont(14, QFont::Medium, FontDesign::monospaced);
    return font;
}

const QFont& tagFont() {
    static const QFont font = systemFont(10, QFont::DemiBold);
    return font;
}

const QFont& stepFont() {
    static const QFont font = systemFont(13, QFont::Medium);
    return font;
}

// The pill with its two glows behind it, its background, its content and the
// visible inner half of its border (the pill clips the outer half away),
// composed over the opaque background.
void paintGlowingPill(QPainter& painter, const QRectF& pill, const QColor& background, const QColor& border,
                      const QColor& innerGlow, double innerRadius, const QColor& outerGlow, double outerRadius,
                      const std::function<void()>& content) {
    const QPainterPath outline = roundedRect(pill, kCorner);
    // Each glow is a filled silhouette, so the background has to come after both to cover the part
    // under the pill; the border comes last so the content cannot paint over it.
    drawShadow(painter, outline, outerGlow, outerRadius);
    drawShadow(painter, outline, innerGlow, innerRadius);
    painter.fillPath(outline, background);
    content();
    strokeInnerHalf(painter, pill, kCorner, over(border, background), kBorder);
}

}  // namespace

void paintIndicatorSpinner(QPainter& painter, const QRectF& box, const QColor& colour, double turn) {
    const int spokes = 12;
    const QPointF centre = box.center();
    const double outer = std::min(box.width(), box.height()) / 2.0;
    const double inner = outer * 0.45;
    const double width = std::max(1.0, outer * 0.2);
    // Only the fraction of the turn counts: 0.25 and -0.75 both give spoke 3. The final remainder
    // matters for a tiny negative turn, whose fraction can round to 1.0 and give 12, which wraps
    // to 0.
    const int lead = int(std::floor((turn - std::floor(turn)) * spokes)) % spokes;
    painter.save();
    for (int i = 0; i < spokes; ++i) {
        // The leading spoke is brightest; those behind it fade.
        const int behind = (lead - i + spokes) % spokes;
        QColor c = colour;
        // The leading spoke keeps the full alpha and the last, 11 behind, keeps 0.2 of it.
        c.setAlphaF(float(colour.alphaF() * (1.0 - 0.8 * behind / double(spokes - 1))));
        QPen pen(c, width, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // The quarter turn back puts spoke 0 at the top; as y grows downwards, higher numbers
        // follow clockwise.
        const double angle = 2.0 * std::numbers::pi * i / spokes - std::numbers::pi / 2.0;
        const QPointF direction(std::cos(angle), std::sin(angle));
        // The round cap adds half a width beyond the end point. In a box of 14 the line stops at
        // 6.3 and its cap reaches 7, the box's edge.
        painter.drawLine(centre + direction * inner, centre + direction * (outer - width / 2.0));
    }
    painter.restore();
}

GlowPillIndicator::Appearance GlowPillIndicator::appearance(double level) {
    const double innerOpacity = 0.25 + 0.25 * level;
    const double innerRadius = 5.0 + 15.0 * level;
    return Appearance{2.0 + 4.0 * level, 0.3 + 0.5 * level, innerOpacity, innerRadius, 0.6 * innerOpacity,
                      1.5 * innerRadius};
}

GlowPillIndicator::GlowPillIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                     AnimationClock& clock, QWidget* parent)
    : RecordingIndicatorView(audioLevel, elapsedSeconds, std::move(onTap), clock, parent), shownLevel_(this->audioLevel()) {
    tag_ = L10n::string(QStringLiteral("REC"));
    tagSize_ = textSize(tagFont(), tag_);
    // Comes after the tag is measured: it ends by announcing a new content size, and contentSize()
    // adds up both widths.
    elapsedSecondsChanged();
}

QSizeF GlowPillIndicator::contentSize() const {
    const double row = std::max({kDot, labelSize_.height(), tagSize_.height()});
    return QSizeF(kPadX + kDot + kSpacing + labelSize_.width() + kSpacing + tagSize_.width() + kPadX,
                  kPadY + row + kPadY);
}

void GlowPillIndicator::audioLevelChanged(double, double now) {
    shownLevel_.animate(audioLevel(), now, kLevelAnimation, AnimationCurve::easeOut);
}

void GlowPillIndicator::elapsedSecondsChanged() {
    label_ = formatElapsed(elapsedSeconds());
    labelSize_ = textSize(timeFont(), label_);
    contentSizeChanged();
}

// Up to level 1 the radius is held at 30, so the margins stay at 46 and do not shift with each
// level; a level of 1.2 makes it 34.5 and the margins 52.75.
QMarginsF GlowPillIndicator::designOverflow() const {
    // The outer glow at full level: radius 30.
    const double reach = shadowReach(1.5 * (5.0 + 15.0 * std::max(1.0, audioLevel())));
    return QMarginsF(reach, reach, reach, reach);
}

bool GlowPillIndicator::isMoving(double now) const {
    return RecordingIndicatorView::isMoving(now) || shownLevel_.isAnimating(now);
}

void GlowPillIndicator::paintRecording(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const Appearance look = appearance(shownLevel_.value(now));
    const double middle = size.height() / 2.0;
    paintGlowingPill(painter, QRectF(QPointF(0, 0), size), grey(0.08), systemRed(look.borderOpacity),
                     systemRed(look.innerGlowOpacity), look.innerGlowRadius, systemRed(look.outerGlowOpacity),
                     look.outerGlowRadius, [&] {
                         // This is the left edge of the next item: the dot at 24, the time at 40,
                         // the tag 8 beyond the time's measured width.
                         double x = kPadX;
                         const QPainterPath dot = circle(QPointF(x + kDot / 2.0, middle), kDot);
                         drawShadow(painter, dot, systemRed(0.4), look.dotGlowRadius);
                         painter.fillPath(dot, systemRed());
                         x += kDot + kSpacing;
                         // The extra 2 leaves the last glyph room. It is not in contentSize(): the
                         // text is left-aligned and the surplus falls in the gap or padding that
                         // follows.
                         drawCachedText(painter,
                                  QRectF(x, middle - labelSize_.height() / 2.0, labelSize_.width() + 2,
                                         labelSize_.height()),
                                  label_, timeFont(), white(), Qt::AlignLeft | Qt::AlignVCenter);
                         x += labelSize_.width() + kSpacing;
                         drawCachedText(painter,
                                  QRectF(x, middle - tagSize_.height() / 2.0, tagSize_.width() + 2, tagSize_.height()),
                                  tag_, tagFont(), white(0.5), Qt::AlignLeft | Qt::AlignVCenter);
                     });
}

// ---------------------------------------------------------------------------

GlowPillProcessingIndicator::Appearance GlowPillProcessingIndicator::appearance(double g) {
    return Appearance{0.4 + 0.4 * g, 0.2 + 0.15 * g, 8.0 + 8.0 * g, 0.12 + 0.1 * g, 14.0 + 10.0 * g};
}

GlowPillProcessingIndicator::GlowPillProcessingIndicator(AnimationClock& clock, QWidget* parent)
    : ProcessingIndicatorView(clock, parent) {}

QSizeF GlowPillProcessingIndicator::contentSize() const {
    // Without text the gap goes too, leaving 24 + 20 + 24 = 68 by 40; with it, the width can grow
    // to 356.
    const bool hasText = !stepText().isEmpty();
    const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
    const double row = std::max(kSpinnerFrame, hasText ? text.height() : 0.0);
    return QSizeF(kPadX + kSpinnerFrame + (hasText ? kSpacing + text.width() : 0.0) + kPadX, kPadY + row + kPadY);
}

QMarginsF GlowPillProcessingIndicator::overflowMargins() const {
    // 24 is the outer glow's radius at g = 1 in appearance(), which gives a reach of 37; the two
    // have to change together.
    const double reach = shadowReach(24.0);
    return QMarginsF(reach, reach, reach, reach);
}

void GlowPillProcessingIndicator::appeared(double now) {
    glowPulse_.start(now);
    spinner_.start(now);
}

void GlowPillProcessingIndicator::disappeared() {
    glowPulse_.stop();
    spinner_.stop();
}

bool GlowPillProcessingIndicator::isMoving(double) const { return glowPulse_.isRunning(); }

void GlowPillProcessingIndicator::paintContent(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const Appearance look = appearance(glowPulse_.value(now));
    const double middle = size.height() / 2.0;
    paintGlowingPill(painter, QRectF(QPointF(0, 0), size), grey(0.08), systemOrange(look.borderOpacity),
                     systemOrange(look.innerGlowOpacity), look.innerGlowRadius, systemOrange(look.outerGlowOpacity),
                     look.outerGlowRadius, [&] {
                         const QRectF spinner = centredRect(QPointF(kPadX + kSpinnerFrame / 2.0, middle),
                                                            QSizeF(kSpinnerFrame * 0.7, kSpinnerFrame * 0.7));
                         paintIndicatorSpinner(painter, spinner, systemOrange(), spinner_.value(now));
                         // This leaves only the callback; paintGlowingPill() still strokes the
                         // border afterwards.
                         if (stepText().isEmpty()) return;
                         const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
                         drawCachedText(painter,
                                  QRectF(kPadX + kSpinnerFrame + kSpacing, middle - text.height() / 2.0,
                                         text.width() + 2, text.height()),
                                  stepText(), stepFont(), white(),
                                  Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap);
                     });
}
