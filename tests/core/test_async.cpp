// The asynchronous idiom: work on queues and the worker pool, deadlines and
// events, each resuming its waiter on the main thread.

#include "core/async.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;

namespace {

// Takes the thread the application object lives in as the main one, so a QCoreApplication must
// exist before this is called.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// A gate that blocking work waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // The predicate is checked under the mutex before sleeping and after each wakeup, so a gate
    // opened before the worker arrives lets it straight through and a spurious wakeup does not.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex);
        // Set under the mutex: otherwise a waiter that had just found the gate closed could miss
        // the notification and sleep on. Nothing closes the gate again.
        open = true;
        opened.notify_all();
    }
};

// Runs `task` to its end and keeps what it threw.
template <typename T>
struct Finished {
    // Once the task has ended, either this or `error` is set; after a timeout in finish() both can
    // still be empty.
    std::optional<T> value;
    std::exception_ptr error;
    bool resumedOnMain = false;
    // Done before the call that started the waiter returned.
    bool doneWithinTheStart = false;
};

// Both parameters live in the coroutine frame, so the result outlives a caller that gave up
// waiting.
template <typename T>
QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<Finished<T>> into) {
    try {
        T value = co_await task;
        into->value = std::move(value);
    } catch (...) {
        into->error = std::current_exception();
    }
    // Reached after a value and after a failure alike, so it records the thread on which the await
    // resumed in both cases.
    into->resumedOnMain = onMainThread();
}

template <typename T>
std::shared_ptr<Finished<T>> finish(QCoro::Task<T> task, int timeoutMs = 5000) {
    auto into = std::make_shared<Finished<T>>();
    auto done = std::make_shared<bool>(false);
    // The state is passed as parameters, not captured: the closure is a temporary that is gone
    // after this statement, while parameters are kept in the coroutine frame across suspensions.
    [](QCoro::Task<T> t, std::shared_ptr<Finished<T>> i, std::shared_ptr<bool> d) -> QCoro::Task<> {
        co_await collect(std::move(t), i);
        *d = true;
    }(std::move(task), into, done);
    // Read before the wait below runs the event loop, so it is true only if the task went to its
    // end without suspending.
    into->doneWithinTheStart = *done;
    EXPECT_TRUE(waitUntil([done] { return *done; }, timeoutMs));
    return into;
}

// Needs a pointer that holds an exception, as rethrowing null is undefined. Anything not derived
// from std::exception gives an empty string.
QString messageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return {};
}

// Waits on a timer without blocking the thread, so a deadline running on the same event loop can
// expire meanwhile.
QCoro::Task<int> slowValue(std::chrono::milliseconds delay, int value) {
    co_await QCoro::sleepFor(delay);
    co_return value;
}

QCoro::Task<int> failingAfter(std::chrono::milliseconds delay) {
    co_await QCoro::sleepFor(delay);
    throw std::runtime_error("refused");
}

}  // namespace

TEST(Async, QueueAndPoolWorkCarryValuesAndFailuresBackToTheMainThread) {
    SerialQueue queue(QStringLiteral("com.talvo.app.test"));
    // Atomic because the queue's thread writes it and the main thread reads it.
    std::atomic<bool> ranOffMain{false};
    const auto onQueueValue = finish(async::onQueue(queue, [&] {
        ranOffMain = !onMainThread() && queue.isCurrent();
        return 42;
    }));
    EXPECT_EQ(onQueueValue->value, 42);
    EXPECT_TRUE(ranOffMain.load());
    EXPECT_TRUE(onQueueValue->resumedOnMain);

    const auto onQueueFailure =
        finish(async::onQueue(queue, []() -> int { throw std::runtime_error("device gone"); }));
    EXPECT_FALSE(onQueueFailure->value);
    EXPECT_EQ(messageOf(onQueueFailure->error), QStringLiteral("device gone"));
    EXPECT_TRUE(onQueueFailure->resumedOnMain);

    // The bool is formatted as a number, so "0" means the work ran off the main thread.
    const auto pooled = finish(async::onWorkerPool([] { return QStringLiteral("%1").arg(onMainThread()); }));
    EXPECT_EQ(pooled->value, QStringLiteral("0"));
    EXPECT_TRUE(pooled->resumedOnMain);
}

// A quick worker and a busy main thread: the result is in before its waiter
// awaits it. The waiter still goes on from the event loop, never inside the
// call that started it (which may be about to touch what the rest of the
// waiter takes away).
TEST(Async, AResultInBeforeItsAwaitStillReachesTheWaiterFromTheEventLoop) {
    auto value = std::make_shared<async::detail::Completion<int>>();
    value->deliver(5, nullptr);
    auto failure = std::make_shared<async::detail::Completion<int>>();
    failure->deliver(std::nullopt, std::make_exception_ptr(std::runtime_error("device gone")));
    const auto valued = finish(async::detail::awaitCompletion<int>(value));
    EXPECT_FALSE(valued->doneWithinTheStart);
    EXPECT_EQ(valued->value, 5);
    EXPECT_TRUE(valued->resumedOnMain);
    const auto failed = finish(async::detail::awaitCompletion<int>(failure));
    EXPECT_FALSE(failed->doneWithinTheStart);
    EXPECT_EQ(messageOf(failed->error), QStringLiteral("device gone"));
}

TEST(Async, QueuedWorkKeepsItsOrder) {
    SerialQueue queue(QStringLiteral("com.talvo.app.test-order"));
    auto order = std::make_shared<std::vector<int>>();
    std::vector<std::shared_ptr<Finished<int>>> results;
    // The sleep makes the first job the slower one: were the two run side by side, 2 would be
    // recorded before 1.
    auto first = async::onQueue(queue, [order] {
        QThread::msleep(30);
        order->push_back(1);
        return 1;
    });
    auto second = async::onQueue(queue, [order] {
        order->push_back(2);
        return 2;
    });
    // Awaited in reverse, so the recorded order comes from the queue and not from the order of the
    // awaits.
    EXPECT_EQ(finish(std::move(second))->value, 2);
    EXPECT_EQ(finish(std::move(first))->value, 1);
    EXPECT_EQ(*order, (std::vector<int>{1, 2}));
}

TEST(Async, DeadlinesAnswerWithTheValueNoneOrTheFailure) {
    const auto inTime = finish(async::withDeadline(slowValue(10ms, 7), 2000ms));
    ASSERT_TRUE(inTime->value);
    // Two optionals are nested: the outer one says the task returned, the inner one is the
    // deadline's answer. A timeout is therefore a filled outer value holding an empty inner one.
    EXPECT_EQ(*inTime->value, std::optional<int>(7));

    QElapsedTimer clock;
    clock.start();
    const auto late = finish(async::withDeadline(slowValue(3000ms, 7), 100ms));
    ASSERT_TRUE(late->value);
    EXPECT_FALSE(*late->value);
    // Well under the 3000 ms the value takes, so passing means the deadline of 100 ms ended the
    // wait.
    EXPECT_LT(clock.elapsed(), 2000);

    const auto failed = finish(async::withDeadline(failingAfter(10ms), 2000ms));
    EXPECT_FALSE(failed->value);
    EXPECT_EQ(messageOf(failed->error), QStringLiteral("refused"));
}

TEST(Async, AHungWorkerCostsOnlyTheDeadlineAndLeavesThePoolServing) {
    // Shared with the worker, which is still blocked on the gate after the deadline has ended the
    // wait for it.
    auto gate = std::make_shared<Gate>();
    // One call that does not return (a target application that never answers).
    QElapsedTimer clock;
    clock.start();
    const auto hung = finish(async::withDeadline(async::onWorkerPool([gate] {
                                                     gate->wait();
                                                     return 1;
                                                 }),
                                                 150ms));
    ASSERT_TRUE(hung->value);
    EXPECT_FALSE(*hung->value);
    EXPECT_LT(clock.elapsed(), 2000);

    // The gate is still closed here, so this answer has to come while the first call is still
    // hanging.
    const auto next = finish(async::withDeadline(async::onWorkerPool([] { return 2; }), 2000ms));
    ASSERT_TRUE(next->value);
    EXPECT_EQ(*next->value, std::optional<int>(2));
    EXPECT_LE(async::WorkerPool::shared().activeThreadCount(), async::WorkerPool::maximumThreads);
    // Lets the hung call return; otherwise it would hold its pool thread for good.
    gate->release();
}

TEST(Async, EventsWakeTheirWaitersOnceOrTimeOut) {
    async::Event cancelled;
    async::Event finished;
    // The timer fires only once finish() runs the event loop, so the wait begins with both events
    // unset. `cancelled` is never set, so one event is enough to wake the waiter.
    QTimer::singleShot(20, &finished, [&] { finished.set(); });
    const auto woken = finish(async::anyOf({&cancelled, &finished}, 5000ms));
    EXPECT_EQ(woken->value, true);

    async::Event never;
    QElapsedTimer clock;
    clock.start();
    const auto timedOut = finish(async::anyOf({&never}, 80ms));
    EXPECT_EQ(timedOut->value, false);
    // Allows 10 ms below the 80 ms limit for a timer that fires slightly early.
    EXPECT_GE(clock.elapsed(), 70);

    // Already set: no wait at all, and no limit needed.
    const auto already = finish(async::anyOf({&finished}, -1ms));
    // The event set in the first part stays set after waking its waiter.
    EXPECT_EQ(already->value, true);
}
