#pragma once

// A clock for the controller's timed loops that moves only when the test
// says so, given to the controller as its `now` and `sleep`.

#include "core/async.h"

#include <QCoreApplication>
#include <QDateTime>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace dictationtest {

// Time that moves only when the test says so. A wait ends when the clock
// passes its end; each one that ends gets the event loop to itself before
// the clock moves on.
class ManualClock {
public:
    QDateTime current = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);

    QCoro::Task<> sleep(std::chrono::milliseconds length) {
        auto event = std::make_shared<async::Event>();
        sleepers_.push_back({current.addMSecs(length.count()), event});
        QCoro::Task<bool> wait = async::anyOf({event.get()}, std::chrono::milliseconds(-1));
        co_await wait;
    }

    void advance(double seconds) {
        const QDateTime target = current.addMSecs(qint64(seconds * 1000.0));
        while (true) {
            auto next = std::min_element(sleepers_.begin(), sleepers_.end(),
                                         [](const Sleeper& a, const Sleeper& b) { return a.wake < b.wake; });
            if (next == sleepers_.end() || next->wake > target) break;
            current = next->wake;
            const std::shared_ptr<async::Event> event = next->event;
            sleepers_.erase(next);
            event->set();
            for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        }
        current = target;
    }

    int waiting() const { return int(sleepers_.size()); }

private:
    struct Sleeper {
        QDateTime wake;
        std::shared_ptr<async::Event> event;
    };
    std::vector<Sleeper> sleepers_;
};

}  // namespace dictationtest
