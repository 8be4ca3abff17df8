#include "ui/indicators/capsule_gauge_shapes.h"

#include <QPolygonF>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// The points of a path's flattened outline, in order.
std::vector<QPointF> pointsOf(const QPainterPath& path) {
    std::vector<QPointF> points;
    for (const QPolygonF& polygon : path.toSubpathPolygons())
        for (const QPointF& p : polygon) points.push_back(p);
    return points;
}

bool near(const QPointF& a, const QPointF& b, double tolerance = 0.05) {
    return std::abs(a.x() - b.x()) <= tolerance && std::abs(a.y() - b.y()) <= tolerance;
}

// Whether some point of the path lies within `tolerance` of `p`.
bool passesNear(const QPainterPath& path, const QPointF& p, double tolerance = 0.6) {
    for (const QPointF& q : pointsOf(path))
        if (near(q, p, tolerance)) return true;
    return false;
}

// A pill 100 x 40: radius 20, straight runs of 30 on each side of the middle.
const QRectF kPill(0, 0, 100, 40);
const double kHalfLength = 30 + std::numbers::pi * 20 + 30;

}  // namespace

TEST(CapsuleGaugeHalf, RunsFromTheBottomMiddleAroundItsEndToTheTopMiddle) {
    const QPainterPath right = CapsuleGaugeHalf{false, 0}.path(kPill);
    ASSERT_FALSE(right.isEmpty());
    const std::vector<QPointF> points = pointsOf(right);
    EXPECT_TRUE(near(points.front(), QPointF(50, 40)));
    EXPECT_TRUE(near(points.back(), QPointF(50, 0)));
    EXPECT_TRUE(passesNear(right, QPointF(100, 20)));  // the rightmost point
    EXPECT_FALSE(passesNear(right, QPointF(0, 20), 10));
    EXPECT_NEAR(pathLength(right), kHalfLength, 0.05);
    // The outline is open: it does not come back to the bottom middle.
    EXPECT_FALSE(near(right.currentPosition(), QPointF(50, 40)));
}

TEST(CapsuleGaugeHalf, TheMirroredHalfIsTheExactMirrorImage) {
    for (const QRectF& rect : {kPill, QRectF(10, 5, 61.3, 22.7), QRectF(0, 0, 30, 30)}) {
        const QPainterPath right = CapsuleGaugeHalf{false, 1.15}.path(rect);
        const QPainterPath left = CapsuleGaugeHalf{true, 1.15}.path(rect);
        ASSERT_EQ(right.elementCount(), left.elementCount());
        const double axis = rect.center().x();
        for (int i = 0; i < right.elementCount(); ++i) {
            const QPainterPath::Element r = right.elementAt(i);
            const QPainterPath::Element l = left.elementAt(i);
            EXPECT_EQ(r.type, l.type);
            EXPECT_NEAR(l.x, 2 * axis - r.x, 1e-9);
            EXPECT_NEAR(l.y, r.y, 1e-9);
        }
        // Still starting at the bottom middle of the inset rectangle.
        EXPECT_TRUE(near(pointsOf(left).front(), QPointF(axis, rect.bottom() - 1.15)));
    }
}

TEST(CapsuleGaugeHalf, TrimsByDistanceAlongTheOutline) {
    const QPainterPath right = CapsuleGaugeHalf{false, 0}.path(kPill);
    struct Case {
        double fraction;
        QPointF end;
    };
    const double quarterTurn = std::numbers::pi * 20 / 2;
    const std::vector<Case> cases = {
        {30 / kHalfLength, {80, 40}},                         // the end of the bottom run
        {(30 + quarterTurn) / kHalfLength, {100, 20}},        // half way round the end
        {(60 + 2 * quarterTurn) / kHalfLength, {50, 0}},      // the top middle
        {(45 + 2 * quarterTurn) / kHalfLength, {65, 0}},      // on the top run, going left
    };
    for (const Case& c : cases) {
        const QPainterPath trimmed = trimmedPath(right, 0, c.fraction);
        const std::vector<QPointF> points = pointsOf(trimmed);
        ASSERT_FALSE(points.empty());
        EXPECT_TRUE(near(points.front(), QPointF(50, 40))) << c.fraction;
        EXPECT_TRUE(near(points.back(), c.end, 0.05))
            << c.fraction << ": " << points.back().x() << ", " << points.back().y();
    }
    EXPECT_TRUE(trimmedPath(right, 0.4, 0.4).isEmpty());
    EXPECT_TRUE(trimmedPath(right, 0.6, 0.2).isEmpty());
}

TEST(CapsuleGaugeShapes, AnEmptyRectangleOrAnInsetBeyondItsSizeDrawsNothing) {
    const std::vector<std::pair<QRectF, double>> cases = {
        {QRectF(0, 0, 0, 40), 0}, {QRectF(0, 0, 100, 0), 0}, {QRectF(0, 0, 100, 40), 20},
        {QRectF(0, 0, 100, 40), 25}, {QRectF(0, 0, -5, 10), 0},
    };
    for (const auto& [rect, inset] : cases) {
        EXPECT_TRUE((CapsuleGaugeHalf{false, inset}.path(rect).isEmpty()));
        EXPECT_TRUE((CapsuleGaugeHalf{true, inset}.path(rect).isEmpty()));
        EXPECT_TRUE((CapsuleGaugeSweep{0.2, 0.3, inset}.path(rect).isEmpty()));
    }
}

TEST(CapsuleGaugeShapes, InsetAddsToTheInsetAndKeepsTheOtherFields) {
    const CapsuleGaugeHalf half = CapsuleGaugeHalf{true, 0.5}.inset(1.0);
    EXPECT_TRUE(half.mirrored);
    EXPECT_DOUBLE_EQ(half.insetAmount, 1.5);
    const CapsuleGaugeSweep sweep = CapsuleGaugeSweep{0.3, 0.18, 1}.inset(2);
    EXPECT_DOUBLE_EQ(sweep.phase, 0.3);
    EXPECT_DOUBLE_EQ(sweep.length, 0.18);
    EXPECT_DOUBLE_EQ(sweep.insetAmount, 3);
    // The inset half lies inside the rectangle by the amount.
    const QRectF bounds = CapsuleGaugeHalf{false, 2}.path(kPill).boundingRect();
    EXPECT_NEAR(bounds.right(), 98, 1e-6);
    EXPECT_NEAR(bounds.top(), 2, 1e-6);
    EXPECT_NEAR(bounds.bottom(), 38, 1e-6);
    EXPECT_NEAR(bounds.left(), 50, 1e-6);
}

TEST(CapsuleGaugeSweep, TheLoopRunsCounterClockwiseFromTheBottomMiddle) {
    const QPainterPath loop = capsuleLoop(kPill);
    const double total = pathLength(loop);
    EXPECT_NEAR(total, 2 * kHalfLength, 0.05);
    struct Case {
        double fraction;
        QPointF at;
    };
    const std::vector<Case> cases = {
        {30 / total, {80, 40}},   // along the bottom to the right
        {0.25, {100, 20}},        // the rightmost point
        {0.5, {50, 0}},           // the top middle
        {0.75, {0, 20}},          // the leftmost point
        {1.0, {50, 40}},          // back at the start
    };
    for (const Case& c : cases) {
        const std::vector<QPointF> points = pointsOf(trimmedPath(loop, 0, c.fraction));
        ASSERT_FALSE(points.empty());
        EXPECT_TRUE(near(points.back(), c.at, 0.05)) << c.fraction << ": " << points.back().x() << ", "
                                                     << points.back().y();
    }
}

TEST(CapsuleGaugeSweep, ASegmentWrapsAcrossTheStartWithoutAGap) {
    const QPainterPath loop = capsuleLoop(kPill);
    const double total = pathLength(loop);
    const QPainterPath wrapped = CapsuleGaugeSweep{0.9, 0.18, 0}.path(kPill);
    // The last tenth and the first 0.08 of the loop: 0.18 of it, in two pieces
    // that meet at the bottom middle.
    EXPECT_NEAR(pathLength(wrapped), 0.18 * total, 0.05);
    const QList<QPolygonF> pieces = wrapped.toSubpathPolygons();
    ASSERT_EQ(pieces.size(), 2);
    EXPECT_TRUE(near(pieces[0].back(), QPointF(50, 40)));
    EXPECT_TRUE(near(pieces[1].front(), QPointF(50, 40)));
    EXPECT_TRUE(near(pieces[1].back(), QPointF(50 + 0.08 * total, 40), 0.05));
    EXPECT_TRUE(near(pieces[0].front(), QPointF(50 - 0.1 * total, 40), 0.05));
    // Only the fractional part of the phase counts.
    const QList<QPolygonF> again = CapsuleGaugeSweep{1.9, 0.18, 0}.path(kPill).toSubpathPolygons();
    ASSERT_EQ(again.size(), pieces.size());
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        ASSERT_EQ(again[i].size(), pieces[i].size());
        for (qsizetype j = 0; j < pieces[i].size(); ++j) EXPECT_TRUE(near(again[i][j], pieces[i][j], 1e-6));
    }
    // A negative phase counts from its fractional part too: -0.1 is 0.9.
    EXPECT_NEAR(pathLength(CapsuleGaugeSweep{-0.1, 0.18, 0}.path(kPill)), 0.18 * total, 0.05);
}

TEST(CapsuleGaugeSweep, ALengthOfOneDrawsTheWholeLoopFromThePhasePointRound) {
    const double total = pathLength(capsuleLoop(kPill));
    const QPainterPath whole = CapsuleGaugeSweep{0.25, 1.0, 0}.path(kPill);
    EXPECT_NEAR(pathLength(whole), total, 0.05);
    const QList<QPolygonF> pieces = whole.toSubpathPolygons();
    ASSERT_FALSE(pieces.isEmpty());
    EXPECT_TRUE(near(pieces.front().front(), QPointF(100, 20), 0.05));
    EXPECT_TRUE(near(pieces.back().back(), QPointF(100, 20), 0.05));
    // At phase 0 it is one piece round the whole outline.
    EXPECT_EQ((CapsuleGaugeSweep{0, 1.0, 0}.path(kPill).toSubpathPolygons().size()), 1);
    EXPECT_DOUBLE_EQ((CapsuleGaugeSweep{0.7, 0.2, 0}.animatableData()), 0.7);
}
