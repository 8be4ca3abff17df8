// The quick-settings panel on a real X server with the openbox window
// manager: its shortcut, pressed through XTest, opens it near the pointer
// while the window being typed into keeps the keyboard; its engine,
// language and microphone rows change what the controller reads; where it
// was dragged and whether it is open are remembered.

#include "audio/audio_input_device_store.h"
#include "controller/app_view_model.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "support/fake_environment.h"
#include "support/hub_server.h"
#include "support/servers.h"
#include "support/caret_target_process.h"
#include "support/test_support.h"
#include "system/hotkeys/hotkey_manager.h"
#include "ui/kit/input_device_menu.h"
#include "ui/settings/quick_settings_panel.h"
#include "ui/settings/quick_settings_view.h"
#include "ui/settings/setting_controls.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QMenu>
#include <QProcess>
#include <QScreen>

#include <map>

#include <gtest/gtest.h>

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// A second X client beside Qt's own connection, so its input reaches windows as if a user had
// typed or clicked. Except for ok() and the destructor, the methods use display_ unchecked, so a
// test must assert ok() first.
class Desktop {
public:
    Desktop() : display_(XOpenDisplay(nullptr)) {}
    ~Desktop() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // Xlib buffers requests, so without the flush the event could stay in this client. Spinning
    // the loop then lets Qt handle it before the next one is sent.
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
        XFlush(display_);
        spinEventLoop(30);
    }
    // The default "toggleQuickSettings" shortcut: Super, Alt and Q.
    void pressToggle() {
        // The modifiers go down before Q and come up after it, so the server sees Q pressed while
        // both are held, which is what a key grab matches.
        key(XK_Super_L, true);
        key(XK_Alt_L, true);
        key(XK_q, true);
        key(XK_q, false);
        key(XK_Alt_L, false);
        key(XK_Super_L, false);
    }
    void type(const char* text) {
        for (const char* c = text; *c; ++c) {
            // XStringToKeysym takes key names, and only letters and digits are named by their own
            // character. A space or comma would give no keysym, and a capital would come out small
            // because Shift is not pressed.
            const KeySym sym = XStringToKeysym(std::string(1, *c).c_str());
            key(sym, true);
            key(sym, false);
        }
    }
    // The point goes to the server unscaled, so Qt coordinates fit only at a scale factor of 1.
    // Screen -1 means the one the pointer is already on.
    void movePointer(const QPoint& to) {
        XTestFakeMotionEvent(display_, -1, to.x(), to.y(), CurrentTime);
        XFlush(display_);
        spinEventLoop(40);
    }
    void button(bool down) {
        XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
        XFlush(display_);
        spinEventLoop(40);
    }
    void click(const QPoint& at) {
        movePointer(at);
        button(true);
        button(false);
    }
    // The process whose window has the keyboard focus (0: none known).
    qint64 focusedProcess() const {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
        // The focus may be on a child of the top-level window that carries the pid.
        while (window && window != PointerRoot) {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success && data) {
                // Xlib hands out 32-bit property items as unsigned long, even where that is 64
                // bits wide, hence the cast. A property of another type than CARDINAL comes back
                // with a count of zero, which is read as no pid.
                const qint64 pid = count ? qint64(*reinterpret_cast<unsigned long*>(data)) : 0;
                XFree(data);
                if (pid) return pid;
            }
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(display_, window, &root, &parent, &children, &n)) break;
            if (children) XFree(children);
            // A parent equal to the root means the top-level window has been checked. If the focus
            // is on the root itself, its parent is 0 and the loop condition ends the walk.
            if (parent == root) break;
            window = parent;
        }
        return 0;
    }

private:
    Display* display_;
};

}  // namespace

// One long scenario whose parts build on each other: the text typed later extends "abc", the drag
// starts from the first placement, and the reopening uses the place the drag stored.
TEST(QuickSettingsOnTheDesktop, TheShortcutOpensItNearThePointerWithoutTakingTheFocus) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    // Choosing another engine preloads it: its download asks a hub on
    // 127.0.0.1 that has no models, never the real one.
    hubtest::HubServer hub;
    ASSERT_TRUE(hub.listening());
    defaults().setString(QStringLiteral("modelHubBaseURL"), hub.base());

    CaretTargetProcess target;
    ASSERT_TRUE(target.start()) << "caret_target did not come up";
    // The later focus checks compare with this process, so it must hold the keyboard before the
    // panel first appears.
    ASSERT_TRUE(waitUntil([&] { return desktop.focusedProcess() == target.processId(); }, 5000));

    AppViewModel::Environment env = quietEnvironment();
    env.makeInputDeviceStore = [] { return std::make_unique<AudioInputDeviceStore>(); };
    AppViewModel model(nullptr, env);
    // The callback holds a reference to the model. Declared after it, the manager is destroyed
    // first and cannot call into a dead model.
    HotkeyManager hotkeys(&model, [&model] { QuickSettingsPanel::shared().toggle(&model); });
    // A press sent before the shortcut is active would simply be lost, and the wait for the panel
    // would time out.
    ASSERT_TRUE(waitUntil([] { return KeyboardShortcuts::shared().isActive(QStringLiteral("toggleQuickSettings")); },
                          5000));

    QuickSettingsPanel& quick = QuickSettingsPanel::shared();
    desktop.movePointer(QPoint(300, 200));
    ASSERT_TRUE(waitUntil([] { return QCursor::pos() == QPoint(300, 200); }));
    desktop.pressToggle();
    ASSERT_TRUE(waitUntil([&] { return quick.isVisible(); }, 5000));
    QWidget* panel = quick.panel();
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("quickSettingsPanelVisible")));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The expected place comes from the panel's own function, so this checks that the result is
    // applied, not the formula. The check against the available area below is independent of it.
    const QPoint expected = QuickSettingsPanel::positionNearPointer(QPoint(300, 200), panel->size(), area);
    ASSERT_TRUE(waitUntil([&] { return panel->pos() == expected; }, 3000))
        << panel->x() << "," << panel->y() << " instead of " << expected.x() << "," << expected.y();
    EXPECT_TRUE(area.contains(panel->geometry()));
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("quickSettingsPanelX"))) << "placing it is no move";

    // The target keeps the keyboard: typing still reaches its field.
    spinEventLoop(500);
    EXPECT_EQ(desktop.focusedProcess(), target.processId());
    EXPECT_EQ(QApplication::activeWindow(), nullptr);
    desktop.type("abc");
    EXPECT_TRUE(waitUntil([&] { return target.text() == QStringLiteral("abc"); }, 3000)) << target.text().toStdString();

    // A click on one of its switches works and leaves the keyboard where it was.
    QuickSettingsView* view = quick.view();
    ASSERT_NE(view, nullptr);
    QWidget* voice = view->voiceCommandsSwitch();
    const bool voiceBefore = defaults().boolForKey(QStringLiteral("voiceCommandsEnabled"));
    desktop.click(voice->mapToGlobal(QPoint(voice->width() / 2, voice->height() / 2)));
    EXPECT_TRUE(waitUntil([&] { return defaults().boolForKey(QStringLiteral("voiceCommandsEnabled")) != voiceBefore; }));
    spinEventLoop(300);
    EXPECT_EQ(desktop.focusedProcess(), target.processId());
    desktop.type("d");
    EXPECT_TRUE(waitUntil([&] { return target.text() == QStringLiteral("abcd"); }, 3000)) << target.text().toStdString();

    // The engine, language and microphone rows write what the controller reads.
    EngineSettingsManager& engines = EngineSettingsManager::shared();
    ASSERT_TRUE(waitUntil([&] { return !engines.availableEngines().isEmpty(); }, 10000));
    QComboBox* engine = view->engineMenu();
    const int engineIndex = engine->findData(rawValue(engines.availableEngines().constFirst()));
    ASSERT_GE(engineIndex, 0);
    // Emitting activated runs what a user's choice would run, without opening the popup. It does
    // not change the box's current index.
    emit engine->activated(engineIndex);
    EXPECT_EQ(engines.effectiveEngine(), engines.availableEngines().constFirst());
    QComboBox* language = view->languageMenu();
    emit language->activated(language->findData(QStringLiteral("de")));
    EXPECT_EQ(engines.selectedTranscriptionLanguage(), TranscriptionLanguage::german);
    AudioInputDeviceStore* store = model.audioInputDeviceStore();
    ASSERT_TRUE(waitUntil([&] { return store && !store->devices().empty(); }, 5000));
    // Rebuilt only after the store has reported devices, so that the menu can list them. The entry
    // wanted is taken from the end, and its data is checked before it is triggered.
    view->microphoneMenu()->rebuildMenu();
    QAction* microphone = view->microphoneMenu()->menu()->actions().constLast();
    ASSERT_EQ(microphone->data().toString(), QStringLiteral("virtmic"));
    microphone->trigger();
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("preferredInputDeviceUID")), QStringLiteral("virtmic"));
    EXPECT_EQ(desktop.focusedProcess(), target.processId()) << "using the panel does not take the focus either";

    // Dragged by its background; the place is remembered.
    const QPoint grab = panel->pos() + QPoint(6, 6);
    desktop.movePointer(grab);
    desktop.button(true);
    // Five moves, from (20, 12) to (100, 60) past the grab point, give the offset added to the
    // expected place below. The panel must follow the pointer one to one to end there.
    for (int step = 1; step <= 5; ++step) desktop.movePointer(grab + QPoint(20 * step, 12 * step));
    desktop.button(false);
    const QPoint dragged = expected + QPoint(100, 60);
    ASSERT_TRUE(waitUntil([&] { return panel->pos() == dragged; }, 3000)) << panel->x() << "," << panel->y();
    EXPECT_EQ(defaults().doubleForKey(QStringLiteral("quickSettingsPanelX")), double(dragged.x()));
    EXPECT_EQ(defaults().doubleForKey(QStringLiteral("quickSettingsPanelY")), double(dragged.y()));

    // The shortcut closes it; opened again, it comes back where it was left,
    // moved in as far as it must to stand on the screen whole.
    const QSize size = panel->size();
    desktop.pressToggle();
    ASSERT_TRUE(waitUntil([&] { return quick.panel() == nullptr; }, 5000));
    EXPECT_FALSE(defaults().boolForKey(QStringLiteral("quickSettingsPanelVisible")));
    // The pointer goes somewhere else first, so a panel placed by the pointer again would not be
    // mistaken for one restored from the stored position.
    desktop.movePointer(QPoint(40, 40));
    desktop.pressToggle();
    ASSERT_TRUE(waitUntil([&] { return quick.isVisible(); }, 5000));
    // QRect::right() is left + width - 1, hence the + 1. With an area from 0 to 1279 and a panel
    // 300 wide, the largest x is 980: a stored 1050 becomes 980, while 400 stays.
    const QPoint restored(std::clamp(dragged.x(), area.left(), area.right() + 1 - size.width()),
                          std::clamp(dragged.y(), area.top(), area.bottom() + 1 - size.height()));
    EXPECT_TRUE(waitUntil([&] { return quick.panel()->pos() == restored; }, 3000))
        << quick.panel()->x() << "," << quick.panel()->y() << " instead of " << restored.x() << "," << restored.y();
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("quickSettingsPanelVisible")));
    // The shared panel object outlives this test but was opened with the local model, so the panel
    // has to be gone before the model is destroyed.
    quick.hide();
    ASSERT_TRUE(waitUntil([&] { return quick.panel() == nullptr; }, 5000));
}
