#include "core/serial_queue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

SerialQueue::SerialQueue(QString label) : label_(std::move(label)) {}

SerialQueue::~SerialQueue() {
    if (isCurrent()) {
        // Destroyed by a work item of its own: what is pending runs now,
        // while the owner's other members still stand, and the worker ends
        // once the item that destroys the queue returns.
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                if (state_->pending.empty()) {
                    state_->stopping = true;
                    break;
                }
                work = std::move(state_->pending.front());
                state_->pending.pop_front();
            }
            work();
        }
        worker_.detach();
        return;
    }
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        started = worker_.joinable();
    }
    state_->wake.notify_all();
    if (started) worker_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->pending.push_back(std::move(work));
        // Never a thread for a queue on its way out.
        if (!worker_.joinable() && !state_->stopping) {
            worker_ = std::thread([state = state_] { run(state); });
            // Set before the worker can take its first item (it needs the mutex).
            workerId_.store(worker_.get_id());
            // Thread names are limited to 15 bytes; keep the end of the label, which is
            // the distinctive part ("com.talvo.app.audio-writer" -> "p.audio-writer").
            QByteArray name = label_.toUtf8();
            if (name.size() > 15) name = name.right(15);
            pthread_setname_np(worker_.native_handle(), name.constData());
        }
    }
    state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {  // would deadlock; run in place instead
        work();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        work();
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneSignal.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
    // A thread made by a thread of another niceness (the recording's writer
    // runs below the others) inherits it: back to the process's own.
    const int own = ::getpriority(PRIO_PROCESS, ::getpid());
    if (::getpriority(PRIO_PROCESS, ::gettid()) != own) (void)::setpriority(PRIO_PROCESS, ::gettid(), own);
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
            if (state->pending.empty()) return;  // stopping and nothing left
            work = std::move(state->pending.front());
            state->pending.pop_front();
        }
        work();
    }
}
