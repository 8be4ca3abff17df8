// The global hotkeys on a real X server (Xvfb with openbox): keys are pressed
// through XTest on a connection of the test's own, exactly as a keyboard of
// the session would press them, and the commands the manager issues are
// recorded by a stand-in controller.

#include "core/console.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"
#include "support/caret_target_process.h"
#include "support/test_support.h"
#include "system/hotkeys/dictation_commands.h"
#include "system/hotkeys/hotkey_manager.h"
#include "system/hotkeys/recording_hotkey.h"
#include "system/hotkeys/shortcut_key_capture.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's event-type macros hide Qt's event names of the same spelling.
#undef KeyPress
#undef KeyRelease

#include <memory>
#include <ostream>

// Readable lists in failure messages.
void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}
void PrintTo(const KeyCombination& combination, std::ostream* os) { *os << combination.description().toStdString(); }

namespace {

// A controller that records the commands it receives and follows the states
// the real one would take.
class FakeCommands : public QObject, public DictationCommands {
    Q_OBJECT
public:
    QStringList calls;
    std::vector<DictationOverrides> overrides;

    QObject* object() override { return this; }
    AppState state() const override { return state_; }
    void setState(const AppState& state) {
        state_ = state;
        emit stateChanged(state);
    }
    QMetaObject::Connection observeState(QObject* context, std::function<void(const AppState&)> handler) override {
        return connect(this, &FakeCommands::stateChanged, context, std::move(handler));
    }
    QCoro::Task<> startRecording(DictationOverrides o) override {
        calls << QStringLiteral("start");
        overrides.push_back(o);
        if (state_ == AppState::idle) setState(AppState::recording);
        co_return;
    }
    void stopRecordingAndTranscribe() override {
        calls << QStringLiteral("stop");
        if (state_ == AppState::recording) setState(AppState::transcribing);
    }
    QCoro::Task<> toggleRecording(DictationOverrides o) override {
        calls << QStringLiteral("toggle");
        overrides.push_back(o);
        if (state_ == AppState::recording) setState(AppState::transcribing);
        else if (state_ == AppState::idle) setState(AppState::recording);
        co_return;
    }
    QCoro::Task<> cancelRecording() override {
        calls << QStringLiteral("cancelRecording");
        if (state_ == AppState::recording) setState(AppState::idle);
        co_return;
    }
    void cancelProcessing() override {
        calls << QStringLiteral("cancelProcessing");
        setState(AppState::idle);
    }
    QCoro::Task<> repasteLastTranscription() override {
        calls << QStringLiteral("repaste");
        co_return;
    }

signals:
    void stateChanged(const AppState& state);

private:
    AppState state_ = AppState::idle;
};

// A keyboard of the session: presses exact keys through XTest on its own
// connection (xdotool would also press the left twin of a right modifier).
class TestKeyboard {
public:
    TestKeyboard() : display_(XOpenDisplay(nullptr)) {}
    ~TestKeyboard() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    Display* display() const { return display_; }
    void press(KeySym sym) { send(sym, true); }
    void release(KeySym sym) { send(sym, false); }
    void tap(KeySym sym) {
        press(sym);
        release(sym);
    }
    // Whether no other client grabs the key alone now (a trial grab of it
    // succeeds), as the server sees it after every request made so far.
    bool isFree(KeySym sym) {
        static bool refused;
        refused = false;
        XSync(display_, False);
        auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
            if (e->error_code == BadAccess) refused = true;
            return 0;
        });
        const KeyCode code = XKeysymToKeycode(display_, sym);
        XGrabKey(display_, code, 0, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        XUngrabKey(display_, code, 0, DefaultRootWindow(display_));
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !refused;
    }
    // Presses the modifiers, taps the key, releases the modifiers.
    void chord(std::initializer_list<KeySym> modifiers, KeySym key) {
        for (KeySym m : modifiers) press(m);
        tap(key);
        for (KeySym m : modifiers) release(m);
    }

private:
    void send(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
        XFlush(display_);
        spinEventLoop(30);
    }
    Display* display_;
};

class HotkeysTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(keyboard.ok()) << "no X display"; }
    UserDefaults& defaults() { return UserDefaults::standard(); }
    void startManager() {
        manager = std::make_unique<HotkeyManager>(commands.get(), [this] { ++quickSettingsToggles; });
    }
    ::testing::AssertionResult callsAre(const QStringList& expected) {
        if (waitUntil([&] { return commands->calls == expected; }, 5000)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "calls: " << ::testing::PrintToString(commands->calls);
    }

    TestKeyboard keyboard;
    std::unique_ptr<FakeCommands> commands = std::make_unique<FakeCommands>();
    std::unique_ptr<HotkeyManager> manager;
    int quickSettingsToggles = 0;
};

TEST_F(HotkeysTest, HoldingRightSuperStartsAndReleasingStops) {
    startManager();
    keyboard.press(XK_Super_R);
    ASSERT_TRUE(callsAre({"start"}));
    EXPECT_TRUE(commands->overrides.at(0).isEmpty());
    keyboard.release(XK_Super_R);
    EXPECT_TRUE(callsAre({"start", "stop"}));
}

// A release that reaches the program while it makes a grab (the Escape grab
// of the dictation that just started) is read into Xlib's queue by the grab's
// round trip, where the socket notifier never sees it: it must still stop
// the dictation, also while the event loop only polls and never blocks.
TEST_F(HotkeysTest, AReleaseReadDuringAGrabStillStops) {
    startManager();
    keyboard.press(XK_Super_R);
    ASSERT_TRUE(callsAre({"start"}));
    Display* sender = keyboard.display();
    XTestFakeKeyEvent(sender, XKeysymToKeycode(sender, XK_Super_R), False, CurrentTime);
    XSync(sender, False);
    // The server has sent the release; a grab's round trip reads it now.
    const int token = GlobalKeys::shared().grabKey(KeyCombination{XK_F12, ModifierFlag::control}, {});
    EXPECT_TRUE(callsAre({"start", "stop"}));
    GlobalKeys::shared().ungrabKey(token);
}

TEST_F(HotkeysTest, OtherModifiersDoNotCountAndTheOtherSuperKeepsTheKeyDown) {
    startManager();
    keyboard.tap(XK_Super_L);
    keyboard.tap(XK_Alt_R);
    keyboard.tap(XK_Control_R);
    spinEventLoop(200);
    EXPECT_TRUE(commands->calls.isEmpty());

    // Left Super held: letting go of right Super leaves the command class
    // down, so the dictation goes on until right Super is pressed and
    // released once more.
    keyboard.press(XK_Super_L);
    keyboard.press(XK_Super_R);
    ASSERT_TRUE(callsAre({"start"}));
    keyboard.release(XK_Super_R);
    keyboard.release(XK_Super_L);
    spinEventLoop(200);
    EXPECT_EQ(commands->calls, QStringList{"start"});
    keyboard.tap(XK_Super_R);
    EXPECT_TRUE(callsAre({"start", "stop"}));
}

TEST_F(HotkeysTest, ChosenKeyAndToggleModeFollowTheSettings) {
    defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("leftOption"));
    defaults().setBool(QStringLiteral("recordingModeHold"), false);
    startManager();
    keyboard.tap(XK_Super_R);  // no longer the dictation key
    keyboard.press(XK_Alt_L);
    ASSERT_TRUE(callsAre({"start"}));
    keyboard.release(XK_Alt_L);  // a release never issues a command
    spinEventLoop(150);
    EXPECT_EQ(commands->calls, QStringList{"start"});
    keyboard.tap(XK_Alt_L);
    ASSERT_TRUE(callsAre({"start", "stop"}));
    // While transcribing, the press asks for a start, which the controller refuses.
    keyboard.tap(XK_Alt_L);
    EXPECT_TRUE(callsAre({"start", "stop", "start"}));
    EXPECT_EQ(commands->state(), AppState::transcribing);
}

// A recording mode that is no Boolean counts as absent: holding the key
// still talks, it does not turn into press-to-toggle.
TEST_F(HotkeysTest, ARecordingModeOfTheWrongTypeKeepsHoldToTalk) {
    for (const QVariant& stored : {QVariant(QStringLiteral("maybe")), QVariant(QStringLiteral("false")), QVariant(0)}) {
        SCOPED_TRACE(stored.toString().toStdString());
        defaults().setValue(QStringLiteral("recordingModeHold"), stored);
        commands->calls.clear();
        startManager();
        keyboard.press(XK_Super_R);
        ASSERT_TRUE(callsAre({"start"}));
        keyboard.release(XK_Super_R);
        EXPECT_TRUE(callsAre({"start", "stop"}));
        manager.reset();
        commands->setState(AppState::idle);
    }
}

TEST_F(HotkeysTest, ChangingTheKeyWhileRunningRebuildsTheMonitor) {
    startManager();
    defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("rightOption"));
    EXPECT_TRUE(waitUntil([&] { return manager->lastHotkeyConfig() == QStringLiteral("false|rightOption|true"); }))
        << manager->lastHotkeyConfig().toStdString();
    keyboard.tap(XK_Super_R);
    spinEventLoop(150);
    EXPECT_TRUE(commands->calls.isEmpty());
    keyboard.tap(XK_Alt_R);
    ASSERT_TRUE(callsAre({"start", "stop"}));

    // fn never reaches X11: choosing it says so, and no other key stands in.
    commands->setState(AppState::idle);
    ConsoleCapture console;
    defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("fn"));
    EXPECT_TRUE(waitUntil([&] {
        return console.contains(
            QStringLiteral("[HotkeyManager] The fn key is not visible to X11 — choose another dictation key"));
    }));
    for (KeySym sym : {XK_Super_R, XK_Super_L, XK_Alt_R, XK_Alt_L}) keyboard.tap(sym);
    spinEventLoop(150);
    EXPECT_EQ(commands->calls, (QStringList{"start", "stop"}));
}

TEST_F(HotkeysTest, EscapeCancelsWhatIsUnderWayAndIsOnlyTakenThen) {
    struct Case {
        AppState state;
        const char* expected;  // "" = nothing
    };
    const Case cases[] = {
        {AppState::recording, "cancelRecording"},
        {AppState::transcribing, "cancelProcessing"},
        {AppState::injecting, "cancelProcessing"},
        {AppState::previewing, ""},
        {AppState::idle, ""},
    };
    startManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.description().toStdString());
        commands->calls.clear();
        commands->setState(c.state);
        EXPECT_EQ(manager->isEscapeArmed(), QString::fromLatin1(c.expected).size() > 0);
        keyboard.tap(XK_Escape);
        if (*c.expected) {
            EXPECT_TRUE(callsAre({QString::fromLatin1(c.expected)}));
            EXPECT_EQ(commands->state(), AppState::idle);
            EXPECT_FALSE(manager->isEscapeArmed());
        } else {
            spinEventLoop(150);
            EXPECT_TRUE(commands->calls.isEmpty());
        }
    }
}

TEST_F(HotkeysTest, HeldCustomShortcutGivesOneStartAndOneStop) {
    defaults().setBool(QStringLiteral("useCustomShortcut"), true);
    startManager();
    ASSERT_TRUE(KeyboardShortcuts::shared().isActive(QStringLiteral("toggleRecording")));
    keyboard.press(XK_Super_R);  // the modifier key is not the dictation key now
    keyboard.release(XK_Super_R);
    keyboard.press(XK_Control_L);
    keyboard.press(XK_Alt_L);
    keyboard.press(XK_s);
    spinEventLoop(1500);  // longer than the auto-repeat delay
    EXPECT_EQ(commands->calls, QStringList{"start"});
    keyboard.release(XK_s);
    keyboard.release(XK_Alt_L);
    keyboard.release(XK_Control_L);
    EXPECT_TRUE(callsAre({"start", "stop"}));
}

TEST_F(HotkeysTest, SwitchingModeWithTheCustomShortcutLeavesOnlyTheNewHandlers) {
    defaults().setBool(QStringLiteral("useCustomShortcut"), true);
    startManager();
    defaults().setBool(QStringLiteral("recordingModeHold"), false);
    ASSERT_TRUE(waitUntil([&] { return manager->lastHotkeyConfig().endsWith(QStringLiteral("|false")); }))
        << manager->lastHotkeyConfig().toStdString();
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_s);
    ASSERT_TRUE(callsAre({"toggle"}));
    spinEventLoop(150);
    EXPECT_EQ(commands->calls, QStringList{"toggle"});

    // No stored combination: nothing is the dictation key, and it says so.
    ConsoleCapture console;
    KeyboardShortcuts::shared().setShortcut(QStringLiteral("toggleRecording"), std::nullopt);
    defaults().setBool(QStringLiteral("recordingModeHold"), true);
    EXPECT_TRUE(waitUntil([&] {
        return console.contains(
            QStringLiteral("[DEBUG] HotkeyManager: No custom shortcut set for toggleRecording, skipping setup"));
    }));
    EXPECT_FALSE(KeyboardShortcuts::shared().isActive(QStringLiteral("toggleRecording")));
}

TEST_F(HotkeysTest, AppShortcutsReachTheirTargets) {
    int historyToggles = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("toggleWindow_history"), &context,
                                                    [&](const QVariantMap&) { ++historyToggles; });
    startManager();
    keyboard.chord({XK_Super_L, XK_Alt_L}, XK_h);
    EXPECT_TRUE(waitUntil([&] { return historyToggles == 1; }));
    keyboard.chord({XK_Super_L, XK_Alt_L}, XK_q);
    EXPECT_TRUE(waitUntil([&] { return quickSettingsToggles == 1; }));
    keyboard.chord({XK_Super_L, XK_Alt_L}, XK_v);
    EXPECT_TRUE(callsAre({"repaste"}));
    // Caps Lock on: the same shortcut still works.
    keyboard.tap(XK_Caps_Lock);
    keyboard.chord({XK_Super_L, XK_Alt_L}, XK_h);
    EXPECT_TRUE(waitUntil([&] { return historyToggles == 2; }));
    keyboard.tap(XK_Caps_Lock);

    // A released manager leaves no handler behind.
    manager.reset();
    keyboard.chord({XK_Super_L, XK_Alt_L}, XK_h);
    spinEventLoop(150);
    EXPECT_EQ(historyToggles, 2);
    EXPECT_FALSE(KeyboardShortcuts::shared().isActive(QStringLiteral("toggleHistory")));
}

// While one of the program's grabs is active (a named shortcut's key, or
// Escape, held down) the server sends the program no raw key events: the
// modifier keys let go of meanwhile must still count as released, so that the
// dictation key's next press and release start and stop a dictation.
TEST_F(HotkeysTest, ModifiersLetGoOfDuringAGrabCountAsReleased) {
    struct Case {
        const char* name;
        KeySym key;
        std::vector<KeySym> releases;  // after Super_L, Alt_L and the key went down in this order
    };
    const Case cases[] = {
        {"Super+Alt+Q, the letter let go first", XK_q, {XK_q, XK_Alt_L, XK_Super_L}},
        {"Super+Alt+Q, Super let go first", XK_q, {XK_Super_L, XK_q, XK_Alt_L}},
        {"Super+Alt+H, the modifiers let go first", XK_h, {XK_Alt_L, XK_Super_L, XK_h}},
        {"Super+Alt+H, Super then Alt let go first", XK_h, {XK_Super_L, XK_Alt_L, XK_h}},
    };
    int historyToggles = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("toggleWindow_history"), &context,
                                                    [&](const QVariantMap&) { ++historyToggles; });
    startManager();
    int shortcutsFired = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commands->calls.clear();
        commands->setState(AppState::idle);
        for (KeySym sym : {KeySym(XK_Super_L), KeySym(XK_Alt_L), c.key}) keyboard.press(sym);
        for (KeySym sym : c.releases) keyboard.release(sym);
        ++shortcutsFired;
        ASSERT_TRUE(waitUntil([&] { return historyToggles + quickSettingsToggles == shortcutsFired; }));

        keyboard.press(XK_Super_R);
        ASSERT_TRUE(callsAre({"start"}));
        keyboard.release(XK_Super_R);
        EXPECT_TRUE(callsAre({"start", "stop"}));
    }

    // Escape let go of after the dictation key: the next dictation still starts.
    commands->calls.clear();
    commands->setState(AppState::idle);
    keyboard.press(XK_Super_R);
    ASSERT_TRUE(callsAre({"start"}));
    keyboard.press(XK_Escape);
    ASSERT_TRUE(callsAre({"start", "cancelRecording"}));
    keyboard.release(XK_Super_R);
    keyboard.release(XK_Escape);
    ASSERT_TRUE(callsAre({"start", "cancelRecording", "stop"}));  // the controller ignores it when idle
    keyboard.press(XK_Super_R);
    EXPECT_TRUE(callsAre({"start", "cancelRecording", "stop", "start"}));
    keyboard.release(XK_Super_R);
    EXPECT_TRUE(callsAre({"start", "cancelRecording", "stop", "start", "stop"}));
}

TEST_F(HotkeysTest, ACombinationHeldByAnotherApplicationIsLeftToIt) {
    // Another client of the session already grabs Super+Alt+V.
    Display* other = keyboard.display();
    const KeyCode v = XKeysymToKeycode(other, XK_v);
    XGrabKey(other, v, Mod1Mask | Mod4Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    SystemLogCapture log;
    startManager();
    EXPECT_FALSE(KeyboardShortcuts::shared().isActive(QStringLiteral("repasteLastTranscription")));
    EXPECT_TRUE(KeyboardShortcuts::shared().isActive(QStringLiteral("toggleHistory")));
    EXPECT_TRUE(log.contains(QStringLiteral("Super+Alt+V is held by another application: not grabbed")));
    // The other shortcuts and the dictation key work as usual.
    keyboard.tap(XK_Super_R);
    EXPECT_TRUE(callsAre({"start", "stop"}));
}

TEST_F(HotkeysTest, AdvancedShortcutsDictateWithTheirOverride) {
    const ModifierFlags controlOption = ModifierFlag::control | ModifierFlag::option;
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    shortcuts.setShortcut(QStringLiteral("dictateWithTranslation"), KeyCombination{XK_t, controlOption});
    shortcuts.setShortcut(QStringLiteral("dictateWithReview"), KeyCombination{XK_r, controlOption});
    defaults().setBool(QStringLiteral("advancedShortcutReviewWith"), false);
    startManager();
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_t);
    spinEventLoop(150);
    EXPECT_TRUE(commands->calls.isEmpty()) << "off until advancedShortcutsEnabled";

    defaults().setBool(QStringLiteral("advancedShortcutsEnabled"), true);
    ASSERT_TRUE(waitUntil([&] { return manager->lastAdvancedConfig() == QStringLiteral("true|true"); }))
        << manager->lastAdvancedConfig().toStdString();
    keyboard.press(XK_Control_L);
    keyboard.press(XK_Alt_L);
    keyboard.press(XK_t);
    ASSERT_TRUE(callsAre({"start"}));
    EXPECT_EQ(commands->overrides.at(0), (DictationOverrides{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(manager->heldAdvancedShortcut(), AdvancedShortcut(AdvancedShortcut::translation));
    // Another advanced key released meanwhile changes nothing.
    keyboard.tap(XK_r);
    keyboard.release(XK_t);
    keyboard.release(XK_Alt_L);
    keyboard.release(XK_Control_L);
    ASSERT_TRUE(callsAre({"start", "stop"}));
    EXPECT_FALSE(manager->heldAdvancedShortcut().has_value());

    // Pressed while transcribing: nothing, also on release.
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_r);
    spinEventLoop(150);
    EXPECT_EQ(commands->calls, (QStringList{"start", "stop"}));

    commands->setState(AppState::idle);
    defaults().setBool(QStringLiteral("recordingModeHold"), false);
    ASSERT_TRUE(waitUntil([&] { return manager->lastAdvancedConfig() == QStringLiteral("true|false"); }))
        << manager->lastAdvancedConfig().toStdString();
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_r);
    ASSERT_TRUE(callsAre({"start", "stop", "toggle"}));
    EXPECT_EQ(commands->overrides.back(), (DictationOverrides{std::nullopt, std::nullopt, false}));
}

TEST_F(HotkeysTest, NamedShortcutFiresOncePerPressAndObeysTheSwitch) {
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    int downs = 0, ups = 0;
    const KeyCombination commandShiftK{XK_k, ModifierFlag::command | ModifierFlag::shift};
    shortcuts.declare(QStringLiteral("testShortcut"), commandShiftK);
    shortcuts.onKeyDown(QStringLiteral("testShortcut"), [&] { ++downs; });
    shortcuts.onKeyUp(QStringLiteral("testShortcut"), [&] { ++ups; });
    // Stored in the user defaults under its name.
    EXPECT_EQ(KeyCombination::fromVariant(defaults().object(QStringLiteral("testShortcut"))), commandShiftK);
    EXPECT_EQ(KeyCombination::fromVariant(QStringLiteral(R"({"keySym": 107, "modifiers": ["shift", "command"]})")),
              commandShiftK);

    keyboard.chord({XK_Super_L, XK_Shift_L}, XK_k);
    keyboard.chord({XK_Super_L, XK_Shift_L}, XK_k);
    EXPECT_TRUE(waitUntil([&] { return downs == 2 && ups == 2; }));
    keyboard.chord({XK_Super_L}, XK_k);  // not the combination
    spinEventLoop(150);
    EXPECT_EQ(downs, 2);

    shortcuts.setEnabled(false);
    keyboard.chord({XK_Super_L, XK_Shift_L}, XK_k);
    spinEventLoop(150);
    EXPECT_EQ(downs, 2);
    shortcuts.setEnabled(true);

    // A new combination stored by the settings takes over from the old one.
    defaults().setValue(QStringLiteral("testShortcut"), KeyCombination{XK_j, ModifierFlag::control}.toVariant());
    keyboard.chord({XK_Super_L, XK_Shift_L}, XK_k);
    keyboard.chord({XK_Control_L}, XK_j);
    EXPECT_TRUE(waitUntil([&] { return downs == 3; }));

    shortcuts.removeAllHandlers(QStringLiteral("testShortcut"));
    EXPECT_FALSE(shortcuts.isActive(QStringLiteral("testShortcut")));
    keyboard.chord({XK_Control_L}, XK_j);
    spinEventLoop(150);
    EXPECT_EQ(downs, 3);
}

// Writes down the keys (not the modifier keys themselves) that reach a widget,
// as "Alt+Q", "Meta+Esc".
class KeyRecorder : public QObject {
public:
    QStringList keys;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const bool isModifierKey = key->key() == Qt::Key_Shift || key->key() == Qt::Key_Control ||
                                       key->key() == Qt::Key_Alt || key->key() == Qt::Key_Meta ||
                                       key->key() == Qt::Key_Super_L || key->key() == Qt::Key_Super_R ||
                                       key->key() == Qt::Key_AltGr || key->key() == Qt::Key_CapsLock;
            if (!isModifierKey)
                keys << QKeySequence(key->keyCombination()).toString(QKeySequence::PortableText);
        }
        return QObject::eventFilter(watched, event);
    }
};

// The focused application: a window of this process whose text field has the
// keyboard focus (the global keys read on a connection of their own, so for
// their grabs it is any other client of the session; Escape alone counts it
// as the program's own window).
class FocusedFieldTest : public HotkeysTest {
protected:
    void SetUp() override {
        HotkeysTest::SetUp();
        window = std::make_unique<QWidget>();
        field = new QLineEdit(window.get());
        field->installEventFilter(&received);
        window->resize(300, 100);
        ASSERT_TRUE(bringToFront(window.get(), field));
        ASSERT_TRUE(waitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
    }
    std::unique_ptr<QWidget> window;
    QLineEdit* field = nullptr;
    KeyRecorder received;
};

class CaptureTest : public FocusedFieldTest {};

TEST_F(FocusedFieldTest, NamedShortcutsLeaveAltLettersToTheFocusedApplication) {
    int historyToggles = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("toggleWindow_history"), &context,
                                                    [&](const QVariantMap&) { ++historyToggles; });
    startManager();
    struct Case {
        const char* name;
        KeySym key;
        const char* altText;  // what the focused application receives for Alt+key
        std::function<int()> fired;
    };
    const Case cases[] = {
        {"toggleHistory", XK_h, "Alt+H", [&] { return historyToggles; }},
        {"toggleQuickSettings", XK_q, "Alt+Q", [&] { return quickSettingsToggles; }},
        {"repasteLastTranscription", XK_v, "Alt+V", [&] { return int(commands->calls.count("repaste")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored in the settings as Option and Command, Alt and Super here.
        EXPECT_EQ(KeyboardShortcuts::shared().shortcut(QLatin1String(c.name)),
                  (KeyCombination{quint32(c.key), ModifierFlag::option | ModifierFlag::command}));
        received.keys.clear();
        keyboard.chord({XK_Alt_L}, c.key);
        EXPECT_TRUE(waitUntil([&] { return received.keys == QStringList{QLatin1String(c.altText)}; }))
            << ::testing::PrintToString(received.keys);
        EXPECT_EQ(c.fired(), 0);

        received.keys.clear();
        keyboard.chord({XK_Super_L, XK_Alt_L}, c.key);
        EXPECT_TRUE(waitUntil([&] { return c.fired() == 1; }));
        spinEventLoop(100);
        EXPECT_EQ(received.keys, QStringList());
    }

    // A combination the user stored is theirs, Alt+letter included.
    KeyboardShortcuts::shared().setShortcut(QStringLiteral("toggleHistory"),
                                            KeyCombination{XK_h, ModifierFlag::option});
    received.keys.clear();
    keyboard.chord({XK_Alt_L}, XK_h);
    EXPECT_TRUE(waitUntil([&] { return historyToggles == 2; }));
    spinEventLoop(100);
    EXPECT_EQ(received.keys, QStringList());
}

// The focused application is another program (caret_target): Escape is taken
// from it while a dictation runs.
class OtherApplicationTest : public HotkeysTest {
protected:
    void SetUp() override {
        HotkeysTest::SetUp();
        ASSERT_TRUE(target.start()) << "caret_target did not take the keyboard focus";
    }
    CaretTargetProcess target;
};

TEST_F(OtherApplicationTest, EscapeCancelsWhileTheDictationKeyIsStillHeld) {
    struct Case {
        const char* name;
        const char* hotkey;
        bool customShortcut;
        std::vector<KeySym> held;  // pressed in this order, released in the reverse one
        bool capsLock = false;
    };
    const Case cases[] = {
        {"right Super", "rightCommand", false, {XK_Super_R}},
        {"left Super", "leftCommand", false, {XK_Super_L}},
        {"right Super with left Super", "rightCommand", false, {XK_Super_L, XK_Super_R}},
        {"right Super, Caps Lock on", "rightCommand", false, {XK_Super_R}, true},
        {"custom shortcut Control+Alt+S", "rightCommand", true, {XK_Control_L, XK_Alt_L, XK_s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager.reset();
        commands = std::make_unique<FakeCommands>();
        const QStringList keysBefore = target.keys();
        defaults().setString(QStringLiteral("recordingHotkey"), QLatin1String(c.hotkey));
        defaults().setBool(QStringLiteral("useCustomShortcut"), c.customShortcut);
        startManager();
        if (c.capsLock) keyboard.tap(XK_Caps_Lock);

        for (KeySym sym : c.held) keyboard.press(sym);
        ASSERT_TRUE(callsAre({"start"}));
        ASSERT_TRUE(manager->isEscapeArmed());
        keyboard.tap(XK_Escape);
        EXPECT_TRUE(callsAre({"start", "cancelRecording"}));
        EXPECT_EQ(commands->state(), AppState::idle);
        for (auto it = c.held.rbegin(); it != c.held.rend(); ++it) keyboard.release(*it);
        if (c.capsLock) keyboard.tap(XK_Caps_Lock);
        spinEventLoop(100);
        EXPECT_EQ(target.keys(), keysBefore) << "the focused application gets no key of the dictation";
    }
    // With nothing to cancel, Escape is the focused application's again.
    keyboard.tap(XK_Escape);
    EXPECT_TRUE(waitUntil([&] { return target.keys().endsWith(QStringLiteral("Esc")); }))
        << ::testing::PrintToString(target.keys());
}

// A window of this program has the keyboard while a dictation runs: Escape
// is that window's (it closes) and the dictation goes on. Once no window of
// the program has the keyboard, Escape cancels the dictation again.
TEST_F(HotkeysTest, EscapeClosesTheProgramsWindowAndTheDictationGoesOn) {
    struct Case {
        const char* name;
        Qt::WindowFlags flags;
        bool takesFocus;    // false: a popup, which grabs the keyboard instead
        bool grabFails = false;  // the popup's keyboard grab did not take
    };
    const Case cases[] = {
        {"a dialog", Qt::Dialog, true},
        {"a popup, as the tray's panel", Qt::Popup | Qt::FramelessWindowHint, false},
        {"a popup whose keyboard grab did not take", Qt::Popup | Qt::FramelessWindowHint, false, true},
    };
    startManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commands->setState(AppState::recording);
        commands->calls.clear();
        ASSERT_TRUE(waitUntil([&] { return manager->isEscapeArmed(); }));
        QDialog window(nullptr, c.flags);
        auto* layout = new QVBoxLayout(&window);
        auto* button = new QPushButton(QStringLiteral("Settings"), &window);
        layout->addWidget(button);
        window.resize(240, 80);
        if (c.takesFocus) {
            ASSERT_TRUE(bringToFront(&window, button));
            // Escape is left to the window, on the server too.
            EXPECT_TRUE(waitUntil([&] { return !manager->isEscapeArmed() && keyboard.isFree(XK_Escape); }));
        } else {
            window.show();
            ASSERT_TRUE(waitUntil([&] {
                return QGuiApplication::focusWindow() == window.windowHandle() &&
                       QApplication::activePopupWidget() == &window;
            }));
            if (c.grabFails) {
                // The popup's grab would take Escape ahead of the program's
                // own; let go of it, and wait until the server has done so.
                ASSERT_TRUE(window.windowHandle()->setKeyboardGrabEnabled(false));
                auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
                ASSERT_TRUE(x11 && x11->display());
                XSync(x11->display(), False);
            }
        }
        keyboard.tap(XK_Escape);
        EXPECT_TRUE(waitUntil([&] { return !window.isVisible(); })) << "Escape did not close the window";
        spinEventLoop(150);
        EXPECT_EQ(commands->calls, QStringList());
        EXPECT_EQ(commands->state(), AppState::recording);
        EXPECT_TRUE(waitUntil([&] { return manager->isEscapeArmed(); }));
    }
    keyboard.tap(XK_Escape);
    EXPECT_TRUE(callsAre({"cancelRecording"}));
    EXPECT_EQ(commands->state(), AppState::idle);
}

using Event = ShortcutKeyCapture::Event;

}  // namespace

void PrintTo(const ShortcutKeyCapture::Event& e, std::ostream* os) {
    *os << "{kind " << int(e.kind) << ", flags 0x" << std::hex << e.modifierFlags << ", key 0x" << e.combination.keySym
        << " + 0x" << e.combination.modifiers << std::dec << '}';
}

namespace {

TEST_F(CaptureTest, ClassifiesKeysAndSwallowsThem) {
    std::vector<Event> events;
    ShortcutKeyCapture capture(window.get());
    capture.start([&](const Event& e) { events.push_back(e); });
    capture.start([](const Event&) { ADD_FAILURE() << "a second start keeps the first handler"; });

    keyboard.chord({XK_Super_L, XK_Shift_L}, XK_k);
    keyboard.tap(XK_Return);
    keyboard.chord({XK_Shift_L}, XK_Return);
    keyboard.tap(XK_KP_Enter);
    keyboard.tap(XK_Escape);
    keyboard.tap(XK_a);
    const std::vector<Event> expected = {
        {Event::modifiers, ModifierFlag::command, {}},
        {Event::modifiers, ModifierFlag::command | ModifierFlag::shift, {}},
        {Event::shortcut, 0, {XK_k, ModifierFlag::command | ModifierFlag::shift}},
        {Event::modifiers, ModifierFlag::shift, {}},
        {Event::modifiers, 0, {}},
        {Event::confirm, 0, {}},
        {Event::modifiers, ModifierFlag::shift, {}},
        {Event::shortcut, 0, {XK_Return, ModifierFlag::shift}},
        {Event::modifiers, 0, {}},
        {Event::confirm, 0, {}},
        {Event::cancel, 0, {}},
        {Event::shortcut, 0, {XK_a, 0}},
    };
    ASSERT_TRUE(waitUntil([&] { return events.size() >= expected.size(); }));
    spinEventLoop(100);
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(field->text().isEmpty()) << "typing reaches no control while capturing";

    // A held key: classified once, the repeats are swallowed too.
    events.clear();
    keyboard.press(XK_b);
    spinEventLoop(1200);
    keyboard.release(XK_b);
    spinEventLoop(100);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(field->text().isEmpty());

    capture.stop();
    capture.stop();
    keyboard.tap(XK_a);
    EXPECT_TRUE(waitUntil([&] { return field->text() == QStringLiteral("a"); }));
}

TEST_F(CaptureTest, SilencesGlobalHotkeysUntilItStopsOrItsOwnerGoesAway) {
    startManager();
    auto* owner = new QObject();
    std::vector<Event> events;
    auto* capture = new ShortcutKeyCapture(owner);
    capture->start([&](const Event& e) { events.push_back(e); });
    EXPECT_TRUE(ShortcutKeyCapture::isCapturing());
    EXPECT_FALSE(KeyboardShortcuts::shared().isEnabled());

    // The dictation key does nothing; a named shortcut's combination reaches
    // the capture instead of its handler.
    keyboard.tap(XK_Super_R);
    keyboard.chord({XK_Super_L, XK_Alt_L}, XK_v);
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::shortcut; });
    }));
    spinEventLoop(150);
    EXPECT_TRUE(commands->calls.isEmpty());
    EXPECT_FALSE(manager->isModifierHeld());

    // The sheet closes without stopping the capture: its owner goes, and
    // the global hotkeys come back.
    delete owner;
    EXPECT_FALSE(ShortcutKeyCapture::isCapturing());
    EXPECT_TRUE(KeyboardShortcuts::shared().isEnabled());
    keyboard.chord({XK_Super_L, XK_Alt_L}, XK_v);
    ASSERT_TRUE(callsAre({"repaste"}));
    keyboard.tap(XK_Super_R);
    EXPECT_TRUE(callsAre({"repaste", "start", "stop"}));
}

TEST_F(CaptureTest, GlobalHotkeysWorkWhileAnotherApplicationIsActive) {
    startManager();
    ShortcutKeyCapture capture(window.get());
    capture.start([](const Event&) {});
    ASSERT_TRUE(ShortcutKeyCapture::isCapturing());
    // Another application's window takes the focus.
    QProcess other;
    other.start(QStringLiteral("xmessage"), {QStringLiteral("other")});
    if (!other.waitForStarted()) GTEST_SKIP() << "xmessage is not installed";
    ASSERT_TRUE(waitUntil([] {
        const auto front = Workspace::frontmostApplication();
        return front && front->bundleIdentifier == QStringLiteral("Xmessage");
    }));
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }));
    EXPECT_TRUE(waitUntil([] { return !ShortcutKeyCapture::isCapturing(); })) << "the capture outlived the focus";
    EXPECT_TRUE(KeyboardShortcuts::shared().isEnabled());
    keyboard.tap(XK_Super_R);
    EXPECT_TRUE(callsAre({"start", "stop"}));
    other.kill();
    other.waitForFinished();
}

// Another client of the session that holds one key combination (a shortcut
// of the desktop) and counts the presses it receives.
class DesktopClient {
public:
    DesktopClient() : display_(XOpenDisplay(nullptr)) {}
    ~DesktopClient() {
        if (display_) XCloseDisplay(display_);
    }
    void grab(KeySym sym, unsigned int mask) {
        code_ = XKeysymToKeycode(display_, sym);
        for (unsigned int lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XGrabKey(display_, code_, mask | lock, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
    }
    int presses() {
        XSync(display_, False);
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == 2 /* KeyPress */ && event.xkey.keycode == code_) ++presses_;
        }
        return presses_;
    }

private:
    Display* display_;
    KeyCode code_ = 0;
    int presses_ = 0;
};

TEST_F(CaptureTest, TakesTheKeyboardSoThatTheDesktopsCombinationsReachIt) {
    DesktopClient desktop;
    desktop.grab(XK_y, ControlMask | Mod1Mask);
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_y);
    ASSERT_TRUE(waitUntil([&] { return desktop.presses() == 1; }));

    std::vector<Event> events;
    ShortcutKeyCapture capture(window.get());
    capture.setGrabWindow(window->windowHandle());
    capture.start([&](const Event& e) { events.push_back(e); });
    ASSERT_TRUE(waitUntil([&] { return capture.holdsKeyboard(); }));
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_y);
    const Event taken{Event::shortcut, 0, {XK_y, ModifierFlag::control | ModifierFlag::option}};
    ASSERT_TRUE(waitUntil([&] { return std::find(events.begin(), events.end(), taken) != events.end(); }));
    EXPECT_EQ(desktop.presses(), 1) << "the desktop sees nothing while the capture holds the keyboard";

    // Stopped, the keyboard goes back: the desktop has its combination again.
    capture.stop();
    EXPECT_FALSE(capture.holdsKeyboard());
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_y);
    EXPECT_TRUE(waitUntil([&] { return desktop.presses() == 2; }));
}

TEST(NamedShortcuts, DefaultsAreKnownAndRemovalKeepsThemAway) {
    HotkeyManager::declareShortcuts();
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    UserDefaults& defaults = UserDefaults::standard();
    const KeyCombination history{XK_h, ModifierFlag::command | ModifierFlag::option};
    EXPECT_EQ(shortcuts.defaultShortcut(QStringLiteral("toggleHistory")), history);
    EXPECT_EQ(shortcuts.defaultShortcut(QStringLiteral("toggleRecording")),
              (KeyCombination{XK_s, ModifierFlag::control | ModifierFlag::option}));
    EXPECT_FALSE(shortcuts.defaultShortcut(QStringLiteral("dictateWithReview")).has_value());
    EXPECT_FALSE(shortcuts.defaultShortcut(QStringLiteral("noSuchName")).has_value());

    // A name with a default: removal is remembered, declaring again does not bring the default back.
    shortcuts.setShortcut(QStringLiteral("toggleHistory"), std::nullopt);
    EXPECT_TRUE(defaults.hasStoredValue(QStringLiteral("toggleHistory")));
    EXPECT_EQ(defaults.object(QStringLiteral("toggleHistory")).toMap(), QVariantMap());
    HotkeyManager::declareShortcuts();
    EXPECT_FALSE(shortcuts.shortcut(QStringLiteral("toggleHistory")).has_value());
    EXPECT_EQ(shortcuts.defaultShortcut(QStringLiteral("toggleHistory")), history);

    // A name without one: nothing is left stored.
    const KeyCombination review{XK_r, ModifierFlag::control | ModifierFlag::option};
    shortcuts.setShortcut(QStringLiteral("dictateWithReview"), review);
    EXPECT_EQ(shortcuts.shortcut(QStringLiteral("dictateWithReview")), review);
    shortcuts.setShortcut(QStringLiteral("dictateWithReview"), std::nullopt);
    EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("dictateWithReview")));
}

TEST(NamedShortcuts, DisplayTextNamesTheKeysAsTheyAreWritten) {
    struct Case {
        KeySym key;
        ModifierFlags modifiers;
        const char* text;
    };
    const Case cases[] = {
        {XK_k, ModifierFlag::command | ModifierFlag::option, "Super+Alt+K"},
        {XK_comma, ModifierFlag::control, "Ctrl+,"},
        {XK_space, ModifierFlag::command, "Super+Space"},
        {XK_F5, 0, "F5"},
        {XK_Prior, ModifierFlag::control | ModifierFlag::shift, "Ctrl+Shift+Page Up"},
        {XK_KP_Add, ModifierFlag::option, "Alt+Keypad Add"},
        {XK_Return, ModifierFlag::shift, "Shift+Return"},
    };
    for (const Case& c : cases)
        EXPECT_EQ((KeyCombination{quint32(c.key), c.modifiers}).description(), QString::fromUtf8(c.text)) << c.text;
}

TEST(RecordingHotkey, CasesAndStoredValues) {
    struct Case {
        RecordingHotkey::Value value;
        const char* raw;
        quint32 keyCode;
        ModifierFlags flag;
        const char* nameKey;
    };
    const Case cases[] = {
        {RecordingHotkey::rightCommand, "rightCommand", XK_Super_R, ModifierFlag::command, "hotkey.right_command"},
        {RecordingHotkey::leftCommand, "leftCommand", XK_Super_L, ModifierFlag::command, "hotkey.left_command"},
        {RecordingHotkey::rightOption, "rightOption", XK_Alt_R, ModifierFlag::option, "hotkey.right_option"},
        {RecordingHotkey::leftOption, "leftOption", XK_Alt_L, ModifierFlag::option, "hotkey.left_option"},
        {RecordingHotkey::fn, "fn", 0, ModifierFlag::function, "hotkey.fn"},
    };
    ASSERT_EQ(RecordingHotkey::allCases().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.raw);
        const RecordingHotkey hotkey(c.value);
        EXPECT_EQ(RecordingHotkey::allCases()[i], c.value);
        EXPECT_EQ(hotkey.rawValue(), QLatin1String(c.raw));
        EXPECT_EQ(RecordingHotkey::fromRawValue(QLatin1String(c.raw)), hotkey);
        EXPECT_EQ(hotkey.keyCode(), c.keyCode);
        EXPECT_EQ(hotkey.modifierFlag(), c.flag);
        for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
            L10n::setLanguage(language);
            EXPECT_TRUE(L10n::hasKey(QLatin1String(c.nameKey))) << qPrintable(language);
            EXPECT_EQ(hotkey.localizedName(), L10n::string(QLatin1String(c.nameKey)));
            if (c.value != RecordingHotkey::fn) {
                EXPECT_TRUE(L10n::hasKey(QStringLiteral("hotkey.symbol.") + QLatin1String(c.nameKey).mid(7)));
            }
        }
        L10n::setLanguage(QString());
    }
    EXPECT_EQ(RecordingHotkey(RecordingHotkey::fn).symbol(), QStringLiteral("fn"));
    for (const char* raw : {"RightCommand", "rightcommand", " rightCommand", "", "Fn"})
        EXPECT_FALSE(RecordingHotkey::fromRawValue(QLatin1String(raw)).has_value()) << raw;
}

TEST(RecordingHotkey, SettingsReadAsTheManagerReadsThem) {
    UserDefaults& defaults = UserDefaults::standard();
    EXPECT_EQ(HotkeyManager::currentHotkeyConfig(), QStringLiteral("false|rightCommand|true"));
    EXPECT_EQ(HotkeyManager::currentAdvancedConfig(), QStringLiteral("false|true"));
    defaults.setString(QStringLiteral("recordingHotkey"), QStringLiteral("middleCommand"));
    EXPECT_EQ(HotkeyManager::currentHotkey(), RecordingHotkey(RecordingHotkey::rightCommand));
    defaults.setString(QStringLiteral("recordingHotkey"), QStringLiteral("leftOption"));
    defaults.setBool(QStringLiteral("recordingModeHold"), false);
    defaults.setBool(QStringLiteral("useCustomShortcut"), true);
    defaults.setBool(QStringLiteral("advancedShortcutsEnabled"), true);
    EXPECT_EQ(HotkeyManager::currentHotkeyConfig(), QStringLiteral("true|leftOption|false"));
    EXPECT_EQ(HotkeyManager::currentAdvancedConfig(), QStringLiteral("true|false"));

    // The with/without choice: true unless a real Boolean says otherwise.
    const AdvancedShortcut translation(AdvancedShortcut::translation);
    EXPECT_TRUE(translation.currentWithSetting());
    defaults.setString(QStringLiteral("advancedShortcutTranslationWith"), QStringLiteral("no"));
    EXPECT_TRUE(translation.currentWithSetting());
    defaults.setBool(QStringLiteral("advancedShortcutTranslationWith"), false);
    EXPECT_FALSE(translation.currentWithSetting());
    EXPECT_EQ(AdvancedShortcut(AdvancedShortcut::correction).overrides(true),
              (DictationOverrides{std::nullopt, true, std::nullopt}));
}

}  // namespace

#include "test_hotkeys.moc"
