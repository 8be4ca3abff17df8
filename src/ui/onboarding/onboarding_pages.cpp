#include "ui/onboarding/onboarding_pages.h"

#include "ui/onboarding/all_set_step.h"
#include "ui/onboarding/welcome_step.h"

OnboardingPageFactory programOnboardingPages() {
    return [](OnboardingV2View::Step step, AppViewModel* viewModel, OnboardingFlowState* state) -> QWidget* {
        (void)viewModel;
        switch (step) {
        case OnboardingV2View::Step::welcome: return new WelcomeStep;
        case OnboardingV2View::Step::allSet: return new AllSetStep(state);
        // ---- The middle pages ------------------------------------------------------
        // Their pages come here:
        //   tryIt:         new TryItStep(viewModel, state)
        //   accessibility: new AccessibilityStep(state)
        //   verify:        new VerifyStep(viewModel, state)
        //   hotkey:        new HotkeyStep(viewModel)
        // Until then the flow shows an empty page for them.
        case OnboardingV2View::Step::tryIt:
        case OnboardingV2View::Step::accessibility:
        case OnboardingV2View::Step::verify:
        case OnboardingV2View::Step::hotkey: return nullptr;
        }
        return nullptr;
    };
}
