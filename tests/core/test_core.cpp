#include "core/console.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "core/serial_queue.h"
#include "core/zip_writer.h"
#include "support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

struct FormatCase {
    const char* format;
    QVariantList arguments;
    const char* expected;
};

TEST(L10nFormat, FillsPlaceholdersInOrder) {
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
    EXPECT_EQ(L10n::string(QStringLiteral("no.such.key %@"), {QStringLiteral("arg")}), QStringLiteral("no.such.key arg"));
}

TEST(L10nLookup, EnglishAndFrenchTablesHoldTheSameKeys) {
    const QStringList english = L10n::keys(QStringLiteral("en"));
    const QStringList french = L10n::keys(QStringLiteral("fr"));
    ASSERT_FALSE(english.isEmpty());
    for (const QString& key : english) EXPECT_TRUE(french.contains(key)) << "missing in French: " << key.toStdString();
    for (const QString& key : french) EXPECT_TRUE(english.contains(key)) << "missing in English: " << key.toStdString();
}

TEST(L10nLookup, LanguageSwitchChangesTheText) {
    L10n::setLanguage(QStringLiteral("en"));
    const QString english = L10n::string(QStringLiteral("state.idle"));
    L10n::setLanguage(QStringLiteral("fr"));
    const QString french = L10n::string(QStringLiteral("state.idle"));
    L10n::setLanguage(QString());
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
    EXPECT_EQ(seen, (QStringList{QStringLiteral("settings:3"), QStringLiteral("preview")}));
}

TEST(NotificationCenter, ObserverGoesAwayWithItsContext) {
    NotificationCenter center;
    int calls = 0;
    {
        QObject context;
        center.addObserver(QStringLiteral("x"), &context, [&](const QVariantMap&) { ++calls; });
        center.post(QStringLiteral("x"));
    }
    center.post(QStringLiteral("x"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(center.observerCount(QStringLiteral("x")), 0);
}

TEST(NotificationCenter, HandlerMayRemoveAnotherObserverWhileBeingCalled) {
    NotificationCenter center;
    int second = 0;
    int token2 = 0;
    center.addObserver(QStringLiteral("x"), nullptr, [&](const QVariantMap&) { center.removeObserver(token2); });
    token2 = center.addObserver(QStringLiteral("x"), nullptr, [&](const QVariantMap&) { ++second; });
    center.post(QStringLiteral("x"));
    EXPECT_EQ(second, 0);
}

TEST(Console, PrivateAndTraceLinesWaitForTheDebugSwitch) {
    // The switch is asked at every line: a session can turn it on and off.
    bool debugOn = false;
    int asked = 0;
    const Console::Switch previous = Console::setDebugSwitch([&] {
        ++asked;
        return debugOn;
    });
    struct Case {
        bool debugOn;
        bool printed;
    };
    for (const Case c : {Case{false, false}, Case{true, true}, Case{false, false}}) {
        debugOn = c.debugOn;
        ConsoleCapture console;
        Console::printLine(QStringLiteral("plain"));
        Console::printPrivateLine(QStringLiteral("[HISTORY]   Final: dear diary"));
        Console::printTraceLine(QStringLiteral("[DEBUG] trace"));
        EXPECT_EQ(console.lines().size(), c.printed ? 3 : 1) << c.debugOn;
        EXPECT_TRUE(console.contains(QStringLiteral("plain")));
        EXPECT_EQ(console.contains(QStringLiteral("[HISTORY]   Final: dear diary")), c.printed) << c.debugOn;
        EXPECT_EQ(console.contains(QStringLiteral("[DEBUG] trace")), c.printed) << c.debugOn;
    }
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
    std::vector<int> order;
    for (int i = 0; i < 1000; ++i) queue.async([&order, i] { order.push_back(i); });
    queue.drain();
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[size_t(i)], i);

    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) queue.async([&] { total.fetch_add(1); });
        });
    for (auto& t : threads) t.join();
    queue.drain();
    EXPECT_EQ(total.load(), 1000);
}

TEST(SerialQueue, SyncFromTheQueueItselfDoesNotDeadlock) {
    SerialQueue queue(QStringLiteral("com.talvo.app.test"));
    bool inner = false;
    queue.sync([&] { queue.sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
}

TEST(SerialQueue, DestructionRunsWhatIsPending) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue(QStringLiteral("com.talvo.app.test"));
        for (int i = 0; i < 100; ++i) queue.async([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(ZipWriter, ArchiveOfAFolderIsReadableByUnzipAndPrivate) {
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/Murmela");
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/murmela_flow.log"), QByteArray(5000, 'a') + "\nend\n"));
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/.hidden"), "h"));
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/sub/empty.txt"), ""));
    const QString zip = dir.path() + QStringLiteral("/out.zip");
    QString error;
    ASSERT_TRUE(ZipWriter::zipDirectory(folder, zip, &error)) << error.toStdString();
    EXPECT_EQ(permissionBits(zip), 0600);

    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), zip});
    ASSERT_TRUE(unzip.waitForFinished(10000));
    const QString report = QString::fromUtf8(unzip.readAllStandardOutput());
    EXPECT_EQ(unzip.exitCode(), 0) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("Murmela/murmela_flow.log")));
    EXPECT_TRUE(report.contains(QStringLiteral("Murmela/.hidden")));
    EXPECT_TRUE(report.contains(QStringLiteral("Murmela/sub/empty.txt")));

    QProcess extract;
    extract.start(QStringLiteral("unzip"), {QStringLiteral("-p"), zip, QStringLiteral("Murmela/murmela_flow.log")});
    ASSERT_TRUE(extract.waitForFinished(10000));
    EXPECT_EQ(extract.readAllStandardOutput(), QByteArray(5000, 'a') + "\nend\n");
}

TEST(ZipWriter, MissingFolderFailsAndWritesNothing) {
    QTemporaryDir dir;
    const QString zip = dir.path() + QStringLiteral("/out.zip");
    EXPECT_FALSE(ZipWriter::zipDirectory(dir.path() + QStringLiteral("/absent"), zip));
    EXPECT_FALSE(QFile::exists(zip));
}
