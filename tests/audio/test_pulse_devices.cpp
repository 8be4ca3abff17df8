// The audio hardware layer and the hardware-layer input source against a real
// PulseAudio server with a virtual microphone: the device list, the default
// input, capture of float buffers, start failures, and servers that are
// missing, stalled or gone.

#include "audio/hal_input_source.h"
#include "core/serial_queue.h"
#include "platform/audio_hardware.h"
#include "platform/permissions.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <mutex>

namespace {

// The fields of one line of `pactl list short sources`: index, name, driver,
// "float32le 2ch 44100Hz", state.
struct SourceLine {
    // The tests use this index as the device ID that the hardware layer is expected to report for
    // the same source.
    std::uint32_t index = 0;
    QString name;
    double rate = 0;
    std::uint32_t channels = 0;
};

// Asks the server through pactl and not through the hardware layer, so the expected values do not
// come from the code under test. The result is empty both for an unknown name and for a line whose
// format cannot be read.
std::optional<SourceLine> pactlSource(const PulseServerFixture& pulse, const QString& name) {
    const QString listing = pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
    for (const QString& line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        // The size check comes first, since the fields at 1 and 3 are read below. Names have to
        // match in full, so "virtmic" does not find "virtmic_sink.monitor".
        if (fields.size() < 4 || fields.at(1) != name) continue;
        static const QRegularExpression formatPattern(QStringLiteral("(\\d+)ch (\\d+)Hz"));
        // From "float32le 2ch 44100Hz" the first capture is "2" and the second "44100". The struct
        // wants the rate before the channels, so they are used in reverse order.
        const QRegularExpressionMatch match = formatPattern.match(fields.at(3));
        if (!match.hasMatch()) return std::nullopt;
        return SourceLine{fields.at(0).toUInt(), fields.at(1), match.captured(2).toDouble(), match.captured(1).toUInt()};
    }
    return std::nullopt;
}

// Loads a module and returns its index (for unload-module).
QString loadModule(const PulseServerFixture& pulse, const QStringList& arguments) {
    // Starts as a failure, so a run that sets no exit code is reported too.
    int code = -1;
    const QString index = pulse.pactl(QStringList{QStringLiteral("load-module")} + arguments, &code).trimmed();
    EXPECT_EQ(code, 0) << arguments.join(QLatin1Char(' ')).toStdString();
    return index;
}

// Freezes the server (SIGSTOP) while it lives: it keeps its sockets but
// answers nothing.
class StalledServer {
public:
    // Takes the process ID from the file the server keeps in its runtime directory. A missing or
    // unreadable file gives 0, and then no signal may be sent: kill() with 0 would reach the
    // test's own process group and freeze the test itself. The caller checks ok() before relying
    // on the stall.
    explicit StalledServer(const PulseServerFixture& pulse) {
        pid_ = readFileBytes(pulse.runtimeDirectory() + QStringLiteral("/pulse/pid")).trimmed().toLongLong();
        if (pid_ > 0) ::kill(pid_t(pid_), SIGSTOP);
    }
    // Covers a test that ends early on a failed ASSERT. A stopped process does not act on an
    // ordinary request to terminate, so the server has to run again before the fixture, which
    // outlives this object, stops it.
    ~StalledServer() { resume(); }
    bool ok() const { return pid_ > 0; }
    // Clearing the ID makes a second call do nothing, so the destructor sends no signal after an
    // explicit resume. From then on ok() is false.
    void resume() {
        if (pid_ > 0) ::kill(pid_t(pid_), SIGCONT);
        pid_ = 0;
    }

private:
    qint64 pid_ = 0;
};

// What a capture delivered.
class BufferLog {
public:
    // Called by the capture for each buffer while the test thread polls the getters, so everything
    // is updated under one lock and a reader sees no half-counted buffer.
    void add(const FloatPCMBuffer& buffer) {
        std::lock_guard guard(mutex_);
        // Grows for a buffer with more channels than seen so far and does not shrink for one with
        // fewer. A new channel starts at 0, the peak of silence.
        channelPeaks_.resize(std::max<std::size_t>(channelPeaks_.size(), buffer.format().channelsPerFrame), 0.0f);
        for (std::uint32_t c = 0; c < buffer.format().channelsPerFrame; ++c)
            for (std::uint32_t i = 0; i < buffer.frameLength(); ++i)
                channelPeaks_[c] = std::max(channelPeaks_[c], std::fabs(buffer.channelData(c)[i]));
        ++buffers_;
        // Frames count once per moment in time, not once per channel, so they divide by the sample
        // rate to give seconds.
        frames_ += buffer.frameLength();
        largestSlice_ = std::max(largestSlice_, buffer.frameLength());
        formats_.push_back(buffer.format());
    }
    std::int64_t frames() const {
        std::lock_guard guard(mutex_);
        return frames_;
    }
    int buffers() const {
        std::lock_guard guard(mutex_);
        return buffers_;
    }
    // The loudest sample over all channels, and over the quietest channel.
    float peak() const {
        std::lock_guard guard(mutex_);
        return channelPeaks_.empty() ? 0.0f : *std::max_element(channelPeaks_.begin(), channelPeaks_.end());
    }
    // The smallest of the per-channel peaks. With peaks of 0.5 and 0.0, peak() gives 0.5 and this
    // gives 0.0, so it reveals a channel that stayed silent. With no buffer yet both give 0.
    float quietestChannelPeak() const {
        std::lock_guard guard(mutex_);
        return channelPeaks_.empty() ? 0.0f : *std::min_element(channelPeaks_.begin(), channelPeaks_.end());
    }
    std::uint32_t largestSlice() const {
        std::lock_guard guard(mutex_);
        return largestSlice_;
    }
    // Hands out a copy, so the caller can walk through it without holding the lock.
    std::vector<AudioStreamFormat> formats() const {
        std::lock_guard guard(mutex_);
        return formats_;
    }

private:
    // Mutable so that the const getters can lock it too.
    mutable std::mutex mutex_;
    int buffers_ = 0;
    std::int64_t frames_ = 0;
    // One running maximum of the absolute sample value per channel, over the whole life of the log
    // and not just the last buffer.
    std::vector<float> channelPeaks_;
    std::uint32_t largestSlice_ = 0;
    // One entry per buffer, so a format that changes in mid-capture can be noticed afterwards.
    std::vector<AudioStreamFormat> formats_;
};

// A tone of `seconds` at full rate, padded with half a second of silence at
// both ends (paplay loses the first moments).
QString makeTone(double seconds) {
    const QString path = QDir::tempPath() + QStringLiteral("/tone.wav");
    QProcess sox;
    // Mono, 16 bit, a 440 Hz sine at half volume, so its peak is about 0.5. With the padding a
    // tone of 1.5 s makes a file of 2.5 s.
    sox.start(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"),
                                       QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                       QStringLiteral("16"), path, QStringLiteral("synth"),
                                       QString::number(seconds), QStringLiteral("sine"), QStringLiteral("440"),
                                       QStringLiteral("vol"), QStringLiteral("0.5"), QStringLiteral("pad"),
                                       QStringLiteral("0.5"), QStringLiteral("0.5")});
    sox.waitForFinished(10000);
    return sox.exitCode() == 0 ? path : QString();
}

// A hardware layer whose one device reports what a test wants, for the
// format choices no real server produces (a stream format with 0 channels or
// a rate of 0) and for steps that fail.
class ScriptedHardware final : public AudioHardware {
public:
    // These are the answers the test chooses, read when the source asks for them, so they have to
    // be set before start(). An empty optional stands for a property that cannot be read.
    std::optional<AudioStreamFormat> streamFormat;
    std::optional<std::vector<std::uint32_t>> configuration;
    std::optional<double> nominalRate;
    // The statuses that initialize() and start() return: 0 lets the step succeed, another value is
    // the error it reports.
    int failInitialize = 0;
    int failStart = 0;
    // What the last stream was asked to do.
    std::optional<AudioStreamFormat> clientFormat;
    // Records only uninitialize(), which is enough to tell whether a failed start undid an
    // initialisation that had succeeded.
    std::vector<QString> calls;
    // Raised and lowered by the stream's constructor and destructor, so 0 means that no stream was
    // left behind.
    int liveStreams = 0;

    bool isAvailable() override { return true; }
    std::vector<std::uint32_t> allDeviceIDs() override { return {7}; }
    std::optional<std::vector<std::uint32_t>> inputStreamChannels(std::uint32_t) override { return configuration; }
    std::optional<QString> stringProperty(std::uint32_t, StringProperty) override { return QStringLiteral("dev"); }
    std::optional<double> nominalSampleRate(std::uint32_t) override { return nominalRate; }
    std::optional<std::uint32_t> defaultInputDeviceID() override { return 7; }
    std::int64_t addDeviceListener(SerialQueue&, std::function<void()>) override { return 1; }
    void removeDeviceListener(ListenerID) override {}

    // Keeps no state of its own and works through the reference to the hardware, which therefore
    // has to outlive it. Steps without a scripted status succeed.
    class Stream final : public AudioInputStream {
    public:
        explicit Stream(ScriptedHardware& hw) : hw_(hw) { ++hw_.liveStreams; }
        ~Stream() override { --hw_.liveStreams; }
        int setCurrentDevice(std::uint32_t) override { return 0; }
        std::optional<AudioStreamFormat> deviceStreamFormat() override { return hw_.streamFormat; }
        int setClientFormat(const AudioStreamFormat& format) override {
            hw_.clientFormat = format;
            return 0;
        }
        int setMaximumFramesPerSlice(std::uint32_t) override { return 0; }
        // The callback is dropped, so a capture on this hardware starts but delivers no buffers.
        int setInputCallback(InputCallback) override { return 0; }
        int initialize() override { return hw_.failInitialize; }
        int start() override { return hw_.failStart; }
        int stop() override { return 0; }
        int uninitialize() override {
            hw_.calls.push_back(QStringLiteral("uninitialize"));
            return 0;
        }
        int render(std::uint32_t, float* const*) override { return 0; }

    private:
        ScriptedHardware& hw_;
    };
    // Leaves the status argument alone, as making a stream does not fail here.
    std::unique_ptr<AudioInputStream> newInputStream(int*) override { return std::make_unique<Stream>(*this); }
};

}  // namespace

class PulseDevices : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a server that did not start.
    void SetUp() override { ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString(); }
    PulseServerFixture pulse;
};

TEST_F(PulseDevices, ListsTheMicrophoneButNoMonitor) {
    const std::optional<SourceLine> virtmic = pactlSource(pulse, QStringLiteral("virtmic"));
    ASSERT_TRUE(virtmic);
    // The monitor has to exist on the server for the test to mean something: the layer must leave
    // it out, not just fail to see it.
    const std::optional<SourceLine> monitor = pactlSource(pulse, QStringLiteral("virtmic_sink.monitor"));
    ASSERT_TRUE(monitor);

    const std::vector<AudioInputDevice> devices = listInputDevices();
    ASSERT_EQ(devices.size(), 1u);
    // The whole value is compared: the ID is the server's index, the UID is the source's name, and
    // the display name is its description.
    EXPECT_EQ(devices.front(), (AudioInputDevice{virtmic->index, QStringLiteral("virtmic"),
                                                 QStringLiteral("Virtual_Microphone")}));
    EXPECT_EQ(allDeviceIDs(), std::vector<std::uint32_t>{virtmic->index});

    EXPECT_EQ(deviceID(QStringLiteral("virtmic")), virtmic->index);
    // UIDs match exactly, and a monitor is no capture device at all.
    EXPECT_EQ(deviceID(QStringLiteral("VIRTMIC")), std::nullopt);
    EXPECT_EQ(deviceID(QStringLiteral("virtmic_sink.monitor")), std::nullopt);
    EXPECT_FALSE(isUsableInputDevice(monitor->index));
    // The server does give the monitor a format with channels, but for the layer it has no input
    // channels.
    EXPECT_EQ(inputChannelCount(monitor->index), 0);

    EXPECT_TRUE(isUsableInputDevice(virtmic->index));
    EXPECT_EQ(inputChannelCount(virtmic->index), int(virtmic->channels));
    EXPECT_EQ(deviceStringProperty(AudioHardware::StringProperty::uid, virtmic->index), QStringLiteral("virtmic"));
    EXPECT_EQ(deviceStringProperty(AudioHardware::StringProperty::name, virtmic->index),
              QStringLiteral("Virtual_Microphone"));
    EXPECT_EQ(AudioHardware::shared().nominalSampleRate(virtmic->index), virtmic->rate);
}

TEST_F(PulseDevices, DefaultInputFollowsTheServer) {
    // Builds a second microphone the way the fixture's first one appears to the server: a remapped
    // source on the monitor of a null sink.
    loadModule(pulse, {QStringLiteral("module-null-sink"), QStringLiteral("sink_name=second_sink")});
    loadModule(pulse, {QStringLiteral("module-remap-source"), QStringLiteral("master=second_sink.monitor"),
                       QStringLiteral("source_name=second_mic")});
    const std::optional<SourceLine> virtmic = pactlSource(pulse, QStringLiteral("virtmic"));
    const std::optional<SourceLine> second = pactlSource(pulse, QStringLiteral("second_mic"));
    ASSERT_TRUE(virtmic && second);
    // Adding a microphone does not move the default.
    EXPECT_EQ(defaultInputDeviceID(), virtmic->index);

    SerialQueue queue(QStringLiteral("test.listener"));
    std::atomic<int> notices{0};
    const std::int64_t listener = AudioHardware::shared().addDeviceListener(queue, [&] { ++notices; });
    ASSERT_GT(listener, 0);

    pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("second_mic")});
    // Once a notice has arrived, the query below already has to give the new default; it is not
    // polled.
    EXPECT_TRUE(waitUntil([&] { return notices > 0; }));
    EXPECT_EQ(defaultInputDeviceID(), second->index);

    // A monitor as the server's default is no default input.
    pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("second_sink.monitor")});
    // Polled, because the count of notices is above 0 since the previous change and can no longer
    // tell when this one arrives.
    EXPECT_TRUE(waitUntil([&] { return !defaultInputDeviceID(); }));

    AudioHardware::shared().removeDeviceListener(AudioHardware::ListenerID(listener));
    // Runs what was queued before the removal, so the count taken next is final unless the removed
    // listener is called again.
    queue.drain();
    const int seen = notices;
    pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("virtmic")});
    // The answer shows that the change has reached the server and the layer, so a notice for it
    // would be due by now. The drain after it lets a wrongly queued call run before the counts are
    // compared.
    EXPECT_EQ(defaultInputDeviceID(), virtmic->index);
    queue.drain();
    EXPECT_EQ(notices, seen) << "a removed listener is not called again";
}

TEST_F(PulseDevices, CaptureDeliversFloatBuffersInTheDeviceFormat) {
    // Gives the rate and channel count that the capture is expected to use, as the server reports
    // them.
    const std::optional<SourceLine> virtmic = pactlSource(pulse, QStringLiteral("virtmic"));
    ASSERT_TRUE(virtmic);
    const QString tone = makeTone(1.5);
    ASSERT_FALSE(tone.isEmpty());

    // Has to exist before start(), which writes the line looked for below.
    SystemLogCapture log;
    BufferLog buffers;
    HALInputSource source;
    // The returned format is what the buffers will have. The callback stores into a log declared
    // before the source, so the log outlives the capture.
    const AudioStreamFormat format = source.start(virtmic->index, [&](const FloatPCMBuffer& b) { buffers.add(b); });
    EXPECT_EQ(format.sampleRate, virtmic->rate);
    EXPECT_EQ(format.channelsPerFrame, virtmic->channels);
    EXPECT_TRUE(source.isRunning());
    EXPECT_TRUE(log.contains(QStringLiteral("HAL input started on device %1: %2Hz %3ch Float32")
                                 .arg(virtmic->index)
                                 .arg(qint64(virtmic->rate))
                                 .arg(virtmic->channels)));

    // Nothing plays yet: the microphone hears silence.
    ASSERT_TRUE(waitUntil([&] { return buffers.frames() >= std::int64_t(virtmic->rate / 5); }));
    // At least a fifth of a second has been recorded by now, 8820 frames at 44100 Hz, so the peak
    // is not low merely because nothing arrived.
    EXPECT_LT(buffers.peak(), 1e-4f);

    QProcess* player = pulse.playIntoMicrophone(tone);
    // Playback runs in real time, and the capture goes on meanwhile, so the whole tone has been
    // played when this returns.
    ASSERT_TRUE(player->waitForFinished(15000));
    // The tone peaks at about 0.5; 0.2 leaves room for losses on the way yet lies far above
    // silence.
    EXPECT_GT(buffers.quietestChannelPeak(), 0.2f) << "the tone reaches every channel of the capture";
    EXPECT_LE(buffers.largestSlice(), HALInputSource::kMaximumFramesPerSlice);

    source.stop();
    EXPECT_FALSE(source.isRunning());
    EXPECT_FALSE(source.clientFormat());
    // Taken after stop() has returned. Both the check for late buffers and the restart below
    // compare with this number.
    const int delivered = buffers.buffers();
    // About 2.5 s of the tone file plus the silence before it, in real time.
    EXPECT_GT(buffers.frames(), std::int64_t(virtmic->rate * 2));
    // Checks each buffer's own format, not only the one that start() announced.
    for (const AudioStreamFormat& f : buffers.formats()) {
        EXPECT_EQ(f.sampleRate, virtmic->rate);
        EXPECT_EQ(f.channelsPerFrame, virtmic->channels);
    }
    spinEventLoop(200);
    EXPECT_EQ(buffers.buffers(), delivered) << "no buffer after stop()";

    // The same source starts again.
    source.start(virtmic->index, [&](const FloatPCMBuffer& b) { buffers.add(b); });
    // The log goes on counting from the first run, so only a number above the old one shows that
    // the second run delivers.
    EXPECT_TRUE(waitUntil([&] { return buffers.buffers() > delivered; }));
    source.stop();
}

TEST_F(PulseDevices, CallbackRefusesWithoutAStreamOrForAnOversizedSlice) {
    HALInputSource source;
    // Calls the callback by hand, as the stream would. Without a stream it has to answer with a
    // status instead of rendering.
    EXPECT_EQ(source.inputCallback(256), HALInputSource::kStatusUninitialized);
    source.stop();  // unbound: nothing happens

    const std::optional<SourceLine> virtmic = pactlSource(pulse, QStringLiteral("virtmic"));
    ASSERT_TRUE(virtmic);
    source.start(virtmic->index, [](const FloatPCMBuffer&) {});
    // A slice larger than the render buffer is refused before anything is
    // touched (so the I/O thread may run meanwhile).
    EXPECT_EQ(source.inputCallback(HALInputSource::kMaximumFramesPerSlice + 1), HALInputSource::kStatusTooManyFrames);
    source.stop();
    // After stop() the source answers as it did before its first start.
    EXPECT_EQ(source.inputCallback(256), HALInputSource::kStatusUninitialized);
}

TEST_F(PulseDevices, StartOnAMissingDeviceFailsAndLeavesTheSourceUnbound) {
    const std::optional<SourceLine> monitor = pactlSource(pulse, QStringLiteral("virtmic_sink.monitor"));
    const std::optional<SourceLine> virtmic = pactlSource(pulse, QStringLiteral("virtmic"));
    ASSERT_TRUE(monitor && virtmic);
    // Two ways to be missing: a source that exists but is a monitor, and an index that should
    // belong to no source.
    const std::uint32_t missing[] = {monitor->index, 4000};
    HALInputSource source;
    // The same source object is used for both, so the second attempt also shows that the first
    // left nothing behind.
    for (std::uint32_t id : missing) {
        SCOPED_TRACE(id);
        try {
            source.start(id, [](const FloatPCMBuffer&) {});
            ADD_FAILURE() << "started on a device that is no microphone";
        } catch (const HALInputSource::SourceError& error) {
            EXPECT_EQ(error.kind(), HALInputSource::SourceError::Kind::propertyFailed);
            // Both fail at the step that selects the device, so the label names that step and not
            // a later one such as reading the format.
            EXPECT_EQ(error.propertyLabel(), QStringLiteral("CurrentDevice"));
            EXPECT_LT(error.status(), 0);
            EXPECT_EQ(error.errorDescription(),
                      QStringLiteral("AudioUnitSetProperty CurrentDevice failed (%1)").arg(error.status()));
        }
        EXPECT_FALSE(source.isRunning());
        EXPECT_FALSE(source.clientFormat());
        source.stop();  // after a failed start: nothing to do
    }
    // After two failed starts the same object still starts on a real microphone. It is not stopped
    // here: it goes out of scope while running, before the fixture and its server.
    EXPECT_NO_THROW(source.start(virtmic->index, [](const FloatPCMBuffer&) {}));
    EXPECT_TRUE(source.isRunning());
}

TEST(PulseWithoutServer, NoDevicesAndNoCapture) {
    // Set before the first query of this test, to a socket that does not exist. It is not set back
    // afterwards.
    qputenv("PULSE_SERVER", QFile::encodeName(QDir::tempPath() + QStringLiteral("/no-such-server/native")));
    // Without a server to reach, the microphone does not count as authorised.
    EXPECT_FALSE(Permissions::microphoneAuthorized());
    EXPECT_FALSE(AudioHardware::shared().isAvailable());
    EXPECT_TRUE(listInputDevices().empty());
    EXPECT_TRUE(allDeviceIDs().empty());
    EXPECT_EQ(defaultInputDeviceID(), std::nullopt);
    EXPECT_EQ(deviceID(QStringLiteral("virtmic")), std::nullopt);
    // PulseAudio numbers its sources from 0, so 0 may be a real device; it is refused here because
    // there is no server.
    EXPECT_FALSE(isUsableInputDevice(0));

    SerialQueue queue(QStringLiteral("test.listener"));
    // Failure is a negative status, unlike the positive ID of a registered listener.
    EXPECT_LT(AudioHardware::shared().addDeviceListener(queue, [] {}), 0);

    HALInputSource source;
    try {
        source.start(0, [](const FloatPCMBuffer&) {});
        ADD_FAILURE() << "started without a server";
    } catch (const HALInputSource::SourceError& error) {
        // The start ends before a device is selected, so the error is of another kind than the one
        // for a missing device.
        EXPECT_EQ(error.kind(), HALInputSource::SourceError::Kind::componentUnavailable);
        EXPECT_STREQ(error.what(), "HAL output audio unit component not found");
    }
    EXPECT_FALSE(source.isRunning());
}

TEST_F(PulseDevices, AStalledServerDelaysButNeverHangs) {
    const std::optional<SourceLine> virtmic = pactlSource(pulse, QStringLiteral("virtmic"));
    ASSERT_TRUE(virtmic);
    ASSERT_EQ(listInputDevices().size(), 1u);  // the shared connection is up
    BufferLog buffers;
    HALInputSource running;
    // Started before the freeze, because a start needs answers from the server.
    running.start(virtmic->index, [&](const FloatPCMBuffer& b) { buffers.add(b); });

    // Declared after both the log and the running source, so on an early exit it is destroyed
    // first and the server is awake again when the source is torn down.
    StalledServer stalled(pulse);
    ASSERT_TRUE(stalled.ok());
    // Every one of these waits on the frozen server and must give up.
    EXPECT_TRUE(listInputDevices().empty());
    // A query that gives up looks like one that found nothing; callers get no separate sign of the
    // timeout.
    EXPECT_EQ(defaultInputDeviceID(), std::nullopt);
    HALInputSource second;
    EXPECT_THROW(second.start(virtmic->index, [](const FloatPCMBuffer&) {}), HALInputSource::SourceError);
    EXPECT_FALSE(second.isRunning());
    // Stopping has to come to an end too, although the server cannot confirm it, and the source
    // must count as stopped.
    running.stop();
    EXPECT_FALSE(running.isRunning());

    stalled.resume();
    // Polled with a longer limit, as the first queries after the resume may still fail.
    EXPECT_TRUE(waitUntil([&] { return listInputDevices().size() == 1; }, 10000)) << "answers again once it resumes";
    // The source whose start failed during the stall is used again, so that failure must not have
    // left it half bound.
    EXPECT_NO_THROW(second.start(virtmic->index, [](const FloatPCMBuffer&) {}));
}

TEST_F(PulseDevices, AServerThatGoesAwayEndsCaptureCleanly) {
    const std::optional<SourceLine> virtmic = pactlSource(pulse, QStringLiteral("virtmic"));
    ASSERT_TRUE(virtmic);
    SerialQueue queue(QStringLiteral("test.listener"));
    std::atomic<int> notices{0};
    const std::int64_t listener = AudioHardware::shared().addDeviceListener(queue, [&] { ++notices; });
    ASSERT_GT(listener, 0);
    BufferLog buffers;
    HALInputSource source;
    source.start(virtmic->index, [&](const FloatPCMBuffer& b) { buffers.add(b); });
    // Makes sure that audio is flowing, so the server goes away in the middle of a capture and not
    // during its start.
    ASSERT_TRUE(waitUntil([&] { return buffers.buffers() > 0; }));

    pulse.pactl({QStringLiteral("exit")});
    EXPECT_TRUE(waitUntil([&] { return notices > 0; })) << "listeners hear that the devices went away";
    EXPECT_TRUE(listInputDevices().empty());
    // The loss is news once; the attempts to reach the server again (one a
    // second) and the queries that fail meanwhile are not.
    spinEventLoop(300);
    // Notices of the loss that are still queued have to be counted before the number is fixed.
    queue.drain();
    const int settled = notices;
    // Longer than the second between two attempts, so at least one falls into this pause.
    spinEventLoop(1500);
    // A failing query on purpose, made before the final count: it must not cause a notice either.
    EXPECT_TRUE(listInputDevices().empty());
    queue.drain();
    EXPECT_EQ(notices, settled);
    source.stop();
    EXPECT_FALSE(source.isRunning());
    // The stopped source cannot start again while the server is gone, and it has to say so with
    // its own error type.
    EXPECT_THROW(source.start(virtmic->index, [](const FloatPCMBuffer&) {}), HALInputSource::SourceError);
    // The callback refers to a local counter, so it is unregistered before that goes out of scope.
    AudioHardware::shared().removeDeviceListener(AudioHardware::ListenerID(listener));
}

TEST(AudioInputDeviceValue, EqualityAndHashCoverAllThreeFields) {
    const AudioInputDevice base{3, QStringLiteral("usb-mic"), QStringLiteral("USB Mic")};
    // Each variant differs from the base in exactly one field: the ID, then the UID, then the
    // name. A comparison or hash that leaves out a field fails on its variant.
    const AudioInputDevice variants[] = {
        {4, QStringLiteral("usb-mic"), QStringLiteral("USB Mic")},
        {3, QStringLiteral("usb-mic-2"), QStringLiteral("USB Mic")},
        {3, QStringLiteral("usb-mic"), QStringLiteral("USB Mic 2")},
    };
    EXPECT_EQ(base, (AudioInputDevice{3, QStringLiteral("usb-mic"), QStringLiteral("USB Mic")}));
    EXPECT_EQ(qHash(base), qHash(AudioInputDevice{3, QStringLiteral("usb-mic"), QStringLiteral("USB Mic")}));
    for (const AudioInputDevice& other : variants) {
        EXPECT_NE(base, other);
        // Hashes of unequal values may collide in principle; for these fixed values they are
        // expected to differ, which shows that each field takes part.
        EXPECT_NE(std::hash<AudioInputDevice>{}(base), std::hash<AudioInputDevice>{}(other));
    }
}

// Shows the order in which the source looks for a format, by taking away one answer after another.
TEST(HALInputSourceFormat, FallsBackToTheConfigurationAndTheNominalRate) {
    struct Case {
        const char* label;
        std::optional<AudioStreamFormat> streamFormat;
        std::optional<std::vector<std::uint32_t>> configuration;
        std::optional<double> nominalRate;
        AudioStreamFormat expected;
    };
    // The stream format wins where it is usable: 2 channels, not the 4 of the configuration. With
    // 0 channels the configuration's streams are added up, 2 + 1 = 3, and without a configuration
    // one channel is assumed. A rate of 0 is replaced by the nominal 44100 while the 2 channels
    // stay.
    const Case cases[] = {
        {"stream format as reported", AudioStreamFormat{48000, 2}, std::vector<std::uint32_t>{4}, 44100, {48000, 2}},
        {"0 channels: the configuration's", AudioStreamFormat{48000, 0}, std::vector<std::uint32_t>{2, 1}, 44100,
         {48000, 3}},
        {"no channels anywhere: one", AudioStreamFormat{48000, 0}, std::nullopt, 44100, {48000, 1}},
        {"rate 0: the nominal rate", AudioStreamFormat{0, 2}, std::vector<std::uint32_t>{2}, 44100, {44100, 2}},
        {"no stream format", std::nullopt, std::vector<std::uint32_t>{1}, 16000, {16000, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedHardware hardware;
        hardware.streamFormat = c.streamFormat;
        hardware.configuration = c.configuration;
        hardware.nominalRate = c.nominalRate;
        // The source works on the hardware it is given, so it is declared after it and destroyed
        // before it.
        HALInputSource source(hardware);
        const AudioStreamFormat format = source.start(7, [](const FloatPCMBuffer&) {});
        EXPECT_EQ(format.sampleRate, c.expected.sampleRate);
        EXPECT_EQ(format.channelsPerFrame, c.expected.channelsPerFrame);
        ASSERT_TRUE(hardware.clientFormat);
        // The stream must have been asked for the same number of channels that start() returned,
        // or the buffers would not match the announced format.
        EXPECT_EQ(hardware.clientFormat->channelsPerFrame, c.expected.channelsPerFrame);
    }
}

TEST(HALInputSourceFormat, FailuresLeaveTheSourceUnbound) {
    struct Case {
        const char* label;
        std::optional<double> nominalRate;
        int failInitialize;
        int failStart;
        QString description;
        // Whether uninitialize() is expected to have been called on the stream.
        bool uninitialized;
    };
    // A nominal rate of 0 and one that cannot be read end in the same error. When initialising
    // fails with -3 there is nothing to uninitialise; when starting fails with -15 the stream was
    // already initialised, so that has to be undone.
    const Case cases[] = {
        {"no rate anywhere", 0, 0, 0, QStringLiteral("device input stream format unavailable"), false},
        {"unreadable rate", std::nullopt, 0, 0, QStringLiteral("device input stream format unavailable"), false},
        {"initialise fails", 44100, -3, 0, QStringLiteral("AudioUnitInitialize failed (-3)"), false},
        {"start fails", 44100, 0, -15, QStringLiteral("AudioOutputUnitStart failed (-15)"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedHardware hardware;
        // The rate of 0 sends each case to the nominal rate. The cases with 44100 get past the
        // format step and so reach the step that is scripted to fail.
        hardware.streamFormat = AudioStreamFormat{0, 2};
        hardware.nominalRate = c.nominalRate;
        hardware.failInitialize = c.failInitialize;
        hardware.failStart = c.failStart;
        HALInputSource source(hardware);
        try {
            source.start(7, [](const FloatPCMBuffer&) {});
            ADD_FAILURE() << "started";
        } catch (const HALInputSource::SourceError& error) {
            EXPECT_EQ(error.errorDescription(), c.description);
        }
        // Checked while the source still exists, so it is the failed start that released the
        // stream and not the source's destructor.
        EXPECT_EQ(hardware.liveStreams, 0) << "the stream is disposed of";
        EXPECT_EQ(!hardware.calls.empty(), c.uninitialized);
        EXPECT_FALSE(source.isRunning());
        EXPECT_FALSE(source.clientFormat());
        // The callback must refuse as well, since the stream it would render from is gone.
        EXPECT_EQ(source.inputCallback(16), HALInputSource::kStatusUninitialized);
    }
}
