// Revealing files through the freedesktop file-manager interface on the
// session bus, with the desktop's folder handler as the fallback. Runs on
// the caller's (worker) thread over a private bus connection of its own.

#include "platform/file_manager.h"

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace FileManager {

namespace {

QString nextConnectionName() {
    static QAtomicInteger<int> counter;
    return QStringLiteral("murmela-file-manager-%1").arg(counter.fetchAndAddRelaxed(1));
}

bool showItems(const QStringList& paths, const RevealOptions& options) {
    const QString name = nextConnectionName();
    bool shown = false;
    {
        QDBusConnection bus = options.busAddress ? QDBusConnection::connectToBus(*options.busAddress, name)
                                                 : QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        if (bus.isConnected()) {
            QStringList uris;
            for (const QString& path : paths)
                uris << QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
            // A file manager that is not running is not started for this.
            call.setAutoStartService(false);
            call << uris << QString();
            const QDBusMessage reply = bus.call(call, QDBus::Block, options.callTimeoutMs);
            shown = reply.type() == QDBusMessage::ReplyMessage;
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return shown;
}

bool openFolder(const QString& path, const RevealOptions& options) {
    const QFileInfo item(path);
    const QString folder = item.isDir() ? item.absoluteFilePath() : item.absolutePath();
    // The handler runs on its own; it is not waited for.
    return QProcess::startDetached(options.folderOpener, {folder});
}

}  // namespace

RevealOutcome revealItems(const QStringList& paths, const RevealOptions& options) {
    if (paths.isEmpty()) return RevealOutcome::failed;
    if (showItems(paths, options)) return RevealOutcome::shownSelected;
    if (openFolder(paths.constFirst(), options)) return RevealOutcome::openedFolder;
    return RevealOutcome::failed;
}

}  // namespace FileManager
