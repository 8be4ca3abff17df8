// The command line that reaches the running Murmela: this test is the running
// instance (its single-instance socket in a private runtime folder, its
// commands routed to the hotkey manager over a real controller with doubles
// for the recorder, the engine and the paster), and the built program,
// started as a second process with --start-recording and the others, hands
// its command over the real socket.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/l10n.h"
#include "platform/single_instance.h"
#include "platform/user_defaults.h"
#include "shell/command_line.h"
#include "platform/wayland/murmela_launch.h"
#include "support/test_support.h"
#include "system/hotkeys/hotkey_manager.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

const QString kDictated = QStringLiteral("Meet me at the corner of the square");

using Outcome = LaunchOutcome;

Outcome launch(const QStringList& arguments, const QStringList& prefix = {},
               const QList<QPair<QString, QString>>& changes = {}) {
    return launchMurmela(arguments, prefix, changes);
}

class InstanceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid());
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QFile::setPermissions(runtime.path(),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        previousRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        recorder->folder = folder.path();
        desktop->frontmost = FakeDesktop::app(QStringLiteral("org.example.Editor"), 4242);
        script->texts = {kDictated, kDictated, kDictated};
    }
    void TearDown() override {
        instance.reset();
        hotkeys.reset();
        viewModel.reset();
        L10n::setLanguage(QString());
        qputenv("XDG_RUNTIME_DIR", previousRuntime);
    }

    // Becomes the running instance, its commands going where the program
    // sends them.
    void becomeRunningInstance() {
        viewModel = std::make_unique<AppViewModel>(nullptr, scriptedEnvironment(recorder, injector, desktop, script));
        viewModel->setPresenter(&presenter);
        viewModel->setState(AppState::idle);
        hotkeys = std::make_unique<HotkeyManager>(viewModel.get());
        instance = std::make_unique<SingleInstance>();
        ASSERT_TRUE(instance->becomePrimary());
        instance->setCommandHandler([this](InstanceCommand command) {
            hotkeys->handleInstanceCommand(command);
            return QString();
        });
    }

    bool waitForState(AppState state) {
        return waitUntil([&] { return viewModel->state() == state; }, 10000);
    }

    QTemporaryDir runtime;
    QTemporaryDir folder;
    QByteArray previousRuntime;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    FakePresenter presenter;
    std::unique_ptr<AppViewModel> viewModel;
    std::unique_ptr<HotkeyManager> hotkeys;
    std::unique_ptr<SingleInstance> instance;
};

}  // namespace

TEST_F(InstanceCommands, HoldToTalkThroughTheCommandLineDictatesAndPastes) {
    defaults().setBool(QStringLiteral("recordingModeHold"), true);
    becomeRunningInstance();

    Outcome start = launch({QStringLiteral("--start-recording")});
    EXPECT_EQ(start.exitCode, 0) << qPrintable(start.err);
    ASSERT_TRUE(waitForState(AppState::recording)) << "the start did not reach the controller";
    // A second press while recording changes nothing.
    EXPECT_EQ(launch({QStringLiteral("--start-recording")}).exitCode, 0);
    spinEventLoop(100);
    EXPECT_EQ(recorder->starts, 1);

    Outcome stop = launch({QStringLiteral("--stop-recording")});
    EXPECT_EQ(stop.exitCode, 0) << qPrintable(stop.err);
    ASSERT_TRUE(waitUntil([&] { return !injector->pasted.isEmpty(); }, 10000)) << "nothing was pasted";
    ASSERT_EQ(injector->pasted.size(), 1);
    EXPECT_TRUE(injector->pasted.front().startsWith(kDictated)) << qPrintable(injector->pasted.front());
    EXPECT_TRUE(waitForState(AppState::idle));
    EXPECT_TRUE(start.out.isEmpty() && stop.out.isEmpty()) << qPrintable(start.out + stop.out);
}

// Each command in each mode, from the state it meets: where the controller
// ends up, and whether a recording was pasted or dropped.
TEST_F(InstanceCommands, EachCommandFollowsTheModeAndTheStateAsTheKeysDo) {
    struct Case {
        const char* name;
        bool holdMode;
        bool recordingFirst;  // a dictation is under way when the command comes
        const char* option;
        AppState expected;
        int pasted;
    };
    const Case cases[] = {
        {"toggle from idle starts", true, false, "--toggle-recording", AppState::recording, 0},
        {"toggle while recording stops and pastes", true, true, "--toggle-recording", AppState::idle, 1},
        {"start in toggle mode while recording stops", false, true, "--start-recording", AppState::idle, 1},
        {"start in toggle mode from idle starts", false, false, "--start-recording", AppState::recording, 0},
        {"stop in toggle mode does nothing", false, true, "--stop-recording", AppState::recording, 0},
        {"stop in hold mode from idle does nothing", true, false, "--stop-recording", AppState::idle, 0},
        {"cancel while recording drops it", true, true, "--cancel-recording", AppState::idle, 0},
        {"cancel from idle does nothing", false, false, "--cancel-recording", AppState::idle, 0},
    };
    becomeRunningInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setBool(QStringLiteral("recordingModeHold"), c.holdMode);
        injector->pasted.clear();
        if (c.recordingFirst) {
            viewModel->startRecording({});
            ASSERT_TRUE(waitForState(AppState::recording));
        }
        const Outcome outcome = launch({QString::fromLatin1(c.option)});
        EXPECT_EQ(outcome.exitCode, 0) << qPrintable(outcome.err);
        if (c.expected == AppState::idle && c.recordingFirst) {
            EXPECT_TRUE(waitForState(AppState::idle)) << "still " << qPrintable(viewModel->state().description());
        } else {
            // Nothing changes, or a start: let the posted command run first.
            waitUntil([&] { return viewModel->state() == c.expected && viewModel->state() != AppState::launching; },
                      3000);
            spinEventLoop(200);
        }
        EXPECT_EQ(viewModel->state(), c.expected) << qPrintable(viewModel->state().description());
        if (c.pasted) waitUntil([&] { return injector->pasted.size() >= c.pasted; }, 10000);
        EXPECT_EQ(injector->pasted.size(), c.pasted);
        // Back to idle for the next case, nothing pasted.
        if (viewModel->state() == AppState::recording) {
            viewModel->cancelRecording();
            ASSERT_TRUE(waitForState(AppState::idle));
        }
    }
}

TEST_F(InstanceCommands, WithoutARunningInstanceTheCommandSaysSoAndFails) {
    const Outcome outcome = launch({QStringLiteral("--start-recording")});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("Murmela is not running: start it first")))
        << qPrintable(outcome.err);
    // It did not become an instance itself.
    EXPECT_FALSE(QFileInfo::exists(SingleInstance::socketPath()));
}

TEST_F(InstanceCommands, UnknownCommandsAreRefused) {
    becomeRunningInstance();
    int reopened = 0;
    QObject::connect(instance.get(), &SingleInstance::reopenRequested, [&reopened] { ++reopened; });
    // Misspelt options and bare words never start a second program nor reach
    // the first (which would open its settings): the help line and status 2.
    for (const char* typo : {"--pause-recording", "--start-recordin", "--toggle", "start-recording",
                             "--Start-Recording", "--start-recordings", "-platform"}) {
        SCOPED_TRACE(typo);
        const Outcome misspelt = launch({QString::fromLatin1(typo)});
        EXPECT_EQ(misspelt.exitCode, 2);
        EXPECT_TRUE(misspelt.err.contains(QLatin1String(typo)) && misspelt.err.contains(QStringLiteral("murmela --help")))
            << qPrintable(misspelt.err);
        EXPECT_TRUE(misspelt.err.contains(QStringLiteral("Usage: murmela [option]"))) << qPrintable(misspelt.err);
    }
    spinEventLoop(100);
    EXPECT_EQ(reopened, 0) << "a misspelt option reached the running instance";

    // A line the protocol does not have, written straight to the socket.
    QLocalSocket socket;
    socket.connectToServer(SingleInstance::socketPath());
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write("delete-history\n");
    ASSERT_TRUE(waitUntil([&] { return socket.canReadLine(); }));
    const QString answer = QString::fromUtf8(socket.readLine()).trimmed();
    EXPECT_TRUE(answer.startsWith(QStringLiteral("refused "))) << qPrintable(answer);
    EXPECT_TRUE(answer.contains(QStringLiteral("does not know"))) << qPrintable(answer);
    spinEventLoop(100);
    EXPECT_EQ(viewModel->state(), AppState::idle);
    EXPECT_EQ(recorder->starts, 0);
}

TEST_F(InstanceCommands, ARunningInstanceThatRefusesIsReported) {
    becomeRunningInstance();
    instance->setCommandHandler([](InstanceCommand) { return QStringLiteral("Murmela is still starting."); });
    const Outcome outcome = launch({QStringLiteral("--toggle-recording")});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("Murmela did not take the command: Murmela is still starting.")))
        << qPrintable(outcome.err);
}

// An instance that takes the line but never answers (one started before its
// program was updated): a command is not reported as taken, and a plain
// launch still hands over to it rather than starting a second program.
TEST_F(InstanceCommands, AnInstanceThatNeverAnswers) {
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(SingleInstance::socketPath()));
    QByteArray heard;
    std::vector<std::unique_ptr<QLocalSocket>> connections;
    QObject::connect(&silent, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* socket = silent.nextPendingConnection()) {
            connections.emplace_back(socket);
            QObject::connect(socket, &QLocalSocket::readyRead, [&heard, socket] { heard += socket->readAll(); });
        }
    });
    const Outcome command = launch({QStringLiteral("--start-recording")});
    EXPECT_EQ(command.exitCode, 2);
    EXPECT_TRUE(command.err.contains(QStringLiteral("did not answer"))) << qPrintable(command.err);
    // The command and when it was issued.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^start-recording [0-9]+\n$")).match(QString::fromLatin1(heard)).hasMatch())
        << heard.constData();

    heard.clear();
    const Outcome plain = launch({});
    EXPECT_EQ(plain.exitCode, 0) << qPrintable(plain.err);
    EXPECT_EQ(heard, QByteArray("reopen\n"));
    EXPECT_TRUE(silent.isListening());
}

// An instance started before the program was updated knows the commands
// without their time: it refuses the timed line and takes the plain one.
TEST_F(InstanceCommands, AnInstanceFromBeforeTheUpdateStillTakesTheCommand) {
    QLocalServer older;
    ASSERT_TRUE(older.listen(SingleInstance::socketPath()));
    QStringList heard;
    std::vector<std::unique_ptr<QLocalSocket>> connections;
    QObject::connect(&older, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* socket = older.nextPendingConnection()) {
            connections.emplace_back(socket);
            QObject::connect(socket, &QLocalSocket::readyRead, [&heard, socket] {
                while (socket->canReadLine()) {
                    const QString line = QString::fromUtf8(socket->readLine()).trimmed();
                    heard << line;
                    socket->write(line == QLatin1String("stop-recording") ? "ok\n"
                                                                          : "refused Murmela does not know this command.\n");
                }
            });
        }
    });
    const Outcome outcome = launch({QStringLiteral("--stop-recording")});
    EXPECT_EQ(outcome.exitCode, 0) << qPrintable(outcome.err);
    ASSERT_EQ(heard.size(), 2) << qPrintable(heard.join(QLatin1Char('|')));
    EXPECT_TRUE(heard.front().startsWith(QStringLiteral("stop-recording ")));
    EXPECT_EQ(heard.back(), QStringLiteral("stop-recording"));
}

TEST_F(InstanceCommands, TheSocketIsThisUsersOnly) {
    becomeRunningInstance();
    const QString path = SingleInstance::socketPath();
    ASSERT_TRUE(QFileInfo::exists(path));
    const int bits = permissionBits(path);
    EXPECT_EQ(bits & 0077, 0) << "socket bits " << std::oct << bits;
    EXPECT_EQ(QFileInfo(path).ownerId(), getuid());

    // Another user's launch cannot reach it (only where this test may run a
    // process as another user).
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (getuid() != 0 || setpriv.isEmpty()) GTEST_SKIP() << "cannot run a process as another user here";
    // The other user must reach the folder to meet the socket's own bits.
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                              QFileDevice::ExeOther | QFileDevice::ExeGroup);
    // And the test's own folders above it (never the system's).
    const QString testRoot = QFileInfo(QDir::tempPath()).path();
    for (QString up = QFileInfo(runtime.path()).path(); up.startsWith(testRoot); up = QFileInfo(up).path())
        QFile::setPermissions(up, QFile::permissions(up) | QFileDevice::ExeOther);
    const Outcome other = launch(
        {QStringLiteral("--start-recording")},
        {setpriv, QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")});
    EXPECT_EQ(other.exitCode, 1) << qPrintable(other.err);

    // One that reaches it all the same (root does, or bits opened by
    // someone) is told it was refused, not that the instance did not answer.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther | QFileDevice::WriteOther));
    const Outcome refused = launch(
        {QStringLiteral("--start-recording")},
        {setpriv, QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")});
    EXPECT_EQ(refused.exitCode, 2) << qPrintable(refused.err);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("runs for another user"))) << qPrintable(refused.err);
    EXPECT_FALSE(refused.err.contains(QStringLiteral("did not answer"))) << qPrintable(refused.err);
    spinEventLoop(100);
    EXPECT_EQ(recorder->starts, 0);
}

TEST_F(InstanceCommands, HelpListsTheCommands) {
    const Outcome outcome = launch({QStringLiteral("--help")});
    EXPECT_EQ(outcome.exitCode, 0);
    for (const char* option : {"--start-recording", "--stop-recording", "--toggle-recording", "--cancel-recording"})
        EXPECT_TRUE(outcome.out.contains(QLatin1String(option))) << option << "\n" << qPrintable(outcome.out);
    EXPECT_FALSE(QFileInfo::exists(SingleInstance::socketPath())) << "--help started the program";
}

TEST(CommandLineOptions, OnlyOurOptionsLeaveTheProgramUnstarted) {
    using Kind = CommandLine::Request::Kind;
    const struct {
        QStringList arguments;
        Kind kind;
        std::optional<InstanceCommand> command;
    } cases[] = {
        {{}, Kind::start, std::nullopt},
        // Qt's own options pass, with their values.
        {{QStringLiteral("-platform"), QStringLiteral("offscreen")}, Kind::start, std::nullopt},
        {{QStringLiteral("--platform"), QStringLiteral("xcb"), QStringLiteral("-reverse")}, Kind::start, std::nullopt},
        {{QStringLiteral("-style=fusion")}, Kind::start, std::nullopt},
        {{QStringLiteral("--start-recording")}, Kind::command, InstanceCommand::startRecording},
        {{QStringLiteral("--stop-recording")}, Kind::command, InstanceCommand::stopRecording},
        {{QStringLiteral("--toggle-recording")}, Kind::command, InstanceCommand::toggleRecording},
        {{QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--cancel-recording")},
         Kind::command,
         InstanceCommand::cancelRecording},
        {{QStringLiteral("-h")}, Kind::help, std::nullopt},
        {{QStringLiteral("--help"), QStringLiteral("--start-recording")}, Kind::help, std::nullopt},
        // Everything else is refused.
        {{QStringLiteral("--bench")}, Kind::unknown, std::nullopt},
        {{QStringLiteral("--start-recordings")}, Kind::unknown, std::nullopt},
        {{QStringLiteral("--begin-recording")}, Kind::unknown, std::nullopt},
        {{QStringLiteral("--toggle")}, Kind::unknown, std::nullopt},
        {{QStringLiteral("start-recording")}, Kind::unknown, std::nullopt},
        {{QStringLiteral("--Start-Recording")}, Kind::unknown, std::nullopt},
        {{QStringLiteral("-platform")}, Kind::unknown, std::nullopt},
        {{QStringLiteral("-reverse=1")}, Kind::unknown, std::nullopt},
        {{QStringLiteral("--start-recording"), QStringLiteral("--stop-recording")}, Kind::unknown, std::nullopt},
        {{QStringLiteral("--stop-recording"), QStringLiteral("extra")}, Kind::unknown, std::nullopt},
    };
    for (const auto& c : cases) {
        const CommandLine::Request request = CommandLine::parse(c.arguments);
        EXPECT_EQ(request.kind, c.kind) << qPrintable(c.arguments.join(QLatin1Char(' ')));
        EXPECT_EQ(request.command, c.command) << qPrintable(c.arguments.join(QLatin1Char(' ')));
    }
}

// A plain second launch hands over to the answering instance without first
// sitting out the lock the instance holds (it waited 3 s for it).
TEST_F(InstanceCommands, APlainSecondLaunchHandsOverAtOnce) {
    becomeRunningInstance();
    int reopened = 0;
    QObject::connect(instance.get(), &SingleInstance::reopenRequested, [&reopened] { ++reopened; });
    QElapsedTimer clock;
    clock.start();
    const Outcome plain = launch({});
    const qint64 tookMs = clock.elapsed();
    EXPECT_EQ(plain.exitCode, 0) << qPrintable(plain.err);
    EXPECT_EQ(reopened, 1);
    // Far below the lock's 3,000 ms, whatever the machine's load.
    EXPECT_LT(tookMs, 2500) << "the launch waited for the running instance's lock";
}

// Without any display the program says it needs a desktop session and exits
// with status 1, before Qt's platform plugin could abort and leave a crash
// report.
TEST_F(InstanceCommands, WithoutADisplayTheProgramSaysSoAndLeavesNoCrashReport) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const Outcome outcome = launch({}, {},
                                   {{QStringLiteral("QT_QPA_PLATFORM"), QString()},
                                    {QStringLiteral("HOME"), home.path()},
                                    {QStringLiteral("XDG_STATE_HOME"), home.path() + QStringLiteral("/state")},
                                    {QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config")},
                                    {QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data")},
                                    {QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache")}});
    EXPECT_EQ(outcome.exitCode, 1) << qPrintable(outcome.err);
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("Murmela needs a desktop session"))) << qPrintable(outcome.err);
    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    QStringList left;
    while (files.hasNext()) left << files.next();
    EXPECT_TRUE(left.isEmpty()) << qPrintable(left.join(QLatin1Char('\n')));
    EXPECT_FALSE(QFileInfo::exists(SingleInstance::socketPath())) << "it became an instance";
}

// A start and a stop settled by when they were issued, whatever order they
// reach the instance in.
TEST(CommandOrderTest, AStopIssuedAfterOrJustBeforeAStartDropsIt) {
    constexpr qint64 ms = 1'000'000;
    const qint64 t = 10'000 * ms;
    const struct {
        const char* name;
        std::vector<std::pair<InstanceCommand, qint64>> arrivals;
        std::vector<bool> admitted;
    } cases[] = {
        {"in order", {{InstanceCommand::startRecording, t}, {InstanceCommand::stopRecording, t + 4 * ms}}, {true, true}},
        {"the stop first", {{InstanceCommand::stopRecording, t + 4 * ms}, {InstanceCommand::startRecording, t}},
         {true, false}},
        {"the stop's clock read first", {{InstanceCommand::stopRecording, t - 3 * ms}, {InstanceCommand::startRecording, t}},
         {true, false}},
        {"the next press after a release", {{InstanceCommand::stopRecording, t - 400 * ms}, {InstanceCommand::startRecording, t}},
         {true, true}},
        {"toggle and cancel are never held back",
         {{InstanceCommand::stopRecording, t + 4 * ms}, {InstanceCommand::toggleRecording, t},
          {InstanceCommand::cancelRecording, t}},
         {true, true, true}},
        {"an old stop arriving late still stops",
         {{InstanceCommand::startRecording, t}, {InstanceCommand::stopRecording, t - 2 * ms}}, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandOrder order;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i)
            EXPECT_EQ(order.admit(c.arrivals[i].first, c.arrivals[i].second), c.admitted[i]) << i;
    }
}

// A hundred taps through the socket, their start and stop issued 0 to 5 ms
// apart in either order and arriving in either order: never a recording left
// running.
TEST_F(InstanceCommands, OutOfOrderTapsNeverLeaveARecordingRunning) {
    defaults().setBool(QStringLiteral("recordingModeHold"), true);
    script->texts = std::deque<QString>(200, kDictated);
    becomeRunningInstance();
    // Writes one line on a connection of its own and waits for its answer.
    const auto send = [](const QByteArray& line) {
        QLocalSocket socket;
        socket.connectToServer(SingleInstance::socketPath());
        if (!socket.waitForConnected(2000)) return QByteArray("no connection");
        socket.write(line + '\n');
        if (!waitUntil([&] { return socket.canReadLine(); }, 5000)) return QByteArray("no answer");
        return socket.readLine().trimmed();
    };
    for (int tap = 0; tap < 100; ++tap) {
        SCOPED_TRACE(tap);
        const qint64 gap = qint64(tap % 6) * 1'000'000;
        const bool stopIssuedFirst = tap % 4 >= 2;
        const bool stopArrivesFirst = tap % 2 == 1;
        const qint64 now = monotonicNanoseconds();
        const qint64 startAt = stopIssuedFirst ? now + gap : now;
        const qint64 stopAt = stopIssuedFirst ? now : now + gap;
        const QByteArray start = "start-recording " + QByteArray::number(startAt);
        const QByteArray stop = "stop-recording " + QByteArray::number(stopAt);
        EXPECT_EQ(send(stopArrivesFirst ? stop : start), QByteArray("ok"));
        EXPECT_EQ(send(stopArrivesFirst ? start : stop), QByteArray("ok"));
        // Settled: back to idle, the microphone closed.
        spinEventLoop(20);
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle && !recorder->recording; }, 10000))
            << "left " << qPrintable(viewModel->state().description()) << ", stop "
            << (stopIssuedFirst ? "issued first" : "issued second") << ", "
            << (stopArrivesFirst ? "arrived first" : "arrived second");
    }
    spinEventLoop(300);
    EXPECT_EQ(viewModel->state(), AppState::idle);
    EXPECT_FALSE(recorder->recording);
}

// The same through the built program: each tap's two launches started 0 to
// 5 ms apart, in both orders.
TEST_F(InstanceCommands, TapsOfTwoLaunchesNeverLeaveARecordingRunning) {
    defaults().setBool(QStringLiteral("recordingModeHold"), true);
    script->texts = std::deque<QString>(100, kDictated);
    becomeRunningInstance();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    int taps = 0;
    for (int tap = 0; tap < 40; ++tap) {
        SCOPED_TRACE(tap);
        QProcess first, second;
        first.setProcessEnvironment(environment);
        second.setProcessEnvironment(environment);
        const bool stopFirst = tap % 2 == 1;
        const qint64 before = monotonicNanoseconds();
        first.start(QStringLiteral(MURMELA_BINARY),
                    {stopFirst ? QStringLiteral("--stop-recording") : QStringLiteral("--start-recording")});
        if (tap % 6) QThread::usleep(1000 * (tap % 6));
        second.start(QStringLiteral(MURMELA_BINARY),
                     {stopFirst ? QStringLiteral("--start-recording") : QStringLiteral("--stop-recording")});
        // Each launch is stamped with its process's start, counted in clock
        // ticks (10 ms). Two launches further apart than a tap's release
        // (a loaded machine slow to fork) are a stop and a later press, for
        // which a running recording is right: such a round is not a tap.
        const bool aTap = monotonicNanoseconds() - before < CommandOrder::kStopBeforeStartNs - 20'000'000;
        taps += aTap ? 1 : 0;
        ASSERT_TRUE(waitUntil([&] { return first.state() == QProcess::NotRunning && second.state() == QProcess::NotRunning; },
                              15000));
        EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().constData();
        EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().constData();
        spinEventLoop(20);
        if (!aTap) {
            // Whatever the order decided, a stop issued now ends it, and the
            // next round starts from idle.
            QLocalSocket socket;
            socket.connectToServer(SingleInstance::socketPath());
            ASSERT_TRUE(socket.waitForConnected(2000));
            socket.write("stop-recording " + QByteArray::number(monotonicNanoseconds()) + '\n');
            ASSERT_TRUE(waitUntil([&] { return socket.canReadLine(); }, 5000));
            ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle && !recorder->recording; }, 10000));
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle && !recorder->recording; }, 10000))
            << "left " << qPrintable(viewModel->state().description()) << (stopFirst ? ", stop launched first" : "");
    }
    EXPECT_GE(taps, 20) << "too few rounds launched their two processes within a tap of each other";
}
