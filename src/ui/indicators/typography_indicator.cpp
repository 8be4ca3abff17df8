/*
 * Draws two pills that share one layout: a dot and small tag at the left, then large text.
 * paintPillAndMark() paints the common part and calls back for the rest, while contentSize() adds
 * up the same paddings and measured text sizes, so the two must change together. State advances on
 * repeating timers that live from appeared() to disappeared(), and their callbacks ask for a
 * repaint themselves. A new elapsed time follows another path: it is formatted, measured and
 * announced as a size change.
 */
#include "ui/indicators/typography_indicator.h"

#include "core/l10n.h"
#include "ui/kit/indicator_drawing.h"

#include <QPainter>

#include <algorithm>

using namespace indicator_drawing;

namespace {

// From left to right the pill is kPadX, dot, kMarkSpacing, tag, kSpacing, large text, kPadX. Its
// height is that of the tallest item plus kPadY above and below.
constexpr double kDot = 8.0;
constexpr double kMarkSpacing = 5.0;
constexpr double kSpacing = 12.0;
constexpr double kPadX = 20.0;
constexpr double kPadY = 10.0;
constexpr double kCorner = 10.0;
constexpr double kDotsMinWidth = 60.0;

// Built on first use and then shared. Measuring and drawing must use the same font, or the text no
// longer fits its box.
const QFont& tagFont() {
    static const QFont font = systemFont(8, QFont::Bold, FontDesign::standard, 1.0);
    return font;
}

const QFont& timeFont() {
    static const QFont font = systemFont(32, QFont::Bold, FontDesign::monospaced, -1.0);
    return font;
}

const QFont& dotsFont() {
    static const QFont font = systemFont(24, QFont::Bold, FontDesign::monospaced, -1.0);
    return font;
}

// A tag 20 wide gives 8 + 5 + 20 = 33.
double markWidth(const QSizeF& tag) { return kDot + kMarkSpacing + tag.width(); }

// The dark pill, clipped to its rounded outline, with the mark at the left:
// a dot (with its glow) and the tag.
void paintPillAndMark(QPainter& painter, const QSizeF& size, const QString& tag, const QSizeF& tagSize,
                      const QColor& colour, double dotOpacity, double glowRadius,
                      const std::function<void()>& rest) {
    // Everything lies inside the rounded pill, which needs no clip.
    painter.fillPath(roundedRect(QRectF(QPointF(0, 0), size), kCorner), grey(0.1));
    const double middle = size.height() / 2.0;
    const QPainterPath dot = circle(QPointF(kPadX + kDot / 2.0, middle), kDot);
    // The dimming applies to the dot and its glow alone; restoring brings the tag and the large
    // text back to full strength. Multiplying keeps an opacity already set on the painter.
    painter.save();
    painter.setOpacity(painter.opacity() * dotOpacity);
    QColor glow = colour;
    glow.setAlphaF(0.5f);
    drawShadow(painter, dot, glow, glowRadius);
    painter.fillPath(dot, colour);
    painter.restore();
    drawCachedText(painter,
             QRectF(kPadX + kDot + kMarkSpacing, middle - tagSize.height() / 2.0, tagSize.width() + 2,
                    tagSize.height()),
             tag, tagFont(), colour, Qt::AlignLeft | Qt::AlignVCenter);
    // Runs before this function returns, so callers can capture their locals by reference.
    rest();
}

}  // namespace

// The tag is measured first because contentSize() uses it, and elapsedSecondsChanged() ends by
// announcing a new size. Called from here, it runs this class's own version.
TypographyIndicator::TypographyIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                         AnimationClock& clock, QWidget* parent)
    : RecordingIndicatorView(audioLevel, elapsedSeconds, std::move(onTap), clock, parent),
      tag_(L10n::string(QStringLiteral("REC"))) {
    tagSize_ = textSize(tagFont(), tag_);
    elapsedSecondsChanged();
}

TypographyIndicator::~TypographyIndicator() = default;

// With a tag of 20 x 10 and a time of 100 x 38, the width is 20 + 33 + 12 + 100 + 20 = 185 and the
// height 10 + 38 + 10 = 58.
QSizeF TypographyIndicator::contentSize() const {
    const double row = std::max({kDot, tagSize_.height(), timeSize_.height()});
    return QSizeF(kPadX + markWidth(tagSize_) + kSpacing + timeSize_.width() + kPadX, kPadY + row + kPadY);
}

// The first flip comes one interval after appearing. The dot keeps its state while off screen, so
// a pill that left dim comes back dim.
void TypographyIndicator::appeared(double) {
    blinkTimer_ = clock().schedule(kBlinkInterval, true, [this] {
        dotVisible_ = !dotVisible_;
        update();
    });
}

void TypographyIndicator::disappeared() { blinkTimer_.reset(); }

// The size has to be measured before it is announced, since contentSize() reads the stored
// timeSize_.
void TypographyIndicator::elapsedSecondsChanged() {
    time_ = formatElapsedPadded(elapsedSeconds());
    timeSize_ = textSize(timeFont(), time_);
    contentSizeChanged();
}

void TypographyIndicator::paintRecording(QPainter& painter, double) {
    const QSizeF size = contentSize();
    paintPillAndMark(painter, size, tag_, tagSize_, systemRed(), dotOpacity(dotVisible_), dotGlowRadius(dotVisible_),
                     [&] {
                         // The same sum as the leading part of contentSize(), which leaves exactly
                         // kPadX after the measured time.
                         const double x = kPadX + markWidth(tagSize_) + kSpacing;
                         drawCachedText(painter,
                                  QRectF(x, (size.height() - timeSize_.height()) / 2.0, timeSize_.width() + 2,
                                         timeSize_.height()),
                                  time_, timeFont(), white(), Qt::AlignLeft | Qt::AlignVCenter);
                     });
}

// ---------------------------------------------------------------------------

QString TypographyProcessingIndicator::dotsText(int dotCount) {
    return QString(dotCount == 0 ? 3 : dotCount, QLatin1Char('.'));
}

TypographyProcessingIndicator::TypographyProcessingIndicator(AnimationClock& clock, QWidget* parent)
    : ProcessingIndicatorView(clock, parent), tag_(L10n::string(QStringLiteral("PROC"))) {
    tagSize_ = textSize(tagFont(), tag_);
}

TypographyProcessingIndicator::~TypographyProcessingIndicator() = default;

QRectF TypographyProcessingIndicator::dotsBox() const {
    // The widest the dots get is three; the box is at least 60 wide.
    const QSizeF three = textSize(dotsFont(), dotsText(0));
    // For counts 0 to 3 this is no wider than three dots, so the box and the pill keep their size
    // while the dots step.
    const QSizeF shown = textSize(dotsFont(), dotsText(dotCount_));
    const double width = std::max({kDotsMinWidth, shown.width(), three.width()});
    const double row = std::max({kDot, tagSize_.height(), three.height()});
    // Centres the dots in the row: if the row is taller than the text, half the difference goes
    // above it.
    return QRectF(kPadX + markWidth(tagSize_) + kSpacing, kPadY + (row - three.height()) / 2.0, width, three.height());
}

// With a tag 25 wide and the minimum box, the box runs from 20 + 38 + 12 = 70 to 130, and the pill
// is 150 wide.
QSizeF TypographyProcessingIndicator::contentSize() const {
    const QRectF box = dotsBox();
    const double row = std::max({kDot, tagSize_.height(), box.height()});
    return QSizeF(box.right() + kPadX, kPadY + row + kPadY);
}

void TypographyProcessingIndicator::appeared(double) {
    dotTimer_ = clock().schedule(kCountInterval, true, [this] {
        // The count goes 0, 1, 2, 3 and back to 0. As 0 and 3 both show three dots, three stay up
        // for two steps, one second, in a cycle of two seconds.
        dotCount_ = (dotCount_ + 1) % 4;
        update();
    });
}

void TypographyProcessingIndicator::disappeared() { dotTimer_.reset(); }

// The dot here is steady: full opacity and a fixed glow radius of 3, so the large dots alone show
// progress.
void TypographyProcessingIndicator::paintContent(QPainter& painter, double) {
    const QSizeF size = contentSize();
    paintPillAndMark(painter, size, tag_, tagSize_, systemOrange(), 1.0, 3.0, [&] {
        drawCachedText(painter, dotsBox(), dotsText(dotCount_), dotsFont(), white(), Qt::AlignLeft | Qt::AlignVCenter);
    });
}
