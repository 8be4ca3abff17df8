// The CLIPBOARD (or PRIMARY) selection on a private X connection, served by
// a thread of its own.
//
// Why a thread and not the Qt main thread: when one of the program's own
// windows pastes, Qt's clipboard code blocks the main thread until the owner
// answers; an owner that answered from the main thread would never get the
// chance. The thread runs a small poll() loop over the X connection and a
// wake-up descriptor; public calls hand it a job and wait for the result.
// Only this thread touches the connection after construction.

#include "platform/clipboard.h"

#include "core/l10n.h"
#include "platform/desktop_session.h"
#include "platform/linux/wayland_platform.h"
#include "platform/system_log.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// Bytes per unit of a property as Xlib hands it to clients (format 32 comes
// as an array of long, whatever the size of long).
int unitBytes(int format) {
    if (format == 16) return int(sizeof(short));
    if (format == 32) return int(sizeof(long));
    return 1;
}

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(Display* display, Selection selection) : display_(display) {
        const Window root = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        selection_ = selection == Selection::primary ? XA_PRIMARY : atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        timestamp_ = atom("TIMESTAMP");
        multiple_ = atom("MULTIPLE");
        saveTargets_ = atom("SAVE_TARGETS");
        incr_ = atom("INCR");
        utf8_ = atom("UTF8_STRING");
        text_ = atom("TEXT");
        textPlainUtf8_ = atom("text/plain;charset=utf-8");
        transfer_ = atom("MURMELA_CLIPBOARD");
        timeProbe_ = atom("MURMELA_TIME");
        for (const char* name : {"DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"}) sideEffectTargets_.push_back(atom(name));
        long maxUnits = XExtendedMaxRequestSize(display_);
        if (maxUnits <= 0) maxUnits = XMaxRequestSize(display_);
        maxPropertyBytes_ = qint64(maxUnits) * 4 - 256;
        XFlush(display_);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }

    ~X11Clipboard() override {
        {
            std::lock_guard lock(jobsMutex_);
            stopping_ = true;
        }
        poke();
        thread_.join();
        // Closing the connection gives up the selection; nothing is left
        // owned by a window that no longer answers.
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
        close(wake_);
    }

    Snapshot snapshot(std::chrono::milliseconds timeout) override {
        return call<Snapshot>([this, timeout] { return readSnapshot(Clock::now() + timeout); });
    }

    quint64 offerText(const QString& text) override {
        const QByteArray utf8 = text.toUtf8();
        Snapshot items;
        for (Atom target : {utf8_, textPlainUtf8_, text_})
            items.push_back({atomName(target), target == text_ ? QByteArray("UTF8_STRING") : atomName(target), 8, utf8});
        items.push_back({QByteArray("STRING"), QByteArray("STRING"), 8, text.toLatin1()});
        return call<quint64>([this, items] { return takeOwnership(items); });
    }

    quint64 offerItems(const Snapshot& items) override {
        return call<quint64>([this, items] { return takeOwnership(items); });
    }

    OfferState waitForOffer(quint64 offer, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(stateMutex_);
        auto settled = [&] { return offer != currentOffer_ || currentState_.fetched || currentState_.lost; };
        stateChanged_.wait_for(lock, timeout, settled);
        if (offer != currentOffer_) return OfferState{false, true};
        return currentState_;
    }

    bool isOwner() override {
        return call<bool>([this] { return owner_; });
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    QByteArray atomName(Atom a) {
        char* name = XGetAtomName(display_, a);
        if (!name) return {};
        QByteArray result(name);
        XFree(name);
        return result;
    }

    // ---- the thread and its jobs ------------------------------------------------

    template <typename T>
    T call(std::function<T()> job) {
        if (std::this_thread::get_id() == thread_.get_id()) return job();
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
        std::future<T> result = task->get_future();
        {
            std::lock_guard lock(jobsMutex_);
            jobs_.push_back([task] { (*task)(); });
        }
        poke();
        return result.get();
    }

    void poke() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
    }

    void run() {
        const int xfd = ConnectionNumber(display_);
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard lock(jobsMutex_);
                if (stopping_) return;
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) job();
            if (!jobs.empty()) continue;  // a job may have queued events
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
            poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof count);
            }
        }
    }

    // Handles events until one matches, serving requests meanwhile. False at the deadline.
    bool pumpUntil(const std::function<bool(const XEvent&)>& matches, XEvent* out, Clock::time_point deadline) {
        const int xfd = ConnectionNumber(display_);
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (matches(event)) {
                    *out = event;
                    return true;
                }
                handle(event);
            }
            const int wait = remainingMs(deadline);
            if (wait == 0) return false;
            pollfd fd{xfd, POLLIN, 0};
            poll(&fd, 1, wait);
        }
    }

    void handle(XEvent& event) {
        if (event.type == SelectionRequest) serve(event.xselectionrequest);
        else if (event.type == SelectionClear && event.xselectionclear.selection == selection_) lostOwnership();
    }

    // ---- owning ---------------------------------------------------------------

    // A server time stamp for XSetSelectionOwner: the time of a property change on our own window.
    Time serverTime() {
        XChangeProperty(display_, window_, timeProbe_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        const Window window = window_;
        const Atom probe = timeProbe_;
        const bool seen = pumpUntil(
            [window, probe](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == probe;
            },
            &event, Clock::now() + std::chrono::seconds(1));
        return seen ? event.xproperty.time : CurrentTime;
    }

    quint64 takeOwnership(const Snapshot& items) {
        const Time time = serverTime();
        XSetSelectionOwner(display_, selection_, items.empty() ? None : window_, time);
        const Window owner = XGetSelectionOwner(display_, selection_);
        if (!items.empty() && owner != window_) {
            logger_.error(QStringLiteral("could not take the clipboard"));
            return 0;
        }
        served_ = items;
        owner_ = !items.empty();
        ownedSince_ = time;
        std::lock_guard lock(stateMutex_);
        currentOffer_ = ++lastOffer_;
        currentState_ = OfferState{};
        stateChanged_.notify_all();
        return currentOffer_;
    }

    void lostOwnership() {
        if (!owner_) return;
        // A clear from an earlier period of ownership is stale if we own it again.
        if (XGetSelectionOwner(display_, selection_) == window_) return;
        owner_ = false;
        served_.clear();
        std::lock_guard lock(stateMutex_);
        currentState_.lost = true;
        stateChanged_.notify_all();
    }

    void serve(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = request.display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        const Atom property = request.property == None ? request.target : request.property;
        bool delivered = false;
        if (request.selection == selection_ && owner_) {
            if (request.target == targets_) {
                std::vector<long> atoms{long(targets_), long(timestamp_)};
                for (const Item& item : served_) atoms.push_back(long(XInternAtom(display_, item.target.constData(), False)));
                XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
                reply.xselection.property = property;
            } else if (request.target == timestamp_) {
                const long time = long(ownedSince_);
                XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&time), 1);
                reply.xselection.property = property;
            } else {
                const QByteArray target = atomName(request.target);
                for (const Item& item : served_) {
                    if (item.target != target) continue;
                    // Larger data would need the incremental protocol; the requestor gets a refusal.
                    if (item.data.size() > maxPropertyBytes_) {
                        logger_.error(QStringLiteral("refused a clipboard request of %1 bytes").arg(item.data.size()));
                        break;
                    }
                    XChangeProperty(display_, request.requestor, property,
                                    XInternAtom(display_, item.type.constData(), False), item.format, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(item.data.constData()),
                                    int(item.data.size() / unitBytes(item.format)));
                    reply.xselection.property = property;
                    delivered = true;
                    break;
                }
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
        if (delivered) {
            std::lock_guard lock(stateMutex_);
            currentState_.fetched = true;
            stateChanged_.notify_all();
        }
    }

    // ---- reading another owner --------------------------------------------------

    Snapshot readSnapshot(Clock::time_point deadline) {
        if (owner_) return served_;
        if (XGetSelectionOwner(display_, selection_) == None) return {};
        std::vector<Atom> targets;
        if (auto list = convert(targets_, deadline); list && list->format == 32) {
            const auto* atoms = reinterpret_cast<const long*>(list->data.constData());
            for (qsizetype i = 0; i < list->data.size() / qsizetype(sizeof(long)); ++i) targets.push_back(Atom(atoms[i]));
        } else {
            targets = {utf8_, XA_STRING};  // an owner that cannot list its targets
        }
        Snapshot snapshot;
        for (Atom target : targets) {
            if (target == None || target == targets_ || target == timestamp_ || target == multiple_ ||
                target == saveTargets_ ||
                std::find(sideEffectTargets_.begin(), sideEffectTargets_.end(), target) != sideEffectTargets_.end())
                continue;
            if (std::any_of(snapshot.begin(), snapshot.end(), [&](const Item& i) { return i.target == atomName(target); }))
                continue;
            if (remainingMs(deadline) == 0) break;
            if (auto item = convert(target, deadline)) snapshot.push_back(std::move(*item));
        }
        return snapshot;
    }

    struct Property {
        Atom type = None;
        int format = 8;
        QByteArray data;
    };

    // Reads and deletes our transfer property; none when it is absent.
    std::optional<Property> takeProperty() {
        Property result;
        long offset = 0;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, window_, transfer_, offset, 0x100000, False, AnyPropertyType, &type,
                                   &format, &count, &after, &data) != Success)
                return std::nullopt;
            if (type == None) {
                if (data) XFree(data);
                return std::nullopt;
            }
            result.type = type;
            result.format = format;
            const qsizetype bytes = qsizetype(count) * unitBytes(format);
            if (data) result.data.append(reinterpret_cast<const char*>(data), bytes);
            if (data) XFree(data);
            offset += long(count * (format / 8) / 4);
            if (after == 0) break;
        }
        XDeleteProperty(display_, window_, transfer_);
        return result;
    }

    std::optional<Item> convert(Atom target, Clock::time_point deadline) {
        XDeleteProperty(display_, window_, transfer_);
        XConvertSelection(display_, selection_, target, transfer_, window_, CurrentTime);
        XFlush(display_);
        XEvent event;
        const Window window = window_;
        const Atom selection = selection_;
        if (!pumpUntil(
                [=](const XEvent& e) {
                    return e.type == SelectionNotify && e.xselection.requestor == window &&
                           e.xselection.selection == selection && e.xselection.target == target;
                },
                &event, deadline))
            return std::nullopt;
        if (event.xselection.property == None) return std::nullopt;
        auto property = takeProperty();
        if (!property) return std::nullopt;
        if (property->type == incr_) {
            // Incremental transfer: each chunk arrives as a new value of the property; an empty one ends it.
            Property whole;
            const Atom transfer = transfer_;
            for (;;) {
                XEvent change;
                if (!pumpUntil(
                        [=](const XEvent& e) {
                            return e.type == PropertyNotify && e.xproperty.window == window &&
                                   e.xproperty.atom == transfer && e.xproperty.state == PropertyNewValue;
                        },
                        &change, deadline))
                    return std::nullopt;
                auto chunk = takeProperty();
                if (!chunk) return std::nullopt;
                if (chunk->data.isEmpty()) break;
                whole.type = chunk->type;
                whole.format = chunk->format;
                whole.data += chunk->data;
            }
            property = whole;
        }
        return Item{atomName(target), atomName(property->type), property->format, property->data};
    }

    Display* display_;
    Window window_ = 0;
    Atom selection_, targets_, timestamp_, multiple_, saveTargets_, incr_, utf8_, text_, textPlainUtf8_, transfer_,
        timeProbe_;
    std::vector<Atom> sideEffectTargets_;
    qint64 maxPropertyBytes_ = 0;
    SystemLogger logger_{QStringLiteral("Clipboard")};

    // Touched only on the clipboard's thread.
    bool owner_ = false;
    Time ownedSince_ = CurrentTime;
    Snapshot served_;

    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    quint64 lastOffer_ = 0;
    quint64 currentOffer_ = 0;
    OfferState currentState_;

    std::mutex jobsMutex_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace

Clipboard::~Clipboard() = default;

std::unique_ptr<Clipboard> Clipboard::create(Selection selection, QString* whyNot) {
    // XWayland's clipboard reaches Wayland programs only while one of its own
    // windows has the focus: in a Wayland session the compositor's is used.
    if (DesktopSession::current().isWayland()) return WaylandPlatform::createClipboard(selection, whyNot);
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.no_x_display"));
        return nullptr;
    }
    return std::make_unique<X11Clipboard>(display, selection);
}
