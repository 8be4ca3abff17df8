// The input capture over a real PulseAudio server with a virtual microphone:
// conversion to 16 kHz mono 16-bit, device choice and fallback, salvage when
// the bound source goes away, a stalled server at stop, and failed starts.
// The converter's own rules (channels, rate, rounding, flush) are checked on
// synthetic buffers without a server.

#include "capture_test_helpers.h"
#include "audio/hal_input_capture.h"
#include "audio/wav_file.h"
#include "core/serial_queue.h"
#include "platform/paths.h"
#include "platform/permissions.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <csignal>
#include <numbers>

namespace {

using namespace capture_test;

// Adds a second source fed by the monitor of the same sink, so a capture bound to `virtmic2` hears
// what is played into `virtmic_sink`. A fatal assertion in this helper returns only from the
// helper; the calling test runs on and fails later on its own expectations.
void loadSecondMicrophone(const PulseServerFixture& pulse) {
    int code = -1;
    pulse.pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                 QStringLiteral("master=virtmic_sink.monitor"), QStringLiteral("source_name=virtmic2"),
                 QStringLiteral("source_properties=device.description=Second_Microphone")},
                &code);
    // `code` starts at -1, so a `pactl` run that never reports an exit code fails here too.
    ASSERT_EQ(code, 0);
}

// Until the tone has reached the capture (paplay can take a while to start
// on a busy machine).
bool waitForTone(const HALInputCapture& capture) {
    // The threshold lies between the idle reading of -120 dB and the tone's level of about -9
    // dBFS. The result is false after 15 seconds without the tone, so callers assert on it.
    return waitUntil([&] { return capture.currentLevelDb() > -20.0f; }, 15000);
}

// Until the tone has passed through: the microphone's path lags behind the
// player by up to a couple of seconds, so the player's end is not the tone's.
bool waitForToneEnd(const HALInputCapture& capture) {
    // Silence before the tone satisfies this as well, and so does a capture that is not running,
    // which reads -120 dB. Call it only once the tone has been heard, or it returns at once and
    // proves nothing.
    return waitUntil([&] { return capture.currentLevelDb() < -60.0f; }, 15000);
}

// For messages that follow an event in the server, such as a source going away, and so arrive some
// time after the call that caused it. Lines due by the time `start` or `stop` returns are checked
// directly with `contains`.
bool waitForLog(const SystemLogCapture& log, const QString& message, int timeoutMs = 8000) {
    return waitUntil([&] { return log.contains(message); }, timeoutMs);
}

// Each test gets a fixture object of its own, and with it a new server, so a test may unload
// sources or kill the server without touching the next one. A capture declared in a test body is
// destroyed before the fixture's members, while `pulse_` still exists.
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        pulse_ = std::make_unique<PulseServerFixture>();
        // A skip or a fatal failure in `SetUp` keeps the test body from running, so the tests can
        // use `pulse_`, `folder_` and `tone_` without checking them again.
        if (!pulse_->ok()) GTEST_SKIP() << pulse_->error().toStdString();
        folder_ = SystemPaths::temporaryDirectory();
        ASSERT_FALSE(folder_.isEmpty());
        tone_ = makeTone(TestEnvironment::tempRoot());
        ASSERT_FALSE(tone_.isEmpty()) << "sox could not make the tone";
    }

    // Only builds the path and creates nothing, so the tests can call it again to compare with
    // what `stop` returns or to check that no file exists.
    QString recordingPath(const QString& name = QStringLiteral("recording_TEST.wav")) const {
        return folder_ + QLatin1Char('/') + name;
    }
    // Gives 0 for a device that is not found. Ask for the id while the source is still loaded;
    // after an unload the log expectations built from it would name the wrong device.
    std::uint32_t idOf(const QString& uid) { return deviceID(uid).value_or(0); }
    void playToEnd() {
        QProcess* player = pulse_->playIntoMicrophone(tone_);
        ASSERT_TRUE(player->waitForFinished(20000));
    }

    std::unique_ptr<PulseServerFixture> pulse_;
    QString folder_;
    QString tone_;
};

// ---- recording through the virtual microphone ------------------------------------

TEST_F(CaptureTest, RecordsTheToneAs16kHzMono16BitAtTheRightPitch) {
    SystemLogCapture log;
    HALInputCapture capture;
    // -120 dB is the reading when nothing records; the same value is expected again after a stop,
    // a halt or a lost server.
    EXPECT_EQ(capture.currentLevelDb(), -120.0f);

    const QString path = recordingPath();
    // Without a preference the default source is bound, and that does not count as a fallback:
    // nothing was requested, so nothing was missed.
    const HALInputCapture::StartInfo info = capture.start(path, std::nullopt);
    EXPECT_EQ(info.boundDeviceUID, QStringLiteral("virtmic"));
    EXPECT_EQ(info.boundDeviceName, QStringLiteral("Virtual_Microphone"));
    EXPECT_EQ(info.requestedDeviceUID, std::nullopt);
    EXPECT_FALSE(info.didFallback);
    const std::uint32_t id = idOf(QStringLiteral("virtmic"));
    EXPECT_TRUE(log.contains(QStringLiteral("Capture started on device %1 (fallback: false)").arg(id)));

    QProcess* player = pulse_->playIntoMicrophone(tone_);
    // Half-way through the tone the meter reads the tone's level (-9 dBFS RMS).
    EXPECT_TRUE(waitUntil([&] { return capture.currentLevelDb() > -20.0f; }, 3000)) << capture.currentLevelDb();
    // The player has to finish first and the tone has to pass through the source after that; a
    // stop right after the player's end could cut the tone short and fail the duration check
    // below.
    ASSERT_TRUE(player->waitForFinished(20000));
    ASSERT_TRUE(waitForToneEnd(capture));

    const std::optional<QString> stopped = capture.stop();
    ASSERT_EQ(stopped, path);
    EXPECT_EQ(capture.currentLevelDb(), -120.0f);
    EXPECT_EQ(capture.stop(), std::nullopt) << "a second stop has nothing to stop";

    const std::optional<Recording> recording = readRecording(path);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->format.encoding, WavFormat::Encoding::integerPCM);
    EXPECT_EQ(recording->format.sampleRate, 16000u);
    EXPECT_EQ(recording->format.channelCount, 1);
    EXPECT_EQ(recording->format.bitsPerSample, 16);
    // Pitch and length together expose a wrong rate. Samples taken at 48 kHz and written
    // unconverted under a 16 kHz header, for example, would read as 440 / 3, about 147 Hz, and the
    // 3 seconds of tone would last 9.
    EXPECT_NEAR(dominantFrequency(recording->samples, 16000), 440.0, 3.0);
    EXPECT_NEAR(loudSeconds(recording->samples, 16000), 3.0, 0.15);
    // Only the owner may read or write the recording, and only the owner may enter its folder.
    EXPECT_EQ(permissionBits(path), 0600);
    EXPECT_EQ(permissionBits(folder_), 0700);

    // The stop line counts the frames that reached the file.
    const QString stopLine = QStringLiteral("Capture stopped on device %1: %2 frames (%3s)")
                                 .arg(id)
                                 .arg(recording->samples.size())
                                 .arg(QString::asprintf("%.2f", recording->samples.size() / 16000.0));
    // The expected line is built from the samples read back from the file, so a count taken
    // anywhere else shows up as a mismatch. With 52800 samples it would end in `52800 frames
    // (3.30s)`.
    EXPECT_TRUE(log.contains(stopLine)) << log.messages(QStringLiteral("HALInputCapture")).join('\n').toStdString();
}

// One way of asking for a device and what must come of it. `preferred` goes into `start`,
// `requested` is what `StartInfo` must report back, and `pinnedLine` tells whether the log must
// say that the pinned input is unavailable.
struct PreferenceCase {
    const char* name;
    std::optional<QString> preferred;
    bool didFallback;
    std::optional<QString> requested;
    bool pinnedLine;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of the bytes of the struct.
void PrintTo(const PreferenceCase& c, std::ostream* out) { *out << c.name; }

// Takes the server setup from `CaptureTest` and adds the parameter, so each case runs against its
// own server.
class CapturePreferenceTest : public CaptureTest, public ::testing::WithParamInterface<PreferenceCase> {};

TEST_P(CapturePreferenceTest, ChoosesThePinnedDeviceOrFallsBackToTheDefault) {
    const PreferenceCase& c = GetParam();
    // Loaded before the capture starts, so that `virtmic2` can be chosen. It is there in each
    // case, which also shows that a missing pin leads to the default and not to just another
    // microphone.
    loadSecondMicrophone(*pulse_);
    SystemLogCapture log;
    HALInputCapture capture;
    const HALInputCapture::StartInfo info = capture.start(recordingPath(), c.preferred);
    // An absent optional compares unequal to the string, so only the case that names `virtmic2`
    // expects it; `no-such-mic`, the monitor and the cases without a preference all expect
    // `virtmic`.
    const QString expectedUID = c.preferred == QStringLiteral("virtmic2") ? QStringLiteral("virtmic2")
                                                                          : QStringLiteral("virtmic");
    EXPECT_EQ(info.boundDeviceUID, expectedUID);
    EXPECT_EQ(info.didFallback, c.didFallback);
    EXPECT_EQ(info.requestedDeviceUID, c.requested);
    // Compares two booleans, so the line must be missing where `pinnedLine` is false just as it
    // must be there where it is true.
    EXPECT_EQ(log.contains(QStringLiteral("Pinned input '%1' unavailable; falling back to default.")
                               .arg(c.preferred.value_or(QString()))),
              c.pinnedLine);
    EXPECT_TRUE(log.contains(QStringLiteral("Capture started on device %1 (fallback: %2)")
                                 .arg(idOf(expectedUID))
                                 .arg(c.didFallback ? "true" : "false")));
    // A second start while this one records is refused and leaves it alone.
    EXPECT_THROW(capture.start(recordingPath(QStringLiteral("recording_OTHER.wav")), std::nullopt),
                 HALInputCapture::CaptureError);
    // The refusal has to come before the second file is created, otherwise an empty recording
    // would be left in the folder.
    EXPECT_FALSE(QFile::exists(recordingPath(QStringLiteral("recording_OTHER.wav"))));
    // The first recording still stops under its own path, so the refused start did not replace it.
    EXPECT_EQ(capture.stop(), recordingPath());
}

// The `empty` case expects the same as `absent`: an empty UID counts as no preference, so it is
// neither reported as requested nor treated as a fallback. The last argument turns each case's
// name into the test name, which GoogleTest requires to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Preferences, CapturePreferenceTest,
    ::testing::Values(PreferenceCase{"absent", std::nullopt, false, std::nullopt, false},
                      PreferenceCase{"empty", QString(), false, std::nullopt, false},
                      PreferenceCase{"present", QStringLiteral("virtmic2"), false, QStringLiteral("virtmic2"), false},
                      PreferenceCase{"missing", QStringLiteral("no-such-mic"), true, QStringLiteral("no-such-mic"), true},
                      // A monitor of an output is no microphone, even when named.
                      PreferenceCase{"monitor", QStringLiteral("virtmic_sink.monitor"), true,
                                     QStringLiteral("virtmic_sink.monitor"), true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- device loss -------------------------------------------------------------------

TEST_F(CaptureTest, SalvagesOntoTheDefaultWhenTheBoundSourceVanishes) {
    loadSecondMicrophone(*pulse_);
    SystemLogCapture log;
    HALInputCapture capture;
    const QString path = recordingPath();
    // Binding to `virtmic2` by name leaves `virtmic` loaded as the default, so there is something
    // to salvage onto once the bound source is gone.
    ASSERT_EQ(capture.start(path, QStringLiteral("virtmic2")).boundDeviceUID, QStringLiteral("virtmic2"));
    // Both ids are read before the unload, because the messages name the lost device by the id it
    // had while it existed.
    const std::uint32_t lost = idOf(QStringLiteral("virtmic2"));
    const std::uint32_t fallback = idOf(QStringLiteral("virtmic"));

    // The test owns this player through the pointer, unlike the plain pointers that
    // `playIntoMicrophone` hands out, which the tests never delete.
    std::unique_ptr<QProcess> player = playWithShortLatency(tone_);
    ASSERT_TRUE(player);
    ASSERT_TRUE(waitForTone(capture));
    // Half a second of tone is recorded from the first source, so the file must hold audio from
    // both sides of the switch to come near the full 3 seconds.
    QThread::msleep(500);
    unloadSource(*pulse_, QStringLiteral("virtmic2"));
    EXPECT_TRUE(waitForLog(log, QStringLiteral("Salvaged capture onto default device %1.").arg(fallback)));
    // Needs no wait of its own: the loss is expected to be logged before the salvage that the line
    // above has waited for.
    EXPECT_TRUE(log.contains(QStringLiteral("Bound input %1 vanished mid-capture; salvaging onto default.").arg(lost)));
    ASSERT_TRUE(player->waitForFinished(20000));
    ASSERT_TRUE(waitForToneEnd(capture));

    ASSERT_EQ(capture.stop(), path);
    const std::optional<Recording> recording = readRecording(path);
    ASSERT_TRUE(recording);
    // The same file goes on: nearly the whole tone is there, at its pitch.
    EXPECT_GT(loudSeconds(recording->samples, 16000), 2.7);
    EXPECT_NEAR(dominantFrequency(recording->samples, 16000), 440.0, 5.0);
    // The stop names the device that was bound last, not the one the recording began on, while the
    // frame count covers the whole file, from before and after the switch.
    EXPECT_TRUE(log.contains(QStringLiteral("Capture stopped on device %1: %2 frames (%3s)")
                                 .arg(fallback)
                                 .arg(recording->samples.size())
                                 .arg(QString::asprintf("%.2f", recording->samples.size() / 16000.0))));
}

// What the capture tells of interruptions, from whichever thread.
class InterruptionLog {
public:
    // The handler may run on a thread of the capture while the test reads the list, so the append
    // takes the lock. Attach before `start`, or an early interruption could go unrecorded.
    void attach(HALInputCapture& capture) {
        capture.setInterruptionHandler([this](HALInputCapture::Interruption why) {
            std::lock_guard<std::mutex> guard(mutex_);
            told_.push_back(why);
        });
    }
    // Hands out a copy made under the lock, so the caller can search or compare it while the
    // capture goes on reporting.
    std::vector<HALInputCapture::Interruption> told() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return told_;
    }
    // Polls until `why` appears anywhere in the list. It does not notice repeats or other reasons,
    // so the tests also compare `told()` with the exact list they expect.
    bool waitFor(HALInputCapture::Interruption why, int timeoutMs = 8000) const {
        return waitUntil([&] {
            const auto now = told();
            return std::find(now.begin(), now.end(), why) != now.end();
        }, timeoutMs);
    }

private:
    // Mutable because `told` is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<HALInputCapture::Interruption> told_;
};

TEST_F(CaptureTest, HaltsAndKeepsTheAudioWhenNoSourceIsLeft) {
    SystemLogCapture log;
    HALInputCapture capture;
    InterruptionLog interruptions;
    interruptions.attach(capture);
    const QString path = recordingPath();
    capture.start(path, std::nullopt);

    QProcess* player = pulse_->playIntoMicrophone(tone_);
    ASSERT_TRUE(waitForTone(capture));
    QThread::msleep(1000);
    // `virtmic` is the only microphone in this test, so its removal leaves no default and the
    // salvage has nowhere to go.
    unloadSource(*pulse_, QStringLiteral("virtmic"));
    EXPECT_TRUE(waitForLog(log, QStringLiteral(
                                    "HAL capture halted, audio salvaged: bound input vanished and no default available")));
    // The meter drops to idle as soon as the capture halts, before anyone calls `stop`.
    EXPECT_EQ(capture.currentLevelDb(), -120.0f);
    // The tone plays on to its end after the halt. That gives the upper bound below its meaning: a
    // capture that had kept recording would hold about 3 seconds.
    ASSERT_TRUE(player->waitForFinished(20000));

    // A halted capture still has its recording to hand over: `stop` returns the path here as it
    // does after a normal run.
    ASSERT_EQ(capture.stop(), path);
    const std::optional<Recording> recording = readRecording(path);
    ASSERT_TRUE(recording);
    // About the second of tone before the loss; not the rest of it.
    const double kept = loudSeconds(recording->samples, 16000);
    // The tone was heard for about 1 second before the unload. The lower bound allows for a little
    // loss at the edges, the upper one for the time until the loss is noticed, and it stays clear
    // of the full 3 seconds.
    EXPECT_GT(kept, 0.8);
    EXPECT_LT(kept, 2.5);
    EXPECT_NEAR(dominantFrequency(recording->samples, 16000), 440.0, 5.0);
    // The server is still there: it is the microphone that went, told once.
    EXPECT_EQ(interruptions.told(), std::vector<HALInputCapture::Interruption>{HALInputCapture::Interruption::inputLost});
}

// The sound server crashes mid-recording: the capture ends the recording at
// once and says why; the audio before the crash is in the file the stop
// returns. A server that comes back afterwards changes nothing.
TEST_F(CaptureTest, ASoundServerThatDiesMidRecordingEndsItAtOnceAndKeepsTheAudio) {
    HALInputCapture capture;
    InterruptionLog interruptions;
    interruptions.attach(capture);
    const QString path = recordingPath();
    capture.start(path, std::nullopt);

    QProcess* player = pulse_->playIntoMicrophone(tone_);
    ASSERT_TRUE(waitForTone(capture));
    QThread::msleep(1000);
    pulse_->kill();
    EXPECT_TRUE(interruptions.waitFor(HALInputCapture::Interruption::soundServerLost));
    EXPECT_EQ(capture.currentLevelDb(), -120.0f);
    // The result is ignored on purpose: the player has lost its server, so how it ends says
    // nothing about the capture. The wait only gives it time to go.
    player->waitForFinished(5000);
    // The server comes back before the stop, so the checks below also cover a capture that ended
    // its recording and then sees a working server again.
    ASSERT_TRUE(pulse_->start()) << pulse_->error().toStdString();
    spinEventLoop(500);  // time for a second notice that must not come

    ASSERT_EQ(capture.stop(), path);
    // Compared with the whole list: one notice, with the server named as the cause and not the
    // input, even though the microphone vanished along with it.
    EXPECT_EQ(interruptions.told(),
              std::vector<HALInputCapture::Interruption>{HALInputCapture::Interruption::soundServerLost});
    const std::optional<Recording> recording = readRecording(path);
    ASSERT_TRUE(recording);
    const double kept = loudSeconds(recording->samples, 16000);
    EXPECT_GT(kept, 0.8);
    EXPECT_LT(kept, 2.5);
    EXPECT_NEAR(dominantFrequency(recording->samples, 16000), 440.0, 5.0);

    // The next recording on the server that came back is told nothing.
    const QString next = recordingPath(QStringLiteral("recording_NEXT.wav"));
    // The restarted server may need a moment before it can be recorded from, and a start made too
    // early could fail for that reason alone.
    ASSERT_TRUE(waitUntil([] { return Permissions::microphoneAuthorized(); }, 8000));
    capture.start(next, std::nullopt);
    spinEventLoop(300);
    ASSERT_EQ(capture.stop(), next);
    // The handler is still attached during the second recording, so a total of one proves that
    // neither the restart nor the new recording added a notice.
    EXPECT_EQ(interruptions.told().size(), 1u);
}

// ---- failed starts -----------------------------------------------------------------

TEST_F(CaptureTest, WithoutAnySourceTheStartFailsAndLeavesNoFile) {
    unloadSource(*pulse_, QStringLiteral("virtmic"));
    HALInputCapture capture;
    // The pinned device is gone and so is the default it would fall back to, so both ways of
    // asking must end in the same error. Using one capture for both also shows that a failed start
    // does not get in the way of the next.
    for (const std::optional<QString>& preferred : {std::optional<QString>(), std::optional<QString>("virtmic")}) {
        try {
            capture.start(recordingPath(), preferred);
            // Not fatal, so that the loop goes on to the second preference.
            ADD_FAILURE() << "the start succeeded";
        } catch (const HALInputCapture::CaptureError& error) {
            EXPECT_EQ(error.kind(), HALInputCapture::CaptureError::Kind::noInputDevice);
            EXPECT_EQ(error.descriptionKey(), QStringLiteral("audio.error.no_input_device"));
        }
        EXPECT_FALSE(QFile::exists(recordingPath()));
    }
    EXPECT_EQ(capture.stop(), std::nullopt);
}

// A capture stream that passes everything to the real one and counts the
// frames the capture renders out of it.
class CountingStream : public AudioInputStream {
public:
    // Takes over the real stream but only refers to the counter, which belongs to the
    // `TestHardware`. The total therefore survives the stream, and the hardware must outlive each
    // stream it has made; the tests declare it before the capture for that.
    CountingStream(std::unique_ptr<AudioInputStream> real, std::atomic<std::uint64_t>& frames)
        : real_(std::move(real)), frames_(frames) {}
    int setCurrentDevice(std::uint32_t id) override { return real_->setCurrentDevice(id); }
    std::optional<AudioStreamFormat> deviceStreamFormat() override { return real_->deviceStreamFormat(); }
    int setClientFormat(const AudioStreamFormat& format) override { return real_->setClientFormat(format); }
    int setMaximumFramesPerSlice(std::uint32_t frames) override { return real_->setMaximumFramesPerSlice(frames); }
    int setInputCallback(InputCallback callback) override { return real_->setInputCallback(std::move(callback)); }
    int initialize() override { return real_->initialize(); }
    int start() override { return real_->start(); }
    int stop() override { return real_->stop(); }
    int uninitialize() override { return real_->uninitialize(); }
    // Only a render that succeeds counts, and it counts with the frames asked for. A failed one
    // adds nothing, since its audio cannot have reached the file.
    int render(std::uint32_t frameCount, float* const* channels) override {
        const int status = real_->render(frameCount, channels);
        if (status == 0) frames_ += frameCount;
        return status;
    }

private:
    std::unique_ptr<AudioInputStream> real_;
    // Atomic because the capture may render on a thread of its own while the test reads the total.
    std::atomic<std::uint64_t>& frames_;
};

// The real hardware, except that the first `failures` capture streams cannot
// be made, and that the frames rendered from the others are counted.
class TestHardware : public AudioHardware {
public:
    // With the default of 0 no stream is refused, and the object only counts.
    explicit TestHardware(int failures = 0) : failures_(failures) {}

    bool isAvailable() override { return real().isAvailable(); }
    std::vector<std::uint32_t> allDeviceIDs() override { return real().allDeviceIDs(); }
    std::optional<std::vector<std::uint32_t>> inputStreamChannels(std::uint32_t id) override {
        return real().inputStreamChannels(id);
    }
    std::optional<QString> stringProperty(std::uint32_t id, StringProperty property) override {
        return real().stringProperty(id, property);
    }
    std::optional<double> nominalSampleRate(std::uint32_t id) override { return real().nominalSampleRate(id); }
    std::optional<std::uint32_t> defaultInputDeviceID() override { return real().defaultInputDeviceID(); }
    std::int64_t addDeviceListener(SerialQueue& queue, std::function<void()> listener) override {
        return real().addDeviceListener(queue, std::move(listener));
    }
    void removeDeviceListener(ListenerID id) override { real().removeDeviceListener(id); }
    std::unique_ptr<AudioInputStream> newInputStream(int* status) override {
        // `fetch_sub` returns the value from before the subtraction. Starting at 1, the first call
        // sees 1 and fails, the second sees 0 and goes through; later calls see negative numbers
        // and go through as well.
        if (failures_.fetch_sub(1) > 0) {
            // An arbitrary code that the tests look for again in the error detail and in the log,
            // as `(-7)`.
            if (status) *status = -7;
            return nullptr;
        }
        std::unique_ptr<AudioInputStream> stream = real().newInputStream(status);
        // A failure of the real hardware passes through unwrapped, with the status it has already
        // set.
        if (!stream) return nullptr;
        return std::make_unique<CountingStream>(std::move(stream), renderedFrames);
    }

    // Adds up the frames of all streams made by this object and is never reset, so a comparison
    // with one file needs a hardware object used for one recording.
    std::atomic<std::uint64_t> renderedFrames{0};

private:
    static AudioHardware& real() { return AudioHardware::shared(); }
    std::atomic<int> failures_;
};

// The resampler holds the last milliseconds back; the stop hands them out, so
// every device frame reaches the file.
TEST_F(CaptureTest, TheStopKeepsTheLastMillisecondsOfAudio) {
    TestHardware hardware;
    HALInputCapture capture(hardware);
    const QString path = recordingPath();
    capture.start(path, std::nullopt);
    // An unknown rate becomes 0 and is caught by the next line, before it is used as a divisor
    // further down.
    const double deviceRate = hardware.nominalSampleRate(idOf(QStringLiteral("virtmic"))).value_or(0);
    ASSERT_GT(deviceRate, 0);
    // At 16 kHz the samples pass the resampler by, nothing is held back, and the test would
    // succeed without having checked anything.
    ASSERT_NE(deviceRate, 16000.0) << "the device needs a resampler for this test";
    QProcess* player = pulse_->playIntoMicrophone(tone_);
    ASSERT_TRUE(waitForTone(capture));
    // Stop in the middle of the tone: its last milliseconds are in the resampler.
    QThread::msleep(500);
    ASSERT_EQ(capture.stop(), path);
    // The rest of the tone is of no use once the capture has stopped, so the player is ended
    // instead of waited for.
    player->kill();
    player->waitForFinished(5000);

    const std::optional<Recording> recording = readRecording(path);
    ASSERT_TRUE(recording);
    // The file must hold as much time as was rendered: 96000 frames at 48 kHz, for example, are 2
    // seconds and give 32000 samples. The 2 frames of tolerance cover rounding, while a tail left
    // in the resampler would be missing by far more.
    const double expected = double(hardware.renderedFrames.load()) * 16000.0 / deviceRate;
    EXPECT_NEAR(double(recording->samples.size()), expected, 2.0);
    // And the file ends in the tone, not in the resampler's silence.
    std::vector<float> end(recording->samples.end() - 80, recording->samples.end());
    // The last 80 samples are 5 ms, or 2.2 periods of 440 Hz, so the tone's crest is certain to be
    // among them. With -9 dBFS RMS that crest lies near 0.5, well above the limit of 0.2.
    float peak = 0;
    for (float v : end) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.2f);
}

TEST_F(CaptureTest, AStartThatCannotStartTheSourceDeletesItsFile) {
    SystemLogCapture log;
    // Far more failures than any number of retries will use up, so no attempt in this test gets a
    // stream.
    TestHardware hardware(1000);
    HALInputCapture capture(hardware);
    try {
        capture.start(recordingPath(), std::nullopt);
        FAIL() << "the start succeeded";
    } catch (const HALInputCapture::CaptureError& error) {
        EXPECT_EQ(error.kind(), HALInputCapture::CaptureError::Kind::engineStartFailed);
        EXPECT_EQ(error.detail(), QStringLiteral("AudioComponentInstanceNew failed (-7)"));
    }
    EXPECT_FALSE(QFile::exists(recordingPath())) << "the header-only file was left behind";
    // The whole folder is checked, so a leftover under another name would be found too.
    EXPECT_TRUE(QDir(folder_).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(capture.stop(), std::nullopt);
}

TEST_F(CaptureTest, APinnedDeviceThatFailsToStartIsRetriedOnTheDefault) {
    loadSecondMicrophone(*pulse_);
    SystemLogCapture log;
    // Exactly one failure: the stream for `virtmic2` is refused and the next one, for the default,
    // is made.
    TestHardware hardware(1);
    HALInputCapture capture(hardware);
    const HALInputCapture::StartInfo info = capture.start(recordingPath(), QStringLiteral("virtmic2"));
    EXPECT_EQ(info.boundDeviceUID, QStringLiteral("virtmic"));
    EXPECT_EQ(info.requestedDeviceUID, QStringLiteral("virtmic2"));
    EXPECT_TRUE(info.didFallback);
    // Unlike a pin that is missing, this device exists and fails only when it is started, so the
    // log has a different line, with the cause and both ids. `StartInfo` reports the fallback in
    // the same way in both cases.
    EXPECT_TRUE(log.contains(QStringLiteral("HAL start on %1 failed (AudioComponentInstanceNew failed (-7)); retrying "
                                            "default %2.")
                                 .arg(idOf(QStringLiteral("virtmic2")))
                                 .arg(idOf(QStringLiteral("virtmic")))));
    EXPECT_EQ(capture.stop(), recordingPath());
}

// ---- a stalled server ----------------------------------------------------------------

TEST_F(CaptureTest, AStopWithAStalledServerReturnsTheAudioRecordedSoFar) {
    const QByteArray pidText = readFileBytes(pulse_->runtimeDirectory() + QStringLiteral("/pulse/pid")).trimmed();
    const pid_t server = pid_t(pidText.toLongLong());
    // Text that is not a number becomes 0, and `kill` with pid 0 would signal the whole process
    // group, the test included. The check has to come before the signal is sent.
    ASSERT_GT(server, 0) << "no pid file for the server";

    HALInputCapture capture;
    const QString path = recordingPath();
    capture.start(path, std::nullopt);
    QProcess* player = pulse_->playIntoMicrophone(tone_);
    ASSERT_TRUE(waitForTone(capture));
    QThread::msleep(1000);

    // A stopped process keeps its connections open but answers nothing, so the capture sees a
    // server that hangs, not one that has gone away.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    // The result is only stored here and checked after SIGCONT. A fatal assertion at this point
    // would leave the server stopped for the rest of the test and its cleanup.
    const std::optional<QString> stopped = capture.stop();
    ::kill(server, SIGCONT);
    player->waitForFinished(20000);

    ASSERT_EQ(stopped, path);
    const std::optional<Recording> recording = readRecording(path);
    ASSERT_TRUE(recording);
    EXPECT_GT(loudSeconds(recording->samples, 16000), 0.8);
    EXPECT_NEAR(dominantFrequency(recording->samples, 16000), 440.0, 5.0);

    // Once the server answers again, the next recording works as usual.
    capture.reconfigQueue().drain();
    const QString next = recordingPath(QStringLiteral("recording_NEXT.wav"));
    capture.start(next, std::nullopt);
    EXPECT_EQ(capture.stop(), next);
}

// A salvage or start that waits on a server that does not answer occupies
// the reconfiguration queue for seconds; a stop behind it must not wait for it.
TEST_F(CaptureTest, AStopBehindABusyReconfigurationQueueStillReturnsTheAudio) {
    SystemLogCapture log;
    HALInputCapture capture;
    const QString path = recordingPath();
    capture.start(path, std::nullopt);
    QProcess* player = pulse_->playIntoMicrophone(tone_);
    ASSERT_TRUE(waitForTone(capture));
    QThread::msleep(1000);

    std::mutex gate;
    // The test holds the lock before it queues the task, so the task blocks as soon as it runs and
    // keeps the queue busy until `held.unlock()`.
    std::unique_lock<std::mutex> held(gate);
    capture.reconfigQueue().async([&gate] { std::lock_guard<std::mutex> wait(gate); });
    // The gate opens only after this call, so a stop that waited for the queue without a limit
    // would never return. It has to give up on the queue, after the 3000 ms named in the log line
    // below, and close the file by itself.
    const std::optional<QString> stopped = capture.stop();
    EXPECT_EQ(capture.currentLevelDb(), -120.0f);
    held.unlock();
    player->waitForFinished(20000);

    ASSERT_EQ(stopped, path);
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Capture stop did not complete within 3000 ms; closing the recording without the audio server.")));
    const std::optional<Recording> recording = readRecording(path);
    ASSERT_TRUE(recording);
    EXPECT_GT(loudSeconds(recording->samples, 16000), 0.8);
    EXPECT_NEAR(dominantFrequency(recording->samples, 16000), 440.0, 5.0);

    // The queued stop releases the stream once the queue is free; the file is
    // complete and stays as it was, and the next recording starts normally.
    capture.reconfigQueue().drain();
    // Read again after the queue has run dry: the late stop must neither append to the finished
    // file nor cut it.
    EXPECT_EQ(readRecording(path)->samples.size(), recording->samples.size());
    const QString next = recordingPath(QStringLiteral("recording_NEXT.wav"));
    capture.start(next, std::nullopt);
    EXPECT_EQ(capture.stop(), next);
}

// ---- the converter on its own ----------------------------------------------------------

FloatPCMBuffer toneBuffer(AudioStreamFormat format, std::uint32_t frames, std::uint64_t startFrame,
                          const std::vector<double>& channelAmplitudes, double frequency = 440.0) {
    // `startFrame` carries the phase from one buffer to the next. If each buffer began at 0, the
    // tone would jump at the joints and the level and length checks would measure those clicks
    // too. `channelAmplitudes` needs an entry for each channel of the format.
    FloatPCMBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelsPerFrame; ++c) {
        float* data = buffer.mutableChannels()[c];
        for (std::uint32_t i = 0; i < frames; ++i)
            data[i] = float(channelAmplitudes[c] *
                            std::sin(2 * std::numbers::pi * frequency * double(startFrame + i) / format.sampleRate));
    }
    return buffer;
}

// Converts `seconds` of a tone in 10 ms buffers; optionally flushes at the end.
std::vector<std::int16_t> convertTone(CaptureConverter& converter, AudioStreamFormat format, double seconds,
                                      const std::vector<double>& amplitudes, bool flush) {
    // The converter comes from the caller and keeps its state, so a test can inspect it
    // afterwards, flush it by hand or go on with another format.
    std::vector<std::int16_t> out;
    // 10 ms of frames: 480 at 48 kHz, 441 at 44.1 kHz. Whole slices are sent, so a duration that
    // is not a multiple of 10 ms would be rounded up to the next slice.
    const auto slice = std::uint32_t(format.sampleRate / 100);
    const auto total = std::uint64_t(seconds * format.sampleRate);
    for (std::uint64_t start = 0; start < total; start += slice) {
        const FloatPCMBuffer buffer = toneBuffer(format, slice, start, amplitudes);
        CaptureConverter::Output o;
        // `EXPECT` and not `ASSERT`, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(converter.process(buffer, o));
        // Copied out at once, so nothing depends on how long the output stays valid once the
        // converter is called again.
        out.insert(out.end(), o.samples, o.samples + o.frames);
    }
    if (flush) {
        CaptureConverter::Output o;
        EXPECT_TRUE(converter.flush(o));
        out.insert(out.end(), o.samples, o.samples + o.frames);
    }
    return out;
}

// Takes the half-open range from `from` to `to`, which must not be empty, since its length is the
// divisor. Full scale is 1.0, so a sine of amplitude 0.5 gives about 0.354.
double rms(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from)) / 32768.0;
}

// A device format and what the converter must derive from it: `ratio` is output frames per input
// frame, `capacity` the room for output in frames, and `channelMap` whether channels are picked by
// a map.
struct FormatCase {
    const char* name;
    AudioStreamFormat format;
    double ratio;
    std::size_t capacity;
    bool channelMap;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class ConverterFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ConverterFormatTest, BuildsForTheFormatAndKeepsEverySampleAfterTheFlush) {
    const FormatCase& c = GetParam();
    CaptureConverter converter;
    // Before the first buffer there is no source format yet, and the ratio reads as 1. The
    // properties checked below are set up by the first `process` call.
    EXPECT_EQ(converter.ratio(), 1.0);
    // One second of tone on the first channel, the others silent.
    std::vector<double> amplitudes(c.format.channelsPerFrame, 0.0);
    amplitudes[0] = 0.5;
    const std::vector<std::int16_t> out = convertTone(converter, c.format, 1.0, amplitudes, true);
    EXPECT_DOUBLE_EQ(converter.ratio(), c.ratio);
    EXPECT_EQ(converter.outputCapacity(), c.capacity);
    EXPECT_EQ(converter.usesChannelMap(), c.channelMap);
    // 1 s in gives 16000 frames out, the resampler's delay included.
    EXPECT_NEAR(double(out.size()), 16000.0, 1.0);
    // Two channels are averaged: a tone on one side comes out at half its level.
    const double expected = (c.format.channelsPerFrame == 2 ? 0.25 : 0.5) / std::sqrt(2.0);
    // A tenth of a second is left out at each end, where the resampler's start and finish would
    // distort the level. The expected value is 0.25 / √2, about 0.177, for two channels and 0.5 /
    // √2, about 0.354, for the others.
    EXPECT_NEAR(rms(out, 1600, 14400), expected, 0.005);
}

// The capacities follow one pattern: 16384 frames times the ratio, but never less than 16384, plus
// 1024. Rates of 16 kHz and above thus give 17408, while 8 kHz doubles the frames and gives 33792.
// Only the format with more than two channels uses the map.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConverterFormatTest,
    ::testing::Values(FormatCase{"mono48k", {48000, 1}, 16000.0 / 48000, 17408, false},
                      FormatCase{"stereo44k1", {44100, 2}, 16000.0 / 44100, 17408, false},
                      FormatCase{"fourChannels48k", {48000, 4}, 16000.0 / 48000, 17408, true},
                      FormatCase{"mono16k", {16000, 1}, 1.0, 17408, false},
                      FormatCase{"mono8k", {8000, 1}, 2.0, 2 * 16384 + 1024, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureConverter, WithoutTheFlushTheTailOfTheRecordingIsMissing) {
    CaptureConverter converter;
    const AudioStreamFormat format{48000, 2};
    const std::vector<std::int16_t> unflushed = convertTone(converter, format, 1.0, {0.5, 0.5}, false);
    CaptureConverter::Output tail;
    ASSERT_TRUE(converter.flush(tail));
    // The resampler's delay: tens of milliseconds' worth of frames.
    ASSERT_GT(tail.frames, 20u) << "the resampler held nothing back";
    // The two parts add up to the full second, so the tail is exactly what the unflushed output
    // lacks, neither repeated nor padded.
    EXPECT_NEAR(double(unflushed.size() + tail.frames), 16000.0, 1.0);
    // The tail is the end of the tone, not silence.
    std::vector<std::int16_t> tailSamples(tail.samples, tail.samples + tail.frames);
    // Only the first half is measured, because the tail may fade out towards its end. The unbroken
    // tone would give about 0.354.
    EXPECT_GT(rms(tailSamples, 0, tail.frames / 2), 0.1);
    // After the flush the converter starts afresh.
    CaptureConverter::Output empty;
    // Flushing with nothing held back is a success with no frames, not an error.
    ASSERT_TRUE(converter.flush(empty));
    EXPECT_EQ(empty.frames, 0u);
}

TEST(CaptureConverter, ExtraChannelsDoNotReachTheOutput) {
    const AudioStreamFormat four{48000, 4};
    // Two converters, so that nothing held back from the first tone can leak into the second.
    CaptureConverter first, all;
    const std::vector<std::int16_t> firstOnly = convertTone(first, four, 0.5, {0.5, 0, 0, 0}, true);
    // The other amplitudes do not cancel out. Averaging all four would give 0.3 in place of 0.125,
    // so a mixdown could not slip through the exact comparison below.
    const std::vector<std::int16_t> withOthers = convertTone(all, four, 0.5, {0.5, 0.9, -0.9, 0.7}, true);
    EXPECT_EQ(firstOnly, withOthers);
}

TEST(CaptureConverter, RoundsAndLimitsTo16Bits) {
    // At 16 kHz the samples pass the resampler by, so the quantisation shows as it is.
    const float inputs[] = {0.5f, -0.5f, 1.5f, -1.5f, 1.0f, -1.0f, 0.6f / 32768, -0.6f / 32768, 0.4f / 32768,
                            std::nanf("")};
    // Scaled by 32768 and rounded: 0.5 gives 16384, 0.6 of a step gives 1 and 0.4 gives 0.
    // Positive full scale would be 32768, which does not fit and becomes 32767, while -1.0 fits
    // exactly as -32768. NaN has no integer value and must come out as 0.
    const std::int16_t expected[] = {16384, -16384, 32767, -32768, 32767, -32768, 1, -1, 0, 0};
    const std::uint32_t n = std::size(inputs);
    FloatPCMBuffer buffer({16000, 1}, n);
    buffer.setFrameLength(n);
    std::copy(std::begin(inputs), std::end(inputs), buffer.mutableChannels()[0]);
    CaptureConverter converter;
    CaptureConverter::Output out;
    ASSERT_TRUE(converter.process(buffer, out));
    // Fatal, because the next line reads `n` samples from the output.
    ASSERT_EQ(out.frames, n);
    EXPECT_EQ(std::vector<std::int16_t>(out.samples, out.samples + n), std::vector<std::int16_t>(expected, expected + n));
}

TEST(CaptureConverter, RebuildsWhenTheFormatChanges) {
    CaptureConverter converter;
    convertTone(converter, {48000, 2}, 0.1, {0.5, 0.5}, false);
    EXPECT_DOUBLE_EQ(converter.ratio(), 16000.0 / 48000);
    // Rate and channel count change together, with no flush in between, as when a recording moves
    // to another device. The converter must notice this from the buffer itself.
    convertTone(converter, {44100, 1}, 0.1, {0.5}, false);
    EXPECT_DOUBLE_EQ(converter.ratio(), 16000.0 / 44100);
    // Must hold before the optional is dereferenced on the next line.
    ASSERT_TRUE(converter.sourceFormat());
    EXPECT_EQ(converter.sourceFormat()->channelsPerFrame, 1u);
}

TEST(CaptureConverter, MeasuresTheLevel) {
    std::vector<float> scratch(64);
    const std::vector<std::int16_t> silence(64, 0);
    // Silence gives the floor of -120 dB; the plain logarithm of 0 would be minus infinity.
    EXPECT_EQ(CaptureConverter::levelDb(silence.data(), silence.size(), scratch), -120.0f);
    std::vector<std::int16_t> square(64);
    // Alternating between the two limits gives an RMS of almost exactly 1. As 32767 falls one step
    // short of full scale, the level is about -0.0001 dB, well inside the tolerance.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i % 2) ? 32767 : -32768;
    EXPECT_NEAR(CaptureConverter::levelDb(square.data(), square.size(), scratch), 0.0f, 0.001f);
    // Nothing to measure, or more frames than the scratch space holds.
    EXPECT_EQ(CaptureConverter::levelDb(square.data(), 0, scratch), -120.0f);
    // `square` itself has only 64 samples, so the count has to be compared with the scratch space
    // before any sample is read.
    EXPECT_EQ(CaptureConverter::levelDb(square.data(), 65, scratch), -120.0f);
}

}  // namespace
