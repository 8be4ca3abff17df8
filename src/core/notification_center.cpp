/*
 * Keeps observers in one list, in the order they were added, and calls those matching a name
 * directly from post(), so a post returns after its handlers have run. Observers whose context is
 * destroyed stay in the list until the next post of whatever name sweeps them out.
 */
#include "core/notification_center.h"

#include <algorithm>

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

int NotificationCenter::addObserver(const QString& name, QObject* context, Handler handler) {
    const int token = nextToken_++;
    // Whether a context was given is stored apart from the pointer: a null QPointer alone cannot
    // tell an observer added without one from an observer whose context has been destroyed.
    observers_.push_back(Observer{token, name, QPointer<QObject>(context), context != nullptr, std::move(handler)});
    return token;
}

void NotificationCenter::removeObserver(int token) {
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [token](const Observer& o) { return o.token == token; }),
                     observers_.end());
}

void NotificationCenter::post(const QString& name, const QVariantMap& userInfo) {
    // Drop observers whose context is gone, then call a snapshot so handlers may
    // add or remove observers while being called.
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [](const Observer& o) { return o.hasContext && o.context.isNull(); }),
                     observers_.end());
    std::vector<std::pair<int, Handler>> targets;
    for (const Observer& o : observers_)
        if (o.name == name) targets.emplace_back(o.token, o.handler);
    for (auto& [token, handler] : targets) {
        // An earlier handler of this round may have removed this observer or destroyed its
        // context, so its token is looked up again just before the call.
        const bool stillThere = std::any_of(observers_.begin(), observers_.end(), [token = token](const Observer& o) {
            return o.token == token && (!o.hasContext || !o.context.isNull());
        });
        if (stillThere) handler(userInfo);
    }
}

int NotificationCenter::observerCount(const QString& name) const {
    return int(std::count_if(observers_.begin(), observers_.end(), [&](const Observer& o) {
        return o.name == name && (!o.hasContext || !o.context.isNull());
    }));
}
