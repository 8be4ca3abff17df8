#pragma once

#include "ui/onboarding/onboarding_v2_view.h"

// The pages the program's first-run flow shows, one per step, each made
// afresh when its step comes on screen.
OnboardingPageFactory programOnboardingPages();
