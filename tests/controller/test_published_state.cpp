// The published state the controller's parts share: what each change tells
// its observers, in which order, and how the transcription's progress
// follows the state and the step.

#include "controller/published_state.h"
#include "core/l10n.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The signals heard, by short name, in the order they came; each with what
// the published state held when it was heard.
struct Heard {
    // The short name given by the listener, not the name of the signal.
    QString what;
    // Empty when no progress was published at that moment, which is not the same as a progress of
    // zero.
    std::optional<double> progress;
    // Only the kind is kept, so two errors of one kind compare equal here.
    std::optional<TalvoError::Kind> error;
    // Compares all three fields, so matching two lists checks the order of the signals and what an
    // observer could read at each of them.
    bool operator==(const Heard&) const = default;
    // Found by gtest through the argument's type, so a failed comparison prints readable text and
    // not raw bytes.
    friend void PrintTo(const Heard& h, std::ostream* out) {
        *out << qPrintable(h.what) << " (progress " << (h.progress ? std::to_string(*h.progress) : "none")
             << ", error " << (h.error ? std::to_string(int(*h.error)) : "none") << ")";
    }
};

}  // namespace

// The names as gtest prints them in a failure.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << qPrintable(text) << '"'; }
QT_END_NAMESPACE

namespace {

// Records the signals of one published state. The connections have no context object and their
// lambdas keep a pointer to the listener, so it must not be copied or moved, and the state must
// send nothing once the listener is gone. Declaring it after the state, as the tests here do,
// destroys it first.
class Listener {
public:
    // Lambdas connected without a context object run directly inside the emission, so each one
    // sees the state exactly as it was when the signal was sent. A queued call would see later
    // values.
    explicit Listener(PublishedState& published) : published_(published) {
        QObject::connect(&published, &PublishedState::stateChanged, [this] { hear(QStringLiteral("state")); });
        QObject::connect(&published, &PublishedState::processingStepChanged, [this] { hear(QStringLiteral("step")); });
        QObject::connect(&published, &PublishedState::transcriptionProgressChanged,
                         [this] { hear(QStringLiteral("progress")); });
        QObject::connect(&published, &PublishedState::errorChanged, [this] { hear(QStringLiteral("error")); });
        QObject::connect(&published, &PublishedState::noticeChanged, [this] { hear(QStringLiteral("notice")); });
        QObject::connect(&published, &PublishedState::modelWarmingUpChanged,
                         [this] { hear(QStringLiteral("warming")); });
    }
    QStringList names() const {
        QStringList out;
        for (const Heard& h : heard) out << h.what;
        return out;
    }
    std::vector<Heard> heard;

private:
    // Reads the progress and the error at the moment of the signal, which is what makes a wrong
    // order between a change and its announcement visible.
    void hear(const QString& what) {
        std::optional<TalvoError::Kind> error;
        if (published_.error()) error = published_.error()->kind();
        heard.push_back({what, published_.transcriptionProgress(), error});
    }
    PublishedState& published_;
};

struct Step {
    const char* name;
    std::function<void(PublishedState&)> act;
    // The exact signals in their order; an empty list means the change must be silent.
    QStringList told;
};

// All steps act on the same state, so each starts from what the earlier ones left and their order
// is part of the test. The record is emptied before each step, so a step answers only for its own
// signals.
void run(const std::vector<Step>& steps) {
    PublishedState published;
    Listener listener(published);
    for (const Step& step : steps) {
        listener.heard.clear();
        step.act(published);
        EXPECT_EQ(listener.names(), step.told) << step.name;
    }
}

}  // namespace

TEST(PublishedState, AChangeIsToldOnceAndARepeatIsNotUnlessTheSameStateIsAskedForAgain) {
    // The step that sets transcribing is silent because a new state already holds that value. The
    // second argument of setState has an equal state told again, while errors need no such
    // request: each setting is told, even with an equal error.
    run({
        {"the first state after launching", [](PublishedState& p) { p.setState(AppState::idle); }, {"state"}},
        {"the same state again", [](PublishedState& p) { p.setState(AppState::idle); }, {}},
        {"the same state republished (the permissions set-up asked for again)",
         [](PublishedState& p) { p.setState(AppState::idle, true); }, {"state"}},
        {"a download's progress is a new state",
         [](PublishedState& p) { p.setState(AppState::downloading(0.2)); }, {"state"}},
        {"the step it starts with", [](PublishedState& p) { p.setProcessingStep(ProcessingStep::transcribing); }, {}},
        {"another step", [](PublishedState& p) { p.setProcessingStep(ProcessingStep::correcting); }, {"step"}},
        {"the model starts warming up", [](PublishedState& p) { p.setModelWarmingUp(true); }, {"warming"}},
        {"still warming up", [](PublishedState& p) { p.setModelWarmingUp(true); }, {}},
        {"warm", [](PublishedState& p) { p.setModelWarmingUp(false); }, {"warming"}},
        // The tray shows an error anew each time it is set.
        {"an error", [](PublishedState& p) { p.setError(TalvoError(TalvoError::audioRecordingFailed)); }, {"error"}},
        {"the same error again",
         [](PublishedState& p) { p.setError(TalvoError(TalvoError::audioRecordingFailed)); }, {"error"}},
    });
}

TEST(PublishedState, TheProgressIsToldByWholePercentAndGoesWithTheTranscription) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The percent decides what is told: 0.42 and 0.429 are both 42, so the second is silent. A
    // report of 1.7 is held to 1.0 and told as 100, after which 1.0 brings nothing new. A change
    // of step or state that drops a progress tells the progress first and then the change itself.
    run({
        {"transcribing", [](PublishedState& p) { p.setState(AppState::transcribing); }, {"state"}},
        {"the first report", [](PublishedState& p) { p.setTranscriptionProgress(0.42); }, {"progress"}},
        {"a report within the same percent", [](PublishedState& p) { p.setTranscriptionProgress(0.429); }, {}},
        {"a report that is not a number", [nan](PublishedState& p) { p.setTranscriptionProgress(nan); }, {}},
        {"a report past the end", [](PublishedState& p) { p.setTranscriptionProgress(1.7); }, {"progress"}},
        {"the end itself", [](PublishedState& p) { p.setTranscriptionProgress(1.0); }, {}},
        {"the next step clears it", [](PublishedState& p) { p.setProcessingStep(ProcessingStep::correcting); },
         {"progress", "step"}},
        {"a report again", [](PublishedState& p) { p.setTranscriptionProgress(0.1); }, {"progress"}},
        {"the same state keeps it", [](PublishedState& p) { p.setState(AppState::transcribing); }, {}},
        {"leaving the transcription clears it", [](PublishedState& p) { p.setState(AppState::injecting); },
         {"progress", "state"}},
        {"without a progress a state change clears nothing", [](PublishedState& p) { p.setState(AppState::idle); },
         {"state"}},
    });

    // The steps above check only what is told; from here on the stored values are checked, on a
    // new state.
    PublishedState published;
    published.setState(AppState::transcribing);
    published.setTranscriptionProgress(0.429);
    // The value keeps its full precision; whole percents matter only for telling and for the
    // title.
    EXPECT_EQ(published.transcriptionProgress(), 0.429);
    published.setTranscriptionProgress(std::numeric_limits<double>::infinity());
    EXPECT_EQ(published.transcriptionProgress(), 0.429) << "a report that is not finite is ignored";
    // A finite value below the range is held to zero, whereas one that is not finite leaves the
    // last value in place.
    published.setTranscriptionProgress(-0.5);
    EXPECT_EQ(published.transcriptionProgress(), 0.0);

    // An observer of the state never sees the percent of a transcription
    // that has ended.
    Listener listener(published);
    // Three signals are expected from these two calls: the progress moving from 0.0 to 0.6, then
    // the progress being cleared, then the new state.
    published.setTranscriptionProgress(0.6);
    published.setState(AppState::previewing);
    // Checked fatally, since taking the last element of an empty list would be undefined.
    ASSERT_EQ(listener.heard.size(), 3u);
    EXPECT_EQ(listener.heard.back(), (Heard{QStringLiteral("state"), std::nullopt, std::nullopt}));

    // The title compared below is localized, so the language has to be fixed first.
    L10n::setLanguage(QStringLiteral("en"));
    published.setState(AppState::transcribing);
    published.setProcessingStep(ProcessingStep::transcribing);
    // Set after the state and the step, because a change of either clears it. The value 0.375 is
    // 37.5 percent and the title shows 37, so the percent is cut off and not rounded.
    published.setTranscriptionProgress(0.375);
    EXPECT_EQ(published.processingTitle(), QString::fromUtf8("Transcribing… 37%"));
    published.setProcessingStep(ProcessingStep::correcting);
    // The change of step dropped the progress, so the title is the step's own with no percent.
    EXPECT_EQ(published.processingTitle(), ProcessingStep(ProcessingStep::correcting).localizedTitle());
}

TEST(PublishedState, ANoticeBringsItsErrorBeforeItIsToldAndANoticeWithoutOneLeavesTheErrorShown) {
    PublishedState published;
    Listener listener(published);
    const TalvoError full(TalvoError::audioRecordingFailed);
    DictationNotice failed = DictationNotice::fromError(full);
    failed.detail = QStringLiteral("write: No space left on device");
    // The error is passed beside the notice and is stored and told first, then the notice.
    published.publishNotice(failed, full);
    // Whoever draws the notice finds the error it came with already there.
    const std::vector<Heard> withError = {
        {QStringLiteral("error"), std::nullopt, full.kind()},
        {QStringLiteral("notice"), std::nullopt, full.kind()},
    };
    // Both entries already carry the error's kind: it is readable at its own signal and still
    // there when the notice is told.
    EXPECT_EQ(listener.heard, withError);
    ASSERT_TRUE(published.notice());
    EXPECT_EQ(published.notice()->message, failed.message);
    EXPECT_EQ(published.notice()->detail, failed.detail);

    // A refusal tells its notice and leaves the failure shown in the tray.
    listener.heard.clear();
    DictationNotice refused = DictationNotice::refusedWhileBusy(QStringLiteral("Transcribing"));
    // No error passed means leave the present one alone, not clear it.
    published.publishNotice(refused, std::nullopt);
    // Just one signal, and the earlier error is still readable while it is heard.
    const std::vector<Heard> without = {{QStringLiteral("notice"), std::nullopt, full.kind()}};
    EXPECT_EQ(listener.heard, without);
    EXPECT_EQ(published.notice()->kind, DictationNotice::Kind::refused);
    ASSERT_TRUE(published.error());
    EXPECT_EQ(published.error()->kind(), full.kind());
}
