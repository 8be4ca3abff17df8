#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

class QWidget;

// The symbols the settings views show, by the names the views give them
// ("magnifyingglass", "play.circle.fill", ...): the icons ":/icons/<name>.svg"
// of the program's resources, drawn in one colour. Each look is drawn once
// and kept. Main thread.
namespace Symbols {

// The symbol at `size` (device-independent pixels) in `colour`, for the
// device pixel ratio `scale`; a null pixmap when there is no such symbol.
QPixmap pixmap(const QString& name, const QSize& size, const QColor& colour, qreal scale = 1.0);
// The same as an icon (normal and disabled looks).
QIcon icon(const QString& name, const QColor& colour, int side = 16);

// The colours the views use, from the widget's palette: the secondary text
// colour, the tint (accent) colour and the destructive red.
QColor secondary(const QWidget* widget);
QColor tint(const QWidget* widget);
QColor destructive();

}  // namespace Symbols
