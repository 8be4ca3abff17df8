#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

// Drawings of the symbols that the indicator panel, its tone menu and the
// personalisation page name: the tones' icons, the position arrows, the
// warning triangle, the wand and chevron of the tone selector, the menu-bar
// icon families. They are rows of the one symbol table
// (ui/kit/indicator_symbols.cpp), through which everything draws
// them. Each draws in the square `box` in `colour`, lines `line` wide.
namespace panel_symbols {

void exclamationTriangle(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void wandAndStars(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void chevronDown(QPainter& painter, const QRectF& box, const QColor& colour, double line);

void briefcase(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void envelope(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void arrowsInward(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void faceSmiling(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void buildingColumns(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void cupAndSaucer(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void globe(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void megaphone(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void booksVertical(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void docPlaintext(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void docText(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void arrowTriangleBranch(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void checklist(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void brain(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void listBullet(QPainter& painter, const QRectF& box, const QColor& colour, double line);

// Arrows pointing to the position's side: `dx` and `dy` are -1, 0 or 1.
void arrowTowards(QPainter& painter, const QRectF& box, const QColor& colour, double line, int dx, int dy);
void circleOutline(QPainter& painter, const QRectF& box, const QColor& colour, double line);

void micFill(QPainter& painter, const QRectF& box, const QColor& colour, double line);
void mouthFill(QPainter& painter, const QRectF& box, const QColor& colour, double line);

}  // namespace panel_symbols
