// The tray panel: which rows each state of the controller shows, what each
// row does, the engine suggestion's rule and answers, the update row, the
// header's status icon and the rows' look.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "support/test_support.h"
#include "ui/about/updater_manager.h"
#include "ui/indicators/animation_clock.h"
#include "ui/menubar/engine_hint_row.h"
#include "ui/menubar/menu_bar_view.h"
#include "ui/kit/menu_button_style.h"
#include "ui/menubar/status_icon.h"
#include "ui/kit/settings_section.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QVBoxLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace dictationtest;

namespace {

// The settings store that the tests and the code under test both reach. Cases that need a key to
// be absent remove it with removeObject, since a missing key and one that holds the default value
// are told apart below.
UserDefaults& defaults() { return UserDefaults::standard(); }
// Looks the key up at the moment of the call, so an expected text is in whatever language
// L10n::setLanguage chose last; call it after switching, not before.
QString tr(const char* key) { return L10n::string(QString::fromLatin1(key)); }

// The controller with a scripted recorder and engine, so its rows really
// start, stop and cancel dictations.
class MenuBarPopover : public ::testing::Test {
protected:
    // The recorder gets its folder and sound feedback is turned off before the controller is built
    // over them. The state is then set to idle, so a panel made at once already has its start row.
    void SetUp() override {
        L10n::setLanguage(QStringLiteral("en"));
        ASSERT_TRUE(folder.isValid());
        recorder->folder = folder.path();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        model = std::make_unique<AppViewModel>(nullptr, scriptedEnvironment(recorder, injector, desktop, script));
        model->setState(AppState::idle);
        // Notifications go into the same list as the panel's direct actions, so one comparison of
        // `calls` checks the order of posts and actions together.
        NotificationCenter::defaultCenter().addObserver(QStringLiteral("openSettings"), &watching,
                                                        [this](const QVariantMap& info) {
                                                            calls << QStringLiteral("post openSettings %1")
                                                                         .arg(info.value(QStringLiteral("tab")).toString());
                                                        });
    }
    // The panel holds a raw pointer to the controller, so it goes first. The updater is a shared
    // object that outlives the fixture, so the three values a case may have changed are put back
    // here, or the next panel would begin with an update row.
    void TearDown() override {
        view.reset();
        model.reset();
        UpdaterManager& updater = UpdaterManager::shared();
        updater.setUpdateAvailable(false);
        updater.setUpdateReadyToInstall(false);
        updater.setAvailableVersion(std::nullopt);
        L10n::setLanguage(QString());
    }

    // The panel with its actions recorded in `calls`.
    MenuBarView& make() {
        // Each action only notes its name, so nothing is really opened or quit. A second call
        // builds the new panel and then destroys the one before, which leaves any reference
        // returned earlier dangling; cases that call this in a loop take a fresh reference each
        // round.
        MenuBarView::Actions actions;
        actions.openWindow = [this](const QString& id) { calls << QStringLiteral("openWindow ") + id; };
        actions.openSettings = [this] { calls << QStringLiteral("openSettings"); };
        actions.activateApplication = [this] { calls << QStringLiteral("activate"); };
        actions.captureFrontmostAppBeforeHistory = [this] { calls << QStringLiteral("captureFrontmost"); };
        actions.openReviewPage = [this] { calls << QStringLiteral("review"); };
        actions.reportBug = [this] { calls << QStringLiteral("reportBug"); };
        actions.quit = [this] { calls << QStringLiteral("quit"); };
        // Reads `development` when the panel asks, not when the action is set, so a case can
        // change the flag between panels.
        actions.isDevelopmentServer = [this] { return development; };
        view = std::make_unique<MenuBarView>(model.get(), actions);
        // The connection ends with its panel but the counter does not: `dismissals` adds up over
        // every panel a case makes.
        QObject::connect(view.get(), &MenuBarView::dismissRequested, [this] { ++dismissals; });
        return *view;
    }
    // Finds a row of the current panel by its object name, and gives null when there is none. The
    // callers click the result directly, so the controller must first be in a state that shows the
    // row.
    QPushButton* row(const char* name) const { return view->findChild<QPushButton*>(QString::fromLatin1(name)); }
    // Reduces rows to their names in order, for comparing a whole menu at once and for naming the
    // rows found when a count is wrong.
    static QStringList names(const std::vector<MenuBarView::Row>& rows) {
        QStringList list;
        for (const auto& r : rows) list << r.name;
        return list;
    }

    QTemporaryDir folder;
    // The fakes are shared with the controller's environment, so a case can script them beforehand
    // and read what they recorded afterwards.
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    // Declared before `view`, so that even without TearDown the panel would be destroyed before
    // the controller it points to.
    std::unique_ptr<AppViewModel> model;
    std::unique_ptr<MenuBarView> view;
    QObject watching;
    QStringList calls;
    int dismissals = 0;
    bool development = false;
};

// One panel is taken through all ten states in turn, rather than a new one for each, so a row,
// spinner or download display left over from the state before would be caught too.
TEST_F(MenuBarPopover, EachStateShowsItsOwnRows) {
    MenuBarView& panel = make();
    // The hold form of the hint is what the panel shows while the recordingModeHold setting is
    // absent, as it is here.
    const QString hold = tr("menu.shortcut.right_command_hold");
    using Style = MenuButtonStyle;
    struct Expected {
        const char* name;
        const char* symbol;  // "" for the recording dot
        const char* title;
        // Already translated, and empty for a row without a hint; the title beside it is still a
        // key that the loop translates.
        QString hint;
        Style style;
    };
    const struct {
        AppState state;
        std::vector<Expected> rows;
        const char* progress;  // the spinner row's text key, or ""
        bool download;
    } cases[] = {
        {AppState::launching, {}, "", false},
        {AppState::loadingModel, {}, "", false},
        {AppState::needsPermissions,
         {{"menuConfigurePermissions", "lock.shield", "menu.configure_permissions", {}, Style::prominent()}}, "", false},
        {AppState::needsModelDownload,
         {{"menuDownloadModel", "arrow.down.circle", "menu.download_model", {}, Style::prominent()}}, "", false},
        {AppState::idle, {{"menuStartRecording", "mic.fill", "menu.start_recording", hold, Style::plain()}}, "", false},
        {AppState::recording,
         {{"menuStopRecording", "", "menu.stop_recording", hold, Style::destructive()},
          {"menuCancelRecording", "xmark.circle", "menu.cancel", tr("menu.hint.escape"), Style::plain()}},
         "", false},
        {AppState::transcribing, {}, "menu.transcription_in_progress", false},
        {AppState::previewing, {}, "state.previewing", false},
        {AppState::injecting, {}, "state.injecting", false},
        {AppState::downloading(0.426), {}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.description().toStdString());
        model->setState(c.state);
        EXPECT_EQ(panel.stateTitle(), c.state.localizedTitle()) << "the header always names the state";
        const auto rows = panel.statusRows();
        // Must stop the case on a mismatch: the loop below runs over the panel's rows and uses the
        // same index into the expected ones.
        ASSERT_EQ(rows.size(), c.rows.size()) << names(rows).join(QLatin1Char(' ')).toStdString();
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].name, QString::fromLatin1(c.rows[i].name));
            EXPECT_EQ(rows[i].symbol, QString::fromLatin1(c.rows[i].symbol));
            EXPECT_EQ(rows[i].title, tr(c.rows[i].title));
            EXPECT_EQ(rows[i].hint, c.rows[i].hint);
            EXPECT_EQ(rows[i].style.isProminent, c.rows[i].style.isProminent);
            EXPECT_EQ(rows[i].style.isDestructive, c.rows[i].style.isDestructive);
        }
        // The first character serves as the test for a text: for "" it is the terminating zero, so
        // an empty string is expected, and any real key is translated.
        EXPECT_EQ(panel.progressText(), *c.progress ? tr(c.progress) : QString());
        EXPECT_EQ(panel.showsDownload(), c.download);
        // A turning indicator while the program works; the preview waits for the user.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A widget released with deleteLater stays a child of the panel until its deferred delete
        // is delivered. Those were flushed just above, so a spinner found here belongs to the
        // present state and not to an earlier one.
        const bool turning = panel.findChild<QWidget*>(QStringLiteral("menuBarSpinner")) != nullptr;
        // Transcribing has a text and is not the preview, so it turns; previewing has a text but
        // must stand still; idle has no text, so nothing turns.
        EXPECT_EQ(turning, *c.progress && c.state.kind() != AppState::Kind::previewing);
    }
    // Relies on downloading being the last entry of the table, which leaves the controller at
    // 0.426. The percentage is cut, not rounded: 42.6 shows as 42%, where rounding would give 43%.
    EXPECT_EQ(panel.downloadPercent(), QStringLiteral("42%"));
    EXPECT_EQ(panel.downloadText(), tr("menu.downloading_model"));
    // The stop row's icon is the pulsing dot.
    model->setState(AppState::recording);
    auto* stop = qobject_cast<MenuButtonContent*>(row("menuStopRecording"));
    ASSERT_TRUE(stop);
    EXPECT_TRUE(qobject_cast<RecordingIndicatorDot*>(stop->leadingWidget()));
}

TEST_F(MenuBarPopover, TheStatusRowsDriveTheControllerAndCloseThePanelFirst) {
    make();
    // Start, then cancel: nothing is transcribed.
    row("menuStartRecording")->click();
    EXPECT_EQ(dismissals, 1);
    // The recording need not have begun when click() returns, so the state is polled. The cancel
    // row also exists only once this state is reached.
    ASSERT_TRUE(waitUntil([&] { return model->state() == AppState::recording; }));
    EXPECT_EQ(recorder->starts, 1);
    row("menuCancelRecording")->click();
    ASSERT_TRUE(waitUntil([&] { return model->state() == AppState::idle; }));
    EXPECT_TRUE(injector->pasted.isEmpty());
    // Start, then stop: the dictation goes through to the paste.
    script->texts = {QStringLiteral("hello from the tray")};
    row("menuStartRecording")->click();
    ASSERT_TRUE(waitUntil([&] { return model->state() == AppState::recording; }));
    row("menuStopRecording")->click();
    // The stop is followed by transcription and injection, hence the longer limit of 10000 ms.
    // Waiting for the paste itself also makes first() below valid.
    ASSERT_TRUE(waitUntil([&] { return !injector->pasted.isEmpty(); }, 10000));
    EXPECT_EQ(injector->pasted.first().trimmed(), QStringLiteral("hello from the tray"));
    // Start, cancel, start and stop: four clicks, each of which asked once for the panel to close.
    EXPECT_EQ(dismissals, 4);

    // The permission row publishes needsPermissions again, for the set-up
    // panel to come to the front.
    model->setState(AppState::needsPermissions, true);
    // Connected after the state is already needsPermissions, so the only signal counted is the one
    // the click causes, although the state's value does not change.
    int published = 0;
    QObject::connect(model.get(), &AppViewModel::stateChanged, &watching, [&](const AppState& state) {
        if (state == AppState::needsPermissions) ++published;
    });
    row("menuConfigurePermissions")->click();
    EXPECT_EQ(published, 1);
    model->setState(AppState::needsModelDownload);
    row("menuDownloadModel")->click();
    // An exact comparison: the permission row clicked before it must have left nothing in the
    // list.
    EXPECT_EQ(calls, QStringList{QStringLiteral("openWindow model-download")});
}

TEST_F(MenuBarPopover, TheMenuRowsOpenTheirWindowsInOrder) {
    MenuBarView& panel = make();
    EXPECT_EQ(names(panel.menuRows()), (QStringList{QStringLiteral("menuHistory"), QStringLiteral("inputDeviceMenu"),
                                                    QStringLiteral("menuSettings"), QStringLiteral("menuReview"),
                                                    QStringLiteral("menuReportBug"), QStringLiteral("menuQuit")}));
    const auto history = QString::number(rawValue(SettingsSection::history));
    row("menuHistory")->click();
    // The tab is passed on in two ways, stored under this key and sent with the openSettings
    // notification; the comparison below checks the second.
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("pendingInitialSettingsTab")), rawValue(SettingsSection::history));
    // Activation is the last step and may come after click() has returned. Once it is in the list
    // the earlier steps are there as well, and the whole order can be compared.
    ASSERT_TRUE(waitUntil([&] { return calls.contains(QStringLiteral("activate")); }));
    // The frontmost application is captured before anything is opened, since opening the settings
    // could change which application is in front.
    EXPECT_EQ(calls, (QStringList{QStringLiteral("captureFrontmost"), QStringLiteral("post openSettings ") + history,
                                  QStringLiteral("openSettings"), QStringLiteral("activate")}));
    calls.clear();
    row("menuSettings")->click();
    ASSERT_TRUE(waitUntil([&] { return calls.contains(QStringLiteral("activate")); }));
    EXPECT_EQ(calls, (QStringList{QStringLiteral("openSettings"), QStringLiteral("activate")}));
    calls.clear();
    row("menuReview")->click();
    row("menuReportBug")->click();
    row("menuQuit")->click();
    // Compared without waiting: these three rows must call their action within the click itself.
    EXPECT_EQ(calls, (QStringList{QStringLiteral("review"), QStringLiteral("reportBug"), QStringLiteral("quit")}));
    // History, Settings, Review, Report bug and Quit, one dismissal each.
    EXPECT_EQ(dismissals, 5) << "every row closes the panel";

    // The hints beside Settings and Quit work while the panel has the keyboard.
    panel.show();
    panel.activateWindow();
    // Qt matches window shortcuts only in the active window, so the key sequences below would do
    // nothing before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    calls.clear();
    row("menuHistory")->setFocus();
    QTest::keySequence(&panel, QKeySequence(QStringLiteral("Ctrl+Q")));
    QTest::keySequence(&panel, QKeySequence(QStringLiteral("Ctrl+,")));
    // Looks for the entry instead of comparing the list, because opening the settings may add its
    // activation at a later moment.
    EXPECT_TRUE(calls.contains(QStringLiteral("quit")));
    EXPECT_TRUE(calls.contains(QStringLiteral("openSettings")));
    // Return and Space choose the row that has the focus.
    calls.clear();
    row("menuReview")->setFocus();
    QTest::keyClick(row("menuReview"), Qt::Key_Return);
    // keyClick delivers to the widget it is given, so this reaches the report row although the
    // focus was set on another. It sends press and release, and a button acts on Space at the
    // release.
    QTest::keyClick(row("menuReportBug"), Qt::Key_Space);
    EXPECT_EQ(calls, (QStringList{QStringLiteral("review"), QStringLiteral("reportBug")}));
}

// Ready in name only: with no sound server, or none with a microphone, the
// header says what is missing, in both languages, until it is back.
TEST_F(MenuBarPopover, TheHeaderSaysWhatIsMissingInsteadOfReady) {
    MenuBarView& panel = make();
    const struct {
        const char* language;
        TalvoError error;
        const char* title;
    } cases[] = {
        {"en", TalvoError(TalvoError::soundServerUnavailable), "No sound server"},
        {"en", TalvoError(TalvoError::microphoneAccessDenied), "No microphone"},
        {"fr", TalvoError(TalvoError::soundServerUnavailable), "Aucun serveur de son"},
        {"fr", TalvoError(TalvoError::microphoneAccessDenied), "Aucun micro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The panel is not rebuilt for the second language, so its title has to follow the switch
        // by itself.
        L10n::setLanguage(QString::fromLatin1(c.language));
        model->setError(c.error);
        EXPECT_EQ(panel.stateTitle(), QString::fromUtf8(c.title));
        model->setError(std::nullopt);
        // The state is idle throughout, so the title's change and its return here come from the
        // error alone.
        EXPECT_EQ(panel.stateTitle(), AppState(AppState::idle).localizedTitle());
    }
    L10n::setLanguage(QStringLiteral("en"));
    // A recording cut short is told by its notice; the header names the state.
    model->setError(TalvoError::recordingCutShort(TalvoError::Kind::soundServerUnavailable));
    EXPECT_EQ(panel.stateTitle(), AppState(AppState::idle).localizedTitle());
}

TEST_F(MenuBarPopover, TheShortcutHintFollowsTheRecordingModeAndNothingElse) {
    const struct {
        // No value means the key is removed, which checks that a missing setting counts as hold.
        std::optional<bool> hold;
        const char* hint;
    } cases[] = {{std::nullopt, "menu.shortcut.right_command_hold"},
                 {true, "menu.shortcut.right_command_hold"},
                 {false, "menu.shortcut.right_command"}};
    MenuBarView& panel = make();
    for (const auto& c : cases) {
        if (c.hold) defaults().setBool(QStringLiteral("recordingModeHold"), *c.hold);
        else defaults().removeObject(QStringLiteral("recordingModeHold"));
        model->setState(AppState::idle);
        ASSERT_FALSE(panel.statusRows().empty());
        EXPECT_EQ(panel.statusRows()[0].hint, tr(c.hint));
        model->setState(AppState::recording);
        EXPECT_EQ(panel.statusRows()[0].hint, tr(c.hint)) << "the stop row shows the same";
        model->setState(AppState::idle);
    }
    defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("leftOption"));
    // The last entry of the table left hold mode off, so the plain form is expected. Choosing
    // another hotkey must not change it.
    EXPECT_EQ(panel.statusRows()[0].hint, tr("menu.shortcut.right_command"));
}

// The suggestion speaks of the built-in engine's mistakes: only its users
// see it, not those of Whisper, Qwen3 or Parakeet.
TEST_F(MenuBarPopover, TheEngineSuggestionComesAfterThreeSessionsOnlyToUsersOfTheBuiltInEngine) {
    EngineSettingsManager& engines = EngineSettingsManager::shared();
    const EngineType builtIn = EngineType::appleSpeechAnalyzer;
    // Which engine the automatic choice settles on depends on the machine, so the expectation for
    // that entry is worked out here instead of being fixed in the table.
    const bool automaticIsBuiltIn = engines.autoSelectedEngine() == builtIn;
    const struct {
        const char* label;
        qint64 sessions;
        // No value stands for the automatic choice.
        std::optional<EngineType> engine;
        AppState state;
        bool shown;
    } cases[] = {
        {"two sessions", 2, builtIn, AppState::idle, false},
        {"three sessions, built-in engine", 3, builtIn, AppState::idle, true},
        {"three sessions, automatic engine", 3, std::nullopt, AppState::idle, automaticIsBuiltIn},
        {"Whisper", 3, EngineType::whisperKit, AppState::idle, false},
        {"Qwen3", 3, EngineType::qwen3, AppState::idle, false},
        {"Parakeet", 30, EngineType::fluidAudio, AppState::idle, false},
        {"recording", 3, builtIn, AppState::recording, false},
        {"transcribing", 3, builtIn, AppState::transcribing, false},
        {"previewing", 3, builtIn, AppState::previewing, false},
        {"injecting", 3, builtIn, AppState::injecting, false},
        {"back to idle", 3, builtIn, AppState::idle, true},
        {"needs a model", 3, builtIn, AppState::needsModelDownload, true},
    };
    MenuBarView& panel = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        defaults().setInteger(QStringLiteral("analytics_total_sessions"), c.sessions);
        engines.setSelectedEngine(c.engine);
        // Set last, after the session count and the engine. The first six entries all use idle, so
        // the panel must take up a changed count or engine even when the state keeps its value.
        model->setState(c.state);
        EXPECT_EQ(panel.showsEngineHint(), c.shown);
        EXPECT_EQ(panel.shouldShowEngineHint(), c.shown);
    }
}

TEST_F(MenuBarPopover, EitherAnswerPutsTheSuggestionAwayForGood) {
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "open settings" : "later");
        // The first round's answer is stored under this key and would hide the suggestion in the
        // second. The pending tab is cleared likewise, so that the value checked further down can
        // only come from this round's click.
        defaults().removeObject(QStringLiteral("engineHintAnswered"));
        defaults().removeObject(QStringLiteral("pendingInitialSettingsTab"));
        defaults().setInteger(QStringLiteral("analytics_total_sessions"), 5);
        EngineSettingsManager::shared().setSelectedEngine(EngineType::appleSpeechAnalyzer);
        calls.clear();
        // Made once the settings are in place, so the suggestion is already there when the panel
        // is built.
        MenuBarView& panel = make();
        ASSERT_TRUE(panel.showsEngineHint());
        (open ? panel.engineHint()->openButton() : panel.engineHint()->laterButton())->click();
        EXPECT_FALSE(panel.showsEngineHint()) << "gone from the open panel";
        EXPECT_TRUE(defaults().boolForKey(QStringLiteral("engineHintAnswered")));
        if (open) {
            EXPECT_EQ(defaults().integerForKey(QStringLiteral("pendingInitialSettingsTab")),
                      rawValue(SettingsSection::engine));
            EXPECT_EQ(calls, (QStringList{QStringLiteral("post openSettings %1").arg(rawValue(SettingsSection::engine)),
                                          QStringLiteral("openSettings")}));
        } else {
            EXPECT_TRUE(calls.isEmpty()) << "Later opens nothing";
        }
        // A new panel (a relaunch reads the same setting) shows none.
        MenuBarView again(model.get(), MenuBarView::Actions{});
        EXPECT_FALSE(again.showsEngineHint());
    }
}

TEST_F(MenuBarPopover, TheUpdateRowFollowsTheUpdater) {
    UpdaterManager& updater = UpdaterManager::shared();
    MenuBarView& panel = make();
    const struct {
        bool available;
        bool ready;
        std::optional<QString> version;
        // Null when no update row is expected, in which case title and hint are not looked at.
        // That includes the last entry: an update marked ready but not available shows no row.
        const char* symbol;
        const char* title;
        // An empty hint goes with a version that is not known: the row is still there, without a
        // number. Otherwise the version gets a "v" in front, 1.4.0 becoming v1.4.0.
        const char* hint;
    } cases[] = {
        {false, false, std::nullopt, nullptr, nullptr, nullptr},
        {true, false, QStringLiteral("1.4.0"), "arrow.down.circle.fill", "menu.update_available", "v1.4.0"},
        {true, true, QStringLiteral("1.4.0"), "arrow.triangle.2.circlepath.circle.fill", "menu.update_restart", "v1.4.0"},
        {true, false, std::nullopt, "arrow.down.circle.fill", "menu.update_available", ""},
        {false, true, QStringLiteral("1.4.0"), nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.available << c.ready);
        updater.setUpdateAvailable(c.available);
        updater.setUpdateReadyToInstall(c.ready);
        updater.setAvailableVersion(c.version);
        const auto rows = panel.menuRows();
        ASSERT_FALSE(rows.empty());
        if (!c.symbol) {
            EXPECT_EQ(rows.front().name, QStringLiteral("menuHistory")) << "no update row and no divider";
            continue;
        }
        EXPECT_EQ(rows.front().name, QStringLiteral("menuUpdate"));
        EXPECT_TRUE(rows.front().style.isProminent);
        EXPECT_EQ(rows.front().symbol, QString::fromLatin1(c.symbol));
        EXPECT_EQ(rows.front().title, tr(c.title));
        EXPECT_EQ(rows.front().hint, QString::fromLatin1(c.hint));
    }

    // The row asks the update framework for a check, or installs the
    // update that waits.
    struct CountingFramework : UpdateFramework {
        int checks = 0;
        void checkForUpdatesByUser() override { ++checks; }
    };
    // Kept here as well as handed to the updater, so the count can be read after the clicks.
    auto framework = std::make_shared<CountingFramework>();
    updater.setFramework(framework);
    int installs = 0;
    updater.setImmediateInstallHandler([&] { ++installs; });
    updater.setUpdateAvailable(true);
    updater.setUpdateReadyToInstall(false);
    row("menuUpdate")->click();
    ASSERT_TRUE(waitUntil([&] { return framework->checks == 1; }));
    EXPECT_EQ(installs, 0);
    // Only this flag changes. The row keeps its name, but the same click now has to install
    // instead of check.
    updater.setUpdateReadyToInstall(true);
    row("menuUpdate")->click();
    ASSERT_TRUE(waitUntil([&] { return installs == 1; }));
    // Still the one check from the first click: installing must not start another.
    EXPECT_EQ(framework->checks, 1);
    // The handler refers to the local `installs`, and the updater outlives this case, so it is
    // taken out before that variable goes away. The counting framework is removed for the next
    // case too.
    updater.setImmediateInstallHandler({});
    updater.setFramework(nullptr);
}

TEST_F(MenuBarPopover, TheDevelopmentBandShowsOnlyForADevelopmentServer) {
    for (const bool dev : {false, true}) {
        // Set before the panel is made, so it holds whenever the panel asks, be that only while it
        // is being built.
        development = dev;
        MenuBarView& panel = make();
        EXPECT_EQ(panel.showsDevelopmentBadge(), dev);
    }
}

// ---- The header's icon and the rows' look -----------------------------------

TEST(StatusIcon, BreathesAndPulsesOnlyWhileRecording) {
    ManualAnimationClock clock;
    StatusIcon icon(AppState::recording, clock);
    icon.show();
    ASSERT_TRUE(waitUntil([&] { return icon.isOnScreen(); }));
    EXPECT_TRUE(icon.isAnimating()) << "shown while recording: moving at once";
    EXPECT_EQ(StatusIcon::colour(AppState::recording), QColor(255, 69, 58));
    // Both start outside the range the halo moves in, 1.0 to 1.3, so the first sample replaces
    // them.
    double smallest = 2.0, largest = 0.0;
    // 40 steps of 0.05 move the clock by 2.0, enough for the halo to come within 0.02 of both
    // ends. The clock is advanced by hand, so the samples do not depend on the machine's speed.
    for (int i = 0; i < 40; ++i) {
        clock.advance(0.05);
        smallest = std::min(smallest, icon.haloScale(clock.now()));
        largest = std::max(largest, icon.haloScale(clock.now()));
    }
    EXPECT_NEAR(smallest, 1.0, 0.02);
    EXPECT_NEAR(largest, 1.3, 0.02);
    EXPECT_LT(icon.symbolOpacity(clock.now()), 1.0 + 1e-9);

    icon.setState(AppState::transcribing);
    EXPECT_FALSE(icon.isAnimating());
    // Time goes on after the recording has ended: the halo must be back at exactly 1.0, not
    // stopped at the size it had when the state changed.
    clock.advance(0.3);
    EXPECT_DOUBLE_EQ(icon.haloScale(clock.now()), 1.0);
    EXPECT_DOUBLE_EQ(icon.symbolOpacity(clock.now()), 1.0);
    EXPECT_EQ(StatusIcon::colour(AppState::transcribing), StatusIcon::colour(AppState::downloading(0.5)));
    icon.setState(AppState::recording);
    EXPECT_TRUE(icon.isAnimating()) << "back to recording: the motion resumes";

    StatusIcon idle(AppState::idle, clock);
    idle.show();
    ASSERT_TRUE(waitUntil([&] { return idle.isOnScreen(); }));
    EXPECT_FALSE(idle.isAnimating());
    EXPECT_EQ(StatusIcon::colour(AppState::idle), QColor(48, 209, 88));
    // These comparisons fix which states share a colour without fixing the colour itself.
    EXPECT_EQ(StatusIcon::colour(AppState::needsPermissions), StatusIcon::colour(AppState::needsModelDownload));
    EXPECT_EQ(StatusIcon::colour(AppState::previewing), StatusIcon::colour(AppState::injecting));
    EXPECT_EQ(StatusIcon::colour(AppState::launching), StatusIcon::colour(AppState::loadingModel));

    RecordingIndicatorDot dot(clock);
    // Before it is shown the dot rests at 0.8. The 20 steps of 0.05 below move the clock by 1.0,
    // in which it must swell to about 1.2.
    EXPECT_DOUBLE_EQ(dot.scale(clock.now()), 0.8);
    dot.show();
    ASSERT_TRUE(waitUntil([&] { return dot.isOnScreen(); }));
    double dotMax = 0.0;
    for (int i = 0; i < 20; ++i) {
        clock.advance(0.05);
        dotMax = std::max(dotMax, dot.scale(clock.now()));
    }
    EXPECT_NEAR(dotMax, 1.2, 0.02);
}

TEST(MenuButtonStyle, EachVariantDrawsItsColoursAndTheHighlightSwitchesAtOnce) {
    // The host owns the four rows. They get no layout, as only their colours are asked for and
    // their places do not matter.
    QWidget host;
    auto* plain = new MenuButtonContent(QStringLiteral("gear"), QStringLiteral("Settings"), QString(),
                                        MenuButtonStyle::plain(), &host);
    auto* prominent = new MenuButtonContent(QStringLiteral("gear"), QStringLiteral("Update"), QString(),
                                            MenuButtonStyle::prominent(), &host);
    auto* both = new MenuButtonContent(QStringLiteral("gear"), QStringLiteral("Both"), QString(), {true, true}, &host);
    auto* destructive = new MenuButtonContent(QString(), QStringLiteral("Stop"), QString(),
                                              MenuButtonStyle::destructive(), &host);
    host.show();
    host.activateWindow();
    // The focus checks at the end need an active window. The palette colours are read only after
    // this as well, since a palette can differ between active and inactive windows.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    const QColor primary = plain->palette().color(QPalette::WindowText);
    const QColor accent = plain->palette().color(QPalette::Highlight);
    EXPECT_EQ(plain->backgroundColour().alpha(), 0);
    EXPECT_EQ(plain->foregroundColour(), primary);
    EXPECT_EQ(destructive->foregroundColour(), QColor(255, 59, 48));
    EXPECT_EQ(prominent->foregroundColour(), QColor(Qt::white));
    EXPECT_EQ(both->foregroundColour(), QColor(Qt::white)) << "prominent wins";
    EXPECT_EQ(both->backgroundColour(), accent);

    const auto alphaOf = [](const QColor& c) { return c.alphaF(); };
    // The enter event is sent straight to the rows, so the real pointer is neither moved nor
    // relied on.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(plain, &enter);
    QApplication::sendEvent(prominent, &enter);
    EXPECT_NEAR(alphaOf(plain->backgroundColour()), 0.08, 0.01);
    EXPECT_EQ(prominent->backgroundColour(), accent) << "hovered or not";
    // Pressed counts over hovered: the row is still hovered and goes from 0.08 to 0.15. After the
    // release it needs the leave event below to become clear again.
    plain->setDown(true);
    EXPECT_NEAR(alphaOf(plain->backgroundColour()), 0.15, 0.01);
    plain->setDown(false);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(plain, &leave);
    EXPECT_EQ(plain->backgroundColour().alpha(), 0);
    // The keyboard's place shows as the pointer's does (not a focus the
    // panel gives on opening).
    destructive->setFocus(Qt::PopupFocusReason);
    plain->setFocus(Qt::PopupFocusReason);
    EXPECT_EQ(plain->backgroundColour().alpha(), 0);
    // The focus goes elsewhere first because setFocus on a widget that already has it does
    // nothing; the plain row would then never receive the Tab reason.
    destructive->setFocus(Qt::TabFocusReason);
    plain->setFocus(Qt::TabFocusReason);
    EXPECT_NEAR(alphaOf(plain->backgroundColour()), 0.08, 0.01);
}

}  // namespace

// The keyboard's place shows: the first row (the prominent one) once the panel
// opens, and each row Tab reaches, is drawn otherwise than without the focus.
TEST_F(MenuBarPopover, TheFirstRowAndEachRowTabReachesShowAFocusMark) {
    MenuBarView& panel = make();
    panel.show();
    QApplication::setActiveWindow(&panel);
    ASSERT_TRUE(waitUntil([&] { return panel.isActiveWindow(); }));
    // Renders the widget into an image, so the focus mark is judged by the pixels drawn and not by
    // a property.
    const auto drawn = [](QWidget* widget) { return widget->grab().toImage(); };
    panel.focusFirstRow();
    auto* first = qobject_cast<QPushButton*>(QApplication::focusWidget());
    ASSERT_TRUE(first);
    const QImage focused = drawn(first);
    first->clearFocus();
    EXPECT_NE(focused, drawn(first)) << qPrintable(first->objectName()) << " looks the same with the focus";
    // Gives the focus back after the comparison, so the first Tab below starts from this row.
    first->setFocus(Qt::PopupFocusReason);
    QStringList unmarked;
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* row = qobject_cast<QPushButton*>(QApplication::focusWidget());
        // Ends the walk when Tab has come round to the first row or landed on something that is
        // not a button; otherwise four steps are made.
        if (!row || row == first) break;
        const QImage withFocus = drawn(row);
        row->clearFocus();
        if (withFocus == drawn(row)) unmarked << row->objectName();
        // Without this no widget would have the focus after clearFocus, and the next round would
        // have none to send Tab to.
        row->setFocus(Qt::TabFocusReason);
    }
    EXPECT_TRUE(unmarked.isEmpty()) << qPrintable(unmarked.join(QLatin1Char(' ')));
}

// The panel is as wide as its longest row needs: with a larger font, in
// English and French, no row's title or hint is cut in any state.
TEST_F(MenuBarPopover, EveryRowIsWholeWithALargerFontInBothLanguages) {
    const QFont font = QApplication::font();
    QFont larger = font;
    larger.setPointSizeF(font.pointSizeF() * 1.5);
    // Set for the whole application before any panel is made, and restored near the end. The
    // checks in between only collect the cut rows, so no early return can skip the restoring.
    QApplication::setFont(larger);
    QStringList cut;
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        for (AppState state : {AppState::idle, AppState::recording, AppState::transcribing}) {
            model->setState(state);
            MenuBarView& panel = make();
            QFrame frame;
            auto* layout = new QVBoxLayout(&frame);
            layout->setContentsMargins(4, 4, 4, 4);
            // Ownership passes from the fixture to the frame, which deletes the panel at the end
            // of the round. Left in `view` it would be deleted twice. Until then `panel` stays
            // valid, but row() cannot be used, as `view` is empty.
            view.release()->setParent(&frame);
            layout->addWidget(&panel);
            frame.show();
            // The panel's own wish plus the 4 px margin on each side: a hint of 280 x 300 gives a
            // frame of 288 x 308. The layout is then activated so that the widths read below are
            // final.
            frame.resize(panel.sizeHint().grownBy(layout->contentsMargins()));
            QCoreApplication::processEvents();
            frame.layout()->activate();
            for (MenuButtonContent* row : panel.findChildren<MenuButtonContent*>())
                if (row->isVisible() && row->width() < row->sizeHint().width())
                    cut << QStringLiteral("%1 %2: %3 < %4")
                               .arg(QString::fromLatin1(language), row->objectName())
                               .arg(row->width())
                               .arg(row->sizeHint().width());
        }
    }
    QApplication::setFont(font);
    EXPECT_TRUE(cut.isEmpty()) << qPrintable(cut.join(QLatin1Char('\n')));
}
