// What sends a dictation to a proofreading model and what lets its answer
// replace the dictation: the input gate with its disfluency test, the
// correction language, and output acceptance with its guards and finishing.

#include "llm/text_processing_service.h"

#include "llm/flow_log.h"
#include "text/printers.h"

#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using TPS = TextProcessingService;
using Engine = TPS::ProofreadEngine;

namespace {


// The tests on this fixture compare lines read back from FlowLog, so the logging flag is set
// before each of them. HasDisfluency and CorrectionLanguageCode read no log and do without it.
class ProofreadGates : public ::testing::Test {
protected:
    void SetUp() override { UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true); }
};

}  // namespace

TEST(HasDisfluency, FindsStutteredGroupsAndRunOnsButNotAllowedRepeats) {
    struct Case {
        const char* text;
        // Passed along with the text; a positive count is enough for a true result, as the first
        // two rows show with the same clean sentence.
        int preStripped;
        bool expected;
    };
    for (const Case& c : {
             Case{"we will meet at noon", 0, false},
             Case{"we will meet at noon", 1, true},
             Case{"no no I said", 0, false},
             Case{"that is very very good", 0, false},
             Case{"bye bye then", 0, false},
             Case{"c'est très très bien", 0, false},
             Case{"OK ok fine", 0, false},
             Case{"no no no", 0, false},
             Case{"I saw the the dog", 0, true},
             Case{"I think I think so", 0, true},
             Case{"Hello hello there", 0, true},
             Case{"yes yes and the the end", 0, true},
             Case{"the theme park", 0, false},
             Case{"l'eau l'eau coule", 0, true},
             Case{"we met. then we left", 0, true},
             Case{"we met. Then we left", 0, false},
             Case{"on s'est vu. ça allait", 0, true},
             Case{"we met.then we left", 0, false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TPS::hasDisfluency(u(c.text), c.preStripped), c.expected);
    }
}

// Two checks follow each other. The length check applies even with the bypass set; the cleanliness
// check stops fewer than eight words without disfluency and is the only one that the bypass lifts.
TEST_F(ProofreadGates, InputGateSkipsShortOrCleanInputs) {
    struct Case {
        const char* input;
        int fillers;
        int dups;
        bool bypass;
        bool proceed;
        const char* log;  // the gate's only line, or none
    };
    // Length is measured on the trimmed text, so both versions of "Hello there friends" report 19
    // characters. Two words are too few even at 25 characters, although "We will meet at noon"
    // gets past this check with 20. For the second check, seven clean words are skipped and eight
    // proceed. Below eight, a removed filler, removed duplicates, "the the" or a run-on in the
    // text lets the input through.
    for (const Case& c : {
             Case{"Hello there friends", 0, 0, false, false, "skipped — input too short (chars=19 words=3)"},
             Case{"  Hello there friends \n", 0, 0, true, false, "skipped — input too short (chars=19 words=3)"},
             Case{"Extraordinarily wonderful", 0, 0, false, false, "skipped — input too short (chars=25 words=2)"},
             Case{"Extraordinarily wonderful", 0, 0, true, false, "skipped — input too short (chars=25 words=2)"},
             Case{"We will meet at noon", 0, 0, false, false, "skipped — short & clean (words=5 < 8, no disfluency)"},
             Case{"We will meet at noon", 1, 0, false, true, nullptr},
             Case{"We will meet at noon", 0, 2, false, true, nullptr},
             Case{"We will meet at noon", 0, 0, true, true,
                  "cleanliness gate bypassed — proofread is the explicit rules-engine action"},
             Case{"We will all meet at the station", 0, 0, false, false,
                  "skipped — short & clean (words=7 < 8, no disfluency)"},
             Case{"We will all meet at the station today", 0, 0, false, true, nullptr},
             Case{"I saw the the dog today", 0, 0, false, true, nullptr},
             Case{"we met. then we left", 0, 0, false, true, nullptr},
         }) {
        SCOPED_TRACE(c.input);
        // The log keeps the lines of earlier cases, so the position is noted before the call and
        // only what follows it is compared.
        const int before = FlowLog::messages().size();
        const TPS::ProofreadGate gate =
            TPS::proofreadInputGate(u(c.input), c.fillers, c.dups, c.bypass, Engine::foundationModel, u("gate()"));
        EXPECT_EQ(gate.proceed, c.proceed);
        const QStringList lines = FlowLog::messages().mid(before);
        // Comparing whole lists also fails on an additional line, not just on a wrong one.
        if (c.log)
            EXPECT_EQ(lines, QStringList{u("[AUTOCORRECT] ") + u(c.log)});
        else
            EXPECT_TRUE(lines.isEmpty()) << lines.join(u("\n")).toStdString();
    }
    // The local model goes through the same length check and differs in the prefix of its line.
    const TPS::ProofreadGate local =
        TPS::proofreadInputGate(u("Hello"), 0, 0, false, Engine::localModel, u("gate()"));
    EXPECT_FALSE(local.proceed);
    EXPECT_EQ(FlowLog::messages().last(), u("[AUTOCORRECT-MLX] skipped — input too short (chars=5 words=1)"));
    // Runs of spaces separate words once and the outer ones add nothing, which leaves four.
    EXPECT_EQ(TPS::proofreadInputGate(u("  one two   three four  "), 0, 0, true, Engine::localModel, u("gate()")).wordCount, 4);
}

// Uses the same order as requestLanguageName but returns a code in place of a name. The code is
// lower-cased with its region kept, "FR-ca" to "fr-ca", and a text without a detectable language
// gives no value instead of a fallback phrase.
TEST(CorrectionLanguageCode, PrefersTheTargetThenTheSettingThenTheText) {
    const QString french = u("Nous allons rencontrer toute l'équipe demain matin pour revoir le budget de l'année.");
    struct Case {
        std::optional<QString> target;
        const char* preference;
        QString text;
        std::optional<QString> expected;
    };
    for (const Case& c : {
             Case{u("FR-ca"), "de", french, u("fr-ca")},
             Case{u("auto"), "DE", french, u("de")},
             Case{QString(), "de", french, u("de")},
             Case{std::nullopt, "auto", french, u("fr")},
             Case{u("auto"), "", french, u("fr")},
             Case{std::nullopt, "auto", u("1234 5678"), std::nullopt},
         }) {
        SCOPED_TRACE(c.target.value_or(u("nil")).toStdString() + " / " + c.preference);
        EXPECT_EQ(TPS::correctionLanguageCode(c.text, c.target, u(c.preference)), c.expected);
    }
}

TEST_F(ProofreadGates, OutputAcceptanceGuardsAndFinishesTheAnswer) {
    // Exactly twenty words, one below the 21 needed to keep paragraphs. The answer in two
    // paragraphs is joined with a space here, and the same answer with "again" added keeps its
    // blank line.
    const QString twentyWords =
        u("we looked at all the numbers this morning and then we talked about the plan for the next quarter today");
    const QString twentyOneWords = twentyWords + u(" again");
    struct Case {
        const char* name;
        Engine engine;
        QString input;
        QString raw;
        std::optional<QString> target;
        // Number of words in the input, as the input gate would count them. It is written by hand,
        // so it must be changed together with the input.
        int gateWords;
        // No value means that the answer was rejected and the caller keeps the dictation.
        std::optional<QString> expected;
        QString line;  // a line the decision logs
    };
    // The five cities and three years also appear in the French answer. These shared words carry
    // it past the overlap check, so that the language check is the one to reject it.
    const QString english = u("Paris Berlin Madrid Rome London 2024 2025 2026 we went there to see all the old museums");
    // Expansion is output words divided by input words: 7 / 4 = 1.75 is rejected, 6 / 4 = 1.5 is
    // accepted. The two-word input grows to eight words and still passes, as this guard leaves
    // such short inputs alone, though an empty answer is rejected at that length too. Losing one
    // of two dollar signs rejects the answer, while an added percent sign does not. An answer to a
    // dictated question is rejected for the foundation model only; the local model's identical
    // answer is accepted.
    for (const Case& c : {
             Case{"a clean answer", Engine::foundationModel, u("so we met the client yesterday and we agreed on the plan"),
                  u("So we met the client yesterday, and we agreed on the plan."), u("en"), 12,
                  u("So we met the client yesterday, and we agreed on the plan."), QString()},
             Case{"an empty answer", Engine::foundationModel, u("so we met the client yesterday"), u(""), u("en"), 6,
                  std::nullopt, u("[AUTOCORRECT] empty output rejected — returning input")},
             Case{"an empty answer to a two-word input", Engine::localModel, u("hello there"), u("  \n "), u("en"), 2,
                  std::nullopt, u("[AUTOCORRECT-MLX] empty output rejected — returning input")},
             Case{"an answer the sanitiser empties", Engine::foundationModel, u("hi you"), u("Corrected text:"),
                  u("en"), 2, std::nullopt, u("[AUTOCORRECT] empty output rejected — returning input")},
             Case{"expansion 1.75", Engine::foundationModel, u("we ship it friday"),
                  u("we ship it friday and then party"), u("en"), 4, std::nullopt,
                  u("[AUTOCORRECT] hallucination rejected — overlap=1.00 expansion=1.75 — returning input")},
             Case{"expansion 1.5", Engine::foundationModel, u("we ship it friday"), u("We ship it Friday, then party."),
                  u("en"), 4, u("We ship it Friday, then party."), QString()},
             Case{"overlap 0", Engine::localModel, u("the quick brown fox jumps"), u("A slow red cat sleeps."),
                  u("en"), 5, std::nullopt,
                  u("[AUTOCORRECT-MLX] hallucination rejected — overlap=0.00 expansion=1.00 — returning input")},
             Case{"a two-word input passes the hallucination guard", Engine::foundationModel, u("hello there"),
                  u("Hello there, my dear friend, how are you?"), u("en"), 2,
                  u("Hello there, my dear friend, how are you?"), QString()},
             Case{"a dollar lost", Engine::foundationModel, u("it costs $5 and $6 in total today"),
                  u("It costs $5 and 6 in total today."), u("en"), 8, std::nullopt,
                  u("[AUTOCORRECT] symbol corruption rejected — currency/percent count mismatch — returning input")},
             Case{"a percent added", Engine::foundationModel, u("it costs $5 and $6 in total today"),
                  u("It costs $5 and $6 in total today, 100 %."), u("en"), 8,
                  u("It costs $5 and $6 in total today, 100 %."), QString()},
             Case{"another language", Engine::foundationModel, english,
                  u("Paris Berlin Madrid Rome London 2024 2025 2026 nous y sommes allés pour voir tous les vieux musées"),
                  u("en"), 17, std::nullopt,
                  u("[AUTOCORRECT] language drift rejected — output dominant language differs from input — returning input")},
             Case{"an answer to a question, on the foundation model", Engine::foundationModel,
                  u("what time is the meeting with the design team"),
                  u("The meeting with the design team is at ten."), u("en"), 9, std::nullopt,
                  u("[AUTOCORRECT] answer rejected — output answers the dictation instead of proofreading it — "
                    "returning input")},
             Case{"an answer to a question, on the local model", Engine::localModel,
                  u("what time is the meeting with the design team"),
                  u("The meeting with the design team is at ten."), u("en"), 9,
                  u("The meeting with the design team is at ten."), QString()},
             Case{"a preamble sanitised away", Engine::foundationModel, u("so we met the client yesterday"),
                  u("Here is the corrected text: So we met the client yesterday."), u("en"), 6,
                  u("So we met the client yesterday."),
                  u("[AUTOCORRECT] stripper v2 — raw first 80: \"Here is the corrected text: So we met the client "
                    "yesterday.\"")},
             Case{"twenty words in two paragraphs", Engine::foundationModel, twentyWords,
                  u("We looked at all the numbers this morning.\n\nAnd then we talked about the plan for the next quarter "
                    "today."),
                  u("en"), 20,
                  u("We looked at all the numbers this morning. And then we talked about the plan for the next quarter "
                    "today."),
                  u("[AUTOCORRECT] paragraphs joined, input too short (words=20 < 21)")},
             Case{"twenty-one words keep their paragraphs", Engine::foundationModel, twentyOneWords,
                  u("We looked at all the numbers this morning.\n\nAnd then we talked about the plan for the next quarter "
                    "today again."),
                  u("en"), 21,
                  u("We looked at all the numbers this morning.\n\nAnd then we talked about the plan for the next quarter "
                    "today again."),
                  QString()},
             Case{"casing on the local model", Engine::localModel,
                  u("we met the client then we left the office together"),
                  u("we met the client. then we left the office together."), u("en"), 10,
                  u("We met the client. Then we left the office together."),
                  u("[AUTOCORRECT-MLX] capitalization fix applied")},
             Case{"French spacing on the local model", Engine::localModel, u("Tu viens demain soir avec nous oui"),
                  u("Tu viens demain soir avec nous? Oui!"), u("fr"), 7, u("Tu viens demain soir avec nous ? Oui !"),
                  u("[AUTOCORRECT-MLX] french spacing fix applied")},
         }) {
        SCOPED_TRACE(c.name);
        const int before = FlowLog::messages().size();
        TPS::ProofreadAnswer answer;
        answer.input = c.input;
        answer.rawOutput = c.raw;
        answer.targetLanguage = c.target;
        answer.gateWordCount = c.gateWords;
        // Both clocks start now because the durations in the log are not compared.
        answer.proofreadStart = answer.inferenceStart = TPS::Clock::now();
        // An arbitrary count that must show up in the log of the local model and stay out of the
        // foundation model's.
        answer.outputTokens = 42;
        EXPECT_EQ(TPS::acceptProofreadAnswer(answer, c.engine, u("accept()")), c.expected);
        const QStringList lines = FlowLog::messages().mid(before);
        // Stops the test before first() and last() are called on an empty list.
        ASSERT_FALSE(lines.isEmpty());
        const QString prefix = TPS::proofreadLogPrefix(c.engine);
        // The timing line comes first for accepted and rejected answers alike, so it is written
        // before any guard reports.
        EXPECT_TRUE(lines.first().startsWith(prefix + u(" done — inference="))) << lines.first().toStdString();
        EXPECT_EQ(lines.first().contains(u(" outTokens=42")), c.engine == Engine::localModel);
        // The line may stand anywhere among those of this call; rows with an empty one make no
        // claim about it.
        if (!c.line.isEmpty()) EXPECT_TRUE(lines.contains(c.line)) << lines.join(u("\n")).toStdString();
        // A rejection has to be the last thing logged: no finishing step may report after it.
        if (!c.expected) EXPECT_TRUE(lines.last().endsWith(u(" — returning input")));
    }
}
