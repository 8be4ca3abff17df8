// Renders the tray panel offscreen into PNG files, for review (docs/screens/):
//
//   render_tray_panel_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "tray-panel-idle" (ready, with the engine suggestion), "tray-panel-recording",
// "tray-panel-transcribing", "tray-panel-downloading" (a model download at 42 %),
// "tray-panel-needs-permissions", "tray-panel-update" (an update ready to
// install, against a development server), "tray-panel-idle-no-desktop-keys" and
// "tray-panel-recording-no-desktop-keys" (a Wayland desktop without the shortcut
// portal), "tray-panel-idle-fr", "tray-panel-recording-fr",
// "tray-panel-downloading-fr" (its Cancel with the keyboard) and
// "tray-panel-idle-no-desktop-keys-fr" (the same in French), "tray-icon-dark-panel" and "tray-icon-light-panel" (the icon on a black
// and a white panel). The states are made up; it runs
// under a temporary home.

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "ui/about/updater_manager.h"
#include "platform/global_keys.h"
#include "shell/menu_bar_icon.h"
#include "shell/scene_host.h"
#include "support/scripted_desktop_keys.h"
#include "ui/menubar/menu_bar_view.h"
#include "ui/screen_run.h"

#include <QApplication>
#include <QFrame>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// The panel as the tray shows it: the view in a thin frame; with
// `focusCancel`, the keyboard on the download's Cancel.
bool save(AppViewModel& model, const AppState& state, bool development, const QString& path, bool focusCancel = false) {
    model.setState(state);
    MenuBarView::Actions actions;
    actions.isDevelopmentServer = [development] { return development; };
    QFrame frame;
    frame.setFrameShape(QFrame::StyledPanel);
    frame.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(4, 4, 4, 4);
    auto* view = new MenuBarView(&model, actions);
    layout->addWidget(view);
    frame.show();
    screenSettle();
    frame.resize(view->sizeHint().grownBy(layout->contentsMargins()));
    if (focusCancel) {
        frame.activateWindow();
        view->downloadCancelButton()->setFocus(Qt::TabFocusReason);
    }
    screenSettle(100);
    return saveScreen(frame, path);
}

// A strip of panel in `panel`'s colour with the icon in four states, as a
// tray host composes the icon's pixels onto its panel.
bool iconStrip(AppViewModel& model, const QColor& panel, const QString& path) {
    SceneHost host;
    MenuBarIcon icon(&model, host);
    const qreal scale = qApp->devicePixelRatio();
    constexpr int kSlot = 30;
    QImage strip(QSize(kSlot * 5, 30) * scale, QImage::Format_ARGB32);
    strip.fill(panel);
    QPainter painter(&strip);
    int x = kSlot / 2;
    const auto draw = [&](const AppState& state, bool update) {
        model.setState(state);
        UpdaterManager::shared().setUpdateAvailable(update);
        QImage image = icon.image(scale);
        image.setDevicePixelRatio(1.0);
        painter.drawImage(QPointF(x * scale, 4 * scale), image);
        x += kSlot;
    };
    draw(AppState::idle, false);
    draw(AppState::transcribing, false);
    draw(AppState::recording, false);
    draw(AppState::idle, true);
    painter.end();
    UpdaterManager::shared().setUpdateAvailable(false);
    model.setState(AppState::idle);
    return strip.save(path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_tray_panel_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    AppViewModel model(nullptr, quietEnvironment());
    UserDefaults& defaults = UserDefaults::standard();
    bool ok = true;
    defaults.setInteger(QStringLiteral("analytics_total_sessions"), 5);
    ok &= save(model, AppState::idle, false, run->file("tray-panel-idle"));
    ok &= save(model, AppState::recording, false, run->file("tray-panel-recording"));
    ok &= save(model, AppState::transcribing, false, run->file("tray-panel-transcribing"));
    defaults.setBool(QStringLiteral("engineHintAnswered"), true);
    ok &= save(model, AppState::downloading(0.426), false, run->file("tray-panel-downloading"));
    ok &= save(model, AppState::needsPermissions, false, run->file("tray-panel-needs-permissions"));
    UpdaterManager::shared().setUpdateAvailable(true);
    UpdaterManager::shared().setUpdateReadyToInstall(true);
    UpdaterManager::shared().setAvailableVersion(QStringLiteral("1.4.0"));
    ok &= save(model, AppState::idle, true, run->file("tray-panel-update"));
    UpdaterManager::shared().setUpdateAvailable(false);
    UpdaterManager::shared().setUpdateReadyToInstall(false);
    // The tray icon where the desktop names no colour scheme, on a black and
    // on a white panel: ready, transcribing, recording, an update waiting.
    ok &= iconStrip(model, Qt::black, run->file("tray-icon-dark-panel"));
    ok &= iconStrip(model, Qt::white, run->file("tray-icon-light-panel"));
    // A Wayland desktop without the shortcut portal (sway): the hints name
    // the commands the compositor binds.
    qputenv("WAYLAND_DISPLAY", "wayland-screens");
    KeyboardShortcuts::shared().useDesktopShortcuts(std::make_unique<ScriptedDesktopKeys>(false));
    ok &= save(model, AppState::idle, false, run->file("tray-panel-idle-no-desktop-keys"));
    ok &= save(model, AppState::recording, false, run->file("tray-panel-recording-no-desktop-keys"));
    L10n::setLanguage(QStringLiteral("fr"));
    ok &= save(model, AppState::idle, false, run->file("tray-panel-idle-no-desktop-keys-fr"));
    L10n::setLanguage(QStringLiteral("en"));
    KeyboardShortcuts::shared().useDesktopShortcuts(nullptr);
    qunsetenv("WAYLAND_DISPLAY");
    L10n::setLanguage(QStringLiteral("fr"));
    ok &= save(model, AppState::idle, false, run->file("tray-panel-idle-fr"));
    ok &= save(model, AppState::recording, false, run->file("tray-panel-recording-fr"));
    ok &= save(model, AppState::downloading(0.426), false, run->file("tray-panel-downloading-fr"), true);
    L10n::setLanguage(QStringLiteral("en"));
    return ok ? 0 : 1;
}
