#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

class QObject;

// What dictation still lacks of its permissions, the state of the desktop's
// accessibility bus, and the desktop settings where the user grants them.
// The permissions themselves are answered by platform/permissions.h.
// Main thread.

// The names of the permissions that are not granted: "Microphone" when the
// microphone is missing, then "Accessibilité" when synthesised keys are.
// The names are fixed, not translated (they end up in log lines).
QStringList missingPermissions(bool microphone, bool accessibility);
// The same for the state of this moment (Permissions::microphoneAuthorized()
// and Permissions::accessibilityTrusted()).
QStringList missingPermissions();

// The desktop settings that belong to a permission: the sound settings for
// the microphone, the accessibility settings for synthesised keys and for
// what the program reads over the accessibility bus (which on this desktop
// stands for the per-application automation consent other systems have).
enum class PrivacyPane { microphone, accessibility, automation };

// A settings program installed on this machine and the fixed arguments that
// open one of its pages.
struct DesktopSettingsCommand {
    QString program;  // its full path, found on PATH
    QStringList arguments;
};

// The settings program that opens `pane`: GNOME's Settings
// ("gnome-control-center sound" / "universal-access") or KDE's System
// Settings ("systemsettings kcm_pulseaudio" / "kcm_access", else kcmshell6 or
// kcmshell5 with the same module), the running desktop's own first
// (XDG_CURRENT_DESKTOP naming KDE puts KDE's first). None when neither is
// installed.
std::optional<DesktopSettingsCommand> privacySettingsCommand(PrivacyPane pane);

// Starts the program of privacySettingsCommand(pane), detached, without a
// shell. False when there is none or it could not be started: then the
// caller says in words where to go instead.
bool openPrivacySettings(PrivacyPane pane);
bool openMicrophonePrivacySettings();
bool openAccessibilityPrivacySettings();
bool openAutomationPrivacySettings();

// The accessibility bus (AT-SPI), through which the program reads the text
// around the caret and a browser's address. Applications expose themselves
// on it only while it is switched on ("IsEnabled" or "ScreenReaderEnabled"
// of org.a11y.Status on the session bus's org.a11y.Bus).
namespace AccessibilityBus {

struct Status {
    bool reachable = false;  // org.a11y.Bus answered
    bool enabled = false;
    bool screenReaderEnabled = false;
    bool isOn() const { return reachable && (enabled || screenReaderEnabled); }
    bool operator==(const Status&) const = default;
};

// Asks the session bus without waiting: `done` is called once, on the
// thread of `receiver`, with the answer, or with an unreachable status when
// no answer came within `timeout`; never after `receiver` is destroyed.
void requestStatus(QObject* receiver, std::function<void(Status)> done,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// The command the user runs to switch the bus on for the running desktop,
// as one line to copy: on GNOME (and Unity) with gsettings installed
// "gsettings set org.gnome.desktop.interface toolkit-accessibility true",
// else systemd's busctl setting "IsEnabled", else the same through
// dbus-send. The program never runs it itself.
QString switchOnCommand();

}  // namespace AccessibilityBus
