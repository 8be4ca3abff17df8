// The application connects the global hotkeys to the controller (a real X
// server, keys pressed through XTest as a keyboard would) and says in the
// tray when it had to put an unreadable settings file aside.

#include "platform/user_defaults.h"
#include "shell/talvo_app.h"
#include "support/test_support.h"
#include "system/hotkeys/hotkey_manager.h"
#include "ui/settings/quick_settings_panel.h"

#include <QApplication>
#include <QLabel>
#include <QSystemTrayIcon>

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

namespace {

// An XEmbed system tray on the test's display: it owns _NET_SYSTEM_TRAY_S0
// and announces itself, so that tray icons show and can post balloon
// messages. It docks nothing.
class SystemTrayOwner {
public:
    explicit SystemTrayOwner(Display* display) : display_(display) {
        const Window root = DefaultRootWindow(display);
        window_ = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner(display, selection, window_, CurrentTime);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root;
        event.xclient.message_type = XInternAtom(display, "MANAGER", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = long(selection);
        event.xclient.data.l[2] = long(window_);
        XSendEvent(display, root, False, StructureNotifyMask, &event);
        XFlush(display);
    }
    ~SystemTrayOwner() {
        XDestroyWindow(display_, window_);
        XFlush(display_);
    }

private:
    Display* display_;
    Window window_;
};

// The texts of the visible tray balloon messages.
QStringList balloonTexts() {
    QStringList texts;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible() || QLatin1String(widget->metaObject()->className()) != QLatin1String("QBalloonTip"))
            continue;
        for (QLabel* label : widget->findChildren<QLabel*>()) texts << label->text();
    }
    return texts;
}

}  // namespace

TEST(TalvoAppTest, AnUnreadableSettingsFileIsAnnouncedInTheTray) {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(display);
    SystemTrayOwner tray(display.get());
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    const QByteArray truncated = "{\"hasCompletedOnboarding\": tr";
    ASSERT_TRUE(writeFileBytes(UserDefaults::standardFilePath(), truncated));
    UserDefaults::setStandard(nullptr);  // read anew, as at a launch
    std::unique_ptr<TalvoApp> app = TalvoApp::create();
    ASSERT_TRUE(app);
    const std::optional<QString> backup = UserDefaults::standard().unreadableBackupPath();
    ASSERT_TRUE(backup);
    EXPECT_EQ(readFileBytes(*backup), truncated);
    ASSERT_TRUE(waitUntil([&] { return balloonTexts().join(QLatin1Char(' ')).contains(*backup); }))
        << balloonTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(balloonTexts().contains(QStringLiteral("Settings could not be read")));
}
