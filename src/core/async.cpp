#include "core/async.h"

#include <QThreadPool>

#include <vector>

namespace async {

struct WorkerPool::State {
    QThreadPool pool;
};

WorkerPool::WorkerPool() : state_(new State) {
    state_->pool.setObjectName(QStringLiteral("com.talvo.app.workers"));
    state_->pool.setMaxThreadCount(maximumThreads);
}

WorkerPool& WorkerPool::shared() {
    // Never destroyed: a worker caught in a call that does not return must
    // not hold up the program's exit.
    static WorkerPool* pool = new WorkerPool;
    return *pool;
}

void WorkerPool::start(std::function<void()> work) { state_->pool.start(std::move(work)); }

int WorkerPool::activeThreadCount() const { return state_->pool.activeThreadCount(); }

namespace detail {

namespace {

// A context object of the current thread, for threads other than the
// application's: created on first use, gone with the thread.
QObject* threadAnchor() {
    thread_local std::unique_ptr<QObject> anchor = std::make_unique<QObject>();
    return anchor.get();
}

}  // namespace

Resumer::Resumer() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread()) context_ = app;
    else context_ = threadAnchor();
}

void Resumer::resume(std::coroutine_handle<> handle) const {
    if (!handle) return;
    if (!context_) {
        // The awaiting thread's context is gone with its event loop: nobody
        // is left to continue on, so the coroutine continues here.
        handle.resume();
        return;
    }
    QMetaObject::invokeMethod(context_, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

}  // namespace detail

ProgressReport reportOnThisThread(ProgressReport report) {
    if (!report) return ProgressReport();
    const detail::Resumer here;
    QPointer<QObject> context = here.context();
    return ProgressReport([context, report](double fraction) {
        if (!context) return;
        QMetaObject::invokeMethod(context.data(), [report, fraction] { report(fraction); }, Qt::QueuedConnection);
    });
}

QCoro::Task<bool> anyOf(std::initializer_list<Event*> events, std::chrono::milliseconds limit) {
    auto completion = std::make_shared<detail::Completion<bool>>();
    for (Event* event : events) {
        if (event && event->isSet()) co_return true;
    }
    std::vector<QMetaObject::Connection> connections;
    const detail::Resumer here;
    for (Event* event : events) {
        if (!event) continue;
        connections.push_back(QObject::connect(event, &Event::fired, here.context(),
                                               [completion] { completion->deliver(true, nullptr); }));
    }
    std::unique_ptr<QTimer> timer;
    if (limit.count() >= 0) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, here.context(), [completion] { completion->deliver(false, nullptr); });
        timer->start(limit);
    }
    detail::CompletionAwaiter<bool> awaiter(completion);
    const bool fired = co_await awaiter;
    for (const QMetaObject::Connection& connection : connections) QObject::disconnect(connection);
    co_return fired;
}

}  // namespace async
