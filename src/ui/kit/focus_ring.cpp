/*
 * Draws one rounded outline just inside a rectangle and leaves the painter's state as it was.
 */
#include "ui/kit/focus_ring.h"

#include <QPainter>
#include <QPen>
#include <QWidget>

namespace kit {

void paintFocusRing(QPainter& painter, const QWidget* widget, const QRectF& area, qreal radius, bool onHighlight) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = onHighlight ? QColor(Qt::white) : widget->palette().color(QPalette::Highlight);
    painter.setPen(QPen(colour, 2));
    painter.setBrush(Qt::NoBrush);
    // The line is centred on this path, so it covers 0.5 to 2.5 px inside `area`.
    const QRectF ring = area.adjusted(1.5, 1.5, -1.5, -1.5);
    painter.drawRoundedRect(ring, radius, radius);
    painter.restore();
}

}  // namespace kit
