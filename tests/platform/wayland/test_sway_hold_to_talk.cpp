// Hold-to-talk as a sway user binds it: the README's bindings (the start on
// the key's press, the stop on its release) run the built program's command
// line, the built program runs as the compositor's user in its session (with
// XWayland, as a desktop has it) and hears PulseAudio's virtual microphone,
// and the key is pressed through the compositor by a keyboard of the test's
// own. Quick taps make sway start both commands within milliseconds, so
// they reach the running program in either order: none may leave the
// microphone open.

#include "support/servers.h"
#include "support/sway_fixture.h"
#include "support/test_keyboard.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The recording streams clients have open on the sound server (one line
// each; the virtual microphone's own stream from the sink has no client).
QStringList recordingStreams(const PulseServerFixture& pulse) {
    QStringList streams;
    for (const QString& line :
         pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")})
             .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (line.section(QLatin1Char('\t'), 2, 2) != QLatin1String("-")) streams << line;
    return streams;
}

// Whether a process has ended: gone, or a zombie nobody has reaped yet.
bool ended(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    const qsizetype after = line.lastIndexOf(") ");
    return after < 0 || line.mid(after + 2, 1) == "Z";
}

// Waits until sway has started `count` dictation commands for the key
// bindings and every one of them has ended.
bool commandsSettled(const SwayFixture& sway, int count, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        const QList<qint64> pids = sway.execProcesses(QStringLiteral(MURMELA_BINARY " --"));
        if (pids.size() >= count && std::all_of(pids.begin(), pids.end(), ended)) return true;
        spinEventLoop(50);
    }
    return false;
}

// The program, as the compositor's user in its session.
class RunningMurmela {
public:
    RunningMurmela(SwayFixture& sway, const QString& pulseServer) {
        QStringList arguments = sway.asUser(QStringLiteral(MURMELA_BINARY));
        const QString program = arguments.takeFirst();
        QProcessEnvironment env = sway.sessionEnvironment();
        const QString home = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + pulseServer);
        // No session bus: nothing may autolaunch one on XWayland's display.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home + QStringLiteral("/no-bus"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        writeSettings(sway, home);
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process_, &QProcess::readyRead, [this] { output_ += process_.readAll(); });
        process_.start(program, arguments);
        socket_ = home + QStringLiteral("/be.corvane.murmela.instance");
        home_ = home;
    }
    ~RunningMurmela() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(2000);
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    // Listening for the command line's commands.
    bool listening() const { return QFileInfo::exists(socket_); }
    QString output() const {
        QString text = QString::fromUtf8(output_);
        if (process_.state() == QProcess::NotRunning)
            text += QStringLiteral("\n(ended with status %1: %2)").arg(process_.exitCode()).arg(process_.errorString());
        return text;
    }
    int count(const QString& text) const { return int(output().count(text)); }
    // In the program's flow log (the debug log the settings switch on).
    int flowCount(const QString& text) const {
        QFile log(home_ + QStringLiteral("/.local/state/Murmela/murmela_flow.log"));
        return log.open(QIODevice::ReadOnly) ? int(QString::fromUtf8(log.readAll()).count(text)) : 0;
    }

private:
    // A user who has finished the first start: hold-to-talk, the platform's
    // speech engine in English (ready without a download), no sounds, the
    // flow log on. The folders and the file belong to the compositor's user,
    // private, as the program makes them.
    static void writeSettings(const SwayFixture& sway, const QString& home) {
        const QString folder = home + QStringLiteral("/.config/be.corvane.murmela");
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/settings.json"));
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(R"({"hasCompletedOnboarding": true, "onboarding.version": 2,
 "selectedTranscriptionEngine": "apple_speech_analyzer", "selectedTranscriptionLanguage": "en",
 "recordingModeHold": true, "soundFeedbackEnabled": false, "skipPreviewEnabled": true,
 "autoCorrectEnabled": false, "SUEnableAutomaticChecks": false, "debugLoggingEnabled": true})");
        file.close();
        for (const QString& path : {home + QStringLiteral("/.config"), folder, file.fileName()}) sway.giveToUser(path);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::setPermissions(file.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    QProcess process_;
    QByteArray output_;
    QString socket_;
    QString home_;
};

}  // namespace

TEST(SwayHoldToTalk, AHundredQuickTapsOfTheBoundKeyLeaveNoRecordingRunning) {
    for (const char* tool : {"Xwayland", "pulseaudio", "pactl", "setpriv"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << qPrintable(pulse.error());
    const QString binary = QStringLiteral(MURMELA_BINARY);
    SwayFixture sway(QStringLiteral("output HEADLESS-1 resolution 1280x800\n"
                                    "bindsym --no-repeat Mod4+d exec %1 --start-recording\n"
                                    "bindsym --release Mod4+d exec %1 --stop-recording\n")
                         .arg(binary),
                     SwayFixture::XWayland::with, SwayFixture::Log::verbose);
    if (!sway.available()) GTEST_SKIP() << sway.error().toStdString();
    ASSERT_TRUE(sway.ok()) << sway.error().toStdString();

    // The sound server, reached by the compositor's user too: a socket of
    // its own in that user's runtime folder.
    const QString session = sway.sessionEnvironment().value(QStringLiteral("XDG_RUNTIME_DIR"));
    const QString pulseSocket = session + QStringLiteral("/pulse-native");
    int loaded = -1;
    pulse.pactl({QStringLiteral("load-module"), QStringLiteral("module-native-protocol-unix"),
                 QStringLiteral("auth-anonymous=1"), QStringLiteral("socket=") + pulseSocket},
                &loaded);
    ASSERT_EQ(loaded, 0) << "the sound server did not open a socket for the compositor's user";

    RunningMurmela murmela(sway, pulseSocket);
    ASSERT_TRUE(waitUntil([&] { return murmela.listening() || !murmela.running(); }, 30000))
        << "the program did not start listening:\n" << qPrintable(murmela.output());
    ASSERT_TRUE(murmela.running()) << qPrintable(murmela.output());

    TestKeyboard keys;
    ASSERT_TRUE(keys.ok()) << qPrintable(keys.error());

    // First the key held: the recording really starts on the microphone
    // (the program may still be getting ready for the first press), and ends
    // with the release.
    int commands = 0;
    bool recorded = false;
    for (int attempt = 0; attempt < 10 && !recorded; ++attempt) {
        ASSERT_TRUE(keys.hold(KEY_LEFTMETA, KEY_D));
        recorded = waitUntil([&] { return !recordingStreams(pulse).isEmpty(); }, 3000);
        ASSERT_TRUE(keys.release(KEY_LEFTMETA, KEY_D));
        commands += 2;
        ASSERT_TRUE(commandsSettled(sway, commands, 15000)) << "the bindings' commands did not all run and end";
        ASSERT_TRUE(waitUntil([&] { return recordingStreams(pulse).isEmpty(); }, 10000))
            << "the release left the microphone open:\n" << qPrintable(murmela.output());
        // A hand's pause before the next press.
        QThread::msleep(150);
    }
    ASSERT_TRUE(recorded) << "holding the bound key never opened the microphone:\n" << qPrintable(murmela.output());
    const int startsBefore = murmela.flowCount(QStringLiteral("startRecording SUCCESS"));
    const int droppedBefore = murmela.count(QStringLiteral("start-recording dropped"));

    // A hundred quick taps, each after a hand's pause longer than a release
    // holds back the next press. Once a tap's two commands have run, its
    // recording (when the start came first) has ended too: a start that
    // arrived after its stop would leave the microphone open until the next
    // tap, so each tap is looked at on its own.
    for (int tap = 0; tap < 100; ++tap) {
        SCOPED_TRACE(tap);
        QThread::msleep(60);
        ASSERT_TRUE(keys.tap(KEY_LEFTMETA, KEY_D)) << "the compositor closed the keyboard's connection";
        commands += 2;
        ASSERT_TRUE(commandsSettled(sway, commands, 15000)) << "the bindings' commands did not all run and end";
        ASSERT_TRUE(waitUntil([&] { return recordingStreams(pulse).isEmpty(); }, 5000))
            << "the tap left a recording running:\n" << qPrintable(recordingStreams(pulse).join(QLatin1Char('\n')))
            << "\n" << qPrintable(murmela.output());
    }
    // And stays so.
    spinEventLoop(1000);
    EXPECT_TRUE(recordingStreams(pulse).isEmpty()) << qPrintable(murmela.output());
    EXPECT_TRUE(murmela.running()) << qPrintable(murmela.output());
    std::printf("of 100 taps: %d starts dropped for a stop issued after them, %d recordings started and stopped\n",
                murmela.count(QStringLiteral("start-recording dropped")) - droppedBefore,
                murmela.flowCount(QStringLiteral("startRecording SUCCESS")) - startsBefore);
}
