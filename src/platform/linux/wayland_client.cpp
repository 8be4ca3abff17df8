/*
 * Runs a Wayland connection on a thread of its own and reports which optional protocols the
 * compositor offers. connect() collects the advertised globals, the owner binds what it needs, and
 * start() hands the connection to the loop in run(). From then on other threads reach it through a
 * locked job queue and an eventfd that wakes the loop. The loop waits on the compositor, the
 * eventfd and the watched descriptors together, and keeps serving jobs after the connection has
 * failed so that callers get their results.
 */
#include "platform/linux/wayland_client.h"

#include "core/l10n.h"
#include "platform/desktop_session.h"
#include "platform/wayland_facilities.h"

#include <wayland-client.h>

#include <cerrno>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

void registryGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
    auto* globals = static_cast<std::vector<WaylandClient::Global>*>(data);
    globals->push_back({name, QByteArray(interface), version});
}

void registryGlobalRemove(void* data, wl_registry*, uint32_t name) {
    auto* globals = static_cast<std::vector<WaylandClient::Global>*>(data);
    // A removal carries just the number the global was announced with. Erasing shifts the vector,
    // so a pointer from global() must not be held across event dispatch.
    std::erase_if(*globals, [name](const WaylandClient::Global& g) { return g.name == name; });
}

const wl_registry_listener kRegistryListener = {registryGlobal, registryGlobalRemove};

}  // namespace

std::unique_ptr<WaylandClient> WaylandClient::connect(QString* whyNot) {
    // Without WAYLAND_DISPLAY (a session that says it is Wayland only through
    // XDG_SESSION_TYPE) the library tries "wayland-0", as every client does.
    QByteArray socket = qgetenv("WAYLAND_DISPLAY");
    if (socket.isEmpty()) socket = "wayland-0";
    // Null lets the library look up the socket itself; the name found above is used only in the
    // message.
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        if (whyNot)
            *whyNot = L10n::string(QStringLiteral("paste.reason.compositor_unreachable %@"), {QString::fromLocal8Bit(socket)});
        return nullptr;
    }
    std::unique_ptr<WaylandClient> client(new WaylandClient);
    client->display_ = display;
    client->registry_ = wl_display_get_registry(display);
    // The listener must be in place before the roundtrip, which is what delivers the
    // announcements. It keeps a pointer to globals_, which stays valid because the client is on
    // the heap and is not moved.
    wl_registry_add_listener(client->registry_, &kRegistryListener, &client->globals_);
    if (wl_display_roundtrip(display) < 0) {
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.compositor_silent"));
        return nullptr;
    }
    client->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return client;
}

WaylandClient::~WaylandClient() {
    // A client that was never started has no thread to stop. Otherwise the thread must end before
    // anything below is released, since it uses the display, the watches and the eventfd without a
    // lock.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(jobsMutex_);
            stopping_ = true;
        }
        poke();
        thread_.join();
    }
    // The client owns the descriptors still being watched at this point.
    for (const Watch& w : watches_) close(w.fd);
    // Disconnecting destroys every object of the connection on the
    // compositor's side: our selection, the virtual keyboard.
    if (seat_) wl_seat_destroy(seat_);
    // Proxies belong to the display and must be destroyed before it is disconnected.
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    if (wake_ >= 0) close(wake_);
}

const WaylandClient::Global* WaylandClient::global(const char* interface) const {
    for (const Global& g : globals_)
        if (g.interface == interface) return &g;
    return nullptr;
}

void* WaylandClient::bind(const wl_interface* interface, uint32_t maxVersion, uint32_t* boundVersion) {
    const Global* g = global(interface->name);
    if (!g) return nullptr;
    // The compositor, the caller and the protocol description built in each set a ceiling. With 7,
    // 5 and 6 the result is 5. Asking for more than the compositor announced is a protocol error,
    // which ends the connection.
    const uint32_t version = std::min({g->version, maxVersion, uint32_t(interface->version)});
    if (boundVersion) *boundVersion = version;
    return wl_registry_bind(registry_, g->name, interface, version);
}

wl_seat* WaylandClient::seat() {
    // A failed bind is not remembered, so a later call looks for a seat again.
    if (!seat_) seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
    return seat_;
}

// Call it once: assigning to a std::thread that is still running ends the process.
void WaylandClient::start() { thread_ = std::thread([this] { run(); }); }

void WaylandClient::post(std::function<void()> job) {
    {
        std::lock_guard lock(jobsMutex_);
        jobs_.push_back(std::move(job));
    }
    // Woken after the lock is released, so the thread does not wake up only to wait for the mutex.
    poke();
}

void WaylandClient::poke() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
}

void WaylandClient::watch(int fd, short events, std::function<bool(short)> handler) {
    watches_.push_back({fd, events, std::move(handler)});
}

bool WaylandClient::broken() const { return wl_display_get_error(display_) != 0; }

bool WaylandClient::roundtrip() { return !broken() && wl_display_roundtrip(display_) >= 0; }

void WaylandClient::run() {
    // A reader that closes its end early must not end the process: writes
    // to its pipe fail with EPIPE on this thread instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    const int fd = wl_display_get_fd(display_);
    for (;;) {
        bool reading = false;
        // prepare_read fails while events are still queued, so those are dispatched until it
        // succeeds. A success must be followed by exactly one read or cancel, and `reading`
        // records that this is owed. On a broken connection the step is skipped and the loop goes
        // on for jobs and watches.
        if (!broken()) {
            while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
            reading = true;
            // EAGAIN only means that the socket is full and the rest stays queued; other errors
            // mean that there is nothing to wait for.
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display_);
                reading = false;
            }
        }
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        if (reading) fds.push_back({fd, POLLIN, 0});
        const std::size_t firstWatch = fds.size();
        for (const Watch& w : watches_) fds.push_back({w.fd, w.events, 0});
        // There is no timeout, so without poke() a posted job could wait indefinitely.
        const int ready = poll(fds.data(), fds.size(), -1);
        if (reading) {
            // A hang-up is read too: the read fails and marks the connection broken.
            if (ready > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
                wl_display_read_events(display_);
            else
                wl_display_cancel_read(display_);
            wl_display_dispatch_pending(display_);
        }
        // On failure, such as an interrupting signal, revents hold nothing usable.
        if (ready < 0) continue;
        // The watches' handlers may add watches: take the current ones out first.
        std::vector<Watch> current;
        current.swap(watches_);
        for (std::size_t i = 0; i < current.size(); ++i) {
            const short revents = fds[firstWatch + i].revents;
            // A handler that returns false has its watch dropped without the descriptor being
            // closed here.
            if (revents == 0 || current[i].handler(revents))
                watches_.push_back(std::move(current[i]));
        }
        if (fds[0].revents & POLLIN) {
            // One read resets the counter, however many pokes it holds: three posts may give 3 and
            // a single pass. It has to come before the queue is taken. A job posted after the swap
            // then leaves the eventfd readable, whereas a later read could swallow its wake-up.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
        }
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        {
            std::lock_guard lock(jobsMutex_);
            jobs.swap(jobs_);
            stopping = stopping_;
        }
        // Run without the lock, so a job may itself call post(). Jobs queued before the stop
        // request was seen are still run, which lets callers waiting in call() return.
        for (auto& job : jobs) job();
        if (stopping) return;
    }
}

WaylandFacilities WaylandFacilities::current() {
    WaylandFacilities facilities;
    if (!DesktopSession::current().isWayland()) {
        facilities.whyNot = L10n::string(QStringLiteral("paste.reason.not_wayland"));
        return facilities;
    }
    // A short-lived connection whose thread is never started; the roundtrip in connect() has
    // already filled the globals, and the connection closes on return.
    std::unique_ptr<WaylandClient> client = WaylandClient::connect(&facilities.whyNot);
    if (!client) return facilities;
    facilities.connected = true;
    facilities.dataControl = client->global("zwlr_data_control_manager_v1") != nullptr;
    facilities.virtualKeyboard = client->global("zwp_virtual_keyboard_manager_v1") != nullptr;
    facilities.foreignToplevel = client->global("zwlr_foreign_toplevel_manager_v1") != nullptr;
    return facilities;
}
