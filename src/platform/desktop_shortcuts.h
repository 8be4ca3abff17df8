#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// Global shortcuts that the desktop holds for the program, where the program
// cannot see the keys itself (a Wayland session, through the desktop
// portal's global shortcuts). The program names its shortcuts, each with a
// description and the trigger it proposes; the desktop, with the user,
// decides which keys trigger them (it may show a dialog, and the user may
// change them later in the desktop's settings) and reports each press and
// release. Lives on the main thread; every handler is called there.
class DesktopShortcuts {
public:
    struct Shortcut {
        QString id;           // the program's name for it ("toggleHistory"; the dictation key is "dictationKey")
        QString description;  // what the desktop shows, in the user's language
        // In the portal's shortcut syntax: modifiers CTRL, ALT, SHIFT, LOGO
        // and a key's keysym name, joined by '+' ("CTRL+ALT+s"); empty for
        // none.
        QString preferredTrigger;
        bool operator==(const Shortcut& other) const = default;
    };
    // isPress: true for the press (Activated), false for the release (Deactivated).
    using ActivationHandler = std::function<void(const QString& id, bool isPress)>;
    using UnavailableHandler = std::function<void(const QString& reason)>;

    // The desktop portal's GlobalShortcuts on the session bus (or the bus at
    // `busAddress`). Nothing is asked before bind().
    static std::unique_ptr<DesktopShortcuts> portal(std::optional<QString> busAddress = std::nullopt);
    virtual ~DesktopShortcuts() = default;

    // Binds the shortcuts: all of the program's at once. A later call with
    // another list binds that one instead (in a new session); the same list
    // again changes nothing.
    virtual void bind(const std::vector<Shortcut>& shortcuts) = 0;
    virtual void setActivationHandler(ActivationHandler handler) = 0;
    // Called once, the first time it is known that the desktop gives no
    // shortcuts (no portal, the interface missing or too old, the request
    // refused), with the reason in plain words.
    virtual void setUnavailableHandler(UnavailableHandler handler) = 0;
    // Called each time isBound() or unavailableReason() changes (what the
    // program says about its keys follows them).
    using StateHandler = std::function<void()>;
    virtual void setStateHandler(StateHandler handler) { (void)handler; }

    // Whether the desktop took the shortcuts.
    virtual bool isBound() const = 0;
    // Why the desktop gives none, in plain words; empty while it does or may.
    virtual QString unavailableReason() const = 0;
    // What the desktop says triggers each bound shortcut ("Ctrl+Alt+S"), by
    // id, as it last told (an empty text for a shortcut without a trigger).
    virtual std::map<QString, QString> triggerDescriptions() const = 0;
};
