#pragma once

#include <QList>
#include <QObject>
#include <QRect>

#include <functional>
#include <optional>

// What the desktop offers the program's small floating windows (the
// recording indicator): compositing, being on every desktop, shapes, the work
// area, and notice of another window becoming active.
//
// Windows are named by their native id (QWidget::winId() on the X11 platform
// plugin). Callers make sure the window is a real X11 window of the display
// in DISPLAY: under another platform plugin (offscreen tests) they call none
// of these. Every call answers at once on the main thread; a window that is
// gone is ignored (its errors are trapped, never fatal).
namespace FloatingWindow {

// Whether a compositing manager runs on the default screen (the
// _NET_WM_CM_S<n> selection has an owner): only then do translucent pixels
// and window opacity show as such. False without a display.
bool compositingManagerRunning();

// Puts a window on every virtual desktop: _NET_WM_DESKTOP 0xFFFFFFFF and
// _NET_WM_STATE_STICKY: set as properties on a window not mapped yet, asked
// of the window manager for a mapped one.
void makeSticky(quintptr window);

// The window's bounding shape (what of it is shown at all), as rectangles
// in the window's device pixels (the X server's own; a scaled Qt window of
// 360 x 160 points is 720 x 320 of them at 2x); `whole` resets it to the
// full window.
void setBoundingShape(quintptr window, const QList<QRect>& rectangles, bool whole = false);
// The window's input shape, in device pixels as well: pointer events
// outside it go to the windows below. `whole` resets it.
void setInputShape(quintptr window, const QList<QRect>& rectangles, bool whole = false);

// The desktop's work area (_NET_WORKAREA of the current desktop, in root
// coordinates): the screen without the panels and docks the window manager
// keeps free, in device pixels like every root coordinate. None without a
// window manager that publishes one.
std::optional<QRect> workArea();

// Whether the program's floating windows that must never take the keyboard
// (the indicator, the quick settings) are made unmanaged (override-redirect,
// as tooltips are): where the program's X11 windows are XWayland's, the
// compositor focuses every managed window it maps, whatever its hints say,
// and leaves unmanaged ones alone (placed where the program puts them and
// drawn above the others). False in an X11 session, where the window
// manager keeps a no-focus window out of the focus, and outside X11.
bool unmanagedWhereFocusIsForced();

// The time, in the X server's milliseconds, of the user's last input that the
// program saw: a global key's press or release (noted by the global keys), a
// click or a key on one of the program's own windows (noted once
// watchOwnInput() runs). Zero when none was seen in the last few seconds: an
// older one would not name what the user just did.
unsigned long recentUserInputTime();
void noteUserInputTime(unsigned long time);
// Notes the time of every click and key on the program's own X11 windows, as
// Qt's X11 connection delivers them. Once; call after the application object
// exists.
void watchOwnInput();

// Gives `window`, a mapped top-level window of this program, the keyboard, as
// the answer to what the user just did: its _NET_WM_USER_TIME (and that of
// the window Qt keeps for it) becomes `userTime`, and the window manager is
// asked with _NET_ACTIVE_WINDOW, source indication 2 (the user's own request,
// which window managers with focus-stealing prevention honour) and that
// time. `userTime` zero takes the X server's current time. Without a window
// manager that handles _NET_ACTIVE_WINDOW the input focus is set directly.
// False when there is no display or the window is gone.
bool activateForUser(quintptr window, unsigned long userTime);

// The window that has the desktop's focus: _NET_ACTIVE_WINDOW of the root
// window, or else the X input focus; 0 when none is known.
quintptr activeWindow();

// Calls `handler` on the receiver's thread each time the desktop's active
// window changes (_NET_ACTIVE_WINDOW), until the receiver is destroyed.
// Does nothing without a display. The receiver's thread needs an event loop.
void observeActiveWindow(QObject* receiver, std::function<void()> handler);

}  // namespace FloatingWindow
