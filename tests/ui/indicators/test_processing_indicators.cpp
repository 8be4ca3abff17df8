/*
 * Tests how the processing views look and move, each on a manual clock of its own. Motion is
 * checked in two ways: many getters take a time and answer for it directly, while rendering and
 * the counters follow the clock, which then has to be advanced first. Rendered images are sampled
 * at content coordinates to see colours and to show which parts stay still. Several tests also
 * hide a view and check that its motion ends.
 */
#include "ui/indicators/indicator_test_support.h"

#include "core/l10n.h"
#include "ui/indicators/brutalist_indicator.h"
#include "ui/indicators/capsule_gauge_shapes.h"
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

#include <QPolygonF>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

using namespace indicator_drawing;

namespace {

// A processing twin of a style on a clock of its own, shown at its size.
struct Shown {
    // Without a step the twin shows its default title; a given string, even an empty one, is used
    // as it is.
    explicit Shown(RecordingIndicatorStyle style, std::optional<QString> step = std::nullopt) {
        view = makeProcessingIndicator(style, std::move(step), clock);
        // Sized before it is shown, so that rendering works at the view's natural size.
        view->resize(view->sizeHint());
        view->show();
        // The manual clock has not moved since show, so this is the instant at which the
        // animations began.
        start = clock.now();
    }
    // A reference cast throws std::bad_cast for the wrong class, so a mix-up ends the test and
    // never yields a null pointer.
    template <typename T>
    T& as() {
        return dynamic_cast<T&>(*view);
    }
    // Moves the clock to `seconds` after coming on screen.
    void at(double seconds) { clock.advance(start + seconds - clock.now()); }
    // Must stay above view: members are destroyed in reverse order, and the view uses the clock
    // for as long as it lives.
    ManualAnimationClock clock;
    std::unique_ptr<ProcessingIndicatorView> view;
    double start = 0;
};

}  // namespace

TEST(ProcessingIndicators, ShowTheStepVerbatimOrTheTranscribingTitle) {
    const QString transcribing = L10n::string(QStringLiteral("state.transcribing"));
    // If the lookup returned the key itself, the comparisons below would prove nothing about the
    // translation.
    ASSERT_NE(transcribing, QStringLiteral("state.transcribing"));
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles()) {
        SCOPED_TRACE(qPrintable(rawValue(style)));
        Shown plain(style);
        // A key is passed as the step on purpose: a view that translated its step would show
        // something else.
        Shown stepped(style, QStringLiteral("processing.step.correcting"));
        // Two styles show their motion alone, without any text.
        const bool showsStep =
            style != RecordingIndicatorStyle::soundRing && style != RecordingIndicatorStyle::typography;
        EXPECT_EQ(plain.view->showsStepText(), showsStep);
        if (showsStep) {
            EXPECT_EQ(plain.view->stepText(), transcribing);
            // Shown as given, not looked up again as a key.
            EXPECT_EQ(stepped.view->stepText(), QStringLiteral("processing.step.correcting"));
            // Both twins stand at the start of their motion on separate clocks, so a difference
            // between the images can only come from the text.
            EXPECT_NE(renderView(*plain.view), renderView(*stepped.view));
        } else {
            // The same view whatever the step.
            EXPECT_TRUE(plain.view->stepText().isEmpty());
            EXPECT_EQ(plain.view->contentSize(), stepped.view->contentSize());
            EXPECT_EQ(renderView(*plain.view), renderView(*stepped.view));
        }
    }
    // The title is looked up at each call, in the current language.
    L10n::setLanguage(QStringLiteral("fr"));
    Shown french(RecordingIndicatorStyle::pulseBadge);
    EXPECT_EQ(french.view->stepText(), L10n::string(QStringLiteral("state.transcribing")));
    EXPECT_NE(french.view->stepText(), transcribing);
    L10n::setLanguage(QString());
}

TEST(ProcessingIndicators, ANewStepChangesTheTextAndKeepsTheMotion) {
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles()) {
        SCOPED_TRACE(qPrintable(rawValue(style)));
        Shown shown(style);
        // Goes into the middle of the motion, where starting it anew would not pass for the normal
        // beginning.
        shown.at(0.3);
        const int timers = shown.clock.activeTimerCount();
        const bool ticking = shown.view->isTicking();
        shown.view->setStepText(QStringLiteral("Correcting…"));
        // A new step must not schedule a second timer or drop the running one.
        EXPECT_EQ(shown.clock.activeTimerCount(), timers);
        EXPECT_EQ(shown.view->isTicking(), ticking);
        // For the two styles without text only the motion is checked.
        if (shown.view->showsStepText()) {
            EXPECT_EQ(shown.view->stepText(), QStringLiteral("Correcting…"));
        }
    }
}

TEST(ProcessingIndicators, NothingRunsOnceTheTwinIsHidden) {
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles()) {
        SCOPED_TRACE(qPrintable(rawValue(style)));
        Shown shown(style);
        // Some styles move by ticking and others by clock timers, so either will do. It also makes
        // sure that the checks after hiding have something to stop.
        EXPECT_TRUE(shown.view->isTicking() || shown.clock.activeTimerCount() > 0);
        shown.at(0.7);
        shown.view->hide();
        // The ring pulse's delayed ring starts of its last ripple still run
        // once; nothing repeats.
        shown.clock.advance(0.7);
        EXPECT_FALSE(shown.view->isTicking());
        // Delayed rings start at most 0.6 s after their ripple, so the 0.7 s just passed are
        // enough for the last of them to finish.
        EXPECT_EQ(shown.clock.activeTimerCount(), 0);
        // And the pointer goes through to the panel beneath.
        EXPECT_TRUE(shown.view->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
}

TEST(PulseBadgeProcessingIndicator, TheHaloBreathesBetweenTwiceAndThriceTheCore) {
    Shown shown(RecordingIndicatorStyle::pulseBadge);
    auto& twin = shown.as<PulseBadgeProcessingIndicator>();
    // The halo goes from 1.0 to 1.5 in 1 s and back in another. At twice the core to begin with,
    // the scale of 1.5 makes it three times as large.
    const std::vector<std::pair<double, double>> path = {{0, 1.0}, {0.5, 1.25}, {1.0, 1.5}, {1.5, 1.25}, {2.0, 1.0}};
    // The scale is asked for by time, so the clock can stay where it is.
    for (const auto& [after, scale] : path) EXPECT_NEAR(twin.pulseScale(shown.start + after), scale, 1e-6) << after;
    // An empty step leaves the mark alone with the paddings unchanged.
    Shown empty(RecordingIndicatorStyle::pulseBadge, QString());
    // The width is the 28 of the mark between two paddings of 12, 52 in all; no gap is kept for
    // the absent text.
    EXPECT_EQ(empty.view->contentSize(), QSizeF(12 + 28 + 12, 40));
}

TEST(MicroBarsProcessingIndicator, FiveBarsRunAsASineWave) {
    const QList<double> multipliers = {0.6, 0.8, 1.0, 0.8, 0.6};
    // At phase 0 the heights fit 4 + 16 * multiplier * (1 + sin(0.8 * i)) / 2. Bar 0 gives 4 + 9.6
    // / 2 = 8.8. Bar 2 has sin(1.6) = 0.99957 and comes to 19.9966, just below its limit of 20.
    const std::vector<double> atZero = {8.8, 14.99, 19.9966, 14.72, 8.52};
    const QList<double> heights = MicroBarsProcessingIndicator::barHeights(0.0, multipliers);
    ASSERT_EQ(heights.size(), 5);
    // The table is rounded to two decimals in most places, hence the wide tolerance.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(heights[i], atZero[std::size_t(i)], 5e-3) << i;
    for (double phase : {0.0, 1.0, 2.5, 4.0}) {
        const QList<double> h = MicroBarsProcessingIndicator::barHeights(phase, multipliers);
        for (int i = 0; i < 5; ++i) {
            // A bar never falls below 4 or rises above 4 + 16 times its multiplier: 20 for the
            // middle bar and 13.6 for the outer ones.
            EXPECT_GE(h[i], 4.0);
            EXPECT_LE(h[i], 4.0 + 16.0 * multipliers[i] + 1e-9);
        }
    }
    Shown shown(RecordingIndicatorStyle::microBars);
    auto& twin = shown.as<MicroBarsProcessingIndicator>();
    // The phase covers a full turn of two pi in 1.5 s. Half of that gives pi, and at 1.5 s it is
    // back at 0 instead of growing on.
    EXPECT_NEAR(twin.phase(shown.start + 0.75), std::numbers::pi, 1e-9);
    EXPECT_NEAR(twin.phase(shown.start + 1.5), 0.0, 1e-9);
    EXPECT_EQ(twin.barMultipliers(), multipliers);
}

TEST(SoundRingProcessingIndicator, AnOrangeArcTurnsOnceEveryOneAndAHalfSeconds) {
    Shown shown(RecordingIndicatorStyle::soundRing);
    auto& twin = shown.as<SoundRingProcessingIndicator>();
    EXPECT_EQ(twin.contentSize(), QSizeF(74, 74));
    // One turn in 1.5 s is 240 degrees a second, so 0.375 s gives 90. At 1.5 s the angle wraps to
    // 0, and 1.875 s gives 90 again.
    const std::vector<std::pair<double, double>> path = {{0, 0}, {0.375, 90}, {0.75, 180}, {1.5, 0}, {1.875, 90}};
    for (const auto& [after, degrees] : path) EXPECT_NEAR(twin.rotation(shown.start + after), degrees, 1e-6);
    // Drawn: the arc covers 30 % of the track clockwise from the rightmost
    // point at rotation 0, in orange.
    const QImage image = renderView(twin);
    // Image coordinates grow downwards, so a growing angle runs clockwise here. Centre and radius
    // are both 37, half the ring's size of 74.
    const auto onRing = [](double clockwiseFromRight) {
        const double a = clockwiseFromRight * std::numbers::pi / 180.0;
        return QPointF(37 + 37 * std::cos(a), 37 + 37 * std::sin(a));
    };
    // 30 % of the circle is 108 degrees, so 54 is the middle of the arc and 200 lies well clear of
    // both its ends.
    const QRgb inside = pixelAtContent(image, twin, onRing(54));
    EXPECT_GT(qRed(inside), 200);
    EXPECT_GT(qRed(inside), qBlue(inside) + 100);
    const QRgb outside = pixelAtContent(image, twin, onRing(200));
    // The track is grey, with red close to blue, whereas in the orange arc red leads by more than
    // 100.
    EXPECT_LT(qRed(outside) - qBlue(outside), 30);
}

TEST(GlowPillProcessingIndicator, BorderAndGlowsBreathe) {
    // The look depends on the pulse value alone, so both ends can be checked without a view or a
    // clock.
    const GlowPillProcessingIndicator::Appearance rest = GlowPillProcessingIndicator::appearance(0);
    const GlowPillProcessingIndicator::Appearance peak = GlowPillProcessingIndicator::appearance(1);
    EXPECT_NEAR(rest.borderOpacity, 0.4, 1e-9);
    EXPECT_NEAR(rest.innerGlowOpacity, 0.2, 1e-9);
    EXPECT_NEAR(rest.innerGlowRadius, 8, 1e-9);
    EXPECT_NEAR(rest.outerGlowOpacity, 0.12, 1e-9);
    EXPECT_NEAR(rest.outerGlowRadius, 14, 1e-9);
    EXPECT_NEAR(peak.borderOpacity, 0.8, 1e-9);
    EXPECT_NEAR(peak.innerGlowOpacity, 0.35, 1e-9);
    EXPECT_NEAR(peak.innerGlowRadius, 16, 1e-9);
    EXPECT_NEAR(peak.outerGlowOpacity, 0.22, 1e-9);
    EXPECT_NEAR(peak.outerGlowRadius, 24, 1e-9);
    Shown shown(RecordingIndicatorStyle::glowPill);
    auto& twin = shown.as<GlowPillProcessingIndicator>();
    // The pulse rises for 1.2 s and falls for another 1.2 s.
    EXPECT_NEAR(twin.glowPulse(shown.start + 1.2), 1.0, 1e-9);
    EXPECT_NEAR(twin.glowPulse(shown.start + 2.4), 0.0, 1e-9);
    // Its background is grey 0.08, darker than the other pills' 0.1.
    const QImage image = renderView(twin);
    // Lies 12 from the right end and 6 below the top, away from the border and the text, so only
    // the fill is sampled.
    const QRgb background = pixelAtContent(image, twin, QPointF(twin.contentSize().width() - 12, 6));
    EXPECT_EQ(qRed(background), grey(0.08).red());
}

TEST(ProcessingArcShape, IsTheUpperHalfOfACircleOnTheBottomEdge) {
    struct Case {
        QRectF rect;
        double radius;
    };
    // The radii fit the smaller of half the width and the height, less 4: 40 - 4 = 36 for 80 by
    // 48, 40 - 4 = 36 for 200 by 40, and 15 - 4 = 11 for 30 by 100.
    const std::vector<Case> cases = {
        {QRectF(0, 0, 80, 48), 36},
        // Wider than twice its height: the radius follows the height.
        {QRectF(10, 20, 200, 40), 36},
        {QRectF(0, 0, 30, 100), 11},
    };
    for (const Case& c : cases) {
        const QPainterPath arc = ProcessingArcShape().path(c.rect);
        const QList<QPolygonF> polygons = arc.toSubpathPolygons();
        // Fatal, because the next lines take the first polygon; it also shows that the arc is one
        // unbroken stroke.
        ASSERT_EQ(polygons.size(), 1);
        const QPointF centre(c.rect.center().x(), c.rect.bottom());
        // The path starts at the left end, and this direction matters because a sweep fills it
        // from its start.
        const QPointF first = polygons.front().front();
        const QPointF last = polygons.front().back();
        EXPECT_NEAR(first.x(), centre.x() - c.radius, 1e-6);
        EXPECT_NEAR(first.y(), centre.y(), 1e-6);
        EXPECT_NEAR(last.x(), centre.x() + c.radius, 1e-6);
        EXPECT_NEAR(last.y(), centre.y(), 1e-6);
        EXPECT_NEAR(arc.boundingRect().top(), centre.y() - c.radius, 1e-3);
        // Open: it does not return to its start.
        EXPECT_GT(QLineF(first, last).length(), c.radius);
        // Half a circumference, about 113.1 for a radius of 36. Together with the top this rules
        // out a flatter curve between the same ends.
        EXPECT_NEAR(pathLength(arc), std::numbers::pi * c.radius, 0.05);
    }
    // The smaller measure here is 2, less than the 4 taken off, so no radius is left and the path
    // is empty and not inverted.
    EXPECT_TRUE(ProcessingArcShape().path(QRectF(0, 0, 8, 2)).isEmpty());
}

TEST(VolumeArcProcessingIndicator, AnOrangeSweepRunsAlongTheGaugeAndBack) {
    Shown shown(RecordingIndicatorStyle::volumeArc);
    auto& twin = shown.as<VolumeArcProcessingIndicator>();
    EXPECT_EQ(twin.gaugeSize(), QSizeF(80, 48));
    // The sweep takes 1.5 s out and 1.5 s back, passing the middle at 0.75 s and 2.25 s.
    const std::vector<std::pair<double, double>> path = {{0, 0}, {0.75, 0.5}, {1.5, 1}, {2.25, 0.5}, {3.0, 0}};
    for (const auto& [after, progress] : path) EXPECT_NEAR(twin.sweepProgress(shown.start + after), progress, 1e-6);
    // At 0 only the grey track shows; at 1 the sweep covers the top of it.
    const QPointF top(twin.contentSize().width() / 2.0, 12 + 48 - 36);
    // The sample is the crown of the arc at y = 12 + 48 - 36 = 24: padding, then the gauge's
    // bottom edge, less the radius.
    const QRgb atRest = pixelAtContent(renderView(twin), twin, top);
    EXPECT_LT(qRed(atRest) - qBlue(atRest), 20);
    // Rendering follows the clock, so it has to be moved here; sweepProgress above only needed a
    // time.
    shown.at(1.5);
    const QRgb full = pixelAtContent(renderView(twin), twin, top);
    EXPECT_GT(qRed(full) - qBlue(full), 150);
}

TEST(TypographyProcessingIndicator, CountsThreeOneTwoThree) {
    Shown shown(RecordingIndicatorStyle::typography);
    auto& twin = shown.as<TypographyProcessingIndicator>();
    // The count runs through four steps, 0 to 3, and 0 is written as three dots as well. That is
    // why steps 3 and 4 look alike before a single dot comes back at step 5.
    const std::vector<const char*> shownDots = {"...", ".", "..", "...", "...", ".", ".."};
    for (std::size_t step = 0; step < shownDots.size(); ++step) {
        // Lands 0.01 s after each half-second tick, so rounding cannot leave the tick just ahead.
        shown.at(0.5 * double(step) + 0.01);
        EXPECT_EQ(TypographyProcessingIndicator::dotsText(twin.dotCount()), QString::fromUtf8(shownDots[step]))
            << step;
    }
    EXPECT_EQ(TypographyProcessingIndicator::dotsText(0), QStringLiteral("..."));
    // The dots stand at the leading edge of a box at least 60 wide.
    EXPECT_GE(twin.dotsBox().width(), 60);
    const QImage image = renderView(twin);
    const QRectF box = twin.dotsBox();
    // Looks for one bright pixel in the first 8 columns; dots centred in the wide box would leave
    // them dark.
    bool inkNearLeading = false;
    for (int x = int(box.left()); x < int(box.left()) + 8; ++x)
        for (int y = int(box.top()); y < int(box.bottom()); ++y)
            if (brightness(pixelAtContent(image, twin, QPointF(x, y))) > 200) inkNearLeading = true;
    EXPECT_TRUE(inkNearLeading);
    shown.view->hide();
    const int count = twin.dotCount();
    shown.clock.advance(2.0);
    EXPECT_EQ(twin.dotCount(), count);
}

TEST(BrutalistProcessingIndicator, BlinksItsOrangeSquareInPlace) {
    Shown shown(RecordingIndicatorStyle::brutalist, QStringLiteral("Correcting…"));
    auto& twin = shown.as<BrutalistProcessingIndicator>();
    EXPECT_TRUE(twin.dotVisible());
    const QImage visible = renderView(twin);
    // The square flips every half second; the extra 0.01 s puts the clock safely past the flip.
    shown.at(0.51);
    EXPECT_FALSE(twin.dotVisible());
    const QImage hidden = renderView(twin);
    shown.at(1.01);
    EXPECT_TRUE(twin.dotVisible());
    // Only the square changes: the label does not move.
    const QRectF square(contentToImage(twin, QPointF(16, 8)), QSizeF(6, 8));
    // The region starts at the content point 16, 8, which contentToImage maps into the rendered
    // image before the two states are compared.
    EXPECT_NE(visible.copy(square.toRect()), hidden.copy(square.toRect()));
    // Starts at x = 26, to the right of the square's 16 to 22, so a label that moved up when the
    // square vanished would differ here.
    const QRectF label(contentToImage(twin, QPointF(26, 6)), QSizeF(30, 14));
    EXPECT_EQ(visible.copy(label.toRect()), hidden.copy(label.toRect()));
    const QRgb orange = pixelAtContent(visible, twin, QPointF(19, 8 + 5));
    EXPECT_GT(qRed(orange), 200);
    EXPECT_LT(qBlue(orange), 80);
}

TEST(FloatingOrbProcessingIndicator, TheOrbBobsAndGlowsWhileTheTextStaysStill) {
    // Glow and shadow depend on the pulse value alone, apart from the bobbing.
    const FloatingOrbProcessingIndicator::Appearance rest = FloatingOrbProcessingIndicator::appearance(0);
    const FloatingOrbProcessingIndicator::Appearance peak = FloatingOrbProcessingIndicator::appearance(1);
    EXPECT_NEAR(rest.glowOpacity, 0.5, 1e-9);
    EXPECT_NEAR(peak.glowOpacity, 0.9, 1e-9);
    EXPECT_NEAR(rest.shadowOpacity, 0.4, 1e-9);
    EXPECT_NEAR(peak.shadowOpacity, 0.7, 1e-9);
    Shown shown(RecordingIndicatorStyle::floatingOrb);
    auto& twin = shown.as<FloatingOrbProcessingIndicator>();
    // Negative is upwards in Qt's coordinates: the orb is 6 higher at 3 s and back at rest at 6 s.
    EXPECT_NEAR(twin.floatOffset(shown.start + 3.0), -6, 1e-9);
    EXPECT_NEAR(twin.floatOffset(shown.start + 6.0), 0, 1e-9);
    // The glow peaks after 1.2 s and so runs on a shorter cycle than the 6 s of the bobbing.
    EXPECT_NEAR(twin.glowPulse(shown.start + 1.2), 1, 1e-9);
    const QImage low = renderView(twin);
    shown.at(3.0);
    const QImage high = renderView(twin);
    // The text strip begins at 48 * 1.6 + 12 = 88.8, below the space reserved for the orb and its
    // glow, so the bobbing must not touch it.
    const QRectF text(contentToImage(twin, QPointF(0, 48 * 1.6 + 12)), QSizeF(twin.contentSize().width(), 16));
    EXPECT_EQ(low.copy(text.toRect()), high.copy(text.toRect()));
    // Makes sure that the orb did move, otherwise the equal text strips would mean nothing.
    EXPECT_NE(low, high);
}

TEST(RingPulseProcessingIndicator, RipplesEveryTwoSecondsFromTheStart) {
    Shown shown(RecordingIndicatorStyle::ringPulse);
    auto& twin = shown.as<RingPulseProcessingIndicator>();
    // The first wave at once, not two seconds later.
    EXPECT_EQ(twin.rippleCount(), 1);
    // The three rings start 0.3 s apart at opacities of 0.8, 0.6 and 0.4; a ring that has not
    // started yet is invisible.
    EXPECT_NEAR(twin.ringOpacity(0, shown.start), 0.8, 1e-9);
    EXPECT_EQ(twin.ringOpacity(1, shown.start), 0.0);
    shown.at(0.3);
    EXPECT_NEAR(twin.ringOpacity(1, shown.clock.now()), 0.6, 1e-9);
    shown.at(0.6);
    EXPECT_NEAR(twin.ringOpacity(2, shown.clock.now()), 0.4, 1e-9);
    // Each ring grows to 1.5 over 1.8 s and has faded before it is reset.
    EXPECT_NEAR(twin.ringScale(0, shown.start + 1.8), 1.5, 1e-9);
    // A ring lasts 1.8 s and ripples come every 2 s, so even the next start finds the first ring
    // already gone.
    EXPECT_NEAR(twin.ringOpacity(0, shown.start + 1.8), 0.0, 1e-9);
    // Ripples begin at 0, 2 and 4 s, which makes three by now.
    shown.at(4.1);
    EXPECT_EQ(twin.rippleCount(), 3);
    // Off screen no new ripple starts; the rings already scheduled run once.
    shown.at(4.15);
    // The ripple of 4.0 s is under way, and its second ring, due at 4.3 s, has not started yet.
    twin.hide();
    EXPECT_FALSE(twin.hasPulseTimer());
    shown.at(4.35);
    // The ring started at 4.3 s although the view is hidden. It has been fading for 0.05 s, hence
    // the wider tolerance around 0.6.
    EXPECT_NEAR(twin.ringOpacity(1, shown.clock.now()), 0.6, 0.05);
    shown.at(10.0);
    // By now further ripples would have been due from 6 s on, and none was added.
    EXPECT_EQ(twin.rippleCount(), 3);
    EXPECT_EQ(shown.clock.activeTimerCount(), 0);
}

TEST(CassetteProcessingIndicator, ReelsTurnToTwoHundredFiftyTwoDegreesAndTheRowBlinks) {
    Shown shown(RecordingIndicatorStyle::cassette);
    auto& twin = shown.as<CassetteProcessingIndicator>();
    // The reels turn by 126 degrees a second and jump back to 0 at 2 s: 1.999 s gives 251.874, and
    // 3 s is halfway through the next round.
    const std::vector<std::pair<double, double>> reels = {{0, 0}, {1.0, 126}, {1.999, 251.874}, {2.0, 0}, {3.0, 126}};
    for (const auto& [after, degrees] : reels)
        EXPECT_NEAR(CassetteProcessingIndicator::reelAngle(twin.reelRotation(shown.start + after)), degrees, 1e-6);
    // Steps through two full rounds to show that 252 itself is never reached; it wraps to 0.
    for (double t = 0; t < 4; t += 0.05) {
        const double angle = CassetteProcessingIndicator::reelAngle(twin.reelRotation(shown.start + t));
        EXPECT_GE(angle, 0.0);
        EXPECT_LT(angle, 252.0);
    }
    EXPECT_TRUE(twin.procVisible());
    // The row flips every 0.8 s, so 0.81 s is just past the first flip and 1.61 s just past the
    // second.
    shown.at(0.81);
    EXPECT_FALSE(twin.procVisible());
    shown.at(1.61);
    EXPECT_TRUE(twin.procVisible());
    // An empty step leaves the label window empty; a long one is not cut.
    Shown empty(RecordingIndicatorStyle::cassette, QString());
    // 115 is the smallest width of the cassette; longer text may widen it but nothing makes it
    // narrower.
    EXPECT_EQ(empty.view->contentSize().width(), 115);
    Shown wide(RecordingIndicatorStyle::cassette, QStringLiteral("Downloading the language model… and more"));
    EXPECT_GE(wide.view->contentSize().width(), 115);
    shown.view->hide();
    const bool visible = twin.procVisible();
    // From 1.61 s these 3 s would hold flips at 2.4, 3.2 and 4.0 s. That is an odd number, so a
    // blink still running would show as a changed state.
    shown.clock.advance(3.0);
    EXPECT_EQ(twin.procVisible(), visible);
}
