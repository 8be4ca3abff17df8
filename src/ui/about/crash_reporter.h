#pragma once

#include <QDateTime>

#include <optional>

// Looks for crash reports of this program that are newer than the last look
// and offers to send them. Reports are not collected on this system yet, so
// a check only records its date ("lastCrashReportCheck", ISO 8601 in UTC) and
// finds nothing.
class CrashReporter {
public:
    static CrashReporter& shared();

    // Synchronous; the application delegate calls it off the main thread.
    // Returns the number of new reports found.
    int checkForCrashReports();

    // The date of the last finished check, when there was one.
    std::optional<QDateTime> lastCheck() const;

private:
    CrashReporter() = default;
};
