#include "platform/single_instance.h"

#include "core/l10n.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
constexpr int kConnectTimeoutMs = 1000;
// The running instance answers at once; a command waits no longer than this.
constexpr int kAnswerTimeoutMs = 5000;
// Nothing we speak is longer than this.
constexpr qint64 kLongestLine = 64;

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
}  // namespace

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
    const Exchange result = exchange(socketPath(), instanceCommandLine(command).toUtf8());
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
    // Two launches at the same moment: the lock makes one wait for the other.
    lock_ = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(3000)) {
        // Someone holds it for long: assume a running instance and try to reach it.
        return !tellRunningInstance(path);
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
    // The socket's bits keep other users out; root's connections too.
    if (!peerIsThisUser(socket)) {
        socket->abort();
        socket->deleteLater();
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
    const std::optional<InstanceCommand> command = instanceCommandFromLine(line);
    if (!command)
        return QString::fromLatin1(kRefused) + QLatin1Char(' ') + L10n::string(QStringLiteral("cli.refusal.unknown"));
    if (*command == InstanceCommand::reopen) {
        emit reopenRequested();
        return QString::fromLatin1(kTaken);
    }
    const QString refusal = handler_ ? handler_(*command) : L10n::string(QStringLiteral("cli.refusal.starting"));
    if (refusal.isEmpty()) return QString::fromLatin1(kTaken);
    return QString::fromLatin1(kRefused) + QLatin1Char(' ') +
           QString(refusal).replace(QLatin1Char('\n'), QLatin1Char(' '));
}
