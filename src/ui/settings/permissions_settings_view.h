#pragma once

#include "platform/privacy_settings.h"
#include "ui/settings/wayland_session_report.h"

#include <QTimer>
#include <QWidget>

#include <QList>

#include <functional>

class QLabel;
namespace settings_ui {
class CommandLineBox;
}
class QPushButton;

// Where the permissions page reads the state it shows and how it opens the
// desktop's settings. system() is the machine's own; tests give their own.
struct PermissionsPageSources {
    std::function<bool()> microphone;   // Permissions::microphoneAuthorized()
    std::function<bool()> soundServer;  // Permissions::soundServerReachable()
    std::function<bool()> accessibility;  // Permissions::accessibilityTrusted()
    // AccessibilityBus::requestStatus(): answers later, on the receiver's thread.
    std::function<void(QObject* receiver, std::function<void(AccessibilityBus::Status)>)> accessibilityBus;
    std::function<QString()> busSwitchOnCommand;  // AccessibilityBus::switchOnCommand()
    // WaylandSessionReport::request(): none outside a Wayland session.
    std::function<void(QObject* receiver, std::function<void(std::optional<WaylandSessionReport>)>)> waylandSession;
    // Whether a settings program for the pane is installed, and starting it
    // (false when it could not be started).
    std::function<bool(PrivacyPane)> canOpen;
    std::function<bool(PrivacyPane)> open;

    static PermissionsPageSources system();
};

// The Permissions page of the settings window: whether the microphone and
// synthesised keys ("Accessibility") work, whether the accessibility bus is
// switched on, and what the program uses for automation, each missing one
// with the way to it: the desktop's settings page where one is installed,
// else the words that say what to do; for the bus the command that switches
// it on, to copy (the page never switches it on itself). In a Wayland session
// the synthesised keys' row gives way to the desktop's: what the compositor
// and the portal offer the paste, the window in front and the dictation key,
// asked when the page is created and each time it is shown. The state is read
// when the page is created, again when it is shown, and every 2 seconds
// while it is on screen; hiding the page stops the polling. Main thread.
class PermissionsSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit PermissionsSettingsView(QWidget* parent = nullptr);
    explicit PermissionsSettingsView(PermissionsPageSources sources, QWidget* parent = nullptr);
    ~PermissionsSettingsView() override;

    bool hasMicrophone() const { return hasMicrophone_; }
    bool hasAccessibility() const { return hasAccessibility_; }
    const AccessibilityBus::Status& accessibilityBus() const { return bus_; }
    // What the Wayland session offers, once it has answered; none on X11.
    const std::optional<WaylandSessionReport>& waylandSession() const { return wayland_; }
    // The polling timer (2 s), running only while the page is shown.
    const QTimer& pollTimer() const { return timer_; }
    // Reads every state again (as each tick does).
    void refresh();

signals:
    // After every refresh whose answers have all arrived (the bus answers later).
    void refreshed();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class Row;
    void build();
    void showPermissions(bool microphone, bool soundServer, bool accessibility);
    void showBus(const AccessibilityBus::Status& status);
    void askWaylandSession();
    void showWaylandSession(const std::optional<WaylandSessionReport>& report);
    void open(PrivacyPane pane, Row* row);
    bool canOpen(PrivacyPane pane) const;
    QString insteadOfOpening(PrivacyPane pane) const;

    PermissionsPageSources sources_;
    QTimer timer_;
    bool hasMicrophone_ = false;
    bool soundServer_ = false;
    bool hasAccessibility_ = false;
    AccessibilityBus::Status bus_;
    bool busAsked_ = false;  // a bus request is under way
    QList<PrivacyPane> failedToOpen_;  // panes whose program would not start
    Row* microphoneRow_ = nullptr;
    Row* accessibilityRow_ = nullptr;
    Row* busRow_ = nullptr;
    Row* waylandRow_ = nullptr;
    QWidget* waylandDivider_ = nullptr;
    QWidget* accessibilityDivider_ = nullptr;
    std::optional<WaylandSessionReport> wayland_;
    bool waylandAsked_ = false;
    Row* automationRow_ = nullptr;
    settings_ui::CommandLineBox* busCommandRow_ = nullptr;
};
