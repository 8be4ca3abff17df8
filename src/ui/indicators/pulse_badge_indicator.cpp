/*
 * Paints a dark badge with a glowing dot and a text beside it. In the recording form the level is
 * eased through shownLevel_, and appearance() turns the eased value into the sizes and opacity of
 * halo, core and glow at each paint. In the processing form a repeating scale makes the halo
 * breathe while the core keeps its size, and it runs from appeared() to disappeared(). Both go
 * through paintBadge(), which fixes the order of background, clipped content and border.
 */
#include "ui/indicators/pulse_badge_indicator.h"

#include "ui/kit/indicator_drawing.h"

#include <QPainter>

#include <algorithm>

using namespace indicator_drawing;

namespace {

// This is the room the dot gets in the layout, not a limit on drawing: the halo is 35 across at
// level 1 and is cut only by the badge's own clip.
constexpr double kDotFrame = 28.0;
constexpr double kDot = 10.0;
constexpr double kSpacing = 8.0;
constexpr double kPadX = 12.0;
constexpr double kPadY = 6.0;
constexpr double kCorner = 20.0;

const QFont& timeFont() {
    static const QFont font = systemFont(14, QFont::Medium, FontDesign::monospaced);
    return font;
}

const QFont& stepFont() {
    static const QFont font = systemFont(13, QFont::Medium);
    return font;
}

// The badge: its background, then its content, then the visible inner half
// of its border (the badge clips the border's outer half away). Everything
// lies on the opaque background, so translucent colours are composed over it.
template <typename Content>
void paintBadge(QPainter& painter, const QRectF& badge, const QColor& border, Content&& content) {
    painter.fillPath(roundedRect(badge, kCorner), grey(0.1));
    // The saved state confines the clip to the content, so the border below is stroked without it.
    // Intersecting narrows a clip the caller may have set, where replacing it would let the
    // content draw outside.
    painter.save();
    // The dot's glow stays inside the badge.
    painter.setClipRect(badge, Qt::IntersectClip);
    content();
    painter.restore();
    strokeInnerHalf(painter, badge, kCorner, over(border, grey(0.1)), 1.0);
}

}  // namespace

// At level 0 halo and core are both 10 across, so the core covers the halo. At 0.5 the halo is
// 22.5 across with opacity 0.15, the core 16 and the glow 4.5.
PulseBadgeIndicator::Appearance PulseBadgeIndicator::appearance(double level) {
    return Appearance{0.3 * level, kDot * (1.0 + 2.5 * level), kDot * (1.0 + 1.2 * level), 2.0 + 5.0 * level};
}

PulseBadgeIndicator::PulseBadgeIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                         AnimationClock& clock, QWidget* parent)
    : RecordingIndicatorView(audioLevel, elapsedSeconds, std::move(onTap), clock, parent), shownLevel_(this->audioLevel()) {
    // Measures the label without asking for a layout, so labelSize_ is set before contentSize()
    // can be called from outside.
    layoutLabel();
}

// Text and size have to change together: contentSize() and paintRecording() use the size without
// measuring the text again.
void PulseBadgeIndicator::layoutLabel() {
    label_ = formatElapsed(elapsedSeconds());
    labelSize_ = textSize(timeFont(), label_);
}

// A label 40 wide and no higher than 28 gives 12 + 28 + 8 + 40 + 12 = 100 by 40.
QSizeF PulseBadgeIndicator::contentSize() const {
    const double rowHeight = std::max(kDotFrame, labelSize_.height());
    return QSizeF(kPadX + kDotFrame + kSpacing + labelSize_.width() + kPadX, kPadY + rowHeight + kPadY);
}

void PulseBadgeIndicator::audioLevelChanged(double, double now) {
    shownLevel_.animate(audioLevel(), now, kLevelAnimation, AnimationCurve::easeOut);
}

void PulseBadgeIndicator::elapsedSecondsChanged() {
    // Only the label changes; the dot is not animated by a new second.
    layoutLabel();
    contentSizeChanged();
}

// Either source of motion is enough to need frames: the base's hover growth or the easing of the
// level.
bool PulseBadgeIndicator::isMoving(double now) const {
    return RecordingIndicatorView::isMoving(now) || shownLevel_.isAnimating(now);
}

void PulseBadgeIndicator::paintRecording(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const QRectF badge(QPointF(0, 0), size);
    // Uses the eased level, not audioLevel(), which has already jumped to the target.
    const Appearance look = appearance(shownLevel_.value(now));
    const double middle = size.height() / 2.0;
    const QPointF dotCentre(kPadX + kDotFrame / 2.0, middle);
    paintBadge(painter, badge, white(0.2), [&] {
        // Painted from back to front: the halo, the core's glow over it, then the core, which
        // hides the middle of both.
        painter.fillPath(circle(dotCentre, look.haloDiameter), over(systemRed(look.haloOpacity), grey(0.1)));
        const QPainterPath core = circle(dotCentre, look.coreDiameter);
        drawShadow(painter, core, systemRed(0.6), look.glowRadius);
        painter.fillPath(core, systemRed());
        drawCachedText(painter,
                 QRectF(kPadX + kDotFrame + kSpacing, middle - labelSize_.height() / 2.0, labelSize_.width() + 2,
                        labelSize_.height()),
                 label_, timeFont(), white(), Qt::AlignLeft | Qt::AlignVCenter);
    });
}

// ---------------------------------------------------------------------------

PulseBadgeProcessingIndicator::PulseBadgeProcessingIndicator(AnimationClock& clock, QWidget* parent)
    : ProcessingIndicatorView(clock, parent) {}

// An empty step drops the gap along with the text, leaving 52 by 40. The wrap width of 280 has to
// equal the one used for drawing in paintContent().
QSizeF PulseBadgeProcessingIndicator::contentSize() const {
    const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
    const bool hasText = !stepText().isEmpty();
    const double width = kPadX + kDotFrame + (hasText ? kSpacing + text.width() : 0.0) + kPadX;
    const double rowHeight = std::max(kDotFrame, hasText ? text.height() : 0.0);
    return QSizeF(width, kPadY + rowHeight + kPadY);
}

void PulseBadgeProcessingIndicator::appeared(double now) { pulseScale_.start(now); }

void PulseBadgeProcessingIndicator::disappeared() { pulseScale_.stop(); }

// Frames are wanted for as long as the repetition runs, so the stop in disappeared() also ends the
// motion reported here.
bool PulseBadgeProcessingIndicator::isMoving(double) const { return pulseScale_.isRunning(); }

void PulseBadgeProcessingIndicator::paintContent(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const double middle = size.height() / 2.0;
    const QPointF dotCentre(kPadX + kDotFrame / 2.0, middle);
    // The halo breathes between 20 and 30 across, which stays inside the badge's height of at
    // least 40.
    const double halo = kDot * 2.0 * pulseScale_.value(now);
    paintBadge(painter, QRectF(QPointF(0, 0), size), systemOrange(0.3), [&] {
        painter.fillPath(circle(dotCentre, halo), over(systemOrange(0.3), grey(0.1)));
        const QPainterPath core = circle(dotCentre, kDot);
        drawShadow(painter, core, systemOrange(0.6), 4.0);
        painter.fillPath(core, systemOrange());
        // Ends just the content; paintBadge() still restores the painter and strokes the border.
        if (stepText().isEmpty()) return;
        const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
        drawCachedText(painter,
                 QRectF(kPadX + kDotFrame + kSpacing, middle - text.height() / 2.0, text.width() + 2, text.height()),
                 stepText(), stepFont(), white(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap);
    });
}
