#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// What a later launch asks of the running instance: open the settings again,
// or a dictation command of the command line (murmela --start-recording ...).
enum class InstanceCommand {
    reopen,
    toggleRecording,
    startRecording,
    stopRecording,
    cancelRecording,
};

// The command's line on the socket ("reopen", "toggle-recording",
// "start-recording", "stop-recording", "cancel-recording"), and back: none for
// any other line.
QString instanceCommandLine(InstanceCommand command);
std::optional<InstanceCommand> instanceCommandFromLine(const QString& line);

// One running Murmela per user session. The first instance listens on a
// private local socket (in $XDG_RUNTIME_DIR, or the private temporary folder;
// the socket is readable and writable by this user only, and a connection of
// another user is dropped); a later launch that finds it hands its request
// over and exits.
//
// The hand-over is a line protocol: the later launch writes one command line,
// the running one answers "ok" or "refused <the reason, in words>". "reopen"
// is reported by reopenRequested(); the dictation commands go to the command
// handler, and any other line is refused.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Runs a dictation command; returns empty when it was taken, else the
    // reason it was refused, in the user's words.
    using CommandHandler = std::function<QString(InstanceCommand command)>;

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString socketPath();

    // Hands over to a running instance when there is one (returns false: this
    // process should exit), otherwise starts listening (returns true).
    bool becomePrimary();

    // Where the dictation commands go; without a handler they are refused as
    // not ready yet.
    void setCommandHandler(CommandHandler handler);

    // What became of a command sent to the running instance.
    enum class Delivery {
        taken,       // the running instance answered "ok"
        refused,     // it answered with a refusal (see `reason`)
        notRunning,  // no instance listens, or it did not answer
    };
    // Sends one command to the running instance and waits (a few seconds at
    // most) for its answer; never starts listening. `reason` receives a
    // refusal's words.
    static Delivery send(InstanceCommand command, QString* reason = nullptr);

signals:
    void reopenRequested();

private:
    void serve(QLocalSocket* socket);
    QString answer(const QString& line);

    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    CommandHandler handler_;
};
