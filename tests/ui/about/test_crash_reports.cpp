// Crash reports, end to end over real files: a program that installs the
// crash handler and dies (a null write, an abort, a stack overflow, a signal
// sent to it) in a temporary state folder leaves a private report; the next
// launch's check offers it once and "send" hands a mail link with its text to
// a made-up xdg-open first on PATH. Then the rules of the check (which files,
// which dates, the 50,000-character cut, a crash collector's folder with
// reports of this and another program) and the mail body's encoding and cap.

#include "core/l10n.h"
#include "platform/crash_handler.h"
#include "platform/user_defaults.h"
#include "support/fake_programs.h"
#include "support/test_support.h"
#include "ui/kit/app_info.h"
#include "ui/about/crash_report_alert.h"
#include "ui/about/crash_reporter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// The crashing program.

struct Death {
    // The defaults describe a target that was not started: not signalled, exit code -1. When the
    // pipe cannot be made they are returned as they are, and the callers' check of `signalled`
    // fails.
    pid_t pid = -1;
    bool signalled = false;
    int signal = 0;
    int exitCode = -1;
    QString errorOutput;
};

// Runs the crash target with XDG_STATE_HOME at `stateHome`, core dumps off
// and no umask, and waits for it to end (its standard error read to the end).
Death runCrashTarget(const char* how, const QString& stateHome, const char* version = "9.8.7",
                     const char* build = "4242") {
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<QByteArray> environment;
    // An inherited XDG_STATE_HOME is left out before the new one is added. With two entries of
    // that name, which of them the target saw would depend on its lookup.
    for (char** entry = environ; *entry; ++entry)
        if (!QByteArray(*entry).startsWith("XDG_STATE_HOME=")) environment.emplace_back(*entry);
    environment.push_back("XDG_STATE_HOME=" + QFile::encodeName(stateHome));
    // These pointers lead into the buffers of `environment`, so that vector and its entries must
    // stay unchanged until execve. The null pointer at the end marks where the list stops.
    std::vector<char*> envp;
    for (QByteArray& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // execve wants pointers to writable characters, hence a copy of each argument in a byte array
    // of its own.
    QByteArray program(CRASH_TARGET), mode(how), versionText(version), buildText(build);
    char* argv[] = {program.data(), mode.data(), versionText.data(), buildText.data(), nullptr};

    Death death;
    int pipeFds[2];
    // Close-on-exec shuts both pipe ends when the target starts. The copy that dup2 makes does not
    // inherit the flag, so the target keeps the write end as its standard error and nowhere else.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return death;
    death.pid = fork();
    if (death.pid == 0) {
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // With no umask, the 0600 and 0700 the test expects must come from the modes the handler
        // asks for. A usual umask of 022 or 077 could hide a mode that is too wide.
        umask(0);
        dup2(pipeFds[1], STDERR_FILENO);
        execve(argv[0], argv, envp.data());
        // Reached when execve fails. _exit leaves without running the exit handlers or flushing
        // the output buffers that the child copied from the test program; the caller then sees
        // exit code 127 and no signal.
        _exit(127);
    }
    // The parent's own write end must be closed before reading. While it stayed open the pipe
    // would still have a writer, and read would not report the end after the target died.
    close(pipeFds[1]);
    QByteArray output;
    for (;;) {
        pollfd watched{pipeFds[0], POLLIN, 0};
        // A program that neither dies nor writes for half a minute hangs.
        if (poll(&watched, 1, 30000) <= 0) {
            // Without the kill, the waitpid below would wait for as long as the target hangs. The
            // half minute starts again with each piece of output, because poll is called anew in
            // every round.
            kill(death.pid, SIGKILL);
            ADD_FAILURE() << "the crash target (" << how << ") did not end";
            break;
        }
        char buffer[4096];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the last write end has closed, which happens when the target ends. A
        // read error other than an interruption ends the loop as well.
        if (n <= 0) break;
        output.append(buffer, n);
    }
    close(pipeFds[0]);
    int status = 0;
    // A signal arriving in the test program can interrupt the wait, which is then taken up again.
    // Waiting also clears away the ended child, which would otherwise stay behind as a zombie.
    while (waitpid(death.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The signal number and the exit code are valid only for their own way of ending, so the other
    // one gets a value that stands for none: 0 or -1.
    death.signalled = WIFSIGNALED(status);
    death.signal = death.signalled ? WTERMSIG(status) : 0;
    death.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    death.errorOutput = QString::fromUtf8(output);
    return death;
}

// The place below the state folder where the handler is expected to write. The test of the next
// launch also compares it with the folder that systemSources() gives.
QString reportsFolderIn(const QString& stateHome) { return stateHome + QStringLiteral("/Murmela/crash-reports"); }

QStringList reportFiles(const QString& folder) {
    QStringList paths;
    // Hidden files and subfolders are not listed, and a folder that does not exist gives an empty
    // list, so a missing report shows up as a count of 0.
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files)) paths << info.filePath();
    return paths;
}

// Each death happens in a child process with a fresh state folder, so exactly one report can be
// expected and the test program itself survives to read it.
TEST(CrashHandler, EachFatalSignalLeavesAPrivateReportAndEndsTheProcessWithTheSignal) {
    struct Case {
        const char* how;
        int signal;
        const char* signalLine;
        const char* originLine;  // a line only this kind of death writes
        bool folderThere;        // the folder exists already, open to everyone
    };
    // The null write has a known address, so its line is compared to the end. Where a stack
    // overflow faults differs from run to run, so just the start of that line is given.
    const std::vector<Case> cases = {
        {"null-write", SIGSEGV, "Signal: 11 (SIGSEGV, segmentation fault)\n", "Fault address: 0x0\n", false},
        {"abort", SIGABRT, "Signal: 6 (SIGABRT, aborted)\n", "Code: -6\n", true},
        // On the handler's own stack: the program's stack is used up.
        {"stack-overflow", SIGSEGV, "Signal: 11 (SIGSEGV, segmentation fault)\n", "Fault address: 0x", false},
        {"raise-bus", SIGBUS, "Signal: 7 (SIGBUS, bus error)\n", "Sent by process: ", false},
    };
    for (const Case& c : cases) {
        QTemporaryDir state;
        ASSERT_TRUE(state.isValid());
        const QString folder = reportsFolderIn(state.path());
        if (c.folderThere) {
            ASSERT_TRUE(QDir().mkpath(folder));
            // mkpath creates folders under this process's umask, so the open mode is set
            // explicitly. The 0700 expected further down then shows that the handler also closes a
            // folder it finds there.
            ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0777), 0);
        }
        // Whole seconds, because the report's time has no fractions. A report written at
        // 12:00:01.900 says 12:00:01; a start taken as 12:00:01.800 would seem to come after it.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const Death death = runCrashTarget(c.how, state.path());
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        // The exit code in the message tells the failures apart: 127 means that the target could
        // not be started, another code that it ran and ended without dying of a signal.
        ASSERT_TRUE(death.signalled) << c.how << " ended with " << death.exitCode << ": "
                                     << death.errorOutput.toStdString();
        EXPECT_EQ(death.signal, c.signal) << c.how;

        const QStringList files = reportFiles(folder);
        ASSERT_EQ(files.size(), 1) << c.how;
        const QString path = files.front();
        // Date, time and process number, as in Murmela-2026-12-18-064807-4242.crash for process
        // 4242. The anchors at both ends rule out anything before or after.
        const QRegularExpression name(
            QStringLiteral("^Murmela-\\d{4}-\\d{2}-\\d{2}-\\d{6}-%1\\.crash$").arg(death.pid));
        EXPECT_TRUE(name.match(QFileInfo(path).fileName()).hasMatch()) << path.toStdString();
        EXPECT_EQ(permissionBits(path), 0600) << c.how;
        EXPECT_EQ(permissionBits(folder), 0700) << c.how;
        EXPECT_TRUE(death.errorOutput.contains(QStringLiteral("report written to ") + path))
            << death.errorOutput.toStdString();

        const QString text = QString::fromUtf8(readFileBytes(path));
        EXPECT_TRUE(text.startsWith(QStringLiteral("Murmela crash report\n"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String(c.signalLine))) << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String(c.originLine))) << text.toStdString();
        // A signal the target raises has the target itself as its sender, so the number in that
        // line must be the child's own.
        if (c.signal == SIGBUS) {
            EXPECT_TRUE(text.contains(QStringLiteral("Sent by process: %1\n").arg(death.pid))) << text.toStdString();
        }
        EXPECT_TRUE(text.contains(QStringLiteral("\nVersion: 9.8.7\nBuild: 4242\n"))) << c.how;
        EXPECT_TRUE(text.contains(QStringLiteral("\nProcess: %1\n").arg(death.pid))) << c.how;
        // The expected path is canonical, with symbolic links resolved, so that a build folder
        // reached through a link does not make the two paths differ.
        EXPECT_TRUE(text.contains(QStringLiteral("\nExecutable: ") +
                                  QFileInfo(QStringLiteral(CRASH_TARGET)).canonicalFilePath()))
            << text.toStdString();

        const QRegularExpressionMatch time =
            QRegularExpression(QStringLiteral("\nTime: (\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}) UTC\n")).match(text);
        ASSERT_TRUE(time.hasMatch()) << text.toStdString();
        QDateTime stamp = QDateTime::fromString(time.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // fromString reads the text as local time. Setting the time spec keeps the clock reading
        // and declares it to be UTC; without it the comparison would be off by the machine's
        // distance from UTC.
        stamp.setTimeSpec(Qt::UTC);
        EXPECT_GE(stamp.toSecsSinceEpoch(), before) << time.captured(1).toStdString();
        EXPECT_LE(stamp.toSecsSinceEpoch(), after) << time.captured(1).toStdString();

        // The backtrace: one line per frame, with the module and address.
        const qsizetype start = text.indexOf(QStringLiteral("\nBacktrace:\n"));
        ASSERT_GE(start, 0) << text.toStdString();
        // 12 is the length of the heading with the line break on either side of it: 1 + 10 + 1.
        // Whatever follows is taken as frames, so the backtrace has to be the last part of a
        // report.
        const QStringList frames = text.mid(start + 12).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_GE(frames.size(), 3) << text.toStdString();
        for (const QString& frame : frames)
            EXPECT_TRUE(frame.contains(QRegularExpression(QStringLiteral("\\[0x[0-9a-f]+\\]$"))))
                << frame.toStdString();
        // One frame from the target's own module is enough, since the others may belong to the
        // system libraries.
        const auto inTarget = [](const QString& frame) { return frame.contains(QStringLiteral("crash_target")); };
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), inTarget)) << text.toStdString();
    }
}

// ---------------------------------------------------------------------------
// Helpers of the check and the mail.

QString queryValue(const QUrl& url, const QString& key) {
    // Fully decoded, so that the value can be compared with plain text. The default form can leave
    // some escapes, such as %25, as they were written.
    return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
}

// The body as the link carries it, its CRLF line breaks read back as line feeds.
QString decodedBody(const QUrl& url) {
    QString body = queryValue(url, QStringLiteral("body"));
    return body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

bool onlyCrlfBreaks(const QByteArray& encoded) {
    // Steps from one encoded line feed to the next and looks at the three characters before it. In
    // "a%0D%0Ab" the line feed is at 4 and %0D at 1, which passes; a %0A at the very start has no
    // room for one and fails. A literal "%0A" in a text is encoded as %250A and is not taken for a
    // break.
    for (qsizetype at = encoded.indexOf("%0A"); at >= 0; at = encoded.indexOf("%0A", at + 3))
        if (at < 3 || encoded.mid(at - 3, 3) != "%0D") return false;
    return !encoded.contains('\n') && !encoded.contains('\r');
}

// The mail links the made-up xdg-open was handed, in order.
QList<QUrl> openedLinks(const FakePrograms& programs) {
    QList<QUrl> links;
    for (const QString& line : programs.calls().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QStringLiteral("xdg-open "))) continue;
        // The 9 characters dropped are "xdg-open" and the space after it. Strict parsing gives an
        // invalid URL for a malformed link where the tolerant mode would repair it, so a caller's
        // isValid check means something.
        links << QUrl::fromEncoded(line.mid(9).toUtf8(), QUrl::StrictMode);
    }
    return links;
}

// A settings file of its own, a made-up xdg-open first on PATH, and a
// crash collector's folder that starts empty.
struct CheckFixture {
    QTemporaryDir dir;
    // Reporters that share this object see each other's stored check date, which is how several of
    // them can stand for one launch after another.
    UserDefaults defaults{dir.filePath(QStringLiteral("settings.json"))};
    QTemporaryDir collector;
    FakePrograms programs;
    // Has to be declared after `programs`, whose folder it puts first on PATH. Being destroyed in
    // reverse order, it also goes before that folder does.
    EnvironmentGuard path{"PATH", (programs.path() + QStringLiteral(":/usr/bin:/bin")).toUtf8()};
};

// The null check comes first, because a reporter has no alert before a check finds something, nor
// after the alert has been closed.
bool alertShown(const CrashReporter& reporter) { return reporter.alert() && reporter.alert()->isVisible(); }

// Four reporters over the same settings and folders play four launches in a row. They depend on
// their order: each one builds on the check date that the one before it stored.
TEST(CrashReportCheck, TheNextLaunchOffersANewReportOnceAndSendOpensAMailWithItsText) {
    CheckFixture fixture;
    fixture.programs.add(QStringLiteral("xdg-open"));
    QTemporaryDir state;
    ASSERT_TRUE(runCrashTarget("null-write", state.path()).signalled);
    const QString folder = reportsFolderIn(state.path());
    const QStringList files = reportFiles(folder);
    ASSERT_EQ(files.size(), 1);
    const QString reportText = QString::fromUtf8(readFileBytes(files.front()));

    // The program's reporter looks where the handler writes.
    EnvironmentGuard stateHome("XDG_STATE_HOME", QFile::encodeName(state.path()));
    CrashReporter::Sources sources = CrashReporter::systemSources();
    EXPECT_EQ(sources.reportsFolder, folder);
    EXPECT_EQ(sources.systemFolders, QStringList{QStringLiteral("/var/crash")});
    EXPECT_EQ(sources.executableName, QStringLiteral("test_crash_reports"));
    // An empty folder takes the place of /var/crash, so that real reports on the machine running
    // the test cannot change the counts.
    sources.systemFolders = {fixture.collector.path()};

    // The launch after the crash.
    CrashReporter first(sources, &fixture.defaults);
    // A list and not a flag, so that the comparison with {true} also fails if the signal comes
    // twice.
    std::vector<bool> handedOver;
    QObject::connect(&first, &CrashReporter::mailHandedOver, [&](bool opened) { handedOver.push_back(opened); });
    EXPECT_EQ(first.checkForCrashReports(), 1);
    ASSERT_TRUE(waitUntil([&] { return alertShown(first); }));
    auto* alert = qobject_cast<CrashReportAlert*>(first.alert());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), L10n::string(QStringLiteral("crash_report.title")));
    EXPECT_EQ(alert->informativeText(), L10n::string(QStringLiteral("crash_report.message %lld"), {1}));
    EXPECT_EQ(alert->icon(), QMessageBox::Warning);
    // This is what lets Return, pressed on the alert as a whole, choose "send".
    EXPECT_EQ(alert->defaultButton(), alert->sendButton());

    // Return chooses "send".
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !handedOver.empty(); }));
    EXPECT_EQ(handedOver, std::vector<bool>{true});
    EXPECT_FALSE(alertShown(first));
    const QList<QUrl> links = openedLinks(fixture.programs);
    ASSERT_EQ(links.size(), 1);
    const QUrl& link = links.front();
    ASSERT_TRUE(link.isValid());
    EXPECT_EQ(link.scheme(), QStringLiteral("mailto"));
    // In a mailto link the recipient is the path; subject and body are query items.
    EXPECT_EQ(link.path(), AppInfo::supportEmailAddress());
    EXPECT_EQ(queryValue(link, QStringLiteral("subject")),
              L10n::string(QStringLiteral("crash_report.email_subject %@"), {AppInfo::version()}));
    const QString body = decodedBody(link);
    // Checked up to the opening bracket, because the date after it is written in the local time
    // zone.
    EXPECT_TRUE(body.contains(QStringLiteral("=== ") + QFileInfo(files.front()).fileName() + QStringLiteral(" (")))
        << body.toStdString();
    // The unaltered report is the very end of the body: no note of a cut and no further report
    // follows it.
    EXPECT_TRUE(body.endsWith(QStringLiteral(") ===\n") + reportText)) << body.toStdString();
    EXPECT_TRUE(body.contains(QStringLiteral("- App: Murmela v") + AppInfo::version()));
    EXPECT_TRUE(body.contains(QStringLiteral("- Machine: ") + AppInfo::hardwareModel()));

    // The launch after that: nothing new.
    CrashReporter second(sources, &fixture.defaults);
    // The first check stored its moment, and the report is older than that. What was chosen in the
    // alert plays no part in this.
    EXPECT_EQ(second.checkForCrashReports(), 0);

    // A second crash is offered alone; Escape dismisses it without a mail.
    ASSERT_TRUE(runCrashTarget("abort", state.path()).signalled);
    CrashReporter third(sources, &fixture.defaults);
    // Finding and showing are called separately here, so that the entry can be looked at before
    // the alert is given the list.
    const QList<CrashReporter::Entry> found = third.findNewCrashReports();
    ASSERT_EQ(found.size(), 1);
    EXPECT_TRUE(found.front().text.contains(QStringLiteral("SIGABRT")));
    third.showCrashAlert(found);
    ASSERT_TRUE(waitUntil([&] { return alertShown(third); }));
    QTest::keyClick(third.alert(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !third.alert(); }));
    // Still the one link from the first launch, so Escape handed nothing over.
    EXPECT_EQ(openedLinks(fixture.programs).size(), 1);

    // Dismissed is dismissed: the next launch does not offer it again.
    CrashReporter fourth(sources, &fixture.defaults);
    EXPECT_EQ(fourth.checkForCrashReports(), 0);
}

// Both cases end in the same two results: the signal with false, once, and a box that names the
// support address and the files.
TEST(CrashReportCheck, AMailThatNoProgramTakesIsToldWithTheAddressAndTheFiles) {
    struct Case {
        const char* what;
        bool broken;  // an xdg-open that cannot be run; else none on PATH
    };
    for (const Case& c : std::vector<Case>{{"xdg-open cannot be run", true}, {"no xdg-open at all", false}}) {
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("settings.json")));
        FakePrograms programs;
        if (c.broken) programs.addBroken(QStringLiteral("xdg-open"));
        // PATH holds the folder of made-up programs and nothing else, so in the second case, where
        // none is added, the search finds no xdg-open.
        EnvironmentGuard path("PATH", programs.path().toUtf8());
        const QString folder = dir.filePath(QStringLiteral("reports"));
        QDir().mkpath(folder);
        const QStringList paths = {folder + QStringLiteral("/Murmela-one.crash"),
                                   folder + QStringLiteral("/Murmela-two.crash")};
        for (const QString& file : paths) ASSERT_TRUE(writeFileBytes(file, "Murmela crash report\nSignal: 11\n"));

        // No collector folders are given, so the two files written above are the only ones that
        // can be found.
        CrashReporter reporter({folder, {}, QStringLiteral("murmela")}, &defaults);
        std::vector<bool> handedOver;
        QObject::connect(&reporter, &CrashReporter::mailHandedOver, [&](bool opened) { handedOver.push_back(opened); });
        const QList<CrashReporter::Entry> reports = reporter.findNewCrashReports();
        ASSERT_EQ(reports.size(), 2) << c.what;
        reporter.sendCrashReports(reports);
        ASSERT_TRUE(waitUntil([&] { return !handedOver.empty(); })) << c.what;
        EXPECT_EQ(handedOver, std::vector<bool>{false}) << c.what;
        // Waited for separately, since the signal does not say that the box is on the screen
        // already.
        ASSERT_TRUE(waitUntil([&] { return reporter.failureBox() && reporter.failureBox()->isVisible(); })) << c.what;
        const CrashReportFailureBox* box = reporter.failureBox();
        EXPECT_EQ(box->message(), CrashReporter::failureMessage()) << c.what;
        EXPECT_TRUE(box->message().contains(AppInfo::supportEmailAddress())) << box->message().toStdString();
        // The folder, and each file below it.
        const QString files = box->files();
        EXPECT_EQ(files, CrashReporter::reportFiles(reports));
        // Reports are listed newest first, but these two are written one right after the other and
        // may carry the same time, so either order is accepted. The folder stands once, on a line
        // of its own.
        EXPECT_TRUE(files == folder + QStringLiteral("\n    Murmela-two.crash\n    Murmela-one.crash") ||
                    files == folder + QStringLiteral("\n    Murmela-one.crash\n    Murmela-two.crash"))
            << files.toStdString();
        QTest::keyClick(reporter.failureBox(), Qt::Key_Escape);
        EXPECT_TRUE(waitUntil([&] { return !reporter.failureBox(); })) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Which reports a check offers.

void setModified(const QString& path, const QDateTime& date) {
    timespec times[2];
    const qint64 ms = date.toMSecsSinceEpoch();
    // Milliseconds are split into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns.
    // Element 0 is the time of access, element 1 that of modification.
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
    // A failed ASSERT leaves just this function, and the calling test goes on. It is also why the
    // function returns nothing, as the macro requires.
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0) << path.toStdString();
}

QStringList namesOf(const QList<CrashReporter::Entry>& entries) {
    QStringList names;
    // Keeps the order of the entries, because the order is part of what the callers compare.
    for (const CrashReporter::Entry& entry : entries) names << QFileInfo(entry.path).fileName();
    return names;
}

TEST(CrashReportScan, OnlyNewReportsOfThisProgramAreOfferedNewestFirst) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("reports"));
    QDir().mkpath(folder + QStringLiteral("/sub"));
    // A fixed moment that the files' dates are counted from, so the outcome does not hang on how
    // fast the files are written.
    const QDateTime checked = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00.000Z"), Qt::ISODateWithMs);
    struct File {
        const char* name;
        int secondsAfterCheck;
        QByteArray bytes = "Murmela crash report\n";
    };
    // The three files dated after the check with a fitting name differ by a second each, which
    // fixes their order. Those dated 5 seconds after it would come first if they were accepted,
    // but each has one thing against it: its ending, a subfolder, a leading dot, another program's
    // name, a lower-case initial, or bytes that are not UTF-8.
    const std::vector<File> files = {
        {"Murmela-old.crash", -10},
        {"Murmela-same-moment.crash", 0},
        {"Murmela-second-later.crash", 1},
        {"be.corvane.murmela-2026.ips", 3},
        {"Murmela-apple-style.ips", 2},
        {"Murmela-notes.txt", 5},
        {"sub/Murmela-in-subfolder.crash", 5},
        {".Murmela-hidden.crash", 5},
        {"Other-program.crash", 5},
        {"murmela-lower-case.crash", 5},
        {"Murmela-not-utf8.crash", 5, QByteArray("Murmela \xff\xfe crash\n")},
    };
    for (const File& file : files) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(file.name);
        ASSERT_TRUE(writeFileBytes(path, file.bytes));
        // Must follow the writing, which sets the modification time to the present.
        setModified(path, checked.addSecs(file.secondsAfterCheck));
    }
    // Newest first: 3, 2 and 1 seconds after the check. The file dated exactly at the check counts
    // as seen, so the comparison is a strict "later than".
    const QStringList newSinceCheck = {"be.corvane.murmela-2026.ips", "Murmela-apple-style.ips",
                                       "Murmela-second-later.crash"};
    const QStringList everyOne = {"be.corvane.murmela-2026.ips", "Murmela-apple-style.ips",
                                  "Murmela-second-later.crash", "Murmela-same-moment.crash", "Murmela-old.crash"};
    struct Case {
        const char* what;
        // Prepares the settings before the reporter is made; the three cases differ in nothing
        // else but the list they expect.
        std::function<void(UserDefaults&)> stored;
        QStringList offered;
    };
    // The test reads and writes the reporter's stored date under this key directly, so the two
    // have to agree on the name and on the ISO form with milliseconds.
    const QString key = QStringLiteral("crashReporter.lastCheckDate");
    const std::vector<Case> cases = {
        {"the date of the previous check",
         [&](UserDefaults& d) { d.setString(key, checked.toString(Qt::ISODateWithMs)); }, newSinceCheck},
        {"no previous check", [](UserDefaults&) {}, everyOne},
        {"a stored value that is no date", [&](UserDefaults& d) { d.setInteger(key, 5); }, everyOne},
    };
    for (const Case& c : cases) {
        // With the settings of the previous case, the date stored by its check would make these
        // files old ones.
        QTemporaryDir settings;
        UserDefaults defaults(settings.filePath(QStringLiteral("settings.json")));
        c.stored(defaults);
        CrashReporter reporter({folder, {}, QStringLiteral("murmela")}, &defaults);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const QList<CrashReporter::Entry> found = reporter.findNewCrashReports();
        EXPECT_EQ(namesOf(found), c.offered) << c.what;
        // The check's own moment is stored, whatever it found.
        const QDateTime stored =
            QDateTime::fromString(defaults.stringForKey(key).value_or(QString()), Qt::ISODateWithMs);
        // A key that is missing or holds no text becomes an empty string, which does not parse as
        // a date, so this one check covers both failures.
        ASSERT_TRUE(stored.isValid()) << c.what;
        // Compared in milliseconds, so the stored form has to keep them: a date cut to whole
        // seconds could lie before the moment taken above.
        EXPECT_GE(stored.toMSecsSinceEpoch(), before.toMSecsSinceEpoch()) << c.what;
        for (const CrashReporter::Entry& entry : found) {
            EXPECT_EQ(entry.text, QStringLiteral("Murmela crash report\n")) << c.what;
            EXPECT_TRUE(entry.modified.isValid()) << c.what;
        }
        // Looked at again, none of them is new.
        EXPECT_TRUE(reporter.findNewCrashReports().isEmpty()) << c.what;
    }
}

// Neither the reports folder nor the collector's exists. That is the normal state before a first
// crash, so it counts as finding nothing: no alert, but a stored date.
TEST(CrashReportScan, AMissingFolderOffersNothingAndStillMovesTheDate) {
    QTemporaryDir settings;
    UserDefaults defaults(settings.filePath(QStringLiteral("settings.json")));
    CrashReporter reporter({settings.filePath(QStringLiteral("no-such-folder")),
                            {settings.filePath(QStringLiteral("no-collector"))},
                            QStringLiteral("murmela")},
                           &defaults);
    EXPECT_EQ(reporter.checkForCrashReports(), 0);
    EXPECT_EQ(reporter.alert(), nullptr);
    EXPECT_TRUE(defaults.stringForKey(QStringLiteral("crashReporter.lastCheckDate")).has_value());
}

TEST(CrashReportScan, AReportIsCutAfterFiftyThousandCharactersNotBytes) {
    // "é" written as e and a combining accent: one character, two UTF-16
    // units, three bytes.
    const QString character = QStringLiteral("e\u0301");
    struct Case {
        int characters;
        bool cut;
    };
    // At 50,000 characters the text has 100,000 UTF-16 units and 150,000 bytes and must stay
    // whole, so a limit counted in units or bytes fails right there. 50,001 is the first length
    // that is cut.
    for (const Case& c : std::vector<Case>{{50000, false}, {50001, true}, {49999, false}, {120000, true}}) {
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("settings.json")));
        const QString text = character.repeated(c.characters);
        ASSERT_TRUE(writeFileBytes(dir.filePath(QStringLiteral("Murmela-long.crash")), text.toUtf8()));
        // The reports folder is the temporary folder itself, with settings.json beside the report.
        // The count of 1 also shows that the settings file is not taken for a report.
        CrashReporter reporter({dir.path(), {}, QStringLiteral("murmela")}, &defaults);
        const QList<CrashReporter::Entry> found = reporter.findNewCrashReports();
        ASSERT_EQ(found.size(), 1) << c.characters;
        // Exactly 50,000 characters stay, each with its accent: the cut falls between two
        // characters and does not part an "e" from the mark that belongs to it. The notice comes
        // on top of the limit.
        if (c.cut)
            EXPECT_EQ(found.front().text, character.repeated(50000) + QStringLiteral("\n\n--- Truncated at 50KB ---"))
                << c.characters;
        else
            EXPECT_EQ(found.front().text, text) << c.characters;
    }
}

TEST(CrashReportScan, OfACrashCollectorsFolderOnlyReportsOfThisProgramAreOfferedWithoutTheirCoreDump) {
    QTemporaryDir collector;
    QTemporaryDir settings;
    UserDefaults defaults(settings.filePath(QStringLiteral("settings.json")));
    // A field starts at the beginning of a line, and the lines that continue it start with a
    // space. CoreDump, ProcStatus and Stacktrace all have such lines, but just those of CoreDump
    // may go, so dropping indented lines in general would fail here.
    const QByteArray ours =
        "ProblemType: Crash\n"
        "Architecture: amd64\n"
        "CoreDump: base64\n"
        " H4sICAAAAAAC/0NvcmVEdW1wAA==\n"
        " QUJDREVGR0hJSktMTU5PUA==\n"
        "Date: Fri Dec 18 06:48:07 2026\n"
        "ExecutablePath: /usr/bin/murmela\n"
        "ProcStatus:\n"
        " Name:\tmurmela\n"
        " State:\tR (running)\n"
        "Signal: 11\n"
        "Stacktrace:\n"
        " #0  0x000055d0c0a1a2b3 in DictationPipeline::run ()\n";
    // The smallest report used here; nothing but the executable's path varies, so that path
    // decides whether it is this program's.
    const auto report = [](const char* executable) {
        return QByteArray("ProblemType: Crash\nDate: Fri Dec 18 06:48:07 2026\nExecutablePath: ") + executable +
               "\nSignal: 6\n";
    };
    struct File {
        const char* name;
        QByteArray bytes;
        int mode = 0600;
    };
    // The helper's path begins with this program's path, so the comparison has to be of the whole
    // name and not of its beginning. The .upload file fails by its ending, although its contents
    // would fit.
    const std::vector<File> files = {
        {"_usr_bin_murmela.1000.crash", ours},
        {"_usr_bin_gedit.1000.crash", report("/usr/bin/gedit")},
        // Named after this program, about another one.
        {"_usr_bin_murmela.1001.crash", report("/usr/bin/murmela-helper")},
        {"_usr_bin_murmela.1000.upload", report("/usr/bin/murmela")},
        // Another user's report, closed to this one.
        {"_usr_bin_murmela.1002.crash", report("/usr/bin/murmela"), 0000},
    };
    for (const File& file : files) {
        const QString path = collector.filePath(QLatin1String(file.name));
        ASSERT_TRUE(writeFileBytes(path, file.bytes));
        // The mode is set after writing, because a file with mode 0000 could no longer be opened
        // to be filled by an ordinary user.
        ASSERT_EQ(chmod(QFile::encodeName(path).constData(), mode_t(file.mode)), 0);
    }
    // The reports folder named here does not exist, so whatever is found comes from the
    // collector's folder.
    CrashReporter reporter({settings.filePath(QStringLiteral("none")), {collector.path()}, QStringLiteral("murmela")},
                           &defaults);
    const QList<CrashReporter::Entry> found = reporter.findNewCrashReports();
    QStringList expected = {QStringLiteral("_usr_bin_murmela.1000.crash")};
    // The superuser reads every file: the closed one is offered too.
    if (geteuid() == 0) expected << QStringLiteral("_usr_bin_murmela.1002.crash");
    QStringList names = namesOf(found);
    // The files are written within moments of each other, so their order by date is not settled;
    // sorting makes the comparison independent of it.
    names.sort();
    EXPECT_EQ(names, expected);
    // Looked up by name, because for the superuser the list has two entries in no fixed order.
    const auto it = std::find_if(found.begin(), found.end(), [](const CrashReporter::Entry& e) {
        return e.path.endsWith(QStringLiteral("1000.crash"));
    });
    ASSERT_NE(it, found.end());
    // The field's name stays with a remark in place of its value, and the next field follows
    // directly. The line break at the end of the file is gone as well.
    EXPECT_EQ(it->text, QStringLiteral("ProblemType: Crash\n"
                                       "Architecture: amd64\n"
                                       "CoreDump: (binary, left out)\n"
                                       "Date: Fri Dec 18 06:48:07 2026\n"
                                       "ExecutablePath: /usr/bin/murmela\n"
                                       "ProcStatus:\n"
                                       " Name:\tmurmela\n"
                                       " State:\tR (running)\n"
                                       "Signal: 11\n"
                                       "Stacktrace:\n"
                                       " #0  0x000055d0c0a1a2b3 in DictationPipeline::run ()"));
}

// ---------------------------------------------------------------------------
// The mail.

AppInfo::SystemFacts sampleFacts() {
    // Fixed facts let a body be compared word for word on whatever machine the test runs.
    // Architecture and locale are filled in too, though the crash mail expected below has no line
    // for them.
    AppInfo::SystemFacts facts;
    facts.version = QStringLiteral("1.4");
    facts.build = QStringLiteral("212");
    facts.operatingSystem = QStringLiteral("Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64");
    facts.machine = QStringLiteral("LENOVO ThinkPad X1 Carbon Gen 9 (20XW0026GE)");
    facts.architecture = QStringLiteral("x86-64");
    facts.locale = QStringLiteral("fr_BE");
    return facts;
}

CrashReporter::Entry entry(const QString& name, const QString& text, int minutesAgo = 0) {
    // The mail is built from the text held in the entry, so no file needs to exist at this path. A
    // report 5 minutes older is dated 300 seconds earlier: 06:43:07 in place of 06:48:07.
    return {QStringLiteral("/home/ada/.local/state/Murmela/crash-reports/") + name,
            QDateTime::fromString(QStringLiteral("2026-12-18T06:48:07Z"), Qt::ISODate).addSecs(-60 * minutesAgo), text};
}

TEST(CrashReportMail, HeadSystemFactsAndTheReportsInOrderInEachLanguage) {
    // Handed over newest first, as a check returns them. The mail keeps the order it is given.
    const QList<CrashReporter::Entry> reports = {entry(QStringLiteral("Murmela-c.crash"), QStringLiteral("third")),
                                                 entry(QStringLiteral("Murmela-b.crash"), QStringLiteral("second"), 5),
                                                 entry(QStringLiteral("Murmela-a.crash"), QStringLiteral("first"), 9)};
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        const AppInfo::Mail mail = CrashReporter::crashReportMail(reports, sampleFacts());
        EXPECT_EQ(mail.recipient, AppInfo::supportEmailAddress());
        EXPECT_EQ(mail.subject, L10n::string(QStringLiteral("crash_report.email_subject %@"), {QStringLiteral("1.4")}));
        // The reports are put in through formatReport, since their dates depend on the time zone
        // of the machine. The form of that heading is checked on its own further down.
        const QString expected =
            L10n::string(QStringLiteral("crash_report.email_intro")) + QStringLiteral("\n\n---\n\n") +
            L10n::string(QStringLiteral("bug_report.system_info")) +
            QStringLiteral(
                "\n- App: Murmela v1.4 (212)"
                "\n- System: Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"
                "\n- Machine: LENOVO ThinkPad X1 Carbon Gen 9 (20XW0026GE)"
                "\n\n---\n\n") +
            CrashReporter::formatReport(reports[0]) + QStringLiteral("\n\n") + CrashReporter::formatReport(reports[1]) +
            QStringLiteral("\n\n") + CrashReporter::formatReport(reports[2]);
        EXPECT_EQ(mail.body, expected) << language;
        // Catches the name of a text standing in the mail where its translation belongs.
        EXPECT_FALSE(mail.body.contains(QStringLiteral("crash_report."))) << language;
        // The date in the local time zone, with the year in full.
        EXPECT_TRUE(CrashReporter::formatReport(reports[0]).startsWith(QStringLiteral("=== Murmela-c.crash (")));
        // 06:48 UTC on 18 December falls in the same year in whatever time zone the test runs, so
        // the year can be checked where the day and hour cannot.
        EXPECT_TRUE(CrashReporter::formatReport(reports[0]).contains(QStringLiteral(" 2026, ")))
            << CrashReporter::formatReport(reports[0]).toStdString();
        EXPECT_TRUE(CrashReporter::formatReport(reports[0]).endsWith(QStringLiteral(") ===\nthird")));
        const QUrl url = AppInfo::mailURL(mail);
        ASSERT_TRUE(url.isValid()) << language;
        // Once the link's CRLF breaks are read back as line feeds, nothing of the body may differ.
        EXPECT_EQ(decodedBody(url), mail.body) << language;
    }
    L10n::setLanguage(QString());
}

TEST(CrashReportMail, ReservedCharactersAndLineBreaksOfAReportRoundTrip) {
    struct Case {
        QString text;
        QString read;  // as it reads back from the link
    };
    // These characters have a meaning of their own in a link. The literal "%0A" must come back as
    // three characters and not as a line break, while a CRLF and a lone carriage return each read
    // back as one line feed.
    const std::vector<Case> cases = {
        {QStringLiteral("a&body=b&c"), QStringLiteral("a&body=b&c")},
        {QStringLiteral("x=1+1 y"), QStringLiteral("x=1+1 y")},
        {QStringLiteral("#fragment?query"), QStringLiteral("#fragment?query")},
        {QStringLiteral("100% %0A %20"), QStringLiteral("100% %0A %20")},
        {QStringLiteral("two\nlines"), QStringLiteral("two\nlines")},
        {QStringLiteral("old\r\nbreak and \rlone"), QStringLiteral("old\nbreak and \nlone")},
        {QStringLiteral("é ü · 日本 🎙"), QStringLiteral("é ü · 日本 🎙")},
    };
    for (const Case& c : cases) {
        const QList<CrashReporter::Entry> reports = {entry(QStringLiteral("Murmela-x.crash"), c.text)};
        const AppInfo::Mail mail = CrashReporter::crashReportMail(reports, sampleFacts());
        const QUrl url = AppInfo::mailURL(mail);
        ASSERT_TRUE(url.isValid()) << c.text.toStdString();
        EXPECT_TRUE(decodedBody(url).endsWith(QStringLiteral(") ===\n") + c.read)) << c.text.toStdString();
        // Subject and body, nothing else. Left unescaped, the text "a&body=b&c" would add items of
        // its own.
        EXPECT_EQ(QUrlQuery(url).queryItems().size(), 2) << c.text.toStdString();
        // An unescaped "#" would end the query and turn the rest of the report into a fragment.
        EXPECT_TRUE(url.fragment().isNull()) << c.text.toStdString();
        const QByteArray encoded = url.toEncoded();
        // Some readers take a plus sign in a query for a space, so the one in "1+1" has to be
        // escaped and spaces must not be written as one.
        EXPECT_FALSE(encoded.contains('+')) << encoded.constData();
        // One "&" between the two items and, on the next line, one "=" in each: more would mean
        // that a character of the report went in unescaped.
        EXPECT_EQ(encoded.count('&'), 1) << encoded.constData();
        EXPECT_EQ(encoded.count('='), 2) << encoded.constData();
        EXPECT_TRUE(onlyCrlfBreaks(encoded)) << encoded.constData();
    }
}

// The report texts of a body in order: (heading's file name, text after the heading).
struct Section {
    QString name;
    QString text;
};
std::vector<Section> sectionsOf(const QString& body) {
    std::vector<Section> sections;
    // A heading counts at the start of the body or after an empty line. The name runs up to the
    // first space, so file names with spaces would not be recognised; the brackets hold the date.
    const QRegularExpression heading(QStringLiteral("(?:^|\n\n)=== (\\S+) \\([^\n]*\\) ===\n"));
    QRegularExpressionMatchIterator it = heading.globalMatch(body);
    // Collected before they are used, because a section ends where the next heading's match
    // begins.
    std::vector<QRegularExpressionMatch> matches;
    while (it.hasNext()) matches.push_back(it.next());
    for (size_t i = 0; i < matches.size(); ++i) {
        const qsizetype start = matches[i].capturedEnd();
        // The match of the next heading includes the empty line before it, so that line is not
        // part of the text: "x", an empty line and a heading give "x". The last section runs to
        // the end of the body, with whatever follows the reports.
        const qsizetype end = i + 1 < matches.size() ? matches[i + 1].capturedStart() : body.size();
        sections.push_back({matches[i].captured(1), body.mid(start, end - start)});
    }
    return sections;
}

QString longReport(int lines, const QString& word) {
    QString text;
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("#%1 0x%2 in %3 & co = 100%\n").arg(i).arg(i * 16, 0, 16).arg(word);
    // Takes off the last line break, so that the report ends in text.
    text.chop(1);
    return text;
}

TEST(CrashReportMail, OverLongReportsAreCutWithANoteNamingTheirFileNeverDropped) {
    struct Case {
        const char* what;
        QList<CrashReporter::Entry> reports;
        QList<bool> whole;  // per report: kept whole, or cut with its note
        int leastKept;      // the least characters of its text a cut report keeps
    };
    // The least amounts are lower bounds, not exact lengths. A line of "x" needs no escaping, so
    // more of it fits than of the other texts; three long reports have to share the room, so less
    // is asked of each.
    const std::vector<Case> cases = {
        {"one report far over the cap",
         {entry(QStringLiteral("Murmela-big.crash"), longReport(2500, QStringLiteral("run")))},
         {false},
         3000},
        {"one line without breaks",
         {entry(QStringLiteral("Murmela-line.crash"), QString(50000, QLatin1Char('x')))},
         {false},
         5000},
        {"a short report beside a long one",
         {entry(QStringLiteral("Murmela-long.crash"), longReport(800, QStringLiteral("loop"))),
          entry(QStringLiteral("Murmela-short.crash"), QStringLiteral("Signal: 11"), 3)},
         {false, true},
         3000},
        {"three long reports",
         {entry(QStringLiteral("Murmela-1.crash"), longReport(400, QStringLiteral("a"))),
          entry(QStringLiteral("Murmela-2.crash"), longReport(400, QStringLiteral("b")), 1),
          entry(QStringLiteral("Murmela-3.crash"), longReport(400, QStringLiteral("c")), 2)},
         {false, false, false},
         1000},
    };
    for (const Case& c : cases) {
        const AppInfo::Mail mail = CrashReporter::crashReportMail(c.reports, sampleFacts());
        const QUrl url = AppInfo::mailURL(mail);
        ASSERT_TRUE(url.isValid()) << c.what;
        EXPECT_LE(url.toEncoded().size(), AppInfo::kMaxMailURLLength) << c.what;
        // The cap must also be used: a link more than 600 characters below it would mean that more
        // was cut than needed.
        EXPECT_GT(url.toEncoded().size(), AppInfo::kMaxMailURLLength - 600) << c.what;
        const QString body = decodedBody(url);
        // Not cut again by the link: the body is the mail's own.
        EXPECT_EQ(body, mail.body) << c.what;
        EXPECT_TRUE(body.contains(QStringLiteral("- Machine: LENOVO"))) << c.what;
        const std::vector<Section> sections = sectionsOf(body);
        // As many sections as reports, so a report may be shortened but not left out.
        ASSERT_EQ(sections.size(), size_t(c.reports.size())) << c.what;
        for (qsizetype i = 0; i < c.reports.size(); ++i) {
            const Section& section = sections[size_t(i)];
            const CrashReporter::Entry& report = c.reports[i];
            EXPECT_EQ(section.name, QFileInfo(report.path).fileName()) << c.what;
            if (c.whole[i]) {
                // The short report keeps its whole text although the long one beside it is cut: it
                // needs little, and the other must make do with the rest.
                EXPECT_EQ(section.text, report.text) << c.what;
                continue;
            }
            // The note gives the full path, while the heading has just the file name, so the
            // reader can find the rest of the report.
            const QString note =
                QStringLiteral("\n\n") + L10n::string(QStringLiteral("crash_report.cut_note %@"), {report.path});
            ASSERT_TRUE(section.text.endsWith(note)) << c.what << ": " << section.text.right(300).toStdString();
            const QString kept = section.text.chopped(note.size());
            // What is kept is the beginning of the report, unchanged, so the cut takes away from
            // its end.
            EXPECT_TRUE(report.text.startsWith(kept)) << c.what;
            EXPECT_GE(kept.size(), c.leastKept) << c.what;
        }
    }
}

// 300 reports, each a minute older than the one before, with numbers padded to three digits. Their
// headings and notes alone do not fit into one link, so the mail ends with a count of those it
// leaves out.
TEST(CrashReportMail, ReportsBeyondRoomForTheirHeadingsAreCountedWithTheirFolder) {
    QList<CrashReporter::Entry> reports;
    for (int i = 0; i < 300; ++i)
        reports << entry(QStringLiteral("Murmela-%1.crash").arg(i, 3, 10, QLatin1Char('0')),
                         longReport(20, QStringLiteral("f")), i);
    const AppInfo::Mail mail = CrashReporter::crashReportMail(reports, sampleFacts());
    const QUrl url = AppInfo::mailURL(mail);
    ASSERT_TRUE(url.isValid());
    EXPECT_LE(url.toEncoded().size(), AppInfo::kMaxMailURLLength);
    const QString body = decodedBody(url);
    EXPECT_EQ(body, mail.body);
    const std::vector<Section> sections = sectionsOf(body);
    ASSERT_GE(sections.size(), 5u);
    ASSERT_LT(sections.size(), 300u);
    // The newest ones, in order, each cut with its note.
    for (size_t i = 0; i < sections.size(); ++i) {
        EXPECT_EQ(sections[i].name, QFileInfo(reports[int(i)].path).fileName());
        // The last section is passed over: its text runs on into the line about the reports left
        // out, so it does not end with its own note.
        if (i + 1 < sections.size()) {
            EXPECT_TRUE(sections[i].text.endsWith(
                L10n::string(QStringLiteral("crash_report.cut_note %@"), {reports[int(i)].path})))
                << sections[i].text.toStdString();
        }
    }
    // With 20 sections, for example, the line would count 280. One folder is enough in it, as
    // entry() puts all of these reports in the same one.
    const QString leftOut =
        L10n::string(QStringLiteral("crash_report.left_out %lld %@"),
                     {qint64(300 - sections.size()), QStringLiteral("/home/ada/.local/state/Murmela/crash-reports")});
    EXPECT_TRUE(body.endsWith(QStringLiteral("\n\n") + leftOut)) << body.right(400).toStdString();
}

}  // namespace
