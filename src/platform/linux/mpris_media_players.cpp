/*
 * Finds the media players on a D-Bus bus that follow MPRIS, tells which of them are playing, and
 * sends them pause and play. A controller opens its own named connection in the constructor; the
 * methods look it up by that name, and the destructor closes it. Calls block up to the time limit,
 * and a failed query reads as "no players" or "not running" rather than as an error. Playing
 * players are found by listing the bus names and then asking one player after another, while a
 * command first checks that its player is still there.
 */
#include "platform/media_players.h"

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

#include <algorithm>

namespace {

const QString kMprisPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kMprisPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");

// Qt keeps connections in a process-wide table by name, so two controllers with one name would
// share a connection and the first to go would close it. Relaxed ordering is enough, as only the
// number's uniqueness matters.
QString nextConnectionName() {
    static QAtomicInteger<int> counter;
    return QStringLiteral("murmela-mpris-%1").arg(counter.fetchAndAddRelaxed(1));
}

// A method call that never asks D-Bus to start a service that is not running.
QDBusMessage methodCall(const QString& service, const QString& path, const QString& interface, const QString& method) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setAutoStartService(false);
    return message;
}

}  // namespace

// The returned connection is dropped because Qt keeps it under connectionName_. A failure to
// connect is not reported here; it shows later, when the methods ask isConnected().
MprisMediaController::MprisMediaController(std::optional<QString> busAddress, int callTimeoutMs)
    : connectionName_(nextConnectionName()), callTimeoutMs_(callTimeoutMs) {
    if (busAddress) {
        QDBusConnection::connectToBus(*busAddress, connectionName_);
    } else {
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
    }
}

MprisMediaController::~MprisMediaController() { QDBusConnection::disconnectFromBus(connectionName_); }

QStringList MprisMediaController::supportedPlayers() const {
    QDBusConnection bus(connectionName_);
    if (!bus.isConnected()) return {};
    const QDBusMessage reply =
        bus.call(methodCall(kBusService, kBusPath, kBusService, QStringLiteral("ListNames")), QDBus::Block,
                 callTimeoutMs_);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    QStringList players;
    for (const QString& name : reply.arguments().constFirst().toStringList()) {
        // The size check drops a name that is the bare prefix with no player after it.
        if (name.startsWith(kMprisPrefix) && name.size() > kMprisPrefix.size()) players.append(name);
    }
    // Sorted so that the result does not depend on the order in which the bus lists its names.
    std::sort(players.begin(), players.end());
    return players;
}

bool MprisMediaController::isRunning(const QString& bundleID) const {
    QDBusConnection bus(connectionName_);
    if (!bus.isConnected()) return false;
    QDBusMessage call = methodCall(kBusService, kBusPath, kBusService, QStringLiteral("NameHasOwner"));
    call << bundleID;
    const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMs_);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().constFirst().toBool();
}

QStringList MprisMediaController::playingPlayers() {
    QStringList playing;
    QDBusConnection bus(connectionName_);
    if (!bus.isConnected()) return playing;
    // The players are asked in turn, so three silent ones can hold the caller for three times
    // callTimeoutMs_.
    for (const QString& player : supportedPlayers()) {
        QDBusMessage query = methodCall(player, kMprisPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("Get"));
        query << kPlayerInterface << QStringLiteral("PlaybackStatus");
        // A player that does not answer within the limit counts as not playing.
        const QDBusMessage reply = bus.call(query, QDBus::Block, callTimeoutMs_);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) continue;
        // Properties.Get wraps its value in a D-Bus variant, which has to be unwrapped first. An
        // answer of another type ends up as an empty string and counts as not playing.
        const QVariant status = reply.arguments().constFirst().value<QDBusVariant>().variant();
        if (status.toString() == QStringLiteral("Playing")) playing.append(player);
    }
    return playing;
}

void MprisMediaController::pause(const QString& bundleID) { sendPlayerCommand(bundleID, QStringLiteral("Pause")); }

void MprisMediaController::play(const QString& bundleID) { sendPlayerCommand(bundleID, QStringLiteral("Play")); }

void MprisMediaController::sendPlayerCommand(const QString& bundleID, const QString& method) {
    // A player that quit since it was seen is left alone.
    if (!isRunning(bundleID)) return;
    QDBusConnection bus(connectionName_);
    // Wait for the answer (or the limit) so that commands reach the players one
    // after the other; the answer itself is of no interest.
    bus.call(methodCall(bundleID, kMprisPath, kPlayerInterface, method), QDBus::Block, callTimeoutMs_);
}
