#pragma once

#include <QPushButton>
#include <QString>

class QLabel;

// How a row of the tray panel looks: a plain menu item, a prominent one (white
// on the accent colour) or a destructive one (red). Prominent wins when both
// are set.
struct MenuButtonStyle {
    bool isDestructive = false;
    bool isProminent = false;

    static MenuButtonStyle plain() { return {}; }
    static MenuButtonStyle prominent() { return {false, true}; }
    static MenuButtonStyle destructive() { return {true, false}; }
};

// One action row of the tray panel, drawn like a menu item: as wide as its
// column, its icon and title at the left and an optional hint (a shortcut's
// name) at the right edge in a smaller, fainter text. A plain or destructive
// row is highlighted while the pointer is over it or it has the keyboard
// focus (primary colour at 8 %) and while pressed (15 %); a prominent row is
// always filled with the accent colour. The highlight switches at once.
//
// The row is a button: Tab reaches it, Return and Space press it. The icon
// is a symbol name ("gear", "power", ...) or a widget of the caller's (the
// pulsing recording dot), set with setLeadingWidget().
class MenuButtonContent : public QPushButton {
    Q_OBJECT
public:
    MenuButtonContent(const QString& symbol, const QString& title, const QString& hint = QString(),
                      MenuButtonStyle style = {}, QWidget* parent = nullptr);

    const MenuButtonStyle& style() const { return style_; }
    void setStyle(MenuButtonStyle style);
    QString symbol() const { return symbol_; }
    void setSymbol(const QString& symbol);
    QString title() const { return text(); }
    void setTitle(const QString& title);
    QString hint() const { return hint_; }
    void setHint(const QString& hint);
    // A text of its own colour and opacity in place of the hint's faint one
    // (the update row's version).
    void setHintColour(const QColor& colour);
    // Icons of the menu area sit in a column 18 pixels wide (wider when the
    // symbol needs it), so their titles line up.
    void setIconColumnWidth(int width);
    // Where the row draws its icon and title: the padding at its sides, the
    // icon's column and the space between it and the title (rows of other
    // kinds beside it line up on these).
    static int sidePadding();
    static int iconSpacing();
    int iconColumn() const;
    // A widget shown in the icon's place (the row keeps it).
    void setLeadingWidget(QWidget* widget);
    QWidget* leadingWidget() const { return leading_; }

    bool isHovered() const { return hovered_; }
    // The row's colours as drawn now: its text and its background (clear
    // when it has none).
    QColor foregroundColour() const;
    QColor backgroundColour() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The title as drawn at the row's present width: elided when the row is
    // narrower than its title and hint need.
    QString shownTitle() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QFont hintFont() const;
    int iconSide() const;
    // Where the title is drawn: after the icon's column, before the hint.
    QRect titleRect() const;
    void placeLeadingWidget();

    QString symbol_;
    QString hint_;
    QColor hintColour_;
    MenuButtonStyle style_;
    QWidget* leading_ = nullptr;
    int iconColumnWidth_ = 0;
    bool hovered_ = false;
};
