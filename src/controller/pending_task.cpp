/*
 * Keeps only the first outcome, stored before any waiter is woken.
 */
#include "controller/pending_task.h"

#include <utility>

void PendingTask::finish(std::exception_ptr failure) {
    if (finished_) return;
    finished_ = true;
    failure_ = std::move(failure);
    finishedEvent_.set();
    emit finished();
}
