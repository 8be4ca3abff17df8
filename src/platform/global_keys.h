#pragma once

#include "platform/desktop_shortcuts.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// Global keyboard input for the desktop session: the dictation key, named
// shortcuts and the Escape key, seen whichever application has the focus.
//
// Keys are named by X keysyms (XK_Super_R, XK_h, ...); modifiers by the
// device-independent flags below, one per modifier class, so that the right
// and the left Command key share the command flag. Command is the Super key,
// Option the Alt key (AltGr counts as Option too), Control and Shift are
// themselves. The fn key of laptops never reaches X11 and has no keysym here.
namespace ModifierFlag {
constexpr quint32 capsLock = 0x10000;
constexpr quint32 shift = 0x20000;
constexpr quint32 control = 0x40000;
constexpr quint32 option = 0x80000;
constexpr quint32 command = 0x100000;
constexpr quint32 function = 0x800000;
// The four flags a key combination is made of.
constexpr quint32 combinationMask = shift | control | option | command;
}  // namespace ModifierFlag
using ModifierFlags = quint32;

// Keysyms the program refers to by name (values of <X11/keysymdef.h>).
namespace KeySyms {
constexpr quint32 escape = 0xff1b;
constexpr quint32 returnKey = 0xff0d;
constexpr quint32 keypadEnter = 0xff8d;
constexpr quint32 shiftL = 0xffe1, shiftR = 0xffe2;
constexpr quint32 controlL = 0xffe3, controlR = 0xffe4;
constexpr quint32 capsLock = 0xffe5;
constexpr quint32 metaL = 0xffe7, metaR = 0xffe8;
constexpr quint32 altL = 0xffe9, altR = 0xffea;
constexpr quint32 superL = 0xffeb, superR = 0xffec;
constexpr quint32 hyperL = 0xffed, hyperR = 0xffee;
constexpr quint32 isoLevel3Shift = 0xfe03;
}  // namespace KeySyms

// The modifier class of a modifier key's keysym (0 for any other key, and for
// Caps Lock, whose flag is a lock state rather than a held key).
ModifierFlags modifierFlagForKeySym(quint32 keySym);
// Whether the keysym is one of the media and special-function keys (the
// XF86 keysyms: play/pause, volume, brightness ...).
bool isMediaKeySym(quint32 keySym);

// A key with its modifiers, as a named shortcut stores it.
struct KeyCombination {
    quint32 keySym = 0;
    ModifierFlags modifiers = 0;  // within ModifierFlag::combinationMask

    bool isValid() const { return keySym != 0; }
    bool operator==(const KeyCombination& other) const {
        return keySym == other.keySym && modifiers == other.modifiers;
    }
    bool operator!=(const KeyCombination& other) const { return !(*this == other); }

    // {"keySym": <number>, "modifiers": ["control", "option", ...]}; the
    // modifier names are "shift", "control", "option", "command".
    QVariantMap toVariant() const;
    // None for anything that is not such an object (or its JSON text) with a
    // non-zero keysym.
    static std::optional<KeyCombination> fromVariant(const QVariant& value);
    // "Ctrl+Alt+S"-like text for menus and logs, in this desktop's words.
    QString description() const;
    // The held modifiers' names in the order desktops write them, joined by
    // "+" ("Super+Ctrl+Alt+Shift"); empty for none.
    static QString modifierNames(ModifierFlags modifiers);
    // The combination in the desktop portal's shortcut syntax: the modifiers
    // CTRL, ALT, SHIFT, LOGO, then the key's keysym name, joined by '+'
    // ("CTRL+ALT+s", "LOGO+ALT+h", "Super_R" for a modifier key alone);
    // empty for no key.
    QString portalTrigger() const;
};

// A change of a modifier key, the X11 counterpart of a flags-changed event.
struct ModifierKeyEvent {
    quint32 keySym = 0;
    bool isPress = false;
    // The modifier classes held after this change, over every modifier key
    // that is down (so releasing right Super while left Super is held keeps
    // the command flag).
    ModifierFlags flags = 0;
};

// The desktop's global key input through one X11 connection of its own. The
// connection is read on the Qt main thread; every handler runs there.
//
// Modifier monitors see every press and release of a modifier key in the whole
// session (XInput2 raw events on the root window, no grab, keys synthesised
// by XTest included); auto-repeats are dropped. The held keys follow the
// server's key state also where raw events do not come (during the
// connection's own grabs) or may be missed: they are read again from the
// server when a grab ends, when the root window's focus changes and when the
// keyboard map changes, and each difference found is reported as a press or
// release (so one may be reported twice). Key grabs take one key
// combination from every application (XGrabKey, for each state of the lock
// modifiers); with detectable auto-repeat a held key gives one press and one
// release.
class GlobalKeys : public QObject {
    Q_OBJECT
public:
    using ModifierHandler = std::function<void(const ModifierKeyEvent&)>;
    // isPress: true for the press, false for the release.
    using KeyHandler = std::function<void(bool isPress)>;

    static GlobalKeys& shared();
    ~GlobalKeys() override;

    // Whether an X server answered (no display means no global keys).
    bool isAvailable() const;

    // Returns a token (0 when the raw events cannot be selected).
    int addModifierMonitor(ModifierHandler handler);
    void removeModifierMonitor(int token);

    // Grabs the combination for the whole session. Returns a token, or 0 when
    // the key is not on the keyboard or another client holds the grab.
    int grabKey(const KeyCombination& combination, KeyHandler handler);
    // Grabs one key with each of several sets of modifiers (a key that must be
    // taken whichever of those modifiers are held with it); a press with any
    // of them calls the handler. The sets another client holds are left to it
    // (and logged); returns 0 only when no set could be grabbed.
    int grabKey(quint32 keySym, const std::vector<ModifierFlags>& modifierSets, KeyHandler handler);
    void ungrabKey(int token);
    bool isGrabbed(int token) const;
    // Whether another client of the X server holds the combination (a trial
    // grab of it fails with BadAccess): a shortcut of the desktop or of
    // another application. The program's own grabs do not count, and the
    // trial leaves nothing grabbed. False without a display or when no key
    // produces the keysym.
    bool isGrabbedByAnotherClient(const KeyCombination& combination);

    // The keysym of the key's first level (the unshifted symbol), for a key
    // code of the current keyboard map; 0 when unknown.
    quint32 baseKeySymForKeyCode(quint32 keyCode) const;
    // Whether some key of the keyboard produces the keysym.
    bool isKeySymMapped(quint32 keySym) const;

    // Reads and dispatches every event the connection has received.
    void processPendingEvents();

private:
    GlobalKeys();
    // Dispatches, from the event loop, the events an Xlib round trip of ours
    // read into Xlib's queue.
    void scheduleQueuedEvents();
    struct Private;
    std::unique_ptr<Private> d;
};

// The program's named shortcuts: a name ("toggleHistory") stands for a key
// combination that the user can change. The combination is stored in the user
// defaults under the name; handlers for key-down and key-up are added per
// name; a name is grabbed while it has a combination and a handler and the
// registry is enabled.
class KeyboardShortcuts : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void()>;

    static KeyboardShortcuts& shared();
    ~KeyboardShortcuts() override;

    // Declares a name; a default combination is stored when the user has never
    // stored anything under the name.
    void declare(const QString& name, std::optional<KeyCombination> defaultCombination = std::nullopt);
    // The stored combination; none when unset or removed by the user.
    std::optional<KeyCombination> shortcut(const QString& name) const;
    bool hasShortcut(const QString& name) const { return shortcut(name).has_value(); }
    // The default combination the name was declared with; none for a name
    // declared without one (or not declared in this process).
    std::optional<KeyCombination> defaultShortcut(const QString& name) const;
    // Stores a combination. None for a name with a default stores the user's
    // removal (an empty value), so the default is not brought back; for a
    // name without a default it removes the stored value.
    void setShortcut(const QString& name, std::optional<KeyCombination> combination);

    void onKeyDown(const QString& name, Handler handler);
    void onKeyUp(const QString& name, Handler handler);
    // Removes every handler of the name and releases its grab.
    void removeAllHandlers(const QString& name);
    // Releases the grabs of the names; their handlers stay and take the key
    // again when the name's combination is next stored or the registry is
    // enabled again.
    void disable(const QStringList& names);

    // The global switch: while off, no named shortcut holds a grab, so the
    // combinations reach the focused application.
    void setEnabled(bool enabled);
    bool isEnabled() const { return enabled_; }

    // Whether the name's combination is grabbed now (for diagnostics and
    // tests); where the desktop holds the keys, whether the desktop took the
    // name and its handlers are armed.
    bool isActive(const QString& name) const;

    // Where the desktop holds the keys (a Wayland session, through its
    // portal): the described names are bound there under their own names
    // instead of grabbed from the X server, and its presses and releases call
    // the handlers. A name is armed as it would be grabbed, whether or not a
    // combination is stored (the desktop decides the trigger), except when
    // the user removed its shortcut. Set once at start-up, before any name is
    // described; the registry keeps it.
    void useDesktopShortcuts(std::unique_ptr<DesktopShortcuts> desktop);
    DesktopShortcuts* desktopShortcuts() const { return desktop_.get(); }
    // Where the desktop holds the keys, whether it is known to give none (no
    // portal, the request refused): then no key of the program works, and
    // what names one says how to dictate there instead (the command line,
    // bound by the compositor). False while the desktop may still give them.
    bool desktopGivesNoKeys() const;
    // What the desktop shows for the name, and the trigger proposed to it
    // when no combination is stored under the name. A name described for the
    // first time is bound on the desktop with the others, from the event
    // loop; later changes of a combination are the desktop's to make.
    void describe(const QString& name, const QString& description, const QString& preferredTrigger = QString());

signals:
    // The desktop gave its keys, or is known to give none (desktopGivesNoKeys()).
    void desktopKeysChanged();

private:
    KeyboardShortcuts();
    struct Entry {
        std::vector<Handler> keyDown;
        std::vector<Handler> keyUp;
        int grabToken = 0;
        KeyCombination grabbed;  // the combination the grab holds
        bool released = false;  // released by disable() until re-armed
        std::optional<KeyCombination> defaultCombination;  // as declared
        QString description;                               // what the desktop shows; empty: not bound there
        QString preferredTrigger;                          // proposed to the desktop without a stored combination
        bool armed = false;                                // on the desktop: its presses call the handlers
    };
    void refresh(const QString& name);
    void bindOnDesktop();
    void releaseGrab(Entry& entry);
    void fire(const QString& name, bool isPress);

    std::map<QString, Entry> entries_;
    bool enabled_ = true;
    std::unique_ptr<DesktopShortcuts> desktop_;
    std::vector<DesktopShortcuts::Shortcut> boundOnDesktop_;
    bool desktopBindScheduled_ = false;
};
