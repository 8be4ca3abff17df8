#pragma once

// The desktop of a whole-road dictation, shared by the end-to-end tests: a
// fresh X server with a window manager (the test main's), a session bus with
// the accessibility bus, a PulseAudio server whose virtual microphone hears a
// recording, the keyboard and the mouse through XTest, a text field in a
// program of its own (E2E_TEXT_FIELD), the program's history store, the
// controller with its hotkeys, and the model hub on 127.0.0.1 serving the
// generated Parakeet export and the generated Whisper folder as the base
// variant's export.

#include "base/debug_logger.h"
#include "controller/app_view_model.h"
#include "history/file_output_service.h"
#include "history/transcription_record.h"
#include "models/model_hub_downloader.h"
#include "platform/model_container.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "system/hotkeys/hotkey_manager.h"
#include "support/hub_server.h"
#include "support/parakeet_fixture.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "support/whisper_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace desktoptest {

// A spoken sentence of the test data that the platform engine hears well,
// and what it says.
inline const QString kSpokenSentence =
    QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0930.wav");
inline const char* const kSpokenReference = "he might even have been made amiable himself";

inline UserDefaults& defaults() { return UserDefaults::standard(); }

inline bool toolInstalled(const QString& name) { return !QStandardPaths::findExecutable(name).isEmpty(); }

// The keyboard of the session: exact keys through XTest on a connection of
// its own (xdotool would press the left twin of a right modifier as well).
class Keyboard {
public:
    Keyboard() : display_(XOpenDisplay(nullptr)) {}
    ~Keyboard() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    void press(KeySym sym) { send(sym, true); }
    void release(KeySym sym) { send(sym, false); }

private:
    void send(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
        XFlush(display_);
    }
    Display* display_;
};

// The text field of another program that the dictation types into.
class TextField {
public:
    ~TextField() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(3000)) process_.kill();
            process_.waitForFinished(3000);
        }
    }
    // Starts the program and waits until its field has the keyboard focus.
    bool start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        process_.start(QStringLiteral(E2E_TEXT_FIELD), {});
        if (!process_.waitForStarted(5000)) return false;
        return waitUntil([this] { return ready_; }, 15000);
    }
    qint64 processId() const { return process_.processId(); }
    const QString& text() const { return text_; }
    // Whether the field's window has the keyboard, as it last said.
    bool isActive() const { return active_; }
    // Every text the field has shown, in order.
    const QStringList& history() const { return history_; }

private:
    void readLines() {
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine().trimmed();
            if (line == "ready") ready_ = active_ = true;
            else if (line == "active") active_ = true;
            else if (line == "inactive") active_ = false;
            else if (line.startsWith("text ")) {
                text_ = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
                history_ << text_;
            }
        }
    }
    QProcess process_;
    bool ready_ = false;
    bool active_ = false;
    QString text_;
    QStringList history_;
};

// A copy of `source` with half a second of silence at both ends: the virtual
// microphone loses the first moments of what plays into it.
inline std::optional<QString> paddedCopy(const QString& source, const QString& folder) {
    const QString target = folder + QLatin1Char('/') + QFileInfo(source).completeBaseName() + QStringLiteral("-padded.wav");
    QProcess sox;
    sox.start(QStringLiteral("sox"), {source, target, QStringLiteral("pad"), QStringLiteral("0.5"), QStringLiteral("0.5")});
    if (!sox.waitForFinished(15000) || sox.exitCode() != 0) return std::nullopt;
    return target;
}

// The messages of the flow log (without time stamp, session and source),
// once everything queued so far is on disk.
inline QStringList flowLogMessages() {
    DebugLogger::shared().flush();
    const std::optional<QString> folder = DebugLogger::shared().logDirectoryURL();
    if (!folder) return {};
    const QString text = QString::fromUtf8(readFileBytes(*folder + QLatin1Char('/') +
                                                         DebugLogger::fileName(DebugLogger::LogType::flow)));
    // "[stamp] [S001] [file:line] function() - message", continuation lines as they are.
    static const QRegularExpression entry(QStringLiteral("^\\[[^\\]]+\\] \\[S\\d+\\] \\[[^\\]]+\\] \\S+ - (.*)$"));
    QStringList messages;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = entry.match(line);
        messages << (match.hasMatch() ? match.captured(1) : line);
    }
    return messages;
}

// The first message that starts with `prefix`.
inline std::optional<QString> messageStartingWith(const QStringList& messages, const QString& prefix) {
    for (const QString& m : messages)
        if (m.startsWith(prefix)) return m;
    return std::nullopt;
}

// Position of the first message starting with `prefix`, or -1.
inline qsizetype indexOfPrefix(const QStringList& messages, const QString& prefix) {
    for (qsizetype i = 0; i < messages.size(); ++i)
        if (messages[i].startsWith(prefix)) return i;
    return -1;
}

// The desktop of a whole-road dictation: the servers, the program's history
// store, the controller with its hotkeys, and the held-key dictation.
class DesktopDictation : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sox", "paplay", "pulseaudio"})
            if (!toolInstalled(QString::fromLatin1(tool)))
                MURMELA_SKIP_MISSING_FACILITY(std::string(tool) + " is not installed");
        ASSERT_TRUE(keyboard.ok()) << "no X display";
        ASSERT_TRUE(folder.isValid());
        bus = std::make_unique<DBusSessionFixture>();
        ASSERT_TRUE(bus->ok()) << qPrintable(bus->error());
        accessibility = std::make_unique<AtSpiFixture>();
        ASSERT_TRUE(accessibility->ok()) << qPrintable(accessibility->error());
        pulse = std::make_unique<PulseServerFixture>();
        ASSERT_TRUE(pulse->ok()) << qPrintable(pulse->error());
    }

    void TearDown() override {
        hotkeys.reset();
        viewModel.reset();
        FileOutputService::shared().drain();
        container.reset();
    }

    // The settings every dictation here shares: the language, the flow log
    // as asked, and the program's own sounds off (they would play into the
    // same virtual sound card the microphone listens to).
    static void useSettings(const QString& language, bool flowLog) {
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), language);
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setBool(QStringLiteral("debugLoggingEnabled"), flowLog);
    }

    // The program's history store, where the program keeps it.
    void openHistoryStore() {
        QDir().mkpath(SystemPaths::applicationSupportDirectory());
        const QString storePath = SystemPaths::applicationSupportDirectory() + QStringLiteral("/history.store");
        QString error;
        container = ModelContainer::open(TranscriptionRecord::schema(), storePath, &error);
        ASSERT_TRUE(container) << qPrintable(error);
    }

    // The controller as the program makes it (a launch), watched for its
    // states and the ends of its dictations.
    void launch() {
        hotkeys.reset();
        viewModel.reset();
        viewModel = std::make_unique<AppViewModel>(container.get(), AppViewModel::Environment::system());
        endings.clear();
        states.clear();
        QObject::connect(viewModel.get(), &AppViewModel::dictationEnded, &watching,
                         [this](quint64, bool success) { endings.push_back(success); });
        QObject::connect(viewModel.get(), &AppViewModel::stateChanged, &watching,
                         [this](const AppState& state) { states << state.description(); });
    }

    // The global hotkeys, as the application connects them to the controller.
    void connectHotkeys() { hotkeys = std::make_unique<HotkeyManager>(viewModel.get()); }

    // The first launch of a user who keeps the platform engine, dictating in
    // English: onboarding done with its defaults, ready to dictate, the
    // hotkeys on.
    void launchWithThePlatformEngine() {
        useSettings(QStringLiteral("en"), true);
        ASSERT_NO_FATAL_FAILURE(openHistoryStore());
        launch();
        viewModel->applyOnboardingDefaults();
        useSettings(QStringLiteral("en"), true);
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }, 20000))
            << qPrintable(viewModel->state().description());
        connectHotkeys();
    }

    // Holds the dictation key while `recording` plays into the microphone,
    // starting the playback `leadMs` after the recorder has started, and lets
    // the key go when the playback has ended.
    void holdHotkeyWhilePlaying(const QString& recording, int leadMs = 0) {
        keyboard.press(XK_Super_R);
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::recording && viewModel->recorder().isRecording(); },
                              15000))
            << qPrintable(viewModel->state().description());
        if (leadMs > 0) spinEventLoop(leadMs);
        QProcess* player = pulse->playIntoMicrophone(recording);
        ASSERT_TRUE(player->waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return player->state() == QProcess::NotRunning; }, 60000)) << "paplay did not finish";
        EXPECT_EQ(player->exitCode(), 0) << player->readAllStandardError().toStdString();
        keyboard.release(XK_Super_R);
    }

    // Waits until the dictation under way has ended.
    bool waitForTheEnd() { return waitUntil([&] { return !endings.empty(); }, 90000); }
    std::string statesSeen() const { return states.join(QStringLiteral(", ")).toStdString(); }

    Keyboard keyboard;
    QTemporaryDir folder;
    std::unique_ptr<DBusSessionFixture> bus;
    std::unique_ptr<AtSpiFixture> accessibility;
    std::unique_ptr<PulseServerFixture> pulse;
    std::unique_ptr<ModelContainer> container;
    QObject watching;  // the connections to the controller end with the case
    std::unique_ptr<AppViewModel> viewModel;
    std::unique_ptr<HotkeyManager> hotkeys;
    std::vector<bool> endings;  // of the dictations since the launch
    QStringList states;
};

// The mouse of the session: real clicks through XTest, where the window
// manager and the X server put them.
class Mouse {
public:
    Mouse() : display_(XOpenDisplay(nullptr)) {}
    ~Mouse() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    // Moves the pointer to a point of the screen (in device pixels).
    void moveTo(const QPoint& screenPoint) {
        XTestFakeMotionEvent(display_, -1, screenPoint.x(), screenPoint.y(), CurrentTime);
        XFlush(display_);
    }
    void click(unsigned button = 1) {
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
        XFlush(display_);
    }
    // Clicks the middle of a widget on screen once the pointer is over it
    // (the widget has seen it enter): its place is taken again while the
    // window still moves or lays it out. False when the pointer never got
    // there.
    bool clickCentre(QWidget* widget) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const QPoint centre = widget->mapToGlobal(widget->rect().center());
            const qreal ratio = widget->devicePixelRatioF();
            moveTo(QPoint(qRound(centre.x() * ratio), qRound(centre.y() * ratio)));
            if (waitUntil([&] { return widget->underMouse() && widget->mapToGlobal(widget->rect().center()) == centre; },
                          1000)) {
                click();
                return true;
            }
        }
        return false;
    }

private:
    Display* display_;
};

// ---------------------------------------------------------------------------
// The model hub on 127.0.0.1 with the generated exports.

// The Parakeet export as the hub lists its repository: the quantised models
// the program fetches carry the generated ones, and the unquantised twins
// are listed beside them.
struct HubFile {
    const char* name;
    const char* generated;
    bool lfs;
};
inline constexpr HubFile kParakeetExportOnTheHub[] = {
    {"encoder-model.int8.onnx", "encoder-model.onnx", true},
    {"decoder_joint-model.int8.onnx", "decoder_joint-model.onnx", true},
    {"vocab.txt", "vocab.txt", false},
    {"config.json", "config.json", false},
    {"encoder-model.onnx", "encoder-model.onnx", true},
    {"decoder_joint-model.onnx", "decoder_joint-model.onnx", true},
};

// Where the Parakeet repository's files are fetched from: the repository at
// its pinned revision.
inline const QString kParakeetListingPath = QStringLiteral("/api/models/istupakov/parakeet-tdt-0.6b-v3-onnx/tree/main");
inline const QString kParakeetFilePrefix = QStringLiteral("/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/main/");

// A file of the generated Parakeet export.
inline QByteArray generatedParakeetFile(const char* name) {
    return readFileBytes(QDir(parakeet_fixture::exportFolder()).filePath(QString::fromLatin1(name)));
}

// The Parakeet export on `server`, which the program's settings then name as
// the model hub; `encoder` in place of the generated encoder when given.
inline void serveParakeetExport(hubtest::HubServer& server, const QByteArray& encoder = QByteArray()) {
    for (const HubFile& file : kParakeetExportOnTheHub) {
        const bool quantisedEncoder = QByteArray(file.name) == "encoder-model.int8.onnx";
        const QByteArray body = quantisedEncoder && !encoder.isNull() ? encoder : generatedParakeetFile(file.generated);
        ASSERT_FALSE(body.isEmpty()) << file.generated;
        server.addFile(QString::fromLatin1(file.name), body, file.lfs);
    }
    defaults().setString(ModelHubDownloader::baseURLKey, server.base());
}

// The generated Whisper folder on `server` as the base variant's export (its
// repository names a commit for its branch); the settings name the hub.
inline void serveWhisperBaseExport(hubtest::HubServer& server) {
    server.setCommit(hubtest::kCommit);
    for (const QString& name : whisper_fixture::modelFiles()) {
        const QByteArray body = readFileBytes(whisper_fixture::modelFolder() + QLatin1Char('/') + name);
        ASSERT_FALSE(body.isEmpty()) << name.toStdString();
        server.addFile(name, body, name.startsWith(QLatin1String("onnx/")));
    }
    defaults().setString(ModelHubDownloader::baseURLKey, server.base());
}

// The recording the generated Parakeet export hears as "hello world", with
// half a second of silence at both ends, in `folder`.
inline std::optional<QString> parakeetHelloWorld(const QString& folder) {
    const QString recording = folder + QStringLiteral("/hello-world.wav");
    if (!parakeet_fixture::writeHelloWorldWav(recording)) return std::nullopt;
    return paddedCopy(recording, folder);
}

// The tone the generated Whisper model hears as "Hello world.", in `folder`.
inline std::optional<QString> whisperHelloTone(const QString& folder) {
    const QString recording = folder + QStringLiteral("/hello-tone.wav");
    if (!whisper_fixture::writeWav(recording, whisper_fixture::toneRecording(whisper_fixture::hello), 16000)) return std::nullopt;
    return recording;
}

// Steps that must appear in the flow log in this order (each a prefix of a
// message): those missing or out of order.
inline QStringList missingOrOutOfOrder(const QStringList& log, const QStringList& steps) {
    QStringList missing;
    qsizetype previous = -1;
    for (const QString& step : steps) {
        const qsizetype at = indexOfPrefix(log, step);
        if (at <= previous) missing << step;
        if (at >= 0) previous = at;
    }
    return missing;
}

}  // namespace desktoptest
