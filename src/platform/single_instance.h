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

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine,
// so that the instance can order commands by when they were issued.
qint64 monotonicNanoseconds();
// When this process was started (forked by the key binding's program), on
// the same clock: the kernel's record of it, 10 ms steps, in the order the
// processes were made; none when it cannot be read. Unlike a reading of the
// clock in main(), it does not depend on how quickly the process got going.
std::optional<qint64> processStartMonotonicNanoseconds();

// Settles a start and a stop that reach the instance out of order. A key
// binding runs one process per command (the press runs --start-recording,
// the release --stop-recording a few milliseconds later), and either may
// reach the instance first; each carries the time it was issued. A start is
// dropped when a stop issued after it, or less than kStopBeforeStartNs before
// it (the two processes of one tap may read the clock in either order), has
// already arrived: a tap never leaves the microphone open. Stops always pass
// (one that meets no recording does nothing).
class CommandOrder {
public:
    static constexpr qint64 kStopBeforeStartNs = 50'000'000;

    // Whether the command is to run.
    bool admit(InstanceCommand command, qint64 issuedAtNs);

private:
    std::optional<qint64> lastStopNs_;
};

// One running Murmela per user session. The first instance listens on a
// private local socket (in $XDG_RUNTIME_DIR, or the private temporary folder;
// the socket is readable and writable by this user only, and a connection of
// another user is dropped); a later launch that finds it hands its request
// over and exits.
//
// The hand-over is a line protocol: the later launch writes one command line
// (the command, then the time it was issued, monotonicNanoseconds(): a line
// without it counts as issued when it arrives), the running one answers "ok"
// or "refused <the reason, in words>". "reopen" is reported by
// reopenRequested(); the dictation commands pass a CommandOrder and go to the
// command handler, and any other line is refused. A connection of another
// user is told it was refused, and nothing else.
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
    // process should exit; at once when the instance answers), otherwise
    // starts listening (returns true). A launch at the same moment as another
    // waits for the other to listen, a few seconds at most.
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
    // The same, issued at `issuedAtNs` (monotonicNanoseconds(); 0: now).
    static Delivery send(InstanceCommand command, qint64 issuedAtNs, QString* reason);

signals:
    void reopenRequested();

private:
    void serve(QLocalSocket* socket);
    QString answer(const QString& line);

    CommandOrder order_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    CommandHandler handler_;
};
