// The dictation road from the release of the hotkey to the paste, without
// the speech engine's own decoding time: what the program adds around the
// engine (stopping the recorder and finishing its file, making the engine
// ready, the language check, the caret context, the clean-up, focusing the
// target and pasting).
//
// Everything is real and runs on servers of its own, started here: a fresh
// Xvfb with openbox, a session bus with the accessibility bus, PulseAudio
// with a virtual microphone. A 3 s speech recording (Debian's
// pocketsphinx-testdata) plays into the microphone while the right Super key
// is held through XTest; the real controller records through the real
// recorder, the platform speech engine transcribes, and the text is pasted
// into a text field of another program.
//
// The time of one iteration is measured from the key release to the moment
// the text field reports the pasted text, minus the engine's transcription
// time as the flow log records it ("[3/7] Transcription complete"). The
// counters break that time down: the key release until the controller
// stops (releaseToStop), the recorder's stop and the engine's readiness from
// the flow log's step timings, the start of the injection until the text
// arrives (injectingToPaste), and the whole injection call as the flow log
// times it, which goes on after the paste while the clipboard is restored
// (injectCall). A dictation that gets stuck in "transcribing" is cancelled
// and tried again; stuckDictations counts them.
//
//   dictation_road_benchmark [--benchmark_repetitions=N ...]
//   DICTATION_ROAD_FLOW_LOG=1 prints the last session's flow log at the end.

#include "base/debug_logger.h"
#include "controller/app_view_model.h"
#include "history/file_output_service.h"
#include "history/transcription_record.h"
#include "system/hotkeys/hotkey_manager.h"
#include "platform/model_container.h"
#include "platform/paths.h"
#include "platform/speech_recognizer.h"
#include "platform/user_defaults.h"
#include "support/servers.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

const QString kRecording =
    QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav");

UserDefaults& defaults() { return UserDefaults::standard(); }

// Runs the event loop until `condition` holds or the time is up. The loop
// sleeps in the event dispatcher, so events (the text field's report, the
// clipboard requests of the paste) are handled the moment they arrive.
bool runUntil(const std::function<bool()>& condition, int timeoutMs) {
    if (condition()) return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return condition();
}

void pointAt(const char* variable, const QString& path) {
    QDir().mkpath(path);
    qputenv(variable, QFile::encodeName(path));
}

// Exact keys through XTest on a connection of its own.
class Keyboard {
public:
    Keyboard() : display_(XOpenDisplay(nullptr)) {}
    ~Keyboard() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    void send(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
        XFlush(display_);
    }

private:
    Display* display_;
};

// The text field of another program; notes when each new text arrived.
class TextField {
public:
    ~TextField() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }
    bool start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine()) {
                const QByteArray line = process_.readLine().trimmed();
                if (line == "ready") ready_ = true;
                else if (line.startsWith("text ")) {
                    text_ = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
                    ++changes_;
                    lastChange_ = Clock::now();
                }
            }
        });
        process_.start(QStringLiteral(E2E_TEXT_FIELD), {});
        return process_.waitForStarted(5000) && runUntil([this] { return ready_; }, 15000);
    }
    int changes() const { return changes_; }
    Clock::time_point lastChange() const { return lastChange_; }
    const QString& text() const { return text_; }

private:
    QProcess process_;
    bool ready_ = false;
    int changes_ = 0;
    QString text_;
    Clock::time_point lastChange_;
};

// The flow log's last lines, for a failure message.
QString flowLogTail() {
    DebugLogger::shared().flush();
    const std::optional<QString> folder = DebugLogger::shared().logDirectoryURL();
    if (!folder) return {};
    QFile file(*folder + QLatin1Char('/') + DebugLogger::fileName(DebugLogger::LogType::flow));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    return lines.mid(std::max<qsizetype>(0, lines.size() - 70)).join(QLatin1Char('\n'));
}

// The step timings of the last session in the flow log, in seconds.
struct SessionTimings {
    double stop = 0, engineReady = 0, transcription = 0, injection = 0;
    bool complete = false;
};

SessionTimings lastSessionTimings() {
    DebugLogger::shared().flush();
    SessionTimings t;
    const std::optional<QString> folder = DebugLogger::shared().logDirectoryURL();
    if (!folder) return t;
    QFile file(*folder + QLatin1Char('/') + DebugLogger::fileName(DebugLogger::LogType::flow));
    if (!file.open(QIODevice::ReadOnly)) return t;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    static const QRegularExpression elapsed(QStringLiteral("\\[elapsed: ([0-9.]+)s\\]$"));
    const auto seconds = [](const QString& line) { return elapsed.match(line).captured(1).toDouble(); };
    // The entries after the last session start.
    qsizetype from = 0;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].contains(QStringLiteral("========== SESSION ")) && lines[i].endsWith(QStringLiteral(" START ==========")))
            from = i;
    for (qsizetype i = from; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.contains(QStringLiteral(" - [1/7] Audio recorder stopped [elapsed"))) t.stop = seconds(line);
        else if (line.contains(QStringLiteral(" - [2/7] Engine initialized [elapsed"))) t.engineReady = seconds(line);
        else if (line.contains(QStringLiteral(" - [3/7] Transcription complete [elapsed"))) t.transcription = seconds(line);
        else if (line.contains(QStringLiteral(" - [7/7] Text injected [elapsed"))) t.injection = seconds(line);
        else if (line.contains(QStringLiteral("<<< stopRecordingAndTranscribe COMPLETE"))) t.complete = true;
    }
    return t;
}

// The desktop, the servers, the program and its target, made once.
struct Road {
    std::unique_ptr<XServerFixture> display;
    std::unique_ptr<DBusSessionFixture> bus;
    std::unique_ptr<AtSpiFixture> accessibility;
    std::unique_ptr<PulseServerFixture> pulse;
    std::unique_ptr<ModelContainer> container;
    std::unique_ptr<TextField> field;
    std::unique_ptr<AppViewModel> viewModel;
    std::unique_ptr<HotkeyManager> hotkeys;  // after the controller: it goes first
    std::unique_ptr<Keyboard> keyboard;
    QString padded;
    QString error;

    // When the controller began to stop (state transcribing) and to paste
    // (state injecting) in the last dictation.
    Clock::time_point stopping, injecting;
    // Dictations that got stuck in "transcribing" and were tried again.
    int stuck = 0;

    // One dictation, tried again (at most twice) when it gets stuck.
    bool dictateWithRetry(Clock::time_point* released, Clock::time_point* pasted) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            error.clear();
            if (dictate(released, pasted)) return true;
            if (!error.isEmpty()) return false;
        }
        error = QStringLiteral("dictations kept getting stuck");
        return false;
    }

    bool dictate(Clock::time_point* released, Clock::time_point* pasted) {
        const int changesBefore = field->changes();
        bool ended = false, success = false;
        const QMetaObject::Connection connection = QObject::connect(
            viewModel.get(), &AppViewModel::dictationEnded, [&](quint64, bool ok) { ended = true, success = ok; });
        const QMetaObject::Connection states =
            QObject::connect(viewModel.get(), &AppViewModel::stateChanged, [this](const AppState& state) {
                if (state == AppState::transcribing) stopping = Clock::now();
                else if (state == AppState::injecting) injecting = Clock::now();
            });
        keyboard->send(XK_Super_R, true);
        if (!runUntil([&] { return viewModel->state() == AppState::recording && viewModel->recorder().isRecording(); },
                      15000)) {
            error = QStringLiteral("the recording did not start");
            keyboard->send(XK_Super_R, false);
            return false;
        }
        QProcess* player = pulse->playIntoMicrophone(padded);
        runUntil([&] { return player->state() == QProcess::NotRunning; }, 60000);
        *released = Clock::now();
        keyboard->send(XK_Super_R, false);
        const bool done = runUntil([&] { return ended && field->changes() > changesBefore; }, 30000);
        QObject::disconnect(connection);
        QObject::disconnect(states);
        *pasted = field->lastChange();
        if (!done && viewModel->state() == AppState::transcribing && !ended) {
            // A dictation that never finishes (the wait for the caret
            // context can miss its end): cancelled, counted and tried again.
            std::fprintf(stderr, "dictation road: a dictation got stuck:\n%s\n", qPrintable(flowLogTail()));
            viewModel->cancelProcessing();
            ++stuck;
            return false;
        }
        if (!done || !success) {
            error = QStringLiteral("the dictation did not end with a paste (state %1)").arg(viewModel->state().description());
            std::fprintf(stderr, "%s\n", qPrintable(flowLogTail()));
            return false;
        }
        return true;
    }
};

Road* road = nullptr;

void dictationRoad(benchmark::State& state) {
    if (!road || !road->error.isEmpty()) {
        state.SkipWithError(road ? qPrintable(road->error) : "no desktop");
        return;
    }
    Clock::time_point released, pasted;
    // The first dictation loads the engine's model: not measured.
    if (!road->dictateWithRetry(&released, &pasted)) {
        state.SkipWithError(qPrintable(road->error));
        return;
    }
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    double sumRoad = 0, sumTotal = 0, sumEngine = 0, sumStop = 0, sumReady = 0, sumInjection = 0, sumHotkey = 0,
           sumPaste = 0;
    for (auto _ : state) {
        if (!road->dictateWithRetry(&released, &pasted)) {
            state.SkipWithError(qPrintable(road->error));
            return;
        }
        const SessionTimings t = lastSessionTimings();
        if (!t.complete) {
            state.SkipWithError("the flow log has no complete session");
            return;
        }
        const double total = std::chrono::duration<double>(pasted - released).count();
        const double withoutEngine = total - t.transcription;
        state.SetIterationTime(withoutEngine);
        sumRoad += withoutEngine;
        sumTotal += total;
        sumEngine += t.transcription;
        sumStop += t.stop;
        sumReady += t.engineReady;
        sumInjection += t.injection;
        sumHotkey += ms(released, road->stopping);
        sumPaste += ms(road->injecting, pasted);
    }
    const double n = double(state.iterations());
    state.counters["releaseToPaste_ms"] = 1000.0 * sumTotal / n;
    state.counters["engine_ms"] = 1000.0 * sumEngine / n;
    state.counters["withoutEngine_ms"] = 1000.0 * sumRoad / n;
    state.counters["recorderStop_ms"] = 1000.0 * sumStop / n;
    state.counters["engineReady_ms"] = 1000.0 * sumReady / n;
    state.counters["injectCall_ms"] = 1000.0 * sumInjection / n;
    state.counters["releaseToStop_ms"] = sumHotkey / n;
    state.counters["injectingToPaste_ms"] = sumPaste / n;
    state.counters["stuckDictations"] = road->stuck;
    state.SetLabel(road->field->text().right(60).toStdString());
    // The last session's entries with their time stamps, to see where the time goes.
    if (qEnvironmentVariable("DICTATION_ROAD_FLOW_LOG") == QLatin1String("1"))
        std::fprintf(stderr, "%s\n", qPrintable(flowLogTail()));
}
BENCHMARK(dictationRoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Starts the servers and the program; an empty error means ready.
void prepare(Road& r) {
    if (SpeechRecognizer::system()->status(QStringLiteral("en_US")) != SpeechRecognizer::ModelStatus::installed) {
        r.error = QStringLiteral("the package pocketsphinx-en-us is not installed");
        return;
    }
    if (!QFileInfo::exists(kRecording)) {
        r.error = QStringLiteral("the package pocketsphinx-testdata is not installed");
        return;
    }
    r.keyboard = std::make_unique<Keyboard>();
    if (!r.keyboard->ok()) {
        r.error = QStringLiteral("no X display");
        return;
    }
    r.bus = std::make_unique<DBusSessionFixture>();
    if (!r.bus->ok()) {
        r.error = r.bus->error();
        return;
    }
    r.accessibility = std::make_unique<AtSpiFixture>();
    r.pulse = std::make_unique<PulseServerFixture>();
    if (!r.pulse->ok()) {
        r.error = r.pulse->error();
        return;
    }
    r.padded = QDir::tempPath() + QStringLiteral("/speech-padded.wav");
    QProcess sox;
    sox.start(QStringLiteral("sox"), {kRecording, r.padded, QStringLiteral("pad"), QStringLiteral("0.5"), QStringLiteral("0.5")});
    if (!sox.waitForFinished(15000) || sox.exitCode() != 0) {
        r.error = QStringLiteral("sox could not pad the recording");
        return;
    }

    // English dictation, pasted at once; the flow log on for its step
    // timings. The program's own sounds stay off: they would play into the
    // sound card the virtual microphone listens to.
    defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
    defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
    defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);

    QDir().mkpath(SystemPaths::applicationSupportDirectory());
    QString error;
    r.container = ModelContainer::open(TranscriptionRecord::schema(),
                                       SystemPaths::applicationSupportDirectory() + QStringLiteral("/history.store"), &error);
    if (!r.container) {
        r.error = error;
        return;
    }
    r.field = std::make_unique<TextField>();
    if (!r.field->start()) {
        r.error = QStringLiteral("the text field did not get the focus");
        return;
    }
    r.viewModel = std::make_unique<AppViewModel>(r.container.get(), AppViewModel::Environment::system());
    r.viewModel->applyOnboardingDefaults();
    defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
    defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
    r.hotkeys = std::make_unique<HotkeyManager>(r.viewModel.get());
    if (!runUntil([&] { return r.viewModel->state() == AppState::idle; }, 20000))
        r.error = QStringLiteral("the controller did not become ready: ") + r.viewModel->state().description();
}

}  // namespace

int main(int argc, char** argv) {
    // A home of its own: nothing of the real user's settings, history or
    // logs is read or written.
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/murmela-bench-XXXXXX"));
    if (!root.isValid()) return 2;
    const QString base = root.path();
    pointAt("HOME", base + QStringLiteral("/home"));
    pointAt("XDG_CONFIG_HOME", base + QStringLiteral("/home/.config"));
    pointAt("XDG_DATA_HOME", base + QStringLiteral("/home/.local/share"));
    pointAt("XDG_STATE_HOME", base + QStringLiteral("/home/.local/state"));
    pointAt("XDG_CACHE_HOME", base + QStringLiteral("/home/.cache"));
    pointAt("TMPDIR", base + QStringLiteral("/tmp"));
    qputenv("LANG", "C.UTF-8");
    qputenv("LC_ALL", "C.UTF-8");

    Road r;
    r.display = std::make_unique<XServerFixture>(true);
    if (!r.display->ok()) {
        std::fprintf(stderr, "no X server: %s\n", qPrintable(r.display->error()));
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 0;
    {
        QApplication app(argc, argv);
        prepare(r);
        if (!r.error.isEmpty()) std::fprintf(stderr, "dictation road: %s\n", qPrintable(r.error));
        road = &r;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        road = nullptr;
        r.hotkeys.reset();
        r.viewModel.reset();
        FileOutputService::shared().drain();
        r.field.reset();
        r.container.reset();
    }
    r.keyboard.reset();
    r.pulse.reset();
    r.accessibility.reset();
    r.bus.reset();
    r.display.reset();
    return result;
}
