// The clipboard (or the PRIMARY selection) through wlr data-control, on a
// Wayland connection and a thread of its own.
//
// As with an X selection, the data stays with its owner: reading the
// selection asks its owner to write it into a pipe, and while we own it we
// write what a reader asks for (the source's "send" event), which is also how
// we learn that a program fetched our offer. Data-control needs no focus, so
// the clipboard is set and restored while another program's window is in
// front.

#include "platform/clipboard.h"

#include "core/l10n.h"
#include "platform/linux/wayland_client.h"
#include "platform/linux/wayland_platform.h"
#include "platform/system_log.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so 1.9 ms left gives 1 and 0.9 ms gives 0, which callers
// treat as expired. A passed deadline gives 0 and not a negative number, which poll() would take
// as "wait forever".
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// Throws away a SIGPIPE left pending on this thread by a failed write.
void discardPendingSigpipe() {
    // Only a blocked signal stays pending for sigtimedwait to collect. The zero timeout makes the
    // call return at once, and the loop ends when nothing is left.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
}

// The protocol objects belong to the connection's thread: public methods hand their work to it
// with client_->call, and the compositor's events arrive there too. The exception is the state of
// the latest offer, kept under stateMutex_ so that waitForOffer can sleep on the caller's thread
// while the connection's thread goes on serving readers.
class DataControlClipboard final : public Clipboard {
public:
    DataControlClipboard(std::unique_ptr<WaylandClient> client, zwlr_data_control_manager_v1* manager,
                         Selection selection)
        : client_(std::move(client)), manager_(manager), primary_(selection == Selection::primary) {
        device_ = zwlr_data_control_manager_v1_get_data_device(manager_, client_->seat());
        // The listener has to be in place before events are dispatched, or the offers announced
        // for the new device would be missed.
        zwlr_data_control_device_v1_add_listener(device_, &kDeviceListener, this);
        // The current selection arrives with the first events.
        client_->roundtrip();
        // Comes after the roundtrip, so the first events are handled while the object is still
        // used by the constructing thread alone.
        client_->start();
    }

    ~DataControlClipboard() override {
        // Destroying the proxies on the connection's thread keeps this from running alongside an
        // event handler that uses them.
        client_->call<bool>([this] {
            dropSource();
            for (auto& [offer, mimes] : offers_) zwlr_data_control_offer_v1_destroy(offer);
            offers_.clear();
            // deviceFinished has already destroyed the device when this is null.
            if (device_) zwlr_data_control_device_v1_destroy(device_);
            zwlr_data_control_manager_v1_destroy(manager_);
            // The destroy requests are only queued until a flush sends them.
            wl_display_flush(client_->display());
            return true;
        });
    }

    Snapshot snapshot(std::chrono::milliseconds perType, Reading* reading) override {
        Reading how;
        // `how` can be captured by reference because call() hands back the result, so the lambda
        // has finished by then.
        Snapshot items = client_->call<Snapshot>([this, perType, &how] { return readSnapshot(perType, how); });
        if (reading) *reading = how;
        return items;
    }

    quint64 offerText(const QString& text) override {
        const QByteArray utf8 = text.toUtf8();
        Snapshot items;
        // A reader asks for a type by name and programs differ in the name they look for, so the
        // same UTF-8 bytes are offered under each of these.
        for (const char* mime : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
            items.push_back({QByteArray(mime), QByteArray(mime), 8, utf8});
        return offerItems(items);
    }

    quint64 offerItems(const Snapshot& items) override {
        return client_->call<quint64>([this, items] { return takeSelection(items); });
    }

    OfferState waitForOffer(quint64 offer, std::chrono::milliseconds timeout) override {
        // A connection that has already died is marked as lost first, so the wait below ends at
        // once and does not run to its timeout.
        client_->call<bool>([this] { return noticeBroken(); });
        std::unique_lock lock(stateMutex_);
        // A newer offer also ends the wait: someone waiting for offer 3 wakes when takeSelection
        // makes it 4, and is told that 3 is lost. On a timeout the current state is returned as it
        // stands, neither fetched nor lost.
        auto settled = [&] { return offer != currentOffer_ || currentState_.fetched || currentState_.lost; };
        stateChanged_.wait_for(lock, timeout, settled);
        if (offer != currentOffer_) return OfferState{false, true};
        return currentState_;
    }

    bool isOwner() override {
        // After an empty snapshot was offered source_ is null, so clearing the clipboard does not
        // count as owning it.
        return client_->call<bool>([this] { return !noticeBroken() && source_ != nullptr; });
    }

private:
    // On the thread: once the compositor has gone, our offer went with it.
    bool noticeBroken() {
        if (!client_->broken()) return false;
        // Dropping the source makes this a one-time step: later calls find source_ null and only
        // report the broken connection.
        if (source_) {
            dropSource();
            {
                std::lock_guard lock(stateMutex_);
                currentState_.lost = true;
            }
            stateChanged_.notify_all();
        }
        return true;
    }

    // ---- the selection as the compositor announces it ---------------------------

    static void deviceDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<DataControlClipboard*>(data);
        // Creates an empty list, so that an offer which never names a type is still tracked and
        // destroyed with the others.
        self->offers_[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, self);
    }
    // The types of an offer arrive before the selection event that refers to it, so the list is
    // complete by the time current_ points to it.
    static void offerMime(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
        auto* self = static_cast<DataControlClipboard*>(data);
        self->offers_[offer].push_back(QByteArray(mime));
    }
    // A new selection (or primary selection) replaces the previous offer; an
    // offer for the other one is of no use to this object.
    void selected(zwlr_data_control_offer_v1* offer, bool primary) {
        if (primary != primary_) {
            forget(offer);
            return;
        }
        // A null offer means the selection is now empty: the old offer is forgotten and current_
        // becomes null.
        if (current_ && current_ != offer) forget(current_);
        current_ = offer;
    }
    // Ends our ownership of an offer: the map entry and the proxy go together, and current_ is
    // cleared if it pointed there, so that no later read uses a destroyed proxy.
    void forget(zwlr_data_control_offer_v1* offer) {
        if (!offer) return;
        offers_.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
        if (current_ == offer) current_ = nullptr;
    }
    static void deviceSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<DataControlClipboard*>(data)->selected(offer, false);
    }
    static void devicePrimarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<DataControlClipboard*>(data)->selected(offer, true);
    }
    static void deviceFinished(void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<DataControlClipboard*>(data);
        self->logger_.error(QStringLiteral("the compositor ended the clipboard device (the seat went away)"));
        zwlr_data_control_device_v1_destroy(device);
        // From here on takeSelection refuses, and the destructor does not destroy the device a
        // second time.
        self->device_ = nullptr;
    }

    // ---- reading ----------------------------------------------------------------

    Snapshot readSnapshot(std::chrono::milliseconds perType, Reading& reading) {
        const Clock::time_point started = Clock::now();
        // Limits the whole read, however many types there are: with 500 ms per type, everything
        // ends after about 1000 ms.
        const Clock::time_point bound = started + 2 * perType;
        // Handles the selection events still on their way, so that source_ and current_ reflect
        // the latest selection.
        client_->roundtrip();
        Snapshot items;
        if (noticeBroken()) return items;
        // Our own content is returned directly. Asking for it through a pipe would stall, since
        // the send event that fills the pipe is handled on this very thread, which would be
        // waiting in receive().
        if (source_) {
            reading.owned = !served_.empty();
            reading.offered = int(served_.size());
            return served_;
        }
        if (!current_) return items;
        reading.owned = true;
        std::vector<QByteArray> mimes;
        for (const QByteArray& mime : offers_[current_])
            if (std::find(mimes.begin(), mimes.end(), mime) == mimes.end()) mimes.push_back(mime);
        // Text types are read first, so they get the time before large images or other formats can
        // use it up. Within each group the owner's order is kept.
        std::stable_partition(mimes.begin(), mimes.end(), [](const QByteArray& mime) { return isTextType(mime); });
        reading.offered = int(mimes.size());
        for (const QByteArray& mime : mimes) {
            // Types not reached stay counted in `offered`, and so show up in `missing`.
            if (remainingMs(bound) == 0) {
                reading.timedOut = true;
                break;
            }
            bool answered = true;
            // receive() dispatches no Wayland events, it only flushes and polls the pipe, so
            // current_ cannot be replaced during this loop.
            std::optional<QByteArray> data = receive(current_, mime, perType, bound, &answered);
            if (data) items.push_back({mime, mime, 8, *data});
            if (!answered) reading.timedOut = true;
        }
        // Counts types that failed as well as those skipped: 5 offered and 3 read gives 2.
        reading.missing = reading.offered - int(items.size());
        reading.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        return items;
    }

    // The owner writes the representation into a pipe; none when it closes
    // nothing back in time. Each wait for bytes ends after `perType`, all of
    // them at `bound`; `answered` is false when one ran out.
    std::optional<QByteArray> receive(zwlr_data_control_offer_v1* offer, const QByteArray& mime,
                                      std::chrono::milliseconds perType, Clock::time_point bound, bool* answered) {
        int fds[2];
        // Close-on-exec keeps a child process started meanwhile from inheriting the write end,
        // which would hold the pipe open and hide the end of the data. A failure here leaves
        // `answered` true, as it is no timeout.
        if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        // Our end only: the owner gets a blocking pipe, as it expects (one
        // that writes a large content in one go would otherwise stop at the
        // pipe's buffer, and we would keep a piece of it).
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        zwlr_data_control_offer_v1_receive(offer, mime.constData(), fds[1]);
        // libwayland keeps its own duplicate of the descriptor for sending. Ours must be closed,
        // or read() would never report the end of the data.
        close(fds[1]);
        // Without the flush the request could sit in our buffer while we wait below for an answer
        // to it.
        wl_display_flush(client_->display());
        QByteArray data;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            // Worked out anew on each pass, so `perType` limits the silence between pieces and not
            // the whole transfer. With 1000 ms per type but 300 ms left until `bound`, the wait is
            // about 300 ms.
            const int left = remainingMs(std::min(Clock::now() + perType, bound));
            if (left == 0 || poll(&p, 1, left) <= 0) {
                *answered = false;
                logger_.error(QStringLiteral("the clipboard's owner did not deliver \"%1\" within %2 ms")
                                  .arg(QString::fromLatin1(mime))
                                  .arg(perType.count()));
                close(fds[0]);
                // What has arrived so far is discarded: a cut-off representation is never returned
                // as if it were whole.
                return std::nullopt;
            }
            char buffer[65536];
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got > 0) {
                data.append(buffer, got);
            } else if (got == 0) {
                // The writer closed its end, which completes the data. Closing without writing
                // gives an empty array, which is still a value and not nullopt.
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                close(fds[0]);
                return std::nullopt;
            }
        }
        close(fds[0]);
        return data;
    }

    // ---- offering -----------------------------------------------------------------

    quint64 takeSelection(const Snapshot& items) {
        // Runs on the connection's thread. Returns the new offer's number, or 0 on failure; an
        // empty snapshot sets a null source, which clears the selection.
        if (!device_ || noticeBroken()) {
            logger_.error(QStringLiteral("could not take the clipboard: the Wayland connection is gone"));
            return 0;
        }
        zwlr_data_control_source_v1* source = nullptr;
        if (!items.empty()) {
            source = zwlr_data_control_manager_v1_create_data_source(manager_);
            zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
            std::vector<QByteArray> offered;
            for (const Item& item : items) {
                // Each type is announced once, even when the snapshot repeats it.
                if (std::find(offered.begin(), offered.end(), item.target) != offered.end()) continue;
                offered.push_back(item.target);
                zwlr_data_control_source_v1_offer(source, item.target.constData());
            }
        }
        if (primary_)
            zwlr_data_control_device_v1_set_primary_selection(device_, source);
        else
            zwlr_data_control_device_v1_set_selection(device_, source);
        // The previous offer goes once the new one stands, so that readers
        // never see the clipboard empty in between.
        dropSource();
        // source_ and served_ change together on this thread, so sourceSend never pairs the new
        // source with the old content.
        source_ = source;
        served_ = items;
        {
            std::lock_guard lock(stateMutex_);
            // Numbers start at 1, which leaves 0 free to mean failure. The number and the fresh
            // state change under one lock, so a waiter cannot see the new number with the old
            // flags.
            currentOffer_ = ++lastOffer_;
            currentState_ = OfferState{};
        }
        stateChanged_.notify_all();
        // The selection event for our own source follows: afterwards a reader
        // sees the new selection.
        if (!client_->roundtrip()) {
            logger_.error(QStringLiteral("could not take the clipboard: the compositor ended the connection"));
            return 0;
        }
        return currentOffer_;
    }

    // Leaves currentState_ alone; a caller for whom this means a lost offer has to record that
    // itself.
    void dropSource() {
        if (!source_) return;
        zwlr_data_control_source_v1_destroy(source_);
        source_ = nullptr;
    }

    // The descriptor is ours to close on every path. Closing it unwritten gives the reader an
    // empty result, where leaving it open would keep the reader waiting.
    static void sourceSend(void* data, zwlr_data_control_source_v1* source, const char* mime, int32_t fd) {
        auto* self = static_cast<DataControlClipboard*>(data);
        if (source != self->source_) {
            close(fd);
            return;
        }
        const QByteArray wanted(mime);
        const Item* item = nullptr;
        for (const Item& candidate : self->served_)
            if (candidate.target == wanted) item = &candidate;
        if (!item) {
            close(fd);
            return;
        }
        self->serve(fd, item->data);
        {
            std::lock_guard lock(self->stateMutex_);
            // Set once serving has begun: for large content the remaining bytes may still be
            // waiting for the reader.
            self->currentState_.fetched = true;
        }
        self->stateChanged_.notify_all();
    }

    // Another selection has replaced this source. The offer is marked lost only if the source is
    // still the current one; a cancellation of one we replaced ourselves must not touch the newer
    // offer's state.
    static void sourceCancelled(void* data, zwlr_data_control_source_v1* source) {
        auto* self = static_cast<DataControlClipboard*>(data);
        zwlr_data_control_source_v1_destroy(source);
        if (source != self->source_) return;
        self->source_ = nullptr;
        {
            std::lock_guard lock(self->stateMutex_);
            self->currentState_.lost = true;
        }
        self->stateChanged_.notify_all();
    }

    // Writes the bytes into the reader's pipe as it takes them, without
    // holding up the thread for a slow reader.
    void serve(int fd, QByteArray bytes) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Shared, so that the copy of the lambda given to watch() goes on where the first attempt
        // stopped.
        auto offset = std::make_shared<qsizetype>(0);
        // Returns true to be called again when the pipe has room, false once the descriptor is
        // closed. It captures no `this`, and holds its own reference to the bytes, so a transfer
        // under way is unaffected when served_ is replaced.
        auto writeSome = [fd, bytes, offset](short revents) {
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                close(fd);
                return false;
            }
            while (*offset < bytes.size()) {
                const ssize_t put = write(fd, bytes.constData() + *offset, size_t(bytes.size() - *offset));
                if (put > 0) {
                    *offset += put;
                } else if (put < 0 && errno == EAGAIN) {
                    // The pipe is full. With the usual Linux capacity of 65536 bytes, 100000 bytes
                    // stop here after the first 65536 and the rest follows as the reader drains
                    // it.
                    return true;
                } else if (put < 0 && errno == EINTR) {
                    continue;
                } else {
                    // A write to a pipe whose reader has gone raises SIGPIPE besides failing with
                    // EPIPE; it is cleared here so that it does not stay pending.
                    discardPendingSigpipe();
                    close(fd);
                    return false;
                }
            }
            close(fd);
            return false;
        };
        // The first attempt is made directly, so content that fits into the pipe needs no watch at
        // all.
        if (writeSome(POLLOUT)) client_->watch(fd, POLLOUT, writeSome);
    }

    // The order must be that of the protocol's listener struct. libwayland keeps the pointer and
    // does not copy the table, hence static storage; the same goes for the two below.
    static constexpr zwlr_data_control_device_v1_listener kDeviceListener = {
        deviceDataOffer, deviceSelection, deviceFinished, devicePrimarySelection};
    static constexpr zwlr_data_control_offer_v1_listener kOfferListener = {offerMime};
    static constexpr zwlr_data_control_source_v1_listener kSourceListener = {sourceSend, sourceCancelled};

    std::unique_ptr<WaylandClient> client_;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    bool primary_ = false;
    SystemLogger logger_{QStringLiteral("Clipboard")};

    // Touched only on the connection's thread.
    zwlr_data_control_device_v1* device_ = nullptr;
    // Every offer we still hold, with its types in the order announced. An offer leaves the map
    // only when its proxy is destroyed.
    std::map<zwlr_data_control_offer_v1*, std::vector<QByteArray>> offers_;
    zwlr_data_control_offer_v1* current_ = nullptr;
    zwlr_data_control_source_v1* source_ = nullptr;
    // What sourceSend answers from; it describes the selection only while source_ is set.
    Snapshot served_;

    // Guards currentOffer_ and currentState_ between the connection's thread and the callers of
    // waitForOffer.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    quint64 lastOffer_ = 0;
    quint64 currentOffer_ = 0;
    OfferState currentState_;
};

// Function-local statics, here and below, are built on first use, so a fallback may be set during
// static initialisation too.
std::mutex& fallbackMutex() {
    static std::mutex mutex;
    return mutex;
}

WaylandPlatform::ClipboardFactory& clipboardFallback() {
    static WaylandPlatform::ClipboardFactory factory;
    return factory;
}

}  // namespace

void WaylandPlatform::setClipboardFallback(ClipboardFactory factory) {
    std::lock_guard lock(fallbackMutex());
    clipboardFallback() = std::move(factory);
}

// On each failure the manager, if bound, is destroyed before the client that carries its
// connection goes.
std::unique_ptr<Clipboard> WaylandPlatform::createClipboard(Clipboard::Selection selection, QString* whyNot) {
    std::unique_ptr<WaylandClient> client = WaylandClient::connect(whyNot);
    if (!client) return nullptr;
    uint32_t version = 0;
    auto* manager = static_cast<zwlr_data_control_manager_v1*>(
        client->bind(&zwlr_data_control_manager_v1_interface, 2, &version));
    if (!manager) {
        ClipboardFactory factory;
        {
            // The factory is copied under the lock and called outside it, so it may take its time
            // or set the fallback itself without a deadlock.
            std::lock_guard lock(fallbackMutex());
            factory = clipboardFallback();
        }
        if (factory) {
            // Our connection is of no use to the fallback and is closed before it starts.
            client.reset();
            return factory(selection, whyNot);
        }
        if (whyNot)
            *whyNot = L10n::string(QStringLiteral("paste.reason.no_data_control"));
        return nullptr;
    }
    // The primary selection came with version 2 of the protocol; on version 1 the request for it
    // would be a protocol error.
    if (selection == Clipboard::Selection::primary && version < 2) {
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.no_primary"));
        zwlr_data_control_manager_v1_destroy(manager);
        return nullptr;
    }
    if (!client->seat()) {
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.no_seat"));
        zwlr_data_control_manager_v1_destroy(manager);
        return nullptr;
    }
    return std::make_unique<DataControlClipboard>(std::move(client), manager, selection);
}
