/*
 * Decides from stored counters when the review prompt is due. Recording a dictation fixes the
 * baseline on first use and adds to the total time; the check then compares the sessions since
 * that baseline, and the time, with two thresholds. Postponing moves both thresholds on, and an
 * answer stops the prompt until a reset. Values are read from the settings at each call, so
 * nothing has to be loaded first.
 */
#include "controller/review_prompt_service.h"

#include "platform/user_defaults.h"

#include <QVariant>

#include <cmath>

// The strings name values already stored on users' machines; a changed key would lose the progress
// or the answer kept under it.
const QString ReviewPromptService::baselineKey = QStringLiteral("reviewPrompt_baselineSessionCount");
const QString ReviewPromptService::totalSecondsKey = QStringLiteral("reviewPrompt_totalDictationSeconds");
const QString ReviewPromptService::nextTranscriptionThresholdKey = QStringLiteral("reviewPrompt_nextTranscriptionThreshold");
const QString ReviewPromptService::nextDurationThresholdKey = QStringLiteral("reviewPrompt_nextDurationThreshold");
const QString ReviewPromptService::reviewedKey = QStringLiteral("reviewPrompt_reviewed");
const QString ReviewPromptService::optedOutKey = QStringLiteral("reviewPrompt_optedOut");

namespace {

// Where an earlier version of the program kept the baseline.
const QString kEarlierBaselineKey = QStringLiteral("reviewPrompt_sessionBaseline");

// The type is checked before any conversion because QVariant would also turn a text such as "12"
// into a number.
bool isNumber(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: return true;
    default: return false;
    }
}

}  // namespace

ReviewPromptService& ReviewPromptService::shared() {
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static ReviewPromptService* instance = new ReviewPromptService(100, 3600.0);  // lives as long as the process
    return *instance;
}

ReviewPromptService::ReviewPromptService(int baseTranscriptionThreshold, double baseDurationThreshold,
                                         UserDefaults* defaults, std::function<qint64()> totalSessionsProvider)
    : baseTranscriptionThreshold_(baseTranscriptionThreshold),
      baseDurationThreshold_(baseDurationThreshold),
      defaults_(defaults),
      totalSessions_(std::move(totalSessionsProvider)) {
    // Read anew at each call, so the count follows the stored counter; an absent counter counts as
    // 0.
    if (!totalSessions_)
        totalSessions_ = [this] { return integer(QStringLiteral("analytics_total_sessions")).value_or(0); };
}

UserDefaults& ReviewPromptService::defaults() const { return defaults_ ? *defaults_ : UserDefaults::standard(); }

std::optional<qint64> ReviewPromptService::integer(const QString& key) const {
    // Settings are JSON: a whole number may come back as a double.
    const QVariant value = defaults().object(key);
    if (!isNumber(value)) return std::nullopt;
    const double number = value.toDouble();
    // 12.0 is taken as 12, while 12.5 counts as absent.
    if (!std::isfinite(number) || number != std::floor(number)) return std::nullopt;
    return qint64(number);
}

std::optional<double> ReviewPromptService::number(const QString& key) const {
    const QVariant value = defaults().object(key);
    if (!isNumber(value)) return std::nullopt;
    const double number = value.toDouble();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

void ReviewPromptService::ensureBaseline() {
    if (defaults().object(baselineKey).isValid()) return;
    // A baseline an earlier version took counts from where it began.
    const std::optional<qint64> earlier = integer(kEarlierBaselineKey);
    // The count starts at the sessions completed so far, so dictations made before the service's
    // first use do not bring the prompt nearer.
    defaults().setInteger(baselineKey, earlier.value_or(totalSessions_()));
}

qint64 ReviewPromptService::sessionsSinceBaseline() {
    const std::optional<qint64> baseline = integer(baselineKey);
    if (!baseline) return 0;
    const qint64 since = totalSessions_() - *baseline;
    // A total below the baseline, as after the counter was cleared, gives 0 and not a negative
    // count.
    return since < 1 ? 0 : since;
}

void ReviewPromptService::recordDictation(double seconds) {
    ensureBaseline();
    const double total = number(totalSecondsKey).value_or(0.0);
    // A negative or non-finite length adds nothing; added as it is, a NaN would spoil the stored
    // total for good.
    const double added = std::isfinite(seconds) && seconds >= 0 ? seconds : 0.0;
    defaults().setValue(totalSecondsKey, total + added);
}

// The stored answers come before the counters. Until a postponement stores thresholds, the
// constructor's apply: with a baseline of 40 and a limit of 100, the prompt is due at 140
// sessions, or earlier once the recorded time reaches its own limit.
bool ReviewPromptService::shouldShowPrompt() {
    if (defaults().boolForKey(reviewedKey)) return false;
    if (defaults().boolForKey(optedOutKey)) return false;
    ensureBaseline();
    const qint64 countThreshold = integer(nextTranscriptionThresholdKey).value_or(baseTranscriptionThreshold_);
    const double timeThreshold = number(nextDurationThresholdKey).value_or(baseDurationThreshold_);
    if (sessionsSinceBaseline() >= countThreshold) return true;
    return number(totalSecondsKey).value_or(0.0) >= timeThreshold;
}

void ReviewPromptService::postpone() {
    // Both limits move, counted from now: at 100 sessions and 2400 seconds they become 150 and
    // 4200. Were only one moved, the other could bring the prompt back at once.
    defaults().setInteger(nextTranscriptionThresholdKey, sessionsSinceBaseline() + 50);
    defaults().setValue(nextDurationThresholdKey, number(totalSecondsKey).value_or(0.0) + 1800.0);
}

// The total session count is not touched, so the next baseline is taken from its value at that
// time.
void ReviewPromptService::reset() {
    // Every key the service reads, the earlier version's baseline with them:
    // left behind, it would be taken as the baseline again at once.
    for (const QString& key : {baselineKey, kEarlierBaselineKey, totalSecondsKey, reviewedKey, optedOutKey,
                               nextTranscriptionThresholdKey, nextDurationThresholdKey})
        defaults().removeObject(key);
}

// Either answer keeps shouldShowPrompt false, whatever the counters say, until reset removes it.
void ReviewPromptService::markReviewed() { defaults().setBool(reviewedKey, true); }
void ReviewPromptService::markOptedOut() { defaults().setBool(optedOutKey, true); }
