#pragma once

#include "core/async.h"

#include <QObject>

#include <exception>

// A background task of the controller that others may wait for: an engine
// swap or the reload of an engine that idleness unloaded. It records how it
// ended; "cancelling" it only marks it, the work itself is not interrupted.
class PendingTask : public QObject {
    Q_OBJECT
public:
    bool isFinished() const { return finished_; }
    bool isCancelled() const { return cancelled_; }
    std::exception_ptr failure() const { return failure_; }
    void cancel() { cancelled_ = true; }
    void finish(std::exception_ptr failure = nullptr);
    // Set when the task finishes.
    async::Event& finishedEvent() { return finishedEvent_; }

signals:
    void finished();

private:
    bool finished_ = false;
    bool cancelled_ = false;
    std::exception_ptr failure_;
    async::Event finishedEvent_;
};

