// The state of the accessibility bus, read from its launcher on the session
// bus, and the command that switches it on.

#include "platform/privacy_settings.h"

#include "platform/linux/a11y_bus_p.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QObject>
#include <QStandardPaths>
#include <QVariantMap>

namespace AccessibilityBus {

namespace {

bool runningGnome() {
    const QList<QByteArray> desktops = qgetenv("XDG_CURRENT_DESKTOP").split(':');
    for (const QByteArray& desktop : desktops) {
        const QByteArray name = desktop.trimmed();
        if (name.compare("GNOME", Qt::CaseInsensitive) == 0 || name.compare("Unity", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

}  // namespace

QDBusConnection currentSessionBus() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) return QDBusConnection::sessionBus();
    const QString name = QStringLiteral("murmela-a11y ") + address;
    QDBusConnection bus = QDBusConnection::connectToBus(address, name);
    if (!bus.isConnected()) {
        // A bus that went away (or was not up yet) is tried afresh next time.
        QDBusConnection::disconnectFromBus(name);
    }
    return bus;
}

void requestStatus(QObject* receiver, std::function<void(Status)> done, std::chrono::milliseconds timeout) {
    if (!receiver || !done) return;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("GetAll"));
    call << QStringLiteral("org.a11y.Status");
    // The bus launcher is started on demand where the desktop has not
    // started it yet: it reads the stored switch, so its answer is the one
    // toolkits will get.
    QDBusConnection bus = currentSessionBus();
    if (!bus.isConnected()) {
        // No session bus at all: a call would never finish, so the answer is
        // given here, later as any other.
        QMetaObject::invokeMethod(receiver, [done = std::move(done)] { done(Status{}); }, Qt::QueuedConnection);
        return;
    }
    const QDBusPendingCall pending = bus.asyncCall(call, int(timeout.count()));
    auto* watcher = new QDBusPendingCallWatcher(pending, receiver);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         const QDBusPendingReply<QVariantMap> reply = *finished;
                         Status status;
                         if (!reply.isError()) {
                             const QVariantMap properties = reply.value();
                             status.reachable = true;
                             status.enabled = properties.value(QStringLiteral("IsEnabled")).toBool();
                             status.screenReaderEnabled = properties.value(QStringLiteral("ScreenReaderEnabled")).toBool();
                         }
                         done(status);
                     });
}

QString switchOnCommand() {
    if (runningGnome() && !QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty())
        return QStringLiteral("gsettings set org.gnome.desktop.interface toolkit-accessibility true");
    if (!QStandardPaths::findExecutable(QStringLiteral("busctl")).isEmpty())
        return QStringLiteral("busctl --user set-property org.a11y.Bus /org/a11y/bus org.a11y.Status IsEnabled b true");
    return QStringLiteral(
        "dbus-send --session --type=method_call --dest=org.a11y.Bus /org/a11y/bus "
        "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true");
}

}  // namespace AccessibilityBus
