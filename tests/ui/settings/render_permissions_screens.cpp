// Renders the Permissions page offscreen into PNG files, for review
// (docs/screens/):
//
//   render_permissions_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "permissions-page-granted": everything granted and the bus on;
// "permissions-page-missing": the microphone missing from the sound server,
// synthesised keys missing and the bus switched off, with the open buttons;
// "permissions-page-missing-no-settings": no sound server, no bus, and no
// settings program installed, so the rows say what to do instead;
// "permissions-page-wayland": a Wayland desktop with data-control but no
// virtual keyboard, whose portal types the keys and gives the shortcuts.
// The states are made up; nothing of the machine's is read, and it runs
// under a temporary home.

#include "ui/screen_run.h"
#include "ui/settings/permissions_settings_view.h"

#include <QApplication>
#include <QEventLoop>
#include <QLayout>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

struct State {
    bool microphone, soundServer, accessibility;
    AccessibilityBus::Status bus;
    bool settingsInstalled;
    std::optional<WaylandSessionReport> wayland = std::nullopt;
};

PermissionsPageSources madeUp(const State& state) {
    PermissionsPageSources sources;
    sources.microphone = [state] { return state.microphone; };
    sources.soundServer = [state] { return state.soundServer; };
    sources.accessibility = [state] { return state.accessibility; };
    sources.accessibilityBus = [state](QObject* receiver, std::function<void(AccessibilityBus::Status)> done) {
        QMetaObject::invokeMethod(receiver, [done, state] { done(state.bus); }, Qt::QueuedConnection);
    };
    sources.busSwitchOnCommand = [] {
        return QStringLiteral("busctl --user set-property org.a11y.Bus /org/a11y/bus org.a11y.Status IsEnabled b true");
    };
    sources.canOpen = [state](PrivacyPane) { return state.settingsInstalled; };
    sources.open = [](PrivacyPane) { return true; };
    sources.waylandSession = [state](QObject* receiver, std::function<void(std::optional<WaylandSessionReport>)> done) {
        QMetaObject::invokeMethod(receiver, [done, state] { done(state.wayland); }, Qt::QueuedConnection);
    };
    return sources;
}

// The page at the settings window's usual page width, as tall as its rows.
bool save(const State& state, double fontScale, const QString& path) {
    PermissionsSettingsView page(madeUp(state));
    auto* area = page.findChild<QScrollArea*>();
    if (!area) return false;
    fitScrollingPage(page, *area, int(620 * std::max(1.0, fontScale)));
    return saveScreen(page, path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_permissions_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    bool ok = true;
    ok &= save({true, true, true, {true, true, false}, true}, run->fontScale, run->file("permissions-page-granted"));
    ok &= save({false, true, false, {true, false, false}, true}, run->fontScale, run->file("permissions-page-missing"));
    ok &= save({false, false, false, {false, false, false}, false}, run->fontScale,
               run->file("permissions-page-missing-no-settings"));
    WaylandSessionReport plasma;
    plasma.compositor.connected = true;
    plasma.compositor.dataControl = true;
    plasma.portal.reachable = plasma.portal.remoteDesktop = plasma.portal.globalShortcuts = true;
    plasma.shortcutsBound = true;
    ok &= save({true, true, true, {true, true, false}, true, plasma}, run->fontScale, run->file("permissions-page-wayland"));
    return ok ? 0 : 1;
}
