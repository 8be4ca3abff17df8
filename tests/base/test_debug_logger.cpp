/*
 * Drives a debug logger against real files and checks what it leaves on disk: entry format,
 * session numbering, rotation, clearing, export and file permissions. A typical test sets the
 * stored switch, builds a logger on a folder inside a fresh temporary directory, logs, calls
 * flush() and then reads the log back through parseEntries(). The flush matters because entries
 * are queued, so a file read without it may still lack the latest lines. The switch lives in the
 * shared user defaults and outlasts a single test, so tests that depend on it set it before they
 * build their logger. Archives are checked with the external unzip program, which must be
 * installed.
 */
#include "base/debug_logger.h"

#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using LogType = DebugLogger::LogType;

// The tests write this key straight into the defaults. Some flip it while a logger is alive and
// expect the logger to follow.
const QString kEnabledKey = QStringLiteral("debugLoggingEnabled");

// One parsed log entry: the prefix fields of its first line and its message,
// continuation lines included.
struct Entry {
    QString stamp;
    QString session;
    QString file;
    int line = 0;
    QString function;
    QString message;
};

// The function part is matched lazily, so the first " - " after the source ends it and a later one
// stays in the message. For "[2024-01-02 03:04:05.678] [S001] [a.cpp:7] f() - x - y" the captures
// are the stamp, "S001", "a.cpp", 7, "f()" and "x - y". The session part takes three digits or
// more, so S1000 matches too.
const QRegularExpression& prefixPattern() {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\] \[(S\d{3,})\] \[([^:\]]+):(\d+)\] (.+?) - (.*)$)"));
    return pattern;
}

// Splits log text into entries; a line without the prefix continues the
// entry before it.
std::vector<Entry> parseEntries(const QString& text) {
    std::vector<Entry> entries;
    QStringList lines = text.split(QLatin1Char('\n'));
    // Text that ends in a line feed splits into one extra empty string: "a\n" gives "a" and "".
    // One such string is dropped, so an empty line inside a message still counts as part of it.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (const QString& line : lines) {
        const auto match = prefixPattern().match(line);
        if (match.hasMatch()) {
            entries.push_back(Entry{match.captured(1), match.captured(2), match.captured(3),
                                    match.captured(4).toInt(), match.captured(5), match.captured(6)});
        } else if (!entries.empty()) {
            // Put back with the line feed that the split removed, so a message of several lines
            // can be compared as one string.
            entries.back().message += QLatin1Char('\n') + line;
        } else {
            // Marks the test as failed but lets parsing go on. Logs seeded with plain text such as
            // "last launch" would end up here, so those tests compare the raw text instead.
            ADD_FAILURE() << "text before the first entry: " << line.toStdString();
        }
    }
    return entries;
}

// The -p option sends the member's bytes to standard output, so nothing is unpacked to disk. A
// failure comes back as a marker text that matches no expected content, which makes the comparison
// in the test fail visibly.
QString unzipMember(const QString& zip, const QString& member) {
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), zip, member});
    if (!unzip.waitForFinished(30000) || unzip.exitCode() != 0) return QStringLiteral("<unzip failed>");
    return QString::fromUtf8(unzip.readAllStandardOutput());
}

// The -Z1 option lists one member name per line, and a folder's name ends in a slash. An archive
// of an empty folder therefore still gives one name.
QStringList unzipNames(const QString& zip) {
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), zip});
    if (!unzip.waitForFinished(30000)) return {};
    return QString::fromUtf8(unzip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// root. Loggers are locals of the test body and are gone before the fixture removes that root.
class DebugLoggerTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. The log folder is only named, not
    // made: neither "Logs" nor "Murmela" exists yet, which leaves their creation to the logger or
    // to a test that seeds files.
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        directory_ = root_.path() + QStringLiteral("/Logs/Murmela");
    }

    // Changes the defaults for the whole process, not for one logger. The value stays set after
    // the test ends.
    static void setEnabled(bool enabled) { UserDefaults::standard().setBool(kEnabledKey, enabled); }

    QString path(const QString& name) const { return directory_ + QLatin1Char('/') + name; }
    QString path(LogType type) const { return path(DebugLogger::fileName(type)); }
    // Reads whatever is on disk at this moment, so call flush() on the logger first.
    QString text(LogType type) const { return QString::fromUtf8(readFileBytes(path(type))); }
    std::vector<Entry> entries(LogType type) const { return parseEntries(text(type)); }

    // Owns the temporary tree and deletes it on destruction, with all logs in it.
    QTemporaryDir root_;
    QString directory_;
};

// ---------------------------------------------------------------------------
// Entry format and where entries go

TEST_F(DebugLoggerTest, EntryCarriesTimeSessionSourceAndMessage) {
    // Must come before the constructor, because the launch banner is written during construction
    // and only when logging is on.
    setEnabled(true);
    DebugLogger logger(directory_);
    // __LINE__ has to sit on the same source line as the call it describes. The logEngine() call
    // must stay directly below, since its line is checked as flowLine + 1.
    logger.log(QStringLiteral("hello flow")); const int flowLine = __LINE__;
    logger.logEngine(QStringLiteral("hello engine"));
    logger.log(QStringLiteral("full path"), LogSource{QStringLiteral("/src/base/cache.cpp"), 7, QStringLiteral("f()")});
    logger.flush();

    const QString raw = text(LogType::flow);
    ASSERT_TRUE(raw.endsWith(QLatin1Char('\n')));
    const auto flow = entries(LogType::flow);
    // Three entries: the launch banner and the two log() calls. The logEngine() text goes to the
    // other file. The assertion is fatal because the checks below index into the vector.
    ASSERT_EQ(flow.size(), 3u);

    // The launch banner is the logger's own entry, in both files.
    EXPECT_EQ(flow[0].message, QStringLiteral("=== Debug logging initialized (app launch) ==="));
    EXPECT_EQ(flow[0].function, QStringLiteral("init()"));
    EXPECT_EQ(flow[0].file, QStringLiteral("debug_logger.cpp"));

    const Entry& mine = flow[1];
    EXPECT_EQ(mine.session, QStringLiteral("S000"));
    EXPECT_EQ(mine.file, QStringLiteral("test_debug_logger.cpp"));
    EXPECT_EQ(mine.line, flowLine);
    EXPECT_EQ(mine.function, QStringLiteral("TestBody()"));
    EXPECT_EQ(mine.message, QStringLiteral("hello flow"));
    // Local time of this moment (the test machine's zone, whatever it is).
    const QDateTime stamp = QDateTime::fromString(mine.stamp, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    ASSERT_TRUE(stamp.isValid());
    // The stamp has no zone and is read as local time. Five minutes either way tolerates a slow
    // machine, yet a stamp written in UTC would fail in a zone one hour off, where the gap is 3600
    // seconds.
    EXPECT_LT(qAbs(stamp.secsTo(QDateTime::currentDateTime())), 300);
    // A caller's whole path is cut to its file name.
    EXPECT_EQ(flow[2].file, QStringLiteral("cache.cpp"));
    EXPECT_EQ(flow[2].line, 7);

    const auto engine = entries(LogType::engine);
    ASSERT_EQ(engine.size(), 2u);
    EXPECT_EQ(engine[0].message, flow[0].message);
    EXPECT_EQ(engine[0].stamp, flow[0].stamp);  // one entry, written to both files
    EXPECT_EQ(engine[1].message, QStringLiteral("hello engine"));
    EXPECT_EQ(engine[1].line, flowLine + 1);
}

// This logger ignores the fixture's folder and works in the one under SystemPaths::logsRoot(). The
// last check compares addresses: two calls must give the same instance, not two equal ones.
TEST_F(DebugLoggerTest, SharedLoggerUsesTheStateFolder) {
    const QString expected = *SystemPaths::logsRoot() + QStringLiteral("/Murmela");
    EXPECT_EQ(DebugLogger::defaultLogDirectory(), expected);
    ASSERT_TRUE(DebugLogger::shared().logDirectoryURL().has_value());
    EXPECT_EQ(*DebugLogger::shared().logDirectoryURL(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
    EXPECT_EQ(&DebugLogger::shared(), &DebugLogger::shared());
}

// Gives LogSource::current() three kinds of caller. A lambda has no useful name of its own, so the
// function around it is the one to report.
struct Outer {
    static LogSource fromMember() { return LogSource::current(); }
    LogSource fromConstMember() const { return LogSource::current(); }
    static LogSource fromLambda() {
        auto inner = [] { return LogSource::current(); };
        return inner();
    }
};

TEST(LogSource, CallerLocationIsTheBareFunctionName) {
    EXPECT_EQ(Outer::fromMember().function, QStringLiteral("fromMember()"));
    EXPECT_EQ(Outer().fromConstMember().function, QStringLiteral("fromConstMember()"));
    EXPECT_EQ(Outer::fromLambda().function, QStringLiteral("fromLambda()"));
    EXPECT_EQ(Outer::fromMember().file, QStringLiteral("test_debug_logger.cpp"));

    // A full signature as input and the bare name, with empty parentheses, that must come out of
    // it.
    struct Case {
        const char* pretty;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"void AppViewModel::startRecording(const DictationOverrides&)", "startRecording()"},
        {"int main(int, char**)", "main()"},
        {"AppViewModel::AppViewModel(QObject*)", "AppViewModel()"},
        {"AppViewModel::~AppViewModel()", "~AppViewModel()"},
        {"const QString& Engine::name() const", "name()"},
        {"QString* make()", "make()"},
        {"std::function<void(int)> ns::Factory<T>::handler(int) const [with T = int]", "handler()"},
        {"void {anonymous}::helper(int)", "helper()"},
        {"void (anonymous namespace)::helper(int)", "helper()"},
        {"Outer::run(int)::<lambda()>", "run()"},
        {"auto Outer::run(int)::(anonymous class)::operator()() const", "run()"},
        {"bool Foo::operator==(const Foo&) const", "operator==()"},
        {"Foo::operator bool() const", "operator bool()"},
        {"T convert(const QString&) [with T = int]", "convert()"},
    };
    // Cutting at the first parenthesis would not be enough. In "std::function<void(int)>
    // ns::Factory<T>::handler(int) const [with T = int]" that one belongs to the return type, and
    // the answer is still "handler()". Operators, destructors, lambdas and both spellings of an
    // anonymous namespace need the same care.
    for (const Case& c : cases) {
        EXPECT_EQ(LogSource::bareFunctionName(c.pretty), QString::fromLatin1(c.expected)) << c.pretty;
    }
}

// ---------------------------------------------------------------------------
// Sessions

TEST_F(DebugLoggerTest, SessionIdentifiersFrameAndLabelEntries) {
    setEnabled(true);
    DebugLogger logger(directory_);
    // Number 0 stands for the time before the first session; the first startSession() moves the
    // counter to 1.
    EXPECT_EQ(logger.currentSessionID(), QStringLiteral("S000"));
    EXPECT_EQ(logger.sessionCounter(), 0);
    logger.log(QStringLiteral("before"));
    logger.startSession();
    logger.log(QStringLiteral("during"));
    logger.endSession(false);
    // Ending a session does not reset the label. This entry still carries S001, and the label
    // changes with the next startSession().
    logger.log(QStringLiteral("after end"));
    logger.startSession();
    logger.endSession(true);
    logger.flush();

    const auto flow = entries(LogType::flow);
    // Eight entries: the launch banner, three plain ones, and a start and an end banner for each
    // of two sessions.
    ASSERT_EQ(flow.size(), 8u);
    // The function column shows that banners name the logger's own method in its labelled form,
    // while plain entries name the caller, which is TestBody() in a GoogleTest test.
    struct Expected {
        const char* session;
        const char* function;
        const char* message;
    };
    const std::vector<Expected> expected = {
        {"S000", "init()", "=== Debug logging initialized (app launch) ==="},
        {"S000", "TestBody()", "before"},
        {"S001", "startSession()", "========== SESSION S001 START =========="},
        {"S001", "TestBody()", "during"},
        {"S001", "endSession(success:)", "========== SESSION S001 END (FAILED) =========="},
        {"S001", "TestBody()", "after end"},
        {"S002", "startSession()", "========== SESSION S002 START =========="},
        {"S002", "endSession(success:)", "========== SESSION S002 END (SUCCESS) =========="},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(flow[i].session, QString::fromLatin1(expected[i].session)) << i;
        EXPECT_EQ(flow[i].function, QString::fromLatin1(expected[i].function)) << i;
        EXPECT_EQ(flow[i].message, QString::fromLatin1(expected[i].message)) << i;
    }
    // The banners go to both files; plain entries only to the flow log.
    const auto engine = entries(LogType::engine);
    // Five entries: the launch banner plus two starts and two ends. The three plain entries are
    // absent.
    ASSERT_EQ(engine.size(), 5u);
    EXPECT_EQ(engine[4].message, QStringLiteral("========== SESSION S002 END (SUCCESS) =========="));
    EXPECT_EQ(engine[4].session, QStringLiteral("S002"));
}

TEST_F(DebugLoggerTest, ASessionIsEndedOnlyByItsOwnNumberWhileItIsOpen) {
    setEnabled(true);
    DebugLogger logger(directory_);
    // Zero means that no session is open. Real numbers start at 1, so the two cannot be confused.
    EXPECT_EQ(logger.openSession(), 0);
    const int first = logger.startSession();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(logger.openSession(), first);
    // With a number given, endSession() returns whether it really ended that session, and the open
    // number falls back to 0.
    EXPECT_TRUE(logger.endSession(false, first));
    EXPECT_EQ(logger.openSession(), 0);
    const int second = logger.startSession();
    // A late end of the first session, twice, and of no session at all.
    EXPECT_FALSE(logger.endSession(false, first));
    EXPECT_FALSE(logger.endSession(true, first));
    EXPECT_FALSE(logger.endSession(true, 0));
    EXPECT_EQ(logger.openSession(), second);
    EXPECT_TRUE(logger.endSession(true, second));
    // A second end with the right number is refused as well, because the session is no longer
    // open.
    EXPECT_FALSE(logger.endSession(true, second));
    logger.flush();

    // Collects the session banners to show that the refused calls wrote nothing: six ends with a
    // number were asked for, and just two of them appear.
    QStringList banners;
    for (const Entry& entry : entries(LogType::flow))
        if (entry.message.startsWith(QStringLiteral("========== SESSION "))) banners << entry.session + QLatin1Char(' ') + entry.message;
    EXPECT_EQ(banners, (QStringList{QStringLiteral("S001 ========== SESSION S001 START =========="),
                                    QStringLiteral("S001 ========== SESSION S001 END (FAILED) =========="),
                                    QStringLiteral("S002 ========== SESSION S002 START =========="),
                                    QStringLiteral("S002 ========== SESSION S002 END (SUCCESS) ==========")}));
}

TEST_F(DebugLoggerTest, SessionNumbersArePaddedNeverCut) {
    setEnabled(false);  // the counter advances whether or not anything is written
    DebugLogger logger(directory_);
    // Values around the points where the width changes. 9 is padded to S009, 999 fills the three
    // digits exactly, and 1000 grows to S1000 instead of losing a digit.
    const std::map<int, QString> expected = {
        {1, QStringLiteral("S001")}, {9, QStringLiteral("S009")},   {11, QStringLiteral("S011")},
        {99, QStringLiteral("S099")}, {999, QStringLiteral("S999")}, {1000, QStringLiteral("S1000")},
    };
    for (int n = 1; n <= 1000; ++n) {
        // Switched on just before the last start, so a single line is written for a thousand
        // sessions. It carries the full count, which shows that the silent starts were counted.
        if (n == 1000) setEnabled(true);
        logger.startSession();
        if (const auto it = expected.find(n); it != expected.end()) {
            EXPECT_EQ(logger.currentSessionID(), it->second) << n;
        }
    }
    EXPECT_EQ(logger.sessionCounter(), 1000);
    logger.flush();
    const auto flow = entries(LogType::flow);
    // There is no launch banner here, since logging was off when the logger was built.
    ASSERT_EQ(flow.size(), 1u);
    EXPECT_EQ(flow[0].session, QStringLiteral("S1000"));
    EXPECT_EQ(flow[0].message, QStringLiteral("========== SESSION S1000 START =========="));
}

// ---------------------------------------------------------------------------
// Enabling, rotation, clearing

TEST_F(DebugLoggerTest, DisabledLoggingWritesNothingAndDoesNotRotate) {
    // Seeded before the logger exists, because rotation happens at construction. The text has no
    // entry prefix, so it is compared as raw bytes below. The log folder does not exist yet, so
    // writeFileBytes() has to make it.
    ASSERT_TRUE(writeFileBytes(path(LogType::flow), "last launch\n"));
    setEnabled(false);
    DebugLogger logger(directory_);
    // Runs the plain, timed, session and ready-made calls with logging off. One of them writing
    // regardless would change the seeded file or add a second one.
    logger.log(QStringLiteral("x"));
    logger.logEngine(QStringLiteral("x"));
    logger.logTimed(QStringLiteral("x"), QDateTime::currentDateTime());
    logger.startSession();
    logger.endSession(true);
    logger.logProcessingStep(ProcessingStep::correcting);
    logger.logPipelineStep(QStringLiteral("s"), true, false, std::nullopt, QStringLiteral("a"), QStringLiteral("b"), 1);
    logger.logSessionConfig(QStringLiteral("e"), true, true, QStringLiteral("t"), QStringLiteral("fr"), false,
                            std::nullopt, true);
    logger.logSessionSummary(1, 1, 1, 1, 1, 1);
    logger.logPowerSource(true, true);
    logger.logKeepalive(QStringLiteral("ping"));
    logger.logWarmupStart(QStringLiteral("r"), true);
    logger.logWarmupComplete(1, true, std::nullopt);
    logger.flush();

    EXPECT_TRUE(QFileInfo(directory_).isDir());
    // The folder holds the seeded flow log and nothing else: no engine log was made and no
    // previous file came from a rotation.
    EXPECT_EQ(QDir(directory_).entryList(QDir::Files), QStringList{DebugLogger::fileName(LogType::flow)});
    EXPECT_EQ(readFileBytes(path(LogType::flow)), QByteArray("last launch\n"));

    // Turned on later in the same run: appended to what is there, no rotation.
    setEnabled(true);
    // The switch takes effect on an existing logger, so a user can turn logging on without a
    // restart. Rotation is tied to construction and does not happen late.
    logger.log(QStringLiteral("now on"));
    logger.flush();
    EXPECT_FALSE(QFile::exists(path(DebugLogger::previousFileName(LogType::flow))));
    const QString flow = text(LogType::flow);
    EXPECT_TRUE(flow.startsWith(QStringLiteral("last launch\n"))) << flow.toStdString();
    EXPECT_TRUE(flow.endsWith(QStringLiteral(" - now on\n"))) << flow.toStdString();
}

// The flow log exists, so it replaces the older previous flow file. The engine log does not exist,
// so its previous file must survive; rotating blindly would lose the last engine log that was
// kept.
TEST_F(DebugLoggerTest, LaunchRotatesOnlyTheFilesThatExist) {
    ASSERT_TRUE(writeFileBytes(path(LogType::flow), "flow of last launch\n"));
    ASSERT_TRUE(writeFileBytes(path(DebugLogger::previousFileName(LogType::flow)), "older flow\n"));
    ASSERT_TRUE(writeFileBytes(path(DebugLogger::previousFileName(LogType::engine)), "older engine\n"));
    setEnabled(true);
    DebugLogger logger(directory_);
    logger.flush();

    EXPECT_EQ(readFileBytes(path(DebugLogger::previousFileName(LogType::flow))), QByteArray("flow of last launch\n"));
    EXPECT_EQ(readFileBytes(path(DebugLogger::previousFileName(LogType::engine))), QByteArray("older engine\n"));
    // Both logs start fresh with just the launch banner, including the engine log, which had
    // nothing to rotate.
    for (const LogType type : {LogType::flow, LogType::engine}) {
        const auto fresh = entries(type);
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(fresh[0].message, QStringLiteral("=== Debug logging initialized (app launch) ==="));
    }
}

TEST_F(DebugLoggerTest, ClearRemovesAllFourFilesThenStartsFresh) {
    setEnabled(true);
    DebugLogger logger(directory_);
    // Written after construction so that all four files are there when clearLogs() runs: the
    // banner makes the two current ones, and these are the two previous ones.
    ASSERT_TRUE(writeFileBytes(path(DebugLogger::previousFileName(LogType::flow)), "p\n"));
    ASSERT_TRUE(writeFileBytes(path(DebugLogger::previousFileName(LogType::engine)), "p\n"));
    logger.log(QStringLiteral("old"));
    logger.clearLogs();
    logger.flush();
    // The entry "old" was queued before the clear and must go with it. Had the clear overtaken the
    // queue, "old" would be written afterwards and a file would reappear.
    EXPECT_TRUE(QDir(directory_).entryList(QDir::Files | QDir::Hidden).isEmpty());

    logger.log(QStringLiteral("fresh"));
    logger.flush();
    const auto flow = entries(LogType::flow);
    // A single entry: the file is made again by the next log() call, and no second launch banner
    // is written after a clear.
    ASSERT_EQ(flow.size(), 1u);
    EXPECT_EQ(flow[0].message, QStringLiteral("fresh"));

    // With the folder gone, entries are lost; the folder is not made again.
    ASSERT_TRUE(QDir(directory_).removeRecursively());
    // The logger makes its folder at construction, not on each write, so this entry has nowhere to
    // go and is dropped without an error to the caller.
    logger.log(QStringLiteral("lost"));
    logger.flush();
    EXPECT_FALSE(QFileInfo::exists(directory_));
}

TEST_F(DebugLoggerTest, ClearTellsWhichFilesCouldNotBeRemoved) {
    setEnabled(true);
    DebugLogger logger(directory_);
    // A log that cannot be removed as a file: a folder of that name, not empty.
    const QString blocked = path(DebugLogger::previousFileName(LogType::engine));
    // A folder with content cannot be deleted the way a file can, so this gives a dependable
    // failure without touching permissions, which would not stop a test run as root.
    ASSERT_TRUE(QDir().mkpath(blocked));
    ASSERT_TRUE(writeFileBytes(blocked + QStringLiteral("/inside"), "x"));
    logger.log(QStringLiteral("queued before"));
    // The optional tells "never called" apart from "called with an empty list", which is the
    // answer when all went well.
    std::optional<QStringList> told;
    logger.clearLogs([&told](const QStringList& notRemoved) { told = notRemoved; });
    // The callback writes to a local variable by reference, so the queue has to be drained before
    // that variable is read.
    logger.flush();
    ASSERT_TRUE(told.has_value());
    ASSERT_EQ(told->size(), 1);
    // Each failure is reported as the file name, a colon and a reason. Just the start is compared,
    // because the wording of the reason may differ between systems.
    EXPECT_TRUE(told->front().startsWith(DebugLogger::previousFileName(LogType::engine) + QStringLiteral(": ")));
    EXPECT_FALSE(QFileInfo::exists(path(LogType::flow)));  // the others went, the line queued before with them
    EXPECT_FALSE(QFileInfo::exists(path(LogType::engine)));

    // Files that are not there are no failure; without a folder it answers at once.
    ASSERT_TRUE(QDir(blocked).removeRecursively());
    told.reset();
    logger.clearLogs([&told](const QStringList& notRemoved) { told = notRemoved; });
    logger.flush();
    // The callback did run and had nothing to report, although by now none of the four files
    // exists.
    EXPECT_EQ(told, std::optional<QStringList>(QStringList()));
    DebugLogger inert(std::nullopt);
    told.reset();
    // No flush follows. A logger without a folder must have called back by the time clearLogs()
    // returns.
    inert.clearLogs([&told](const QStringList& notRemoved) { told = notRemoved; });
    EXPECT_EQ(told, std::optional<QStringList>(QStringList()));
}

// ---------------------------------------------------------------------------
// Ready-made entries

TEST_F(DebugLoggerTest, ReadyMadeEntriesWriteTheirMessages) {
    setEnabled(true);
    DebugLogger logger(directory_);
    // Texts in a pipeline entry are shown up to 50 characters. This one fits exactly and is kept
    // whole; the next one is a character longer and comes out as these 50 letters followed by
    // "...".
    const QString fifty(50, QLatin1Char('a'));
    const QString fiftyOne = fifty + QLatin1Char('b');
    // 49 letters, a thumbs-up with a skin tone (one character, four UTF-16
    // units), and one more letter: 51 characters, cut after the emoji.
    const QString emoji = QString(49, QLatin1Char('x')) + QStringLiteral("\U0001F44D\U0001F3FD") + QLatin1Char('y');
    // Ready-made entries are labelled with their argument names in this form, not with the plain
    // C++ function name, so renaming a label in the logger breaks these cases.
    const QString pipeline = QStringLiteral("logPipelineStep(step:enabled:skipped:skipReason:inputText:outputText:duration:)");

    // The call is stored and not run at once, so that the loop below can run one case at a time
    // and pick out what it wrote. The lambdas refer to locals of this test and are valid only
    // inside it.
    struct Case {
        const char* name;
        std::function<void()> call;
        QString function;
        QString message;
    };
    // Number formats are checked with values that need rounding. Total and recording times have
    // two decimals, the other durations three: 12.3456 becomes "12.346s", 0.0004 becomes "0.000s"
    // and 0.12345 becomes "0.123s". A missing duration prints "?", unlike 0.0, which is a real
    // value.
    const std::vector<Case> cases = {
        {"step", [&] { logger.logProcessingStep(ProcessingStep::warmingUp); }, QStringLiteral("logProcessingStep(_:)"),
         QStringLiteral("[STEP] Processing step changed to: warming_up")},
        {"step downloading", [&] { logger.logProcessingStep(ProcessingStep::downloadingModel); },
         QStringLiteral("logProcessingStep(_:)"), QStringLiteral("[STEP] Processing step changed to: downloading_model")},
        {"disabled ignores the rest",
         [&] {
             // Disabled is decided first, so the skipped flag, reason, texts and duration given
             // here must all leave no trace.
             logger.logPipelineStep(QStringLiteral("Translate"), false, true, QStringLiteral("r"), QStringLiteral("in"),
                                    QStringLiteral("out"), 2.0);
         },
         pipeline, QStringLiteral("[PIPELINE] Translate: DISABLED")},
        {"skipped without reason",
         [&] {
             // Skipped comes next in order and hides the input text and duration. Without a reason
             // the entry says "unknown".
             logger.logPipelineStep(QStringLiteral("Correct"), true, true, std::nullopt, QStringLiteral("in"),
                                    std::nullopt, 1.0);
         },
         pipeline, QStringLiteral("[PIPELINE] Correct: SKIPPED (unknown)")},
        {"skipped with reason",
         [&] {
             logger.logPipelineStep(QStringLiteral("Correct"), true, true, QStringLiteral("no profile"), std::nullopt,
                                    std::nullopt, std::nullopt);
         },
         pipeline, QStringLiteral("[PIPELINE] Correct: SKIPPED (no profile)")},
        {"ran without duration or texts",
         [&] {
             logger.logPipelineStep(QStringLiteral("ITN"), true, false, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt);
         },
         pipeline, QStringLiteral("[PIPELINE] ITN: RAN in ?")},
        {"50 kept whole, 51 cut",
         [&] { logger.logPipelineStep(QStringLiteral("Vocab"), true, false, std::nullopt, fifty, fiftyOne, 0.12345); },
         pipeline,
         QStringLiteral("[PIPELINE] Vocab: RAN in 0.123s\n[PIPELINE]   IN:  \"") + fifty +
             QStringLiteral("\"\n[PIPELINE]   OUT: \"") + fifty + QStringLiteral("...\"\n[PIPELINE]   CHANGED: true")},
        {"changed compares whole texts",
         [&] {
             // The texts differ just at character 51, so both are shown as the same 50 letters and
             // "...". CHANGED must still be true, which holds only if the comparison is made
             // before the cut.
             logger.logPipelineStep(QStringLiteral("Vocab"), true, false, std::nullopt, fifty + QStringLiteral("x"),
                                    fifty + QStringLiteral("y"), 1.0);
         },
         pipeline,
         QStringLiteral("[PIPELINE] Vocab: RAN in 1.000s\n[PIPELINE]   IN:  \"") + fifty +
             QStringLiteral("...\"\n[PIPELINE]   OUT: \"") + fifty +
             QStringLiteral("...\"\n[PIPELINE]   CHANGED: true")},
        {"unchanged, line feeds become blanks",
         [&] {
             // Line feeds inside a text are replaced so that each text stays on its own line of
             // the entry. The comparison gives false because both texts are equal.
             logger.logPipelineStep(QStringLiteral("Caps"), true, false, std::nullopt, QStringLiteral("one\ntwo"),
                                    QStringLiteral("one\ntwo"), 0.0);
         },
         pipeline,
         QStringLiteral("[PIPELINE] Caps: RAN in 0.000s\n[PIPELINE]   IN:  \"one two\"\n"
                        "[PIPELINE]   OUT: \"one two\"\n[PIPELINE]   CHANGED: false")},
        {"only input, no CHANGED line",
         [&] {
             // CHANGED needs both texts; with one of them missing there is nothing to compare and
             // the line is left out.
             logger.logPipelineStep(QStringLiteral("Lang"), true, false, std::nullopt, QStringLiteral("bonjour"),
                                    std::nullopt, 0.5);
         },
         pipeline, QStringLiteral("[PIPELINE] Lang: RAN in 0.500s\n[PIPELINE]   IN:  \"bonjour\"")},
        {"only output, no CHANGED line",
         [&] {
             logger.logPipelineStep(QStringLiteral("Lang"), true, false, std::nullopt, std::nullopt,
                                    QStringLiteral("hello"), 0.5);
         },
         pipeline, QStringLiteral("[PIPELINE] Lang: RAN in 0.500s\n[PIPELINE]   OUT: \"hello\"")},
        {"an emoji is never cut in half",
         [&] {
             // Counted in UTF-16 units this text has 54, in visible characters 51. The first 50
             // are the 49 letters and the whole emoji, so chopped(1), which removes the final
             // letter, gives the expected text. A cut at unit 50 would split a surrogate pair.
             logger.logPipelineStep(QStringLiteral("Emoji"), true, false, std::nullopt, emoji, std::nullopt, 0.25);
         },
         pipeline,
         QStringLiteral("[PIPELINE] Emoji: RAN in 0.250s\n[PIPELINE]   IN:  \"") + emoji.chopped(1) +
             QStringLiteral("...\"")},
        {"config with app",
         [&] {
             logger.logSessionConfig(QStringLiteral("Parakeet"), true, false, QStringLiteral("beforePreview"),
                                     QStringLiteral("fr"), true, QStringLiteral("org.gnome.gedit"), false);
         },
         QStringLiteral("logSessionConfig(engine:autoTranslate:autoCorrect:autoCorrectTiming:targetLanguage:"
                        "skipPreview:appContext:soundFeedback:)"),
         QStringLiteral("[CONFIG] Engine: Parakeet\n[CONFIG] Auto-translate: true -> fr\n"
                        "[CONFIG] Auto-correct: false (timing: beforePreview)\n[CONFIG] Skip preview: true\n"
                        "[CONFIG] Sound feedback: false\n[CONFIG] App context: org.gnome.gedit")},
        {"config without app",
         [&] {
             // The target language and the correction timing are printed even when their feature
             // is off, so the entry always has the same six lines.
             logger.logSessionConfig(QStringLiteral("Whisper"), false, true, QStringLiteral("beforeInjection"),
                                     QStringLiteral("en"), false, std::nullopt, true);
         },
         QStringLiteral("logSessionConfig(engine:autoTranslate:autoCorrect:autoCorrectTiming:targetLanguage:"
                        "skipPreview:appContext:soundFeedback:)"),
         QStringLiteral("[CONFIG] Engine: Whisper\n[CONFIG] Auto-translate: false -> en\n"
                        "[CONFIG] Auto-correct: true (timing: beforeInjection)\n[CONFIG] Skip preview: false\n"
                        "[CONFIG] Sound feedback: true\n[CONFIG] App context: none")},
        {"summary precisions", [&] { logger.logSessionSummary(1.5, 1.5, 1.5, 0.0004, 12.3456, 42); },
         QStringLiteral("logSessionSummary(totalDuration:recordingDuration:transcriptionDuration:processingDuration:"
                        "injectionDuration:finalTextLength:)"),
         QStringLiteral("[SUMMARY] Total: 1.50s\n[SUMMARY]   Recording: 1.50s\n[SUMMARY]   Transcription: 1.500s\n"
                        "[SUMMARY]   Processing: 0.000s\n[SUMMARY]   Injection: 12.346s\n"
                        "[SUMMARY] Final text: 42 chars")},
        {"power AC", [&] { logger.logPowerSource(true, true); }, QStringLiteral("logPowerSource(isOnAC:hasBattery:)"),
         QStringLiteral("[POWER] Source: AC Power, hasBattery: true, isOnAC: true")},
        {"power battery", [&] { logger.logPowerSource(false, true); },
         QStringLiteral("logPowerSource(isOnAC:hasBattery:)"),
         QStringLiteral("[POWER] Source: Battery, hasBattery: true, isOnAC: false")},
        {"power desktop", [&] { logger.logPowerSource(false, false); },
         QStringLiteral("logPowerSource(isOnAC:hasBattery:)"),
         QStringLiteral("[POWER] Source: Desktop (no battery), hasBattery: false, isOnAC: false")},
        {"keepalive", [&] { logger.logKeepalive(QStringLiteral("ping ok")); }, QStringLiteral("logKeepalive(action:)"),
         QStringLiteral("[KEEPALIVE] ping ok")},
        {"warm-up start AC", [&] { logger.logWarmupStart(QStringLiteral("launch"), true); },
         QStringLiteral("logWarmupStart(reason:isOnAC:)"),
         QStringLiteral("[WARMUP] Starting the prewarm of the on-device language model (reason: launch, power: AC)")},
        {"warm-up start battery", [&] { logger.logWarmupStart(QStringLiteral("hotkey"), false); },
         QStringLiteral("logWarmupStart(reason:isOnAC:)"),
         QStringLiteral("[WARMUP] Starting the prewarm of the on-device language model (reason: hotkey, power: Battery)")},
        {"warm-up done", [&] { logger.logWarmupComplete(0.5, true, QStringLiteral("ignored")); },
         QStringLiteral("logWarmupComplete(duration:success:error:)"),
         QStringLiteral("[WARMUP] Prewarm completed in 0.500s")},
        {"warm-up failed, no error", [&] { logger.logWarmupComplete(2.25, false, std::nullopt); },
         QStringLiteral("logWarmupComplete(duration:success:error:)"),
         QStringLiteral("[WARMUP] Prewarm FAILED after 2.250s - error: unknown")},
        {"warm-up failed", [&] { logger.logWarmupComplete(2, false, QStringLiteral("model busy")); },
         QStringLiteral("logWarmupComplete(duration:success:error:)"),
         QStringLiteral("[WARMUP] Prewarm FAILED after 2.000s - error: model busy")},
    };

    logger.flush();
    // Starts behind the launch banner, which the flush above has put on disk. The offset counts
    // bytes, not characters, to match the size of the file.
    qsizetype offset = readFileBytes(path(LogType::flow)).size();
    for (const Case& c : cases) {
        c.call();
        logger.flush();
        const QByteArray all = readFileBytes(path(LogType::flow));
        // Reads just what this case appended. The cut is made on the bytes before decoding, as the
        // emoji case makes the byte count and the character count differ.
        const auto added = parseEntries(QString::fromUtf8(all.mid(offset)));
        offset = all.size();
        // A message of several lines still counts as one entry, since just its first line has the
        // prefix. The fatal check also protects the reads of added[0] below.
        ASSERT_EQ(added.size(), 1u) << c.name;
        EXPECT_EQ(added[0].message, c.message) << c.name;
        EXPECT_EQ(added[0].function, c.function) << c.name;
        // The source is the logger itself, not this test: the methods for ready-made entries do
        // not pass on the location of their caller.
        EXPECT_EQ(added[0].file, QStringLiteral("debug_logger.cpp")) << c.name;
    }
    EXPECT_EQ(entries(LogType::engine).size(), 1u);  // only the launch banner
}

TEST_F(DebugLoggerTest, TimedEntryAppendsTheElapsedSeconds) {
    setEnabled(true);
    DebugLogger logger(directory_);
    // The start time is put 1500 ms in the past instead of sleeping, which keeps the test quick.
    logger.logTimed(QStringLiteral("model loaded"), QDateTime::currentDateTime().addMSecs(-1500));
    logger.flush();
    const auto flow = entries(LogType::flow);
    ASSERT_EQ(flow.size(), 2u);
    // Unlike the ready-made entries, a timed entry names its caller.
    EXPECT_EQ(flow[1].function, QStringLiteral("TestBody()"));
    const auto match = QRegularExpression(QStringLiteral(R"(^model loaded \[elapsed: (\d+\.\d{3})s\]$)"))
                           .match(flow[1].message);
    ASSERT_TRUE(match.hasMatch()) << flow[1].message.toStdString();
    // Only a lower bound is checked, because a busy machine can add delay between taking the start
    // time and writing the entry.
    EXPECT_GE(match.captured(1).toDouble(), 1.5);
}

TEST_F(DebugLoggerTest, EntriesFromManyThreadsStayWholeAndInOrder) {
    setEnabled(true);
    DebugLogger logger(directory_);
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The logger is shared by reference, but the number is copied, since the loop variable
        // changes while the thread is already running.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kEach; ++i) logger.log(QStringLiteral("thread %1 entry %2").arg(t).arg(i));
        });
    }
    // Sessions are started from the main thread while the others log, so the session label changes
    // under concurrent use.
    for (int s = 0; s < 50; ++s) logger.startSession();
    // Joining comes before the flush: once the threads have ended, all their entries are in the
    // queue and the flush covers them.
    for (auto& thread : threads) thread.join();
    logger.flush();

    // The next entry number expected from each thread. Order is promised within a thread, not
    // between threads, so each one is followed separately.
    std::vector<int> next(kThreads, 0);
    // Anchored at both ends, so two entries mixed on one line would not match and would be missing
    // from the count. One digit for the thread is enough while kThreads is at most 10.
    const QRegularExpression body(QStringLiteral(R"(^thread (\d) entry (\d+)$)"));
    int seen = 0;
    for (const Entry& entry : entries(LogType::flow)) {
        // Fifty starts give labels from S000 to S050, depending on when the entry was logged. The
        // pattern is a little wider and is there to catch a damaged label.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^S0[0-5]\\d$")).match(entry.session).hasMatch());
        const auto match = body.match(entry.message);
        // Skips the launch and session banners, which share the file.
        if (!match.hasMatch()) continue;
        const int t = match.captured(1).toInt();
        EXPECT_EQ(match.captured(2).toInt(), next[t]) << "thread " << t;
        // Continues from the number found, not from the one expected, so a single gap is reported
        // once and does not fail each later entry of that thread.
        next[t] = match.captured(2).toInt() + 1;
        ++seen;
    }
    // The order checks alone would miss entries lost at the end of a thread; the total of 4 times
    // 200, so 800, finds them.
    EXPECT_EQ(seen, kThreads * kEach);
}

// ---------------------------------------------------------------------------
// Export

TEST_F(DebugLoggerTest, ExportHoldsEveryQueuedEntryInAPrivateFolder) {
    setEnabled(true);
    DebugLogger logger(directory_);
    for (int i = 0; i < 300; ++i) logger.log(QStringLiteral("burst %1").arg(i));
    // A file the logger did not write. The export takes the whole folder, so this one has to be in
    // the archive too.
    ASSERT_TRUE(writeFileBytes(path(QStringLiteral("notes.txt")), "other file\n"));

    const std::optional<QString> zip = logger.exportLogs();  // no flush: the export drains the queue itself
    ASSERT_TRUE(zip.has_value());
    const QFileInfo info(*zip);
    EXPECT_EQ(info.fileName(), QStringLiteral("Murmela-logs.zip"));
    // The archive must lie in a folder of its own below the temporary directory, not directly in
    // it, where its name would be in plain view of other users.
    EXPECT_NE(info.absolutePath(), QDir(QDir::tempPath()).absolutePath());
    EXPECT_TRUE(info.absolutePath().startsWith(QDir(QDir::tempPath()).absolutePath() + QLatin1Char('/')));
    // Folder and archive are open to their owner alone, like the logs they were made from.
    EXPECT_EQ(permissionBits(info.absolutePath()), 0700);
    EXPECT_EQ(permissionBits(*zip), 0600);

    const auto archived = parseEntries(unzipMember(*zip, QStringLiteral("Murmela/murmela_flow.log")));
    // The launch banner and 300 entries. Fewer would mean that the archive was packed before the
    // queue was empty.
    ASSERT_EQ(archived.size(), 301u);
    // The index is shifted by one to step over the launch banner.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(archived[size_t(i) + 1].message, QStringLiteral("burst %1").arg(i));
    EXPECT_EQ(unzipMember(*zip, QStringLiteral("Murmela/notes.txt")), QStringLiteral("other file\n"));
    EXPECT_TRUE(unzipNames(*zip).contains(QStringLiteral("Murmela/murmela_engine.log")));

    // A second export replaces the archive in the same place.
    logger.log(QStringLiteral("after first export"));
    const std::optional<QString> again = logger.exportLogs();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *zip);
    EXPECT_TRUE(unzipMember(*again, QStringLiteral("Murmela/murmela_flow.log"))
                    .endsWith(QStringLiteral(" - after first export\n")));
    // Hidden files are listed as well, so a temporary file left behind by replacing the archive
    // would show up here.
    EXPECT_EQ(QDir(info.absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Murmela-logs.zip")});
}

TEST_F(DebugLoggerTest, ExportWithoutAFolderReturnsNothing) {
    setEnabled(true);
    // A logger without a folder accepts the same calls and does nothing, so callers need no check
    // of their own.
    DebugLogger inert(std::nullopt);
    inert.log(QStringLiteral("nowhere"));
    inert.startSession();
    EXPECT_FALSE(inert.logDirectoryURL().has_value());
    EXPECT_FALSE(inert.exportLogs().has_value());

    DebugLogger logger(directory_);
    // Lets the launch banner reach the disk before the folder is removed, so a pending write does
    // not run into the removal.
    logger.flush();
    ASSERT_TRUE(QDir(directory_).removeRecursively());
    EXPECT_FALSE(logger.exportLogs().has_value());
}

TEST_F(DebugLoggerTest, ExportOfAnEmptyFolderWhenNeverEnabled) {
    setEnabled(false);
    DebugLogger logger(directory_);
    const std::optional<QString> zip = logger.exportLogs();
    ASSERT_TRUE(zip.has_value());
    // Export does not depend on the switch. An empty folder gives a valid archive whose one member
    // is the folder itself, not a missing result.
    EXPECT_EQ(unzipNames(*zip), QStringList{QStringLiteral("Murmela/")});
}

// ---------------------------------------------------------------------------
// Privacy of the files and never replacing a log

TEST_F(DebugLoggerTest, FolderAndFilesArePrivate) {
    // Sets a common, permissive mask. With it, files made without an explicit mode usually end up
    // as 0644 and folders as 0755, so the strict values below must come from the logger and not
    // from the environment.
    const mode_t previous = umask(022);
    setEnabled(true);
    {
        // The inner scope ends the first logger before the permissions are changed by hand, so it
        // cannot interfere with the second one.
        DebugLogger logger(directory_);
        logger.flush();
        EXPECT_EQ(permissionBits(directory_), 0700);
        EXPECT_EQ(permissionBits(path(LogType::flow)), 0600);
        EXPECT_EQ(permissionBits(path(LogType::engine)), 0600);
    }

    // A folder and a file left with wider permissions are narrowed.
    ASSERT_EQ(chmod(QFile::encodeName(directory_).constData(), 0755), 0);
    ASSERT_EQ(chmod(QFile::encodeName(path(LogType::flow)).constData(), 0644), 0);
    setEnabled(false);  // no rotation: the wide file stays in place
    DebugLogger again(directory_);
    // Checked without a flush: the constructor itself narrows the folder, and it does so even with
    // logging off.
    EXPECT_EQ(permissionBits(directory_), 0700);
    setEnabled(true);
    again.log(QStringLiteral("x"));
    again.flush();
    // The existing file goes from 0644 to 0600 when the next entry is written to it.
    EXPECT_EQ(permissionBits(path(LogType::flow)), 0600);
    // The mask belongs to the whole process, so the earlier value is put back for the tests that
    // follow.
    umask(previous);
}

TEST_F(DebugLoggerTest, AnUnopenableLogLosesTheEntryButKeepsWhatIsThere) {
    setEnabled(true);
    DebugLogger logger(directory_);
    logger.flush();
    // Frees the path so that each case can put its own obstacle there. The engine log stays and
    // serves as the control.
    ASSERT_TRUE(QFile::remove(path(LogType::flow)));

    struct Case {
        const char* name;
        std::function<void()> block;          // makes the flow log's path unopenable
        std::function<void()> checkUntouched;  // what was there is still there
    };
    const QString flow = path(LogType::flow);
    // Its parent folders do not exist either, so nothing can be created through a link that points
    // here.
    const QString missingTarget = root_.path() + QStringLiteral("/missing/folder/log");
    const std::vector<Case> cases = {
        {"a folder in its place",
         [&] {
             // Writing a file below the log's path relies on writeFileBytes() making the missing
             // folder, and that folder is the obstacle.
             ASSERT_TRUE(writeFileBytes(flow + QStringLiteral("/kept.txt"), "kept\n"));
         },
         [&] {
             EXPECT_TRUE(QFileInfo(flow).isDir());
             EXPECT_EQ(readFileBytes(flow + QStringLiteral("/kept.txt")), QByteArray("kept\n"));
             // The logger must neither replace the folder nor leave a file of its own inside it.
             EXPECT_EQ(QDir(flow).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                       QStringList{QStringLiteral("kept.txt")});
         }},
        {"a dangling link",
         [&] { ASSERT_TRUE(QFile::link(missingTarget, flow)); },
         [&] {
             // The link itself must still be there with the same target, so the logger has not
             // swapped it for a regular file, and nothing was made at the target.
             EXPECT_TRUE(QFileInfo(flow).isSymLink());
             EXPECT_EQ(QFileInfo(flow).symLinkTarget(), missingTarget);
             EXPECT_FALSE(QFileInfo::exists(missingTarget));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.block();
        logger.log(QStringLiteral("lost"));
        // Logged after the entry that gets lost, to show that a failed write to one file does not
        // stop the queue or affect the other file.
        logger.logEngine(QStringLiteral("still written"));
        logger.flush();
        c.checkUntouched();
        EXPECT_TRUE(text(LogType::engine).endsWith(QStringLiteral(" - still written\n")));
        // Clean up for the next case.
        if (QFileInfo(flow).isSymLink()) QFile::remove(flow);
        else QDir(flow).removeRecursively();
    }
}

}  // namespace
