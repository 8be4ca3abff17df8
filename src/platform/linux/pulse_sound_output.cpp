// Feedback sounds over libpulse: a plain (non-threaded) main loop per clip on
// the sound worker's thread. The context never autospawns a server: with no
// server running the connection fails at once and the clip is dropped.

#include "platform/sound_output.h"

#include "core/serial_queue.h"

#include <QFile>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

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

struct Playback {
    const SoundClip* clip = nullptr;
    size_t offset = 0;
    bool failed = false;
    bool done = false;
    pa_stream* stream = nullptr;
};

void writeMore(pa_stream* stream, size_t nbytes, void* userdata) {
    auto* playback = static_cast<Playback*>(userdata);
    const size_t remaining = size_t(playback->clip->pcm.size()) - playback->offset;
    const size_t count = std::min(nbytes, remaining);
    if (count > 0) {
        pa_stream_write(stream, playback->clip->pcm.constData() + playback->offset, count, nullptr, 0, PA_SEEK_RELATIVE);
        playback->offset += count;
    }
}

void drained(pa_stream*, int success, void* userdata) {
    auto* playback = static_cast<Playback*>(userdata);
    playback->failed = playback->failed || !success;
    playback->done = true;
}

void playNow(const SoundClip& clip) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Murmela");
    Playback playback;
    playback.clip = &clip;
    bool drainRequested = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5) +
                          std::chrono::milliseconds(clip.pcm.size() * 1000 /
                                                    std::max(1, clip.sampleRate * clip.channels * 2));
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (!playback.done && std::chrono::steady_clock::now() < deadline) {
            // Wait for the server at most 20 ms at a time, so the deadline holds.
            if (pa_mainloop_prepare(loop, 20000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                break;
            const pa_context_state_t state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (state == PA_CONTEXT_READY && !playback.stream) {
                pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, uint32_t(clip.sampleRate), uint8_t(clip.channels)};
                playback.stream = pa_stream_new(context, "feedback", &sampleFormat, nullptr);
                if (!playback.stream) break;
                pa_stream_set_write_callback(playback.stream, writeMore, &playback);
                if (pa_stream_connect_playback(playback.stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
                    break;
            }
            if (playback.stream) {
                const pa_stream_state_t streamState = pa_stream_get_state(playback.stream);
                if (!PA_STREAM_IS_GOOD(streamState)) break;
                if (streamState == PA_STREAM_READY && !drainRequested &&
                    playback.offset >= size_t(clip.pcm.size())) {
                    drainRequested = true;
                    pa_operation* op = pa_stream_drain(playback.stream, drained, &playback);
                    if (op) pa_operation_unref(op);
                }
            }
        }
    }
    if (playback.done && !playback.failed) completed.fetch_add(1);
    if (playback.stream) {
        pa_stream_disconnect(playback.stream);
        pa_stream_unref(playback.stream);
    }
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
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
    soundQueue().async([clip] { playNow(*clip); });
}

void waitUntilIdle() { soundQueue().drain(); }

int completedCount() { return completed.load(); }

}  // namespace SoundOutput
