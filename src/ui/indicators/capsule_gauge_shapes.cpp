/*
 * Builds capsule outlines and cuts pieces out of them by fractions of their length. The half and
 * the full loop are made of straight lines and arcs on an inset rectangle; a sweep takes the loop
 * and has trimmedPath() cut one or two pieces from it. Measuring and trimming both go through
 * flatten(), which turns curves into short straight segments, so a fraction means the same
 * distance in either. Nothing is cached: each call computes its path afresh.
 */
#include "ui/indicators/capsule_gauge_shapes.h"

#include <QLineF>
#include <QPolygonF>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Qt's arcTo() measures angles in degrees counter-clockwise on screen, with 0
// at the rightmost point, 90 at the top and -90 at the bottom.
constexpr double kBottom = -90.0;
constexpr double kTop = 90.0;

QRectF circleRect(const QPointF& centre, double radius) {
    return QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
}

QRectF insetRect(const QRectF& rect, double amount) { return rect.adjusted(amount, amount, -amount, -amount); }

// An inset of more than half a side turns that side negative, for example a height of 10 inset by
// 6 becomes -2, so negative sizes have to be refused as well as zero.
bool hasArea(const QRectF& r) { return r.width() > 0 && r.height() > 0; }

// A path's subpaths as polylines, with curves cut into pieces no longer than
// about two thirds of a pixel of their control polygon.
std::vector<QPolygonF> flatten(const QPainterPath& path) {
    std::vector<QPolygonF> runs;
    QPointF current;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        switch (e.type) {
        case QPainterPath::MoveToElement:
            runs.emplace_back();
            current = QPointF(e.x, e.y);
            runs.back().append(current);
            break;
        case QPainterPath::LineToElement:
            // Without a preceding move the run starts at the current point, which is the origin
            // until an element sets it.
            if (runs.empty()) runs.emplace_back(QPolygonF{current});
            current = QPointF(e.x, e.y);
            runs.back().append(current);
            break;
        case QPainterPath::CurveToElement: {
            if (runs.empty()) runs.emplace_back(QPolygonF{current});
            const QPointF p0 = current;
            const QPointF p1(e.x, e.y);
            // A curve takes three elements: this one holds the first control point, and the next
            // two hold the second control point and the end. Both are read here and skipped by the
            // i += 2 below.
            const QPainterPath::Element d1 = path.elementAt(i + 1);
            const QPainterPath::Element d2 = path.elementAt(i + 2);
            const QPointF p2(d1.x, d1.y);
            const QPointF p3(d2.x, d2.y);
            i += 2;
            const double hull = QLineF(p0, p1).length() + QLineF(p1, p2).length() + QLineF(p2, p3).length();
            // A control polygon 10 long gives 15 pieces. The lower bound keeps a curve of no
            // length from dividing by zero, the upper one limits the points a huge curve can add.
            const int steps = std::clamp(int(std::ceil(hull * 1.5)), 1, 4096);
            for (int s = 1; s <= steps; ++s) {
                const double t = double(s) / steps;
                const double u = 1.0 - t;
                const QPointF p = u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
                runs.back().append(p);
            }
            current = p3;
            break;
        }
        case QPainterPath::CurveToDataElement:
            break;
        }
    }
    return runs;
}

double runLength(const QPolygonF& run) {
    double total = 0;
    for (int i = 1; i < run.size(); ++i) total += QLineF(run[i - 1], run[i]).length();
    return total;
}

}  // namespace

QPainterPath CapsuleGaugeHalf::path(const QRectF& rect) const {
    const QRectF r = insetRect(rect, insetAmount);
    QPainterPath p;
    if (!hasArea(r)) return p;
    // For a rectangle 100 by 40 at the origin the radius is 20: the path runs from (50, 40) to
    // (80, 40), around to (80, 0) and back to (50, 0).
    const double radius = std::min(r.width(), r.height()) / 2.0;
    const QPointF endCentre(r.right() - radius, r.center().y());
    p.moveTo(r.center().x(), r.bottom());
    p.lineTo(r.right() - radius, r.bottom());
    // From the bottom through the rightmost point to the top.
    p.arcTo(circleRect(endCentre, radius), kBottom, 180.0);
    p.lineTo(r.center().x(), r.top());
    if (!mirrored) return p;
    // Maps x to 2 * centre - x and leaves y alone: with the centre at 50, 80 becomes 20. The order
    // of the points is kept, so trimming still starts at the bottom.
    const QTransform mirror(-1, 0, 0, 1, 2 * r.center().x(), 0);
    return mirror.map(p);
}

CapsuleGaugeHalf CapsuleGaugeHalf::inset(double amount) const {
    CapsuleGaugeHalf copy = *this;
    copy.insetAmount += amount;
    return copy;
}

QPainterPath capsuleLoop(const QRectF& r) {
    QPainterPath p;
    if (!hasArea(r)) return p;
    const double radius = std::min(r.width(), r.height()) / 2.0;
    p.moveTo(r.center().x(), r.bottom());
    p.lineTo(r.right() - radius, r.bottom());
    p.arcTo(circleRect(QPointF(r.right() - radius, r.center().y()), radius), kBottom, 180.0);
    p.lineTo(r.left() + radius, r.top());
    // From the top through the leftmost point to the bottom.
    p.arcTo(circleRect(QPointF(r.left() + radius, r.center().y()), radius), kTop, 180.0);
    // Closing adds the left half of the bottom edge, which then counts in the loop's length.
    p.closeSubpath();
    return p;
}

QPainterPath CapsuleGaugeSweep::path(const QRectF& rect) const {
    const QPainterPath loop = capsuleLoop(insetRect(rect, insetAmount));
    if (loop.isEmpty()) return loop;
    // Subtracting the floor also brings negative phases into range: 2.25 becomes 0.25 and -0.25
    // becomes 0.75.
    const double start = phase - std::floor(phase);
    const double end = start + length;
    QPainterPath result = trimmedPath(loop, start, std::min(1.0, end));
    // A phase of 0.9 with a length of 0.25 ends at 1.15, so the pieces are 0.9 to 1 and 0 to 0.15,
    // two subpaths that meet at the bottom middle.
    if (end > 1.0) result.addPath(trimmedPath(loop, 0.0, end - 1.0));
    return result;
}

CapsuleGaugeSweep CapsuleGaugeSweep::inset(double amount) const {
    CapsuleGaugeSweep copy = *this;
    copy.insetAmount += amount;
    return copy;
}

double pathLength(const QPainterPath& path) {
    double total = 0;
    for (const QPolygonF& run : flatten(path)) total += runLength(run);
    return total;
}

QPainterPath trimmedPath(const QPainterPath& path, double from, double to) {
    from = std::clamp(from, 0.0, 1.0);
    to = std::clamp(to, 0.0, 1.0);
    QPainterPath result;
    // The negated test also stops here when a fraction is NaN, as comparisons with NaN are false.
    if (!(to > from)) return result;
    const std::vector<QPolygonF> runs = flatten(path);
    double total = 0;
    for (const QPolygonF& run : runs) total += runLength(run);
    if (total <= 0) return result;
    const double startAt = from * total;
    const double endAt = to * total;
    double walked = 0;
    for (const QPolygonF& run : runs) {
        bool open = false;
        for (int i = 1; i < run.size(); ++i) {
            const QLineF segment(run[i - 1], run[i]);
            const double length = segment.length();
            const double a = walked;
            const double b = walked + length;
            // The distance must advance before the skip below, or the segments after a skipped one
            // would be placed too early.
            walked = b;
            if (b < startAt || a > endAt || length <= 0) continue;
            // Cuts the segment at the range's ends. With two segments of 10 and a range of 5 to
            // 15, the first is drawn from 0.5 to 1 and the second from 0 to 0.5.
            const double t0 = std::max(0.0, (startAt - a) / length);
            const double t1 = std::min(1.0, (endAt - a) / length);
            // Only the first piece drawn in a run starts with a move; the flag is reset for each
            // run so that separate subpaths are not joined by a line.
            if (!open) {
                result.moveTo(segment.pointAt(t0));
                open = true;
            }
            result.lineTo(segment.pointAt(t1));
        }
    }
    return result;
}
