// The recording-indicator panel on a real desktop: a fresh X server with the
// openbox window manager, the program's real panel presenter, and a Qt
// program of its own (caret_target) as the application the user dictates
// into. Keys and clicks are synthesised through XTest, what the screen shows
// is read back from the X server. The recorder and the engine are the
// scripted ones.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "models/model_hub_downloader.h"
#include "platform/floating_window.h"
#include "platform/workspace.h"
#include "profiles/app_rules_engine.h"
#include "profiles/dictation_selection.h"
#include "support/servers.h"
#include "support/hub_server.h"
#include "support/caret_target_process.h"
#include "support/test_support.h"
#include "ui/indicators/indicator_style.h"
#include "ui/panels/dictation_notice_card.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/indicator_panel_content.h"
#include "ui/panels/integrated_indicator_bar.h"
#include "ui/panels/panel_presenter.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QGuiApplication>
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/x11_desk.h"

#include <algorithm>
#include <iterator>
#include <optional>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// The desktop's background, under every window.
constexpr unsigned long kDesktopColour = 0x28A05A;

class PanelOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desk.ok());
        ASSERT_TRUE(folder.isValid());
        desk.paintDesktop(kDesktopColour);
        // With profiles on, a recording start loads the local model its
        // correction will use: from this hub on 127.0.0.1, never the network.
        ASSERT_TRUE(hub.listening());
        defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
        recorder->folder = folder.path();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        AppViewModel::Environment env = scriptedEnvironment(recorder, injector, desktop, script);
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(); };
        env.playSound = [](const QString&) {};
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setPresenter(&presenter);
        vm->setState(AppState::idle);
        ASSERT_TRUE(target.start());
        ASSERT_TRUE(targetInFront());
    }
    void TearDown() override {
        RecordingIndicatorPanel::shared().dismissNotice();
        RecordingIndicatorPanel::shared().hide();
        waitUntil([] { return RecordingIndicatorPanel::shared().panel() == nullptr; }, 3000);
        vm.reset();
    }

    bool targetInFront() {
        return waitUntil(
            [this] {
                const std::optional<RunningApplication> front = Workspace::frontmostApplication();
                return front && front->processIdentifier == target.processId();
            },
            10000);
    }
    FloatingPanelWindow* shownPanel() {
        FloatingPanelWindow* window = nullptr;
        waitUntil(
            [&] {
                window = RecordingIndicatorPanel::shared().panel();
                return window && desk.isViewable(window->winId());
            },
            5000);
        return window;
    }
    void record(RecordingIndicatorStyle style) {
        RecordingIndicatorStyleManager::shared().setSelectedStyleRawValue(rawValue(style));
        QCoro::waitFor(vm->startRecording({}));
    }
    bool panelGone() {
        return waitUntil([] { return RecordingIndicatorPanel::shared().panel() == nullptr; }, 5000);
    }

    Desk desk;
    CaretTargetProcess target;
    hubtest::HubServer hub;
    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    PanelPresenter presenter;
    std::unique_ptr<AppViewModel> vm;
};

}  // namespace

TEST_F(PanelOnTheDesktop, ThePanelNeverTakesTheFocusAndItsStopButtonStopsWithAClick) {
    record(RecordingIndicatorStyle::glowPill);
    ASSERT_EQ(vm->state(), AppState::recording);
    FloatingPanelWindow* window = shownPanel();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isCompositing());

    // On every desktop (openbox keeps it as the desktop 0xFFFFFFFF), above
    // the others, never given the input focus.
    EXPECT_TRUE(waitUntil([&] { return desk.desktopOf(window->winId()) == 0xFFFFFFFFUL; }, 5000))
        << desk.desktopOf(window->winId()).value_or(0);
    const QStringList states = desk.netWmStates(window->winId());
    EXPECT_TRUE(states.contains(QStringLiteral("_NET_WM_STATE_ABOVE"))) << states.join(u' ').toStdString();
    EXPECT_EQ(desk.acceptsInput(window->winId()), false);

    // The user's typing still reaches the application in front.
    ASSERT_TRUE(targetInFront());
    desk.type("hi");
    EXPECT_TRUE(waitUntil([this] { return target.text() == QStringLiteral("hi"); }, 5000)) << target.text().toStdString();

    // A click on the bar's stop button stops the recording; the focus stays.
    auto* wrapper = qobject_cast<RecordingIndicatorWrapperView*>(RecordingIndicatorPanel::shared().hostedView());
    ASSERT_NE(wrapper, nullptr);
    IntegratedIndicatorBar* bar = wrapper->bar();
    ASSERT_NE(bar, nullptr);
    recorder->stopDelayMs = 1500;  // the processing lasts a moment
    const QPoint stop = bar->mapToGlobal(bar->itemRect(IntegratedIndicatorBar::Model::Item::stop).center().toPoint());
    desk.click(stop);
    ASSERT_TRUE(waitUntil([this] { return vm->state() != AppState::recording; }, 5000));
    EXPECT_EQ(recorder->stops, 1);
    // While the dictation is processed the bar stays, showing the step.
    EXPECT_EQ(RecordingIndicatorPanel::shared().panel(), window);
    EXPECT_FALSE(bar->inputs().recording);
    desk.type("o");
    EXPECT_TRUE(waitUntil([this] { return target.text() == QStringLiteral("hio"); }, 5000)) << target.text().toStdString();
    EXPECT_TRUE(targetInFront());

    // The dictation ends (its text pasted) and the panel goes with it.
    ASSERT_TRUE(waitUntil([this] { return vm->state() == AppState::idle; }, 15000));
    ASSERT_EQ(injector->pasted.size(), 1);
    EXPECT_EQ(injector->pasted[0].trimmed(), QStringLiteral("Hello world."));
    EXPECT_TRUE(panelGone());
}

// Without a compositing manager the panel is cut to what it draws: the
// desktop shows at its corners, not a black box.
TEST_F(PanelOnTheDesktop, WithoutACompositorTheCornersShowTheDesktopAndClicksThereGoThrough) {
    // A window under the panel's corner, to see where a click there lands.
    QPushButton below(QStringLiteral("below"));
    below.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    below.setAttribute(Qt::WA_ShowWithoutActivating);
    int belowClicks = 0;
    QObject::connect(&below, &QPushButton::clicked, [&] { ++belowClicks; });

    record(RecordingIndicatorStyle::pulseBadge);
    FloatingPanelWindow* window = shownPanel();
    ASSERT_NE(window, nullptr);

    auto* wrapper = qobject_cast<RecordingIndicatorWrapperView*>(RecordingIndicatorPanel::shared().hostedView());
    ASSERT_NE(wrapper, nullptr);
    // Where the window is now: the corners of the window, and inside the
    // capsule, where its dark fill is (not the desktop and not black).
    QPoint corners[5];
    QPoint inside;
    const auto locate = [&] {
        const QRectF capsule = wrapper->bar()->capsuleRect();
        const QPoint origin = window->mapToGlobal(QPoint(0, 0));
        const QPoint at[] = {origin + QPoint(1, 1), origin + QPoint(358, 1), origin + QPoint(1, 158),
                             origin + QPoint(358, 158), origin + QPoint(1, 80)};
        std::copy(std::begin(at), std::end(at), std::begin(corners));
        inside = window->mapToGlobal(QPoint(int(capsule.left() + capsule.height() / 2 + 26), int(capsule.center().y()) - 9));
    };
    // Placed, drawn and shaped: the fill inside and the desktop at every corner.
    waitUntil(
        [&] {
            locate();
            const unsigned long drawn = desk.pixel(inside);
            return drawn != kDesktopColour && drawn != 0x000000UL &&
                   std::all_of(std::begin(corners), std::end(corners),
                               [&](const QPoint& corner) { return desk.pixel(corner) == kDesktopColour; });
        },
        5000);
    locate();
    const QRect frame = window->frameGeometry();
    for (const QPoint& corner : corners)
        EXPECT_EQ(desk.pixel(corner), kDesktopColour) << corner.x() << "," << corner.y();
    const unsigned long fill = desk.pixel(inside);
    EXPECT_NE(fill, kDesktopColour);
    EXPECT_NE(fill, 0x000000UL);

    below.setGeometry(frame.left(), frame.top(), 40, 40);
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));
    window->raise();
    ASSERT_TRUE(waitUntil([&] { return desk.isAbove(window->winId(), below.winId()); }, 5000))
        << "the panel is not stacked above the window below it";
    // The window manager gives the frame around the panel the panel's input
    // shape once it has seen it: until then the frame takes the click.
    const QPoint through(frame.left() + 10, frame.top() + 10);
    EXPECT_TRUE(waitUntil([&] { return desk.topLevelAt(through) == desk.topLevelOf(below.winId()); }, 5000))
        << "the pointer over the panel's empty corner is not in the window below it";
    // Where the panel draws nothing, a click reaches the window below it.
    desk.click(through);
    EXPECT_TRUE(waitUntil([&] { return belowClicks == 1; }, 3000));
    EXPECT_EQ(vm->state(), AppState::recording);
    QCoro::waitFor(vm->cancelRecording());
    EXPECT_TRUE(panelGone());
}

TEST_F(PanelOnTheDesktop, TheCancelButtonOfAProcessingTwinCancelsWithAClick) {
    record(RecordingIndicatorStyle::brutalist);
    FloatingPanelWindow* window = shownPanel();
    ASSERT_NE(window, nullptr);
    recorder->stopDelayMs = 8000;  // long enough to reach the button
    vm->stopRecordingAndTranscribe();
    ProcessingIndicatorWrapperView* processing = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            processing = qobject_cast<ProcessingIndicatorWrapperView*>(RecordingIndicatorPanel::shared().hostedView());
            return processing != nullptr;
        },
        5000));
    EXPECT_EQ(RecordingIndicatorPanel::shared().panel(), window);
    const QPoint over = processing->mapToGlobal(processing->indicatorRect().center().toPoint());
    desk.moveTo(over + QPoint(-3, 0));
    desk.moveTo(over);
    ASSERT_TRUE(waitUntil([&] { return processing->cancelButton()->isShown() && processing->cancelButton()->opacity() > 0.99; },
                          5000));
    spinEventLoop(300);  // the window's shape takes the button in
    desk.click(processing->cancelButton()->mapToGlobal(processing->cancelButton()->rect().center()));
    ASSERT_TRUE(waitUntil([this] { return vm->state() == AppState::idle; }, 5000));
    EXPECT_TRUE(injector->pasted.isEmpty());
    EXPECT_TRUE(panelGone());
    EXPECT_TRUE(targetInFront());
}

// With a compositing manager the panel is translucent and fades; its empty
// parts still let clicks through.
TEST_F(PanelOnTheDesktop, WithACompositorThePanelFadesAndItsEmptyPartsLetClicksThrough) {
    QProcess compositor;
    compositor.start(QStringLiteral("xcompmgr"), {});
    ASSERT_TRUE(compositor.waitForStarted(5000)) << "xcompmgr is needed (scripts/install-deps.sh)";
    ASSERT_TRUE(waitUntil([] { return FloatingWindow::compositingManagerRunning(); }, 5000));
    QPushButton below(QStringLiteral("below"));
    below.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    below.setAttribute(Qt::WA_ShowWithoutActivating);
    int belowClicks = 0;
    QObject::connect(&below, &QPushButton::clicked, [&] { ++belowClicks; });

    record(RecordingIndicatorStyle::volumeArc);
    FloatingPanelWindow* window = shownPanel();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isCompositing());
    EXPECT_TRUE(waitUntil([&] { return window->alpha() > 0.99; }, 3000));
    const QRect frame = window->frameGeometry();
    below.setGeometry(frame.left(), frame.top(), 40, 40);
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));
    window->raise();
    ASSERT_TRUE(waitUntil([&] { return desk.isAbove(window->winId(), below.winId()); }, 5000))
        << "the panel is not stacked above the window below it";
    // The window manager gives the frame around the panel the panel's input
    // shape once it has seen it: until then the frame takes the click.
    const QPoint through(frame.left() + 10, frame.top() + 10);
    EXPECT_TRUE(waitUntil([&] { return desk.topLevelAt(through) == desk.topLevelOf(below.winId()); }, 5000))
        << "the pointer over the panel's empty corner is not in the window below it";
    desk.click(through);
    EXPECT_TRUE(waitUntil([&] { return belowClicks == 1; }, 3000));
    EXPECT_TRUE(targetInFront());

    // The end of the dictation fades the panel out, then it is gone.
    QCoro::waitFor(vm->cancelRecording());
    EXPECT_TRUE(RecordingIndicatorPanel::shared().isHiding());
    EXPECT_TRUE(panelGone());
    compositor.terminate();
    compositor.waitForFinished(3000);
}

// The panel is placed inside the screen less the desktop's work area: a
// dock along the bottom edge lifts the bottom positions above it.
TEST_F(PanelOnTheDesktop, ThePanelIsPlacedInsideTheDesktopsWorkArea) {
    const unsigned long dock = desk.addBottomDock(60);
    ASSERT_TRUE(waitUntil(
        [] {
            const std::optional<QRect> area = FloatingWindow::workArea();
            return area && area->height() == 800 - 60;
        },
        5000));
    const QRect visible = RecordingIndicatorPanel::visibleFrame(QGuiApplication::primaryScreen());
    EXPECT_EQ(visible, QRect(0, 0, 1280, 740));
    RecordingIndicatorStyleManager::shared().setSelectedPositionRawValue(QStringLiteral("bottomCenter"));
    record(RecordingIndicatorStyle::pulseBadge);
    FloatingPanelWindow* window = shownPanel();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(waitUntil([&] { return window->frameGeometry().topLeft() == QPoint(460, 740 - 160 - 20); }, 3000))
        << window->frameGeometry().x() << "," << window->frameGeometry().y();
    QCoro::waitFor(vm->cancelRecording());
    EXPECT_TRUE(panelGone());
    desk.destroy(dock);
}

// The tone menu grabs the pointer and keyboard while it is open, as menus
// do; a choice in it sets the dictation's tone, and the typing goes to the
// application in front again once it has closed.
TEST_F(PanelOnTheDesktop, AToneChosenFromTheBarsMenuLeavesTheFocusWithTheApplication) {
    AppRulesEngine::shared().setEnabled(true);
    record(RecordingIndicatorStyle::pulseBadge);
    FloatingPanelWindow* window = shownPanel();
    ASSERT_NE(window, nullptr);
    auto* wrapper = qobject_cast<RecordingIndicatorWrapperView*>(RecordingIndicatorPanel::shared().hostedView());
    ASSERT_NE(wrapper, nullptr);
    IntegratedIndicatorBar* bar = wrapper->bar();
    ASSERT_NE(bar, nullptr);
    spinEventLoop(300);
    desk.click(bar->mapToGlobal(bar->itemRect(IntegratedIndicatorBar::Model::Item::toneSelector).center().toPoint()));
    QMenu* menu = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (menu = bar->openMenu()) && menu->isVisible(); }, 5000));
    QAction* email = nullptr;
    for (QAction* action : menu->actions())
        if (action->data().toString() == QStringLiteral("email")) email = action;
    ASSERT_NE(email, nullptr);
    spinEventLoop(200);
    desk.click(menu->mapToGlobal(menu->actionGeometry(email).center()));
    EXPECT_TRUE(waitUntil([] { return DictationToneSelection::shared().selectedToneId() == QStringLiteral("email"); },
                          5000));
    EXPECT_TRUE(waitUntil([&] { return !bar->openMenu(); }, 5000));
    EXPECT_EQ(bar->toneSelector().labelTitle(), QStringLiteral("Email"));
    EXPECT_TRUE(targetInFront());
    desk.type("ok");
    EXPECT_TRUE(waitUntil([this] { return target.text() == QStringLiteral("ok"); }, 5000)) << target.text().toStdString();
    QCoro::waitFor(vm->cancelRecording());
    AppRulesEngine::shared().setEnabled(false);
    EXPECT_TRUE(panelGone());
}

// A failed dictation's notice card on the desktop: it shows, it never takes
// the keyboard from the application the user types in, and Escape closes
// it; after that Escape is the application's again.
TEST_F(PanelOnTheDesktop, AFailureNoticeLeavesTheKeyboardToTheApplicationAndEscapeClosesIt) {
    script->type = EngineType::fluidAudio;
    script->loadError = TranscriptionError::modelNotDownloaded();
    record(RecordingIndicatorStyle::pulseBadge);
    ASSERT_EQ(vm->state(), AppState::recording);
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    ASSERT_EQ(vm->state(), AppState::idle);
    RecordingIndicatorPanel& indicator = RecordingIndicatorPanel::shared();
    ASSERT_TRUE(waitUntil([&] { return indicator.content() == RecordingIndicatorPanel::Content::notice; }, 5000));
    FloatingPanelWindow* window = shownPanel();
    ASSERT_NE(window, nullptr);
    DictationNoticeCard* card = indicator.noticeCard();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(desk.acceptsInput(window->winId()), false);
    const QStringList states = desk.netWmStates(window->winId());
    EXPECT_TRUE(states.contains(QStringLiteral("_NET_WM_STATE_ABOVE"))) << states.join(u' ').toStdString();
    // The card is on the screen: its dark fill where its first line is.
    const QRectF inside = card->cardRect();
    const QPoint line = card->mapToGlobal(QPoint(int(inside.left() + 8), int(inside.center().y())));
    waitUntil([&] { return desk.pixel(line) != kDesktopColour; }, 5000);
    EXPECT_NE(desk.pixel(line), kDesktopColour);

    ASSERT_TRUE(targetInFront());
    desk.type("ok");
    EXPECT_TRUE(waitUntil([this] { return target.text() == QStringLiteral("ok"); }, 5000)) << target.text().toStdString();
    EXPECT_TRUE(targetInFront());

    EXPECT_TRUE(indicator.isEscapeTakenForNotice());
    desk.pressKey(XK_Escape);
    EXPECT_TRUE(panelGone());
    EXPECT_FALSE(indicator.isEscapeTakenForNotice());
    EXPECT_TRUE(targetInFront());
    desk.type("k");
    EXPECT_TRUE(waitUntil([this] { return target.text() == QStringLiteral("okk"); }, 5000)) << target.text().toStdString();
}
