// The keys of a Wayland desktop through its portal's global shortcuts: the
// program binds its named shortcuts in a portal session, and the presses and
// releases the portal reports (Activated, Deactivated) drive a real
// controller (its pipeline over doubles for the recorder, the engine and the
// paster) through the hotkey manager. The portal is a service of the test's
// own on a private session bus; where it gives no shortcuts, the program says
// so once, and the command line still dictates.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "platform/desktop_shortcuts.h"
#include "platform/global_keys.h"
#include "platform/single_instance.h"
#include "platform/user_defaults.h"
#include "platform/wayland/murmela_launch.h"
#include "support/portal_service.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "system/hotkeys/hotkey_manager.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

using namespace dictationtest;

namespace {

// Settings are process-wide and outlast a single program object: what one row of a case table
// writes still holds in the next row until it is written again or SetUp resets it.
UserDefaults& defaults() { return UserDefaults::standard(); }

// Each scripted transcription returns this same text, so a check need not know which answer a
// dictation took.
const QString kDictated = QStringLiteral("The parcel arrives on Thursday");

// A test calls startPortal (unless it wants a bus without a portal), then startProgram, then waits
// with waitUntilBound before it presses anything. The doubles are shared with the controller, so
// what a key led to is read from them and from the controller's state.
class PortalShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok()) << qPrintable(bus.error());
        ASSERT_TRUE(folder.isValid());
        // Goes before the settings below, which would be lost if the reset came after them.
        TestEnvironment::resetSettingsAndModelCache();
        // The tests compare descriptions and messages with English literals, so the language is
        // fixed here whatever the machine's locale is.
        L10n::setLanguage(QStringLiteral("en"));
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        recorder->folder = folder.path();
        desktop->frontmost = FakeDesktop::app(QStringLiteral("org.example.Notes"), 4343);
        script->texts = {kDictated, kDictated, kDictated};
    }
    // The manager was built on a raw pointer to the controller, so it goes before it.
    // KeyboardShortcuts is shared by the whole process and has to let go of the desktop's
    // shortcuts, or the next test would begin with those of this one. The portal service goes
    // last, after its clients.
    void TearDown() override {
        hotkeys.reset();
        viewModel.reset();
        KeyboardShortcuts::shared().useDesktopShortcuts(nullptr);
        instance.reset();
        portal.reset();
        L10n::setLanguage(QString());
    }

    // Options shape the service when it is made, while responses are set afterwards by method
    // name, such as 1 for "CreateSession"; a method without an entry keeps the service's default
    // answer. Call it before startProgram, so that the portal is on the bus when the program looks
    // for it. A failed ASSERT leaves only this helper, not the test that called it.
    void startPortal(PortalService::Options options = {}, std::map<QString, uint> responses = {}) {
        portal = std::make_unique<PortalService>(options);
        ASSERT_TRUE(portal->ok()) << qPrintable(portal->error());
        for (const auto& [method, response] : responses) portal->setResponse(method, response);
    }

    // The program as main() makes it on a Wayland desktop.
    void startProgram() {
        // The shared shortcuts get the portal before the manager exists, so that the manager works
        // with the desktop's shortcuts from its start.
        KeyboardShortcuts::shared().useDesktopShortcuts(DesktopShortcuts::portal());
        viewModel = std::make_unique<AppViewModel>(nullptr, scriptedEnvironment(recorder, injector, desktop, script));
        viewModel->setPresenter(&presenter);
        // Idle is the state from which the tests start a dictation and to which they wait to
        // return.
        viewModel->setState(AppState::idle);
        hotkeys = std::make_unique<HotkeyManager>(viewModel.get());
        // The spy can attach only once the manager is constructed, so it counts the reports made
        // after that. A new spy for each start also begins again at zero, which the last test
        // needs for its count per case.
        unavailable = std::make_unique<QSignalSpy>(hotkeys.get(), &HotkeyManager::desktopShortcutsUnavailable);
    }

    // Needs startProgram first, which installs the object read here. The binding is answered over
    // the bus, so it becomes true only while the wait runs the event loop.
    bool waitUntilBound() {
        return waitUntil([&] { return KeyboardShortcuts::shared().desktopShortcuts()->isBound(); }, 5000);
    }
    // The limit is twice that of the binding because a dictation passes through recording,
    // transcription and pasting before it is idle again.
    bool waitForState(AppState state) {
        return waitUntil([&] { return viewModel->state() == state; }, 10000);
    }
    // A press and a release of the desktop's shortcut.
    void press(const QString& id) { ASSERT_TRUE(portal->activate(id)); }
    void release(const QString& id) { ASSERT_TRUE(portal->deactivate(id)); }

    // Declared first, so it is constructed before the other members and destroyed after them:
    // whatever uses the session bus finds the private one for its whole life.
    DBusSessionFixture bus;
    QTemporaryDir folder;
    std::unique_ptr<PortalService> portal;
    // The doubles belong to the fixture and not to one program, so what they have recorded carries
    // over when a test starts the program several times.
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    FakePresenter presenter;
    std::unique_ptr<AppViewModel> viewModel;
    std::unique_ptr<HotkeyManager> hotkeys;
    std::unique_ptr<QSignalSpy> unavailable;
    std::unique_ptr<SingleInstance> instance;
};

}  // namespace

TEST_F(PortalShortcuts, TheNamedShortcutsAreBoundWithTheirPreferredTriggers) {
    startPortal();
    startProgram();
    ASSERT_TRUE(waitUntilBound()) << "the shortcuts were never bound";

    // The eight names, each with its description and preferred trigger. The last three have an
    // empty trigger: they are offered to the desktop without a suggested key, and their
    // descriptions come from the same titles the program uses.
    const std::map<QString, std::pair<QString, QString>> expected = {
        {QStringLiteral("dictationKey"), {QStringLiteral("Dictation key"), QStringLiteral("Super_R")}},
        {QStringLiteral("toggleRecording"),
         {QStringLiteral("Start or stop a dictation"), QStringLiteral("CTRL+ALT+s")}},
        {QStringLiteral("toggleHistory"), {QStringLiteral("Open the history"), QStringLiteral("LOGO+ALT+h")}},
        {QStringLiteral("toggleQuickSettings"),
         {QStringLiteral("Show the quick settings"), QStringLiteral("LOGO+ALT+q")}},
        {QStringLiteral("repasteLastTranscription"),
         {QStringLiteral("Paste the last text again"), QStringLiteral("LOGO+ALT+v")}},
        {QStringLiteral("dictateWithTranslation"),
         {AdvancedShortcut(AdvancedShortcut::translation).title(), QString()}},
        {QStringLiteral("dictateWithCorrection"), {AdvancedShortcut(AdvancedShortcut::correction).title(), QString()}},
        {QStringLiteral("dictateWithReview"), {AdvancedShortcut(AdvancedShortcut::review).title(), QString()}},
    };
    // Keyed by id, so the comparison does not depend on the order in which the portal received the
    // shortcuts.
    std::map<QString, std::pair<QString, QString>> bound;
    for (const PortalService::Shortcut& shortcut : portal->boundShortcuts())
        bound[shortcut.id] = {shortcut.description, shortcut.preferredTrigger};
    EXPECT_EQ(bound, expected);
    // One session, one binding: the names described together went together.
    EXPECT_EQ(portal->calls(QStringLiteral("CreateSession")).size(), 1u);
    EXPECT_EQ(portal->calls(QStringLiteral("BindShortcuts")).size(), 1u);

    // The triggers the desktop reports, and their later change by the user.
    const std::map<QString, QString> reported = KeyboardShortcuts::shared().desktopShortcuts()->triggerDescriptions();
    // No description has been set on the service yet, so it reports the preferred trigger back.
    EXPECT_EQ(reported.at(QStringLiteral("toggleHistory")), QStringLiteral("LOGO+ALT+h"));
    // The service's table is changed first and the signal sent after it, so that the announcement
    // carries the new text.
    portal->setTriggerDescription(QStringLiteral("toggleHistory"), QStringLiteral("Ctrl+Shift+H"));
    ASSERT_TRUE(portal->announceShortcutsChanged());
    EXPECT_TRUE(waitUntil([&] {
        // The subscript gives an empty string for a name that is missing, so the wait simply goes
        // on where at() would throw.
        return KeyboardShortcuts::shared().desktopShortcuts()->triggerDescriptions()[QStringLiteral("toggleHistory")] ==
               QLatin1String("Ctrl+Shift+H");
    }));
    EXPECT_EQ(unavailable->count(), 0);
}

// A name described after the binding is bound with the others in a new
// session, the first closed; its handlers are armed there.
TEST_F(PortalShortcuts, ANameDescribedLaterIsBoundInANewSession) {
    startPortal();
    startProgram();
    ASSERT_TRUE(waitUntilBound());
    // Kept for the comparison below: a different handle is what shows that a new session was made.
    const QString first = portal->shortcutsSession();
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    int presses = 0;
    // The handler is registered before the name is described, so it already exists when the new
    // session is bound. It holds a reference to a local variable, which is why it has to be
    // removed before the test ends.
    shortcuts.onKeyDown(QStringLiteral("lateShortcut"), [&] { ++presses; });
    shortcuts.describe(QStringLiteral("lateShortcut"), QStringLiteral("A later shortcut"), QStringLiteral("LOGO+F9"));
    // The eight names of the program and this one make nine. Both conditions are needed: isBound
    // alone could still be true from the first session, and the count alone could be reached
    // before the program has read the portal's answer.
    ASSERT_TRUE(
        waitUntil([&] { return portal->boundShortcuts().size() == 9 && shortcuts.desktopShortcuts()->isBound(); }));
    EXPECT_NE(portal->shortcutsSession(), first);
    EXPECT_EQ(portal->calls(QStringLiteral("CreateSession")).size(), 2u);
    bool closed = false;
    // Portal requests have a Close method too, so only a call on the session interface counts.
    for (const PortalService::Call& call : portal->calls(QStringLiteral("Close")))
        closed = closed || (call.interface == QLatin1String("org.freedesktop.portal.Session"));
    EXPECT_TRUE(closed) << "the first session was left open";
    const auto bound = portal->boundShortcuts();
    const auto late = std::find_if(bound.begin(), bound.end(), [](const PortalService::Shortcut& s) {
        return s.id == QLatin1String("lateShortcut");
    });
    ASSERT_NE(late, bound.end());
    EXPECT_EQ(late->preferredTrigger, QStringLiteral("LOGO+F9"));
    press(QStringLiteral("lateShortcut"));
    EXPECT_TRUE(waitUntil([&] { return presses == 1; }));
    // Gone again for the cases that follow in this process.
    shortcuts.removeAllHandlers(QStringLiteral("lateShortcut"));
    shortcuts.describe(QStringLiteral("lateShortcut"), QString());
}

TEST_F(PortalShortcuts, ABindingAnsweredWithoutTriggersIsListed) {
    PortalService::Options options;
    // The answer to BindShortcuts then carries no shortcuts, and the program has to ask for the
    // triggers with ListShortcuts.
    options.bindAnswersWithShortcuts = false;
    startPortal(options);
    // Differs from the preferred trigger "Super_R", so finding it later proves that it came from
    // the portal and not from the program's own suggestion.
    portal->setTriggerDescription(QStringLiteral("dictationKey"), QStringLiteral("Right Super"));
    startProgram();
    ASSERT_TRUE(waitUntilBound());
    EXPECT_TRUE(waitUntil([&] {
        return KeyboardShortcuts::shared().desktopShortcuts()->triggerDescriptions()[QStringLiteral("dictationKey")] ==
               QLatin1String("Right Super");
    }));
    ASSERT_EQ(portal->calls(QStringLiteral("ListShortcuts")).size(), 1u);
    // The first argument is the session handle: the list has to be asked of the session that was
    // just bound.
    EXPECT_EQ(portal->calls(QStringLiteral("ListShortcuts")).front().arguments.value(0).toString(),
              portal->shortcutsSession());
}

TEST_F(PortalShortcuts, PressAndReleaseOfTheDictationKeyDictate) {
    // In hold mode the press starts the dictation and the release ends it, so one pair gives one
    // text.
    defaults().setBool(QStringLiteral("recordingModeHold"), true);
    startPortal();
    startProgram();
    ASSERT_TRUE(waitUntilBound());

    press(QStringLiteral("dictationKey"));
    ASSERT_TRUE(waitForState(AppState::recording)) << "the press did not start a dictation";
    release(QStringLiteral("dictationKey"));
    ASSERT_TRUE(waitUntil([&] { return !injector->pasted.isEmpty(); }, 10000)) << "the release did not stop it";
    // Only the beginning is compared, which leaves room for something added after the text when it
    // is pasted.
    EXPECT_TRUE(injector->pasted.front().startsWith(kDictated)) << qPrintable(injector->pasted.front());
    EXPECT_TRUE(waitForState(AppState::idle));
    EXPECT_EQ(recorder->starts, 1);
}

// What the desktop's presses and releases do, by mode and by shortcut.
TEST_F(PortalShortcuts, ThePressesFollowTheModeAndTheSettings) {
    // One event from the desktop, a press or a release, and the state in which the controller must
    // settle after it.
    struct Step {
        bool press;
        AppState after;
    };
    struct Case {
        const char* name;
        bool holdMode;
        bool customShortcut;  // "useCustomShortcut": toggleRecording instead of the dictation key
        const char* id;
        std::vector<Step> steps;
    };
    // In toggle mode the first press starts, the release changes nothing and the second press
    // stops: recording, recording, idle. In hold mode the release already stops: recording, idle.
    // The last two rows press the shortcut that the settings leave unused, and the state stays
    // idle.
    const Case cases[] = {
        {"the dictation key in toggle mode",
         false,
         false,
         "dictationKey",
         {{true, AppState::recording}, {false, AppState::recording}, {true, AppState::idle}}},
        {"the custom shortcut held",
         true,
         true,
         "toggleRecording",
         {{true, AppState::recording}, {false, AppState::idle}}},
        {"the custom shortcut in toggle mode",
         false,
         true,
         "toggleRecording",
         {{true, AppState::recording}, {false, AppState::recording}, {true, AppState::idle}}},
        // The key the settings do not use stays quiet.
        {"the dictation key while the custom shortcut is on", true, true, "dictationKey", {{true, AppState::idle}}},
        {"the custom shortcut while the dictation key is on", true, false, "toggleRecording", {{true, AppState::idle}}},
    };
    startPortal();
    startProgram();
    ASSERT_TRUE(waitUntilBound());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setBool(QStringLiteral("recordingModeHold"), c.holdMode);
        defaults().setBool(QStringLiteral("useCustomShortcut"), c.customShortcut);
        // A change of settings reaches the manager through the event loop. A press sent before the
        // manager holds the new configuration would be judged by the previous row's mode.
        ASSERT_TRUE(waitUntil([&] { return hotkeys->lastHotkeyConfig() == HotkeyManager::currentHotkeyConfig(); }));
        for (const Step& step : c.steps) {
            if (step.press) press(QString::fromLatin1(c.id));
            else release(QString::fromLatin1(c.id));
            // Wait for the change, or let a press that changes nothing be handled.
            waitUntil([&] { return viewModel->state() == step.after; }, 5000);
            // Where a step expects no change, the wait above returns at once. A release in toggle
            // mode, for example, finds the state already at recording. This pause gives a wrong
            // reaction time to show, and the second wait lets a passing state settle before the
            // check.
            spinEventLoop(150);
            waitUntil([&] { return viewModel->state() == step.after; }, 5000);
            EXPECT_EQ(viewModel->state(), step.after) << qPrintable(viewModel->state().description());
        }
        // Each row ends in idle, so this runs only after a failed expectation and keeps one row's
        // recording from spoiling the next.
        if (viewModel->state() != AppState::idle) {
            viewModel->cancelRecording();
            ASSERT_TRUE(waitForState(AppState::idle));
        }
    }
    // No binding again for the settings' changes: the desktop keeps its own.
    EXPECT_EQ(portal->calls(QStringLiteral("BindShortcuts")).size(), 1u);
}

TEST_F(PortalShortcuts, ASessionTheDesktopClosedGivesNoMoreKeys) {
    startPortal();
    startProgram();
    ASSERT_TRUE(waitUntilBound());
    // Shows that the key was live before the session closed, so that the later false is a change
    // and not how it always was.
    ASSERT_TRUE(KeyboardShortcuts::shared().isActive(QStringLiteral("dictationKey")));
    ASSERT_TRUE(portal->closeShortcutsSession());
    ASSERT_TRUE(waitUntil([&] { return !KeyboardShortcuts::shared().desktopShortcuts()->isBound(); }));
    EXPECT_FALSE(KeyboardShortcuts::shared().isActive(QStringLiteral("dictationKey")));
    press(QStringLiteral("dictationKey"));
    // Nothing happening cannot be waited for, so the loop runs for a fixed time in which a stray
    // press would be handled.
    spinEventLoop(200);
    EXPECT_EQ(viewModel->state(), AppState::idle);
    // The state alone would miss a recording that had started and already ended; the count of
    // starts would not.
    EXPECT_EQ(recorder->starts, 0);
}

TEST_F(PortalShortcuts, TheHistoryShortcutOpensTheHistory) {
    startPortal();
    startProgram();
    ASSERT_TRUE(waitUntilBound());
    int opened = 0;
    QObject context;
    // Opening the history is a notification, so the test listens for it in place of a window.
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("toggleWindow_history"), &context,
                                                    [&](const QVariantMap&) { ++opened; });
    press(QStringLiteral("toggleHistory"));
    release(QStringLiteral("toggleHistory"));
    EXPECT_TRUE(waitUntil([&] { return opened == 1; }));
    // The wait above ends at the first notification; a second one, caused by the release, would
    // arrive only now.
    spinEventLoop(100);
    EXPECT_EQ(opened, 1) << "a release counted as a press";
}

// Where the desktop gives no shortcuts, the program says why, once, with the
// way out, and goes on; the command line still dictates.
TEST_F(PortalShortcuts, WithoutTheDesktopsShortcutsTheProgramSaysSoAndTheCommandLineWorks) {
    // One way to be without shortcuts. With service false no portal is started on the bus, and
    // reason is only the beginning of the message, since the way out follows it.
    struct Case {
        const char* name;
        bool service;
        PortalService::Options options;
        std::map<QString, uint> responses;
        const char* reason;
    };
    PortalService::Options noInterface;
    noInterface.globalShortcuts = false;
    PortalService::Options tooOld;
    tooOld.globalShortcutsVersion = 0;
    // The first two rows differ for the bus but give the user the same reason. Response 1 is a
    // refusal, whether it comes from CreateSession or BindShortcuts, while response 2 to the
    // binding is a failure of another kind and gets its own sentence.
    const Case cases[] = {
        {"no portal at all", false, {}, {}, "This desktop has no portal for global shortcuts."},
        {"a portal without the interface", true, noInterface, {}, "This desktop has no portal for global shortcuts."},
        {"an interface too old", true, tooOld, {}, "This desktop's portal for global shortcuts is too old."},
        {"the session refused",
         true,
         {},
         {{QStringLiteral("CreateSession"), 1}},
         "The desktop refused Murmela's shortcuts."},
        {"the binding refused",
         true,
         {},
         {{QStringLiteral("BindShortcuts"), 1}},
         "The desktop refused Murmela's shortcuts."},
        {"the binding ended otherwise",
         true,
         {},
         {{QStringLiteral("BindShortcuts"), 2}},
         "The desktop's portal could not set up Murmela's shortcuts."},
    };
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const QByteArray previousRuntime = qgetenv("XDG_RUNTIME_DIR");
    // Set before the first SingleInstance and the first launch, so that both meet in a directory
    // of the test's own and not in that of a program running on the desktop.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.service) startPortal(c.options, c.responses);
        // Made before the program starts, so that a line written during the start is caught too.
        ConsoleCapture console;
        startProgram();
        ASSERT_TRUE(waitUntil([&] { return unavailable->count() > 0; })) << "nothing was said";
        // The wait ends at the first report; the extra time lets a second one arrive, so that the
        // count below really means once.
        spinEventLoop(200);
        EXPECT_EQ(unavailable->count(), 1);
        // The signal's second argument is the message for the user.
        const QString message = unavailable->front().at(1).toString();
        EXPECT_TRUE(message.startsWith(QLatin1String(c.reason))) << qPrintable(message);
        EXPECT_TRUE(message.contains(QStringLiteral("murmela --start-recording")) &&
                    message.contains(QStringLiteral("murmela --stop-recording")))
            << qPrintable(message);
        // The same text goes to the console behind the manager's prefix, and only once as well.
        EXPECT_EQ(console.count(QStringLiteral("[HotkeyManager] ") + message), 1);
        EXPECT_FALSE(KeyboardShortcuts::shared().desktopShortcuts()->isBound());
        EXPECT_FALSE(KeyboardShortcuts::shared().isActive(QStringLiteral("toggleHistory")));

        // The command line dictates all the same.
        instance = std::make_unique<SingleInstance>();
        ASSERT_TRUE(instance->becomePrimary());
        // Commands from a second launch go to the same manager that handles the desktop's presses,
        // so both ways in drive one controller.
        instance->setCommandHandler([this](InstanceCommand command) {
            hotkeys->handleInstanceCommand(command);
            return QString();
        });
        // The injector is shared by all the rows, so it is emptied for the count below to mean
        // this row's dictation alone.
        injector->pasted.clear();
        EXPECT_EQ(launchMurmela({QStringLiteral("--start-recording")}).exitCode, 0);
        // An exit code of 0 does not yet show that recording has begun, so the state is awaited
        // before the stop is sent.
        ASSERT_TRUE(waitForState(AppState::recording));
        EXPECT_EQ(launchMurmela({QStringLiteral("--stop-recording")}).exitCode, 0);
        EXPECT_TRUE(waitUntil([&] { return injector->pasted.size() == 1; }, 10000));
        ASSERT_TRUE(waitForState(AppState::idle));

        // The instance goes first because its handler calls the manager. The rest follows as in
        // TearDown, so that each row starts with no program and no portal left over; without the
        // last reset, the row before would still be serving the bus.
        instance.reset();
        hotkeys.reset();
        viewModel.reset();
        KeyboardShortcuts::shared().useDesktopShortcuts(nullptr);
        portal.reset();
    }
    qputenv("XDG_RUNTIME_DIR", previousRuntime);
}
