#pragma once

#include <QString>

#include <memory>

// Synthesised keyboard input for pasting into the focused window.
//
// On X11 this goes through the XTest extension on a connection of its own,
// so the keys reach whatever window has the input focus exactly as typed
// keys would. Use it from one thread at a time.
class KeySynthesizer {
public:
    enum class Chord {
        controlV,       // the paste chord of ordinary applications
        controlShiftV,  // terminal emulators, where Control-V is a terminal control character
        shiftInsert,    // terminals that paste the PRIMARY selection (xterm, urxvt) and bind nothing to Control-Shift-V
    };

    // The XTest synthesiser; in a Wayland session the compositor's virtual
    // keyboard, else the other way to type the WaylandPlatform factory is
    // given. nullptr, with the reason in plain words in `whyNot`, when there
    // is no way to type.
    static std::unique_ptr<KeySynthesizer> create(QString* whyNot = nullptr);
    virtual ~KeySynthesizer();

    // Makes the desktop portal's remote desktop that other way (GNOME and KDE
    // Plasma have no virtual keyboard for their clients): the first paste
    // asks the user once. The program calls it at its start.
    static void typeThroughDesktopPortalWithoutVirtualKeyboard();

    // Posts the chord: first a release for every modifier key that is still
    // held (the dictation hotkey, a Shift the user is resting on), so that
    // the target sees exactly the chord; then the chord's key presses and
    // releases. Released keys are not pressed again afterwards: a key the
    // user still holds then simply produces a release nobody needs. False,
    // with nothing posted, when a key of the chord has no key code in the
    // current keyboard map.
    virtual bool postPaste(Chord chord) = 0;

    // The WM_CLASS of the window that has the input focus (or of the nearest
    // ancestor that has one): instance and class name; empty strings when
    // none.
    struct WindowClass {
        QString instanceName;
        QString className;
    };
    virtual WindowClass focusedWindowClass() = 0;
};
