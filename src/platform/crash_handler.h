#pragma once

#include <QString>

// The program's own crash reports. Once installed, a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) writes a short text report into the
// reports folder and then lets the signal do what it would have done without
// the handler: the process ends with that signal, so core dumps and the
// system's crash collector still see it.
//
// A report is one file "<program>-<YYYY-MM-DD-HHMMSS>-<pid>.crash" (UTC),
// mode 0600, in a folder of mode 0700:
//
//   Murmela crash report
//   Signal: 11 (SIGSEGV, segmentation fault)
//   Code: 1
//   Fault address: 0x0
//   Time: 2026-12-18 06:48:07 UTC
//   Version: 0.1.0
//   Build: 212
//   Process: 4242
//   Thread: 4242
//   Executable: /usr/bin/murmela
//   System: Linux 6.1.0-18-amd64 #1 SMP ... x86_64
//
//   Backtrace:
//   /usr/bin/murmela(+0x1a2b3) [0x55d0c0a1a2b3]
//   ...
//
// The handler runs on an alternate signal stack, so that the main thread's
// stack overflowing is reported too (other threads have no such stack: a
// stack overflow there ends the process without a report). Everything it
// needs (the folder, the texts, the unwinder) is made ready by install(); in
// the handler only async-signal-safe calls are made.
namespace CrashHandler {

struct Settings {
    QString folder;       // where reports are written; made 0700 by install()
    QString programName;  // "Murmela": the first word of each file name and of each report
    QString version;
    QString build;
};

// The folder of this program's reports: "crash-reports" in its logs folder
// ($XDG_STATE_HOME/Murmela); empty when there is no home folder.
QString defaultFolder();

// The file name a report begins with ("Murmela-") and ends with (".crash").
QString reportPrefix(const QString& programName);
inline constexpr const char* kReportSuffix = ".crash";

// Installs the handler for the process. Call once, early, on the main thread
// (its alternate stack is that thread's). False (and nothing installed) when
// the folder cannot be made private or a text does not fit the handler's
// fixed buffers.
bool install(const Settings& settings);

}  // namespace CrashHandler
