#pragma once

// The desktop portal's remote-desktop session, shared by the paste keys
// (PortalRemoteDesktopKeys) and the portal clipboard (PortalClipboard): one
// session, one consent. Private to the portal clients.

#include "platform/linux/portal_remote_desktop_keys.h"
#include "platform/linux/portal_request_p.h"
#include "platform/system_log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>
#include <QUuid>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace portal_remote_desktop {
inline const QString kInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
inline const QString kClipboardInterface = QStringLiteral("org.freedesktop.portal.Clipboard");
constexpr int kCallTimeoutMs = 10000;
QVariant unwrapped(const QVariant& value);
}  // namespace portal_remote_desktop

// The portal session and the bus connection it lives on.
struct PortalRemoteDesktopKeys::Session {
    using Options = PortalRemoteDesktopKeys::Options;

    // Whether the session has the desktop's clipboard (RequestClipboard before
    // Start, and the desktop's "clipboard_enabled" after it).
    bool clipboardEnabled = false;
    // Why not, in the user's words, when it has not.
    QString clipboardWhyNot;
    // Whether the desktop granted the keyboard.
    bool keyboard = false;

    // The clipboard's signals (SelectionOwnerChanged, SelectionTransfer),
    // received on a thread of their own from before the start, so that the
    // owner the desktop announces then is known (portal_clipboard.cpp).
    struct ClipboardChannel {
        std::mutex mutex;
        QStringList ownerTypes;  // what the current owner offers; empty: nobody
        bool sessionIsOwner = false;
        std::function<void(const QStringList& types, bool ours)> ownerChanged;
        std::function<void(const QString& mime, uint serial)> transfer;
        std::function<void()> settle;
        std::function<void()> stop;
    };
    std::shared_ptr<ClipboardChannel> clipboard;
    // Starts receiving them (defined with the portal clipboard).
    void listenToClipboard();

    SystemLogger logger{QStringLiteral("RemoteDesktopKeys")};
    QString connectionName = QStringLiteral("murmela-remote-desktop-") + QUuid::createUuid().toString(QUuid::Id128);
    QDBusConnection bus{QString()};
    QString handle;
    QString portalOwner;  // the portal's unique name on the bus when the session was made

    ~Session() {
        if (clipboard && clipboard->stop) clipboard->stop();
        if (!handle.isEmpty() && bus.isConnected())
            bus.call(QDBusMessage::createMethodCall(portal::kService, handle, portal::kSessionInterface,
                                                    QStringLiteral("Close")),
                     QDBus::Block, 2000);
        QDBusConnection::disconnectFromBus(connectionName);
    }

    // A request, waited for with this thread's event loop turning.
    portal::Answer request(const QDBusMessage& call, int optionsIndex, int timeoutMs) {
        QObject context;
        QEventLoop loop;
        portal::Answer answer;
        bool done = false;
        portal::Request::start(bus, call, optionsIndex, &context, [&](const portal::Answer& given) {
            answer = given;
            done = true;
            loop.quit();
        });
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        if (!done) loop.exec();
        if (!done) {
            answer = portal::Answer();
            answer.error = QStringLiteral("org.freedesktop.DBus.Error.Timeout");
            answer.errorMessage = call.member() + QStringLiteral(" had no answer");
        }
        return answer;
    }

    // A property of the interface; none when it cannot be read.
    std::optional<QVariant> property(const QString& name, QString* error,
                                     const QString& interface = portal_remote_desktop::kInterface) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            portal::kService, portal::kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << interface << name;
        QEventLoop loop;
        QDBusPendingCallWatcher watcher(bus.asyncCall(get, portal_remote_desktop::kCallTimeoutMs));
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        if (!watcher.isFinished()) loop.exec();
        const QDBusMessage reply = watcher.reply();
        if (reply.type() == QDBusMessage::ErrorMessage) {
            if (error) *error = reply.errorName();
            return std::nullopt;
        }
        return portal_remote_desktop::unwrapped(reply.arguments().value(0));
    }

    bool key(int keySym, bool pressed) {
        QDBusMessage call = QDBusMessage::createMethodCall(portal::kService, portal::kPath, portal_remote_desktop::kInterface,
                                                           QStringLiteral("NotifyKeyboardKeysym"));
        call << QVariant::fromValue(QDBusObjectPath(handle)) << QVariantMap() << keySym << uint(pressed ? 1 : 0);
        const QDBusMessage reply = bus.call(call, QDBus::Block, portal_remote_desktop::kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            logger.error(QStringLiteral("NotifyKeyboardKeysym failed: ") + reply.errorName() + QLatin1Char(' ') +
                         reply.errorMessage());
            return false;
        }
        return true;
    }
};


// The process's session for these options, opened (and the user asked) on
// first use and shared while someone holds it; nullptr with the reason in
// `whyNot`.
std::shared_ptr<PortalRemoteDesktopKeys::Session> sharedRemoteDesktopSession(const PortalRemoteDesktopKeys::Options& options,
                                                                             QString* whyNot);
