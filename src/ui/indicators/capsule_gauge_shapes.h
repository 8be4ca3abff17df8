#pragma once

#include <QPainterPath>
#include <QRectF>

// Outlines on which the capsule-shaped level gauges are drawn: the volume arc
// indicator and the integrated indicator bar stroke them, trimmed with
// trimmedPath(). Coordinates are Qt's: x grows rightwards, y downwards.

// One half of a capsule's outline, from the middle of the bottom edge along
// the bottom, around the rounded end and along the top to the middle of the
// top edge; the right half, or the left one when mirrored (the exact mirror
// image about the rectangle's vertical centre line, still starting at the
// bottom middle). The path is open. A rectangle that is empty after the inset
// gives an empty path.
struct CapsuleGaugeHalf {
    bool mirrored = false;
    // How far the outline lies inside the layout rectangle on every side.
    double insetAmount = 0.0;

    QPainterPath path(const QRectF& rect) const;
    // A copy inset by `amount` more (insetting by half the line width before
    // stroking keeps the whole stroke inside the rectangle).
    CapsuleGaugeHalf inset(double amount) const;
};

// A segment of the whole capsule outline: it begins at `phase` (a fraction of
// the outline's length; only the fractional part counts) and runs `length`
// (a fraction) counter-clockwise on screen, wrapping across the outline's
// start at the bottom middle without a gap. Animating `phase` from 0 to 1
// moves the segment once around the capsule; `length` and `insetAmount` are
// not animated.
struct CapsuleGaugeSweep {
    double phase = 0.0;
    double length = 0.0;
    double insetAmount = 0.0;

    QPainterPath path(const QRectF& rect) const;
    CapsuleGaugeSweep inset(double amount) const;
    // The animated value: the phase alone.
    double animatableData() const { return phase; }
    void setAnimatableData(double value) { phase = value; }
};

// The closed capsule outline of an (already inset) rectangle: from the middle
// of the bottom edge to the right, up around the right end, along the top to
// the left, down around the left end and back (counter-clockwise on screen).
// Empty when the rectangle has no area.
QPainterPath capsuleLoop(const QRectF& rect);

// The part of `path` between the fractions `from` and `to` of its length
// (clamped to 0 ... 1; nothing when to <= from). Curves are flattened finely
// enough for stroking at screen sizes; each subpath of the result is a
// polyline. A path of several subpaths is measured as one run, so a trimmed
// result may hold pieces of more than one of them.
QPainterPath trimmedPath(const QPainterPath& path, double from, double to);

// The length of `path` as trimmedPath() measures it.
double pathLength(const QPainterPath& path);
