/*
 * Scripts what a language model answers and turns the end of a coroutine into a value that a test
 * can inspect. A test fills a Model's list of replies, and the sessions the Model makes append to
 * its shared request list and take replies from the front of the same list. A Reply is a function,
 * so nothing is answered or thrown until a request calls it. run blocks on a task through settle,
 * which keeps either the result or the exception. The Model has to be owned by a std::shared_ptr
 * before it makes a session.
 */
#pragma once

#include "llm/system_language_model.h"
#include "llm/text_processing_service.h"

#include "core/async.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

// A system language model for tests, in place of the local one: it
// reports the availability it is given, records every session's
// instructions and every request, and answers each request with the next
// scripted reply.
namespace scripted {

using Reply = std::function<QCoro::Task<QJsonObject>(std::stop_token stop)>;

inline QJsonObject paragraphsContent(const QStringList& paragraphs) {
    return {{QStringLiteral("paragraphs"), QJsonArray::fromStringList(paragraphs)}};
}

inline QCoro::Task<QJsonObject> answerNow(QJsonObject content) { co_return content; }

inline QCoro::Task<QJsonObject> failNow(LanguageModelGenerationError error) {
    // Thrown inside a coroutine, the error waits in the task and reaches the caller at its
    // co_await. The co_return below is never reached, but it makes this function a coroutine;
    // without it the throw would leave the call itself.
    throw error;
    co_return QJsonObject();
}

// Waits until a stop is requested, noting that it saw it, then fails.
inline QCoro::Task<QJsonObject> hangUntilStopped(std::stop_token stop, std::shared_ptr<bool> sawStop) {
    while (!stop.stop_requested()) {
        // Each pause gives the thread back to the event loop, so that code on the same thread can
        // run and request the stop.
        QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await pause;
    }
    *sawStop = true;
    throw LanguageModelGenerationError(LanguageModelGenerationError::Kind::other, QStringLiteral("stopped"));
}

inline QCoro::Task<QJsonObject> answerAfter(std::shared_ptr<async::Event> event, QJsonObject content) {
    // anyOf gets a bare pointer; the shared pointer held as this coroutine's parameter keeps the
    // event alive during the wait.
    QCoro::Task<bool> waiting = async::anyOf({event.get()}, std::chrono::milliseconds(-1));
    co_await waiting;
    co_return content;
}

inline Reply answer(QStringList paragraphs) {
    return [content = paragraphsContent(paragraphs)](std::stop_token) { return answerNow(content); };
}
inline Reply content(QJsonObject content) {
    return [content](std::stop_token) { return answerNow(content); };
}
inline Reply fail(LanguageModelGenerationError::Kind kind, QString description) {
    // The error is built when the reply is scripted and thrown only when a request takes it.
    return [error = LanguageModelGenerationError(kind, description)](std::stop_token) { return failNow(error); };
}
inline Reply hang(std::shared_ptr<bool> sawStop) {
    return [sawStop](std::stop_token stop) { return hangUntilStopped(stop, sawStop); };
}
inline Reply after(std::shared_ptr<async::Event> event, QStringList paragraphs) {
    return [event, content = paragraphsContent(paragraphs)](std::stop_token) { return answerAfter(event, content); };
}

struct Request {
    QString instructions;
    QString prompt;
    GenerationSchema schema;
    bool includeSchemaInPrompt = false;
    GenerationOptions options;
};

class Model : public SystemLanguageModel, public std::enable_shared_from_this<Model> {
public:
    Availability answerAvailability{Availability::Kind::available, QString()};
    bool localeSupported = true;
    // Taken from the front, one for each request, across all sessions of this model.
    QList<Reply> replies;
    QList<Request> requests;
    QStringList sessionInstructions;
    int prewarms = 0;

    Availability availability() const override { return answerAvailability; }
    bool supportsLocale(const QLocale&) const override { return localeSupported; }
    std::shared_ptr<LanguageModelSession> makeSession(const QString& instructions) override;
};

class Session : public LanguageModelSession {
public:
    Session(std::shared_ptr<Model> model, QString instructions)
        : model_(std::move(model)), instructions_(std::move(instructions)) {}

    QCoro::Task<QJsonObject> respond(QString prompt, GenerationSchema schema, bool includeSchemaInPrompt,
                                     GenerationOptions options, std::stop_token stop) override {
        // Held in the coroutine's frame, so the model outlives the wait even if the session is
        // released meanwhile.
        const std::shared_ptr<Model> model = model_;
        // Recorded before the reply runs, so a request that fails or hangs is in the list too.
        model->requests.append({instructions_, prompt, schema, includeSchemaInPrompt, options});
        // Without a scripted reply the prompt comes back as the single paragraph: with one reply
        // queued, the first request gets it and a second one with prompt "b" gets {"paragraphs":
        // ["b"]}.
        const Reply reply = model->replies.isEmpty() ? answer({prompt}) : model->replies.takeFirst();
        QCoro::Task<QJsonObject> replying = reply(stop);
        QJsonObject result = co_await replying;
        co_return result;
    }
    void prewarm() override { ++model_->prewarms; }

private:
    std::shared_ptr<Model> model_;
    QString instructions_;
};

// Defined after Session because make_shared needs the complete type. shared_from_this throws
// std::bad_weak_ptr when no shared pointer owns the model.
inline std::shared_ptr<LanguageModelSession> Model::makeSession(const QString& instructions) {
    sessionInstructions << instructions;
    return std::make_shared<Session>(shared_from_this(), instructions);
}

// What a task finished with: its value or what it threw.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;

    // Rethrows the kept exception to match it by type, so an E also matches classes derived from
    // it. False when the task succeeded or threw something else.
    template <typename E>
    bool threw() const {
        if (!error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

template <typename T>
QCoro::Task<Outcome<T>> settle(QCoro::Task<T> task) {
    Outcome<T> outcome;
    try {
        T value = co_await task;
        outcome.value = std::move(value);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// waitFor runs an event loop until the task ends, so timers and queued calls still work while the
// test blocks here. The task's own exception comes back in the outcome instead of being thrown.
template <typename T>
Outcome<T> run(QCoro::Task<T> task) {
    QCoro::Task<Outcome<T>> settled = settle(std::move(task));
    return QCoro::waitFor(std::move(settled));
}

}  // namespace scripted
