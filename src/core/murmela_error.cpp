/*
 * Turns errno values and caught exceptions into text. The overloads taking an exception_ptr
 * rethrow it to reach the std::exception inside and pass that to the reference overloads, which
 * ask a MurmelaError for its own wording and otherwise read what() as UTF-8.
 */
#include "core/murmela_error.h"

#include <cstring>

namespace {

// strerror_r comes in two forms: the XSI one fills the buffer and returns 0,
// the GNU one returns the text (not always in the buffer).
[[maybe_unused]] const char* errnoText(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* errnoText(const char* result, const char*) { return result; }

}  // namespace

QString describeErrno(int code) {
    char buffer[256] = {};
    // The return type of strerror_r selects the errnoText overload at compile time, so either form
    // of the function builds here without a preprocessor test.
    const char* text = errnoText(strerror_r(code, buffer, sizeof buffer), buffer);
    if (!text || !*text) return QStringLiteral("error %1").arg(code);
    return QString::fromLocal8Bit(text);
}

QString describeFailure(const std::exception& error) {
    if (const auto* own = dynamic_cast<const MurmelaError*>(&error)) return own->errorDescription();
    return QString::fromUtf8(error.what());
}

QString describeFailure(std::exception_ptr failure, const QString& fallback) {
    if (!failure) return fallback;
    try {
        // An exception_ptr does not give access to its object; rethrowing it locally lets the
        // handlers sort it by type.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describeFailure(error);
    } catch (...) {
        return fallback;
    }
}

QString describeFailureForLog(const std::exception& error) {
    if (const auto* own = dynamic_cast<const MurmelaError*>(&error)) return own->logDescription();
    return QString::fromUtf8(error.what());
}

QString describeFailureForLog(std::exception_ptr failure, const QString& fallback) {
    if (!failure) return fallback;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describeFailureForLog(error);
    } catch (...) {
        return fallback;
    }
}
