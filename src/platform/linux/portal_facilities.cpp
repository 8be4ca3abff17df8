/*
 * Asks the desktop portal which of its interfaces it serves, and the session bus whether a
 * notification service exists. The portal check opens a connection of its own, reads the version
 * of three interfaces one after the other and closes the connection again. An interface counts as
 * present when its version is above 0, while a separate flag records whether the portal answered
 * at all. The notification check uses Qt's shared session connection and asks only the bus itself.
 * Both block the calling thread.
 */
#include "platform/desktop_portal_facilities.h"

#include "platform/desktop_notifications.h"

#include "platform/linux/portal_request_p.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusMessage>
#include <QDBusVariant>

namespace {

// The interface's "version", or 0 where the portal does not serve it.
uint interfaceVersion(QDBusConnection& bus, const QString& interface, bool* answered) {
    QDBusMessage get = QDBusMessage::createMethodCall(portal::kService, portal::kPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << QStringLiteral("version");
    // Blocks for at most one second, so three silent queries hold current() for about three.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        // An unknown interface is an answer too; a missing service is not.
        const QString error = reply.errorName();
        if (reply.type() == QDBusMessage::ErrorMessage &&
            error != QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") &&
            error != QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") &&
            error != QLatin1String("org.freedesktop.DBus.Error.NoReply"))
            *answered = true;
        // The flag is only ever raised, so one flag can serve several queries in a row and keep an
        // earlier answer.
        return 0;
    }
    *answered = true;
    // Properties.Get wraps the value in a variant; one that is no number gives 0, as if not
    // served.
    return reply.arguments().front().value<QDBusVariant>().variant().toUInt();
}

}  // namespace

DesktopPortalFacilities DesktopPortalFacilities::current() {
    DesktopPortalFacilities facilities;
    const QString name = QStringLiteral("murmela-portal-facilities-") + portal::newToken();
    QDBusConnection bus = portal::connectSessionBus(name, std::nullopt);
    // Closes the named connection on each return, the early one included. It is destroyed before
    // bus, whose handle is then released too.
    struct Disconnect {
        QString name;
        ~Disconnect() { QDBusConnection::disconnectFromBus(name); }
    } disconnect{name};
    if (!bus.isConnected()) return facilities;
    bool answered = false;
    facilities.remoteDesktop =
        interfaceVersion(bus, QStringLiteral("org.freedesktop.portal.RemoteDesktop"), &answered) > 0;
    facilities.globalShortcuts =
        interfaceVersion(bus, QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), &answered) > 0;
    facilities.clipboard = interfaceVersion(bus, QStringLiteral("org.freedesktop.portal.Clipboard"), &answered) > 0;
    facilities.reachable = answered || facilities.remoteDesktop || facilities.globalShortcuts;
    return facilities;
}

bool DesktopNotifications::serviceAvailable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    if (!names) return false;
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    // A service that is not running still counts when the bus can start it on demand.
    if (names->isServiceRegistered(service).value()) return true;
    const QDBusReply<QStringList> activatable = names->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(service);
}
