/*
 * Implements the setters behind the flow's shared state. The flags go through one helper that
 * stays silent when nothing changes, while the nudge is a counter that announces each call.
 */
#include "ui/onboarding/onboarding_flow_state.h"

namespace {

// Stores before emitting, so a slot that reads the getter sees the new value, and one that sets
// the same value again stops at the comparison.
template <typename Signal>
void assign(OnboardingFlowState* state, bool& field, bool value, Signal signal) {
    if (field == value) return;
    field = value;
    emit(state->*signal)(value);
}

}  // namespace

void OnboardingFlowState::setHasTranscribed(bool value) {
    assign(this, hasTranscribed_, value, &OnboardingFlowState::hasTranscribedChanged);
}

void OnboardingFlowState::setDemoUnavailable(bool value) {
    assign(this, demoUnavailable_, value, &OnboardingFlowState::demoUnavailableChanged);
}

void OnboardingFlowState::setEngineReady(bool value) {
    assign(this, engineReady_, value, &OnboardingFlowState::engineReadyChanged);
}

// Counting up makes repeated requests distinct: two calls from 0 emit 1, then 2.
void OnboardingFlowState::nudgeRecordAttention() {
    ++recordAttentionNudge_;
    emit recordAttentionNudgeChanged(recordAttentionNudge_);
}

void OnboardingFlowState::setCanContinueAccessibility(bool value) {
    assign(this, canContinueAccessibility_, value, &OnboardingFlowState::canContinueAccessibilityChanged);
}

void OnboardingFlowState::setCanContinueVerify(bool value) {
    assign(this, canContinueVerify_, value, &OnboardingFlowState::canContinueVerifyChanged);
}

void OnboardingFlowState::setDidFinishAllSet(bool value) {
    assign(this, didFinishAllSet_, value, &OnboardingFlowState::didFinishAllSetChanged);
}
