#pragma once

// The process's one connection to the sound server (PulseAudio, or PipeWire's
// pulse server), shared by the audio hardware layer (device list, default
// input, change notices, capture streams), the feedback sounds and the
// microphone permission.
//
// What it is
//   One pa_threaded_mainloop and one pa_context for the whole process, made
//   on first use of shared() and never destroyed (its thread must not stop
//   during static destruction while other threads may still use it). The
//   context is made with PA_CONTEXT_NOAUTOSPAWN: the server is never started
//   on the program's behalf.
//
// Threads and locking
//   - The loop thread runs every libpulse callback: the context's state, the
//     subscription events, operation replies, and the callbacks of every
//     stream on the context (capture reads, playback writes). Callbacks run
//     with the loop's lock held; they must not block and must not call the
//     blocking members below (they would wait on the thread that has to
//     answer them).
//   - Lock (the loop's lock) is taken by worker threads and serial queues
//     that touch the context or their streams. It is never held across a
//     wait on the server: the blocking members release it while they sleep.
//   - The main thread never waits on the server and never takes the loop's
//     lock. It reads snapshot() (or hasMicrophone()), which copies state
//     under a mutex of its own that the loop thread holds only to publish.
//
// Blocking members (waitReady, waitUntil, runOperation)
//   For worker threads and queues only, never the loop thread, never the
//   main thread. Each has a deadline given by the caller; nobody waits on
//   pa_threaded_mainloop_wait (it has none). They sleep on a condition
//   variable of ours that every state change on the loop thread signals,
//   and re-check their condition under the loop's lock. A stalled server
//   (alive but not answering) therefore costs a caller at most its deadline;
//   a vanished one fails at once.
//
// Connection life
//   connecting  an attempt is under way: the context connects, subscribes to
//               source and server events and lists the sources;
//   ready       connected, subscribed, sources known;
//   unavailable the last attempt failed or the server went away. The loop
//               thread tries again after a back-off (100 ms, doubling up to
//               2 s), so a server that appears later, or comes back, is
//               picked up within that time without anyone asking. A blocking
//               member that finds no connection starts an attempt at once.
//   Every attempt uses a fresh context, which reads the server address
//   (PULSE_SERVER, XDG_RUNTIME_DIR) anew.
//
// Observing
//   snapshot(): the phase and the real input sources (sources that are no
//   monitor of a sink), kept current from the subscription events; any
//   thread, never blocks on the server.
//   addObserver(): called on the loop thread, with the loop's lock held, for
//   every Event. Observers only copy or queue (a SerialQueue, a queued Qt
//   call); removeObserver() returns once the observer can no longer run, and
//   must not be called from an observer. Permissions::observeMicrophone
//   builds the main-thread notice on top of this.

#include <pulse/pulseaudio.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

class PulseConnection {
public:
    using Clock = std::chrono::steady_clock;

    enum class Phase { connecting, ready, unavailable };

    // A capture device as the server last listed it.
    struct Source {
        std::uint32_t index = PA_INVALID_INDEX;
        QByteArray name;
        QString description;
        pa_sample_spec sampleFormat{PA_SAMPLE_INVALID, 0, 0};
    };

    struct Snapshot {
        Phase phase = Phase::connecting;
        std::vector<Source> sources;  // real sources only, in the server's order
        std::uint64_t serial = 0;     // grows with every published change
    };

    enum class Event {
        ready,          // the connection became ready (first time or again)
        lost,           // a ready connection went away
        sourceEvent,    // the server reported a source appearing, going or changing
        serverEvent,    // the server's own settings changed (the default source ...)
        snapshotChanged // snapshot() gives something new
    };
    using Observer = std::function<void(Event)>;
    using ObserverID = std::uint64_t;

    static PulseConnection& shared();

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // ---- any thread, never waits on the server ---------------------------
    Snapshot snapshot() const;
    // Reachable and listing at least one real source.
    bool hasMicrophone() const;
    ObserverID addObserver(Observer observer);
    void removeObserver(ObserverID id);

    // ---- worker threads only (see above) -----------------------------------
    // Waits until the connection is ready, starting an attempt when there is
    // none. 0, or a negative libpulse error code (the attempt failed, or the
    // deadline passed).
    int waitReady(Clock::duration timeout);
    // Re-checks `done` (called with the loop's lock held) whenever the loop
    // thread signals a change, until it holds or the deadline passes.
    bool waitUntil(Clock::time_point deadline, const std::function<bool()>& done);
    // One server request: `start` issues it (loop's lock held) and returns
    // its operation, whose reply callback sets `finished`. Waits for the
    // reply, the end of the operation or the deadline; an operation still
    // running then is cancelled, so its callback cannot run later. True when
    // the reply arrived. Makes sure the connection is ready first.
    bool runOperation(const std::function<pa_operation*(pa_context*)>& start, const bool& finished,
                      Clock::duration timeout);

    // The loop's lock, for worker threads.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Lock held: the current context (none before the first attempt). A
    // stream keeps its own reference to the context it was made on.
    pa_context* context() const { return context_; }
    // Lock held: whether context() is connected and usable for streams.
    bool contextReady() const;
    // Wakes the blocking members so that they re-check their conditions.
    // Stream callbacks of users call it after changing what a waiter waits
    // for. Any thread.
    void notify();

private:
    PulseConnection();

    // Loop's lock held.
    void connectLocked();
    void dropContextLocked();
    void scheduleReconnectLocked();
    void requestAttemptLocked();
    void listSourcesLocked();
    void becomeReadyIfCompleteLocked();
    void setPhaseLocked(Phase phase, int error = 0);
    void publishLocked();
    void emitLocked(Event event);

    static void onContextState(pa_context* context, void* userdata);
    static void onSubscriptionEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                    void* userdata);
    static void onSubscribed(pa_context* context, int success, void* userdata);
    static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata);
    static void onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                                 void* userdata);

    pa_threaded_mainloop* loop_ = nullptr;

    // Loop's lock.
    pa_context* context_ = nullptr;
    Phase phase_ = Phase::unavailable;
    // Attempts that have ended (ready or failed), and losses.
    std::uint64_t settled_ = 0;
    int lastError_ = PA_ERR_CONNECTIONREFUSED;
    bool subscribed_ = false;
    bool listed_ = false;
    bool listing_ = false;
    bool listAgain_ = false;
    std::vector<Source> pendingSources_;
    std::vector<Source> sources_;
    pa_time_event* reconnectTimer_ = nullptr;
    std::chrono::milliseconds backoff_{100};

    // What snapshot() hands out.
    mutable std::mutex snapshotMutex_;
    Snapshot published_;

    // Observers: called with this mutex held, so removal waits for a call
    // in progress.
    std::mutex observersMutex_;
    std::map<ObserverID, Observer> observers_;
    ObserverID lastObserverID_ = 0;

    // Wakes the blocking members.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::uint64_t wakeGeneration_ = 0;
};
