/*
 * Filters the key events of the whole application while a capture runs and turns each into at most
 * one Event for the handler. start() installs the filter and two observers, eventFilter() drops
 * second deliveries and detects repeats, Event::fromKeyEvent() classifies what is left, and stop()
 * undoes it all. The observers keep the silencing of global shortcuts and the keyboard grab in
 * step with the application's state. The silencing is process-wide state, while the grab belongs
 * to one capture.
 */
#include "system/hotkeys/shortcut_key_capture.h"

#include <QGuiApplication>
#include <QKeyEvent>

namespace {

bool gCapturing = false;

ModifierFlags flagsOf(Qt::KeyboardModifiers modifiers) {
    ModifierFlags flags = 0;
    if (modifiers & Qt::ShiftModifier) flags |= ModifierFlag::shift;
    if (modifiers & Qt::ControlModifier) flags |= ModifierFlag::control;
    if (modifiers & Qt::AltModifier) flags |= ModifierFlag::option;
    if (modifiers & Qt::MetaModifier) flags |= ModifierFlag::command;
    return flags;
}

// The modifier class of a modifier key by Qt's key code (for events that
// carry no native keysym).
ModifierFlags flagOfQtKey(int key) {
    switch (key) {
    case Qt::Key_Shift: return ModifierFlag::shift;
    case Qt::Key_Control: return ModifierFlag::control;
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return ModifierFlag::option;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R: return ModifierFlag::command;
    default: return 0;
    }
}

// Caps Lock and Num Lock count as modifier keys here, so that pressing one is never recorded as
// the key of a shortcut.
bool isModifierKey(int key, quint32 keySym) {
    return flagOfQtKey(key) || modifierFlagForKeySym(keySym) || key == Qt::Key_CapsLock || key == Qt::Key_NumLock ||
           keySym == KeySyms::capsLock;
}

// The unshifted keysym of the pressed key: Shift-K is stored as Shift and k.
quint32 baseKeySym(const QKeyEvent& event) {
    // The lookup by scan code comes first. When it yields 0, the event's own keysym is used and
    // only A to Z are lowered: 'K' (0x4b) plus 0x20 gives 'k' (0x6b), while other shifted symbols
    // stay as they are.
    if (quint32 sym = GlobalKeys::shared().baseKeySymForKeyCode(event.nativeScanCode())) return sym;
    const quint32 sym = event.nativeVirtualKey();
    if (sym >= 'A' && sym <= 'Z') return sym + ('a' - 'A');
    return sym;
}

}  // namespace

std::optional<ShortcutKeyCapture::Event> ShortcutKeyCapture::Event::fromKeyEvent(const QKeyEvent& event,
                                                                                 bool isRepeat) {
    const quint32 sym = baseKeySym(event);
    const int key = event.key();
    // Modifier keys are handled before the release test below, because their releases must be
    // reported too.
    if (isModifierKey(key, sym)) {
        if (isRepeat) return std::nullopt;
        // The flags once this change has happened.
        ModifierFlags flags = flagsOf(event.modifiers());
        // The key's own flag is added on press and removed on release, so the result is right
        // whether or not modifiers() already counts this key. Pressing Shift with Control held
        // gives control and shift; releasing it leaves control.
        const ModifierFlags own = flagOfQtKey(key) | modifierFlagForKeySym(sym);
        if (event.type() == QEvent::KeyPress) flags |= own;
        else flags &= ~own;
        Event result;
        result.kind = modifiers;
        result.modifierFlags = flags & ModifierFlag::combinationMask;
        return result;
    }
    if (event.type() != QEvent::KeyPress || isRepeat) return std::nullopt;
    // Tested before the modifiers are looked at, so a volume key is a media key even with Control
    // held.
    if (isMediaKeySym(sym)) return Event{mediaKey, 0, {}};
    const ModifierFlags flags = flagsOf(event.modifiers()) & ModifierFlag::combinationMask;
    // Only the bare keys confirm or cancel; Ctrl+Return or Shift+Escape goes on and is recorded as
    // a shortcut.
    if (flags == 0) {
        if (key == Qt::Key_Return || key == Qt::Key_Enter || sym == KeySyms::returnKey || sym == KeySyms::keypadEnter)
            return Event{confirm, 0, {}};
        if (key == Qt::Key_Escape || sym == KeySyms::escape) return Event{cancel, 0, {}};
    }
    // A combination is stored by its keysym, so a key without one cannot be recorded. Return and
    // Escape were already recognised above by Qt's key code.
    if (sym == 0) return std::nullopt;
    return Event{shortcut, 0, KeyCombination{sym, flags}};
}

ShortcutKeyCapture::ShortcutKeyCapture(QObject* owner) : QObject(owner) {}

ShortcutKeyCapture::~ShortcutKeyCapture() {
    // stop() switches the global shortcuts back on even when this capture is idle. The test keeps
    // the end of an idle capture from lifting the silence of a running one.
    if (running_) stop();
}

bool ShortcutKeyCapture::isCapturing() { return gCapturing; }

void ShortcutKeyCapture::setSilenced(bool silenced) {
    gCapturing = silenced;
    KeyboardShortcuts::shared().setEnabled(!silenced);
}

void ShortcutKeyCapture::start(Handler handler) {
    if (running_) return;
    // Set before updateKeyboardGrab() runs below, which takes the keyboard only while running_ is
    // true.
    running_ = true;
    handler_ = std::move(handler);
    qApp->installEventFilter(this);
    // Switching to another application gives the global shortcuts back there;
    // coming back silences them again.
    appObserver_ = connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        setSilenced(state == Qt::ApplicationActive);
        updateKeyboardGrab();
    });
    // The grab needs the window on screen: it is tried again as windows
    // gain and lose the focus.
    focusObserver_ = connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] { updateKeyboardGrab(); });
    // The observers report changes only, so the present state is applied once by hand.
    setSilenced(QGuiApplication::applicationState() == Qt::ApplicationActive);
    updateKeyboardGrab();
}

void ShortcutKeyCapture::setGrabWindow(QWindow* window) {
    if (grabWindow_ == window) return;
    // The old window must give the keyboard back before the pointer moves on. Clearing the flag
    // then lets updateKeyboardGrab() take it afresh for the new window.
    if (keyboardGrabbed_ && grabWindow_) grabWindow_->setKeyboardGrabEnabled(false);
    keyboardGrabbed_ = false;
    grabWindow_ = window;
    updateKeyboardGrab();
}

void ShortcutKeyCapture::updateKeyboardGrab() {
    const bool wanted = running_ && grabWindow_ && grabWindow_->isExposed() &&
                        QGuiApplication::applicationState() == Qt::ApplicationActive;
    if (wanted && !keyboardGrabbed_) {
        // A refused grab leaves the flag false, so the next change of focus or application state
        // tries again.
        keyboardGrabbed_ = grabWindow_->setKeyboardGrabEnabled(true);
    } else if (!wanted && keyboardGrabbed_) {
        if (grabWindow_) grabWindow_->setKeyboardGrabEnabled(false);
        keyboardGrabbed_ = false;
    }
}

void ShortcutKeyCapture::stop() {
    if (running_) {
        qApp->removeEventFilter(this);
        disconnect(appObserver_);
        disconnect(focusObserver_);
        // Cleared before updateKeyboardGrab(), which then finds the grab no longer wanted and
        // releases it.
        running_ = false;
        handler_ = nullptr;
    }
    updateKeyboardGrab();
    setSilenced(false);
}

bool ShortcutKeyCapture::eventFilter(QObject* watched, QEvent* event) {
    if (!running_) return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Claimed, so that no menu or button shortcut of the sheet fires and
        // the press itself is delivered (and swallowed below).
        event->accept();
        return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: break;
    default: return QObject::eventFilter(watched, event);
    }
    auto* keyEvent = static_cast<QKeyEvent*>(event);
    // The address alone does not identify an event, since a later one may occupy the same memory;
    // the time and type must match too.
    const bool seen = lastEvent_ == event && lastTimestamp_ == keyEvent->timestamp() && lastType_ == event->type();
    lastEvent_ = event;
    lastTimestamp_ = keyEvent->timestamp();
    lastType_ = event->type();
    bool isRepeat = keyEvent->isAutoRepeat();
    if (!seen && event->type() == QEvent::KeyRelease) {
        lastReleaseScanCode_ = keyEvent->nativeScanCode();
        lastReleaseTimestamp_ = keyEvent->timestamp();
    } else if (!seen && event->type() == QEvent::KeyPress) {
        // A release and a press of scan code 45, both at time 5000, are one step of a held key, so
        // the press counts as a repeat. Scan code 0 is left out because it identifies no key.
        isRepeat = isRepeat || (keyEvent->nativeScanCode() != 0 && keyEvent->nativeScanCode() == lastReleaseScanCode_ &&
                                keyEvent->timestamp() == lastReleaseTimestamp_);
    }
    std::optional<Event> classified;
    // A second delivery is not classified again, but it still reaches the tests below and is
    // swallowed or passed on like the first.
    if (!seen) classified = Event::fromKeyEvent(*keyEvent, isRepeat);
    if (classified && handler_) {
        // stop() clears handler_, which would destroy the function while it is still executing;
        // the copy keeps it alive until the call returns.
        const Handler handler = handler_;  // the handler may stop the capture
        handler(*classified);
    }
    if (event->type() != QEvent::KeyPress) return false;
    const quint32 sym = baseKeySym(*keyEvent);
    // Modifier changes and media keys go on; every other press is swallowed,
    // repeats and keys without a meaning included.
    if (isModifierKey(keyEvent->key(), sym) || isMediaKeySym(sym)) return false;
    // This holds even when the handler has just stopped the capture, so the Return that confirmed
    // does not also press a button.
    return true;
}
