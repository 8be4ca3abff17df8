#include "shell/command_line.h"

#include "core/l10n.h"

#include <cstdio>

namespace CommandLine {

namespace {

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

void print(FILE* stream, const QString& text) {
    const QByteArray bytes = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

Request parse(const QStringList& arguments) {
    Request request;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            request.kind = Request::Kind::help;
            request.option = argument;
            return request;
        }
        for (const Option& option : kOptions) {
            if (argument == QLatin1String(option.text)) {
                request.kind = Request::Kind::command;
                request.command = option.command;
                request.option = argument;
                return request;
            }
        }
        // A misspelt dictation command must not start a second program.
        if (argument.startsWith(QLatin1String("--")) && argument.endsWith(QLatin1String("-recording"))) {
            request.kind = Request::Kind::unknown;
            request.option = argument;
            return request;
        }
    }
    return request;
}

QString helpText() { return L10n::string(QStringLiteral("cli.help")); }

int run(const Request& request) {
    switch (request.kind) {
        case Request::Kind::start: return 0;
        case Request::Kind::help: print(stdout, helpText()); return 0;
        case Request::Kind::unknown:
            print(stderr, L10n::string(QStringLiteral("cli.unknown_option %@"), {request.option}));
            return 2;
        case Request::Kind::command: break;
    }
    QString reason;
    switch (SingleInstance::send(*request.command, &reason)) {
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

}  // namespace CommandLine
