#include "system/injection/text_injector.h"

#include "core/async.h"
#include "core/l10n.h"
#include "platform/permissions.h"
#include "platform/system_log.h"

#include <QFileInfo>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace {

using std::chrono::milliseconds;

// Time the clipboard holds the text before the chord is typed, so that the
// target has seen the change of owner.
constexpr milliseconds kSettleBeforePaste(50);
// The target is checked every 20 ms; it has 100 checks (2 s) to fetch the text.
constexpr milliseconds kCheckInterval(20);
constexpr int kFetchChecks = 100;
// After the fetch the text stays on offer a little longer, for a target that
// asks for a second format: one check, three for Electron applications,
// which read the clipboard asynchronously.
constexpr int kHoldChecksNative = 1;
constexpr int kHoldChecksElectron = 3;
// A read of the user's clipboard longer than this is logged.
constexpr milliseconds kSlowOwner(250);

const SystemLogger& logger() {
    static const SystemLogger log(QStringLiteral("TextInjector"));
    return log;
}

// Sleeps, waking early when the caller cancels; false when cancelled.
bool sleepFor(milliseconds duration, const std::stop_token& cancel) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, cancel, duration, [] { return false; });
    return !cancel.stop_requested();
}

const QStringList& terminalClasses() {
    static const QStringList classes{
        QStringLiteral("xterm"),          QStringLiteral("uxterm"),         QStringLiteral("urxvt"),
        QStringLiteral("rxvt"),           QStringLiteral("gnome-terminal"), QStringLiteral("gnome-terminal-server"),
        QStringLiteral("konsole"),        QStringLiteral("alacritty"),      QStringLiteral("kitty"),
        QStringLiteral("xfce4-terminal"), QStringLiteral("terminator"),     QStringLiteral("tilix"),
        QStringLiteral("mate-terminal"),  QStringLiteral("lxterminal"),     QStringLiteral("qterminal"),
        QStringLiteral("st"),             QStringLiteral("st-256color"),    QStringLiteral("wezterm"),
        QStringLiteral("org.wezfurlong.wezterm"), QStringLiteral("foot"),   QStringLiteral("footclient"),
        QStringLiteral("terminology"),    QStringLiteral("sakura"),         QStringLiteral("guake"),
        QStringLiteral("tilda"),          QStringLiteral("yakuake"),        QStringLiteral("eterm"),
        QStringLiteral("kgx"),            QStringLiteral("org.gnome.console"), QStringLiteral("termite"),
        QStringLiteral("cool-retro-term"), QStringLiteral("deepin-terminal"), QStringLiteral("io.elementary.terminal"),
        QStringLiteral("ptyxis"),         QStringLiteral("org.gnome.ptyxis"), QStringLiteral("contour"),
        QStringLiteral("ghostty"),        QStringLiteral("com.mitchellh.ghostty"), QStringLiteral("x-terminal-emulator"),
    };
    return classes;
}

// Terminals whose paste key reads the PRIMARY selection and which have no
// Control-Shift-V binding by default.
const QStringList& primaryPasteClasses() {
    static const QStringList classes{
        QStringLiteral("xterm"), QStringLiteral("uxterm"), QStringLiteral("urxvt"),
        QStringLiteral("rxvt"),  QStringLiteral("urxvt-unicode"), QStringLiteral("eterm"),
    };
    return classes;
}

}  // namespace

// ---- errors -------------------------------------------------------------------

TextInjector::InjectionError::InjectionError(Kind kind) : kind_(kind) { setWhat(errorDescription()); }

TextInjector::InjectionError::InjectionError(Kind kind, QString reason) : kind_(kind), reason_(std::move(reason)) {
    setWhat(reason_.isEmpty() ? errorDescription() : errorDescription() + QStringLiteral(": ") + reason_);
}

QString TextInjector::InjectionError::errorDescription() const {
    switch (kind_) {
    case Kind::clipboardAccessFailed: return QStringLiteral("Failed to access the clipboard");
    case Kind::injectionFailed: return QStringLiteral("Text injection failed");
    case Kind::noActiveApplication: return QStringLiteral("No active application found");
    case Kind::accessibilityNotGranted: return QStringLiteral("Accessibility permission required");
    case Kind::eventCreationFailed: return QStringLiteral("Failed to create keyboard event");
    }
    return {};
}

// ---- the target ---------------------------------------------------------------

const QStringList& TextInjector::electronApplicationIdentifiers() {
    // The applications' identifiers as their own platform names them, then
    // the window classes the same applications give their windows here.
    static const QStringList identifiers{
        QStringLiteral("com.microsoft.VSCode"), QStringLiteral("com.microsoft.VSCodeInsiders"),
        QStringLiteral("com.github.atom"),      QStringLiteral("com.slack.Slack"),
        QStringLiteral("com.tinyspeck.slackmacgap"), QStringLiteral("com.hnc.Discord"),
        QStringLiteral("com.spotify.client"),   QStringLiteral("com.notion.id"),
        QStringLiteral("com.figma.Desktop"),    QStringLiteral("com.linear"),
        QStringLiteral("com.obsidian"),         QStringLiteral("md.obsidian"),
        QStringLiteral("com.1password.1password"), QStringLiteral("com.bitwarden.desktop"),
        QStringLiteral("com.postman.app"),      QStringLiteral("io.insomnia.app"),
        QStringLiteral("com.mongodb.compass"),  QStringLiteral("com.docker.docker"),
        // window classes
        QStringLiteral("Code"), QStringLiteral("Code - Insiders"), QStringLiteral("Atom"), QStringLiteral("Slack"),
        QStringLiteral("discord"), QStringLiteral("Spotify"), QStringLiteral("Notion"), QStringLiteral("figma-linux"),
        QStringLiteral("Linear"), QStringLiteral("obsidian"), QStringLiteral("1Password"), QStringLiteral("Bitwarden"),
        QStringLiteral("Postman"), QStringLiteral("Insomnia"), QStringLiteral("MongoDB Compass"),
        QStringLiteral("Docker Desktop"),
    };
    return identifiers;
}

bool TextInjector::isElectronApplication(const std::optional<RunningApplication>& application) {
    if (!application || !application->bundleIdentifier) return false;
    if (electronApplicationIdentifiers().contains(*application->bundleIdentifier)) return true;
    // An Electron application carries its code as "resources/app.asar" next to its executable.
    if (application->processIdentifier <= 0) return false;
    const QString executable =
        QFileInfo(QStringLiteral("/proc/%1/exe").arg(application->processIdentifier)).symLinkTarget();
    if (executable.isEmpty()) return false;
    return QFileInfo::exists(QFileInfo(executable).absolutePath() + QStringLiteral("/resources/app.asar"));
}

bool TextInjector::isTerminal(const KeySynthesizer::WindowClass& windowClass) {
    const auto listed = [](const QString& name) {
        return !name.isEmpty() && terminalClasses().contains(name, Qt::CaseInsensitive);
    };
    return listed(windowClass.className) || listed(windowClass.instanceName);
}

bool TextInjector::pastesPrimarySelection(const KeySynthesizer::WindowClass& windowClass) {
    const auto listed = [](const QString& name) {
        return !name.isEmpty() && primaryPasteClasses().contains(name, Qt::CaseInsensitive);
    };
    return listed(windowClass.className) || listed(windowClass.instanceName);
}

// ---- injecting ----------------------------------------------------------------

TextInjector::TextInjector() : queue_(QStringLiteral("com.talvo.app.text-injector")) {}

TextInjector::~TextInjector() {
    // What we put back on the clipboard is ours to serve: before the program
    // ends it goes to the desktop's clipboard manager, where there is one,
    // rather than vanishing with us.
    queue_.sync([this] {
        if (clipboard_ && clipboard_->isOwner()) clipboard_->handOverToClipboardManager();
    });
}

QCoro::Task<> TextInjector::inject(QString text, std::stop_token cancel) {
    if (text.isEmpty()) co_return;
    // A named local: g++ 12 mishandles temporaries that live across a co_await.
    QCoro::Task<> work = async::onQueue(queue_, [this, text, cancel] { run(text, cancel); });
    co_await work;
}

void TextInjector::injectAndWait(const QString& text, std::stop_token cancel) {
    if (text.isEmpty()) return;
    std::exception_ptr failure;
    queue_.sync([&] {
        try {
            run(text, cancel);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

void TextInjector::run(const QString& text, const std::stop_token& cancel) {
    if (!Permissions::accessibilityTrusted()) throw InjectionError(InjectionError::accessibilityNotGranted);
    QString why;
    if (!clipboard_) clipboard_ = Clipboard::create(Clipboard::Selection::clipboard, &why);
    if (!clipboard_) throw InjectionError(InjectionError::clipboardAccessFailed, why);
    if (!keys_) keys_ = KeySynthesizer::create(&why);
    if (!keys_) throw InjectionError(InjectionError::eventCreationFailed, why);

    const bool electron = isElectronApplication(Workspace::frontmostApplication());
    const KeySynthesizer::WindowClass windowClass = keys_->focusedWindowClass();
    const bool primaryPaste = pastesPrimarySelection(windowClass);
    if (primaryPaste && !primary_) primary_ = Clipboard::create(Clipboard::Selection::primary, &why);
    if (primaryPaste && !primary_) throw InjectionError(InjectionError::clipboardAccessFailed, why);
    const KeySynthesizer::Chord chord = primaryPaste        ? KeySynthesizer::Chord::shiftInsert
                                        : isTerminal(windowClass) ? KeySynthesizer::Chord::controlShiftV
                                                                  : KeySynthesizer::Chord::controlV;

    // The selections the text goes on: the clipboard, and PRIMARY first for a
    // terminal that pastes it (the clipboard too, for one set up to paste that).
    struct Offer {
        Clipboard* selection;
        Clipboard::Snapshot saved;
        quint64 id = 0;
    };
    std::vector<Offer> offers;
    if (primaryPaste) offers.push_back({primary_.get()});
    offers.push_back({clipboard_.get()});
    for (Offer& offer : offers) {
        Clipboard::Reading reading;
        offer.saved = offer.selection->snapshot(Clipboard::kTypeWait, &reading);
        if (reading.took > kSlowOwner)
            logger().info(QStringLiteral("the clipboard's owner took %1 ms to hand over %2 of its %3 kinds of content")
                              .arg(reading.took.count())
                              .arg(reading.offered - reading.missing)
                              .arg(reading.offered));
        // An owner that holds something but gave none of it in time: taking
        // the clipboard would lose the user's content for good. Left alone;
        // the text goes to the preview.
        if (reading.ownerGaveNothing(offer.saved)) {
            logger().error(QStringLiteral("the clipboard's owner handed over nothing in time: the clipboard is left alone"));
            throw InjectionError(InjectionError::clipboardAccessFailed,
                                 L10n::string(QStringLiteral("paste.reason.clipboard_owner_silent")));
        }
    }

    // Puts each selection back, unless another program took it meanwhile:
    // what it put there is newer than what we saved.
    const auto restore = [&] {
        for (const Offer& offer : offers)
            if (offer.id && !offer.selection->offerState(offer.id).lost) offer.selection->offerItems(offer.saved);
    };
    for (Offer& offer : offers) {
        offer.id = offer.selection->offerText(text);
        if (!offer.id) {
            restore();
            throw InjectionError(InjectionError::clipboardAccessFailed, L10n::string(QStringLiteral("paste.reason.offer_failed")));
        }
    }

    if (!sleepFor(kSettleBeforePaste, cancel)) {
        restore();
        throw Cancelled();
    }
    if (!keys_->postPaste(chord)) {
        restore();
        throw InjectionError(InjectionError::eventCreationFailed, L10n::string(QStringLiteral("paste.reason.keys_failed")));
    }

    // Fetched from any selection counts; lost means every one was taken.
    bool fetched = false, lost = false;
    for (int checks = 0; checks < kFetchChecks && !fetched && !lost; ++checks) {
        const Clipboard::OfferState first = offers.front().selection->waitForOffer(offers.front().id, kCheckInterval);
        if (cancel.stop_requested()) {
            restore();
            throw Cancelled();
        }
        fetched = first.fetched;
        lost = first.lost;
        for (std::size_t i = 1; i < offers.size(); ++i) {
            const Clipboard::OfferState state = offers[i].selection->offerState(offers[i].id);
            fetched = fetched || state.fetched;
            lost = lost && state.lost;
        }
    }
    if (fetched) {
        const int hold = electron ? kHoldChecksElectron : kHoldChecksNative;
        if (!sleepFor(kCheckInterval * hold, cancel)) {
            restore();
            throw Cancelled();
        }
        restore();
        return;
    }
    // The preview's banner says which of the two it was.
    if (lost) {
        logger().error(QStringLiteral("another program took the clipboard before the target fetched the text"));
        throw InjectionError(InjectionError::injectionFailed, L10n::string(QStringLiteral("paste.reason.clipboard_taken")));
    }
    logger().error(QStringLiteral("the target did not fetch the text from the clipboard"));
    restore();
    throw InjectionError(InjectionError::injectionFailed, L10n::string(QStringLiteral("paste.reason.not_fetched")));
}
