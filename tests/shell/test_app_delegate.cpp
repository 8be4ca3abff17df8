/*
 * These tests start an AppDelegate with counting launch hooks, feed it states through a real
 * AppViewModel, and judge it by what leaves it: notifications, console and log lines, panels and
 * stored defaults. The delegate does much of its work in later event loop turns, so the tests wait
 * for a visible result or spin for a fixed time before they check that nothing happened. The
 * defaults, the notification centre and the panels are process-wide, so flags a test depends on
 * are stored before the delegate is set going. The last test covers the task that finds the
 * published delegate and connects it to the model.
 */
#include "shell/app_delegate.h"
#include "shell/talvo_app.h"
#include "base/debug_logger.h"
#include "core/console.h"
#include "controller/app_view_model.h"
#include "core/notification_center.h"
#include "platform/permissions.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/test_support.h"
#include "ui/onboarding/onboarding_panel.h"
#include "ui/settings/quick_settings_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Records the window-routing notifications posted while it lives.
class RoutingSpy {
public:
    RoutingSpy() {
        // The lambda keeps the bare pointer from the list, which stays valid after the loop
        // because it points at a string literal.
        for (const char* name : {"openWindow_model-download", "dismissWindow_model-download",
                                 "openWindow_intel-arch-warning", "openSettings"}) {
            NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(name), &context_,
                                                            [this, name](const QVariantMap&) { posted << name; });
        }
    }
    QStringList posted;

private:
    // Declared after posted, so it is destroyed first: the observers registered with it as context
    // write to posted through this.
    QObject context_;
};

// The hooks hold a reference to this object, so a test declares it before the delegate, which is
// then destroyed first. The order list records only the clean-up and the updater, the two steps
// whose sequence matters.
struct Counters {
    int cleanups = 0, caches = 0, updaters = 0, crashChecks = 0;
    QStringList order;
};

AppDelegate::LaunchHooks hooksFor(Counters& counters, bool supported = true) {
    AppDelegate::LaunchHooks hooks;
    hooks.cleanupOldRecordings = [&counters] { ++counters.cleanups; counters.order << "cleanup"; };
    hooks.setupCacheDirectory = [&counters] { ++counters.caches; };
    hooks.ensureUpdaterManager = [&counters] { ++counters.updaters; counters.order << "updater"; };
    hooks.checkForCrashReports = [&counters] { ++counters.crashChecks; };
    hooks.isSupportedArchitecture = [supported] { return supported; };
    // Short enough for a test, yet long enough to look before and after it: a 40 ms spin ends
    // ahead of the warning, and a further 150 ms goes well past it.
    hooks.intelWarningDelayMs = 80;
    return hooks;
}

// Publishes a state and lets the delegate's two hops run: a marker posted
// behind the first hop, and once more behind the second, runs after both.
void publish(AppViewModel& model, const AppState& state) {
    model.setState(state);
    bool delivered = false;
    QTimer::singleShot(0, qApp, [&delivered] { QTimer::singleShot(0, qApp, [&delivered] { delivered = true; }); });
    EXPECT_TRUE(waitUntil([&] { return delivered; })) << qPrintable(state.description());
}

}  // namespace

// With onboarding complete, quietEnvironment(false) makes the model settle on needsModelDownload,
// while the tests that pass true reach idle. The launching state before that must leave only a log
// line and must not count as the first state.
TEST(AppDelegate, LaunchingFirstIsIgnoredAndTheDecidedStateIsTheFirst) {
    Counters counters;
    AppDelegate delegate(hooksFor(counters));
    AppViewModel model(nullptr, quietEnvironment(false));
    // Stored before observation starts, because setupStateObservation triggers the initial check
    // that decides between onboarding and the later states.
    UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    RoutingSpy routing;
    ConsoleCapture console;
    // The sink's trace line is printed with the debug log on.
    const Console::Switch previous = Console::setDebugSwitch([] { return true; });
    delegate.setupStateObservation(&model);
    ASSERT_TRUE(waitUntil([&] { return delegate.hasHandledInitialState(); }));
    // The earlier switch goes back as soon as the initial state is handled, so the idle step below
    // runs with the setting the test started with.
    Console::setDebugSwitch(previous);
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] AppDelegate: State is .launching, waiting...")));
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] AppDelegate: Triggering checkInitialState()")));
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] AppDelegate: Combine sink received state: needsModelDownload")));
    // Comparing the whole list also proves that launching posted nothing and that the window was
    // requested once.
    EXPECT_EQ(routing.posted, QStringList{QStringLiteral("openWindow_model-download")});

    // A later idle closes what the first state opened.
    publish(model, AppState::idle);
    EXPECT_EQ(routing.posted, (QStringList{QStringLiteral("openWindow_model-download"),
                                           QStringLiteral("dismissWindow_model-download")}));
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] AppDelegate: Delegating to handleStateTransition")));
}

TEST(AppDelegate, BusyStatesAfterTheFirstOnlyLogNoAction) {
    Counters counters;
    AppDelegate delegate(hooksFor(counters));
    AppViewModel model(nullptr, quietEnvironment(true));
    UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    delegate.setupStateObservation(&model);
    ASSERT_TRUE(waitUntil([&] { return delegate.hasHandledInitialState(); }));
    // Created after the initial state was handled, so anything posted for that state is not
    // counted against the busy ones.
    RoutingSpy routing;
    ConsoleCapture console;
    const std::vector<AppState> busy = {AppState::recording, AppState::transcribing, AppState::injecting,
                                        AppState::loadingModel, AppState::downloading(0.25)};
    for (const AppState& state : busy) {
        publish(model, state);
        EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] AppDelegate: No action for state ") + state.description()))
            << state.description().toStdString();
    }
    // The spy collects over the whole loop, so this one check covers all five states.
    EXPECT_TRUE(routing.posted.isEmpty());
}

TEST(AppDelegate, PermissionsShowOnboardingOnceAndItsCompletionAppliesDefaults) {
    Counters counters;
    AppDelegate delegate(hooksFor(counters));
    AppViewModel model(nullptr, quietEnvironment(false));
    // A value stored beforehand shows that applying the defaults fills gaps only; it must still
    // read rightOption at the end.
    UserDefaults::standard().setString(QStringLiteral("recordingHotkey"), QStringLiteral("rightOption"));
    delegate.setupStateObservation(&model);  // onboarding not complete -> needsPermissions
    ASSERT_TRUE(waitUntil([&] { return OnboardingPanel::shared().isVisible(); }));
    QWidget* panel = OnboardingPanel::shared().panel();
    ASSERT_NE(panel, nullptr);

    // A repeated needsPermissions must reuse the visible panel, which the unchanged pointer
    // proves.
    publish(model, AppState::needsPermissions);
    EXPECT_EQ(OnboardingPanel::shared().panel(), panel) << "a second panel was built";

    // Finishing the flow ("Keep current" in its apply-defaults dialog) seeds
    // the settings not yet stored and completes onboarding.
    OnboardingV2View* flow = OnboardingPanel::shared().flow();
    ASSERT_NE(flow, nullptr);
    flow->showApplyDefaultsConfirm();
    ASSERT_NE(flow->applyDefaultsDialog(), nullptr);
    auto* keep = flow->applyDefaultsDialog()->findChild<QAbstractButton*>(QStringLiteral("onboardingDefaultsKeep"));
    ASSERT_NE(keep, nullptr);
    keep->click();
    // Completing the flow makes the model decide again: with onboarding done it moves from
    // needsPermissions to needsModelDownload, the state the first test reaches directly.
    ASSERT_TRUE(waitUntil([&] { return model.state() == AppState::needsModelDownload; }));
    EXPECT_TRUE(UserDefaults::standard().boolForKey(QStringLiteral("hasCompletedOnboarding")));
    EXPECT_EQ(UserDefaults::standard().stringForKey(QStringLiteral("recordingHotkey")), QStringLiteral("rightOption"));
    EXPECT_TRUE(waitUntil([] { return !OnboardingPanel::shared().isVisible(); }));
}

TEST(AppDelegate, FirstIdleRestoresAQuickSettingsPanelThatWasOpen) {
    Counters counters;
    AppDelegate delegate(hooksFor(counters));
    AppViewModel model(nullptr, quietEnvironment(true));
    UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    // This stored flag is what marks the panel as open in an earlier run; the delegate acts on it
    // when the first state is idle.
    UserDefaults::standard().setBool(QStringLiteral("quickSettingsPanelVisible"), true);
    ConsoleCapture console;
    delegate.setupStateObservation(&model);
    ASSERT_TRUE(waitUntil([&] { return QuickSettingsPanel::shared().isVisible(); }));
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] AppDelegate: Initial state is .idle, marking as handled")));
    QWidget* panel = QuickSettingsPanel::shared().panel();
    publish(model, AppState::recording);
    publish(model, AppState::idle);
    // Leaving idle and coming back must neither rebuild the panel nor hide it.
    EXPECT_EQ(QuickSettingsPanel::shared().panel(), panel);
    EXPECT_TRUE(QuickSettingsPanel::shared().isVisible());
}

TEST(AppDelegate, LaunchRemovesRecordingsFirstAndChecksUpdatesOnlyAfterOnboarding) {
    for (const bool onboarded : {false, true}) {
        UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), onboarded);
        Counters counters;
        // The delegate is destroyed at the end of each pass, before the counters its hooks refer
        // to. The second pass again expects shared() to be null, so a destroyed delegate must not
        // stay published.
        auto delegate = std::make_unique<AppDelegate>(hooksFor(counters));
        delegate->applicationDidFinishLaunching();
        // No event loop has run since the call, so a count of one means the hook ran
        // synchronously.
        EXPECT_EQ(counters.cleanups, 1) << "the clean-up runs inside the launch callback";
        EXPECT_EQ(AppDelegate::shared(), nullptr) << "published only once the callback returned";
        ASSERT_TRUE(waitUntil([&] { return AppDelegate::shared() == delegate.get() && counters.caches == 1; }));
        // Onboarded: wait for the update and crash checks; not: give them the time they would take.
        if (onboarded) waitUntil([&] { return counters.updaters == 1 && counters.crashChecks == 1; }, 2000);
        else spinEventLoop(50);
        // The result of the wait above is not checked; these counts decide, so a timeout shows up
        // as 0 instead of 1.
        EXPECT_EQ(counters.updaters, onboarded ? 1 : 0);
        EXPECT_EQ(counters.crashChecks, onboarded ? 1 : 0);
        EXPECT_EQ(counters.order.first(), QStringLiteral("cleanup"));
    }
}

TEST(AppDelegate, UnsupportedProcessorWarningIsPostedUntilAcknowledged) {
    struct Case {
        bool supported, acknowledged, expectPosted;
    };
    // Only an unsupported processor whose warning is not yet acknowledged gets the notification;
    // either a supported processor or a stored acknowledgement is enough to suppress it.
    for (const Case c : {Case{true, false, false}, Case{false, false, true}, Case{false, true, false}}) {
        UserDefaults::standard().setBool(QStringLiteral("intelArchWarningShown"), c.acknowledged);
        Counters counters;
        AppDelegate delegate(hooksFor(counters, c.supported));
        RoutingSpy routing;
        delegate.applicationDidFinishLaunching();
        spinEventLoop(40);
        EXPECT_TRUE(routing.posted.isEmpty()) << "posted before the delay";
        const auto posted = [&] { return routing.posted.contains(QStringLiteral("openWindow_intel-arch-warning")); };
        // Posted: wait for it; not posted: give it the time the delay takes.
        if (c.expectPosted) waitUntil(posted, 2000);
        else spinEventLoop(150);
        EXPECT_EQ(posted(), c.expectPosted) << c.supported << c.acknowledged;
    }
}

TEST(AppDelegate, UnsupportedProcessorWarningNeverOpensOnThisSystem) {
    // The delegate over the machine's own answer.
    UserDefaults::standard().setBool(QStringLiteral("intelArchWarningShown"), false);
    Counters counters;
    AppDelegate::LaunchHooks hooks = hooksFor(counters);
    // Only the architecture answer comes from the real system; the other hooks keep counting, so
    // no real clean-up or updater runs.
    hooks.isSupportedArchitecture = AppDelegate::LaunchHooks::system().isSupportedArchitecture;
    AppDelegate delegate(hooks);
    RoutingSpy routing;
    delegate.applicationDidFinishLaunching();
    // Past the check: a timer of the same delay started after it fires after it.
    bool checked = false;
    // The inner zero-delay hop leaves room for a notification that the check itself would queue.
    QTimer::singleShot(hooks.intelWarningDelayMs, qApp, [&] { QTimer::singleShot(0, qApp, [&] { checked = true; }); });
    ASSERT_TRUE(waitUntil([&] { return checked; }));
    EXPECT_FALSE(routing.posted.contains(QStringLiteral("openWindow_intel-arch-warning")));
    // A warning that was not shown must not be recorded as shown.
    EXPECT_FALSE(UserDefaults::standard().boolForKey(QStringLiteral("intelArchWarningShown")));
}

TEST(AppDelegate, StartupLinesNameNilWithoutAFrontmostApplication) {
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    // Without DISPLAY there is no X server to ask for the active window, which gives the nil in
    // the expected line.
    qunsetenv("DISPLAY");
    Counters counters;
    AppDelegate delegate(hooksFor(counters));
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return AppDelegate::shared() == &delegate; }));
    // Flushed before reading, so that lines still waiting to be written are in the file.
    DebugLogger::shared().flush();
    const QString flow = *DebugLogger::shared().logDirectoryURL() + QStringLiteral("/murmela_flow.log");
    const QString text = QString::fromUtf8(readFileBytes(flow));
    EXPECT_TRUE(text.contains(QStringLiteral("[STARTUP] App launched, frontmost: nil (bundle: nil)"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("[STARTUP] Murmela PID: ") + QString::number(QCoreApplication::applicationPid())));
}

TEST(AppDelegate, ReopenOpensTheSettingsAndKeepsRunning) {
    Counters counters;
    AppDelegate delegate(hooksFor(counters));
    RoutingSpy routing;
    // The false result comes back at once, while the notification follows in a later turn of the
    // event loop.
    EXPECT_FALSE(delegate.applicationShouldHandleReopen(false));
    EXPECT_TRUE(routing.posted.isEmpty()) << "posted from a task of its own";
    ASSERT_TRUE(waitUntil([&] { return !routing.posted.isEmpty(); }));
    EXPECT_EQ(routing.posted, QStringList{QStringLiteral("openSettings")});
    EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());
}

TEST(TalvoApp, ConnectingTaskLooksForTheDelegateTwentyTimes) {
    struct Case {
        int publishAtCheck;  // -1: never
        int expectedChecks;
        bool expectError;
    };
    // The lookup compares before it counts. With 15, the calls made at counts 0 to 14 return null
    // and the sixteenth succeeds; with -1 none succeeds and the task gives up after twenty.
    for (const Case c : {Case{0, 1, false}, Case{15, 16, false}, Case{-1, 20, true}}) {
        Counters counters;
        AppDelegate delegate(hooksFor(counters));
        AppViewModel model(nullptr, quietEnvironment(false));
        ConsoleCapture console;
        int checks = 0;
        auto lookup = [&]() -> AppDelegate* {
            const bool published = c.publishAtCheck >= 0 && checks >= c.publishAtCheck;
            ++checks;
            return published ? &delegate : nullptr;
        };
        auto task = TalvoApp::connectDelegate(&model, lookup, 5);
        // Runs the event loop until the coroutine finishes, so the locals that the lookup captures
        // by reference outlive its use.
        QCoro::waitFor(std::move(task));
        // Time for a stray further lookup to show up in the count before it is compared.
        spinEventLoop(30);
        EXPECT_EQ(checks, c.expectedChecks) << c.publishAtCheck;
        EXPECT_EQ(console.count(QStringLiteral("[ERROR] AppDelegate.shared never became available")), c.expectError ? 1 : 0);
        EXPECT_EQ(console.contains(QStringLiteral("[DEBUG] AppDelegate: setupStateObservation called")), !c.expectError);
    }
}
