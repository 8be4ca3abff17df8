/*
 * Checks that the two factory functions build the right class for each style, once for recording
 * and once for processing. Each table pairs a style with a predicate that casts the new view to
 * the expected class and, where the style has fixed sizes, compares them. The views are built on a
 * manual clock and never shown, so the tests see them exactly as the factory hands them over.
 */
#include "ui/indicators/brutalist_indicator.h"
#include "ui/indicators/cassette_indicator.h"
#include "ui/indicators/floating_orb_indicator.h"
#include "ui/indicators/glow_pill_indicator.h"
#include "ui/indicators/indicator_factory.h"
#include "ui/indicators/micro_bars_indicator.h"
#include "ui/indicators/pulse_badge_indicator.h"
#include "ui/indicators/ring_pulse_indicator.h"
#include "ui/indicators/sound_ring_indicator.h"
#include "ui/indicators/typography_indicator.h"
#include "ui/indicators/volume_arc_indicator.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Both tables compare against this one list, which ties the recording bars and the processing bars
// to the same proportions.
const QList<double> kMultipliers = {0.6, 0.8, 1.0, 0.8, 0.6};

// Yields null when the view is of another class, so a predicate must test the pointer before it
// reads any size.
template <typename T>
T* as(IndicatorView* view) {
    return dynamic_cast<T*>(view);
}

}  // namespace

TEST(IndicatorFactory, EachStyleHasItsRecordingViewWithItsFixedSizes) {
    struct Row {
        RecordingIndicatorStyle style;
        // The plain rows return the cast pointer itself; std::function turns it into a bool, so a
        // view of the wrong class counts as false.
        std::function<bool(RecordingIndicatorView*)> isItsView;
    };
    const std::vector<Row> rows = {
        {RecordingIndicatorStyle::pulseBadge, [](RecordingIndicatorView* v) { return as<PulseBadgeIndicator>(v); }},
        {RecordingIndicatorStyle::microBars,
         [](RecordingIndicatorView* v) {
             auto* view = as<MicroBarsIndicator>(v);
             // The order matters: the null test on the left keeps the size check from running on a
             // failed cast.
             return view && view->barMultipliers() == kMultipliers;
         }},
        {RecordingIndicatorStyle::soundRing,
         [](RecordingIndicatorView* v) {
             auto* view = as<SoundRingIndicator>(v);
             // Both sizes are exact in binary, so comparing them with == is reliable.
             return view && view->ringSize() == 74 && view->lineWidth() == 3.5;
         }},
        {RecordingIndicatorStyle::glowPill, [](RecordingIndicatorView* v) { return as<GlowPillIndicator>(v); }},
        {RecordingIndicatorStyle::volumeArc,
         [](RecordingIndicatorView* v) {
             auto* view = as<VolumeArcIndicator>(v);
             // 2.3 and 0.02 have no exact binary form, so == holds only if the view keeps the very
             // same doubles, not floats or computed values.
             return view && view->gaugeWidth() == 2.3 && view->gaugeFloor() == 0.02;
         }},
        {RecordingIndicatorStyle::brutalist, [](RecordingIndicatorView* v) { return as<BrutalistIndicator>(v); }},
        {RecordingIndicatorStyle::floatingOrb,
         [](RecordingIndicatorView* v) {
             auto* view = as<FloatingOrbIndicator>(v);
             return view && view->orbSize() == 48;
         }},
        {RecordingIndicatorStyle::ringPulse,
         [](RecordingIndicatorView* v) {
             auto* view = as<RingPulseIndicator>(v);
             // The throttle interval is in seconds, like the other times of the animation clock.
             return view && view->containerSize() == 64 && view->pulseThrottleInterval() == 1.2;
         }},
        {RecordingIndicatorStyle::typography, [](RecordingIndicatorView* v) { return as<TypographyIndicator>(v); }},
        {RecordingIndicatorStyle::cassette, [](RecordingIndicatorView* v) { return as<CassetteIndicator>(v); }},
    };
    // A style added to the list without a row here fails at once and does not go untested.
    ASSERT_EQ(qsizetype(rows.size()), allRecordingIndicatorStyles().size());
    for (const Row& row : rows) {
        // Adds the style's name to each failure message, since all rows share the same checks.
        SCOPED_TRACE(qPrintable(rawValue(row.style)));
        // Declared before the view, so it is destroyed after it: the view keeps a reference to the
        // clock, as the address check below shows.
        ManualAnimationClock clock;
        int taps = 0;
        const std::unique_ptr<RecordingIndicatorView> view =
            makeRecordingIndicator(row.style, 0.375, 61, [&taps] { ++taps; }, clock);
        // Fatal, because everything after it dereferences the view.
        ASSERT_TRUE(view);
        // The predicate takes a plain pointer; ownership stays with the unique_ptr.
        EXPECT_TRUE(row.isItsView(view.get()));
        // The inputs are passed on unchanged; the view starts at rest.
        EXPECT_EQ(view->audioLevel(), 0.375);
        EXPECT_EQ(view->elapsedSeconds(), 61);
        EXPECT_FALSE(view->isHovering());
        // The addresses are compared: the view has to run on this very clock, otherwise advancing
        // it would not move the view.
        EXPECT_EQ(&view->clock(), &clock);
        ASSERT_TRUE(view->hasTapAction());
        // A Qt parent would delete the view as well, so a view owned by the unique_ptr must have
        // none.
        EXPECT_FALSE(view->parent());
        // Without an action the factory adds none of its own.
        EXPECT_FALSE(makeRecordingIndicator(row.style, 0, 0, {}, clock)->hasTapAction());
    }
}

// The twin of a style is a class of its own, so a recording view could not pass these predicates
// even with equal sizes.
TEST(IndicatorFactory, EachStyleHasItsProcessingTwinWithTheSameSizes) {
    struct Row {
        RecordingIndicatorStyle style;
        std::function<bool(ProcessingIndicatorView*)> isItsTwin;
    };
    const std::vector<Row> rows = {
        {RecordingIndicatorStyle::pulseBadge,
         [](ProcessingIndicatorView* v) { return as<PulseBadgeProcessingIndicator>(v); }},
        {RecordingIndicatorStyle::microBars,
         [](ProcessingIndicatorView* v) {
             auto* view = as<MicroBarsProcessingIndicator>(v);
             return view && view->barMultipliers() == kMultipliers;
         }},
        {RecordingIndicatorStyle::soundRing,
         [](ProcessingIndicatorView* v) {
             auto* view = as<SoundRingProcessingIndicator>(v);
             // The same 74 and 3.5 as in the recording table, so the ring keeps its size when
             // recording gives way to processing.
             return view && view->ringSize() == 74 && view->lineWidth() == 3.5;
         }},
        {RecordingIndicatorStyle::glowPill,
         [](ProcessingIndicatorView* v) { return as<GlowPillProcessingIndicator>(v); }},
        {RecordingIndicatorStyle::volumeArc,
         [](ProcessingIndicatorView* v) {
             auto* view = as<VolumeArcProcessingIndicator>(v);
             // This twin names its sizes differently from its recording view, so the row checks
             // the arc's size and stroke and not a gauge width and floor.
             return view && view->arcSize() == 80 && view->strokeWidth() == 6;
         }},
        {RecordingIndicatorStyle::brutalist,
         [](ProcessingIndicatorView* v) { return as<BrutalistProcessingIndicator>(v); }},
        {RecordingIndicatorStyle::floatingOrb,
         [](ProcessingIndicatorView* v) {
             auto* view = as<FloatingOrbProcessingIndicator>(v);
             return view && view->orbSize() == 48;
         }},
        {RecordingIndicatorStyle::ringPulse,
         [](ProcessingIndicatorView* v) {
             auto* view = as<RingPulseProcessingIndicator>(v);
             // Only the container size is compared here; the recording row also has a throttle
             // interval.
             return view && view->containerSize() == 64;
         }},
        {RecordingIndicatorStyle::typography,
         [](ProcessingIndicatorView* v) { return as<TypographyProcessingIndicator>(v); }},
        {RecordingIndicatorStyle::cassette,
         [](ProcessingIndicatorView* v) { return as<CassetteProcessingIndicator>(v); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(qPrintable(rawValue(row.style)));
        // A fresh clock for each row, so the timer count at the end belongs to this twin alone.
        ManualAnimationClock clock;
        const std::unique_ptr<ProcessingIndicatorView> twin =
            makeProcessingIndicator(row.style, QStringLiteral("Translating…"), clock);
        ASSERT_TRUE(twin);
        EXPECT_TRUE(row.isItsTwin(twin.get()));
        // Created at rest: nothing runs before it comes on screen.
        EXPECT_FALSE(twin->isOnScreen());
        // Ticking and clock timers are separate ways for a twin to move, so both must be idle.
        EXPECT_FALSE(twin->isTicking());
        // Constructing a twin must not schedule anything; a timer here would run for a view that
        // nobody has shown.
        EXPECT_EQ(clock.activeTimerCount(), 0);
    }
}
