// The recording bar on a scaled desktop: a fresh X server with openbox, the
// program's real panel, and Qt scaled by the environment CTest gives each
// run (QT_SCALE_FACTOR=2, or QT_SCREEN_SCALE_FACTORS=2), which must be set
// before the application is made. The window's shapes are read back from
// the X server (XShapeGetRectangles) and its pixels from the screen, in the
// server's own (device) pixels; clicks are synthesised through XTest there.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "models/model_hub_downloader.h"
#include "platform/floating_window.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "ui/indicators/indicator_style.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/indicator_panel_content.h"
#include "ui/panels/integrated_indicator_bar.h"
#include "ui/panels/panel_presenter.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include "support/x11_desk.h"

#include <vector>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

constexpr unsigned long kDesktopColour = 0x28A05A;

// A rectangle of the window's points in its pixels.
QRect inPixels(const QRectF& points, qreal ratio) {
    return QRectF(points.x() * ratio, points.y() * ratio, points.width() * ratio, points.height() * ratio).toRect();
}

// Every pixel of the capsule (inside its rounded ends) that `region` lacks,
// as a count, sampled on a grid of 3 device pixels.
int uncovered(const QRegion& region, const QRect& capsule) {
    const int radius = capsule.height() / 2;
    int missing = 0;
    for (int y = capsule.top() + 2; y < capsule.bottom() - 1; y += 3)
        for (int x = capsule.left() + radius; x < capsule.right() - radius; x += 3)
            if (!region.contains(QPoint(x, y))) ++missing;
    return missing;
}

class ScaledPanel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desk.ok());
        ASSERT_TRUE(folder.isValid());
        // The run's scale took: Qt works in points of two pixels each.
        ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
        ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
        desk.paintDesktop(kDesktopColour);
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
    }
    void TearDown() override {
        RecordingIndicatorPanel::shared().hide();
        waitUntil([] { return RecordingIndicatorPanel::shared().panel() == nullptr; }, 3000);
        vm.reset();
    }

    // Records with the bar of `style` shown; its window once mapped.
    FloatingPanelWindow* recordWithBar(RecordingIndicatorStyle style) {
        RecordingIndicatorStyleManager::shared().setSelectedStyleRawValue(rawValue(style));
        QCoro::waitFor(vm->startRecording({}));
        EXPECT_EQ(vm->state(), AppState::recording);
        FloatingPanelWindow* window = nullptr;
        waitUntil(
            [&] {
                window = RecordingIndicatorPanel::shared().panel();
                return window && desk.isViewable(window->winId());
            },
            5000);
        return window;
    }
    IntegratedIndicatorBar* bar() {
        auto* wrapper = qobject_cast<RecordingIndicatorWrapperView*>(RecordingIndicatorPanel::shared().hostedView());
        return wrapper ? wrapper->bar() : nullptr;
    }
    // The capsule and the stop button in the window's device pixels.
    QRect capsulePixels(FloatingPanelWindow* window) {
        const QPointF offset = bar()->mapTo(window, QPoint(0, 0));
        return inPixels(bar()->capsuleRect().translated(offset), window->devicePixelRatioF());
    }
    QRect stopPixels(FloatingPanelWindow* window) {
        const QPointF offset = bar()->mapTo(window, QPoint(0, 0));
        return inPixels(bar()->itemRect(IntegratedIndicatorBar::Model::Item::stop).translated(offset),
                        window->devicePixelRatioF());
    }
    bool panelGone() {
        return waitUntil([] { return RecordingIndicatorPanel::shared().panel() == nullptr; }, 5000);
    }

    Desk desk;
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

// Without a compositor the window is cut to the bar in its own pixels: the
// whole capsule shows (its fill, neither the desktop nor black) and takes
// clicks, the corners show the desktop, and the stop button stops.
TEST_F(ScaledPanel, WithoutACompositorTheWholeCapsuleShowsAndItsStopButtonStops) {
    FloatingPanelWindow* window = recordWithBar(RecordingIndicatorStyle::glowPill);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(bar(), nullptr);
    EXPECT_FALSE(window->isCompositing());
    const unsigned long id = window->winId();
    EXPECT_EQ(desk.size(id), QSize(RecordingIndicatorPanel::kWidth * 2, RecordingIndicatorPanel::kHeight * 2));
    const QRect capsule = capsulePixels(window);
    const QRect stop = stopPixels(window);
    ASSERT_FALSE(stop.isEmpty());
    EXPECT_TRUE(capsule.contains(stop)) << stop.x() << "," << stop.y();

    struct Shape {
        const char* name;
        int kind;
    };
    for (const Shape& shape : {Shape{"bounding", ShapeBounding}, Shape{"input", ShapeInput}}) {
        SCOPED_TRACE(shape.name);
        QRegion region;
        EXPECT_TRUE(waitUntil(
            [&] {
                region = desk.shape(id, shape.kind);
                return uncovered(region, capsule) == 0;
            },
            3000))
            << uncovered(region, capsule) << " samples of the capsule outside the shape; its extent "
            << region.boundingRect().width() << "x" << region.boundingRect().height();
        EXPECT_TRUE(region.contains(stop.center()));
        EXPECT_TRUE(region.contains(QRect(stop.center() - QPoint(3, 3), QSize(7, 7))));
        // The corners are not the window's.
        EXPECT_FALSE(region.contains(QPoint(2, 2)));
        EXPECT_FALSE(region.contains(QPoint(desk.size(id).width() - 3, desk.size(id).height() - 3)));
    }

    // On the screen: the capsule's fill over its whole length, the desktop at the corners.
    const QPoint origin = desk.rootPosition(id);
    const int middle = capsule.center().y();
    for (const int x : {capsule.left() + capsule.height() / 2, capsule.center().x(),
                        capsule.right() - capsule.height() / 2}) {
        unsigned long fill = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                fill = desk.pixel(origin + QPoint(x, middle - 10));
                return fill != kDesktopColour && fill != 0x000000UL;
            },
            3000))
            << "at x " << x << ": " << std::hex << fill;
    }
    EXPECT_EQ(desk.pixel(origin + QPoint(2, 2)), kDesktopColour);
    EXPECT_EQ(desk.pixel(origin + QPoint(desk.size(id).width() - 3, desk.size(id).height() - 3)), kDesktopColour);

    desk.click(origin + stop.center());
    EXPECT_TRUE(waitUntil([this] { return vm->state() != AppState::recording; }, 5000));
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_TRUE(waitUntil([this] { return vm->state() == AppState::idle; }, 15000));
    EXPECT_TRUE(panelGone());
}

// Under a compositor only the input shape cuts the window: it covers the
// capsule and the stop button in device pixels, so the button takes its
// click and an empty corner lets one through.
TEST_F(ScaledPanel, WithACompositorTheInputShapeCoversTheCapsuleInDevicePixels) {
    QProcess compositor;
    compositor.start(QStringLiteral("xcompmgr"), {});
    ASSERT_TRUE(compositor.waitForStarted(5000)) << "xcompmgr is needed (scripts/install-deps.sh)";
    ASSERT_TRUE(waitUntil([] { return FloatingWindow::compositingManagerRunning(); }, 5000));
    QPushButton below(QStringLiteral("below"));
    // Kept out of the window manager's hands: its place is exactly the one given.
    below.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
    below.setAttribute(Qt::WA_ShowWithoutActivating);
    int belowClicks = 0;
    QObject::connect(&below, &QPushButton::clicked, [&] { ++belowClicks; });

    FloatingPanelWindow* window = recordWithBar(RecordingIndicatorStyle::volumeArc);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(bar(), nullptr);
    EXPECT_TRUE(window->isCompositing());
    const unsigned long id = window->winId();
    const QRect capsule = capsulePixels(window);
    const QRect stop = stopPixels(window);
    QRegion input;
    EXPECT_TRUE(waitUntil(
        [&] {
            input = desk.shape(id, ShapeInput);
            return uncovered(input, capsule) == 0 && input.contains(stop.center());
        },
        3000))
        << uncovered(input, capsule) << " samples of the capsule outside the input shape";
    EXPECT_FALSE(input.contains(QPoint(2, 2)));

    // An empty corner lets the click through to the window below.
    // Placed from where the server has the panel (Qt's own idea of its
    // geometry may still be on its way), in points.
    const QPoint origin = desk.rootPosition(id);
    const qreal ratio = window->devicePixelRatio();
    below.setGeometry(qRound(origin.x() / ratio), qRound(origin.y() / ratio), 40, 40);
    below.show();
    ASSERT_TRUE(waitUntil([&] { return desk.isViewable(below.winId()) && desk.rootPosition(below.winId()) == origin; }, 5000))
        << "the window below is at " << desk.rootPosition(below.winId()).x() << "," << desk.rootPosition(below.winId()).y();
    window->raise();
    desk.moveTo(origin + QPoint(8, 8));
    EXPECT_TRUE(waitUntil([&] { return desk.windowUnderPointer() == below.winId(); }, 3000))
        << "the pointer is over " << std::hex << desk.windowUnderPointer() << ", the panel is " << id;
    desk.click(origin + QPoint(8, 8));
    EXPECT_TRUE(waitUntil([&] { return belowClicks == 1; }, 3000));
    EXPECT_EQ(vm->state(), AppState::recording);

    desk.click(origin + stop.center());
    EXPECT_TRUE(waitUntil([this] { return vm->state() != AppState::recording; }, 5000));
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_TRUE(waitUntil([this] { return vm->state() == AppState::idle; }, 15000));
    EXPECT_TRUE(panelGone());
    compositor.terminate();
    compositor.waitForFinished(3000);
}

// The desktop's work area comes in device pixels: a dock of 60 of them
// along the bottom keeps 30 points free, and the bar sits above it.
TEST_F(ScaledPanel, TheWorkAreaIsTakenToPoints) {
    const unsigned long dock = desk.addBottomDock(60);
    ASSERT_TRUE(waitUntil(
        [this] {
            const std::optional<QRect> area = FloatingWindow::workArea();
            return area && area->height() == desk.screenHeight() - 60;
        },
        5000));
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect points = screen->geometry();
    EXPECT_EQ(RecordingIndicatorPanel::visibleFrame(screen),
              QRect(points.topLeft(), QSize(points.width(), points.height() - 30)));
    RecordingIndicatorStyleManager::shared().setSelectedPositionRawValue(QStringLiteral("bottomCenter"));
    FloatingPanelWindow* window = recordWithBar(RecordingIndicatorStyle::pulseBadge);
    ASSERT_NE(window, nullptr);
    const QRect capsule = capsulePixels(window);
    const int capsuleBottom = desk.rootPosition(window->winId()).y() + capsule.bottom();
    EXPECT_LT(capsuleBottom, desk.screenHeight() - 60);
    QCoro::waitFor(vm->cancelRecording());
    EXPECT_TRUE(panelGone());
    desk.destroy(dock);
}
