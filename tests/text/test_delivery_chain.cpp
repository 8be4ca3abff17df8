// The delivery chain: its one order of steps, its stages, its hooks and the
// steps of its own (the sentence end, the number normalisation).

#include "text/printers.h"
#include "text/delivery_chain.h"

#include "platform/user_defaults.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using DeliveryChain::Draft;
using DeliveryChain::Settings;
using DeliveryChain::Stage;
using DeliveryChain::Step;

namespace {

const QList<ActiveVoiceCommand> kCommands{{QStringLiteral("new line"), QStringLiteral("\n"),
                                           VoiceCommandCategory::lineBreak}};

class DeliveryChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::standard().removeObject(QStringLiteral("selectedTranscriptionEngine"));
        UserDefaults::standard().removeObject(QStringLiteral("vocabularyFuzzyMatchingEnabled"));
    }

    // Every step on, in English, with the test's own voice commands.
    static Settings everything() {
        Settings settings;
        settings.language = QStringLiteral("en");
        settings.voiceCommands = true;
        settings.activeCommands = [] { return kCommands; };
        settings.vocabulary = QStringLiteral("Murmela");
        settings.numbers = true;
        settings.numberLanguage = QStringLiteral("en");
        settings.lineWise = true;
        return settings;
    }

    // A language-model hook that writes down what it saw and answers `answer`
    // (none: stops the chain).
    DeliveryChain::Hook hook(Step step, std::optional<QString> answer) {
        return [this, step, answer](Draft draft) -> QCoro::Task<std::optional<Draft>> {
            seen.push_back({step, draft.text});
            if (!answer) co_return std::nullopt;
            draft.text = *answer;
            draft.segments.reset();
            co_return draft;
        };
    }

    std::optional<Draft> run(const QString& raw, const Settings& settings, DeliveryChain::Hooks hooks,
                             Stage first = Stage::cleanUp, Stage last = Stage::ending) {
        return QCoro::waitFor(DeliveryChain::run({raw, std::nullopt}, settings, std::move(hooks), first, last));
    }

    std::vector<std::pair<Step, QString>> seen;
};

}  // namespace

// The order is written once: the stages cut it into the stretches the
// pipeline runs between its own work, in order, and nothing is left out.
TEST(DeliveryChainOrder, StagesCoverTheOrderInOrder) {
    const std::vector<Step> expected{Step::cleanUp,    Step::voiceCommands,         Step::translation,
                                     Step::correction, Step::vocabulary,            Step::casing,
                                     Step::correctionBeforePaste, Step::numbers,    Step::sentenceEnd};
    const auto all = DeliveryChain::allSteps();
    EXPECT_EQ(std::vector<Step>(all.begin(), all.end()), expected);
    std::vector<Step> joined;
    for (const Stage stage : {Stage::cleanUp, Stage::beforePreview, Stage::beforePaste, Stage::ending}) {
        const auto steps = DeliveryChain::steps(stage);
        EXPECT_FALSE(steps.empty());
        joined.insert(joined.end(), steps.begin(), steps.end());
    }
    EXPECT_EQ(joined, expected);
}

// Each step sees what the one before it made: the hooks get the cleaned and
// commanded text, the vocabulary repairs what the correction wrote, casing
// comes after the vocabulary, the numbers before the sentence end.
TEST_F(DeliveryChainTest, EachStepTakesThePreviousOnesText) {
    std::vector<Step> observed;
    DeliveryChain::Hooks hooks;
    hooks.translate = hook(Step::translation, QStringLiteral("we ask murmela"));
    hooks.correct = hook(Step::correction, QStringLiteral("murmel costs twenty five euros"));
    hooks.correctBeforePaste = hook(Step::correctionBeforePaste, std::nullopt);
    hooks.observer.finished = [&](const DeliveryChain::Outcome& outcome) { observed.push_back(outcome.step); };

    // Up to the preview.
    const std::optional<Draft> composed =
        run(QStringLiteral("um we we ask new line mur mela"), everything(), hooks, Stage::cleanUp, Stage::beforePreview);
    ASSERT_TRUE(composed);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(Step::translation, QStringLiteral("We ask\nmur mela")));
    EXPECT_EQ(seen[1], std::make_pair(Step::correction, QStringLiteral("we ask murmela")));
    EXPECT_EQ(composed->text, QStringLiteral("Murmela costs twenty five euros"));
    EXPECT_EQ(observed, (std::vector<Step>{Step::cleanUp, Step::voiceCommands, Step::translation, Step::correction,
                                           Step::vocabulary, Step::casing}));

    // From the preview on, without the correction at the paste.
    hooks.correctBeforePaste = {};
    observed.clear();
    const std::optional<Draft> pasted = run(composed->text, everything(), hooks, Stage::beforePaste, Stage::ending);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->text, QString::fromUtf8("Murmela costs €25. "));
    EXPECT_EQ(observed, (std::vector<Step>{Step::numbers, Step::sentenceEnd}));
}

// A hook that gives no text stops the chain: no later step runs, nothing
// comes out.
TEST_F(DeliveryChainTest, AHookWithoutTextStopsTheChain) {
    for (const Step stopper : {Step::translation, Step::correction, Step::correctionBeforePaste}) {
        seen.clear();
        std::vector<Step> observed;
        DeliveryChain::Hooks hooks;
        hooks.translate = hook(Step::translation, stopper == Step::translation ? std::nullopt
                                                                               : std::optional(QStringLiteral("a")));
        hooks.correct = hook(Step::correction, stopper == Step::correction ? std::nullopt
                                                                           : std::optional(QStringLiteral("b")));
        hooks.correctBeforePaste = hook(Step::correctionBeforePaste, std::nullopt);
        hooks.observer.starting = [&](Step step) { observed.push_back(step); };
        EXPECT_FALSE(run(QStringLiteral("hello"), everything(), hooks));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().first, stopper);
        EXPECT_EQ(observed.back(), stopper) << "nothing after the hook";
    }
}

// A step that throws lets the failure through, after telling which step
// was running.
TEST_F(DeliveryChainTest, AFailingStepIsNamedAndItsFailureGoesThrough) {
    Settings settings = everything();
    settings.activeCommands = []() -> QList<ActiveVoiceCommand> { throw std::runtime_error("unreadable"); };
    std::optional<Step> current;
    DeliveryChain::Hooks hooks;
    hooks.observer.starting = [&](Step step) { current = step; };
    // Awaited inside a coroutine, as its callers do.
    bool threw = false;
    const auto attempt = [&]() -> QCoro::Task<> {
        try {
            co_await DeliveryChain::run({QStringLiteral("hello"), std::nullopt}, settings, hooks, Stage::cleanUp,
                                        Stage::ending);
        } catch (const std::runtime_error&) {
            threw = true;
        }
    };
    QCoro::waitFor(attempt());
    EXPECT_TRUE(threw);
    EXPECT_EQ(current, Step::voiceCommands);
}

// A step whose switch is off neither runs nor is observed; the text goes
// through unchanged.
TEST_F(DeliveryChainTest, SwitchedOffStepsDoNotRun) {
    Settings settings;
    settings.cleanUp = false;
    settings.casing = false;
    settings.sentenceEnd = false;
    std::vector<Step> observed;
    DeliveryChain::Observer observer;
    observer.starting = [&](Step step) { observed.push_back(step); };
    const Draft out = DeliveryChain::apply({QStringLiteral("um twenty five new line"), std::nullopt}, settings,
                                           Stage::cleanUp, Stage::ending, observer);
    EXPECT_EQ(out.text, QStringLiteral("um twenty five new line"));
    EXPECT_TRUE(observed.empty());

    // The vocabulary runs with either form of it.
    settings.vocabularyTable = {{QStringLiteral("mur mela"), QStringLiteral("Murmela")}};
    EXPECT_EQ(DeliveryChain::apply({QStringLiteral("ask mur mela"), std::nullopt}, settings, Stage::beforePreview,
                                   Stage::beforePreview, observer)
                  .text,
              QStringLiteral("ask Murmela"));
    EXPECT_EQ(observed, std::vector<Step>{Step::vocabulary});
}

// The voice commands' segments reach the hooks and the vocabulary one by
// one: a term is not found across a line break.
TEST_F(DeliveryChainTest, SegmentsGoThroughTheStepsOneByOne) {
    Settings settings = everything();
    settings.vocabulary.clear();
    settings.vocabularyTable = {{QStringLiteral("mur mela"), QStringLiteral("Murmela")}};
    std::vector<QString> pieces;
    const Draft out = DeliveryChain::apply(
        {QStringLiteral("ask mur new line mela or mur mela"), std::nullopt}, settings, Stage::cleanUp,
        Stage::beforePreview, {}, [&](Step step, Draft draft) {
            if (step == Step::translation && draft.segments)
                for (const DeliveryChain::Segment& segment : *draft.segments) pieces.push_back(segment.text);
            return draft;
        });
    EXPECT_EQ(pieces, (std::vector<QString>{QStringLiteral("ask mur"), QStringLiteral("mela or mur mela")}));
    EXPECT_EQ(out.text, QStringLiteral("Ask mur\nMela or Murmela"));
}

TEST(SentenceTerminated, EndsLikeAFinishedSentence) {
    const std::vector<std::pair<QString, QString>> cases{
        {QString(), QString()},
        {QStringLiteral("   "), QStringLiteral("   ")},
        {QStringLiteral("hello"), QStringLiteral("hello. ")},
        {QStringLiteral("  hello  "), QStringLiteral("hello. ")},
        {QStringLiteral("Really?"), QStringLiteral("Really? ")},
        {QStringLiteral("(aside)"), QStringLiteral("(aside) ")},
        {QStringLiteral("she said \u201Cyes\u201D"), QStringLiteral("she said \u201Cyes\u201D. ")},
        {QStringLiteral("great \U0001F600"), QStringLiteral("great \U0001F600 ")},
        {QStringLiteral("thumbs \U0001F44D\U0001F3FD"), QStringLiteral("thumbs \U0001F44D\U0001F3FD ")},
        {QStringLiteral("line\n"), QStringLiteral("line\n. ")},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(DeliveryChain::sentenceTerminated(text), expected) << text.toStdString();
}

// The sentence end as a paste gives it: only the blank when the text
// continues a sentence, the last line only when voice commands made lines.
TEST(SentenceEnd, ContinuationAndLines) {
    struct Case {
        const char* name;
        const char* text;
        bool continuesSentence;
        bool lineWise;
        const char* expected;
        bool reported;
    };
    const std::vector<Case> cases{
        {"a sentence", "hello there", false, false, "hello there. ", false},
        {"a continuation gets the blank", "hello there", true, false, "hello there ", true},
        {"a continuation keeps its blank", "hello there ", true, true, "hello there ", true},
        {"lines: the last one ends", "  first\nsecond", false, true, "  first\nsecond. ", false},
        {"lines ending in a break", "first\n", false, true, "first\n", false},
        {"not line-wise: the whole text", "  first\nsecond", false, false, "first\nsecond. ", false},
    };
    for (const Case& c : cases) {
        Settings settings;
        settings.continuesSentence = c.continuesSentence;
        settings.lineWise = c.lineWise;
        QStringList lines;
        EXPECT_EQ(DeliveryChain::withSentenceEnd(QString::fromUtf8(c.text), settings,
                                                 [&](const QString& line) { lines << line; }),
                  QString::fromUtf8(c.expected))
            << c.name;
        EXPECT_EQ(lines, c.reported ? QStringList{QString::fromUtf8(
                                          "[POSTFIX] suppressed — raw ASR signalled a fragment (lowercase initial)")}
                                    : QStringList())
            << c.name;
    }
}

TEST(NumberNormalisation, DigitsAndOneLineOfWhatChanged) {
    QStringList lines;
    const auto report = [&](const QString& line) { lines << line; };
    EXPECT_EQ(DeliveryChain::normalizeNumbers(QStringLiteral("Nothing to change here."), QStringLiteral("en"), report),
              QStringLiteral("Nothing to change here."));
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(DeliveryChain::normalizeNumbers(QStringLiteral("It cost twenty five dollars and twenty euros."),
                                              QStringLiteral("en"), report),
              QString::fromUtf8("It cost $25 and €20."));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[ITN] count=2 lang=en "))) << lines.first().toStdString();
    EXPECT_EQ(DeliveryChain::normalizeNumbers(QStringLiteral("vingt et un"), QStringLiteral("fr")),
              QStringLiteral("21"));
}
