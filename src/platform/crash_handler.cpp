#include "platform/crash_handler.h"

#include "platform/paths.h"

#include <QByteArray>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace CrashHandler {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 128;
constexpr std::size_t kAlternateStackSize = 256 * 1024;

// What install() prepares: fixed buffers, never written again once the
// handler is set, so that the handler reads them without locks.
struct Prepared {
    char folder[4096] = {};
    char prefix[256] = {};   // "<folder>/Murmela-"
    char heading[128] = {};  // "Murmela crash report\n"
    char facts[4096] = {};   // "Version: ...\nBuild: ...\n" before the process facts
    char tail[4096] = {};    // "Executable: ...\nSystem: ...\n"
    char programName[64] = {};
};
Prepared prepared;
std::atomic<bool> installed{false};
std::atomic<int> handling{0};

bool copyInto(char* buffer, std::size_t size, const QByteArray& text) {
    if (std::size_t(text.size()) + 1 > size) return false;
    std::memcpy(buffer, text.constData(), std::size_t(text.size()));
    buffer[text.size()] = '\0';
    return true;
}

// --- What the handler calls: async-signal-safe only. ---------------------

// A growing line in a fixed buffer; what does not fit is dropped.
struct Line {
    char text[1024];
    std::size_t length = 0;

    void add(const char* part) {
        while (*part && length + 1 < sizeof text) text[length++] = *part++;
        text[length] = '\0';
    }
    void addDecimal(std::uint64_t value, int minimumDigits = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count < minimumDigits) digits[count++] = '0';
        char reversed[25];
        for (int i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
        reversed[count] = '\0';
        add(reversed);
    }
    void addSigned(std::int64_t value) {
        if (value < 0) {
            add("-");
            addDecimal(std::uint64_t(-(value + 1)) + 1);
        } else {
            addDecimal(std::uint64_t(value));
        }
    }
    void addHex(std::uintptr_t value) {
        static const char kDigits[] = "0123456789abcdef";
        char digits[2 * sizeof value + 1];
        int count = 0;
        do {
            digits[count++] = kDigits[value & 0xf];
            value >>= 4;
        } while (value != 0);
        char text_[2 * sizeof value + 3] = {'0', 'x'};
        for (int i = 0; i < count; ++i) text_[2 + i] = digits[count - 1 - i];
        text_[2 + count] = '\0';
        add(text_);
    }
};

void writeAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= std::size_t(written);
    }
}
void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }
void writeLine(int fd, const Line& line) { writeAll(fd, line.text, line.length); }

const char* signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV, segmentation fault";
    case SIGBUS: return "SIGBUS, bus error";
    case SIGILL: return "SIGILL, illegal instruction";
    case SIGFPE: return "SIGFPE, arithmetic error";
    case SIGABRT: return "SIGABRT, aborted";
    default: return "fatal signal";
    }
}

// Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar),
// so that the handler needs no time-zone code.
void civilDate(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = std::int64_t(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

struct Stamp {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

Stamp stampNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t seconds = now.tv_sec;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    Stamp stamp{};
    civilDate(days, stamp.year, stamp.month, stamp.day);
    stamp.hour = unsigned(rest / 3600);
    stamp.minute = unsigned(rest % 3600 / 60);
    stamp.second = unsigned(rest % 60);
    return stamp;
}

// A new private report file; -1 when none could be made.
int openReport(const Stamp& stamp, Line& path) {
    path.add(prepared.prefix);
    path.addSigned(stamp.year);
    path.add("-");
    path.addDecimal(stamp.month, 2);
    path.add("-");
    path.addDecimal(stamp.day, 2);
    path.add("-");
    path.addDecimal(stamp.hour, 2);
    path.addDecimal(stamp.minute, 2);
    path.addDecimal(stamp.second, 2);
    path.add("-");
    path.addDecimal(std::uint64_t(getpid()));
    const std::size_t stem = path.length;
    bool madeFolder = false;
    for (int attempt = 1; attempt <= 9; ++attempt) {
        path.length = stem;
        if (attempt > 1) {
            path.add("-");
            path.addDecimal(unsigned(attempt));
        }
        path.add(kReportSuffix);
        const int fd = ::open(path.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            // The umask may have taken bits from 0600; nothing else may read it.
            fchmod(fd, 0600);
            return fd;
        }
        // The folder removed since the start: made again (its parent is the
        // logs folder, which stays).
        if (errno == ENOENT && !madeFolder) {
            madeFolder = true;
            if (mkdir(prepared.folder, 0700) == 0 || errno == EEXIST) {
                --attempt;
                continue;
            }
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

void writeReport(int signal, const siginfo_t* info) {
    const Stamp stamp = stampNow();
    Line path;
    const int fd = openReport(stamp, path);

    Line line;
    if (fd >= 0) {
        writeText(fd, prepared.heading);
        line.add("Signal: ");
        line.addDecimal(unsigned(signal));
        line.add(" (");
        line.add(signalName(signal));
        line.add(")\n");
        if (info) {
            line.add("Code: ");
            line.addSigned(info->si_code);
            line.add("\n");
            // si_code <= 0: sent by a process (kill, raise, abort) rather than
            // raised by the processor.
            if (info->si_code <= 0 && signal != SIGABRT) {
                line.add("Sent by process: ");
                line.addDecimal(std::uint64_t(info->si_pid));
                line.add("\n");
            } else if (signal != SIGABRT) {
                line.add("Fault address: ");
                line.addHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
                line.add("\n");
            }
        }
        writeLine(fd, line);

        line.length = 0;
        line.add("Time: ");
        line.addSigned(stamp.year);
        line.add("-");
        line.addDecimal(stamp.month, 2);
        line.add("-");
        line.addDecimal(stamp.day, 2);
        line.add(" ");
        line.addDecimal(stamp.hour, 2);
        line.add(":");
        line.addDecimal(stamp.minute, 2);
        line.add(":");
        line.addDecimal(stamp.second, 2);
        line.add(" UTC\n");
        writeLine(fd, line);
        writeText(fd, prepared.facts);

        line.length = 0;
        line.add("Process: ");
        line.addDecimal(std::uint64_t(getpid()));
        line.add("\nThread: ");
        line.addDecimal(std::uint64_t(syscall(SYS_gettid)));
        line.add("\n");
        writeLine(fd, line);
        writeText(fd, prepared.tail);

        writeText(fd, "\nBacktrace:\n");
        void* frames[kMaxFrames];
        const int count = backtrace(frames, kMaxFrames);
        backtrace_symbols_fd(frames, count, fd);
        close(fd);
    }

    // Whoever started the program from a terminal reads where it went.
    line.length = 0;
    line.add(prepared.programName);
    line.add(" crashed (");
    line.add(signalName(signal));
    line.add(")");
    if (fd >= 0) {
        line.add("; report written to ");
        line.add(path.text);
    } else {
        line.add("; no report could be written into ");
        line.add(prepared.folder);
    }
    line.add("\n");
    writeLine(STDERR_FILENO, line);
}

void restoreDefault(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    if (handling.exchange(1) != 0) {
        // Another thread is writing its report: give it time to finish (it
        // ends the process), then end the process with this signal.
        for (int i = 0; i < 50; ++i) {
            timespec pause{0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    } else {
        writeReport(signal, info);
    }
    restoreDefault(signal);
    errno = savedErrno;
    // Blocked while the handler runs: delivered with the default action as
    // soon as it returns, in the context that raised the signal.
    raise(signal);
}

}  // namespace

QString defaultFolder() {
    const std::optional<QString> root = SystemPaths::logsRoot();
    if (!root || root->isEmpty()) return QString();
    return *root + QStringLiteral("/Murmela/crash-reports");
}

QString reportPrefix(const QString& programName) { return programName + QLatin1Char('-'); }

bool install(const Settings& settings) {
    if (installed.load()) return false;
    if (settings.folder.isEmpty() || !SystemPaths::makePrivateDirectory(settings.folder)) return false;

    const QByteArray folder = QFile::encodeName(settings.folder);
    const QByteArray name = settings.programName.toUtf8();
    const QByteArray prefix = folder + '/' + QFile::encodeName(reportPrefix(settings.programName));
    const QByteArray facts = "Version: " + settings.version.toUtf8() + "\nBuild: " + settings.build.toUtf8() + '\n';

    char executable[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    QByteArray tail = "Executable: " + (length > 0 ? QByteArray(executable, int(length)) : QByteArray("unknown"));
    utsname system{};
    if (uname(&system) == 0) {
        tail += QByteArray("\nSystem: ") + system.sysname + ' ' + system.release + ' ' + system.version + ' ' +
                system.machine;
    }
    tail += '\n';

    // The report's name (prefix, date, pid, suffix) must fit the handler's line.
    if (prefix.size() + 64 > int(sizeof(Line::text)) || !copyInto(prepared.folder, sizeof prepared.folder, folder) ||
        !copyInto(prepared.prefix, sizeof prepared.prefix, prefix) ||
        !copyInto(prepared.heading, sizeof prepared.heading, name + " crash report\n") ||
        !copyInto(prepared.facts, sizeof prepared.facts, facts) ||
        !copyInto(prepared.tail, sizeof prepared.tail, tail) ||
        !copyInto(prepared.programName, sizeof prepared.programName, name))
        return false;

    // The unwinder loads its library at its first use: never in the handler.
    void* warmUp[4];
    backtrace(warmUp, 4);

    // The handler's own stack, for a main thread whose stack has run out.
    stack_t alternate{};
    alternate.ss_sp = new char[kAlternateStackSize];
    alternate.ss_size = kAlternateStackSize;
    alternate.ss_flags = 0;
    if (sigaltstack(&alternate, nullptr) != 0) {
        delete[] static_cast<char*>(alternate.ss_sp);
        return false;
    }

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fatal signal while a report is written ends the process at once.
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
    for (const int signal : kFatalSignals) sigaction(signal, &action, nullptr);
    installed.store(true);
    return true;
}

}  // namespace CrashHandler
