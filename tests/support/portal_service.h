#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// A desktop portal of the test's own, on the session bus of the moment (a
// DBusSessionFixture's, made first): it owns "org.freedesktop.portal.Desktop"
// and serves at /org/freedesktop/portal/desktop the interfaces
// org.freedesktop.portal.GlobalShortcuts and org.freedesktop.portal.RemoteDesktop
// as the portal documentation gives them: their methods with their exact
// signatures (a call with another signature is refused with InvalidArgs),
// the request objects at the paths the callers' tokens give and their
// Response signal (ua{sv}), the session objects (org.freedesktop.portal.Session:
// Close, Closed), the signals with their signatures, and the "version"
// properties through org.freedesktop.DBus.Properties; and, when asked for,
// org.freedesktop.portal.Clipboard on the remote-desktop sessions. Each request answers at
// once with the response code the test set for its method (0 by default).
// It runs on a thread of its own, so that a client may block on it.
class PortalService {
public:
    struct Options {
        bool globalShortcuts = true;
        uint globalShortcutsVersion = 1;
        bool remoteDesktop = true;
        uint remoteDesktopVersion = 2;
        // The device types a started remote-desktop session is given
        // (1 keyboard, 2 pointer, 4 touchscreen), within those selected.
        uint grantedDevices = 1 | 2 | 4;
        // Whether BindShortcuts answers with the shortcuts bound (some
        // portals answer with no results; ListShortcuts gives them).
        bool bindAnswersWithShortcuts = true;
        // org.freedesktop.portal.Clipboard on the remote-desktop sessions.
        bool clipboard = false;
        // Whether a session that asked for the clipboard (RequestClipboard)
        // gets it at its start ("clipboard_enabled").
        bool clipboardGranted = true;
        // Whether the focused program reads the clipboard at Control+V (a
        // read-only field does not).
        bool fieldReadsClipboard = true;
    };

    explicit PortalService(Options options);
    PortalService() : PortalService(Options()) {}
    ~PortalService();
    PortalService(const PortalService&) = delete;
    PortalService& operator=(const PortalService&) = delete;

    bool ok() const;
    QString error() const;

    // The response code requests of this method answer with, from now on
    // ("CreateSession", "BindShortcuts", "ListShortcuts", "SelectDevices",
    // "Start"; a name is qualified by its interface where both have it:
    // "GlobalShortcuts.CreateSession", "RemoteDesktop.CreateSession").
    void setResponse(const QString& method, uint response);

    // Every method call received, in order, its arguments made plain (maps,
    // lists, strings and numbers; object paths as their strings).
    struct Call {
        QString interface;
        QString member;
        QString signature;
        QVariantList arguments;
    };
    std::vector<Call> calls() const;
    std::vector<Call> calls(const QString& member) const;

    // GlobalShortcuts. The shortcuts last bound, in the order given.
    struct Shortcut {
        QString id;
        QString description;
        QString preferredTrigger;
    };
    std::vector<Shortcut> boundShortcuts() const;
    // The session the shortcuts were last bound in (empty when none is open).
    QString shortcutsSession() const;
    // The trigger the portal reports for a shortcut ("trigger_description").
    void setTriggerDescription(const QString& id, const QString& text);
    // Emits Activated or Deactivated for the shortcut in the shortcuts'
    // session; false when no session has shortcuts bound.
    bool activate(const QString& id);
    bool deactivate(const QString& id);
    // Emits ShortcutsChanged with the bound shortcuts and their triggers.
    bool announceShortcutsChanged();
    // Ends the shortcuts' session from the desktop's side (Session.Closed);
    // later activations are still emitted on its path, for a client that
    // wrongly keeps listening.
    bool closeShortcutsSession();

    // RemoteDesktop. Each NotifyKeyboard* call, in order.
    struct KeyEvent {
        QString method;  // "NotifyKeyboardKeysym" or "NotifyKeyboardKeycode"
        int code = 0;    // the keysym or the evdev key code
        uint state = 0;  // 1 pressed, 0 released
    };
    std::vector<KeyEvent> keyEvents() const;
    // How many Start requests asked the user (those whose selection came
    // without a restore token this portal gave, or with persist_mode 0).
    int consentsAsked() const;
    // The restore tokens given so far, the last one last.
    QStringList restoreTokensGiven() const;
    // Forgets every token given (the user revoked the permission).
    void revokeRestoreTokens();

    // Clipboard. The desktop's selection, as the compositor holds it: a
    // program of the desktop owns it (setDesktopSelection: the sessions are
    // told through SelectionOwnerChanged, and read it with SelectionRead), or
    // a remote-desktop session does (SetSelection), whose content is fetched
    // through SelectionTransfer, SelectionWrite and SelectionWriteDone.
    void setDesktopSelection(const std::vector<std::pair<QString, QByteArray>>& items);
    // Whether a session owns the selection, and the types it offers.
    bool sessionOwnsSelection() const;
    QStringList selectionTypes() const;
    // What a program pasting now gets for `mime` (from the session through a
    // transfer, or from the desktop's owner); none when it is not offered or
    // the session did not deliver within `timeoutMs`.
    std::optional<QByteArray> readSelection(const QString& mime, int timeoutMs = 5000);
    // What the focused program received at each Control+V typed through the
    // session's keyboard ("text/plain;charset=utf-8", as a text field asks).
    std::vector<QByteArray> pastes() const;
    // How many transfers were asked of the sessions.
    int transfersAsked() const;

    // Runs `condition` until it holds, with the caller's event loop turning,
    // for at most `timeoutMs`.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

    struct State;

private:
    std::shared_ptr<State> state_;
};
