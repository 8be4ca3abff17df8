// Playback of one clip as a stream on the process's sound-server connection
// (PulseConnection).
//
// Threads and locking
//   - The caller's thread (the main thread) only sets requests in Shared,
//     under Shared::mutex, and wakes the worker through the connection's
//     notify(); it never takes the loop's lock and never waits.
//   - The worker "com.talvo.app.history-audio" runs one playback loop per
//     player: it makes the stream, reads the clip's frames (without the
//     loop's lock: that is disk work), writes them to the stream (with the
//     lock), corks and uncorks it, and publishes the position. A seek makes
//     a new stream starting at the new frame. Every wait has a deadline and
//     ends early on a stop.
//   - The loop thread of the connection only runs the stream's callbacks,
//     which do nothing but wake the worker (and note the end of a drain).

#include "platform/audio_player.h"

#include "core/serial_queue.h"
#include "platform/linux/pulse_connection.h"

#include <QMetaObject>
#include <QPointer>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

namespace {

using Clock = PulseConnection::Clock;

SerialQueue& playbackQueue() {
    static SerialQueue queue(QStringLiteral("com.talvo.app.history-audio"));
    return queue;
}

// How long the worker waits for the connection and for a new stream.
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kStreamTimeout = std::chrono::seconds(5);
// The server keeps about this much of the clip buffered: pause, seek and the
// position follow the user within that time.
constexpr pa_usec_t kTargetLatency = 150 * 1000;
// The longest the worker sleeps between two looks at the stream's position.
constexpr auto kTick = std::chrono::milliseconds(40);
// Frames read from the source at a time.
constexpr std::uint64_t kBlockFrames = 4096;

// What the player object and its playback loop share.
struct Shared {
    std::mutex mutex;
    // Requests, set by the player.
    bool wantPlaying = false;
    // Read by the loop's waits without the mutex.
    std::atomic<bool> stopRequested{false};
    std::optional<std::uint64_t> seekFrame;
    // Published by the loop (and set directly by a seek): the position in
    // frames, for the request generation it belongs to.
    std::uint64_t positionFrames = 0;
    std::uint64_t generation = 0;
    // Whether a loop is running for the player.
    bool loopRunning = false;
    // Where finished() goes; cleared when the player goes away.
    AudioPlayer* owner = nullptr;
    // Set by the player whenever it changed a request; cleared by the loop.
    std::atomic<bool> requestPending{false};
};

// A stream and what its callbacks change (with the loop's lock held).
struct Stream {
    pa_stream* stream = nullptr;
    pa_operation* drain = nullptr;
    pa_operation* timing = nullptr;
    bool drained = false;
    bool drainFailed = false;
    bool corked = false;
    // The clip frame the stream began at, and the next frame to write.
    std::uint64_t baseFrame = 0;
    std::uint64_t written = 0;
};

void wake(pa_stream*, void*) { PulseConnection::shared().notify(); }
void wakeOnWrite(pa_stream*, size_t, void*) { PulseConnection::shared().notify(); }

void drainFinished(pa_stream*, int success, void* userdata) {
    auto* s = static_cast<Stream*>(userdata);
    s->drained = true;
    s->drainFailed = !success;
    PulseConnection::shared().notify();
}

void unrefOperation(pa_operation* operation) {
    if (operation) pa_operation_unref(operation);
}

// Loop's lock held. No callback reaches `s` once this returns.
void closeStreamLocked(Stream& s) {
    if (!s.stream) return;
    if (s.drain) {
        if (pa_operation_get_state(s.drain) == PA_OPERATION_RUNNING) pa_operation_cancel(s.drain);
        pa_operation_unref(s.drain);
        s.drain = nullptr;
    }
    if (s.timing) {
        if (pa_operation_get_state(s.timing) == PA_OPERATION_RUNNING) pa_operation_cancel(s.timing);
        pa_operation_unref(s.timing);
        s.timing = nullptr;
    }
    pa_stream_set_state_callback(s.stream, nullptr, nullptr);
    pa_stream_set_write_callback(s.stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(s.stream, nullptr, nullptr);
    pa_stream_disconnect(s.stream);
    pa_stream_unref(s.stream);
    s.stream = nullptr;
}

class PlaybackLoop {
public:
    PlaybackLoop(std::shared_ptr<Shared> shared, std::shared_ptr<PcmSource> source)
        : shared_(std::move(shared)), source_(std::move(source)), connection_(PulseConnection::shared()) {}

    void run() {
        const bool ok = play();
        {
            PulseConnection::Lock lock(connection_);
            closeStreamLocked(stream_);
        }
        std::lock_guard guard(shared_->mutex);
        shared_->loopRunning = false;
        shared_->wantPlaying = false;
        if (ended_ && !shared_->stopRequested) {
            // The end of the clip: the position goes back to its start.
            shared_->positionFrames = 0;
            shared_->seekFrame.reset();
        }
        if (!shared_->stopRequested && shared_->owner) {
            QPointer<AudioPlayer> owner(shared_->owner);
            QMetaObject::invokeMethod(
                shared_->owner,
                [owner, ok] {
                    if (owner) emit owner->finished(ok);
                },
                Qt::QueuedConnection);
        }
    }

private:
    struct Requests {
        bool stop = false;
        bool playing = false;
        std::optional<std::uint64_t> seek;
        std::uint64_t generation = 0;
        std::uint64_t position = 0;
    };

    Requests takeRequests() {
        std::lock_guard guard(shared_->mutex);
        shared_->requestPending = false;
        Requests r;
        r.stop = shared_->stopRequested;
        r.playing = shared_->wantPlaying;
        r.seek = shared_->seekFrame;
        shared_->seekFrame.reset();
        r.generation = shared_->generation;
        r.position = shared_->positionFrames;
        return r;
    }

    void publishPosition(std::uint64_t frames, std::uint64_t generation) {
        std::lock_guard guard(shared_->mutex);
        if (shared_->generation == generation) shared_->positionFrames = frames;
    }

    bool stopRequested() const { return shared_->stopRequested.load(); }

    // Opens a stream that starts at `frame`; corked unless `playing`.
    bool openStream(std::uint64_t frame, bool playing) {
        {
            PulseConnection::Lock lock(connection_);
            closeStreamLocked(stream_);
            if (!connection_.contextReady()) return false;
            const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, std::uint32_t(source_->sampleRate()), 1};
            pa_stream* stream = pa_stream_new(connection_.context(), "history playback", &format, nullptr);
            if (!stream) return false;
            stream_ = Stream{};
            stream_.stream = stream;
            stream_.baseFrame = frame;
            stream_.written = frame;
            stream_.corked = !playing;
            pa_stream_set_state_callback(stream, wake, nullptr);
            pa_stream_set_write_callback(stream, wakeOnWrite, nullptr);
            pa_stream_set_latency_update_callback(stream, wake, nullptr);
            pa_buffer_attr attributes;
            attributes.maxlength = std::uint32_t(-1);
            attributes.tlength = std::uint32_t(pa_usec_to_bytes(kTargetLatency, &format));
            attributes.prebuf = std::uint32_t(-1);
            attributes.minreq = std::uint32_t(-1);
            attributes.fragsize = std::uint32_t(-1);
            // No interpolated timing: while the sink has not started yet, an
            // interpolated clock runs on and the position would run ahead of
            // what was heard. The worker asks for fresh timing at every turn.
            const auto flags = pa_stream_flags_t(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY |
                                                 (playing ? 0 : PA_STREAM_START_CORKED));
            if (pa_stream_connect_playback(stream, nullptr, &attributes, flags, nullptr, nullptr) < 0) return false;
        }
        // Ready, refused, or a stop (which ends the loop).
        bool ready = false;
        connection_.waitUntil(Clock::now() + kStreamTimeout, [&] {
            const pa_stream_state_t state = pa_stream_get_state(stream_.stream);
            ready = state == PA_STREAM_READY;
            return ready || !PA_STREAM_IS_GOOD(state) || shared_->stopRequested.load();
        });
        return ready;
    }

    bool play() {
        const std::uint64_t frames = source_->frameCount();
        Requests requests = takeRequests();
        if (requests.stop) return true;
        if (frames == 0) {
            ended_ = true;
            return true;
        }
        if (connection_.waitReady(kConnectTimeout) < 0) return false;
        std::uint64_t start = std::min(requests.seek.value_or(requests.position), frames);
        if (!openStream(start, requests.playing)) return stopRequested();
        std::uint64_t generation = requests.generation;
        std::vector<float> block;
        for (;;) {
            // Requests first.
            if (shared_->requestPending.load()) {
                requests = takeRequests();
                if (requests.stop) return true;
                generation = requests.generation;
                if (requests.seek) {
                    start = std::min(*requests.seek, frames);
                    if (!openStream(start, requests.playing)) return stopRequested();
                }
                PulseConnection::Lock lock(connection_);
                if (stream_.corked == requests.playing) {
                    stream_.corked = !requests.playing;
                    // A corked stream plays nothing: a drain under way waits for the uncork.
                    unrefOperation(pa_stream_cork(stream_.stream, stream_.corked ? 1 : 0, nullptr, nullptr));
                }
            }

            // The stream's state, its position and how much it takes.
            std::size_t writable = 0;
            {
                PulseConnection::Lock lock(connection_);
                if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.stream))) return false;
                if (stream_.drained) {
                    if (stream_.drainFailed) return false;
                    ended_ = true;
                    publishPosition(frames, generation);
                    return true;
                }
                pa_usec_t played = 0;
                if (pa_stream_get_time(stream_.stream, &played) == 0) {
                    const auto playedFrames =
                        std::uint64_t(std::llround(double(played) * source_->sampleRate() / 1e6));
                    publishPosition(std::min(stream_.baseFrame + playedFrames, std::min(stream_.written, frames)),
                                    generation);
                }
                if (!stream_.corked && stream_.written < frames) {
                    const std::size_t size = pa_stream_writable_size(stream_.stream);
                    if (size != std::size_t(-1)) writable = size / sizeof(float);
                }
                if (!stream_.corked && stream_.written >= frames && !stream_.drain)
                    stream_.drain = pa_stream_drain(stream_.stream, drainFinished, &stream_);
                // Fresh timing for the next look at the position (its reply wakes the worker).
                if (stream_.timing && pa_operation_get_state(stream_.timing) != PA_OPERATION_RUNNING) {
                    pa_operation_unref(stream_.timing);
                    stream_.timing = nullptr;
                }
                if (!stream_.timing) stream_.timing = pa_stream_update_timing_info(stream_.stream, nullptr, nullptr);
            }

            // Frames for the server, read without the loop's lock.
            if (writable > 0) {
                const std::uint64_t count = std::min<std::uint64_t>({writable, kBlockFrames, frames - stream_.written});
                if (!source_->read(stream_.written, count, block) || block.empty()) return false;
                PulseConnection::Lock lock(connection_);
                if (pa_stream_write(stream_.stream, block.data(), block.size() * sizeof(float), nullptr, 0,
                                    PA_SEEK_RELATIVE) < 0)
                    return false;
                stream_.written += block.size();
                continue;
            }

            connection_.waitUntil(Clock::now() + kTick, [&] {
                if (shared_->requestPending.load() || stream_.drained) return true;
                const pa_stream_state_t state = pa_stream_get_state(stream_.stream);
                if (!PA_STREAM_IS_GOOD(state)) return true;
                if (stream_.corked || stream_.written >= frames) return false;
                const std::size_t size = pa_stream_writable_size(stream_.stream);
                return size != std::size_t(-1) && size >= sizeof(float);
            });
        }
    }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<PcmSource> source_;
    PulseConnection& connection_;
    Stream stream_;
    bool ended_ = false;
};

class PulseAudioPlayer final : public AudioPlayer {
public:
    explicit PulseAudioPlayer(std::shared_ptr<PcmSource> source)
        : source_(std::move(source)), shared_(std::make_shared<Shared>()) {
        shared_->owner = this;
        frames_ = source_->frameCount();
        rate_ = source_->sampleRate();
    }

    ~PulseAudioPlayer() override {
        std::lock_guard guard(shared_->mutex);
        shared_->owner = nullptr;
        shared_->stopRequested = true;
        shared_->requestPending = true;
        PulseConnection::shared().notify();
    }

    double duration() const override { return rate_ > 0 ? double(frames_) / rate_ : 0.0; }

    double currentTime() const override {
        std::lock_guard guard(shared_->mutex);
        return rate_ > 0 ? double(shared_->positionFrames) / rate_ : 0.0;
    }

    void setCurrentTime(double seconds) override {
        const double clamped = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, duration());
        const auto frame = std::min(frames_, std::uint64_t(std::llround(clamped * rate_)));
        std::lock_guard guard(shared_->mutex);
        shared_->positionFrames = frame;
        ++shared_->generation;
        if (shared_->loopRunning) {
            shared_->seekFrame = frame;
            request();
        }
    }

    bool play() override {
        // Even without a connection now: the worker tries at once (a server
        // that came back is used), and a failure ends in finished(false).
        std::lock_guard guard(shared_->mutex);
        if (shared_->stopRequested) return false;
        shared_->wantPlaying = true;
        if (shared_->loopRunning) {
            request();
            return true;
        }
        shared_->loopRunning = true;
        ++shared_->generation;
        playbackQueue().async([shared = shared_, source = source_] { PlaybackLoop(shared, source).run(); });
        return true;
    }

    void pause() override {
        std::lock_guard guard(shared_->mutex);
        if (!shared_->wantPlaying) return;
        shared_->wantPlaying = false;
        request();
    }

    void stop() override {
        std::lock_guard guard(shared_->mutex);
        shared_->wantPlaying = false;
        shared_->stopRequested = true;
        request();
    }

    bool isPlaying() const override {
        std::lock_guard guard(shared_->mutex);
        return shared_->wantPlaying && shared_->loopRunning;
    }

private:
    // Mutex held.
    void request() {
        shared_->requestPending = true;
        PulseConnection::shared().notify();
    }

    std::shared_ptr<PcmSource> source_;
    std::shared_ptr<Shared> shared_;
    std::uint64_t frames_ = 0;
    int rate_ = 0;
};

}  // namespace

std::unique_ptr<AudioPlayer> AudioPlayer::create(std::shared_ptr<PcmSource> source) {
    if (!source || source->sampleRate() <= 0) return nullptr;
    return std::make_unique<PulseAudioPlayer>(std::move(source));
}
