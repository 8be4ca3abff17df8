#include "ui/about/crash_reporter.h"

#include "platform/system_log.h"
#include "platform/user_defaults.h"

namespace {
const QString kLastCheck = QStringLiteral("lastCrashReportCheck");
}

CrashReporter& CrashReporter::shared() {
    static CrashReporter reporter;
    return reporter;
}

int CrashReporter::checkForCrashReports() {
    // UserDefaults may be written from any thread.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    UserDefaults::standard().setString(kLastCheck, now.toString(Qt::ISODateWithMs));
    SystemLogger logger(QStringLiteral("CrashReporter"));
    logger.debug(QStringLiteral("Crash report check: no reports collected on this system"));
    return 0;
}

std::optional<QDateTime> CrashReporter::lastCheck() const {
    const auto stored = UserDefaults::standard().stringForKey(kLastCheck);
    if (!stored) return std::nullopt;
    QDateTime date = QDateTime::fromString(*stored, Qt::ISODateWithMs);
    if (!date.isValid()) return std::nullopt;
    return date;
}
