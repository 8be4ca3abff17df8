// Start-up of the real program, run as a separate process under a temporary
// home: the history store, the model cache, the debug logs, the stale
// recording clean-up and the hand-over to a running instance.

#include "support/servers.h"
#include "support/test_support.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <functional>
#include <set>
#include <vector>

namespace {

// Runs the program once as a child process inside a given home folder and gathers what it prints.
// The destructor ends the process, so a test that needs the program gone before its next step puts
// the Launch in an inner block. That matters wherever a second Launch uses the same home: while
// the first still ran, the second would hand over to it and exit.
class Launch {
public:
    explicit Launch(const QString& home) : home_(home) {}

    // Starts from the test's own environment, so whatever is not replaced here, PATH for instance,
    // reaches the program too. All home, XDG and temporary folders are moved below home_, which
    // keeps the user's real files out of the tests.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home_);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_ + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_ + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), home_ + QStringLiteral("/.local/state"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home_ + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_ + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("TMPDIR"), home_ + QStringLiteral("/tmp"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // No socket exists at this path, so a sound client finds no server to connect to, even on
        // a machine that has one running.
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent/murmela-test"));
        env.remove(QStringLiteral("DISPLAY"));
        return env;
    }

    // Replaces the whole environment and merges nothing: callers take environment(), change it and
    // hand it back. It has to be called before start(), which reads it once.
    void setEnvironment(const QProcessEnvironment& env) { customEnvironment_ = env; }

    // ASSERT_TRUE returns from the function it stands in, which is why this returns void. A failed
    // start ends start() but not the calling test, which runs on to its next check.
    void start(const QStringList& arguments = {}) {
        // XDG_RUNTIME_DIR must belong to its user with mode 0700, and Qt complains about other
        // modes. The folders are made here since a fresh temporary home has neither.
        QDir().mkpath(home_ + QStringLiteral("/runtime"));
        QFile::setPermissions(home_ + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                    QFileDevice::ExeOwner);
        QDir().mkpath(home_ + QStringLiteral("/tmp"));
        process_.setProcessEnvironment(customEnvironment_.isEmpty() ? environment() : customEnvironment_);
        process_.start(QStringLiteral(MURMELA_BINARY), arguments);
        ASSERT_TRUE(process_.waitForStarted(5000));
    }

    // Reads output until `needle` appears on stdout or stderr.
    bool waitForOutput(const QString& needle, int timeoutMs = 10000) {
        // Output is added up across calls, so a needle that arrives in two pieces is still found,
        // and one printed before this call counts at once.
        return waitUntil(
            [&] {
                collect();
                return out_.contains(needle) || err_.contains(needle);
            },
            timeoutMs);
    }

    // Returns the program's exit code, or one of two values no exit code can take: -1000 when the
    // wait saw no end of the process, -1001 when a signal ended it. Tests pass a short timeout and
    // expect -1000 to show that the program is still running.
    int waitForExit(int timeoutMs = 10000) {
        if (!process_.waitForFinished(timeoutMs)) return -1000;
        collect();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1001;
    }

    // Asks with SIGTERM first, so that the program can shut down in its own way, and kills it
    // after five seconds. With the process already gone it returns at once, so a test may call it
    // and leave the destructor to call it again.
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
        // Picks up what was printed during the shutdown.
        collect();
    }

    ~Launch() { stop(); }

    const QProcess& process() const { return process_; }
    // The reference is to the growing buffer, so its text changes with later calls that collect
    // output.
    const QString& out() { collect(); return out_; }
    const QString& err() { collect(); return err_; }

private:
    // Reading empties QProcess's own buffers, so a piece of output can be had from there just
    // once. Appending it here lets several checks look at the same text.
    void collect() {
        out_ += QString::fromUtf8(process_.readAllStandardOutput());
        err_ += QString::fromUtf8(process_.readAllStandardError());
    }
    QString home_;
    // Empty until setEnvironment() is called; start() then falls back on environment().
    QProcessEnvironment customEnvironment_;
    QProcess process_;
    QString out_, err_;
};

// Lists folders at any depth, hidden ones included. A link to a folder is listed but not entered,
// since FollowSymlinks is not given. The set makes two listings comparable whatever order the file
// system returns them in.
std::set<QString> allFolders(const QString& root) {
    std::set<QString> found;
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) found.insert(it.next());
    return found;
}

// Has to run before start(), so that the switch is on disk when the program comes up. It writes
// the whole file, which loses nothing in the fresh homes it is used with.
void enableDebugLogging(const QString& home) {
    writeFileBytes(home + QStringLiteral("/.config/be.corvane.murmela/settings.json"),
                   "{\n  \"debugLoggingEnabled\": true\n}\n");
}

}  // namespace

TEST(Startup, PrintsTheStorePathAndKeepsRunning) {
    QTemporaryDir home;
    Launch launch(home.path());
    launch.start();
    const QString store = home.path() + QStringLiteral("/.local/share/be.corvane.murmela/history.store");
    // The full path is part of the needle, which shows that the store went below the temporary
    // home and not into the user's own data folder.
    ASSERT_TRUE(launch.waitForOutput(QStringLiteral("Using store at: ") + store)) << launch.err().toStdString();
    ASSERT_TRUE(launch.waitForOutput(QStringLiteral("[DEBUG] AppDelegate: setupStateObservation called")));
    // A fresh user has not been through onboarding.
    ASSERT_TRUE(launch.waitForOutput(QStringLiteral("handleStateChange called with: needsPermissions")));
    // Leaves time for a late failure to show before the check that the process is still there.
    spinEventLoop(300);
    EXPECT_EQ(launch.waitForExit(200), -1000) << "the program should still be running";
    EXPECT_TRUE(QFileInfo(store).isFile());
}

// Four cases: a loose or a usual umask, each with a fresh home and with files left too open by an
// earlier launch. With umask 000, folders asked for with 0777 and files with 0666 would keep those
// modes, so 0700 and 0600 can come about only if the program sets them itself.
TEST(Startup, TheHistoryAndTheSettingsArePrivateUnderAnyUmask) {
    struct Case {
        mode_t umask;
        bool existing;  // a previous launch left 0644 files in 0755 folders
    };
    for (const Case c : {Case{022, false}, Case{000, false}, Case{022, true}, Case{000, true}}) {
        QTemporaryDir home;
        const QString data = home.path() + QStringLiteral("/.local/share/be.corvane.murmela");
        const QString config = home.path() + QStringLiteral("/.config/be.corvane.murmela");
        const QString store = data + QStringLiteral("/history.store");
        const QString settings = config + QStringLiteral("/settings.json");
        // A child process inherits the umask, so it is changed in the test process before the
        // launches and put back later.
        const mode_t previous = umask(c.umask);
        if (c.existing) {
            {
                Launch first(home.path());
                first.start();
                ASSERT_TRUE(first.waitForOutput(QStringLiteral("setupStateObservation called"))) << first.err().toStdString();
                // The settings file can appear after the awaited output line, so it is waited for
                // separately.
                ASSERT_TRUE(waitUntil([&] { return QFile::exists(settings); }));
            }
            ASSERT_TRUE(QFile::exists(store) && QFile::exists(settings));
            // The first launch has ended with its block, so it can no longer change the modes set
            // here. The second launch has to tighten them from 0755 and 0644.
            for (const QString& folder : {data, config}) chmod(QFile::encodeName(folder).constData(), 0755);
            for (const QString& file : {store, settings}) chmod(QFile::encodeName(file).constData(), 0644);
        }
        Launch launch(home.path());
        launch.start();
        // The result is kept instead of asserted at once: a failing ASSERT_TRUE would leave the
        // test before the umask is put back, and later tests in this process would run with the
        // wrong one. The running program has its own copy, which the reset does not touch.
        const bool started = launch.waitForOutput(QStringLiteral("handleStateChange called with: needsPermissions"));
        umask(previous);
        ASSERT_TRUE(started) << launch.err().toStdString();
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(settings); }));
        // On failure the umask is printed in decimal: the case 022 without existing files shows as
        // "18false".
        EXPECT_EQ(permissionBits(data), 0700) << c.umask << c.existing;
        EXPECT_EQ(permissionBits(config), 0700) << c.umask << c.existing;
        EXPECT_EQ(permissionBits(store), 0600) << c.umask << c.existing;
        EXPECT_EQ(permissionBits(settings), 0600) << c.umask << c.existing;
    }
}

TEST(Startup, TraceLinesArePrintedOnlyWithTheDebugLog) {
    for (const bool debug : {false, true}) {
        QTemporaryDir home;
        if (debug) enableDebugLogging(home.path());
        Launch launch(home.path());
        launch.start();
        ASSERT_TRUE(launch.waitForOutput(QStringLiteral("handleStateChange called with: needsPermissions")))
            << launch.err().toStdString();
        const QString line = QStringLiteral("[DEBUG] AppDelegate: Combine sink received state: ");
        // Written: wait for it; left out: give it the time it would take.
        if (debug) launch.waitForOutput(line);
        else spinEventLoop(300);
        // Looks at stdout alone, while waitForOutput() accepts either stream, so a trace line sent
        // to stderr would fail the test.
        EXPECT_EQ(launch.out().contains(line), debug) << launch.out().toStdString();
    }
}

// Nobody can answer a question on the offscreen platform, so the program has to end by itself and
// leave the folder as it found it.
TEST(Startup, GarbageStoreEndsTheProgramAndLeavesTheFileUntouched) {
    QTemporaryDir home;
    const QString store = home.path() + QStringLiteral("/.local/share/be.corvane.murmela/history.store");
    // The length is given because the text holds a zero byte, at which a plain string constructor
    // would stop. It is 21 letters and spaces plus the three bytes 0, 1 and 2, hence 24, and 300
    // copies make 7200 bytes.
    const QByteArray garbage = QByteArray("definitely not SQLite\0\1\2", 24).repeated(300);
    ASSERT_TRUE(writeFileBytes(store, garbage));
    // An old modification time gives away a write that puts back the very same bytes, which
    // comparing the contents would miss.
    struct utimbuf old {1000000000, 1000000000};
    ASSERT_EQ(utime(QFile::encodeName(store).constData(), &old), 0);

    Launch launch(home.path());
    launch.start();
    const int status = launch.waitForExit();
    EXPECT_NE(status, 0);
    // Together with the check above, this accepts only a normal exit with an error code: a timeout
    // gives -1000 and a death by signal -1001, and both fail here.
    EXPECT_GT(status, -1000) << "did not exit";
    EXPECT_TRUE(launch.err().contains(QStringLiteral("Failed to create ModelContainer: "))) << launch.err().toStdString();
    EXPECT_EQ(readFileBytes(store), garbage);
    EXPECT_EQ(QFileInfo(store).lastModified().toSecsSinceEpoch(), 1000000000);
    // A journal, a backup or a temporary file left beside the store would show up in this list.
    const QStringList siblings = QDir(QFileInfo(store).absolutePath()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(siblings, QStringList{QStringLiteral("history.store")});
}

namespace {
// The names of every accessible object of every application on the
// accessibility bus (a label's name is its text).
QStringList accessibleNames() {
    // Accessibility has a bus of its own, whose address is asked for on the session bus. Any
    // failure on the way gives an empty or shorter list, not an error, so the caller polls until
    // the expected text turns up.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    const QDBusMessage address = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    if (address.type() != QDBusMessage::ReplyMessage || address.arguments().isEmpty()) return {};
    // Qt keeps connections by name and would return an existing "a11y" one, so the name is
    // released at the end and the next poll connects afresh.
    QDBusConnection bus = QDBusConnection::connectToBus(address.arguments().first().toString(), QStringLiteral("a11y"));
    QStringList names;
    // Returns the children of one object as pairs of bus name and object path. Both are needed,
    // since a child may live in another process than its parent. An object that does not answer
    // simply has no children.
    const auto children = [&](const QString& service, const QString& path) {
        std::vector<std::pair<QString, QString>> found;
        QDBusMessage request = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.a11y.atspi.Accessible"),
                                                              QStringLiteral("GetChildren"));
        const QDBusMessage reply = bus.call(request, QDBus::Block, 2000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return found;
        // The const matters: QDBusArgument has const overloads for reading and non-const ones for
        // writing, and the calls below need the reading kind.
        const QDBusArgument array = reply.arguments().first().value<QDBusArgument>();
        array.beginArray();
        while (!array.atEnd()) {
            QString childService;
            QDBusObjectPath childPath;
            array.beginStructure();
            array >> childService >> childPath;
            array.endStructure();
            found.emplace_back(childService, childPath.path());
        }
        array.endArray();
        return found;
    };
    // A std::function, because the lambda has to call itself by name. It adds an object's name
    // before those of its children, so the list runs from parent to child.
    std::function<void(const QString&, const QString&, int)> walk = [&](const QString& service, const QString& path,
                                                                         int depth) {
        QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.a11y.atspi.Accessible") << QStringLiteral("Name");
        const QDBusMessage name = bus.call(get, QDBus::Block, 2000);
        if (name.type() == QDBusMessage::ReplyMessage && !name.arguments().isEmpty())
            names << name.arguments().first().value<QDBusVariant>().variant().toString();
        // Applications are walked at depth 0, so names are read down to depth 10, eleven levels in
        // all. The limit also ends the walk if the tree should lead back into itself.
        if (depth < 10)
            for (const auto& [childService, childPath] : children(service, path)) walk(childService, childPath, depth + 1);
    };
    // The children of the registry's root object are the running applications.
    for (const auto& [service, path] : children(QStringLiteral("org.a11y.atspi.Registry"),
                                                QStringLiteral("/org/a11y/atspi/accessible/root")))
        walk(service, path, 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("a11y"));
    return names;
}

// Runs a program to its end and returns its standard output (empty on failure).
QString run(const QString& program, const QStringList& arguments, int timeoutMs = 10000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs) || process.exitCode() != 0) return QString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}
}  // namespace

// All three cases share one home and one damaged file. The first two must leave that file as it
// is, and the last one replaces it, so the order of the cases cannot be changed freely.
TEST(Startup, ADamagedStoreIsExplainedInAMessageWindowThatOffersToMoveItAside) {
    XServerFixture x(true);
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    DBusSessionFixture session;
    ASSERT_TRUE(session.ok()) << session.error().toStdString();
    AtSpiFixture accessibility;
    ASSERT_TRUE(accessibility.ok()) << accessibility.error().toStdString();
    QTemporaryDir home;
    const QString store = home.path() + QStringLiteral("/.local/share/be.corvane.murmela/history.store");
    const QByteArray garbage = QByteArray("definitely not SQLite\n").repeated(300);
    ASSERT_TRUE(writeFileBytes(store, garbage));
    const QString title = QStringLiteral("Murmela cannot open its history");
    const QStringList storeFolder = {QStringLiteral("history.store")};

    struct Case {
        const char* name;
        bool noDialogs;  // the non-interactive switch
        // Null means that no window is expected and nothing is pressed.
        const char* key;  // what the user presses in the window
    };
    for (const Case c : {Case{"Escape quits", false, "Escape"}, Case{"non-interactive", true, nullptr},
                         Case{"Return moves it aside", false, "Return"}}) {
        SCOPED_TRACE(c.name);
        Launch launch(home.path());
        QProcessEnvironment env = launch.environment();
        // Puts back the display that environment() takes away, since this test needs a real
        // window.
        env.insert(QStringLiteral("DISPLAY"), x.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The texts compared below are English, so the language is fixed whatever the machine
        // uses.
        env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        // Qt otherwise publishes its widgets on the accessibility bus only when assistive
        // technology is found to be in use, and accessibleNames() would see nothing.
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        if (c.noDialogs) env.insert(QStringLiteral("MURMELA_NO_DIALOGS"), QStringLiteral("1"));
        launch.setEnvironment(env);
        launch.start();
        if (c.key) {
            // The window is there, names the file, the reason and the two
            // ways out, and the program waits for it.
            const QString window = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                                                    QStringLiteral("--onlyvisible"), QStringLiteral("--name"), title});
            // With --sync, xdotool waits for a matching window and run() stops it after ten
            // seconds, so an empty result means that no window came.
            ASSERT_FALSE(window.isEmpty()) << launch.err().toStdString();
            EXPECT_EQ(launch.waitForExit(300), -1000) << "ended before the window was closed";
            EXPECT_TRUE(launch.err().contains(QStringLiteral("Failed to create ModelContainer: "))) << launch.err().toStdString();
            // What the window says, read as a screen reader would.
            const QString id = window.section(QLatin1Char('\n'), 0, 0);
            QString text;
            // The window can be visible before its objects can be read on the bus, so the names
            // are fetched again until the path and the Quit button are among them. The checks that
            // follow use this last reading.
            ASSERT_TRUE(waitUntil(
                [&] {
                    text = accessibleNames().join(QLatin1Char('\n'));
                    return text.contains(store) && text.contains(QStringLiteral("Quit"));
                },
                10000))
                << text.toStdString();
            EXPECT_TRUE(text.contains(title)) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("file is not a database"))) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("Move the damaged history aside and start a new one")))
                << text.toStdString();
            // A key press without a window id goes to whichever window has the focus, so the
            // message window is activated first.
            run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id});
            run(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(c.key)});
        }
        // The case's name is also what selects the checks, so renaming that case means changing
        // this line too.
        if (QLatin1String(c.name) != QLatin1String("Return moves it aside")) {
            EXPECT_EQ(launch.waitForExit(), 1);
            EXPECT_TRUE(launch.err().contains(QStringLiteral("Failed to create ModelContainer: ")));
            EXPECT_EQ(readFileBytes(store), garbage);
            // Quitting must leave nothing new beside the damaged file, or the next case would not
            // start from the same state.
            EXPECT_EQ(QDir(QFileInfo(store).absolutePath()).entryList(QDir::Files | QDir::Hidden), storeFolder);
            continue;
        }
        // The program starts on a new store; the damaged one is kept beside it.
        ASSERT_TRUE(launch.waitForOutput(QStringLiteral("[HistoryStore] Damaged store kept as: "))) << launch.err().toStdString();
        ASSERT_TRUE(launch.waitForOutput(QStringLiteral("setupStateObservation called"))) << launch.err().toStdString();
        EXPECT_EQ(launch.waitForExit(200), -1000) << "the program should still be running";
        // The end of the backup's name differs from run to run, so it is looked up by pattern, and
        // exactly one match is required.
        const QStringList kept =
            QDir(QFileInfo(store).absolutePath()).entryList({QStringLiteral("history.store.damaged-*")}, QDir::Files);
        ASSERT_EQ(kept.size(), 1);
        const QString backup = QFileInfo(store).absolutePath() + QLatin1Char('/') + kept.first();
        EXPECT_EQ(readFileBytes(backup), garbage);
        EXPECT_EQ(permissionBits(backup), 0600);
        EXPECT_TRUE(launch.out().contains(backup)) << launch.out().toStdString();
        // An SQLite database begins with this text, so the file under the old name is a new store
        // and no longer the garbage.
        EXPECT_TRUE(readFileBytes(store).startsWith("SQLite format 3"));
    }
}

TEST(Startup, AnEmptiedStoreStartsANewHistoryAndItsRecordingsSurviveEverySweep) {
    QTemporaryDir home;
    const QString data = home.path() + QStringLiteral("/.local/share/be.corvane.murmela");
    const QString store = data + QStringLiteral("/history.store");
    const QString audio = data + QStringLiteral("/history/audio/");
    // What a history cut to nothing leaves: the recordings its records named.
    const QStringList recordings{QStringLiteral("0E6B2B1C-9A3E-4E0F-8C1D-2F3A4B5C6D7E.wav"),
                                 QStringLiteral("5A1F0C33-0B8D-4F51-9E2C-7D6A5B4C3D2E.wav")};
    // Four bytes are enough, since the test asks whether the files exist and does not play them.
    for (const QString& name : recordings) ASSERT_TRUE(writeFileBytes(audio + name, "RIFF"));
    ASSERT_TRUE(writeFileBytes(store, QByteArray()));
    {
        Launch first(home.path());
        first.start();
        // The new store notes the recordings it found before any sweep (the
        // journal gone: the note is committed).
        ASSERT_TRUE(waitUntil(
            [&] {
                // SQLite keeps text as plain bytes in its file, so the note can be found without
                // opening the database, which might get in the way of the running program.
                return readFileBytes(store).contains("audioOfEarlierHistory") &&
                       !QFile::exists(store + QStringLiteral("-journal"));
            },
            10000))
            << first.err().toStdString();
    }
    // Checked after the first program has ended, so a sweep during its whole run, shutdown
    // included, would be noticed.
    for (const QString& name : recordings) EXPECT_TRUE(QFile::exists(audio + name)) << name.toStdString();
    // The next launch sweeps what no history names, and only that.
    const QString orphan = audio + QStringLiteral("ORPHAN.wav");
    // Written between the launches, so the first one cannot have noted it as belonging to the
    // earlier history.
    ASSERT_TRUE(writeFileBytes(orphan, "RIFF"));
    Launch second(home.path());
    second.start();
    // The orphan's disappearance proves that the sweep has run. Without that, finding the other
    // recordings in place would say nothing.
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(orphan); }, 10000))
        << second.out().toStdString() << second.err().toStdString();
    for (const QString& name : recordings) EXPECT_TRUE(QFile::exists(audio + name)) << name.toStdString();
}

TEST(Startup, AnUnreadableSettingsFileIsKeptAndTheProgramStarts) {
    QTemporaryDir home;
    const QString folder = home.path() + QStringLiteral("/.config/be.corvane.murmela");
    // Cut off in the middle of "false", so the file is not valid JSON although its first entry is
    // complete.
    const QByteArray truncated = "{\n  \"hasCompletedOnboarding\": true,\n  \"launchAtLogin\": fal";
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/settings.json"), truncated));
    Launch launch(home.path());
    launch.start();
    ASSERT_TRUE(launch.waitForOutput(QStringLiteral("setupStateObservation called"))) << launch.err().toStdString();
    const QStringList backups = QDir(folder).entryList({QStringLiteral("settings.json.unreadable-*")}, QDir::Files);
    // On failure the message lists what the folder does hold.
    ASSERT_EQ(backups.size(), 1) << QDir(folder).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
    const QString backup = folder + QLatin1Char('/') + backups.first();
    EXPECT_EQ(readFileBytes(backup), truncated);
    EXPECT_TRUE(launch.err().contains(QStringLiteral("its contents are kept in ") + backup)) << launch.err().toStdString();
    // The new settings file is the program's own, and valid.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(folder + QStringLiteral("/settings.json")); }));
    // Stopped before reading, so that the file is not read while the program may be writing it,
    // and changes made during shutdown are covered as well.
    launch.stop();
    EXPECT_TRUE(QJsonDocument::fromJson(readFileBytes(folder + QStringLiteral("/settings.json"))).isObject());
    EXPECT_EQ(readFileBytes(backup), truncated);
}

TEST(Startup, CreatesTheModelCacheOnceAndLogsItsHealth) {
    QTemporaryDir home;
    const QString root = home.path() + QStringLiteral("/.cache/murmela");
    {
        Launch first(home.path());
        first.start();
        ASSERT_TRUE(first.waitForOutput(QStringLiteral("Cache health (startup)"))) << first.err().toStdString();
        EXPECT_TRUE(first.err().contains(QStringLiteral("Created directory: ") + root));
    }
    // The empty entry stands for the cache root itself.
    for (const char* folder : {"", "/fluidaudio", "/fluidaudio/Models", "/whisperkit", "/mlx"})
        EXPECT_TRUE(QFileInfo(root + QLatin1String(folder)).isDir()) << folder;
    // Taken over the whole .cache folder and not just the program's part, so a folder the second
    // launch makes elsewhere in it is noticed too.
    const auto before = allFolders(home.path() + QStringLiteral("/.cache"));
    {
        Launch second(home.path());
        second.start();
        ASSERT_TRUE(second.waitForOutput(QStringLiteral("Cache health (startup)")));
        EXPECT_FALSE(second.err().contains(QStringLiteral("Created directory: "))) << second.err().toStdString();
        // Shows that the second launch did reach the cache set-up and found its link in place, so
        // the missing "Created directory" lines do not come from skipped work.
        EXPECT_TRUE(second.err().contains(QStringLiteral("Symlink already exists at")));
    }
    EXPECT_EQ(allFolders(home.path() + QStringLiteral("/.cache")), before);
}

TEST(Startup, DebugLogsRotateAndFollowTheLineFormat) {
    QTemporaryDir home;
    enableDebugLogging(home.path());
    const QString logs = home.path() + QStringLiteral("/.local/state/Murmela");
    // Stands for the log of an earlier launch, which the program has to move to the .prev name
    // before it writes its own.
    ASSERT_TRUE(writeFileBytes(logs + QStringLiteral("/murmela_flow.log"), "old launch\n"));
    Launch launch(home.path());
    launch.start();
    const QString flow = logs + QStringLiteral("/murmela_flow.log");
    ASSERT_TRUE(waitUntil([&] { return readFileBytes(flow).contains("[STARTUP] Murmela PID: "); }, 10000))
        << launch.err().toStdString();
    EXPECT_EQ(readFileBytes(logs + QStringLiteral("/murmela_flow.prev.log")), QByteArray("old launch\n"));
    // One reading of the log serves all checks below, so the lines they look for must be in the
    // file by the time the PID line is.
    const QString text = QString::fromUtf8(readFileBytes(flow));
    EXPECT_FALSE(text.contains(QStringLiteral("old launch")));
    // Expects a time with milliseconds, the mark [S000], a source file with its line such as
    // [Name.cpp:42], one word without spaces, a dash and the message. The multiline option lets ^
    // and $ match at the ends of single lines; without it the whole log would have to be that one
    // line.
    const QRegularExpression line(QStringLiteral(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[S000\] \[[^:\]]+\.cpp:\d+\] \S+ - \[STARTUP\] App launched, frontmost: .+ \(bundle: .+\)$)"),
        QRegularExpression::MultilineOption);
    EXPECT_TRUE(line.match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("=== Debug logging initialized (app launch) ===")));
    EXPECT_EQ(permissionBits(flow), 0600);
    EXPECT_EQ(permissionBits(logs), 0700);
}

TEST(Startup, RemovesRecordingsOlderThanHalfAnHour) {
    // The age of a recording is its creation (birth) time, which no test can
    // set: the program is run with its clock moved ahead instead (libfaketime;
    // file times are left alone), first by 25 minutes, then by 31.
    const QString faketime = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");
    // The path is that of Debian-style systems on x86-64; where the library lies elsewhere the
    // test is skipped, not failed.
    if (!QFile::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed";
    QTemporaryDir home;
    // The private recordings folder of the program: "murmela-<uid>" in TMPDIR.
    const QString folder = home.path() + QStringLiteral("/tmp/murmela-") + QString::number(geteuid());
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString recording = folder + QStringLiteral("/recording_11111111-1111-1111-1111-111111111111.wav");
    // Each name misses the pattern of a recording in one respect: the first has its extension in
    // capitals, the other two have another prefix. All are as old as the recording, so only their
    // names can save them.
    const QStringList kept = {folder + QStringLiteral("/recording_22222222-2222-2222-2222-222222222222.WAV"),
                              folder + QStringLiteral("/padded_33333333-3333-3333-3333-333333333333.wav"),
                              folder + QStringLiteral("/preproc_44444444-4444-4444-4444-444444444444.wav")};
    QStringList all = kept;
    all << recording;
    for (const QString& path : all) ASSERT_TRUE(writeFileBytes(path, "RIFF"));

    // Returns a pointer because a Launch holds a QProcess and can be neither copied nor moved. The
    // preloaded library goes into the child's environment alone, so the test's own clock and
    // timeouts stay true.
    auto launchAhead = [&](const char* seconds) {
        auto launch = std::make_unique<Launch>(home.path());
        QProcessEnvironment env = launch->environment();
        env.insert(QStringLiteral("LD_PRELOAD"), faketime);
        env.insert(QStringLiteral("FAKETIME"), QString::fromLatin1(seconds));
        env.insert(QStringLiteral("NO_FAKE_STAT"), QStringLiteral("1"));
        env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        launch->setEnvironment(env);
        launch->start();
        return launch;
    };
    {
        // 1500 seconds are 25 minutes, below the limit of 1800 seconds.
        auto launch = launchAhead("+1500");
        ASSERT_TRUE(launch->waitForOutput(QStringLiteral("Cache health (startup)"))) << launch->err().toStdString();
        EXPECT_FALSE(launch->err().contains(QStringLiteral("Cleaned up"))) << launch->err().toStdString();
        EXPECT_TRUE(QFile::exists(recording));
    }
    {
        // 1900 seconds are 31 minutes and 40 seconds, just past the limit. The count of 1 in the
        // message also shows that the three other files were not taken for recordings.
        auto launch = launchAhead("+1900");
        ASSERT_TRUE(launch->waitForOutput(QStringLiteral("Cleaned up 1 old audio file(s)"))) << launch->err().toStdString();
        EXPECT_FALSE(QFile::exists(recording));
        for (const QString& path : kept) EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    }
}

TEST(Startup, BenchModeRunsHeadlessAndLeavesTheProgramsFilesAlone) {
    // No display, no sound server: the benchmark needs neither, opens no
    // history store, makes no settings file and writes nothing on stdout.
    QTemporaryDir home;
    Launch launch(home.path());
    QProcessEnvironment env = launch.environment();
    // With DISPLAY gone as well, Qt has no usable screen, so a benchmark that tried to set up the
    // graphical program would fail before printing the lines expected below.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    launch.setEnvironment(env);
    // The file does not exist on purpose: the run then ends quickly with an error, after it has
    // shown which mode it is in.
    const QString config = home.path() + QStringLiteral("/absent.json");
    launch.start({QStringLiteral("--bench"), config});
    EXPECT_EQ(launch.waitForExit(), 1);
    EXPECT_TRUE(launch.out().isEmpty()) << launch.out().toStdString();
    EXPECT_TRUE(launch.err().contains(QStringLiteral("[Bench] config: ") + config)) << launch.err().toStdString();
    EXPECT_TRUE(launch.err().contains(QStringLiteral("[Bench] FATAL: The configuration ") + config +
                                      QStringLiteral(" cannot be read")))
        << launch.err().toStdString();
    EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/.local/share/be.corvane.murmela/history.store")));
    EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/.config/be.corvane.murmela")));
}

TEST(Startup, ASecondLaunchHandsOverAndExits) {
    QTemporaryDir home;
    Launch first(home.path());
    first.start();
    // The first instance has to be up before the second starts, or there would be nobody to hand
    // over to.
    ASSERT_TRUE(first.waitForOutput(QStringLiteral("setupStateObservation called")));
    Launch second(home.path());
    second.start();
    EXPECT_EQ(second.waitForExit(5000), 0);
    // The second process must end before it gets to the store, which the first one is using.
    EXPECT_FALSE(second.out().contains(QStringLiteral("Using store at:")));
    EXPECT_EQ(first.waitForExit(300), -1000) << "the first instance keeps running";
}

TEST(Startup, AFatalSignalLeavesAPrivateReportThatTheNextLaunchOffersOnce) {
    QTemporaryDir home;
    const QString settings = home.path() + QStringLiteral("/.config/be.corvane.murmela/settings.json");
    QDir().mkpath(QFileInfo(settings).path());
    // The check runs once onboarding is complete.
    ASSERT_TRUE(writeFileBytes(settings, "{\n  \"hasCompletedOnboarding\": true\n}\n"));
    const QString folder = home.path() + QStringLiteral("/.local/state/Murmela/crash-reports");
    {
        Launch crashing(home.path());
        crashing.start();
        ASSERT_TRUE(crashing.waitForOutput(QStringLiteral("Crash report check: 0 new report(s)")))
            << crashing.err().toStdString();
        // The signal is sent only after the report check has been printed, so the crash hits a
        // program that is past that part of its start.
        ASSERT_EQ(kill(pid_t(crashing.process().processId()), SIGSEGV), 0);
        // -1001 means death by signal and not an ordinary exit: the program must write its report
        // and still end by the signal. QProcess then gives the signal's number as the exit code,
        // which the next check uses.
        EXPECT_EQ(crashing.waitForExit(), -1001);
        EXPECT_EQ(crashing.process().exitCode(), SIGSEGV) << "the program ends with the signal it got";
        EXPECT_TRUE(crashing.err().contains(QStringLiteral("Murmela crashed (SIGSEGV, segmentation fault); report written to ") +
                                            folder + QStringLiteral("/Murmela-")))
            << crashing.err().toStdString();
    }
    const QStringList reports = QDir(folder).entryList(QDir::Files);
    ASSERT_EQ(reports.size(), 1);
    const QString report = folder + QLatin1Char('/') + reports.front();
    EXPECT_EQ(permissionBits(report), 0600);
    EXPECT_EQ(permissionBits(folder), 0700);
    const QString text = QString::fromUtf8(readFileBytes(report));
    // The line breaks around the text make it match a whole line, not a part of a longer one.
    EXPECT_TRUE(text.contains(QStringLiteral("\nSignal: 11 (SIGSEGV, segmentation fault)\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("\nVersion: \\S+\nBuild: \\S+\n")))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nBacktrace:\n"))) << text.toStdString();

    {
        Launch next(home.path());
        next.start();
        // EXPECT and not ASSERT, so that the last launch is still tried when this one fails. The
        // block ends this program before that launch, which would otherwise hand over to it and
        // print no count.
        EXPECT_TRUE(next.waitForOutput(QStringLiteral("Crash report check: 1 new report(s)"))) << next.err().toStdString();
    }
    // The report file was not removed by the test, so a count of 0 here means that the program
    // remembers having offered it.
    Launch after(home.path());
    after.start();
    EXPECT_TRUE(after.waitForOutput(QStringLiteral("Crash report check: 0 new report(s)"))) << after.err().toStdString();
}
