#pragma once

#include <QString>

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
// Orders two version texts by their numeric parts, left to right: "1.10"
// after "1.9", "1.2" equal to "1.2.0", "0.10.0" after "0.9.182". A part
// that is not a number orders after the numbers, by its text. Negative,
// zero or positive, as `a` orders before, with or after `b`.
int compareVersions(const QString& a, const QString& b);
// This build's version ("0.1.0").
QString runningVersion();
// False while `running` (this build's version by default) orders before the
// announced version; otherwise true until that version has been seen.
bool whatsNewShouldShow();
bool whatsNewShouldShow(const QString& running);
void markWhatsNewSeen();

}  // namespace FollowUpPrompts
