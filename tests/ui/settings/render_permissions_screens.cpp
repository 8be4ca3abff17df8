// Renders the Permissions page offscreen into PNG files, for review
// (docs/screens/):
//
//   render_permissions_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "permissions-page-granted": everything granted and the bus on;
// "permissions-page-missing": the microphone missing from the sound server,
// synthesised keys missing and the bus switched off, with the open buttons;
// "permissions-page-missing-no-settings": no sound server, no bus, and no
// settings program installed, so the rows say what to do instead.
// The states are made up; nothing of the machine's is read, and it runs
// under a temporary home.

#include "ui/screen_run.h"
#include "ui/settings/permissions_settings_view.h"

#include <QApplication>
#include <QEventLoop>
#include <QLayout>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

void settle(int ms = 50) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct State {
    bool microphone, soundServer, accessibility;
    AccessibilityBus::Status bus;
    bool settingsInstalled;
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
    return sources;
}

// The page at the settings window's usual page width, as tall as its rows.
bool save(const State& state, double fontScale, const QString& path) {
    PermissionsSettingsView page(madeUp(state));
    const int width = int(620 * std::max(1.0, fontScale));
    page.resize(width, 400);
    page.show();
    settle(150);
    if (auto* content = page.findChild<QWidget*>(QStringLiteral("permissionsPageContent")); content && content->layout()) {
        QLayout* layout = content->layout();
        layout->activate();
        const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : content->sizeHint().height();
        page.resize(width, height + 4);
    }
    settle(100);
    const bool ok = page.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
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
    return ok ? 0 : 1;
}
