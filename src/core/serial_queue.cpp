#include "core/serial_queue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

SerialQueue::SerialQueue(QString label) : label_(std::move(label)) {}

SerialQueue::~SerialQueue() {
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        started = worker_.joinable();
    }
    wake_.notify_all();
    if (started) worker_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(work));
        // Never a thread for a queue on its way out.
        if (!worker_.joinable() && !stopping_) {
            worker_ = std::thread([this] { run(); });
            // Thread names are limited to 15 bytes; keep the end of the label, which is
            // the distinctive part ("com.talvo.app.audio-writer" -> "p.audio-writer").
            QByteArray name = label_.toUtf8();
            if (name.size() > 15) name = name.right(15);
            pthread_setname_np(worker_.native_handle(), name.constData());
        }
    }
    wake_.notify_one();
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

void SerialQueue::run() {
    workerId_.store(std::this_thread::get_id());
    // A thread made by a thread of another niceness (the recording's writer
    // runs below the others) inherits it: back to the process's own.
    const int own = ::getpriority(PRIO_PROCESS, ::getpid());
    if (::getpriority(PRIO_PROCESS, ::gettid()) != own) (void)::setpriority(PRIO_PROCESS, ::gettid(), own);
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;  // stopping and nothing left
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        work();
    }
}
