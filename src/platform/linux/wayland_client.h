#pragma once

// One client connection to the Wayland compositor with a thread of its own
// that dispatches its events, in the manner of the X11 clipboard: the thread
// runs a poll() loop over the connection, a wake-up descriptor and the
// descriptors a user watches (pipes being written); public calls hand it a
// job and wait for its result. Objects are bound before start() on the
// constructing thread, and touched only by the thread afterwards.

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_interface;

class WaylandClient {
public:
    struct Global {
        uint32_t name = 0;
        QByteArray interface;
        uint32_t version = 0;
    };

    // Connects to WAYLAND_DISPLAY and reads the registry's globals; nullptr
    // with the reason when no compositor answers.
    static std::unique_ptr<WaylandClient> connect(QString* whyNot);
    ~WaylandClient();

    wl_display* display() const { return display_; }
    const std::vector<Global>& globals() const { return globals_; }
    const Global* global(const char* interface) const;
    // Binds the global at min(its version, maxVersion); nullptr when absent.
    void* bind(const wl_interface* interface, uint32_t maxVersion, uint32_t* boundVersion = nullptr);
    // The first seat, bound on first use; nullptr when there is none.
    wl_seat* seat();

    // Starts the thread; from then on touch the objects only in call().
    void start();
    // Runs `job` on the thread and returns its result (directly when called
    // on the thread).
    template <typename T>
    T call(std::function<T()> job) {
        if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return job();
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
        std::future<T> result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }
    void post(std::function<void()> job);

    // On the thread: watch `fd` for `events` (POLLIN, POLLOUT); `handler`
    // gets the returned events and says whether to keep watching.
    void watch(int fd, short events, std::function<bool(short revents)> handler);
    // On the thread: sends what is queued and waits for the compositor to
    // have handled it, dispatching the events that arrive; false once the
    // connection failed.
    bool roundtrip();
    // Whether the connection failed (the compositor went away, or it ended
    // the connection with a protocol error).
    bool broken() const;

private:
    WaylandClient() = default;
    void run();
    void poke();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    std::vector<Global> globals_;

    struct Watch {
        int fd;
        short events;
        std::function<bool(short)> handler;
    };
    std::vector<Watch> watches_;  // the thread's only

    std::mutex jobsMutex_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    int wake_ = -1;
    std::thread thread_;
};
