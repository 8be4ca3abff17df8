#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A serial executor: one worker thread that runs submitted work items one at a
// time, in submission order. Services that own state touched off the main
// thread (the debug logger's file work, the audio writer, ...) each own one.
// The thread starts with the first work item, so that a service never used
// in a run (the local language model's, the debug logger's while logging is
// off ...) costs no thread; it runs at the process's own priority whichever
// thread handed it its first work.
//
// Locking: the queue's mutex guards only the pending list; work items run
// without it held. sync() must never be called from the queue's own thread.
//
// The queue may be destroyed by one of its own work items (the item held the
// last reference to the queue's owner): the destructor then runs what is
// pending in place and lets the worker end by itself once that item returns,
// since a thread cannot wait for itself.
class SerialQueue {
public:
    explicit SerialQueue(QString label);
    ~SerialQueue();  // runs what is pending, then joins the worker

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return label_; }

    void async(std::function<void()> work);
    // Runs the work on the queue and waits for it (and for everything queued before it).
    void sync(const std::function<void()>& work);
    // Waits until everything queued so far has run.
    void drain() { sync([] {}); }

    bool isCurrent() const { return std::this_thread::get_id() == workerId_.load(); }

private:
    // What the worker uses: shared with it, so that it outlives a queue
    // destroyed from the worker itself.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> pending;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state);

    QString label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread worker_;  // started by the first async(), under the mutex
    std::atomic<std::thread::id> workerId_{};
};
