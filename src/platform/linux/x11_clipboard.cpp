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
#include "platform/linux/x11_platform.h"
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

// Clamped at zero because poll() takes a negative timeout as "wait for ever". The cast drops
// fractions, so 0.6 ms left counts as 0 and callers treat the deadline as reached.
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

// Two roles share one window: as owner it answers requests from served_, as reader it asks the
// current owner through the transfer_ property. Both run as jobs on the thread. While a job waits
// in pumpUntil, requests from other clients are still answered, so a long read does not stall
// anyone pasting from us.
class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(Display* display, Selection selection) : display_(display) {
        const Window root = DefaultRootWindow(display_);
        // The window is never mapped; it exists to own the selection and to carry properties.
        window_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
        // Property events are needed twice: serverTime takes its time from one, and incremental
        // transfers announce each chunk with one. Selection events arrive without being selected
        // for.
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
        // Converting to these asks the owner to act, for instance to delete its selection, so
        // readSnapshot must not request them just because they are listed.
        for (const char* name : {"DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"}) sideEffectTargets_.push_back(atom(name));
        // Zero means the server lacks the extension for long requests; the ordinary limit applies
        // then.
        long maxUnits = XExtendedMaxRequestSize(display_);
        if (maxUnits <= 0) maxUnits = XMaxRequestSize(display_);
        // The limit is counted in units of four bytes, and 256 bytes are kept back for the
        // request's own header. With 65535 units this gives 262140 - 256 = 261884 bytes.
        maxPropertyBytes_ = qint64(maxUnits) * 4 - 256;
        XFlush(display_);
        // Non-blocking, so neither a poke nor the read in run() can hang.
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Started last: run() uses the connection, the atoms and the wake-up descriptor at once.
        thread_ = std::thread([this] { run(); });
    }

    ~X11Clipboard() override {
        {
            std::lock_guard lock(jobsMutex_);
            stopping_ = true;
        }
        // The flag alone would not be noticed while the thread sleeps in poll() without a timeout.
        poke();
        // The join must come before the connection and the descriptor are closed, since the thread
        // uses both until it returns.
        thread_.join();
        // Closing the connection gives up the selection; nothing is left
        // owned by a window that no longer answers.
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
        close(wake_);
    }

    Snapshot snapshot(std::chrono::milliseconds perType, Reading* reading) override {
        Reading how;
        // Capturing how by reference works because call() does not return before the job has
        // finished.
        Snapshot items = call<Snapshot>([this, perType, &how] { return readSnapshot(perType, how); });
        if (reading) *reading = how;
        return items;
    }

    // Offers the same text under several target names, since requestors differ in which they ask
    // for. TEXT names no encoding itself, so its reply carries UTF8_STRING as the type.
    quint64 offerText(const QString& text) override {
        const QByteArray utf8 = text.toUtf8();
        Snapshot items;
        for (Atom target : {utf8_, textPlainUtf8_, text_})
            items.push_back({atomName(target), target == text_ ? QByteArray("UTF8_STRING") : atomName(target), 8, utf8});
        // STRING means Latin-1, so characters outside it, such as the euro sign, are lost for
        // requestors that choose this target. The other three carry the full text.
        items.push_back({QByteArray("STRING"), QByteArray("STRING"), 8, text.toLatin1()});
        return call<quint64>([this, items] { return takeOwnership(items); });
    }

    quint64 offerItems(const Snapshot& items) override {
        return call<quint64>([this, items] { return takeOwnership(items); });
    }

    // Waits on the caller's thread and not as a job, so the clipboard's thread stays free to serve
    // the very request being waited for. On a timeout the state so far is returned.
    OfferState waitForOffer(quint64 offer, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(stateMutex_);
        // A newer offer also ends the wait, because the old one can no longer be fetched.
        auto settled = [&] { return offer != currentOffer_ || currentState_.fetched || currentState_.lost; };
        stateChanged_.wait_for(lock, timeout, settled);
        // The state now belongs to the newer offer and must not be reported for this one.
        if (offer != currentOffer_) return OfferState{false, true};
        return currentState_;
    }

    bool isOwner() override {
        // Asked as a job because owner_ has no lock.
        return call<bool>([this] { return owner_; });
    }

    bool handOverToClipboardManager(std::chrono::milliseconds timeout) override {
        // The deadline is computed when the job starts, so time spent queued behind other jobs
        // does not count against the timeout.
        return call<bool>([this, timeout] { return handOver(Clock::now() + timeout); });
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // XGetAtomName allocates the string, so it is copied and freed here. An atom the server does
    // not know gives an empty name.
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
        // A job that calls a public method would otherwise wait for itself.
        if (std::this_thread::get_id() == thread_.get_id()) return job();
        // std::function needs a copyable callable and packaged_task can only be moved, hence the
        // shared pointer.
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
        std::future<T> result = task->get_future();
        {
            std::lock_guard lock(jobsMutex_);
            // Queued before the poke: a thread woken first could find the queue empty and go back
            // to sleep.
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
            // Xlib may already have read events from the socket into its own queue, where poll()
            // cannot see them. The queue must therefore be empty before sleeping. XPending also
            // flushes requests still buffered.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard lock(jobsMutex_);
                // Jobs still queued at this point are not run.
                if (stopping_) return;
                // Swapped out so that the jobs run without the lock and callers can queue more
                // meanwhile.
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) job();
            if (!jobs.empty()) continue;  // a job may have queued events
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
            poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                // One read resets the counter, however many pokes came in, so three quick calls
                // may cost one wake-up. Without the read, poll() would return at once for ever.
                [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof count);
            }
        }
    }

    // Handles events until one matches, serving requests meanwhile. False at the deadline.
    bool pumpUntil(const std::function<bool(const XEvent&)>& matches, XEvent* out, Clock::time_point deadline) {
        const int xfd = ConnectionNumber(display_);
        for (;;) {
            // The queue is searched before the deadline is checked, so an answer that has already
            // arrived counts even when the time is up.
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

    // An empty snapshot gives the selection up: the owner becomes None and served_ is emptied, but
    // the call still counts as a new offer.
    quint64 takeOwnership(const Snapshot& items) {
        const Time time = serverTime();
        XSetSelectionOwner(display_, selection_, items.empty() ? None : window_, time);
        // XSetSelectionOwner reports no failure; the server ignores a request whose time is older
        // than the last change of owner. Asking who owns it now is the way to find out.
        const Window owner = XGetSelectionOwner(display_, selection_);
        if (!items.empty() && owner != window_) {
            logger_.error(QStringLiteral("could not take the clipboard"));
            // Offer numbers start at 1, so 0 marks failure. The previous offer and its state stay
            // untouched.
            return 0;
        }
        served_ = items;
        owner_ = !items.empty();
        ownedSince_ = time;
        std::lock_guard lock(stateMutex_);
        // Number and state change under one lock, and waiters on the previous offer are woken to
        // see that it was replaced.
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
        // The server has been asked by now; the lock covers just the state that waitForOffer
        // reads.
        std::lock_guard lock(stateMutex_);
        currentState_.lost = true;
        stateChanged_.notify_all();
    }

    // Writes one target of what we serve into the requestor's property;
    // false when we have no such target. `delivered` is set for data (not
    // for TARGETS or TIMESTAMP).
    bool convertInto(Window requestor, Atom target, Atom property, bool* delivered) {
        if (target == targets_) {
            // The three targets answered by code come first, then one for each served item. An
            // offer from offerText therefore lists seven.
            std::vector<long> atoms{long(targets_), long(timestamp_), long(multiple_)};
            for (const Item& item : served_) atoms.push_back(long(XInternAtom(display_, item.target.constData(), False)));
            XChangeProperty(display_, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
            return true;
        }
        if (target == timestamp_) {
            // Format 32 data must be handed to Xlib as long, so the time is copied into one.
            const long time = long(ownedSince_);
            XChangeProperty(display_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            return true;
        }
        // Items are kept by target name and not by atom, so the requested atom is turned into its
        // name for the comparison.
        const QByteArray name = atomName(target);
        for (const Item& item : served_) {
            if (item.target != name) continue;
            // Larger data would need the incremental protocol; the requestor gets a refusal.
            if (item.data.size() > maxPropertyBytes_) {
                logger_.error(QStringLiteral("refused a clipboard request of %1 bytes").arg(item.data.size()));
                return false;
            }
            XChangeProperty(display_, requestor, property, XInternAtom(display_, item.type.constData(), False),
                            item.format, PropModeReplace, reinterpret_cast<const unsigned char*>(item.data.constData()),
                            int(item.data.size() / unitBytes(item.format)));
            *delivered = true;
            return true;
        }
        return false;
    }

    // Every request gets a reply, also one for another selection or after ownership has gone. A
    // property of None in it means refusal, and that stays unless a conversion succeeds.
    void serve(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = request.display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        // Older clients may leave the property out; by convention the target's atom then names it.
        // MULTIPLE cannot do without one, as its property holds the list of pairs.
        const Atom property = request.property == None ? request.target : request.property;
        bool delivered = false;
        if (request.selection == selection_ && owner_) {
            if (request.target == multiple_ && request.property != None) {
                // Several conversions at once (a clipboard manager saving
                // everything): pairs of target and property; a pair we cannot
                // convert gets None for its target.
                Atom type = None;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(display_, request.requestor, request.property, 0, 0x10000, False, AnyPropertyType,
                                       &type, &format, &count, &after, &data) == Success &&
                    format == 32 && data) {
                    auto* pairs = reinterpret_cast<long*>(data);
                    // The i + 1 bound leaves out a last atom without a partner: with count 5, the
                    // pairs at 0 and 2 are converted.
                    for (unsigned long i = 0; i + 1 < count; i += 2)
                        if (!convertInto(request.requestor, Atom(pairs[i]), Atom(pairs[i + 1]), &delivered))
                            pairs[i] = long(None);
                    // Written back so that the requestor can see which pairs were set to None. The
                    // reply as a whole still counts as a success.
                    XChangeProperty(display_, request.requestor, request.property, type, 32, PropModeReplace, data,
                                    int(count));
                    reply.xselection.property = request.property;
                }
                if (data) XFree(data);
            } else if (convertInto(request.requestor, request.target, property, &delivered)) {
                reply.xselection.property = property;
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
        // Set after the reply is sent, so whoever waits for the fetch is not woken before the
        // requestor has its answer.
        if (delivered) {
            std::lock_guard lock(stateMutex_);
            currentState_.fetched = true;
            stateChanged_.notify_all();
        }
    }

    // ---- handing over to a clipboard manager ----------------------------------

    bool handOver(Clock::time_point deadline) {
        if (!owner_ || served_.empty() || selection_ == XA_PRIMARY) return false;
        const Atom manager = atom("CLIPBOARD_MANAGER");
        // No owner of this selection means that no clipboard manager is running.
        if (XGetSelectionOwner(display_, manager) == None) return false;
        // The targets to save: everything we serve.
        std::vector<long> atoms;
        for (const Item& item : served_) atoms.push_back(long(XInternAtom(display_, item.target.constData(), False)));
        const Atom property = atom("MURMELA_SAVE_TARGETS");
        // The list must be in place before the request, and stay until the answer, because the
        // manager reads it from our window.
        XChangeProperty(display_, window_, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
        XConvertSelection(display_, manager, saveTargets_, property, window_, serverTime());
        XFlush(display_);
        XEvent event;
        const Window window = window_;
        const Atom saveTargets = saveTargets_;
        // The manager reads what we serve meanwhile (pumpUntil answers it).
        const bool answered = pumpUntil(
            [=](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == window &&
                       e.xselection.selection == manager && e.xselection.target == saveTargets;
            },
            &event, deadline);
        XDeleteProperty(display_, window_, property);
        if (!answered) logger_.error(QStringLiteral("the clipboard manager did not save the clipboard in time"));
        else if (event.xselection.property == None) logger_.error(QStringLiteral("the clipboard manager refused to save the clipboard"));
        else logger_.info(QStringLiteral("the clipboard manager saved the clipboard"));
        return answered && event.xselection.property != None;
    }

    // ---- reading another owner --------------------------------------------------

    Snapshot readSnapshot(std::chrono::milliseconds perType, Reading& reading) {
        const Clock::time_point started = Clock::now();
        // The whole read, including the question for the targets, gets twice the time of one type:
        // 500 ms per type gives at most about a second, however many types are offered.
        const Clock::time_point bound = started + 2 * perType;
        // Our own data is returned directly, without a round trip through the server.
        if (owner_) {
            reading.owned = !served_.empty();
            reading.offered = int(served_.size());
            return served_;
        }
        if (XGetSelectionOwner(display_, selection_) == None) return {};
        reading.owned = true;
        std::vector<Atom> targets;
        bool answered = true;
        if (auto list = convert(targets_, perType, bound, &answered); list && list->format == 32) {
            const auto* atoms = reinterpret_cast<const long*>(list->data.constData());
            // The property's data is an array of long here, so the element count is the size
            // divided by sizeof(long).
            for (qsizetype i = 0; i < list->data.size() / qsizetype(sizeof(long)); ++i) targets.push_back(Atom(atoms[i]));
        } else if (answered) {
            targets = {utf8_, XA_STRING};  // an owner that cannot list its targets
        } else {
            // It does not even say what it has: it does not answer at all.
            reading.timedOut = true;
        }
        std::vector<std::pair<Atom, QByteArray>> wanted;
        for (Atom target : targets) {
            if (target == None || target == targets_ || target == timestamp_ || target == multiple_ ||
                target == saveTargets_ ||
                std::find(sideEffectTargets_.begin(), sideEffectTargets_.end(), target) != sideEffectTargets_.end())
                continue;
            const QByteArray name = atomName(target);
            // Two atoms can give the same name when both lookups fail and return an empty one; one
            // entry per name is kept.
            if (std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.second == name; })) continue;
            wanted.emplace_back(target, name);
        }
        // Text goes first, so that it is already read if a slow owner uses up the time. Within
        // each group the owner's order is kept.
        std::stable_partition(wanted.begin(), wanted.end(), [](const auto& w) { return isTextType(w.second); });
        reading.offered = int(wanted.size());
        Snapshot snapshot;
        for (const auto& [target, name] : wanted) {
            if (remainingMs(bound) == 0) {
                reading.timedOut = true;
                break;
            }
            bool delivered = true;
            if (auto item = convert(target, perType, bound, &delivered)) snapshot.push_back(std::move(*item));
            // A refusal leaves delivered true: the type is then counted as missing, but not as
            // timed out.
            if (!delivered) reading.timedOut = true;
        }
        // With 5 types offered and 3 read, 2 are missing, whether refused, timed out or never
        // asked for.
        reading.missing = reading.offered - int(snapshot.size());
        reading.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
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
            // This type means that the property does not exist. An existing but empty property has
            // a type and gives an empty result, which convert() relies on to find the end of a
            // transfer.
            if (type == None) {
                if (data) XFree(data);
                return std::nullopt;
            }
            result.type = type;
            result.format = format;
            const qsizetype bytes = qsizetype(count) * unitBytes(format);
            if (data) result.data.append(reinterpret_cast<const char*>(data), bytes);
            if (data) XFree(data);
            // The offset counts four-byte units as the server stores them, so format / 8 is right
            // here and unitBytes is not. A full piece of 4194304 bytes in format 8 moves it by
            // 1048576.
            offset += long(count * (format / 8) / 4);
            if (after == 0) break;
        }
        // During an incremental transfer this deletion also tells the owner to send the next
        // chunk.
        XDeleteProperty(display_, window_, transfer_);
        return result;
    }

    // Asks the owner for one target. Each wait (for the answer, for each
    // chunk of an incremental transfer) ends after `perType`, and all of them
    // at `bound`. `answered` is false when a wait ran out.
    std::optional<Item> convert(Atom target, std::chrono::milliseconds perType, Clock::time_point bound,
                                bool* answered) {
        // Computed anew for each wait: with 500 ms per type but 200 ms left until the bound, the
        // wait is 200 ms.
        const auto deadline = [&] { return std::min(Clock::now() + perType, bound); };
        // Removes what an earlier, abandoned request may have left, so that it is not taken for
        // this answer.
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
                &event, deadline())) {
            *answered = false;
            logger_.error(QStringLiteral("the clipboard's owner did not deliver \"%1\" within %2 ms")
                              .arg(QString::fromLatin1(atomName(target)))
                              .arg(perType.count()));
            return std::nullopt;
        }
        // The owner answered but refused this target; answered stays true.
        if (event.xselection.property == None) return std::nullopt;
        auto property = takeProperty();
        if (!property) return std::nullopt;
        // The takeProperty call above has already deleted the announcement, which is the owner's
        // signal to begin.
        if (property->type == incr_) {
            // Incremental transfer: each chunk arrives as a new value of the property; an empty one ends it.
            Property whole;
            const Atom transfer = transfer_;
            for (;;) {
                XEvent change;
                if (!pumpUntil(
                        [=](const XEvent& e) {
                            // Our own deletions raise PropertyNotify too, with another state;
                            // without the check on the state they would pass for chunks.
                            return e.type == PropertyNotify && e.xproperty.window == window &&
                                   e.xproperty.atom == transfer && e.xproperty.state == PropertyNewValue;
                        },
                        &change, deadline())) {
                    *answered = false;
                    logger_.error(QStringLiteral("the clipboard's owner stopped in the middle of \"%1\"")
                                      .arg(QString::fromLatin1(atomName(target))));
                    return std::nullopt;
                }
                auto chunk = takeProperty();
                if (!chunk) return std::nullopt;
                if (chunk->data.isEmpty()) break;
                whole.type = chunk->type;
                whole.format = chunk->format;
                whole.data += chunk->data;
            }
            // Replaces the announcement, whose data was not content, with the joined chunks.
            property = whole;
        }
        return Item{atomName(target), atomName(property->type), property->format, property->data};
    }

    Display* display_;
    Window window_ = 0;
    Atom selection_, targets_, timestamp_, multiple_, saveTargets_, incr_, utf8_, text_, textPlainUtf8_, transfer_,
        timeProbe_;
    // Targets that readSnapshot leaves out because a conversion to them has effects on the owner.
    std::vector<Atom> sideEffectTargets_;
    qint64 maxPropertyBytes_ = 0;
    SystemLogger logger_{QStringLiteral("Clipboard")};

    // Touched only on the clipboard's thread.
    bool owner_ = false;
    // The time ownership was taken with; requestors get it as the answer to TIMESTAMP.
    Time ownedSince_ = CurrentTime;
    Snapshot served_;

    // Guards the offer numbers and currentState_, which the clipboard's thread writes and
    // waitForOffer reads from callers' threads.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    quint64 lastOffer_ = 0;
    quint64 currentOffer_ = 0;
    OfferState currentState_;

    // Guards jobs_ and stopping_. No job runs while it is held.
    std::mutex jobsMutex_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> X11Platform::createClipboard(Clipboard::Selection selection, QString* whyNot) {
    // The connection is opened and set up on the caller's thread and then used on another, so
    // Xlib's locking is switched on first.
    XInitThreads();
    // With nullptr, Xlib takes the display from the DISPLAY environment variable.
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.no_x_display"));
        return nullptr;
    }
    // The clipboard owns the connection from here on and closes it in its destructor.
    return std::make_unique<X11Clipboard>(display, selection);
}
