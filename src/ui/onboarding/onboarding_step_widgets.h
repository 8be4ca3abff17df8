#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

class QVBoxLayout;

// What the accessibility, verification and hotkey pages of the first run are
// drawn with: the page's scrolling column, a title, Markdown texts, a symbol
// beside a text, numbered steps, the round badge and the tinted boxes.
// Sizes follow the font, so that a larger desktop font never cuts a text.
// Main thread.
namespace onboarding_ui {

// Lays out `page` as one centred column that scrolls when the panel is
// shorter than it (a larger font); returns the column's layout.
QVBoxLayout* makePageColumn(QWidget* page, const QString& objectName);

// A bold title a little larger than the body text, centred, wrapping.
QLabel* makeTitle(const QString& text, QWidget* parent = nullptr);
// A wrapping text in the secondary shade, centred or leading; Markdown
// emphasis ("**Xorg**") is rendered.
QLabel* makeText(const QString& text, bool centred, QWidget* parent = nullptr);

// A symbol of the text's height in `colour` beside a wrapping text.
class SymbolLabel : public QWidget {
    Q_OBJECT
public:
    SymbolLabel(const QString& symbol, const QString& text, const QColor& colour, QWidget* parent = nullptr);
    QLabel* textLabel() const { return text_; }
    QLabel* symbolLabel() const { return symbol_; }
    QString symbol() const { return symbolName_; }
    void setSymbol(const QString& symbol, const QColor& colour);
    void setText(const QString& text);

private:
    QLabel* symbol_ = nullptr;
    QLabel* text_ = nullptr;
    QString symbolName_;
};

// "1", "2", "3" in white on a small filled circle, beside the step's text
// (a localised text whose Markdown emphasis is rendered).
QWidget* makeNumberedStep(int number, const QString& text, const QColor& fill, QWidget* parent = nullptr);

// A circle of `diameter` filled with a light tint of `colour`, the symbol in
// `colour` on it.
class RoundBadge : public QWidget {
    Q_OBJECT
public:
    RoundBadge(int diameter, QWidget* parent = nullptr);
    void setSymbol(const QString& symbol, const QColor& colour);
    const QString& symbol() const { return symbol_; }
    const QColor& colour() const { return colour_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int diameter_;
    QString symbol_;
    QColor colour_;
};

// The room the page's column gives its content in the onboarding panel
// (500 wide), less the column's margins and a scroll bar: what decides
// whether controls fit side by side or go one below the other.
int columnRoom(const QWidget* widget);
// Whether `widgets` at their preferred widths, `spacing` apart, fit in `room`.
bool fitSideBySide(const QList<QWidget*>& widgets, int spacing, int room);

// A light tint of `colour` for a box's fill.
QColor tint(const QColor& colour, double alpha);

}  // namespace onboarding_ui
