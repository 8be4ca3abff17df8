/*
 * Records a microphone into a 16 kHz mono WAV file. Buffers from the input source are reduced to
 * one channel, resampled and turned into 16-bit samples on the callback, then offered to a ring
 * writer that owns the file. Start, stop and device-list changes run on one serial queue, which
 * orders their use of the recording's fields; what the callback shares with them sits behind
 * lock_. If the bound device vanishes, the same writer goes on with another input. A stop that
 * outlasts its deadline takes the writer and path from a separate hand-off slot and closes the
 * file on the caller's thread.
 */
#include "audio/hal_input_capture.h"

#include "base/debug_logger.h"
#include "audio/ring_writer.h"
#include "audio/wav_file.h"
#include "core/l10n.h"
#include "core/serial_queue.h"

#include <QFile>

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <unistd.h>

namespace {

constexpr std::uint32_t kSliceFrames = HALInputSource::kMaximumFramesPerSlice;

// The device a recording falls back to: the system's default input when it
// is a usable microphone, else the first usable one listed. A server may keep
// a sink's monitor as its default after the microphone that was the default
// went and came back; the microphone is still there to record from.
std::optional<std::uint32_t> fallbackInputDevice(AudioHardware& hardware) {
    const std::optional<std::uint32_t> preferred = defaultInputDeviceID(hardware);
    if (preferred && isUsableInputDevice(*preferred, hardware)) return preferred;
    for (std::uint32_t id : allDeviceIDs(hardware))
        if (isUsableInputDevice(id, hardware)) return id;
    return std::nullopt;
}

// Compares the two properties that CaptureConverter::rebuild() depends on; a change in either one
// calls for a new resampler and new buffers.
bool sameFormat(const AudioStreamFormat& a, const AudioStreamFormat& b) {
    return a.sampleRate == b.sampleRate && a.channelsPerFrame == b.channelsPerFrame;
}

// Full scale is 32768, so 0.5 becomes 16384 and -1.0 becomes -32768. 1.0 would give 32768, which
// does not fit, and is held at 32767. NaN is tested first because it fails both range comparisons
// and would reach lrintf, whose result is then unspecified.
std::int16_t toInt16(float value) {
    if (std::isnan(value)) return 0;
    const float scaled = value * 32768.0f;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return std::int16_t(std::lrintf(scaled));
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

void removeFile(const QString& path) { ::unlink(QFile::encodeName(path).constData()); }

}  // namespace

// ---- CaptureConverter --------------------------------------------------------

CaptureConverter::CaptureConverter() = default;

CaptureConverter::~CaptureConverter() { release(); }

// Clears the pointer after deleting, so it can be called again: rebuild() calls it on entry and on
// failure, and the destructor once more.
void CaptureConverter::release() {
    if (resampler_) soxr_delete(resampler_);
    resampler_ = nullptr;
}

// Upper estimate of the samples one input slice yields. At 32 kHz the ratio is 0.5, so 1000 frames
// ask for 500 plus the headroom, which covers the truncated fraction and samples the resampler
// held back from earlier slices. Needs ratio_ from rebuild().
std::size_t CaptureConverter::outputSpaceNeeded(std::size_t inputFrames) const {
    return std::size_t(double(inputFrames) * ratio_) + kOutputHeadroom;
}

// Sets the converter up for a source format. sourceFormat_ is emptied first and filled only at the
// end, so after a failure the next process() call tries again instead of running with half-built
// state.
bool CaptureConverter::rebuild(const AudioStreamFormat& format) {
    release();
    sourceFormat_.reset();
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones, before it is used as a divisor.
    if (!(format.sampleRate > 0) || format.channelsPerFrame == 0) return false;
    ratio_ = kTargetSampleRate / format.sampleRate;
    // A source already at the target rate gets no resampler; resample() and flush() both read the
    // null pointer as "nothing to convert".
    if (format.sampleRate != kTargetSampleRate) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        // One channel is enough here because process() reduces the audio to mono before it reaches
        // the resampler.
        resampler_ = soxr_create(format.sampleRate, kTargetSampleRate, 1, &error, &io, &quality, &runtime);
        if (error || !resampler_) {
            release();
            return false;
        }
    }
    channelMap_ = format.channelsPerFrame >= 3;
    // Sized for the largest slice so that process() normally allocates nothing on the audio
    // callback. Taking at least 1.0 keeps room for a whole slice even when downsampling: 48 kHz
    // gives one slice plus headroom, 8 kHz gives two slices plus headroom.
    const std::size_t capacity = std::size_t(std::max(1.0, ratio_) * kSliceFrames) + kOutputHeadroom;
    reusableOut_.assign(capacity, 0);
    resampled_.assign(capacity, 0.0f);
    mono_.assign(kSliceFrames, 0.0f);
    rmsScratch_.assign(capacity, 0.0f);
    sourceFormat_ = format;
    return true;
}

// Writes at most `space` samples to destination and reports the count in `produced`. A null input
// tells the resampler that the stream has ended, so it gives out what it still holds. On false,
// `produced` may already be above zero; the callers then discard the output.
bool CaptureConverter::resample(const float* input, std::size_t inputFrames, std::size_t space,
                                std::int16_t* destination, std::size_t& produced) {
    produced = 0;
    if (!resampler_) {
        // 16 kHz already: the samples pass unchanged.
        const std::size_t n = std::min(inputFrames, space);
        for (std::size_t i = 0; i < n; ++i) destination[i] = toInt16(input[i]);
        produced = n;
        return true;
    }
    // Only grows, so the buffer settles at the largest size asked for.
    if (resampled_.size() < space) resampled_.resize(space);
    std::size_t consumed = 0;
    // The resampler normally takes the whole input at once; the loop covers
    // one that takes it in parts, as long as there is room for its output.
    do {
        std::size_t idone = 0, odone = 0;
        const soxr_error_t error = soxr_process(resampler_, input ? input + consumed : nullptr,
                                                input ? inputFrames - consumed : 0, &idone,
                                                resampled_.data() + produced, space - produced, &odone);
        if (error) return false;
        for (std::size_t i = 0; i < odone; ++i) destination[produced + i] = toInt16(resampled_[produced + i]);
        produced += odone;
        consumed += idone;
        if (!input) {
            // Flushing: keep going until the resampler has nothing more.
            if (odone == 0 || produced >= space) break;
            continue;
        }
        // No input taken and no output given means that another pass would change nothing; without
        // this exit the loop could spin forever.
        if (idone == 0 && odone == 0) break;
    } while (consumed < inputFrames && produced < space);
    return true;
}

// Converts one buffer. `out` points into this converter's own storage, so it holds only until the
// next process() or flush(). True with zero frames is a normal result: the buffer was empty, or
// the resampler is still gathering input.
bool CaptureConverter::process(const FloatPCMBuffer& buffer, Output& out) {
    out = {};
    const AudioStreamFormat& format = buffer.format();
    // The format is checked on every buffer, so a source that changes rate or channel count
    // mid-stream gets a matching resampler without a restart.
    if (!sourceFormat_ || !sameFormat(*sourceFormat_, format)) {
        if (!rebuild(format)) return false;
    }
    const std::size_t frames = buffer.frameLength();
    if (frames == 0) return true;

    // Down to one channel.
    const float* mono = buffer.channelData(0);
    // Stereo is averaged, so 0.6 and 0.2 give 0.4 and two full-scale channels cannot exceed full
    // scale. With any other channel count the first channel is used as it is, without a copy.
    if (format.channelsPerFrame == 2) {
        if (mono_.size() < frames) mono_.resize(frames);
        const float* left = buffer.channelData(0);
        const float* right = buffer.channelData(1);
        for (std::size_t i = 0; i < frames; ++i) mono_[i] = (left[i] + right[i]) * 0.5f;
        mono = mono_.data();
    }

    const std::size_t space = outputSpaceNeeded(frames);
    std::int16_t* destination = reusableOut_.data();
    // A slice beyond the planned size gets a separate buffer, which leaves reusableOut_ at the
    // size flush() relies on for its space.
    if (reusableOut_.size() < space) {
        oneOffOut_.assign(space, 0);
        destination = oneOffOut_.data();
    }
    std::size_t produced = 0;
    if (!resample(mono, frames, space, destination, produced)) return false;
    out.samples = destination;
    out.frames = produced;
    return true;
}

// Gives out the samples that the resampler's filter delay is holding back. Call it only when no
// callback can be using this converter, since both write to the same buffers. Without a resampler
// nothing is delayed, and the result is an empty success.
bool CaptureConverter::flush(Output& out) {
    out = {};
    if (!resampler_) return true;
    const std::size_t space = reusableOut_.size();
    std::size_t produced = 0;
    const bool ok = resample(nullptr, 0, space, reusableOut_.data(), produced);
    // A flushed soxr stream has been told its input is over; clearing returns it to a fresh state
    // for new input. This is done after a failed flush too.
    soxr_clear(resampler_);
    if (!ok) return false;
    out.samples = reusableOut_.data();
    out.frames = produced;
    return true;
}

float CaptureConverter::levelDb(const Output& out) { return levelDb(out.samples, out.frames, rmsScratch_); }

// RMS level relative to full scale, in decibels. If every sample is 16384, the values are 0.5 and
// the result is about -6 dB. Missing samples, or a scratch buffer that is too small, give the
// floor level; the scratch is not grown here.
float CaptureConverter::levelDb(const std::int16_t* samples, std::size_t frames, std::vector<float>& scratch) {
    if (samples == nullptr || frames == 0 || scratch.size() < frames) return HALInputCapture::kLevelFloorDb;
    float* values = scratch.data();
    for (std::size_t i = 0; i < frames; ++i) values[i] = float(samples[i]) * (1.0f / 32768.0f);
    double sum = 0;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < frames; ++i) sum += double(values[i]) * double(values[i]);
    const float rms = float(std::sqrt(sum / double(frames)));
    // Silence would make log10 return minus infinity. The cut at 1e-6 corresponds to -120 dB.
    if (!(rms > 1e-6f)) return HALInputCapture::kLevelFloorDb;
    return 20.0f * std::log10(rms);
}

// ---- errors -----------------------------------------------------------------

HALInputCapture::CaptureError::CaptureError(Kind kind, QString detail)
    : kind_(kind), detail_(std::move(detail)) {
    // Must come after the members are set, because errorDescription() reads both kind_ and
    // detail_.
    setWhat(errorDescription());
}

QString HALInputCapture::CaptureError::descriptionKey() const {
    switch (kind_) {
    case Kind::engineStartFailed: return QStringLiteral("capture.error.start_failed %@");
    case Kind::noInputDevice: return QStringLiteral("audio.error.no_input_device");
    case Kind::converterUnavailable: return QStringLiteral("capture.error.converter_unavailable");
    }
    return {};
}

QString HALInputCapture::CaptureError::errorDescription() const {
    // Only this kind's text has a placeholder, which the detail fills.
    if (kind_ == Kind::engineStartFailed) return L10n::string(descriptionKey(), {detail_});
    return L10n::string(descriptionKey());
}

HALInputCapture::FileError::FileError(QString description)
    : MurmelaError(description), description_(std::move(description)) {}

// ---- HALInputCapture ----------------------------------------------------------

HALInputCapture::HALInputCapture(AudioHardware& hardware)
    : hardware_(hardware),
      source_(hardware),
      reconfigQueue_(std::make_unique<SerialQueue>(QStringLiteral("com.talvo.app.audio-reconfig"))) {}

HALInputCapture::~HALInputCapture() {
    stop();
    // Runs whatever is still queued (a stop that outlived its deadline)
    // while the fields are alive, then joins the queue's thread.
    reconfigQueue_.reset();
}

std::int64_t HALInputCapture::hostTicks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Zero stands for a time that was never taken, so it gives 0 rather than a huge span; so does a
// reversed pair. From 1,000,000 to 6,000,000 ticks is 5 ms.
double HALInputCapture::millisecondsBetween(std::int64_t fromTicks, std::int64_t toTicks) {
    if (fromTicks == 0 || fromTicks >= toTicks) return 0;
    return double(toTicks - fromTicks) / 1'000'000.0;
}

void HALInputCapture::setInterruptionHandler(InterruptionHandler handler) {
    std::lock_guard<std::mutex> guard(interruptionLock_);
    interruptionHandler_ = std::move(handler);
}

// Tells the handler at most once per recording; startLocked() arms it again. The flag is tested
// and set under the lock, so of two failures arriving together only the first is reported. The
// handler is copied and called outside the lock, so it may set a new handler without deadlocking.
void HALInputCapture::interrupt(Interruption why) {
    InterruptionHandler handler;
    {
        std::lock_guard<std::mutex> guard(interruptionLock_);
        if (interruptionTold_) return;
        interruptionTold_ = true;
        handler = interruptionHandler_;
    }
    if (handler) handler(why);
}

float HALInputCapture::currentLevelDb() const {
    std::lock_guard<std::mutex> guard(lock_);
    // rmsDb_ keeps its last value after a recording ends, so the flag decides whether it still
    // means anything.
    return isCapturing_ ? rmsDb_ : kLevelFloorDb;
}

// Runs the start on the queue and waits for it. An exception is caught there, carried over and
// thrown again here, so the caller sees it on its own thread.
HALInputCapture::StartInfo HALInputCapture::start(const QString& url,
                                                  const std::optional<QString>& preferredDeviceUID) {
    StartInfo info;
    std::exception_ptr failure;
    reconfigQueue_->sync([&] {
        try {
            info = startLocked(url, preferredDeviceUID);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    return info;
}

namespace {

// A stop's result, handed from the reconfiguration queue to the waiting caller.
struct StopWaiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<QString> url;

    // The result is stored before `finished` is set, both under the mutex, so a waiter that sees
    // the flag also sees the path.
    void complete(std::optional<QString> result) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            url = std::move(result);
            finished = true;
        }
        done.notify_all();
    }
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(mutex);
        // The predicate covers a result that arrived before the wait began as well as spurious
        // wake-ups. False means that the time ran out.
        return done.wait_for(guard, timeout, [&] { return finished; });
    }
};

}  // namespace

// Queues the stop and waits a limited time for it. If the queue is stuck, the recording is closed
// from this thread instead. With two waits, a caller can be held for twice kStopDeadline, plus the
// time it takes to finish the file.
std::optional<QString> HALInputCapture::stop() {
    if (!reconfigQueue_) return std::nullopt;
    // Shared with the queued task, which may complete long after this call has given up and
    // returned.
    auto waiter = std::make_shared<StopWaiter>();
    reconfigQueue_->async([this, waiter] { waiter->complete(stopLocked()); });
    if (waiter->waitFor(kStopDeadline)) return waiter->url;

    logger_.error(QStringLiteral("Capture stop did not complete within %1 ms; closing the recording without the "
                                 "audio server.")
                      .arg(kStopDeadline.count()));
    if (std::optional<QString> url = finishStalledStop()) return url;
    // The queued stop got hold of the recording in the meantime: it is about to hand it over.
    if (waiter->waitFor(kStopDeadline)) return waiter->url;
    return std::nullopt;
}

// Runs on the caller's thread while the queue may be busy, so it leaves queue-owned fields such as
// outputURL_ and ringWriter_ alone. Writer and path are taken together under one lock. An empty
// slot means that no recording was handed off or that stopLocked() has already cleared it.
std::optional<QString> HALInputCapture::finishStalledStop() {
    std::shared_ptr<RingWriter> writer;
    std::optional<QString> url;
    {
        std::lock_guard<std::mutex> guard(handOffLock_);
        writer = std::move(handOffWriter_);
        url = std::move(handOffURL_);
        handOffWriter_.reset();
        handOffURL_.reset();
    }
    if (!writer || !url) return std::nullopt;
    {
        std::lock_guard<std::mutex> guard(lock_);
        isCapturing_ = false;
    }
    // Writes out what the ring holds and closes the file; the audio thread's
    // later offers are ignored. The queued stop finds the writer finished.
    // The count is what reached the file, not what entered the ring.
    const std::int64_t frames = writer->finish();
    logger_.info(QStringLiteral("Capture closed without the audio server: %1 frames (%2s)")
                     .arg(frames)
                     .arg(QString::asprintf("%.2f", double(frames) / CaptureConverter::kTargetSampleRate)));
    return url;
}

// Runs on the queue. The device is chosen and the file opened before any recording state is set,
// so early failures only need to reset startTicks_. Once outputURL_ is set, a failure has to go
// through teardownAfterFailedStart().
HALInputCapture::StartInfo HALInputCapture::startLocked(const QString& url,
                                                        const std::optional<QString>& preferredDeviceUID) {
    // A second start would leave the open recording's file and stream behind.
    if (outputURL_) throw CaptureError::engineStartFailed(QStringLiteral("a recording is already in progress"));
    startTicks_ = hostTicks();
    StartInfo info;
    std::optional<std::uint32_t> chosen;

    // An empty UID counts as no preference, so using the default is then not a fallback.
    const bool pinned = preferredDeviceUID && !preferredDeviceUID->isEmpty();
    if (pinned) {
        info.requestedDeviceUID = *preferredDeviceUID;
        const std::optional<std::uint32_t> found = deviceID(*preferredDeviceUID, hardware_);
        if (found && isUsableInputDevice(*found, hardware_)) {
            chosen = found;
        } else {
            logger_.info(QStringLiteral("Pinned input '%1' unavailable; falling back to default.").arg(*preferredDeviceUID));
            info.didFallback = true;
        }
    }
    if (!chosen) {
        const std::optional<std::uint32_t> fallback = fallbackInputDevice(hardware_);
        if (!fallback) {
            startTicks_ = 0;
            throw CaptureError::noInputDevice();
        }
        chosen = fallback;
    }

    auto file = std::make_unique<WavFileWriter>(url, std::uint32_t(CaptureConverter::kTargetSampleRate));
    if (!file->isOpen()) {
        startTicks_ = 0;
        // Copied out first, because the file object that supplies the text is destroyed on the
        // next line.
        const QString description = file->errorString();
        file.reset();
        throw FileError(description);
    }
    std::shared_ptr<RingWriter> writer =
        RingWriter::create(std::move(file), CaptureConverter::kTargetSampleRate, kRingSeconds);
    if (writer) {
        {
            std::lock_guard<std::mutex> guard(interruptionLock_);
            interruptionTold_ = false;
        }
        // A file that refuses the audio ends the recording: what follows
        // would be lost while the user goes on speaking.
        writer->setFailureHandler([this](int code) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                isCapturing_ = false;
            }
            // A used-up quota is treated as a full disk.
            const bool full = code == ENOSPC || code == EDQUOT;
            logger_.error(QStringLiteral("Recording file refused the audio (%1); the recording ends here.")
                              .arg(full ? QStringLiteral("disk full") : QStringLiteral("error %1").arg(code)));
            interrupt(full ? Interruption::diskFull : Interruption::fileWriteFailed);
        });
    }
    if (!writer) {
        // The file was closed with the writer that could not be made; a
        // header alone is no recording.
        removeFile(url);
        startTicks_ = 0;
        throw CaptureError::converterUnavailable();
    }

    {
        // Set before the source starts, because process() drops audio while isCapturing_ is false
        // and the first buffers would be lost.
        std::lock_guard<std::mutex> guard(lock_);
        rmsDb_ = kLevelFloorDb;
        isCapturing_ = true;
        firstBufferTicks_ = 0;
    }
    // From here on a recording counts as in progress: this field blocks a second start and lets
    // stopLocked() do its work.
    outputURL_ = url;
    ringWriter_ = writer;
    boundDeviceID_ = chosen;
    writer->start();

    try {
        beginSource(*chosen, writer);
    } catch (const std::exception& first) {
        const QString firstText = describeFailure(first);
        const std::optional<std::uint32_t> fallback = fallbackInputDevice(hardware_);
        std::exception_ptr failure = std::current_exception();
        // Retries only on a different device. If the chosen one already is the fallback, the first
        // exception stands.
        if (fallback && *fallback != *chosen) {
            logger_.error(QStringLiteral("HAL start on %1 failed (%2); retrying default %3.")
                              .arg(*chosen)
                              .arg(firstText)
                              .arg(*fallback));
            try {
                beginSource(*fallback, writer);
                boundDeviceID_ = fallback;
                info.didFallback = true;
                failure = nullptr;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            teardownAfterFailedStart(writer);
            // Rethrown to sort by type: a CaptureError passes unchanged, while other standard
            // exceptions are wrapped as a failed start carrying their description.
            try {
                std::rethrow_exception(failure);
            } catch (const CaptureError&) {
                throw;
            } catch (const std::exception& error) {
                throw CaptureError::engineStartFailed(describeFailure(error));
            }
        }
    }

    // Installed only after the source runs, so a failed start has no listener to remove.
    installDeviceListListener();

    // Read from boundDeviceID_ rather than `chosen`, since the retry may have moved to another
    // device.
    info.boundDeviceUID = deviceStringProperty(AudioHardware::StringProperty::uid, *boundDeviceID_, hardware_);
    info.boundDeviceName = deviceStringProperty(AudioHardware::StringProperty::name, *boundDeviceID_, hardware_);
    boundDeviceName_ = info.boundDeviceName;

    logger_.info(QStringLiteral("Capture started on device %1 (fallback: %2)").arg(*boundDeviceID_).arg(boolText(info.didFallback)));

    const double arming = millisecondsBetween(startTicks_, hostTicks());
    DebugLogger::shared().log(QStringLiteral("[CAPTURE] start device=%1 uid=%2 requested=%3 fallback=%4 arming=%5ms")
                                  .arg(info.boundDeviceName.value_or(QStringLiteral("?")),
                                       info.boundDeviceUID.value_or(QStringLiteral("?")),
                                       info.requestedDeviceUID.value_or(QStringLiteral("system-default")),
                                       boolText(info.didFallback), QString::asprintf("%.0f", arming)));
    {
        // Filled last, so a stalled stop can only take over a recording that started successfully.
        std::lock_guard<std::mutex> guard(handOffLock_);
        handOffWriter_ = writer;
        handOffURL_ = url;
    }
    return info;
}

// Each source gets a converter of its own, so no resampler state passes from one device to the
// next. converter_ is set only once the source has started without throwing.
void HALInputCapture::beginSource(std::uint32_t deviceID, const std::shared_ptr<RingWriter>& ringWriter) {
    auto state = std::make_shared<CaptureConverter>();
    // The callback keeps the converter and the writer alive; the capture
    // itself outlives every callback (stop() waits for the last one).
    source_.start(deviceID, [this, state, ringWriter](const FloatPCMBuffer& buffer) {
        process(buffer, *state, *ringWriter);
    });
    converter_ = std::move(state);
}

// Called for each buffer the source delivers. The lock is held just long enough to publish the
// level and read the flag; conversion and the ring write stay outside it, so a thread asking for
// the level does not wait for them.
void HALInputCapture::process(const FloatPCMBuffer& buffer, CaptureConverter& state, RingWriter& ringWriter) {
    CaptureConverter::Output out;
    if (!state.process(buffer, out)) return;  // dropped; the next buffer may do better
    if (out.frames == 0) return;
    const float level = state.levelDb(out);
    bool capturing = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        rmsDb_ = level;
        // Marks the first buffer that yielded samples, not the first to arrive; stopLocked()
        // derives the start-up delay from it.
        if (firstBufferTicks_ == 0) firstBufferTicks_ = hostTicks();
        capturing = isCapturing_;
    }
    if (capturing) ringWriter.write(out.samples, out.frames);
}

// Passes the converter's held-back samples to the writer. It takes converter_ away, so a second
// call does nothing. isCapturing_ must still be true here, or the samples are dropped.
void HALInputCapture::flushConverter() {
    // Only once the source is stopped: then no callback uses the converter.
    std::shared_ptr<CaptureConverter> converter = std::move(converter_);
    converter_.reset();
    if (!converter || !ringWriter_) return;
    CaptureConverter::Output out;
    if (!converter->flush(out) || out.frames == 0) return;
    bool capturing = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        capturing = isCapturing_;
    }
    if (capturing) ringWriter_->write(out.samples, out.frames);
}

// The order matters. The listener goes first so that no device change restarts the source, then
// the source stops, then the converter is flushed while isCapturing_ is still true. Only after
// that is the flag cleared and the file finished.
std::optional<QString> HALInputCapture::stopLocked() {
    if (!outputURL_) return std::nullopt;
    removeDeviceListListener();
    source_.stop();
    // The resampler's delay holds the last milliseconds of speech.
    flushConverter();
    std::int64_t firstTicks = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        isCapturing_ = false;
        firstTicks = firstBufferTicks_;
    }
    std::int64_t frames = 0;
    if (ringWriter_) {
        frames = ringWriter_->finish();  // frames actually in the file
    }
    ringWriter_.reset();

    const QString duration = QString::asprintf("%.2f", double(frames) / CaptureConverter::kTargetSampleRate);
    logger_.info(QStringLiteral("Capture stopped on device %1: %2 frames (%3s)")
                     .arg(boundDeviceID_.value_or(0))
                     .arg(frames)
                     .arg(duration));
    // The value -1 in the log means that no audio ever arrived, as distinct from a delay of 0 ms.
    const QString latency = firstTicks != 0 ? QString::asprintf("%.0f", millisecondsBetween(startTicks_, firstTicks))
                                            : QStringLiteral("-1");
    DebugLogger::shared().log(QStringLiteral("[CAPTURE] stop device=%1 firstAudio=%2ms frames=%3 duration=%4s")
                                  .arg(boundDeviceName_.value_or(QStringLiteral("?")), latency)
                                  .arg(frames)
                                  .arg(duration));

    std::optional<QString> url = std::move(outputURL_);
    // A moved-from optional still counts as holding a value; without the reset the next start
    // would be refused as already in progress.
    outputURL_.reset();
    boundDeviceID_.reset();
    boundDeviceName_.reset();
    startTicks_ = 0;
    {
        // Cleared only after the file is finished, so a caller whose deadline passes before then
        // can still claim the recording.
        std::lock_guard<std::mutex> guard(handOffLock_);
        handOffWriter_.reset();
        handOffURL_.reset();
    }
    return url;
}

// Undoes what startLocked() set up once no device would start. The writer is finished before the
// file is removed. The hand-off slot needs no clearing, as it is filled only after a successful
// start.
void HALInputCapture::teardownAfterFailedStart(const std::shared_ptr<RingWriter>& ringWriter) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        isCapturing_ = false;
    }
    converter_.reset();
    if (ringWriter) ringWriter->finish();
    // Nothing was recorded: the header-only file is not left behind.
    if (outputURL_) removeFile(*outputURL_);
    ringWriter_.reset();
    outputURL_.reset();
    boundDeviceID_.reset();
    boundDeviceName_.reset();
    startTicks_ = 0;
}

void HALInputCapture::installDeviceListListener() {
    const std::int64_t id = hardware_.addDeviceListener(*reconfigQueue_, [this] { handleDeviceListChange(); });
    // Only a positive value is a listener ID; anything else is logged as the error. The recording
    // goes on, but without moving to another device on unplug.
    if (id > 0) {
        deviceListener_ = AudioHardware::ListenerID(id);
        return;
    }
    logger_.error(QStringLiteral("Failed to install device-list listener (%1); hot-unplug salvage disabled.").arg(id));
}

void HALInputCapture::removeDeviceListListener() {
    if (!deviceListener_) return;
    hardware_.removeDeviceListener(*deviceListener_);
    deviceListener_.reset();
}

// Runs on any change to the device list and acts only if the bound device is gone or no longer
// usable. The recording then continues on the fallback device with the same writer, so both parts
// end up in one file.
void HALInputCapture::handleDeviceListChange() {
    if (!boundDeviceID_ || !ringWriter_) return;
    {
        // A recording that was ended and told is not taken up again by a
        // device that comes later: its stop is on the way.
        std::lock_guard<std::mutex> guard(interruptionLock_);
        if (interruptionTold_) return;
    }
    const std::vector<std::uint32_t> present = allDeviceIDs(hardware_);
    const bool listed = std::find(present.begin(), present.end(), *boundDeviceID_) != present.end();
    if (listed && isUsableInputDevice(*boundDeviceID_, hardware_)) return;

    logger_.info(QStringLiteral("Bound input %1 vanished mid-capture; salvaging onto default.").arg(*boundDeviceID_));
    // Stopping comes first, because the flush must not overlap with a callback that is using the
    // same converter.
    source_.stop();
    // What the old device's converter still holds belongs to the recording.
    flushConverter();

    const std::optional<std::uint32_t> fallback = fallbackInputDevice(hardware_);
    // Without a server there is nothing to move onto; the capture says which.
    const auto lost = [this] {
        return hardware_.isAvailable() ? Interruption::inputLost : Interruption::soundServerLost;
    };
    if (!fallback) {
        haltCapture(QStringLiteral("bound input vanished and no default available"), lost());
        return;
    }
    try {
        beginSource(*fallback, ringWriter_);
    } catch (const std::exception& error) {
        haltCapture(QStringLiteral("failed to restart on default: ") + describeFailure(error), lost());
        return;
    }
    boundDeviceID_ = fallback;
    boundDeviceName_ = deviceStringProperty(AudioHardware::StringProperty::name, *fallback, hardware_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        isCapturing_ = true;
    }
    logger_.info(QStringLiteral("Salvaged capture onto default device %1.").arg(*fallback));
    DebugLogger::shared().log(QStringLiteral("[CAPTURE] salvage → device=%1 (bound input vanished mid-capture)")
                                  .arg(boundDeviceName_.value_or(QStringLiteral("?"))));
}

// Stops taking in audio but does not close the file: outputURL_ and ringWriter_ stay set, so a
// later stop() finishes and returns what was recorded. The flag is cleared before the handler
// runs, so the level already reads as the floor by then.
void HALInputCapture::haltCapture(const QString& reason, Interruption why) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        isCapturing_ = false;
    }
    logger_.error(QStringLiteral("HAL capture halted, audio salvaged: %1").arg(reason));
    interrupt(why);
}
