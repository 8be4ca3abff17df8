#pragma once

#include "core/progress_report.h"
#include "core/serial_queue.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <qcoro/qcorotask.h>

// The one way this program waits for work that runs elsewhere.
//
//   co_await onQueue(queue, work)    blocking work on a service's serial queue
//   co_await onWorkerPool(work)      blocking work that has no queue of its own,
//                                    on the bounded shared worker pool
//   co_await withDeadline(task, ms)  the task's result, or none when the
//                                    deadline passed first
//
// Each resumes the awaiting coroutine on the thread that awaited (the main
// thread, through its event loop), with the work's result, or rethrows the
// exception the work threw; also when the work was done before the await,
// so what follows a co_await never runs inside the call that started the
// coroutine. Nothing is polled and this idiom detaches no
// thread: a finished piece of work posts the continuation once, and a waiter that is
// already gone is never resumed (its coroutine frame is kept until then).
//
// Threads: the work runs on the queue's or a pool thread and must own (or
// capture by value) what it touches. Await only from a thread that runs an
// event loop. Temporaries stay out of the co_await expressions here (g++ 12
// destroys some of them twice): awaiters are named locals.
namespace async {

// The bounded pool for short blocking calls into other processes (the
// accessibility bus, file scans). A call that never returns holds one of
// its threads; the pool stays usable while the others are free, and what
// waits beyond them queues. It lives as long as the program.
class WorkerPool {
public:
    static WorkerPool& shared();
    static constexpr int maximumThreads = 4;

    void start(std::function<void()> work);
    // Threads running or waiting for work right now (for tests).
    int activeThreadCount() const;

private:
    WorkerPool();
    struct State;
    State* state_;
};

namespace detail {

// Where a suspended coroutine continues: the event loop of the thread it
// was awaited from.
class Resumer {
public:
    Resumer();
    void resume(std::coroutine_handle<> handle) const;
    QObject* context() const { return context_; }

private:
    QPointer<QObject> context_;
};

template <typename T>
struct Stored {
    using type = T;
};
template <>
struct Stored<void> {
    using type = std::monostate;
};

// A result that one side delivers once and the other awaits once. The
// first delivery wins; later ones are ignored.
template <typename T>
class Completion {
public:
    using Value = typename Stored<T>::type;

    bool deliver(std::optional<Value> value, std::exception_ptr error) {
        std::coroutine_handle<> waiter;
        Resumer resumer;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (done_) return false;
            done_ = true;
            value_ = std::move(value);
            error_ = std::move(error);
            waiter = std::exchange(waiter_, {});
            resumer = resumer_;
        }
        if (waiter) resumer.resume(waiter);
        return true;
    }

    template <typename Work>
    void run(Work& work) {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                deliver(Value{}, nullptr);
            } else {
                deliver(Value(work()), nullptr);
            }
        } catch (...) {
            deliver(std::nullopt, std::current_exception());
        }
    }

    bool isDone() {
        std::lock_guard<std::mutex> guard(mutex_);
        return done_;
    }

    // The waiter continues from its thread's event loop, also when the
    // result was in before it got here: never inside the call that started
    // it, whichever thread was quicker.
    void suspend(std::coroutine_handle<> waiter) {
        const Resumer here;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!done_) {
                waiter_ = waiter;
                resumer_ = here;
                return;
            }
        }
        here.resume(waiter);
    }

    T take() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>) return std::move(*value_);
    }

private:
    std::mutex mutex_;
    bool done_ = false;
    std::optional<Value> value_;
    std::exception_ptr error_;
    std::coroutine_handle<> waiter_;
    Resumer resumer_;
};

template <typename T>
class CompletionAwaiter {
public:
    explicit CompletionAwaiter(std::shared_ptr<Completion<T>> completion) : completion_(std::move(completion)) {}
    bool await_ready() { return false; }
    void await_suspend(std::coroutine_handle<> waiter) { completion_->suspend(waiter); }
    T await_resume() { return completion_->take(); }

private:
    std::shared_ptr<Completion<T>> completion_;
};

template <typename T>
QCoro::Task<T> awaitCompletion(std::shared_ptr<Completion<T>> completion) {
    CompletionAwaiter<T> awaiter(std::move(completion));
    if constexpr (std::is_void_v<T>) {
        co_await awaiter;
    } else {
        T value = co_await awaiter;
        co_return value;
    }
}

// What withDeadline waits for: none when the limit passed first, else the
// task's value.
template <typename T>
using DeadlineCompletion = Completion<std::optional<typename Stored<T>::type>>;

template <typename T>
QCoro::Task<> forward(QCoro::Task<T> task, std::shared_ptr<DeadlineCompletion<T>> into) {
    using Value = typename Stored<T>::type;
    using Delivered = std::optional<std::optional<Value>>;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            into->deliver(Delivered(std::in_place, Value{}), nullptr);
        } else {
            Value value = co_await task;
            into->deliver(Delivered(std::in_place, std::move(value)), nullptr);
        }
    } catch (...) {
        into->deliver(std::nullopt, std::current_exception());
    }
}

}  // namespace detail

// Runs `work` on `queue` and finishes with what it returned or threw.
template <typename Work, typename T = std::invoke_result_t<Work&>>
QCoro::Task<T> onQueue(SerialQueue& queue, Work work) {
    auto completion = std::make_shared<detail::Completion<T>>();
    queue.async([completion, work = std::move(work)]() mutable { completion->run(work); });
    return detail::awaitCompletion<T>(std::move(completion));
}

// Runs `work` on the shared worker pool and finishes with what it returned
// or threw.
template <typename Work, typename T = std::invoke_result_t<Work&>>
QCoro::Task<T> onWorkerPool(Work work) {
    auto completion = std::make_shared<detail::Completion<T>>();
    WorkerPool::shared().start([completion, work = std::move(work)]() mutable { completion->run(work); });
    return detail::awaitCompletion<T>(std::move(completion));
}

// The task's result when it finishes within `limit`; none when the limit
// passes first (the task itself goes on, and what it finishes with later is
// dropped). A failure within the limit is rethrown. For a task without a
// value the answer is whether it finished in time.
template <typename T>
auto withDeadline(QCoro::Task<T> task, std::chrono::milliseconds limit)
    -> QCoro::Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
    using Value = typename detail::Stored<T>::type;
    using Delivered = std::optional<std::optional<Value>>;
    auto completion = std::make_shared<detail::DeadlineCompletion<T>>();
    const detail::Resumer here;
    QTimer::singleShot(limit, here.context(), [completion] { completion->deliver(Delivered(std::in_place), nullptr); });
    detail::forward<T>(std::move(task), completion);
    detail::CompletionAwaiter<std::optional<Value>> awaiter(completion);
    std::optional<Value> outcome = co_await awaiter;
    if constexpr (std::is_void_v<T>) {
        co_return outcome.has_value();
    } else {
        co_return outcome;
    }
}

// A one-shot event that coroutines on the main thread can wait for, with a
// limit: set() wakes every waiter at once, and a wait after set() returns
// at once. For ends that are known by a flag rather than by a task (a
// background swap that finished, a dictation that was cancelled).
class Event : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isSet() const { return set_; }
    void set() {
        if (set_) return;
        set_ = true;
        emit fired();
    }

signals:
    void fired();

private:
    bool set_ = false;
};

// Waits until one of the events is set (true) or `limit` passes (false);
// a negative limit waits without one. Events that are gone count as never set.
QCoro::Task<bool> anyOf(std::initializer_list<Event*> events, std::chrono::milliseconds limit);

// A progress report for work on another thread whose fractions reach
// `report` on the thread that calls this (through its event loop, in the
// order given, each before anything the work posts after it); none when
// `report` is none. Fractions that arrive after that thread's loop has gone
// are dropped.
ProgressReport reportOnThisThread(ProgressReport report);

}  // namespace async
