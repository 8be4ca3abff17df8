/*
 * Hands the flow a function that turns a step into a new page widget, giving each page just the
 * view model or flow state it takes. The pages come without a parent; OnboardingV2View::showStep
 * puts them into its holder.
 */
#include "ui/onboarding/onboarding_pages.h"

#include "ui/onboarding/accessibility_step.h"
#include "ui/onboarding/all_set_step.h"
#include "ui/onboarding/hotkey_step.h"
#include "ui/onboarding/try_it_step.h"
#include "ui/onboarding/verify_step.h"
#include "ui/onboarding/welcome_step.h"

OnboardingPageFactory programOnboardingPages() {
    return [](OnboardingV2View::Step step, AppViewModel* viewModel, OnboardingFlowState* state) -> QWidget* {
        switch (step) {
        case OnboardingV2View::Step::welcome: return new WelcomeStep;
        case OnboardingV2View::Step::tryIt: return new TryItStep(viewModel, state);
        case OnboardingV2View::Step::accessibility: return new AccessibilityStep(state);
        case OnboardingV2View::Step::verify: return new VerifyStep(viewModel, state);
        case OnboardingV2View::Step::hotkey: return new HotkeyStep(viewModel);
        case OnboardingV2View::Step::allSet: return new AllSetStep(state);
        }
        // A value outside the enum gives null, which showStep shows as an empty page.
        return nullptr;
    };
}
