#pragma once

#include "platform/accessibility_bus_switch.h"
#include "platform/privacy_settings.h"
#include "ui/settings/wayland_session_report.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class OnboardingFlowState;
class QLabel;
namespace settings_ui {
class CommandLineBox;
}
class QPushButton;
class QVBoxLayout;

namespace onboarding_ui {
class RoundBadge;
class SymbolLabel;
}  // namespace onboarding_ui

// Where the accessibility page reads what it shows and how it acts.
// system() is the machine's own; tests give their own.
struct AccessibilityStepSources {
    std::function<bool()> trusted;  // Permissions::accessibilityTrusted()
    // AccessibilityBus::requestStatus(): answers later, on the receiver's thread.
    std::function<void(QObject* receiver, std::function<void(AccessibilityBus::Status)>)> busStatus;
    // AccessibilityBus::switchOn(): answers later, on the receiver's thread.
    std::function<void(QObject* receiver, std::function<void(AccessibilityBus::SwitchOutcome)>)> switchBusOn;
    std::function<QString()> busSwitchOnCommand;  // AccessibilityBus::switchOnCommand()
    // Whether the desktop's accessibility settings program is installed, and
    // starting it (false when it could not be started).
    std::function<bool()> canOpenSettings;
    std::function<bool()> openSettings;
    // WaylandSessionReport::request(): none outside a Wayland session (and
    // where a test gives no source).
    std::function<void(QObject* receiver, std::function<void(std::optional<WaylandSessionReport>)>)> waylandSession;

    static AccessibilityStepSources system();
};

// The first run's accessibility page: why Murmela types the paste keys and
// what it never does, whether this session lets it (an X11 session whose X
// server has XTest, read when the page is made and every second while it is
// on screen) and, when not, how to get there, with the desktop's
// accessibility settings a click away. As soon as it sees pasting possible it
// tells the flow that the user may go on (never taking it back) and, when
// the trust arrived while the page was shown, brings the panel back in
// front. Below, the optional accessibility bus for the text around the
// caret: its state, and a button that switches it on only when the user
// clicks it, with the outcome in words and, when it fails, the command to
// run by hand. On a Wayland desktop, which grants no such permission, the
// page lists what the compositor and the desktop portal offer the paste, the
// window in front and the dictation key, and says when a dictation can only
// open in the preview there. Main thread.
class AccessibilityStep : public QWidget {
    Q_OBJECT
public:
    explicit AccessibilityStep(OnboardingFlowState* state, QWidget* parent = nullptr);
    AccessibilityStep(OnboardingFlowState* state, AccessibilityStepSources sources, QWidget* parent = nullptr);
    ~AccessibilityStep() override;

    // Whether pasting was possible at the last check.
    bool hasAccessibility() const { return hasAccessibility_; }
    bool didOpenSettings() const { return didOpenSettings_; }
    // The bus as last read; none before the first answer.
    const std::optional<AccessibilityBus::Status>& busStatus() const { return bus_; }
    // The outcome of the last switch; none before the user asked for one.
    const std::optional<AccessibilityBus::SwitchOutcome>& switchOutcome() const { return switchOutcome_; }
    bool isSwitchingBus() const { return switching_; }
    // What the Wayland session offers, once it answered; none on X11.
    const std::optional<WaylandSessionReport>& waylandSession() const { return wayland_; }
    // The poll (1.0 s), running only while the page is on screen.
    const QTimer& pollTimer() const { return timer_; }

    // One tick of the poll: trust and bus read again.
    void pollAccessibility();
    // The "Open Settings" button's action.
    void openSystemSettings();
    // The bus button's action: the user's consent to switch the bus on.
    void switchBusOn();

signals:
    // After the bus's state or a switch's outcome arrived and is shown.
    void busShown();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The page, top to bottom: the heading, what the permission is for,
    // the trust as it is (and a Wayland desktop's report), the settings
    // button, how to enable it, and the accessibility bus.
    void build();
    void buildHeading(QVBoxLayout* column);
    void buildCapabilities(QVBoxLayout* column);
    void buildTrustStatus(QVBoxLayout* column);
    void buildOpenSettings(QVBoxLayout* column);
    void buildInstructions(QVBoxLayout* column);
    void buildBusBox(QVBoxLayout* column);
    void showTrust();
    void askBus();
    void showBus();
    void showWaylandSession();

    OnboardingFlowState* state_;
    AccessibilityStepSources sources_;
    QTimer timer_;
    bool hasAccessibility_ = false;
    bool didOpenSettings_ = false;
    bool openFailed_ = false;
    std::optional<AccessibilityBus::Status> bus_;
    bool busAsked_ = false;
    bool switching_ = false;
    std::optional<AccessibilityBus::SwitchOutcome> switchOutcome_;
    std::optional<WaylandSessionReport> wayland_;

    onboarding_ui::RoundBadge* badge_ = nullptr;
    onboarding_ui::SymbolLabel* status_ = nullptr;
    QPushButton* openSettings_ = nullptr;
    QLabel* openNote_ = nullptr;
    QWidget* instructions_ = nullptr;
    QLabel* waylandReport_ = nullptr;
    onboarding_ui::SymbolLabel* busStatus_ = nullptr;
    QPushButton* busSwitch_ = nullptr;
    settings_ui::CommandLineBox* busCommandRow_ = nullptr;
};
