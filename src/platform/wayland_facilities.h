#pragma once

#include <QString>

// What the Wayland compositor of this session offers the program for reaching
// other applications, as its registry lists it:
//   - dataControl: wlr data-control, to read, set and restore the clipboard
//     without a window of our own having the focus, and to learn whether a
//     program read what we offer;
//   - virtualKeyboard: the virtual-keyboard protocol, to type the paste chord;
//   - foreignToplevel: wlr foreign-toplevel management, to learn which
//     application is in front and bring it back before the paste.
// The wlroots compositors (sway, Hyprland, river, labwc) offer all three;
// GNOME and KDE Plasma offer none of them to ordinary clients (there the
// paste goes through the desktop portal and the front application through
// the accessibility bus).
struct WaylandFacilities {
    bool connected = false;  // a Wayland compositor answered at all
    bool dataControl = false;
    bool virtualKeyboard = false;
    bool foreignToplevel = false;
    QString whyNot;  // when not connected: why, in plain words

    // Asks the session's compositor (WAYLAND_DISPLAY) on a short connection
    // of its own; nothing connected outside a Wayland session.
    static WaylandFacilities current();
};
