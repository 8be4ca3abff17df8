#include "platform/single_instance.h"

#include "core/l10n.h"
#include "platform/paths.h"
#include "platform/system_log.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <QThread>

#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr int kConnectTimeoutMs = 1000;
// The running instance answers at once; a command waits no longer than this.
constexpr int kAnswerTimeoutMs = 5000;
// Nothing we speak is longer than this.
constexpr qint64 kLongestLine = 64;
// How long a launch waits for another launch of the same moment to listen.
constexpr int kStartingInstanceWaitMs = 3000;
constexpr int kStartingInstancePollMs = 25;

struct CommandName {
    InstanceCommand command;
    const char* line;
};
constexpr CommandName kCommandNames[] = {
    {InstanceCommand::reopen, "reopen"},
    {InstanceCommand::toggleRecording, "toggle-recording"},
    {InstanceCommand::startRecording, "start-recording"},
    {InstanceCommand::stopRecording, "stop-recording"},
    {InstanceCommand::cancelRecording, "cancel-recording"},
};

const QByteArray kTaken = "ok";
const QByteArray kRefused = "refused";

// Whether the other end of the connection runs as this user.
bool peerIsThisUser(QLocalSocket* socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == getuid();
}

struct Exchange {
    bool delivered = false;            // connected and the line written
    std::optional<QByteArray> answer;  // the answer line, when one came
};

// Connects, writes the line and reads the answer line.
Exchange exchange(const QString& path, const QByteArray& line) {
    Exchange result;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return result;
    socket.write(line + '\n');
    if (!socket.waitForBytesWritten(kConnectTimeoutMs)) return result;
    result.delivered = true;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kAnswerTimeoutMs)) break;
    }
    if (!socket.canReadLine()) return result;
    result.answer = socket.readLine(kLongestLine * 4).trimmed();
    socket.disconnectFromServer();
    return result;
}

// An instance that takes the line counts, answered or not (one started
// before its program was updated reads "reopen" and says nothing).
bool tellRunningInstance(const QString& path) {
    return exchange(path, instanceCommandLine(InstanceCommand::reopen).toUtf8()).delivered;
}

const SystemLogger& logger() {
    static const SystemLogger log(QStringLiteral("SingleInstance"));
    return log;
}
}  // namespace

qint64 monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<qint64> processStartMonotonicNanoseconds() {
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray line = stat.readAll();
    // The fields after the program's name, which may hold spaces and parentheses.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Field 22 of the line is the start time; the list begins at field 3.
    constexpr qsizetype kStartTime = 22 - 3;
    bool ok = false;
    const qint64 ticks = fields.value(kStartTime).toLongLong(&ok);
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (!ok || perSecond <= 0) return std::nullopt;
    // Counted since boot, suspended time included: moved onto the monotonic clock.
    timespec boot{}, monotonic{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    const qint64 suspended = (qint64(boot.tv_sec) - monotonic.tv_sec) * 1'000'000'000 + (boot.tv_nsec - monotonic.tv_nsec);
    const qint64 started = ticks * (1'000'000'000 / perSecond) - suspended;
    return started > 0 ? std::optional<qint64>(started) : std::nullopt;
}

bool CommandOrder::admit(InstanceCommand command, qint64 issuedAtNs) {
    switch (command) {
        case InstanceCommand::stopRecording:
            if (!lastStopNs_ || issuedAtNs > *lastStopNs_) lastStopNs_ = issuedAtNs;
            return true;
        case InstanceCommand::startRecording:
            return !lastStopNs_ || *lastStopNs_ < issuedAtNs - kStopBeforeStartNs;
        case InstanceCommand::reopen:
        case InstanceCommand::toggleRecording:
        case InstanceCommand::cancelRecording: return true;
    }
    return true;
}

QString instanceCommandLine(InstanceCommand command) {
    for (const CommandName& name : kCommandNames)
        if (name.command == command) return QString::fromLatin1(name.line);
    return {};
}

std::optional<InstanceCommand> instanceCommandFromLine(const QString& line) {
    for (const CommandName& name : kCommandNames)
        if (line == QLatin1String(name.line)) return name.command;
    return std::nullopt;
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}
SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QDir(folder).exists()) folder = SystemPaths::temporaryDirectory();
    return folder + QStringLiteral("/be.corvane.murmela.instance");
}

void SingleInstance::setCommandHandler(CommandHandler handler) { handler_ = std::move(handler); }

SingleInstance::Delivery SingleInstance::send(InstanceCommand command, QString* reason) {
    return send(command, 0, reason);
}

SingleInstance::Delivery SingleInstance::send(InstanceCommand command, qint64 issuedAtNs, QString* reason) {
    if (issuedAtNs <= 0) issuedAtNs = monotonicNanoseconds();
    const QByteArray line = instanceCommandLine(command).toUtf8() + ' ' + QByteArray::number(issuedAtNs);
    Exchange result = exchange(socketPath(), line);
    // An instance started before the program was updated knows the command
    // without its time: it refuses the timed line, and takes the plain one.
    if (result.answer && result.answer->startsWith(kRefused))
        result = exchange(socketPath(), instanceCommandLine(command).toUtf8());
    if (!result.delivered) return Delivery::notRunning;
    if (!result.answer) {
        if (reason) *reason = L10n::string(QStringLiteral("cli.refusal.no_answer"));
        return Delivery::refused;
    }
    if (*result.answer == kTaken) return Delivery::taken;
    if (reason) {
        QByteArray words = *result.answer;
        if (words.startsWith(kRefused)) words = words.mid(kRefused.size()).trimmed();
        *reason = QString::fromUtf8(words);
    }
    return Delivery::refused;
}

bool SingleInstance::becomePrimary() {
    const QString path = socketPath();
    // The usual second launch: an instance listens and takes the line.
    if (tellRunningInstance(path)) return false;
    // Two launches at the same moment: the one that takes the lock becomes
    // the instance (and keeps the lock while it runs); the other waits for it
    // to listen and hands over.
    lock_ = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    lock_->setStaleLockTime(0);
    for (int waited = 0; !lock_->tryLock(0); waited += kStartingInstancePollMs) {
        if (tellRunningInstance(path)) return false;
        if (waited >= kStartingInstanceWaitMs) {
            // Held, and nobody listens: run without hand-over rather than not at all.
            logger().error(QStringLiteral("Another launch holds %1.lock but does not listen").arg(path));
            return true;
        }
        QThread::msleep(kStartingInstancePollMs);
    }
    if (tellRunningInstance(path)) return false;
    QLocalServer::removeServer(path);  // a socket file left by a crash
    server_ = new QLocalServer(this);
    // Made in a private folder and given owner-only bits before it takes its name.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) return true;  // run without hand-over rather than not at all
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) serve(socket);
    });
    return true;
}

void SingleInstance::serve(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // The socket's bits keep other users out; root's connections too, told
    // so in words rather than left without an answer.
    if (!peerIsThisUser(socket)) {
        socket->write(kRefused + ' ' + L10n::string(QStringLiteral("cli.refusal.other_user")).toUtf8() + '\n');
        socket->disconnectFromServer();
        return;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        while (socket->canReadLine()) {
            const QString line = QString::fromUtf8(socket->readLine(kLongestLine + 2).trimmed());
            socket->write(answer(line).toUtf8() + '\n');
        }
        if (socket->bytesAvailable() > kLongestLine) socket->abort();
    });
}

QString SingleInstance::answer(const QString& line) {
    // "<command>" or "<command> <issued at, monotonic nanoseconds>".
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const std::optional<InstanceCommand> command =
        words.size() <= 2 ? instanceCommandFromLine(words.value(0)) : std::nullopt;
    bool timed = words.size() < 2;
    const qint64 issuedAtNs = words.size() == 2 ? words.at(1).toLongLong(&timed) : monotonicNanoseconds();
    if (!command || !timed || issuedAtNs <= 0)
        return QString::fromLatin1(kRefused) + QLatin1Char(' ') + L10n::string(QStringLiteral("cli.refusal.unknown"));
    if (!order_.admit(*command, issuedAtNs)) {
        logger().info(QStringLiteral("%1 dropped: a stop issued after it, or just before it, came first")
                          .arg(words.value(0)));
        return QString::fromLatin1(kTaken);
    }
    if (*command == InstanceCommand::reopen) {
        emit reopenRequested();
        return QString::fromLatin1(kTaken);
    }
    const QString refusal = handler_ ? handler_(*command) : L10n::string(QStringLiteral("cli.refusal.starting"));
    if (refusal.isEmpty()) return QString::fromLatin1(kTaken);
    return QString::fromLatin1(kRefused) + QLatin1Char(' ') +
           QString(refusal).replace(QLatin1Char('\n'), QLatin1Char(' '));
}
