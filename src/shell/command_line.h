#pragma once

#include "platform/single_instance.h"

#include <QString>
#include <QStringList>

#include <optional>

// The program's own command-line options: the dictation commands a key
// binding of the desktop sends to the running Murmela (murmela
// --start-recording ...), and --help. They run without any window and
// without a display: main() looks at them before the application starts.
namespace CommandLine {

struct Request {
    enum class Kind {
        start,    // no option of ours: the program starts (Qt's own options pass)
        help,     // --help, -h
        command,  // a dictation command for the running instance
        unknown,  // an option of the form --...-recording that we do not know
    };
    Kind kind = Kind::start;
    std::optional<InstanceCommand> command;
    QString option;  // the option as written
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

}  // namespace CommandLine
