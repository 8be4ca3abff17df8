// Takes the recording bar, as a real controller shows it on an X11 desktop
// without a compositor, off the screen into PNG files for review
// (docs/screens/):
//
//   recording_bar_screens <folder> [<font scale>]
//
// It needs DISPLAY (an X server; Xvfb with openbox will do). The desktop is
// painted a plain green, the bar is shown recording and then processing,
// and what the screen shows around the window is saved: the desktop where
// the window's shape leaves it out, the bar where it is drawn. Run it at
// each scale (QT_SCALE_FACTOR=2) and with a larger font (a font scale of
// 1.5); the names carry both ("recording-bar@2x.png",
// "recording-bar-font150@2x.png"). It runs in a temporary home of its own.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "ui/indicators/indicator_style.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdio>

using namespace dictationtest;

namespace {

void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class Presenter final : public DictationPresenter {
public:
    explicit Presenter(RecordingIndicatorPanel& panel) : panel_(panel) {}
    void showRecordingIndicator(AppViewModel* viewModel) override { panel_.show(viewModel); }
    void hideRecordingIndicator() override { panel_.hide(); }
    void showDictationNotice(AppViewModel* viewModel) override { panel_.showNotice(viewModel); }

private:
    RecordingIndicatorPanel& panel_;
};

void paintDesktop() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XSetWindowBackground(display, DefaultRootWindow(display), 0x28A05A);
    XClearWindow(display, DefaultRootWindow(display));
    XSync(display, False);
    XCloseDisplay(display);
}

// The screen around the panel's window, a margin of 24 points about it.
bool save(RecordingIndicatorPanel& panel, const QString& folder, const QString& name) {
    FloatingPanelWindow* window = panel.panel();
    if (!window) {
        std::fprintf(stderr, "no panel for %s\n", qPrintable(name));
        return false;
    }
    spin(600);  // mapped, drawn and shaped
    const QRect around = window->frameGeometry().adjusted(-24, -24, 24, 24).intersected(window->screen()->geometry());
    const QPixmap shot = window->screen()->grabWindow(0, around.x(), around.y(), around.width(), around.height());
    const QString path = folder + QStringLiteral("/%1@%2x.png").arg(name).arg(int(std::lround(shot.devicePixelRatio())));
    const bool ok = !shot.isNull() && shot.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "could not write", qPrintable(path), shot.width(), shot.height());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "usage: DISPLAY=<an X server> recording_bar_screens <folder> [<font scale>]\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const double fontScale = argc > 2 ? std::atof(argv[2]) : 1.0;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!home.isValid()) return 2;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/runtime")).toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    if (fontScale > 0 && std::abs(fontScale - 1.0) > 0.01) {
        QFont font = QApplication::font();
        font.setPointSizeF(font.pointSizeF() * fontScale);
        QApplication::setFont(font);
    }
    QDir().mkpath(out);
    paintDesktop();
    UserDefaults::standard().setBool(QStringLiteral("soundFeedbackEnabled"), false);
    UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
    RecordingIndicatorStyleManager::shared().setSelectedPositionRawValue(QStringLiteral("center"));

    RecordingIndicatorPanel panel;
    Presenter presenter(panel);
    auto recorder = std::make_shared<FakeRecorder>();
    recorder->folder = home.path();
    recorder->stopDelayMs = 2500;
    auto injector = std::make_shared<FakeInjector>();
    auto desktop = std::make_shared<FakeDesktop>();
    auto script = std::make_shared<EngineScript>();
    AppViewModel::Environment env = scriptedEnvironment(recorder, injector, desktop, script);
    env.dominantLanguage = [](const QString&) { return std::optional<QString>(); };
    env.playSound = [](const QString&) {};
    AppViewModel vm(nullptr, env);
    vm.setPresenter(&presenter);
    vm.setState(AppState::idle);

    const QString font = fontScale > 1.01 ? QStringLiteral("-font%1").arg(int(std::lround(fontScale * 100))) : QString();
    bool ok = true;
    RecordingIndicatorStyleManager::shared().setSelectedStyleRawValue(rawValue(RecordingIndicatorStyle::glowPill));
    QCoro::waitFor(vm.startRecording({}));
    spin(1200);  // a second on the clock
    ok = save(panel, out, QStringLiteral("recording-bar") + font) && ok;
    QCoro::Task<> stopping = vm.stopRecordingAndTranscribeAsync();
    spin(300);
    ok = save(panel, out, QStringLiteral("recording-bar-processing") + font) && ok;
    QCoro::waitFor(std::move(stopping));
    spin(400);
    return ok ? 0 : 1;
}
