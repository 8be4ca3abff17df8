#include "platform/single_instance.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

namespace {
constexpr int kConnectTimeoutMs = 1000;

bool tellRunningInstance(const QString& path) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
    socket.write("reopen\n");
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    return true;
}
}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}
SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QDir(folder).exists()) folder = SystemPaths::temporaryDirectory();
    return folder + QStringLiteral("/be.corvane.murmela.instance");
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
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) return true;  // run without hand-over rather than not at all
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                while (socket->canReadLine()) {
                    if (socket->readLine().trimmed() == "reopen") emit reopenRequested();
                }
                if (socket->bytesAvailable() > 64) socket->abort();  // nothing we speak is that long
            });
        }
    });
    return true;
}
