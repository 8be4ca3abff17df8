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
// This build's version ("0.1.0").
QString runningVersion();
// False while `running` (this build's version by default) is older than the
// announced version, as version numbers order (core/version_number.h: "1.10"
// after "1.9"); otherwise true until that version has been seen.
bool whatsNewShouldShow();
bool whatsNewShouldShow(const QString& running);
void markWhatsNewSeen();

}  // namespace FollowUpPrompts
