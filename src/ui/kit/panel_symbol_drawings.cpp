/*
 * Draws small pictograms with a QPainter, each built from fixed fractions of the box it is given,
 * so the shapes scale with the box while the line width is passed in separately. Points go through
 * `at` and `area`, and corner radii and dot sizes are taken from the box's width alone, which is
 * why the box has to be square. Drawings made of lines call `stroke` first, and its pen and brush
 * stay set on the painter afterwards; the purely filled ones paint closed paths and leave both
 * alone. Where a detail must show as a hole, it is subtracted from the path before filling.
 */
#include "ui/kit/panel_symbol_drawings.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace panel_symbols {

namespace {

// A point of the box in unit coordinates (0, 0 top left; 1, 1 bottom right).
QPointF at(const QRectF& b, double x, double y) { return QPointF(b.left() + x * b.width(), b.top() + y * b.height()); }
// The last two numbers are the opposite corner, not a width and height: 0.35, 0.14, 0.65, 0.3 in a
// 20 pixel box runs from (7, 2.8) to (13, 6).
QRectF area(const QRectF& b, double x0, double y0, double x1, double y1) { return QRectF(at(b, x0, y0), at(b, x1, y1)); }

// The empty brush matters as much as the pen: drawEllipse, drawRect and drawPath would otherwise
// fill with whatever brush was set before. The round caps reach half a line width past each end
// point.
void stroke(QPainter& painter, const QColor& colour, double line) {
    painter.setPen(QPen(colour, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
}

// The radius is in painter units, unlike the fractions `at` takes, so callers multiply it by the
// box's width.
QPainterPath rounded(const QRectF& r, double radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

}  // namespace

// The background shows through the mark because it is removed from the shape itself, so no
// background colour has to be known here.
void exclamationTriangle(QPainter& p, const QRectF& b, const QColor& c, double line) {
    QPainterPath triangle;
    triangle.moveTo(at(b, 0.5, 0.06));
    triangle.lineTo(at(b, 0.96, 0.9));
    triangle.lineTo(at(b, 0.04, 0.9));
    triangle.closeSubpath();
    QPainterPathStroker rounder;
    rounder.setWidth(line * 1.2);
    rounder.setJoinStyle(Qt::RoundJoin);
    // The stroke's inner half disappears in the union and its outer half rounds the corners. It
    // widens the triangle by 0.6 of `line` on each side, 0.9 for a line of 1.5.
    QPainterPath shape = triangle.united(rounder.createStroke(triangle));
    // The mark is cut out of the filled triangle.
    QPainterPath mark = rounded(area(b, 0.455, 0.3, 0.545, 0.64), b.width() * 0.045);
    // The dot spans 0.705 to 0.815 in height and the bar ends at 0.64. Keep them apart:
    // overlapping parts of one path cancel out under the default odd-even fill.
    mark.addEllipse(at(b, 0.5, 0.76), b.width() * 0.055, b.width() * 0.055);
    p.fillPath(shape.subtracted(mark), c);
}

// Only the stick depends on `line`; the stars are filled and scale with the box alone.
void wandAndStars(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line * 1.3);
    p.drawLine(at(b, 0.12, 0.88), at(b, 0.62, 0.38));
    // Three small four-pointed stars.
    const auto star = [&](double x, double y, double r) {
        QPainterPath s;
        const QPointF centre = at(b, x, y);
        const double R = r * b.width(), inner = R * 0.3;
        for (int i = 0; i < 8; ++i) {
            // Eight points 45 degrees apart. The first is at -90 degrees, which is the top because
            // y grows downwards, so the even points are the long tips at top, right, bottom and
            // left, and the odd ones the notches between them. With r 0.2 in a 20 pixel box the
            // tips lie 4 from the centre and the notches 1.2.
            const double angle = std::numbers::pi / 4 * i - std::numbers::pi / 2;
            const double radius = i % 2 == 0 ? R : inner;
            const QPointF point = centre + QPointF(std::cos(angle) * radius, std::sin(angle) * radius);
            // A new path starts at (0, 0), so a lineTo for the first point would drag a spike in
            // from the origin.
            if (i == 0) s.moveTo(point);
            else s.lineTo(point);
        }
        s.closeSubpath();
        p.fillPath(s, c);
    };
    star(0.72, 0.22, 0.2);
    star(0.35, 0.2, 0.12);
    star(0.84, 0.6, 0.12);
}

// The path stays open, which leaves a V. Drawn as one path, the bend is a single join, and a
// translucent colour is not laid down twice there.
void chevronDown(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line * 1.2);
    QPainterPath path;
    path.moveTo(at(b, 0.14, 0.34));
    path.lineTo(at(b, 0.5, 0.7));
    path.lineTo(at(b, 0.86, 0.34));
    p.drawPath(path);
}

void briefcase(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    p.drawPath(rounded(area(b, 0.08, 0.3, 0.92, 0.86), b.width() * 0.1));
    // The handle's lower edge lies on the body's upper edge, both at 0.3, so the two outlines meet
    // without a gap.
    p.drawPath(rounded(area(b, 0.35, 0.14, 0.65, 0.3), b.width() * 0.05));
    p.drawLine(at(b, 0.08, 0.55), at(b, 0.92, 0.55));
}

void envelope(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    p.drawPath(rounded(area(b, 0.06, 0.2, 0.94, 0.8), b.width() * 0.08));
    QPainterPath flap;
    flap.moveTo(at(b, 0.1, 0.26));
    flap.lineTo(at(b, 0.5, 0.56));
    flap.lineTo(at(b, 0.9, 0.26));
    p.drawPath(flap);
}

// The second arrow is the first turned half round the centre: each x, y becomes 1 - x, 1 - y, as
// 0.44, 0.56 becomes 0.56, 0.44. Change both together.
void arrowsInward(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    // Two arrows meeting in the middle, from the bottom left and the top right.
    p.drawLine(at(b, 0.12, 0.88), at(b, 0.44, 0.56));
    p.drawLine(at(b, 0.44, 0.56), at(b, 0.44, 0.78));
    p.drawLine(at(b, 0.44, 0.56), at(b, 0.22, 0.56));
    p.drawLine(at(b, 0.88, 0.12), at(b, 0.56, 0.44));
    p.drawLine(at(b, 0.56, 0.44), at(b, 0.56, 0.22));
    p.drawLine(at(b, 0.56, 0.44), at(b, 0.78, 0.44));
}

void faceSmiling(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    p.drawEllipse(area(b, 0.08, 0.08, 0.92, 0.92));
    // Arc angles are sixteenths of a degree, counter-clockwise from three o'clock. Going 140
    // degrees from 200 ends at 340 and passes 270, the bottom, which makes the smile.
    p.drawArc(area(b, 0.28, 0.3, 0.72, 0.72), 200 * 16, 140 * 16);
    // The eyes are filled without an outline, so the pen and brush change only after the face and
    // mouth are drawn. The painter is left without a pen.
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    p.drawEllipse(at(b, 0.36, 0.4), b.width() * 0.05, b.width() * 0.06);
    p.drawEllipse(at(b, 0.64, 0.4), b.width() * 0.05, b.width() * 0.06);
}

void buildingColumns(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    QPainterPath roof;
    roof.moveTo(at(b, 0.06, 0.32));
    roof.lineTo(at(b, 0.5, 0.08));
    roof.lineTo(at(b, 0.94, 0.32));
    roof.closeSubpath();
    p.drawPath(roof);
    for (double x : {0.22, 0.41, 0.59, 0.78}) p.drawLine(at(b, x, 0.42), at(b, x, 0.78));
    p.drawLine(at(b, 0.06, 0.9), at(b, 0.94, 0.9));
}

void cupAndSaucer(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    QPainterPath cup;
    cup.moveTo(at(b, 0.14, 0.3));
    cup.lineTo(at(b, 0.7, 0.3));
    cup.lineTo(at(b, 0.66, 0.62));
    // The two curves round the cup's bottom corners, each with its control point near where the
    // corner would be.
    cup.quadTo(at(b, 0.64, 0.74), at(b, 0.52, 0.74));
    cup.lineTo(at(b, 0.32, 0.74));
    cup.quadTo(at(b, 0.2, 0.74), at(b, 0.18, 0.62));
    cup.closeSubpath();
    p.drawPath(cup);
    // From -90 degrees over 180, the arc passes three o'clock and gives the right half of the
    // ellipse, a handle open towards the cup.
    p.drawArc(area(b, 0.6, 0.34, 0.86, 0.56), -90 * 16, 180 * 16);
    p.drawLine(at(b, 0.06, 0.88), at(b, 0.84, 0.88));
}

void globe(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    const QRectF disc = area(b, 0.08, 0.08, 0.92, 0.92);
    p.drawEllipse(disc);
    // The inner ellipse has the disc's top and bottom, 0.08 and 0.92, so it touches the disc at
    // both poles.
    p.drawEllipse(area(b, 0.3, 0.08, 0.7, 0.92));
    p.drawLine(at(b, 0.08, 0.5), at(b, 0.92, 0.5));
    p.drawLine(at(b, 0.5, 0.08), at(b, 0.5, 0.92));
}

void megaphone(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    QPainterPath horn;
    horn.moveTo(at(b, 0.12, 0.4));
    horn.lineTo(at(b, 0.34, 0.4));
    horn.lineTo(at(b, 0.82, 0.14));
    horn.lineTo(at(b, 0.82, 0.86));
    horn.lineTo(at(b, 0.34, 0.6));
    horn.lineTo(at(b, 0.12, 0.6));
    horn.closeSubpath();
    p.drawPath(horn);
    p.drawLine(at(b, 0.26, 0.6), at(b, 0.34, 0.86));
}

void booksVertical(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    p.drawRect(area(b, 0.1, 0.14, 0.32, 0.88));
    p.drawRect(area(b, 0.38, 0.24, 0.58, 0.88));
    // The last book is drawn in moved and turned coordinates; without the save and restore,
    // everything painted later would be shifted and tilted too.
    p.save();
    p.translate(at(b, 0.76, 0.88));
    // A negative angle turns counter-clockwise, so the book's top leans left. The origin was moved
    // to the middle of its foot, which therefore stays in place.
    p.rotate(-14);
    p.drawRect(QRectF(-b.width() * 0.1, -b.height() * 0.7, b.width() * 0.2, b.height() * 0.7));
    p.restore();
}

namespace {
// The upper right corner is cut off between 0.62, 0.06 and 0.82, 0.26. Callers rule their text
// lines with the pen this leaves set.
void page(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    QPainterPath sheet;
    sheet.moveTo(at(b, 0.2, 0.06));
    sheet.lineTo(at(b, 0.62, 0.06));
    sheet.lineTo(at(b, 0.82, 0.26));
    sheet.lineTo(at(b, 0.82, 0.94));
    sheet.lineTo(at(b, 0.2, 0.94));
    sheet.closeSubpath();
    p.drawPath(sheet);
}
}  // namespace

void docPlaintext(QPainter& p, const QRectF& b, const QColor& c, double line) {
    page(p, b, c, line);
    for (double y : {0.4, 0.56, 0.72}) p.drawLine(at(b, 0.32, y), at(b, 0.7, y));
}

void docText(QPainter& p, const QRectF& b, const QColor& c, double line) {
    page(p, b, c, line);
    for (double y : {0.4, 0.56}) p.drawLine(at(b, 0.32, y), at(b, 0.7, y));
    // The short last line, ending at 0.54 instead of 0.7, is what tells this symbol from
    // docPlaintext.
    p.drawLine(at(b, 0.32, 0.72), at(b, 0.54, 0.72));
}

void arrowTriangleBranch(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    p.drawLine(at(b, 0.3, 0.9), at(b, 0.3, 0.2));
    QPainterPath branch;
    branch.moveTo(at(b, 0.3, 0.62));
    // The control points sit straight above the start and straight below the end, so the branch
    // leaves the stem upwards and arrives upright under its arrow head.
    branch.cubicTo(at(b, 0.3, 0.42), at(b, 0.7, 0.48), at(b, 0.7, 0.24));
    p.drawPath(branch);
    // Arrow heads on both tips.
    for (double x : {0.3, 0.7}) {
        QPainterPath head;
        head.moveTo(at(b, x - 0.12, 0.24));
        head.lineTo(at(b, x, 0.08));
        head.lineTo(at(b, x + 0.12, 0.24));
        head.closeSubpath();
        p.fillPath(head, c);
    }
}

// Each row is placed by its middle `y`; the tick reaches 0.08 above and below it, from 0.17 to
// 0.33 in the first row, so rows 0.25 apart stay clear of each other.
void checklist(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    for (double y : {0.25, 0.5, 0.75}) {
        QPainterPath tick;
        tick.moveTo(at(b, 0.08, y));
        tick.lineTo(at(b, 0.16, y + 0.08));
        tick.lineTo(at(b, 0.3, y - 0.08));
        p.drawPath(tick);
        p.drawLine(at(b, 0.44, y), at(b, 0.92, y));
    }
}

void brain(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    // Two lobes of bumps, and the fold between them.
    for (double side : {0.0, 1.0}) {
        // The lobes cover 0.1 to 0.5 and 0.5 to 0.9; the edge they share at 0.5 is the fold.
        const double left = side == 0.0 ? 0.1 : 0.5;
        QPainterPath lobe;
        lobe.addRoundedRect(area(b, left, 0.14, left + 0.4, 0.86), b.width() * 0.18, b.width() * 0.18);
        p.drawPath(lobe);
    }
    // Both arcs start at the top. The negative span runs clockwise and bulges right, the positive
    // one below bulges left, so each curves towards the fold.
    p.drawArc(area(b, 0.2, 0.3, 0.4, 0.5), 90 * 16, -180 * 16);
    p.drawArc(area(b, 0.6, 0.5, 0.8, 0.7), 90 * 16, 180 * 16);
}

void listBullet(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    for (double y : {0.24, 0.5, 0.76}) {
        // The bullet needs a brush and no pen, the line beside it the reverse. Restoring in each
        // row brings the pen back; without it the lines would not be drawn.
        p.save();
        p.setBrush(c);
        p.setPen(Qt::NoPen);
        p.drawEllipse(at(b, 0.16, y), b.width() * 0.07, b.width() * 0.07);
        p.restore();
        p.drawLine(at(b, 0.34, y), at(b, 0.92, y));
    }
}

void arrowTowards(QPainter& p, const QRectF& b, const QColor& c, double line, int dx, int dy) {
    stroke(p, c, line * 1.1);
    // Dividing by the length makes diagonal arrows as long as straight ones: 1, -1 becomes 0.707,
    // -0.707, up and to the right. At least one of `dx` and `dy` must be non-zero.
    const double length = std::hypot(double(dx), double(dy));
    const double ux = dx / length, uy = dy / length;
    const QPointF centre = b.center();
    const double reach = b.width() * 0.36;
    const QPointF tip = centre + QPointF(ux * reach, uy * reach);
    const QPointF tail = centre - QPointF(ux * reach, uy * reach);
    p.drawLine(tail, tip);
    // The head: two strokes back from the tip at 45 degrees.
    const double head = b.width() * 0.26;
    for (double turn : {3 * std::numbers::pi / 4, -3 * std::numbers::pi / 4}) {
        const double cx = std::cos(turn), sx = std::sin(turn);
        // Turns the arrow's direction by 135 degrees either way, which points back from the tip.
        // For an arrow to the right this gives (-0.707, 0.707) and (-0.707, -0.707).
        const QPointF back(ux * cx - uy * sx, ux * sx + uy * cx);
        p.drawLine(tip, tip + back * head);
    }
}

void circleOutline(QPainter& p, const QRectF& b, const QColor& c, double line) {
    stroke(p, c, line);
    p.drawEllipse(b.center(), b.width() * 0.4, b.width() * 0.4);
}

void micFill(QPainter& p, const QRectF& b, const QColor& c, double line) {
    // The radius is half the capsule's width of 0.32, so its ends are half circles.
    p.fillPath(rounded(area(b, 0.34, 0.04, 0.66, 0.6), b.width() * 0.16), c);
    stroke(p, c, line);
    // The lower half of the ellipse, from left to right through the bottom; its lowest point,
    // 0.74, is where the stand begins.
    p.drawArc(area(b, 0.2, 0.22, 0.8, 0.74), 180 * 16, 180 * 16);
    p.drawLine(at(b, 0.5, 0.74), at(b, 0.5, 0.92));
    p.drawLine(at(b, 0.34, 0.92), at(b, 0.66, 0.92));
}

void mouthFill(QPainter& p, const QRectF& b, const QColor& c, double line) {
    Q_UNUSED(line);
    QPainterPath lips;
    lips.moveTo(at(b, 0.04, 0.46));
    lips.cubicTo(at(b, 0.2, 0.22), at(b, 0.4, 0.26), at(b, 0.5, 0.34));
    lips.cubicTo(at(b, 0.6, 0.26), at(b, 0.8, 0.22), at(b, 0.96, 0.46));
    lips.cubicTo(at(b, 0.8, 0.8), at(b, 0.2, 0.8), at(b, 0.04, 0.46));
    lips.closeSubpath();
    QPainterPath gap;
    gap.moveTo(at(b, 0.12, 0.47));
    // Two curves between the same end points enclose a thin sliver. At the middle they lie at
    // about 0.54 and 0.49, so in a 20 pixel box the opening is 0.9 high.
    gap.cubicTo(at(b, 0.4, 0.56), at(b, 0.6, 0.56), at(b, 0.88, 0.47));
    gap.cubicTo(at(b, 0.6, 0.5), at(b, 0.4, 0.5), at(b, 0.12, 0.47));
    p.fillPath(lips.subtracted(gap), c);
}

}  // namespace panel_symbols
