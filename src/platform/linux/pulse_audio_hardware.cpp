// The audio hardware layer over libpulse (PulseAudio, or PipeWire's pulse
// server).
//
// Devices are the server's sources without the monitors of sinks: a monitor
// replays what an output plays and is no microphone. A source's index is the
// device identifier, its name the persistent UID and its description the
// display name.
//
// Each connection runs on a pa_threaded_mainloop of its own: one shared
// connection answers the device queries and carries the subscription to
// source and server events; every capture stream has its own, whose thread is
// the capture's I/O thread. Callers never wait on the main loop's own
// condition (it has no time limit); they poll the state they wait for under
// the loop's lock and sleep on a condition variable of ours between polls,
// with a deadline on every wait. A stalled server therefore costs at most the
// deadline; a vanished one fails at once. The server is never autospawned.

#include "platform/audio_hardware.h"

#include "core/serial_queue.h"

#include <QHashFunctions>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

std::size_t qHash(const AudioInputDevice& device, std::size_t seed) noexcept {
    seed = ::qHash(device.id, seed);
    seed = ::qHash(device.uid, seed);
    return ::qHash(device.name, seed);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a caller waits for the server at most.
constexpr auto kConnectTimeout = 2000ms;
constexpr auto kOperationTimeout = 2000ms;
constexpr auto kStreamConnectTimeout = 3000ms;
// How often the shared connection tries again after losing the server while
// someone listens for device changes.
constexpr pa_usec_t kReconnectDelayUsec = 1000 * 1000;
// The size of one capture fragment: small enough to keep the latency low,
// large enough not to wake the I/O thread needlessly.
constexpr double kFragmentSeconds = 0.02;

int errorStatus(int paError) { return paError > 0 ? -paError : -PA_ERR_UNKNOWN; }

// Wakes callers that wait for a state the main loop thread changes.
class Waker {
public:
    void notify() {
        {
            std::lock_guard guard(mutex_);
            ++generation_;
        }
        condition_.notify_all();
    }
    // Sleeps until the next notify() or a short while, whichever comes first.
    void pause(Clock::time_point deadline) {
        std::unique_lock guard(mutex_);
        const std::uint64_t seen = generation_;
        const auto until = std::min(deadline, Clock::now() + 10ms);
        condition_.wait_until(guard, until, [&] { return generation_ != seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::uint64_t generation_ = 0;
};

// A threaded main loop and the context on it. Everything touching `context`
// holds the loop's lock (callbacks run with it held).
class PulseConnection {
public:
    explicit PulseConnection(const char* clientName) : clientName_(clientName) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }
    virtual ~PulseConnection() {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        dropContext();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    class Locker {
    public:
        explicit Locker(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
        ~Locker() { pa_threaded_mainloop_unlock(loop_); }

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }  // loop's lock held
    Waker& waker() { return waker_; }

    // Polls `done` (called with the loop's lock held) until it holds or the
    // deadline passes. Called without the lock.
    bool waitUntil(Clock::time_point deadline, const std::function<bool()>& done) {
        for (;;) {
            {
                Locker lock(loop_);
                if (done()) return true;
            }
            if (Clock::now() >= deadline) return false;
            waker_.pause(deadline);
        }
    }

    // Makes sure the context is connected, connecting a new one when there is
    // none or the last one failed. 0 or a negative error code. Without lock.
    int ensureReady(Clock::duration timeout = kConnectTimeout) {
        if (!loop_) return -PA_ERR_INTERNAL;
        {
            Locker lock(loop_);
            if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return 0;
            if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                const int status = connectLocked();
                if (status < 0) return status;
            }
        }
        int status = -PA_ERR_TIMEOUT;
        waitUntil(Clock::now() + timeout, [&] {
            const pa_context_state_t state = context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
            if (state == PA_CONTEXT_READY) {
                status = 0;
                return true;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                status = context_ ? errorStatus(pa_context_errno(context_)) : -PA_ERR_CONNECTIONREFUSED;
                return true;
            }
            return false;
        });
        return status;
    }

    // Runs one server operation: `start` issues it (loop's lock held) with the
    // given userdata and returns it; the operation's callback sets
    // `finished`. Waits for the callback, the end of the operation or the
    // deadline; an operation that did not finish in time is cancelled, so its
    // callback cannot run later. True when the callback ran.
    bool runOperation(const std::function<pa_operation*(pa_context*)>& start, const bool& finished,
                      Clock::duration timeout = kOperationTimeout) {
        if (ensureReady() < 0) return false;
        pa_operation* operation = nullptr;
        {
            Locker lock(loop_);
            if (!context_) return false;
            operation = start(context_);
            if (!operation) return false;
        }
        waitUntil(Clock::now() + timeout, [&] {
            return finished || pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !context_ ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        });
        Locker lock(loop_);
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return finished;
    }

protected:
    // Loop's lock held. Replaces the context with a new one and starts
    // connecting it.
    int connectLocked() {
        dropContext();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName_);
        if (!context_) return -PA_ERR_INTERNAL;
        pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            const int status = errorStatus(pa_context_errno(context_));
            dropContext();
            return status;
        }
        return 0;
    }

    void dropContext() {
        if (!context_) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    // Loop thread: the context's state changed.
    virtual void contextStateChanged(pa_context_state_t) {}

private:
    static void onContextState(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseConnection*>(userdata);
        self->contextStateChanged(pa_context_get_state(context));
        self->waker_.notify();
    }

    const char* clientName_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    Waker waker_;
};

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

struct SourceRequest {
    bool finished = false;
    bool failed = false;
    std::vector<SourceFacts> sources;
    Waker* waker = nullptr;

    static void callback(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* request = static_cast<SourceRequest*>(userdata);
        if (eol < 0) request->failed = true;
        if (info) request->sources.push_back(factsOf(info));
        if (eol != 0) {
            request->finished = true;
            request->waker->notify();
        }
    }
};

// One source by index or by name; none when it does not exist, cannot be
// read, or is a monitor.
std::optional<SourceFacts> querySource(PulseConnection& connection, std::optional<std::uint32_t> index,
                                       const QByteArray& name = QByteArray()) {
    SourceRequest request;
    request.waker = &connection.waker();
    const bool ran = connection.runOperation(
        [&](pa_context* context) {
            return index ? pa_context_get_source_info_by_index(context, *index, &SourceRequest::callback, &request)
                         : pa_context_get_source_info_by_name(context, name.constData(), &SourceRequest::callback,
                                                              &request);
        },
        request.finished);
    if (!ran || request.failed || request.sources.empty() || request.sources.front().isMonitor) return std::nullopt;
    return request.sources.front();
}

// ---- Capture stream --------------------------------------------------------------

class PulseInputStream final : public AudioInputStream {
public:
    PulseInputStream() : connection_("Murmela capture") {}
    ~PulseInputStream() override { uninitialize(); }

    int open() { return connection_.ensureReady(); }

    int setCurrentDevice(std::uint32_t deviceID) override {
        if (stream_) return -PA_ERR_BADSTATE;
        const std::optional<SourceFacts> source = querySource(connection_, deviceID);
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
        PulseConnection::Locker lock(connection_.loop());
        maximumFrames_ = frames;
        return 0;
    }

    int setInputCallback(InputCallback callback) override {
        PulseConnection::Locker lock(connection_.loop());
        callback_ = std::move(callback);
        return 0;
    }

    int initialize() override {
        if (stream_) return 0;
        if (sourceName_.isEmpty() || sampleFormat_.format == PA_SAMPLE_INVALID) return -PA_ERR_BADSTATE;
        const int ready = connection_.ensureReady();
        if (ready < 0) return ready;
        {
            PulseConnection::Locker lock(connection_.loop());
            pa_context* context = connection_.context();
            if (!context) return -PA_ERR_CONNECTIONTERMINATED;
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
            else if (!PA_STREAM_IS_GOOD(state)) status = errorStatus(pa_context_errno(connection_.context()));
            return state != PA_STREAM_CREATING;
        });
        if (status < 0) {
            PulseConnection::Locker lock(connection_.loop());
            releaseStreamLocked();
        }
        return status;
    }

    int start() override {
        if (!stream_) return -PA_ERR_BADSTATE;
        {
            PulseConnection::Locker lock(connection_.loop());
            delivering_ = true;
        }
        const int status = cork(false);
        if (status < 0) {
            PulseConnection::Locker lock(connection_.loop());
            delivering_ = false;
        }
        return status;
    }

    int stop() override {
        if (!stream_) return 0;
        {
            // From here on no slice reaches the callback: callbacks run with
            // this lock held and check the flag first.
            PulseConnection::Locker lock(connection_.loop());
            delivering_ = false;
        }
        return cork(true);
    }

    int uninitialize() override {
        if (!connection_.loop()) return 0;
        PulseConnection::Locker lock(connection_.loop());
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
            Waker* waker = nullptr;
        } result;
        result.waker = &connection_.waker();
        pa_operation* operation = nullptr;
        {
            PulseConnection::Locker lock(connection_.loop());
            if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return -PA_ERR_BADSTATE;
            operation = pa_stream_cork(
                stream_, paused ? 1 : 0,
                [](pa_stream*, int success, void* userdata) {
                    auto* result = static_cast<Result*>(userdata);
                    result->success = success != 0;
                    result->finished = true;
                    result->waker->notify();
                },
                &result);
            if (!operation) return errorStatus(pa_context_errno(connection_.context()));
        }
        connection_.waitUntil(Clock::now() + kOperationTimeout, [&] {
            return result.finished || pa_operation_get_state(operation) != PA_OPERATION_RUNNING;
        });
        PulseConnection::Locker lock(connection_.loop());
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (!result.finished) return -PA_ERR_TIMEOUT;
        return result.success ? 0 : errorStatus(pa_context_errno(connection_.context()));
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
        static_cast<PulseInputStream*>(userdata)->connection_.waker().notify();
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

    PulseConnection connection_;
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

class PulseAudioHardware final : public AudioHardware, private PulseConnection {
public:
    PulseAudioHardware() : PulseConnection("Murmela") {}

    bool isAvailable() override { return ensureReady() == 0; }

    std::vector<std::uint32_t> allDeviceIDs() override {
        SourceRequest request;
        request.waker = &waker();
        const bool ran = runOperation(
            [&](pa_context* context) {
                return pa_context_get_source_info_list(context, &SourceRequest::callback, &request);
            },
            request.finished);
        std::vector<std::uint32_t> ids;
        if (!ran || request.failed) return ids;
        for (const SourceFacts& source : request.sources)
            if (!source.isMonitor) ids.push_back(source.index);
        return ids;
    }

    std::optional<std::vector<std::uint32_t>> inputStreamChannels(std::uint32_t deviceID) override {
        const std::optional<SourceFacts> source = querySource(*this, deviceID);
        if (!source) return std::nullopt;
        return std::vector<std::uint32_t>{source->sampleFormat.channels};
    }

    std::optional<QString> stringProperty(std::uint32_t deviceID, StringProperty property) override {
        const std::optional<SourceFacts> source = querySource(*this, deviceID);
        if (!source) return std::nullopt;
        const QString& value = property == StringProperty::uid ? source->name : source->description;
        if (value.isEmpty()) return std::nullopt;
        return value;
    }

    std::optional<double> nominalSampleRate(std::uint32_t deviceID) override {
        const std::optional<SourceFacts> source = querySource(*this, deviceID);
        if (!source) return std::nullopt;
        return double(source->sampleFormat.rate);
    }

    std::optional<std::uint32_t> defaultInputDeviceID() override {
        struct ServerRequest {
            bool finished = false;
            QByteArray defaultSource;
            Waker* waker = nullptr;
        } request;
        request.waker = &waker();
        const bool ran = runOperation(
            [&](pa_context* context) {
                return pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* userdata) {
                        auto* request = static_cast<ServerRequest*>(userdata);
                        if (info && info->default_source_name) request->defaultSource = info->default_source_name;
                        request->finished = true;
                        request->waker->notify();
                    },
                    &request);
            },
            request.finished);
        if (!ran || request.defaultSource.isEmpty()) return std::nullopt;
        const std::optional<SourceFacts> source = querySource(*this, std::nullopt, request.defaultSource);
        if (!source) return std::nullopt;
        return source->index;
    }

    std::int64_t addDeviceListener(SerialQueue& queue, std::function<void()> listener) override {
        const int status = ensureReady();
        if (status < 0) return status;
        // The subscription is made each time the connection becomes ready;
        // wait until the server has confirmed it.
        bool subscribed = false;
        const bool answered = waitUntil(Clock::now() + kOperationTimeout, [&] {
            subscribed = subscription_ == Subscription::active;
            return subscription_ != Subscription::pending || !context() ||
                   pa_context_get_state(context()) != PA_CONTEXT_READY;
        });
        if (!subscribed) return answered ? -PA_ERR_CONNECTIONTERMINATED : -PA_ERR_TIMEOUT;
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
    enum class Subscription { pending, active, failed };

    struct Listener {
        SerialQueue* queue;
        std::function<void()> callback;
    };

    // Loop thread.
    void contextStateChanged(pa_context_state_t state) override {
        if (state == PA_CONTEXT_READY) {
            subscription_ = Subscription::pending;
            pa_context_set_subscribe_callback(context(), &PulseAudioHardware::onEvent, this);
            const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
            pa_operation* operation = pa_context_subscribe(
                context(), mask,
                [](pa_context*, int success, void* userdata) {
                    auto* self = static_cast<PulseAudioHardware*>(userdata);
                    self->subscription_ = success ? Subscription::active : Subscription::failed;
                    self->waker().notify();
                    // Events may have been missed while the server was away.
                    if (success && self->lostServer_) {
                        self->lostServer_ = false;
                        self->notifyListeners();
                    }
                },
                this);
            if (operation) pa_operation_unref(operation);
            else subscription_ = Subscription::failed;
        } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            subscription_ = Subscription::failed;
            if (hasListeners()) {
                // The devices went with the server: say so once (every later
                // failed attempt to reach it is no news), and look for it
                // again until it is back.
                if (!lostServer_) {
                    lostServer_ = true;
                    notifyListeners();
                }
                scheduleReconnect();
            }
        }
    }

    void scheduleReconnect() {
        if (reconnectTimer_) return;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop());
        timeval when;
        pa_timeval_add(pa_gettimeofday(&when), kReconnectDelayUsec);
        reconnectTimer_ = api->time_new(
            api, &when,
            [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
                auto* self = static_cast<PulseAudioHardware*>(userdata);
                api->time_free(event);
                self->reconnectTimer_ = nullptr;
                if (!self->hasListeners()) return;
                const pa_context_state_t state =
                    self->context() ? pa_context_get_state(self->context()) : PA_CONTEXT_FAILED;
                if (PA_CONTEXT_IS_GOOD(state)) return;
                // A context cannot be replaced inside its own callback, but
                // here (a timer) it can. A failed connect tries again later.
                if (self->connectLocked() < 0) self->scheduleReconnect();
            },
            this);
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SERVER)
            static_cast<PulseAudioHardware*>(userdata)->notifyListeners();
    }

    bool hasListeners() {
        std::lock_guard guard(listenersMutex_);
        return !listeners_.empty();
    }

    void notifyListeners() {
        std::lock_guard guard(listenersMutex_);
        for (const auto& [id, listener] : listeners_) listener.queue->async(listener.callback);
    }

    // Loop's lock.
    Subscription subscription_ = Subscription::failed;
    bool lostServer_ = false;
    pa_time_event* reconnectTimer_ = nullptr;

    std::mutex listenersMutex_;
    std::map<ListenerID, Listener> listeners_;
    ListenerID lastListenerID_ = 0;
};

}  // namespace

AudioHardware& AudioHardware::shared() {
    // Made on first use and never destroyed: its loop thread must not be
    // stopped during static destruction while other threads may still query.
    static AudioHardware* hardware = new PulseAudioHardware();
    return *hardware;
}
