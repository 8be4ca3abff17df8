#pragma once

// The desktop portal's request pattern, shared by the portal clients: a
// method that needs the user's or the desktop's answer returns the path of a
// request object at once and answers later through that object's Response
// signal (org.freedesktop.portal.Request), with a response code (0 success,
// 1 cancelled by the user, 2 ended otherwise) and a dictionary of results.
// The request's path is predictable from the caller's unique bus name and the
// "handle_token" of the call's options:
// /org/freedesktop/portal/desktop/request/SENDER/TOKEN, where SENDER is the
// unique name without its ':' and with '_' for each '.'. The signal is
// subscribed to at that path before the call is made, so that an answer
// given at once is not lost; should the portal answer with another path (as
// old portals do), that one is followed too.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace portal {

inline const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
inline const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// What came of a request.
struct Answer {
    // 0 success, 1 cancelled by the user, 2 ended otherwise; 2 as well when
    // the call itself failed (see error).
    uint response = 2;
    QVariantMap results;
    // The D-Bus error name when the method call failed (no portal, no such
    // interface or method ...); empty otherwise.
    QString error;
    QString errorMessage;
    bool succeeded() const { return error.isEmpty() && response == 0; }
};

// A connection of its own to the session bus (or the bus at `address`),
// under `name`: the bus of DBUS_SESSION_BUS_ADDRESS as it is now.
QDBusConnection connectSessionBus(const QString& name, const std::optional<QString>& address);

// A token for a request or a session, unique in this process ("murmela_7").
QString newToken();
// The SENDER part of request and session paths for the connection.
QString senderPart(const QDBusConnection& bus);
QString requestPath(const QDBusConnection& bus, const QString& token);
QString sessionPath(const QDBusConnection& bus, const QString& token);

// One request under way; deletes itself once it has answered. `call` is the
// method call whose options (of the form a{sv}, at `optionsIndex` among its
// arguments) receive the "handle_token". `done` is called once, on the
// thread of `context`, and never after `context` is gone.
class Request : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const Answer& answer)>;
    static void start(QDBusConnection bus, QDBusMessage call, int optionsIndex, QObject* context, Done done);

private slots:
    void response(const QDBusMessage& signal);

private:
    Request(QDBusConnection bus, QObject* context, Done done);
    void follow(const QString& path);
    void finish(const Answer& answer);

    QDBusConnection bus_;
    Done done_;
    QStringList followed_;
    bool finished_ = false;
};

// Whether an error name says the portal or the interface is not there.
bool isMissingPortal(const QString& errorName);

}  // namespace portal
