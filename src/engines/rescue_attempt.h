#pragma once

// One best-effort rescue of a transcript (a retry in smaller pieces, a
// re-run through the chunked road, a Whisper re-transcription): its result
// when it brings one, none when it fails, and a failure never goes further
// than the log line that says why.

#include "core/murmela_error.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

namespace fluid_audio {

template <typename T>
struct RescueOutcome {
    using type = std::optional<T>;
};
template <typename T>
struct RescueOutcome<std::optional<T>> {
    using type = std::optional<T>;
};

// Awaits `work`: what it gives (a rescue that gives an optional gives that
// optional, so "nothing found" and "failed" are both none); when it throws,
// none, after "<what> failed: <why>" through `log` (the failure's log
// description).
template <typename T>
QCoro::Task<typename RescueOutcome<T>::type> attemptRescue(QCoro::Task<T> work, QString what,
                                                           std::function<void(const QString&)> log) {
    std::exception_ptr failure;
    try {
        T result = co_await work;
        co_return typename RescueOutcome<T>::type(std::move(result));
    } catch (...) {
        failure = std::current_exception();
    }
    if (log) log(what + QStringLiteral(" failed: ") + describeFailureForLog(failure));
    co_return std::nullopt;
}

}  // namespace fluid_audio
