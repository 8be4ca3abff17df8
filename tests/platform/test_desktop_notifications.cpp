// Whether the session shows notifications, on a private session bus of the
// test's own: none until a program owns the notification service's name.

#include "platform/desktop_notifications.h"
#include "support/servers.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

TEST(DesktopNotifications, TheSessionShowsThemOnlyWhileANotificationServiceIsOnTheBus) {
    DBusSessionFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    // A bare compositor's session: nobody shows notifications.
    EXPECT_FALSE(DesktopNotifications::serviceAvailable());
    // A notification daemon comes up (another program on the bus).
    QDBusConnection daemon = QDBusConnection::connectToBus(bus.address(), QStringLiteral("notification-daemon"));
    ASSERT_TRUE(daemon.isConnected());
    ASSERT_TRUE(daemon.registerService(QStringLiteral("org.freedesktop.Notifications")));
    EXPECT_TRUE(DesktopNotifications::serviceAvailable());
    daemon.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-daemon"));
}
