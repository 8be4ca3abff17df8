#pragma once

#include <QColor>
#include <QPushButton>
#include <QString>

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
