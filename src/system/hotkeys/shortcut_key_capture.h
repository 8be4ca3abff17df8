#pragma once

#include "platform/global_keys.h"

#include <QMetaObject>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <optional>

// Records one key combination for the shortcut sheet of the settings. While a
// capture runs it reads the key events that reach this application, classifies
// each and hands it to the sheet; it swallows key presses so that typing does
// not operate the sheet's controls; and while this application is active it
// silences every global shortcut: the named shortcuts through the registry's
// on/off switch, the dictation key through isCapturing(). The sheet decides
// what is valid and what to store.
//
// Given a window (the sheet's), the capture also takes the whole keyboard
// for it while it runs and this application is active: a combination the
// desktop or another application has grabbed then reaches the sheet too, so
// that the sheet can say it is taken instead of seeing nothing.
//
// A capture belongs to an owner (the sheet): when the owner goes away, the
// capture is destroyed with it and stops, so global shortcuts are never left
// switched off by a sheet that closed without stopping.
class ShortcutKeyCapture : public QObject {
    Q_OBJECT
public:
    // What the sheet receives.
    struct Event {
        enum Kind {
            modifiers,  // a modifier key went down or up; `modifierFlags` are those held now
            shortcut,   // a key with its modifiers: `combination`
            mediaKey,   // a media or special-function key (play/pause, volume ...)
            confirm,    // Return or keypad Enter without modifiers
            cancel,     // Escape without modifiers
        };
        Kind kind = modifiers;
        ModifierFlags modifierFlags = 0;  // within ModifierFlag::combinationMask
        KeyCombination combination;

        bool operator==(const Event& other) const = default;

        // The classification of one key event; none for auto-repeats, key
        // releases of ordinary keys and keys without a symbol.
        static std::optional<Event> fromKeyEvent(const QKeyEvent& event) {
            return fromKeyEvent(event, event.isAutoRepeat());
        }
        static std::optional<Event> fromKeyEvent(const QKeyEvent& event, bool isRepeat);
    };
    using Handler = std::function<void(const Event&)>;

    explicit ShortcutKeyCapture(QObject* owner);
    ~ShortcutKeyCapture() override;

    // Begins a capture; a second start does nothing and keeps the first handler.
    void start(Handler handler);
    // Ends the capture; harmless when none runs.
    void stop();
    bool isRunning() const { return running_; }
    // The window the keyboard is taken for while capturing (none: the
    // keyboard is left as it is). Set it before start() or while running.
    void setGrabWindow(QWindow* window);
    // Whether the keyboard is taken for the grab window now.
    bool holdsKeyboard() const { return keyboardGrabbed_; }

    // True only while a capture runs and this application is active.
    static bool isCapturing();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static void setSilenced(bool silenced);
    // Takes or gives back the keyboard as the capture's state asks.
    void updateKeyboardGrab();

    bool running_ = false;
    Handler handler_;
    QMetaObject::Connection appObserver_;
    QMetaObject::Connection focusObserver_;
    QPointer<QWindow> grabWindow_;
    bool keyboardGrabbed_ = false;
    // The last key event handled: Qt hands one event to the window and then
    // to the focused widget, and the capture must see it once.
    const void* lastEvent_ = nullptr;
    quint64 lastTimestamp_ = 0;
    int lastType_ = 0;
    // The last release of an ordinary key: the X server repeats a held key as
    // a release and a press with the same time, and Qt does not always mark
    // the press as a repeat when the two arrive apart.
    quint32 lastReleaseScanCode_ = 0;
    quint64 lastReleaseTimestamp_ = 0;
};
