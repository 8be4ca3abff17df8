#pragma once

// The prompts offered after a completed dictation: the what's-new panel once
// per version, and the review prompt after enough use.
namespace FollowUpPrompts {

// The what's-new version this build announces.
inline constexpr const char* kWhatsNewVersion = "0.9.182";

// Adds the dictation's seconds to "reviewPrompt_totalDictationSeconds", first
// noting the session count it started from.
void recordDictation(double seconds);
// False once the user reviewed or declined; otherwise true when the sessions
// since the baseline reach "reviewPrompt_nextTranscriptionThreshold" (100) or
// the seconds reach "reviewPrompt_nextDurationThreshold" (3600).
bool reviewPromptDue();
// False while this build's version orders before the announced version;
// otherwise true until that version has been seen.
bool whatsNewShouldShow();
void markWhatsNewSeen();

}  // namespace FollowUpPrompts
