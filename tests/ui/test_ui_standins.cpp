/*
 * Google Test cases that drive the settings, menu bar, onboarding, preview and model download
 * widgets and check what they show, store and post. Most widgets sit on an AppViewModel built from
 * quietEnvironment(); some get a null model. Tests act through clicks, keys, state changes or
 * notifications, then check at once where the result is due immediately, or through waitUntil and
 * spinEventLoop where it needs the event loop. UserDefaults::standard() and the shared() panels
 * outlive a single test, so overrides set on a shared panel are put back at the end of the test
 * body.
 */
#include "audio/audio_input_device_store.h"
#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "engines/engine_download_state.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "support/fake_environment.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "ui/download/model_download_view.h"
#include "ui/settings/engine_picker_view.h"
#include "ui/menubar/engine_hint_row.h"
#include "ui/menubar/menu_bar_view.h"
#include "ui/about/intel_arch_warning_view.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/onboarding_pages.h"
#include "ui/onboarding/onboarding_panel.h"
#include "ui/panels/preview_window.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/preview_window_controller.h"
#include "ui/settings/quick_settings_panel.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"
#include "ui/kit/widgets.h"

#include <QAbstractButton>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>
#include <QTcpServer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Hands out the same store the widgets use, so a value planted here is what they read, and what
// they write can be checked here.
UserDefaults& defaults() { return UserDefaults::standard(); }

// Holds the raw number of a requested page, such as 8 for permissions, until a settings view takes
// it. The view removes the key once it has used the number.
const QString kPending = QStringLiteral("pendingInitialSettingsTab");
// Holds the raw number of the page the settings view shows, rewritten on a selection and when the
// view comes on screen.
const QString kLast = QStringLiteral("lastSettingsSection");

// Searches the whole widget tree below root by object name, so the names used in these tests must
// stay in step with the widgets. The result is null when no button has the name.
QAbstractButton* buttonNamed(QWidget* root, const char* name) {
    return root->findChild<QAbstractButton*>(QString::fromLatin1(name));
}

// Records every "openSettings" and its user info.
class OpenSettingsSpy {
public:
    // The callback captures this, so the spy has to stay at its address while posts can arrive.
    // Its QObject member already makes it impossible to copy.
    OpenSettingsSpy() {
        NotificationCenter::defaultCenter().addObserver(QStringLiteral("openSettings"), &context_,
                                                        [this](const QVariantMap& info) { posts.push_back(info); });
    }
    // One entry per post, in order of arrival. An empty map is still an entry, which lets a test
    // tell "posted without a page" from "not posted".
    std::vector<QVariantMap> posts;

private:
    // Declared after posts and so destroyed before it: the vector the callback writes to outlives
    // the context the callback was registered with.
    QObject context_;
};

}  // namespace

// The numbers are kept in the defaults and sent as "tab" in notifications, so renumbering a
// section would make stored requests open a different page.
TEST(SettingsSection, RawValuesAreFixedAndOtherNumbersAreNoPage) {
    // The table has a gap at 7, between profiles and permissions. A conversion that merely checks
    // a range of 0 to 9 would turn 7 into a section that does not exist.
    const std::vector<std::pair<qint64, std::optional<SettingsSection>>> cases = {
        {0, SettingsSection::general},         {1, SettingsSection::engine},
        {2, SettingsSection::translation},     {3, SettingsSection::history},
        {4, SettingsSection::personalization}, {5, SettingsSection::postProcessing},
        {6, SettingsSection::profiles},        {7, std::nullopt},
        {8, SettingsSection::permissions},     {9, SettingsSection::about},
        {10, std::nullopt},                    {-1, std::nullopt},
        {42, std::nullopt},
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(settingsSectionFromRawValue(raw), expected) << raw;
        // The way back is checked just for numbers that name a section: 8 gives permissions, and
        // permissions gives 8 again.
        if (expected) {
            EXPECT_EQ(rawValue(*expected), raw);
        }
    }
    // Ties the table to the enumeration: 13 rows less the 4 without a page make 9. A section added
    // without a row here fails this count.
    EXPECT_EQ(allSettingsSections().size(), 9);
}

// The second observer reads the pending key from inside the post, since a check made after the
// call could not tell which of the two steps came first.
TEST(SettingsSection, OpenSettingsWindowStoresThePendingPageThenPosts) {
    // Two layers of absence: an empty optional means no post came, while an invalid QVariant
    // inside it would mean a post came before the key was written.
    std::optional<QVariant> pendingWhenPosted;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("openSettings"), &context, [&](const QVariantMap&) {
        pendingWhenPosted = defaults().object(kPending);
    });
    OpenSettingsSpy spy;
    openSettingsWindow(SettingsSection::history);
    openSettingsWindow(SettingsSection::permissions);
    // Checked with no wait in between, so both posts must have been delivered by the time
    // openSettingsWindow returns.
    ASSERT_EQ(spy.posts.size(), 2u);
    EXPECT_EQ(spy.posts[0].value(QStringLiteral("tab")).toInt(), 3);
    EXPECT_EQ(spy.posts[1].value(QStringLiteral("tab")).toInt(), 8);
    ASSERT_TRUE(pendingWhenPosted.has_value());
    EXPECT_EQ(pendingWhenPosted->toInt(), 8) << "the key must be written before the post";
    EXPECT_EQ(defaults().integerForKey(kPending), 8) << "the later request wins";
}

// A settings view on screen, showing the Engine page.
class SettingsViewOnScreen : public ::testing::Test {
protected:
    // Selecting Engine after the view is shown overrides whatever page the showing chose. The
    // assertion is fatal, so a test body does not run from a wrong starting page.
    void SetUp() override {
        view.show();
        view.setSelectedSection(SettingsSection::engine);
        ASSERT_EQ(defaults().integerForKey(kLast), 1);
    }
    // Choosing and recording sections works without a model, which keeps these tests to the
    // selection logic.
    SettingsView view{nullptr};
};

// The order of precedence is a numeric "tab", then a numeric pending page, then General. A number
// that names no selectable page leaves the selection alone but still uses up the request, so a
// stale pending page cannot turn up later. Text does not count as a number, even "3".
TEST_F(SettingsViewOnScreen, OpenSettingsSelectsTheRequestedPage) {
    struct Case {
        const char* label;
        QVariantMap userInfo;
        // No value means the key is absent. The type inside the QVariant matters as well: 9 is a
        // request, the text "3" is not.
        std::optional<QVariant> pending;
        SettingsSection expected;
        // Whether the key is still stored afterwards. It stays in the last case, where a text
        // value was not understood as a request.
        bool pendingLeft;
    };
    const QString tab = QStringLiteral("tab");
    const std::vector<Case> cases = {
        {"tab 3", {{tab, 3}}, std::nullopt, SettingsSection::history, false},
        {"tab beats pending", {{tab, 1}}, QVariant(5), SettingsSection::engine, false},
        {"tab 7 is no page but consumes", {{tab, 7}}, QVariant(4), SettingsSection::engine, false},
        {"tab 2 (translation) is never selected but consumes", {{tab, 2}}, QVariant(4), SettingsSection::engine, false},
        {"pending translation is never selected but consumed", {}, QVariant(2), SettingsSection::engine, false},
        {"tab as text falls to pending", {{tab, QStringLiteral("3")}}, QVariant(4), SettingsSection::personalization,
         false},
        {"pending only", {}, QVariant(9), SettingsSection::about, false},
        {"pending 42 is no page but consumed", {}, QVariant(42), SettingsSection::engine, false},
        {"nothing asked shows General", {}, std::nullopt, SettingsSection::general, false},
        {"pending text is left alone", {}, QVariant(QStringLiteral("3")), SettingsSection::general, true},
    };
    for (const Case& c : cases) {
        // Engine is the mark for "nothing changed": after tab 7 the view still shows Engine, while
        // an empty request moves it to General. Without this reset a case would inherit the page
        // of the one before.
        view.setSelectedSection(SettingsSection::engine);
        defaults().removeObject(kPending);
        // Written after the removal, so a case without a pending value starts with the key absent
        // and not with a leftover from the previous case.
        if (c.pending) defaults().setValue(kPending, *c.pending);
        NotificationCenter::defaultCenter().post(QStringLiteral("openSettings"), c.userInfo);
        EXPECT_EQ(view.selectedSection(), c.expected) << c.label;
        // Holds for the refused requests too: the stored number stays 1 from the reset to Engine
        // above.
        EXPECT_EQ(defaults().integerForKey(kLast), rawValue(c.expected)) << c.label;
        EXPECT_EQ(defaults().hasStoredValue(kPending), c.pendingLeft) << c.label;
    }
}

TEST_F(SettingsViewOnScreen, PickingARowWritesTheLastSection) {
    auto* list = view.findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 8) << "every page but translation";
    // A row is not a raw number. The sidebar leaves out translation, so the row has to be looked
    // up by section, while the value stored below is the raw 6.
    list->setCurrentRow(int(sidebarSettingsSections().indexOf(SettingsSection::profiles)));
    EXPECT_EQ(view.selectedSection(), SettingsSection::profiles);
    EXPECT_EQ(defaults().integerForKey(kLast), 6);
}

// Each sidebar entry of the real settings window, clicked, shows its own
// page (not the placeholder, not another entry's page).
TEST(SettingsView, EachSidebarEntryShowsItsOwnPage) {
    AppViewModel model(nullptr, quietEnvironment());
    SettingsView view(&model);
    // The clicks below use row rectangles from the list's layout, so the view gets its full size
    // and is shown first.
    view.resize(view.sizeHint());
    view.show();
    auto* list = view.findChild<QListWidget*>(QStringLiteral("settingsSectionList"));
    ASSERT_NE(list, nullptr);
    // A new view starts at General. With About first in the table, the later click on General is a
    // real change of page and not a click on the page already shown.
    const struct {
        SettingsSection section;
        const char* page;
    } cases[] = {
        {SettingsSection::about, "AboutView"},
        {SettingsSection::general, "GeneralSettingsView"},
        {SettingsSection::engine, "EngineSettingsView"},
        {SettingsSection::history, "HistoryView"},
        {SettingsSection::personalization, "PersonalizationSettingsView"},
        {SettingsSection::postProcessing, "VoiceCommandsSettingsView"},
        {SettingsSection::profiles, "ProfilesSettingsView"},
        {SettingsSection::permissions, "PermissionsSettingsView"},
    };
    // Fails when the sidebar gains or loses an entry without this table following, so a new page
    // cannot go unchecked.
    ASSERT_EQ(list->count(), int(std::size(cases)));
    const QString placeholder = L10n::string(QStringLiteral("settings.page.placeholder"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const int row = int(sidebarSettingsSections().indexOf(c.section));
        // indexOf gives -1 for a section the sidebar does not have, and the item lookup below
        // needs a valid row.
        ASSERT_GE(row, 0);
        const QRect rect = list->visualItemRect(list->item(row));
        // visualItemRect is in viewport coordinates, and an item view receives its mouse events on
        // the viewport, so the click goes there and not to the list itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        EXPECT_EQ(view.selectedSection(), c.section);
        QWidget* page = view.page(c.section);
        ASSERT_NE(page, nullptr);
        // The name comes from the page's meta-object, so a page class needs Q_OBJECT: without it
        // the name of its base class would be reported.
        EXPECT_STREQ(page->metaObject()->className(), c.page);
        // isVisibleTo asks whether the page would show within the view, so the page of an entry
        // not selected does not pass. The wait leaves room for a page that is built or switched in
        // later.
        EXPECT_TRUE(waitUntil([&] { return page->isVisibleTo(&view); }));
        for (const QLabel* label : page->findChildren<QLabel*>()) EXPECT_NE(label->text(), placeholder);
    }
}

TEST(SettingsView, ComingOnScreenTakesThePendingPage) {
    // Planted before the view exists, to show that construction leaves the request alone and that
    // show() is what takes it.
    defaults().setInteger(kPending, 8);
    SettingsView view(nullptr);
    EXPECT_EQ(view.selectedSection(), SettingsSection::general) << "a new view starts at General";
    view.show();
    EXPECT_EQ(view.selectedSection(), SettingsSection::permissions);
    EXPECT_EQ(defaults().integerForKey(kLast), 8);
    EXPECT_FALSE(defaults().hasStoredValue(kPending));

    // No pending page: the view stays where it is and still records it.
    defaults().setInteger(kLast, 5);
    // The 5 planted in the last-section key is not restored: the fresh view shows General and
    // overwrites the number with 0. Opening at a given page needs the pending key.
    SettingsView fresh(nullptr);
    fresh.show();
    EXPECT_EQ(fresh.selectedSection(), SettingsSection::general);
    EXPECT_EQ(defaults().integerForKey(kLast), 0);
}

// Two things are tracked apart: isVisible() speaks of the window now, savedVisible() of the stored
// wish to have it open. toggle() changes both, show() just the first.
TEST(QuickSettingsPanel, ToggleOpensAndClosesAndRemembersVisibilityAndPosition) {
    QuickSettingsPanel& quick = QuickSettingsPanel::shared();
    EXPECT_FALSE(quick.savedVisible());
    EXPECT_EQ(quick.panel(), nullptr);

    quick.toggle(nullptr);
    ASSERT_TRUE(quick.isVisible());
    EXPECT_TRUE(quick.savedVisible());
    QWidget* panel = quick.panel();
    // Together these let the panel float above other windows without taking the keyboard from the
    // program the user is typing in.
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    // Placing the panel on opening must not be stored as if the user had dragged it there. The
    // move to (120, 90) below is what gets saved.
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("quickSettingsPanelX"))) << "placement is not a move";

    panel->move(120, 90);
    quick.toggle(nullptr);
    EXPECT_FALSE(quick.savedVisible()) << "recorded as closed when the fade starts";
    // Hiding ends some time after toggle() returns, because of the fade, so the panel pointer is
    // checked after this wait.
    EXPECT_TRUE(waitUntil([&] { return !quick.isVisible(); }));
    EXPECT_EQ(quick.panel(), nullptr);
    EXPECT_FALSE(quick.savedVisible());
    EXPECT_EQ(quick.savedPosition(), QPoint(120, 90));

    // show() alone reopens it where it was, without recording it as open.
    quick.show(nullptr);
    ASSERT_TRUE(quick.isVisible());
    EXPECT_EQ(quick.panel()->pos(), QPoint(120, 90));
    // Still closed in the defaults, as the toggle left it: show() does not touch the stored flag.
    EXPECT_FALSE(quick.savedVisible());
    QWidget* shown = quick.panel();
    quick.show(nullptr);
    EXPECT_EQ(quick.panel(), shown) << "a visible panel is not rebuilt";

    // Its close button hides it like the shortcut does.
    buttonNamed(shown, "quickSettingsClose")->click();
    EXPECT_TRUE(waitUntil([&] { return !quick.isVisible(); }));
}

TEST(QuickSettingsPanel, SavedPositionNeedsBothCoordinatesAndMostlyOnScreen) {
    // The shared instance keeps its state across tests, which is why the end of this test waits
    // until the panel is gone.
    QuickSettingsPanel& quick = QuickSettingsPanel::shared();
    defaults().setValue(QStringLiteral("quickSettingsPanelX"), 0.0);
    defaults().setValue(QStringLiteral("quickSettingsPanelY"), -5.0);
    // Both keys are stored here, yet a Y of -5 gives no position. The (0, 0) below does, so a
    // stored zero must not be read as a missing value.
    EXPECT_EQ(quick.savedPosition(), std::nullopt);
    defaults().setValue(QStringLiteral("quickSettingsPanelY"), 0.0);
    EXPECT_EQ(quick.savedPosition(), QPoint(0, 0));

    // Far off every screen: placed afresh, on screen.
    defaults().setValue(QStringLiteral("quickSettingsPanelX"), 90000.0);
    // The stored point is now (90000, 0). show() has to compare it with the screens before using
    // it, or the panel would open where nobody can reach it.
    quick.show(nullptr);
    ASSERT_TRUE(quick.isVisible());
    EXPECT_NE(quick.panel()->pos(), QPoint(90000, 0));
    // Stricter than the corner being on screen: the whole panel rectangle must lie within the area
    // left free by docks and bars.
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(quick.panel()->geometry()));
    quick.hide();
    EXPECT_TRUE(waitUntil([&] { return quick.panel() == nullptr; }));
}

TEST(IntelArchWarningView, AcknowledgeSetsTheFlagAndDismisses) {
    int dismissed = 0;
    IntelArchWarningView view([&] { ++dismissed; });
    EXPECT_FALSE(IntelArchWarningView::warningShown());
    buttonNamed(&view, "intelWarningAcknowledge")->click();
    // The flag is read by its literal key and through warningShown(), so neither the key nor the
    // accessor can change alone.
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("intelArchWarningShown")));
    EXPECT_TRUE(IntelArchWarningView::warningShown());
    EXPECT_EQ(dismissed, 1);
}

TEST(MenuBarView, FollowsTheStateAndPostsOpenSettings) {
    AppViewModel model(nullptr, quietEnvironment());
    MenuBarView view(&model);
    EXPECT_EQ(view.stateTitle(), AppState().localizedTitle());
    model.setState(AppState::recording);
    EXPECT_EQ(view.stateTitle(), AppState(AppState::recording).localizedTitle());
    // A long transcription says how far it has come, until the state moves on.
    model.setState(AppState::transcribing);
    // Naming the step alone does not change the title. It switches from the state's text to the
    // step's text once a progress value is there.
    model.setProcessingStep(ProcessingStep::transcribing);
    EXPECT_EQ(view.stateTitle(), AppState(AppState::transcribing).localizedTitle());
    // 0.25 has to appear as 25 in the title, so the fraction is turned into a percentage on the
    // way.
    model.setTranscriptionProgress(0.25);
    EXPECT_EQ(view.stateTitle(), ProcessingStep(ProcessingStep::transcribing).localizedTitle(0.25));
    EXPECT_TRUE(view.stateTitle().contains(QStringLiteral("25"))) << qPrintable(view.stateTitle());
    // Leaving the transcribing state has to drop the progress text, or an idle program would go on
    // showing 25 percent.
    model.setState(AppState::idle);
    EXPECT_EQ(view.stateTitle(), AppState(AppState::idle).localizedTitle());

    OpenSettingsSpy spy;
    int dismissals = 0;
    QObject::connect(&view, &MenuBarView::dismissRequested, [&] { ++dismissals; });
    buttonNamed(&view, "menuSettings")->click();
    ASSERT_EQ(spy.posts.size(), 1u);
    // With an empty map the settings view falls back to a pending page or, without one, to
    // General.
    EXPECT_TRUE(spy.posts[0].isEmpty()) << "no page is asked for";
    EXPECT_EQ(dismissals, 1);
}

TEST(EngineHintRow, EachButtonCallsItsOwnAnswerFromTheMouseAndTheKeyboard) {
    L10n::setLanguage(QStringLiteral("en"));
    QStringList calls;
    EngineHintRow row([&] { calls << QStringLiteral("open"); }, [&] { calls << QStringLiteral("later"); });
    // heightForWidth gives -1 for a widget whose height does not depend on its width. The size
    // hint is used then, so the row does not end up with a negative height.
    row.resize(260, row.heightForWidth(260) > 0 ? row.heightForWidth(260) : row.sizeHint().height());
    row.show();
    EXPECT_EQ(row.findChild<QLabel*>(QStringLiteral("engineHintTitle"))->text(),
              L10n::string(QStringLiteral("menu.engine_hint.title")));
    row.openButton()->click();
    EXPECT_EQ(calls, QStringList{QStringLiteral("open")});
    row.laterButton()->setFocus();
    // The key event goes straight to the button, so this checks the button's own handling of
    // Return and not a shortcut of the window.
    QTest::keyClick(row.laterButton(), Qt::Key_Return);
    EXPECT_EQ(calls, (QStringList{QStringLiteral("open"), QStringLiteral("later")}));
    // Space goes to the open button although the focus was put on the other one. The answer must
    // follow the button that received the key.
    QTest::keyClick(row.openButton(), Qt::Key_Space);
    EXPECT_EQ(calls.size(), 3);
    EXPECT_EQ(calls.last(), QStringLiteral("open"));
    L10n::setLanguage(QString());
}

TEST(MenuBarView, ShowsTheInputFallbackNoticeWhileTheStoreHasOne) {
    // Declared before the model, so the sound server is there when the device store is made and
    // goes away after the model has been destroyed.
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    L10n::setLanguage(QStringLiteral("en"));
    AppViewModel::Environment env = quietEnvironment();
    // Gives the model a real device store. The model makes it through this factory, and the test
    // then reaches the same store through the model.
    env.makeInputDeviceStore = [] { return std::make_unique<AudioInputDeviceStore>(); };
    AppViewModel model(nullptr, env);
    AudioInputDeviceStore* store = model.audioInputDeviceStore();
    ASSERT_TRUE(store);
    MenuBarView view(&model);
    EXPECT_TRUE(view.fallbackNotice().isEmpty());
    // A recording start fell back from the chosen microphone to the virtual one.
    store->updateFallbackNotice({QStringLiteral("virtmic"), QStringLiteral("Virtual_Microphone"), QStringLiteral("studio"), true});
    ASSERT_TRUE(store->fallbackNotice());
    // The view repeats the store's text. The notice names the device by its description,
    // "Virtual_Microphone", and not just by its identifier "virtmic".
    EXPECT_EQ(view.fallbackNotice(), *store->fallbackNotice());
    EXPECT_TRUE(view.fallbackNotice().contains(QStringLiteral("Virtual_Microphone")));
    // The next start ran on the chosen device.
    store->updateFallbackNotice({QStringLiteral("virtmic"), QStringLiteral("Virtual_Microphone"), std::nullopt, false});
    // No requested device and a false flag withdraw the notice, and the view already on screen
    // follows without being rebuilt.
    EXPECT_TRUE(view.fallbackNotice().isEmpty());
}

// The download row: the state's download with "Downloading model…", and
// any other download the controller reports (one the settings run) with its
// model's name; the percentage drops its fraction.
TEST(MenuBarView, ShowsTheDownloadUnderWay) {
    L10n::setLanguage(QStringLiteral("en"));
    // The environment keeps a plain pointer to this object, so it is declared before the model and
    // outlives it.
    EngineDownloadState engines;
    AppViewModel::Environment env = quietEnvironment();
    env.engineDownloads = &engines;
    AppViewModel model(nullptr, env);
    model.setState(AppState::idle);
    MenuBarView view(&model);
    EXPECT_FALSE(view.showsDownload());

    // The text cuts the fraction off while the bar counts thousandths: 0.426 gives "42%" and 426.
    // 0.999 stays at 99%, so 100% is shown for a finished download alone. 0.29 guards against
    // floating point, as 0.29 * 100 falls just short of 29.
    const struct {
        double progress;
        const char* percent;
        int bar;
    } states[] = {{0.426, "42%", 426}, {0.29, "29%", 290}, {0.999, "99%", 999}, {1.0, "100%", 1000}, {0.0, "0%", 0}};
    for (const auto& c : states) {
        SCOPED_TRACE(c.progress);
        model.setState(AppState::downloading(c.progress));
        // Checked for 0.0 as well: a download that has not moved yet still has its row.
        ASSERT_TRUE(view.showsDownload());
        EXPECT_EQ(view.downloadText(), QStringLiteral("Downloading model…"));
        EXPECT_EQ(view.downloadPercent(), QString::fromLatin1(c.percent));
        EXPECT_EQ(view.downloadProgressValue(), c.bar);
    }
    // The row's Cancel stops the download shown: the controller's own here.
    ASSERT_TRUE(waitUntil([&] { return model.downloads().activeDownload().has_value(); }));
    // The button is tested once the controller reports an active download, since that report, and
    // not the state alone, tells the row what to cancel.
    EXPECT_TRUE(view.downloadCancelButton()->isVisibleTo(&view));
    view.downloadCancelButton()->click();
    // Cancelling does not lead back to idle, because the model is still needed. The test sets idle
    // itself to empty the row for the second half.
    EXPECT_EQ(model.state(), AppState::needsModelDownload);
    model.setState(AppState::idle);
    ASSERT_TRUE(waitUntil([&] { return !view.showsDownload(); }));

    // The engine picker downloads the Parakeet model while the state is idle.
    engines.beginDownload(EngineType::fluidAudio);
    engines.setProgress(0.25, EngineType::fluidAudio);
    // Visibility and percentage are awaited together, because the row could appear for the start
    // of the download before the 25% has arrived.
    ASSERT_TRUE(waitUntil([&] { return view.showsDownload() && view.downloadPercent() == QStringLiteral("25%"); }));
    EXPECT_EQ(view.downloadText(), QStringLiteral("Downloading Transcription model…"));
    EXPECT_EQ(view.downloadProgressValue(), 250);
    // The row came from the engine download state alone: the program's own state has not moved.
    EXPECT_EQ(model.state(), AppState::idle);
    engines.setDownloadingEngines({});
    ASSERT_TRUE(waitUntil([&] { return !view.showsDownload(); }));
    L10n::setLanguage(QString());
}

TEST(OnboardingPanel, HostsTheFlowCentredAboveOthersAndRefusesTheWindowManagersClose) {
    L10n::setLanguage(QStringLiteral("en"));
    OnboardingPanel& onboarding = OnboardingPanel::shared();
    int completed = 0;
    // The callback counts completions. Neither the refused close nor the replacement of the panel
    // may count as the user finishing the assistant.
    onboarding.show(nullptr, [&] { ++completed; });
    ASSERT_TRUE(onboarding.isVisible());
    QWidget* panel = onboarding.panel();
    ASSERT_NE(onboarding.flow(), nullptr);
    EXPECT_EQ(onboarding.flow()->objectName(), QStringLiteral("onboardingFlow"));
    EXPECT_EQ(onboarding.flow()->currentStep(), OnboardingV2View::Step::welcome);
    // The constants are lower bounds, not exact sizes, as the pages may need more room, for
    // example with a larger font.
    EXPECT_GE(panel->width(), OnboardingPanel::kWidth);
    EXPECT_GE(panel->height(), OnboardingPanel::kHeight);
    EXPECT_EQ(panel->minimumSize(), panel->maximumSize()) << "not resizable";
    const Qt::WindowFlags flags = panel->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    // A title bar without close, minimise and maximise buttons: the user can move the panel but is
    // offered no way to put it away from the frame.
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    ASSERT_TRUE(waitUntil([&] {
        const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
        // The distance allows two pixels in total, enough for the rounding of a centre when a
        // width or height is odd.
        return (panel->frameGeometry().center() - centre).manhattanLength() <= 2;
    })) << "centred on the screen";
    // The inactive colours are the active ones: the flow keeps its look
    // while another program is in front.
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::WindowText, QPalette::Button, QPalette::Highlight})
        EXPECT_EQ(panel->palette().color(QPalette::Inactive, role), panel->palette().color(QPalette::Active, role));

    // The window manager's close (Alt+F4) is refused.
    EXPECT_FALSE(panel->close());
    // close() returns false when the widget ignores the close event. The panel must then be the
    // same object, still shown, with no completion reported.
    EXPECT_TRUE(onboarding.isVisible());
    EXPECT_EQ(onboarding.panel(), panel);
    EXPECT_EQ(completed, 0);

    // A second show replaces the panel: the first goes at once.
    QPointer<QWidget> first(panel);
    onboarding.show(nullptr, [] {});
    // A QPointer turns null when its object is destroyed, so this waits for the real deletion and
    // not for mere hiding.
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));
    EXPECT_TRUE(onboarding.isVisible());

    // The program's own way to close works, unlike the close request on the window refused above.
    onboarding.close();
    EXPECT_EQ(onboarding.panel(), nullptr) << "without a compositor it goes at once";
    EXPECT_FALSE(onboarding.isVisible());
    onboarding.close();  // nothing shown: nothing happens
}

TEST(OnboardingPanel, ClosesItselfAMomentAfterTheDefaultsDialogAndAfterTheLastPage) {
    L10n::setLanguage(QStringLiteral("en"));
    OnboardingPanel& onboarding = OnboardingPanel::shared();
    // Through the dialog.
    int completed = 0;
    onboarding.show(nullptr, [&] { ++completed; });
    // Held as a QPointer because the panel deletes itself later. A plain pointer could not tell
    // that moment.
    QPointer<QWidget> panel(onboarding.panel());
    onboarding.flow()->findChild<QAbstractButton*>(QStringLiteral("onboardingClose"))->click();
    // The close button does not close the panel. It opens this dialog, and the flow completes when
    // the defaults are accepted.
    QMessageBox* dialog = onboarding.flow()->applyDefaultsDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), panel.data()) << "attached to the panel";
    buttonNamed(dialog, "onboardingDefaultsApply")->click();
    // Completion is reported within the click, before the panel goes, so the program can carry on
    // while the panel is still on screen.
    EXPECT_EQ(completed, 1);
    EXPECT_TRUE(onboarding.isVisible()) << "still there for a moment";
    ASSERT_TRUE(waitUntil([&] { return panel.isNull(); }));
    EXPECT_EQ(onboarding.panel(), nullptr);
    // Checked again after the panel is gone: its closing must not report a second completion.
    EXPECT_EQ(completed, 1);

    // Through the last page, with a completion that leaves the state as it
    // is (the assistant run again): the panel does not stay behind.
    onboarding.setPageFactoryForTesting([](OnboardingV2View::Step step, AppViewModel* model, OnboardingFlowState* state) {
        // Passes straight through to the program's own pages, so this half runs with the real last
        // page and an installed factory.
        return programOnboardingPages()(step, model, state);
    });
    completed = 0;
    onboarding.show(nullptr, [&] { ++completed; });
    panel = onboarding.panel();
    OnboardingV2View* flow = onboarding.flow();
    // Set before walking on, so that the steps do not wait for a demo, a permission or a check by
    // the user. The assertion after the loop catches a flow that stopped on the way.
    flow->state()->setDemoUnavailable(true);
    flow->state()->setCanContinueAccessibility(true);
    flow->state()->setCanContinueVerify(true);
    for (int i = 0; i < 5; ++i) flow->goNext();
    ASSERT_EQ(flow->currentStep(), OnboardingV2View::Step::allSet);
    buttonNamed(panel, "onboardingStart")->click();
    ASSERT_TRUE(waitUntil([&] { return panel.isNull(); }));
    EXPECT_EQ(completed, 1);
    // The factory belongs to the shared panel, so it is taken out again or the next test would get
    // its pages from here.
    onboarding.setPageFactoryForTesting(std::nullopt);
}

TEST(OnboardingPanel, GrowsWhereAPageNeedsMoreWithinTheScreenAndDoesNotShrinkBack) {
    OnboardingPanel& onboarding = OnboardingPanel::shared();
    onboarding.setPageFactoryForTesting([](OnboardingV2View::Step step, AppViewModel* model, OnboardingFlowState* state) -> QWidget* {
        // Just the tryIt step gets the test's own page. The other steps keep the real ones, so the
        // starting size is that of the real welcome page.
        if (step != OnboardingV2View::Step::tryIt) return programOnboardingPages()(step, model, state);
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("growingPage"));
        // The layout installs itself on the page. Labels added to it later raise the page's size
        // hint, which is what the panel has to notice.
        new QVBoxLayout(page);
        return page;
    });
    onboarding.show(nullptr, [] {});
    QWidget* panel = onboarding.panel();
    const QSize first = panel->size();
    OnboardingV2View* flow = onboarding.flow();
    flow->state()->setHasTranscribed(true);
    flow->goNext();
    QWidget* page = flow->currentPage();
    ASSERT_EQ(page->objectName(), QStringLiteral("growingPage"));
    // An empty page asks for less than the panel has, and arriving at it must not change the size.
    EXPECT_EQ(panel->size(), first);
    // The page's content grows after it came on screen (a transcript, a
    // banner): the panel follows, up to the screen's height.
    const QRect area = panel->screen()->availableGeometry();
    for (int i = 0; i < 25; ++i) page->layout()->addWidget(new QLabel(QStringLiteral("A line of the page")));
    // Adding labels changes the layout when the event loop runs, so the growth is awaited and not
    // expected right after the loop.
    ASSERT_TRUE(waitUntil([&] { return panel->height() > first.height(); }));
    const QWidget* pageArea = flow->findChild<QWidget*>(QStringLiteral("onboardingPageArea"));
    // Either condition is enough. On a small screen the panel may stop within two pixels of the
    // available height, and the rest of the page is then scrolled.
    EXPECT_TRUE(pageArea->height() >= page->sizeHint().height() || panel->frameGeometry().height() >= area.height() - 2)
        << "the whole page shows, unless the screen is too small for it";
    // With the 25 above this makes 225 lines, meant to exceed the screen, so that the upper limit
    // takes effect.
    for (int i = 0; i < 200; ++i) page->layout()->addWidget(new QLabel(QStringLiteral("A line of the page")));
    // height() leaves out the window frame. The 60 pixels of slack make room for a title bar,
    // while the next check holds the whole frame to the screen.
    ASSERT_TRUE(waitUntil([&] { return panel->height() >= area.height() - 60; }));
    EXPECT_LE(panel->frameGeometry().height(), area.height()) << "the page scrolls instead";
    const QSize grown = panel->size();
    flow->goBack();
    EXPECT_EQ(panel->size(), grown) << "it does not shrink while open";
    onboarding.close();
    onboarding.setPageFactoryForTesting(std::nullopt);
}

TEST(OnboardingPanel, FadesInAndOutWhereACompositorShowsIt) {
    OnboardingPanel& onboarding = OnboardingPanel::shared();
    // Forces the fading path whatever display the test runs on. Without a compositor the panel
    // appears and goes at once, and there would be no fade to check.
    onboarding.setCompositingForTesting(true);
    onboarding.show(nullptr, [] {});
    QPointer<QWidget> panel(onboarding.panel());
    EXPECT_LT(panel->windowOpacity(), 1.0) << "starts transparent";
    ASSERT_TRUE(waitUntil([&] { return panel->windowOpacity() == 1.0; }));

    onboarding.close();
    // During the fade the two accessors differ: isVisible() already says no, while panel() still
    // gives the old widget.
    EXPECT_FALSE(onboarding.isVisible()) << "closing";
    EXPECT_EQ(onboarding.panel(), panel.data()) << "there while it fades";
    onboarding.close();  // closing already: nothing more
    ASSERT_TRUE(waitUntil([&] { return panel.isNull(); }));
    EXPECT_EQ(onboarding.panel(), nullptr);

    // A new panel shown while the last one fades out is not closed by the
    // end of that fade.
    onboarding.show(nullptr, [] {});
    QPointer<QWidget> fading(onboarding.panel());
    onboarding.close();
    // Shown before the old fade has ended, so two panels exist for a moment. The end of the first
    // fade must act on its own panel and not on whichever is current.
    onboarding.show(nullptr, [] {});
    QPointer<QWidget> fresh(onboarding.panel());
    ASSERT_TRUE(waitUntil([&] { return fading.isNull(); }));
    // Waits beyond the deletion of the old panel, so that a late callback has the chance to hit
    // the new one before it is checked.
    spinEventLoop(300);
    EXPECT_FALSE(fresh.isNull());
    EXPECT_TRUE(onboarding.isVisible());
    // Fading is switched off so this last close is immediate. The override itself is removed at
    // the end, which hands the decision back to the panel.
    onboarding.setCompositingForTesting(false);
    onboarding.close();
    EXPECT_TRUE(waitUntil([&] { return fresh.isNull(); }));
    onboarding.setCompositingForTesting(std::nullopt);
}

TEST(OnboardingPanel, StepsAsideAndComesBackOnceByItsFallback) {
    OnboardingPanel& onboarding = OnboardingPanel::shared();
    onboarding.lowerTemporarily();  // nothing shown: nothing happens
    EXPECT_FALSE(onboarding.isLevelRestorePending());
    // A short delay of 200 ms keeps the test quick. The real constant is put back at the end,
    // since the panel is shared.
    onboarding.setLevelRestoreFallbackForTesting(200);
    onboarding.show(nullptr, [] {});
    ASSERT_TRUE(onboarding.isFloating());

    onboarding.lowerTemporarily();
    // The second call while a return is pending must neither add a timer nor forget that the panel
    // was floating.
    onboarding.lowerTemporarily();
    EXPECT_FALSE(onboarding.isFloating());
    EXPECT_TRUE(onboarding.panel()->isVisible()) << "behind the others, still there";
    EXPECT_TRUE(onboarding.isLevelRestorePending());
    // Counts timers among the object's children, so the return timer has to be a child of it.
    // Another QTimer added there, for whatever purpose, would break this count.
    EXPECT_EQ(onboarding.findChildren<QTimer*>().size(), 1) << "one return pending";
    ASSERT_TRUE(waitUntil([&] { return onboarding.isFloating(); }));
    EXPECT_FALSE(onboarding.isLevelRestorePending());

    // Closed while a return is pending: it does not come back.
    onboarding.lowerTemporarily();
    onboarding.close();
    EXPECT_FALSE(onboarding.isLevelRestorePending());
    // 300 ms is longer than the 200 ms delay, so a return timer that survived the closing would
    // have fired by now.
    spinEventLoop(300);
    EXPECT_EQ(onboarding.panel(), nullptr);
    onboarding.setLevelRestoreFallbackForTesting(OnboardingPanel::kLevelRestoreFallbackMs);
}

TEST(PreviewWindowController, ShowReusesThePanelAndHideForgetsIt) {
    PreviewWindowController& preview = PreviewWindowController::shared();
    preview.hide();  // nothing shown: nothing happens
    AppViewModel model(nullptr, quietEnvironment());
    preview.show(&model);
    ASSERT_TRUE(preview.isShown());
    QWidget* panel = preview.panel();
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(preview.view()->viewModel(), &model);
    preview.show(&model);
    // Showing twice with the same model keeps the window, so a second request does not throw away
    // what the user sees.
    EXPECT_EQ(preview.panel(), panel);

    // Hidden with its fade (at once where nothing composites), then gone.
    preview.hide();
    ASSERT_TRUE(waitUntil([&] { return preview.panel() == nullptr; }));
    EXPECT_FALSE(preview.isShown());
    // Hiding also forgets which program was in front, so a later preview cannot return to one
    // remembered from this time.
    EXPECT_FALSE(preview.previousActiveApp().has_value());

    // The view's Cancel closes the panel; the next show builds a new one.
    preview.show(&model);
    QWidget* second = preview.panel();
    buttonNamed(second, "previewCancel")->click();
    // The view closes itself here without a call to hide(), and the controller has to notice, or
    // the next show() would reuse a window that is gone.
    ASSERT_TRUE(waitUntil([&] { return !preview.isShown(); }));
    preview.show(&model);
    EXPECT_TRUE(preview.isShown());
    EXPECT_NE(preview.panel(), nullptr);
    preview.hide();
}

TEST(ModelDownloadView, ModesFollowTheControllersStateAndError) {
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::needsModelDownload);
    int dismissed = 0;
    ModelDownloadView view(&model, [&] { ++dismissed; });
    // The mode follows from the controller's state and its error together: here a missing model
    // and no error.
    EXPECT_EQ(view.mode(), ModelDownloadView::Mode::required);
    EXPECT_EQ(view.titleText(), L10n::string(QStringLiteral("download.required.title")));
    EXPECT_TRUE(view.showsInformation());
    EXPECT_TRUE(view.showsStorageRows());
    EXPECT_EQ(view.primaryButton()->text(), L10n::string(QStringLiteral("download.button")));

    // The download runs: progress shows, the storage rows and buttons go.
    model.setState(AppState::downloading(0.426));
    EXPECT_EQ(view.mode(), ModelDownloadView::Mode::inProgress);
    // Same rule as in the menu bar: 0.426 is cut to 42 for the text and kept as 426 thousandths
    // for the bar.
    EXPECT_EQ(view.percentLabel(), QStringLiteral("42%"));
    EXPECT_EQ(view.progressValue(), 426);
    EXPECT_FALSE(view.showsStorageRows());
    EXPECT_TRUE(view.showsInformation());
    // Other states than idle leave the window open.
    model.setState(AppState::recording);
    // Neither state means that the model has arrived, so the callback count has to stay at 0.
    model.setState(AppState::needsPermissions);
    EXPECT_EQ(dismissed, 0);
    // "Later" closes the window; the program goes on in the tray.
    view.laterButton()->click();
    EXPECT_EQ(dismissed, 1);
    model.setState(AppState::idle);
    // Reaching idle calls the callback a second time, after the one from "Later". The view itself
    // does not keep count; whoever owns the window must cope with both calls.
    EXPECT_EQ(dismissed, 2);
}

// The symbol and the information rows, each with its symbol (drawn, not a
// placeholder); the symbol pulses only while the download runs.
TEST(ModelDownloadView, SymbolsFollowTheMode) {
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::needsModelDownload);
    ModelDownloadView view(&model, [] {});
    // The symbols of the information rows in display order. The order matters below, where the
    // first three are expected to stay during a download.
    const QStringList all = {QStringLiteral("waveform"), QStringLiteral("internaldrive"), QStringLiteral("lock.shield"),
                             QStringLiteral("folder"), QStringLiteral("wifi")};
    // Joins the two symbols of the large icon to the list, so a name missing from the drawing code
    // is found even for a mode this test does not enter.
    for (const QString& symbol : all + QStringList{QStringLiteral("arrow.down.circle"), QStringLiteral("exclamationmark.triangle")})
        EXPECT_TRUE(settings_ui::hasSymbol(symbol)) << symbol.toStdString();
    EXPECT_EQ(view.iconSymbol(), QStringLiteral("arrow.down.circle"));
    EXPECT_FALSE(view.iconPulses());
    EXPECT_EQ(view.informationSymbols(), all);
    const auto* icon = view.findChild<QLabel*>(QStringLiteral("modelDownloadIcon"));
    ASSERT_TRUE(icon);
    // Measured in logical pixels: on a screen scaled by 2 the pixmap may hold 120 by 120 real ones
    // and still pass.
    EXPECT_EQ(icon->pixmap().deviceIndependentSize().toSize(), QSize(60, 60));

    model.setState(AppState::downloading(0.3));
    EXPECT_TRUE(view.iconPulses());
    EXPECT_EQ(view.iconSymbol(), QStringLiteral("arrow.down.circle"));
    // The folder and wifi rows go while the download runs, and the list is whole again once the
    // state returns.
    EXPECT_EQ(view.informationSymbols(), all.mid(0, 3));
    model.setState(AppState::needsModelDownload);
    EXPECT_FALSE(view.iconPulses());
    EXPECT_EQ(view.informationSymbols(), all);
}

// Return presses the focused button (the focused "Later" closes the
// window), else the primary button; Escape is "Later"; while the download
// runs Return starts nothing.
TEST(ModelDownloadView, ReturnPressesTheFocusedButtonElseDownloadsAndEscapeIsLater) {
    // A hub nobody listens on: the download starts and fails.
    QTcpServer probe;
    // Port 0 lets the system pick a free port. The number is written into the hub address, so no
    // fixed port has to be free.
    ASSERT_TRUE(probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    UserDefaults::standard().setString(QStringLiteral("modelHubBaseURL"),
                                       QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()));
    // Closed before the download starts, so that connecting to the port is refused and the failure
    // comes from a real request.
    probe.close();
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::needsModelDownload);
    int dismissed = 0;
    ModelDownloadView view(&model, [&] { ++dismissed; });
    QList<AppState> states;
    QObject::connect(&model, &AppViewModel::stateChanged, [&](const AppState& s) { states << s; });

    // Return on "Later" must stay with that button. Were it passed on to the window as well, the
    // window would start the download it is being asked to postpone.
    QTest::keyClick(view.laterButton(), Qt::Key_Return);
    EXPECT_EQ(dismissed, 1) << "Return on the focused Later did not close the window";
    EXPECT_TRUE(states.isEmpty()) << "Return on the focused Later started the download";
    // Sent to the view itself, not to a button, which is the case where the primary button is the
    // one to act.
    QTest::keyClick(&view, Qt::Key_Return);
    ASSERT_FALSE(states.isEmpty()) << "Return started no download";
    EXPECT_EQ(states.first().kind(), AppState::Kind::downloadingModel);
    // While it runs: no second download.
    const int published = states.size();
    QTest::keyClick(&view, Qt::Key_Enter);
    // A start publishes downloading(0.0). Looking just at the states recorded after the count was
    // taken shows whether a second start was made.
    EXPECT_EQ(states.mid(published).count(AppState::downloading(0.0)), 0);
    // The longer limit of 20 seconds leaves time for whatever the download does before it reports
    // a failure.
    ASSERT_TRUE(waitUntil([&] { return model.downloads().downloadError().has_value(); }, 20000));
    // After the failure Return retries.
    states.clear();
    QTest::keyClick(view.primaryButton(), Qt::Key_Return);
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.first().kind(), AppState::Kind::downloadingModel);
    ASSERT_TRUE(waitUntil([&] { return model.downloads().downloadError().has_value(); }, 20000));

    QTest::keyClick(view.primaryButton(), Qt::Key_Escape);
    // One call from Return on "Later" and one from Escape. The Escape went to the primary button,
    // so that button must let the key through.
    EXPECT_EQ(dismissed, 2);
}

// Where the screen is shorter than the window's content (a large font),
// the window shrinks to the screen, its content scrolls, and the button the
// focus is on shows.
TEST(ModelDownloadView, ATallerContentThanTheScreenScrollsInsideTheScreenAndShowsTheFocusedButton) {
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::needsModelDownload);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Makes the window take the size its content asks for, so the view itself has to limit that
    // size to the screen.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* view = new ModelDownloadView(&model, [] {});
    QFont font = view->font();
    // Three times the normal size pushes the content beyond the screen height without needing a
    // special small screen.
    font.setPointSizeF(font.pointSizeF() * 3);
    view->setFont(font);
    layout->addWidget(view);
    window.show();
    // Positions and screen are read below, and they are reliable once the window system has really
    // shown the window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QRect screen = window.screen()->availableGeometry();
    // Compares in global coordinates and asks for the whole button, so one that is half cut off at
    // the window's edge does not pass.
    const auto shows = [&](QWidget* button) {
        return window.geometry().contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size()));
    };
    // Both modes are tried because they show different buttons, and the switch also changes the
    // content's height while the window is open.
    for (const AppState& state : {AppState(AppState::needsModelDownload), AppState::downloading(0.42)}) {
        model.setState(state);
        ASSERT_TRUE(waitUntil([&] { return view->scrolls(); })) << "the content does not scroll";
        EXPECT_TRUE(screen.contains(window.frameGeometry())) << state.localizedTitle().toStdString();
        for (QPushButton* button : {view->laterButton(), view->primaryButton(), view->cancelButton()}) {
            // A button hidden in the current mode cannot take the focus, so waiting for it to
            // scroll into sight would fail for no reason.
            if (!button->isVisibleTo(view)) continue;
            button->setFocus(Qt::TabFocusReason);
            EXPECT_TRUE(waitUntil([&] { return shows(button); })) << button->text().toStdString() << " out of sight";
        }
    }
}

// The primary button is filled with the accent colour, its text white.
TEST(ModelDownloadView, ThePrimaryButtonIsAccentFilled) {
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::needsModelDownload);
    ModelDownloadView view(&model, [] {});
    view.resize(view.sizeHint());
    // grab() renders the button into a pixmap by itself, so the view need not be on screen.
    const QImage image = view.primaryButton()->grab().toImage();
    const QColor accent = view.palette().color(QPalette::Highlight);
    // Sampled a tenth in from the left at half height: inside the border but left of the centred
    // text, so the fill is what gets read.
    const QColor fill = image.pixelColor(image.width() / 10, image.height() / 2);
    // The sum of the three channel differences may reach 30. A fill off by 5 in each channel gives
    // 15 and passes; a neutral grey is far off a strong accent.
    EXPECT_LE(std::abs(fill.red() - accent.red()) + std::abs(fill.green() - accent.green()) +
                  std::abs(fill.blue() - accent.blue()),
              30)
        << fill.name().toStdString() << " for " << accent.name().toStdString();
    int white = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) white += image.pixelColor(x, y).lightness() > 240 ? 1 : 0;
    // Smoothed letters have few fully white pixels, so lightness above 240 out of 255 counts as
    // white, and more than ten such pixels are taken as text.
    EXPECT_GT(white, 10) << "no white text";
}

TEST(ModelDownloadView, PercentAndRecoveryHints) {
    EXPECT_EQ(ModelDownloadView::percentText(0.999), QStringLiteral("99%"));
    // 0.29 * 100 is 28.999...: every view shows 29, as the engine cards do.
    EXPECT_EQ(ModelDownloadView::percentText(0.29), QStringLiteral("29%"));
    // Compared with the engine cards' own function and not with a fixed text, so the two cannot
    // drift apart. 0.57 is another value whose product with 100 falls just below the whole number.
    EXPECT_EQ(ModelDownloadView::percentText(0.57), EngineModelService::percentText(0.57));
    EXPECT_EQ(ModelDownloadView::percentText(1.0), QStringLiteral("100%"));
    EXPECT_EQ(ModelDownloadView::percentText(0.0), QStringLiteral("0%"));
    // A missing recovery and "noAction" are different things: the first still advises a retry, the
    // second shows no hint at all.
    const std::vector<std::pair<std::optional<QString>, std::optional<QString>>> hints = {
        {QStringLiteral("freeDiskSpace"), QStringLiteral("download.error.disk_space_hint")},
        {QStringLiteral("checkNetwork"), QStringLiteral("download.error.network_hint")},
        {QStringLiteral("clearCache"), QStringLiteral("download.error.clear_cache_hint")},
        {QStringLiteral("retry"), QStringLiteral("download.error.retry_hint")},
        {std::nullopt, QStringLiteral("download.error.retry_hint")},
        {QStringLiteral("noAction"), std::nullopt},
    };
    for (const auto& [recovery, key] : hints)
        EXPECT_EQ(ModelDownloadView::recoveryHintKey(recovery), key) << qPrintable(recovery.value_or("none"));
}

// A failure brings the state back to needsModelDownload, the same state as before the first try.
// What sets the error mode apart is the message the controller keeps.
TEST(ModelDownloadView, AFailedDownloadShowsItsErrorAndRetry) {
    // A hub that answers nothing: the Parakeet download fails at its listing.
    UserDefaults::standard().setString(QStringLiteral("modelHubBaseURL"), QStringLiteral("http://127.0.0.1:9"));
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::needsModelDownload);
    ModelDownloadView view(&model, [] {});
    view.primaryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return model.downloads().downloadError().has_value(); }, 20000));
    EXPECT_EQ(model.state(), AppState::needsModelDownload);
    EXPECT_EQ(model.error(), TalvoError(TalvoError::modelDownloadFailed));
    // Checked as fatal because the hint key is looked up from this value and dereferenced further
    // down.
    ASSERT_TRUE(model.downloads().downloadErrorRecovery().has_value());
    EXPECT_EQ(view.mode(), ModelDownloadView::Mode::error);
    // The title names the model that failed.
    EXPECT_EQ(view.titleText(), L10n::string(QStringLiteral("download.error.title_named %@"), {model.requiredModel().name}));
    // The view repeats the controller's message unchanged, so the wording rules checked next apply
    // to the controller's text.
    EXPECT_EQ(view.detailText(), *model.downloads().downloadError());
    // In words, with the way out; the address and the network's own text
    // are the log's.
    EXPECT_EQ(view.detailText(), L10n::string(QStringLiteral("download.error.failed %@"),
                                              {L10n::string(QStringLiteral("download.failure.no_connection"))}));
    EXPECT_FALSE(view.detailText().contains(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(model.downloads().downloadErrorRecovery(), QStringLiteral("checkNetwork"));
    EXPECT_EQ(view.iconSymbol(), QStringLiteral("exclamationmark.triangle"));
    EXPECT_FALSE(view.iconPulses());
    EXPECT_TRUE(view.informationSymbols().isEmpty());
    EXPECT_EQ(view.hintText(), L10n::string(*ModelDownloadView::recoveryHintKey(model.downloads().downloadErrorRecovery())));
    EXPECT_FALSE(view.showsInformation());
    EXPECT_EQ(view.primaryButton()->text(), L10n::string(QStringLiteral("common.retry")));
    // A retry clears the old message at once.
    view.primaryButton()->click();
    // Checked without a wait: clearing the message is part of the click, so the old failure does
    // not stand beside the new progress.
    EXPECT_FALSE(model.downloads().downloadError().has_value());
    EXPECT_EQ(view.mode(), ModelDownloadView::Mode::inProgress);
    // Cancelling puts the controller back at once.
    model.downloads().cancelDownload();
    EXPECT_EQ(model.state(), AppState::needsModelDownload);
}

// After a failed download another engine is chosen: the window follows the
// choice, offering the new model, not the old failure.
TEST(ModelDownloadView, AnotherChoiceAfterAFailureOffersTheNewModel) {
    UserDefaults::standard().setString(QStringLiteral("modelHubBaseURL"), QStringLiteral("http://127.0.0.1:9"));
    // The choice lives in a shared manager that other tests change too, so the starting engine is
    // set here explicitly.
    EngineSettingsManager::shared().setSelectedEngine(EngineType::fluidAudio);
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::needsModelDownload);
    ModelDownloadView view(&model, [] {});
    view.primaryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return model.downloads().downloadError().has_value(); }, 20000));
    ASSERT_EQ(view.mode(), ModelDownloadView::Mode::error);
    // The variant is chosen while the other engine is still selected. The engine change that
    // follows makes it the required model, which gives "Whisper Medium" below.
    EngineSettingsManager::shared().setSelectedWhisperModel(WhisperModelVariant::medium);
    EngineSettingsManager::shared().setSelectedEngine(EngineType::whisperKit);
    EXPECT_EQ(view.mode(), ModelDownloadView::Mode::required);
    EXPECT_EQ(view.titleText(), L10n::string(QStringLiteral("download.required.title")));
    EXPECT_EQ(view.modelText(), QStringLiteral("Whisper Medium"));
    EXPECT_EQ(view.primaryButton()->text(), L10n::string(QStringLiteral("download.button")));
    EXPECT_EQ(view.iconSymbol(), QStringLiteral("arrow.down.circle"));
    // Back to the model that failed: its failure is the news again.
    EngineSettingsManager::shared().setSelectedEngine(EngineType::fluidAudio);
    // The failure was hidden, not deleted: the controller keeps it for the model it belongs to,
    // and the view shows it when that model is the choice again.
    EXPECT_EQ(view.mode(), ModelDownloadView::Mode::error);
}

// A cancel the user chose is no failure: no red triangle, no "Try again",
// a plain note, and the download offered again.
TEST(ModelDownloadView, ACancelSaysSoPlainlyAndOffersTheDownloadAgain) {
    // A hub that takes the connection and never answers: the download waits.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    UserDefaults::standard().setString(QStringLiteral("modelHubBaseURL"),
                                       QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    EngineSettingsManager::shared().setSelectedEngine(EngineType::fluidAudio);
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::needsModelDownload);
    ModelDownloadView view(&model, [] {});
    view.primaryButton()->click();
    ASSERT_EQ(view.mode(), ModelDownloadView::Mode::inProgress);
    // A pending connection proves that the transfer is under way before it is cancelled. The test
    // does not answer it, so the download cannot finish or fail by itself.
    ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections() || !silent.isListening(); }, 10000));
    view.cancelButton()->click();
    EXPECT_EQ(model.state(), AppState::needsModelDownload);
    // The transfer ends with its cancellation a moment later: still no failure.
    spinEventLoop(500);
    // The aborted transfer reports its own end after the controller has reset. That late result
    // must not be taken for a failed download.
    EXPECT_EQ(model.downloads().downloadError(), std::nullopt);
    EXPECT_NE(model.error(), TalvoError(TalvoError::modelDownloadFailed));
    EXPECT_TRUE(model.downloads().downloadCancelled());
    EXPECT_EQ(view.mode(), ModelDownloadView::Mode::required);
    EXPECT_EQ(view.iconSymbol(), QStringLiteral("arrow.down.circle"));
    EXPECT_EQ(view.titleText(), L10n::string(QStringLiteral("download.required.title")));
    // The place of the recovery hint carries the note, while the mode stays the ordinary one that
    // offers the download.
    EXPECT_EQ(view.hintText(), L10n::string(QStringLiteral("download.cancelled.note")));
    EXPECT_EQ(view.primaryButton()->text(), L10n::string(QStringLiteral("download.button")));
    // Downloading again clears the note.
    view.primaryButton()->click();
    EXPECT_FALSE(model.downloads().downloadCancelled());
    // The new download would go on waiting for the silent server, so it is stopped before the
    // server and the model are destroyed.
    model.downloads().cancelDownload();
}
