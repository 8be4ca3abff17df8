#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include "ui/kit/widgets.h"

// A button drawn as a link: a symbol and a text in one colour (the palette's
// link colour unless another is given), no frame, the pointing hand under
// the pointer, underlined while the pointer is over it. It takes the
// keyboard's focus with Tab (a ring shows it) and Space or Return press it.
// Its size is that of its symbol and text in its font, never less.
class LinkButton : public QPushButton {
    Q_OBJECT
public:
    LinkButton(const QString& symbol, const QString& text, QWidget* parent = nullptr);

    const QString& symbol() const { return symbol_; }
    // The colour of the symbol and the text; invalid: the palette's link colour.
    void setColour(const QColor& colour);
    QColor colour() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int symbolSide() const;

    QString symbol_;
    QColor colour_;
    bool hovered_ = false;
};

// Holds one widget in the middle of the width it is given, no wider than
// `maximumWidth` (more with a larger font: the width of 56 average
// characters of the box's font when that is more). The box takes the whole
// width of its column and is as tall as its widget at the width it leaves
// it, so a wrapped text in it shows all its lines (an aligned layout item
// would only get its size hint's width). It shows and hides with its widget.
class CentredBox : public QWidget {
    Q_OBJECT
public:
    explicit CentredBox(QWidget* child, int maximumWidth = 400, QWidget* parent = nullptr);
    QWidget* child() const { return child_; }
    // The width left to the widget in a box `width` wide.
    int innerWidth(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int childHeight(int width) const;
    QWidget* child_;
    int maximumWidth_;
};

// A wrapped paragraph, centred in a CentredBox (returned in `box`).
QLabel* makeParagraph(const QString& text, settings_ui::TextStyle style, settings_ui::Shade level, CentredBox** box);
