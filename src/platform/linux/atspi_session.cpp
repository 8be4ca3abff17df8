/*
 * Brings libatspi up on demand and wraps its calls so that callers get plain values instead of
 * GErrors. begin() goes through ensureAtspi(), which takes the bus address from the environment or
 * asks the session bus, tries it with a plain D-Bus registration and only then initialises
 * libatspi; success is remembered, failure is not. Readers then start at applications(), walk down
 * with children() and question elements with role(), hasState() and processId(). A failed query
 * yields false, 0, an invalid role or an empty list, which callers cannot tell from a real answer.
 */
#include "platform/linux/atspi_session_p.h"

#include <QByteArray>

#include <dbus/dbus.h>

#include <algorithm>

namespace atspi_session {

namespace {

// Touched only on the queue.
bool atspiReady = false;
// Null until ensureAtspi() succeeds. begin() must not iterate it earlier, because GLib takes a
// null context to mean the default one.
GMainContext* atspiContext = nullptr;

// Registers on the bus rather than just connecting, which shows that the bus daemon answers and
// not merely that a socket exists. The connection is private so that it can be closed here without
// touching one shared within the process.
bool busReachable(const char* address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address, &error);
    bool ok = false;
    if (connection) {
        ok = dbus_bus_register(connection, &error);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    dbus_error_free(&error);
    return ok;
}

// The accessibility bus's address from the session bus (org.a11y.Bus), empty when unavailable.
QByteArray accessibilityBusAddress(const char* sessionAddress, int timeoutMs) {
    DBusError error;
    dbus_error_init(&error);
    QByteArray result;
    DBusConnection* session = dbus_connection_open_private(sessionAddress, &error);
    // A client has to register with a bus before it may call methods over it.
    if (session && dbus_bus_register(session, &error)) {
        DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
        DBusMessage* reply = call ? dbus_connection_send_with_reply_and_block(session, call, timeoutMs, &error) : nullptr;
        const char* address = nullptr;
        // `address` points into the reply's own memory, so it is copied into `result` before the
        // reply is released.
        if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address)
            result = address;
        if (reply) dbus_message_unref(reply);
        if (call) dbus_message_unref(call);
    }
    if (session) {
        dbus_connection_close(session);
        dbus_connection_unref(session);
    }
    dbus_error_free(&error);
    return result;
}

// The address query is given at least a second: a timeout of 250 ms becomes 1000, one of 3000
// stays.
bool ensureAtspi(int timeoutMs) {
    if (atspiReady) return true;
    // Never let a D-Bus client autolaunch a session bus of its own for the display.
    QByteArray busAddress = qgetenv("AT_SPI_BUS_ADDRESS");
    if (busAddress.isEmpty()) {
        const QByteArray session = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        if (session.isEmpty()) return false;
        // Starting the bus launcher on demand may take a moment the first time.
        busAddress = accessibilityBusAddress(session.constData(), std::max(timeoutMs, 1000));
    }
    if (busAddress.isEmpty() || !busReachable(busAddress.constData())) return false;
    // A return of 0 means initialised now and 1 means already initialised, so both go on.
    if (atspi_init() > 1) return false;  // cannot happen after the check above, short of a race with the bus
    atspiContext = g_main_context_new();
    atspi_set_main_context(atspiContext);
    atspiReady = true;
    return true;
}

}  // namespace

SerialQueue& atspiQueue() {
    static SerialQueue queue(QStringLiteral("com.talvo.app.accessibility"));
    return queue;
}

bool begin(int timeoutMs) {
    if (!ensureAtspi(timeoutMs)) return false;
    // FALSE keeps each iteration from blocking; the loop ends as soon as nothing is pending.
    while (g_main_context_iteration(atspiContext, FALSE)) {
    }
    // Set on every call, because the timeouts are process-wide and each caller may bring its own.
    atspi_set_timeout(timeoutMs, timeoutMs);
    return true;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (!states) return false;
    const bool result = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return result;
}

// An element that fails to answer matches none of the roles visit() tests for, so it is treated as
// a plain container.
AtspiRole role(AtspiAccessible* accessible) {
    GError* error = nullptr;
    const AtspiRole result = atspi_accessible_get_role(accessible, &error);
    if (error) {
        g_error_free(error);
        return ATSPI_ROLE_INVALID;
    }
    return result;
}

std::vector<AtspiAccessible*> children(AtspiAccessible* accessible) {
    std::vector<AtspiAccessible*> result;
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(accessible, &error);
    if (error) {
        g_error_free(error);
        return result;
    }
    // A child that cannot be read is skipped, so a position in the result need not be the child's
    // index on the bus.
    for (int i = 0; i < count && i < 4096; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, &error);
        if (error) {
            g_error_free(error);
            // Cleared because the same variable is passed to the next call.
            error = nullptr;
            continue;
        }
        if (child) result.push_back(child);
    }
    return result;
}

void unrefAll(std::vector<AtspiAccessible*>& list) {
    for (AtspiAccessible* a : list) g_object_unref(a);
    list.clear();
}

std::vector<AtspiAccessible*> applications() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return {};
    std::vector<AtspiAccessible*> result = children(desktop);
    // The children hold references of their own and outlive the desktop object.
    g_object_unref(desktop);
    return result;
}

qint64 processId(AtspiAccessible* application) {
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(application, &error);
    if (error) {
        g_error_free(error);
        return 0;
    }
    return qint64(pid);
}

}  // namespace atspi_session
