#pragma once

#include <QDBusConnection>

namespace AccessibilityBus {

// The session bus the process is in now: the one DBUS_SESSION_BUS_ADDRESS
// names at the call, under a connection of its own per address, rather than
// the process's first session-bus connection, which Qt keeps for good even
// where it failed or its bus has gone.
QDBusConnection currentSessionBus();

}  // namespace AccessibilityBus
