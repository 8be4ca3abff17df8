#pragma once

#include <QObject>
#include <QPointer>

#include <type_traits>

#include <qcoro/qcorotask.h>

// The road of a dictation goes on after an await only while the controller
// that runs it lives. Its steps await through guarded(): once the controller
// is gone, the await ends in DictationAbandoned instead of its result, which
// unwinds the road up to its entry (DictationPipeline::run and inject), where
// it ends without a word; nothing of the controller is touched on the way.
struct DictationAbandoned {};

// The result of `task` once it has ended, while `controller` still lives;
// DictationAbandoned otherwise. A failure of the task itself comes through
// as it is.
template <class T>
QCoro::Task<T> guarded(QPointer<QObject> controller, QCoro::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await task;
        if (!controller) throw DictationAbandoned();
    } else {
        T value = co_await task;
        if (!controller) throw DictationAbandoned();
        co_return value;
    }
}
