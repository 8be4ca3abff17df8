/*
 * Lays out, paints and hit-tests the notice card. layoutFor() works out every rectangle from the
 * notice and an area. It is run afresh for each paint, mouse event and geometry query, so painted
 * and clickable places agree without a cache to keep up to date. preferredPanelSize() runs the
 * same layout before a panel of that size exists. A mouse press stores the zone under the pointer,
 * and the release runs a callback only when it lands in that same zone.
 */
#include "ui/panels/dictation_notice_card.h"

#include "core/l10n.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/kit/indicator_symbols.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>

using namespace indicator_drawing;

namespace {

// Room around the card for its shadow.
constexpr double kMargin = 14.0;
constexpr double kPaddingH = 18.0;
constexpr double kPaddingV = 14.0;
constexpr double kIconSize = 18.0;
constexpr double kHeaderSpacing = 10.0;
constexpr double kTextSpacing = 4.0;
constexpr double kRowSpacing = 12.0;
constexpr double kButtonSpacing = 8.0;
constexpr double kButtonPaddingH = 12.0;
constexpr double kButtonPaddingV = 6.0;
constexpr double kCornerRadius = 20.0;
// The card's width in average characters of its text, within these bounds.
constexpr double kWidthInCharacters = 60.0;
constexpr double kMinCardWidth = 320.0;

QFont titleFont() { return systemFont(14, QFont::DemiBold); }
QFont messageFont() { return systemFont(12, QFont::Normal); }
QFont primaryFont() { return systemFont(12, QFont::DemiBold); }
QFont buttonFont() { return systemFont(12, QFont::Medium); }

QString closeText() { return L10n::string(QStringLiteral("notice.close")); }

// Follows the message font, but not below the minimum: an average character of 6.3 gives 378, one
// of 5 gives 300 and is raised to 320.
double preferredCardWidth() {
    const double byFont = QFontMetricsF(messageFont()).averageCharWidth() * kWidthInCharacters;
    return std::max(kMinCardWidth, std::ceil(byFont));
}

}  // namespace

// The result of one layout pass, in widget coordinates once layoutFor() returns. `actions` and
// `actionTitles` run parallel to the notice's own actions, so one index serves all three.
struct DictationNoticeCard::Layout {
    QRectF card;
    QRectF icon;
    struct Line {
        QRectF rect;
        QString text;
        QFont font;
        QColor colour;
    };
    QList<Line> lines;
    QList<QRectF> actions;
    QList<QString> actionTitles;
    QRectF close;
};

DictationNoticeCard::DictationNoticeCard(DictationNotice notice, std::function<void(Action)> onAction,
                                         std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), notice_(std::move(notice)), onAction_(std::move(onAction)), onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("DictationNoticeCard"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // The hand shows over the whole widget because the card's bare surface can be clicked too.
    setCursor(Qt::PointingHandCursor);
}

DictationNoticeCard::~DictationNoticeCard() = default;

// Builds everything relative to the card's corner first and moves it at the end, because the
// card's height, and so its centred position, is known only after the texts have wrapped and the
// buttons have flowed. The height of `area` affects the position alone. In an area 400 wide with a
// preferred width of 378, the card is 372 wide, the inner width 336 and the text column 308.
DictationNoticeCard::Layout DictationNoticeCard::layoutFor(const DictationNotice& notice, const QRectF& area) {
    Layout l;
    // The lower bounds of zero here and below keep a very narrow area from producing negative
    // widths.
    const double cardWidth = std::max(0.0, std::min(preferredCardWidth(), area.width() - 2 * kMargin));
    const double inner = std::max(0.0, cardWidth - 2 * kPaddingH);
    const double column = std::max(0.0, inner - kIconSize - kHeaderSpacing);

    // The texts, top to bottom, at the card's origin (moved into place below).
    double y = kPaddingV;
    const double textLeft = kPaddingH + kIconSize + kHeaderSpacing;
    // An empty text adds neither a line nor a gap. The gap goes in front of each line but the
    // first, so none is left over at the bottom. Heights are rounded up so that the last row of a
    // wrapped text is not cut.
    const auto addLine = [&](const QString& text, const QFont& font, const QColor& colour) {
        if (text.isEmpty()) return;
        if (!l.lines.isEmpty()) y += kTextSpacing;
        const QSizeF size = wrappedTextSize(font, text, column);
        l.lines << Layout::Line{QRectF(textLeft, y, column, std::ceil(size.height())), text, font, colour};
        y += std::ceil(size.height());
    };
    addLine(notice.title, titleFont(), white());
    addLine(notice.message, messageFont(), white(0.85));
    if (notice.keptRecording) addLine(DictationNotice::keptRecordingSentence(), messageFont(), white(0.65));
    addLine(notice.recovery, messageFont(), white(0.65));
    // With little or no text the buttons still start below the symbol, which ends at 14 + 18 = 32.
    y = std::max(y, kPaddingV + kIconSize);

    // The buttons flow from the text's left edge, row after row.
    y += kRowSpacing;
    double x = textLeft;
    double rowHeight = 0.0;
    const double right = textLeft + column;
    // Gives the next button its rectangle and moves the x, y and rowHeight cursor on, so the order
    // of the calls is the order on screen. In a column of 308, widths of 150 and 140 share a row
    // (158 + 140 = 298), while a third of 90 would reach 396 and starts a new row.
    const auto place = [&](const QString& title, const QFont& font) {
        const QSizeF label = textSize(font, title);
        // A label wider than the column is held to the column's width, so its button stays inside
        // the card.
        const double width = std::min(column, std::ceil(label.width()) + 2 * kButtonPaddingH);
        const double height = std::ceil(label.height()) + 2 * kButtonPaddingV;
        // The first button of a row is placed without this test, as a new row would give it no
        // more room. The half pixel absorbs rounding.
        if (x > textLeft && x + width > right + 0.5) {
            x = textLeft;
            y += rowHeight + kButtonSpacing;
            rowHeight = 0.0;
        }
        const QRectF rect(x, y, width, height);
        x += width + kButtonSpacing;
        rowHeight = std::max(rowHeight, height);
        return rect;
    };
    for (int i = 0; i < notice.actions.size(); ++i) {
        const QString title = DictationNotice::actionTitle(notice.actions[i]);
        l.actionTitles << title;
        // The font measured here has to be the one paintCard() draws the same button with, or the
        // label no longer fits its capsule.
        l.actions << place(title, i == 0 ? primaryFont() : buttonFont());
    }
    l.close = place(closeText(), buttonFont());
    // y is still the top of the last button row, so that row's height is added here.
    const double cardHeight = y + rowHeight + kPaddingV;

    const QPointF origin(area.left() + (area.width() - cardWidth) / 2.0,
                         area.top() + std::max(kMargin, (area.height() - cardHeight) / 2.0));
    l.card = QRectF(origin, QSizeF(cardWidth, cardHeight));
    l.icon = QRectF(origin + QPointF(kPaddingH, kPaddingV), QSizeF(kIconSize, kIconSize));
    for (Layout::Line& line : l.lines) line.rect.translate(origin);
    for (QRectF& rect : l.actions) rect.translate(origin);
    l.close.translate(origin);
    return l;
}

// Lays the card out in an area of zero height, which is enough because its height does not depend
// on the area's. A card 180 high gives a panel 208 high, in which centring puts the card back at
// (208 - 180) / 2 = 14, exactly the shadow margin.
QSize DictationNoticeCard::preferredPanelSize(const DictationNotice& notice, int maxWidth) {
    const double width = std::min(double(maxWidth), preferredCardWidth() + 2 * kMargin);
    const Layout l = layoutFor(notice, QRectF(0, 0, width, 0));
    return QSize(int(std::ceil(l.card.width() + 2 * kMargin)), int(std::ceil(l.card.height() + 2 * kMargin)));
}

DictationNoticeCard::Layout DictationNoticeCard::layout() const { return layoutFor(notice_, QRectF(rect())); }

QRectF DictationNoticeCard::cardRect() const { return layout().card; }
QList<QRectF> DictationNoticeCard::actionButtonRects() const { return layout().actions; }
QRectF DictationNoticeCard::closeButtonRect() const { return layout().close; }

QStringList DictationNoticeCard::shownTexts() const {
    const Layout l = layout();
    QStringList texts;
    for (const Layout::Line& line : l.lines) texts << line.text;
    texts << l.actionTitles << closeText();
    return texts;
}

void DictationNoticeCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The card is centred in the widget, so a new size moves it. FloatingPanelWindow finds this
    // signal by its name and then takes the window's shape again.
    emit shapeChanged();
}

void DictationNoticeCard::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    emit hoverChanged(true);
}

void DictationNoticeCard::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    emit hoverChanged(false);
}

void DictationNoticeCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCard(painter);
}

void DictationNoticeCard::paintCard(QPainter& painter) const {
    const Layout l = layout();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath card = roundedRect(l.card, kCornerRadius);
    drawShadow(painter, card, black(0.35), 10.0, QPointF(0, 3));
    painter.fillPath(card, grey(0.08));
    const bool failed = notice_.kind == DictationNotice::Kind::failed;
    const QColor accent = failed ? systemRed() : systemOrange();
    // Clipping to the card keeps only the inner half of the 1.5 wide stroke, so the border does
    // not spread over the shadow. The restore lifts the clip again for what follows.
    painter.save();
    painter.setClipPath(card);
    QPen border(failed ? systemRed(0.45) : systemOrange(0.35), 1.5);
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(card);
    painter.restore();

    drawIndicatorSymbol(painter, failed ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("hourglass"),
                        l.icon, accent, QFont::Normal);
    for (const Layout::Line& line : l.lines)
        drawText(painter, line.rect, line.text, line.font, line.colour, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);

    for (int i = 0; i < l.actions.size(); ++i) {
        const bool primary = i == 0;
        painter.fillPath(capsule(l.actions[i]), primary ? white() : white(0.14));
        drawText(painter, l.actions[i], l.actionTitles[i], primary ? primaryFont() : buttonFont(),
                 primary ? black() : white(0.85));
    }
    // With no actions, Close is the only way out and takes the white fill that the first action
    // has otherwise.
    const bool closeIsPrimary = l.actions.isEmpty();
    painter.fillPath(capsule(l.close), closeIsPrimary ? white() : white(0.14));
    drawText(painter, l.close, closeText(), buttonFont(), closeIsPrimary ? black() : white(0.75));
}

// The buttons are tested before the card because they lie inside it. With two actions the results
// are 0 and 1 for them, 2 for Close, 3 for the bare card and -1 for the shadow margin.
int DictationNoticeCard::hit(const QPointF& at) const {
    const Layout l = layout();
    for (int i = 0; i < l.actions.size(); ++i)
        if (l.actions[i].contains(at)) return i;
    if (l.close.contains(at)) return int(l.actions.size());
    if (l.card.contains(at)) return int(l.actions.size()) + 1;
    return -1;
}

void DictationNoticeCard::mousePressEvent(QMouseEvent* event) {
    // Stored for whichever mouse button went down; the release checks for the left one.
    pressed_ = hit(event->position());
    event->accept();
}

void DictationNoticeCard::mouseReleaseEvent(QMouseEvent* event) {
    const int released = hit(event->position());
    // Cleared on each release, so an old press cannot pair with a later release.
    const int pressed = std::exchange(pressed_, -1);
    event->accept();
    // A press on one button that is dragged to another does nothing, which lets the user back out
    // of a click.
    if (event->button() != Qt::LeftButton || released < 0 || released != pressed) return;
    // The action may take the panel (and this card) down: it runs last.
    if (released < notice_.actions.size()) {
        if (onAction_) onAction_(notice_.actions[released]);
    } else if (onClose_) {
        // Reached for Close and for the bare card alike, as both indices lie past the last action.
        onClose_();
    }
}
