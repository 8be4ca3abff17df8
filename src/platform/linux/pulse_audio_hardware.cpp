// The audio hardware layer over libpulse (PulseAudio, or PipeWire's pulse
// server).
//
// Devices are the server's sources without the monitors of sinks: a monitor
// replays what an output plays and is no microphone. A source's index is the
// device identifier, its name the persistent UID and its description the
// display name.
//
// Everything runs on the process's one sound-server connection
// (PulseConnection, whose header states the locking and blocking rules): the
// device queries are requests on its context, the change notices come from
// its subscription, and every capture stream is a stream on its context, so
// the connection's loop thread is the capture's I/O thread. Each query waits
// for its answer with a deadline; a stalled server therefore costs at most
// the deadline, a vanished one fails at once. The server is never
// autospawned.

#include "platform/audio_hardware.h"

#include "core/serial_queue.h"
#include "platform/linux/pulse_connection.h"

#include <QHashFunctions>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

std::size_t qHash(const AudioInputDevice& device, std::size_t seed) noexcept {
    seed = ::qHash(device.id, seed);
    seed = ::qHash(device.uid, seed);
    return ::qHash(device.name, seed);
}

namespace {

using Clock = PulseConnection::Clock;
using namespace std::chrono_literals;

// How long a caller waits for the server at most.
constexpr auto kConnectTimeout = 2000ms;
constexpr auto kOperationTimeout = 2000ms;
constexpr auto kStreamConnectTimeout = 3000ms;
// The size of one capture fragment: small enough to keep the latency low,
// large enough not to wake the I/O thread needlessly.
constexpr double kFragmentSeconds = 0.02;

int errorStatus(int paError) { return paError > 0 ? -paError : -PA_ERR_UNKNOWN; }

void notifyOperation(pa_operation*, void* userdata) { static_cast<PulseConnection*>(userdata)->notify(); }

// What the server says about one source.
struct SourceFacts {
    std::uint32_t index = PA_INVALID_INDEX;
    QString name;
    QString description;
    pa_sample_spec sampleFormat{PA_SAMPLE_INVALID, 0, 0};
    bool isMonitor = false;
};

SourceFacts factsOf(const pa_source_info* info) {
    SourceFacts facts;
    facts.index = info->index;
    facts.name = QString::fromUtf8(info->name ? info->name : "");
    facts.description = QString::fromUtf8(info->description ? info->description : "");
    facts.sampleFormat = info->sample_spec;
    facts.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    return facts;
}

// Filled on the loop thread; read by the waiting caller once the request
// has finished or been cancelled.
struct SourceRequest {
    bool finished = false;
    bool failed = false;
    std::vector<SourceFacts> sources;

    static void callback(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* request = static_cast<SourceRequest*>(userdata);
        if (eol < 0) request->failed = true;
        if (info) request->sources.push_back(factsOf(info));
        if (eol != 0) {
            request->finished = true;
            PulseConnection::shared().notify();
        }
    }
};

// One source by index or by name; none when it does not exist, cannot be
// read, or is a monitor.
std::optional<SourceFacts> querySource(std::optional<std::uint32_t> index, const QByteArray& name = QByteArray()) {
    SourceRequest request;
    const bool ran = PulseConnection::shared().runOperation(
        [&](pa_context* context) {
            return index ? pa_context_get_source_info_by_index(context, *index, &SourceRequest::callback, &request)
                         : pa_context_get_source_info_by_name(context, name.constData(), &SourceRequest::callback,
                                                              &request);
        },
        request.finished, kOperationTimeout);
    if (!ran || request.failed || request.sources.empty() || request.sources.front().isMonitor) return std::nullopt;
    return request.sources.front();
}

// ---- Capture stream --------------------------------------------------------------

// A record stream on the shared context. Its callbacks run on the
// connection's loop thread with the loop's lock held; every member that
// touches the stream takes that lock.
class PulseInputStream final : public AudioInputStream {
public:
    PulseInputStream() : connection_(PulseConnection::shared()) {}
    ~PulseInputStream() override { uninitialize(); }

    int open() { return connection_.waitReady(kConnectTimeout); }

    int setCurrentDevice(std::uint32_t deviceID) override {
        if (stream_) return -PA_ERR_BADSTATE;
        const std::optional<SourceFacts> source = querySource(deviceID);
        if (!source) return -PA_ERR_NOENTITY;
        sourceName_ = source->name.toUtf8();
        deviceFormat_ = AudioStreamFormat{double(source->sampleFormat.rate), source->sampleFormat.channels};
        return 0;
    }

    std::optional<AudioStreamFormat> deviceStreamFormat() override {
        if (sourceName_.isEmpty()) return std::nullopt;
        return deviceFormat_;
    }

    int setClientFormat(const AudioStreamFormat& format) override {
        if (stream_) return -PA_ERR_BADSTATE;
        const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, std::uint32_t(format.sampleRate),
                                  std::uint8_t(std::min<std::uint32_t>(format.channelsPerFrame, 255))};
        if (format.sampleRate < 1 || format.channelsPerFrame == 0 || format.channelsPerFrame > PA_CHANNELS_MAX ||
            !pa_sample_spec_valid(&sampleFormat))
            return -PA_ERR_INVALID;
        sampleFormat_ = sampleFormat;
        return 0;
    }

    int setMaximumFramesPerSlice(std::uint32_t frames) override {
        if (frames == 0) return -PA_ERR_INVALID;
        PulseConnection::Lock lock(connection_);
        maximumFrames_ = frames;
        return 0;
    }

    int setInputCallback(InputCallback callback) override {
        PulseConnection::Lock lock(connection_);
        callback_ = std::move(callback);
        return 0;
    }

    int initialize() override {
        if (stream_) return 0;
        if (sourceName_.isEmpty() || sampleFormat_.format == PA_SAMPLE_INVALID) return -PA_ERR_BADSTATE;
        const int ready = connection_.waitReady(kConnectTimeout);
        if (ready < 0) return ready;
        {
            PulseConnection::Lock lock(connection_);
            if (!connection_.contextReady()) return -PA_ERR_CONNECTIONTERMINATED;
            pa_context* context = connection_.context();
            pa_channel_map map;
            if (!pa_channel_map_init_extend(&map, sampleFormat_.channels, PA_CHANNEL_MAP_DEFAULT)) return -PA_ERR_INVALID;
            stream_ = pa_stream_new(context, "Murmela recording", &sampleFormat_, &map);
            if (!stream_) return errorStatus(pa_context_errno(context));
            pa_stream_set_state_callback(stream_, &PulseInputStream::onStreamState, this);
            pa_stream_set_read_callback(stream_, &PulseInputStream::onRead, this);
            pa_buffer_attr attributes;
            attributes.maxlength = std::uint32_t(-1);
            attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
            attributes.fragsize = std::uint32_t(pa_frame_size(&sampleFormat_) * std::max(1.0, sampleFormat_.rate * kFragmentSeconds));
            const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
            if (pa_stream_connect_record(stream_, sourceName_.constData(), &attributes, flags) < 0) {
                const int status = errorStatus(pa_context_errno(context));
                releaseStreamLocked();
                return status;
            }
        }
        int status = -PA_ERR_TIMEOUT;
        connection_.waitUntil(Clock::now() + kStreamConnectTimeout, [&] {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) status = 0;
            else if (!PA_STREAM_IS_GOOD(state)) status = errorStatus(pa_context_errno(pa_stream_get_context(stream_)));
            return state != PA_STREAM_CREATING;
        });
        if (status < 0) {
            PulseConnection::Lock lock(connection_);
            releaseStreamLocked();
        }
        return status;
    }

    int start() override {
        if (!stream_) return -PA_ERR_BADSTATE;
        {
            PulseConnection::Lock lock(connection_);
            delivering_ = true;
        }
        const int status = cork(false);
        if (status < 0) {
            PulseConnection::Lock lock(connection_);
            delivering_ = false;
        }
        return status;
    }

    int stop() override {
        if (!stream_) return 0;
        {
            // From here on no slice reaches the callback: callbacks run with
            // this lock held and check the flag first.
            PulseConnection::Lock lock(connection_);
            delivering_ = false;
        }
        return cork(true);
    }

    int uninitialize() override {
        PulseConnection::Lock lock(connection_);
        delivering_ = false;
        releaseStreamLocked();
        return 0;
    }

    int render(std::uint32_t frameCount, float* const* channels) override {
        // Called from the callback, on the loop thread, with the lock held.
        if (!current_ || frameCount > currentFrames_) return -PA_ERR_INVALID;
        const std::uint32_t channelCount = sampleFormat_.channels;
        for (std::uint32_t c = 0; c < channelCount; ++c) {
            float* out = channels[c];
            const float* in = current_ + c;
            for (std::uint32_t frame = 0; frame < frameCount; ++frame) out[frame] = in[std::size_t(frame) * channelCount];
        }
        return 0;
    }

private:
    int cork(bool paused) {
        struct Result {
            bool finished = false;
            bool success = false;
        } result;
        pa_operation* operation = nullptr;
        {
            PulseConnection::Lock lock(connection_);
            if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return -PA_ERR_BADSTATE;
            operation = pa_stream_cork(
                stream_, paused ? 1 : 0,
                [](pa_stream*, int success, void* userdata) {
                    auto* result = static_cast<Result*>(userdata);
                    result->success = success != 0;
                    result->finished = true;
                    PulseConnection::shared().notify();
                },
                &result);
            if (!operation) return errorStatus(pa_context_errno(pa_stream_get_context(stream_)));
            pa_operation_set_state_callback(operation, &notifyOperation, &connection_);
        }
        connection_.waitUntil(Clock::now() + kOperationTimeout, [&] {
            return result.finished || pa_operation_get_state(operation) != PA_OPERATION_RUNNING;
        });
        PulseConnection::Lock lock(connection_);
        pa_operation_set_state_callback(operation, nullptr, nullptr);
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (!result.finished) return -PA_ERR_TIMEOUT;
        return result.success ? 0 : errorStatus(pa_context_errno(pa_stream_get_context(stream_)));
    }

    void releaseStreamLocked() {
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    static void onStreamState(pa_stream*, void* userdata) {
        static_cast<PulseInputStream*>(userdata)->connection_.notify();
    }

    // Loop thread, lock held: hands every complete fragment on in slices.
    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        const std::size_t frameBytes = pa_frame_size(&self->sampleFormat_);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (no data) is skipped; so is everything while stopped.
            if (data && self->delivering_ && self->callback_) {
                const auto* samples = static_cast<const float*>(data);
                const std::size_t frames = bytes / frameBytes;
                std::size_t offset = 0;
                while (offset < frames) {
                    const auto slice = std::uint32_t(std::min<std::size_t>(self->maximumFrames_, frames - offset));
                    self->current_ = samples + offset * self->sampleFormat_.channels;
                    self->currentFrames_ = slice;
                    self->callback_(slice);
                    offset += slice;
                }
                self->current_ = nullptr;
                self->currentFrames_ = 0;
            }
            pa_stream_drop(stream);
        }
    }

    PulseConnection& connection_;
    QByteArray sourceName_;
    AudioStreamFormat deviceFormat_;
    pa_sample_spec sampleFormat_{PA_SAMPLE_INVALID, 0, 0};
    pa_stream* stream_ = nullptr;
    // Loop's lock: the callback's view.
    InputCallback callback_;
    std::uint32_t maximumFrames_ = 4096;
    bool delivering_ = false;
    const float* current_ = nullptr;
    std::uint32_t currentFrames_ = 0;
};

// ---- Device queries and change notices ------------------------------------------------

class PulseAudioHardware final : public AudioHardware {
public:
    PulseAudioHardware() : connection_(PulseConnection::shared()) {
        // The device listeners hear of every source or server event, of the
        // loss of the server (once: the attempts to reach it again are no
        // news) and of its return (events may have been missed meanwhile).
        connection_.addObserver([this](PulseConnection::Event event) {
            switch (event) {
            case PulseConnection::Event::ready:
            case PulseConnection::Event::lost:
            case PulseConnection::Event::sourceEvent:
            case PulseConnection::Event::serverEvent: notifyListeners(); break;
            case PulseConnection::Event::snapshotChanged: break;
            }
        });
    }

    bool isAvailable() override { return connection_.waitReady(kConnectTimeout) == 0; }

    std::vector<std::uint32_t> allDeviceIDs() override {
        SourceRequest request;
        const bool ran = connection_.runOperation(
            [&](pa_context* context) {
                return pa_context_get_source_info_list(context, &SourceRequest::callback, &request);
            },
            request.finished, kOperationTimeout);
        std::vector<std::uint32_t> ids;
        if (!ran || request.failed) return ids;
        for (const SourceFacts& source : request.sources)
            if (!source.isMonitor) ids.push_back(source.index);
        return ids;
    }

    std::optional<std::vector<std::uint32_t>> inputStreamChannels(std::uint32_t deviceID) override {
        const std::optional<SourceFacts> source = querySource(deviceID);
        if (!source) return std::nullopt;
        return std::vector<std::uint32_t>{source->sampleFormat.channels};
    }

    std::optional<QString> stringProperty(std::uint32_t deviceID, StringProperty property) override {
        const std::optional<SourceFacts> source = querySource(deviceID);
        if (!source) return std::nullopt;
        const QString& value = property == StringProperty::uid ? source->name : source->description;
        if (value.isEmpty()) return std::nullopt;
        return value;
    }

    std::optional<double> nominalSampleRate(std::uint32_t deviceID) override {
        const std::optional<SourceFacts> source = querySource(deviceID);
        if (!source) return std::nullopt;
        return double(source->sampleFormat.rate);
    }

    std::optional<std::uint32_t> defaultInputDeviceID() override {
        struct ServerRequest {
            bool finished = false;
            QByteArray defaultSource;
        } request;
        const bool ran = connection_.runOperation(
            [&](pa_context* context) {
                return pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* userdata) {
                        auto* request = static_cast<ServerRequest*>(userdata);
                        if (info && info->default_source_name) request->defaultSource = info->default_source_name;
                        request->finished = true;
                        PulseConnection::shared().notify();
                    },
                    &request);
            },
            request.finished, kOperationTimeout);
        if (!ran || request.defaultSource.isEmpty()) return std::nullopt;
        const std::optional<SourceFacts> source = querySource(std::nullopt, request.defaultSource);
        if (!source) return std::nullopt;
        return source->index;
    }

    std::int64_t addDeviceListener(SerialQueue& queue, std::function<void()> listener) override {
        // Ready means subscribed: from here on every event reaches the
        // listeners.
        const int status = connection_.waitReady(kConnectTimeout);
        if (status < 0) return status;
        std::lock_guard guard(listenersMutex_);
        const ListenerID id = ++lastListenerID_;
        listeners_.emplace(id, Listener{&queue, std::move(listener)});
        return std::int64_t(id);
    }

    void removeDeviceListener(ListenerID id) override {
        std::lock_guard guard(listenersMutex_);
        listeners_.erase(id);
    }

    std::unique_ptr<AudioInputStream> newInputStream(int* status) override {
        auto stream = std::make_unique<PulseInputStream>();
        const int ready = stream->open();
        if (status) *status = ready;
        if (ready < 0) return nullptr;
        return stream;
    }

private:
    struct Listener {
        SerialQueue* queue;
        std::function<void()> callback;
    };

    // Loop thread.
    void notifyListeners() {
        std::lock_guard guard(listenersMutex_);
        for (const auto& [id, listener] : listeners_) listener.queue->async(listener.callback);
    }

    PulseConnection& connection_;
    std::mutex listenersMutex_;
    std::map<ListenerID, Listener> listeners_;
    ListenerID lastListenerID_ = 0;
};

}  // namespace

AudioHardware& AudioHardware::shared() {
    // Made on first use and never destroyed, like the connection it uses.
    static AudioHardware* hardware = new PulseAudioHardware();
    return *hardware;
}
