/*
 * Draws a push button as a link, and centres a single widget at a limited width. The button
 * measures and paints itself from the same symbol size, gap and margin, so sizeHint() and
 * paintEvent() must change together. The box has no layout: it answers height questions by asking
 * its child at the inner width, and gives the child that same width when resized. An event filter
 * on the child keeps the box's visibility and size in step with it.
 */
#include "ui/settings/about_widgets.h"

#include "ui/kit/widgets.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>

namespace {
constexpr int kGap = 4;     // between the symbol and the text
constexpr int kMargin = 3;  // around both, room for the focus ring
}  // namespace

LinkButton::LinkButton(const QString& symbol, const QString& text, QWidget* parent)
    : QPushButton(text, parent), symbol_(symbol) {
    setFlat(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Set once from the first text, so a later setText() has to be matched here by hand.
    setAccessibleName(text);
}

void LinkButton::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

QColor LinkButton::colour() const { return colour_.isValid() ? colour_ : palette().color(QPalette::Link); }

// A line height of 16 gives 14, and 11 gives the minimum of 10. Without a symbol the 0 also drops
// the gap.
int LinkButton::symbolSide() const {
    if (symbol_.isEmpty()) return 0;
    return std::max(10, fontMetrics().height() - 2);
}

QSize LinkButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int side = symbolSide();
    const int width = (side > 0 ? side + kGap : 0) + metrics.horizontalAdvance(text());
    const int height = std::max(side, metrics.height());
    return {width + 2 * kMargin, height + 2 * kMargin};
}

QSize LinkButton::minimumSizeHint() const { return sizeHint(); }

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ink = colour();
    if (!isEnabled())
        ink.setAlphaF(0.4);
    else if (isDown())
        ink = ink.darker(130);
    const QRect inner = rect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
    const int side = symbolSide();
    const QSize content = sizeHint() - QSize(2 * kMargin, 2 * kMargin);
    // Centres the content in a button larger than its hint; in a narrower one the max() keeps the
    // symbol visible and lets the end of the text be cut.
    int x = inner.left() + std::max(0, (inner.width() - content.width()) / 2);
    if (side > 0) {
        const QIcon icon = settings_ui::symbolIcon(symbol_, ink, side);
        painter.drawPixmap(QRect(x, inner.top() + (inner.height() - side) / 2, side, side), icon.pixmap(side, side));
        x += side + kGap;
    }
    QFont textFont = font();
    textFont.setUnderline(hovered_ && isEnabled());
    painter.setFont(textFont);
    painter.setPen(ink);
    // QRect::right() is the last pixel inside, hence the + 1 for the full remaining width.
    painter.drawText(QRect(x, inner.top(), inner.right() - x + 1, inner.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect().adjusted(0, 0, -1, -1);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

void LinkButton::keyPressEvent(QKeyEvent* event) {
    // QPushButton handles Space itself, but Return only as a dialog's auto-default button. A held
    // key clicks once, as its repeats are ignored here.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isEnabled() && !event->isAutoRepeat()) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void LinkButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QPushButton::enterEvent(event);
}

void LinkButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QPushButton::leaveEvent(event);
}

void LinkButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::FontChange) updateGeometry();
}

// ---- CentredBox -------------------------------------------------------------------

CentredBox::CentredBox(QWidget* child, int maximumWidth, QWidget* parent)
    : QWidget(parent), child_(child), maximumWidth_(maximumWidth) {
    // Hidden by its owner (a widget without a parent is hidden until shown,
    // which does not count).
    const bool hidden = child->isHidden() && child->testAttribute(Qt::WA_WState_ExplicitShowHide);
    child->setParent(this);
    // Reparenting hid the widget; the box takes over whether it shows (a
    // box without a parent yet is only marked hidden, never shown as a window).
    child->setVisible(!hidden);
    if (hidden) setVisible(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Installed last: otherwise the setVisible() on the child above would come back as
    // ShowToParent and show the still parentless box as a window.
    child->installEventFilter(this);
}

// With a limit of 400 and characters 8 wide on average, 56 * 8 = 448 applies: a box of 600 leaves
// 448, one of 300 leaves 300.
int CentredBox::innerWidth(int width) const {
    return std::min(width, std::max(maximumWidth_, fontMetrics().averageCharWidth() * 56));
}

int CentredBox::childHeight(int width) const {
    if (child_->hasHeightForWidth()) return child_->heightForWidth(width);
    return child_->sizeHint().height();
}

int CentredBox::heightForWidth(int width) const { return childHeight(innerWidth(width)); }

QSize CentredBox::sizeHint() const {
    const int width = innerWidth(child_->sizeHint().width());
    return {width, childHeight(width)};
}

QSize CentredBox::minimumSizeHint() const {
    // Its height at its widest: the layouts ask heightForWidth() for the
    // height at the width they give.
    return {innerWidth(child_->minimumSizeHint().width()), childHeight(innerWidth(QWIDGETSIZE_MAX))};
}

void CentredBox::resizeEvent(QResizeEvent*) {
    const int inner = innerWidth(width());
    child_->setGeometry((width() - inner) / 2, 0, inner, height());
}

bool CentredBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == child_) {
        switch (event->type()) {
            // These events tell only of the child's own show() and hide(), and arrive even while
            // the box is hidden. Plain Hide would also come when the window hides, and would leave
            // the box marked hidden.
            case QEvent::ShowToParent: setVisible(true); break;
            case QEvent::HideToParent: setVisible(false); break;
            case QEvent::LayoutRequest:
            case QEvent::FontChange: updateGeometry(); break;
            default: break;
        }
    }
    return false;
}

// `box` must not be null. The new box owns the label but has no parent itself, so the caller has
// to put it in a layout.
QLabel* makeParagraph(const QString& text, settings_ui::TextStyle style, settings_ui::Shade level, CentredBox** box) {
    QLabel* label = settings_ui::makeLabel(text, style, level, true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    *box = new CentredBox(label);
    return label;
}
