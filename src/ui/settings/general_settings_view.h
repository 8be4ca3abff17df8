#pragma once

#include "ui/kit/widgets.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class AdvancedShortcutsSection;
class AppViewModel;
class AudioInputDeviceStore;
class QAbstractButton;
class QComboBox;
class QLabel;
class QPushButton;
class SettingMenu;
class ShortcutButton;

// The microphone section of the General page: a picker of "System default",
// the store's devices in its order and, while the stored
// "preferredInputDeviceUID" names a device that is not connected, that
// device as "Not connected" at the end, so that the stored choice still
// shows; without devices a line saying none was found replaces the picker.
// Picking an option stores its UID ("" for the system default) and takes
// away the notice of an earlier fallback, which shows in orange below while
// the store has one. Main thread.
class InputDeviceSettingsSection : public settings_ui::FormSection {
    Q_OBJECT
public:
    // `store` none: no devices.
    explicit InputDeviceSettingsSection(AudioInputDeviceStore* store, QWidget* parent = nullptr);
    ~InputDeviceSettingsSection() override;

    // The stored choice, "" when none.
    static QString preferredInputDeviceUID();

    QComboBox* picker() const { return picker_; }
    QLabel* noneLabel() const { return none_; }
    QLabel* fallbackNoticeLabel() const { return notice_; }

private:
    void refresh();

    QPointer<AudioInputDeviceStore> store_;
    QComboBox* picker_ = nullptr;
    QLabel* none_ = nullptr;
    QLabel* notice_ = nullptr;
};

// The settings window's General page, in a scroll area: the shortcuts (the
// dictation key, a modifier key or, in custom mode, the "toggleRecording"
// combination; the history, quick-settings and paste-again combinations),
// the advanced shortcuts, the behaviour switches (sounds, pausing music,
// pasting directly, the recording mode), the microphone and the system
// section (starting at login, running the setup assistant again). Every
// control writes its setting at once and follows it when it changes
// elsewhere; the hotkeys and the recorder read the settings themselves, so
// nothing waits for a restart. Showing the page asks the system again whether
// the program starts at login. Without a controller the page still shows,
// its start-at-login switch and assistant button disabled. Main thread.
class GeneralSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit GeneralSettingsView(AppViewModel* viewModel, QWidget* parent = nullptr);
    ~GeneralSettingsView() override;

    settings_ui::FormSection* shortcutsSection() const { return shortcuts_; }
    AdvancedShortcutsSection* advancedShortcutsSection() const { return advanced_; }
    InputDeviceSettingsSection* inputDeviceSection() const { return inputDevice_; }
    QLabel* recordingModeCaption() const { return modeCaption_; }
    QLabel* fnCaption() const { return fnCaption_; }
    QLabel* launchAtLoginFailure() const { return launchFailure_; }

    // What the assistant button does: brings the open setup assistant to
    // the front, or opens it; its completion completes onboarding again.
    void relaunchAssistant();
    // The setup assistant's window belongs to the first run's folder, which
    // builds on these pages: the application names at start how to reopen
    // it (OnboardingPanel::relaunch). Without one the button does nothing.
    using AssistantOpener = std::function<void(AppViewModel*)>;
    static void setAssistantOpener(AssistantOpener opener);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshShortcuts();
    void refreshRecordingMode();
    void refreshLaunchAtLogin();
    void writeLaunchAtLogin(bool enabled);

    QPointer<AppViewModel> viewModel_;
    settings_ui::FormSection* shortcuts_ = nullptr;
    settings_ui::SwitchButton* customSwitch_ = nullptr;
    SettingMenu* keyMenu_ = nullptr;
    ShortcutButton* toggleRecording_ = nullptr;
    QLabel* fnCaption_ = nullptr;
    // The rows that name keys (hidden where the desktop gives none).
    QList<QWidget*> keyRows_;
    AdvancedShortcutsSection* advanced_ = nullptr;
    QAbstractButton* holdButton_ = nullptr;
    QAbstractButton* toggleButton_ = nullptr;
    QLabel* modeCaption_ = nullptr;
    InputDeviceSettingsSection* inputDevice_ = nullptr;
    settings_ui::SwitchButton* launchSwitch_ = nullptr;
    QLabel* launchFailure_ = nullptr;
    QPushButton* relaunch_ = nullptr;
};
