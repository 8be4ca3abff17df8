#include "platform/floating_window.h"

#include "platform/desktop_session.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

// One private connection for the calls, opened on first use; none without a
// display.
Display* display() {
    static Display* d = [] {
        XInitThreads();
        return XOpenDisplay(nullptr);
    }();
    return d;
}

// Errors of a request on a window that went away are trapped here: Xlib's
// default handler would end the program.
bool trappedError = false;
int trapError(Display*, XErrorEvent*) {
    trappedError = true;
    return 0;
}

// Runs `requests` on the private connection with errors trapped; false when
// one of them failed.
template <typename Requests>
bool withDisplay(Requests&& requests) {
    Display* d = display();
    if (!d) return false;
    XLockDisplay(d);
    XSync(d, False);
    trappedError = false;
    XErrorHandler previous = XSetErrorHandler(trapError);
    requests(d);
    XSync(d, False);
    XSetErrorHandler(previous);
    const bool ok = !trappedError;
    XUnlockDisplay(d);
    return ok;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

void sendToRoot(Display* d, Window window, Atom type, long a, long b, long c) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.send_event = True;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = a;
    event.xclient.data.l[1] = b;
    event.xclient.data.l[2] = c;
    event.xclient.data.l[3] = 1;  // from a normal application
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// The user's last input as the program saw it: its X server time and when,
// on the steady clock, it was noted.
std::atomic<unsigned long> lastInputTime{0};
std::atomic<qint64> lastInputNotedMs{0};
// An input older than this no longer stands for what the user just did (a
// dictation's end, then its transcription, then the preview).
constexpr qint64 kRecentInputMs = 30000;

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The X server's current time: a zero-length append to a property of a window
// of our own, whose PropertyNotify carries the server's timestamp. The display
// is locked by the caller.
Time serverTime(Display* d) {
    static Window window = None;
    if (window == None) {
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        window = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                               &attributes);
    }
    const Atom stamp = atom(d, "_MURMELA_TIMESTAMP");
    XChangeProperty(d, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event{};
    XWindowEvent(d, window, PropertyChangeMask, &event);
    return event.xproperty.time;
}

// The window named by a WINDOW or CARDINAL property of `window`; None without it.
Window windowProperty(Display* d, Window window, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window found = None;
    if (XGetWindowProperty(d, window, atom(d, name), 0, 1, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (format == 32 && count == 1) found = Window(reinterpret_cast<const unsigned long*>(data)[0]);
        XFree(data);
    }
    return found;
}

// Whether a window manager runs that handles _NET_ACTIVE_WINDOW requests: its
// check window exists (a manager that exited leaves the root's properties
// behind) and it lists the request as supported.
bool windowManagerActivates() {
    Window check = None;
    bool supported = false;
    bool ok = withDisplay([&](Display* d) {
        const Window root = DefaultRootWindow(d);
        check = windowProperty(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom wanted = atom(d, "_NET_ACTIVE_WINDOW");
        if (XGetWindowProperty(d, root, atom(d, "_NET_SUPPORTED"), 0, 4096, False, XA_ATOM, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            const Atom* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; format == 32 && i < count; ++i) supported = supported || atoms[i] == wanted;
            XFree(data);
        }
    });
    if (!ok || check == None || !supported) return false;
    // A stale check window is gone: asking for it fails.
    return withDisplay([&](Display* d) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(d, check, &attributes);
    });
}

// Notes the time of the clicks and keys that Qt's X11 connection delivers to
// the program's own windows (core events, and the XInput2 ones Qt selects for
// the pointer).
class OwnInputWatch : public QAbstractNativeEventFilter {
public:
    OwnInputWatch() {
        withDisplay([&](Display* d) {
            int event = 0, error = 0;
            if (!XQueryExtension(d, "XInputExtension", &xiOpcode_, &event, &error)) xiOpcode_ = -1;
        });
    }
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t" || !message) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS ||
            type == XCB_BUTTON_RELEASE) {
            FloatingWindow::noteUserInputTime(static_cast<const xcb_key_press_event_t*>(message)->time);
        } else if (type == XCB_GE_GENERIC && xiOpcode_ >= 0) {
            const auto* generic = static_cast<const xcb_ge_generic_event_t*>(message);
            if (generic->extension != xiOpcode_) return false;
            const uint16_t kind = generic->event_type;
            if (kind == XI_KeyPress || kind == XI_KeyRelease || kind == XI_ButtonPress || kind == XI_ButtonRelease ||
                kind == XI_TouchBegin || kind == XI_TouchEnd) {
                // Every XInput2 device event has its time after the
                // generic header and the device id.
                uint32_t time = 0;
                std::memcpy(&time, static_cast<const char*>(message) + 12, sizeof time);
                FloatingWindow::noteUserInputTime(time);
            }
        }
        return false;
    }

private:
    int xiOpcode_ = -1;
};

void setShape(quintptr window, int kind, const QList<QRect>& rectangles, bool whole) {
    withDisplay([&](Display* d) {
        int eventBase = 0, errorBase = 0;
        if (!XShapeQueryExtension(d, &eventBase, &errorBase)) return;
        if (whole) {
            XShapeCombineMask(d, Window(window), kind, 0, 0, None, ShapeSet);
            return;
        }
        std::vector<XRectangle> rects;
        rects.reserve(std::size_t(rectangles.size()));
        for (const QRect& r : rectangles) {
            if (r.isEmpty()) continue;
            rects.push_back(XRectangle{short(r.x()), short(r.y()), static_cast<unsigned short>(r.width()),
                                       static_cast<unsigned short>(r.height())});
        }
        XShapeCombineRectangles(d, Window(window), kind, 0, 0, rects.data(), int(rects.size()), ShapeSet, Unsorted);
    });
}

// Watches the root window's _NET_ACTIVE_WINDOW on a connection of its own,
// read through a socket notifier on the thread that made it.
class ActiveWindowWatch : public QObject {
public:
    ActiveWindowWatch(QObject* receiver, std::function<void()> handler)
        : QObject(receiver), handler_(std::move(handler)) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        activeWindow_ = atom(display_, "_NET_ACTIVE_WINDOW");
        XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
        XFlush(display_);
        notifier_ = new QSocketNotifier(ConnectionNumber(display_), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &ActiveWindowWatch::drain);
    }
    ~ActiveWindowWatch() override {
        delete notifier_;
        if (display_) XCloseDisplay(display_);
    }

private:
    void drain() {
        bool changed = false;
        while (XPending(display_) > 0) {
            XEvent event{};
            XNextEvent(display_, &event);
            if (event.type == PropertyNotify && event.xproperty.atom == activeWindow_) changed = true;
        }
        if (changed && handler_) handler_();
    }

    std::function<void()> handler_;
    Display* display_ = nullptr;
    Atom activeWindow_ = None;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace

namespace FloatingWindow {

bool compositingManagerRunning() {
    bool running = false;
    withDisplay([&](Display* d) {
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(d));
        running = XGetSelectionOwner(d, atom(d, name.constData())) != None;
    });
    return running;
}

void makeSticky(quintptr window) {
    withDisplay([&](Display* d) {
        const Window w = Window(window);
        const Atom desktop = atom(d, "_NET_WM_DESKTOP");
        const Atom state = atom(d, "_NET_WM_STATE");
        const Atom sticky = atom(d, "_NET_WM_STATE_STICKY");
        const unsigned long all = 0xFFFFFFFFUL;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, w, &attributes)) return;
        if (attributes.map_state != IsUnmapped) {
            // A mapped window is the window manager's: it is asked.
            sendToRoot(d, w, desktop, long(all), 1, 0);
            sendToRoot(d, w, state, 1 /* add */, long(sticky), 0);
            return;
        }
        XChangeProperty(d, w, desktop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&all), 1);
        // Keeps the states already set (above, skip taskbar) and adds sticky.
        std::vector<Atom> states;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
            data) {
            if (format == 32) {
                const Atom* atoms = reinterpret_cast<const Atom*>(data);
                states.assign(atoms, atoms + count);
            }
            XFree(data);
        }
        bool present = false;
        for (Atom a : states) present = present || a == sticky;
        if (!present) states.push_back(sticky);
        XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(states.data()),
                        int(states.size()));
    });
}

void setBoundingShape(quintptr window, const QList<QRect>& rectangles, bool whole) {
    setShape(window, ShapeBounding, rectangles, whole);
}

void setInputShape(quintptr window, const QList<QRect>& rectangles, bool whole) {
    setShape(window, ShapeInput, rectangles, whole);
}

std::optional<QRect> workArea() {
    std::optional<QRect> area;
    withDisplay([&](Display* d) {
        const Window root = DefaultRootWindow(d);
        long current = 0;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, root, atom(d, "_NET_CURRENT_DESKTOP"), 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            if (count == 1 && format == 32) current = reinterpret_cast<const long*>(data)[0];
            XFree(data);
        }
        data = nullptr;
        if (XGetWindowProperty(d, root, atom(d, "_NET_WORKAREA"), 0, 4 * 64, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            const long* values = reinterpret_cast<const long*>(data);
            if (format == 32 && count >= 4) {
                const unsigned long index = (current >= 0 && (unsigned long)(current + 1) * 4 <= count) ? current : 0;
                const long* r = values + index * 4;
                if (r[2] > 0 && r[3] > 0) area = QRect(int(r[0]), int(r[1]), int(r[2]), int(r[3]));
            }
            XFree(data);
        }
    });
    return area;
}

bool unmanagedWhereFocusIsForced() { return DesktopSession::current().hasXWayland(); }

unsigned long recentUserInputTime() {
    const qint64 noted = lastInputNotedMs.load();
    if (noted == 0 || steadyMs() - noted > kRecentInputMs) return 0;
    return lastInputTime.load();
}

void noteUserInputTime(unsigned long time) {
    if (time == 0) return;
    lastInputTime.store(time);
    lastInputNotedMs.store(steadyMs());
}

void watchOwnInput() {
    static OwnInputWatch* watch = nullptr;
    if (watch || !QCoreApplication::instance() || !display()) return;
    watch = new OwnInputWatch;  // lives as long as the process
    QCoreApplication::instance()->installNativeEventFilter(watch);
}

bool activateForUser(quintptr window, unsigned long userTime) {
    if (!display() || window == 0) return false;
    const bool viaWindowManager = windowManagerActivates();
    return withDisplay([&](Display* d) {
        const Window w = Window(window);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, w, &attributes)) return;
        const unsigned long time = userTime ? userTime : serverTime(d);
        // The window's user time says the user asked for it now; Qt keeps it
        // on a window of its own (_NET_WM_USER_TIME_WINDOW), which the window
        // manager reads first.
        const Atom userTimeAtom = atom(d, "_NET_WM_USER_TIME");
        const auto* value = reinterpret_cast<const unsigned char*>(&time);
        XChangeProperty(d, w, userTimeAtom, XA_CARDINAL, 32, PropModeReplace, value, 1);
        if (const Window timeWindow = windowProperty(d, w, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW))
            XChangeProperty(d, timeWindow, userTimeAtom, XA_CARDINAL, 32, PropModeReplace, value, 1);
        if (!viaWindowManager) {
            XRaiseWindow(d, w);
            XSetInputFocus(d, w, RevertToParent, time);
            return;
        }
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.send_event = True;
        event.xclient.window = w;
        event.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // the user's own request
        event.xclient.data.l[1] = long(time);
        event.xclient.data.l[2] = long(windowProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW));
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    });
}

quintptr activeWindow() {
    Window active = None;
    withDisplay([&](Display* d) {
        active = windowProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (active != None) return;
        int revert = 0;
        Window focus = None;
        XGetInputFocus(d, &focus, &revert);
        if (focus != PointerRoot) active = focus;
    });
    return quintptr(active);
}

void observeActiveWindow(QObject* receiver, std::function<void()> handler) {
    if (!receiver) return;
    new ActiveWindowWatch(receiver, std::move(handler));  // owned by the receiver
}

}  // namespace FloatingWindow
