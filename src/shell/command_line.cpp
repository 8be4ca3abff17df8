/*
 * Turns the program's arguments into one Request and carries it out. parse() sorts them into help,
 * a recording command, options left to Qt, and errors. run() prints text or sends the command to
 * the running instance, and returns the exit code: 0 for success, 1 when no instance is running, 2
 * for a refused command or bad argument. hasDisplay() reads the same option spelling to tell
 * whether a graphical start is possible.
 */
#include "shell/command_line.h"

#include "core/l10n.h"

#include <cstdio>

namespace CommandLine {

namespace {

// parse() compares the whole text, so "-stop-recording" or "--stop-recording=1" is not a command
// and ends up as unknown.
struct Option {
    const char* text;
    InstanceCommand command;
};
constexpr Option kOptions[] = {
    {"--toggle-recording", InstanceCommand::toggleRecording},
    {"--start-recording", InstanceCommand::startRecording},
    {"--stop-recording", InstanceCommand::stopRecording},
    {"--cancel-recording", InstanceCommand::cancelRecording},
};

// Qt's own options (QGuiApplication, QApplication and the xcb platform),
// written with one dash or two, a value after them or after "=".
constexpr const char* kQtOptionsWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger", "qwindowgeometry",
    "geometry", "qwindowicon", "icon", "qwindowtitle", "title", "display", "name", "style",
    "stylesheet", "session", "visual",
};
// These take no value: parse() accepts "-sync" but refuses "-sync=1".
constexpr const char* kQtFlags[] = {"reverse", "nograb", "dograb", "sync", "widgetcount", "testability"};

// The name of a dashed option without its dashes and "=value"; empty for
// anything else.
QString dashedName(const QString& argument) {
    // For example, "--platform=xcb" loses two characters and is cut at the equals sign, giving
    // "platform"; a lone "-" gives an empty name.
    if (!argument.startsWith(QLatin1Char('-')) || argument.size() < 2) return {};
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    return equals < 0 ? name : name.left(equals);
}

bool isQtOptionWithValue(const QString& name) {
    for (const char* option : kQtOptionsWithValue)
        if (name == QLatin1String(option)) return true;
    return false;
}

bool isQtFlag(const QString& name) {
    for (const char* flag : kQtFlags)
        if (name == QLatin1String(flag)) return true;
    return false;
}

void print(FILE* stream, const QString& text) {
    // Converted to the locale's encoding, which the terminal is expected to use, and flushed so
    // the text is out before the program exits.
    const QByteArray bytes = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// The first line of the help: how the program is called.
QString helpLine() { return helpText().section(QLatin1Char('\n'), 0, 0); }

}  // namespace

// The list must not contain the program's own path, since a word without dashes is refused.
// Arguments are judged from left to right and the first decisive one wins: "--help --bogus" gives
// help, "--bogus --help" an error.
Request parse(const QStringList& arguments) {
    Request request;
    std::optional<Request> command;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            request.kind = Request::Kind::help;
            request.option = argument;
            return request;
        }
        bool ours = false;
        for (const Option& option : kOptions) {
            if (argument != QLatin1String(option.text)) continue;
            ours = true;
            // Repeating the same command is harmless and the first is kept. "--start-recording
            // --stop-recording" is refused, naming the second.
            if (!command) {
                command = Request{Request::Kind::command, option.command, argument};
            } else if (command->command != option.command) {
                // Two different commands at once: which one was meant is unknown.
                request.kind = Request::Kind::unknown;
                request.option = argument;
                return request;
            }
        }
        if (ours) continue;
        const QString name = dashedName(argument);
        if (isQtFlag(name) && !argument.contains(QLatin1Char('='))) continue;
        if (isQtOptionWithValue(name)) {
            if (argument.contains(QLatin1Char('='))) continue;
            // The next argument is skipped unread, so in "-title --help" the second word is the
            // title and no help is printed. An option at the end with its value missing falls
            // through to the error.
            if (i + 1 < arguments.size()) {
                ++i;  // its value
                continue;
            }
        }
        // A misspelt command, a word without dashes, an option of nobody's:
        // neither the program starts nor the running one hears of it.
        request.kind = Request::Kind::unknown;
        request.option = argument;
        return request;
    }
    // A command is returned only after the whole list has passed, so a later mistake keeps it from
    // being sent.
    return command ? *command : request;
}

QString helpText() { return L10n::string(QStringLiteral("cli.help")); }

int run(const Request& request) {
    switch (request.kind) {
        case Request::Kind::start: return 0;
        case Request::Kind::help: print(stdout, helpText()); return 0;
        case Request::Kind::unknown:
            print(stderr, L10n::string(QStringLiteral("cli.unknown_option %@"), {request.option}));
            print(stderr, helpLine());
            return 2;
        case Request::Kind::command: break;
    }
    QString reason;
    // Only the command kind gets here, and parse() fills in the command for that kind, so the
    // optional has a value.
    switch (SingleInstance::send(*request.command, request.issuedAtNs, &reason)) {
        case SingleInstance::Delivery::taken: return 0;
        case SingleInstance::Delivery::refused:
            print(stderr, L10n::string(QStringLiteral("cli.refused %@"), {reason}));
            return 2;
        case SingleInstance::Delivery::notRunning:
            print(stderr, L10n::string(QStringLiteral("cli.not_running")));
            return 1;
    }
    return 1;
}

bool hasDisplay(const QStringList& arguments) {
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return true;
    // The environment gives the starting value and the command line overrides it. The loop does
    // not stop at a match, so the last platform option wins.
    QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (dashedName(arguments.at(i)) != QLatin1String("platform")) continue;
        const qsizetype equals = arguments.at(i).indexOf(QLatin1Char('='));
        if (equals >= 0) platform = arguments.at(i).mid(equals + 1);
        else if (i + 1 < arguments.size()) platform = arguments.at(i + 1);
    }
    // "xcb", "wayland", "wayland-egl", a list "wayland;xcb": each needs a
    // display; "offscreen", "minimal", "vnc", "eglfs" ... need none.
    platform = platform.section(QLatin1Char(':'), 0, 0).trimmed();
    // With no display variable and no platform named, there is nothing to draw on.
    if (platform.isEmpty()) return false;
    // One entry that needs no display is enough: "xcb;offscreen" gives true, "wayland;xcb" false.
    for (const QString& one : platform.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = one.trimmed();
        if (!name.startsWith(QLatin1String("xcb")) && !name.startsWith(QLatin1String("wayland"))) return true;
    }
    return false;
}

QString displayMissingText() { return L10n::string(QStringLiteral("cli.no_display")); }

}  // namespace CommandLine
