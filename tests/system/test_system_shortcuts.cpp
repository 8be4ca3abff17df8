// "Used by the system" on a real X server: a combination another client
// has grabbed is refused to a trial grab, one the program grabbed itself is
// not counted, and the trial leaves both grabs as they were.

#include "platform/global_keys.h"
#include "support/test_support.h"
#include "system/hotkeys/shortcut_rules.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace M = ModifierFlag;

// Another client of the X server that holds a grab while it lives.
class OtherClient {
public:
    OtherClient() : display_(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    void grab(KeySym sym, unsigned int mask) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        for (unsigned int lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XGrabKey(display_, code, mask | lock, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
    }
    // Whether this client could still take the grab (false: someone else holds it).
    bool canGrab(KeySym sym, unsigned int mask) {
        static bool refused;
        refused = false;
        XSync(display_, False);
        auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
            if (e->error_code == BadAccess) refused = true;
            return 0;
        });
        const KeyCode code = XKeysymToKeycode(display_, sym);
        XGrabKey(display_, code, mask, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        XUngrabKey(display_, code, mask, DefaultRootWindow(display_));
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !refused;
    }
    // Presses and releases the key with Control+Alt held, through XTest.
    void press(KeySym sym) {
        for (KeySym k : {KeySym(XK_Control_L), KeySym(XK_Alt_L), sym})
            XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, k), True, CurrentTime);
        for (KeySym k : {sym, KeySym(XK_Alt_L), KeySym(XK_Control_L)})
            XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, k), False, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
};

}  // namespace

TEST(SystemShortcuts, AnotherClientsGrabIsTheSystemsAndOursIsNot) {
    GlobalKeys& keys = GlobalKeys::shared();
    ASSERT_TRUE(keys.isAvailable());
    OtherClient other;
    ASSERT_TRUE(other.ok());

    const KeyCombination theirs{XK_k, M::control | M::option};
    const KeyCombination ours{XK_j, M::control | M::option};
    const KeyCombination free{XK_u, M::control | M::option};
    EXPECT_FALSE(keys.isGrabbedByAnotherClient(theirs));
    other.grab(XK_k, ControlMask | Mod1Mask);
    int presses = 0;
    const int token = keys.grabKey(ours, [&presses](bool isPress) {
        if (isPress) ++presses;
    });
    ASSERT_NE(token, 0);

    EXPECT_TRUE(keys.isGrabbedByAnotherClient(theirs));
    EXPECT_FALSE(keys.isGrabbedByAnotherClient(ours));
    EXPECT_FALSE(keys.isGrabbedByAnotherClient(free));
    // The same key with other modifiers is free.
    EXPECT_FALSE(keys.isGrabbedByAnotherClient(KeyCombination{XK_k, M::control | M::shift}));

    ShortcutRules rules(QStringLiteral("dictateWithReview"), std::nullopt);
    const std::optional<ShortcutRules::Issue> issue = rules.issue(theirs);
    ASSERT_TRUE(issue);
    EXPECT_EQ(issue->kind(), ShortcutRules::Issue::Kind::usedBySystem);
    EXPECT_FALSE(rules.issue(ours));
    EXPECT_FALSE(rules.issue(free));

    // The trials took nothing away, as a third client sees: the other client
    // still holds its grab, ours still fires, the free combination is still free.
    OtherClient third;
    ASSERT_TRUE(third.ok());
    EXPECT_FALSE(third.canGrab(XK_k, ControlMask | Mod1Mask));
    EXPECT_FALSE(third.canGrab(XK_j, ControlMask | Mod1Mask));
    EXPECT_TRUE(third.canGrab(XK_u, ControlMask | Mod1Mask));
    third.press(XK_j);
    EXPECT_TRUE(waitUntil([&] { return presses == 1; }, 5000));
    keys.ungrabKey(token);
}
