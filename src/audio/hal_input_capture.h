#pragma once

#include "audio/hal_input_source.h"
#include "core/murmela_error.h"
#include "platform/system_log.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class RingWriter;
class SerialQueue;
struct soxr;  // libsoxr's resampler

// Turns device buffers (32-bit float, any rate, any channel count) into the
// recording format: 16 kHz, mono, signed 16-bit. One converter serves one
// source format; the capture makes a fresh one each time the source starts
// and rebuilds it when a buffer arrives in another format.
//
// Channels: one channel is taken as it is; two channels are averaged
// ((left + right) / 2, so a signal on both sides keeps its level and nothing
// can clip); three or more are reduced to the first channel. Rate: libsoxr
// (high quality, linear phase) unless the device already runs at 16 kHz, in
// which case the samples pass unchanged. Samples: x * 32768 rounded to the
// nearest integer and limited to -32768 ... 32767; NaN becomes 0. No dither,
// so the same input always gives the same output.
//
// The resampler holds a few milliseconds of audio back (its filter's delay);
// flush() hands that tail out at the end of a stream. Not thread-safe: the
// capture uses it on the audio thread while the source runs, and flushes it
// on the reconfiguration queue once the source has stopped.
class CaptureConverter {
public:
    static constexpr double kTargetSampleRate = 16000.0;
    // Headroom over the converted length of a buffer.
    static constexpr std::size_t kOutputHeadroom = 1024;

    // Converted frames: valid until the next call on the converter.
    struct Output {
        const std::int16_t* samples = nullptr;
        std::size_t frames = 0;
    };

    CaptureConverter();
    ~CaptureConverter();
    CaptureConverter(const CaptureConverter&) = delete;
    CaptureConverter& operator=(const CaptureConverter&) = delete;

    // Converts one buffer. False when it has to be dropped (a format that
    // cannot be converted, no memory for the output); an empty Output is a
    // success that produced nothing yet.
    bool process(const FloatPCMBuffer& buffer, Output& out);
    // Hands out what the resampler still holds; afterwards the converter
    // starts afresh. An empty Output when there is nothing (or no resampler).
    bool flush(Output& out);

    // Level of converted samples in dBFS: 20 log10 of the RMS of
    // samples / 32768, or -120 when the RMS is 1e-6 or less (or nothing to
    // measure). Uses the converter's scratch space, sized with the converter.
    float levelDb(const Output& out);
    static float levelDb(const std::int16_t* samples, std::size_t frames, std::vector<float>& scratch);

    // What the converter is built for (none before the first buffer).
    const std::optional<AudioStreamFormat>& sourceFormat() const { return sourceFormat_; }
    // Target rate divided by source rate; 1.0 before the first buffer.
    double ratio() const { return ratio_; }
    // Frames the reusable output buffer holds: max(1, ratio) * 16384, truncated, + 1024.
    std::size_t outputCapacity() const { return reusableOut_.size(); }
    // Whether only the first channel is taken (three or more channels).
    bool usesChannelMap() const { return channelMap_; }
    // Output frames one buffer of `inputFrames` may need: inputFrames * ratio, truncated, + 1024.
    std::size_t outputSpaceNeeded(std::size_t inputFrames) const;

private:
    bool rebuild(const AudioStreamFormat& format);
    void release();
    bool resample(const float* input, std::size_t inputFrames, std::size_t space, std::int16_t* destination,
                  std::size_t& produced);

    soxr* resampler_ = nullptr;  // none at 16 kHz
    std::optional<AudioStreamFormat> sourceFormat_;
    double ratio_ = 1.0;
    bool channelMap_ = false;
    std::vector<std::int16_t> reusableOut_;
    std::vector<std::int16_t> oneOffOut_;  // a buffer larger than the reusable one needs
    std::vector<float> mono_;              // the mixed-down input
    std::vector<float> resampled_;         // the resampler's float output
    std::vector<float> rmsScratch_;
};

// Records the microphone into one WAV file per dictation (16 kHz mono 16-bit
// PCM, see WavFileWriter): binds the input source to the chosen device, or to
// the default input when the chosen one is missing, unusable or fails to
// start; converts every device buffer on the audio thread; measures its
// level; hands the samples to the ring writer, which writes the file on its
// own queue; and follows the device list: when the bound device vanishes
// mid-recording the capture moves onto the default input and keeps writing
// into the same file ("salvage").
//
// Threads:
// - start() and stop() run their work on the serial queue
//   "com.talvo.app.audio-reconfig", which also receives the device-list
//   notifications, so a start, a stop and a salvage never overlap. Every field
//   of the configuration is touched only there.
// - The audio thread converts and offers samples to the ring writer; it
//   takes `lock_` for the level fields and, separately, the ring writer's own
//   lock; the two are never held together.
// - Any thread may read currentLevelDb().
//
// A recording that cannot go on is ended by the capture itself and told at
// once to the interruption handler: the file refused the audio (a full
// disk), or the input went with no other to move onto (the sound server went
// away, the last microphone was removed). What was recorded until then stays
// in the file, which the next stop returns as usual. The handler runs on the
// capture's own threads (the writer queue, the reconfiguration queue), at
// most once per recording, and must not block.
//
// A stop never hangs on a stalled sound server: it waits for the
// reconfiguration queue at most kStopDeadline; when the queue does not get
// there in time (the server does not answer), it closes the file itself with
// the audio recorded so far and returns it. The queued stop still runs when
// the server answers again (or gives up) and releases the stream.
class HALInputCapture {
public:
    using StartInfo = HALInputCaptureStartInfo;
    using Clock = std::chrono::steady_clock;

    static constexpr double kRingSeconds = 4.0;
    static constexpr float kLevelFloorDb = -120.0f;
    static constexpr std::chrono::milliseconds kStopDeadline{3000};

    class CaptureError : public MurmelaError {
    public:
        enum class Kind { engineStartFailed, noInputDevice, converterUnavailable };

        static CaptureError engineStartFailed(const QString& detail) { return CaptureError(Kind::engineStartFailed, detail); }
        static CaptureError noInputDevice() { return CaptureError(Kind::noInputDevice, {}); }
        static CaptureError converterUnavailable() { return CaptureError(Kind::converterUnavailable, {}); }

        Kind kind() const { return kind_; }
        const QString& detail() const { return detail_; }
        // "capture.error.start_failed %@", "audio.error.no_input_device", "capture.error.converter_unavailable".
        QString descriptionKey() const;
        // The description in the current language.
        QString errorDescription() const override;
        void raise() const override { throw *this; }
        CaptureError* clone() const override { return new CaptureError(*this); }

    private:
        CaptureError(Kind kind, QString detail);
        Kind kind_;
        QString detail_;
    };

    // The recording file could not be created; carries the system's text.
    class FileError : public MurmelaError {
    public:
        explicit FileError(QString description);
        QString errorDescription() const override { return description_; }
        void raise() const override { throw *this; }
        FileError* clone() const override { return new FileError(*this); }

    private:
        QString description_;
    };

    // Why a recording ended before its stop.
    enum class Interruption {
        diskFull,         // the file system has no room left (ENOSPC, EDQUOT)
        fileWriteFailed,  // the file refused the audio for another reason
        soundServerLost,  // the sound server went away
        inputLost,        // the input went and no other microphone is left
    };
    using InterruptionHandler = std::function<void(Interruption)>;

    // Nothing touches the audio system until the first start.
    explicit HALInputCapture(AudioHardware& hardware = AudioHardware::shared());
    // Stops a recording that is still open.
    ~HALInputCapture();
    HALInputCapture(const HALInputCapture&) = delete;
    HALInputCapture& operator=(const HALInputCapture&) = delete;

    // Starts recording into `url` (created 0600; the caller picks the name)
    // on the device with `preferredDeviceUID` (none or empty: the default
    // input). Throws CaptureError or FileError; a failed start leaves no file
    // behind. The caller must have stopped any earlier recording.
    StartInfo start(const QString& url, const std::optional<QString>& preferredDeviceUID);
    // Stops the recording and returns its finished, closed file; none when no
    // recording was open.
    std::optional<QString> stop();

    // The level of the last converted buffer while capturing, else -120.
    float currentLevelDb() const;

    // Replaces the handler told of interruptions (none: nobody); any thread.
    void setInterruptionHandler(InterruptionHandler handler);

    // The serial queue "com.talvo.app.audio-reconfig" (tests wait on it).
    SerialQueue& reconfigQueue() { return *reconfigQueue_; }

private:
    StartInfo startLocked(const QString& url, const std::optional<QString>& preferredDeviceUID);
    std::optional<QString> stopLocked();
    std::optional<QString> finishStalledStop();
    void beginSource(std::uint32_t deviceID, const std::shared_ptr<RingWriter>& ringWriter);
    void process(const FloatPCMBuffer& buffer, CaptureConverter& state, RingWriter& ringWriter);
    void flushConverter();
    void teardownAfterFailedStart(const std::shared_ptr<RingWriter>& ringWriter);
    void installDeviceListListener();
    void removeDeviceListListener();
    void handleDeviceListChange();
    void haltCapture(const QString& reason, Interruption why);
    void interrupt(Interruption why);
    static double millisecondsBetween(std::int64_t fromTicks, std::int64_t toTicks);
    static std::int64_t hostTicks();

    AudioHardware& hardware_;
    SystemLogger logger_{QStringLiteral("HALInputCapture")};

    // Level and state, shared with the audio thread.
    mutable std::mutex lock_;
    float rmsDb_ = kLevelFloorDb;
    bool isCapturing_ = false;
    std::int64_t firstBufferTicks_ = 0;

    // Reconfiguration queue only.
    HALInputSource source_;
    std::shared_ptr<RingWriter> ringWriter_;
    std::shared_ptr<CaptureConverter> converter_;  // the running source's
    std::optional<QString> outputURL_;
    std::optional<std::uint32_t> boundDeviceID_;
    std::optional<AudioHardware::ListenerID> deviceListener_;
    std::int64_t startTicks_ = 0;
    std::optional<QString> boundDeviceName_;

    // The open recording as a stop that cannot wait for the queue sees it:
    // set by a successful start, taken by the stop that finishes it.
    std::mutex handOffLock_;
    std::shared_ptr<RingWriter> handOffWriter_;
    std::optional<QString> handOffURL_;

    // The interruption handler and whether this recording has told one.
    std::mutex interruptionLock_;
    InterruptionHandler interruptionHandler_;
    bool interruptionTold_ = false;

    // Last: destroyed first, so work still queued runs with everything above alive.
    std::unique_ptr<SerialQueue> reconfigQueue_;
};
