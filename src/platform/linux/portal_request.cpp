/*
 * Carries a portal request from its method call to one final answer, and builds the tokens and
 * object paths this needs. Request::start puts a token into the call's options, follows the path
 * predicted from it, then sends the call. Either an error reply or a Response signal leads to
 * finish, which drops the subscriptions and hands the answer on. The reply and the signal may come
 * in either order, so both handlers check finished_ first.
 */
#include "platform/linux/portal_request_p.h"

#include <QAtomicInt>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusObjectPath>
#include <QPointer>

namespace portal {

QDBusConnection connectSessionBus(const QString& name, const std::optional<QString>& address) {
    if (address) return QDBusConnection::connectToBus(*address, name);
    const QString now = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!now.isEmpty()) return QDBusConnection::connectToBus(now, name);
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
}

// The fetch returns the value before the addition, so the first token is murmela_1. Relaxed order
// is enough, as only the number's uniqueness matters.
QString newToken() {
    static QAtomicInt counter;
    return QStringLiteral("murmela_%1").arg(counter.fetchAndAddRelaxed(1) + 1);
}

// For example, ":1.42" becomes "1_42".
QString senderPart(const QDBusConnection& bus) {
    QString name = bus.baseService();
    if (name.startsWith(QLatin1Char(':'))) name.remove(0, 1);
    return name.replace(QLatin1Char('.'), QLatin1Char('_'));
}

QString requestPath(const QDBusConnection& bus, const QString& token) {
    return kPath + QStringLiteral("/request/") + senderPart(bus) + QLatin1Char('/') + token;
}

QString sessionPath(const QDBusConnection& bus, const QString& token) {
    return kPath + QStringLiteral("/session/") + senderPart(bus) + QLatin1Char('/') + token;
}

bool isMissingPortal(const QString& errorName) {
    return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownProperty") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.InvalidArgs");
}

// As the context's child, the request is deleted with it, and its pending watcher too, so done is
// not called afterwards.
Request::Request(QDBusConnection bus, QObject* context, Done done)
    : QObject(context), bus_(std::move(bus)), done_(std::move(done)) {}

void Request::start(QDBusConnection bus, QDBusMessage call, int optionsIndex, QObject* context, Done done) {
    auto* request = new Request(bus, context, std::move(done));
    const QString token = newToken();
    // Short argument lists are padded with empty maps: one argument and an index of 2 gives three.
    QList<QVariant> arguments = call.arguments();
    while (arguments.size() <= optionsIndex) arguments << QVariantMap();
    QVariantMap options = arguments.at(optionsIndex).toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments[optionsIndex] = options;
    call.setArguments(arguments);
    // Subscribed first: the portal may answer before the call returns.
    request->follow(requestPath(bus, token));
    QPointer<Request> self(request);
    // The 10 seconds limit only the method's return, not the user's time to answer.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000), request);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, request, [self, watcher] {
        watcher->deleteLater();
        if (!self || self->finished_) return;
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ErrorMessage) {
            Answer answer;
            answer.error = reply.errorName();
            answer.errorMessage = reply.errorMessage();
            self->finish(answer);
            return;
        }
        // Normally this is the predicted path, and follow ignores it as a repeat.
        const QVariant path = reply.arguments().value(0);
        if (path.canConvert<QDBusObjectPath>()) self->follow(path.value<QDBusObjectPath>().path());
    });
}

void Request::follow(const QString& path) {
    // An empty path would match the signal from every object.
    if (path.isEmpty() || followed_.contains(path)) return;
    followed_ << path;
    bus_.connect(kService, path, kRequestInterface, QStringLiteral("Response"), this, SLOT(response(QDBusMessage)));
}

void Request::response(const QDBusMessage& signal) {
    if (finished_ || !followed_.contains(signal.path())) return;
    Answer answer;
    const QList<QVariant> arguments = signal.arguments();
    answer.response = arguments.value(0).toUInt();
    const QVariant results = arguments.value(1);
    // A nested a{sv} usually arrives still marshalled, so it must be streamed out; toMap covers an
    // already decoded map.
    if (results.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = results.value<QDBusArgument>();
        argument >> answer.results;
    } else {
        answer.results = results.toMap();
    }
    finish(answer);
}

void Request::finish(const Answer& answer) {
    finished_ = true;
    for (const QString& path : std::as_const(followed_))
        bus_.disconnect(kService, path, kRequestInterface, QStringLiteral("Response"), this,
                        SLOT(response(QDBusMessage)));
    // The callback may delete the context and this request with it, so it runs from a local copy,
    // and no member is touched after it.
    const Done done = std::move(done_);
    deleteLater();
    if (done) done(answer);
}

}  // namespace portal
