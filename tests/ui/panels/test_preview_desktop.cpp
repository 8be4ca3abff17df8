// The preview on a real desktop: a fresh X server with a window manager, the
// real workspace, paster and panels (the controller's presenter), and a Qt
// program of its own as the window the dictation began in. The recorder and
// the engine are the scripted ones; keys are pressed through XTest as a user
// presses them. A dictation ends in the preview, which takes the keyboard;
// Return gives the focus back to the target and pastes there, Escape drops
// the text, a target that closed meanwhile brings the preview back with the
// banner, and the pulse preview opens where the recording indicator was.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"
#include "support/caret_target_process.h"
#include "support/test_support.h"
#include "ui/indicators/indicator_style.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/panel_presenter.h"
#include "ui/panels/preview_window.h"
#include "ui/panels/preview_window_controller.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include "support/x11_desk.h"

#include <functional>
#include <memory>
#include <optional>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// The window in front, once it belongs to `pid` and `accepts` it.
std::optional<RunningApplication> waitForFront(qint64 pid, const std::function<bool(const RunningApplication&)>& accepts) {
    std::optional<RunningApplication> front;
    waitUntil(
        [&] {
            front = Workspace::frontmostApplication();
            return front && front->processIdentifier == pid && accepts(*front);
        },
        5000);
    if (front && front->processIdentifier == pid && accepts(*front)) return front;
    return std::nullopt;
}

PreviewWindowController& previews() { return PreviewWindowController::shared(); }

class PreviewOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desk.ok()) << "no X display";
        ASSERT_TRUE(folder.isValid());
        L10n::setLanguage(QStringLiteral("en"));
        recorder->folder = folder.path();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setBool(QStringLiteral("skipPreviewEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
    }
    void TearDown() override {
        if (previews().panel()) QCoro::waitFor(previews().dismissAndRestoreFocus(std::nullopt));
        RecordingIndicatorPanel::shared().hide();
        waitUntil([] { return RecordingIndicatorPanel::shared().panel() == nullptr; }, 3000);
        vm.reset();
    }

    // The controller with the real workspace, paster and panels.
    void make() {
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = recorder;
        env.readCaretContext = []() -> QCoro::Task<std::optional<CaretContext>> { co_return std::nullopt; };
        env.pauseMedia = [](quint64) {};
        env.resumeMedia = [](quint64) {};
        env.createEngine = [this](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            return std::make_shared<FakeEngine>(script, script->type.value_or(type));
        };
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(); };
        env.parakeetModelDownloaded = []() -> QCoro::Task<bool> { co_return false; };
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setPresenter(&presenter);
        vm->setState(AppState::idle);
    }

    // The preview, once it has the keyboard with its editor.
    PreviewWindow* waitForPreviewWithTheKeyboard() {
        PreviewWindow* view = nullptr;
        waitUntil(
            [&] {
                view = previews().view();
                if (!view || !previews().panel()) return false;
                auto* editor = view->findChild<QPlainTextEdit*>(QStringLiteral("previewEditor"));
                return previews().panel()->isActiveWindow() && QApplication::focusWidget() == editor;
            },
            5000);
        return view && previews().panel() && previews().panel()->isActiveWindow() ? view : nullptr;
    }

    Desk desk;
    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    PanelPresenter presenter;
    std::unique_ptr<AppViewModel> vm;
};

}  // namespace

TEST_F(PreviewOnTheDesktop, TheDictationWaitsInThePreviewAndGoesWhereTheKeysSay) {
    enum class Then { pressReturn, pressEscape, targetCloses };
    struct Case {
        const char* name;
        QString style;
        Then then;
    };
    const std::vector<Case> cases{
        {"Return pastes into the target, made active again", QStringLiteral("microBars"), Then::pressReturn},
        {"Return from the pulse preview", QStringLiteral("pulseBadge"), Then::pressReturn},
        {"Escape drops the text", QStringLiteral("microBars"), Then::pressEscape},
        {"the target closed: the preview comes back with the banner", QStringLiteral("pulseBadge"), Then::targetCloses},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingIndicatorStyleManager::shared().setSelectedStyleRawValue(c.style);
        CaretTargetProcess target;
        ASSERT_TRUE(target.start(QString(), 0, false)) << "caret_target did not come up";
        const std::optional<RunningApplication> field = waitForFront(target.processId(), [](auto&) { return true; });
        ASSERT_TRUE(field);
        make();
        QCoro::waitFor(vm->startRecording({}));
        ASSERT_EQ(vm->state(), AppState::recording);
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        ASSERT_EQ(vm->state(), AppState::previewing);

        // The preview has the keyboard; the target is no longer in front.
        PreviewWindow* view = waitForPreviewWithTheKeyboard();
        ASSERT_TRUE(view) << "the preview never got the keyboard";
        const unsigned long preview = previews().panel()->winId();
        EXPECT_TRUE(waitUntil([&] { return desk.activeWindow() == preview; }, 3000))
            << "the window manager kept another window active: " << desk.activeWindow();
        EXPECT_EQ(view->editedText(), QStringLiteral("Hello world."));
        EXPECT_EQ(previews().previousActiveApp().has_value(), true);
        const std::optional<RunningApplication> during = Workspace::frontmostApplicationNow();
        ASSERT_TRUE(during);
        EXPECT_FALSE(during->sameWindow(*field));

        switch (c.then) {
        case Then::pressReturn:
            desk.pressKey(XK_Return);
            ASSERT_TRUE(waitUntil([&] { return target.text(1).has_value(); }, 5000)) << "nothing arrived";
            EXPECT_EQ(target.text(1), QStringLiteral("Hello world. "));
            // The paste went to the field because its window was in front again.
            EXPECT_TRUE(waitForFront(target.processId(), [&](const RunningApplication& a) { return a.sameWindow(*field); }));
            EXPECT_TRUE(waitUntil([&] { return vm->state() == AppState::idle; }));
            EXPECT_FALSE(previews().panel());
            break;
        case Then::pressEscape:
            desk.pressKey(XK_Escape);
            ASSERT_TRUE(waitUntil([&] { return vm->state() == AppState::idle && !previews().panel(); }, 5000));
            EXPECT_FALSE(vm->transcription());
            spinEventLoop(300);
            EXPECT_FALSE(target.anyChange()) << "the field got \"" << target.text().toStdString() << '"';
            break;
        case Then::targetCloses: {
            QPointer<PreviewWindow> first = view;
            target.command("close");
            // The preview keeps the keyboard; Return finds no target.
            spinEventLoop(300);
            ASSERT_TRUE(waitForPreviewWithTheKeyboard());
            desk.pressKey(XK_Return);
            ASSERT_TRUE(waitUntil([&] { return !first; }, 5000)) << "the first preview stayed";
            PreviewWindow* again = waitForPreviewWithTheKeyboard();
            ASSERT_TRUE(again) << "no preview came back";
            EXPECT_EQ(vm->state(), AppState::previewing);
            ASSERT_TRUE(vm->error());
            EXPECT_EQ(vm->error()->kind(), TalvoError::injectionFailed);
            ASSERT_TRUE(waitUntil([&] {
                auto* banner = again->findChild<QWidget*>(QStringLiteral("previewBanner"));
                return banner && banner->isVisible();
            }));
            // The banner says why: the paste's own reason, not only that it failed.
            auto* why = again->findChild<QLabel*>(QStringLiteral("previewBannerHelp"));
            ASSERT_TRUE(why);
            EXPECT_TRUE(why->isVisible());
            EXPECT_FALSE(why->text().isEmpty());
            EXPECT_EQ(why->text(), vm->error()->recoverySuggestion().value_or(QString()));
            EXPECT_EQ(again->editedText(), QStringLiteral("Hello world."));
            EXPECT_FALSE(target.anyChange());
            break;
        }
        }
        if (previews().panel()) QCoro::waitFor(previews().dismissAndRestoreFocus(std::nullopt));
        vm.reset();
    }
}

// A window manager that prevents focus stealing as GNOME's and KDE's do
// (tests/support/strict_focus_wm.cpp) takes over the screen: it refuses a
// program's request for the focus that is older than the user's last input
// in the window in front. The user clicks into the field while dictating;
// the preview must still get the keyboard, so that Return inserts and
// Escape cancels there rather than in the field.
TEST_F(PreviewOnTheDesktop, ThePreviewGetsTheKeyboardWhereTheWindowManagerPreventsFocusStealing) {
    QProcess manager;
    QStringList decisions;
    QObject::connect(&manager, &QProcess::readyReadStandardOutput, [&] {
        while (manager.canReadLine()) decisions << QString::fromUtf8(manager.readLine().trimmed());
    });
    manager.start(QStringLiteral(STRICT_FOCUS_WM), QStringList());
    ASSERT_TRUE(manager.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return decisions.contains(QStringLiteral("ready")); }, 10000)) << "no window manager";
    const auto stop = qScopeGuard([&] {
        manager.kill();
        manager.waitForFinished(3000);
    });

    enum class Then { pressReturn, pressEscape };
    for (Then then : {Then::pressReturn, Then::pressEscape}) {
        SCOPED_TRACE(then == Then::pressReturn ? "Return" : "Escape");
        RecordingIndicatorStyleManager::shared().setSelectedStyleRawValue(QStringLiteral("microBars"));
        CaretTargetProcess target;
        ASSERT_TRUE(target.start(QString(), 0, false)) << "caret_target did not come up";
        const std::optional<RunningApplication> field = waitForFront(target.processId(), [](auto&) { return true; });
        ASSERT_TRUE(field);
        make();
        QCoro::waitFor(vm->startRecording({}));
        ASSERT_EQ(vm->state(), AppState::recording);
        ASSERT_TRUE(waitUntil([] {
            FloatingPanelWindow* indicator = RecordingIndicatorPanel::shared().panel();
            return indicator && indicator->windowHandle() && indicator->windowHandle()->isExposed();
        }));
        spinEventLoop(200);
        // While the indicator shows, the user clicks into the field (to put
        // the caret where the text goes).
        desk.click(field->window);
        ASSERT_TRUE(waitUntil([&] { return desk.activeWindow() == field->window; }));
        spinEventLoop(100);
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        ASSERT_EQ(vm->state(), AppState::previewing);

        PreviewWindow* view = waitForPreviewWithTheKeyboard();
        ASSERT_TRUE(view) << "the preview never got the keyboard: " << decisions.join(QStringLiteral("; ")).toStdString();
        const unsigned long preview = previews().panel()->winId();
        EXPECT_TRUE(waitUntil([&] { return desk.activeWindow() == preview; }, 3000))
            << "the window manager refused: " << decisions.join(QStringLiteral("; ")).toStdString();

        if (then == Then::pressReturn) {
            desk.pressKey(XK_Return);
            ASSERT_TRUE(waitUntil([&] { return target.text(1).has_value(); }, 5000)) << "nothing arrived";
            EXPECT_EQ(target.text(1), QStringLiteral("Hello world. "));
            EXPECT_TRUE(waitUntil([&] { return vm->state() == AppState::idle; }));
        } else {
            desk.pressKey(XK_Escape);
            ASSERT_TRUE(waitUntil([&] { return vm->state() == AppState::idle && !previews().panel(); }, 5000));
            EXPECT_FALSE(vm->transcription());
            spinEventLoop(300);
            EXPECT_FALSE(target.anyChange()) << "the field got \"" << target.text().toStdString() << '"';
        }
        if (previews().panel()) QCoro::waitFor(previews().dismissAndRestoreFocus(std::nullopt));
        vm.reset();
    }
}

TEST_F(PreviewOnTheDesktop, ThePulsePreviewOpensWhereTheIndicatorWas) {
    RecordingIndicatorStyleManager::shared().setSelectedStyleRawValue(QStringLiteral("pulseBadge"));
    for (const QString& position : {QStringLiteral("topRight"), QStringLiteral("bottomLeft"), QStringLiteral("center")}) {
        SCOPED_TRACE(position.toStdString());
        RecordingIndicatorStyleManager::shared().setSelectedPositionRawValue(position);
        CaretTargetProcess target;
        ASSERT_TRUE(target.start(QString(), 0, false));
        ASSERT_TRUE(waitForFront(target.processId(), [](auto&) { return true; }));
        make();
        QCoro::waitFor(vm->startRecording({}));
        ASSERT_EQ(vm->state(), AppState::recording);
        FloatingPanelWindow* indicator = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            indicator = RecordingIndicatorPanel::shared().panel();
            return indicator && indicator->isVisible() && indicator->windowHandle() && indicator->windowHandle()->isExposed();
        }));
        const QRect indicatorAt(desk.rootPosition(indicator->winId()), indicator->size());
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        ASSERT_EQ(vm->state(), AppState::previewing);
        ASSERT_TRUE(waitForPreviewWithTheKeyboard());
        FloatingPanelWindow* panel = previews().panel();
        ASSERT_EQ(previews().kind(), PreviewWindowController::Kind::pulse);
        QRect previewAt;
        ASSERT_TRUE(waitUntil([&] {
            previewAt = QRect(desk.rootPosition(panel->winId()), panel->size());
            return previewAt.topLeft() == panel->pos();
        }));
        // The same corner of the grid: the edges the position names line up,
        // a centred axis shares its centre.
        if (position.startsWith(QLatin1String("top"))) EXPECT_EQ(previewAt.top(), indicatorAt.top());
        if (position.startsWith(QLatin1String("bottom"))) EXPECT_EQ(previewAt.bottom(), indicatorAt.bottom());
        if (position.endsWith(QLatin1String("Right"))) EXPECT_EQ(previewAt.right(), indicatorAt.right());
        if (position.endsWith(QLatin1String("Left"))) EXPECT_EQ(previewAt.left(), indicatorAt.left());
        if (position == QLatin1String("center")) EXPECT_LE((previewAt.center() - indicatorAt.center()).manhattanLength(), 2);
        // No compositing manager here: the window is cut to the rounded card.
        ASSERT_FALSE(panel->isCompositing());
        QRegion shape;
        ASSERT_TRUE(waitUntil([&] {
            shape = desk.shape(panel->winId(), ShapeBounding);
            return shape.contains(QPoint(panel->width() / 2, panel->height() / 2));
        }));
        EXPECT_FALSE(shape.contains(QPoint(1, 1))) << "the corner is not cut";
        EXPECT_TRUE(shape.contains(QPoint(16, 1)));
        EXPECT_TRUE(shape.contains(QPoint(panel->width() - 2, panel->height() / 2)));
        QCoro::waitFor(previews().dismissAndRestoreFocus(std::nullopt));
        vm.reset();
    }
}
