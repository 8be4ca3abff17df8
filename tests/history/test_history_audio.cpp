/*
 * Checks how recordings are kept for the history and how their waveforms are computed. The store
 * tests import files into a private folder, then resolve, delete and sweep them by stored name,
 * with other files placed beside the folder to show that nothing outside it changes. The waveform
 * tests write small WAV files, reduce them to peak values scaled to the loudest window, and
 * convert these to bytes and back. The last test builds a very long recording as a sparse file to
 * bound the memory used.
 */
#include "audio/wav_file.h"
#include "history/history_audio_store.h"
#include "history/history_waveform.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Writes 16 kHz samples and reports failure from any step, closing included. An empty vector skips
// append and yields a file without frames, which the "no frames" waveform case relies on.
bool writeWav(const QString& path, const std::vector<std::int16_t>& samples) {
    WavFileWriter writer(path, 16000);
    if (!writer.isOpen()) return false;
    if (!samples.empty() && !writer.append(samples.data(), samples.size())) return false;
    return writer.close();
}

// A history audio folder inside a temporary folder, with room beside it for
// files the store must never touch.
class HistoryAudioStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        // Neither level of this path exists yet. Tests that put files there by hand have to create
        // the folder first, while an import is expected to create it.
        store_ = std::make_unique<HistoryAudioStore>(root_.filePath(QStringLiteral("history/audio")));
    }
    // Joins the strings without any check, so tests can name nested files, links and hidden
    // entries directly.
    QString inFolder(const QString& name) const { return store_->directoryURL() + QLatin1Char('/') + name; }
    QStringList folderEntries() const {
        // Hidden and System bring in dot files and broken links, which a default listing leaves
        // out and a sweep could miss unnoticed. A missing folder lists as empty. Sorting makes the
        // result comparable with a literal list.
        QStringList names = QDir(store_->directoryURL())
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }
    QTemporaryDir root_;
    std::unique_ptr<HistoryAudioStore> store_;
};

TEST_F(HistoryAudioStoreTest, ImportCopiesUnderAFreshPrivateName) {
    struct Case {
        QString source;
        QString extension;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("recording.wav"), QStringLiteral("wav")},
        {QStringLiteral("recording"), QStringLiteral("wav")},
        {QStringLiteral("memo.m4a"), QStringLiteral("m4a")},
    };
    // Five groups of upper-case hex digits, then the extension as the captured part. A source
    // without an extension is expected to be stored as wav.
    const QRegularExpression uuidName(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.(.+)$"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        const QString source = root_.filePath(c.source);
        // Adding the source name gives each case its own bytes, so a copy of the wrong file is
        // noticed. The content is no valid WAV file: importing copies bytes and does not need to
        // parse them.
        const QByteArray content = "RIFF....WAVE" + c.source.toUtf8();
        ASSERT_TRUE(writeFileBytes(source, content));
        const auto first = store_->importRecording(source);
        const auto second = store_->importRecording(source);
        ASSERT_TRUE(first && second);
        // Importing the same source twice must give two independent copies, so that deleting one
        // leaves the other.
        EXPECT_NE(*first, *second);
        for (const QString& name : {*first, *second}) {
            const auto match = uuidName.match(name);
            ASSERT_TRUE(match.hasMatch()) << name.toStdString();
            EXPECT_EQ(match.captured(1), c.extension);
            EXPECT_EQ(readFileBytes(inFolder(name)), content);
            EXPECT_EQ(permissionBits(inFolder(name)), 0600);
        }
        EXPECT_TRUE(QFile::exists(source)) << "the source stays in place";
    }
    EXPECT_EQ(permissionBits(store_->directoryURL()), 0700);
    // Three sources imported twice each make six files, with no temporary leftovers among them.
    EXPECT_EQ(folderEntries().size(), 6);
}

TEST_F(HistoryAudioStoreTest, AFailedImportPrintsWhyAndLeavesNothing) {
    ConsoleCapture console;
    EXPECT_FALSE(store_->importRecording(root_.filePath(QStringLiteral("missing.wav"))));
    const QStringList lines = console.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.front().startsWith(QStringLiteral("[HISTORY-AUDIO] Copy failed: "))) << lines.front().toStdString();
    // Holds whether or not the failed import created the folder, because a missing one also lists
    // as empty.
    EXPECT_TRUE(folderEntries().isEmpty());

    // A folder that cannot be made (a file is in its way).
    HistoryAudioStore blocked(root_.filePath(QStringLiteral("file/audio")));
    // A plain file now stands where the parent directory is needed, so file/audio cannot be
    // created even though the source is readable.
    ASSERT_TRUE(writeFileBytes(root_.filePath(QStringLiteral("file")), "x"));
    ASSERT_TRUE(writeFileBytes(root_.filePath(QStringLiteral("source.wav")), "RIFF"));
    // Drops the message of the first failure, so the count below covers only the second import.
    console.clear();
    EXPECT_FALSE(blocked.importRecording(root_.filePath(QStringLiteral("source.wav"))));
    EXPECT_EQ(console.lines().size(), 1);
}

TEST_F(HistoryAudioStoreTest, ResolutionAndDeletionOfStoredNames) {
    ASSERT_TRUE(writeFileBytes(root_.filePath(QStringLiteral("a.wav")), "RIFF"));
    const auto name = store_->importRecording(root_.filePath(QStringLiteral("a.wav")));
    ASSERT_TRUE(name);
    EXPECT_EQ(store_->audioURL(name), inFolder(*name));
    EXPECT_FALSE(store_->audioURL(std::nullopt));
    // An empty name is tested apart from an absent one: joined to the folder path it would point
    // at the folder itself.
    EXPECT_FALSE(store_->audioURL(QString()));

    store_->deleteAudio(QString());
    store_->deleteAudio(std::nullopt);
    store_->deleteAudio(QStringLiteral("never-there.wav"));
    // None of the three calls may touch the one stored file, and an unknown name is simply
    // ignored.
    EXPECT_EQ(folderEntries(), QStringList{*name});

    store_->deleteAudio(name);
    EXPECT_TRUE(folderEntries().isEmpty());
    EXPECT_FALSE(store_->audioURL(name)) << "a deleted file no longer resolves";
    store_->deleteAudio(name);  // again: nothing to do, nothing reported
}

TEST_F(HistoryAudioStoreTest, NamesThatLeadOutOfTheFolderAreRefused) {
    ASSERT_TRUE(QDir().mkpath(store_->directoryURL()));
    const QString outside = root_.filePath(QStringLiteral("history/precious.wav"));
    ASSERT_TRUE(writeFileBytes(outside, "keep me"));
    ASSERT_TRUE(QDir().mkpath(inFolder(QStringLiteral("sub"))));
    ASSERT_TRUE(writeFileBytes(inFolder(QStringLiteral("sub/inner.wav")), "inner"));
    ASSERT_TRUE(QFile::link(outside, inFolder(QStringLiteral("link.wav"))));

    // The ways out or astray: a step to the parent, an absolute path, a nested path, the two dot
    // names, a link to an outside file and a directory. All of them exist on disk, so a plain
    // existence check would accept them.
    const std::vector<QString> refused = {
        QStringLiteral("../precious.wav"), outside, QStringLiteral("sub/inner.wav"), QStringLiteral(".."),
        QStringLiteral("."), QStringLiteral("link.wav"), QStringLiteral("sub"),
    };
    for (const QString& name : refused) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(store_->audioURL(name));
        store_->deleteAudio(name);
        // Checked after every name rather than once at the end, so the trace tells which one did
        // the damage.
        EXPECT_EQ(readFileBytes(outside), QByteArray("keep me"));
        EXPECT_EQ(readFileBytes(inFolder(QStringLiteral("sub/inner.wav"))), QByteArray("inner"));
        // Reads the link itself, since deleting it would leave its target intact and pass the
        // checks above.
        EXPECT_TRUE(QFileInfo(inFolder(QStringLiteral("link.wav"))).isSymLink());
    }
}

TEST_F(HistoryAudioStoreTest, SweepRemovesEveryUnnamedEntryButNothingOutside) {
    ASSERT_TRUE(QDir().mkpath(store_->directoryURL()));
    const QString outsideFolder = root_.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(outsideFolder));
    ASSERT_TRUE(writeFileBytes(outsideFolder + QStringLiteral("/precious.wav"), "keep me"));
    ASSERT_TRUE(writeFileBytes(inFolder(QStringLiteral("KEPT.wav")), "k"));
    ASSERT_TRUE(writeFileBytes(inFolder(QStringLiteral("orphan.wav")), "o"));
    ASSERT_TRUE(writeFileBytes(inFolder(QStringLiteral(".DS_Store")), "h"));
    ASSERT_TRUE(QDir().mkpath(inFolder(QStringLiteral("folder/deeper"))));
    ASSERT_TRUE(writeFileBytes(inFolder(QStringLiteral("folder/deeper/x.wav")), "x"));
    // A link below a directory that will be swept. Removing that directory recursively must unlink
    // this entry and not descend through it, or precious.wav would be lost.
    ASSERT_TRUE(QFile::link(outsideFolder, inFolder(QStringLiteral("folder/to-elsewhere"))));
    ASSERT_TRUE(QFile::link(outsideFolder + QStringLiteral("/precious.wav"), inFolder(QStringLiteral("link.wav"))));

    // A set naming everything there removes nothing.
    const QSet<QString> everything{QStringLiteral("KEPT.wav"), QStringLiteral("orphan.wav"), QStringLiteral(".DS_Store"),
                                   QStringLiteral("folder"), QStringLiteral("link.wav")};
    store_->removeOrphanedFiles(everything);
    // The five top-level entries: two recordings, the hidden file, the directory and the link.
    // What lies inside the directory is not listed.
    EXPECT_EQ(folderEntries().size(), 5);

    // Names are compared exactly.
    store_->removeOrphanedFiles({QStringLiteral("KEPT.wav"), QStringLiteral("ORPHAN.WAV")});
    // ORPHAN.WAV does not protect orphan.wav. The hidden file, the directory with its contents and
    // the link are gone as well.
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("KEPT.wav")});
    EXPECT_EQ(readFileBytes(outsideFolder + QStringLiteral("/precious.wav")), QByteArray("keep me"));
    EXPECT_TRUE(QFileInfo::exists(outsideFolder));
}

TEST_F(HistoryAudioStoreTest, TheSweepSparesWhatThisStoreImportedAfterTheRecordsWereRead) {
    // A recording of the last launch that no record names, and the records
    // as the sweep read them: none.
    ASSERT_TRUE(QDir().mkpath(store_->directoryURL()));
    ASSERT_TRUE(writeFileBytes(inFolder(QStringLiteral("LAST-LAUNCH.wav")), "old"));
    // Stands for a snapshot taken before the import below, so it cannot name the new file.
    // Sweeping by this set alone would delete a recording whose record is about to be saved.
    const QSet<QString> referenced;
    // A dictation imports its recording now; its record is saved later.
    const QString source = root_.filePath(QStringLiteral("recording.wav"));
    ASSERT_TRUE(writeWav(source, std::vector<std::int16_t>(1600, 100)));
    const std::optional<QString> imported = store_->importRecording(source);
    ASSERT_TRUE(imported);

    store_->removeOrphanedFiles(referenced);
    // The store has to remember what it imported during its own lifetime. The older file has no
    // such protection and is removed.
    EXPECT_EQ(folderEntries(), QStringList{*imported});
    EXPECT_EQ(readFileBytes(inFolder(*imported)), readFileBytes(source));

    // Another store over the same folder (another launch) imported nothing:
    // for it the file is an orphan like any other.
    HistoryAudioStore nextLaunch(store_->directoryURL());
    nextLaunch.removeOrphanedFiles(referenced);
    EXPECT_TRUE(folderEntries().isEmpty());
}

TEST_F(HistoryAudioStoreTest, SweepOfAMissingOrLinkedFolderDoesNothing) {
    store_->removeOrphanedFiles({});  // no folder yet: quietly nothing

    const QString target = root_.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(writeFileBytes(target + QStringLiteral("/file.txt"), "mine"));
    ASSERT_TRUE(QDir().mkpath(root_.filePath(QStringLiteral("linked"))));
    // Here the audio folder itself is a link. Sweeping or deleting through it would act on files
    // that belong to another folder.
    ASSERT_TRUE(QFile::link(target, root_.filePath(QStringLiteral("linked/audio"))));
    HistoryAudioStore linked(root_.filePath(QStringLiteral("linked/audio")));
    linked.removeOrphanedFiles({});
    linked.deleteAudio(QStringLiteral("file.txt"));
    EXPECT_EQ(readFileBytes(target + QStringLiteral("/file.txt")), QByteArray("mine"));
}

TEST(HistoryAudioStoreDefaults, TheFolderLivesBesideTheHistoryStore) {
    // Needs XDG_DATA_HOME to be set in the test environment. The check for a missing folder also
    // holds only while nothing has imported through the shared store, so tests should use stores
    // of their own.
    const QString expected = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/be.corvane.murmela/history/audio");
    EXPECT_EQ(HistoryAudioStore::shared().directoryURL(), expected);
    EXPECT_FALSE(QFileInfo::exists(expected)) << "made on the first import, not before";
}

// Waveforms of real WAV files.
class WaveformTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }
    // The counter gives every call a new file name, so one test can hold several recordings. A
    // failed write is reported with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    QString wav(const std::vector<std::int16_t>& samples) {
        const QString path = folder_.filePath(QStringLiteral("w%1.wav").arg(++counter_));
        EXPECT_TRUE(writeWav(path, samples));
        return path;
    }
    QTemporaryDir folder_;
    int counter_ = 0;
};

TEST_F(WaveformTest, FewerFramesThanBucketsGiveOneSampleEachThenZeros) {
    std::vector<std::int16_t> samples(100);
    // Amplitudes grow by 100 with alternating sign: 100, -200, 300 and so on to -10000. Negative
    // samples must count by magnitude.
    for (int i = 0; i < 100; ++i) samples[std::size_t(i)] = std::int16_t((i % 2 ? -1 : 1) * (i + 1) * 100);
    const auto values = computeWaveformBuckets(wav(samples), 120);
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 120u);
    // Every value is divided by the largest peak, so sample 49, with amplitude 5000, comes out as
    // 0.5.
    const float largest = 10000.0f / 32768.0f;
    for (int i = 0; i < 100; ++i)
        EXPECT_FLOAT_EQ(values->at(std::size_t(i)), (float((i + 1) * 100) / 32768.0f) / largest) << i;
    for (int i = 100; i < 120; ++i) EXPECT_EQ(values->at(std::size_t(i)), 0.0f) << i;
}

TEST_F(WaveformTest, WindowsAreWholeDivisionsAndTrailingFramesAreDropped) {
    // 1000 frames, 120 buckets: windows of 8 frames; the last 40 frames count for nothing.
    std::vector<std::int16_t> samples(1000, 1000);
    for (int i = 8 * 7; i < 8 * 8; ++i) samples[std::size_t(i)] = i % 2 ? 4000 : -4000;  // window 7: the loudest counted
    for (int i = 960; i < 1000; ++i) samples[std::size_t(i)] = 32000;                   // beyond the last window
    const auto values = computeWaveformBuckets(wav(samples), 120);
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 120u);
    EXPECT_EQ(values->at(7), 1.0f);
    // 1000 / 4000 is 0.25. If the trailing 32000 took part in the scaling, these values would drop
    // to 1000 / 32000, about 0.03.
    for (std::size_t i = 0; i < 120; ++i) {
        if (i != 7) EXPECT_FLOAT_EQ(values->at(i), 0.25f) << i;
    }
}

TEST_F(WaveformTest, TheLoudestWindowIsExactlyOneWhereverItIs) {
    // First, middle and last bucket, to catch a slip at either end. With 6000 frames each bucket
    // covers exactly 50, and the background stays below 900 against the 20000 of the loud one.
    for (const std::size_t loud : {std::size_t(0), std::size_t(59), std::size_t(119)}) {
        std::vector<std::int16_t> samples(120 * 50);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t((i * 37) % 900);
        for (std::size_t i = loud * 50; i < loud * 50 + 50; ++i) samples[i] = 20000;
        const auto values = computeWaveformBuckets(wav(samples), 120);
        ASSERT_TRUE(values);
        // Compared exactly, since a peak divided by itself is 1 without any rounding.
        EXPECT_EQ(values->at(loud), 1.0f) << loud;
        for (const float v : *values) {
            EXPECT_GE(v, 0.0f);
            EXPECT_LE(v, 1.0f);
        }
    }
}

TEST_F(WaveformTest, SilenceGivesZerosAndUnreadableInputGivesNothing) {
    const auto silent = computeWaveformBuckets(wav(std::vector<std::int16_t>(16000, 0)), 120);
    ASSERT_TRUE(silent);
    // The largest peak is 0 here, so scaling by it would give NaN. Silence is a valid result of
    // zeros, distinct from the absent result for unreadable input below.
    EXPECT_EQ(*silent, std::vector<float>(120, 0.0f));
    // 120 floats of 4 bytes are 480 bytes. Comparing bytes also rules out negative zero, which
    // equals 0.0f as a number.
    EXPECT_EQ(encodeWaveformBuckets(*silent), QByteArray(480, '\0'));

    const QString notWav = folder_.filePath(QStringLiteral("text.wav"));
    ASSERT_TRUE(writeFileBytes(notWav, "this is not audio at all, just some text"));
    const QString some = wav(std::vector<std::int16_t>(100, 5));
    struct Case {
        const char* name;
        QString path;
        int buckets;
    };
    // The first two cases use a readable recording, so only the bucket count can be the reason for
    // refusal.
    const std::vector<Case> cases = {
        {"no buckets", some, 0},
        {"negative buckets", some, -3},
        {"missing file", folder_.filePath(QStringLiteral("missing.wav")), 120},
        {"not audio", notWav, 120},
        {"no frames", wav({}), 120},
    };
    for (const Case& c : cases) EXPECT_FALSE(computeWaveformBuckets(c.path, c.buckets)) << c.name;
}

TEST(WaveformBytes, StoredAsLittleEndianFloatsAndDecodedOnlyWhenWhole) {
    const QByteArray one = encodeWaveformBuckets({1.0f, 0.5f});
    // 1.0f is 0x3f800000 and 0.5f is 0x3f000000, stored with the lowest byte first so the bytes do
    // not depend on the machine.
    EXPECT_EQ(one, QByteArray::fromHex("0000803f0000003f"));
    EXPECT_EQ(decodeWaveformBuckets(one), (std::vector<float>{1.0f, 0.5f}));
    EXPECT_TRUE(decodeWaveformBuckets(QByteArray()).empty());
    // Six bytes hold one float and a half. The whole value is rejected rather than cut to the part
    // that fits.
    EXPECT_TRUE(decodeWaveformBuckets(QByteArray(6, '\0')).empty());
    EXPECT_EQ(decodeWaveformBuckets(QByteArray(8, '\0')).size(), 2u);
    std::vector<float> values(120);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i) / 119.0f;
    EXPECT_EQ(encodeWaveformBuckets(values).size(), 480);
    EXPECT_EQ(decodeWaveformBuckets(encodeWaveformBuckets(values)), values);
}

// A high-water mark for the whole process, which never goes down. Linux gives it in KiB, so the
// difference of two readings is how far the peak rose between them.
long peakResidentKiB() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A recording of 512 MiB of samples (a quarter of a billion frames, over four
// hours at 16 kHz) held as a sparse file: reading it whole would take 1 GiB of
// floats; the waveform must be computed in small blocks.
TEST_F(WaveformTest, ALongRecordingIsReadInBlocksWithSmallMemory) {
    const QString path = folder_.filePath(QStringLiteral("long.wav"));
    const std::uint32_t dataBytes = 1u << 29;
    // A 44-byte header for mono 16-bit PCM at 16 kHz. The length is passed explicitly because the
    // literal contains zero bytes, and the two size fields are filled in below.
    QByteArray header("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44);
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 header bytes plus the
    // samples.
    qToLittleEndian<std::uint32_t>(36 + dataBytes, header.data() + 4);
    qToLittleEndian<std::uint32_t>(dataBytes, header.data() + 40);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, header.constData(), 44), 44);
    // Extends the file with a hole that reads as zeros, so the rest of the recording is silence
    // and takes almost no disk space.
    ASSERT_EQ(::ftruncate(fd, off_t(44) + dataBytes), 0);
    // A loud stretch inside window 60.
    const std::uint64_t frames = dataBytes / 2;
    // 268435456 frames over 120 buckets give windows of 2236962 frames, with 16 frames left over.
    const std::uint64_t window = frames / 120;
    std::vector<std::int16_t> loud(4096);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = qToLittleEndian<std::int16_t>(i % 2 ? 16000 : -16000);
    // Skips the header, then counts 2 bytes per frame. The 4096 loud frames start 1000 into window
    // 60 and end at 5096, far from either edge, so no neighbour may pick them up.
    const off_t at = off_t(44 + (60 * window + 1000) * 2);
    ASSERT_EQ(::pwrite(fd, loud.data(), loud.size() * 2, at), ssize_t(loud.size() * 2));
    ::close(fd);

    // Read after the file and the loud samples are prepared, so their memory is not charged to the
    // computation.
    const long before = peakResidentKiB();
    const auto values = computeWaveformBuckets(path, 120);
    const long after = peakResidentKiB();
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 120u);
    EXPECT_EQ(values->at(60), 1.0f);
    // Silent neighbours show that the window borders stay exact across block reads, even this far
    // into the file.
    EXPECT_EQ(values->at(59), 0.0f);
    EXPECT_EQ(values->at(61), 0.0f);
    // The limit is 64 MiB, in KiB. Holding even the raw 512 MiB of samples would go far beyond it.
    EXPECT_LT(after - before, 64 * 1024) << "peak memory grew by " << (after - before) << " KiB";
}

}  // namespace
