// A small window manager that prevents focus stealing, for the tests of
// windows that must get the keyboard: it takes over the screen from the
// window manager there (the ICCCM WM_S0 hand-over), maps every window asked
// for, and, while the user works in the focused window (an input there, as
// its _NET_WM_USER_TIME tells, in the last five seconds), lets no other
// program take the focus on its own: a window of another program is mapped
// without the focus, and an application's _NET_ACTIVE_WINDOW request (source
// indication 1, or an old client's 0) is refused, whatever time it carries
// (as openbox, it does not trust the times programs send: a program's last
// event is no user's input). A request made on the user's behalf (source
// indication 2, a pager's or a program's answer to the user's own input) is
// always granted, and so is any request once the user has left the focused
// window alone for five seconds or it is gone. It keeps _NET_ACTIVE_WINDOW
// and _NET_SUPPORTED on the root window, prints "ready" once it manages the
// screen, a line per decision ("focus <window> <why>", "refuse <window>
// <why>") and per input it notes ("input <time>"), and runs until killed.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <unistd.h>

namespace {

Display* display = nullptr;
Window root = None;
Window focused = None;
unsigned long lastUserTime = 0;
std::chrono::steady_clock::time_point lastInputAt;
constexpr auto kWorking = std::chrono::seconds(5);
std::set<Window> managed;
bool otherManager = false;

Atom atom(const char* name) { return XInternAtom(display, name, False); }

int ignoreErrors(Display*, XErrorEvent*) { return 0; }
int redirectRefused(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) otherManager = true;
    return 0;
}

// Later in the X server's wrapping 32-bit clock, or the same.
bool notBefore(unsigned long time, unsigned long reference) {
    return reference == 0 || int(unsigned(time) - unsigned(reference)) >= 0;
}

bool cardinal(Window window, Atom property, unsigned long* value) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (format == 32 && count == 1) {
            *value = reinterpret_cast<const unsigned long*>(data)[0];
            found = true;
        }
        XFree(data);
    }
    return found;
}

// The window's user time: on the window Qt keeps for it when it names one.
bool userTime(Window window, unsigned long* time) {
    unsigned long timeWindow = 0;
    if (cardinal(window, atom("_NET_WM_USER_TIME_WINDOW"), &timeWindow) && timeWindow &&
        cardinal(Window(timeWindow), atom("_NET_WM_USER_TIME"), time))
        return true;
    return cardinal(window, atom("_NET_WM_USER_TIME"), time);
}

unsigned long processOf(Window window) {
    unsigned long pid = 0;
    cardinal(window, atom("_NET_WM_PID"), &pid);
    return pid;
}

void noteInput(unsigned long time) {
    lastUserTime = time;
    lastInputAt = std::chrono::steady_clock::now();
    std::printf("input %lu\n", time);
    std::fflush(stdout);
}

// Whether the user works in a focused window of another program than
// `window`'s.
bool userWorksElsewhere(Window window) {
    if (focused == None || focused == window) return false;
    const unsigned long mine = processOf(window), theirs = processOf(focused);
    if (mine != 0 && mine == theirs) return false;
    return lastUserTime != 0 && std::chrono::steady_clock::now() - lastInputAt < kWorking;
}

void watchUserTime(Window window) {
    XSelectInput(display, window, PropertyChangeMask | StructureNotifyMask);
    unsigned long timeWindow = 0;
    if (cardinal(window, atom("_NET_WM_USER_TIME_WINDOW"), &timeWindow) && timeWindow)
        XSelectInput(display, Window(timeWindow), PropertyChangeMask);
}

void publishActive() {
    const unsigned long value = focused;
    XChangeProperty(display, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
}

void focus(Window window, const char* why) {
    focused = window;
    unsigned long time = 0;
    userTime(window, &time);
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    publishActive();
    std::printf("focus 0x%lx %s (user time %lu)\n", window, why, time);
    std::fflush(stdout);
}

void refuse(Window window, const char* why) {
    std::printf("refuse 0x%lx %s\n", window, why);
    std::fflush(stdout);
}

void manage(Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.override_redirect) return;
    managed.insert(window);
    watchUserTime(window);
}

void forget(Window window) {
    managed.erase(window);
    if (window != focused) return;
    focused = None;
    publishActive();
}

void takeOverScreen() {
    const Atom selection = atom("WM_S0");
    // A window of our own, to own the selection and to name us.
    Window own = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
    const Window previous = XGetSelectionOwner(display, selection);
    if (previous != None) XSelectInput(display, previous, StructureNotifyMask);
    XSetSelectionOwner(display, selection, own, CurrentTime);
    // The manager there lets go of the screen (and exits) once it sees the
    // selection gone; until then redirecting the root is refused.
    for (int tries = 0; tries < 200; ++tries) {
        otherManager = false;
        XSetErrorHandler(redirectRefused);
        XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask | PropertyChangeMask);
        XSync(display, False);
        if (!otherManager) break;
        usleep(25000);
    }
    XSetErrorHandler(ignoreErrors);
    const unsigned long check = own;
    XChangeProperty(display, root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
    XChangeProperty(display, own, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
    const Atom supported[] = {atom("_NET_ACTIVE_WINDOW"), atom("_NET_WM_USER_TIME"), atom("_NET_SUPPORTING_WM_CHECK")};
    XChangeProperty(display, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 3);
    // The windows already there (the other manager gave them back).
    Window parent = None, rootReturn = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                children[i] != own)
                manage(children[i]);
        }
        if (children) XFree(children);
    }
    int revert = 0;
    Window input = None;
    XGetInputFocus(display, &input, &revert);
    if (managed.count(input)) focus(input, "had the focus");
    else publishActive();
    XSync(display, False);
}

}  // namespace

int main() {
    display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    root = DefaultRootWindow(display);
    takeOverScreen();
    std::printf("ready\n");
    std::fflush(stdout);
    const Atom activeWindow = atom("_NET_ACTIVE_WINDOW");
    const Atom userTimeAtom = atom("_NET_WM_USER_TIME");
    for (;;) {
        XEvent event{};
        XNextEvent(display, &event);
        switch (event.type) {
        case MapRequest: {
            const Window window = event.xmaprequest.window;
            manage(window);
            XMapWindow(display, window);
            unsigned long time = 0;
            const bool known = userTime(window, &time);
            if (known && time == 0) refuse(window, "new, asks for no focus");
            else if (userWorksElsewhere(window)) refuse(window, "new, while the user works in another program");
            else focus(window, "new");
            break;
        }
        case ConfigureRequest: {
            const XConfigureRequestEvent& request = event.xconfigurerequest;
            XWindowChanges changes{};
            changes.x = request.x;
            changes.y = request.y;
            changes.width = request.width;
            changes.height = request.height;
            changes.border_width = request.border_width;
            changes.sibling = request.above;
            changes.stack_mode = request.detail;
            XConfigureWindow(display, request.window, unsigned(request.value_mask), &changes);
            break;
        }
        case UnmapNotify: forget(event.xunmap.window); break;
        case DestroyNotify: forget(event.xdestroywindow.window); break;
        case PropertyNotify:
            // The focused window's user time: the user's last input there.
            if (event.xproperty.atom == userTimeAtom && focused != None) {
                unsigned long time = 0;
                if (userTime(focused, &time) && time != lastUserTime && notBefore(time, lastUserTime)) noteInput(time);
            }
            break;
        case ClientMessage:
            if (event.xclient.message_type == activeWindow && managed.count(event.xclient.window)) {
                const Window window = event.xclient.window;
                const long source = event.xclient.data.l[0];
                if (source == 2) focus(window, "on the user's behalf");
                else if (userWorksElsewhere(window)) refuse(window, "asked while the user works in another program");
                else focus(window, "asked");
            }
            break;
        default: break;
        }
    }
}
