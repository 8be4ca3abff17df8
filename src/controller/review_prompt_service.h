#pragma once

#include <QString>

#include <functional>
#include <optional>

class UserDefaults;

// When to ask the user, once, to review the program: after 100 completed
// dictations counted from the service's first use, or one hour of recorded
// dictation, whichever comes first; "later" asks again after 50 more
// dictations or 30 more minutes; never again once the user reviewed or
// declined. Its state is six user-defaults keys, nothing in memory. A stored
// value of the wrong type counts as absent. Main thread.
class ReviewPromptService {
public:
    static ReviewPromptService& shared();
    // Over `defaults` (none: the standard ones, looked up at each use) and
    // the number of completed dictations so far (none: the session counter).
    ReviewPromptService(int baseTranscriptionThreshold, double baseDurationThreshold, UserDefaults* defaults = nullptr,
                        std::function<qint64()> totalSessionsProvider = {});

    void recordDictation(double seconds);
    bool shouldShowPrompt();
    void postpone();
    void reset();
    void ensureBaseline();
    qint64 sessionsSinceBaseline();

    // The answers the prompt records.
    void markReviewed();
    void markOptedOut();

    static const QString baselineKey, totalSecondsKey, nextTranscriptionThresholdKey, nextDurationThresholdKey,
        reviewedKey, optedOutKey;

private:
    UserDefaults& defaults() const;
    std::optional<qint64> integer(const QString& key) const;
    std::optional<double> number(const QString& key) const;

    int baseTranscriptionThreshold_;
    double baseDurationThreshold_;
    UserDefaults* defaults_;
    std::function<qint64()> totalSessions_;
};
