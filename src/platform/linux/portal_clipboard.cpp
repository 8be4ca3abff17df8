// The clipboard through the desktop portal (org.freedesktop.portal.Clipboard)
// on the remote-desktop session the paste keys use, for Wayland compositors
// that offer no data-control (GNOME, KDE Plasma).
//
// As with data-control, the data stays with its owner: SelectionRead asks the
// desktop for a descriptor to read the owner's representation from;
// SetSelection makes our session the owner of a list of types, and each read
// of a program comes to us as SelectionTransfer(type, serial), answered with
// the bytes written into SelectionWrite's descriptor and SelectionWriteDone.
// A transfer asked for is also how we learn that the target fetched our
// offer. SelectionOwnerChanged tells what the current owner offers and
// whether it is us. The signals arrive on a thread of this object's own, so
// that they are answered while the injector waits.

#include "platform/linux/portal_clipboard.h"

#include "core/l10n.h"
#include "platform/linux/portal_remote_desktop_session_p.h"
#include "platform/linux/wayland_platform.h"

#include <QDBusUnixFileDescriptor>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using portal_remote_desktop::kCallTimeoutMs;
using portal_remote_desktop::kClipboardInterface;
using portal_remote_desktop::unwrapped;

// Milliseconds until the deadline, rounded down and never below 0. The clamp matters because
// poll() takes a negative timeout as "wait for ever". With 0.4 ms left the result is already 0,
// which the callers treat as time run out.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// Writes everything, waiting for a slow reader (a bounded time per chunk).
bool writeAll(int fd, const QByteArray& bytes) {
    // Bytes handed over so far. write() may take only part of the rest, so each round goes on from
    // here; empty data returns true without any write.
    qsizetype done = 0;
    while (done < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        // The 5000 ms start anew for every chunk, so a large transfer to a slow but living reader
        // goes on, while a reader that takes nothing for five seconds ends it with false.
        if (poll(&p, 1, 5000) <= 0) return false;
        const ssize_t put = write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (put > 0) done += put;
        else if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        else return false;
    }
    return true;
}

}  // namespace

// Receives the session's clipboard signals on a thread of their own.
class PortalClipboardReceiver : public QObject {
    Q_OBJECT
public:
    // Holds the channel only weakly: the channel's own stop function refers to this receiver, and
    // a signal that arrives after the channel has gone is dropped in the slots.
    PortalClipboardReceiver(std::weak_ptr<PortalRemoteDesktopKeys::Session::ClipboardChannel> channel, QString session)
        : channel_(std::move(channel)), session_(std::move(session)) {}

public slots:
    void selectionTransfer(const QDBusObjectPath& session, const QString& mime, uint serial) {
        // The connection is made for the portal's signal as such, not for one session, so signals
        // that name another session are filtered out here.
        if (session.path() != session_) return;
        const auto channel = channel_.lock();
        if (!channel) return;
        // Under the channel's lock: a clipboard going away waits for it.
        std::lock_guard lock(channel->mutex);
        if (channel->transfer) channel->transfer(mime, serial);
    }
    void selectionOwnerChanged(const QDBusObjectPath& session, const QVariantMap& options) {
        if (session.path() != session_) return;
        const auto channel = channel_.lock();
        if (!channel) return;
        const QStringList types = unwrapped(options.value(QStringLiteral("mime_types"))).toStringList();
        const bool ours = unwrapped(options.value(QStringLiteral("session_is_owner"))).toBool();
        std::lock_guard lock(channel->mutex);
        // Kept in the channel even while no handler is set, so that a PortalClipboard made later
        // can start from the last announced owner.
        channel->ownerTypes = types;
        channel->sessionIsOwner = ours;
        if (channel->ownerChanged) channel->ownerChanged(types, ours);
    }

private:
    std::weak_ptr<PortalRemoteDesktopKeys::Session::ClipboardChannel> channel_;
    QString session_;
};

// Sets up the channel, its thread and the signal connections once per session; a second call finds
// the channel and returns. The session handle must be known by now, because the receiver compares
// every signal with it.
void PortalRemoteDesktopKeys::Session::listenToClipboard() {
    if (clipboard) return;
    clipboard = std::make_shared<ClipboardChannel>();
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("portal-clipboard"));
    auto* receiver = new PortalClipboardReceiver(clipboard, handle);
    // Moved before the signals are connected, so that the slots run on the new thread and not on
    // the caller's.
    receiver->moveToThread(thread);
    thread->start();
    QDBusConnection connection = bus;
    connection.connect(portal::kService, portal::kPath, kClipboardInterface, QStringLiteral("SelectionTransfer"),
                       receiver, SLOT(selectionTransfer(QDBusObjectPath, QString, uint)));
    connection.connect(portal::kService, portal::kPath, kClipboardInterface, QStringLiteral("SelectionOwnerChanged"),
                       receiver, SLOT(selectionOwnerChanged(QDBusObjectPath, QVariantMap)));
    // What the portal sent before a call's answer has been handled by the
    // receiver once this returns: the owner announced at the start is known.
    clipboard->settle = [connection, receiver]() mutable {
        QDBusMessage ping = QDBusMessage::createMethodCall(portal::kService, portal::kPath,
                                                           QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        connection.call(ping, QDBus::Block, kCallTimeoutMs);
        QMetaObject::invokeMethod(receiver, [] {}, Qt::BlockingQueuedConnection);
    };
    // The order counts: no new signals first, then the thread ends, and only then are the objects
    // it used deleted. It must run only once, since it deletes through plain pointers, and without
    // the channel's mutex, for which a running slot may be waiting.
    clipboard->stop = [connection, thread, receiver]() mutable {
        connection.disconnect(portal::kService, portal::kPath, kClipboardInterface, QStringLiteral("SelectionTransfer"),
                              receiver, SLOT(selectionTransfer(QDBusObjectPath, QString, uint)));
        connection.disconnect(portal::kService, portal::kPath, kClipboardInterface,
                              QStringLiteral("SelectionOwnerChanged"), receiver,
                              SLOT(selectionOwnerChanged(QDBusObjectPath, QVariantMap)));
        thread->quit();
        thread->wait();
        delete receiver;
        delete thread;
    };
}

// What the callers' threads and the receiver's thread share, all guarded by the mutex. Where the
// channel's mutex is needed too, it is taken first, as in the constructor and in the signal
// handlers.
struct PortalClipboard::Shared {
    std::mutex mutex;
    // Notified when the owner, the current offer or its state changes; waitForOffer() sleeps on
    // it.
    std::condition_variable changed;
    QStringList ownerTypes;   // what the current owner offers; empty: nobody
    bool sessionIsOwner = false;
    // The items transfer() answers from; emptied when another owner takes over or SetSelection
    // fails.
    Snapshot served;
    // Only ever counts up, so the first offer is number 1 and 0 is free to mean failure.
    quint64 lastOffer = 0;
    // The offer that served and state belong to. Work begun for an older number must not touch the
    // state.
    quint64 currentOffer = 0;
    OfferState state;
};

PortalClipboard::PortalClipboard(std::shared_ptr<PortalRemoteDesktopKeys::Session> session)
    : session_(std::move(session)), shared_(std::make_shared<Shared>()) {
    // The session must have its channel already, which create() checks. The channel stays locked
    // until both handlers are set, so no owner change can slip in between copying the known types
    // and listening for new ones.
    const std::shared_ptr<PortalRemoteDesktopKeys::Session::ClipboardChannel> channel = session_->clipboard;
    std::lock_guard lock(channel->mutex);
    {
        std::lock_guard state(shared_->mutex);
        shared_->ownerTypes = channel->ownerTypes;
    }
    channel->ownerChanged = [this](const QStringList& types, bool ours) { ownerChanged(types, ours); };
    channel->transfer = [this](const QString& mime, uint serial) { transfer(mime, serial); };
}

PortalClipboard::~PortalClipboard() {
    // The receiver calls the handlers with this mutex held, so taking it waits for a running
    // transfer to end. With the handlers cleared, no later signal can reach the destroyed object.
    std::lock_guard lock(session_->clipboard->mutex);
    session_->clipboard->ownerChanged = nullptr;
    session_->clipboard->transfer = nullptr;
}

std::unique_ptr<Clipboard> PortalClipboard::create(QString* whyNot, const PortalRemoteDesktopKeys::Options& options) {
    std::shared_ptr<PortalRemoteDesktopKeys::Session> session = sharedRemoteDesktopSession(options, whyNot);
    if (!session) return nullptr;
    if (!session->clipboardEnabled || !session->clipboard) {
        if (whyNot) *whyNot = session->clipboardWhyNot;
        return nullptr;
    }
    return std::unique_ptr<Clipboard>(new PortalClipboard(std::move(session)));
}

QDBusMessage PortalClipboard::call(const QString& method, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(portal::kService, portal::kPath, kClipboardInterface, method);
    // The session's path goes first in every call made here; the given arguments follow in their
    // order.
    message << QVariant::fromValue(QDBusObjectPath(session_->handle));
    for (const QVariant& argument : arguments) message << argument;
    // Blocks up to kCallTimeoutMs. A failure is logged and the error message returned, so callers
    // have to check the reply's type before they use its arguments.
    const QDBusMessage reply = session_->bus.call(message, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage)
        logger_.error(method + QStringLiteral(" failed: ") + reply.errorName() + QLatin1Char(' ') + reply.errorMessage());
    return reply;
}

// ---- the signals, on the receiver's thread ----------------------------------------

void PortalClipboard::ownerChanged(const QStringList& types, bool ours) {
    std::lock_guard lock(shared_->mutex);
    shared_->ownerTypes = types;
    // Only the step from ours to not ours loses an offer. A change between two other owners merely
    // replaces the types, which is why offerItems() keeps sessionIsOwner false until older
    // announcements are handled.
    if (shared_->sessionIsOwner && !ours) {
        shared_->served.clear();
        shared_->state.lost = true;
    }
    shared_->sessionIsOwner = ours;
    shared_->changed.notify_all();
}

void PortalClipboard::transfer(const QString& mime, uint serial) {
    std::optional<QByteArray> data;
    quint64 offer = 0;
    {
        // The data and the offer's number are copied together under the lock, which is then
        // released: the portal calls and the write may take seconds, and snapshot() or a new offer
        // need not wait for them.
        std::lock_guard lock(shared_->mutex);
        offer = shared_->currentOffer;
        for (const Item& item : shared_->served)
            if (item.target == mime.toUtf8()) data = item.data;
    }
    bool written = false;
    // For a type we do not serve, no descriptor is asked for; the transfer is still answered
    // below, with written as false.
    if (data) {
        const QDBusMessage reply = call(QStringLiteral("SelectionWrite"), {serial});
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QDBusUnixFileDescriptor descriptor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
            if (descriptor.isValid()) {
                // A duplicate of our own, since the reply's descriptor object closes the one it
                // holds. The reader sees the end only after both are closed.
                const int fd = fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
                if (fd >= 0) {
                    written = writeAll(fd, *data);
                    close(fd);
                }
            }
        }
    }
    // The reply and its descriptor are gone: the reader sees the end.
    call(QStringLiteral("SelectionWriteDone"), {serial, written});
    if (!written) return;
    std::lock_guard lock(shared_->mutex);
    // A newer offer may have been made during the write. If the bytes belonged to offer 3 and 4 is
    // now current, offer 4 must not be marked as fetched.
    if (offer == shared_->currentOffer) shared_->state.fetched = true;
    shared_->changed.notify_all();
}

// ---- the interface ------------------------------------------------------------------

Clipboard::Snapshot PortalClipboard::snapshot(std::chrono::milliseconds perType, Reading* reading) {
    const Clock::time_point started = Clock::now();
    // The limit for all types together: with perType at 500 ms the whole reading gets 1000 ms,
    // however many types there are.
    const Clock::time_point bound = started + 2 * perType;
    Reading how;
    QStringList types;
    {
        std::lock_guard lock(shared_->mutex);
        // Our own offer is answered from memory. Read through the desktop, it would come back to
        // us as a transfer and could count as fetched.
        if (shared_->sessionIsOwner) {
            how.owned = !shared_->served.empty();
            how.offered = int(shared_->served.size());
            if (reading) *reading = how;
            return shared_->served;
        }
        if (shared_->ownerTypes.isEmpty()) {
            if (reading) *reading = how;
            return {};
        }
        types = shared_->ownerTypes;
    }
    how.owned = true;
    // A type named twice would otherwise be read twice and counted twice in offered.
    types.removeDuplicates();
    // Text comes first because the common limit may cut off the types at the end. The stable
    // partition keeps the owner's order within both groups.
    std::stable_partition(types.begin(), types.end(), [](const QString& type) { return isTextType(type.toUtf8()); });
    how.offered = int(types.size());
    Snapshot items;
    for (const QString& type : types) {
        if (remainingMs(bound) == 0) {
            how.timedOut = true;
            break;
        }
        const QDBusMessage reply = call(QStringLiteral("SelectionRead"), {type});
        // A type that is refused or comes without a usable descriptor is skipped; it shows up in
        // how.missing, and the others are still read.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) continue;
        const QDBusUnixFileDescriptor descriptor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
        if (!descriptor.isValid()) continue;
        const int fd = fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) continue;
        // Non-blocking, so that a read() after poll() can never hang beyond the time limits.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        QByteArray data;
        bool complete = false;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Worked out anew for every chunk, so perType limits the silence between chunks and
            // not the whole type, while bound still caps the sum. With perType at 500 ms and 900
            // ms gone since the start, poll() waits for 100 ms at most.
            const int left = remainingMs(std::min(Clock::now() + perType, bound));
            if (left == 0 || poll(&p, 1, left) <= 0) break;
            char buffer[65536];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                data.append(buffer, got);
            } else if (got == 0) {
                // Only the end of the stream shows that the data is whole. On any other way out of
                // the loop the bytes read so far are dropped and not passed on cut short.
                complete = true;
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
        close(fd);
        if (complete) {
            items.push_back({type.toUtf8(), type.toUtf8(), 8, data});
        } else {
            how.timedOut = true;
            logger_.error(QStringLiteral("the clipboard's owner did not deliver \"%1\" within %2 ms")
                              .arg(type)
                              .arg(perType.count()));
        }
    }
    // Counts the refused, the incomplete and the never tried types alike: 5 offered and 3 read
    // give 2.
    how.missing = how.offered - int(items.size());
    how.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (reading) *reading = how;
    return items;
}

quint64 PortalClipboard::offerText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    Snapshot items;
    // The same bytes under several names, as programs differ in the name they ask for text by.
    for (const char* mime : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
        items.push_back({QByteArray(mime), QByteArray(mime), 8, utf8});
    return offerItems(items);
}

quint64 PortalClipboard::offerItems(const Snapshot& items) {
    // Each type is announced once. Should two items share a target, transfer() hands out the later
    // one.
    QStringList types;
    for (const Item& item : items)
        if (!types.contains(QString::fromUtf8(item.target))) types << QString::fromUtf8(item.target);
    quint64 offer = 0;
    {
        // Served from now on: a transfer may come before SetSelection returns.
        std::lock_guard lock(shared_->mutex);
        shared_->served = items;
        shared_->currentOffer = offer = ++shared_->lastOffer;
        shared_->state = OfferState{};
        // Ownership is not assumed yet: a late "not ours" from before this offer would otherwise
        // mark it as lost.
        shared_->sessionIsOwner = false;
        shared_->changed.notify_all();
    }
    const QDBusMessage reply =
        call(QStringLiteral("SetSelection"), {QVariantMap{{QStringLiteral("mime_types"), types}}});
    // Nothing was offered, so nothing may be served; 0 tells the caller, as no real offer has that
    // number.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        std::lock_guard lock(shared_->mutex);
        shared_->served.clear();
        return 0;
    }
    // What the desktop announced before it took our selection (another
    // owner, an older change) is handled first: it must not count as our
    // offer being taken.
    if (session_->clipboard->settle) session_->clipboard->settle();
    if (!items.empty()) {
        std::lock_guard lock(shared_->mutex);
        // While settling, a newer offer may have replaced this one or another program may have
        // taken the selection; in both cases ownership must not be claimed afterwards.
        if (offer == shared_->currentOffer && !shared_->state.lost) shared_->sessionIsOwner = true;
    }
    // An empty offer clears the clipboard. The types are forgotten too, so that snapshot() reports
    // nobody without asking the portal.
    if (items.empty()) {
        std::lock_guard lock(shared_->mutex);
        shared_->sessionIsOwner = false;
        shared_->ownerTypes.clear();
    }
    return offer;
}

Clipboard::OfferState PortalClipboard::waitForOffer(quint64 offer, std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    // A newer offer ends the wait as well, since the state then no longer describes the one asked
    // about.
    auto settled = [&] { return offer != shared_->currentOffer || shared_->state.fetched || shared_->state.lost; };
    shared_->changed.wait_for(lock, timeout, settled);
    // Replaced by a newer offer, whose state must not be returned for this one. After a timeout
    // the state below has neither fetched nor lost set.
    if (offer != shared_->currentOffer) return OfferState{false, true};
    return shared_->state;
}

bool PortalClipboard::isOwner() {
    std::lock_guard lock(shared_->mutex);
    // Both are needed: the desktop may name our session as owner while there is nothing to serve.
    return shared_->sessionIsOwner && !shared_->served.empty();
}

void WaylandPlatform::setClipboardThroughDesktopPortal() {
    // Only registers the function; the portal session is asked for when the fallback is called.
    WaylandPlatform::setClipboardFallback([](Clipboard::Selection selection, QString* whyNot) -> std::unique_ptr<Clipboard> {
        // The portal has no PRIMARY selection.
        if (selection == Clipboard::Selection::primary) {
            if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.no_primary"));
            return nullptr;
        }
        return PortalClipboard::create(whyNot);
    });
}

#include "portal_clipboard.moc"
