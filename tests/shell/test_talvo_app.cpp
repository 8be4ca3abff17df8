// The application connects the global hotkeys to the controller: a real X
// server, keys pressed through XTest as a keyboard would.

#include "shell/talvo_app.h"
#include "support/test_support.h"
#include "system/hotkeys/hotkey_manager.h"
#include "ui/settings/quick_settings_panel.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// The default "toggleQuickSettings" shortcut: Super, Alt and Q.
void pressSuperAltQ(Display* display) {
    const KeyCode super = XKeysymToKeycode(display, XK_Super_L);
    const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
    const KeyCode q = XKeysymToKeycode(display, XK_q);
    for (auto [code, down] :
         {std::pair{super, true}, {alt, true}, {q, true}, {q, false}, {alt, false}, {super, false}}) {
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
        XFlush(display);
        spinEventLoop(30);
    }
}

}  // namespace

TEST(TalvoAppTest, TheHotkeysReachTheControllerAndTheQuickSettingsShortcutTogglesThePanel) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    std::unique_ptr<TalvoApp> app = TalvoApp::create();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->hotkeyManager(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return app->hotkeyManager() != nullptr; }, 10000));

    QuickSettingsPanel& quick = QuickSettingsPanel::shared();
    ASSERT_FALSE(quick.isVisible());
    pressSuperAltQ(display);
    EXPECT_TRUE(waitUntil([&] { return quick.isVisible(); }));
    pressSuperAltQ(display);
    EXPECT_TRUE(waitUntil([&] { return !quick.isVisible(); }));

    app.reset();
    XCloseDisplay(display);
}
