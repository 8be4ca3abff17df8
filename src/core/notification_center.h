#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

// The program's default notification centre: named notifications with an
// optional user-info map, delivered synchronously on the posting thread to
// every observer of that name, in the order the observers were added.
// Window routing ("openWindow_<id>", "dismissWindow_<id>", "openSettings", ...)
// travels through it. An observer is tied to a context object and goes away
// with it.
class NotificationCenter {
public:
    using Handler = std::function<void(const QVariantMap& userInfo)>;

    static NotificationCenter& defaultCenter();

    // Returns a token for removeObserver(). The context must outlive nothing:
    // once it is destroyed the handler is never called again.
    int addObserver(const QString& name, QObject* context, Handler handler);
    void removeObserver(int token);

    void post(const QString& name, const QVariantMap& userInfo = {});

    int observerCount(const QString& name) const;

private:
    struct Observer {
        int token;
        QString name;
        QPointer<QObject> context;
        bool hasContext;
        Handler handler;
    };
    std::vector<Observer> observers_;
    int nextToken_ = 1;
};
