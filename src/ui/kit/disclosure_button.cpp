/*
 * Implements a checkable button whose checked state means open and whose chevron angle follows
 * that state. State changes from code arrive in checkStateSet and those from clicks in
 * nextCheckState; both go through turnChevron, which either jumps or animates angle_, and then
 * through announce for assistive technologies. The geometry helpers are shared by the size hints,
 * the placing of the trailing widget and paintEvent, so a changed gap or size must agree in all of
 * them. An accessibility factory, installed with the first button, supplies the interface that
 * reports the state.
 */
#include "ui/kit/disclosure_button.h"

#include "ui/kit/focus_ring.h"
#include "ui/kit/symbols.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEasingCurve>
#include <QKeyEvent>
#include <QPainter>
#include <QtMath>
#include <QVariantAnimation>

#include <algorithm>

namespace kit {

namespace {

constexpr int kEdge = 2;     // from the edges to the chevron or the symbol
constexpr int kDuration = 180;  // ms, the chevron's quarter turn

// What assistive technologies read of a disclosure control: a button
// whose name is its title, expandable, and expanded or collapsed.
class DisclosureAccessible : public QAccessibleWidget {
public:
    explicit DisclosureAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            // A name set explicitly on the widget wins over the title.
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? button()->text() : name;
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = button()->isChecked();
        s.collapsed = !button()->isChecked();
        return s;
    }
    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString& name) override {
        // click() takes the same path as a mouse click, so the chevron animates and the change is
        // announced.
        if (name == pressAction()) button()->click();
        else QAccessibleWidget::doAction(name);
    }

private:
    // The cast holds because accessibleFor creates this interface for DisclosureButton alone.
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// Qt passes the class name from the meta-object, namespace included, so the literal must follow
// any renaming of the class. Returning null lets Qt try its other factories.
QAccessibleInterface* accessibleFor(const QString& className, QObject* object) {
    if (className == QLatin1String("kit::DisclosureButton") && object && object->isWidgetType())
        return new DisclosureAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

DisclosureButton::DisclosureButton(const QString& title, Look look, settings_ui::TextStyle style, QWidget* parent)
    : QAbstractButton(parent), look_(look) {
    // A static local is initialised once, so the factory is installed a single time however many
    // buttons are made.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFor);
        return true;
    }();
    (void)installed;
    setText(title);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(settings_ui::font(style, QApplication::font()));
    QSizePolicy policy = look == Look::heading ? QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed)
                                               : QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setSizePolicy(policy);
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(kDuration);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        angle_ = value.toDouble();
        update();
    });
}

void DisclosureButton::setSymbol(const QString& name) {
    symbol_ = name;
    updateGeometry();
    update();
}

void DisclosureButton::setWraps(bool wraps) {
    // hasHeightForWidth() answers from wraps_, and the flag in the size policy is kept in step
    // with it. The vertical policy leaves Fixed because a wrapped title can need more than one
    // line.
    wraps_ = wraps;
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(wraps);
    if (wraps) policy.setVerticalPolicy(QSizePolicy::Preferred);
    setSizePolicy(policy);
    updateGeometry();
}

// The button takes ownership: the widget becomes its child, and the one it replaces is deleted
// later. Null just removes the current one.
void DisclosureButton::setTrailingWidget(QWidget* widget) {
    if (trailing_) trailing_->deleteLater();
    trailing_ = widget;
    if (widget) {
        widget->setParent(this);
        widget->setAttribute(Qt::WA_TransparentForMouseEvents);
        // setParent hides a widget, so it has to be shown again.
        widget->show();
    }
    placeTrailing();
    updateGeometry();
}

void DisclosureButton::setExpanded(bool expanded, bool animated) {
    if (expanded == isChecked()) {
        // Already there, or on the way there.
        if (!(animation_->state() == QAbstractAnimation::Running && animated)) turnChevron(false);
        return;
    }
    // setChecked runs checkStateSet, which stops any animation and puts angle_ at its target. The
    // old angle is therefore saved first and put back, so that the turn starts from what was on
    // screen.
    const double from = angle_;
    setChecked(expanded);  // the chevron goes to its place at once
    if (animated) {
        angle_ = from;
        turnChevron(true);
    }
}

// ---- Geometry -----------------------------------------------------------------

int DisclosureButton::padding() const { return look_ == Look::heading ? 5 : 1; }

// Sizes are fractions of the font's line height: for a 20 px line the chevron is 15 px in a
// heading and 11 px in a toggle, never under 8.
int DisclosureButton::chevronSide() const {
    const int line = fontMetrics().height();
    return std::max(8, look_ == Look::heading ? line * 3 / 4 : line * 4 / 7);
}

int DisclosureButton::symbolSide() const {
    if (symbol_.isEmpty()) return 0;
    const int line = fontMetrics().height();
    return look_ == Look::heading ? std::max(10, line - 2) : std::max(10, line * 6 / 7);
}

// In a heading with a 20 px line the title starts at 2 + 15 + 6 = 23, or at 23 + 18 + 6 = 47 after
// a symbol. A toggle without a symbol starts at 0, since its chevron comes last.
int DisclosureButton::titleStart() const {
    const int gap = look_ == Look::heading ? 6 : 3;
    if (look_ == Look::heading) return kEdge + chevronSide() + gap + (symbol_.isEmpty() ? 0 : symbolSide() + gap);
    return symbol_.isEmpty() ? 0 : symbolSide() + gap;
}

int DisclosureButton::trailingRoom() const {
    if (look_ == Look::inlineToggle) return 3 + chevronSide() + kEdge;
    int room = 4;
    if (trailing_) room += 6 + trailing_->sizeHint().width();
    return room;
}

// The title's width rounded up: a whole-pixel advance can fall short of the
// text at a fractional font size, which would elide it in its own room.
int DisclosureButton::titleAdvance() const { return qCeil(QFontMetricsF(font()).horizontalAdvance(text())); }

int DisclosureButton::titleWidth(int width) const {
    // At least 1, so that wrapping and eliding get a usable width even when the button is narrower
    // than its fixed parts.
    return std::max(1, width - titleStart() - trailingRoom());
}

// The chevron, the symbol and the trailing widget are centred on this height, so they stay beside
// the first line when the title wraps.
int DisclosureButton::firstLineHeight() const {
    int line = std::max(fontMetrics().height(), symbolSide());
    if (trailing_) line = std::max(line, trailing_->sizeHint().height());
    return line + 2 * padding();
}

QSize DisclosureButton::sizeHint() const {
    // The exact inverse of titleWidth(): at this width the title gets precisely its advance.
    const int width = titleStart() + titleAdvance() + trailingRoom();
    return {width, heightForWidth(width)};
}

QSize DisclosureButton::minimumSizeHint() const {
    if (!wraps_) return sizeHint();
    // The longest word on a line of its own.
    int longest = 0;
    for (const QString& word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        longest = std::max(longest, fontMetrics().horizontalAdvance(word));
    // The narrowest width gives the most lines, so this minimum height is the tallest one that
    // wrapping at spaces calls for.
    const int width = titleStart() + longest + trailingRoom();
    return {width, heightForWidth(width)};
}

bool DisclosureButton::hasHeightForWidth() const { return wraps_; }

int DisclosureButton::heightForWidth(int width) const {
    if (!wraps_) return firstLineHeight();
    // The height is left practically unbounded so that only the width limits the text.
    const QRect room(0, 0, titleWidth(width), QWIDGETSIZE_MAX);
    const int text = fontMetrics().boundingRect(room, Qt::TextWordWrap, this->text()).height() + 2 * padding();
    return std::max(text, firstLineHeight());
}

void DisclosureButton::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    placeTrailing();
}

void DisclosureButton::placeTrailing() {
    // trailing_ is a QPointer, so it is also null once the widget has been destroyed elsewhere.
    if (!trailing_) return;
    const QSize size = trailing_->sizeHint();
    // The widget follows the visible text, not the right edge: a title starting at 23 with an
    // advance of 100 ends at 123, and the widget sits at 129. A title too long for its room ends
    // where that room ends.
    const int titleEnd = titleStart() + std::min(titleAdvance(), titleWidth(width()));
    trailing_->setGeometry(titleEnd + 6, (firstLineHeight() - size.height()) / 2, size.width(), size.height());
}

void DisclosureButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        // A new font moves the end of the title even if the button keeps its size and gets no
        // resizeEvent.
        placeTrailing();
    }
}

// ---- State ----------------------------------------------------------------------

void DisclosureButton::checkStateSet() {
    QAbstractButton::checkStateSet();
    // Set from the code: the chevron goes at once, unless setExpanded animates it.
    turnChevron(false);
    announce();
}

// Qt flips the state through here on a click without calling checkStateSet, so the turn and the
// announcement are made here as well.
void DisclosureButton::nextCheckState() {
    QAbstractButton::nextCheckState();
    turnChevron(true);
    announce();
}

void DisclosureButton::turnChevron(bool animated) {
    const double target = isChecked() ? 90.0 : 0.0;
    // Stopping first keeps a running turn from overwriting angle_. A reversal halfway, say at 40
    // degrees, then starts from 40 and goes back to 0 without a jump.
    animation_->stop();
    if (animated && angle_ != target) {
        animation_->setStartValue(angle_);
        animation_->setEndValue(target);
        animation_->start();
    } else {
        angle_ = target;
    }
    update();
}

void DisclosureButton::announce() {
    // These flags say which states changed, not their new values; both are set because they flip
    // together. The values are read from DisclosureAccessible::state().
    QAccessible::State changed;
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

// ---- Drawing and keys ---------------------------------------------------------

void DisclosureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The active colours are used even when the window is inactive, so the title does not change
    // with the window's focus.
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    QColor ink = palette().color(group, QPalette::WindowText);
    if (look_ == Look::inlineToggle) ink = isChecked() ? Symbols::tint(this) : Symbols::secondary(this);
    const qreal ratio = devicePixelRatioF();
    const int line = firstLineHeight();
    const int chevron = chevronSide();
    const int titleX = titleStart();
    const int shown = std::min(titleAdvance(), titleWidth(width()));

    const auto drawChevron = [&](double centreX) {
        const QPixmap mark = Symbols::pixmap(QStringLiteral("chevron.right"), QSize(chevron, chevron), ink, ratio);
        painter.save();
        // Moving the origin to the chevron's centre makes it turn in place. The restore below
        // keeps the rotation off the symbol and the title.
        painter.translate(centreX, line / 2.0);
        painter.rotate(angle_);
        painter.drawPixmap(QPointF(-chevron / 2.0, -chevron / 2.0), mark);
        painter.restore();
    };
    if (look_ == Look::heading) drawChevron(kEdge + chevron / 2.0);
    else drawChevron(titleX + shown + 3 + chevron / 2.0);

    if (!symbol_.isEmpty()) {
        const int side = symbolSide();
        // The 6 is the heading gap of titleStart(); if they differ, the symbol no longer lines up
        // with the room kept for it.
        const int x = look_ == Look::heading ? kEdge + chevron + 6 : 0;
        painter.drawPixmap(QRectF(x, (line - side) / 2.0, side, side),
                           Symbols::pixmap(symbol_, QSize(side, side), ink, ratio), QRectF());
    }

    painter.setPen(ink);
    painter.setFont(font());
    const int flags = Qt::AlignLeft | (wraps_ ? Qt::TextWordWrap | Qt::AlignTop : Qt::AlignVCenter);
    // A wrapped title fills the height inside the padding, matching heightForWidth(); a single
    // line is centred in the first line with the symbol and chevron.
    const QRect titleRect = wraps_ ? QRect(titleX, padding(), titleWidth(width()), height() - 2 * padding())
                                   : QRect(titleX, 0, titleWidth(width()), line);
    const QString title = wraps_ ? text() : fontMetrics().elidedText(text(), Qt::ElideRight, titleRect.width());
    painter.drawText(titleRect, flags, title);

    if (hasFocus()) paintFocusRing(painter, this, QRectF(rect()), 4);
}

void DisclosureButton::keyPressEvent(QKeyEvent* event) {
    // Handled here so that Return and Enter flip the button instead of reaching a dialog's default
    // button. Other keys, Space included, go to the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

}  // namespace kit
