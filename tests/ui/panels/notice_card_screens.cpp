// Renders the indicator panel's notice card, as a real controller shows it,
// into PNG files for review (docs/screens/):
//
//   notice_card_screens <folder>
//
// Each file is the panel window grabbed at the screen's scale, over a plain
// backdrop: run it once as it is and once with QT_SCALE_FACTOR=2; the file
// names carry the scale ("notice-model-missing@2x.png"). The notices are
// those of real dictations over the controller tests' doubles: a Parakeet
// model that is missing while the download server cannot be reached (in
// English and in French), an engine that found no words in the recording,
// a silent recording from a named microphone (in English and in French),
// and a start refused while the previous dictation is transcribed. It runs
// in a temporary home of its own; nothing of the real user's is touched.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/l10n.h"
#include "ui/indicators/animation_clock.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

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

// The panel as it is on the screen, over a backdrop, at the screen's scale.
bool save(RecordingIndicatorPanel& panel, const QString& folder, const QString& name) {
    FloatingPanelWindow* window = panel.panel();
    if (!window) {
        std::fprintf(stderr, "no panel for %s\n", qPrintable(name));
        return false;
    }
    spin(400);  // faded in, drawn
    const QPixmap grab = window->grab();
    const double scale = grab.devicePixelRatio();
    const int margin = 24;
    QImage image((QSizeF(window->size() + QSize(2 * margin, 2 * margin)) * scale).toSize(),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    {
        QPainter painter(&image);
        QLinearGradient backdrop(0, 0, 0, window->height() + 2 * margin);
        backdrop.setColorAt(0, QColor(0x5B, 0x6E, 0x80));
        backdrop.setColorAt(1, QColor(0x9A, 0xA8, 0xB4));
        painter.fillRect(QRectF(QPointF(0, 0), QSizeF(window->size() + QSize(2 * margin, 2 * margin))), backdrop);
        painter.drawPixmap(QPointF(margin, margin), grab);
    }
    const QString path =
        folder + QStringLiteral("/notice-%1@%2x.png").arg(name).arg(int(std::lround(scale)));
    const bool ok = image.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: notice_card_screens <folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!home.isValid()) return 2;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/runtime")).toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QDir().mkpath(out);
    FloatingPanelWindow::setCompositingForTests(true);
    UserDefaults::standard().setBool(QStringLiteral("soundFeedbackEnabled"), false);
    UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));

    RecordingIndicatorPanel panel;
    Presenter presenter(panel);
    auto recorder = std::make_shared<FakeRecorder>();
    recorder->folder = home.path();
    auto injector = std::make_shared<FakeInjector>();
    auto desktop = std::make_shared<FakeDesktop>();
    auto script = std::make_shared<EngineScript>();
    script->type = EngineType::fluidAudio;
    AppViewModel::Environment env = scriptedEnvironment(recorder, injector, desktop, script);
    env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return false; };
    env.dominantLanguage = [](const QString&) { return std::optional<QString>(); };
    env.playSound = [](const QString&) {};
    AppViewModel vm(nullptr, env);
    vm.setPresenter(&presenter);
    vm.setState(AppState::idle);
    panel.setNoticeActionHandler([](DictationNotice::Action, const DictationNotice&) {});

    const auto dictate = [&] {
        QCoro::waitFor(vm.startRecording({}));
        QCoro::waitFor(vm.stopRecordingAndTranscribeAsync());
        spin(50);
    };
    bool ok = true;
    // The model missing, and the download server out of reach.
    script->loadError = TranscriptionError::modelLoadFailed(
        QStringLiteral("The network transfer failed: Host huggingface.co not found"));
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        dictate();
        ok = save(panel, out, language == QLatin1String("en") ? QStringLiteral("model-missing")
                                                              : QStringLiteral("model-missing-fr")) && ok;
    }
    L10n::setLanguage(QStringLiteral("en"));

    // Sound without words.
    script->loadError.reset();
    script->texts = {QString()};
    dictate();
    ok = save(panel, out, QStringLiteral("no-words")) && ok;

    // A silent recording from a named microphone: nothing was heard.
    recorder->silent = true;
    recorder->levelDb = -70.0f;
    recorder->startInfo.boundDeviceName = QStringLiteral("USB Headset Mono");
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        QCoro::waitFor(vm.startRecording({}));
        recorder->levelReads = 0;
        for (int i = 0; i < 100 && recorder->levelReads < 2; ++i) spin(20);
        QCoro::waitFor(vm.stopRecordingAndTranscribeAsync());
        spin(50);
        ok = save(panel, out, language == QLatin1String("en") ? QStringLiteral("nothing-heard")
                                                              : QStringLiteral("nothing-heard-fr")) && ok;
    }
    L10n::setLanguage(QStringLiteral("en"));
    recorder->silent = false;
    recorder->levelDb = -20.0f;
    recorder->startInfo = {};

    // A start refused over the processing of the previous dictation.
    script->texts = {QStringLiteral("Hello world")};
    script->transcribeDelayMs = 1500;
    QCoro::waitFor(vm.startRecording({}));
    QCoro::Task<> stopping = vm.stopRecordingAndTranscribeAsync();
    spin(100);
    QCoro::waitFor(vm.startRecording({}));
    spin(50);
    ok = save(panel, out, QStringLiteral("refused")) && ok;
    QCoro::waitFor(std::move(stopping));
    panel.dismissNotice();
    spin(400);
    return ok ? 0 : 1;
}
