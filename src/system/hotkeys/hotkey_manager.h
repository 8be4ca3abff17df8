#pragma once

#include "system/hotkeys/dictation_commands.h"
#include "system/hotkeys/dictation_overrides.h"
#include "system/hotkeys/recording_hotkey.h"
#include "platform/single_instance.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Turns global keyboard input into dictation commands.
//
// The dictation key is one modifier key ("recordingHotkey", right Super by
// default), held to talk or pressed once to start and once to stop
// ("recordingModeHold"); or, with "useCustomShortcut", the named shortcut
// "toggleRecording" in its place. Three optional advanced shortcuts dictate
// with one post-processing step forced ("advancedShortcutsEnabled"). Named
// shortcuts open the history ("toggleHistory"), toggle the quick settings
// ("toggleQuickSettings") and paste the last text again
// ("repasteLastTranscription"). Escape cancels a recording, or the processing
// after it, also with the dictation key still held; it is taken from other
// applications only while there is something to cancel, and only while no
// window of this program has the keyboard (there Escape closes the window,
// and the dictation goes on; so it does for an open popup of the program).
//
// The manager reads its settings from the user defaults and rebuilds the
// dictation key or the advanced shortcuts when a setting they depend on
// changes. Every command reaches the controller in a task of its own, posted
// to the main thread; nothing happens once the controller is gone.
class QWindow;

class HotkeyManager : public QObject {
    Q_OBJECT
public:
    // Opens or closes the quick-settings panel for the controller.
    using QuickSettingsToggle = std::function<void()>;

    explicit HotkeyManager(DictationCommands* viewModel, QuickSettingsToggle toggleQuickSettings = {},
                           QObject* parent = nullptr);
    ~HotkeyManager() override;

    // "recordingHotkey", right Command when absent or naming no key.
    static RecordingHotkey currentHotkey();
    // "recordingModeHold", true when absent or not a Boolean.
    static bool isHoldMode();
    // "<useCustomShortcut>|<hotkey>|<hold mode>", e.g. "false|rightCommand|true".
    static QString currentHotkeyConfig();
    // "<advancedShortcutsEnabled>|<hold mode>".
    static QString currentAdvancedConfig();
    // Declares the seven named shortcuts with their default combinations
    // ("toggleRecording" Ctrl+Alt+S; history, quick settings and re-paste
    // Super+Alt+H, Q, V: Alt+letter alone stays the applications' menu
    // mnemonic). In shortcuts the `command` flag is Super and `option` Alt.
    static void declareShortcuts();

    // Follows a change of the user defaults (any key).
    void settingsDidChange();
    // The hold/toggle state machine of the dictation key.
    void handleModifierChange(bool isDown);
    // Escape was pressed.
    void handleEscapeKey();

    // The command line's dictation commands (murmela --start-recording ...,
    // handed over by a later launch). Start and stop are the dictation key
    // going down and up, with the hold/toggle mode of the key: in hold mode
    // start starts and stop stops; in toggle mode start starts or stops and
    // stop does nothing. Toggle starts or stops whatever the mode; cancel
    // cancels as Escape does (the recording, or the processing after it),
    // wherever the keyboard is. The controller's state decides as for the
    // keys. "reopen" is not a dictation command and does nothing here.
    void handleInstanceCommand(InstanceCommand command);

    bool isModifierHeld() const { return isModifierHeld_; }
    std::optional<AdvancedShortcut> heldAdvancedShortcut() const { return heldAdvancedShortcut_; }
    // Whether Escape is taken from other applications now.
    bool isEscapeArmed() const { return escapeMonitor_ != 0; }
    // Whether a window of this program other than a popup has the keyboard
    // focus (Escape is left to it).
    static bool programHasKeyboard();
    const QString& lastHotkeyConfig() const { return lastHotkeyConfig_; }
    const QString& lastAdvancedConfig() const { return lastAdvancedConfig_; }

signals:
    // Where the desktop holds the keys but gives none (no portal, refused),
    // once: a title and the message with the way out (the command line bound
    // in the desktop's keyboard settings), also printed.
    void desktopShortcutsUnavailable(const QString& title, const QString& message);

private:
    void setupHotkeys();
    void setupModifierMonitors();
    void setupFnKeyTap();
    void removeFnKeyTap();
    void setupCustomShortcut();
    void setupAdvancedShortcuts();
    void reconfigureRecordingHotkey();
    void updateEscapeMonitor();
    // Follows the window of this program that has the keyboard focus now.
    void followFocusWindow(QWindow* window);
    // The modifier sets Escape is grabbed with while there is something to
    // cancel: none, and those that can be held with the dictation key.
    static std::vector<ModifierFlags> escapeModifierSets();
    void removeModifierMonitor();

    // The controller while it exists.
    DictationCommands* controller() const { return viewModelObject_ ? viewModel_ : nullptr; }
    // Runs `command` in a task of its own on the main thread, with the
    // controller of now, unless that controller is gone by then.
    void post(std::function<void(DictationCommands&)> command);

    DictationCommands* viewModel_;
    QPointer<QObject> viewModelObject_;
    QuickSettingsToggle toggleQuickSettings_;
    int escapeMonitor_ = 0;    // the Escape grab, while armed
    std::vector<QMetaObject::Connection> focusWindowWatch_;  // the focused window's hiding and end
    int modifierMonitor_ = 0;  // raw modifier events (they also cover this program's own windows)
    bool isModifierHeld_ = false;
    bool isReconfiguring_ = false;
    QString lastHotkeyConfig_;
    QString lastAdvancedConfig_;
    std::optional<AdvancedShortcut> heldAdvancedShortcut_;
};
