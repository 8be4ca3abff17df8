#pragma once

#include "platform/system_log.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <vector>

// Helpers shared by the test executables.

// The temporary folders test_main.cpp set up for this process.
struct TestEnvironment {
    static QString home();
    static QString tempRoot();  // a private temporary directory (TMPDIR)
    // Puts back the settings and the model cache a case starts with in a
    // process of its own, for cases that share one (a whole executable,
    // --gtest_shuffle, --gtest_repeat): the process-wide user defaults are
    // made anew over a missing settings file (no stored values, no registered
    // defaults), "~/.cache/murmela" and the autostart folder are removed. Nothing may hold on to the
    // previous UserDefaults::standard(). Call it first in SetUp().
    static void resetSettingsAndModelCache();
};

// Whether this run is the continuous integration's (the environment has
// CI=true): there scripts/install-deps.sh has installed every facility the
// tests use, so a missing one is a fault of the machine, not a reason to skip.
bool facilitiesRequired();

// Skips the case for a facility that is missing here (`why`: "trayer is not
// installed"), but fails it where CI runs. A statement, for TEST bodies and
// SetUp().
#define MURMELA_SKIP_MISSING_FACILITY(why)                                                                    \
    do {                                                                                                       \
        if (facilitiesRequired()) {                                                                            \
            GTEST_FAIL() << (why) << " (scripts/install-deps.sh installs it; CI=true makes its absence a failure)"; \
        } else {                                                                                               \
            GTEST_SKIP() << (why);                                                                             \
        }                                                                                                      \
    } while (false)

// Collects the system-log lines written while it lives.
class SystemLogCapture {
public:
    SystemLogCapture();
    ~SystemLogCapture();
    std::vector<SystemLogger::Line> lines() const;
    QStringList messages(const QString& category = QString()) const;
    bool contains(const QString& message) const;
    int count(const QString& message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<SystemLogger::Line> lines_;
    SystemLogger::Hook previous_;
};

// Collects printed console lines while it lives.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    QStringList lines() const;
    bool contains(const QString& line) const;
    int count(const QString& line) const;
    void clear();

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

// Runs the Qt event loop until `condition` holds or `timeoutMs` passes.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);
// Shows `window`, makes it the active window and gives `focus` (the window
// itself when none) the keyboard focus, asking the window manager again every
// second: on a loaded machine a first request can go unanswered.
class QWidget;
bool bringToFront(QWidget* window, QWidget* focus = nullptr, int timeoutMs = 15000);
// Runs the Qt event loop for `ms` milliseconds.
void spinEventLoop(int ms);

// The UTF-8 text as a QString (for accented literals in tables of cases).
inline QString u(const char* text) { return QString::fromUtf8(text); }

// Copies every file below `from` to the same place below `to` (a fixture
// folder to change in a case); false at the first file that fails.
bool copyFolder(const QString& from, const QString& to);

QByteArray readFileBytes(const QString& path);
bool writeFileBytes(const QString& path, const QByteArray& bytes);
// The permission bits of a path (st_mode & 0777), or -1.
int permissionBits(const QString& path);
