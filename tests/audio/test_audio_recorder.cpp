// The recorder over a real PulseAudio server with a virtual microphone: one
// dictation becomes one conditioned, padded 16 kHz mono file in the private
// recordings folder, and every way a start or stop can fail leaves the
// recorder idle and no stray file behind.

#include "base/debug_logger.h"
#include "audio/audio_recorder.h"
#include "capture_test_helpers.h"
#include "core/l10n.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

namespace {

using namespace capture_test;

using RecorderError = AudioRecorder::RecorderError;

// What a task of the recorder ended with: its value (none for a task without
// one, or when it failed) and the kind of RecorderError it failed with.
template <typename T>
struct Ending {
    // std::optional<void> is not a valid type, so a task without a value records its success as a
    // bool.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    // Set only by a RecorderError. After any other exception both fields stay empty, and the test
    // has already been marked as failed.
    std::optional<RecorderError::Kind> failure;
};

// QCoro::waitFor does not return from a task that throws, so the failure is
// caught inside a coroutine; anything but a RecorderError fails the test.
template <typename T>
QCoro::Task<Ending<T>> settle(QCoro::Task<T> task) {
    // Both outcomes are folded into this one object, so the coroutine finishes normally and the
    // waiting caller gets an answer even when the recorder's task throws.
    Ending<T> ending;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            ending.value = true;
        } else {
            T value = co_await task;
            ending.value = std::move(value);
        }
    } catch (const RecorderError& error) {
        ending.failure = error.kind();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected failure: " << error.what();
    }
    co_return ending;
}

// The error a failed task carries.
template <typename T>
std::optional<RecorderError::Kind> failureOf(QCoro::Task<T> task) {
    // waitFor() spins an event loop until the task ends, so Qt events keep arriving meanwhile. A
    // task that succeeds yields none here, which makes a comparison with an expected kind fail.
    return QCoro::waitFor(settle(std::move(task))).failure;
}

// The value of a task that is expected to succeed. On failure it records the error's kind and
// returns a default-constructed T, so the test goes on to its next line rather than stopping; T
// therefore has to be default-constructible or void.
template <typename T>
T resultOf(QCoro::Task<T> task) {
    Ending<T> ending = QCoro::waitFor(settle(std::move(task)));
    EXPECT_FALSE(ending.failure) << "failed with recorder error " << int(*ending.failure);
    if constexpr (!std::is_void_v<T>) return ending.value ? std::move(*ending.value) : T{};
}

// Gives each test its own sound server and a freshly made tone. Where the server cannot be started
// the tests are skipped rather than failed, since that says nothing about the recorder.
class AudioRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        pulse_ = std::make_unique<PulseServerFixture>();
        if (!pulse_->ok()) GTEST_SKIP() << pulse_->error().toStdString();
        // The recorder asks for the permission at once; a program that has
        // been running for a moment has seen the microphone by then.
        ASSERT_TRUE(pulse_->waitUntilMicrophoneSeen());
        // The default tone lasts 3 s, with 0.5 s of silence at either end, so the file plays for
        // about 4 s. An empty path means that sox failed.
        tone_ = makeTone(TestEnvironment::tempRoot());
        ASSERT_FALSE(tone_.isEmpty());
    }
    // Hidden files are listed as well, so a leftover whose name starts with a dot also counts as
    // stray.
    QStringList folderEntries(const AudioRecorder& recorder) const {
        return QDir(recorder.tempDirectory()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    std::unique_ptr<PulseServerFixture> pulse_;
    QString tone_;
};

// Follows one dictation from permission to the finished file: the device it bound to, the names
// and access bits of its files, the sound itself and the log lines written along the way.
TEST_F(AudioRecorderTest, ADictationBecomesOnePaddedFileAtTheTonesPitch) {
    // The flow log is read at the end of this test, so logging is switched on before the recorder
    // does anything.
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    SystemLogCapture log;
    AudioRecorder recorder;
    EXPECT_EQ(recorder.tempDirectory(), SystemPaths::temporaryDirectory());
    EXPECT_FALSE(recorder.isRecording());
    resultOf(recorder.requestMicrophonePermission());

    // No device is requested here, which the flow log further down reports as system-default; the
    // virtual microphone must be bound without counting as a fallback.
    const HALInputCapture::StartInfo info = resultOf(recorder.startRecording(std::nullopt));
    EXPECT_EQ(info.boundDeviceUID, QStringLiteral("virtmic"));
    EXPECT_FALSE(info.didFallback);
    ASSERT_TRUE(recorder.isRecording());
    // Taken while recording, because the recorder forgets this path on stopping and the final
    // file's name is checked against it.
    const QString recording = recorder.currentRecordingURL().value_or(QString());
    const QRegularExpression name(
        QStringLiteral("^recording_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.wav$"));
    EXPECT_TRUE(name.match(QFileInfo(recording).fileName()).hasMatch()) << recording.toStdString();
    EXPECT_EQ(QFileInfo(recording).absolutePath(), recorder.tempDirectory());
    EXPECT_TRUE(log.contains(QStringLiteral("Creating engine capture for: ") + recording));
    EXPECT_TRUE(log.contains(QStringLiteral("Recording started successfully (fallback: false)")));

    QProcess* player = pulse_->playIntoMicrophone(tone_);
    // The tone peaks at -6 dBFS, about -9 dBFS as a mean level, so -20 is well below it yet far
    // above silence.
    ASSERT_TRUE(waitUntil([&] { return recorder.currentLevelDb() > -20.0f; }, 15000));
    ASSERT_TRUE(player->waitForFinished(20000));
    // The microphone's path lags behind the player: wait for the tone's end.
    ASSERT_TRUE(waitUntil([&] { return recorder.currentLevelDb() < -60.0f; }, 15000));
    // Stopping before the level has dropped would cut the tone short and spoil the 3 s measurement
    // below.
    const QString final = resultOf(recorder.stopRecording());
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.currentRecordingURL(), std::nullopt);

    // The conditioned and padded file, and nothing else, is left.
    EXPECT_EQ(QFileInfo(final).fileName(), QStringLiteral("padded_preproc_") + QFileInfo(recording).fileName());
    EXPECT_EQ(folderEntries(recorder), QStringList{QFileInfo(final).fileName()});
    // The file is readable and writable by its owner alone, and the folder can be entered by its
    // owner alone.
    EXPECT_EQ(permissionBits(final), 0600);
    EXPECT_EQ(permissionBits(recorder.tempDirectory()), 0700);

    const std::optional<Recording> audio = readRecording(final);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->format.sampleRate, 16000u);
    EXPECT_EQ(audio->format.channelCount, 1);
    EXPECT_EQ(audio->format.bitsPerSample, 16);
    EXPECT_EQ(audio->format.encoding, WavFormat::Encoding::integerPCM);
    // At 16 kHz a 440 Hz period is 36.36 samples long. A single whole period of 36 or 37 samples
    // would read as 444.4 or 432.4 Hz, both outside the tolerance, so the result depends on
    // averaging over many periods.
    EXPECT_NEAR(dominantFrequency(audio->samples, 16000), 440.0, 3.0);
    // Loudness is counted in 10 ms blocks, so the tolerance allows 15 blocks more or fewer than
    // the tone's 300.
    EXPECT_NEAR(loudSeconds(audio->samples, 16000), 3.0, 0.15);
    // 0.5 s of digital silence in front, at least 0.2 s behind.
    ASSERT_GT(audio->samples.size(), 8000u + 3200u);
    EXPECT_TRUE(std::all_of(audio->samples.begin(), audio->samples.begin() + 8000, [](float v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(audio->samples.end() - 3200, audio->samples.end(), [](float v) { return v == 0; }));

    // The dictation's story in the flow log.
    DebugLogger::shared().flush();
    // The log is read back from disk, hence the flush just before. With no log directory the bare
    // file name would be looked for under the root.
    const QString flow = QString::fromUtf8(readFileBytes(DebugLogger::shared().logDirectoryURL().value_or(QString()) +
                                                         QLatin1Char('/') +
                                                         DebugLogger::fileName(DebugLogger::LogType::flow)));
    // Times and frame counts differ from run to run, so they are matched as digits while the
    // device, the request and the fallback flag are matched literally.
    EXPECT_TRUE(flow.contains(QRegularExpression(QStringLiteral(
        "\\[CAPTURE\\] start device=Virtual_Microphone uid=virtmic requested=system-default fallback=false "
        "arming=\\d+ms"))))
        << flow.toStdString();
    EXPECT_TRUE(flow.contains(QRegularExpression(
        QStringLiteral("\\[CAPTURE\\] stop device=Virtual_Microphone firstAudio=\\d+ms frames=\\d+ duration=\\d+\\.\\d\\ds"))));
    EXPECT_TRUE(flow.contains(QStringLiteral("[AUDIO] Recording stopped. File duration: ")));
    EXPECT_TRUE(flow.contains(QStringLiteral("sampleRate: 16000.0Hz, frames: ")));
    EXPECT_TRUE(flow.contains(QStringLiteral("[AUDIO] After padding: ")));

}

// The virtual microphone delivers nothing while nobody plays into it, so a
// recording stopped at once holds the WAV header alone.
TEST_F(AudioRecorderTest, AHeaderOnlyRecordingIsDiscardedAndTheNextStartWorks) {
    SystemLogCapture log;
    AudioRecorder recorder;
    resultOf(recorder.startRecording(std::nullopt));
    const QString first = recorder.currentRecordingURL().value_or(QString());
    // Nothing was played between start and stop, so the stop itself must fail, and the checks
    // below show that it still cleans up.
    EXPECT_EQ(failureOf(recorder.stopRecording()), RecorderError::Kind::noAudioData);
    EXPECT_FALSE(recorder.isRecording());
    // 44 bytes is the size of a plain PCM WAV header: 12 for the RIFF part, 24 for the format
    // chunk and 8 for the data chunk's head.
    EXPECT_TRUE(log.contains(QStringLiteral("No audio data was recorded (file size: 44)")));
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_TRUE(folderEntries(recorder).isEmpty());

    // A new start draws a new name.
    resultOf(recorder.startRecording(std::nullopt));
    // The same recorder is used again, which proves that the failed stop left it idle and not
    // stuck in the recording state.
    const QString second = recorder.currentRecordingURL().value_or(QString());
    EXPECT_FALSE(second.isEmpty());
    EXPECT_NE(second, first);
    // Ends the second recording too, so the recorder is not destroyed while it is still capturing.
    EXPECT_EQ(failureOf(recorder.stopRecording()), RecorderError::Kind::noAudioData);
}

// A pinned microphone that is absent must not cost the user the dictation: the start succeeds on
// another device, and the result carries both the requested and the bound identifier.
TEST_F(AudioRecorderTest, AMissingPinnedDeviceFallsBackAndSaysSo) {
    SystemLogCapture log;
    AudioRecorder recorder;
    const HALInputCapture::StartInfo info = resultOf(recorder.startRecording(QStringLiteral("no-such-mic")));
    EXPECT_TRUE(info.didFallback);
    EXPECT_EQ(info.requestedDeviceUID, QStringLiteral("no-such-mic"));
    EXPECT_EQ(info.boundDeviceUID, QStringLiteral("virtmic"));
    EXPECT_TRUE(log.contains(QStringLiteral("Recording started successfully (fallback: true)")));
    QProcess* player = pulse_->playIntoMicrophone(tone_);
    // Some sound must have arrived before the stop, or it would end with noAudioData as in the
    // header-only case.
    ASSERT_TRUE(waitUntil([&] { return recorder.currentLevelDb() > -20.0f; }, 15000));
    const QString final = resultOf(recorder.stopRecording());
    EXPECT_TRUE(QFile::exists(final));
    // The stop came in the middle of the tone, so the player is ended here instead of being waited
    // for.
    player->kill();
    player->waitForFinished(5000);
}

// Tries a stop while idle, a second start while recording and a second stop after a good one. Each
// must be refused with its own kind and leave the recorder's state as it was.
TEST_F(AudioRecorderTest, StartAndStopOutOfTurnAreRefused) {
    AudioRecorder recorder;
    EXPECT_EQ(failureOf(recorder.stopRecording()), RecorderError::Kind::notRecording);

    resultOf(recorder.startRecording(std::nullopt));
    const QString first = recorder.currentRecordingURL().value_or(QString());
    EXPECT_EQ(failureOf(recorder.startRecording(std::nullopt)), RecorderError::Kind::alreadyRecording);
    // An unchanged path and a single file in the folder together show that the refusal came before
    // anything was created or replaced.
    EXPECT_EQ(recorder.currentRecordingURL(), first) << "the running recording was disturbed";
    EXPECT_EQ(folderEntries(recorder).size(), 1) << "the refused start made a file";

    QProcess* player = pulse_->playIntoMicrophone(tone_);
    ASSERT_TRUE(waitUntil([&] { return recorder.currentLevelDb() > -20.0f; }, 15000));
    const QString final = resultOf(recorder.stopRecording());
    player->kill();
    player->waitForFinished(5000);
    // The first recording stopped normally and holds the tone.
    const std::optional<Recording> audio = readRecording(final);
    ASSERT_TRUE(audio);
    // The recording was stopped at no fixed point in the tone, so its length is unknown and any
    // loud block at all is enough.
    EXPECT_GT(loudSeconds(audio->samples, 16000), 0.0);
    EXPECT_EQ(failureOf(recorder.stopRecording()), RecorderError::Kind::notRecording);
}

TEST_F(AudioRecorderTest, WithoutAnySourceTheStartFailsWithNoInputDeviceAndNoFile) {
    // Done before the recorder is created, so the source is already being removed from the server
    // when the capture looks for a device.
    unloadSource(*pulse_, QStringLiteral("virtmic"));
    SystemLogCapture log;
    // Without a real source the microphone permission is withheld too; the
    // capture's own answer is what this case is about.
    AudioRecorder recorder(AudioHardware::shared(), [] { return true; });
    // The injected check answers yes, so the failure cannot be permissionDenied and has to come
    // from the search for a device.
    EXPECT_EQ(failureOf(recorder.startRecording(std::nullopt)), RecorderError::Kind::noInputDevice);
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_TRUE(folderEntries(recorder).isEmpty());
    // A missing device is reported by its own kind and must not also be logged as a failed engine
    // start.
    EXPECT_FALSE(log.contains(QStringLiteral("Failed to start engine capture: ")));
}

TEST_F(AudioRecorderTest, WithoutMicrophoneAccessNothingIsRecorded) {
    SystemLogCapture log;
    // The virtual microphone is still present in this test, so the refusal can come only from the
    // injected check.
    AudioRecorder recorder(AudioHardware::shared(), [] { return false; });
    EXPECT_EQ(failureOf(recorder.requestMicrophonePermission()), RecorderError::Kind::permissionDenied);
    // Starting repeats the check by itself: a caller that ignores the failed permission request
    // still gets no recording and no file.
    EXPECT_EQ(failureOf(recorder.startRecording(std::nullopt)), RecorderError::Kind::permissionDenied);
    EXPECT_TRUE(log.contains(QStringLiteral("Microphone permission not granted: 2")));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_TRUE(folderEntries(recorder).isEmpty());
}

// Needs no sound server, hence a plain TEST outside the fixture. It ties each kind of error to its
// text key and makes sure that the key has a translation in both languages.
TEST(RecorderError, DescribesItselfByKey) {
    L10n::setLanguage(QStringLiteral("en"));
    struct Case {
        RecorderError error;
        const char* key;
    };
    // The missing-device key begins with audio.error, unlike the others. The "%@" is part of the
    // first key and marks where the detail goes.
    const Case cases[] = {
        {RecorderError::recorderCreationFailed(QStringLiteral("boom")), "recorder.error.creation_failed %@"},
        {RecorderError::alreadyRecording(), "recorder.error.already_recording"},
        {RecorderError::notRecording(), "recorder.error.not_recording"},
        {RecorderError::noAudioFile(), "recorder.error.no_audio_file"},
        {RecorderError::noAudioData(), "recorder.error.no_audio_data"},
        {RecorderError::noInputDevice(), "audio.error.no_input_device"},
        {RecorderError::permissionDenied(), "recorder.error.permission_denied"},
    };
    for (const Case& c : cases) {
        // Compared before the language loop, so this checks the key itself, whereas the loop
        // checks that the translation tables contain it.
        EXPECT_EQ(c.error.descriptionKey(), QString::fromUtf8(c.key));
        for (const char* language : {"en", "fr"}) {
            L10n::setLanguage(QString::fromUtf8(language));
            EXPECT_TRUE(L10n::hasKey(c.error.descriptionKey())) << c.key << " in " << language;
        }
        // Back to English for the next case and for the sentence compared after the loop, which is
        // an English one.
        L10n::setLanguage(QStringLiteral("en"));
    }
    // Shows the placeholder being filled: the detail "boom" takes the place of "%@" in the
    // translated text.
    EXPECT_EQ(RecorderError::recorderCreationFailed(QStringLiteral("boom")).errorDescription(),
              QStringLiteral("The recording could not be started: boom"));
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromUtf8(language));
        // The capture layer's own errors also carry text keys; here it is enough that each one
        // exists in both languages, so the keys are not compared with fixed strings.
        for (const HALInputCapture::CaptureError& error :
             {HALInputCapture::CaptureError::engineStartFailed(QStringLiteral("x")),
              HALInputCapture::CaptureError::noInputDevice(), HALInputCapture::CaptureError::converterUnavailable()})
            EXPECT_TRUE(L10n::hasKey(error.descriptionKey())) << error.descriptionKey().toStdString();
    }
}

}  // namespace
