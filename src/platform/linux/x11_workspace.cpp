/*
 * Answers which application has the focus, which ones have windows open, and brings one of them to
 * the front, by reading window properties over one shared X connection. A RunningApplication
 * carries its window id, and activate() later uses that id to find the window again. The three
 * public functions hold the display lock across their requests and release it on each way out. Two
 * of them also swap in an error handler that reports through the windowGone flag, so the flag is
 * meaningful only after an XSync and while the lock is held.
 */
#include "platform/workspace.h"

#include "platform/linux/x11_platform.h"
#include "platform/paths.h"

#include <QByteArray>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// One private connection, opened on first use; none without a display.
Display* display() {
    // The initializer runs once, so a failed open is remembered as null and not tried again.
    // XInitThreads has to come before the connection is opened, otherwise XLockDisplay has no
    // effect.
    static Display* d = [] {
        XInitThreads();
        return XOpenDisplay(nullptr);
    }();
    return d;
}

// Reads the first 32-bit item of a property, whatever its type. A property that is absent gives
// nullopt, while one that holds 0 gives 0; activate() relies on that difference.
std::optional<unsigned long> windowProperty(Display* d, Window w, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
            Success ||
        !data) {
        return std::nullopt;
    }
    std::optional<unsigned long> value;
    // Xlib hands out format 32 data as an array of C longs, 8 bytes each on 64-bit Linux, so the
    // cast must be to unsigned long and not to a 32-bit type.
    if (count == 1 && format == 32) value = reinterpret_cast<unsigned long*>(data)[0];
    XFree(data);
    return value;
}

bool hasClass(Display* d, Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return false;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return true;
}

// Climbs from w to the nearest window that has WM_CLASS, w itself included. Input focus often sits
// on an inner child without a class: if child C lies in B and only B has one, the result is B.
// Returns 0 when the climb would reach the root.
Window topLevelWithClass(Display* d, Window w) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    while (w && !hasClass(d, w)) {
        if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
        // Only the parent is wanted, but XQueryTree allocates the child list anyway and it has to
        // be freed on each step.
        if (children) XFree(children);
        if (parent == root || parent == 0) return 0;
        w = parent;
    }
    return w;
}

// The length is counted in 32-bit units, so at most 4096 bytes of the title are read. An empty
// title counts as none.
std::optional<QString> windowName(Display* d, Window w) {
    const Atom netWmName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, netWmName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        QString name = QString::fromUtf8(reinterpret_cast<char*>(data), int(count));
        XFree(data);
        if (!name.isEmpty()) return name;
    }
    return std::nullopt;
}

// Set by trapBadWindow and cleared by the caller before the requests it wants to check.
bool windowGone = false;

// Notes any X error, not just BadWindow. Returning instead of exiting is what keeps the program
// running; Xlib ignores the value.
int trapBadWindow(Display*, XErrorEvent*) {
    windowGone = true;
    return 0;
}

// A 32-bit list property (windows, atoms); empty when absent.
std::vector<unsigned long> listProperty(Display* d, Window w, Atom property, Atom type) {
    std::vector<unsigned long> values;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most 4096 items. A property of another type than the one asked for gives no items,
    // so it looks the same as an absent one.
    if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actualType, &format, &count, &after, &data) !=
            Success ||
        !data) {
        return values;
    }
    if (format == 32) {
        const auto* items = reinterpret_cast<unsigned long*>(data);
        values.assign(items, items + count);
    }
    XFree(data);
    return values;
}

// The identifier, name and process of a top-level window with WM_CLASS.
RunningApplication describeWindow(Display* d, Window window) {
    // The class part of WM_CLASS wins over the instance part: "editor", "Editor" gives the
    // identifier "Editor". The title is used as the name only when both parts are empty.
    RunningApplication app;
    app.window = window;
    XClassHint hint{};
    if (XGetClassHint(d, window, &hint)) {
        if (hint.res_class && *hint.res_class) app.bundleIdentifier = QString::fromLocal8Bit(hint.res_class);
        else if (hint.res_name && *hint.res_name) app.bundleIdentifier = QString::fromLocal8Bit(hint.res_name);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    if (auto pid = windowProperty(d, window, XInternAtom(d, "_NET_WM_PID", False))) app.processIdentifier = qint64(*pid);
    app.localizedName = app.bundleIdentifier ? app.bundleIdentifier : windowName(d, window);
    return app;
}

// Whether the window is one an application shows as its own: a normal
// window or a dialog (or one without a type), not kept off the task bar.
bool isApplicationWindow(Display* d, Window window) {
    const Atom typeAtom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const std::vector<unsigned long> types = listProperty(d, window, typeAtom, XA_ATOM);
    // A window may list several types in order of preference; one match anywhere in the list is
    // enough.
    if (!types.empty()) {
        const unsigned long normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
        const unsigned long dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        if (std::find(types.begin(), types.end(), normal) == types.end() &&
            std::find(types.begin(), types.end(), dialog) == types.end())
            return false;
    }
    const std::vector<unsigned long> states =
        listProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM);
    const unsigned long skip = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
    return std::find(states.begin(), states.end(), skip) == states.end();
}

}  // namespace

namespace X11Platform {

using Workspace::ownBundleIdentifier;

std::optional<RunningApplication> frontmostApplication() {
    Display* d = display();
    if (!d) return std::nullopt;
    XLockDisplay(d);
    const Window root = DefaultRootWindow(d);
    Window window = 0;
    // The window manager's answer comes first. If the property is missing or holds 0, the input
    // focus is asked instead.
    if (auto active = windowProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False)); active && *active)
        window = Window(*active);
    if (!window) {
        int revert = 0;
        Window focus = 0;
        XGetInputFocus(d, &focus, &revert);
        // PointerRoot and None are special focus values, not windows that could be queried.
        if (focus != PointerRoot && focus != None) window = focus;
    }
    window = window ? topLevelWithClass(d, window) : 0;
    if (!window) {
        XUnlockDisplay(d);
        return std::nullopt;
    }
    RunningApplication app;
    app.window = window;
    XClassHint hint{};
    if (XGetClassHint(d, window, &hint)) {
        if (hint.res_class && *hint.res_class) app.bundleIdentifier = QString::fromLocal8Bit(hint.res_class);
        else if (hint.res_name && *hint.res_name) app.bundleIdentifier = QString::fromLocal8Bit(hint.res_name);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    if (auto pid = windowProperty(d, window, XInternAtom(d, "_NET_WM_PID", False))) app.processIdentifier = qint64(*pid);
    app.localizedName = app.bundleIdentifier ? app.bundleIdentifier : windowName(d, window);
    XUnlockDisplay(d);
    // The program's own windows get its own identifier instead of their WM_CLASS, so callers can
    // recognise them by comparing with ownBundleIdentifier().
    if (app.processIdentifier == qint64(getpid())) {
        app.bundleIdentifier = ownBundleIdentifier();
        app.localizedName = QStringLiteral("Murmela");
    }
    return app;
}

std::vector<RunningApplication> runningApplications() {
    std::vector<RunningApplication> result;
    Display* d = display();
    if (!d) return result;
    XLockDisplay(d);
    const Window root = DefaultRootWindow(d);
    // Without a window manager that keeps this list on the root window, the result is empty.
    const std::vector<unsigned long> clients =
        listProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW);
    // A window may go away while it is read: its BadWindow errors are trapped
    // here, and what was read of it is dropped.
    XSync(d, False);
    // The XSync before this line lets errors from earlier requests reach the previous handler. The
    // handler is process-wide, so it is replaced only for the duration of the loop.
    XErrorHandler previous = XSetErrorHandler(trapBadWindow);
    const qint64 ownPid = qint64(getpid());
    for (unsigned long client : clients) {
        // Cleared for each client, so that one vanished window does not drop the ones after it.
        windowGone = false;
        const Window window = Window(client);
        const bool shown = isApplicationWindow(d, window);
        RunningApplication app = describeWindow(d, window);
        // Waits until errors for this window have arrived; only then does windowGone tell the
        // truth about it.
        XSync(d, False);
        // The flag is needed besides `shown`: a vanished window yields empty property lists, which
        // isApplicationWindow takes for an ordinary window.
        if (windowGone || !shown || !app.bundleIdentifier) continue;
        if (app.processIdentifier == ownPid) {
            app.bundleIdentifier = ownBundleIdentifier();
            app.localizedName = QStringLiteral("Murmela");
        }
        result.push_back(std::move(app));
    }
    XSetErrorHandler(previous);
    XUnlockDisplay(d);
    return result;
}

// True means the request was sent, not that the window has come to the front. False means no
// display, no window id, or a window that no longer exists.
bool activate(const RunningApplication& application) {
    Display* d = display();
    if (!d || !application.window) return false;
    XLockDisplay(d);
    const Window window = Window(application.window);
    // A window that is gone answers BadWindow: trapped here, so that Xlib's
    // default handler does not end the program.
    XSync(d, False);
    windowGone = false;
    XErrorHandler previous = XSetErrorHandler(trapBadWindow);
    XWindowAttributes attributes{};
    const bool exists = XGetWindowAttributes(d, window, &attributes) != 0;
    XSync(d, False);
    XSetErrorHandler(previous);
    if (!exists || windowGone) {
        XUnlockDisplay(d);
        return false;
    }
    const Window root = DefaultRootWindow(d);
    const Atom netActive = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    // Only the presence of the property matters here, even with the value 0: it shows that a
    // window manager maintains it and can be asked. Otherwise the window is raised and focused
    // directly.
    if (windowProperty(d, root, netActive)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.serial = 0;
        event.xclient.send_event = True;
        event.xclient.message_type = netActive;
        event.xclient.window = window;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // a request on the user's behalf (a pager would send the same)
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = 0;
        // Sent to the root with the substructure masks, because that is where the window manager
        // listens; the target window is named inside the event.
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XRaiseWindow(d, window);
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
    }
    // Nothing after the request waits for a reply, so without the flush it could stay in Xlib's
    // output buffer.
    XFlush(d);
    XUnlockDisplay(d);
    return true;
}

}  // namespace X11Platform
