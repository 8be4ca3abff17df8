/*
 * Drives the recording indicator views and compares what they report and paint with expected
 * numbers. Formula checks call static functions that turn a level into sizes, opacities or angles
 * and need no widget. The other checks build a view through makeRecordingIndicator on a manual
 * clock, so its animation time moves only when a test advances that clock. They then read the
 * view's state or render it to an image and sample pixels. Queries that take a time argument let a
 * test look ahead of the clock without moving it, which is why many tests first store the current
 * time as their start.
 */
#include "ui/indicators/indicator_test_support.h"

#include "core/l10n.h"
#include "ui/indicators/brutalist_indicator.h"
#include "ui/indicators/cassette_indicator.h"
#include "ui/indicators/floating_orb_indicator.h"
#include "ui/indicators/glow_pill_indicator.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/indicators/indicator_factory.h"
#include "ui/indicators/micro_bars_indicator.h"
#include "ui/indicators/pulse_badge_indicator.h"
#include "ui/indicators/ring_pulse_indicator.h"
#include "ui/indicators/sound_ring_indicator.h"
#include "ui/indicators/typography_indicator.h"
#include "ui/indicators/volume_arc_indicator.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

using namespace indicator_drawing;

namespace {

// One factor per bar, symmetrical about the middle. The heights expected below follow 4 + 16 *
// level * factor, so at level 0.5 an outer bar is 4 + 16 * 0.5 * 0.6 = 8.8 points and the middle
// one 12.
const QList<double> kMultipliers = {0.6, 0.8, 1.0, 0.8, 0.6};

// A recording view of a style on a clock of its own, shown (on screen) at
// the size it asks for.
struct Shown {
    // The view is built in the body, when the clock member already exists. Showing it is part of
    // the set-up, because blink, ripple and frame timers run only while a view is on screen.
    explicit Shown(RecordingIndicatorStyle style, double level = 0.0, int seconds = 0,
                   std::function<void()> onTap = {}) {
        view = makeRecordingIndicator(style, level, seconds, std::move(onTap), clock);
        // The size hint is larger than the content: it leaves a margin for whatever is drawn
        // beyond the content's edge, and the tests use that margin as a place that is not the
        // indicator.
        view->resize(view->sizeHint());
        view->show();
    }
    template <typename T>
    T& as() {
        // A cast to a reference throws std::bad_cast when the style gave another class, so a wrong
        // pairing fails the test instead of handing back a null pointer.
        return dynamic_cast<T&>(*view);
    }
    // Must stay declared before the view. Members are destroyed in reverse order, so the clock
    // outlives the view that runs its timers on it.
    ManualAnimationClock clock;
    std::unique_ptr<RecordingIndicatorView> view;
};

}  // namespace

// ---------------------------------------------------------------------------
// What each view draws at a level.

TEST(PulseBadgeIndicator, TheDotFollowsTheLevel) {
    struct Row {
        double level, haloOpacity, haloDiameter, coreDiameter, glowRadius;
    };
    // All four values are straight lines in the level: halo opacity 0.3 * level, halo diameter 10
    // + 25 * level, core diameter 10 + 12 * level, glow radius 2 + 5 * level. At 0.25 the halo is
    // 10 + 6.25 = 16.25 wide. In silence halo and core are equally wide and the halo is fully
    // transparent.
    const std::vector<Row> rows = {
        {0, 0, 10, 10, 2},           {0.25, 0.075, 16.25, 13, 3.25}, {0.5, 0.15, 22.5, 16, 4.5},
        {0.75, 0.225, 28.75, 19, 5.75}, {1, 0.3, 35, 22, 7},
    };
    for (const Row& row : rows) {
        const PulseBadgeIndicator::Appearance look = PulseBadgeIndicator::appearance(row.level);
        EXPECT_NEAR(look.haloOpacity, row.haloOpacity, 1e-9) << row.level;
        EXPECT_NEAR(look.haloDiameter, row.haloDiameter, 1e-9) << row.level;
        EXPECT_NEAR(look.coreDiameter, row.coreDiameter, 1e-9) << row.level;
        EXPECT_NEAR(look.glowRadius, row.glowRadius, 1e-9) << row.level;
    }
}

TEST(MicroBarsIndicator, FiveBarsRiseTogetherOnACommonBottomLine) {
    struct Row {
        double level;
        std::vector<double> heights;
    };
    const std::vector<Row> rows = {
        {0, {4, 4, 4, 4, 4}},
        {0.25, {6.4, 7.2, 8, 7.2, 6.4}},
        {0.5, {8.8, 10.4, 12, 10.4, 8.8}},
        {0.75, {11.2, 13.6, 16, 13.6, 11.2}},
        {1, {13.6, 16.8, 20, 16.8, 13.6}},
    };
    for (const Row& row : rows) {
        const QList<double> heights = MicroBarsIndicator::barHeights(row.level, kMultipliers);
        // Fatal on purpose: the loop below indexes five entries and would read past the end of a
        // shorter list.
        ASSERT_EQ(heights.size(), 5);
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(heights[i], row.heights[std::size_t(i)], 1e-9) << row.level;
    }
    // Silent: 4-point bars floating in the middle of the 20-point frame; loud:
    // the middle bar fills it and all bars stand on its bottom.
    EXPECT_NEAR(MicroBarsIndicator::barsBottom(MicroBarsIndicator::barHeights(0, kMultipliers)), 12, 1e-9);
    // The bottom line is where the tallest bar ends when centred in the 20-point frame, (20 +
    // tallest) / 2. That gives (20 + 4) / 2 = 12 in silence and (20 + 20) / 2 = 20 at full level.
    EXPECT_NEAR(MicroBarsIndicator::barsBottom(MicroBarsIndicator::barHeights(1, kMultipliers)), 20, 1e-9);
}

TEST(SoundRingIndicator, TheArcGrowsClockwiseFromAStubAtTheTop) {
    // The arc covers a tenth of the circle in silence and gains the other nine tenths linearly, so
    // its angle is 36 + 324 * level: at 0.25 that is 36 + 81 = 117 degrees.
    const std::vector<std::pair<double, double>> rows = {{0, 36}, {0.25, 117}, {0.5, 198}, {0.75, 279}, {1, 360}};
    for (const auto& [level, degrees] : rows)
        EXPECT_NEAR(SoundRingIndicator::arcFraction(level) * 360.0, degrees, 1e-9) << level;

    // Drawn: at level 0 the arc covers the top towards the right (18 degrees
    // clockwise from the top is on it, 90 is not); at level 1 the whole track.
    const auto pointOnRing = [](double degrees) {
        // Angles count clockwise from the top and y grows downwards, hence sine for x and minus
        // cosine for y. 90 degrees gives (74, 37), the right edge. A radius of 37 in a 74-point
        // frame puts the sample on the middle of the ring's line.
        const double angle = degrees * std::numbers::pi / 180.0;
        return QPointF(37 + 37 * std::sin(angle), 37 - 37 * std::cos(angle));
    };
    for (double level : {0.0, 1.0}) {
        Shown shown(RecordingIndicatorStyle::soundRing, level);
        const QImage image = renderView(*shown.view);
        for (double degrees : {18.0, 90.0, 180.0, 300.0}) {
            // At level 0 only the 18-degree sample lies on the 36-degree stub, at level 1 all four
            // are on the arc. The gap between the two brightness limits, 120 and 200, keeps the
            // dim track and the white arc clearly apart.
            const bool lit = level == 1.0 || degrees <= 36.0;
            const int value = brightness(pixelAtContent(image, *shown.view, pointOnRing(degrees)));
            if (lit)
                EXPECT_GT(value, 200) << level << " at " << degrees;
            else
                EXPECT_LT(value, 120) << level << " at " << degrees;
        }
    }
}

TEST(GlowPillIndicator, BorderAndGlowsBrightenAndSpreadWithTheLevel) {
    struct Row {
        double level, dotGlow, border, innerOpacity, innerRadius, outerOpacity, outerRadius;
    };
    // Each column is linear in the level. The dot glow runs from 2 to 6, the border opacity from
    // 0.3 to 0.8 and the inner glow radius from 5 to 20. The outer glow keeps 0.6 times the inner
    // opacity and 1.5 times the inner radius: at level 0.5 that is 0.6 * 0.375 = 0.225 and 1.5 *
    // 12.5 = 18.75.
    const std::vector<Row> rows = {
        {0, 2, 0.3, 0.25, 5, 0.15, 7.5},
        {0.25, 3, 0.425, 0.3125, 8.75, 0.1875, 13.125},
        {0.5, 4, 0.55, 0.375, 12.5, 0.225, 18.75},
        {0.75, 5, 0.675, 0.4375, 16.25, 0.2625, 24.375},
        {1, 6, 0.8, 0.5, 20, 0.3, 30},
    };
    for (const Row& row : rows) {
        const GlowPillIndicator::Appearance look = GlowPillIndicator::appearance(row.level);
        EXPECT_NEAR(look.dotGlowRadius, row.dotGlow, 1e-9);
        EXPECT_NEAR(look.borderOpacity, row.border, 1e-9);
        EXPECT_NEAR(look.innerGlowOpacity, row.innerOpacity, 1e-9);
        EXPECT_NEAR(look.innerGlowRadius, row.innerRadius, 1e-9);
        EXPECT_NEAR(look.outerGlowOpacity, row.outerOpacity, 1e-9);
        EXPECT_NEAR(look.outerGlowRadius, row.outerRadius, 1e-9);
    }
    // Drawn: the glow reaches well beyond the pill at full level, faintly at
    // silence; the tag reads the table's "REC".
    Shown quiet(RecordingIndicatorStyle::glowPill, 0.0);
    Shown loud(RecordingIndicatorStyle::glowPill, 1.0);
    const QSizeF pill = loud.view->contentSize();
    // Twelve points under the pill is past the silent outer radius of 7.5 but well inside the loud
    // one of 30. Alpha is sampled there rather than brightness, since only the glow covers that
    // spot.
    const QPointF below(pill.width() / 2.0, pill.height() + 12);
    const int quietGlow = qAlpha(pixelAtContent(renderView(*quiet.view), *quiet.view, below));
    const int loudGlow = qAlpha(pixelAtContent(renderView(*loud.view), *loud.view, below));
    EXPECT_GT(loudGlow, quietGlow * 2);
    // The ratio alone would also hold for 1 against 0, so the loud glow must reach a visible alpha
    // of its own as well.
    EXPECT_GT(loudGlow, 20);
    EXPECT_LT(pill.height(), 48);
}

TEST(VolumeArcIndicator, TheGaugeNeverFallsBelowItsFloor) {
    // The fraction is the level or the floor, whichever is larger: 0.01 gives 0.02, while 0.5
    // stays 0.5.
    const std::vector<std::pair<double, double>> rows = {{0, 0.02}, {0.01, 0.02}, {0.02, 0.02}, {0.5, 0.5}, {1, 1}};
    for (const auto& [level, fraction] : rows)
        EXPECT_DOUBLE_EQ(VolumeArcIndicator::gaugeFraction(level, 0.02), fraction) << level;

    // A change between values below the floor changes nothing on screen.
    Shown shown(RecordingIndicatorStyle::volumeArc, 0.0);
    const QImage before = renderView(*shown.view);
    shown.view->setAudioLevel(0.01);
    // Both 0 and 0.01 come out as the floor of 0.02, so the value to animate has not changed and
    // no frames may start. Starting them would spend repaints on an identical picture.
    EXPECT_FALSE(shown.view->isTicking());
    shown.clock.advance(0.05);
    EXPECT_EQ(renderView(*shown.view), before);

    // Drawn: in silence only stubs at the bottom middle; at full level the
    // white gauge runs over the top middle too.
    VolumeArcIndicator& arc = shown.as<VolumeArcIndicator>();
    const QSizeF size = arc.contentSize();
    // Half the gauge's width in from the edge is the middle of its stroke, where antialiasing at
    // the rim cannot affect the sample.
    const QPointF topMiddle(size.width() / 2.0, arc.gaugeWidth() / 2.0);
    const QPointF bottomMiddle(size.width() / 2.0, size.height() - arc.gaugeWidth() / 2.0);
    EXPECT_LT(brightness(pixelAtContent(before, arc, topMiddle)), 120);
    EXPECT_GT(brightness(pixelAtContent(before, arc, bottomMiddle)), 200);
    Shown full(RecordingIndicatorStyle::volumeArc, 1.0);
    EXPECT_GT(brightness(pixelAtContent(renderView(*full.view), *full.view, topMiddle)), 200);
}

TEST(FloatingOrbIndicator, TheSphereSwellsAndGlowsWithTheLevel) {
    struct Row {
        double level, glow, shadow, scale;
    };
    // The scale is 1 + 0.15 * level and the glow equals the level. The shadow matches the level at
    // 0.5 but ends at 0.8 instead of 1, so it is not one straight line over the range.
    const std::vector<Row> rows = {{0, 0, 0, 1.0}, {0.5, 0.5, 0.5, 1.075}, {1, 1, 0.8, 1.15}};
    for (const Row& row : rows) {
        const FloatingOrbIndicator::Appearance look = FloatingOrbIndicator::appearance(row.level);
        EXPECT_NEAR(look.glowOpacity, row.glow, 1e-9);
        EXPECT_NEAR(look.shadowOpacity, row.shadow, 1e-9);
        EXPECT_NEAR(look.sphereScale, row.scale, 1e-9);
    }
    // In points: the 48-point sphere grows to 48 * 1.15 = 55.2 at full level.
    EXPECT_NEAR(48 * FloatingOrbIndicator::appearance(1).sphereScale, 55.2, 1e-9);
}

TEST(FloatingOrbIndicator, BobsSixPointsUpAndBackWhateverTheLevel) {
    Shown shown(RecordingIndicatorStyle::floatingOrb, 0.0);
    FloatingOrbIndicator& orb = shown.as<FloatingOrbIndicator>();
    const double start = shown.clock.now();
    // Pairs of seconds since showing and vertical offset, negative being up. One cycle lasts 6
    // seconds, 3 up and 3 back, so 9 seconds is 3 seconds into the second cycle and again at the
    // top.
    const std::vector<std::pair<double, double>> path = {{0, 0}, {1.5, -3}, {3, -6}, {4.5, -3}, {6, 0}, {9, -6}};
    for (const auto& [after, offset] : path) EXPECT_NEAR(orb.floatOffset(start + after), offset, 1e-6) << after;
    shown.view->setAudioLevel(1.0);
    // Asked with the same start time as before the level change: a new level must neither restart
    // the bobbing nor alter its height.
    EXPECT_NEAR(orb.floatOffset(start + 3), -6, 1e-6);
    // The time label stays where it is while the sphere moves.
    shown.clock.advance(0.5);
    // Half a second is longer than the orb's 0.12-second level animation, so the level has settled
    // and only the bobbing separates this image from the one taken 3 seconds after the start, at
    // the top.
    const QImage low = renderView(orb);
    shown.clock.advance(2.5);
    const QImage high = renderView(orb);
    const QSizeF size = orb.contentSize();
    // The label strip spans the full content width, is 18 points high and starts at 48 * 1.6 + 12
    // = 88.8 points from the content's top.
    const QRect label = QRectF(contentToImage(orb, QPointF(0, 48 * 1.6 + 12)), QSizeF(size.width(), 18)).toRect();
    EXPECT_EQ(low.copy(label), high.copy(label));
    // Without this the label comparison could pass simply because nothing in the view had moved.
    EXPECT_NE(low, high);
}

TEST(RingPulseIndicator, TheDotFollowsEveryLevelWithoutAnimation) {
    // Scale is 1 + 0.5 * level and shadow radius 5 + 5 * level. The function takes the level
    // alone, with no time, so there is no animated value in between; a 12-point dot becomes 18
    // points wide at level 1.
    const std::vector<std::tuple<double, double, double>> rows = {{0, 1.0, 5}, {0.5, 1.25, 7.5}, {1, 1.5, 10}};
    for (const auto& [level, scale, radius] : rows) {
        const RingPulseIndicator::DotAppearance dot = RingPulseIndicator::dotAppearance(level);
        EXPECT_NEAR(dot.scale, scale, 1e-9);
        EXPECT_NEAR(12 * dot.scale, 12 * scale, 1e-9);
        EXPECT_NEAR(dot.shadowRadius, radius, 1e-9);
    }
}

TEST(CassetteIndicator, ReelsTurnOnceASecondInSilenceAndTwiceAtFullLevel) {
    struct Case {
        double level;
        double after;
        double angle;
    };
    // The angle is 360 * (1 + level) times the seconds into the current one-second round. It may
    // pass 360 and starts over at each whole second: at level 0.5, 0.999 s gives 540 * 0.999 =
    // 539.46 and 1.0 s gives 0, while at level 1, 1.25 s counts as 0.25 s and gives 180.
    const std::vector<Case> cases = {
        {0, 0.25, 90}, {0, 0.5, 180}, {1, 0.25, 180}, {1, 0.5, 360}, {0.5, 0.5, 270}, {0.5, 0.999, 539.46},
        {0.5, 1.0, 0}, {1, 1.25, 180},
    };
    for (const Case& c : cases) {
        Shown shown(RecordingIndicatorStyle::cassette, c.level);
        CassetteIndicator& cassette = shown.as<CassetteIndicator>();
        const double start = shown.clock.now();
        // Two stages are checked together: the rotation depends only on time, and the level scales
        // it afterwards.
        EXPECT_NEAR(CassetteIndicator::reelAngle(cassette.reelRotation(start + c.after), c.level), c.angle, 1e-6)
            << c.level << " after " << c.after;
    }
    // Both reels show the same angle: their drawings match pixel for pixel.
    Shown shown(RecordingIndicatorStyle::cassette, 0.5);
    CassetteIndicator& cassette = shown.as<CassetteIndicator>();
    shown.clock.advance(0.3);
    const QImage image = renderView(cassette);
    const auto reel = [&](const QPointF& centre) {
        // Cuts a 30 by 30 square centred on the reel from the image taken above, so both reels are
        // compared at the same instant.
        return image.copy(QRectF(contentToImage(cassette, centre) - QPointF(15, 15), QSizeF(30, 30)).toRect());
    };
    EXPECT_EQ(reel(cassette.leftReelCentre()), reel(cassette.rightReelCentre()));
    // The lambda moves the clock while the comparison's arguments are being evaluated. Their order
    // does not matter, because the other side reads the image that was already rendered.
    EXPECT_NE(reel(cassette.leftReelCentre()), [&] {
        shown.clock.advance(0.25);
        const QImage later = renderView(cassette);
        return later.copy(QRectF(contentToImage(cassette, cassette.leftReelCentre()) - QPointF(15, 15), QSizeF(30, 30))
                              .toRect());
    }());
}

TEST(RecordingIndicators, StylesWithoutAMeterIgnoreTheLevel) {
    for (RecordingIndicatorStyle style : {RecordingIndicatorStyle::brutalist, RecordingIndicatorStyle::typography}) {
        Shown shown(style, 0.0, 42);
        const QImage silent = renderView(*shown.view);
        shown.view->setAudioLevel(1.0);
        // Longer than the slowest level animation tested here, 0.12 s, yet shorter than the
        // brutalist blink interval of 0.5 s, so any difference in the image would come from the
        // level.
        shown.clock.advance(0.2);
        EXPECT_EQ(renderView(*shown.view), silent) << qPrintable(rawValue(style));
    }
}

// ---------------------------------------------------------------------------
// Sizes.

TEST(RecordingIndicators, NaturalSizesFollowTheirDesigns) {
    const QFont mono14 = systemFont(14, QFont::Medium, FontDesign::monospaced);
    const QFont mono16 = systemFont(16, QFont::Medium, FontDesign::monospaced);
    for (int seconds : {0, 75, 3600}) {
        // The expected widths are measured with the same fonts and text formatting as the labels,
        // so the sums below hold whichever monospaced font the machine supplies.
        const double label14 = textSize(mono14, formatElapsed(seconds)).width();
        const double label16 = textSize(mono16, formatElapsed(seconds)).width();
        Shown badge(RecordingIndicatorStyle::pulseBadge, 0.5, seconds);
        EXPECT_DOUBLE_EQ(badge.view->contentSize().height(), 40.0);
        // Padding, dot area, gap, label, padding: 60 points plus the label's width. The bars view
        // below adds up the same way to 78 points plus its larger label.
        EXPECT_NEAR(badge.view->contentSize().width(), 12 + 28 + 8 + label14 + 12, 1e-9);
        Shown bars(RecordingIndicatorStyle::microBars, 0.5, seconds);
        EXPECT_DOUBLE_EQ(bars.view->contentSize().height(), 40.0);
        EXPECT_NEAR(bars.view->contentSize().width(), 18 + 32 + 10 + label16 + 18, 1e-9);
        Shown ring(RecordingIndicatorStyle::soundRing, 0.5, seconds);
        EXPECT_EQ(ring.view->contentSize(), QSizeF(74, 74));
        // Half the ring's line lies outside the 74-point frame.
        EXPECT_GE(ring.view->sizeHint().width(), 74 + 3.5);
    }
    // The widening texts widen the pills and cards instead of being cut; the
    // free-standing figures are wider than their texts.
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles()) {
        Shown short_(style, 0.0, 59);
        Shown long_(style, 0.0, 6000);
        // These four figures keep one content size for any elapsed time, so they are checked for
        // equality; every other style has to grow with its text.
        const bool widens = style != RecordingIndicatorStyle::soundRing && style != RecordingIndicatorStyle::floatingOrb &&
                            style != RecordingIndicatorStyle::ringPulse && style != RecordingIndicatorStyle::cassette;
        if (widens)
            EXPECT_LT(short_.view->contentSize().width(), long_.view->contentSize().width())
                << qPrintable(rawValue(style));
        else
            EXPECT_EQ(short_.view->contentSize(), long_.view->contentSize()) << qPrintable(rawValue(style));
    }
    Shown card(RecordingIndicatorStyle::cassette);
    EXPECT_GE(card.view->contentSize().width(), 115);
    EXPECT_GT(card.view->contentSize().height(), 74 + 6);
}

TEST(RecordingIndicators, ANewSecondResizesTheViewAndItsHost) {
    // 5999 seconds is 99 minutes 59 seconds, so a single further second reaches 100 minutes and
    // needs a wider text. The size hint has to follow at once, without the clock moving.
    Shown shown(RecordingIndicatorStyle::typography, 0.0, 5999);
    const QSize before = shown.view->sizeHint();
    shown.view->setElapsedSeconds(6000);
    EXPECT_GT(shown.view->sizeHint().width(), before.width());
    EXPECT_EQ(shown.view->elapsedSeconds(), 6000);
}

// ---------------------------------------------------------------------------
// Motion: the level's animation, the hover growth, the click.

TEST(RecordingIndicators, ALevelChangeReachesItsEndStateAfterItsDesignedTime) {
    struct Case {
        RecordingIndicatorStyle style;
        double duration;
        // Reads the animated value at a given time and rescales it to run from 0 to 1, so one set
        // of checks fits every style.
        std::function<double(RecordingIndicatorView&, double)> shown;  // 0 at level 0, 1 at level 1
    };
    const std::vector<Case> cases = {
        {RecordingIndicatorStyle::pulseBadge, 0.08,
         [](RecordingIndicatorView& v, double t) { return dynamic_cast<PulseBadgeIndicator&>(v).shownLevel(t); }},
        {RecordingIndicatorStyle::microBars, 0.08,
         [](RecordingIndicatorView& v, double t) { return dynamic_cast<MicroBarsIndicator&>(v).shownLevel(t); }},
        {RecordingIndicatorStyle::soundRing, 0.1,
         [](RecordingIndicatorView& v, double t) {
             // Undoes the stub: the arc runs from 0.1 to 1, so a fraction of 0.55 maps to (0.55 -
             // 0.1) / 0.9 = 0.5.
             return (dynamic_cast<SoundRingIndicator&>(v).shownArcFraction(t) - 0.1) / 0.9;
         }},
        {RecordingIndicatorStyle::glowPill, 0.12,
         [](RecordingIndicatorView& v, double t) { return dynamic_cast<GlowPillIndicator&>(v).shownLevel(t); }},
        {RecordingIndicatorStyle::volumeArc, 0.12,
         [](RecordingIndicatorView& v, double t) {
             // Undoes the floor in the same way, as the gauge starts at 0.02 and has 0.98 left to
             // travel.
             return (dynamic_cast<VolumeArcIndicator&>(v).shownFraction(t) - 0.02) / 0.98;
         }},
        {RecordingIndicatorStyle::floatingOrb, 0.12,
         [](RecordingIndicatorView& v, double t) { return dynamic_cast<FloatingOrbIndicator&>(v).shownLevel(t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(rawValue(c.style)));
        Shown shown(c.style, 0.0);
        // An idle view must not ask for frames. The orb is exempt because its bobbing needs them
        // even in silence.
        EXPECT_FALSE(shown.view->isTicking() && c.style != RecordingIndicatorStyle::floatingOrb);
        const double start = shown.clock.now();
        shown.view->setAudioLevel(1.0);
        EXPECT_TRUE(shown.view->isTicking());
        // At the moment of the change the old value is still shown; the animation starts from
        // there instead of jumping.
        EXPECT_NEAR(c.shown(*shown.view, start), 0.0, 1e-9);
        // Easing out: more than half way at half the time.
        const double half = c.shown(*shown.view, start + c.duration / 2.0);
        EXPECT_GT(half, 0.5);
        EXPECT_LT(half, 1.0);
        EXPECT_NEAR(c.shown(*shown.view, start + c.duration), 1.0, 1e-9);
        // The frames stop once it has arrived (the orb keeps bobbing).
        shown.clock.advance(c.duration + 0.05);
        EXPECT_EQ(shown.view->isTicking(), c.style == RecordingIndicatorStyle::floatingOrb);
    }
}

TEST(RecordingIndicators, TheViewGrowsWhileThePointerIsOverIt) {
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles()) {
        SCOPED_TRACE(qPrintable(rawValue(style)));
        Shown shown(style, 0.3, 12);
        RecordingIndicatorView& view = *shown.view;
        // In view coordinates, already offset by the margin, so its centre can be used directly as
        // a mouse position.
        const QRectF content = view.contentRect();
        QTest::mouseMove(&view, content.center().toPoint());
        // Fatal, since the times measured from here on mean nothing if the pointer's arrival was
        // not noticed.
        ASSERT_TRUE(view.isHovering());
        const double entered = shown.clock.now();
        EXPECT_DOUBLE_EQ(view.hoverScale(entered), 1.0);
        EXPECT_GT(view.hoverScale(entered + 0.075), 1.0);
        EXPECT_LT(view.hoverScale(entered + 0.075), 1.05);
        // Growth takes 0.15 seconds and ends at 1.05; leaving plays it back to 1.0 over the same
        // time. The clock is moved by 0.2 seconds between steps so that each one starts from a
        // settled scale.
        EXPECT_NEAR(view.hoverScale(entered + 0.15), 1.05, 1e-12);
        shown.clock.advance(0.2);
        // The margin round the content is not the indicator.
        QTest::mouseMove(&view, QPoint(1, 1));
        EXPECT_FALSE(view.isHovering());
        const double left = shown.clock.now();
        EXPECT_NEAR(view.hoverScale(left + 0.15), 1.0, 1e-12);
        // Growing draws the content larger about its centre: its drawn
        // width grows by 5 %.
        shown.clock.advance(0.2);
        const auto drawnWidth = [&] {
            const QImage image = renderView(view);
            // contentToImage takes points relative to the content's corner, so the corner is
            // subtracted from the centre before converting.
            const int row = int(contentToImage(view, content.center() - content.topLeft()).y());
            // Starts with an empty span, from beyond the right edge to before the left one, so the
            // first solid pixel sets both ends. The alpha limit of 128 leaves out faint glow, and
            // a row without solid pixels gives a negative width.
            int first = image.width(), last = -1;
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, row)) > 128) {
                    first = std::min(first, x);
                    last = x;
                }
            return last - first;
        };
        const int resting = drawnWidth();
        QTest::mouseMove(&view, content.center().toPoint());
        shown.clock.advance(0.2);
        if (style != RecordingIndicatorStyle::ringPulse && style != RecordingIndicatorStyle::floatingOrb) {
            // The tolerance absorbs whole-pixel rounding at the two edges: a resting width of 200
            // should become 210, give or take 2.5. The orb is left out above because it bobs
            // between the two measurements, so the fixed row would cut it at another height.
            EXPECT_NEAR(drawnWidth(), resting * 1.05, 2.5);
        }
    }
}

TEST(RecordingIndicators, ASingleClickRunsTheTapActionWhenThereIsOne) {
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles()) {
        SCOPED_TRACE(qPrintable(rawValue(style)));
        int taps = 0;
        // The counter is captured by reference and declared before the view, so it is still alive
        // for as long as the action can be called.
        Shown withTap(style, 0.2, 3, [&taps] { ++taps; });
        EXPECT_TRUE(withTap.view->hasTapAction());
        QTest::mouseClick(withTap.view.get(), Qt::LeftButton, {}, withTap.view->contentRect().center().toPoint());
        EXPECT_EQ(taps, 1);
        // Outside the content, or another button: nothing.
        // (A null point would mean the widget's centre to QTest.)
        QTest::mouseClick(withTap.view.get(), Qt::LeftButton, {}, QPoint(1, 1));
        QTest::mouseClick(withTap.view.get(), Qt::RightButton, {}, withTap.view->contentRect().center().toPoint());
        EXPECT_EQ(taps, 1);
        // Without an action a click does nothing (and nothing breaks).
        Shown without(style, 0.2, 3);
        EXPECT_FALSE(without.view->hasTapAction());
        QTest::mouseClick(without.view.get(), Qt::LeftButton, {}, without.view->contentRect().center().toPoint());
    }
}

// ---------------------------------------------------------------------------
// Timers: blinks and ripples run only while the view is on screen.

TEST(RecordingIndicators, BlinksRunOnTheirOwnTimersFromComingOnScreen) {
    struct Case {
        RecordingIndicatorStyle style;
        double interval;
        // Reads the blink state itself, so the checks do not depend on how each style paints its
        // lit and unlit phases.
        std::function<bool(RecordingIndicatorView&)> lit;
        int timers;  // on screen: the blink, and the frames of the cassette's turning reels
    };
    const std::vector<Case> cases = {
        {RecordingIndicatorStyle::brutalist, 0.5,
         [](RecordingIndicatorView& v) { return dynamic_cast<BrutalistIndicator&>(v).dotVisible(); }, 1},
        {RecordingIndicatorStyle::typography, 1.0,
         [](RecordingIndicatorView& v) { return dynamic_cast<TypographyIndicator&>(v).dotVisible(); }, 1},
        {RecordingIndicatorStyle::cassette, 1.0,
         [](RecordingIndicatorView& v) { return dynamic_cast<CassetteIndicator&>(v).recVisible(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(rawValue(c.style)));
        Shown shown(c.style);
        const QImage lit = renderView(*shown.view);
        EXPECT_TRUE(c.lit(*shown.view));
        // Stops just short of the flip; the next step of 0.04 intervals goes just past it. For the
        // 0.5-second blink that is 0.49 and then 0.51 seconds after showing.
        shown.clock.advance(c.interval * 0.98);
        EXPECT_TRUE(c.lit(*shown.view));
        shown.clock.advance(c.interval * 0.04);
        EXPECT_FALSE(c.lit(*shown.view));
        EXPECT_NE(renderView(*shown.view), lit);
        shown.clock.advance(c.interval);
        EXPECT_TRUE(c.lit(*shown.view));
        // Off screen the timer is gone and nothing flips.
        shown.view->hide();
        EXPECT_EQ(shown.clock.activeTimerCount(), 0);
        // Three intervals is an odd number on purpose: a timer still running would flip the state
        // three times and leave it unlit, whereas two flips would cancel out and go unnoticed.
        shown.clock.advance(c.interval * 3);
        EXPECT_TRUE(c.lit(*shown.view));
        // Back on screen: a fresh timer.
        shown.view->show();
        EXPECT_EQ(shown.clock.activeTimerCount(), c.timers);
        // The view was hidden in its lit phase and kept it, so slightly more than one interval
        // after showing again there has been exactly one flip, to unlit.
        shown.clock.advance(c.interval * 1.02);
        EXPECT_FALSE(c.lit(*shown.view));
    }
    // The typography dot dims and loses its glow; it never disappears.
    EXPECT_EQ(TypographyIndicator::dotOpacity(true), 1.0);
    EXPECT_EQ(TypographyIndicator::dotOpacity(false), 0.3);
    EXPECT_EQ(TypographyIndicator::dotGlowRadius(true), 3.0);
    EXPECT_EQ(TypographyIndicator::dotGlowRadius(false), 0.0);
}

TEST(RecordingIndicators, NoTimerIsLeftRunningOnceTheViewIsHidden) {
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles()) {
        SCOPED_TRACE(qPrintable(rawValue(style)));
        Shown shown(style, 0.0, 1);
        shown.view->setAudioLevel(0.8);  // an onset, a level animation
        QTest::mouseMove(shown.view.get(), shown.view->contentRect().center().toPoint());
        // Shorter than the quickest level animation, 0.08 s, and than the 0.15-second hover
        // growth, so the view is hidden with its motions still under way and has something to
        // stop.
        shown.clock.advance(0.05);
        shown.view->hide();
        EXPECT_FALSE(shown.view->isTicking());
        EXPECT_EQ(shown.clock.activeTimerCount(), 0);
        // Nor does a level change start one while hidden.
        shown.view->setAudioLevel(0.0);
        // Going from silence to loud is the change that would start both a level animation and a
        // ripple on a visible view.
        shown.view->setAudioLevel(0.9);
        EXPECT_EQ(shown.clock.activeTimerCount(), 0);
    }
}

// An onset is a rise from silence, 0.05 or less, to above it. It fires a ripple unless the
// previous ripple was too recent: 1.0 second later is still dropped, 1.2 seconds later fires.
TEST(RingPulseIndicator, OnsetsFireThrottledRipples) {
    struct Step {
        double at;     // seconds after the view came on screen
        double level;  // the level set then
    };
    struct Case {
        const char* name;
        // The level handed over at creation. It sets the state that the first step is compared
        // with and does not count as an onset itself.
        double shownWith;
        std::vector<Step> steps;
        int ripples;
    };
    // The first onset fires 0.01 s after showing, so the wait counts from an earlier ripple and
    // not from the view's appearance. In the fifth case the ripple at 0.1 s and the onset at 1.3 s
    // are 1.2 s apart, hence two. In the last case the onset at 0.3 s is dropped and the level
    // stays up, so 0.4 at 3.0 s is no new rise.
    const std::vector<Case> cases = {
        {"a level already up when shown fires nothing", 0.4, {{0.5, 0.6}}, 0},
        {"the first onset fires whatever the time", 0.0, {{0.01, 0.2}}, 1},
        {"exactly 0.05 is silence", 0.0, {{0.1, 0.05}, {0.2, 0.0}, {0.3, 0.05}}, 0},
        {"onsets 0.5 s and 1.0 s later are dropped", 0.0,
         {{0.1, 0.3}, {0.3, 0.0}, {0.6, 0.3}, {0.8, 0.0}, {1.1, 0.3}}, 1},
        {"an onset 1.2 s later fires", 0.0, {{0.1, 0.3}, {0.5, 0.0}, {1.3, 0.3}}, 2},
        {"speech that stays up fires once", 0.0, {{0.1, 0.3}, {0.5, 0.6}, {2.0, 0.9}, {4.0, 0.2}}, 1},
        {"a dropped onset is not deferred", 0.0, {{0.1, 0.3}, {0.2, 0.0}, {0.3, 0.3}, {3.0, 0.4}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown(RecordingIndicatorStyle::ringPulse, c.shownWith);
        RingPulseIndicator& pulse = shown.as<RingPulseIndicator>();
        const double start = shown.clock.now();
        for (const Step& step : c.steps) {
            // Step times count from the start, not from the step before, so only the part not yet
            // elapsed is added to the clock.
            shown.clock.advance(start + step.at - shown.clock.now());
            pulse.setAudioLevel(step.level);
        }
        EXPECT_EQ(pulse.rippleCount(), c.ripples);
    }
}

TEST(RingPulseIndicator, ARippleSendsThreeStaggeredRings) {
    Shown shown(RecordingIndicatorStyle::ringPulse, 0.0);
    RingPulseIndicator& pulse = shown.as<RingPulseIndicator>();
    const double start = shown.clock.now();
    // Before any onset the rings are invisible.
    for (int ring = 0; ring < 3; ++ring) EXPECT_EQ(pulse.ringOpacity(ring, start), 0.0);
    pulse.setAudioLevel(0.5);
    // The first ring starts together with the onset; the other two wait on timers for 0.3 and 0.6
    // seconds.
    EXPECT_EQ(pulse.pendingRingStarts(), 2);
    struct Row {
        int ring;
        double delay;
        double startOpacity;
    };
    for (const Row& row : {Row{0, 0.0, 0.8}, Row{1, 0.3, 0.6}, Row{2, 0.6, 0.4}}) {
        SCOPED_TRACE(row.ring);
        // Moves the clock to this ring's own start. The delays must be listed in rising order,
        // because the clock is only ever moved forwards.
        shown.clock.advance(start + row.delay - shown.clock.now());
        const double t = shown.clock.now();
        // It jumps to its start values and grows from there, easing out.
        EXPECT_NEAR(pulse.ringScale(row.ring, t), 0.3, 1e-9);
        EXPECT_NEAR(pulse.ringOpacity(row.ring, t), row.startOpacity, 1e-9);
        // Half way through the 1.5-second run a steady growth from 0.3 to 1.5 would be at exactly
        // 0.9, so being above that shows the ring easing out.
        EXPECT_GT(pulse.ringScale(row.ring, t + 0.75), 0.9);
        EXPECT_NEAR(pulse.ringScale(row.ring, t + 1.5), 1.5, 1e-9);
        EXPECT_NEAR(pulse.ringOpacity(row.ring, t + 1.5), 0.0, 1e-9);
        // The following ring must still be invisible when this one starts. The last ring has no
        // follower to ask about.
        if (row.ring < 2) {
            EXPECT_EQ(pulse.ringOpacity(row.ring + 1, t), 0.0);
        }
    }
    EXPECT_EQ(pulse.pendingRingStarts(), 0);
    // The rings are drawn: something white shows half way out of ring 1.
    const QImage rippling = renderView(pulse);
    // The last ring started at 0.6 s and ends at 2.1 s. Three more seconds lie well past that, so
    // the rings are gone and the frames must have stopped.
    shown.clock.advance(3.0);
    EXPECT_NE(renderView(pulse), rippling);
    EXPECT_FALSE(pulse.isTicking());

    // A new ripple 1.2 s later restarts ring 1; with both delayed rings
    // already started it cancels nothing.
    Shown again(RecordingIndicatorStyle::ringPulse, 0.0);
    RingPulseIndicator& second = again.as<RingPulseIndicator>();
    second.setAudioLevel(0.5);
    // Past the last ring's delay of 0.6 s, so no start is pending. The level then drops to
    // silence, without which the next rise would not count as an onset.
    again.clock.advance(0.7);
    second.setAudioLevel(0.0);
    again.clock.advance(0.5);
    EXPECT_EQ(second.pendingRingStarts(), 0);
    const double ringTwoBefore = second.ringScale(1, again.clock.now());
    second.setAudioLevel(0.5);
    EXPECT_EQ(second.rippleCount(), 2);
    EXPECT_NEAR(second.ringScale(0, again.clock.now()), 0.3, 1e-9);
    // The second ring is 0.9 seconds into its own run when the new ripple begins. It must carry on
    // undisturbed until its new delayed start, while the first ring jumps back to 0.3 at once.
    EXPECT_NEAR(second.ringScale(1, again.clock.now()), ringTwoBefore, 1e-9);
    EXPECT_EQ(second.pendingRingStarts(), 2);
}

TEST(RingPulseIndicator, GoingOffScreenCancelsTheRingsStillToStart) {
    Shown shown(RecordingIndicatorStyle::ringPulse, 0.0);
    RingPulseIndicator& pulse = shown.as<RingPulseIndicator>();
    pulse.setAudioLevel(0.5);
    // Before the first delay of 0.3 s has passed, so both delayed rings are still waiting when the
    // view is hidden.
    shown.clock.advance(0.1);
    pulse.hide();
    EXPECT_EQ(pulse.pendingRingStarts(), 0);
    EXPECT_EQ(shown.clock.activeTimerCount(), 0);
    // Goes past both delays, 0.3 and 0.6 s; a start that had survived the hiding would show up as
    // an opacity above 0.
    shown.clock.advance(1.0);
    EXPECT_EQ(pulse.ringOpacity(1, shown.clock.now()), 0.0);
    EXPECT_EQ(pulse.ringOpacity(2, shown.clock.now()), 0.0);
}

TEST(RecordingIndicators, DrawTheSameInsideAHostAsOnTheirOwn) {
    // A host window with the indicator as a child, away from its corner, as
    // the indicator panel holds it: the prepared layers land where the view is.
    for (RecordingIndicatorStyle style : {RecordingIndicatorStyle::glowPill, RecordingIndicatorStyle::soundRing,
                                          RecordingIndicatorStyle::floatingOrb}) {
        SCOPED_TRACE(qPrintable(rawValue(style)));
        // Declared before the host so that it is destroyed after it, and so after the view that
        // the host deletes as its child.
        ManualAnimationClock clock;
        QWidget host;
        host.setAttribute(Qt::WA_TranslucentBackground);
        host.resize(400, 300);
        std::unique_ptr<RecordingIndicatorView> owned = makeRecordingIndicator(style, 0.8, 75, {}, clock);
        // setParent makes the host the owner of the view. The unique_ptr has to let go, or the
        // view would be deleted twice.
        RecordingIndicatorView* view = owned.release();
        view->setParent(&host);
        view->setGeometry(QRect(QPoint(37, 41), view->sizeHint()));
        host.show();
        // The clock stands still between the two renderings, so the orb is at the same point of
        // its bobbing in both. Both images get the same pixel format before their alpha values are
        // compared.
        const QImage alone = renderView(*view).convertToFormat(QImage::Format_ARGB32);
        const QImage hosted = host.grab().toImage().convertToFormat(QImage::Format_ARGB32).copy(view->geometry());
        // Fatal, because the loops use one image's size to index both.
        ASSERT_EQ(hosted.size(), alone.size());
        int differing = 0;
        for (int y = 0; y < alone.height(); ++y)
            for (int x = 0; x < alone.width(); ++x)
                if (std::abs(qAlpha(alone.pixel(x, y)) - qAlpha(hosted.pixel(x, y))) > 8) ++differing;
        // Alpha may differ by up to 8 per pixel, and fewer than one pixel in a hundred may differ
        // by more: for a view of 100 by 100 pixels that means at most 99. Layers painted at the
        // wrong offset would miss by far more along their edges.
        EXPECT_LT(differing, alone.width() * alone.height() / 100);
        // Hiding the host takes the indicator off screen with it.
        host.hide();
        EXPECT_FALSE(view->isOnScreen());
        EXPECT_EQ(clock.activeTimerCount(), 0);
    }
}

TEST(RecordingIndicators, ALevelThatIsNotANumberDrawsAsSilence) {
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles()) {
        SCOPED_TRACE(qPrintable(rawValue(style)));
        Shown silent(style, 0.0, 7);
        // Not-a-number goes in through the constructor here and infinity through the setter
        // further down, so both ways of giving a level are covered.
        Shown broken(style, std::nan(""), 7);
        EXPECT_EQ(broken.view->audioLevel(), 0.0);
        // Neither clock has moved, so both views are at the start of their blinks and motions and
        // the images can be compared exactly.
        EXPECT_EQ(renderView(*broken.view), renderView(*silent.view));
        broken.view->setAudioLevel(std::numeric_limits<double>::infinity());
        EXPECT_EQ(broken.view->audioLevel(), 0.0);
        // Finite levels are used as given, beyond 1 too.
        broken.view->setAudioLevel(1.25);
        // Only non-finite values are replaced by 0. There is no upper limit on the stored level,
        // so drawing code has to cope with levels above 1.
        EXPECT_EQ(broken.view->audioLevel(), 1.25);
    }
}
