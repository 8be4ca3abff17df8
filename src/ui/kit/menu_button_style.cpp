/*
 * Measures and paints a menu-like row on top of QPushButton, which still supplies the clicking,
 * the keys and the title text. sizeHint(), titleRect() and paintEvent() share the same paddings,
 * icon column and hint font, so a change to the layout has to be made in all three. The event
 * handlers only record hover and focus state and ask for a repaint; the colours are worked out
 * from that state at paint time. A leading widget is a real child, placed by hand over the icon
 * column whenever the row is resized or the column changes.
 */
#include "ui/kit/menu_button_style.h"

#include "ui/kit/focus_ring.h"

#include "ui/kit/widgets.h"

#include <QApplication>
#include <QFontMetricsF>

#include <cmath>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {

// Padding of the row's label: at the sides, then above and below.
constexpr int kSidePadding = 8;
constexpr int kEndPadding = 6;
// Between the icon, the title and the hint.
constexpr int kSpacing = 8;
constexpr qreal kCornerRadius = 6.0;

const QColor kRed(255, 59, 48);

}  // namespace

MenuButtonContent::MenuButtonContent(const QString& symbol, const QString& title, const QString& hint,
                                     MenuButtonStyle style, QWidget* parent)
    : QPushButton(title, parent), symbol_(symbol), hint_(hint), style_(style) {
    setFlat(true);
    setAutoDefault(true);  // Return presses the row that has the focus
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::ArrowCursor);
}

void MenuButtonContent::setStyle(MenuButtonStyle style) {
    style_ = style;
    update();
}

void MenuButtonContent::setSymbol(const QString& symbol) {
    if (symbol_ == symbol) return;
    symbol_ = symbol;
    update();
}

// The title is the button's own text, so there is no second copy to keep in step; only the changed
// width has to be reported to the layout.
void MenuButtonContent::setTitle(const QString& title) {
    if (text() == title) return;
    setText(title);
    updateGeometry();
}

void MenuButtonContent::setHint(const QString& hint) {
    if (hint_ == hint) return;
    hint_ = hint;
    updateGeometry();
    update();
}

// An invalid colour brings back the default one, since paintEvent() tests isValid().
void MenuButtonContent::setHintColour(const QColor& colour) {
    hintColour_ = colour;
    update();
}

void MenuButtonContent::setIconColumnWidth(int width) {
    iconColumnWidth_ = width;
    updateGeometry();
    placeLeadingWidget();
}

void MenuButtonContent::setLeadingWidget(QWidget* widget) {
    leading_ = widget;
    if (leading_) {
        // Reparenting hides a widget, hence the show() below. Mouse events pass through it, so a
        // press on the widget still presses the row.
        leading_->setParent(this);
        leading_->setAttribute(Qt::WA_TransparentForMouseEvents);
        leading_->show();
    }
    updateGeometry();
    placeLeadingWidget();
}

QFont MenuButtonContent::hintFont() const { return settings_ui::font(settings_ui::TextStyle::caption, font()); }

int MenuButtonContent::iconSide() const {
    // As tall as the title's capitals and a little more, so that the symbol
    // grows with the desktop's font.
    return std::max(14, qRound(fontMetrics().height() * 1.1));
}

int MenuButtonContent::sidePadding() { return kSidePadding; }

int MenuButtonContent::iconSpacing() { return kSpacing; }

int MenuButtonContent::iconColumn() const {
    const int natural = leading_ ? leading_->sizeHint().width() : (symbol_.isEmpty() ? 0 : iconSide());
    // The set width is a minimum. With 18 set, a 19 pixel symbol gets a column of 19 and a 14
    // pixel one stays centred in 18. A row with no symbol, no widget and no width set gets 0,
    // which drops the spacing as well.
    return std::max(natural, iconColumnWidth_);
}

QSize MenuButtonContent::sizeHint() const {
    const QFontMetrics title(font());
    const QFontMetrics hint(hintFont());
    // Measured unhinted and rounded up, with a little room: drawn at 2x the
    // hinted glyphs may come out a few pixels wider than measured here.
    const auto advance = [](const QFont& font, const QString& text) {
        const QFontMetricsF metrics(font);
        // For example, a text 80.2 wide in a font 17 high gives 81 + 4 = 85.
        return int(std::ceil(metrics.horizontalAdvance(text))) + std::max(2, qRound(metrics.height() / 4));
    };
    // With a title advance of 100, an icon column of 19 and a hint advance of 40, the width is 16
    // + 100 + 27 + 16 + 40 = 199.
    int width = kSidePadding * 2 + advance(font(), text());
    if (const int icon = iconColumn(); icon > 0) width += icon + kSpacing;
    if (!hint_.isEmpty()) width += kSpacing * 2 + advance(hintFont(), hint_);
    const int leadingHeight = leading_ ? leading_->sizeHint().height() : 0;
    const int height = kEndPadding * 2 + std::max({title.height(), hint.height(), iconSide(), leadingHeight});
    return {width, height};
}

// The same as the hint, so a layout that respects minimum sizes does not elide the title; elision
// is left for rows forced narrower.
QSize MenuButtonContent::minimumSizeHint() const { return sizeHint(); }

QColor MenuButtonContent::foregroundColour() const {
    if (style_.isProminent) return Qt::white;
    if (style_.isDestructive) return kRed;
    return palette().color(QPalette::WindowText);
}

QColor MenuButtonContent::backgroundColour() const {
    if (style_.isProminent) return palette().color(QPalette::Highlight);
    QColor primary = palette().color(QPalette::WindowText);
    // Pressed is tested before hover, because a row pressed with the mouse is normally hovered too
    // and would otherwise keep the weaker fill.
    if (isDown()) {
        primary.setAlphaF(0.15);
        return primary;
    }
    // The keyboard's place in the panel shows as the pointer's does.
    if (hovered_ || (hasFocus() && property("keyboardFocus").toBool())) {
        primary.setAlphaF(0.08);
        return primary;
    }
    return Qt::transparent;
}

void MenuButtonContent::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    if (const QColor fill = backgroundColour(); fill.alpha() > 0) {
        QPainterPath shape;
        shape.addRoundedRect(area, kCornerRadius, kCornerRadius);
        painter.fillPath(shape, fill);
    }
    if (hasFocus() && property("focusRing").toBool())
        kit::paintFocusRing(painter, this, area, kCornerRadius, style_.isProminent);
    QColor foreground = foregroundColour();
    // Scales the alpha instead of replacing it, so a colour that is already translucent stays in
    // proportion.
    if (!isEnabled()) foreground.setAlphaF(foreground.alphaF() * 0.4);
    const QRect content = rect().adjusted(kSidePadding, kEndPadding, -kSidePadding, -kEndPadding);

    // A leading widget paints itself, so the symbol is skipped while one is set, even if symbol_
    // still has a name.
    if (const int column = iconColumn(); column > 0 && !leading_ && !symbol_.isEmpty()) {
        const int side = iconSide();
        const QIcon icon = settings_ui::symbolIcon(symbol_, foreground, side);
        // The + 1 makes up for center() rounding down on even heights: content 18 high starting at
        // 6 has its centre at 14, and 14 - 9 + 1 puts an 18 pixel icon back at 6.
        const QRect box(content.left() + (column - side) / 2, content.center().y() - side / 2 + 1, side, side);
        icon.paint(&painter, box);
    }
    if (!hint_.isEmpty()) {
        painter.setFont(hintFont());
        QColor colour = hintColour_.isValid() ? hintColour_ : settings_ui::shade(this, settings_ui::Shade::tertiary);
        // White at 80 % (204 of 255), used only when no hint colour was set: an explicit one wins
        // on prominent rows too.
        if (style_.isProminent && !hintColour_.isValid()) colour = QColor(255, 255, 255, 204);
        painter.setPen(colour);
        const int width = QFontMetrics(hintFont(), this).horizontalAdvance(hint_);
        // right() is the last pixel inside the rectangle, so a 40 pixel hint ending at 191 has to
        // start at 152.
        painter.drawText(QRect(content.right() - width + 1, content.top(), width, content.height()),
                         Qt::AlignRight | Qt::AlignVCenter, hint_);
    }
    painter.setFont(font());
    painter.setPen(foreground);
    painter.drawText(titleRect(), Qt::AlignLeft | Qt::AlignVCenter, shownTitle());
}

QRect MenuButtonContent::titleRect() const {
    QRect content = rect().adjusted(kSidePadding, kEndPadding, -kSidePadding, -kEndPadding);
    // In a row 200 wide the content runs from 8 to 191. An 18 pixel column moves the left edge to
    // 34, and a 40 pixel hint with its double spacing moves the right edge to 135, leaving 102
    // pixels for the title.
    if (const int column = iconColumn(); column > 0) content.setLeft(content.left() + column + kSpacing);
    if (!hint_.isEmpty())
        content.setRight(content.right() - QFontMetrics(hintFont(), this).horizontalAdvance(hint_) - kSpacing * 2);
    return content;
}

QString MenuButtonContent::shownTitle() const {
    return QFontMetrics(font(), this).elidedText(text(), Qt::ElideRight, titleRect().width());
}

void MenuButtonContent::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    hovered_ = true;
    update();
}

void MenuButtonContent::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    hovered_ = false;
    update();
}

void MenuButtonContent::focusInEvent(QFocusEvent* event) {
    QPushButton::focusInEvent(event);
    const Qt::FocusReason reason = event->reason();
    const bool keyboard =
        reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    // Kept as a dynamic property that backgroundColour() reads. Focus gained by a click sets
    // neither property, so the row does not stay highlighted once the pointer has left.
    setProperty("keyboardFocus", keyboard);
    // The panel opening puts the keyboard on its first row (a popup focus):
    // the ring says so, without the hover fill.
    setProperty("focusRing", keyboard || reason == Qt::PopupFocusReason);
    update();
}

void MenuButtonContent::focusOutEvent(QFocusEvent* event) {
    QPushButton::focusOutEvent(event);
    setProperty("keyboardFocus", false);
    setProperty("focusRing", false);
    update();
}

void MenuButtonContent::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    placeLeadingWidget();
}

void MenuButtonContent::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // The size hint is computed from the font at each call, so the layout only needs telling to
    // ask again.
    if (event->type() == QEvent::FontChange) updateGeometry();
}

void MenuButtonContent::placeLeadingWidget() {
    if (!leading_) return;
    const QSize size = leading_->sizeHint();
    const int column = iconColumn();
    // Centred both ways: a 10 pixel square widget in an 18 pixel column of a row 31 high lands at
    // x = 8 + 4 and y = 10.
    leading_->setGeometry(kSidePadding + (column - size.width()) / 2, (height() - size.height()) / 2, size.width(),
                          size.height());
}
