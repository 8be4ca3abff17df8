#include "core/murmela_error.h"

QString describeFailure(const std::exception& error) {
    if (const auto* own = dynamic_cast<const MurmelaError*>(&error)) return own->errorDescription();
    return QString::fromUtf8(error.what());
}

QString describeFailure(std::exception_ptr failure, const QString& fallback) {
    if (!failure) return fallback;
    try {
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
