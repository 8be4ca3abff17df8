#pragma once

// A connection of the test's own to the X server, for what a user's hands
// and eyes do on the desktop: the pointer and keys (XTest), the screen's
// pixels, and what the server and the window manager say of the windows
// (stacking, states, shapes, the active window). Include it after the Qt
// headers: Xlib's macros would clash with theirs.

#include "support/test_support.h"

#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QStringList>

#include <optional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

class Desk {
public:
    Desk() : display_(XOpenDisplay(nullptr)) {}
    ~Desk() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    void paintDesktop(unsigned long colour) {
        const Window root = DefaultRootWindow(display_);
        XSetWindowBackground(display_, root, colour);
        XClearWindow(display_, root);
        XSync(display_, False);
    }
    void moveTo(const QPoint& at) {
        XTestFakeMotionEvent(display_, DefaultScreen(display_), at.x(), at.y(), CurrentTime);
        XSync(display_, False);
    }
    void click(const QPoint& at) {
        moveTo(at);
        spinEventLoop(150);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XSync(display_, False);
        spinEventLoop(30);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }
    void type(const char* text) {
        for (const char* c = text; *c; ++c) {
            const char name[2] = {*c, 0};
            const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name));
            XTestFakeKeyEvent(display_, code, True, CurrentTime);
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        XSync(display_, False);
    }
    void pressKey(unsigned long keySym) {
        const KeyCode code = XKeysymToKeycode(display_, KeySym(keySym));
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }
    // The screen's pixel (0xRRGGBB).
    unsigned long pixel(const QPoint& at) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), at.x(), at.y(), 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0xFFFFFFFF;
        const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return value;
    }
    QStringList netWmStates(unsigned long window) {
        QStringList names;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, Window(window), XInternAtom(display_, "_NET_WM_STATE", False), 0, 64, False,
                               XA_ATOM, &type, &format, &count, &after, &data) == Success &&
            data) {
            const Atom* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(display_, atoms[i]);
                names << QString::fromLatin1(name);
                XFree(name);
            }
            XFree(data);
        }
        return names;
    }
    std::optional<unsigned long> desktopOf(unsigned long window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> desktop;
        if (XGetWindowProperty(display_, Window(window), XInternAtom(display_, "_NET_WM_DESKTOP", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            data) {
            if (count == 1 && format == 32) desktop = reinterpret_cast<const unsigned long*>(data)[0] & 0xFFFFFFFFUL;
            XFree(data);
        }
        return desktop;
    }
    std::optional<bool> acceptsInput(unsigned long window) {
        XWMHints* hints = XGetWMHints(display_, Window(window));
        if (!hints) return std::nullopt;
        std::optional<bool> input;
        if (hints->flags & InputHint) input = hints->input != 0;
        XFree(hints);
        return input;
    }
    // A dock along the bottom edge of the screen that keeps `height` pixels
    // free of other windows (a panel of the desktop).
    unsigned long addBottomDock(int height) {
        const int screen = DefaultScreen(display_);
        const int width = DisplayWidth(display_, screen), screenHeight = DisplayHeight(display_, screen);
        const Window dock = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, screenHeight - height, width,
                                                height, 0, 0, 0x202020);
        const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(display_, dock, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
        const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
        XChangeProperty(display_, dock, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
        XChangeProperty(display_, dock, XInternAtom(display_, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
        XMapWindow(display_, dock);
        XSync(display_, False);
        return dock;
    }
    void destroy(unsigned long window) {
        XDestroyWindow(display_, Window(window));
        XSync(display_, False);
    }
    bool isViewable(unsigned long window) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, Window(window), &attributes)) return false;
        return attributes.map_state == IsViewable;
    }
    // The window at the top of the screen's stack (the frame the window
    // manager put around it) that the pointer at `at` is in, as the server
    // sees it with every window's input shape.
    unsigned long topLevelAt(const QPoint& at) {
        moveTo(at);
        Window rootReturn = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &rootReturn, &child, &rootX, &rootY, &x, &y, &mask);
        return child;
    }
    // The root's child that holds `window`: itself, or the window manager's frame around it.
    unsigned long topLevelOf(unsigned long window) {
        const Window root = DefaultRootWindow(display_);
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        for (Window w = Window(window); w && XQueryTree(display_, w, &rootReturn, &parent, &children, &count); w = parent) {
            if (children) XFree(children);
            if (parent == root) return w;
        }
        return 0;
    }
    // Whether the server stacks `upper` (with the frame the window manager
    // put around it) above `lower`.
    bool isAbove(unsigned long upper, unsigned long lower) {
        const Window root = DefaultRootWindow(display_);
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        const Window a = Window(topLevelOf(upper)), b = Window(topLevelOf(lower));
        if (!a || !b || !XQueryTree(display_, root, &rootReturn, &parent, &children, &count)) return false;
        int ia = -1, ib = -1;  // bottom to top
        for (unsigned int i = 0; i < count; ++i) {
            if (children[i] == a) ia = int(i);
            if (children[i] == b) ib = int(i);
        }
        if (children) XFree(children);
        return ia >= 0 && ib >= 0 && ia > ib;
    }
    // The window's shape of `kind` (ShapeBounding, ShapeInput) in its own pixels.
    QRegion shape(unsigned long window, int kind) {
        int count = 0, ordering = 0;
        XRectangle* rectangles = XShapeGetRectangles(display_, Window(window), kind, &count, &ordering);
        QRegion region;
        for (int i = 0; i < count; ++i)
            region += QRect(rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height);
        if (rectangles) XFree(rectangles);
        return region;
    }
    // Where the window's top-left pixel is on the screen.
    QPoint rootPosition(unsigned long window) {
        int x = 0, y = 0;
        Window child = None;
        XTranslateCoordinates(display_, Window(window), DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return QPoint(x, y);
    }
    QSize size(unsigned long window) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, Window(window), &attributes)) return QSize();
        return QSize(attributes.width, attributes.height);
    }
    // The innermost window the pointer is in, as the server picks it for
    // pointer events (input shapes included).
    unsigned long windowUnderPointer() {
        Window window = DefaultRootWindow(display_), root = None, child = None;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        while (XQueryPointer(display_, window, &root, &child, &rootX, &rootY, &x, &y, &mask) && child != None)
            window = child;
        return window;
    }
    int screenHeight() const { return DisplayHeight(display_, DefaultScreen(display_)); }
    // A click in the middle of the window, as the user clicks into the
    // field to dictate into (the window manager sees it and counts it as
    // the user's work in that window).
    void click(unsigned long window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, Window(window), &attributes);
        const QPoint at = rootPosition(window) + QPoint(attributes.width / 2, attributes.height / 2);
        XTestFakeMotionEvent(display_, DefaultScreen(display_), at.x(), at.y(), CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }
    // The desktop's active window (_NET_ACTIVE_WINDOW).
    unsigned long activeWindow() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long window = 0;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False),
                               0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success && data) {
            if (count == 1) window = reinterpret_cast<const unsigned long*>(data)[0];
            XFree(data);
        }
        return window;
    }

private:
    Display* display_;
};
