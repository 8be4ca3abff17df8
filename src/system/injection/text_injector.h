#pragma once

#include "core/murmela_error.h"
#include "core/serial_queue.h"
#include "platform/clipboard.h"
#include "platform/key_synthesizer.h"
#include "platform/workspace.h"

#include <QHashFunctions>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stop_token>

// Pastes finished text into the application that has the keyboard focus, the
// way a user would: the text goes on the clipboard, the paste chord is typed
// (Control-V, or Control-Shift-V in a terminal emulator), and once the target
// has taken the text the clipboard gets back what the user had on it. The
// terminals that paste only the PRIMARY selection (xterm, urxvt) get the
// text on both selections and Shift-Insert; both selections get back what
// they held.
//
// An actor: every injection runs whole on the injector's own serial queue, so
// two injections never interleave their clipboard work; a second call waits
// for the first to finish. The clipboard it owns serves requests on a thread
// of its own, so targets in this very program (whose main thread blocks while
// it pastes) are served too.
//
// What the user had on the clipboard is read first, every kind of it, each
// with its own wait; an owner that hands over nothing in time keeps its
// selection untouched (the injection fails with the reason, before anything
// is taken). When the injector goes (the program quits) while it serves what
// it put back, that goes to the desktop's clipboard manager where there is one.
//
// The injector cannot see whether the target inserted the text; what it does
// see is whether the target fetched it from the clipboard. A target that
// never fetches it within two seconds, or another program taking the
// clipboard before the target fetched it, is a failure: the caller keeps the
// text (the controller reopens the preview).
class TextInjector {
public:
    class InjectionError : public MurmelaError {
    public:
        enum class Kind {
            clipboardAccessFailed,
            injectionFailed,
            noActiveApplication,
            accessibilityNotGranted,
            eventCreationFailed,
        };
        static constexpr Kind clipboardAccessFailed = Kind::clipboardAccessFailed;
        static constexpr Kind injectionFailed = Kind::injectionFailed;
        static constexpr Kind noActiveApplication = Kind::noActiveApplication;
        static constexpr Kind accessibilityNotGranted = Kind::accessibilityNotGranted;
        static constexpr Kind eventCreationFailed = Kind::eventCreationFailed;

        InjectionError(Kind kind);  // NOLINT: reads as InjectionError(InjectionError::injectionFailed)
        // With what stands in the way, in the user's words (the desktop gives
        // no clipboard or no way to type the keys).
        InjectionError(Kind kind, QString reason);
        Kind kind() const { return kind_; }
        const QString& reason() const { return reason_; }
        // English, not localised.
        QString errorDescription() const override;
        QString localizedDescription() const { return errorDescription(); }

        void raise() const override { throw *this; }
        InjectionError* clone() const override { return new InjectionError(*this); }

        bool operator==(const InjectionError& other) const { return kind_ == other.kind_; }
        bool operator!=(const InjectionError& other) const { return kind_ != other.kind_; }

    private:
        Kind kind_;
        QString reason_;
    };

    // Thrown when the caller's stop token ends an injection during one of its
    // waits; the clipboard has been restored by then.
    class Cancelled : public MurmelaError {
    public:
        Cancelled() { setWhat(errorDescription()); }
        QString errorDescription() const override { return QStringLiteral("The injection was cancelled"); }
        void raise() const override { throw *this; }
        Cancelled* clone() const override { return new Cancelled(*this); }
    };

    TextInjector();
    ~TextInjector();
    TextInjector(const TextInjector&) = delete;
    TextInjector& operator=(const TextInjector&) = delete;

    // Pastes `text`. An empty text returns at once without touching anything.
    // Throws InjectionError (accessibilityNotGranted before anything is
    // touched; clipboardAccessFailed, eventCreationFailed, injectionFailed)
    // or Cancelled. The awaiting coroutine resumes on the thread it started
    // on; the main thread stays free meanwhile.
    QCoro::Task<> inject(QString text, std::stop_token cancel = {});
    // The same, blocking the calling thread. Not for the main thread: when a
    // window of this program owns the clipboard, reading it needs the main
    // thread's event loop.
    void injectAndWait(const QString& text, std::stop_token cancel = {});

    // Electron applications get a longer hold of the text after they fetch it.
    static const QStringList& electronApplicationIdentifiers();
    static bool isElectronApplication(const std::optional<RunningApplication>& application);
    // Terminal emulators paste with Control-Shift-V; they are known by the WM_CLASS of the focused window.
    static bool isTerminal(const KeySynthesizer::WindowClass& windowClass);
    // The terminals among them that bind no Control-Shift-V and paste the
    // PRIMARY selection with Shift-Insert.
    static bool pastesPrimarySelection(const KeySynthesizer::WindowClass& windowClass);

private:
    void run(const QString& text, const std::stop_token& cancel);

    std::unique_ptr<Clipboard> clipboard_;  // made on first use, on the queue
    std::unique_ptr<Clipboard> primary_;    // the PRIMARY selection, made when a terminal first needs it
    std::unique_ptr<KeySynthesizer> keys_;
    SerialQueue queue_;  // last: stops before the clipboard and the keys go away
};

inline size_t qHash(const TextInjector::InjectionError& error, size_t seed = 0) {
    return qHash(int(error.kind()), seed);
}
