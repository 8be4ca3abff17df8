// Renders the first-run flow's welcome and all-set pages (the latter in
// French too, "onboarding-all-set-fr") and its
// apply-defaults dialog offscreen into PNG files, for review (docs/screens/):
//
//   render_onboarding_screens <folder> [--scale 2] [--font-scale 1.5]
//
// The flow is drawn at the size its panel takes on a screen large enough
// for it (at least 500 x 620, more where the font needs it). It runs under
// a temporary home with settings of its own; the dialog is shown with a
// dictation key already stored (so it offers to keep it) and the
// microphone missing (so the summary starts with the warning).

#include "ui/screen_run.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/onboarding_pages.h"
#include "ui/onboarding/onboarding_v2_view.h"
#include "ui/onboarding/onboarding_panel.h"

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>

#include <algorithm>

namespace {

// The flow at the size the panel gives it.
void fitLikeThePanel(OnboardingV2View& flow) {
    screenSettle();
    const int width = std::max(OnboardingPanel::kWidth, flow.minimumContentWidth());
    flow.resize(width, std::max(OnboardingPanel::kHeight, flow.heightForContent(width)));
    screenSettle(450);  // past the page transition
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_onboarding_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    bool ok = true;

    AppViewModel::Environment env = quietEnvironment(true);
    env.microphoneAuthorized = [] { return false; };
    env.accessibilityTrusted = [] { return true; };
    env.platformSpeechAvailable = [] { return true; };
    AppViewModel model(nullptr, env);

    OnboardingV2View flow(&model, [] {}, programOnboardingPages());
    flow.setWindowTitle(QStringLiteral("Murmela"));
    flow.show();
    fitLikeThePanel(flow);
    ok &= saveScreen(flow, run->file("onboarding-welcome"));

    // The dialog over the welcome page, with the right Alt key stored.
    UserDefaults::standard().setString(QStringLiteral("recordingHotkey"), QStringLiteral("rightOption"));
    flow.showApplyDefaultsConfirm();
    if (QMessageBox* dialog = flow.applyDefaultsDialog()) {
        screenSettle();
        dialog->adjustSize();
        ok &= saveScreen(*dialog, run->file("onboarding-defaults-dialog"));
        dialog->reject();
        screenSettle();
    } else {
        ok = false;
    }

    // The last page, reached the way a user does.
    flow.state()->setDemoUnavailable(true);
    flow.state()->setCanContinueAccessibility(true);
    flow.state()->setCanContinueVerify(true);
    while (flow.currentStep() != OnboardingV2View::Step::allSet) flow.goNext();
    fitLikeThePanel(flow);
    ok &= saveScreen(flow, run->file("onboarding-all-set"));

    // The same page in French, its header's "Étape" whole.
    L10n::setLanguage(QStringLiteral("fr"));
    OnboardingV2View french(&model, [] {}, programOnboardingPages());
    french.setWindowTitle(QStringLiteral("Murmela"));
    french.show();
    french.state()->setDemoUnavailable(true);
    french.state()->setCanContinueAccessibility(true);
    french.state()->setCanContinueVerify(true);
    while (french.currentStep() != OnboardingV2View::Step::allSet) french.goNext();
    fitLikeThePanel(french);
    ok &= saveScreen(french, run->file("onboarding-all-set-fr"));
    L10n::setLanguage(QString());
    return ok ? 0 : 1;
}
