#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>

// The symbols the pages and panels name ("pencil", "trash", "eye.slash", a
// tone's icon ...) as icons: the indicators' own drawings where they have
// the symbol, else the program's resources, else the icon theme. Main thread.
namespace settings_ui {

// The icon of a symbol name in a colour: the indicators' own drawings where
// they have the symbol, else the icon theme's counterpart, else a drawn
// placeholder. Never null.
QIcon symbolIcon(const QString& name, const QColor& colour, int size = 16);
// A label that shows a symbol at a size.
QLabel* makeSymbolLabel(const QString& name, const QColor& colour, int size, QWidget* parent = nullptr);
// Whether the symbol has a drawing or a theme icon (not the placeholder).
bool hasSymbol(const QString& name);

// A flat button with only a symbol (and a tooltip).
class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(const QString& symbol, const QColor& colour, const QString& tooltip, QWidget* parent = nullptr);
    const QString& symbol() const { return symbol_; }
    void setSymbol(const QString& symbol, const QColor& colour);
    const QColor& colour() const { return colour_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    QColor colour_;
};

}  // namespace settings_ui
