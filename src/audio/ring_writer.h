#pragma once

#include "platform/system_log.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>

class SerialQueue;
class WavFileWriter;

// Moves converted audio from the sound server's real-time callback thread to
// the recording file without ever making that thread wait for the disk.
//
// The callback copies each converted buffer into a fixed ring of 16-bit mono
// samples (write()) and signals a semaphore; the writer queue
// "com.talvo.app.audio-writer" copies the samples out in contiguous chunks and
// appends them to the file. The ring holds a few seconds of audio (the capture
// asks for 4), so the disk may stall that long before audio is lost. What does
// not fit is dropped (the newest frames: what is in the ring is never
// overwritten), counted, and reported once at finish(); so are frames the file
// refused to take. The first chunk the file refuses (a full disk, a size
// limit) is also told at once to the failure handler, with the system's error
// number, so the recording can be ended and the user told while they speak.
//
// One writer serves one recording: created at start, fed by the capture's
// conversion, finished at stop; on a device change it simply goes on, so the
// file continues seamlessly.
//
// Locking: `lock_` guards the ring's contents, both indices, `active_`,
// `finished_` and the drop count, and is held only for index arithmetic and the
// copies into and out of the ring; the file append and the semaphore signal
// happen outside it. The file and the scratch buffer belong to the drain loop
// until finish() has waited for the loop to end. start() and finish() run on
// the capture's reconfiguration queue, write() on the audio thread.
class RingWriter {
public:
    // A writer over the open `file`, with a ring of `seconds` of audio at
    // `sampleRate` frames per second (truncated, at least 1 frame). None when
    // the ring or the scratch buffer cannot be allocated.
    static std::unique_ptr<RingWriter> create(std::unique_ptr<WavFileWriter> file, double sampleRate, double seconds);
    // Finishes the recording when finish() was not called, so no accepted
    // audio is lost and the file is always completed.
    ~RingWriter();

    RingWriter(const RingWriter&) = delete;
    RingWriter& operator=(const RingWriter&) = delete;

    // Called once, on the writer queue, when the file first refuses a chunk,
    // with the file's error number (WavFileWriter::errorCode(), ENOSPC for a
    // full disk). Set before start(); it must not block.
    using FailureHandler = std::function<void(int errorCode)>;
    void setFailureHandler(FailureHandler handler);

    // Marks the writer active and starts the drain loop on the writer queue.
    void start();
    // Offers one converted buffer; never blocks beyond the lock. A null buffer
    // or zero frames is ignored, and so is anything offered after finish().
    void write(const std::int16_t* samples, std::size_t frameCount);
    // Ends the recording's writing: returns when every accepted frame has been
    // handed to the file and the file is closed. Logs the overrun and any lost
    // writes. Returns the number of frames the file holds; later calls return
    // the same without doing anything.
    std::int64_t finish();

    std::int64_t capacity() const { return capacity_; }
    // Frames ever accepted into the ring.
    std::int64_t writeIdx() const;
    // Frames ever taken out of the ring by the drain loop.
    std::int64_t readIdx() const;
    // Frames offered while the ring was full.
    std::int64_t droppedFrames() const;
    // Frames taken from the ring that the file did not take (failed appends).
    std::int64_t failedFrames() const;
    // Frames the file took.
    std::int64_t framesWritten() const;

private:
    RingWriter(std::unique_ptr<WavFileWriter> file, double sampleRate, std::int64_t capacity);
    void drainLoop();
    static QString milliseconds(std::int64_t frames, double sampleRate);

    SystemLogger logger_{QStringLiteral("HALInputCapture")};
    std::unique_ptr<WavFileWriter> file_;  // drain loop until finish(), then closed and cleared
    const std::int64_t capacity_;
    const double sampleRate_;
    std::unique_ptr<std::int16_t[]> ring_;
    std::unique_ptr<std::int16_t[]> scratch_;  // drain loop only
    mutable std::mutex lock_;
    std::counting_semaphore<> sem_{0};
    std::unique_ptr<SerialQueue> queue_;
    std::int64_t writeIdx_ = 0;
    std::int64_t readIdx_ = 0;
    bool active_ = false;
    bool started_ = false;   // the drain loop was dispatched
    bool finished_ = false;  // finish() has run; later writes are ignored
    std::int64_t droppedFrames_ = 0;
    std::int64_t failedFrames_ = 0;
    std::int64_t framesWritten_ = 0;
    FailureHandler failureHandler_;  // set before start; drain loop only afterwards
    bool failureTold_ = false;       // drain loop only
    std::mutex finishMutex_;  // one finish() at a time
};
