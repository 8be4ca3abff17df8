/*
 * Lays out and paints one flat card for two views, the first showing the elapsed time and the
 * second the step text. Each view builds a temporary Card from its own strings whenever its size
 * or its picture is wanted, so no layout is stored and painting reuses the measuring arithmetic.
 * The two places that build the card must therefore pass the same font and wrap width. Between
 * appeared() and disappeared() a repeating timer flips dotVisible_ and asks for a repaint.
 */
#include "ui/indicators/brutalist_indicator.h"

#include "core/l10n.h"
#include "ui/kit/indicator_drawing.h"

#include <QPainter>

#include <algorithm>

using namespace indicator_drawing;

namespace {

constexpr double kSquare = 6.0;
constexpr double kHeaderSpacing = 4.0;
constexpr double kHeaderBottomPadding = 2.0;
// As thick as kHeaderBottomPadding, so the rule just fills that padding; a thicker one would reach
// up into the label's row.
constexpr double kRule = 2.0;
constexpr double kRowSpacing = 2.0;
constexpr double kPadX = 16.0;
constexpr double kPadY = 8.0;

// The font is built on the first call and kept until the program ends, so callers may hold the
// reference.
const QFont& tagFont() {
    static const QFont font = systemFont(8, QFont::Bold, FontDesign::standard, 2.0);
    return font;
}

const QFont& timeFont() {
    static const QFont font = systemFont(28, QFont::DemiBold, FontDesign::monospaced, -1.0);
    return font;
}

const QFont& stepFont() {
    static const QFont font = systemFont(16, QFont::DemiBold, FontDesign::monospaced, -0.5);
    return font;
}

// The card shared by the recording view and its twin: a header of a square
// and a label over a rule as wide as the two, then a second row, all black on
// white with square corners.
struct Card {
    QString tag;
    QString body;
    // Held by reference, so the font must outlive the card; the static fonts above do.
    const QFont& bodyFont;
    double bodyMaxWidth;  // 0: one line

    QSizeF tagSize() const { return textSize(tagFont(), tag); }
    QSizeF headerSize() const {
        const QSizeF t = tagSize();
        return QSizeF(kSquare + kHeaderSpacing + t.width(), std::max(kSquare, t.height()) + kHeaderBottomPadding);
    }
    QSizeF bodySize() const {
        // An empty text still takes the height of one line, so the second row keeps its place
        // before there is anything to show.
        if (body.isEmpty()) return QSizeF(0, textSize(bodyFont, QStringLiteral(" ")).height());
        return bodyMaxWidth > 0 ? wrappedTextSize(bodyFont, body, bodyMaxWidth) : textSize(bodyFont, body);
    }
    QSizeF size() const {
        const QSizeF header = headerSize();
        const QSizeF b = bodySize();
        // The wider row sets the width: a header of 40 over a body of 90 gives 16 + 90 + 16 = 122.
        return QSizeF(kPadX + std::max(header.width(), b.width()) + kPadX,
                      kPadY + header.height() + kRowSpacing + b.height() + kPadY);
    }

    // The white ground goes first because it covers the whole card. A hidden square leaves its
    // space empty, so blinking never shifts the label.
    void paint(QPainter& painter, const QColor& square, bool squareVisible) const {
        const QSizeF card = size();
        painter.fillRect(QRectF(QPointF(0, 0), card), white());
        const QSizeF header = headerSize();
        const double rowHeight = header.height() - kHeaderBottomPadding;
        // The square and the label share this middle, taken without the rule's padding: a label 10
        // high gives a header of 12, a row of 10 and a middle at 8 + 5 = 13.
        const double rowMiddle = kPadY + rowHeight / 2.0;
        if (squareVisible)
            painter.fillRect(centredRect(QPointF(kPadX + kSquare / 2.0, rowMiddle), QSizeF(kSquare, kSquare)), square);
        const QSizeF t = tagSize();
        drawCachedText(painter,
                 QRectF(kPadX + kSquare + kHeaderSpacing, rowMiddle - t.height() / 2.0, t.width() + 2, t.height()),
                 tag, tagFont(), black(), Qt::AlignLeft | Qt::AlignVCenter);
        // The rule lies in the header's bottom padding, as wide as the header.
        painter.fillRect(QRectF(kPadX, kPadY + header.height() - kRule, header.width(), kRule), black());
        const QSizeF b = bodySize();
        // Wrapping has to be on in just the cases where bodySize() measured wrapped text, or the
        // drawn lines would not match the measured height.
        const int flags = Qt::AlignLeft | Qt::AlignTop | (bodyMaxWidth > 0 ? int(Qt::TextWordWrap) : 0);
        drawCachedText(painter, QRectF(kPadX, kPadY + header.height() + kRowSpacing, b.width() + 2, b.height()), body,
                 bodyFont, black(), flags);
    }
};

}  // namespace

BrutalistIndicator::BrutalistIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                       AnimationClock& clock, QWidget* parent)
    : RecordingIndicatorView(audioLevel, elapsedSeconds, std::move(onTap), clock, parent),
      tag_(L10n::string(QStringLiteral("REC"))),
      time_(formatElapsedPadded(elapsedSeconds)) {}

BrutalistIndicator::~BrutalistIndicator() = default;

QSizeF BrutalistIndicator::contentSize() const { return Card{tag_, time_, timeFont(), 0}.size(); }

void BrutalistIndicator::appeared(double) {
    // The callback holds a bare this, which stays valid because the handle is a member: the timer
    // is cancelled at the latest when the view is destroyed. One flip per interval makes a full
    // blink last two, 1 s here.
    blinkTimer_ = clock().schedule(kBlinkInterval, true, [this] {
        dotVisible_ = !dotVisible_;
        update();
    });
}

void BrutalistIndicator::disappeared() { blinkTimer_.reset(); }

void BrutalistIndicator::elapsedSecondsChanged() {
    // contentSize() measures time_, so the new text must be in place before the change of size is
    // announced.
    time_ = formatElapsedPadded(elapsedSeconds());
    contentSizeChanged();
}

void BrutalistIndicator::paintRecording(QPainter& painter, double) {
    Card{tag_, time_, timeFont(), 0}.paint(painter, systemRed(), dotVisible_);
}

// ---------------------------------------------------------------------------

BrutalistProcessingIndicator::BrutalistProcessingIndicator(AnimationClock& clock, QWidget* parent)
    : ProcessingIndicatorView(clock, parent), tag_(L10n::string(QStringLiteral("PROC"))) {}

BrutalistProcessingIndicator::~BrutalistProcessingIndicator() = default;

// The wrap width of 300 must match the one in paintContent(); a text filling it makes a card 16 +
// 300 + 16 = 332 wide.
QSizeF BrutalistProcessingIndicator::contentSize() const { return Card{tag_, stepText(), stepFont(), 300}.size(); }

void BrutalistProcessingIndicator::appeared(double) {
    blinkTimer_ = clock().schedule(kBlinkInterval, true, [this] {
        dotVisible_ = !dotVisible_;
        update();
    });
}

void BrutalistProcessingIndicator::disappeared() { blinkTimer_.reset(); }

void BrutalistProcessingIndicator::paintContent(QPainter& painter, double) {
    Card{tag_, stepText(), stepFont(), 300}.paint(painter, systemOrange(), dotVisible_);
}
