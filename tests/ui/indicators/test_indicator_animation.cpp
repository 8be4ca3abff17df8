/*
 * Checks the timing and drawing helpers that the indicators share. The value types take the time
 * as a plain number of seconds, so their tests ask for any moment without a clock, while the
 * manual clock moves only when it is advanced and the steady clock needs a running event loop. The
 * drawing tests paint on transparent images and judge the result by the alpha of its pixels. The
 * last test covers the text of the elapsed time.
 */
#include "support/test_support.h"
#include "ui/indicators/animation.h"
#include "ui/indicators/animation_clock.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/indicators/indicator_style.h"
#include "ui/kit/indicator_symbols.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace indicator_drawing;

namespace {

// Counts every pixel with any alpha at all, so 0 means that nothing was painted, not even faintly.
int opaquePixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) ++count;
    return count;
}

// QImage leaves the memory of a new image uninitialised, so without the fill the alpha checks
// would read random pixels.
QImage transparentImage(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

}  // namespace

TEST(AnimationCurves, RunFromStartToEndAndKeepTheirShape) {
    for (AnimationCurve curve :
         {AnimationCurve::linear, AnimationCurve::easeIn, AnimationCurve::easeOut, AnimationCurve::easeInOut}) {
        // The ends are compared exactly, not within a tolerance, and progress outside 0 to 1 is
        // clamped to the nearer end.
        EXPECT_EQ(easedProgress(curve, 0.0), 0.0);
        EXPECT_EQ(easedProgress(curve, 1.0), 1.0);
        EXPECT_EQ(easedProgress(curve, -0.5), 0.0);
        EXPECT_EQ(easedProgress(curve, 1.5), 1.0);
        double previous = 0.0;
        for (int i = 1; i <= 100; ++i) {
            const double value = easedProgress(curve, i / 100.0);
            // The slack of 1e-9 forgives rounding noise but still fails a curve that runs
            // backwards.
            EXPECT_GE(value, previous - 1e-9);
            previous = value;
        }
    }
    // All samples lie in the first half; the mirrored calls below reach the second half at 0.9,
    // 0.75 and 0.6.
    for (double x : {0.1, 0.25, 0.4}) {
        // Ease-out is ahead of linear time, ease-in behind it, and each is
        // the other turned about the middle; ease-in-out is symmetric.
        EXPECT_GT(easedProgress(AnimationCurve::easeOut, x), x);
        EXPECT_LT(easedProgress(AnimationCurve::easeIn, x), x);
        // At x = 0.25, for example, ease-in at 0.25 must equal one minus ease-out at 0.75.
        EXPECT_NEAR(easedProgress(AnimationCurve::easeIn, x), 1.0 - easedProgress(AnimationCurve::easeOut, 1.0 - x),
                    1e-6);
        EXPECT_NEAR(easedProgress(AnimationCurve::easeInOut, x) + easedProgress(AnimationCurve::easeInOut, 1.0 - x),
                    1.0, 1e-6);
        EXPECT_DOUBLE_EQ(easedProgress(AnimationCurve::linear, x), x);
    }
    EXPECT_NEAR(easedProgress(AnimationCurve::easeInOut, 0.5), 0.5, 1e-6);
}

TEST(AnimatedValue, MovesToItsTargetAndContinuesFromWhereItIsShown) {
    AnimatedValue value(0.0);
    // The arguments are target, start time, duration and curve: from 0 at 10.0 s to 1 at 10.2 s,
    // so 10.1 s shows one half.
    value.animate(1.0, 10.0, 0.2, AnimationCurve::linear);
    EXPECT_TRUE(value.isAnimating(10.1));
    EXPECT_DOUBLE_EQ(value.value(10.0), 0.0);
    EXPECT_NEAR(value.value(10.1), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(value.value(10.2), 1.0);
    // The end instant already counts as finished, so a caller that polls isAnimating stops exactly
    // at start plus duration.
    EXPECT_FALSE(value.isAnimating(10.2));
    // Interrupted half way: the new move starts at 0.5, not at 1 or 0.
    value.animate(1.0, 20.0, 0.2, AnimationCurve::linear);
    // The value had reached 1, so without this jump back to 0 the move at 30.0 would have no
    // distance to cover.
    value.jump(0.0);
    value.animate(1.0, 30.0, 0.2, AnimationCurve::linear);
    // At 30.1 the rising move shows 0.5. The new move takes its full 0.2 s from there down to 0,
    // so 30.2 is its middle and shows 0.25.
    value.animate(0.0, 30.1, 0.2, AnimationCurve::linear);
    EXPECT_NEAR(value.value(30.1), 0.5, 1e-9);
    EXPECT_NEAR(value.value(30.2), 0.25, 1e-9);
    EXPECT_DOUBLE_EQ(value.target(), 0.0);
    // No duration is a jump.
    value.animate(0.7, 40.0, 0.0, AnimationCurve::easeOut);
    // The target is reached at the start instant itself, and no animation is left running.
    EXPECT_DOUBLE_EQ(value.value(40.0), 0.7);
    EXPECT_FALSE(value.isAnimating(40.0));
}

TEST(RepeatingAnimation, ReversesOrRestartsOnEachPass) {
    struct Case {
        bool reverses;
        double at;
        double value;
    };
    // One pass takes 1 s from 0 to 10, and the times count from the start. At 1.25 s a restarting
    // animation is a quarter into its second pass and shows 2.5; a reversing one is a quarter of
    // the way back and shows 7.5. At exactly 1.0 s they part: 0 against the turning point 10.
    const std::vector<Case> cases = {
        {false, 0.0, 0.0}, {false, 0.5, 5.0}, {false, 1.0, 0.0}, {false, 1.25, 2.5}, {false, 3.75, 7.5},
        {true, 0.0, 0.0},  {true, 0.5, 5.0},  {true, 1.0, 10.0}, {true, 1.25, 7.5},  {true, 2.0, 0.0},
        {true, 2.5, 5.0},
    };
    for (const Case& c : cases) {
        RepeatingAnimation animation(0.0, 10.0, 1.0, AnimationCurve::linear, c.reverses);
        // Before start and after stop the animation holds its first value, whatever time it is
        // asked for.
        EXPECT_EQ(animation.value(100.0 + c.at), 0.0) << "not started";
        animation.start(100.0);
        EXPECT_NEAR(animation.value(100.0 + c.at), c.value, 1e-9) << c.reverses << " at " << c.at;
        animation.stop();
        EXPECT_EQ(animation.value(100.0 + c.at), 0.0);
    }
}

TEST(ManualAnimationClock, FiresTimersInTheOrderTheyFallDue) {
    ManualAnimationClock clock(5.0);
    std::vector<std::pair<char, double>> fired;
    // Each callback records the clock's own time, which must be the moment the timer fell due and
    // not the end of the whole advance.
    auto repeating = clock.schedule(0.5, true, [&] { fired.emplace_back('r', clock.now()); });
    auto once = clock.schedule(0.7, false, [&] { fired.emplace_back('o', clock.now()); });
    EXPECT_EQ(clock.activeTimerCount(), 2);
    // This single step runs from 5.0 to 6.6 and crosses four due times: 5.5, 5.7, 6.0 and 6.5. The
    // clock has to stop at each in turn, mixing both timers by time and not by the order in which
    // they were scheduled.
    clock.advance(1.6);
    const std::vector<std::pair<char, double>> expected = {{'r', 5.5}, {'o', 5.7}, {'r', 6.0}, {'r', 6.5}};
    // A fatal check, because the loop below indexes fired by the expected size.
    ASSERT_EQ(fired.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fired[i].first, expected[i].first);
        EXPECT_NEAR(fired[i].second, expected[i].second, 1e-9);
    }
    EXPECT_DOUBLE_EQ(clock.now(), 6.6);
    // The one-shot timer is spent; dropping a handle cancels its timer.
    EXPECT_EQ(clock.activeTimerCount(), 1);
    // The handle owns the timer, so the repeating one ends here although it would have been due
    // again at 7.0.
    repeating.reset();
    EXPECT_EQ(clock.activeTimerCount(), 0);
    fired.clear();
    clock.advance(2.0);
    EXPECT_TRUE(fired.empty());
    // Ten steps of a tenth reach a timer due after one second.
    int ticks = 0;
    auto second = clock.schedule(1.0, false, [&] { ++ticks; });
    // Adding 0.1 ten times gathers rounding error, so the clock may end a hair short of the due
    // time. The timer must fire all the same, and only once.
    for (int i = 0; i < 10; ++i) clock.advance(0.1);
    EXPECT_EQ(ticks, 1);
}

TEST(ManualAnimationClock, ATimerMayCancelItselfAndScheduleAnother) {
    ManualAnimationClock clock;
    std::unique_ptr<AnimationClock::Timer> self;
    std::unique_ptr<AnimationClock::Timer> next;
    int selfTicks = 0;
    int nextTicks = 0;
    // The callback destroys its own timer and adds another while the clock is still working
    // through its timers, so the clock must cope with both changes in the middle of an advance.
    self = clock.schedule(0.1, true, [&] {
        ++selfTicks;
        self.reset();
        // Scheduled at 0.1, this timer falls due at 0.2, which still lies within the same advance
        // to 1.0.
        next = clock.schedule(0.1, false, [&] { ++nextTicks; });
    });
    clock.advance(1.0);
    EXPECT_EQ(selfTicks, 1);
    EXPECT_EQ(nextTicks, 1);
    // The first timer was cancelled and the second is spent, so neither counts, even though next
    // still holds its handle.
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

TEST(SteadyAnimationClock, IsMonotonicAndItsTimersRunOnTheEventLoop) {
    AnimationClock& clock = AnimationClock::steady();
    const double start = clock.now();
    int fired = 0;
    std::unique_ptr<AnimationClock::Timer> timer = clock.schedule(0.01, true, [&] {
        ++fired;
        // Cancelling from inside its own tick is allowed.
        if (fired == 3) timer.reset();
    });
    // Real time is involved here, so the test waits for the third tick itself and not for a fixed
    // delay.
    ASSERT_TRUE(waitUntil([&] { return fired == 3; }));
    // Keeps the loop running past the cancellation, so that a tick still on its way would show up
    // as a fourth.
    spinEventLoop(60);
    EXPECT_EQ(fired, 3);
    EXPECT_GT(clock.now(), start);
    // A handle dropped before its time: the timer never fires.
    bool late = false;
    auto dropped = clock.schedule(0.02, false, [&] { late = true; });
    dropped.reset();
    spinEventLoop(60);
    EXPECT_FALSE(late);
}

TEST(IndicatorShadows, BlurTheShapeOutwardsAndDrawNothingWithoutARadius) {
    // The 10 is a diameter: the checks below take the rim of the dot at 50 + 5.
    const QPainterPath dot = circle(QPointF(50, 50), 10);
    struct Case {
        double radius;
        QColor colour;
        bool draws;
    };
    // The last two cases draw nothing for different reasons: one has no radius, the other a fully
    // transparent colour.
    const std::vector<Case> cases = {
        {8.0, systemRed(0.6), true}, {2.0, systemOrange(), true}, {0.0, systemRed(), false},
        {6.0, systemRed(0.0), false},
    };
    for (const Case& c : cases) {
        QImage image = transparentImage(100, 100);
        {
            // The inner scope ends the painter before the image is read.
            QPainter painter(&image);
            drawShadow(painter, dot, c.colour, c.radius);
        }
        EXPECT_EQ(opaquePixels(image) > 0, c.draws) << c.radius;
        if (!c.draws) continue;
        // Strongest at the shape, fading outwards, in the shadow's colour.
        const QRgb centre = image.pixel(50, 50);
        // Samples half a radius beyond the rim: for a radius of 8 that is x = 50 + 5 + 4 = 59.
        const QRgb edge = image.pixel(50 + 5 + int(c.radius / 2), 50);
        EXPECT_GT(qAlpha(centre), qAlpha(edge));
        EXPECT_GT(qAlpha(edge), 0);
        // The blur may not be stronger than the colour it was given; one level is allowed for
        // rounding.
        EXPECT_LE(qAlpha(centre), int(c.colour.alpha()) + 1);
        EXPECT_EQ(qRed(image.pixel(50, 50)) >= qGreen(image.pixel(50, 50)), true);
        // Two pixels beyond shadowReach nothing may be left, so callers can use that value as the
        // margin a shadow needs.
        EXPECT_EQ(qAlpha(image.pixel(50 + 5 + int(shadowReach(c.radius)) + 2, 50)), 0);
    }
    // The same shadow moved by an offset.
    QImage moved = transparentImage(100, 100);
    {
        QPainter painter(&moved);
        drawShadow(painter, dot, black(), 4.0, QPointF(20, 0));
    }
    EXPECT_GT(qAlpha(moved.pixel(70, 50)), qAlpha(moved.pixel(50, 50)));
}

TEST(IndicatorSymbols, EverySymbolTheIndicatorsNameIsDrawn) {
    QStringList names;
    // The names come from the styles themselves, so a new style whose symbol cannot be drawn fails
    // here.
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles()) names.append(symbolName(style));
    names << QStringLiteral("waveform") << QStringLiteral("stop.fill") << QStringLiteral("xmark")
          << QStringLiteral("hourglass");
    for (const QString& name : names) {
        ASSERT_TRUE(hasIndicatorSymbol(name)) << qPrintable(name);
        EXPECT_TRUE(indicatorSymbolNames().contains(name));
        QImage image = transparentImage(40, 40);
        {
            QPainter painter(&image);
            EXPECT_TRUE(drawIndicatorSymbol(painter, name, QRectF(8, 8, 24, 24), white()));
        }
        // Something is drawn, and only inside the symbol's square.
        EXPECT_GT(opaquePixels(image), 20) << qPrintable(name);
        // The symbol's square spans 8 to 32, so row 2 and column 2 lie outside it and must stay
        // empty.
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(qAlpha(image.pixel(i, 2)), 0) << qPrintable(name);
            EXPECT_EQ(qAlpha(image.pixel(2, i)), 0) << qPrintable(name);
        }
    }
    QImage image = transparentImage(40, 40);
    {
        QPainter painter(&image);
        // An unknown name is reported by the return value and leaves the image untouched.
        EXPECT_FALSE(drawIndicatorSymbol(painter, QStringLiteral("sparkles.tv"), QRectF(8, 8, 24, 24), white()));
    }
    EXPECT_EQ(opaquePixels(image), 0);
}

TEST(ElapsedTime, MinutesAreNeverFoldedIntoHours) {
    // The padding is a minimum width of two digits for the minutes, not a limit: 6000 s are 100
    // minutes and read 100:00 in both forms.
    const std::vector<std::tuple<int, const char*, const char*>> cases = {
        {0, "0:00", "00:00"},       {9, "0:09", "00:09"},       {59, "0:59", "00:59"},
        {60, "1:00", "01:00"},      {61, "1:01", "01:01"},      {65, "1:05", "01:05"},
        {75, "1:15", "01:15"},      {90, "1:30", "01:30"},      {125, "2:05", "02:05"},
        {600, "10:00", "10:00"},    {3599, "59:59", "59:59"},   {3600, "60:00", "60:00"},
        {6000, "100:00", "100:00"}, {7200, "120:00", "120:00"},
    };
    for (const auto& [seconds, plain, padded] : cases) {
        EXPECT_EQ(formatElapsed(seconds), QString::fromUtf8(plain)) << seconds;
        EXPECT_EQ(formatElapsedPadded(seconds), QString::fromUtf8(padded)) << seconds;
    }
}
