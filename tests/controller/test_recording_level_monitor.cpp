#include "controller/recording_level_monitor.h"
#include "support/test_support.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Every value the monitor publishes, in order.
struct Published {
    explicit Published(RecordingLevelMonitor& monitor) {
        QObject::connect(&monitor, &RecordingLevelMonitor::levelChanged, [this](double level) { values.push_back(level); });
    }
    std::vector<double> values;
};

// A provider that returns the given readings one per poll (the last one
// again when they run out), counting its calls.
// With `suspends`, each reading arrives a millisecond after the call, as
// from a recorder on another thread.
struct Readings {
    std::vector<double> values;
    bool suspends = false;
    int calls = 0;
    RecordingLevelMonitor::LevelProvider provider() {
        return [this]() -> QCoro::Task<double> {
            const std::size_t i = std::min<std::size_t>(std::size_t(calls), values.size() - 1);
            ++calls;
            if (suspends) {
                QCoro::Task<> wait = QCoro::sleepFor(milliseconds(1));
                co_await wait;
            }
            co_return values[i];
        };
    }
};

}  // namespace

TEST(RecordingLevelMonitorSteps, QuantisesToTheNearestStepHalvesUp) {
    const std::vector<std::pair<double, double>> cases = {
        {0.0, 0.0},   {0.024, 0.0},  {0.025, 0.05}, {0.0749, 0.05}, {0.075, 0.1}, {0.125, 0.15},
        {0.64, 0.65}, {0.9720064, 0.95}, {0.975, 1.0}, {0.98320384, 1.0}, {1.0, 1.0},
    };
    for (const auto& [value, step] : cases) EXPECT_EQ(RecordingLevelMonitor::quantise(value), step) << value;
    // The candidate: the reading tripled and capped at 1, weighted 0.4 against
    // the smoothed value's 0.6.
    EXPECT_DOUBLE_EQ(RecordingLevelMonitor::candidate(0.5, 0.0), 0.4);
    EXPECT_DOUBLE_EQ(RecordingLevelMonitor::candidate(1.0 / 3.0, 0.5), 0.7);
    EXPECT_DOUBLE_EQ(RecordingLevelMonitor::candidate(0.1, 0.12), 0.3 * 0.4 + 0.12 * 0.6);
}

TEST(RecordingLevelMonitorLoop, PublishesOnlyWhenTheStepChanges) {
    struct Case {
        const char* name;
        std::vector<double> readings;
        std::vector<double> published;  // everything, the drop at the loop's end included
    };
    const std::vector<Case> cases = {
        // Target 1.0: the seventh poll (0.972) still rounds to 0.95.
        {"steady loud voice", {0.5}, {0.4, 0.65, 0.8, 0.85, 0.9, 0.95, 1.0, 0.0}},
        // Target 0.3: the fourth poll (0.261) rounds to 0.25 again.
        {"steady quiet voice", {0.1}, {0.1, 0.2, 0.25, 0.3, 0.0}},
        {"a third or more is full scale", {0.34}, {0.4, 0.65, 0.8, 0.85, 0.9, 0.95, 1.0, 0.0}},
        // Silence never publishes, and the end changes nothing.
        {"silence", {0.0}, {}},
        {"a voice that stops", {0.5, 0.5, 0.0}, {0.4, 0.65, 0.4, 0.25, 0.15, 0.1, 0.05, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLevelMonitor monitor(milliseconds(1));
        Published published(monitor);
        Readings readings{c.readings};
        monitor.start(readings.provider(), [&readings] { return readings.calls < 40; });
        ASSERT_TRUE(waitUntil([&] { return !monitor.isPolling(); }));
        EXPECT_EQ(readings.calls, 40);
        EXPECT_EQ(published.values, c.published);
        EXPECT_EQ(monitor.level(), 0.0);
    }
}

TEST(RecordingLevelMonitorLoop, SilenceKeepsTheLevelUntilTheLoopEnds) {
    // A loop that only hears silence publishes nothing: the level stays
    // where the previous loop left it until this loop ends.
    bool polling = true;
    Readings silent{{0.0}};
    RecordingLevelMonitor second(milliseconds(1));
    Readings warmUp{{0.5}};
    second.start(warmUp.provider(), [&] { return polling; });
    ASSERT_TRUE(waitUntil([&] { return second.level() == 0.65; }));
    Published published(second);
    second.start(silent.provider(), [&] { return polling; });
    ASSERT_TRUE(waitUntil([&] { return silent.calls >= 10; }));
    EXPECT_EQ(second.level(), 0.65);
    EXPECT_TRUE(published.values.empty());
    polling = false;
    ASSERT_TRUE(waitUntil([&] { return !second.isPolling(); }));
    EXPECT_EQ(second.level(), 0.0);
    EXPECT_EQ(published.values, std::vector<double>{0.0});
}

TEST(RecordingLevelMonitorLoop, AnInactiveStartNeverPollsAndDropsTheLevelAtOnce) {
    RecordingLevelMonitor monitor(milliseconds(1));
    Readings loud{{0.5}};
    bool active = true;
    monitor.start(loud.provider(), [&] { return active; });
    ASSERT_TRUE(waitUntil([&] { return monitor.level() >= 0.8; }));
    Readings never{{1.0}};
    monitor.start(never.provider(), [] { return false; });
    // At once, before the event loop runs again.
    EXPECT_EQ(monitor.level(), 0.0);
    EXPECT_FALSE(monitor.isPolling());
    const int loudCalls = loud.calls;
    spinEventLoop(30);
    EXPECT_EQ(never.calls, 0);
    // The replaced loop polled no more.
    EXPECT_LE(loud.calls, loudCalls + 1);
    EXPECT_EQ(monitor.level(), 0.0);
}

TEST(RecordingLevelMonitorLoop, ARestartLeavesOneLoopThatStartsFromSilence) {
    RecordingLevelMonitor monitor(milliseconds(2));
    Readings first{{0.5}};
    monitor.start(first.provider(), [] { return true; });
    ASSERT_TRUE(waitUntil([&] { return monitor.level() == 0.95; }));
    Published published(monitor);
    Readings second{{0.5}, true};
    monitor.start(second.provider(), [] { return true; });
    // The level is not reset by the restart; the new loop's smoothing starts
    // at 0, so its first publication is 0.4 again.
    EXPECT_EQ(monitor.level(), 0.95);
    ASSERT_TRUE(waitUntil([&] { return second.calls >= 6; }));
    const int firstCalls = first.calls;
    spinEventLoop(20);
    EXPECT_EQ(first.calls, firstCalls);
    ASSERT_FALSE(published.values.empty());
    EXPECT_EQ(published.values.front(), 0.4);
    monitor.stop();
    EXPECT_EQ(monitor.level(), 0.0);
    EXPECT_FALSE(monitor.isPolling());
}

TEST(RecordingLevelMonitorLoop, StopDiscardsAPendingReading) {
    RecordingLevelMonitor monitor(milliseconds(1));
    Readings loud{{0.5}};
    monitor.start(loud.provider(), [] { return true; });
    ASSERT_TRUE(waitUntil([&] { return monitor.level() > 0; }));
    bool answered = false;
    monitor.start(
        [&answered]() -> QCoro::Task<double> {
            QCoro::Task<> wait = QCoro::sleepFor(milliseconds(40));
            co_await wait;
            answered = true;
            co_return 1.0;
        },
        [] { return true; });
    monitor.stop();
    EXPECT_EQ(monitor.level(), 0.0);
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    spinEventLoop(20);
    EXPECT_EQ(monitor.level(), 0.0);
}

TEST(RecordingLevelMonitorLoop, EndsWithinAPollOnceTheRecordingStops) {
    RecordingLevelMonitor monitor(milliseconds(33));
    Readings loud{{0.5}};
    bool recording = true;
    monitor.start(loud.provider(), [&] { return recording; });
    ASSERT_TRUE(waitUntil([&] { return monitor.level() >= 0.65; }));
    recording = false;
    const int calls = loud.calls;
    ASSERT_TRUE(waitUntil([&] { return !monitor.isPolling(); }, 2000));
    EXPECT_EQ(monitor.level(), 0.0);
    EXPECT_EQ(loud.calls, calls);
}

TEST(RecordingLevelMonitorLoop, AGoneMonitorIsNeverWritten) {
    bool answered = false;
    {
        RecordingLevelMonitor monitor(milliseconds(1));
        monitor.start(
            [&answered]() -> QCoro::Task<double> {
                QCoro::Task<> wait = QCoro::sleepFor(milliseconds(20));
                co_await wait;
                answered = true;
                co_return 0.5;
            },
            [] { return true; });
    }
    // The loop wakes after its monitor is gone and leaves quietly.
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    spinEventLoop(20);
}

TEST(RecordingLevelMonitorLoop, AFailedReadingCountsAsSilenceAndTheLoopGoesOn) {
    RecordingLevelMonitor monitor(milliseconds(1));
    int calls = 0;
    monitor.start(
        [&calls]() -> QCoro::Task<double> {
            ++calls;
            if (calls == 2) throw std::runtime_error("the capture went away");
            co_return 0.5;
        },
        [&calls] { return calls < 10; });
    ASSERT_TRUE(waitUntil([&] { return !monitor.isPolling(); }));
    EXPECT_EQ(calls, 10);
    EXPECT_EQ(monitor.level(), 0.0);
}
