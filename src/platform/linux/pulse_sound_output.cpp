// Feedback sounds over libpulse: each clip is a playback stream on the
// process's one sound-server connection (PulseConnection), started and
// awaited on the sound worker's thread, never on the caller's. The
// connection never autospawns a server: with no server running the clip is
// dropped at once; a server that does not answer costs the worker at most
// the deadlines below, never the caller.

#include "platform/sound_output.h"

#include "core/serial_queue.h"
#include "platform/linux/pulse_connection.h"

#include <QFile>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

quint32 le32(const char* p) {
    return quint32(quint8(p[0])) | (quint32(quint8(p[1])) << 8) | (quint32(quint8(p[2])) << 16) |
           (quint32(quint8(p[3])) << 24);
}
quint16 le16(const char* p) { return quint16(quint8(p[0]) | (quint8(p[1]) << 8)); }

std::atomic<int> completed{0};

SerialQueue& soundQueue() {
    static SerialQueue queue(QStringLiteral("com.talvo.app.sounds"));
    return queue;
}

// The clips queued for the worker and not yet started, oldest first. A burst
// of key presses must not leave feedback playing on long after: a sound that
// is already waiting is not queued again, and no more than kMaxWaiting wait.
constexpr std::size_t kMaxWaiting = 4;

struct WaitingClips {
    std::mutex mutex;
    std::deque<std::shared_ptr<const SoundClip>> clips;
};

WaitingClips& waitingClips() {
    static WaitingClips waiting;
    return waiting;
}

bool sameSound(const SoundClip& a, const SoundClip& b) {
    return a.sampleRate == b.sampleRate && a.channels == b.channels && a.pcm == b.pcm;
}

// How long a clip may wait for the connection. A clip that has to wait for a
// server that does not answer is dropped; feedback that comes late is no
// feedback.
constexpr auto kConnectTimeout = std::chrono::seconds(2);

// One clip on its way through the server. Filled by the worker, changed by the
// callbacks on the connection's loop thread (with the loop's lock held).
struct Playback {
    const SoundClip* clip = nullptr;
    size_t offset = 0;
    bool failed = false;
    bool done = false;
    pa_operation* drain = nullptr;
};

void drained(pa_stream*, int success, void* userdata) {
    auto* playback = static_cast<Playback*>(userdata);
    playback->failed = playback->failed || !success;
    playback->done = true;
    PulseConnection::shared().notify();
}

void writeMore(pa_stream* stream, size_t nbytes, void* userdata) {
    auto* playback = static_cast<Playback*>(userdata);
    const size_t remaining = size_t(playback->clip->pcm.size()) - playback->offset;
    const size_t count = std::min(nbytes, remaining);
    if (count > 0) {
        pa_stream_write(stream, playback->clip->pcm.constData() + playback->offset, count, nullptr, 0, PA_SEEK_RELATIVE);
        playback->offset += count;
    }
    // Everything is written: the clip is over once the server has played it.
    if (playback->offset >= size_t(playback->clip->pcm.size()) && !playback->drain)
        playback->drain = pa_stream_drain(stream, drained, playback);
}

void streamStateChanged(pa_stream*, void*) { PulseConnection::shared().notify(); }

// On the sound worker.
void playNow(const SoundClip& clip) {
    PulseConnection& connection = PulseConnection::shared();
    // No server: silence, at once.
    if (connection.waitReady(kConnectTimeout) < 0) return;
    Playback playback;
    playback.clip = &clip;
    pa_stream* stream = nullptr;
    {
        PulseConnection::Lock lock(connection);
        if (!connection.contextReady()) return;
        pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, uint32_t(clip.sampleRate), uint8_t(clip.channels)};
        stream = pa_stream_new(connection.context(), "feedback", &sampleFormat, nullptr);
        if (!stream) return;
        pa_stream_set_state_callback(stream, streamStateChanged, nullptr);
        pa_stream_set_write_callback(stream, writeMore, &playback);
        if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
            playback.failed = true;
    }
    const auto deadline = PulseConnection::Clock::now() + std::chrono::seconds(5) +
                          std::chrono::milliseconds(clip.pcm.size() * 1000 /
                                                    std::max(1, clip.sampleRate * clip.channels * 2));
    if (!playback.failed)
        connection.waitUntil(deadline, [&] { return playback.done || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
    PulseConnection::Lock lock(connection);
    if (playback.done && !playback.failed) completed.fetch_add(1);
    // No callback may reach `playback` once this returns.
    if (playback.drain) {
        if (pa_operation_get_state(playback.drain) == PA_OPERATION_RUNNING) pa_operation_cancel(playback.drain);
        pa_operation_unref(playback.drain);
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

}  // namespace

std::optional<SoundClip> SoundClip::load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = file.readAll();
    if (data.size() < 12 || !data.startsWith("RIFF") || data.mid(8, 4) != "WAVE") return std::nullopt;
    int format = 0, channels = 0, rate = 0, bits = 0;
    QByteArray samples;
    qsizetype pos = 12;
    while (pos + 8 <= data.size()) {
        const QByteArray id = data.mid(pos, 4);
        const quint32 size = le32(data.constData() + pos + 4);
        const qsizetype body = pos + 8;
        if (qint64(body) + qint64(size) > data.size()) {
            if (id != "data") return std::nullopt;
        }
        if (id == "fmt " && size >= 16) {
            format = le16(data.constData() + body);
            channels = le16(data.constData() + body + 2);
            rate = int(le32(data.constData() + body + 4));
            bits = le16(data.constData() + body + 14);
            if (format == 0xFFFE && size >= 26) format = le16(data.constData() + body + 24);
        } else if (id == "data") {
            samples = data.mid(body, std::min<qsizetype>(qsizetype(size), data.size() - body));
        }
        pos = body + qsizetype(size) + (size & 1);
    }
    if (channels < 1 || channels > 2 || rate < 1000 || rate > 384000 || samples.isEmpty()) return std::nullopt;
    SoundClip clip;
    clip.sampleRate = rate;
    clip.channels = channels;
    const int bytesPerSample = bits / 8;
    if (bytesPerSample < 1) return std::nullopt;
    const qsizetype count = samples.size() / bytesPerSample;
    clip.pcm.resize(count * 2);
    auto* out = reinterpret_cast<qint16*>(clip.pcm.data());
    const char* in = samples.constData();
    for (qsizetype i = 0; i < count; ++i) {
        const char* s = in + i * bytesPerSample;
        qint32 value = 0;
        if (format == 1 && bits == 8) value = (qint32(quint8(s[0])) - 128) << 8;
        else if (format == 1 && bits == 16) value = qint16(le16(s));
        else if (format == 1 && bits == 24)
            value = (qint32(quint8(s[0])) | (qint32(quint8(s[1])) << 8) | (qint32(qint8(s[2])) << 16)) >> 8;
        else if (format == 1 && bits == 32) value = qint32(le32(s)) >> 16;
        else if (format == 3 && bits == 32) {
            float f;
            const quint32 raw = le32(s);
            std::memcpy(&f, &raw, 4);
            value = qint32(std::clamp(f, -1.0f, 1.0f) * 32767.0f);
        } else
            return std::nullopt;
        out[i] = qint16(value);
    }
    return clip;
}

namespace SoundOutput {

void play(std::shared_ptr<const SoundClip> clip) {
    if (!clip || clip->pcm.isEmpty()) return;
    WaitingClips& waiting = waitingClips();
    {
        const std::lock_guard<std::mutex> lock(waiting.mutex);
        if (waiting.clips.size() >= kMaxWaiting) return;
        for (const std::shared_ptr<const SoundClip>& queued : waiting.clips)
            if (sameSound(*queued, *clip)) return;
        waiting.clips.push_back(std::move(clip));
    }
    // Each task plays the oldest waiting clip.
    soundQueue().async([] {
        WaitingClips& pending = waitingClips();
        std::shared_ptr<const SoundClip> next;
        {
            const std::lock_guard<std::mutex> lock(pending.mutex);
            if (pending.clips.empty()) return;
            next = std::move(pending.clips.front());
            pending.clips.pop_front();
        }
        playNow(*next);
    });
}

void waitUntilIdle() { soundQueue().drain(); }

int completedCount() { return completed.load(); }

}  // namespace SoundOutput
