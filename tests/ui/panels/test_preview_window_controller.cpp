// The preview panel's controller over a real dictation controller, offscreen,
// on a manual animation clock and a stand-in desktop: which view the stored
// style gives and where it is placed (the indicator's grid for the pulse
// kind, the centre for the others), a second show reusing the panel and its
// edits, the application noted for the focus to go back to, the dismissal
// that hands the focus back, and the fade-out with a show during it.

#include "ui/panels/preview_window_controller.h"

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/test_support.h"
#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_style.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/preview_window.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

using namespace dictationtest;
using Kind = PreviewWindowController::Kind;

namespace {

const RunningApplication kEditor = FakeDesktop::app(QStringLiteral("editor"), 100);
const RunningApplication kTerminal = FakeDesktop::app(QStringLiteral("terminal"), 200);
// The controller takes an application of this name for the program itself: having it in front does
// not change the application noted for the focus.
const RunningApplication kOwnWindow = FakeDesktop::app(QStringLiteral("be.corvane.murmela"), 300);

// The stored style and position belong to the whole process; the controller reads them when it
// shows or places a panel.
RecordingIndicatorStyleManager& styles() { return RecordingIndicatorStyleManager::shared(); }

// Two things move a panel here: the event loop, which runs the placement put off to the next turn,
// and the manual clock, which runs the fades. A test has to turn both, the event loop first.
class PreviewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        // Fades depend on a compositing manager. Forcing one makes them run whatever the test
        // machine has.
        FloatingPanelWindow::setCompositingForTests(true);
        vm = std::make_unique<AppViewModel>(nullptr, quietEnvironment());
        vm->setTranscription(QStringLiteral("the dictated text"));
        vm->setState(AppState::previewing);
        // Set before a test's first show, which notes the application in front.
        desktop->frontmost = kEditor;
        controller = std::make_unique<PreviewWindowController>(desktop, clock);
    }
    // The controller may still show a window built on the view model, so it goes first. The
    // compositing override is static and would otherwise stay for the next test.
    void TearDown() override {
        controller.reset();
        vm.reset();
        FloatingPanelWindow::setCompositingForTests(std::nullopt);
    }

    // Shown, placed and faded in.
    void showAndSettle(QScreen* screen = nullptr) {
        controller->show(vm.get(), screen);
        spinEventLoop(20);
        // The first spin lets the placement run and the fade-in begin, so this step counts towards
        // it. The small extra goes past its end, and the second spin runs what follows from it.
        clock.advance(PreviewWindowController::kFadeInSeconds + 0.05);
        spinEventLoop(20);
    }
    QScreen* screen() const { return QGuiApplication::primaryScreen(); }
    // The area the indicator panel works with, so that the expected places start from the same
    // frame.
    QRect visible() const { return RecordingIndicatorPanel::visibleFrame(screen()); }

    // The clock and the desktop are declared ahead of the controller, which is built on them.
    ManualAnimationClock clock;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::unique_ptr<AppViewModel> vm;
    std::unique_ptr<PreviewWindowController> controller;
};

}  // namespace

// The grid in the bottom-left coordinates of the desktop the placement was
// first given in (y grows upwards from the bottom of the visible frame),
// taken to the top-left coordinates the panels use here.
TEST(PreviewPlacement, ThePulsePreviewGoesWhereTheIndicatorSits) {
    // With a margin of 20, the right column starts at 1440 - 480 - 20 = 940 and the top row at 875
    // - 300 - 20 = 555 from the bottom. The height leaves an odd remainder, 875 - 300 = 575, so
    // the middle row tests the rounding of a half.
    const QRect frame(0, 0, 1440, 875);
    const QSize panel(480, 300);
    struct Case {
        QString position;
        QPoint bottomLeftOrigin;
    };
    const std::vector<Case> cases{
        {QStringLiteral("topRight"), {940, 555}},
        {QStringLiteral("topLeft"), {20, 555}},
        {QStringLiteral("topCenter"), {480, 555}},
        {QStringLiteral("centerLeft"), {20, 287}},  // 287.5, the half to the top
        {QStringLiteral("center"), {480, 287}},
        {QStringLiteral("centerRight"), {940, 287}},
        {QStringLiteral("bottomLeft"), {20, 20}},
        {QStringLiteral("bottomCenter"), {480, 20}},
        {QStringLiteral("bottomRight"), {940, 20}},
        // A position that names none: bottom centre, 20 above the bottom.
        {QStringLiteral("upperMiddle"), {480, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position.toStdString());
        styles().setSelectedPositionRawValue(c.position);
        const QPoint topLeft = PreviewWindowController::indicatorPositionOrigin(frame, panel);
        // Turns the result upside down for the table: a panel at the top has y = 20, which gives
        // 875 - 20 - 300 = 555. In the middle, y = 288 gives 287.
        const int bottomLeftY = frame.y() + frame.height() - topLeft.y() - panel.height();
        EXPECT_EQ(QPoint(topLeft.x(), bottomLeftY), c.bottomLeftOrigin);
        // The same place the indicator panel takes for that position.
        EXPECT_EQ(topLeft, RecordingIndicatorPanel::origin(c.position, frame, panel));
    }
    // Halves go down the screen: (875 - 300) / 2 = 287.5 becomes 288. With a frame that does not
    // start at zero, 100 + (1000 - 480) / 2 = 360 and 50 + (700 - 301) / 2 = 249.5, which becomes
    // 250.
    EXPECT_EQ(PreviewWindowController::centredOrigin(frame, panel), QPoint(480, 288));
    EXPECT_EQ(PreviewWindowController::centredOrigin(QRect(100, 50, 1000, 700), QSize(480, 301)), QPoint(360, 250));
}

TEST(PreviewPlacement, TheStoredStyleChoosesTheKind) {
    struct Case {
        QString style;
        Kind kind;
    };
    // Names are compared with their case, so "Cassette" is unknown while "cassette" is a style.
    // Unknown and empty names fall back to pulse.
    const std::vector<Case> cases{
        {QStringLiteral("pulseBadge"), Kind::pulse},
        {QStringLiteral("Cassette"), Kind::pulse},  // names no style
        {QString(), Kind::pulse},
        {QStringLiteral("microBars"), Kind::standard},
        {QStringLiteral("volumeArc"), Kind::standard},
        {QStringLiteral("cassette"), Kind::standard},
    };
    for (const Case& c : cases) EXPECT_EQ(PreviewWindowController::kindForStoredStyle(c.style), c.kind) << c.style.toStdString();
}

TEST_F(PreviewControllerTest, APanelIsBuiltForTheStylePlacedOnTheNextTurnAndFadedIn) {
    // view is the object name that tells which of the two windows was built.
    struct Case {
        const char* name;
        QString style;
        QString position;
        Kind kind;
        const char* view;
    };
    const std::vector<Case> cases{
        {"the pulse badge at the top right", QStringLiteral("pulseBadge"), QStringLiteral("topRight"), Kind::pulse,
         "PulsePreviewWindow"},
        {"a style that names none, a position that names none", QStringLiteral("nonsense"), QStringLiteral("nowhere"),
         Kind::pulse, "PulsePreviewWindow"},
        {"another style, centred whatever the position", QStringLiteral("glowPill"), QStringLiteral("topRight"),
         Kind::standard, "PreviewWindow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        styles().setSelectedStyleRawValue(c.style);
        styles().setSelectedPositionRawValue(c.position);
        // The panel exists and is visible as soon as this returns, but fully transparent: its
        // place is found on the next turn.
        controller->show(vm.get(), screen());
        FloatingPanelWindow* panel = controller->panel();
        ASSERT_TRUE(panel);
        EXPECT_EQ(controller->kind(), c.kind);
        EXPECT_EQ(controller->view()->objectName(), QLatin1String(c.view));
        EXPECT_TRUE(panel->isVisible());
        EXPECT_EQ(panel->focus(), FloatingPanelWindow::Focus::takesFocus);
        EXPECT_DOUBLE_EQ(panel->alpha(), 0.0) << "ordered front transparent";
        EXPECT_GE(panel->width(), PreviewWindowController::kMinimumWidth);
        EXPECT_EQ(panel->width(), 480);
        EXPECT_EQ(panel->size(), controller->view()->size());

        // Worked out after the show because it depends on the size the panel got from its view.
        const QPoint expected = c.kind == Kind::pulse
                                    ? PreviewWindowController::indicatorPositionOrigin(visible(), panel->size())
                                    : PreviewWindowController::centredOrigin(visible(), panel->size());
        // The result is not used; if the time runs out, the next check fails and prints both
        // positions.
        waitUntil([&] { return panel->pos() == expected; }, 2000);
        EXPECT_EQ(panel->pos(), expected);
        // An unknown position falls back to the bottom row, 20 above the lower edge.
        if (QString(c.position) == QLatin1String("nowhere"))
            EXPECT_EQ(panel->y() + panel->height(), visible().y() + visible().height() - 20);
        // 0.1 seconds is in the middle of the fade-in; 0.15 more is past its end.
        clock.advance(0.1);
        EXPECT_GT(panel->alpha(), 0.0);
        EXPECT_LT(panel->alpha(), 1.0);
        clock.advance(0.15);
        EXPECT_DOUBLE_EQ(panel->alpha(), 1.0);

        // The pulse kind's window is dark, the other follows the desktop.
        const QColor window = panel->palette().color(QPalette::Window);
        if (c.kind == Kind::pulse) {
            EXPECT_LT(window.lightnessF(), 0.2);
            EXPECT_GT(controller->view()->palette().color(QPalette::WindowText).lightnessF(), 0.8);
        } else {
            EXPECT_EQ(window, QGuiApplication::palette().color(QPalette::Window));
        }
        // The panel has to go before the next round, since a show with a panel there keeps it and
        // its kind.
        QCoro::waitFor(controller->dismissAndRestoreFocus(std::nullopt));
        EXPECT_FALSE(controller->panel());
    }
}

TEST_F(PreviewControllerTest, ASecondShowKeepsThePanelAndItsEditsAndPlacesItAgain) {
    styles().setSelectedStyleRawValue(QStringLiteral("pulseBadge"));
    styles().setSelectedPositionRawValue(QStringLiteral("bottomLeft"));
    showAndSettle(screen());
    FloatingPanelWindow* panel = controller->panel();
    PreviewWindow* view = controller->view();
    auto* editor = view->findChild<QPlainTextEdit*>(QStringLiteral("previewEditor"));
    editor->setPlainText(QStringLiteral("an edit in the field"));
    // The place and the opacity are both disturbed, so that the second show has something to put
    // right.
    panel->move(5, 5);  // moved by the user
    panel->setAlpha(0.4);

    // The style changed meanwhile: the kind stays, the placement follows the new style.
    styles().setSelectedStyleRawValue(QStringLiteral("microBars"));
    controller->show(vm.get(), screen());
    EXPECT_EQ(controller->panel(), panel);
    EXPECT_EQ(controller->view(), view);
    EXPECT_EQ(controller->kind(), Kind::pulse);
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("an edit in the field"));
    // Checked with neither the event loop nor the clock moved on: a second show makes the panel
    // opaque and places it at once.
    EXPECT_DOUBLE_EQ(panel->alpha(), 1.0) << "no fade the second time";
    // The panel was at the bottom left; the new style belongs to the standard kind and is centred,
    // although the view is still the pulse one.
    EXPECT_EQ(panel->pos(), PreviewWindowController::centredOrigin(visible(), panel->size()));
    EXPECT_TRUE(panel->isVisible());
}

TEST_F(PreviewControllerTest, ShowingNotesTheApplicationInFrontUnlessItIsThisProgram) {
    struct Case {
        const char* name;
        std::optional<RunningApplication> frontmost;
        std::optional<RunningApplication> noted;
    };
    // Each show follows the one before, with the panel there.
    const std::vector<Case> cases{
        {"another application", kEditor, kEditor},
        {"this program's own window leaves it", kOwnWindow, kEditor},
        {"another one again", kTerminal, kTerminal},
        {"none in front forgets it", std::nullopt, std::nullopt},
        {"this program again", kOwnWindow, std::nullopt},
    };
    // The result depends on the rounds before. This program in front leaves the note alone, so it
    // reads the editor in the second round, but nothing in the last, because the round before it
    // had cleared the note.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->frontmost = c.frontmost;
        controller->show(vm.get(), screen());
        EXPECT_EQ(controller->previousActiveApp(), c.noted);
    }
}

TEST_F(PreviewControllerTest, DismissingClosesAtOnceAndHandsTheFocusBack) {
    struct Case {
        const char* name;
        std::optional<RunningApplication> noted;
        std::optional<RunningApplication> target;
        std::optional<RunningApplication> activated;
    };
    const std::vector<Case> cases{
        {"the target, not the noted application", kEditor, kTerminal, kTerminal},
        {"no target: the noted application", kEditor, std::nullopt, kEditor},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->frontmost = c.noted;
        showAndSettle(screen());
        // The desktop now reports this program, so finding the expected application in front later
        // proves that it was activated.
        desktop->frontmost = kOwnWindow;  // the preview has the focus
        desktop->activations = 0;
        // This pointer turns null when the panel is deleted. The check below accepts a panel that
        // is deleted already or merely hidden.
        QPointer<FloatingPanelWindow> panel = controller->panel();
        // The task runs up to its first wait as soon as it is called, so what it does at once can
        // be checked before anyone awaits it.
        auto dismissal = std::make_shared<QCoro::Task<bool>>(controller->dismissAndRestoreFocus(c.target));
        // Closed at once, without a fade.
        EXPECT_FALSE(controller->panel());
        EXPECT_FALSE(controller->previousActiveApp());
        EXPECT_TRUE(!panel || !panel->isVisible());
        if (!c.activated) {
            // With no application to go back to, the task ends without a wait and gives false.
            EXPECT_TRUE(dismissal->isReady()) << "returned without waiting";
            EXPECT_FALSE(QCoro::waitFor(*dismissal));
            EXPECT_EQ(desktop->activations, 0);
            continue;
        }
        // The activation happens before the wait, and the wait is only for the application to come
        // to the front. The task then gives true.
        EXPECT_EQ(desktop->activations, 1);
        EXPECT_EQ(desktop->frontmost, c.activated);
        EXPECT_FALSE(dismissal->isReady()) << "the activated application gets its time";
        EXPECT_TRUE(QCoro::waitFor(*dismissal));
    }
    // Without a panel nothing is closed or activated.
    desktop->activations = 0;
    // The target is given, but without a panel it is not activated either.
    EXPECT_FALSE(QCoro::waitFor(controller->dismissAndRestoreFocus(kTerminal)));
    EXPECT_EQ(desktop->activations, 0);
}

TEST_F(PreviewControllerTest, HideFadesOutWithoutActivatingAndAShowDuringTheFadeKeepsThePanel) {
    // Both ways have to give the same outcome. Without compositing there is no opacity in between
    // to look at, so those checks are left out.
    for (const bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "with a compositing manager" : "without one (instant fades)");
        FloatingPanelWindow::setCompositingForTests(compositing);
        desktop->frontmost = kEditor;
        showAndSettle(screen());
        QPointer<FloatingPanelWindow> panel = controller->panel();
        desktop->activations = 0;

        // A hide runs its fade out and then closes the panel.
        controller->hide();
        // True without compositing as well: the end of an instant fade still comes later, not
        // within hide().
        EXPECT_TRUE(controller->isFadingOut());
        if (compositing) {
            clock.advance(0.07);
            EXPECT_LT(panel->alpha(), 1.0);
            EXPECT_GT(panel->alpha(), 0.0);
        }
        clock.advance(PreviewWindowController::kFadeOutSeconds + 0.05);
        ASSERT_TRUE(waitUntil([&] { return !controller->panel(); }));
        EXPECT_FALSE(controller->previousActiveApp());
        EXPECT_EQ(desktop->activations, 0);
        // The controller lets go of the panel before the widget is destroyed, hence a second wait.
        ASSERT_TRUE(waitUntil([&] { return !panel; }));

        // A show while the fade runs keeps that panel, and the fade's end no
        // longer closes it.
        showAndSettle(screen());
        panel = controller->panel();
        controller->hide();
        if (compositing) clock.advance(0.07);
        // By now this program is in front. The show must leave the note alone, or the editor would
        // be lost as the application to return to.
        desktop->frontmost = kOwnWindow;
        controller->show(vm.get(), screen());
        EXPECT_EQ(controller->panel(), panel.data());
        EXPECT_FALSE(controller->isFadingOut());
        // Well past the end of the fade that was interrupted; if its end still closed the panel,
        // the checks below would see it.
        clock.advance(1.0);
        spinEventLoop(50);
        ASSERT_TRUE(panel);
        EXPECT_EQ(controller->panel(), panel.data());
        EXPECT_TRUE(panel->isVisible());
        EXPECT_DOUBLE_EQ(panel->alpha(), 1.0);
        EXPECT_EQ(controller->previousActiveApp(), kEditor) << "the application to go back to is still known";
        QCoro::waitFor(controller->dismissAndRestoreFocus(std::nullopt));

        // A hide in the same turn as the show: the fade-in that was to come
        // does not bring the panel back.
        controller->show(vm.get(), screen());
        // Nothing has been placed or faded in at this point, as the event loop has not run since
        // the show.
        panel = controller->panel();
        controller->hide();
        spinEventLoop(20);
        clock.advance(1.0);
        // The hide wins over the pending placement: the controller lets go of the panel, and then
        // the widget is destroyed.
        ASSERT_TRUE(waitUntil([&] { return !controller->panel(); }));
        ASSERT_TRUE(waitUntil([&] { return !panel; }));
    }
}
