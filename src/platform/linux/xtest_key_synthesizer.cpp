// Paste chords through XTest on a private X connection.

#include "platform/key_synthesizer.h"

#include "core/l10n.h"
#include "platform/linux/x11_platform.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

namespace {

// Owns the connection it is given and closes it on destruction.
class XTestKeySynthesizer final : public KeySynthesizer {
public:
    explicit XTestKeySynthesizer(Display* display) : display_(display) {}
    ~XTestKeySynthesizer() override { XCloseDisplay(display_); }

    // Presses the keys in order and releases them in reverse, so the modifiers enclose the main
    // key: control, shift, v down, then v, shift, control up. True means the events were delivered
    // to the server, not that anything was pasted.
    bool postPaste(Chord chord) override {
        const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
        const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
        const KeyCode v = XKeysymToKeycode(display_, XK_v);
        const KeyCode insert = XKeysymToKeycode(display_, XK_Insert);
        std::vector<KeyCode> keys;
        switch (chord) {
        case Chord::controlV: keys = {control, v}; break;
        case Chord::controlShiftV: keys = {control, shift, v}; break;
        case Chord::shiftInsert: keys = {shift, insert}; break;
        }
        // A keycode of 0 means the keyboard mapping has no such key. Only the keys of this chord
        // are checked, and before anything is sent, so no key is left pressed halfway.
        for (KeyCode key : keys)
            if (!key) return false;

        // Must come before the presses: with Alt still held down, Control+V would arrive as
        // Control+Alt+V.
        releaseHeldModifiers();
        for (KeyCode key : keys) XTestFakeKeyEvent(display_, key, True, CurrentTime);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
        // Sends the buffered events and waits until the server has processed them.
        XSync(display_, False);
        return true;
    }

    // Climbs from the focused window to the first one with WM_CLASS, since the focus may be on an
    // inner child. Both names stay empty when none is found below the root.
    WindowClass focusedWindowClass() override {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        WindowClass result;
        while (window && window != PointerRoot) {
            XClassHint hint{};
            if (XGetClassHint(display_, window, &hint)) {
                if (hint.res_name) result.instanceName = QString::fromLocal8Bit(hint.res_name);
                if (hint.res_class) result.className = QString::fromLocal8Bit(hint.res_class);
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
                return result;
            }
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display_, window, &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            if (parent == root) break;
            window = parent;
        }
        return result;
    }

private:
    // Releases every key bound to a modifier (Shift, Control, Alt, Super,
    // AltGr ...) that the server sees as pressed. Caps Lock is a latch, not a
    // held key, and is left alone.
    void releaseHeldModifiers() {
        // One bit for each of the 256 possible keycodes. Keycode 50, for example, is bit 2 of byte
        // 6 (50 / 8 = 6, 50 % 8 = 2).
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (!map) return;
        for (int modifier = 0; modifier < 8; ++modifier) {
            if (modifier == LockMapIndex) continue;
            for (int i = 0; i < map->max_keypermod; ++i) {
                // The map is a flat table of 8 rows with max_keypermod slots each; with 4 slots,
                // slot 1 of modifier 2 is at index 9. Unused slots hold 0.
                const KeyCode key = map->modifiermap[modifier * map->max_keypermod + i];
                if (key && (keys[key / 8] & (1 << (key % 8)))) XTestFakeKeyEvent(display_, key, False, CurrentTime);
            }
        }
        XFreeModifiermap(map);
    }

    Display* display_;
};

}  // namespace

std::unique_ptr<KeySynthesizer> X11Platform::createKeySynthesizer(QString* whyNot) {
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.no_x_display"));
        return nullptr;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        // No synthesizer owns the connection yet, so it is closed here by hand.
        XCloseDisplay(display);
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.no_xtest"));
        return nullptr;
    }
    return std::make_unique<XTestKeySynthesizer>(display);
}
