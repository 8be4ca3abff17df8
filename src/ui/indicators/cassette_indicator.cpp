/*
 * Paints a tape cassette with a status row beneath it for two views, one showing the elapsed time
 * in the window and the other the step text. Both go through paintCassette() and paintLampRow(),
 * and differ in the text, colours and reel angle they hand over. Motion has two sources, both
 * begun in appeared() and ended in disappeared(): a repeating animation that gives the reels' base
 * angle for the time of painting, and a timer that flips the row between lit and dimmed. The shell
 * is placed from the view's middle and top edge, so the size, the painting and the reel centres
 * must use the same constants.
 */
#include "ui/indicators/cassette_indicator.h"

#include "core/l10n.h"
#include "ui/kit/indicator_drawing.h"

#include <QPainter>

#include <algorithm>

using namespace indicator_drawing;

namespace {

constexpr double kShellWidth = 115.0;
constexpr double kShellHeight = 74.0;
constexpr double kShellCorner = 5.0;
constexpr double kShellLine = 1.5;
constexpr double kWindowWidth = 58.0;
constexpr double kWindowHeight = 16.0;
// The offsets are measured from the shell's centre, with negative values above it. In a shell 74
// high the centre is at 37, so the window's middle is at 19, the reels' at 44 and the printed
// label's at 65.
constexpr double kWindowOffset = -18.0;
constexpr double kReelsOffset = 7.0;
constexpr double kReel = 28.0;
constexpr double kReelSpacing = 24.0;
constexpr double kLabelOffset = 28.0;
constexpr double kStackSpacing = 6.0;
constexpr double kLampDot = 6.0;
constexpr double kLampSpacing = 5.0;
constexpr double kDimmed = 0.3;

const QFont& counterFont() {
    static const QFont font = systemFont(10, QFont::Medium, FontDesign::monospaced);
    return font;
}

const QFont& stepFont() {
    static const QFont font = systemFont(7, QFont::Medium, FontDesign::monospaced);
    return font;
}

const QFont& labelFont() {
    static const QFont font = systemFont(6, QFont::Medium, FontDesign::standard, 1.0);
    return font;
}

const QFont& lampFont() {
    static const QFont font = systemFont(9, QFont::DemiBold);
    return font;
}

QPen thinPen(const QColor& colour, double width) {
    QPen pen(colour, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    return pen;
}

// The cassette's size: the shell, unless the window's text is wider.
QSizeF cassetteSize(const QSizeF& windowText) {
    // Only the width can grow; the shell itself stays 115 wide. A text 200 wide gives 200 by 74,
    // with 42.5 free on either side of the shell.
    return QSizeF(std::max(kShellWidth, windowText.width()), kShellHeight);
}

QSizeF lampRowSize(const QString& text) {
    const QSizeF t = textSize(lampFont(), text);
    return QSizeF(kLampDot + kLampSpacing + t.width(), std::max(kLampDot, t.height()));
}

// The reel's spoke, the one mark that shows it turning: 6 up from the hub's
// centre, turned clockwise by `degrees` about it.
void paintReelSpoke(QPainter& painter, const QPointF& centre, double degrees) {
    // Saving and restoring keeps the shift and the turn from reaching whatever is painted next,
    // such as the second reel.
    painter.save();
    painter.translate(centre);
    // Positive angles turn clockwise on screen (y grows downwards).
    painter.rotate(degrees);
    // The bar spans 2.5 to 9.5 from the centre, so it starts on the hub, whose radius is 4.5, and
    // ends on the disc, whose radius is 14. At 90 degrees it points right.
    painter.fillRect(centredRect(QPointF(0, -6.0), QSizeF(2.3, 7.0)), grey(0.35));
    painter.restore();
}

// The shell, the label window with its text, the reels and the printed label,
// centred on `centre`.
void paintCassette(QPainter& painter, const QPointF& centre, const QString& windowText, const QFont& windowFont,
                   const QColor& windowColour, const QString& label, double reelDegrees) {
    const QRectF shell = centredRect(centre, QSizeF(kShellWidth, kShellHeight));
    const QPointF windowCentre = centre + QPointF(0, kWindowOffset);
    const QPointF reels = centre + QPointF(0, kReelsOffset);
    // Half the distance between the reels' centres: (28 + 24) / 2 = 26 to each side of the middle.
    const double fromMiddle = (kReel + kReelSpacing) / 2.0;
    // The shell, the empty window, the printed label and the reels' discs
    // and hubs never change (a reel's disc and hub look the same at any
    // angle): one prepared layer. Only the window's text and the spokes are
    // drawn each frame.
    const double reach = kShellLine / 2.0 + 1.0;
    // The shell's line is centred on its edge, so 0.75 of it lies outside; the layer is widened by
    // 1.75 on each side to hold that and a little more. The label's hash is part of the key
    // because the printed label is drawn into the layer.
    drawCachedLayer(painter, layerKey("cassette.body", {double(qHash(label))}), shell.adjusted(-reach, -reach, reach, reach),
                    1.0, [&](QPainter& p) {
                        const QPainterPath shellPath = roundedRect(shell, kShellCorner);
                        p.fillPath(shellPath, grey(0.12));
                        p.strokePath(shellPath, thinPen(grey(0.25), kShellLine));
                        const QPainterPath window =
                            roundedRect(centredRect(windowCentre, QSizeF(kWindowWidth, kWindowHeight)), 2.0);
                        p.fillPath(window, grey(0.04));
                        p.strokePath(window, thinPen(grey(0.15), 1.0));
                        for (double side : {-1.0, 1.0}) {
                            const QPointF reel = reels + QPointF(side * fromMiddle, 0);
                            const QPainterPath disc = circle(reel, kReel);
                            p.fillPath(disc, grey(0.15));
                            p.strokePath(disc, thinPen(grey(0.25), 2.3));
                            p.fillPath(circle(reel, 9.0), grey(0.3));
                        }
                        const QSizeF labelSize = textSize(labelFont(), label);
                        drawText(p,
                                 centredRect(centre + QPointF(0, kLabelOffset),
                                             QSizeF(labelSize.width() + 2, labelSize.height())),
                                 label, labelFont(), grey(0.4), Qt::AlignCenter);
                    });
    // The limit of 280 has to agree with the one the processing view measures its width with, or
    // the text could break into other lines than its size allows for.
    const QSizeF text = wrappedTextSize(windowFont, windowText, 280);
    drawCachedText(painter, centredRect(windowCentre, QSizeF(text.width() + 2, text.height())), windowText, windowFont,
             windowColour, Qt::AlignCenter | Qt::TextWordWrap);
    // The spokes have to follow the layer, since the discs in it would cover them.
    for (double side : {-1.0, 1.0}) paintReelSpoke(painter, reels + QPointF(side * fromMiddle, 0), reelDegrees);
}

// The lamp or status row: a dot and a word, centred on `centre`.
void paintLampRow(QPainter& painter, const QPointF& centre, const QString& text, const QColor& colour,
                  double opacity) {
    const QSizeF row = lampRowSize(text);
    painter.save();
    // Multiplies the opacity already set instead of replacing it, so an outer fade still shows:
    // 0.5 outside and 0.3 here give 0.15.
    painter.setOpacity(painter.opacity() * opacity);
    // The dot and the word are centred together as one row, so the dot's left edge lies half the
    // row's width from the middle.
    const double left = centre.x() - row.width() / 2.0;
    painter.fillPath(circle(QPointF(left + kLampDot / 2.0, centre.y()), kLampDot), colour);
    const QSizeF t = textSize(lampFont(), text);
    drawCachedText(painter, QRectF(left + kLampDot + kLampSpacing, centre.y() - t.height() / 2.0, t.width() + 2, t.height()),
             text, lampFont(), colour, Qt::AlignLeft | Qt::AlignVCenter);
    painter.restore();
}

}  // namespace

// Paints a whole reel directly, without the prepared layer. Its colours and sizes repeat those of
// the layer in paintCassette(), so a change to one has to be made in the other for the two to look
// alike.
void paintCassetteReel(QPainter& painter, const QPointF& centre, double degrees) {
    const QPainterPath disc = circle(centre, kReel);
    painter.fillPath(disc, grey(0.15));
    painter.strokePath(disc, thinPen(grey(0.25), 2.3));
    painter.fillPath(circle(centre, 9.0), grey(0.3));
    paintReelSpoke(painter, centre, degrees);
}

CassetteIndicator::CassetteIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                     AnimationClock& clock, QWidget* parent)
    : RecordingIndicatorView(audioLevel, elapsedSeconds, std::move(onTap), clock, parent),
      label_(L10n::string(QStringLiteral("MURMELA C-90"))),
      lamp_(L10n::string(QStringLiteral("REC"))) {
    counter_ = formatElapsed(elapsedSeconds);
}

CassetteIndicator::~CassetteIndicator() = default;

QSizeF CassetteIndicator::contentSize() const {
    // The width follows the counter only once that is wider than the shell, so for shorter texts
    // the size stays the same as the time runs.
    const QSizeF cassette = cassetteSize(textSize(counterFont(), counter_));
    const QSizeF lamp = lampRowSize(lamp_);
    return QSizeF(std::max(cassette.width(), lamp.width()), cassette.height() + kStackSpacing + lamp.height());
}

// Repeats the placing done by paintRecording() and paintCassette(). At the plain width of 115 the
// left reel turns about (31.5, 44) and the right one about (83.5, 44).
QPointF CassetteIndicator::leftReelCentre() const {
    const QSizeF size = contentSize();
    return QPointF(size.width() / 2.0 - (kReel + kReelSpacing) / 2.0, kShellHeight / 2.0 + kReelsOffset);
}

QPointF CassetteIndicator::rightReelCentre() const {
    const QSizeF size = contentSize();
    return QPointF(size.width() / 2.0 + (kReel + kReelSpacing) / 2.0, kShellHeight / 2.0 + kReelsOffset);
}

void CassetteIndicator::appeared(double now) {
    // The base angle is counted from this moment, so the reels begin at 0 each time the view comes
    // on screen.
    reelRotation_.start(now);
    // The callback uses a bare this, which the member handle makes valid: the timer cannot outlive
    // the view. Each state lasts one interval, so a full blink takes 2 s.
    blinkTimer_ = clock().schedule(kBlinkInterval, true, [this] {
        recVisible_ = !recVisible_;
        update();
    });
}

void CassetteIndicator::disappeared() {
    blinkTimer_.reset();
    reelRotation_.stop();
}

void CassetteIndicator::elapsedSecondsChanged() {
    // The counter is renewed first because contentSize() measures it.
    counter_ = formatElapsed(elapsedSeconds());
    contentSizeChanged();
}

QMarginsF CassetteIndicator::designOverflow() const {
    const double half = kShellLine / 2.0;
    // Half of the shell's line, 0.75, falls outside the content at the left, top and right. The
    // bottom needs no margin, because the shell's lower edge lies above the lamp row, inside the
    // content.
    return QMarginsF(half, half, half, 0.0);
}

bool CassetteIndicator::isMoving(double now) const {
    // The turning reels count as motion even when the base class reports none. The blink is left
    // out, as its timer asks for its own repaints.
    return RecordingIndicatorView::isMoving(now) || reelRotation_.isRunning();
}

void CassetteIndicator::paintRecording(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const QPointF centre(size.width() / 2.0, kShellHeight / 2.0);
    // The angle is worked out anew at each painting from the base angle and the current level: a
    // base of 90 gives 90 degrees at level 0 and 180 at level 1.
    paintCassette(painter, centre, counter_, counterFont(), grey(0.6), label_,
                  reelAngle(reelRotation_.value(now), audioLevel()));
    const QSizeF lamp = lampRowSize(lamp_);
    // The row's middle is half its height below the gap, so its lower edge falls on the bottom of
    // contentSize().
    paintLampRow(painter, QPointF(size.width() / 2.0, kShellHeight + kStackSpacing + lamp.height() / 2.0), lamp_,
                 systemRed(), recVisible_ ? 1.0 : kDimmed);
}

// ---------------------------------------------------------------------------

CassetteProcessingIndicator::CassetteProcessingIndicator(AnimationClock& clock, QWidget* parent)
    : ProcessingIndicatorView(clock, parent),
      label_(L10n::string(QStringLiteral("MURMELA C-90"))),
      proc_(L10n::string(QStringLiteral("PROC"))) {}

CassetteProcessingIndicator::~CassetteProcessingIndicator() = default;

QSizeF CassetteProcessingIndicator::contentSize() const {
    // The step text is measured with the same font and limit that paintCassette() draws it with,
    // and only its width counts: more lines do not make the view taller.
    const QSizeF cassette = cassetteSize(wrappedTextSize(stepFont(), stepText(), 280));
    const QSizeF row = lampRowSize(proc_);
    return QSizeF(std::max(cassette.width(), row.width()), cassette.height() + kStackSpacing + row.height());
}

QMarginsF CassetteProcessingIndicator::overflowMargins() const {
    const double half = kShellLine / 2.0;
    return QMarginsF(half, half, half, 0.0);
}

void CassetteProcessingIndicator::appeared(double now) {
    reelRotation_.start(now);
    // A flip every 0.8 s makes a full blink last 1.6 s. The interval is independent of the reels'
    // 2 s turn, so the two drift against each other.
    blinkTimer_ = clock().schedule(kBlinkInterval, true, [this] {
        procVisible_ = !procVisible_;
        update();
    });
}

void CassetteProcessingIndicator::disappeared() {
    blinkTimer_.reset();
    reelRotation_.stop();
}

bool CassetteProcessingIndicator::isMoving(double) const { return reelRotation_.isRunning(); }

void CassetteProcessingIndicator::paintContent(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    const QPointF centre(size.width() / 2.0, kShellHeight / 2.0);
    // The level plays no part here: a base angle of 180 puts both spokes at 126 degrees.
    paintCassette(painter, centre, stepText(), stepFont(), systemOrange(0.8), label_,
                  reelAngle(reelRotation_.value(now)));
    const QSizeF row = lampRowSize(proc_);
    paintLampRow(painter, QPointF(size.width() / 2.0, kShellHeight + kStackSpacing + row.height() / 2.0), proc_,
                 systemOrange(), procVisible_ ? 1.0 : kDimmed);
}
