#pragma once

// Whether the session shows the program's notifications: a notification
// service (org.freedesktop.Notifications) runs on the session bus, or the bus
// can start one. A bare compositor (a default sway) has none: a notice sent
// there is never seen, so it goes to the program's own window instead.
// Blocks for a round trip to the bus at most; false without a session bus.
namespace DesktopNotifications {
bool serviceAvailable();
}
