#pragma once

#include "platform/desktop_portal_facilities.h"
#include "platform/wayland_facilities.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

// What a Wayland session offers dictation: the compositor's protocols, the
// desktop portal's interfaces, and whether the desktop took the program's
// shortcuts. The Permissions page and the first run's accessibility step show
// it in a Wayland session.
struct WaylandSessionReport {
    WaylandFacilities compositor;
    DesktopPortalFacilities portal;
    bool shortcutsBound = false;  // the desktop gave the program its keys
    QString shortcutsWhyNot;      // why not, in plain words, when it said

    // The clipboard can be set without the focus (data-control, or the
    // portal's clipboard on the remote desktop), and the chord typed.
    bool canPaste() const {
        const bool clipboard = compositor.dataControl || (portal.clipboard && portal.remoteDesktop);
        return clipboard && (compositor.virtualKeyboard || portal.remoteDesktop);
    }
    bool hasDictationKey() const { return shortcutsBound; }

    // One line each: the clipboard, the paste keys, the window in front and
    // the dictation key, saying which way the session gives it, or that it
    // gives none and what to do; where it cannot paste, a last line names
    // the sessions that can.
    QStringList lines() const;

    // Asks the compositor and the portal on a worker and answers `done` on
    // the main thread (never once `receiver`, a main-thread object, is gone); outside a Wayland
    // session `done` gets none at once. The shortcuts' state is read on that
    // thread, from KeyboardShortcuts::shared(). The worker is a std::thread
    // of its own that is detached (the portal's questions may take up to a
    // second each); its answer goes to the application object, which outlives it.
    static void request(QObject* receiver, std::function<void(std::optional<WaylandSessionReport>)> done);
};
