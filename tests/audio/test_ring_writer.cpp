#include "audio/ring_writer.h"
#include "audio/wav_file.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Readable failure messages for texts.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

const QString kCategory = QStringLiteral("HALInputCapture");

// A recognisable sample sequence: frame i of a recording holds sample(i).
std::int16_t sample(std::int64_t i) { return std::int16_t((i * 7919) % 65536 - 32768); }

std::vector<std::int16_t> frames(std::int64_t first, std::int64_t count) {
    std::vector<std::int16_t> out;
    for (std::int64_t i = first; i < first + count; ++i) out.push_back(sample(i));
    return out;
}

std::vector<std::int16_t> concat(std::vector<std::int16_t> a, const std::vector<std::int16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 16-bit samples of a finished file, read through the WAV reader.
std::vector<std::int16_t> readBack(const QString& path) {
    QString error;
    const auto reader = WavFileReader::open(path, &error);
    EXPECT_TRUE(reader) << error.toStdString();
    if (!reader) return {};
    std::vector<float> samples;
    EXPECT_TRUE(reader->readAll(samples, &error)) << error.toStdString();
    std::vector<std::int16_t> out;
    for (float v : samples) out.push_back(std::int16_t(v * 32768.0f));
    return out;
}

// The real WAV writer, recording the size of every append and able to hold
// the drain loop inside an append, the way a stalled disk would.
class RecordingFile : public WavFileWriter {
public:
    using WavFileWriter::WavFileWriter;

    bool append(const std::int16_t* samples, std::size_t frameCount) override {
        std::unique_lock<std::mutex> lock(mutex_);
        chunks_.push_back(frameCount);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !stalled_; });
        lock.unlock();
        return WavFileWriter::append(samples, frameCount);
    }

    void stall() {
        std::lock_guard<std::mutex> lock(mutex_);
        stalled_ = true;
    }
    void resume() {
        std::lock_guard<std::mutex> lock(mutex_);
        stalled_ = false;
        changed_.notify_all();
    }
    // Waits until the drain loop has entered `count` appends.
    void waitForAppends(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= count; });
    }
    std::vector<std::size_t> chunks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return chunks_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> chunks_;
    int entered_ = 0;
    bool stalled_ = false;
};

// 1/128 s at 16 kHz: a ring of 125 frames, small enough to wrap often.
constexpr double kSmallRingSeconds = 1.0 / 128.0;

class RingWriterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    std::unique_ptr<RingWriter> makeWriter(double seconds = kSmallRingSeconds) {
        auto file = std::make_unique<RecordingFile>(path, 16000);
        EXPECT_TRUE(file->isOpen()) << file->errorString().toStdString();
        this->file = file.get();
        auto writer = RingWriter::create(std::move(file), 16000, seconds);
        EXPECT_TRUE(writer);
        return writer;
    }
    void offer(RingWriter& writer, std::int64_t first, std::int64_t count) {
        const auto data = frames(first, count);
        writer.write(data.data(), data.size());
    }
    QStringList errors() const {
        QStringList out;
        for (const auto& line : log.lines())
            if (line.category == kCategory && line.level == SystemLogger::Level::Error) out << line.message;
        return out;
    }

    QTemporaryDir folder;
    QString path = folder.path() + QStringLiteral("/recording_TEST.wav");
    RecordingFile* file = nullptr;  // owned by the writer until finish()
    SystemLogCapture log;
};

TEST_F(RingWriterTest, CapacityIsTheDurationInFramesTruncatedAndAtLeastOne) {
    struct Case {
        double seconds;
        std::int64_t capacity;
    };
    for (const Case& c : {Case{4.0, 64000}, Case{kSmallRingSeconds, 125}, Case{1.0 / 256.0, 62}, Case{1e-5, 1},
                          Case{0.0, 1}}) {
        auto writer = RingWriter::create(std::make_unique<WavFileWriter>(path, 16000), 16000, c.seconds);
        ASSERT_TRUE(writer);
        EXPECT_EQ(writer->capacity(), c.capacity) << c.seconds;
    }
    EXPECT_FALSE(RingWriter::create(std::make_unique<WavFileWriter>(path, 16000), 16000, 1e12));
    EXPECT_FALSE(RingWriter::create(std::make_unique<WavFileWriter>(path, 16000), 16000, std::nan("")));
}

TEST_F(RingWriterTest, BacklogAcrossTheRingEndLandsAtPositionZeroAndIsWrittenInTwoChunks) {
    auto writer = makeWriter();
    offer(*writer, 0, 100);
    file->stall();  // the disk stalls inside the first append
    writer->start();
    file->waitForAppends(1);
    EXPECT_EQ(writer->readIdx(), 100);
    // Ring positions 100..124, then 0..34.
    offer(*writer, 100, 60);
    EXPECT_EQ(writer->writeIdx(), 160);
    EXPECT_EQ(writer->droppedFrames(), 0);
    file->resume();
    EXPECT_EQ(writer->finish(), 160);
    EXPECT_EQ(readBack(path), frames(0, 160));
    EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();
}

TEST_F(RingWriterTest, ChunksNeverCrossTheRingEnd) {
    auto writer = makeWriter();
    offer(*writer, 0, 100);
    file->stall();
    writer->start();
    file->waitForAppends(1);
    offer(*writer, 100, 60);
    file->resume();
    file->waitForAppends(3);
    const std::vector<std::size_t> chunks = file->chunks();
    writer->finish();
    EXPECT_EQ(chunks, (std::vector<std::size_t>{100, 25, 35}));
}

TEST_F(RingWriterTest, FullRingKeepsTheOldestFramesAndReportsTheOverrunOnce) {
    auto writer = makeWriter();
    offer(*writer, 0, 25);    // 100 frames free
    offer(*writer, 25, 300);  // the first 100 fit, the newest 200 are dropped
    EXPECT_EQ(writer->writeIdx(), 125);
    EXPECT_EQ(writer->droppedFrames(), 200);
    writer->start();
    ASSERT_TRUE(waitUntil([&] { return writer->framesWritten() == 125; }));
    offer(*writer, 1000, 120);  // the writer caught up: stored whole
    EXPECT_EQ(writer->droppedFrames(), 200);
    EXPECT_EQ(writer->finish(), 245);
    EXPECT_EQ(readBack(path), concat(frames(0, 125), frames(1000, 120)));
    EXPECT_EQ(errors(),
              QStringList{QStringLiteral("Audio ring overrun: dropped 200 frames (~13ms) under sustained disk stall")});
}

TEST_F(RingWriterTest, OverrunDuringADiskStallDropsWhatArrivesWhileTheRingIsFull) {
    auto writer = makeWriter();
    offer(*writer, 0, 50);
    file->stall();
    writer->start();
    file->waitForAppends(1);  // 50 frames out of the ring, stuck in the append
    offer(*writer, 50, 100);
    offer(*writer, 150, 100);  // 25 of these fit
    EXPECT_EQ(writer->droppedFrames(), 75);
    file->resume();
    EXPECT_EQ(writer->finish(), 175);
    EXPECT_EQ(readBack(path), frames(0, 175));
    EXPECT_TRUE(log.contains(QStringLiteral("Audio ring overrun: dropped 75 frames (~5ms) under sustained disk stall")));
}

TEST_F(RingWriterTest, OverrunDurationIsPrintedInWholeMilliseconds) {
    struct Case {
        std::int64_t dropped;
        const char* milliseconds;
    };
    for (const Case& c : {Case{1, "0"}, Case{24, "2"}, Case{200, "13"}, Case{16000, "1000"}, Case{4000, "250"}}) {
        log.clear();
        auto writer = makeWriter();
        offer(*writer, 0, 125 + c.dropped);
        writer->finish();
        EXPECT_EQ(errors(), QStringList{QStringLiteral("Audio ring overrun: dropped %1 frames (~%2ms) under sustained "
                                                       "disk stall")
                                            .arg(c.dropped)
                                            .arg(QLatin1String(c.milliseconds))});
    }
}

TEST_F(RingWriterTest, FinishWritesEverythingOfferedWhileRunning) {
    auto writer = makeWriter();
    writer->start();
    // The "audio thread": buffers of varying size, never more than the ring
    // has room for, so nothing may be dropped; the ring wraps many times.
    std::mt19937 random(7);
    std::int64_t offered = 0;
    std::thread audio([&] {
        while (offered < 20000) {
            const std::int64_t size = std::uniform_int_distribution<std::int64_t>(1, 60)(random);
            while (writer->capacity() - (writer->writeIdx() - writer->readIdx()) < size) std::this_thread::yield();
            offer(*writer, offered, size);
            offered += size;
        }
    });
    audio.join();
    const std::int64_t written = writer->finish();
    EXPECT_EQ(written, offered);
    EXPECT_EQ(writer->writeIdx(), offered);
    EXPECT_EQ(readBack(path), frames(0, offered));
    EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();
}

TEST_F(RingWriterTest, FinishOnAnEmptyRingLogsNothingAndLeavesAnEmptyValidFile) {
    auto writer = makeWriter();
    writer->start();
    EXPECT_EQ(writer->finish(), 0);
    EXPECT_TRUE(errors().isEmpty());
    const auto reader = WavFileReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->length(), 0u);
    EXPECT_EQ(readFileBytes(path).size(), WavFileWriter::kHeaderSize);
}

TEST_F(RingWriterTest, WritesAfterFinishAreIgnoredAndFinishIsIdempotent) {
    auto writer = makeWriter();
    writer->start();
    offer(*writer, 0, 40);
    EXPECT_EQ(writer->finish(), 40);
    offer(*writer, 40, 40);
    EXPECT_EQ(writer->writeIdx(), 40);
    EXPECT_EQ(writer->finish(), 40);
    EXPECT_EQ(readBack(path), frames(0, 40));
}

TEST_F(RingWriterTest, AcceptedAudioReachesTheFileEvenWithoutStartOrFinish) {
    {
        auto writer = makeWriter();
        offer(*writer, 0, 90);
        EXPECT_EQ(writer->finish(), 90);  // never started: finish drains all the same
    }
    EXPECT_EQ(readBack(path), frames(0, 90));
    {
        auto writer = makeWriter();
        writer->start();
        offer(*writer, 0, 70);
    }  // released without finish: the file is completed, nothing lost
    EXPECT_EQ(readBack(path), frames(0, 70));
}

// Limits the size of files this process writes (RLIMIT_FSIZE), the way a full
// disk would refuse data; restores the previous limit when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);  // a refused write fails with EFBIG instead of killing us
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        set(bytes);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &previous_); }
    void set(rlim_t bytes) {
        struct rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &previous_); }

private:
    struct rlimit previous_ {};
};

TEST_F(RingWriterTest, FramesTheFileRefusesAreCountedLoggedAndNotReportedAsWritten) {
    auto writer = makeWriter();
    FileSizeLimit limit(WavFileWriter::kHeaderSize + 2 * 100);
    writer->start();
    offer(*writer, 0, 100);
    ASSERT_TRUE(waitUntil([&] { return writer->framesWritten() == 100; }));
    offer(*writer, 100, 50);  // the file is full: this chunk is lost
    ASSERT_TRUE(waitUntil([&] { return writer->failedFrames() == 50; }));
    limit.lift();
    offer(*writer, 150, 30);  // room again: later chunks are still written
    const std::int64_t written = writer->finish();
    EXPECT_EQ(written, 130);
    EXPECT_EQ(writer->writeIdx(), 180);
    EXPECT_EQ(readBack(path), concat(frames(0, 100), frames(150, 30)));
    ASSERT_EQ(errors().size(), 1) << errors().join('\n').toStdString();
    EXPECT_TRUE(errors().first().startsWith(QStringLiteral("Audio file write failed: lost 50 frames (~3ms): ")))
        << errors().first().toStdString();
}

// A full disk, for real: the first chunk the tmpfs refuses is told at once,
// with ENOSPC, and only once; what reached the file before stays readable.
TEST(RingWriterOnAFullDisk, TellsTheFirstRefusedChunkAtOnceAndKeepsWhatWasWritten) {
    TmpfsFixture disk(64 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.error().toStdString();
    const QString path = disk.path() + QStringLiteral("/recording_FULL.wav");
    auto file = std::make_unique<WavFileWriter>(path, 16000);
    ASSERT_TRUE(file->isOpen()) << file->errorString().toStdString();
    auto writer = RingWriter::create(std::move(file), 16000, 4.0);
    ASSERT_TRUE(writer);
    std::mutex mutex;
    std::vector<int> told;
    writer->setFailureHandler([&](int code) {
        std::lock_guard<std::mutex> guard(mutex);
        told.push_back(code);
    });
    const auto toldCodes = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return told;
    };
    writer->start();
    // A page's worth of audio fits, then the disk is full.
    const auto first = frames(0, 2000);
    writer->write(first.data(), first.size());
    ASSERT_TRUE(waitUntil([&] { return writer->framesWritten() == 2000; }));
    ASSERT_TRUE(disk.fill());
    EXPECT_TRUE(toldCodes().empty());
    for (int chunk = 1; chunk <= 3; ++chunk) {
        const auto more = frames(chunk * 2000, 2000);
        writer->write(more.data(), more.size());
        ASSERT_TRUE(waitUntil([&] { return writer->failedFrames() == chunk * 2000; }));
    }
    EXPECT_EQ(toldCodes(), std::vector<int>{ENOSPC});
    EXPECT_EQ(writer->finish(), 2000);
    EXPECT_EQ(toldCodes().size(), 1u);
    EXPECT_EQ(readBack(path), frames(0, 2000));
}

// MARK: - The WAV writer underneath

TEST_F(RingWriterTest, WavWriterProducesTheRecordingHeaderAndA0600File) {
    // A stale file of the same name with a wider mode, and a permissive umask.
    ASSERT_TRUE(writeFileBytes(path, QByteArray(300, 'x')));
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    const mode_t previousMask = ::umask(0);
    WavFileWriter writer(path, 16000);
    ::umask(previousMask);
    ASSERT_TRUE(writer.isOpen()) << writer.errorString().toStdString();
    EXPECT_EQ(permissionBits(path), 0600);
    const auto data = frames(0, 3);
    ASSERT_TRUE(writer.append(data.data(), data.size()));
    ASSERT_TRUE(writer.close());

    const QByteArray bytes = readFileBytes(path);
    const QByteArray expected = QByteArray("RIFF") + QByteArray::fromHex("2a000000") + "WAVEfmt " +
                                QByteArray::fromHex("10000000" "0100" "0100" "803e0000" "007d0000" "0200" "1000") +
                                "data" + QByteArray::fromHex("06000000");
    ASSERT_EQ(bytes.size(), 44 + 6);
    EXPECT_EQ(bytes.left(44).toHex(), expected.toHex());
    std::int16_t first = 0;
    std::memcpy(&first, bytes.constData() + 44, 2);
    EXPECT_EQ(first, sample(0));
}

TEST_F(RingWriterTest, WavWriterAppendIsAllOrNothing) {
    WavFileWriter writer(path, 16000);
    ASSERT_TRUE(writer.isOpen());
    FileSizeLimit limit(WavFileWriter::kHeaderSize + 2 * 150);
    const auto data = frames(0, 100);
    ASSERT_TRUE(writer.append(data.data(), 100));
    EXPECT_FALSE(writer.append(data.data(), 100));  // only half of it would fit
    EXPECT_FALSE(writer.errorString().isEmpty());
    EXPECT_EQ(writer.framesWritten(), 100u);
    limit.lift();
    ASSERT_TRUE(writer.close());
    EXPECT_EQ(readFileBytes(path).size(), 44 + 200);
    EXPECT_EQ(readBack(path), frames(0, 100));
}

// A recording's file is readable at every moment, whatever ends its
// process: the header counts what the file holds after each append.
TEST_F(RingWriterTest, AWriterKilledInTheMiddleOfARecordingLeavesAFileThatReadsEverythingItHolds) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        WavFileWriter writer(path, 16000);
        const auto data = frames(0, 16000);
        for (int i = 0; i < 4; ++i)
            if (!writer.append(data.data() + i * 4000, 4000)) ::_exit(2);
        const auto tail = frames(16000, 800);
        if (!writer.appendFloat(nullptr, 0) || !writer.append(tail.data(), tail.size())) ::_exit(2);
        ::raise(SIGKILL);  // no close(), no destructor
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    QString error;
    const auto reader = WavFileReader::open(path, &error);
    ASSERT_TRUE(reader) << error.toStdString();
    EXPECT_EQ(reader->length(), 16800u);
    EXPECT_EQ(readBack(path), frames(0, 16800));
}

TEST_F(RingWriterTest, WhatTheDrainLoopHasWrittenIsCountedInTheHeaderBeforeTheRecordingEnds) {
    auto writer = makeWriter(1.0);
    writer->start();
    offer(*writer, 0, 3000);
    ASSERT_TRUE(waitUntil([&] { return writer->framesWritten() == 3000; }, 5000));
    // Read while the writer still holds the file open.
    QString error;
    const auto reader = WavFileReader::open(path, &error);
    ASSERT_TRUE(reader) << error.toStdString();
    EXPECT_EQ(reader->length(), 3000u);
    const QByteArray header = readFileBytes(path).left(44);
    EXPECT_EQ(header.mid(40, 4).toHex(), QByteArray::fromHex("70170000").toHex());  // 6000 bytes
    EXPECT_EQ(header.mid(4, 4).toHex(), QByteArray::fromHex("94170000").toHex());   // 6036
    writer->finish();
}

TEST_F(RingWriterTest, AFileWhoseHeaderWasNeverUpdatedIsReadToItsEnd) {
    // What a recording killed by an older version left: 3.8 s of audio
    // behind a header that says 0 samples.
    {
        WavFileWriter writer(path, 16000);
        ASSERT_TRUE(writer.isOpen());
    }
    const auto audio = frames(0, 60800);
    QByteArray bytes = readFileBytes(path);
    ASSERT_EQ(bytes.size(), 44);
    bytes.replace(4, 4, QByteArray::fromHex("24000000"));
    bytes.replace(40, 4, QByteArray::fromHex("00000000"));
    bytes.append(reinterpret_cast<const char*>(audio.data()), int(audio.size() * 2));
    ASSERT_TRUE(writeFileBytes(path, bytes));
    QString error;
    const auto reader = WavFileReader::open(path, &error);
    ASSERT_TRUE(reader) << error.toStdString();
    EXPECT_EQ(reader->length(), 60800u);
    EXPECT_EQ(readBack(path), audio);
}

}  // namespace
