#pragma once

#include "core/serial_queue.h"

#include <QFuture>
#include <QPromise>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

// Blocking work run on a serial queue and awaited from a coroutine.
//
// What the work produced travels as a value: its result, or the exception it
// threw. The exception goes beside the future rather than through it: a
// future that fails with an exception is reported as cancelled, and an
// awaiting coroutine would not always be resumed. Callers await the future
// into a named local and rethrow `exception` when it is set.
template <typename T>
struct QueueOutcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr exception;
};

// Runs `work` on `queue`; the future finishes when it has run.
template <typename T, typename Work>
QFuture<QueueOutcome<T>> runOnQueue(SerialQueue& queue, Work work) {
    auto promise = std::make_shared<QPromise<QueueOutcome<T>>>();
    QFuture<QueueOutcome<T>> future = promise->future();
    promise->start();
    queue.async([promise, work = std::move(work)]() mutable {
        QueueOutcome<T> outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                work();
            } else {
                outcome.value = work();
            }
        } catch (...) {
            outcome.exception = std::current_exception();
        }
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    return future;
}
