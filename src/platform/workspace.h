#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

// A running desktop application, as far as the program needs to know one.
struct RunningApplication {
    // The application's identifier: the class part of the window's WM_CLASS
    // (for this program's own windows, "be.corvane.murmela").
    std::optional<QString> bundleIdentifier;
    std::optional<QString> localizedName;
    qint64 processIdentifier = 0;
    unsigned long window = 0;  // the top-level X11 window (_NET_ACTIVE_WINDOW); 0 when not known

    // Whether both name the same top-level window: the windows when both are
    // known, else the processes. Two windows of one program are not the same.
    bool sameWindow(const RunningApplication& other) const {
        if (window && other.window) return window == other.window;
        return processIdentifier == other.processIdentifier;
    }

    bool operator==(const RunningApplication& other) const {
        return bundleIdentifier == other.bundleIdentifier && processIdentifier == other.processIdentifier &&
               window == other.window;
    }
};

// The desktop's frontmost application (EWMH _NET_ACTIVE_WINDOW, or the input
// focus walked up to a window with WM_CLASS when no window manager says).
// The application identifier is the window's WM_CLASS class (else its
// instance name), the name that class, the process its _NET_WM_PID. In a
// Wayland session the compositor's toplevel list, or, where the compositor
// has none, the accessibility bus's active application, asked on the
// accessibility queue (after what it is already doing) by walking the bus's
// applications and their windows, each query limited to 500 ms (until the
// bus has been reached once, each call first asks the session bus for its
// address, up to a second).
//
// Asking takes those round trips, so the process keeps one answer, asked
// on a worker of its own ("be.corvane.murmela.frontmost"):
// - frontmostApplication() gives that answer at once, from any thread
//   (none until the first answer), and asks again behind it. The answer is
//   asked again as soon as the desktop says that its active window changed
//   (on X11 the root window's _NET_ACTIVE_WINDOW, watched from the first
//   read on the main thread; the compositor's toplevel list); where nothing
//   says so (the accessibility bus), a read gives what the ask after the
//   read before it found.
// - askFrontmostApplication() asks now and finishes with the answer; the
//   caller's thread goes on meanwhile. For a caller that must know who is
//   in front at this moment (a dictation's target, the paste's checks).
// - frontmostApplicationNow() asks on the calling thread and waits: for the
//   platform's own workers, which wait anyway.
// - observeFrontmostApplication() calls its handler on the main thread after
//   the answer changed.
namespace Workspace {

std::optional<RunningApplication> frontmostApplication();
QCoro::Task<std::optional<RunningApplication>> askFrontmostApplication();
std::optional<RunningApplication> frontmostApplicationNow();
// Until the receiver (a main-thread object) is destroyed.
void observeFrontmostApplication(QObject* receiver, std::function<void()> handler);
QString ownBundleIdentifier();
// The applications' top-level windows the window manager lists
// (_NET_CLIENT_LIST, in its order), those an application shows as its own:
// normal windows and dialogs that are not kept off the task bar. One entry per
// window; this program's own windows carry its identifier. Empty without a
// display or a window manager that keeps the list.
std::vector<RunningApplication> runningApplications();
// Asks the window manager to make the application's window active
// (_NET_ACTIVE_WINDOW request, the input focus without one). False when
// there is no display or no such window any more; the change itself happens
// when the window manager gets to it.
bool activate(const RunningApplication& application);

}  // namespace Workspace
