// Renders the first run's accessibility, verification and hotkey pages
// offscreen into PNG files, for review (docs/screens/):
//
//   render_onboarding_step_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "onboarding-accessibility-missing": pasting not possible in this session,
// the bus off with its switch; "onboarding-accessibility-granted": pasting
// possible and the bus switched on by the page's own button;
// "onboarding-accessibility-bus-failed": the switch refused, with the command.
// "onboarding-verify-waiting", "-success", "-failure" (pasting refused) and
// "-stuck" (nothing arrived): the verification page after a press and a
// release of its microphone button, over a scripted recording, engine and
// paste. "onboarding-hotkey": the hotkey page as a new user finds it
// ("onboarding-hotkey-fr": in French),
// "onboarding-hotkey-custom": with the custom shortcut switched on.
// On a Wayland desktop without the shortcut portal: "onboarding-hotkey-no-desktop-keys",
// "onboarding-all-set-no-desktop-keys"; "onboarding-accessibility-wayland": the
// accessibility page's first line in a Wayland session.
// The states are made up; nothing of the machine's is read, and it runs
// under a temporary home.

#include "core/l10n.h"
#include "ui/onboarding/accessibility_step.h"
#include "controller/onboarding_demo.h"
#include "ui/onboarding/all_set_step.h"
#include "ui/onboarding/hotkey_step.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/verify_step.h"
#include "ui/onboarding/verify_fixture.h"
#include "ui/screen_run.h"
#include "platform/global_keys.h"
#include "support/scripted_desktop_keys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLayout>

#include <algorithm>
#include <cstdio>

namespace {

// The panel's page width; as tall as the page's column.
constexpr int kPageWidth = 500;

bool save(QWidget& page, const QString& contentName, const QString& path) {
    auto* area = page.findChild<QScrollArea*>();
    if (!area || !area->widget() || area->widget()->objectName() != contentName) return false;
    fitScrollingPage(page, *area, kPageWidth);
    return saveScreen(page, path);
}

struct Machine {
    bool trusted = false;
    AccessibilityBus::Status bus{true, false, false};
    AccessibilityBus::SwitchOutcome outcome;

    AccessibilityStepSources sources() {
        AccessibilityStepSources s;
        s.trusted = [this] { return trusted; };
        s.busStatus = [this](QObject* receiver, std::function<void(AccessibilityBus::Status)> done) {
            const AccessibilityBus::Status now = bus;
            QMetaObject::invokeMethod(receiver, [done, now] { done(now); }, Qt::QueuedConnection);
        };
        s.switchBusOn = [this](QObject* receiver, std::function<void(AccessibilityBus::SwitchOutcome)> done) {
            const AccessibilityBus::SwitchOutcome now = outcome;
            if (now.ok()) bus.enabled = true;
            QMetaObject::invokeMethod(receiver, [done, now] { done(now); }, Qt::QueuedConnection);
        };
        s.busSwitchOnCommand = [] {
            return QStringLiteral("busctl --user set-property org.a11y.Bus /org/a11y/bus org.a11y.Status IsEnabled b true");
        };
        s.canOpenSettings = [] { return true; };
        s.openSettings = [] { return true; };
        return s;
    }
};

bool accessibility(const ScreenRun& run, bool trusted, std::optional<AccessibilityBus::SwitchOutcome> switched,
                   const char* name) {
    Machine machine;
    machine.trusted = trusted;
    if (switched) machine.outcome = *switched;
    OnboardingFlowState state;
    AccessibilityStep page(&state, machine.sources());
    page.resize(kPageWidth, 600);
    page.show();
    screenWaitUntil([&] { return page.busStatus().has_value(); });
    if (switched) {
        page.findChild<QAbstractButton*>(QStringLiteral("accessibilityBusSwitchOn"))->click();
        screenWaitUntil([&] { return page.switchOutcome().has_value(); });
    }
    return save(page, QStringLiteral("AccessibilityStepContent"), run.file(name));
}

bool verify(const ScreenRun& run, std::optional<verifytest::Paste> paste, const char* name) {
    verifytest::VerifyController controller;
    controller.script->texts = {QStringLiteral("Hello from Murmela")};
    OnboardingFlowState state;
    VerifyStep page(controller.vm.get(), &state);
    page.resize(kPageWidth, 600);
    page.show();
    screenSettle(100);
    if (paste) {
        controller.paste->mode = *paste;
        page.pressChanged();
        screenWaitUntil([&] { return controller.vm->demo().recording(); });
        page.pressEnded();
        screenWaitUntil([&] {
            return page.verdict() != VerifyStep::Verdict::idle && page.verdict() != VerifyStep::Verdict::testing;
        });
    }
    return save(page, QStringLiteral("VerifyStepContent"), run.file(name));
}

bool hotkey(const ScreenRun& run, bool custom, const char* name) {
    UserDefaults::standard().setBool(QStringLiteral("useCustomShortcut"), custom);
    HotkeyStep page(nullptr);
    const bool ok = save(page, QStringLiteral("HotkeyStepContent"), run.file(name));
    UserDefaults::standard().removeObject(QStringLiteral("useCustomShortcut"));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_onboarding_step_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    bool ok = true;
    AccessibilityBus::SwitchOutcome on;
    on.kind = AccessibilityBus::SwitchOutcome::Kind::switchedOn;
    AccessibilityBus::SwitchOutcome refused;
    refused.kind = AccessibilityBus::SwitchOutcome::Kind::refused;
    refused.detail = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied: Rejected send message");
    ok &= accessibility(*run, false, std::nullopt, "onboarding-accessibility-missing");
    ok &= accessibility(*run, true, on, "onboarding-accessibility-granted");
    ok &= accessibility(*run, true, refused, "onboarding-accessibility-bus-failed");
    ok &= verify(*run, std::nullopt, "onboarding-verify-waiting");
    ok &= verify(*run, verifytest::Paste::intoFocus, "onboarding-verify-success");
    ok &= verify(*run, verifytest::Paste::refused, "onboarding-verify-failure");
    ok &= verify(*run, verifytest::Paste::nothingArrives, "onboarding-verify-stuck");
    ok &= hotkey(*run, false, "onboarding-hotkey");
    ok &= hotkey(*run, true, "onboarding-hotkey-custom");
    L10n::setLanguage(QStringLiteral("fr"));
    ok &= hotkey(*run, false, "onboarding-hotkey-fr");
    L10n::setLanguage(QString());
    // A Wayland desktop without the shortcut portal (sway): the way to dictate there.
    qputenv("WAYLAND_DISPLAY", "wayland-screens");
    KeyboardShortcuts::shared().useDesktopShortcuts(std::make_unique<ScriptedDesktopKeys>(false));
    ok &= hotkey(*run, false, "onboarding-hotkey-no-desktop-keys");
    {
        AllSetStep page(nullptr);
        page.resize(kPageWidth, std::max(520, page.heightForWidth(kPageWidth)));
        ok &= saveScreen(page, run->file("onboarding-all-set-no-desktop-keys"));
    }
    ok &= accessibility(*run, true, on, "onboarding-accessibility-wayland");
    KeyboardShortcuts::shared().useDesktopShortcuts(nullptr);
    qunsetenv("WAYLAND_DISPLAY");
    return ok ? 0 : 1;
}
