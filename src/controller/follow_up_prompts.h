#pragma once

#include <QString>

// The prompts offered after a completed dictation: the what's-new panel once
// per version, and the review prompt after enough use.
namespace FollowUpPrompts {

// The what's-new version this build announces.
inline constexpr const char* kWhatsNewVersion = "0.9.182";

// A completed dictation's recorded seconds, for the review prompt
// (ReviewPromptService), and whether that prompt is due.
void recordDictation(double seconds);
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
