#include "platform/floating_window.h"

#include <QPointer>
#include <QSocketNotifier>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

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

void observeActiveWindow(QObject* receiver, std::function<void()> handler) {
    if (!receiver) return;
    new ActiveWindowWatch(receiver, std::move(handler));  // owned by the receiver
}

}  // namespace FloatingWindow
