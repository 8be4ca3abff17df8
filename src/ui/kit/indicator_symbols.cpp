/*
 * Paints small vector symbols chosen by name. One table pairs each name with a drawing function,
 * and the lookup, the list of names and the existence test all read it, so a new symbol needs a
 * row there and a function behind it. drawIndicatorSymbol() finds the row, works out the line
 * width and passes box, colour and width on as a Pen. The drawings place their parts by fractions
 * of the box and may leave their own pen and brush set, because the painter is saved and restored
 * round each call.
 */
#include "ui/kit/indicator_symbols.h"

#include "ui/kit/indicator_drawing.h"
#include "ui/kit/panel_symbol_drawings.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace {

using namespace indicator_drawing;

// What one drawing gets: the square to draw in, the colour and the line
// width that the weight gives at this size.
struct Pen {
    // Expected to be square: circles take their size from the width alone, the line width comes
    // from the height, and at() scales each axis separately, so an oblong box would change the
    // proportions.
    QRectF box;
    QColor colour;
    // At least 1 (see lineWidthFor()), which lets circleDashed() divide by it.
    double line;
};

// Round caps reach half a line width past the end points, so stroked drawings keep their ends
// inside the box edge.
QPen strokePen(const Pen& p, Qt::PenCapStyle cap = Qt::RoundCap) {
    QPen pen(p.colour, p.line, Qt::SolidLine, cap, Qt::RoundJoin);
    return pen;
}

// Maps fractions of the box to painter coordinates, y downwards: in a box of 20 by 20 at (10, 10),
// (0.1, 0.9) gives (12, 28).
QPointF at(const Pen& p, double x, double y) {
    return QPointF(p.box.left() + x * p.box.width(), p.box.top() + y * p.box.height());
}

void fillCircle(QPainter& painter, const Pen& p) {
    painter.fillPath(circle(p.box.center(), p.box.width() * 0.86), p.colour);
}

void waveform(QPainter& painter, const Pen& p) {
    // Seven bars, tallest in the middle, as a sound wave.
    const double heights[] = {0.28, 0.55, 0.82, 1.0, 0.7, 0.45, 0.25};
    // Must equal the number of heights: it sets the pitch and also bounds the index into them.
    const int count = 7;
    const double pitch = p.box.width() / count;
    // The cap at 0.62 of the pitch keeps gaps between the bars at heavy weights. In a box of 20
    // with a line of 1.9, the pitch is 2.86 and the bar is 1.77 wide, not 2.09.
    const double barWidth = std::max(1.0, std::min(p.line * 1.1, pitch * 0.62));
    for (int i = 0; i < count; ++i) {
        // A bar is never shorter than it is wide, so in a tiny box it shrinks to a dot and not to
        // a flat sliver.
        const double h = std::max(barWidth, heights[i] * p.box.height() * 0.9);
        const QRectF bar(p.box.left() + pitch * (i + 0.5) - barWidth / 2, p.box.center().y() - h / 2, barWidth, h);
        painter.fillPath(capsule(bar), p.colour);
    }
}

void circleDashed(QPainter& painter, const Pen& p) {
    // Flat caps, since round ones would lengthen each dash by a whole line width and eat into the
    // gaps.
    QPen pen = strokePen(p, Qt::FlatCap);
    const double radius = p.box.width() * 0.4;
    const double circumference = 2 * std::numbers::pi * radius;
    // Qt measures dash patterns in pen widths, hence the division by the line. In a box of 20 the
    // radius is 8 and a sixteenth of the circumference 3.14, which is 1.65 widths of a 1.9 line.
    const double dash = circumference / 16 / p.line;  // eight dashes and eight gaps
    pen.setDashPattern({dash, dash});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(p.box.center(), radius, radius);
}

void capsuleFill(QPainter& painter, const Pen& p) {
    const QRectF body(p.box.left() + p.box.width() * 0.04, p.box.top() + p.box.height() * 0.28,
                      p.box.width() * 0.92, p.box.height() * 0.44);
    painter.fillPath(capsule(body), p.colour);
}

void gaugeMedium(QPainter& painter, const Pen& p) {
    painter.setPen(strokePen(p));
    painter.setBrush(Qt::NoBrush);
    const QRectF dial(at(p, 0.1, 0.14), at(p, 0.9, 0.94));
    // Qt counts sixteenths of a degree, anticlockwise from three o'clock: the arc runs from -30 to
    // 210 degrees and leaves the lower 120 open.
    painter.drawArc(dial, -30 * 16, 240 * 16);
    // The needle points straight up: the middle of the scale.
    painter.drawLine(dial.center(), at(p, 0.5, 0.3));
    painter.setBrush(p.colour);
    // Without a pen the hub keeps exactly the radius given; the line's stroke would widen it.
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(dial.center(), p.line * 0.9, p.line * 0.9);
}

void squareFill(QPainter& painter, const Pen& p) {
    painter.fillPath(roundedRect(QRectF(at(p, 0.12, 0.12), at(p, 0.88, 0.88)), p.box.width() * 0.12), p.colour);
}

void hexagonGrid(QPainter& painter, const Pen& p) {
    // A filled disc pierced by a hexagonal grid of seven small holes.
    QPainterPath disc = circle(p.box.center(), p.box.width() * 0.86);
    // `hole` is a diameter and `step` a distance between centres. Neighbouring holes on the
    // hexagon are also one step apart, so 0.08 of the width stays solid between any two.
    const double hole = p.box.width() * 0.12;
    const double step = p.box.width() * 0.2;
    QPainterPath holes;
    holes.addPath(circle(p.box.center(), hole));
    for (int i = 0; i < 6; ++i) {
        const double angle = std::numbers::pi / 3 * i;
        holes.addPath(circle(p.box.center() + QPointF(std::cos(angle) * step, std::sin(angle) * step), hole));
    }
    // The holes are cut out of the path, so whatever lies behind the symbol shows through them.
    painter.fillPath(disc.subtracted(holes), p.colour);
}

void circleCircle(QPainter& painter, const Pen& p) {
    painter.setPen(strokePen(p));
    painter.setBrush(Qt::NoBrush);
    // Half the line is taken off so that the stroke's outer edge, not its centre, lies at 0.42 of
    // the width.
    const double outer = p.box.width() * 0.42 - p.line / 2;
    painter.drawEllipse(p.box.center(), outer, outer);
    painter.drawEllipse(p.box.center(), outer * 0.5, outer * 0.5);
}

void textformatSize(QPainter& painter, const Pen& p) {
    // A large and a small capital A side by side.
    painter.save();
    // systemFont() rounds to whole pixels: a box of 20 gives letters of 17 and 10.
    QFont big = systemFont(p.box.height() * 0.86, QFont::Bold);
    QFont small = systemFont(p.box.height() * 0.5, QFont::Bold);
    drawText(painter, QRectF(p.box.left(), p.box.top(), p.box.width() * 0.42, p.box.height()), QStringLiteral("A"),
             small, p.colour, Qt::AlignRight | Qt::AlignBottom);
    // The two rectangles overlap by 0.04 of the width, and each letter is aligned towards the
    // other, which keeps the pair close together.
    drawText(painter, QRectF(p.box.left() + p.box.width() * 0.38, p.box.top(), p.box.width() * 0.62, p.box.height()),
             QStringLiteral("A"), big, p.colour, Qt::AlignLeft | Qt::AlignBottom);
    painter.restore();
}

void opticalDisc(QPainter& painter, const Pen& p) {
    QPainterPath disc = circle(p.box.center(), p.box.width() * 0.86);
    disc = disc.subtracted(circle(p.box.center(), p.box.width() * 0.22));
    painter.fillPath(disc, p.colour);
    // A darker ring round the hub, as the disc's shine.
    QPen ring(QColor(0, 0, 0, 90), std::max(1.0, p.line * 0.6));
    // The ring is translucent black whatever the symbol's colour, and lies on the solid part,
    // between the hub hole's radius of 0.11 and the rim's 0.43.
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(p.box.center(), p.box.width() * 0.2, p.box.width() * 0.2);
}

void stopFill(QPainter& painter, const Pen& p) {
    painter.fillPath(roundedRect(QRectF(at(p, 0.16, 0.16), at(p, 0.84, 0.84)), p.box.width() * 0.14), p.colour);
}

void xmark(QPainter& painter, const Pen& p) {
    painter.setPen(strokePen(p));
    painter.drawLine(at(p, 0.2, 0.2), at(p, 0.8, 0.8));
    painter.drawLine(at(p, 0.8, 0.2), at(p, 0.2, 0.8));
}

void hourglass(QPainter& painter, const Pen& p) {
    painter.setPen(strokePen(p));
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(at(p, 0.22, 0.08), at(p, 0.78, 0.08));
    painter.drawLine(at(p, 0.22, 0.92), at(p, 0.78, 0.92));
    QPainterPath glass;
    glass.moveTo(at(p, 0.3, 0.1));
    glass.cubicTo(at(p, 0.3, 0.38), at(p, 0.46, 0.44), at(p, 0.46, 0.5));
    glass.cubicTo(at(p, 0.46, 0.56), at(p, 0.3, 0.62), at(p, 0.3, 0.9));
    // A second moveTo starts a separate wall, mirrored about the middle, so no line joins the two
    // at the foot. At the neck they are 0.08 apart: 1.6 in a box of 20, less than a 1.9 line, so
    // the strokes merge there.
    glass.moveTo(at(p, 0.7, 0.1));
    glass.cubicTo(at(p, 0.7, 0.38), at(p, 0.54, 0.44), at(p, 0.54, 0.5));
    glass.cubicTo(at(p, 0.54, 0.56), at(p, 0.7, 0.62), at(p, 0.7, 0.9));
    painter.drawPath(glass);
    // The sand in the lower bulb.
    QPainterPath sand;
    sand.moveTo(at(p, 0.5, 0.66));
    sand.lineTo(at(p, 0.66, 0.86));
    sand.lineTo(at(p, 0.34, 0.86));
    sand.closeSubpath();
    painter.fillPath(sand, p.colour);
}

// `draw` is a plain function pointer, so a lambda in the table must capture nothing. Names should
// stay ASCII, as rowNamed() reads them as Latin-1 and indicatorSymbolNames() as UTF-8.
struct SymbolRow {
    const char* name;
    void (*draw)(QPainter&, const Pen&);
};

// The one table of symbols.
constexpr SymbolRow kSymbols[] = {
    {"circle.fill", fillCircle},
    {"waveform", waveform},
    {"circle.dashed", circleDashed},
    {"capsule.fill", capsuleFill},
    {"gauge.medium", gaugeMedium},
    {"square.fill", squareFill},
    {"circle.hexagongrid.fill", hexagonGrid},
    {"circle.circle", circleCircle},
    {"textformat.size", textformatSize},
    {"opticaldisc.fill", opticalDisc},
    {"stop.fill", stopFill},
    {"xmark", xmark},
    {"hourglass", hourglass},
    // The panel's, the tone menu's and the personalisation page's (ui/kit/panel_symbol_drawings.h).
    {"exclamationmark.triangle.fill", [](QPainter& q, const Pen& p) { panel_symbols::exclamationTriangle(q, p.box, p.colour, p.line); }},
    {"wand.and.stars", [](QPainter& q, const Pen& p) { panel_symbols::wandAndStars(q, p.box, p.colour, p.line); }},
    {"chevron.down", [](QPainter& q, const Pen& p) { panel_symbols::chevronDown(q, p.box, p.colour, p.line); }},
    {"briefcase", [](QPainter& q, const Pen& p) { panel_symbols::briefcase(q, p.box, p.colour, p.line); }},
    {"envelope", [](QPainter& q, const Pen& p) { panel_symbols::envelope(q, p.box, p.colour, p.line); }},
    {"arrow.down.right.and.arrow.up.left", [](QPainter& q, const Pen& p) { panel_symbols::arrowsInward(q, p.box, p.colour, p.line); }},
    {"face.smiling", [](QPainter& q, const Pen& p) { panel_symbols::faceSmiling(q, p.box, p.colour, p.line); }},
    {"building.columns", [](QPainter& q, const Pen& p) { panel_symbols::buildingColumns(q, p.box, p.colour, p.line); }},
    {"cup.and.saucer", [](QPainter& q, const Pen& p) { panel_symbols::cupAndSaucer(q, p.box, p.colour, p.line); }},
    {"globe", [](QPainter& q, const Pen& p) { panel_symbols::globe(q, p.box, p.colour, p.line); }},
    {"megaphone", [](QPainter& q, const Pen& p) { panel_symbols::megaphone(q, p.box, p.colour, p.line); }},
    {"books.vertical", [](QPainter& q, const Pen& p) { panel_symbols::booksVertical(q, p.box, p.colour, p.line); }},
    {"doc.plaintext", [](QPainter& q, const Pen& p) { panel_symbols::docPlaintext(q, p.box, p.colour, p.line); }},
    {"doc.text", [](QPainter& q, const Pen& p) { panel_symbols::docText(q, p.box, p.colour, p.line); }},
    {"arrow.triangle.branch", [](QPainter& q, const Pen& p) { panel_symbols::arrowTriangleBranch(q, p.box, p.colour, p.line); }},
    {"checklist", [](QPainter& q, const Pen& p) { panel_symbols::checklist(q, p.box, p.colour, p.line); }},
    {"brain", [](QPainter& q, const Pen& p) { panel_symbols::brain(q, p.box, p.colour, p.line); }},
    {"list.bullet", [](QPainter& q, const Pen& p) { panel_symbols::listBullet(q, p.box, p.colour, p.line); }},
    {"circle", [](QPainter& q, const Pen& p) { panel_symbols::circleOutline(q, p.box, p.colour, p.line); }},
    {"mic.fill", [](QPainter& q, const Pen& p) { panel_symbols::micFill(q, p.box, p.colour, p.line); }},
    {"mouth.fill", [](QPainter& q, const Pen& p) { panel_symbols::mouthFill(q, p.box, p.colour, p.line); }},
    {"arrow.up.left", [](QPainter& q, const Pen& p) { panel_symbols::arrowTowards(q, p.box, p.colour, p.line, -1, -1); }},
    {"arrow.up", [](QPainter& q, const Pen& p) { panel_symbols::arrowTowards(q, p.box, p.colour, p.line, 0, -1); }},
    {"arrow.up.right", [](QPainter& q, const Pen& p) { panel_symbols::arrowTowards(q, p.box, p.colour, p.line, 1, -1); }},
    {"arrow.left", [](QPainter& q, const Pen& p) { panel_symbols::arrowTowards(q, p.box, p.colour, p.line, -1, 0); }},
    {"arrow.right", [](QPainter& q, const Pen& p) { panel_symbols::arrowTowards(q, p.box, p.colour, p.line, 1, 0); }},
    {"arrow.down.left", [](QPainter& q, const Pen& p) { panel_symbols::arrowTowards(q, p.box, p.colour, p.line, -1, 1); }},
    {"arrow.down", [](QPainter& q, const Pen& p) { panel_symbols::arrowTowards(q, p.box, p.colour, p.line, 0, 1); }},
    {"arrow.down.right", [](QPainter& q, const Pen& p) { panel_symbols::arrowTowards(q, p.box, p.colour, p.line, 1, 1); }},
};

// Exact, case-sensitive search from the top; of two rows with one name, the first would win. The
// pointer leads into the constant table and stays valid.
const SymbolRow* rowNamed(const QString& name) {
    for (const SymbolRow& row : kSymbols)
        if (name == QLatin1String(row.name)) return &row;
    return nullptr;
}

// Every weight below DemiBold shares the lowest factor. A size of 20 gives 1.9, 2.3 at DemiBold
// and 2.6 from Bold up; a size of 10 at normal weight would give 0.95 and is raised to 1.
double lineWidthFor(double size, QFont::Weight weight) {
    // About a tenth of the size at medium weight, lighter and heavier around it.
    const double factor = weight >= QFont::Bold ? 0.13 : weight >= QFont::DemiBold ? 0.115 : 0.095;
    return std::max(1.0, size * factor);
}

}  // namespace

// Names come in table order, in a list built anew at each call.
QStringList indicatorSymbolNames() {
    QStringList names;
    for (const SymbolRow& row : kSymbols) names.append(QString::fromUtf8(row.name));
    return names;
}

bool hasIndicatorSymbol(const QString& name) { return rowNamed(name) != nullptr; }

bool drawIndicatorSymbol(QPainter& painter, const QString& name, const QRectF& box, const QColor& colour,
                         QFont::Weight weight) {
    const SymbolRow* row = rowNamed(name);
    // False means only that the name is unknown; a known symbol with nothing to show still returns
    // true.
    if (!row) return false;
    // This has to come before the drawing: opticalDisc() would paint its black ring even for a
    // clear colour, and the minimum line width would leave marks in an empty box.
    if (colour.alpha() == 0 || box.isEmpty()) return true;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    row->draw(painter, Pen{box, colour, lineWidthFor(box.height(), weight)});
    painter.restore();
    return true;
}
