#pragma once

// What the session's desktop portal (org.freedesktop.portal.Desktop) offers
// the program, as the "version" properties of its interfaces tell:
//   - remoteDesktop: typing the paste chord, after the user's consent, where
//     the compositor has no virtual keyboard for its clients;
//   - globalShortcuts: the program's shortcuts, the dictation key among them,
//     pressed and released in any window;
//   - clipboard: the clipboard on the remote desktop's session, where the
//     compositor has no data-control.
// Neither asks the user anything.
struct DesktopPortalFacilities {
    bool reachable = false;  // a portal answered on the session bus
    bool remoteDesktop = false;
    bool globalShortcuts = false;
    bool clipboard = false;

    // Asks the session bus, one interface after the other, waiting a second
    // at most for each (three in all); blocks the caller.
    static DesktopPortalFacilities current();
};
