// A program that installs the crash handler over its reports folder
// ($XDG_STATE_HOME/Murmela/crash-reports) and then dies the way it is told:
//
//   crash_target <null-write|abort|stack-overflow|raise-bus> <version> <build>
//
// Exit status 2 for wrong arguments, 3 when the handler could not be
// installed; otherwise it never returns normally.

#include "platform/crash_handler.h"

#include <QString>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The address is read at run time, so that the compiler cannot see the
// write is to null and replace it by a trap of its own.
volatile std::uintptr_t nullAddress = 0;
// Never reached; read at run time, it keeps the recursion from looking endless.
volatile int deepest = -1;

[[gnu::noinline]] void writeThroughNull() { *reinterpret_cast<volatile int*>(nullAddress) = 42; }

// Each call keeps a page of its own on the stack and adds after the call
// returns, so it can be neither inlined nor turned into a loop.
[[gnu::noinline]] int recurseForever(int depth) {
    volatile char page[4096];
    page[0] = char(depth);
    page[sizeof page - 1] = char(depth);
    if (depth == deepest) return 0;
    return recurseForever(depth + 1) + page[0] + page[sizeof page - 1];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <null-write|abort|stack-overflow|raise-bus> <version> <build>\n", argv[0]);
        return 2;
    }
    CrashHandler::Settings settings;
    settings.folder = CrashHandler::defaultFolder();
    settings.programName = QStringLiteral("Murmela");
    settings.version = QString::fromUtf8(argv[2]);
    settings.build = QString::fromUtf8(argv[3]);
    if (!CrashHandler::install(settings)) {
        std::fprintf(stderr, "the crash handler could not be installed into %s\n", qPrintable(settings.folder));
        return 3;
    }
    const char* how = argv[1];
    if (std::strcmp(how, "null-write") == 0)
        writeThroughNull();
    else if (std::strcmp(how, "abort") == 0)
        std::abort();
    else if (std::strcmp(how, "stack-overflow") == 0)
        return recurseForever(0);
    else if (std::strcmp(how, "raise-bus") == 0)
        std::raise(SIGBUS);
    else
        return 2;
    std::fprintf(stderr, "still alive after %s\n", how);
    return 4;
}
