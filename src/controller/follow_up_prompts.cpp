#include "controller/follow_up_prompts.h"

#include "base/info_settings.h"
#include "platform/user_defaults.h"

#include <algorithm>

namespace FollowUpPrompts {

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

const QString kTotalSeconds = QStringLiteral("reviewPrompt_totalDictationSeconds");
const QString kBaseline = QStringLiteral("reviewPrompt_sessionBaseline");
const QString kSessionThreshold = QStringLiteral("reviewPrompt_nextTranscriptionThreshold");
const QString kDurationThreshold = QStringLiteral("reviewPrompt_nextDurationThreshold");
const QString kReviewed = QStringLiteral("reviewPrompt_hasReviewed");
const QString kOptedOut = QStringLiteral("reviewPrompt_optedOut");
const QString kSessions = QStringLiteral("analytics_total_sessions");
const QString kLastSeenWhatsNew = QStringLiteral("lastSeenWhatsNewVersion");

}  // namespace

void recordDictation(double seconds) {
    if (!defaults().hasStoredValue(kBaseline)) defaults().setInteger(kBaseline, defaults().integerForKey(kSessions));
    defaults().setValue(kTotalSeconds, defaults().doubleForKey(kTotalSeconds) + std::max(seconds, 0.0));
}

bool reviewPromptDue() {
    if (defaults().boolForKey(kReviewed) || defaults().boolForKey(kOptedOut)) return false;
    const qint64 sessions = defaults().integerForKey(kSessions) - defaults().integerForKey(kBaseline);
    const qint64 sessionThreshold =
        defaults().hasStoredValue(kSessionThreshold) ? defaults().integerForKey(kSessionThreshold) : 100;
    const double durationThreshold =
        defaults().hasStoredValue(kDurationThreshold) ? defaults().doubleForKey(kDurationThreshold) : 3600.0;
    return sessions >= sessionThreshold || defaults().doubleForKey(kTotalSeconds) >= durationThreshold;
}

bool whatsNewShouldShow() {
    const QString version = QString::fromLatin1(kWhatsNewVersion);
    const QString current = infoPlistString(QStringLiteral("CFBundleShortVersionString")).value_or(QString());
    if (current < version) return false;
    const std::optional<QString> seen = defaults().stringForKey(kLastSeenWhatsNew);
    return !seen || *seen < version;
}

void markWhatsNewSeen() { defaults().setString(kLastSeenWhatsNew, QString::fromLatin1(kWhatsNewVersion)); }

}  // namespace FollowUpPrompts
