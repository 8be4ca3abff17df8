/*
 * Plays the desktop portal on the session bus: it takes the portal's bus name and answers the
 * GlobalShortcuts, RemoteDesktop and Clipboard calls from memory, so a test can script responses
 * and look at what a client did. PortalObject handles the D-Bus calls on ServiceThread's event
 * loop, while PortalService is the handle the test holds on its own thread. The two share one
 * State, guarded by its mutex. A call is recorded first, then checked for its signature and its
 * session's owner, applied to State and answered. The constructor waits until the service is
 * registered or has failed, so ok() and error() are settled once it returns.
 */
#include "support/portal_service.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QSemaphore>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

const QString kServiceName = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kRoot = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRemote = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kClipboard = QStringLiteral("org.freedesktop.portal.Clipboard");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kIntrospectable = QStringLiteral("org.freedesktop.DBus.Introspectable");
const QString kInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString kUnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
const QString kNotAllowed = QStringLiteral("org.freedesktop.portal.Error.NotAllowed");

// A D-Bus value made plain: maps, lists, strings and numbers.
QVariant plain(const QVariant& value);

// Walks a container that Qt left undecoded and hands each element back to plain(), so nested
// containers unwrap to any depth. The begin and end calls move the reading position and must stay
// paired.
QVariant plainArgument(const QDBusArgument& argument) {
    switch (argument.currentType()) {
        case QDBusArgument::MapType: {
            QVariantMap map;
            argument.beginMap();
            while (!argument.atEnd()) {
                argument.beginMapEntry();
                const QVariant key = plain(argument.asVariant());
                const QVariant item = plain(argument.asVariant());
                argument.endMapEntry();
                // QVariantMap takes string keys, so keys of other D-Bus types are turned into text
                // here.
                map.insert(key.toString(), item);
            }
            argument.endMap();
            return map;
        }
        case QDBusArgument::ArrayType: {
            QVariantList list;
            argument.beginArray();
            while (!argument.atEnd()) list << plain(argument.asVariant());
            argument.endArray();
            return list;
        }
        // A structure becomes a list with its fields by position: an (sa{sv}) ends as the id at 0
        // and the property map at 1, which is how BindShortcuts reads it.
        case QDBusArgument::StructureType: {
            QVariantList list;
            argument.beginStructure();
            while (!argument.atEnd()) list << plain(argument.asVariant());
            argument.endStructure();
            return list;
        }
        default: return plain(argument.asVariant());
    }
}

// Takes off one wrapper at a time and calls itself again, so a variant that holds a variant that
// holds an object path ends as a string. Other values come back unchanged and keep their number
// type.
QVariant plain(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusVariant>()) return plain(value.value<QDBusVariant>().variant());
    if (value.userType() == qMetaTypeId<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    if (value.userType() == qMetaTypeId<QDBusArgument>()) return plainArgument(value.value<QDBusArgument>());
    return value;
}

}  // namespace

namespace portal_service {

// One element of the portal's a(sa{sv}).
struct ShortcutEntry {
    QString id;
    QVariantMap properties;
};

// Qt works out the D-Bus signature (sa{sv}) from what this operator writes, so the order and types
// of the fields here are part of the protocol.
QDBusArgument& operator<<(QDBusArgument& argument, const ShortcutEntry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

// Must read the fields in the order operator<< writes them.
const QDBusArgument& operator>>(const QDBusArgument& argument, ShortcutEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

}  // namespace portal_service

// The metatypes have to be declared at global scope and ahead of the first QVariant::fromValue()
// on these types.
Q_DECLARE_METATYPE(portal_service::ShortcutEntry)
Q_DECLARE_METATYPE(QList<portal_service::ShortcutEntry>)

using portal_service::ShortcutEntry;

// Held through a shared_ptr by the PortalService, its thread and the D-Bus object, so it lives
// until the last of them lets go. The mutex is not recursive: responseFor(), ownSession(),
// boundList(), askTransfer() and paste() expect the caller to hold it and must not lock it again.
struct PortalService::State {
    Options options;
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex;
    // A placeholder until ServiceThread::run() stores the real connection; the test's thread then
    // sends its signals through it.
    QDBusConnection bus{QString()};
    bool ok = false;
    QString error;
    // Scripted response codes, keyed by "Member" or "Interface.Member"; see responseFor() for
    // which one wins.
    std::map<QString, uint> responses;
    std::vector<Call> calls;
    // GlobalShortcuts
    std::vector<Shortcut> shortcuts;
    QString shortcutsSession;
    // Trigger texts by shortcut id, which take the place of the client's preferred trigger in
    // boundList().
    std::map<QString, QString> triggers;
    // Sessions: path -> (interface, owner, started, devices selected)
    struct Session {
        // The portal interface that made the session; a handle from one interface is refused by
        // the other.
        QString interface;
        QString owner;
        bool started = false;
        // What SelectDevices asked for. A session that skips that call keeps 0 and is given no
        // devices by Start.
        uint selectedTypes = 0;
        uint devices = 0;
        uint persistMode = 0;
        // Set when SelectDevices redeemed a valid restore token; Start then counts no consent.
        bool restored = false;
        bool clipboardRequested = false;
        // Settled by Start from the client's request and the clipboardGranted option; the other
        // Clipboard calls depend on it.
        bool clipboardEnabled = false;
    };
    std::map<QString, Session> sessions;
    std::vector<KeyEvent> keyEvents;
    int consents = 0;
    // The full history of tokens handed out, which stays when a token is used or revoked;
    // validTokens holds those that can still be redeemed.
    QStringList tokensGiven;
    QStringList validTokens;
    int nextToken = 0;
    // Clipboard
    std::vector<std::pair<QString, QByteArray>> desktopSelection;  // a program of the desktop's
    QString selectionSession;  // the session that owns the selection; empty: the desktop's program
    QStringList sessionTypes;
    // One request to the owning session for its content. It goes from asked (readFd is -1) to a
    // pipe handed out by SelectionWrite, and then to done in SelectionWriteDone.
    struct Transfer {
        QString session;
        QString mime;
        // True when Control+V caused the request: the bytes then go to pastes as well.
        bool paste = false;
        int readFd = -1;
        bool done = false;
        bool success = false;
        QByteArray data;
    };
    // Keyed by serial. Finished transfers stay in the map, which lets transfersAsked() simply take
    // its size.
    std::map<uint, Transfer> transfers;
    uint nextSerial = 0;
    std::vector<QByteArray> pastes;
    bool controlDown = false;

    // The qualified key is tried first: with "RemoteDesktop.CreateSession" set to 1,
    // GlobalShortcuts.CreateSession still gives 0, while a plain "CreateSession" covers both.
    // Without an entry the call succeeds.
    uint responseFor(const QString& interface, const QString& member) const {
        const QString qualified = interface.section(QLatin1Char('.'), -1) + QLatin1Char('.') + member;
        if (auto it = responses.find(qualified); it != responses.end()) return it->second;
        if (auto it = responses.find(member); it != responses.end()) return it->second;
        return 0;
    }
};

namespace {

// Turns a unique bus name into a path element as the portal specification does, ":1.42" into
// "1_42". A client can thus work out its request path before it calls.
QString senderPart(const QString& sender) {
    QString name = sender;
    if (name.startsWith(QLatin1Char(':'))) name.remove(0, 1);
    return name.replace(QLatin1Char('.'), QLatin1Char('_'));
}

// The object behind the whole portal path tree. Requests have no object of their own and sessions
// are entries in State, so calls on their paths arrive here too and are told apart by interface
// and path.
class PortalObject : public QDBusVirtualObject {
public:
    explicit PortalObject(std::shared_ptr<PortalService::State> state) : state_(std::move(state)) {}

    QString introspect(const QString& path) const override {
        // Only the root is described; session and request paths give an empty description.
        if (path != kRoot) return {};
        QString xml;
        // An interface switched off in the options is left out of the description, in step with
        // handleMessage(), which refuses its calls.
        if (state_->options.globalShortcuts)
            xml += QStringLiteral(
                "<interface name=\"org.freedesktop.portal.GlobalShortcuts\">"
                "<method name=\"CreateSession\"><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" "
                "direction=\"out\"/></method>"
                "<method name=\"BindShortcuts\"><arg type=\"o\" direction=\"in\"/><arg type=\"a(sa{sv})\" "
                "direction=\"in\"/>"
                "<arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" "
                "direction=\"out\"/></method>"
                "<method name=\"ListShortcuts\"><arg type=\"o\" direction=\"in\"/><arg type=\"a{sv}\" "
                "direction=\"in\"/>"
                "<arg type=\"o\" direction=\"out\"/></method>"
                "<signal name=\"Activated\"><arg type=\"o\"/><arg type=\"s\"/><arg type=\"t\"/><arg "
                "type=\"a{sv}\"/></signal>"
                "<signal name=\"Deactivated\"><arg type=\"o\"/><arg type=\"s\"/><arg type=\"t\"/><arg "
                "type=\"a{sv}\"/></signal>"
                "<signal name=\"ShortcutsChanged\"><arg type=\"o\"/><arg type=\"a(sa{sv})\"/></signal>"
                "<property name=\"version\" type=\"u\" access=\"read\"/></interface>");
        if (state_->options.remoteDesktop)
            xml += QStringLiteral(
                "<interface name=\"org.freedesktop.portal.RemoteDesktop\">"
                "<method name=\"CreateSession\"><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" "
                "direction=\"out\"/></method>"
                "<method name=\"SelectDevices\"><arg type=\"o\" direction=\"in\"/><arg type=\"a{sv}\" "
                "direction=\"in\"/>"
                "<arg type=\"o\" direction=\"out\"/></method>"
                "<method name=\"Start\"><arg type=\"o\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
                "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" direction=\"out\"/></method>"
                "<method name=\"NotifyKeyboardKeycode\"><arg type=\"o\" direction=\"in\"/><arg type=\"a{sv}\" "
                "direction=\"in\"/>"
                "<arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/></method>"
                "<method name=\"NotifyKeyboardKeysym\"><arg type=\"o\" direction=\"in\"/><arg type=\"a{sv}\" "
                "direction=\"in\"/>"
                "<arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/></method>"
                "<property name=\"AvailableDeviceTypes\" type=\"u\" access=\"read\"/>"
                "<property name=\"version\" type=\"u\" access=\"read\"/></interface>");
        if (state_->options.clipboard)
            xml += QStringLiteral(
                "<interface name=\"org.freedesktop.portal.Clipboard\">"
                "<method name=\"RequestClipboard\"><arg type=\"o\" direction=\"in\"/><arg type=\"a{sv}\" "
                "direction=\"in\"/></method>"
                "<method name=\"SetSelection\"><arg type=\"o\" direction=\"in\"/><arg type=\"a{sv}\" "
                "direction=\"in\"/></method>"
                "<method name=\"SelectionWrite\"><arg type=\"o\" direction=\"in\"/><arg type=\"u\" "
                "direction=\"in\"/><arg type=\"h\" direction=\"out\"/></method>"
                "<method name=\"SelectionWriteDone\"><arg type=\"o\" direction=\"in\"/><arg type=\"u\" "
                "direction=\"in\"/><arg type=\"b\" direction=\"in\"/></method>"
                "<method name=\"SelectionRead\"><arg type=\"o\" direction=\"in\"/><arg type=\"s\" "
                "direction=\"in\"/><arg type=\"h\" direction=\"out\"/></method>"
                "<signal name=\"SelectionOwnerChanged\"><arg type=\"o\"/><arg type=\"a{sv}\"/></signal>"
                "<signal name=\"SelectionTransfer\"><arg type=\"o\"/><arg type=\"s\"/><arg type=\"u\"/></signal>"
                "<property name=\"version\" type=\"u\" access=\"read\"/></interface>");
        return xml;
    }

    // Returning true tells Qt that the call has been dealt with, and every handler sends its own
    // reply or error before it does so. Calls that end in a refusal are recorded too, because
    // recording comes first.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString interface = message.interface();
        const QString member = message.member();
        {
            // The inner scope lets go of the mutex before the dispatch below: the handlers lock it
            // themselves and would otherwise deadlock.
            std::lock_guard lock(state_->mutex);
            PortalService::Call call{interface, member, message.signature(), {}};
            // Stored unwrapped, so that a test can compare plain maps, lists and strings.
            for (const QVariant& argument : message.arguments()) call.arguments << plain(argument);
            state_->calls.push_back(call);
        }
        if (interface == kIntrospectable) return false;  // Qt answers with introspect()
        if (interface == kProperties) return properties(message, connection);
        // Comes before the root check because these calls are made on session and request paths
        // below the root.
        if (interface == kRequest || interface == kSession) return sessionOrRequest(message, connection);
        if (message.path() != kRoot)
            return refuse(message, connection, kUnknownMethod, QStringLiteral("no such object"));
        // With its option off an interface falls through to the UnknownInterface error, which is
        // what a client sees on a desktop without that portal.
        if (interface == kShortcuts && state_->options.globalShortcuts) return shortcuts(message, connection);
        if (interface == kRemote && state_->options.remoteDesktop) return remote(message, connection);
        if (interface == kClipboard && state_->options.clipboard) return clipboard(message, connection);
        return refuse(message, connection, QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                      QStringLiteral("No such interface ") + interface);
    }

private:
    static bool refuse(const QDBusMessage& message, const QDBusConnection& connection, const QString& name,
                       const QString& text) {
        // The result is true because an error reply also settles the call; handlers can therefore
        // write "return refuse(...)".
        connection.send(message.createErrorReply(name, text));
        return true;
    }
    // Compares the exact D-Bus signature, so a client that sends an unsigned number where a signed
    // one belongs is caught. On false the error has already been sent, and the caller must return
    // true without a second reply.
    static bool expect(const QDBusMessage& message, const QDBusConnection& connection, const char* signature) {
        if (message.signature() == QLatin1String(signature)) return true;
        refuse(message, connection, kInvalidArgs,
               QStringLiteral("%1 takes (%2), not (%3)")
                   .arg(message.member(), QLatin1String(signature), message.signature()));
        return false;
    }

    // Collects the properties of the interface named in the first argument and then serves Get or
    // GetAll from that one map. The options are read without the mutex: the constructor fills them
    // before the thread starts and nothing changes them later.
    bool properties(const QDBusMessage& message, const QDBusConnection& connection) {
        const QVariantList arguments = message.arguments();
        // value() gives an empty variant for a missing argument, so reading ahead of the signature
        // checks cannot go out of range.
        const QString interface = arguments.value(0).toString();
        QVariantMap values;
        if (interface == kShortcuts && state_->options.globalShortcuts) {
            values.insert(QStringLiteral("version"), state_->options.globalShortcutsVersion);
        } else if (interface == kRemote && state_->options.remoteDesktop) {
            values.insert(QStringLiteral("version"), state_->options.remoteDesktopVersion);
            // Offers all three device bits; what a session really gets is cut down by
            // grantedDevices in Start.
            values.insert(QStringLiteral("AvailableDeviceTypes"), uint(1 | 2 | 4));
        } else if (interface == kClipboard && state_->options.clipboard) {
            values.insert(QStringLiteral("version"), uint(1));
        } else if (interface == kSession || interface == kRequest) {
            values.insert(QStringLiteral("version"), uint(1));
        } else {
            return refuse(message, connection, kInvalidArgs, QStringLiteral("No such interface ") + interface);
        }
        if (message.member() == QLatin1String("Get")) {
            if (!expect(message, connection, "ss")) return true;
            const QString name = arguments.value(1).toString();
            if (!values.contains(name))
                return refuse(message, connection, kInvalidArgs, QStringLiteral("No such property ") + name);
            // Get is declared to return a variant, so the value needs the QDBusVariant wrapper; a
            // bare number would have the wrong reply signature.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(values.value(name)))));
            return true;
        }
        if (message.member() == QLatin1String("GetAll")) {
            if (!expect(message, connection, "s")) return true;
            connection.send(message.createReply(values));
            return true;
        }
        return refuse(message, connection, kUnknownMethod, message.member());
    }

    bool sessionOrRequest(const QDBusMessage& message, const QDBusConnection& connection) {
        // Two cases share this branch. A Close with arguments was already answered by expect(), so
        // true is enough; any other member is still unanswered and gets the error.
        if (message.member() != QLatin1String("Close") || !expect(message, connection, ""))
            return message.member() == QLatin1String("Close") ||
                   refuse(message, connection, kUnknownMethod, message.member());
        // Closing a session forgets it, so later calls with its handle are refused. Closing a
        // request changes nothing here, since requests are answered at once, and just gets an
        // empty reply.
        if (message.interface() == kSession) {
            std::lock_guard lock(state_->mutex);
            state_->sessions.erase(message.path());
            if (state_->shortcutsSession == message.path()) state_->shortcutsSession.clear();
        }
        connection.send(message.createReply());
        return true;
    }

    // The request's path, from the caller and the options' "handle_token".
    static QString requestPath(const QDBusMessage& message, const QVariantMap& options) {
        // A client at :1.42 that passes "abc" gets the path ending in /request/1_42/abc and can
        // subscribe to it beforehand. Without a token it learns the path from the reply.
        const QString token = options.value(QStringLiteral("handle_token")).toString();
        return kRoot + QStringLiteral("/request/") + senderPart(message.service()) + QLatin1Char('/') +
               (token.isEmpty() ? QStringLiteral("t%1").arg(quintptr(&message)) : token);
    }

    // Answers the request with its response, and then the call with the
    // request's path: a client that subscribes to the Response only once the
    // call returned misses it, as it may with a real portal.
    static void answer(const QDBusMessage& message, const QDBusConnection& connection, const QString& path,
                       uint response, const QVariantMap& results) {
        QDBusMessage signal = QDBusMessage::createSignal(path, kRequest, QStringLiteral("Response"));
        // Results go out with response 0 alone. Handlers may therefore fill them in without
        // looking at the response first, as ListShortcuts does.
        signal << response << (response == 0 ? results : QVariantMap());
        connection.send(signal);
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    }

    // Whether the session is the caller's, of the interface.
    bool ownSession(const QDBusMessage& message, const QString& session, const QString& interface) {
        // Needs the mutex held. The owner is compared by unique bus name, so another connection
        // cannot use the handle. After a true result, sessions[session] finds the entry and does
        // not create one.
        auto it = state_->sessions.find(session);
        return it != state_->sessions.end() && it->second.owner == message.service() &&
               it->second.interface == interface;
    }

    // Serves both interfaces that have sessions. The new handle is built from the caller's bus
    // name and its token, so clients do not clash.
    bool createSession(const QDBusMessage& message, const QDBusConnection& connection, const QString& interface) {
        if (!expect(message, connection, "a{sv}")) return true;
        const QVariantMap options = plain(message.arguments().value(0)).toMap();
        const QString token = options.value(QStringLiteral("session_handle_token")).toString();
        // A missing token is a malformed call and gets a D-Bus error, unlike a scripted failure,
        // which arrives as a Response.
        if (token.isEmpty())
            return refuse(message, connection, kInvalidArgs, QStringLiteral("no session_handle_token"));
        const QString session =
            kRoot + QStringLiteral("/session/") + senderPart(message.service()) + QLatin1Char('/') + token;
        uint response;
        {
            std::lock_guard lock(state_->mutex);
            // With a scripted failure no session is stored, and answer() drops the handle from the
            // results.
            response = state_->responseFor(interface, message.member());
            // Reusing a token replaces the old entry with a fresh one: not started, no devices, no
            // clipboard.
            if (response == 0) state_->sessions[session] = State::Session{interface, message.service()};
        }
        // GlobalShortcuts gives the handle as an object path; RemoteDesktop,
        // as its documentation keeps for older callers, as a string.
        const QVariant handle =
            interface == kShortcuts ? QVariant::fromValue(QDBusObjectPath(session)) : QVariant(session);
        answer(message, connection, requestPath(message, options), response,
               {{QStringLiteral("session_handle"), handle}});
        return true;
    }

    using State = PortalService::State;

    bool shortcuts(const QDBusMessage& message, const QDBusConnection& connection) {
        const QString member = message.member();
        if (member == QLatin1String("CreateSession")) return createSession(message, connection, kShortcuts);
        if (member == QLatin1String("BindShortcuts")) {
            if (!expect(message, connection, "oa(sa{sv})sa{sv}")) return true;
            const QVariantList arguments = message.arguments();
            const QString session = plain(arguments.value(0)).toString();
            const QVariantMap options = plain(arguments.value(3)).toMap();
            uint response;
            QVariantMap results;
            {
                std::lock_guard lock(state_->mutex);
                // refuse() may run under the lock because it touches no state; returning releases
                // the mutex.
                if (!ownSession(message, session, kShortcuts))
                    return refuse(message, connection, kInvalidArgs, QStringLiteral("no such session"));
                response = state_->responseFor(kShortcuts, member);
                // A scripted failure leaves the earlier binding and its session as they were.
                if (response == 0) {
                    // A bind replaces the whole list instead of adding to it.
                    state_->shortcuts.clear();
                    // Each item is a list of the id and its property map. A property that was not
                    // sent becomes an empty string.
                    for (const QVariant& item : plain(arguments.value(1)).toList()) {
                        const QVariantList pair = item.toList();
                        const QVariantMap properties = pair.value(1).toMap();
                        state_->shortcuts.push_back({pair.value(0).toString(),
                                                     properties.value(QStringLiteral("description")).toString(),
                                                     properties.value(QStringLiteral("preferred_trigger")).toString()});
                    }
                    // Activations go to the session that bound last.
                    state_->shortcutsSession = session;
                    // With this option off, the Response has no "shortcuts" entry and the client
                    // has to call ListShortcuts to learn its triggers. The list is built after the
                    // loop above so that it holds the new binding.
                    if (state_->options.bindAnswersWithShortcuts)
                        results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(boundList()));
                }
            }
            answer(message, connection, requestPath(message, options), response, results);
            return true;
        }
        if (member == QLatin1String("ListShortcuts")) {
            if (!expect(message, connection, "oa{sv}")) return true;
            const QString session = plain(message.arguments().value(0)).toString();
            const QVariantMap options = plain(message.arguments().value(1)).toMap();
            uint response;
            QVariantMap results;
            {
                std::lock_guard lock(state_->mutex);
                if (!ownSession(message, session, kShortcuts))
                    return refuse(message, connection, kInvalidArgs, QStringLiteral("no such session"));
                response = state_->responseFor(kShortcuts, member);
                // A session that has not bound gets an answer without the "shortcuts" entry rather
                // than another session's list.
                if (session == state_->shortcutsSession)
                    results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(boundList()));
            }
            answer(message, connection, requestPath(message, options), response, results);
            return true;
        }
        return refuse(message, connection, kUnknownMethod, member);
    }

public:
    // The bound shortcuts as a(sa{sv}), with their trigger descriptions
    // (the state's mutex held).
    QList<ShortcutEntry> boundList() const {
        // Public because announceShortcutsChanged() sends the same list from the test's thread.
        QList<ShortcutEntry> entries;
        for (const PortalService::Shortcut& shortcut : state_->shortcuts) {
            QVariantMap properties{{QStringLiteral("description"), shortcut.description}};
            auto it = state_->triggers.find(shortcut.id);
            // A text set by setTriggerDescription() wins; otherwise the client's preferred trigger
            // is echoed, as if the desktop had granted it.
            properties.insert(QStringLiteral("trigger_description"),
                              it != state_->triggers.end() ? it->second : shortcut.preferredTrigger);
            entries << ShortcutEntry{shortcut.id, properties};
        }
        return entries;
    }

private:
    // The calls follow the portal's order: CreateSession, SelectDevices, Start, then key events.
    // Each step checks the session under the mutex, and the answer is sent after the mutex is
    // released.
    bool remote(const QDBusMessage& message, const QDBusConnection& connection) {
        const QString member = message.member();
        if (member == QLatin1String("CreateSession")) return createSession(message, connection, kRemote);
        const QVariantList arguments = message.arguments();
        const QString session = plain(arguments.value(0)).toString();
        if (member == QLatin1String("SelectDevices")) {
            if (!expect(message, connection, "oa{sv}")) return true;
            const QVariantMap options = plain(arguments.value(1)).toMap();
            uint response;
            {
                std::lock_guard lock(state_->mutex);
                if (!ownSession(message, session, kRemote))
                    return refuse(message, connection, kInvalidArgs, QStringLiteral("no such session"));
                State::Session& s = state_->sessions[session];
                // Start fixes the session's devices, so a later choice is refused.
                if (s.started) return refuse(message, connection, kNotAllowed, QStringLiteral("already started"));
                response = state_->responseFor(kRemote, member);
                if (response == 0) {
                    // A client that names no types gets all three bits.
                    s.selectedTypes = options.value(QStringLiteral("types"), uint(1 | 2 | 4)).toUInt();
                    // Below version 2 the persistence options are ignored; persistMode stays 0 and
                    // Start hands out no token.
                    if (state_->options.remoteDesktopVersion >= 2) {
                        s.persistMode = options.value(QStringLiteral("persist_mode"), 0u).toUInt();
                        const QString token = options.value(QStringLiteral("restore_token")).toString();
                        // An unknown, used or revoked token is no error: the session just counts
                        // as not restored, and Start asks for consent again.
                        s.restored = !token.isEmpty() && state_->validTokens.contains(token);
                        // A token serves once; the next start gives a new one.
                        if (s.restored) state_->validTokens.removeAll(token);
                    }
                }
            }
            answer(message, connection, requestPath(message, options), response, {});
            return true;
        }
        if (member == QLatin1String("Start")) {
            if (!expect(message, connection, "osa{sv}")) return true;
            const QVariantMap options = plain(arguments.value(2)).toMap();
            uint response;
            QVariantMap results;
            {
                std::lock_guard lock(state_->mutex);
                if (!ownSession(message, session, kRemote))
                    return refuse(message, connection, kInvalidArgs, QStringLiteral("no such session"));
                State::Session& s = state_->sessions[session];
                // Counted before the scripted response is looked up, so a dialog the user turns
                // down counts as asked too.
                if (!s.restored) ++state_->consents;
                response = state_->responseFor(kRemote, member);
                if (response == 0) {
                    s.started = true;
                    // A session gets what it asked for and the desktop grants: selected 3 with
                    // granted 1 gives 1.
                    s.devices = s.selectedTypes & state_->options.grantedDevices;
                    results.insert(QStringLiteral("devices"), s.devices);
                    // Both sides are needed: RequestClipboard before Start, and the
                    // clipboardGranted option.
                    s.clipboardEnabled = s.clipboardRequested && state_->options.clipboardGranted;
                    results.insert(QStringLiteral("clipboard_enabled"), s.clipboardEnabled);
                    // Each successful start of a persistent session gives a new token,
                    // "restore-1", then "restore-2". It goes into the history and into the list
                    // that SelectDevices redeems from.
                    if (s.persistMode != 0) {
                        const QString token = QStringLiteral("restore-%1").arg(++state_->nextToken);
                        state_->tokensGiven << token;
                        state_->validTokens << token;
                        results.insert(QStringLiteral("restore_token"), token);
                    }
                }
            }
            answer(message, connection, requestPath(message, options), response, results);
            // The desktop tells a session given the clipboard who owns it now.
            {
                std::lock_guard lock(state_->mutex);
                // The mutex was free while the answer went out, so the session is looked up again.
                // The signal follows the answer so that the client first learns that it has the
                // clipboard.
                auto it = state_->sessions.find(session);
                if (it != state_->sessions.end() && it->second.clipboardEnabled)
                    connection.send(ownerChangedSignal(session, desktopTypes(), false));
            }
            return true;
        }
        if (member == QLatin1String("NotifyKeyboardKeysym") || member == QLatin1String("NotifyKeyboardKeycode")) {
            if (!expect(message, connection, "oa{sv}iu")) return true;
            {
                std::lock_guard lock(state_->mutex);
                if (!ownSession(message, session, kRemote))
                    return refuse(message, connection, kInvalidArgs, QStringLiteral("no such session"));
                const State::Session& s = state_->sessions[session];
                // Bit 1 is the keyboard. Key events that fail this check are not added to
                // keyEvents, though the call itself is recorded in calls.
                if (!s.started || !(s.devices & 1))
                    return refuse(message, connection, kNotAllowed, QStringLiteral("no keyboard in this session"));
                state_->keyEvents.push_back({member, arguments.value(2).toInt(), arguments.value(3).toUInt()});
                const int code = arguments.value(2).toInt();
                const bool pressed = arguments.value(3).toUInt() == 1;
                // Keycodes are recorded and nothing more; Control and V are followed through
                // keysyms, so a client that types by keycode triggers no paste.
                if (member == QLatin1String("NotifyKeyboardKeysym")) {
                    // Follows both press and release of left Control, so a V after the release
                    // does not paste.
                    if (code == 0xffe3) state_->controlDown = pressed;
                    // Control+V: the focused text field pastes the clipboard's text.
                    if (code == 0x76 && pressed && state_->controlDown && state_->options.fieldReadsClipboard)
                        paste(connection);
                }
            }
            // Sent after paste(), so a SelectionTransfer caused by this key leaves ahead of the
            // key's own reply.
            connection.send(message.createReply());
            return true;
        }
        return refuse(message, connection, kUnknownMethod, member);
    }

public:
    // The desktop's owner's types (the state's mutex held).
    QStringList desktopTypes() const {
        // The types keep the order in which setDesktopSelection() was given them.
        QStringList types;
        for (const auto& [type, data] : state_->desktopSelection) types << type;
        return types;
    }
    static QDBusMessage ownerChangedSignal(const QString& session, const QStringList& types, bool ours) {
        // Builds the signal without sending it or touching State. session_is_owner tells the
        // client whether the new selection is its own or has been taken from it.
        QDBusMessage signal = QDBusMessage::createSignal(kRoot, kClipboard, QStringLiteral("SelectionOwnerChanged"));
        signal << QVariant::fromValue(QDBusObjectPath(session))
               << QVariantMap{{QStringLiteral("mime_types"), types}, {QStringLiteral("session_is_owner"), ours}};
        return signal;
    }
    // Asks the owning session for `mime` (the state's mutex held); the serial.
    uint askTransfer(const QDBusConnection& connection, const QString& mime, bool paste) {
        // Serials start at 1. The entry is stored before the signal goes out, so the owner's
        // SelectionWrite finds its transfer.
        const uint serial = ++state_->nextSerial;
        state_->transfers[serial] = State::Transfer{state_->selectionSession, mime, paste};
        QDBusMessage signal = QDBusMessage::createSignal(kRoot, kClipboard, QStringLiteral("SelectionTransfer"));
        signal << QVariant::fromValue(QDBusObjectPath(state_->selectionSession)) << mime << serial;
        connection.send(signal);
        return serial;
    }

private:
    // What a text field does on Control+V (the state's mutex held).
    void paste(const QDBusConnection& connection) {
        // The field takes this exact type and no other; a selection that does not offer it pastes
        // nothing.
        const QString text = QStringLiteral("text/plain;charset=utf-8");
        // A session's content comes later: the transfer is marked as a paste, and
        // SelectionWriteDone adds the bytes to pastes. The desktop's own content is at hand and is
        // added at once in the loop below.
        if (!state_->selectionSession.isEmpty()) {
            if (state_->sessionTypes.contains(text)) askTransfer(connection, text, true);
            return;
        }
        for (const auto& [type, data] : state_->desktopSelection)
            if (type == text) state_->pastes.push_back(data);
    }

    bool clipboard(const QDBusMessage& message, const QDBusConnection& connection) {
        const QString member = message.member();
        const QVariantList arguments = message.arguments();
        const QString session = plain(arguments.value(0)).toString();
        // Unlike the other handlers, this one keeps the mutex for its whole length, replies
        // included. The helpers it calls rely on that and do not lock.
        std::lock_guard lock(state_->mutex);
        // The clipboard has no sessions of its own: it works on a RemoteDesktop session.
        if (!ownSession(message, session, kRemote))
            return refuse(message, connection, kInvalidArgs, QStringLiteral("no such session"));
        State::Session& s = state_->sessions[session];
        if (member == QLatin1String("RequestClipboard")) {
            if (!expect(message, connection, "oa{sv}")) return true;
            // Start decides on clipboardEnabled, so a request after it would have no effect and is
            // refused.
            if (s.started) return refuse(message, connection, kNotAllowed, QStringLiteral("already started"));
            s.clipboardRequested = true;
            connection.send(message.createReply());
            return true;
        }
        // Guards every member below: the session must be running and have been given the
        // clipboard.
        if (!s.started || !s.clipboardEnabled)
            return refuse(message, connection, kNotAllowed, QStringLiteral("the session has no clipboard"));
        if (member == QLatin1String("SetSelection")) {
            if (!expect(message, connection, "oa{sv}")) return true;
            const QVariantMap options = plain(arguments.value(1)).toMap();
            QStringList types;
            for (const QVariant& type : options.value(QStringLiteral("mime_types")).toList()) types << type.toString();
            // The previous owner's content is gone, as on a desktop.
            state_->desktopSelection.clear();
            state_->sessionTypes = types;
            // An empty list of types gives the selection up. As the desktop's content was cleared
            // above, nothing can be pasted until someone sets a selection again.
            state_->selectionSession = types.isEmpty() ? QString() : session;
            connection.send(message.createReply());
            if (!types.isEmpty()) connection.send(ownerChangedSignal(session, types, true));
            return true;
        }
        if (member == QLatin1String("SelectionWrite")) {
            if (!expect(message, connection, "ou")) return true;
            auto it = state_->transfers.find(arguments.value(1).toUInt());
            // The serial must be one asked of this very session, and a transfer whose pipe is
            // still open gets no second one.
            if (it == state_->transfers.end() || it->second.session != session || it->second.readFd >= 0)
                return refuse(message, connection, kInvalidArgs, QStringLiteral("no such transfer"));
            int fds[2];
            // Close-on-exec keeps a child process from inheriting the write end, which would hold
            // the pipe open and keep the reader from seeing its end.
            if (pipe2(fds, O_CLOEXEC) != 0) return refuse(message, connection, kNotAllowed, QStringLiteral("no pipe"));
            it->second.readFd = fds[0];
            connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]))));
            // QDBusUnixFileDescriptor holds its own duplicate, so this copy has to go. While it
            // stayed open, the reading in SelectionWriteDone would not reach the end of the pipe.
            close(fds[1]);
            return true;
        }
        if (member == QLatin1String("SelectionWriteDone")) {
            if (!expect(message, connection, "oub")) return true;
            auto it = state_->transfers.find(arguments.value(1).toUInt());
            if (it == state_->transfers.end() || it->second.session != session)
                return refuse(message, connection, kInvalidArgs, QStringLiteral("no such transfer"));
            State::Transfer& transfer = it->second;
            // The client's own word for now; a timeout or a missing pipe below turns it into a
            // failure.
            transfer.success = arguments.value(2).toBool();
            if (transfer.readFd >= 0) {
                // Written and closed before this call: read to its end.
                for (;;) {
                    pollfd p{transfer.readFd, POLLIN, 0};
                    // Waits two seconds at most for each piece, so a client that still holds its
                    // write end open fails the transfer instead of blocking the service for good.
                    if (poll(&p, 1, 2000) <= 0) {
                        transfer.success = false;
                        break;
                    }
                    char buffer[65536];
                    const ssize_t got = read(transfer.readFd, buffer, sizeof buffer);
                    // A read of 0 means that every write end is closed and the content is
                    // complete.
                    if (got <= 0) break;
                    transfer.data.append(buffer, got);
                }
                close(transfer.readFd);
                transfer.readFd = -1;
            } else {
                // Without a SelectionWrite there was no pipe and so no content, whatever the
                // client reports.
                transfer.success = false;
            }
            // readSelection() polls this flag under the same mutex, so it sees the data and the
            // success flag complete.
            transfer.done = true;
            if (transfer.paste && transfer.success) state_->pastes.push_back(transfer.data);
            connection.send(message.createReply());
            return true;
        }
        if (member == QLatin1String("SelectionRead")) {
            if (!expect(message, connection, "os")) return true;
            const QString mime = arguments.value(1).toString();
            // With a session as owner there is no desktop content to read, and the call is
            // refused.
            if (!state_->selectionSession.isEmpty())
                return refuse(message, connection, kNotAllowed, QStringLiteral("the session owns the selection"));
            for (const auto& [type, data] : state_->desktopSelection) {
                if (type != mime) continue;
                int fds[2];
                if (pipe2(fds, O_CLOEXEC) != 0) return refuse(message, connection, kNotAllowed, QStringLiteral("no pipe"));
                // A pipe holds a limited amount, so writing long content would block until the
                // client reads, and the client may read only after it has the reply. A separate
                // thread does the writing; it has its own copy of the bytes and the descriptor and
                // does not touch State.
                std::thread([fd = fds[1], bytes = data] {
                    for (qsizetype done = 0; done < bytes.size();) {
                        const ssize_t put = write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                        if (put <= 0) break;
                        // A write may take part of the bytes, so the loop goes on from where it
                        // stopped.
                        done += put;
                    }
                    // Closing the write end is what tells the client that the content is complete.
                    close(fd);
                }).detach();
                connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[0]))));
                // The reply carries its own duplicate of the read end, so this one is no longer
                // needed.
                close(fds[0]);
                return true;
            }
            return refuse(message, connection, kInvalidArgs, QStringLiteral("not offered: ") + mime);
        }
        return refuse(message, connection, kUnknownMethod, member);
    }

    std::shared_ptr<PortalService::State> state_;
};

// The thread the service's connection and object live on.
class ServiceThread : public QThread {
public:
    ServiceThread(std::shared_ptr<PortalService::State> state, QString address)
        : state_(std::move(state)), address_(std::move(address)) {}

    // Made and destroyed inside run(). The test's thread may use it between ready() and quit(),
    // with the mutex held for the methods that read State.
    std::unique_ptr<PortalObject> object;

protected:
    // Registers the service, reports through State, runs the event loop until quit() and then
    // takes everything down in reverse order, on the same thread.
    void run() override {
        // Created here and not in the constructor because a QObject belongs to the thread that
        // makes it, and its calls are to be handled on this one.
        object = std::make_unique<PortalObject>(state_);
        QDBusConnection bus = QDBusConnection::connectToBus(address_, QStringLiteral("murmela-test-portal"));
        {
            std::lock_guard lock(state_->mutex);
            state_->bus = bus;
            // Each step is tried when the one before it worked, and the first failure leaves its
            // message. The bus name comes last, so a client that sees the name finds the object
            // behind it. SubPath brings the calls on session and request paths to the same object.
            if (!bus.isConnected()) {
                state_->error = QStringLiteral("the portal service could not reach the session bus");
            } else if (!bus.registerVirtualObject(kRoot, object.get(), QDBusConnection::SubPath)) {
                state_->error = QStringLiteral("the portal's object could not be registered");
            } else if (!bus.registerService(kServiceName)) {
                state_->error = QStringLiteral("the name ") + kServiceName + QStringLiteral(" is taken");
            } else {
                state_->ok = true;
            }
        }
        // Released on failure as well, since the constructor waits for it either way.
        ready_.release();
        exec();
        // The name goes first so that clients see the portal leave before its object disappears.
        bus.unregisterService(kServiceName);
        bus.unregisterObject(kRoot, QDBusConnection::UnregisterTree);
        object.reset();
        // Frees the connection's name, so that the next PortalService in the process connects anew
        // under it.
        QDBusConnection::disconnectFromBus(QStringLiteral("murmela-test-portal"));
    }

public:
    QSemaphore& ready() { return ready_; }

private:
    std::shared_ptr<PortalService::State> state_;
    QString address_;
    QSemaphore ready_;
};

// Gives the slot for this state and makes an empty one when there is none, so callers test the
// pointer for null: it is null when no thread was started. References stay valid because map nodes
// do not move. The map has no lock, so PortalService's methods belong on one thread.
std::unique_ptr<ServiceThread>& threadOf(const PortalService::State* state) {
    static std::map<const PortalService::State*, std::unique_ptr<ServiceThread>> threads;
    return threads[state];
}

}  // namespace

PortalService::PortalService(Options options) : state_(std::make_shared<State>()) {
    // Both types must be registered before a shortcut list is put into a message, or Qt cannot
    // marshal it.
    qDBusRegisterMetaType<ShortcutEntry>();
    qDBusRegisterMetaType<QList<ShortcutEntry>>();
    state_->options = options;
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    // Without a bus no thread is started: ok() stays false, and the methods that need the thread
    // return early.
    if (address.isEmpty()) {
        state_->error = QStringLiteral("no session bus: make a DBusSessionFixture first");
        return;
    }
    auto& thread = threadOf(state_.get());
    thread = std::make_unique<ServiceThread>(state_, address);
    thread->start();
    // Blocks until run() has registered the service or noted why it could not.
    thread->ready().acquire();
}

PortalService::~PortalService() {
    auto& thread = threadOf(state_.get());
    // Null when the constructor stopped early. wait() lets run() finish its cleanup, so the bus
    // name is free again when the destructor returns.
    if (thread) {
        thread->quit();
        thread->wait();
        thread.reset();
    }
}

bool PortalService::ok() const {
    std::lock_guard lock(state_->mutex);
    return state_->ok;
}

QString PortalService::error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

void PortalService::setResponse(const QString& method, uint response) {
    std::lock_guard lock(state_->mutex);
    // Holds for every later call of the method until it is set again; 0 brings success back. The
    // key may carry the interface, as in "RemoteDesktop.Start".
    state_->responses[method] = response;
}

std::vector<PortalService::Call> PortalService::calls() const {
    std::lock_guard lock(state_->mutex);
    // Returned as a copy, so the test can go through it while the service keeps recording.
    return state_->calls;
}

std::vector<PortalService::Call> PortalService::calls(const QString& member) const {
    std::vector<Call> found;
    // calls() takes the mutex itself; locking it here as well would deadlock.
    for (const Call& call : calls())
        if (call.member == member) found.push_back(call);
    return found;
}

std::vector<PortalService::Shortcut> PortalService::boundShortcuts() const {
    std::lock_guard lock(state_->mutex);
    return state_->shortcuts;
}

QString PortalService::shortcutsSession() const {
    std::lock_guard lock(state_->mutex);
    return state_->shortcutsSession;
}

void PortalService::setTriggerDescription(const QString& id, const QString& text) {
    std::lock_guard lock(state_->mutex);
    // Changes later lists but sends nothing; announceShortcutsChanged() tells the client.
    state_->triggers[id] = text;
}

namespace {

// Sends the signal for the session that bound last; false when none is bound or the message cannot
// be sent. The id is passed on unchecked, so a test can also send one that was not bound.
bool emitActivation(PortalService::State& state, const QString& member, const QString& id) {
    std::lock_guard lock(state.mutex);
    if (state.shortcutsSession.isEmpty()) return false;
    QDBusMessage signal = QDBusMessage::createSignal(kRoot, kShortcuts, member);
    // The cast gives the time the unsigned 64-bit type ("t") that the signal declares.
    signal << QVariant::fromValue(QDBusObjectPath(state.shortcutsSession)) << id
           << qulonglong(QDateTime::currentMSecsSinceEpoch()) << QVariantMap();
    return state.bus.send(signal);
}

}  // namespace

bool PortalService::activate(const QString& id) { return emitActivation(*state_, QStringLiteral("Activated"), id); }
bool PortalService::deactivate(const QString& id) { return emitActivation(*state_, QStringLiteral("Deactivated"), id); }

bool PortalService::announceShortcutsChanged() {
    auto& thread = threadOf(state_.get());
    std::lock_guard lock(state_->mutex);
    // The thread is needed for boundList(), which runs here on the test's thread with the mutex
    // held.
    if (state_->shortcutsSession.isEmpty() || !thread) return false;
    QDBusMessage signal = QDBusMessage::createSignal(kRoot, kShortcuts, QStringLiteral("ShortcutsChanged"));
    signal << QVariant::fromValue(QDBusObjectPath(state_->shortcutsSession))
           << QVariant::fromValue(thread->object->boundList());
    return state_->bus.send(signal);
}

bool PortalService::closeShortcutsSession() {
    std::lock_guard lock(state_->mutex);
    if (state_->shortcutsSession.isEmpty()) return false;
    // With the entry gone, later calls that use the handle are refused as "no such session". The
    // Closed signal goes out on the session's own path, where the client listens for it.
    state_->sessions.erase(state_->shortcutsSession);
    QDBusMessage signal = QDBusMessage::createSignal(state_->shortcutsSession, kSession, QStringLiteral("Closed"));
    signal << QVariantMap();
    return state_->bus.send(signal);
}

std::vector<PortalService::KeyEvent> PortalService::keyEvents() const {
    std::lock_guard lock(state_->mutex);
    return state_->keyEvents;
}

int PortalService::consentsAsked() const {
    std::lock_guard lock(state_->mutex);
    return state_->consents;
}

QStringList PortalService::restoreTokensGiven() const {
    std::lock_guard lock(state_->mutex);
    return state_->tokensGiven;
}

void PortalService::revokeRestoreTokens() {
    std::lock_guard lock(state_->mutex);
    // The history in tokensGiven stays. A client that comes back with an old token is treated as
    // new, and its Start counts a consent.
    state_->validTokens.clear();
}

void PortalService::setDesktopSelection(const std::vector<std::pair<QString, QByteArray>>& items) {
    auto& thread = threadOf(state_.get());
    std::lock_guard lock(state_->mutex);
    state_->desktopSelection = items;
    // Another program copying takes the selection away from the session, so its types are dropped
    // along with its ownership.
    state_->selectionSession.clear();
    state_->sessionTypes.clear();
    QStringList types;
    for (const auto& [type, data] : items) types << type;
    // Each session that has the clipboard is told, with session_is_owner false; this is how the
    // former owner learns of its loss.
    for (const auto& [path, session] : state_->sessions)
        if (session.clipboardEnabled && thread) state_->bus.send(thread->object->ownerChangedSignal(path, types, false));
}

bool PortalService::sessionOwnsSelection() const {
    std::lock_guard lock(state_->mutex);
    return !state_->selectionSession.isEmpty();
}

QStringList PortalService::selectionTypes() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->selectionSession.isEmpty()) return state_->sessionTypes;
    QStringList types;
    for (const auto& [type, data] : state_->desktopSelection) types << type;
    return types;
}

// Reads the selection as another program would. Desktop content is returned directly; content of a
// session is asked for through a transfer and waited for. No value means not offered, failed or
// too late, while an empty array is content of no length.
std::optional<QByteArray> PortalService::readSelection(const QString& mime, int timeoutMs) {
    auto& thread = threadOf(state_.get());
    uint serial = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->selectionSession.isEmpty()) {
            for (const auto& [type, data] : state_->desktopSelection)
                if (type == mime) return data;
            return std::nullopt;
        }
        if (!state_->sessionTypes.contains(mime) || !thread) return std::nullopt;
        serial = thread->object->askTransfer(state_->bus, mime, false);
    }
    // Waits without the mutex, because the service's thread needs it to handle SelectionWrite and
    // SelectionWriteDone. Waiting also runs this thread's events, so a client living on it can
    // answer.
    const bool done = waitFor(
        [&] {
            std::lock_guard lock(state_->mutex);
            return state_->transfers[serial].done;
        },
        timeoutMs);
    std::lock_guard lock(state_->mutex);
    const State::Transfer& transfer = state_->transfers[serial];
    // A transfer that was not done in time counts as failed, even if it finishes between the wait
    // and this check.
    if (!done || !transfer.success) return std::nullopt;
    return transfer.data;
}

std::vector<QByteArray> PortalService::pastes() const {
    std::lock_guard lock(state_->mutex);
    return state_->pastes;
}

int PortalService::transfersAsked() const {
    std::lock_guard lock(state_->mutex);
    // Counts pastes and readSelection() requests alike, finished or not.
    return int(state_->transfers.size());
}

bool PortalService::waitFor(const std::function<bool()>& condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tried before the deadline, so a timeout of 0 still gets one try. It runs
    // without the mutex held and may lock it.
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() returns at once when nothing is pending; the short sleep keeps the loop
        // from taking a whole processor.
        QThread::msleep(2);
    }
    return true;
}
