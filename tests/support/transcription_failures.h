#pragma once

// The error an engine task fails with, for the engine tests: caught inside a
// coroutine, since QCoro::waitFor does not return when the awaited task
// throws.

#include "engines/transcription_engine.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

template <typename Task>
QCoro::Task<std::optional<TranscriptionError>> caught(Task task) {
    try {
        co_await std::move(task);
    } catch (const TranscriptionErrorException& e) {
        co_return e.error();
    }
    co_return std::nullopt;
}
