/*
 * Sends each line to the installed sink, or to standard output when there is none, and asks a
 * switch before letting private and trace lines through. One mutex guards both callbacks, which
 * are copied under it and called after its release, so a callback can itself call setSink() or
 * setDebugSwitch() without deadlock.
 */
#include "core/console.h"

#include <cstdio>
#include <mutex>

namespace Console {
namespace {
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
Sink& currentSink() {
    static Sink s;
    return s;
}
Switch& currentSwitch() {
    static Switch s;
    return s;
}
}  // namespace

void printLine(const QString& line) {
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        sink = currentSink();
    }
    if (sink) {
        sink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, since a redirected standard output would otherwise hold lines back in its
    // buffer.
    std::fflush(stdout);
}

bool debugLinesEnabled() {
    Switch debugSwitch;
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        debugSwitch = currentSwitch();
    }
    // Asked outside the lock: the switch may read settings that print.
    return debugSwitch && debugSwitch();
}

void printPrivateLine(const QString& line) {
    if (debugLinesEnabled()) printLine(line);
}

void printTraceLine(const QString& line) {
    if (debugLinesEnabled()) printLine(line);
}

Sink setSink(Sink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    // Another thread that already copied the old sink may still call it after this returns.
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

Switch setDebugSwitch(Switch debugSwitch) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    Switch previous = std::move(currentSwitch());
    currentSwitch() = std::move(debugSwitch);
    return previous;
}

}  // namespace Console
