/*
 * Paints a dark pill with a five-bar meter and a text to its right, in a white recording form and
 * an orange processing form. In the recording form a new level becomes the target of shownLevel_,
 * and painting reads that value at the frame's time, turns it into bar heights and stands the bars
 * on a common bottom line. In the processing form a repeating phase takes the level's place and
 * runs from appeared() to disappeared(). Both forms share the constants and paint helpers below,
 * and paint by the same measurements that contentSize() adds up, so a changed padding or gap
 * reaches layout and drawing together.
 */
#include "ui/indicators/micro_bars_indicator.h"

#include "ui/kit/indicator_drawing.h"

#include <QPainter>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace indicator_drawing;

namespace {

constexpr int kBars = 5;
constexpr double kBarWidth = 4.0;
constexpr double kBarSpacing = 3.0;
constexpr double kBarCorner = 1.5;
constexpr double kMeterHeight = 20.0;
constexpr double kMeterWidth = kBars * kBarWidth + (kBars - 1) * kBarSpacing;  // 32
constexpr double kRowSpacing = 10.0;
constexpr double kPadX = 18.0;
constexpr double kPadY = 10.0;
constexpr double kCorner = 20.0;

const QFont& timeFont() {
    static const QFont font = systemFont(16, QFont::Medium, FontDesign::monospaced);
    return font;
}

const QFont& stepFont() {
    static const QFont font = systemFont(14, QFont::Medium);
    return font;
}

// Five entries: a shorter list is completed with 1.0 (and said so), the
// entries past the fifth are not drawn.
QList<double> fiveMultipliers(QList<double> multipliers) {
    // Longer lists are kept whole, so barMultipliers() can return more than five entries; the bar
    // loops stop at kBars.
    if (multipliers.size() < kBars) {
        qWarning("Micro bars: %d bar multipliers given, five needed; the missing ones count as 1.0",
                 int(multipliers.size()));
        while (multipliers.size() < kBars) multipliers.append(1.0);
    }
    return multipliers;
}

// The badge: background, content, and the visible inner half of its border,
// composed over the opaque background.
void paintPillFrame(QPainter& painter, const QRectF& pill, const std::function<void()>& content) {
    // The border is stroked after the content, so it stays on top of anything that reaches the
    // pill's edge.
    painter.fillPath(roundedRect(pill, kCorner), grey(0.1));
    content();
    strokeInnerHalf(painter, pill, kCorner, over(white(0.2), grey(0.1)), 1.0);
}

// The five bars, left to right from `left`, standing on `bottom`.
void paintBars(QPainter& painter, double left, double bottom, const QList<double>& heights, const QColor& colour) {
    // `heights` must hold five entries. Bars start 7 apart (4 wide plus a gap of 3), so the last
    // one spans 28 to 32 from `left`, which is exactly kMeterWidth.
    for (int i = 0; i < kBars; ++i) {
        const double h = heights[i];
        const QRectF bar(left + i * (kBarWidth + kBarSpacing), bottom - h, kBarWidth, h);
        painter.fillPath(roundedRect(bar, kBarCorner), colour);
    }
}

}  // namespace

// At multiplier 1.0 a level of 0 gives 4, 0.5 gives 12 and 1 gives 20, the full meter height; a
// larger product grows past the frame. This is static and may get a short list directly, hence the
// fallback of 1.0 for a missing entry.
QList<double> MicroBarsIndicator::barHeights(double level, const QList<double>& barMultipliers) {
    QList<double> heights;
    for (int i = 0; i < kBars; ++i) heights.append(4.0 + 16.0 * level * barMultipliers.value(i, 1.0));
    return heights;
}

// The list must not be empty, because the largest element is dereferenced. With a tallest bar of
// 12 the line is at 16, so that bar spans 4 to 16 of the 20-high frame.
double MicroBarsIndicator::barsBottom(const QList<double>& heights) {
    const double tallest = *std::max_element(heights.begin(), heights.end());
    return kMeterHeight / 2.0 + tallest / 2.0;
}

// The parameter hides the getter, so this-> is needed to start the meter at the level the base
// holds, with no opening animation. The label is measured in the body because a base constructor
// cannot reach this class's override.
MicroBarsIndicator::MicroBarsIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                       QList<double> barMultipliers, AnimationClock& clock, QWidget* parent)
    : RecordingIndicatorView(audioLevel, elapsedSeconds, std::move(onTap), clock, parent),
      barMultipliers_(fiveMultipliers(std::move(barMultipliers))),
      shownLevel_(this->audioLevel()) {
    elapsedSecondsChanged();
}

// Relies on labelSize_ being current. A label 40 wide and 19 high gives 18 + 32 + 10 + 40 + 18 =
// 118 by 40.
QSizeF MicroBarsIndicator::contentSize() const {
    const double row = std::max(kMeterHeight, labelSize_.height());
    return QSizeF(kPadX + kMeterWidth + kRowSpacing + labelSize_.width() + kPadX, kPadY + row + kPadY);
}

void MicroBarsIndicator::audioLevelChanged(double, double now) {
    shownLevel_.animate(audioLevel(), now, kLevelAnimation, AnimationCurve::easeOut);
}

// The label and its size must be renewed before contentSizeChanged(), since the layout it triggers
// depends on contentSize().
void MicroBarsIndicator::elapsedSecondsChanged() {
    label_ = formatElapsed(elapsedSeconds());
    labelSize_ = textSize(timeFont(), label_);
    contentSizeChanged();
}

// The base's answer has to be kept in, or the hover growth would get no frames while the level
// rests.
bool MicroBarsIndicator::isMoving(double now) const {
    return RecordingIndicatorView::isMoving(now) || shownLevel_.isAnimating(now);
}

void MicroBarsIndicator::paintRecording(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const double middle = size.height() / 2.0;
    // One set of heights serves both the bottom line and the bars, so they agree within a frame.
    // In a pill 40 high the meter's top is at 10; a tallest bar of 12 then stands on 26 and is
    // centred on the middle, 20.
    const QList<double> heights = barHeights(shownLevel_.value(now), barMultipliers_);
    const double meterTop = middle - kMeterHeight / 2.0;
    paintPillFrame(painter, QRectF(QPointF(0, 0), size), [&] {
        paintBars(painter, kPadX, meterTop + barsBottom(heights), heights, white());
        drawCachedText(painter,
                 QRectF(kPadX + kMeterWidth + kRowSpacing, middle - labelSize_.height() / 2.0, labelSize_.width() + 2,
                        labelSize_.height()),
                 label_, timeFont(), white(), Qt::AlignLeft | Qt::AlignVCenter);
    });
}

// ---------------------------------------------------------------------------

QList<double> MicroBarsProcessingIndicator::barHeights(double phase, const QList<double>& barMultipliers) {
    // The sine plus one, halved, runs from 0 to 1, so a bar with multiplier 1.0 moves between 4
    // and 20. At phase 0 the first bar is 12 high. The 0.8 step per bar shifts neighbours along
    // the wave.
    QList<double> heights;
    for (int i = 0; i < kBars; ++i)
        heights.append(4.0 + 16.0 * 0.5 * (std::sin(0.8 * i + phase) + 1.0) * barMultipliers.value(i, 1.0));
    return heights;
}

// The phase ends at 2π, where the sine has the same value as at 0, so the jump back to the start
// does not show.
MicroBarsProcessingIndicator::MicroBarsProcessingIndicator(QList<double> barMultipliers, AnimationClock& clock,
                                                           QWidget* parent)
    : ProcessingIndicatorView(clock, parent),
      barMultipliers_(fiveMultipliers(std::move(barMultipliers))),
      phase_(0.0, 2.0 * std::numbers::pi, 1.5, AnimationCurve::linear, false) {}

// Without text the gap goes too, leaving 68 by 40. The wrap width of 280 must match the one in
// paintContent(), or the text would be drawn with other line breaks than were measured.
QSizeF MicroBarsProcessingIndicator::contentSize() const {
    const bool hasText = !stepText().isEmpty();
    const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
    const double row = std::max(kMeterHeight, hasText ? text.height() : 0.0);
    return QSizeF(kPadX + kMeterWidth + (hasText ? kRowSpacing + text.width() : 0.0) + kPadX, kPadY + row + kPadY);
}

void MicroBarsProcessingIndicator::appeared(double now) { phase_.start(now); }

void MicroBarsProcessingIndicator::disappeared() { phase_.stop(); }

bool MicroBarsProcessingIndicator::isMoving(double) const { return phase_.isRunning(); }

void MicroBarsProcessingIndicator::paintContent(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const double middle = size.height() / 2.0;
    const QList<double> heights = barHeights(phase_.value(now), barMultipliers_);
    paintPillFrame(painter, QRectF(QPointF(0, 0), size), [&] {
        // The row is exactly 20 high, bars on its bottom edge.
        paintBars(painter, kPadX, middle + kMeterHeight / 2.0, heights, systemOrange());
        // This leaves only the content lambda; paintPillFrame() still strokes the border
        // afterwards.
        if (stepText().isEmpty()) return;
        const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
        drawCachedText(painter,
                 QRectF(kPadX + kMeterWidth + kRowSpacing, middle - text.height() / 2.0, text.width() + 2,
                        text.height()),
                 stepText(), stepFont(), white(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap);
    });
}
