#pragma once

#include "audio/hal_input_capture.h"
#include "core/murmela_error.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

class SerialQueue;
class WavFileReader;

// Turns one dictation into one 16 kHz mono WAV file, named "recording_" + an
// upper-case UUID + ".wav", in the program's private temporary folder
// (SystemPaths::temporaryDirectory()).
//
// The recorder (audio_recorder.cpp) checks the microphone authorisation,
// starts and stops the input capture (which writes the samples), checks that
// audio arrived, conditions and pads the file and hands the final file's path
// back; the caller owns that file from then on, the recorder never deletes
// it. Its operations run one at a time on its own serial queue
// "com.talvo.app.audio-recorder"; the asynchronous ones queue their work at
// once and return a task that finishes with its result, or rethrows the
// RecorderError it failed with, on the awaiting thread.
//
// The housekeeping, the clean-up of recording files that a crash, a cancelled
// dictation or an interrupted pipeline left behind, is static, bound to no
// recorder, and runs once per launch on the main thread before any other
// launch work.
class AudioRecorder {
public:
    class RecorderError : public MurmelaError {
    public:
        enum class Kind {
            recorderCreationFailed,
            alreadyRecording,
            notRecording,
            noAudioFile,
            noAudioData,
            noInputDevice,
            permissionDenied,
        };

        static RecorderError recorderCreationFailed(const QString& detail) {
            return RecorderError(Kind::recorderCreationFailed, detail);
        }
        static RecorderError alreadyRecording() { return RecorderError(Kind::alreadyRecording); }
        static RecorderError notRecording() { return RecorderError(Kind::notRecording); }
        static RecorderError noAudioFile() { return RecorderError(Kind::noAudioFile); }
        static RecorderError noAudioData() { return RecorderError(Kind::noAudioData); }
        static RecorderError noInputDevice() { return RecorderError(Kind::noInputDevice); }
        static RecorderError permissionDenied() { return RecorderError(Kind::permissionDenied); }

        Kind kind() const { return kind_; }
        const QString& detail() const { return detail_; }
        // "recorder.error.<...>", "audio.error.no_input_device".
        QString descriptionKey() const;
        // The description in the current language.
        QString errorDescription() const override;
        void raise() const override { throw *this; }
        RecorderError* clone() const override { return new RecorderError(*this); }

    private:
        explicit RecorderError(Kind kind, QString detail = {});
        Kind kind_;
        QString detail_;
    };

    // The microphone authorisation as a status number: 3 authorised, 2 refused.
    static constexpr long kMicrophoneAuthorized = 3;
    static constexpr long kMicrophoneDenied = 2;
    // Recording files smaller than this hold no audio.
    static constexpr qint64 kMinimumRecordingBytes = 100;

    using AuthorizationFunction = std::function<bool()>;

    // The program's one recorder: the system's audio hardware, the sound
    // server as the microphone authorisation, SystemPaths::temporaryDirectory().
    AudioRecorder();
    // A recorder over the given hardware and authorisation (none: the sound
    // server's); recordings go to `temporaryDirectory` (empty: the private one).
    explicit AudioRecorder(AudioHardware& hardware, AuthorizationFunction microphoneAuthorized = {},
                           QString temporaryDirectory = {});
    ~AudioRecorder();  // stops a recording that is still open and deletes its file
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Finishes normally when the microphone may be used, else fails with permissionDenied.
    QCoro::Task<> requestMicrophonePermission();
    // Starts a recording on the pinned device (none or empty: the default
    // input) into a new "recording_<UUID>.wav"; the start information says
    // which device records and whether it fell back.
    QCoro::Task<HALInputCapture::StartInfo> startRecording(std::optional<QString> preferredDeviceUID);
    // Stops the recording; the result is the final (conditioned and padded) file.
    QCoro::Task<QString> stopRecording();

    // The program is ending: the recording under way (none: the file its
    // last stop gave back, while it is still there) is closed, its header
    // complete, and handed to the caller, who owns it from then on; none
    // when there is no such file. Waits for a stop under way to finish.
    // Blocks the caller: for the end of the program only.
    std::optional<QString> endForTermination();

    bool isRecording() const { return isRecording_.load(); }
    std::optional<QString> currentRecordingURL() const;
    const QString& tempDirectory() const { return tempDirectory_; }
    // The capture's level for the level meter (any thread).
    float currentLevelDb() const { return capture_->currentLevelDb(); }

    // The steps behind the tasks, on the recorder's queue.
    HALInputCapture::StartInfo beginCapture(const QString& url, const std::optional<QString>& preferredDeviceUID);
    QString performStop();

    // Files older than this many seconds are stale.
    static constexpr int kStaleRecordingAge = 1800;

    // When a file came to be; none when it cannot be told.
    using CreationDateFunction = std::function<std::optional<QDateTime>(const QString& path)>;

    // Deletes this user's "recording_*.wav" files, and the "preproc_" and
    // "padded_" files made from them, older than kStaleRecordingAge from the
    // private temporary folder. Never fails: problems are logged.
    static void cleanupOldRecordings();
    // The same over a given folder, with the creation dates read by
    // `creationDate` (none: recordingCreationDate()).
    static void cleanupOldRecordings(const QString& folder, const CreationDateFunction& creationDate = {});
    // Whether `name` is one the recorder gives its files: "recording_" + ... +
    // ".wav", optionally behind "preproc_", "padded_" or "padded_preproc_".
    static bool isRecordingFileName(const QString& name);

    // Tells `handler` when a recording ends before its stop (a full disk, the
    // sound server gone: see HALInputCapture); it runs on the capture's
    // threads and must not block. None: nobody is told.
    void setInterruptionHandler(HALInputCapture::InterruptionHandler handler) {
        capture_->setInterruptionHandler(std::move(handler));
    }

    // The file's birth time where the file system keeps one, else its last
    // modification time; none when the file cannot be examined. Links are not
    // followed. `requestMask` is the set of statx fields asked for (by default
    // birth and modification time); a field the kernel fills in without being
    // asked is not used.
    static std::optional<QDateTime> recordingCreationDate(const QString& path);
    static std::optional<QDateTime> recordingCreationDate(const QString& path, unsigned int requestMask);

    // Conditioning after a stop (audio_recorder_conditioning.cpp). Each step
    // writes a new file beside its input ("preproc_" + name, then "padded_" +
    // name), deletes the input once the new file is complete and returns the
    // new path; when anything fails it logs, removes whatever it had begun to
    // write and returns the path it was given, so a failure never loses the
    // recording. New files are mono 16-bit PCM at the input's rate, 0600.
    // They use no recorder state (the recorder runs them on its queue inside
    // the stop), so they are static and can be used without a capture.

    // Removes the DC offset and rumble below 80 Hz and raises quiet speech
    // towards -20 dBFS RMS (by at most +24 dB, soft-clipped above 0.9).
    static QString preprocessAudio(const QString& url);
    // Writes `samples` (channel 0 of `sourceFile`, processed) to "preproc_" +
    // the source's name at the source's rate; deletes the source on success.
    static QString writeProcessedAudio(const std::vector<float>& samples, const QString& url,
                                       const WavFileReader& sourceFile);
    // Surrounds the audio with 0.5 s of silence in front and 0.2 s behind,
    // lengthening the trail so the result lasts at least 2.0 s.
    static QString padAudio(const QString& url);
    // Whether the file holds nothing louder than -42 dBFS after its first
    // half second (the padding's lead). False when it cannot be read.
    static bool isSilent(const QString& url);

    // Second-order high-pass filter (direct form I, single precision), in place.
    static void applyHighPassFilter(float* samples, std::size_t count, float sampleRate, float cutoff);
    // Soft limiter: samples beyond +-0.9 bend smoothly towards +-1.0, in place.
    static void applySoftClip(float* samples, std::size_t count);

private:
    void setCurrentRecording(std::optional<QString> url);

    std::unique_ptr<HALInputCapture> capture_;
    std::atomic<bool> isRecording_{false};
    mutable std::mutex stateLock_;  // currentRecordingURL_ for readers off the queue
    std::optional<QString> currentRecordingURL_;
    // The file the last stop gave back (queue only).
    std::optional<QString> lastStopped_;
    QString tempDirectory_;
    AuthorizationFunction microphoneAuthorized_;
    SystemLogger logger_{QStringLiteral("AudioRecorder")};
    // Last: destroyed first, running what is queued while the rest is alive.
    std::unique_ptr<SerialQueue> queue_;
};
