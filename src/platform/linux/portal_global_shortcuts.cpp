// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts
// on org.freedesktop.portal.Desktop): a session, the program's shortcuts
// bound in it, and their presses and releases through the Activated and
// Deactivated signals.

#include "platform/desktop_shortcuts.h"

#include "core/l10n.h"
#include "platform/linux/portal_request_p.h"
#include "platform/system_log.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QUuid>

namespace portal_shortcuts {

const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// One element of the portal's a(sa{sv}): a shortcut's id and its properties
// ("description", "preferred_trigger"; the portal answers with
// "description" and "trigger_description").
struct Entry {
    QString id;
    QVariantMap properties;
};
using EntryList = QList<Entry>;

// Writes the (sa{sv}) structure. The order of the fields is the wire format, so it must match the
// reading operator below.
QDBusArgument& operator<<(QDBusArgument& argument, const Entry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Entry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

}  // namespace portal_shortcuts

// Has to stand outside the namespace and before the first use of the types in a QVariant, which
// needs their meta type ids.
Q_DECLARE_METATYPE(portal_shortcuts::Entry)
Q_DECLARE_METATYPE(portal_shortcuts::EntryList)

namespace portal_shortcuts {

namespace {

// A nested D-Bus value that Qt has not demarshalled arrives as a QDBusArgument and is read through
// the operators above; an already converted list is taken as it is. Anything else, a missing
// result included, gives an empty list.
EntryList entriesFrom(const QVariant& value) {
    EntryList entries;
    if (value.canConvert<QDBusArgument>() && value.userType() == qMetaTypeId<QDBusArgument>())
        value.value<QDBusArgument>() >> entries;
    else if (value.canConvert<EntryList>()) entries = value.value<EntryList>();
    return entries;
}

// Peels variants recursively until a plain value is left, so a session handle compares equal
// whether it came as a string, an object path or a variant around either. An invalid value gives
// an empty string.
QString unwrapped(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusVariant>()) return unwrapped(value.value<QDBusVariant>().variant());
    if (value.userType() == qMetaTypeId<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    return value.toString();
}

}  // namespace

// Holds one portal session at a time and drives it as a state machine. bind() stores the wanted
// list and start() leads through the version check, CreateSession and BindShortcuts, each step
// begun from the answer to the one before, so nothing here waits. Failures of these steps meet in
// giveUp(); a session closed by the desktop leads back to idle. Signals are matched against
// session_, which therefore has to be right before they are of use.
class PortalGlobalShortcuts : public QObject, public DesktopShortcuts {
    Q_OBJECT
public:
    // Only connects and subscribes; no session is asked for until bind(). The entry types are
    // registered first, as they must be before a list of them can be marshalled. Without a bus the
    // object is still usable, and the first bind() reports the reason.
    explicit PortalGlobalShortcuts(const std::optional<QString>& address)
        : connectionName_(QStringLiteral("murmela-shortcuts-") + QUuid::createUuid().toString(QUuid::Id128)),
          bus_(portal::connectSessionBus(connectionName_, address)) {
        qDBusRegisterMetaType<Entry>();
        qDBusRegisterMetaType<EntryList>();
        if (!bus_.isConnected()) return;
        // The signals of every session come to the portal's one object; ours
        // are told apart by their session handle.
        for (const char* name : {"Activated", "Deactivated"})
            bus_.connect(portal::kService, portal::kPath, kInterface, QString::fromLatin1(name), this,
                         SLOT(activation(QDBusMessage)));
        bus_.connect(portal::kService, portal::kPath, kInterface, QStringLiteral("ShortcutsChanged"), this,
                     SLOT(shortcutsChanged(QDBusMessage)));
    }
    // The Close call needs the connection, so it goes out before the connection is given up.
    ~PortalGlobalShortcuts() override {
        closeSession();
        QDBusConnection::disconnectFromBus(connectionName_);
    }

    void bind(const std::vector<Shortcut>& shortcuts) override {
        // The same list again changes nothing, except in idle: there it opens a session, be it the
        // first one or one to replace a session the desktop closed.
        if (shortcuts == wanted_ && state_ != State::idle) return;
        wanted_ = shortcuts;
        // After a failure the list is only remembered; bind() does not ask the desktop again.
        if (state_ == State::unavailable) return;
        if (state_ == State::asking) {
            // The list of the moment goes once this request has answered.
            again_ = true;
            return;
        }
        // Reached from idle and from bound; in the latter case start() closes the old session
        // before asking for a new one.
        start();
    }
    void setActivationHandler(ActivationHandler handler) override { activationHandler_ = std::move(handler); }
    void setUnavailableHandler(UnavailableHandler handler) override { unavailableHandler_ = std::move(handler); }
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    bool isBound() const override { return state_ == State::bound; }
    QString unavailableReason() const override { return reason_; }
    std::map<QString, QString> triggerDescriptions() const override { return triggers_; }

private slots:
    void activation(const QDBusMessage& signal) {
        // (o session_handle, s shortcut_id, t timestamp, a{sv} options)
        const QList<QVariant> arguments = signal.arguments();
        // Drops signals of other programs' sessions, signals too short to hold an id, and those
        // that come before the binding is confirmed.
        if (state_ != State::bound || arguments.size() < 2 || unwrapped(arguments.at(0)) != session_) return;
        const QString id = arguments.at(1).toString();
        // Both signals share this slot, so the member name tells a press from a release.
        const bool isPress = signal.member() == QLatin1String("Activated");
        if (activationHandler_) activationHandler_(id, isPress);
    }
    void shortcutsChanged(const QDBusMessage& signal) {
        // (o session_handle, a(sa{sv}) shortcuts): the user changed a trigger.
        const QList<QVariant> arguments = signal.arguments();
        // The state is not checked here: the handle alone decides, and an empty session_ matches
        // no real one.
        if (arguments.size() < 2 || unwrapped(arguments.at(0)) != session_) return;
        takeTriggers(entriesFrom(arguments.at(1)));
        logger_.info(QStringLiteral("The desktop changed the shortcuts' triggers"));
    }
    void sessionClosed(const QDBusMessage& signal) {
        // Closed is sent from the session's own object, so the path identifies the session, where
        // the other signals carry the handle as an argument.
        if (signal.path() != session_) return;
        logger_.info(QStringLiteral("The desktop closed the shortcuts' session"));
        forgetSession();
        // Nothing is bound again from here; the next bind() does it, even with an unchanged list.
        state_ = State::idle;
    }

private:
    // In idle a bind() starts a session, in asking it only sets again_, in bound it replaces the
    // session if the list differs, and in unavailable it only stores the list.
    enum class State { idle, asking, bound, unavailable };

    void start() {
        state_ = State::asking;
        // Cleared at the start of a round, so that it tells afterwards whether bind() brought
        // another list while this round was under way.
        again_ = false;
        // A session binds its shortcuts once, so a changed list needs a new session and the old
        // one goes first.
        closeSession();
        if (!bus_.isConnected()) {
            giveUp(QStringLiteral("portal.reason.no_portal"), QStringLiteral("no session bus"));
            return;
        }
        // The version is read once per object; later rounds go straight to CreateSession.
        if (versionChecked_) {
            createSession();
            return;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(
            portal::kService, portal::kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << kInterface << QStringLiteral("version");
        // The watcher is a child of this object, which is also the context of the connection, so
        // the lambda does not run after destruction. It deletes itself later because it is still
        // emitting its signal when the lambda runs.
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get, 10000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
            watcher->deleteLater();
            const QDBusMessage reply = watcher->reply();
            if (reply.type() == QDBusMessage::ErrorMessage) {
                giveUp(portal::isMissingPortal(reply.errorName()) ? QStringLiteral("portal.reason.no_portal")
                                                                  : QStringLiteral("portal.reason.failed"),
                       reply.errorName() + QStringLiteral(": ") + reply.errorMessage());
                return;
            }
            // A reply without a number fails the conversion and ends as too old, with "version 0"
            // in the log.
            bool ok = false;
            const uint version = unwrapped(reply.arguments().value(0)).toUInt(&ok);
            if (!ok || version < 1) {
                giveUp(QStringLiteral("portal.reason.too_old"), QStringLiteral("version %1").arg(version));
                return;
            }
            versionChecked_ = true;
            logger_.info(QStringLiteral("The desktop portal offers global shortcuts, version %1").arg(version));
            createSession();
        });
    }

    void createSession() {
        const QString sessionToken = portal::newToken();
        QDBusMessage call = QDBusMessage::createMethodCall(portal::kService, portal::kPath, kInterface,
                                                           QStringLiteral("CreateSession"));
        call << QVariantMap{{QStringLiteral("session_handle_token"), sessionToken}};
        // The session's path can be worked out from the token beforehand; it stands in when the
        // answer carries no session_handle.
        const QString predicted = portal::sessionPath(bus_, sessionToken);
        // The number handed over is the position of the options map among the call's arguments: 0
        // here, 3 for BindShortcuts, 1 for ListShortcuts.
        portal::Request::start(bus_, call, 0, this, [this, predicted](const portal::Answer& answer) {
            if (!answered(answer, QStringLiteral("CreateSession"))) return;
            const QString handle = unwrapped(answer.results.value(QStringLiteral("session_handle")));
            session_ = handle.isEmpty() ? predicted : handle;
            // Possible only now that the path is known, and done before binding so that a session
            // closed meanwhile is noticed. forgetSession() undoes it with the same arguments.
            bus_.connect(portal::kService, session_, portal::kSessionInterface, QStringLiteral("Closed"), this,
                         SLOT(sessionClosed(QDBusMessage)));
            bindShortcuts();
        });
    }

    void bindShortcuts() {
        EntryList entries;
        for (const Shortcut& shortcut : wanted_) {
            QVariantMap properties{{QStringLiteral("description"), shortcut.description}};
            // Without a preference the key is left out altogether instead of being sent empty.
            if (!shortcut.preferredTrigger.isEmpty())
                properties.insert(QStringLiteral("preferred_trigger"), shortcut.preferredTrigger);
            entries << Entry{shortcut.id, properties};
        }
        QDBusMessage call = QDBusMessage::createMethodCall(portal::kService, portal::kPath, kInterface,
                                                           QStringLiteral("BindShortcuts"));
        // The explicit types matter: the handle has to travel as an object path and the entries as
        // a(sa{sv}), or the call's signature would not match.
        call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(entries) << QString()
             << QVariantMap();
        portal::Request::start(bus_, call, 3, this, [this](const portal::Answer& answer) {
            // On failure answered() has already set the state and told the handlers.
            if (!answered(answer, QStringLiteral("BindShortcuts"))) return;
            // Set before the handler runs, so that isBound() is true when the handler asks.
            state_ = State::bound;
            if (stateHandler_) stateHandler_();
            const EntryList bound = entriesFrom(answer.results.value(QStringLiteral("shortcuts")));
            // An answer may leave out the bound shortcuts; their triggers are then asked for
            // separately.
            if (bound.isEmpty()) listShortcuts();
            else takeTriggers(bound);
            logger_.info(QStringLiteral("The desktop bound %1 shortcuts").arg(wanted_.size()));
            // bind() brought another list during this round: the session just bound is closed and
            // a new round takes up wanted_.
            if (again_) start();
        });
    }

    void listShortcuts() {
        QDBusMessage call = QDBusMessage::createMethodCall(portal::kService, portal::kPath, kInterface,
                                                           QStringLiteral("ListShortcuts"));
        call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap();
        // Remembered so that an answer arriving after the session was replaced or closed is
        // dropped. A failed listing only leaves the descriptions empty; the shortcuts stay bound.
        const QString session = session_;
        portal::Request::start(bus_, call, 1, this, [this, session](const portal::Answer& answer) {
            if (session != session_ || !answer.succeeded()) return;
            takeTriggers(entriesFrom(answer.results.value(QStringLiteral("shortcuts"))));
        });
    }

    void takeTriggers(const EntryList& entries) {
        // The new list replaces the old one whole, so a shortcut missing from it loses its
        // description. An entry without trigger_description is kept with an empty text.
        triggers_.clear();
        for (const Entry& entry : entries)
            triggers_[entry.id] = entry.properties.value(QStringLiteral("trigger_description")).toString();
    }

    // Whether the request succeeded; otherwise the shortcuts are unavailable.
    bool answered(const portal::Answer& answer, const QString& what) {
        if (answer.succeeded()) return true;
        // An error name means the call itself failed, and only without one does the response code
        // count. A response of 1 is the user's refusal; a 2, for example, is reported as failed,
        // with "(response 2)" in the log.
        if (!answer.error.isEmpty()) {
            giveUp(portal::isMissingPortal(answer.error) ? QStringLiteral("portal.reason.no_portal")
                                                         : QStringLiteral("portal.reason.failed"),
                   what + QStringLiteral(" failed: ") + answer.error + QStringLiteral(" ") + answer.errorMessage);
        } else if (answer.response == 1) {
            giveUp(QStringLiteral("portal.reason.refused"), what + QStringLiteral(" refused by the user"));
        } else {
            giveUp(QStringLiteral("portal.reason.failed"),
                   what + QStringLiteral(" ended by the desktop (response %1)").arg(answer.response));
        }
        return false;
    }

    void giveUp(const QString& reasonKey, const QString& detail) {
        // Set before the handlers run, so that they see the final state.
        state_ = State::unavailable;
        closeSession();
        logger_.info(QStringLiteral("No global shortcuts from the desktop: ") + detail);
        // The reason is never cleared, so the unavailable handler runs at the first failure only;
        // a later one would update the reason and reach just the state handler.
        const bool first = reason_.isEmpty();
        reason_ = L10n::string(reasonKey);
        if (first && unavailableHandler_) unavailableHandler_(reason_);
        if (stateHandler_) stateHandler_();
    }

    void closeSession() {
        // With no session there is nothing to close, which lets start(), giveUp() and the
        // destructor call this without checking.
        if (session_.isEmpty()) return;
        if (bus_.isConnected())
            bus_.asyncCall(QDBusMessage::createMethodCall(portal::kService, session_, portal::kSessionInterface,
                                                          QStringLiteral("Close")));
        // The reply to Close is not awaited, and the session is forgotten at once, also when the
        // bus has gone.
        forgetSession();
    }

    void forgetSession() {
        // Needs the old path, so it comes before session_ is cleared; otherwise the subscription
        // would remain.
        bus_.disconnect(portal::kService, session_, portal::kSessionInterface, QStringLiteral("Closed"), this,
                        SLOT(sessionClosed(QDBusMessage)));
        session_.clear();
        triggers_.clear();
    }

    SystemLogger logger_{QStringLiteral("GlobalShortcuts")};
    // Declared before bus_, because members are initialised in this order and the connection is
    // opened under this name.
    QString connectionName_;
    QDBusConnection bus_;
    State state_ = State::idle;
    bool versionChecked_ = false;
    bool again_ = false;
    std::vector<Shortcut> wanted_;
    // The session's object path; empty means there is none.
    QString session_;
    QString reason_;
    std::map<QString, QString> triggers_;
    ActivationHandler activationHandler_;
    UnavailableHandler unavailableHandler_;
    StateHandler stateHandler_;
};

}  // namespace portal_shortcuts

// The caller owns the object and gets one even without a bus or portal; that shows at the first
// bind().
std::unique_ptr<DesktopShortcuts> DesktopShortcuts::portal(std::optional<QString> busAddress) {
    return std::make_unique<portal_shortcuts::PortalGlobalShortcuts>(busAddress);
}

#include "portal_global_shortcuts.moc"
