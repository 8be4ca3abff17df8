#pragma once

#include "platform/single_instance.h"

#include <QString>
#include <QStringList>

#include <optional>

// The program's own command-line options: the dictation commands a key
// binding of the desktop sends to the running Murmela (murmela
// --start-recording ...), and --help. They run without any window and
// without a display: main() looks at them before the application starts.
// Anything else on the command line but Qt's own options (-platform xcb ...)
// is refused, before anything else happens: a misspelt binding must not open
// the settings or start the program.
namespace CommandLine {

struct Request {
    enum class Kind {
        start,    // no option of ours: the program starts (Qt's own options pass)
        help,     // --help, -h
        command,  // a dictation command for the running instance
        unknown,  // any other argument: refused with the help line
    };
    Kind kind = Kind::start;
    std::optional<InstanceCommand> command;
    QString option;  // the option as written
    // When the command was issued: CLOCK_MONOTONIC nanoseconds, read as the
    // process started (main() sets it; 0 means at once).
    qint64 issuedAtNs = 0;
};

// The arguments without the program's name in front.
Request parse(const QStringList& arguments);

// The text of --help, in the user's language.
QString helpText();

// Carries out a request that needs no window (help, command, unknown):
// prints what the user should read (the help on standard output, a refusal
// or a missing instance on standard error) and returns the exit status: 0
// when the running instance took the command or for the help, 1 when no
// instance runs, 2 for a refused or unknown command.
int run(const Request& request);

// Whether a window can be shown: an X11 or a Wayland display is named, or
// the Qt platform asked for (QT_QPA_PLATFORM, -platform) needs none. When
// not, main() prints displayMissingText() and exits with status 1.
bool hasDisplay(const QStringList& arguments);
QString displayMissingText();

}  // namespace CommandLine
