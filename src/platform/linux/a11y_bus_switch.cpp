// Switching the accessibility bus on through its launcher on the session bus.

#include "platform/accessibility_bus_switch.h"
#include "platform/privacy_settings.h"

#include "platform/linux/a11y_bus_p.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace AccessibilityBus {

namespace {

// Queues the answer on the receiver's event loop, so the callback never runs inside the call that
// asked for it. If the receiver is destroyed before its loop gets there, Qt drops the queued call
// and the callback never runs.
void answerLater(QObject* receiver, std::function<void(SwitchOutcome)> done, SwitchOutcome outcome) {
    QMetaObject::invokeMethod(
        receiver, [done = std::move(done), outcome = std::move(outcome)] { done(outcome); }, Qt::QueuedConnection);
}

// Sorts a failed Set call by what the caller can conclude from it: nobody there to ask, nobody
// answering in time, or an answer that was a no. An access-denied error, for example, reaches the
// default branch and becomes refused. The detail keeps the D-Bus error name and message whatever
// the kind.
SwitchOutcome outcomeOfError(const QDBusError& error) {
    SwitchOutcome outcome;
    outcome.detail = error.name() + QStringLiteral(": ") + error.message();
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected:
    case QDBusError::NoServer:
        outcome.kind = SwitchOutcome::Kind::unreachable;
        break;
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        outcome.kind = SwitchOutcome::Kind::noAnswer;
        break;
    default:
        // A name no launcher answers to is unknown to the bus as well.
        outcome.kind = error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
                           ? SwitchOutcome::Kind::unreachable
                           : SwitchOutcome::Kind::refused;
        break;
    }
    return outcome;
}

}  // namespace

// Works in two round trips, the Set call and then a status read, and each gets the full timeout,
// so the answer can take about twice that long. The callback runs from the receiver's event loop,
// at most once, and not at all when the receiver goes first.
void switchOn(QObject* receiver, std::function<void(SwitchOutcome)> done, std::chrono::milliseconds timeout) {
    if (!receiver || !done) return;
    QDBusConnection bus = currentSessionBus();
    // Without a connection only the detail is filled in; the kind stays at the default
    // SwitchOutcome gives it.
    if (!bus.isConnected()) {
        SwitchOutcome outcome;
        outcome.detail = bus.lastError().isValid() ? bus.lastError().message() : QString();
        answerLater(receiver, std::move(done), outcome);
        return;
    }
    QDBusMessage set = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Set"));
    // Properties.Set takes its value as a D-Bus variant, so the boolean is wrapped; a bare true
    // would give the message another signature.
    set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(set, int(timeout.count())), receiver);
    QPointer<QObject> guard(receiver);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver,
                     [guard, done = std::move(done), timeout](QDBusPendingCallWatcher* finished) {
                         // The watcher is still emitting its signal here, so it can only be
                         // deleted once control is back in the event loop.
                         finished->deleteLater();
                         const QDBusPendingReply<> reply = *finished;
                         if (!guard) return;
                         if (reply.isError()) {
                             done(outcomeOfError(reply.error()));
                             return;
                         }
                         // The launcher said yes: what counts is whether the bus now
                         // reports itself on, read back as anyone else reads it.
                         requestStatus(
                             guard,
                             [done](Status status) {
                                 // An accepted Set is not yet success: a launcher that still
                                 // reports the bus off gives stillOff, and a read that fails gives
                                 // noAnswer.
                                 SwitchOutcome outcome;
                                 if (status.isOn()) outcome.kind = SwitchOutcome::Kind::switchedOn;
                                 else if (status.reachable) outcome.kind = SwitchOutcome::Kind::stillOff;
                                 else outcome.kind = SwitchOutcome::Kind::noAnswer;
                                 done(outcome);
                             },
                             timeout);
                     });
}

}  // namespace AccessibilityBus
