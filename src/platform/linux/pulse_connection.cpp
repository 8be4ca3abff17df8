/*
 * Keeps one PulseAudio context running on a threaded main loop, reconnects it with a growing
 * delay, and mirrors the server's sources, leaving out sink monitors. A context that connects is
 * not yet usable: the phase becomes ready once the event subscription is confirmed and the first
 * source list is complete. The context's callbacks and the reconnect timer change this state with
 * the loop's lock held, then copy it into a snapshot under its own mutex and tell the observers.
 * Other threads read the snapshot without the loop's lock, or block in waitUntil(), which tests
 * its condition again after a notify().
 */
#include "platform/linux/pulse_connection.h"

#include <algorithm>

namespace {

using namespace std::chrono_literals;

// Each scheduled retry doubles the delay up to the limit. Counted from a connection that was
// ready: 100, 200, 400, 800, 1600, then 2000 ms for every further attempt.
constexpr std::chrono::milliseconds kFirstBackoff = 100ms;
constexpr std::chrono::milliseconds kLongestBackoff = 2000ms;

// The result is below zero even for a code of 0, so callers can test for failure with `< 0`.
int errorStatus(int paError) { return paError > 0 ? -paError : -PA_ERR_UNKNOWN; }

// Compares length and order as well: the same sources in another order count as a change.
bool sameSources(const std::vector<PulseConnection::Source>& a, const std::vector<PulseConnection::Source>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.index == y.index && x.name == y.name && x.description == y.description &&
               pa_sample_spec_equal(&x.sampleFormat, &y.sampleFormat);
    });
}

void notifyOperation(pa_operation*, void* userdata) { static_cast<PulseConnection*>(userdata)->notify(); }

}  // namespace

PulseConnection& PulseConnection::shared() {
    // Never destroyed: see the header.
    static PulseConnection* connection = new PulseConnection();
    return *connection;
}

// If the loop cannot be made or started, loop_ stays null and the object remains usable: Lock does
// nothing, waitUntil() returns false and waitReady() fails at once.
PulseConnection::PulseConnection() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    pa_threaded_mainloop_set_name(loop_, "murmela-pulse");
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        return;
    }
    // The first attempt, like every attempt, is made on the loop thread:
    // reading the client configuration and the server address is no work
    // for the thread that happened to ask first.
    pa_threaded_mainloop_lock(loop_);
    phase_ = Phase::connecting;
    // There is no context yet, so the connecting phase is not mistaken for an attempt under way
    // and the timer gets armed.
    requestAttemptLocked();
    pa_threaded_mainloop_unlock(loop_);
}

// ---- locking and waking --------------------------------------------------------

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
}

// Takes only wakeMutex_, so it may be called with or without the loop's lock. Where both are held,
// the loop's lock comes first; keep that order.
void PulseConnection::notify() {
    {
        std::lock_guard guard(wakeMutex_);
        ++wakeGeneration_;
    }
    wake_.notify_all();
}

// `done` runs on the calling thread with the loop's lock held, at least once even if the deadline
// has passed, so it must not block. Not for the loop thread, which would stall the very callbacks
// being waited for.
bool PulseConnection::waitUntil(Clock::time_point deadline, const std::function<bool()>& done) {
    if (!loop_) return false;
    for (;;) {
        std::uint64_t seen = 0;
        {
            Lock lock(*this);
            {
                std::lock_guard guard(wakeMutex_);
                seen = wakeGeneration_;
            }
            if (done()) return true;
        }
        // Every change `done` can see happens on the loop thread under the
        // lock and is followed by notify(): a change after the check above
        // has moved the generation on, so nothing is missed here.
        std::unique_lock guard(wakeMutex_);
        // Comparing generations also filters out spurious wakeups: with seen = 7, only a notify()
        // that makes it 8 or more leads to another check before the deadline.
        if (!wake_.wait_until(guard, deadline, [&] { return wakeGeneration_ != seen; })) return false;
    }
}

// Says less than Phase::ready, which also needs the subscription and the first list. Needs the
// loop's lock.
bool PulseConnection::contextReady() const {
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// ---- connection life (loop's lock held) -------------------------------------------

void PulseConnection::connectLocked() {
    dropContextLocked();
    // These flags describe the previous context. A listing_ left true, for instance, would make
    // listSourcesLocked() wait for a reply that can no longer come.
    subscribed_ = false;
    listed_ = false;
    listing_ = false;
    listAgain_ = false;
    pendingSources_.clear();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Murmela");
    if (!context_) {
        // Counts attempts that ended, well or badly, so that waitReady() can tell a new failure
        // from an old one.
        ++settled_;
        setPhaseLocked(Phase::unavailable, PA_ERR_INTERNAL);
        scheduleReconnectLocked();
        return;
    }
    pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
    pa_context_set_subscribe_callback(context_, &PulseConnection::onSubscriptionEvent, this);
    setPhaseLocked(Phase::connecting);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // The error has to be read before the context is dropped.
        const int error = pa_context_errno(context_);
        ++settled_;
        dropContextLocked();
        setPhaseLocked(Phase::unavailable, error);
        scheduleReconnectLocked();
    }
}

void PulseConnection::dropContextLocked() {
    if (!context_) return;
    // Disconnecting changes the state, so the callbacks go first; otherwise a deliberate drop
    // would be handled as a lost connection.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void PulseConnection::scheduleReconnectLocked() {
    // One timer at most: a second call neither moves the pending attempt nor doubles the delay
    // again.
    if (reconnectTimer_) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(std::chrono::microseconds(backoff_).count()));
    reconnectTimer_ = api->time_new(api, &when, &PulseConnection::onReconnectTimer, this);
    backoff_ = std::min(backoff_ * 2, kLongestBackoff);
}

void PulseConnection::onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    api->time_free(event);
    // Cleared before connecting, because a failing connectLocked() schedules the next timer and
    // would be turned away by a stale pointer.
    self->reconnectTimer_ = nullptr;
    // A context cannot be replaced inside its own callbacks, but in a timer
    // it can.
    if (self->phase_ != Phase::ready) self->connectLocked();
}

// Brings a pending retry forward to now, or arms a timer that is due at once. The backoff is left
// as it is.
void PulseConnection::requestAttemptLocked() {
    if (phase_ == Phase::ready) return;
    if (phase_ == Phase::connecting && !reconnectTimer_ && context_) return;  // under way
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval now;
    pa_gettimeofday(&now);
    if (reconnectTimer_) api->time_restart(reconnectTimer_, &now);
    else reconnectTimer_ = api->time_new(api, &now, &PulseConnection::onReconnectTimer, this);
}

void PulseConnection::onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    if (context != self->context_) return;
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        // Subscribing before listing closes a gap: a source that changes after the list was taken
        // still raises an event. Both replies are awaited before the phase becomes ready.
        pa_operation* subscription = pa_context_subscribe(
            context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
            &PulseConnection::onSubscribed, self);
        if (subscription) pa_operation_unref(subscription);
        self->listSourcesLocked();
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
        // Read before the phase changes, so that a failed attempt does not report a loss.
        // Observers get snapshotChanged first and then lost, when the snapshot's sources are
        // already empty.
        const bool wasReady = self->phase_ == Phase::ready;
        ++self->settled_;
        self->sources_.clear();
        self->setPhaseLocked(Phase::unavailable, pa_context_errno(context));
        if (wasReady) self->emitLocked(Event::lost);
        // The failed context stays until the timer replaces it.
        self->scheduleReconnectLocked();
        break;
    }
    default: break;
    }
    self->notify();
}

// On refusal the disconnect ends the context, and onContextState() then marks the connection
// unavailable and schedules the retry.
void PulseConnection::onSubscribed(pa_context* context, int success, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    if (context != self->context_) return;
    if (!success) {
        // Without events the snapshot could not follow the server: treat the
        // connection as broken and try again.
        pa_context_disconnect(context);
        return;
    }
    self->subscribed_ = true;
    self->becomeReadyIfCompleteLocked();
}

// Runs one listing at a time. Three events during a listing lead to a single further one, which
// starts when the current one ends.
void PulseConnection::listSourcesLocked() {
    if (listing_) {
        listAgain_ = true;
        return;
    }
    pa_operation* operation = pa_context_get_source_info_list(context_, &PulseConnection::onSourceInfo, this);
    if (!operation) return;
    listing_ = true;
    pendingSources_.clear();
    pa_operation_unref(operation);
}

// Called once per source with eol 0, then a last time without info: eol is positive at the end of
// the list and negative on an error.
void PulseConnection::onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    if (context != self->context_) return;
    if (eol < 0 && !self->listed_) {
        // The first list failed: the snapshot cannot be trusted, start over.
        self->listing_ = false;
        pa_context_disconnect(context);
        return;
    }
    if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
        Source source;
        source.index = info->index;
        source.name = QByteArray(info->name ? info->name : "");
        source.description = QString::fromUtf8(info->description ? info->description : "");
        source.sampleFormat = info->sample_spec;
        self->pendingSources_.push_back(std::move(source));
    }
    if (eol == 0) return;
    self->listing_ = false;
    bool changed = false;
    // A later listing that fails leaves the last good list in place.
    if (eol > 0) {
        changed = !sameSources(self->sources_, self->pendingSources_);
        self->sources_ = std::move(self->pendingSources_);
        self->listed_ = true;
    }
    self->pendingSources_.clear();
    if (self->listAgain_) {
        self->listAgain_ = false;
        self->listSourcesLocked();
    }
    // Becoming ready publishes the list anyway; after that only a real difference is published.
    if (self->phase_ != Phase::ready) self->becomeReadyIfCompleteLocked();
    else if (changed) self->publishLocked();
    self->notify();
}

// Called after either reply, whichever comes last completes the connection. The phase test keeps
// it from happening twice.
void PulseConnection::becomeReadyIfCompleteLocked() {
    if (phase_ != Phase::connecting || !subscribed_ || !listed_ || !contextReady()) return;
    backoff_ = kFirstBackoff;
    ++settled_;
    setPhaseLocked(Phase::ready);
    emitLocked(Event::ready);
    notify();
}

void PulseConnection::onSubscriptionEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t,
                                          void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    if (context != self->context_) return;
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        self->listSourcesLocked();
        // Sent while the new listing is still under way, so the snapshot shows the old sources at
        // this point.
        self->emitLocked(Event::sourceEvent);
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER: self->emitLocked(Event::serverEvent); break;
    default: break;
    }
}

void PulseConnection::setPhaseLocked(Phase phase, int error) {
    // An error is kept even if the phase stays the same; a call without one leaves the last error
    // standing.
    if (error != 0) lastError_ = error;
    if (phase == phase_) return;
    phase_ = phase;
    publishLocked();
}

// snapshotMutex_ is released before the observers run, so they can call snapshot() or
// hasMicrophone().
void PulseConnection::publishLocked() {
    {
        std::lock_guard guard(snapshotMutex_);
        published_.phase = phase_;
        published_.sources = phase_ == Phase::ready ? sources_ : std::vector<Source>{};
        ++published_.serial;
    }
    emitLocked(Event::snapshotChanged);
}

// Observers run with observersMutex_ and the loop's lock held: they must be quick and must not add
// or remove observers.
void PulseConnection::emitLocked(Event event) {
    std::lock_guard guard(observersMutex_);
    for (const auto& [id, observer] : observers_) observer(event);
}

// ---- any thread -------------------------------------------------------------------

PulseConnection::Snapshot PulseConnection::snapshot() const {
    std::lock_guard guard(snapshotMutex_);
    return published_;
}

bool PulseConnection::hasMicrophone() const {
    std::lock_guard guard(snapshotMutex_);
    return published_.phase == Phase::ready && !published_.sources.empty();
}

PulseConnection::ObserverID PulseConnection::addObserver(Observer observer) {
    std::lock_guard guard(observersMutex_);
    const ObserverID id = ++lastObserverID_;
    observers_.emplace(id, std::move(observer));
    return id;
}

// Waits for a round of calls in progress on another thread; once it returns, the observer is not
// called again.
void PulseConnection::removeObserver(ObserverID id) {
    std::lock_guard guard(observersMutex_);
    observers_.erase(id);
}

// ---- blocking members ---------------------------------------------------------------

int PulseConnection::waitReady(Clock::duration timeout) {
    if (!loop_) return -PA_ERR_INTERNAL;
    std::uint64_t settledBefore = 0;
    {
        Lock lock(*this);
        if (phase_ == Phase::ready) return 0;
        settledBefore = settled_;
        // A pending backoff delay is cut short, so it does not use up the caller's timeout.
        requestAttemptLocked();
    }
    // Ready, or the attempt under way (or the one just asked for) failed.
    int status = -PA_ERR_TIMEOUT;
    waitUntil(Clock::now() + timeout, [&] {
        if (phase_ == Phase::ready) {
            status = 0;
            return true;
        }
        // With settledBefore = 4, an unavailable phase at count 4 is an older failure and the wait
        // goes on; at 5 the new attempt has failed and its error is returned.
        if (settled_ == settledBefore || phase_ != Phase::unavailable) return false;
        status = errorStatus(lastError_);
        return true;
    });
    return status;
}

// `finished` is a reference to the caller's flag, to be set by the callback that `start` installs.
// It is read again on every check, so it must outlive the call and change only under the loop's
// lock.
bool PulseConnection::runOperation(const std::function<pa_operation*(pa_context*)>& start, const bool& finished,
                                   Clock::duration timeout) {
    // One deadline covers both waits: with a timeout of 2 s and 1.5 s spent connecting, 0.5 s
    // remains for the operation.
    const Clock::time_point deadline = Clock::now() + timeout;
    if (waitReady(timeout) < 0) return false;
    pa_operation* operation = nullptr;
    pa_context* context = nullptr;
    {
        Lock lock(*this);
        // The connection may have dropped between waitReady() and taking the lock.
        if (!contextReady()) return false;
        context = context_;
        operation = start(context);
        if (!operation) return false;
        pa_operation_set_state_callback(operation, &notifyOperation, this);
    }
    waitUntil(deadline, [&] {
        // A context that went away cancels its operations.
        return finished || pa_operation_get_state(operation) != PA_OPERATION_RUNNING;
    });
    Lock lock(*this);
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    // After a timeout, cancelling keeps a late reply from writing to the caller's variables once
    // this has returned.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished;
}
