// The accessibility interface through AT-SPI2 (libatspi).
//
// libatspi keeps process-wide state and is not thread-safe, and it would
// attach its bus connection to the default GLib context, which Qt's main
// thread dispatches. So every libatspi call runs on one serial worker, and
// libatspi is given a private GLib context that only this worker iterates.
//
// libatspi ends the process (g_error) when it is used after it failed to reach
// the accessibility bus. It is therefore initialised only once the bus has
// been found reachable with plain D-Bus calls; until then every read is none,
// and a later read tries again.

#include "platform/accessibility.h"

#include "core/serial_queue.h"
#include "platform/workspace.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <vector>

namespace {

SerialQueue& atspiQueue() {
    static SerialQueue queue(QStringLiteral("com.talvo.app.accessibility"));
    return queue;
}

// Touched only on the queue.
bool atspiReady = false;
GMainContext* atspiContext = nullptr;

bool busReachable(const char* address, int timeoutMs) {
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
    (void)timeoutMs;
    return ok;
}

// The accessibility bus's address from the session bus (org.a11y.Bus), empty when unavailable.
QByteArray accessibilityBusAddress(const char* sessionAddress, int timeoutMs) {
    DBusError error;
    dbus_error_init(&error);
    QByteArray result;
    DBusConnection* session = dbus_connection_open_private(sessionAddress, &error);
    if (session && dbus_bus_register(session, &error)) {
        DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
        DBusMessage* reply = call ? dbus_connection_send_with_reply_and_block(session, call, timeoutMs, &error) : nullptr;
        const char* address = nullptr;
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
    if (busAddress.isEmpty() || !busReachable(busAddress.constData(), timeoutMs)) return false;
    if (atspi_init() > 1) return false;  // cannot happen after the check above, short of a race with the bus
    atspiContext = g_main_context_new();
    atspi_set_main_context(atspiContext);
    atspiReady = true;
    return true;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (!states) return false;
    const bool result = atspi_state_set_contains(states, state);
    g_object_unref(states);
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
    for (int i = 0; i < count && i < 4096; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, &error);
        if (error) {
            g_error_free(error);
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

// Depth-first search for the focused element below `root`, visiting at most `budget` elements.
AtspiAccessible* findFocused(AtspiAccessible* root, int& budget, int depth = 0) {
    if (--budget < 0 || depth > 40) return nullptr;
    if (hasState(root, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(root));
    // Tables and lists with thousands of rows say they manage their descendants; they hold no focused editor we read.
    if (depth > 0 && hasState(root, ATSPI_STATE_MANAGES_DESCENDANTS)) return nullptr;
    auto kids = children(root);
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible* child : kids) {
        found = findFocused(child, budget, depth + 1);
        if (found) break;
    }
    unrefAll(kids);
    return found;
}

AtspiAccessible* focusedInApplication(AtspiAccessible* application) {
    auto windows = children(application);
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible* window : windows) {
        if (!hasState(window, ATSPI_STATE_ACTIVE)) continue;
        int budget = 5000;
        found = findFocused(window, budget);
        if (found) break;
    }
    unrefAll(windows);
    return found;
}

AtspiAccessible* findFocusedElement(qint64 frontmostPid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    auto applications = children(desktop);
    g_object_unref(desktop);
    // The frontmost application first; any application with an active window when it has no accessible tree.
    std::stable_partition(applications.begin(), applications.end(), [frontmostPid](AtspiAccessible* app) {
        GError* error = nullptr;
        const guint pid = atspi_accessible_get_process_id(app, &error);
        if (error) g_error_free(error);
        return frontmostPid > 0 && qint64(pid) == frontmostPid;
    });
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible* app : applications) {
        found = focusedInApplication(app);
        if (found) break;
    }
    unrefAll(applications);
    return found;
}

class AtspiTextElement final : public AccessibleText {
public:
    explicit AtspiTextElement(AtspiText* text) : text_(text) {}
    ~AtspiTextElement() override {
        AtspiText* text = text_;
        atspiQueue().sync([text] { g_object_unref(text); });
    }

    std::optional<Range> selectedTextRange() override {
        std::optional<Range> result;
        atspiQueue().sync([&] {
            GError* error = nullptr;
            const int caret = atspi_text_get_caret_offset(text_, &error);
            if (error) return g_error_free(error);
            const int selections = atspi_text_get_n_selections(text_, &error);
            if (error) return g_error_free(error);
            Range range{caret, 0};
            if (selections > 0) {
                AtspiRange* selection = atspi_text_get_selection(text_, 0, &error);
                if (error) return g_error_free(error);
                if (selection && selection->end_offset != selection->start_offset) {
                    range.location = std::min(selection->start_offset, selection->end_offset);
                    range.length = std::abs(selection->end_offset - selection->start_offset);
                }
                g_free(selection);
            }
            result = range;
        });
        return result;
    }

    std::optional<int> numberOfCharacters() override {
        std::optional<int> result;
        atspiQueue().sync([&] {
            GError* error = nullptr;
            const int count = atspi_text_get_character_count(text_, &error);
            if (error) return g_error_free(error);
            result = count;
        });
        return result;
    }

    std::optional<QString> stringForRange(int location, int length) override {
        std::optional<QString> result;
        atspiQueue().sync([&] {
            GError* error = nullptr;
            gchar* text = atspi_text_get_text(text_, location, location + length, &error);
            if (error) return g_error_free(error);
            if (!text) return;
            result = QString::fromUtf8(text);
            g_free(text);
        });
        return result;
    }

private:
    AtspiText* text_;
};

}  // namespace

AccessibleText::~AccessibleText() = default;

namespace Accessibility {

std::unique_ptr<AccessibleText> focusedTextElement(std::chrono::milliseconds messagingTimeout) {
    const int timeoutMs = int(std::max<qint64>(1, messagingTimeout.count()));
    std::optional<RunningApplication> frontmost = Workspace::frontmostApplication();
    const qint64 pid = frontmost ? frontmost->processIdentifier : 0;
    AtspiText* text = nullptr;
    atspiQueue().sync([&] {
        if (!ensureAtspi(timeoutMs)) return;
        // Let libatspi handle what arrived since the last read (cache updates), without waiting.
        while (g_main_context_iteration(atspiContext, FALSE)) {
        }
        atspi_set_timeout(timeoutMs, timeoutMs);
        AtspiAccessible* focused = findFocusedElement(pid);
        if (!focused) return;
        text = atspi_accessible_get_text_iface(focused);
        g_object_unref(focused);
    });
    if (!text) return nullptr;
    return std::make_unique<AtspiTextElement>(text);
}

}  // namespace Accessibility
