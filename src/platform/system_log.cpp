/*
 * Sends each message to two places: a Qt logging category, whose filter decides whether the line
 * is printed, and a process-wide hook, which gets the line even when the filter drops it. Category
 * registry and hook are shared by every logger, each behind its own mutex and built on first use.
 */
#include "platform/system_log.h"

#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>

#include <memory>

namespace {

QMutex& registryMutex() {
    static QMutex m;
    return m;
}

// Qt logging categories keep a pointer to their name, so names and categories
// are kept for the life of the process.
QLoggingCategory& categoryFor(const QByteArray& name) {
    static QHash<QByteArray, std::shared_ptr<QByteArray>> names;
    static QHash<QByteArray, std::shared_ptr<QLoggingCategory>> categories;
    QMutexLocker lock(&registryMutex());
    auto it = categories.find(name);
    if (it == categories.end()) {
        // The category is given the buffer of this stored copy, which the names table keeps alive
        // after the caller's array is gone. QtInfoMsg leaves debug lines off until a filter rule
        // enables them.
        auto stored = std::make_shared<QByteArray>(name);
        names.insert(name, stored);
        it = categories.insert(name, std::make_shared<QLoggingCategory>(stored->constData(), QtInfoMsg));
    }
    return *it.value();
}

QMutex& hookMutex() {
    static QMutex m;
    return m;
}
SystemLogger::Hook& hook() {
    static SystemLogger::Hook h;
    return h;
}

}  // namespace

SystemLogger::SystemLogger(QString subsystem, QString category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {
    categoryName_ = (subsystem_ + QLatin1Char('.') + category_).toUtf8();
}

void SystemLogger::write(Level level, const QString& message) const {
    QLoggingCategory& category = categoryFor(categoryName_);
    switch (level) {
    case Level::Debug:
        if (category.isDebugEnabled()) QMessageLogger(nullptr, 0, nullptr, category.categoryName()).debug().noquote() << message;
        break;
    case Level::Info:
        if (category.isInfoEnabled()) QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote() << message;
        break;
    case Level::Error:
        if (category.isCriticalEnabled())
            QMessageLogger(nullptr, 0, nullptr, category.categoryName()).critical().noquote() << message;
        break;
    }
    // The hook is copied under the lock and called after it: the mutex is not recursive, so a hook
    // that logs or calls setHook() would otherwise deadlock.
    Hook h;
    {
        QMutexLocker lock(&hookMutex());
        h = hook();
    }
    if (h) h(Line{level, subsystem_, category_, message});
}

SystemLogger::Hook SystemLogger::setHook(Hook newHook) {
    QMutexLocker lock(&hookMutex());
    Hook previous = std::move(hook());
    hook() = std::move(newHook);
    return previous;
}
