#include "controller/follow_up_prompts.h"

#include "core/version_number.h"

#include "controller/review_prompt_service.h"
#include "platform/user_defaults.h"

#include <QStringList>

#include <algorithm>

namespace FollowUpPrompts {

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

const QString kLastSeenWhatsNew = QStringLiteral("lastSeenWhatsNewVersion");

}  // namespace

void recordDictation(double seconds) { ReviewPromptService::shared().recordDictation(seconds); }

bool reviewPromptDue() { return ReviewPromptService::shared().shouldShowPrompt(); }

QString runningVersion() { return QStringLiteral(MURMELA_VERSION); }

bool whatsNewShouldShow() { return whatsNewShouldShow(runningVersion()); }

bool whatsNewShouldShow(const QString& running) {
    const QString version = QString::fromLatin1(kWhatsNewVersion);
    // A build older than the announcement, or without a version, has nothing
    // of it to tell.
    const std::optional<int> runningOrder = compareVersions(running, version);
    if (!runningOrder || *runningOrder < 0) return false;
    // Nothing seen yet, or a stored value that is no version: due.
    const std::optional<QString> seen = defaults().stringForKey(kLastSeenWhatsNew);
    const std::optional<int> seenOrder = seen ? compareVersions(*seen, version) : std::nullopt;
    return !seenOrder || *seenOrder < 0;
}

void markWhatsNewSeen() { defaults().setString(kLastSeenWhatsNew, QString::fromLatin1(kWhatsNewVersion)); }

}  // namespace FollowUpPrompts
