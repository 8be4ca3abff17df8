// Global keys on X11: XInput2 raw key events for the modifier keys, XGrabKey
// for key combinations, and the named-shortcut registry on top of the grabs.

#include "platform/global_keys.h"

#include "platform/floating_window.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>

// ---------------------------------------------------------------------------
// Key names and combinations

ModifierFlags modifierFlagForKeySym(quint32 keySym) {
    switch (keySym) {
    case KeySyms::shiftL:
    case KeySyms::shiftR: return ModifierFlag::shift;
    case KeySyms::controlL:
    case KeySyms::controlR: return ModifierFlag::control;
    case KeySyms::altL:
    case KeySyms::altR:
    case KeySyms::metaL:
    case KeySyms::metaR:
    case KeySyms::isoLevel3Shift: return ModifierFlag::option;
    case KeySyms::superL:
    case KeySyms::superR:
    case KeySyms::hyperL:
    case KeySyms::hyperR: return ModifierFlag::command;
    default: return 0;
    }
}

bool isMediaKeySym(quint32 keySym) { return keySym >= 0x1008ff00 && keySym <= 0x1008ffff; }

namespace {

struct ModifierName {
    ModifierFlags flag;
    const char* name;  // the stored name
    const char* word;  // the key's name on this desktop
};
// In the order Linux desktops write them: Super, Ctrl, Alt, Shift.
constexpr ModifierName kModifierNames[] = {
    {ModifierFlag::command, "command", "Super"},
    {ModifierFlag::control, "control", "Ctrl"},
    {ModifierFlag::option, "option", "Alt"},
    {ModifierFlag::shift, "shift", "Shift"},
};

}  // namespace

QVariantMap KeyCombination::toVariant() const {
    QVariantList names;
    for (const auto& m : kModifierNames)
        if (modifiers & m.flag) names.append(QString::fromLatin1(m.name));
    return QVariantMap{{QStringLiteral("keySym"), qint64(keySym)}, {QStringLiteral("modifiers"), names}};
}

std::optional<KeyCombination> KeyCombination::fromVariant(const QVariant& value) {
    QVariantMap map;
    if (value.typeId() == QMetaType::QVariantMap) {
        map = value.toMap();
    } else if (value.typeId() == QMetaType::QString) {
        // The same object written as JSON text.
        const QJsonDocument document = QJsonDocument::fromJson(value.toString().toUtf8());
        if (!document.isObject()) return std::nullopt;
        map = document.object().toVariantMap();
    } else {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 sym = map.value(QStringLiteral("keySym")).toLongLong(&ok);
    if (!ok || sym <= 0 || sym > 0x1fffffff) return std::nullopt;
    KeyCombination combination;
    combination.keySym = quint32(sym);
    for (const QVariant& name : map.value(QStringLiteral("modifiers")).toList()) {
        for (const auto& m : kModifierNames)
            if (name.toString() == QLatin1String(m.name)) combination.modifiers |= m.flag;
    }
    return combination;
}

QString KeyCombination::modifierNames(ModifierFlags modifiers) {
    QStringList words;
    for (const auto& m : kModifierNames)
        if (modifiers & m.flag) words << QString::fromLatin1(m.word);
    return words.join(QLatin1Char('+'));
}

QString KeyCombination::portalTrigger() const {
    if (!keySym) return {};
    const char* name = XKeysymToString(::KeySym(keySym));
    if (!name) return {};
    QStringList parts;
    // In the order this desktop writes them: Super, Ctrl, Alt, Shift.
    if (modifiers & ModifierFlag::command) parts << QStringLiteral("LOGO");
    if (modifiers & ModifierFlag::control) parts << QStringLiteral("CTRL");
    if (modifiers & ModifierFlag::option) parts << QStringLiteral("ALT");
    if (modifiers & ModifierFlag::shift) parts << QStringLiteral("SHIFT");
    parts << QString::fromLatin1(name);
    return parts.join(QLatin1Char('+'));
}

QString KeyCombination::description() const {
    const QString held = modifierNames(modifiers);
    QString key;
    if (keySym > 0x20 && keySym < 0x7f) {
        // A printable key shows its character: "K", ",", "/".
        key = QString(QChar(char16_t(keySym))).toUpper();
    } else if (keySym == 0x20) {
        key = QStringLiteral("Space");
    } else {
        const char* name = XKeysymToString(::KeySym(keySym));
        key = name ? QString::fromLatin1(name) : QStringLiteral("0x%1").arg(keySym, 0, 16);
        // The names X gives these keys are not the ones on the keys.
        if (key == QLatin1String("Prior")) key = QStringLiteral("Page Up");
        else if (key == QLatin1String("Next")) key = QStringLiteral("Page Down");
        else if (key.startsWith(QLatin1String("KP_"))) key = QStringLiteral("Keypad ") + key.mid(3);
        else if (key.size() == 1) key = key.toUpper();
    }
    return held.isEmpty() ? key : held + QLatin1Char('+') + key;
}

// ---------------------------------------------------------------------------
// The X connection

namespace {

bool gGrabFailed = false;
int trapGrabError(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess || error->error_code == BadValue) gGrabFailed = true;
    return 0;
}

bool gTrialRefused = false;
int trapTrialError(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) gTrialRefused = true;
    return 0;
}

struct Grab {
    KeyCode keyCode = 0;
    std::vector<unsigned int> modifierMasks;  // a press with any of them counts
    GlobalKeys::KeyHandler handler;
    bool down = false;

    bool holds(unsigned int mask) const {
        return std::find(modifierMasks.begin(), modifierMasks.end(), mask) != modifierMasks.end();
    }
};

}  // namespace

struct GlobalKeys::Private {
    Display* display = nullptr;
    int xiOpcode = -1;
    bool rawSelected = false;
    QSocketNotifier* notifier = nullptr;
    SystemLogger logger{QStringLiteral("GlobalKeys")};

    // Modifier masks of the current modifier map.
    unsigned int superMask = Mod4Mask, altMask = Mod1Mask, numLockMask = Mod2Mask;

    // The modifier keys (and Caps Lock) down now, by key code, with the
    // keysym each had when it went down (a release reports that one, also
    // after the keyboard map changed in between).
    std::map<int, quint32> heldModifierKeys;
    std::map<int, ModifierHandler> monitors;
    std::map<int, Grab> grabs;
    int nextToken = 1;

    void readModifierMap() {
        XModifierKeymap* map = XGetModifierMapping(display);
        if (!map) return;
        unsigned int super = 0, alt = 0, numLock = 0;
        for (int mod = 3; mod < 8; ++mod) {  // Mod1 ... Mod5
            for (int k = 0; k < map->max_keypermod; ++k) {
                const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
                if (!code) continue;
                const ::KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
                const unsigned int mask = 1u << mod;
                if (sym == XK_Super_L || sym == XK_Super_R) super |= mask;
                if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L) alt |= mask;
                if (sym == XK_Num_Lock) numLock |= mask;
            }
        }
        XFreeModifiermap(map);
        if (super) superMask = super;
        if (alt) altMask = alt;
        if (numLock) numLockMask = numLock;
    }

    unsigned int maskFor(ModifierFlags flags) const {
        unsigned int mask = 0;
        if (flags & ModifierFlag::shift) mask |= ShiftMask;
        if (flags & ModifierFlag::control) mask |= ControlMask;
        if (flags & ModifierFlag::option) mask |= altMask;
        if (flags & ModifierFlag::command) mask |= superMask;
        return mask;
    }

    std::vector<unsigned int> lockVariants(unsigned int mask) const {
        return {mask, mask | LockMask, mask | numLockMask, mask | LockMask | numLockMask};
    }

    bool selectRawEvents() {
        int event = 0, error = 0;
        if (!XQueryExtension(display, "XInputExtension", &xiOpcode, &event, &error)) return false;
        // Raw events reach every client that selects them (also during another
        // client's grab) only from version 2.1 on.
        int major = 2, minor = 2;
        if (XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1)) return false;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        XFlush(display);
        // Modifiers already held when watching starts count as held.
        followServerKeyState();
        return true;
    }

    quint32 baseKeySym(int keyCode) const { return quint32(XkbKeycodeToKeysym(display, KeyCode(keyCode), 0, 0)); }
    static bool isFollowed(quint32 sym) { return modifierFlagForKeySym(sym) || sym == KeySyms::capsLock; }

    // Tells the monitors that the key went down or up (the held set already
    // says so).
    void notify(quint32 sym, bool isPress) {
        ModifierKeyEvent event;
        // On layouts where the right Alt key is AltGr, that key is the right
        // Option key of the keyboard.
        if (sym == KeySyms::isoLevel3Shift && !XKeysymToKeycode(display, XK_Alt_R)) sym = KeySyms::altR;
        event.keySym = sym;
        event.isPress = isPress;
        for (const auto& [code, heldSym] : heldModifierKeys) event.flags |= modifierFlagForKeySym(heldSym);
        std::vector<ModifierHandler> handlers;
        for (const auto& [token, handler] : monitors) handlers.push_back(handler);
        for (const auto& handler : handlers) handler(event);
    }

    // A press or release of a followed key; `always`: the monitors hear of
    // it even when the held set already said so.
    void setKey(int keyCode, bool isPress, bool always) {
        const auto held = heldModifierKeys.find(keyCode);
        const quint32 sym = held != heldModifierKeys.end() && !isPress ? held->second : baseKeySym(keyCode);
        if (!isFollowed(sym)) return;
        const bool changes = isPress ? held == heldModifierKeys.end() : held != heldModifierKeys.end();
        if (isPress) heldModifierKeys[keyCode] = sym;
        else heldModifierKeys.erase(keyCode);
        if (changes || always) notify(sym, isPress);
    }

    void handleRaw(int keyCode, bool isPress, bool isRepeat) {
        if (isRepeat) return;
        setKey(keyCode, isPress, true);
    }

    // Brings the held set to the keys the server has down now. The raw events
    // do not tell everything: while this client's own grab is active the
    // server keeps them from it (they come as core key events then), and a
    // key held while the keyboard map changes may stop being a modifier key.
    // Read when a grab ends, when the root window's focus changes and when
    // the map changes; what changed is told to the monitors, releases first.
    void followServerKeyState() {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        const auto isDown = [&keys](int code) { return (keys[code / 8] & (1 << (code % 8))) != 0; };
        std::vector<int> released;
        for (const auto& [code, sym] : heldModifierKeys)
            if (!isDown(code) || !isFollowed(baseKeySym(code))) released.push_back(code);
        for (int code : released) setKey(code, false, false);
        for (int code = 8; code < 256; ++code)
            if (isDown(code) && !heldModifierKeys.count(code)) setKey(code, true, false);
    }

    void handleKey(const XKeyEvent& key, bool isPress) {
        // Key events reach this connection only while one of its grabs is
        // active, and then the server sends it no raw events: the modifier
        // keys pressed and released meanwhile come this way (repeats
        // included, hence only changes count).
        setKey(int(key.keycode), isPress, false);
        std::vector<int> hits;
        const unsigned int state = key.state & (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask |
                                                Mod5Mask) & ~(LockMask | numLockMask);
        for (auto& [token, grab] : grabs) {
            if (grab.keyCode != key.keycode) continue;
            if (isPress) {
                // A held key repeats presses (detectable auto-repeat sends no
                // releases in between): only the first one counts.
                if (grab.down || !grab.holds(state)) continue;
                grab.down = true;
            } else {
                // The release counts whatever modifiers are still down: the
                // user may let go of the modifier first.
                if (!grab.down) continue;
                grab.down = false;
            }
            hits.push_back(token);
        }
        for (int token : hits) {
            auto it = grabs.find(token);
            if (it == grabs.end()) continue;  // an earlier handler released it
            const KeyHandler handler = it->second.handler;
            if (handler) handler(isPress);
        }
        // A grab ends with the release of its key: what the modifier keys did
        // during it is read from the server.
        if (!isPress) followServerKeyState();
    }
};

GlobalKeys& GlobalKeys::shared() {
    static GlobalKeys* instance = new GlobalKeys();  // lives as long as the process
    return *instance;
}

GlobalKeys::GlobalKeys() : d(std::make_unique<Private>()) {
    XInitThreads();
    d->display = XOpenDisplay(nullptr);
    if (!d->display) {
        d->logger.info(QStringLiteral("No X display: global keys are not available"));
        return;
    }
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d->display, True, &supported);
    if (!supported) d->logger.info(QStringLiteral("Detectable auto-repeat is not supported by the X server"));
    d->readModifierMap();
    // The focus events of the root window tell when a keyboard grab starts or
    // ends (the held modifier keys are read again then).
    XSelectInput(d->display, DefaultRootWindow(d->display), FocusChangeMask);
    d->rawSelected = d->selectRawEvents();
    if (!d->rawSelected) d->logger.info(QStringLiteral("XInput 2.1 raw key events are not available"));
    d->notifier = new QSocketNotifier(ConnectionNumber(d->display), QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, &GlobalKeys::processPendingEvents);
    // Xlib reads events into its own queue during any request that waits for
    // a reply; those never wake the socket notifier, so look before sleeping.
    if (auto* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()
                                                                  ? QCoreApplication::instance()->thread()
                                                                  : nullptr)) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            if (d->display && XEventsQueued(d->display, QueuedAlready) > 0) processPendingEvents();
        });
    }
    // What the round trips above queued already.
    scheduleQueuedEvents();
}

GlobalKeys::~GlobalKeys() {
    if (d->display) XCloseDisplay(d->display);
}

bool GlobalKeys::isAvailable() const { return d->display != nullptr; }

int GlobalKeys::addModifierMonitor(ModifierHandler handler) {
    if (!d->display || !d->rawSelected) return 0;
    const int token = d->nextToken++;
    d->monitors[token] = std::move(handler);
    return token;
}

void GlobalKeys::removeModifierMonitor(int token) { d->monitors.erase(token); }

int GlobalKeys::grabKey(const KeyCombination& combination, KeyHandler handler) {
    return grabKey(combination.keySym, {combination.modifiers}, std::move(handler));
}

int GlobalKeys::grabKey(quint32 keySym, const std::vector<ModifierFlags>& modifierSets, KeyHandler handler) {
    if (!d->display || !keySym || modifierSets.empty()) return 0;
    const KeyCode code = XKeysymToKeycode(d->display, ::KeySym(keySym));
    if (!code) {
        d->logger.info(QStringLiteral("No key produces %1: not grabbed")
                           .arg(KeyCombination{keySym, modifierSets.front()}.description()));
        return 0;
    }
    const Window root = DefaultRootWindow(d->display);
    std::vector<unsigned int> grabbed;
    for (ModifierFlags modifiers : modifierSets) {
        const unsigned int mask = d->maskFor(modifiers);
        if (std::find(grabbed.begin(), grabbed.end(), mask) != grabbed.end()) continue;
        XSync(d->display, False);
        gGrabFailed = false;
        auto* previous = XSetErrorHandler(trapGrabError);
        for (unsigned int variant : d->lockVariants(mask))
            XGrabKey(d->display, code, variant, root, False, GrabModeAsync, GrabModeAsync);
        XSync(d->display, False);
        XSetErrorHandler(previous);
        if (gGrabFailed) {
            // Another client holds some lock variant: release the ones we got
            // (a combination we already held could not have failed).
            for (unsigned int variant : d->lockVariants(mask)) XUngrabKey(d->display, code, variant, root);
            XFlush(d->display);
            d->logger.info(QStringLiteral("%1 is held by another application: not grabbed")
                               .arg(KeyCombination{keySym, modifiers}.description()));
            continue;
        }
        grabbed.push_back(mask);
    }
    // The XSync calls above may have read key events into Xlib's queue (a
    // release that came while the grab was being made): the socket notifier
    // will not fire for those, and a nested event loop that never blocks
    // (aboutToBlock) would leave them there.
    scheduleQueuedEvents();
    if (grabbed.empty()) return 0;
    // Two grabs of one combination share the server's grab; each is released on its own.
    const int token = d->nextToken++;
    d->grabs[token] = Grab{code, std::move(grabbed), std::move(handler), false};
    return token;
}

void GlobalKeys::ungrabKey(int token) {
    auto it = d->grabs.find(token);
    if (it == d->grabs.end()) return;
    const Grab grab = it->second;
    d->grabs.erase(it);
    const Window root = DefaultRootWindow(d->display);
    for (unsigned int mask : grab.modifierMasks) {
        const bool stillWanted = std::any_of(d->grabs.begin(), d->grabs.end(), [&](const auto& entry) {
            return entry.second.keyCode == grab.keyCode && entry.second.holds(mask);
        });
        if (stillWanted) continue;
        for (unsigned int variant : d->lockVariants(mask)) XUngrabKey(d->display, grab.keyCode, variant, root);
    }
    XFlush(d->display);
}

bool GlobalKeys::isGrabbed(int token) const { return d->grabs.count(token) > 0; }

bool GlobalKeys::isGrabbedByAnotherClient(const KeyCombination& combination) {
    if (!d->display || !combination.keySym) return false;
    const KeyCode code = XKeysymToKeycode(d->display, ::KeySym(combination.keySym));
    if (!code) return false;
    const unsigned int mask = d->maskFor(combination.modifiers);
    // Ours: a trial would only re-grab it, and releasing the trial would
    // release our own grab with it.
    for (const auto& [token, grab] : d->grabs)
        if (grab.keyCode == code && grab.holds(mask)) return false;
    const Window root = DefaultRootWindow(d->display);
    const std::vector<unsigned int> variants = d->lockVariants(mask);
    XSync(d->display, False);
    gTrialRefused = false;
    auto* previous = XSetErrorHandler(trapTrialError);
    for (unsigned int variant : variants) XGrabKey(d->display, code, variant, root, False, GrabModeAsync, GrabModeAsync);
    XSync(d->display, False);
    const bool refused = gTrialRefused;
    // Releases only what this client took; another client's grabs stay.
    for (unsigned int variant : variants) XUngrabKey(d->display, code, variant, root);
    XSync(d->display, False);
    XSetErrorHandler(previous);
    scheduleQueuedEvents();
    return refused;
}

quint32 GlobalKeys::baseKeySymForKeyCode(quint32 keyCode) const {
    if (!d->display || keyCode < 8 || keyCode > 255) return 0;
    return quint32(XkbKeycodeToKeysym(d->display, KeyCode(keyCode), 0, 0));
}

bool GlobalKeys::isKeySymMapped(quint32 keySym) const {
    return d->display && XKeysymToKeycode(d->display, ::KeySym(keySym)) != 0;
}

void GlobalKeys::scheduleQueuedEvents() {
    if (!d->display || XEventsQueued(d->display, QueuedAlready) == 0) return;
    QMetaObject::invokeMethod(this, &GlobalKeys::processPendingEvents, Qt::QueuedConnection);
}

void GlobalKeys::processPendingEvents() {
    if (!d->display) return;
    while (XPending(d->display) > 0) {
        XEvent event;
        XNextEvent(d->display, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type == GenericEvent && cookie->extension == d->xiOpcode) {
            if (!XGetEventData(d->display, cookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            const int type = cookie->evtype;
            const int keyCode = raw->detail;
            const bool repeat = (raw->flags & XIKeyRepeat) != 0;
            // The time of the user's last key: a window that answers it (the
            // preview after the dictation key's release) is asked for with it.
            if (!repeat) FloatingWindow::noteUserInputTime(raw->time);
            XFreeEventData(d->display, cookie);
            if (type == XI_RawKeyPress || type == XI_RawKeyRelease)
                d->handleRaw(keyCode, type == XI_RawKeyPress, repeat);
            continue;
        }
        switch (event.type) {
        case KeyPress: d->handleKey(event.xkey, true); break;
        case KeyRelease: d->handleKey(event.xkey, false); break;
        case MappingNotify:
            XRefreshKeyboardMapping(&event.xmapping);
            d->readModifierMap();
            d->followServerKeyState();
            break;
        case FocusIn:
        case FocusOut:
            // The root window's focus changes as a grab of any client starts
            // and ends, and as the focus goes to or leaves the desktop itself.
            d->followServerKeyState();
            break;
        default: break;
        }
    }
}

// ---------------------------------------------------------------------------
// Named shortcuts

KeyboardShortcuts& KeyboardShortcuts::shared() {
    static KeyboardShortcuts* instance = new KeyboardShortcuts();  // lives as long as the process
    return *instance;
}

KeyboardShortcuts::KeyboardShortcuts() = default;
KeyboardShortcuts::~KeyboardShortcuts() = default;

namespace {

// Follows changes of the stored combinations in whichever user defaults are
// the standard ones now (tests may replace them).
void watchDefaults(KeyboardShortcuts* registry, const std::function<void(const QString&)>& onChange) {
    static QPointer<UserDefaults> watched;
    UserDefaults* defaults = &UserDefaults::standard();
    if (watched == defaults) return;
    watched = defaults;
    QObject::connect(defaults, &UserDefaults::changed, registry, onChange);
}

}  // namespace

void KeyboardShortcuts::declare(const QString& name, std::optional<KeyCombination> defaultCombination) {
    watchDefaults(this, [this](const QString& key) {
        if (entries_.count(key)) refresh(key);
    });
    Entry& entry = entries_.try_emplace(name).first->second;
    if (defaultCombination && defaultCombination->isValid()) entry.defaultCombination = defaultCombination;
    UserDefaults& defaults = UserDefaults::standard();
    if (defaultCombination && defaultCombination->isValid() && !defaults.hasStoredValue(name))
        defaults.setValue(name, defaultCombination->toVariant());
}

std::optional<KeyCombination> KeyboardShortcuts::shortcut(const QString& name) const {
    const UserDefaults& defaults = UserDefaults::standard();
    if (!defaults.hasStoredValue(name)) return std::nullopt;
    return KeyCombination::fromVariant(defaults.object(name));
}

std::optional<KeyCombination> KeyboardShortcuts::defaultShortcut(const QString& name) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second.defaultCombination;
}

void KeyboardShortcuts::setShortcut(const QString& name, std::optional<KeyCombination> combination) {
    declare(name);
    UserDefaults& defaults = UserDefaults::standard();
    if (combination && combination->isValid()) defaults.setValue(name, combination->toVariant());
    // An empty object records that the user removed the shortcut; a name
    // without a default has nothing that could come back, and is removed.
    else if (defaultShortcut(name)) defaults.setValue(name, QVariantMap());
    else defaults.removeObject(name);
    refresh(name);
}

void KeyboardShortcuts::onKeyDown(const QString& name, Handler handler) {
    declare(name);
    Entry& entry = entries_[name];
    entry.keyDown.push_back(std::move(handler));
    entry.released = false;
    refresh(name);
}

void KeyboardShortcuts::onKeyUp(const QString& name, Handler handler) {
    declare(name);
    Entry& entry = entries_[name];
    entry.keyUp.push_back(std::move(handler));
    entry.released = false;
    refresh(name);
}

void KeyboardShortcuts::removeAllHandlers(const QString& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    it->second.keyDown.clear();
    it->second.keyUp.clear();
    releaseGrab(it->second);
}

void KeyboardShortcuts::disable(const QStringList& names) {
    for (const QString& name : names) {
        auto it = entries_.find(name);
        if (it == entries_.end()) continue;
        it->second.released = true;
        releaseGrab(it->second);
    }
}

void KeyboardShortcuts::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    for (auto& [name, entry] : entries_) refresh(name);
}

bool KeyboardShortcuts::isActive(const QString& name) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    if (desktop_) return it->second.armed && desktop_->isBound();
    return it->second.grabToken != 0;
}

void KeyboardShortcuts::useDesktopShortcuts(std::unique_ptr<DesktopShortcuts> desktop) {
    for (auto& [name, entry] : entries_) releaseGrab(entry);
    desktop_ = std::move(desktop);
    boundOnDesktop_.clear();
    if (!desktop_) {
        for (auto& [name, entry] : entries_) refresh(name);
        return;
    }
    desktop_->setActivationHandler([this](const QString& id, bool isPress) {
        auto it = entries_.find(id);
        if (it != entries_.end() && it->second.armed) fire(id, isPress);
    });
    desktop_->setStateHandler([this] { emit desktopKeysChanged(); });
    for (auto& [name, entry] : entries_) refresh(name);
    emit desktopKeysChanged();
}

bool KeyboardShortcuts::desktopGivesNoKeys() const {
    return desktop_ && !desktop_->isBound() && !desktop_->unavailableReason().isEmpty();
}

void KeyboardShortcuts::describe(const QString& name, const QString& description, const QString& preferredTrigger) {
    declare(name);
    Entry& entry = entries_[name];
    entry.description = description;
    entry.preferredTrigger = preferredTrigger;
    const bool bound = std::any_of(boundOnDesktop_.begin(), boundOnDesktop_.end(),
                                   [&](const DesktopShortcuts::Shortcut& shortcut) { return shortcut.id == name; });
    if (!desktop_ || bound || desktopBindScheduled_) return;
    // The names described in this turn of the event loop go together.
    desktopBindScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        desktopBindScheduled_ = false;
        bindOnDesktop();
    });
}

void KeyboardShortcuts::bindOnDesktop() {
    if (!desktop_) return;
    std::vector<DesktopShortcuts::Shortcut> shortcuts;
    for (const auto& [name, entry] : entries_) {
        if (entry.description.isEmpty()) continue;
        const auto bound =
            std::find_if(boundOnDesktop_.begin(), boundOnDesktop_.end(),
                         [&](const DesktopShortcuts::Shortcut& shortcut) { return shortcut.id == name; });
        if (bound != boundOnDesktop_.end()) {
            shortcuts.push_back(*bound);  // as first proposed: the desktop keeps its own trigger
            continue;
        }
        const std::optional<KeyCombination> combination = shortcut(name);
        shortcuts.push_back(
            {name, entry.description, combination ? combination->portalTrigger() : entry.preferredTrigger});
    }
    boundOnDesktop_ = shortcuts;
    desktop_->bind(shortcuts);
}

void KeyboardShortcuts::releaseGrab(Entry& entry) {
    entry.armed = false;
    if (entry.grabToken) GlobalKeys::shared().ungrabKey(entry.grabToken);
    entry.grabToken = 0;
    entry.grabbed = {};
}

void KeyboardShortcuts::refresh(const QString& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    const std::optional<KeyCombination> combination = shortcut(name);
    if (desktop_) {
        const bool removedByUser = UserDefaults::standard().hasStoredValue(name) && !combination;
        entry.armed = enabled_ && !entry.released && !removedByUser && (!entry.keyDown.empty() || !entry.keyUp.empty());
        return;
    }
    const bool wanted = enabled_ && !entry.released && combination &&
                        (!entry.keyDown.empty() || !entry.keyUp.empty());
    if (entry.grabToken && (!wanted || entry.grabbed != *combination)) releaseGrab(entry);
    if (wanted && !entry.grabToken) {
        entry.grabToken =
            GlobalKeys::shared().grabKey(*combination, [this, name](bool isPress) { fire(name, isPress); });
        if (entry.grabToken) entry.grabbed = *combination;
    }
}

void KeyboardShortcuts::fire(const QString& name, bool isPress) {
    auto it = entries_.find(name);
    if (it == entries_.end() || !enabled_) return;
    // Copied: a handler may add or remove handlers of this name.
    const std::vector<Handler> handlers = isPress ? it->second.keyDown : it->second.keyUp;
    for (const Handler& handler : handlers) handler();
}
