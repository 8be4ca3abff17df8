#include "audio/audio_recorder.h"
#include "platform/paths.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const QString kCategory = QStringLiteral("AudioRecorder");

// Sets a path's modification (and access) time to `ageSeconds` ago.
void backdate(const QString& path, int ageSeconds) {
    const qint64 when = QDateTime::currentSecsSinceEpoch() - ageSeconds;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The creation dates of a file system that keeps no birth time: only the
// modification time is asked for, so the clean-up runs on its fallback.
std::optional<QDateTime> withoutBirthTime(const QString& path) {
    return AudioRecorder::recordingCreationDate(path, STATX_MTIME);
}

bool keepsBirthTimes(const QString& path) {
    struct statx info {};
    return ::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_BTIME, &info) == 0 &&
           (info.stx_mask & STATX_BTIME) != 0;
}

class RecordingCleanupTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    QString path(const QString& name) const { return folder.path() + QLatin1Char('/') + name; }
    void makeRecording(const QString& name, int ageSeconds) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path(name)).path()));
        ASSERT_TRUE(writeFileBytes(path(name), QByteArrayLiteral("RIFF....WAVE")));
        backdate(path(name), ageSeconds);
    }
    bool exists(const QString& name) const { return QFileInfo::exists(path(name)); }
    QStringList messages() const { return log.messages(kCategory); }
    QStringList errors() const {
        QStringList out;
        for (const auto& line : log.lines())
            if (line.category == kCategory && line.level == SystemLogger::Level::Error) out << line.message;
        return out;
    }

    QTemporaryDir folder;
    SystemLogCapture log;
};

TEST_F(RecordingCleanupTest, RemovesOnlyStaleRecordingsOfTheRecorder) {
    struct Case {
        const char* name;
        int ageSeconds;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"recording_0A1B.wav", 31 * 60, true},
        {"recording_2C3D.wav", 29 * 60, false},
        {"recording_4E5F.WAV", 31 * 60, false},     // the extension is matched exactly
        {"recording_6071.wav.part", 31 * 60, false},
        // What the conditioning of a stop leaves when a dictation never ends
        // is the recorder's too.
        {"padded_recording_8293.wav", 31 * 60, true},
        {"preproc_recording_A4B5.wav", 31 * 60, true},
        {"padded_preproc_recording_B6C7.wav", 31 * 60, true},
        {"padded_preproc_recording_D8E9.wav", 29 * 60, false},
        {"preproc_padded_recording_F0A1.wav", 31 * 60, false},  // not an order the recorder writes
        {"padded_notes.wav", 31 * 60, false},
        {"Recording_C6D7.wav", 31 * 60, false},
        {"old/recording_E8F9.wav", 31 * 60, false},  // sub-folders are not searched
        {"recording_unknown.wav", 31 * 60, false},   // no creation date: skipped
    };
    for (const Case& c : cases) makeRecording(QString::fromLatin1(c.name), c.ageSeconds);

    AudioRecorder::cleanupOldRecordings(folder.path(), [](const QString& p) -> std::optional<QDateTime> {
        if (p.endsWith(QLatin1String("recording_unknown.wav"))) return std::nullopt;
        return withoutBirthTime(p);
    });

    for (const Case& c : cases) EXPECT_EQ(!exists(QString::fromLatin1(c.name)), c.removed) << c.name;
    EXPECT_EQ(messages(), (QStringList{QStringLiteral("Cleaned up old audio file: padded_preproc_recording_B6C7.wav"),
                                       QStringLiteral("Cleaned up old audio file: padded_recording_8293.wav"),
                                       QStringLiteral("Cleaned up old audio file: preproc_recording_A4B5.wav"),
                                       QStringLiteral("Cleaned up old audio file: recording_0A1B.wav"),
                                       QStringLiteral("Cleaned up 4 old audio file(s)")}));
    EXPECT_EQ(log.lines().front().level, SystemLogger::Level::Debug);
    EXPECT_EQ(log.lines().back().level, SystemLogger::Level::Info);
}

// Only this user's files go: one that another user left in the folder stays,
// however old.
TEST_F(RecordingCleanupTest, AnotherUsersStaleRecordingStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    makeRecording(QStringLiteral("padded_recording_OTHER.wav"), 3 * 3600);
    makeRecording(QStringLiteral("padded_recording_MINE.wav"), 3 * 3600);
    ASSERT_EQ(::lchown(QFile::encodeName(path(QStringLiteral("padded_recording_OTHER.wav"))).constData(), 65534, 65534), 0);
    AudioRecorder::cleanupOldRecordings(folder.path(), withoutBirthTime);
    EXPECT_TRUE(exists(QStringLiteral("padded_recording_OTHER.wav")));
    EXPECT_FALSE(exists(QStringLiteral("padded_recording_MINE.wav")));
    EXPECT_TRUE(errors().isEmpty());
}

TEST_F(RecordingCleanupTest, NothingStaleWritesNoSummary) {
    makeRecording(QStringLiteral("recording_1.wav"), 60);
    makeRecording(QStringLiteral("notes.txt"), 3 * 3600);
    AudioRecorder::cleanupOldRecordings(folder.path(), withoutBirthTime);
    EXPECT_TRUE(exists(QStringLiteral("recording_1.wav")));
    EXPECT_TRUE(messages().isEmpty());
}

// Where the file system keeps a birth time, it is what counts: a file made
// just now stays even when its modification time is old.
TEST_F(RecordingCleanupTest, BirthTimeWinsOverModificationTimeWhereKept) {
    makeRecording(QStringLiteral("recording_fresh.wav"), 2 * 3600);
    const bool birthTimes = keepsBirthTimes(path(QStringLiteral("recording_fresh.wav")));

    AudioRecorder::cleanupOldRecordings(folder.path());

    // Without birth times the old modification time makes the file stale.
    EXPECT_EQ(exists(QStringLiteral("recording_fresh.wav")), birthTimes);
    const std::optional<QDateTime> created = AudioRecorder::recordingCreationDate(path(QStringLiteral("recording_fresh.wav")));
    if (birthTimes) {
        ASSERT_TRUE(created.has_value());
        EXPECT_LT(qAbs(created->secsTo(QDateTime::currentDateTimeUtc())), 600);
    }
    EXPECT_FALSE(AudioRecorder::recordingCreationDate(path(QStringLiteral("missing.wav"))).has_value());
}

TEST_F(RecordingCleanupTest, AFileThatCannotBeDeletedDoesNotStopThePass) {
    // A folder with a recording's name: not the recorder's to delete.
    makeRecording(QStringLiteral("recording_A.wav/inner.bin"), 31 * 60);
    backdate(path(QStringLiteral("recording_A.wav")), 31 * 60);
    makeRecording(QStringLiteral("recording_B.wav"), 40 * 60);
    makeRecording(QStringLiteral("recording_C.wav"), 50 * 60);

    AudioRecorder::cleanupOldRecordings(folder.path(), withoutBirthTime);

    EXPECT_TRUE(exists(QStringLiteral("recording_A.wav/inner.bin")));
    EXPECT_FALSE(exists(QStringLiteral("recording_B.wav")));
    EXPECT_FALSE(exists(QStringLiteral("recording_C.wav")));
    const QStringList failed = errors();
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].startsWith(QStringLiteral("Failed to cleanup old recordings: ")));
    EXPECT_TRUE(failed[0].contains(QStringLiteral("recording_A.wav")));
    EXPECT_EQ(messages().last(), QStringLiteral("Cleaned up 2 old audio file(s)"));
}

TEST_F(RecordingCleanupTest, UnreadableFolderIsReported) {
    AudioRecorder::cleanupOldRecordings(path(QStringLiteral("does-not-exist")), withoutBirthTime);
    const QStringList failed = errors();
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].startsWith(QStringLiteral("Failed to cleanup old recordings: ")));
    EXPECT_EQ(messages().size(), 1);
}

TEST_F(RecordingCleanupTest, DefaultPassWorksOnThePrivateRecordingsFolder) {
    // The launch call reads the program's own temporary folder; a recording
    // made now is kept there and the pass logs nothing.
    const QString recordings = SystemPaths::temporaryDirectory();
    ASSERT_FALSE(recordings.isEmpty());
    const QString file = recordings + QStringLiteral("/recording_NOW.wav");
    ASSERT_TRUE(writeFileBytes(file, "RIFF"));
    AudioRecorder::cleanupOldRecordings();
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_TRUE(messages().isEmpty());
}

}  // namespace
