/*
 * Exercises the core helpers: localised text, notifications, console output, the serial queue, zip
 * archives, splitting text into characters, and the wording of failures. Much of it is tables of
 * cases walked by a loop, with the case's input or name put in the failure message. The L10n
 * language, the console's debug switch and the LC_MESSAGES locale are shared by the whole process,
 * so the tests that change them set them again at their end; a fatal ASSERT placed before that
 * point would return early and leak the change into later tests. The queue tests write results
 * from the worker and read them after drain(), sync(), the queue's destruction or a future has
 * waited for it.
 */
#include "core/console.h"
#include "core/graphemes.h"
#include "core/l10n.h"
#include "core/murmela_error.h"
#include "core/notification_center.h"
#include "core/serial_queue.h"
#include "core/zip_writer.h"
#include "support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

struct FormatCase {
    const char* format;
    // QVariants, so one table can mix strings with integers of different widths.
    QVariantList arguments;
    const char* expected;
};

TEST(L10nFormat, FillsPlaceholdersInOrder) {
    // Placeholder numbers count from 1: "%2$@ before %1$@" with a and b gives "b before a". An
    // argument too many is ignored and a missing one leaves empty text, while "%%" becomes a
    // single percent sign. A lone percent at the end and the unsupported "%f" stay as written.
    const std::vector<FormatCase> cases = {
        {"Transcription failed: %@", {QStringLiteral("boom")}, "Transcription failed: boom"},
        {"Downloading %lld%%", {45}, "Downloading 45%"},
        {"%@ and %@", {QStringLiteral("a"), QStringLiteral("b")}, "a and b"},
        {"%2$@ before %1$@", {QStringLiteral("a"), QStringLiteral("b")}, "b before a"},
        {"%ld item(s)", {qlonglong(3)}, "3 item(s)"},
        {"no placeholder", {QStringLiteral("x")}, "no placeholder"},
        {"missing %@", {}, "missing "},
        {"trailing %", {}, "trailing %"},
        {"literal %f stays", {1}, "literal %f stays"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(L10n::format(QString::fromUtf8(c.format), c.arguments), QString::fromUtf8(c.expected)) << c.format;
}

TEST(L10nLookup, MissingKeyShowsTheKeyItselfFormatted) {
    EXPECT_EQ(L10n::string(QStringLiteral("no.such.key")), QStringLiteral("no.such.key"));
    // The key that stands in for its missing text still goes through the formatter, so its
    // placeholder is filled.
    EXPECT_EQ(L10n::string(QStringLiteral("no.such.key %@"), {QStringLiteral("arg")}), QStringLiteral("no.such.key arg"));
}

TEST(L10nLookup, EnglishAndFrenchTablesHoldTheSameKeys) {
    const QStringList english = L10n::keys(QStringLiteral("en"));
    const QStringList french = L10n::keys(QStringLiteral("fr"));
    // Two empty tables would agree in both loops below, so the test stops here if nothing was
    // loaded.
    ASSERT_FALSE(english.isEmpty());
    // Each loop finds gaps in one direction; a key present in French alone shows up in the second
    // loop.
    for (const QString& key : english) EXPECT_TRUE(french.contains(key)) << "missing in French: " << key.toStdString();
    for (const QString& key : french) EXPECT_TRUE(english.contains(key)) << "missing in English: " << key.toStdString();
}

// One unit style per language: a size in the French table is in Mo and
// Go, one in the English table in MB and GB, never the other's.
TEST(L10nLookup, EachTableWritesSizesInItsOwnLanguagesUnits) {
    // Each row pairs a language with the units of the other one, which its texts must not contain.
    const struct {
        const char* language;
        const char* foreignUnits;
    } tables[] = {{"fr", "KB|MB|GB|TB"}, {"en", "Ko|Mo|Go|To"}};
    for (const auto& table : tables) {
        L10n::setLanguage(QString::fromLatin1(table.language));
        // A digit, at most one whitespace character, then a whole unit. The closing word boundary
        // keeps ordinary words out: "1 To" matches in the English table, "1 Total" does not.
        const QRegularExpression foreign(QStringLiteral("\\d\\s?(%1)\\b").arg(QLatin1String(table.foreignUnits)));
        for (const QString& key : L10n::keys(QString::fromLatin1(table.language))) {
            // Each placeholder filled with a figure, so that "%@ Go" reads "1 Go".
            const QString one = QStringLiteral("1");
            // Surplus arguments are ignored, so five figures serve a text with up to five
            // placeholders. A sixth would be left blank, and a unit written after it would go
            // unnoticed.
            const QString text = L10n::string(key, {one, one, one, one, one});
            EXPECT_FALSE(foreign.match(text).hasMatch()) << table.language << ": " << key.toStdString() << " -> "
                                                         << text.toStdString();
        }
    }
    // The loop's last language would otherwise stay in force for the tests that follow.
    L10n::setLanguage(QString());
}

TEST(L10nLookup, LanguageSwitchChangesTheText) {
    L10n::setLanguage(QStringLiteral("en"));
    const QString english = L10n::string(QStringLiteral("state.idle"));
    L10n::setLanguage(QStringLiteral("fr"));
    const QString french = L10n::string(QStringLiteral("state.idle"));
    L10n::setLanguage(QString());
    // A missing key comes back as itself, so a text absent from one table would still differ from
    // the other language's. These two checks rule that out before the texts are compared.
    EXPECT_NE(english, QStringLiteral("state.idle"));
    EXPECT_NE(french, QStringLiteral("state.idle"));
    EXPECT_NE(english, french);
}

TEST(NotificationCenter, DeliversToObserversOfTheNameOnly) {
    NotificationCenter center;
    QObject context;
    QStringList seen;
    center.addObserver(QStringLiteral("openWindow_preview"), &context,
                       [&](const QVariantMap&) { seen << QStringLiteral("preview"); });
    center.addObserver(QStringLiteral("openSettings"), &context,
                       [&](const QVariantMap& info) { seen << QStringLiteral("settings:") + info.value("tab").toString(); });
    center.post(QStringLiteral("openSettings"), {{QStringLiteral("tab"), 3}});
    center.post(QStringLiteral("nobody_listens"));
    center.post(QStringLiteral("openWindow_preview"));
    // The order is that of the posts, not of the registrations. The list is read straight after
    // the last post, so handlers must have run before post() returns. The tab number 3 travels as
    // a QVariant and reads back as "3".
    EXPECT_EQ(seen, (QStringList{QStringLiteral("settings:3"), QStringLiteral("preview")}));
}

TEST(NotificationCenter, ObserverGoesAwayWithItsContext) {
    NotificationCenter center;
    int calls = 0;
    {
        // The inner scope ends the context's life between the two posts; the counter lives outside
        // it because the handler holds a reference to it.
        QObject context;
        center.addObserver(QStringLiteral("x"), &context, [&](const QVariantMap&) { ++calls; });
        center.post(QStringLiteral("x"));
    }
    center.post(QStringLiteral("x"));
    EXPECT_EQ(calls, 1);
    // The registration itself must be gone, not merely skipped when the name is posted.
    EXPECT_EQ(center.observerCount(QStringLiteral("x")), 0);
}

TEST(NotificationCenter, HandlerMayRemoveAnotherObserverWhileBeingCalled) {
    NotificationCenter center;
    int second = 0;
    // Declared ahead of the first handler, which captures it by reference: the handler reads the
    // token when it is called, by which time the second registration has filled it in.
    int token2 = 0;
    center.addObserver(QStringLiteral("x"), nullptr, [&](const QVariantMap&) { center.removeObserver(token2); });
    token2 = center.addObserver(QStringLiteral("x"), nullptr, [&](const QVariantMap&) { ++second; });
    center.post(QStringLiteral("x"));
    // The remover was registered first and runs first. A post that called a list of handlers
    // copied at its start, without looking again at who is still registered, would give 1 here.
    EXPECT_EQ(second, 0);
}

TEST(Console, PrivateAndTraceLinesWaitForTheDebugSwitch) {
    // The switch is asked at every line: a session can turn it on and off.
    bool debugOn = false;
    int asked = 0;
    // The lambda refers to locals of this test, so the switch must be replaced before they go out
    // of scope. The previous one is kept to be put back at the end.
    const Console::Switch previous = Console::setDebugSwitch([&] {
        ++asked;
        return debugOn;
    });
    struct Case {
        bool debugOn;
        bool printed;
    };
    // The third round returns to off after on, which catches an answer remembered from an earlier
    // line.
    for (const Case c : {Case{false, false}, Case{true, true}, Case{false, false}}) {
        debugOn = c.debugOn;
        // Made anew in each round, so the count covers that round's lines: three when the switch
        // is on, one when it is off.
        ConsoleCapture console;
        Console::printLine(QStringLiteral("plain"));
        Console::printPrivateLine(QStringLiteral("[HISTORY]   Final: dear diary"));
        Console::printTraceLine(QStringLiteral("[DEBUG] trace"));
        EXPECT_EQ(console.lines().size(), c.printed ? 3 : 1) << c.debugOn;
        EXPECT_TRUE(console.contains(QStringLiteral("plain")));
        EXPECT_EQ(console.contains(QStringLiteral("[HISTORY]   Final: dear diary")), c.printed) << c.debugOn;
        EXPECT_EQ(console.contains(QStringLiteral("[DEBUG] trace")), c.printed) << c.debugOn;
    }
    // Two gated lines in each of three rounds make six questions; the plain line asks none.
    EXPECT_EQ(asked, 6);
    // Without a switch nothing private is ever printed.
    Console::setDebugSwitch({});
    ConsoleCapture console;
    Console::printPrivateLine(QStringLiteral("secret"));
    EXPECT_TRUE(console.lines().isEmpty());
    Console::setDebugSwitch(previous);
}

TEST(SerialQueue, RunsWorkInSubmissionOrderFromManyThreads) {
    SerialQueue queue(QStringLiteral("com.talvo.app.test"));
    // A plain vector without a lock is enough because the queue runs one item at a time, and
    // drain() waits for them before the test reads it.
    std::vector<int> order;
    for (int i = 0; i < 1000; ++i) queue.async([&order, i] { order.push_back(i); });
    queue.drain();
    // Fatal, since the loop below indexes up to 999.
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[size_t(i)], i);

    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) queue.async([&] { total.fetch_add(1); });
        });
    // Joining comes before draining: a thread still submitting could add work after drain() had
    // returned. The order between threads is not fixed, so the total alone is checked, 4 times
    // 250.
    for (auto& t : threads) t.join();
    queue.drain();
    EXPECT_EQ(total.load(), 1000);
}

TEST(SerialQueue, SyncFromTheQueueItselfDoesNotDeadlock) {
    SerialQueue queue(QStringLiteral("com.talvo.app.test"));
    bool inner = false;
    // The outer item occupies the queue until the inner call returns. If the inner one were queued
    // behind it and waited for, neither could finish, so it has to run in place.
    queue.sync([&] { queue.sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
}

TEST(SerialQueue, DestructionRunsWhatIsPending) {
    // Outlives the queue, whose destructor is what makes the pending items finish and write here.
    std::atomic<int> ran{0};
    {
        SerialQueue queue(QStringLiteral("com.talvo.app.test"));
        for (int i = 0; i < 100; ++i) queue.async([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 100);
}

// The threads of this process whose name is `name` (a queue's thread is
// named after the end of its label).
int threadsNamed(const std::string& name) {
    int count = 0;
    // Linux lists one directory per thread here, with its name in "comm". The kernel keeps 15
    // bytes of a name, so callers must pass the shortened form: "lvo.app.own-end" for
    // "com.talvo.app.own-end". A thread that ends during the walk fails to open or read and is not
    // counted.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

TEST(SerialQueue, AWorkItemHoldingTheLastReferenceToItsQueueDestroysItAndWhatIsPendingStillRuns) {
    // An owner whose last reference a work item holds (an engine whose load
    // ends after its caller let it go) is destroyed on the queue's worker.
    struct Owner {
        SerialQueue queue{QStringLiteral("com.talvo.app.own-end")};
    };
    std::atomic<int> ran{0};
    // The promise lives with the item that keeps it: the worker may still be
    // returning from it when the test goes on.
    auto lastRan = std::make_shared<std::promise<void>>();
    std::future<void> last = lastRan->get_future();
    std::mutex gate;
    {
        auto owner = std::make_shared<Owner>();
        // Does not own anything. It is needed because the shared pointer is moved into the first
        // item, and it stays valid just as long as that item is held at the gate.
        Owner* raw = owner.get();
        // Keeps the first item waiting until this scope ends. Without it the worker could destroy
        // the owner while the lines below are still submitting through the raw pointer.
        std::unique_lock<std::mutex> hold(gate);
        raw->queue.async([&gate, &ran, held = std::move(owner)]() mutable {
            { std::lock_guard<std::mutex> wait(gate); }
            ran.fetch_add(1);
            // Drops the last reference on the queue's own worker, so the queue's destructor runs
            // inside this item with eleven more still pending. Waiting there for the worker to end
            // would mean waiting for itself.
            held.reset();
        });
        for (int i = 0; i < 10; ++i) raw->queue.async([&ran] { ran.fetch_add(1); });
        // Submitted last, so once the promise is set the counting items before it have run.
        raw->queue.async([lastRan] { lastRan->set_value(); });
    }
    // The time limit turns a deadlock or a dropped item into a failure instead of a hung test.
    ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // One from the item that destroyed the queue and ten from those queued behind it.
    EXPECT_EQ(ran.load(), 11);
    // The worker ends by itself once the item that destroyed its queue returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadsNamed("lvo.app.own-end") > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(threadsNamed("lvo.app.own-end"), 0);
}

// A queue never used holds no thread; its thread starts with its first
// work, under the queue's name and at the process's own priority, even when
// the work came from a thread running below it.
TEST(SerialQueue, AQueueStartsItsThreadWithItsFirstWorkAtTheProcesssPriority) {
    SerialQueue unused(QStringLiteral("com.talvo.app.unused"));
    SerialQueue queue(QStringLiteral("com.talvo.app.first-work"));
    EXPECT_EQ(threadsNamed("alvo.app.unused"), 0);
    EXPECT_EQ(threadsNamed(".app.first-work"), 0);

    // On Linux niceness belongs to a thread; asking with the process id gives the main thread's
    // value.
    const int own = getpriority(PRIO_PROCESS, getpid());
    int niceness = own;
    // Fifteen bytes of name and the closing zero, the size pthread_getname_np needs.
    char name[16] = {};
    std::thread lower([&] {
        // A higher nice value means a lower priority. A new thread inherits its creator's value,
        // so a worker started from here without correction would run at own + 3.
        ASSERT_EQ(setpriority(PRIO_PROCESS, gettid(), own + 3), 0);
        queue.async([&] {
            niceness = getpriority(PRIO_PROCESS, gettid());
            pthread_getname_np(pthread_self(), name, sizeof name);
        });
    });
    lower.join();
    // The worker writes niceness and name without a lock, so they may be read only after this
    // wait.
    queue.drain();
    EXPECT_EQ(niceness, own);
    EXPECT_STREQ(name, ".app.first-work");  // the last 15 bytes
    // The worker stays alive when it runs out of work, while the unused queue still has none.
    EXPECT_EQ(threadsNamed(".app.first-work"), 1);
    EXPECT_EQ(threadsNamed("alvo.app.unused"), 0);
}

TEST(ZipWriter, ArchiveOfAFolderIsReadableByUnzipAndPrivate) {
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/Murmela");
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/murmela_flow.log"), QByteArray(5000, 'a') + "\nend\n"));
    // A hidden file is easily lost by a directory listing that leaves such names out by default.
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/.hidden"), "h"));
    // Covers two edges at once: a file inside a subfolder and an entry with no bytes.
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/sub/empty.txt"), ""));
    const QString zip = dir.path() + QStringLiteral("/out.zip");
    QString error;
    ASSERT_TRUE(ZipWriter::zipDirectory(folder, zip, &error)) << error.toStdString();
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(permissionBits(zip), 0600);

    QProcess unzip;
    // Needs the unzip program on the PATH. With "-t" it unpacks each entry in memory and compares
    // checksums, giving exit code 0 when they agree.
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), zip});
    ASSERT_TRUE(unzip.waitForFinished(10000));
    const QString report = QString::fromUtf8(unzip.readAllStandardOutput());
    EXPECT_EQ(unzip.exitCode(), 0) << report.toStdString();
    // Entry names begin with the archived folder's own name, not with its full path.
    EXPECT_TRUE(report.contains(QStringLiteral("Murmela/murmela_flow.log")));
    EXPECT_TRUE(report.contains(QStringLiteral("Murmela/.hidden")));
    EXPECT_TRUE(report.contains(QStringLiteral("Murmela/sub/empty.txt")));

    QProcess extract;
    // "-p" sends the entry's bytes alone to standard output, so they can be compared exactly, all
    // 5005 of them.
    extract.start(QStringLiteral("unzip"), {QStringLiteral("-p"), zip, QStringLiteral("Murmela/murmela_flow.log")});
    ASSERT_TRUE(extract.waitForFinished(10000));
    EXPECT_EQ(extract.readAllStandardOutput(), QByteArray(5000, 'a') + "\nend\n");
}

TEST(ZipWriter, MissingFolderFailsAndWritesNothing) {
    QTemporaryDir dir;
    const QString zip = dir.path() + QStringLiteral("/out.zip");
    EXPECT_FALSE(ZipWriter::zipDirectory(dir.path() + QStringLiteral("/absent"), zip));
    // A failed call must not leave an empty or partial archive behind.
    EXPECT_FALSE(QFile::exists(zip));
}

// Texts with the characters a reader sees in them, in order.
struct GraphemeCase {
    const char* name;
    QString text;
    // Joined together these must give the text back: the span test derives its offsets from their
    // sizes.
    QStringList characters;
};

std::vector<GraphemeCase> graphemeCases() {
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");  // man ZWJ woman ZWJ girl
    // A flag is a pair of regional indicators. France followed by Germany is four of them in a
    // row, which must be split after the second.
    const QString france = QStringLiteral("\U0001F1EB\U0001F1F7");
    const QString germany = QStringLiteral("\U0001F1E9\U0001F1EA");
    const QString thumbs = QStringLiteral("\U0001F44D\U0001F3FD");  // with a skin-tone modifier
    // The sizes differ from the counts: the family is one character of 8 UTF-16 units, three
    // surrogate pairs and two joiners. CR LF counts as one character, but LF followed by CR as
    // two.
    return {
        {"empty", QString(), {}},
        {"plain ASCII", QStringLiteral("ab c"), {"a", "b", " ", "c"}},
        {"ASCII with a control", QStringLiteral("a\u007Fb\tc"), {"a", "\u007F", "b", "\t", "c"}},
        {"combining marks", QStringLiteral("e\u0301te\u0301\u0323"),
         {QStringLiteral("e\u0301"), "t", QStringLiteral("e\u0301\u0323")}},
        {"mark after the last ASCII letter", QStringLiteral("cafe\u0301"), {"c", "a", "f", QStringLiteral("e\u0301")}},
        {"precomposed", QStringLiteral("na\u00EFve"), {"n", "a", QStringLiteral("\u00EF"), "v", "e"}},
        {"emoji joined by ZWJ", family + QStringLiteral(" ok"), {family, " ", "o", "k"}},
        {"emoji with a modifier", thumbs + QStringLiteral("!"), {thumbs, "!"}},
        {"two flags", france + germany, {france, germany}},
        {"CR LF", QStringLiteral("a\r\nb"), {"a", "\r\n", "b"}},
        {"CR LF alone", QStringLiteral("\r\n"), {"\r\n"}},
        {"lone CR and LF", QStringLiteral("\n\r"), {"\n", "\r"}},
        {"Hangul jamo", QStringLiteral("\u1112\u1161\u11AB!"), {QStringLiteral("\u1112\u1161\u11AB"), "!"}},
    };
}

TEST(Graphemes, CountSplitAndCutsFollowTheCharactersAReaderSees) {
    for (const GraphemeCase& c : graphemeCases()) {
        SCOPED_TRACE(c.name);
        const qsizetype n = c.characters.size();
        EXPECT_EQ(Graphemes::count(c.text), n);
        EXPECT_EQ(Graphemes::split(c.text), c.characters);
        // The empty case has no first element to ask for, and an empty string is expected instead.
        EXPECT_EQ(Graphemes::first(c.text), n ? c.characters.first() : QString());
        EXPECT_EQ(Graphemes::last(c.text), n ? c.characters.last() : QString());
        // Runs one past both ends, to check that lengths out of range are clamped. For "ab c", -1
        // gives nothing and 5 gives all four characters.
        for (int k = -1; k <= n + 1; ++k) {
            const int taken = std::clamp(k, 0, int(n));
            EXPECT_EQ(Graphemes::prefix(c.text, k), c.characters.mid(0, taken).join(QString())) << "prefix " << k;
            EXPECT_EQ(Graphemes::suffix(c.text, k), c.characters.mid(n - taken).join(QString())) << "suffix " << k;
        }
    }
}

TEST(Graphemes, WalksGiveEachCharacterSpanOnce) {
    for (const GraphemeCase& c : graphemeCases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<qsizetype, qsizetype>> expected;
        qsizetype at = 0;
        for (const QString& character : c.characters) {
            // Half-open spans in UTF-16 units. In the family case they are 0 to 8, then 8 to 9, 9
            // to 10 and 10 to 11.
            expected.emplace_back(at, at + character.size());
            at += character.size();
        }
        std::vector<std::pair<qsizetype, qsizetype>> visited;
        Graphemes::forEach(c.text, [&](qsizetype start, qsizetype end) { visited.emplace_back(start, end); });
        EXPECT_EQ(visited, expected);

        // The cursor, from each character's start, in order and then backwards
        // (its boundary finder is reused across both).
        Graphemes::Cursor cursor(c.text);
        for (const auto& [start, end] : expected) EXPECT_EQ(cursor.end(start), end) << "from " << start;
        for (auto it = expected.rbegin(); it != expected.rend(); ++it)
            EXPECT_EQ(cursor.end(it->first), it->second) << "again from " << it->first;
        // Asked at the end of the text, the cursor stays there. For the empty text this is its one
        // check, with 0 giving 0.
        EXPECT_EQ(cursor.end(c.text.size()), c.text.size());
    }
}

namespace {

// An error whose what() keeps a fixed key while its description is the
// sentence a user reads, the way the download's error is made.
class KeyedError : public MurmelaError {
public:
    explicit KeyedError(QString sentence) : sentence_(std::move(sentence)) {
        // Deliberately unlike the sentence, so a test can tell which of the two texts was used.
        setWhat(QStringLiteral("download.error.failed %@: disk"));
    }
    QString errorDescription() const override { return sentence_; }
    // Throws by the concrete type, so a rethrow keeps the sentence that a copy of the base class
    // would lose.
    void raise() const override { throw *this; }
    // The caller owns the copy.
    KeyedError* clone() const override { return new KeyedError(*this); }

private:
    QString sentence_;
};

// An error made with its description, whose what() is that description.
class PlainError : public MurmelaError {
public:
    // The base class is initialised before the member, so it reads the description before it is
    // moved away.
    explicit PlainError(QString description) : MurmelaError(description), description_(std::move(description)) {}
    QString errorDescription() const override { return description_; }

private:
    QString description_;
};

}  // namespace

TEST(DescribeFailure, GivesTheProgramsDescriptionOtherwiseWhatOtherwiseTheFallback) {
    // Accents and an emoji outside the 16-bit range show up a conversion that is not UTF-8.
    const QString sentence = QStringLiteral("Le téléchargement a échoué : disque plein 💾");
    const QString nonAscii = QStringLiteral("échec du micro — 🎙");
    struct Case {
        const char* name;
        std::exception_ptr failure;
        QString expected;
    };
    // The fallback is for a thrown value that is no std::exception and for a null pointer. An
    // exception with an empty what() keeps its empty text.
    const std::vector<Case> cases = {
        {"the program's error, by its description, not its what()", std::make_exception_ptr(KeyedError(sentence)),
         sentence},
        {"another std::exception, by its what() read as UTF-8",
         std::make_exception_ptr(std::runtime_error(nonAscii.toStdString())), nonAscii},
        {"a std::exception with an empty what()", std::make_exception_ptr(std::runtime_error("")), QString()},
        {"something that is no exception", std::make_exception_ptr(42), QStringLiteral("unknown error")},
        {"no failure at all", nullptr, QStringLiteral("unknown error")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describeFailure(c.failure), c.expected);
    }
    // A caller's own word for what has no text.
    EXPECT_EQ(describeFailure(std::make_exception_ptr(42), QStringLiteral("unknown")), QStringLiteral("unknown"));
    EXPECT_EQ(describeFailure(nullptr, QStringLiteral("unknown")), QStringLiteral("unknown"));
    // A given fallback does not displace a description that exists.
    EXPECT_EQ(describeFailure(std::make_exception_ptr(PlainError(nonAscii)), QStringLiteral("unknown")), nonAscii);

    // The same from a caught reference, as a catch (const std::exception&) has it.
    const KeyedError keyed(sentence);
    // The static type is now the base, so the description has to be found through the object's
    // actual type.
    const std::exception& asStd = keyed;
    EXPECT_EQ(describeFailure(asStd), sentence);
    EXPECT_EQ(describeFailure(std::logic_error(nonAscii.toStdString())), nonAscii);
}

TEST(DescribeErrno, GivesTheSystemsWordsForEachCodeOnEveryThread) {
    // The C library's own words, as the C locale has them.
    const std::string previous = std::setlocale(LC_MESSAGES, nullptr);
    // The expected words are English, so a translated system locale would fail the comparison. The
    // change affects the whole process until the last line puts the former locale back.
    std::setlocale(LC_MESSAGES, "C");
    struct Case {
        int code;
        const char* expected;
    };
    // Zero and negative codes are looked up like the others, and a number without words appears in
    // its own text.
    const std::vector<Case> cases = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {ENOSPC, "No space left on device"},
        {EISDIR, "Is a directory"},
        {EINTR, "Interrupted system call"},
        {0, "Success"},
        {98765, "Unknown error 98765"},
        {-3, "Unknown error -3"},
    };
    for (const Case& c : cases) EXPECT_EQ(describeErrno(c.code), QString::fromUtf8(c.expected)) << c.code;

    // Codes without words are the ones the C library writes into a shared
    // buffer: threads asking at once each get their own code's text.
    std::vector<std::thread> threads;
    std::atomic<int> wrong = 0;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            // Codes 50000 to 50007, one per thread, so text written by a neighbour differs from
            // the expected one and is counted.
            const int code = 50000 + t;
            const QString expected = QStringLiteral("Unknown error %1").arg(code);
            for (int i = 0; i < 2000; ++i)
                if (describeErrno(code) != expected) ++wrong;
        });
    }
    // Joined before the counter is read and before the locale changes under a running lookup.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    std::setlocale(LC_MESSAGES, previous.c_str());
}

TEST(DescribeFailure, WhatIsTheDescriptionInUtf8) {
    const QString description = QStringLiteral("Le modèle « tiny » est introuvable ✗");
    const PlainError error(description);
    EXPECT_EQ(QString::fromUtf8(error.what()), description);
    EXPECT_STREQ(error.what(), description.toUtf8().constData());
    // Copies, as QException's clone() and a rethrow make, keep both.
    const PlainError copy = error;
    EXPECT_EQ(QString::fromUtf8(copy.what()), description);
    EXPECT_EQ(copy.errorDescription(), description);
}
