/*
 * Checks the JSON-lines transcript output from the formatting of one line up to queued writes into
 * a file. The first test compares serialized lines byte by byte without touching the disk. The
 * fixture tests then send writes through one service into a file in a fresh temporary folder and
 * read it back as parsed objects. They cover appending in place, duration rounding, error reports,
 * removal of a partly written line and the order of queued writes. Some depend on Linux behaviour:
 * the full device and the file size limit.
 */
#include "history/file_output_service.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <limits>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

TEST(TranscriptionOutput, LinesAreCompactSortedAndEscaped) {
    struct Case {
        const char* name;
        TranscriptionOutput output;
        QByteArray line;
    };
    const QString ts = QStringLiteral("2025-03-01T14:05:09Z");
    // Each output is filled by position: text, raw text, processed flag, processing types,
    // language, timestamp, duration. Expected keys are in alphabetical order, and a missing raw
    // text leaves out the raw_text key instead of writing null.
    const std::vector<Case> cases = {
        {"unprocessed",
         {QStringLiteral("Hello"), std::nullopt, false, {}, QStringLiteral("auto"), ts, 1500},
         R"({"duration_ms":1500,"language":"auto","processed":false,"processing_types":[],"text":"Hello","timestamp":"2025-03-01T14:05:09Z"})"
         "\n"},
        {"processed",
         {QStringLiteral("Bonjour."), QStringLiteral("bonjour"), true,
          {QStringLiteral("ai_correction"), QStringLiteral("translation")}, QStringLiteral("fr"), ts, 0},
         R"({"duration_ms":0,"language":"fr","processed":true,"processing_types":["ai_correction","translation"],"raw_text":"bonjour","text":"Bonjour.","timestamp":"2025-03-01T14:05:09Z"})"
         "\n"},
        {"slashes, breaks, quotes and controls",
         {QStringLiteral("and/or \"x\"\\\nnext\tend\x01"), std::nullopt, false, {}, QStringLiteral("auto"), ts, 7},
         R"({"duration_ms":7,"language":"auto","processed":false,"processing_types":[],"text":"and\/or \"x\"\\\nnext\tend\u0001","timestamp":"2025-03-01T14:05:09Z"})"
         "\n"},
        {"characters outside ASCII as they are",
         {QStringLiteral("Déjà vu \U0001F600"), std::nullopt, false, {}, QStringLiteral("auto"), ts, 7},
         QStringLiteral(
             R"({"duration_ms":7,"language":"auto","processed":false,"processing_types":[],"text":"Déjà vu )"
             "\U0001F600"
             R"(","timestamp":"2025-03-01T14:05:09Z"})"
             "\n")
             .toUtf8()},
    };
    for (const Case& c : cases) {
        const QByteArray line = c.output.jsonLine();
        EXPECT_EQ(line, c.line) << c.name;
        // One record must be one physical line. The third case has a line break in its text, so
        // the count stays at 1 only if that break is escaped and the terminator is the sole raw
        // newline.
        EXPECT_EQ(line.count('\n'), 1) << c.name;
        QJsonParseError error{};
        const QJsonDocument parsed = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << c.name;
        // Parsing the line back shows that the escaping loses nothing, including the control
        // character and the emoji.
        EXPECT_EQ(parsed.object().value(QStringLiteral("text")).toString(), c.output.text) << c.name;
    }
}

// The transcript file in a temporary folder.
class FileOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        path_ = folder_.filePath(QStringLiteral("murmela.jsonl"));
    }
    // Splitting at newlines leaves an empty piece after the final terminator, which is skipped. A
    // line that does not parse still adds an empty object, so damage shows up in the count or in
    // the field checks.
    QList<QJsonObject> lines() const {
        QList<QJsonObject> objects;
        for (const QByteArray& line : readFileBytes(path_).split('\n'))
            if (!line.isEmpty()) objects << QJsonDocument::fromJson(line).object();
        return objects;
    }
    // Members are destroyed in reverse order, so the folder goes before the service. A test that
    // queues writes has to wait for them before it ends.
    FileOutputService service_;
    QTemporaryDir folder_;
    QString path_;
};

TEST_F(FileOutputTest, WritesCreateTheFileThenAppendLineAfterLine) {
    // Stamps carry whole seconds only, so the window gets a second of slack on either side.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    FileOutputResult result = service_.write(QStringLiteral("first"), std::nullopt, {}, QStringLiteral("auto"), 2.9996, path_);
    ASSERT_TRUE(result.written) << result.error.toStdString();
    // The inode number is kept to tell an append from a rewrite: a new file renamed over the old
    // one would normally have another inode.
    struct stat first {};
    ASSERT_EQ(::stat(QFile::encodeName(path_).constData(), &first), 0);
    result = service_.write(QStringLiteral("second"), QStringLiteral("Second"), {QStringLiteral("rewrite")},
                            QStringLiteral("fr"), 0.0004, path_);
    ASSERT_TRUE(result.written) << result.error.toStdString();
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);

    const QByteArray bytes = readFileBytes(path_);
    EXPECT_TRUE(bytes.endsWith("}\n"));
    EXPECT_EQ(bytes.count('\n'), 2);
    const auto objects = lines();
    ASSERT_EQ(objects.size(), 2);
    EXPECT_EQ(objects[0].value(QStringLiteral("text")).toString(), QStringLiteral("first"));
    EXPECT_EQ(objects[0].value(QStringLiteral("duration_ms")).toInteger(), 2999);
    // The default of true makes a missing key fail here, where a plain toBool() would return false
    // and pass.
    EXPECT_FALSE(objects[0].value(QStringLiteral("processed")).toBool(true));
    EXPECT_FALSE(objects[0].contains(QStringLiteral("raw_text")));
    EXPECT_EQ(objects[1].value(QStringLiteral("raw_text")).toString(), QStringLiteral("Second"));
    EXPECT_TRUE(objects[1].value(QStringLiteral("processed")).toBool());
    EXPECT_EQ(objects[1].value(QStringLiteral("processing_types")).toArray(), QJsonArray{QStringLiteral("rewrite")});
    // 0.0004 s is 0.4 ms, which is cut to 0.
    EXPECT_EQ(objects[1].value(QStringLiteral("duration_ms")).toInteger(), 0);

    const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    for (const QJsonObject& object : objects) {
        const QString stamp = object.value(QStringLiteral("timestamp")).toString();
        EXPECT_TRUE(iso.match(stamp).hasMatch()) << stamp.toStdString();
        const QDateTime when = QDateTime::fromString(stamp, Qt::ISODate);
        // The lower bound is floored to its whole second: 14:05:08.700 becomes 14:05:08.000, so a
        // stamp without milliseconds is not judged too early.
        EXPECT_TRUE(when >= before.addMSecs(-before.time().msec()) && when <= after) << stamp.toStdString();
    }
    struct stat second {};
    ASSERT_EQ(::stat(QFile::encodeName(path_).constData(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino) << "appended in place, not replaced";
}

TEST_F(FileOutputTest, DurationsAreTruncatedToWholeMilliseconds) {
    struct Case {
        double seconds;
        qint64 ms;
    };
    // The fraction is dropped, not rounded: 2.9996 s is 2999.6 ms and gives 2999, and 59.99999 s
    // gives 59999. NaN has no integer value, so 0 is expected for it.
    const std::vector<Case> cases = {{2.9996, 2999}, {0.0, 0}, {1.0, 1000}, {59.99999, 59999}, {7200.0, 7200000},
                                     {std::numeric_limits<double>::quiet_NaN(), 0}};
    // All cases append to the same file, so line i belongs to case i.
    for (const Case& c : cases) ASSERT_TRUE(service_.write(QStringLiteral("t"), std::nullopt, {}, QStringLiteral("auto"), c.seconds, path_).written);
    const auto objects = lines();
    ASSERT_EQ(objects.size(), qsizetype(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(objects[qsizetype(i)].value(QStringLiteral("duration_ms")).toInteger(), cases[i].ms) << cases[i].seconds;
}

TEST_F(FileOutputTest, AnExistingFileKeepsItsContentAndAFailedWriteIsReported) {
    ASSERT_TRUE(writeFileBytes(path_, "{\"earlier\":true}\n"));
    ASSERT_TRUE(service_.write(QStringLiteral("new"), std::nullopt, {}, QStringLiteral("auto"), 1.0, path_).written);
    // The new line starts with duration_ms because the keys are sorted, and 1.0 s gives 1000.
    EXPECT_TRUE(readFileBytes(path_).startsWith("{\"earlier\":true}\n{\"duration_ms\":1000,"));

    struct Case {
        const char* name;
        QString path;
    };
    const QString aFolder = folder_.filePath(QStringLiteral("a-folder.jsonl"));
    ASSERT_TRUE(QDir().mkpath(aFolder));
    // The failures arise at different steps. A directory cannot be opened for writing and a
    // missing parent is not created, whereas /dev/full opens normally and refuses the data with a
    // "no space" error, so a successful open is not enough to report success.
    const std::vector<Case> cases = {
        {"a folder in the way", aFolder},
        {"missing parent folder", folder_.filePath(QStringLiteral("nowhere/out.jsonl"))},
        {"a device that is full", QStringLiteral("/dev/full")},
        {"no file chosen", QString()},
    };
    for (const Case& c : cases) {
        const FileOutputResult result = service_.write(QStringLiteral("lost?"), std::nullopt, {}, QStringLiteral("auto"), 1.0, c.path);
        EXPECT_FALSE(result.written) << c.name;
        EXPECT_FALSE(result.error.isEmpty()) << c.name;
    }
    EXPECT_TRUE(QFileInfo(aFolder).isDir());
    EXPECT_TRUE(QDir(aFolder).isEmpty());
}

// Lets the file grow only to a given size: a write past it fails part-way.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write fail with an error the service can report. The destructor restores the limit but
        // not the signal handling.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        // Only the soft limit is lowered, since an unprivileged process may raise it again up to
        // the hard limit. It applies to every file the process writes, so keep the scope short.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &previous_); }

private:
    rlimit previous_{};
};

TEST_F(FileOutputTest, ALineThatDoesNotFitIsTakenBackWhole) {
    ASSERT_TRUE(service_.write(QStringLiteral("kept"), std::nullopt, {}, QStringLiteral("auto"), 1.0, path_).written);
    const QByteArray before = readFileBytes(path_);
    FileOutputResult result;
    {
        // The text alone is 51 characters, so the 40 spare bytes take the start of the line but
        // not its end. The block ends right after the write, which lifts the limit before the
        // checks.
        FileSizeLimit limit(rlim_t(before.size() + 40));
        result = service_.write(QStringLiteral("a long line that cannot fit in the forty bytes left"), std::nullopt, {},
                                QStringLiteral("auto"), 1.0, path_);
    }
    EXPECT_FALSE(result.written);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_EQ(readFileBytes(path_), before) << "no half line is left behind";
    // A leftover fragment would run together with this line and make it unparsable, so a
    // successful next write also proves the clean-up.
    ASSERT_TRUE(service_.write(QStringLiteral("after"), std::nullopt, {}, QStringLiteral("auto"), 1.0, path_).written);
    const auto objects = lines();
    ASSERT_EQ(objects.size(), 2);
    EXPECT_EQ(objects[1].value(QStringLiteral("text")).toString(), QStringLiteral("after"));
}

// The 200 writes are queued without waiting for any of them, so the order in the file comes from
// the queue alone.
TEST_F(FileOutputTest, QueuedWritesKeepTheirOrderAndAreAllWrittenByADrain) {
    EXPECT_EQ(service_.queue().label(), QStringLiteral("be.corvane.murmela.fileoutput"));
    QList<QFuture<FileOutputResult>> futures;
    for (int i = 0; i < 200; ++i)
        futures << service_.enqueueWrite(QStringLiteral("line %1").arg(i), std::nullopt, {}, QStringLiteral("auto"), 1.0, path_);
    service_.drain();
    const auto objects = lines();
    ASSERT_EQ(objects.size(), 200);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(objects[i].value(QStringLiteral("text")).toString(), QStringLiteral("line %1").arg(i));
        // Checked before result(), which would itself wait for an unfinished write and hide a
        // drain that returned too early.
        ASSERT_TRUE(futures[i].isFinished());
        EXPECT_TRUE(futures[i].result().written);
    }
    // Here result() does the waiting, without a drain, and a failure has to arrive through the
    // future.
    const FileOutputResult failed =
        service_.enqueueWrite(QStringLiteral("x"), std::nullopt, {}, QStringLiteral("auto"), 1.0, QStringLiteral("/dev/full")).result();
    EXPECT_FALSE(failed.written);
}

}  // namespace
