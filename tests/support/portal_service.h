#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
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
// properties through org.freedesktop.DBus.Properties. Each request answers at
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

    // Runs `condition` until it holds, with the caller's event loop turning,
    // for at most `timeoutMs`.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

    struct State;

private:
    std::shared_ptr<State> state_;
};
