#include "controller/follow_up_prompts.h"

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

int compareVersions(const QString& a, const QString& b) {
    const QStringList left = a.trimmed().split(QLatin1Char('.'));
    const QStringList right = b.trimmed().split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        // A missing part counts as 0: "1.2" is "1.2.0".
        const QString x = i < left.size() ? left[i] : QStringLiteral("0");
        const QString y = i < right.size() ? right[i] : QStringLiteral("0");
        bool xNumber = false, yNumber = false;
        const qulonglong xValue = x.toULongLong(&xNumber);
        const qulonglong yValue = y.toULongLong(&yNumber);
        if (xNumber && yNumber) {
            if (xValue != yValue) return xValue < yValue ? -1 : 1;
        } else if (xNumber != yNumber) {
            return xNumber ? -1 : 1;
        } else if (const int text = x.compare(y); text != 0) {
            return text < 0 ? -1 : 1;
        }
    }
    return 0;
}

QString runningVersion() { return QStringLiteral(MURMELA_VERSION); }

bool whatsNewShouldShow() { return whatsNewShouldShow(runningVersion()); }

bool whatsNewShouldShow(const QString& running) {
    const QString version = QString::fromLatin1(kWhatsNewVersion);
    if (running.trimmed().isEmpty() || compareVersions(running, version) < 0) return false;
    const std::optional<QString> seen = defaults().stringForKey(kLastSeenWhatsNew);
    return !seen || seen->trimmed().isEmpty() || compareVersions(*seen, version) < 0;
}

void markWhatsNewSeen() { defaults().setString(kLastSeenWhatsNew, QString::fromLatin1(kWhatsNewVersion)); }

}  // namespace FollowUpPrompts
