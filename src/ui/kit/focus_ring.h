#pragma once

// The keyboard focus mark (see kit.h).

#include <QRectF>

class QPainter;
class QWidget;

namespace kit {

// Draws the focus ring of `widget` inside `area`: a 2 px rounded outline in
// the palette's highlight colour (white inside a highlighted fill, so that it
// shows on the prominent row too).
void paintFocusRing(QPainter& painter, const QWidget* widget, const QRectF& area, qreal radius,
                    bool onHighlight = false);

}  // namespace kit
