#pragma once

#include "platform/key_synthesizer.h"

#include <QString>

#include <memory>
#include <optional>

// Synthesised paste keys through the desktop portal's remote desktop
// (org.freedesktop.portal.RemoteDesktop), for Wayland compositors that offer
// no virtual keyboard to their clients (GNOME, KDE Plasma): a session with
// the keyboard, whose keys reach the focused window as typed ones would.
//
// create() opens the session: CreateSession, SelectDevices (the keyboard,
// persist_mode 2: kept until the user revokes it), RequestClipboard where
// the portal has its Clipboard interface, and Start, at which the desktop
// asks the user once. The session is shared with the portal clipboard
// (PortalClipboard): whichever comes first opens it. The restore token the desktop then gives is
// kept in a file of its own in the state folder, readable by this user only
// (restoreTokenPath(), 0600; never in the settings, never logged), and sent
// back with the next session's SelectDevices, which spares the question; a
// refused start removes it. create() blocks its thread until the desktop has
// answered (for the user's answer, up to two minutes), with the thread's
// event loop turning; use it from a worker, then from one thread at a time.
//
// The portal does not tell which keys the user holds: postPaste() sends the
// chord's presses and releases alone (keysyms through NotifyKeyboardKeysym).
// focusedWindowClass() knows no window: empty strings.
class PortalRemoteDesktopKeys final : public KeySynthesizer {
public:
    struct Options {
        // The bus to find the portal on: none means the session bus.
        std::optional<QString> busAddress;
        // Where the restore token is kept: empty means restoreTokenPath().
        QString tokenFile;
        // How long the user may take to answer the desktop's question.
        int consentTimeoutMs = 120000;
    };

    // The session, or nullptr with the reason in plain words in `whyNot`
    // ("The desktop refused to let Murmela type." ...).
    static std::unique_ptr<KeySynthesizer> create(QString* whyNot);
    static std::unique_ptr<KeySynthesizer> create(QString* whyNot, const Options& options);
    // "$XDG_STATE_HOME/be.corvane.murmela/remote-desktop-token"; empty
    // without a home folder.
    static QString restoreTokenPath();

    ~PortalRemoteDesktopKeys() override;  // closes the session

    bool postPaste(Chord chord) override;
    WindowClass focusedWindowClass() override { return {}; }

    struct Session;

private:
    explicit PortalRemoteDesktopKeys(std::shared_ptr<Session> session);
    std::shared_ptr<Session> session_;
};
