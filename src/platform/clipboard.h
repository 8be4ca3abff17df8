#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <vector>

// The desktop clipboard as the text injector uses it: read everything the
// current owner offers, become the owner of a text or of a saved set of
// representations, and learn whether a program actually fetched what we
// offer.
//
// On X11 this is the CLIPBOARD selection, or the PRIMARY selection (what
// the user last selected, which some terminal emulators paste with
// Shift-Insert), one object each. An X selection has no content of
// its own: its owner serves every request, so whatever we offer is only
// available while we stay the owner, and after we take the clipboard the
// previous owner's data is gone unless we serve it ourselves. The
// implementation therefore keeps a connection and a thread of its own that
// answers requests for as long as the object lives, independently of the Qt
// main thread (which may itself be blocked waiting for our answer when one of
// the program's own windows pastes).
//
// Every method may be called from any thread; they block until the
// clipboard's thread has done the work.
class Clipboard {
public:
    // One representation: the target (format) name, the type and format the
    // owner answered with, and the bytes.
    struct Item {
        QByteArray target;
        QByteArray type;
        int format = 8;  // 8, 16 or 32 bits per unit, as the owner sent it
        QByteArray data;

        bool operator==(const Item& other) const = default;
    };
    using Snapshot = std::vector<Item>;

    // What happened to one offer so far.
    struct OfferState {
        bool fetched = false;  // a program received the offered data (a request for TARGETS alone does not count)
        bool lost = false;     // another program took the clipboard
    };

    enum class Selection { clipboard, primary };

    // The X11 CLIPBOARD (or PRIMARY) selection on a connection of its own;
    // in a Wayland session the compositor's, through wlr data-control.
    // nullptr, with the reason in plain words in `whyNot`, when neither can
    // be reached.
    static std::unique_ptr<Clipboard> create(Selection selection = Selection::clipboard, QString* whyNot = nullptr);
    virtual ~Clipboard();

    // How the last read went.
    struct Reading {
        bool owned = false;   // somebody owned the selection (else it is empty)
        int offered = 0;      // the representations it offered (bookkeeping ones left out)
        int missing = 0;      // those it did not deliver in time (or refused)
        bool timedOut = false;  // a wait ran out: the owner is slow or does not answer
        std::chrono::milliseconds took{0};

        // An owner that holds something (or does not even say what) but gave
        // us none of it: taking the clipboard now would lose the user's
        // content for good. One that offers nothing has nothing to lose.
        bool ownerGaveNothing(const std::vector<Item>& items) const {
            return owned && items.empty() && (offered > 0 || timedOut);
        }
    };

    // The wait for one representation: from the request to its first bytes,
    // and between two chunks of it. The whole read takes at most twice this.
    static constexpr std::chrono::milliseconds kTypeWait{3000};

    // Every representation the current owner offers, the text ones first
    // (so that a read cut short by the whole read's bound keeps them), then
    // the others in the owner's order. Bookkeeping targets (TARGETS,
    // TIMESTAMP, MULTIPLE, SAVE_TARGETS) and targets with side effects
    // (DELETE, INSERT_*) are left out; a target the owner does not deliver is
    // skipped. Our own offer when we are the owner; empty when nobody owns
    // the clipboard. Each representation has its own wait, `perType`; the
    // whole read is bounded by twice that. `reading`, when given, says how it
    // went (an owner that gave nothing is not an empty clipboard).
    virtual Snapshot snapshot(std::chrono::milliseconds perType = kTypeWait, Reading* reading = nullptr) = 0;

    // Whether a representation is text (read first, restored first).
    static bool isTextType(const QByteArray& type) {
        return type.startsWith("text/plain") || type == "UTF8_STRING" || type == "STRING" || type == "TEXT" ||
               type == "COMPOUND_TEXT";
    }

    // Hands what we serve over to the desktop's clipboard manager before the
    // program ends, where there is one (X11: CLIPBOARD_MANAGER's
    // SAVE_TARGETS), so that the user's clipboard outlives us; waits at most
    // `timeout`. True when a manager took it. Nothing to do when we do not
    // own the selection.
    virtual bool handOverToClipboardManager(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        (void)timeout;
        return false;
    }

    // Becomes the owner and serves `text` as UTF8_STRING, STRING, TEXT and
    // "text/plain;charset=utf-8". Returns the offer's id, 0 when the
    // clipboard could not be taken.
    virtual quint64 offerText(const QString& text) = 0;
    // Becomes the owner serving exactly these representations; an empty
    // snapshot leaves the clipboard empty (nobody owns it). Returns the
    // offer's id, 0 on failure.
    virtual quint64 offerItems(const Snapshot& items) = 0;

    // Waits until the offer has been fetched or lost, or `timeout` passed,
    // and returns its state. An unknown or superseded offer reads as lost.
    virtual OfferState waitForOffer(quint64 offer, std::chrono::milliseconds timeout) = 0;
    OfferState offerState(quint64 offer) { return waitForOffer(offer, std::chrono::milliseconds(0)); }

    // Whether we own the clipboard right now.
    virtual bool isOwner() = 0;
};
