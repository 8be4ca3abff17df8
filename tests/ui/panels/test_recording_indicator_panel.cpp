// The floating recording-indicator panel over a real controller (its
// recorder, paster and desktop are the controller tests' doubles): what it
// hosts through a dictation's states, its fades and their overlaps, its
// placement, the permissions card with its timer and re-checks, and the
// content views' count, hover buttons and level.
//
// Offscreen, on a manual animation clock, with fades as a compositing
// desktop shows them.

#include "controller/dictation_fakes.h"
#include "controller/recording_level_monitor.h"
#include "core/l10n.h"
#include "models/model_hub_downloader.h"
#include "profiles/app_rules_engine.h"
#include "profiles/dictation_selection.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_view.h"
#include "ui/panels/dictation_notice_card.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/indicator_panel_content.h"
#include "ui/panels/integrated_indicator_bar.h"
#include "ui/panels/permissions_needed_indicator.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace dictationtest;
using Permission = PermissionsNeededIndicator::Permission;
using Content = RecordingIndicatorPanel::Content;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// Routes the controller's calls to the panel under test.
class PanelPresenterForTest final : public DictationPresenter {
public:
    explicit PanelPresenterForTest(RecordingIndicatorPanel& panel) : panel_(panel) {}
    void showRecordingIndicator(AppViewModel* viewModel) override { panel_.show(viewModel); }
    void hideRecordingIndicator() override { panel_.hide(); }
    void showPermissionsNeeded(AppViewModel* viewModel) override { panel_.showPermissionsNeeded(viewModel); }
    void showDictationNotice(AppViewModel* viewModel) override { panel_.showNotice(viewModel); }

private:
    RecordingIndicatorPanel& panel_;
};

// Puts one panel between a real controller and a clock that moves when a test says so. A test
// calls the controller or sets its state, the controller reaches the panel through the presenter,
// and the test then looks at the panel's window and hosted view. Two kinds of time are at work:
// settle() spins the real event loop, while advance() first moves the panel's clock, on which
// fades and card timers run. A check made after settle() alone sees a fade where it stood.
class IndicatorPanelTest : public ::testing::Test {
protected:
    // Settings are written after the reset, which would otherwise wipe them, and the controller is
    // built last, when the doubles and the environment it receives are ready. The style is left to
    // each test, through style().
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        // A process-wide override that lasts beyond the fixture object, which is why TearDown
        // gives it back with nullopt.
        FloatingPanelWindow::setCompositingForTests(true);
        ASSERT_TRUE(folder.isValid());
        // With profiles on, a recording start loads the local model its
        // correction will use: from this hub on 127.0.0.1, never the network.
        ASSERT_TRUE(hub.listening());
        defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
        recorder->folder = folder.path();
        desktop->frontmost = FakeDesktop::app(QStringLiteral("editor"), 100);
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        AppViewModel::Environment env;
        // These lambdas read the fixture's flags at each call. A test can therefore flip
        // microphone, accessibility or modelPresent long after the controller was built, and the
        // next permission or model check sees the new value.
        env.microphoneAuthorized = [this] { return microphone; };
        env.accessibilityTrusted = [this] { return accessibility; };
        env.selectedModelPresent = [this]() -> QCoro::Task<bool> { co_return modelPresent; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = recorder;
        env.injector = injector;
        env.desktop = desktop;
        // From here on the hooks answer nothing or do nothing, so a case neither reads another
        // program's text field nor pauses media playing on the machine.
        env.readCaretContext = []() -> QCoro::Task<std::optional<CaretContext>> { co_return std::nullopt; };
        env.pauseMedia = [](quint64) {};
        env.resumeMedia = [](quint64) {};
        env.createEngine = [this](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            // A type set in the script wins over the one the controller asks for. With
            // script->type at fluidAudio the engine is a fluidAudio one whatever was requested;
            // with no type set, the request stands.
            return std::make_shared<FakeEngine>(script, script->type.value_or(type));
        };
        env.playSound = [](const QString&) {};
        vm = std::make_unique<AppViewModel>(nullptr, env);
        // Set before the first state change, so that whatever a state change asks to be shown
        // already has a panel to go to.
        vm->setPresenter(&presenter);
        vm->setState(AppState::idle);
    }
    void TearDown() override {
        // The controller goes first: it holds a pointer to the presenter and lambdas that capture
        // the fixture, and nothing should call into the panel while it is being taken down.
        vm.reset();
        // Panels let go during the case are deleted while their clock lives.
        panel.dismissNotice();
        panel.hide();
        // deleteLater() only posts an event, and no event loop runs between here and the end of
        // the fixture. The null receiver delivers the pending deletions of all objects at once.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        FloatingPanelWindow::setCompositingForTests(std::nullopt);
        // Undoes the test that switches profiles on. Done here because TearDown also runs after an
        // ASSERT has ended a test early.
        AppRulesEngine::shared().setEnabled(false);
    }

    // Changes the shared selection, so it works both before a recording and during one: a panel
    // already on screen follows it after settle(), as the elapsed count test relies on.
    void style(RecordingIndicatorStyle s) {
        RecordingIndicatorStyleManager::shared().setSelectedStyleRawValue(rawValue(s));
    }
    // Runs the start to its end and lets the queued state change reach the panel. The clock is not
    // moved, so on return the fade-in is still at its first frame and the elapsed count at zero;
    // tests that need a fully shown panel advance by 0.25 or more afterwards.
    void record() {
        QCoro::waitFor(vm->startRecording({}));
        ASSERT_EQ(vm->state(), AppState::recording);
        settle();
    }
    // Lets queued state deliveries and fade ends run.
    void settle() { spinEventLoop(5); }
    // Moves the clock on and lets what fell due finish.
    void advance(double seconds) {
        clock.advance(seconds);
        settle();
    }

    // Order matters in these three: members are destroyed in reverse, so the presenter goes before
    // the panel it refers to, and the panel before the clock that drives its timers and fades.
    ManualAnimationClock clock;
    RecordingIndicatorPanel panel{clock};
    PanelPresenterForTest presenter{panel};
    hubtest::HubServer hub;
    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::unique_ptr<AppViewModel> vm;
    bool microphone = true;
    bool accessibility = true;
    bool modelPresent = true;
};

}  // namespace

// ---- Following the dictation ---------------------------------------------------------

TEST_F(IndicatorPanelTest, ACassetteDictationSwapsToItsTwinInPlaceAndFadesOutAtTheEnd) {
    // The cassette style has a separate view for processing. The window must survive the change of
    // view: same object, same position, no new fade. Only the end of the dictation may fade it
    // out.
    style(RecordingIndicatorStyle::cassette);
    record();
    FloatingPanelWindow* window = panel.panel();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(panel.content(), Content::indicator);
    EXPECT_TRUE(window->isVisible());
    EXPECT_NEAR(window->alpha(), 0.0, 1e-9);  // fading in
    advance(0.25);
    EXPECT_NEAR(window->alpha(), 1.0, 1e-9);
    ASSERT_NE(qobject_cast<RecordingIndicatorWrapperView*>(panel.hostedView()), nullptr);
    // Kept to show that swapping the hosted view does not place the window afresh.
    const QPoint where = window->pos();

    vm->setState(AppState::transcribing);
    settle();
    auto* processing = qobject_cast<ProcessingIndicatorWrapperView*>(panel.hostedView());
    ASSERT_NE(processing, nullptr);
    EXPECT_EQ(processing->style(), RecordingIndicatorStyle::cassette);
    EXPECT_EQ(panel.panel(), window);
    EXPECT_EQ(window->pos(), where);
    EXPECT_FALSE(window->isFading());
    EXPECT_NEAR(window->alpha(), 1.0, 1e-9);
    EXPECT_EQ(panel.content(), Content::indicator);

    // Previewing ends the indicator's part in the dictation, so the panel starts to hide without a
    // call from the test.
    vm->setState(AppState::previewing);
    settle();
    EXPECT_TRUE(panel.isHiding());
    // The two steps bracket the fade-out: after 0.1 s the window is strictly between clear and
    // opaque, and after 0.1 + 0.15 = 0.25 s the fade is over and the panel has let go of its
    // window.
    advance(0.1);
    EXPECT_GT(window->alpha(), 0.0);
    EXPECT_LT(window->alpha(), 1.0);
    advance(0.15);
    EXPECT_EQ(panel.panel(), nullptr);
    EXPECT_EQ(panel.content(), std::nullopt);
    EXPECT_FALSE(panel.isHiding());
    // Nothing is left running once the panel is gone.
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

// In these styles one view serves both phases, so the hosted widget must be the same pointer
// before and after, with only the bar's inputs changing. Each round ends by cancelling and
// advancing 0.3 s, past the 0.25 s fade, so the next one starts without a panel.
TEST_F(IndicatorPanelTest, TheBarStylesKeepTheirBarWhileTheDictationIsTranscribed) {
    for (RecordingIndicatorStyle s : {RecordingIndicatorStyle::glowPill, RecordingIndicatorStyle::pulseBadge}) {
        style(s);
        record();
        QWidget* hosted = panel.hostedView();
        ASSERT_NE(qobject_cast<RecordingIndicatorWrapperView*>(hosted), nullptr);
        IntegratedIndicatorBar* bar = qobject_cast<RecordingIndicatorWrapperView*>(hosted)->bar();
        ASSERT_NE(bar, nullptr);
        vm->setState(AppState::transcribing);
        settle();
        EXPECT_EQ(panel.hostedView(), hosted);
        EXPECT_FALSE(bar->inputs().recording);
        vm->cancelProcessing();
        advance(0.3);
        EXPECT_EQ(panel.panel(), nullptr);
    }
    // A stored style that names none shows the bar too.
    RecordingIndicatorStyleManager::shared().setSelectedStyleRawValue(QStringLiteral("Cassette"));
    record();
    vm->setState(AppState::transcribing);
    settle();
    // The capital C makes the stored value no style's name, since matching is case-sensitive. Had
    // it been taken for cassette, the change to transcribing would have put the processing view
    // here and this cast would give null.
    EXPECT_NE(qobject_cast<RecordingIndicatorWrapperView*>(panel.hostedView()), nullptr);
}

TEST_F(IndicatorPanelTest, TheProcessingTwinAndTheBarShowHowFarTheTranscriptionHasCome) {
    // The expected texts below are English literals, so the language must not depend on the
    // machine.
    L10n::setLanguage(QStringLiteral("en"));
    const QString plain = QString::fromUtf8("Transcribing…");
    const QString forty = QString::fromUtf8("Transcribing… 40%");
    const QString correcting = ProcessingStep(ProcessingStep::correcting).localizedTitle();
    // One style of each kind: brutalist swaps to a separate processing view, pulseBadge keeps its
    // bar. Both have to give the same text for the same step and progress.
    for (RecordingIndicatorStyle s : {RecordingIndicatorStyle::brutalist, RecordingIndicatorStyle::pulseBadge}) {
        SCOPED_TRACE(rawValue(s).toStdString());
        style(s);
        record();
        vm->setState(AppState::transcribing);
        vm->setProcessingStep(ProcessingStep::transcribing);
        settle();
        // What the hosted view shows as the step's title.
        const auto shown = [this]() -> QString {
            QWidget* hosted = panel.hostedView();
            if (auto* twin = qobject_cast<ProcessingIndicatorWrapperView*>(hosted)) return twin->indicator()->stepText();
            if (auto* wrapper = qobject_cast<RecordingIndicatorWrapperView*>(hosted))
                return IntegratedIndicatorBar::Model::processingLabel(wrapper->bar()->inputs());
            return QStringLiteral("<nothing hosted>");
        };
        EXPECT_EQ(shown(), plain);
        // 0.404 is 40.4 percent and shows as 40%, without decimals. There is no settle() before
        // the check, so the text has to follow the progress at once.
        vm->setTranscriptionProgress(0.404);
        EXPECT_EQ(shown(), forty);
        // Only the transcribing step carries a percentage; the correcting step shows its bare
        // title although a progress of 0.404 was set just before.
        vm->setProcessingStep(ProcessingStep::correcting);
        EXPECT_EQ(shown(), correcting);
        vm->cancelProcessing();
        advance(0.3);
        EXPECT_EQ(panel.panel(), nullptr);
    }
}

// Calling show() for a recording already on screen must keep both the window and its view, or the
// elapsed count and a running fade would start over.
TEST_F(IndicatorPanelTest, ShowingAgainWhileRecordingOnlyBringsThePanelForward) {
    style(RecordingIndicatorStyle::brutalist);
    record();
    FloatingPanelWindow* window = panel.panel();
    QWidget* hosted = panel.hostedView();
    panel.show(vm.get());
    panel.show(vm.get());
    settle();
    EXPECT_EQ(panel.panel(), window);
    EXPECT_EQ(panel.hostedView(), hosted);
    // One subscription: the switch to processing happens once.
    vm->setState(AppState::transcribing);
    settle();
    QWidget* processing = panel.hostedView();
    ASSERT_NE(qobject_cast<ProcessingIndicatorWrapperView*>(processing), nullptr);
    // Spins on after the swap so that a second, late delivery would have time to replace the view;
    // the pointer comparison would then fail.
    spinEventLoop(20);
    EXPECT_EQ(panel.hostedView(), processing);
}

// A show during a fade-out is not closed by that fade's completion.
TEST_F(IndicatorPanelTest, AShowDuringTheFadeOutReplacesThePanelAndTheOldFadesEndLeavesItAlone) {
    // QPointers are used because the replaced window may be deleted while the test runs. They turn
    // null by themselves, which is why the later check accepts either a deleted old window or a
    // hidden one.
    style(RecordingIndicatorStyle::pulseBadge);
    record();
    advance(0.3);
    QPointer<FloatingPanelWindow> old = panel.panel();
    panel.hide();
    advance(0.1);
    ASSERT_TRUE(panel.isHiding());
    // Called 0.1 s into the fade-out. The panel does not turn the old fade round: it drops the old
    // window and makes a new one, and isHiding() is false straight after the call.
    panel.show(vm.get());
    QPointer<FloatingPanelWindow> fresh = panel.panel();
    ASSERT_NE(fresh, old);
    EXPECT_FALSE(panel.isHiding());
    settle();
    EXPECT_TRUE(!old || !old->isVisible());
    advance(0.5);  // well past the old fade's end
    EXPECT_EQ(panel.panel(), fresh);
    EXPECT_EQ(panel.content(), Content::indicator);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->isVisible());
    EXPECT_NEAR(fresh->alpha(), 1.0, 1e-9);
}

// Three hides meet here: one from the cancellation, one from the idle state and one called
// directly. The later ones must join the fade under way, and its end must not reach into the next
// recording.
TEST_F(IndicatorPanelTest, HidingTwiceWhileTheFadeRunsClosesThePanelOnce) {
    style(RecordingIndicatorStyle::microBars);
    record();
    advance(0.3);
    QPointer<FloatingPanelWindow> window = panel.panel();
    // A cancellation hides, and so does the idle state it causes.
    QCoro::waitFor(vm->cancelRecording());
    settle();
    panel.hide();
    advance(0.1);
    EXPECT_TRUE(panel.isHiding());
    advance(0.3);
    EXPECT_EQ(panel.panel(), nullptr);
    EXPECT_FALSE(panel.isHiding());
    settle();
    // Null rather than merely hidden: the window has really been deleted, which settle() gave the
    // event loop the chance to do.
    EXPECT_TRUE(window.isNull());
    // A new dictation gets a new panel that stays.
    record();
    // Runs well past the length of a fade, so an end left over from the earlier hide would have
    // closed the new panel by now.
    advance(0.5);
    EXPECT_NE(panel.panel(), nullptr);
}

TEST_F(IndicatorPanelTest, PlacementOnTheGridInsideTheVisibleFrame) {
    // With this size and frame and a margin of 20: centred x is (1440 - 360) / 2 = 540, right x is
    // 1440 - 360 - 20 = 1060, bottom y is 875 - 160 - 20 = 695, and centred y is (875 - 160) / 2 =
    // 357.5, rounded up to 358.
    const QSize size(360, 160);
    // A 1440 x 900 screen whose bottom 25 are taken (in Qt's downward y).
    const QRect frame(0, 0, 1440, 875);
    // The last row holds values that name no place: an unknown word, a wrong capital and an empty
    // string. All three fall back to bottomCenter, so a damaged setting still gives a visible
    // panel.
    const struct {
        const char* stored;
        QPoint origin;
    } cases[] = {
        {"topLeft", {20, 20}},          {"topCenter", {540, 20}},   {"topRight", {1060, 20}},
        {"centerLeft", {20, 358}},      {"center", {540, 358}},     {"centerRight", {1060, 358}},
        {"bottomLeft", {20, 695}},      {"bottomCenter", {540, 695}}, {"bottomRight", {1060, 695}},
        {"nowhere", {540, 695}},        {"BottomCenter", {540, 695}}, {"", {540, 695}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RecordingIndicatorPanel::origin(QString::fromLatin1(c.stored), frame, size), c.origin) << c.stored;
    // The example in bottom-left coordinates, (0, 25, 1440, 875) giving (540, 45), is the same place: 900 - 695 - 160 = 45.
    EXPECT_EQ(900 - 695 - 160, 45);
    // A frame narrower than the panel keeps its left edge.
    EXPECT_EQ(RecordingIndicatorPanel::origin(QStringLiteral("bottomRight"), QRect(100, 0, 300, 875), size).x(), 100);
    // Both axes are clamped to the frame's left and top. Plain centring would give x = 100 + (300
    // - 360) / 2 = 70 and y = 50 + (100 - 160) / 2 = 20, both outside the frame, so its corner
    // (100, 50) is used.
    EXPECT_EQ(RecordingIndicatorPanel::origin(QStringLiteral("center"), QRect(100, 50, 300, 100), size), QPoint(100, 50));
}

// ---- The permissions card -------------------------------------------------------------

TEST_F(IndicatorPanelTest, NothingIsShownWhenBothPermissionsAreGranted) {
    // Asking for the card when both permissions are there does nothing in either situation: no
    // window appears from nothing, and an indicator already on screen is not replaced.
    panel.showPermissionsNeeded(vm.get());
    EXPECT_EQ(panel.panel(), nullptr);
    style(RecordingIndicatorStyle::pulseBadge);
    record();
    FloatingPanelWindow* window = panel.panel();
    panel.showPermissionsNeeded(vm.get());
    EXPECT_EQ(panel.panel(), window);
    EXPECT_EQ(panel.content(), Content::indicator);
}

// The refused start leaves the controller idle and brings up the card. A second refusal updates
// the card in the same window and restarts its 15 seconds.
TEST_F(IndicatorPanelTest, AStartWithoutPermissionShowsTheCardWhichCloses15SecondsAfterItsLastRefresh) {
    accessibility = false;
    QCoro::waitFor(vm->startRecording({}));
    EXPECT_EQ(vm->state(), AppState::idle);
    ASSERT_EQ(panel.content(), Content::permissions);
    ASSERT_NE(panel.permissionsModel(), nullptr);
    EXPECT_EQ(panel.permissionsModel()->missing(), QList<Permission>{Permission::accessibility});
    FloatingPanelWindow* window = panel.panel();

    advance(10);
    microphone = false;
    QCoro::waitFor(vm->startRecording({}));
    EXPECT_EQ(panel.panel(), window);
    // The list follows a fixed order, microphone before accessibility, not the order in which the
    // permissions went missing.
    EXPECT_EQ(panel.permissionsModel()->missing(), (QList<Permission>{Permission::microphone, Permission::accessibility}));
    advance(10);  // 20 s after the first showing, 10 after the refresh
    EXPECT_EQ(panel.content(), Content::permissions);
    EXPECT_FALSE(panel.isHiding());
    // 10 + 5.05 = 15.05 s after the refresh, just past the limit. The card is then hiding, and its
    // window and model go when the fade ends.
    advance(5.05);
    EXPECT_TRUE(panel.isHiding());
    advance(0.3);
    EXPECT_EQ(panel.panel(), nullptr);
    EXPECT_EQ(panel.permissionsModel(), nullptr);
}

// The clock stands still between showing the card and the first activation, yet that activation is
// honoured: showing the card does not count as a check for the 0.2 s limit.
TEST_F(IndicatorPanelTest, ReChecksOnActivationAreThrottledAndCloseTheCardOnceNothingIsMissing) {
    microphone = false;
    accessibility = false;
    panel.showPermissionsNeeded(vm.get());
    ASSERT_EQ(panel.content(), Content::permissions);
    microphone = true;
    panel.activationNoticed();
    EXPECT_EQ(panel.permissionsModel()->missing(), QList<Permission>{Permission::accessibility});
    accessibility = true;
    advance(0.1);
    panel.activationNoticed();  // within 0.2 s of the last check: ignored
    EXPECT_EQ(panel.content(), Content::permissions);
    EXPECT_FALSE(panel.isHiding());
    // Now 0.25 s after the check that counted but only 0.15 s after the ignored one. This passes
    // only if an ignored activation does not restart the 0.2 s wait.
    advance(0.15);
    panel.activationNoticed();
    EXPECT_TRUE(panel.isHiding());
    advance(0.3);
    EXPECT_EQ(panel.panel(), nullptr);
}

// The order of the rounds matters: the first Continue moves the controller to needsPermissions,
// Close leaves it there, and the second Continue has to emit stateChanged again although the value
// stays the same.
TEST_F(IndicatorPanelTest, ContinueAsksForThePermissionsSetUpAndCloseOnlyCloses) {
    microphone = false;
    QSignalSpy states(vm.get(), &AppViewModel::stateChanged);
    for (const bool setUp : {true, false, true}) {
        panel.showPermissionsNeeded(vm.get());
        advance(0.3);
        auto* card = qobject_cast<PermissionsNeededIndicator*>(panel.hostedView());
        ASSERT_NE(card, nullptr);
        // The spy runs across all rounds, so each round compares with the count it started from.
        const int before = int(states.count());
        QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier,
                          (setUp ? card->continueButtonRect() : card->closeButtonRect()).center().toPoint());
        EXPECT_TRUE(panel.isHiding());
        if (setUp) {
            // Heard also when the state is already needsPermissions (the second time).
            ASSERT_EQ(int(states.count()), before + 1);
            EXPECT_EQ(vm->state(), AppState::needsPermissions);
        } else {
            EXPECT_EQ(int(states.count()), before);
        }
        advance(0.3);
        EXPECT_EQ(panel.panel(), nullptr);
    }
}

// Unlike the end of a dictation, this change waits for no fade: right after record(), with the
// clock unmoved, the window is a new one and the card's model is gone.
TEST_F(IndicatorPanelTest, ARecordingStartReplacesTheCardAtOnce) {
    microphone = false;
    panel.showPermissionsNeeded(vm.get());
    QPointer<FloatingPanelWindow> card = panel.panel();
    microphone = true;
    record();
    EXPECT_NE(panel.panel(), card);
    EXPECT_EQ(panel.content(), Content::indicator);
    EXPECT_EQ(panel.permissionsModel(), nullptr);
    advance(20);  // the card's timer went with it
    EXPECT_EQ(panel.content(), Content::indicator);
    EXPECT_FALSE(panel.isHiding());
}

// ---- The notice card -------------------------------------------------------------------

// A dictation whose engine's model is missing: the processing indicator
// gives way to the notice card, which says so in plain words with the ways
// out, while the dictation's recording waits in the private folder.
TEST_F(IndicatorPanelTest, AFailedDictationShowsTheNoticeCardWithItsWayOut) {
    using Action = DictationNotice::Action;
    style(RecordingIndicatorStyle::cassette);
    // Fixes the engine whatever the controller asks for, so the reason on the card can be checked
    // against the name Parakeet.
    script->type = EngineType::fluidAudio;
    // The error text carries a host name and a file path on purpose. Neither may reach the card,
    // which the checks for a slash and for the host's name confirm further down.
    script->loadError = TranscriptionError::modelLoadFailed(
        QStringLiteral("The network transfer failed: Host huggingface.co not found (/home/u/.cache/murmela/x.onnx)"));
    modelPresent = false;
    std::vector<std::pair<Action, DictationNotice>> done;
    panel.setNoticeActionHandler([&](Action action, const DictationNotice& notice) { done.push_back({action, notice}); });
    for (const int way : {0, 1, 2, 3}) {  // a button, Close, a click on the card, its time
        SCOPED_TRACE(way);
        record();
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        settle();
        ASSERT_EQ(vm->state(), AppState::idle);
        ASSERT_EQ(panel.content(), Content::notice);
        DictationNoticeCard* card = panel.noticeCard();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(panel.hostedView(), card);
        // A reference into the card, still used after the click below. That works because a click
        // only starts the fade, and the card lives on until the clock has moved past it.
        const DictationNotice& notice = card->notice();
        EXPECT_EQ(notice, *vm->dictationNotice());
        // The order counts as well as the content: the buttons follow this list, and the first
        // round clicks button 0 expecting downloadModel.
        EXPECT_EQ(notice.actions, (QList<Action>{Action::downloadModel, Action::chooseEngine, Action::showRecording}));
        ASSERT_TRUE(notice.keptRecording);
        EXPECT_TRUE(QFileInfo::exists(*notice.keptRecording));
        const QStringList texts = card->shownTexts();
        EXPECT_TRUE(texts.contains(L10n::string(QStringLiteral("notice.reason.model_missing_network %@"),
                                                {QStringLiteral("Parakeet")})))
            << qPrintable(texts.join(u'|'));
        EXPECT_TRUE(texts.contains(DictationNotice::keptRecordingSentence()));
        for (const QString& label : {QStringLiteral("Download model"), QStringLiteral("Choose another engine"),
                                     QStringLiteral("Show recording"), QStringLiteral("Close")})
            EXPECT_TRUE(texts.contains(label)) << qPrintable(label);
        for (const QString& text : texts) {
            EXPECT_FALSE(text.contains(u'/')) << qPrintable(text);
            EXPECT_FALSE(text.contains(QStringLiteral("huggingface"))) << qPrintable(text);
        }
        // Every text and button inside the card, the card inside the panel.
        const QRectF cardRect = card->cardRect();
        EXPECT_TRUE(QRectF(card->rect()).contains(cardRect));
        for (const QRectF& button : card->actionButtonRects()) EXPECT_TRUE(cardRect.contains(button));
        EXPECT_TRUE(cardRect.contains(card->closeButtonRect()));
        // Lets the fade-in finish. These 0.3 s also count towards the card's own time, which the
        // last round has to allow for.
        advance(0.3);
        EXPECT_TRUE(panel.panel()->isVisible());

        switch (way) {
        case 0:
            QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, card->actionButtonRects()[0].center().toPoint());
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].first, Action::downloadModel);
            EXPECT_EQ(done[0].second.keptRecording, notice.keptRecording);
            break;
        case 1: QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, card->closeButtonRect().center().toPoint()); break;
        // A point near the card's top left corner, away from the buttons: the card's body closes
        // it too, without running an action.
        case 2: QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, cardRect.topLeft().toPoint() + QPoint(30, 8)); break;
        case 3: {
            // With the 0.3 s already spent, 0.7 s of the card's time remain when the pointer
            // enters. The 5 s spent under the pointer would have closed it; once the pointer
            // leaves, a separate, fresh wait starts, and the steps of -0.5 and +0.6 end 0.1 s past
            // it.
            advance(RecordingIndicatorPanel::kFailureNoticeSeconds - 1.0);
            EXPECT_EQ(panel.content(), Content::notice) << "it stays a few seconds";
            // Not while the pointer is over it, on its way to a button.
            QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), QPointF(20, 20));
            QCoreApplication::sendEvent(card, &enter);
            advance(5.0);
            EXPECT_EQ(panel.content(), Content::notice) << "kept under the pointer";
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(card, &leave);
            advance(RecordingIndicatorPanel::kNoticeAfterHoverSeconds - 0.5);
            EXPECT_EQ(panel.content(), Content::notice);
            advance(0.6);
            break;
        }
        }
        // Either answer is right here, as a closing card may still be fading or already be gone;
        // the next step settles it.
        EXPECT_TRUE(panel.isHiding() || !panel.panel());
        advance(0.3);
        EXPECT_EQ(panel.panel(), nullptr);
        EXPECT_EQ(done.size(), 1u) << "only the button runs an action";
    }
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

// A start while the earlier dictation is transcribed: the refusal shows in
// the panel over its indicator, which comes back after it while the
// dictation still runs; the earlier dictation is pasted all the same.
TEST_F(IndicatorPanelTest, ARefusedStartIsShownOverTheProcessingWhichGoesOn) {
    // The two rounds differ in what ends first: the refusal's time on the card, or the
    // transcription behind it.
    for (const bool endsDuringNotice : {false, true}) {
        SCOPED_TRACE(endsDuringNotice);
        style(RecordingIndicatorStyle::brutalist);
        // Both rounds share one fixture, so what the first left behind is cleared: the pasted
        // texts and the delay here, the recorder's start count at the end.
        injector->pasted.clear();
        script->transcribeDelayMs = 0;
        record();
        // The earlier dictation's transcription takes a moment of real time;
        // the panel's clock is the test's.
        script->transcribeDelayMs = 800;
        // The lambda captures nothing and takes the controller as a parameter. Parameters are kept
        // in the coroutine's own frame, whereas captures would die with the temporary lambda at
        // the end of this statement, while the coroutine is still suspended.
        QCoro::Task<> stopping = [](AppViewModel* vm) -> QCoro::Task<> {
            co_await vm->stopRecordingAndTranscribeAsync();
        }(vm.get());
        settle();
        ASSERT_EQ(vm->state(), AppState::transcribing);
        ASSERT_NE(qobject_cast<ProcessingIndicatorWrapperView*>(panel.hostedView()), nullptr);
        // Refused because the first dictation is still being transcribed. It returns soon, while
        // the earlier stop stays pending in its task.
        QCoro::waitFor(vm->startRecording({}));
        settle();
        ASSERT_EQ(panel.content(), Content::notice);
        DictationNoticeCard* card = panel.noticeCard();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->notice().kind, DictationNotice::Kind::refused);
        EXPECT_TRUE(card->shownTexts().contains(L10n::string(QStringLiteral("notice.refused.title"))));
        EXPECT_FALSE(panel.isEscapeTakenForNotice()) << "Escape stays the cancel of the dictation under way";
        if (endsDuringNotice) {
            // Waits in real time for the delayed transcription. The panel's clock stands still
            // meanwhile, so none of the refusal's time is used up and the card must still be there
            // afterwards.
            QCoro::waitFor(std::move(stopping));
            EXPECT_EQ(vm->state(), AppState::idle);
            EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
            // The refusal keeps its time; then the panel goes.
            EXPECT_EQ(panel.content(), Content::notice);
            advance(RecordingIndicatorPanel::kRefusalNoticeSeconds + 0.1);
            advance(0.3);
            EXPECT_EQ(panel.panel(), nullptr);
        } else {
            // Still transcribing when the refusal's time is up: the twin is back.
            ASSERT_EQ(vm->state(), AppState::transcribing);
            advance(RecordingIndicatorPanel::kRefusalNoticeSeconds + 0.1);
            settle();
            EXPECT_EQ(panel.content(), Content::indicator);
            EXPECT_NE(qobject_cast<ProcessingIndicatorWrapperView*>(panel.hostedView()), nullptr);
            QCoro::waitFor(std::move(stopping));
            EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
            advance(0.3);
            EXPECT_EQ(panel.panel(), nullptr);
        }
        // Only the first start reached the recorder; the refused one was turned away before it.
        EXPECT_EQ(recorder->starts, 1);
        recorder->starts = 0;
    }
}

// On a narrow screen the card keeps inside it and grows downwards: every
// text wraps and the buttons flow onto more rows, nothing is cut.
TEST_F(IndicatorPanelTest, TheNoticeCardWrapsWithinTheScreenAndCutsNothing) {
    // Built directly from a failure, without a dictation: size and layout depend on the notice and
    // the width limit alone, so neither panel nor controller takes part.
    const DictationNotice notice = DictationNotice::fromTranscriptionFailure(
        {TranscriptionError::modelNotDownloaded(), EngineType::whisperKit, false, std::nullopt},
        QStringLiteral("/kept/a.wav"));
    std::optional<QSize> wider;
    // Goes from wide to narrow, so each height can be compared with the one before: less width may
    // make the card taller, never shorter. The first round has nothing to compare with.
    for (const int limit : {2000, 420, 330}) {
        SCOPED_TRACE(limit);
        const QSize size = DictationNoticeCard::preferredPanelSize(notice, limit);
        EXPECT_LE(size.width(), limit);
        if (wider) {
            EXPECT_GE(size.height(), wider->height());
        }
        wider = size;
        DictationNoticeCard card(notice, {}, {});
        card.resize(size);
        const QRectF inside = card.cardRect();
        EXPECT_TRUE(QRectF(card.rect()).contains(inside));
        QList<QRectF> buttons = card.actionButtonRects();
        buttons << card.closeButtonRect();
        for (int i = 0; i < buttons.size(); ++i) {
            EXPECT_TRUE(inside.contains(buttons[i])) << i;
            // Taking j below i checks each pair of buttons once, the close button included, and
            // never a button against itself.
            for (int j = 0; j < i; ++j) EXPECT_FALSE(buttons[i].intersects(buttons[j])) << i << " " << j;
        }
    }
}

// ---- The content views ---------------------------------------------------------------

TEST_F(IndicatorPanelTest, TheElapsedCountFollowsTheMonotonicClockAcrossStyleChanges) {
    style(RecordingIndicatorStyle::cassette);
    record();
    auto* wrapper = qobject_cast<RecordingIndicatorWrapperView*>(panel.hostedView());
    ASSERT_NE(wrapper, nullptr);
    ASSERT_TRUE(wrapper->isCounting());
    // record() leaves the clock where it was, so five steps of one second give exactly 5.
    for (int i = 0; i < 5; ++i) advance(1.0);
    EXPECT_EQ(wrapper->elapsedSeconds(), 5);
    ASSERT_NE(wrapper->stack(), nullptr);
    EXPECT_EQ(wrapper->stack()->indicator()->elapsedSeconds(), 5);
    style(RecordingIndicatorStyle::brutalist);
    settle();
    // Fetched again because a change of style may put another stack into the wrapper. The wrapper
    // itself stays, and with it the count, so the new indicator starts at 5 and not at 0.
    ASSERT_NE(wrapper->stack(), nullptr);
    EXPECT_EQ(wrapper->stack()->style(), RecordingIndicatorStyle::brutalist);
    EXPECT_EQ(wrapper->stack()->indicator()->elapsedSeconds(), 5);
    // One long step: the count is what the clock says, not the ticks that fired.
    advance(3.5);
    EXPECT_EQ(wrapper->elapsedSeconds(), 8);
    style(RecordingIndicatorStyle::pulseBadge);
    settle();
    ASSERT_NE(wrapper->bar(), nullptr);
    EXPECT_EQ(wrapper->bar()->inputs().elapsedSeconds, 8);
}

// Follows the button from hidden to clicked. Hovering is judged by the indicator's own rectangle,
// not by the view around it, so a pointer in the margin shows nothing.
TEST_F(IndicatorPanelTest, TheCassettesStopButtonShowsOnHoverWhereTheTableSaysAndStops) {
    style(RecordingIndicatorStyle::cassette);
    record();
    advance(0.3);
    auto* wrapper = qobject_cast<RecordingIndicatorWrapperView*>(panel.hostedView());
    StandaloneIndicatorStack* stack = wrapper->stack();
    ASSERT_NE(stack, nullptr);
    IndicatorHoverButton* stop = stack->stopButton();
    EXPECT_FALSE(stop->isShown());
    const QRectF indicator = stack->indicatorRect();
    // The cassette row of the button table, worked out by hand: an 18 by 18 button in the top
    // right corner, pushed 4 to the right and 4 up, so that it overhangs the indicator.
    const QRectF expected(indicator.right() - 18 + 4, indicator.top() - 4, 18, 18);
    EXPECT_EQ(QRectF(stop->geometry()), expected.toAlignedRect());
    EXPECT_EQ(stop->symbol(), QStringLiteral("stop.fill"));
    EXPECT_DOUBLE_EQ(stop->symbolSize(), 8);

    QTest::mouseMove(stack, QPoint(2, 2));
    EXPECT_FALSE(stack->isHovering());
    QTest::mouseMove(stack, indicator.center().toPoint());
    EXPECT_TRUE(stack->isHovering());
    EXPECT_TRUE(stop->isShown());
    advance(0.2);
    EXPECT_NEAR(stop->opacity(), 1.0, 1e-9);
    QTest::mouseClick(stop, Qt::LeftButton);
    // Checked straight after the click, while the stop may still be working through its later
    // states, so the test asks only that recording is over.
    EXPECT_NE(vm->state(), AppState::recording);
    EXPECT_EQ(recorder->stops, 1);
}

// The twin offers a cancel button where the recording view has stop. A click works as soon as the
// button counts as shown: the clock is not moved between the hover and the click, so its own
// fade-in has not run.
TEST_F(IndicatorPanelTest, TheBrutalistTwinsCancelButtonIsDarkAndCancelsTheProcessing) {
    style(RecordingIndicatorStyle::brutalist);
    record();
    vm->setState(AppState::transcribing);
    settle();
    auto* wrapper = qobject_cast<ProcessingIndicatorWrapperView*>(panel.hostedView());
    ASSERT_NE(wrapper, nullptr);
    IndicatorHoverButton* cancel = wrapper->cancelButton();
    EXPECT_EQ(cancel->symbol(), QStringLiteral("xmark"));
    EXPECT_EQ(cancel->symbolColour(), QColor::fromRgbF(0, 0, 0, 0.6f));
    EXPECT_EQ(cancel->background(), QColor::fromRgbF(0, 0, 0, 0.1f));
    // The cancel symbol's size is the third value of the style's row in the button table, 9 for
    // brutalist. The second is for stop, as the cassette's 8 shows.
    EXPECT_DOUBLE_EQ(cancel->symbolSize(), 9);
    QTest::mouseMove(wrapper, QPoint(2, 2));
    EXPECT_FALSE(cancel->isShown());
    QTest::mouseMove(wrapper, wrapper->indicatorRect().center().toPoint());
    ASSERT_TRUE(cancel->isShown());
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_EQ(vm->state(), AppState::idle);
    advance(0.3);
    EXPECT_EQ(panel.panel(), nullptr);
}

// Each row gives, in order, whether the button sits on the top corner instead of the middle of the
// trailing edge, the stop and cancel symbol sizes, the button's side, and its x and y offsets. The
// rows marked false have a y offset of 0.
TEST_F(IndicatorPanelTest, TheButtonTableOfEveryStyle) {
    const struct {
        RecordingIndicatorStyle style;
        IndicatorButtonGeometry geometry;
    } cases[] = {
        {RecordingIndicatorStyle::pulseBadge, {false, 7, 9, 16, 6, 0}},
        {RecordingIndicatorStyle::microBars, {false, 7, 9, 16, 6, 0}},
        {RecordingIndicatorStyle::soundRing, {true, 8, 10, 18, 2, -2}},
        {RecordingIndicatorStyle::glowPill, {false, 7, 9, 16, 8, 0}},
        {RecordingIndicatorStyle::volumeArc, {true, 8, 10, 18, 4, -4}},
        {RecordingIndicatorStyle::brutalist, {true, 7, 9, 16, 4, -4}},
        {RecordingIndicatorStyle::floatingOrb, {true, 8, 10, 18, 8, -8}},
        {RecordingIndicatorStyle::ringPulse, {true, 8, 10, 18, 4, -4}},
        {RecordingIndicatorStyle::typography, {false, 7, 9, 16, 6, 0}},
        {RecordingIndicatorStyle::cassette, {true, 8, 10, 18, 4, -4}},
    };
    for (const auto& c : cases) EXPECT_EQ(indicatorButtonGeometry(c.style), c.geometry) << rawValue(c.style).toStdString();
    // Trailing alignment centres the button on the indicator's height.
    EXPECT_EQ(indicatorButtonGeometry(RecordingIndicatorStyle::glowPill).buttonRect(QRectF(0, 0, 100, 40)),
              QRectF(92, 12, 16, 16));
}

TEST_F(IndicatorPanelTest, TheStandaloneViewDrawsThreeQuartersOfTheMonitorsLevel) {
    style(RecordingIndicatorStyle::floatingOrb);
    record();
    auto* wrapper = qobject_cast<RecordingIndicatorWrapperView*>(panel.hostedView());
    ASSERT_NE(wrapper->stack(), nullptr);
    // The monitor publishes 1.0 for a loud input after its smoothing.
    RecordingLevelMonitor& monitor = vm->levelMonitor();
    // Feeds the controller's own monitor a constant full level. Smoothing makes the published
    // level climb in real time, hence the wait of up to five seconds before the view's value is
    // compared: 1.0 times 0.75.
    monitor.start([]() -> QCoro::Task<double> { co_return 1.0; }, [] { return true; });
    ASSERT_TRUE(waitUntil([&] { return monitor.level() >= 1.0; }, 5000));
    EXPECT_DOUBLE_EQ(wrapper->stack()->indicator()->audioLevel(), 0.75);
    monitor.stop();
}

// Profiles are switched on before the recording so that the bar starts with the selector. After
// switching them off there is no settle(), so the bar's inputs must change within the call itself.
TEST_F(IndicatorPanelTest, SwitchingProfilesOffWhileRecordingRedrawsTheBarWithoutTheToneSelector) {
    AppRulesEngine::shared().setEnabled(true);
    style(RecordingIndicatorStyle::pulseBadge);
    record();
    IntegratedIndicatorBar* bar = qobject_cast<RecordingIndicatorWrapperView*>(panel.hostedView())->bar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->inputs().showsToneSelector);
    EXPECT_TRUE(IntegratedIndicatorBar::Model::items(bar->inputs()).contains(IntegratedIndicatorBar::Model::Item::toggle));
    AppRulesEngine::shared().setEnabled(false);
    EXPECT_FALSE(bar->inputs().showsToneSelector);
    EXPECT_FALSE(IntegratedIndicatorBar::Model::items(bar->inputs()).contains(IntegratedIndicatorBar::Model::Item::toggle));
}

// ---- The per-dictation choices --------------------------------------------------------

TEST_F(IndicatorPanelTest, EachRecordingStartsWithProfilesOnAndTheToneAutomatic) {
    // The selections are shared objects that outlive a dictation. Values are planted before the
    // start, as if an earlier dictation had left them, and the start must clear both.
    style(RecordingIndicatorStyle::pulseBadge);
    DictationToneSelection::shared().setSelectedToneId(QStringLiteral("leftover"));
    DictationProfileSelection::shared().setProfilesEnabledForCurrentDictation(false);
    record();
    EXPECT_EQ(DictationToneSelection::shared().selectedToneId(), std::nullopt);
    EXPECT_TRUE(DictationProfileSelection::shared().profilesEnabledForCurrentDictation());

    // A tone picked, then the recording cancelled: the next one starts automatic.
    DictationToneSelection::shared().setSelectedToneId(QStringLiteral("email"));
    DictationProfileSelection::shared().setProfilesEnabledForCurrentDictation(false);
    QCoro::waitFor(vm->cancelRecording());
    EXPECT_EQ(DictationToneSelection::shared().selectedToneId(), std::nullopt);
    EXPECT_TRUE(DictationProfileSelection::shared().profilesEnabledForCurrentDictation());

    // The same for a cancelled processing.
    record();
    DictationToneSelection::shared().setSelectedToneId(QStringLiteral("email"));
    // The cancel is called before the queued state change is delivered, and the tone is checked
    // right after it, so cancelProcessing() has to clear the choice itself and not leave it to a
    // later event.
    vm->setState(AppState::transcribing);
    vm->cancelProcessing();
    EXPECT_EQ(DictationToneSelection::shared().selectedToneId(), std::nullopt);
}
