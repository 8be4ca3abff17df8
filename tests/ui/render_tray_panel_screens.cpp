// Renders the tray panel offscreen into PNG files, for review (docs/screens/):
//
//   render_tray_panel_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "tray-panel-idle" (ready, with the engine suggestion), "tray-panel-recording",
// "tray-panel-transcribing", "tray-panel-downloading" (a model download at 42 %),
// "tray-panel-needs-permissions", "tray-panel-update" (an update ready to
// install, against a development server). The states are made up; it runs
// under a temporary home.

#include "controller/app_view_model.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "ui/about/updater_manager.h"
#include "ui/menubar/menu_bar_view.h"
#include "ui/screen_run.h"

#include <QApplication>
#include <QFrame>
#include <QVBoxLayout>

namespace {

// The panel as the tray shows it: the view in a thin frame.
bool save(AppViewModel& model, const AppState& state, bool development, const QString& path) {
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
    screenSettle(100);
    return saveScreen(frame, path);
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
    return ok ? 0 : 1;
}
