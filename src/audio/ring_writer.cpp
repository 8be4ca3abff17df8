#include "audio/ring_writer.h"

#include "audio/wav_file.h"
#include "core/serial_queue.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Ring sizes beyond this many frames (about 37 hours at 16 kHz) are refused.
constexpr std::int64_t kMaxCapacity = std::int64_t(1) << 31;
// The writer queue runs below normal priority ("utility"): the disk work must
// never compete with the audio callback or the user interface.
constexpr int kWriterNiceness = 5;

void lowerCurrentThreadPriority() {
    // On Linux a thread's nice value is its own; raising it needs no privilege.
    // A failure leaves the thread at normal priority, which is harmless.
    const int current = ::getpriority(PRIO_PROCESS, ::gettid());
    if (current < kWriterNiceness) (void)::setpriority(PRIO_PROCESS, ::gettid(), kWriterNiceness);
}

}  // namespace

std::unique_ptr<RingWriter> RingWriter::create(std::unique_ptr<WavFileWriter> file, double sampleRate,
                                               double seconds) {
    const double frames = sampleRate * seconds;
    if (!std::isfinite(frames) || frames >= double(kMaxCapacity)) return nullptr;
    const std::int64_t capacity = std::max<std::int64_t>(1, std::int64_t(frames));  // truncated, at least 1
    try {
        return std::unique_ptr<RingWriter>(new RingWriter(std::move(file), sampleRate, capacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

RingWriter::RingWriter(std::unique_ptr<WavFileWriter> file, double sampleRate, std::int64_t capacity)
    : file_(std::move(file)),
      capacity_(capacity),
      sampleRate_(sampleRate),
      ring_(new std::int16_t[std::size_t(capacity)]()),  // zeroed
      scratch_(new std::int16_t[std::size_t(capacity)]),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("com.talvo.app.audio-writer"))) {}

RingWriter::~RingWriter() {
    finish();
    queue_.reset();  // joins the worker; nothing is left on it
}

void RingWriter::setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }

void RingWriter::start() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (finished_ || started_) return;
        active_ = true;
        started_ = true;
    }
    queue_->async([this] { drainLoop(); });
}

void RingWriter::write(const std::int16_t* samples, std::size_t frameCount) {
    if (samples == nullptr || frameCount == 0) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (finished_) return;
        const std::int64_t free = capacity_ - (writeIdx_ - readIdx_);
        const std::int64_t n = std::int64_t(std::min<std::size_t>(frameCount, std::size_t(kMaxCapacity)));
        const std::int64_t k = std::min(free, n);
        if (free > 0) {
            const std::int64_t pos = writeIdx_ % capacity_;
            const std::int64_t first = std::min(k, capacity_ - pos);
            std::memcpy(ring_.get() + pos, samples, std::size_t(first) * sizeof(std::int16_t));
            if (first < k) std::memcpy(ring_.get(), samples + first, std::size_t(k - first) * sizeof(std::int16_t));
            writeIdx_ += k;
        }
        // The newest frames are the ones dropped: what is in the ring stays.
        if (std::int64_t(frameCount) > k) droppedFrames_ += std::int64_t(frameCount) - k;
    }
    sem_.release();
}

void RingWriter::drainLoop() {
    lowerCurrentThreadPriority();
    for (;;) {
        sem_.acquire();
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            const std::int64_t avail = writeIdx_ - readIdx_;
            if (avail == 0) break;
            // A chunk never crosses the end of the ring: a backlog that wraps
            // is written in two appends.
            const std::int64_t pos = readIdx_ % capacity_;
            const std::int64_t m = std::min(capacity_ - pos, avail);
            std::memcpy(scratch_.get(), ring_.get() + pos, std::size_t(m) * sizeof(std::int16_t));
            readIdx_ += m;
            guard.unlock();
            const bool written = file_ && file_->append(scratch_.get(), std::size_t(m));
            if (!written && !failureTold_) {
                failureTold_ = true;
                if (failureHandler_) failureHandler_(file_ ? file_->errorCode() : EBADF);
            }
            guard.lock();
            // A failed append loses that chunk; later chunks are still written.
            if (written) {
                framesWritten_ += m;
            } else {
                failedFrames_ += m;
            }
        }
        const bool stillActive = active_;
        guard.unlock();
        if (!stillActive) return;
    }
}

std::int64_t RingWriter::finish() {
    std::lock_guard<std::mutex> once(finishMutex_);
    bool started = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (finished_) return framesWritten_;
        finished_ = true;
        active_ = false;
        started = started_;
        started_ = true;
    }
    // Wakes a waiting drain loop, which writes out what is left, finds the
    // writer inactive and ends. A writer that was never started drains its
    // ring here all the same, so no accepted frame is lost.
    sem_.release();
    if (!started) queue_->async([this] { drainLoop(); });
    // The queue is serial and the loop occupies it: this returns once the loop has ended.
    queue_->drain();

    std::int64_t dropped = 0;
    std::int64_t failed = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        dropped = droppedFrames_;
        failed = failedFrames_;
    }
    if (dropped > 0) {
        logger_.error(QStringLiteral("Audio ring overrun: dropped %1 frames (~%2ms) under sustained disk stall")
                          .arg(dropped)
                          .arg(milliseconds(dropped, sampleRate_)));
    }
    QString fileError;
    if (file_) {
        if (failed > 0) fileError = file_->errorString();
        if (!file_->close()) {
            logger_.error(QStringLiteral("Failed to complete recording file: %1").arg(file_->errorString()));
        }
        file_.reset();
    }
    if (failed > 0) {
        logger_.error(QStringLiteral("Audio file write failed: lost %1 frames (~%2ms): %3")
                          .arg(failed)
                          .arg(milliseconds(failed, sampleRate_))
                          .arg(fileError.isEmpty() ? QStringLiteral("no file") : fileError));
    }
    std::lock_guard<std::mutex> guard(lock_);
    return framesWritten_;
}

QString RingWriter::milliseconds(std::int64_t frames, double sampleRate) {
    const double rate = sampleRate > 0 ? sampleRate : 16000.0;
    return QString::asprintf("%.0f", double(frames) / rate * 1000.0);
}

std::int64_t RingWriter::writeIdx() const {
    std::lock_guard<std::mutex> guard(lock_);
    return writeIdx_;
}

std::int64_t RingWriter::readIdx() const {
    std::lock_guard<std::mutex> guard(lock_);
    return readIdx_;
}

std::int64_t RingWriter::droppedFrames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return droppedFrames_;
}

std::int64_t RingWriter::failedFrames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failedFrames_;
}

std::int64_t RingWriter::framesWritten() const {
    std::lock_guard<std::mutex> guard(lock_);
    return framesWritten_;
}
