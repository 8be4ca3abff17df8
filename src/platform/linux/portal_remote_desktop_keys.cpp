/*
 * Opens a remote desktop session with the desktop portal and sends paste chords through it as key
 * presses and releases. create() gets the session from sharedRemoteDesktopSession(), which hands
 * out one that is still open or has openSession() go through the portal's steps in their fixed
 * order. The session may carry a keyboard, a clipboard or both, and lives as long as someone holds
 * it. A restore token kept in a file links one session to the next. The last function registers
 * all this with the Wayland platform as its fallback.
 */
#include "platform/linux/portal_remote_desktop_keys.h"
#include "platform/linux/portal_remote_desktop_session_p.h"

#include "platform/linux/wayland_platform.h"

#include "core/l10n.h"
#include "platform/linux/portal_request_p.h"
#include "platform/paths.h"
#include "platform/system_log.h"

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUuid>

#include <map>
#include <mutex>
#include <vector>

namespace {

using portal_remote_desktop::kCallTimeoutMs;
using portal_remote_desktop::kClipboardInterface;
using portal_remote_desktop::kInterface;
using portal_remote_desktop::unwrapped;
// One bit of a mask, so it is tested with &: a mask of 3 includes the keyboard, a mask of 2 does
// not.
constexpr uint kKeyboard = 1;
// Kept until the user revokes it.
constexpr uint kPersistUntilRevoked = 2;

namespace keysym {
// Keysyms name the symbol and not a key's position, so the chords do not depend on the keyboard
// layout.
constexpr int controlL = 0xffe3;
constexpr int shiftL = 0xffe1;
constexpr int v = 0x0076;
constexpr int insert = 0xff63;
}  // namespace keysym

// No path, no file and an empty file all read as an empty token, which callers take as having
// none. The read is capped at 4096 bytes, and surrounding white space is dropped.
QString readToken(const QString& path) {
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

// Succeeds only when the whole token was written and flushed. On failure the session goes on, and
// only the next one is affected.
bool writeToken(const QString& path, const QString& token) {
    if (path.isEmpty()) return false;
    if (!SystemPaths::makePrivateDirectory(QFileInfo(path).path())) return false;
    // Private bits first; then the token goes in.
    if (!SystemPaths::makePrivateFile(path)) return false;
    QFile file(path);
    // Truncating keeps the file made above together with its permissions, so the token does not
    // pass through a file with wider ones.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(token.toUtf8()) == token.toUtf8().size() && file.flush();
}

}  // namespace

// Peels variants recursively and turns an object path into its string; other values keep their
// type, so that callers can go on with toUInt() or toBool().
QVariant portal_remote_desktop::unwrapped(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusVariant>()) return unwrapped(value.value<QDBusVariant>().variant());
    if (value.userType() == qMetaTypeId<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    return value;
}

PortalRemoteDesktopKeys::PortalRemoteDesktopKeys(std::shared_ptr<Session> session) : session_(std::move(session)) {}
// Gives up this object's share only; the session stays open while the clipboard or another
// synthesizer holds it.
PortalRemoteDesktopKeys::~PortalRemoteDesktopKeys() = default;

// An empty result is passed on as it is: reading then finds no token and writing reports failure.
QString PortalRemoteDesktopKeys::restoreTokenPath() {
    const std::optional<QString> state = SystemPaths::logsRoot();
    if (!state) return {};
    return *state + QLatin1Char('/') + QLatin1String(SystemPaths::kBundleIdentifier) +
           QStringLiteral("/remote-desktop-token");
}

std::unique_ptr<KeySynthesizer> PortalRemoteDesktopKeys::create(QString* whyNot) { return create(whyNot, Options()); }

std::unique_ptr<KeySynthesizer> PortalRemoteDesktopKeys::create(QString* whyNot, const Options& options) {
    std::shared_ptr<Session> session = sharedRemoteDesktopSession(options, whyNot);
    if (!session) return nullptr;
    // A session granted only the clipboard is valid for its other users but of no use for typing,
    // so the keyboard is checked here again.
    if (!session->keyboard) {
        if (whyNot) *whyNot = L10n::string(QStringLiteral("portal.typing.no_keyboard"));
        return nullptr;
    }
    return std::unique_ptr<KeySynthesizer>(new PortalRemoteDesktopKeys(std::move(session)));
}

namespace {

// Runs the whole exchange on the calling thread and returns a session only when the desktop
// granted a keyboard or a clipboard. Each step needs the handle or the consent of the one before,
// so their order is fixed. A failure returns nullptr, which also drops the half-open session,
// since nobody else holds it yet.
std::shared_ptr<PortalRemoteDesktopKeys::Session> openSession(const PortalRemoteDesktopKeys::Options& options,
                                                              QString* whyNot) {
    using Session = PortalRemoteDesktopKeys::Session;
    auto session = std::make_shared<Session>();
    const QString tokenFile = options.tokenFile.isEmpty() ? PortalRemoteDesktopKeys::restoreTokenPath() : options.tokenFile;
    // Separates the two audiences: the technical detail goes to the log, the translated reason to
    // the caller. It returns nullptr so that a step can fail in one statement.
    const auto fail = [&](const char* reasonKey, const QString& detail) -> std::shared_ptr<Session> {
        session->logger.info(QStringLiteral("No keys through the desktop portal: ") + detail);
        if (whyNot) *whyNot = L10n::string(reasonKey);
        return nullptr;
    };
    // What a failed request says to the user.
    const auto failedRequest = [&](const portal::Answer& answer, const QString& what) {
        // An error name means the call failed on the bus; without one, the response code says how
        // the desktop ended the request, 1 being the user's refusal.
        if (!answer.error.isEmpty())
            return fail(portal::isMissingPortal(answer.error) ? "portal.typing.no_portal" : "portal.typing.failed",
                        what + QStringLiteral(" failed: ") + answer.error + QLatin1Char(' ') + answer.errorMessage);
        if (answer.response == 1) return fail("portal.typing.refused", what + QStringLiteral(" refused by the user"));
        return fail("portal.typing.failed",
                    what + QStringLiteral(" ended by the desktop (response %1)").arg(answer.response));
    };

    session->bus = portal::connectSessionBus(session->connectionName, options.busAddress);
    if (!session->bus.isConnected()) return fail("portal.typing.no_portal", QStringLiteral("no session bus"));
    // Remembers which process owned the portal's name, for sharedRemoteDesktopSession() to notice
    // a restart.
    if (session->bus.interface()) session->portalOwner = session->bus.interface()->serviceOwner(portal::kService).value();

    QString error;
    const std::optional<QVariant> version = session->property(QStringLiteral("version"), &error);
    if (!version)
        return fail(portal::isMissingPortal(error) ? "portal.typing.no_portal" : "portal.typing.failed",
                    QStringLiteral("the version could not be read: ") + error);
    const uint versionNumber = version->toUInt();
    if (versionNumber < 1) return fail("portal.typing.no_portal", QStringLiteral("version %1").arg(versionNumber));
    // Fails early only when the desktop says it has no keyboard. If the property cannot be read,
    // the exchange goes on and the answer to Start decides.
    if (const std::optional<QVariant> types = session->property(QStringLiteral("AvailableDeviceTypes"), nullptr);
        types && !(types->toUInt() & kKeyboard))
        return fail("portal.typing.no_keyboard", QStringLiteral("the desktop offers no keyboard"));

    // The session.
    const QString sessionToken = portal::newToken();
    QDBusMessage create =
        QDBusMessage::createMethodCall(portal::kService, portal::kPath, kInterface, QStringLiteral("CreateSession"));
    create << QVariantMap{{QStringLiteral("session_handle_token"), sessionToken}};
    // The second argument is the position of the options map in the call: 0 here, 1 for
    // SelectDevices, 2 for Start.
    portal::Answer answer = session->request(create, 0, kCallTimeoutMs);
    if (!answer.succeeded()) return failedRequest(answer, QStringLiteral("CreateSession"));
    session->handle = unwrapped(answer.results.value(QStringLiteral("session_handle"))).toString();
    // Without a handle in the answer, the path is derived from the token sent with the call.
    if (session->handle.isEmpty()) session->handle = portal::sessionPath(session->bus, sessionToken);

    // The keyboard, kept until revoked, with the token of the last session.
    QVariantMap selection{{QStringLiteral("types"), kKeyboard}};
    // Persistence is used from version 2 on; with version 1 the token file is neither read nor
    // written, and no token is sent.
    const bool persists = versionNumber >= 2;
    if (persists) {
        selection.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        const QString token = readToken(tokenFile);
        if (!token.isEmpty()) selection.insert(QStringLiteral("restore_token"), token);
    }
    QDBusMessage select =
        QDBusMessage::createMethodCall(portal::kService, portal::kPath, kInterface, QStringLiteral("SelectDevices"));
    select << QVariant::fromValue(QDBusObjectPath(session->handle)) << selection;
    answer = session->request(select, 1, kCallTimeoutMs);
    if (!answer.succeeded()) return failedRequest(answer, QStringLiteral("SelectDevices"));

    // The desktop's clipboard on the same session, where the portal has it
    // (GNOME, KDE: their compositors offer no data-control): asked for
    // before the start, granted with the same consent.
    bool clipboardRequested = false;
    QString clipboardError;
    if (const std::optional<QVariant> clipboardVersion =
            session->property(QStringLiteral("version"), &clipboardError, kClipboardInterface);
        clipboardVersion && clipboardVersion->toUInt() >= 1) {
        // Listening begins before the request, so that a signal following it closely finds its
        // receiver.
        session->listenToClipboard();
        QDBusMessage request = QDBusMessage::createMethodCall(portal::kService, portal::kPath, kClipboardInterface,
                                                              QStringLiteral("RequestClipboard"));
        request << QVariant::fromValue(QDBusObjectPath(session->handle)) << QVariantMap();
        // This method answers with a plain reply and not through a request object, hence the
        // direct call. A failure is logged and costs only the clipboard; the keyboard is still
        // asked for.
        const QDBusMessage reply = session->bus.call(request, QDBus::Block, kCallTimeoutMs);
        clipboardRequested = reply.type() == QDBusMessage::ReplyMessage;
        if (!clipboardRequested)
            session->logger.error(QStringLiteral("RequestClipboard failed: ") + reply.errorName() + QLatin1Char(' ') +
                                  reply.errorMessage());
        // Set in advance as the reason for the case that the clipboard is not granted; it is
        // cleared once Start's answer enables it.
        session->clipboardWhyNot = L10n::string(QStringLiteral("paste.reason.portal_clipboard_refused"));
    } else {
        session->logger.info(QStringLiteral("The desktop portal has no clipboard: ") + clipboardError);
        session->clipboardWhyNot = L10n::string(QStringLiteral("paste.reason.no_clipboard_way"));
    }

    // The user's one consent (none with a valid token).
    QDBusMessage start =
        QDBusMessage::createMethodCall(portal::kService, portal::kPath, kInterface, QStringLiteral("Start"));
    start << QVariant::fromValue(QDBusObjectPath(session->handle)) << QString() << QVariantMap();
    // Only this step waits for a person, so it alone has the longer, adjustable time limit.
    answer = session->request(start, 2, options.consentTimeoutMs);
    // Only an explicit refusal removes the stored token; after an error or another response it
    // stays for the next attempt.
    if (!answer.succeeded()) {
        // A refusal revokes what a token stood for.
        if (answer.error.isEmpty() && answer.response == 1 && !tokenFile.isEmpty()) QFile::remove(tokenFile);
        return failedRequest(answer, QStringLiteral("Start"));
    }
    // What was granted can be less than what was asked for, so the answer and not the request sets
    // the session's abilities.
    const uint devices = unwrapped(answer.results.value(QStringLiteral("devices"))).toUInt();
    session->keyboard = devices & kKeyboard;
    session->clipboardEnabled =
        clipboardRequested && unwrapped(answer.results.value(QStringLiteral("clipboard_enabled"))).toBool();
    if (session->clipboardEnabled) {
        session->clipboardWhyNot.clear();
        if (session->clipboard && session->clipboard->settle) session->clipboard->settle();
    }
    else if (clipboardRequested) session->logger.info(QStringLiteral("The desktop did not grant its clipboard"));
    // Of no use without either.
    if (!session->keyboard && !session->clipboardEnabled)
        return fail("portal.typing.no_keyboard", QStringLiteral("no keyboard granted"));
    // The new token overwrites the old one in the file. An answer without a token leaves the file
    // alone.
    const QString restoreToken = unwrapped(answer.results.value(QStringLiteral("restore_token"))).toString();
    if (persists && !restoreToken.isEmpty() && !writeToken(tokenFile, restoreToken))
        session->logger.error(QStringLiteral("The restore token could not be kept: the desktop will ask again"));
    session->logger.info(QStringLiteral("The desktop portal's remote desktop, version %1%2")
                             .arg(versionNumber)
                             .arg(session->clipboardEnabled ? QStringLiteral(", with its clipboard") : QString()));
    return session;
}

}  // namespace

std::shared_ptr<PortalRemoteDesktopKeys::Session> sharedRemoteDesktopSession(
    const PortalRemoteDesktopKeys::Options& options, QString* whyNot) {
    // One session per bus and token file (the program has one), shared by the
    // keys and the clipboard while either holds it; a later one comes back
    // with the restore token, without a question. A portal restarted since
    // has forgotten the session: a new one then.
    static std::mutex mutex;
    // Weak pointers, so that the map does not keep a session open once its last user has gone.
    static std::map<QString, std::weak_ptr<PortalRemoteDesktopKeys::Session>> sessions;
    // Default options give "session|", a token file /a/b on the same bus gives "session|/a/b". The
    // consent time is not part of the key, so it has no effect on a session already open.
    const QString key = options.busAddress.value_or(QStringLiteral("session")) + QLatin1Char('|') + options.tokenFile;
    // Held while a session is being opened, the user's answer included: a second thread waits and
    // then shares the session instead of raising another question.
    std::lock_guard lock(mutex);
    // Empty when there was no session under this key or its last holder has let go; both lead to
    // opening one.
    if (std::shared_ptr<PortalRemoteDesktopKeys::Session> open = sessions[key].lock()) {
        // A restarted portal has a new unique bus name, say :1.57 after :1.42, so the comparison
        // fails although the connection is still up.
        if (open->bus.isConnected() && open->bus.interface() &&
            open->bus.interface()->serviceOwner(portal::kService).value() == open->portalOwner)
            return open;
    }
    std::shared_ptr<PortalRemoteDesktopKeys::Session> session = openSession(options, whyNot);
    // A failure is not stored, so the next call tries again from the beginning.
    if (session) sessions[key] = session;
    return session;
}

// For controlShiftV the order is Control, Shift, v down, then v, Shift, Control up. If pressing v
// fails, only Shift and Control are released and the result is false. True means that each press
// and release succeeded.
bool PortalRemoteDesktopKeys::postPaste(Chord chord) {
    std::vector<int> keys;
    // Modifiers come first in each list, since the order of the list is the order of pressing.
    switch (chord) {
        case Chord::controlV: keys = {keysym::controlL, keysym::v}; break;
        case Chord::controlShiftV: keys = {keysym::controlL, keysym::shiftL, keysym::v}; break;
        case Chord::shiftInsert: keys = {keysym::shiftL, keysym::insert}; break;
    }
    // Pressed in order, released in reverse; what was pressed is released
    // even when a press fails.
    std::vector<int> pressed;
    bool ok = true;
    for (int key : keys) {
        if (!session_->key(key, true)) {
            ok = false;
            break;
        }
        // Noted only after the press succeeded, so that no key is released that was not pressed.
        pressed.push_back(key);
    }
    // The call stands before "&& ok" on purpose: the other way round, one failure would skip the
    // remaining releases and leave modifiers held down.
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) ok = session_->key(*it, false) && ok;
    return ok;
}

// Only registers the ways; no session is opened and no question asked until the platform calls the
// function given here, which then uses the default options.
void KeySynthesizer::typeThroughDesktopPortalWithoutVirtualKeyboard() {
    WaylandPlatform::setKeySynthesizerFallback(
        [](QString* whyNot) { return PortalRemoteDesktopKeys::create(whyNot); });
    // The clipboard of the same session, where there is no data-control.
    WaylandPlatform::setClipboardThroughDesktopPortal();
}
