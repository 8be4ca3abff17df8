// Proofreading and tone rewriting on the local Gemma model, as the text
// service hands them over: over a scripted engine where what is asked of the
// model and what becomes of its answer is the point (prompts, parameters,
// the gate, the guards, loading and nudging, failures, the processing flag),
// and over the generated Gemma export served by a hub on 127.0.0.1, through
// a real engine and through the program's shared service.

#include "llm/mlx_local_model_side.h"

#include "llm/flow_log.h"
#include "llm/scripted_language_model.h"
#include "text/printers.h"

#include "core/async.h"
#include "core/console.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>

#include <gtest/gtest.h>

#include <memory>

using TPS = TextProcessingService;
using Result = TPS::ProcessingResult;
using scripted::Outcome;
using scripted::run;

namespace {


// Builds the one tone the rewrites here ask for. Its id turns up in the expected log lines as
// tone=professional, and its register sentence is quoted whole in an expected console line, so
// changing either text means changing those expectations too.
RewriteTone professional() {
    return {u("professional"), u("Professional"), u("briefcase"), u("Write in a polished business register."),
            QString(), true};
}

// 13 words and 62 characters, with neither capital nor punctuation. The log expectations spell out
// these counts, so an edit here has to be carried into them.
const QString kDictation = u("so we met the client yesterday and we agreed on the whole plan");
// The dictation with a capital, a comma and a full stop: two characters more, hence the outLen=64
// and outChars=64 expected below.
const QString kProofread = u("So we met the client yesterday, and we agreed on the whole plan.");

// The local engine as the side asks it: what it was asked, and the answers,
// failures and waits the test gives it.
struct ScriptedGemma {
    // One proofreading request as the side made it. Temperature starts at -1 because 0 is a value
    // the proofread really asks for, so a field nobody filled in can't pass for it.
    struct Generation {
        QString system;
        QString user;
        int maxTokens = 0;
        float temperature = -1;
    };
    // One rewrite request. The side hands over the text, the tone and the language apart, not
    // finished prompts, which is why this differs from Generation.
    struct Rewrite {
        QString text;
        QString tonePrompt;
        QString language;
        int maxTokens = 0;
        float temperature = -1;
    };

    // Settable by a test to start with a resident model, and set by scriptedLoad once a load
    // succeeds. The lambdas read it at call time, so a change shows in a service already built.
    bool loaded = false;
    bool downloaded = false;
    // Stays in force for later loads until the test clears it, so a retried load fails again.
    std::optional<QString> loadFailure;
    std::optional<QString> generationFailure;
    // One is used up by each generation that gets past its gate and doesn't fail. Proofreads and
    // rewrites draw on the same list, and when it runs out the answer is an empty string.
    QStringList answers;                                // the generated texts, in turn
    // A generation that finds the list empty doesn't wait at all, so tests without gates need no
    // setup.
    QList<std::shared_ptr<async::Event>> gates;         // generations wait for these, in turn
    // Divided by totalTime this gives the logged token rate: 30 tokens in 2.0 seconds read
    // tokPerSec=15.0 in the rewrite test.
    int outputTokens = 7;
    double totalTime = 0.0;

    int loads = 0;
    QList<Generation> generations;
    QList<Rewrite> rewrites;

    // The returned calls point back at this object, so it has to outlive each service built on
    // them and stay at the same address. Assigning a fresh ScriptedGemma to it is fine: the
    // address remains and the calls see the new state.
    MLXLocalModelSide::Engine engine();
};

// Counts the attempt before it can fail, so loads includes failed ones. A free function, not a
// coroutine lambda, because a lambda's captures live in the lambda object and not in the coroutine
// frame; here the pointer is copied into the frame.
QCoro::Task<void> scriptedLoad(ScriptedGemma* gemma) {
    ++gemma->loads;
    if (gemma->loadFailure) throw LanguageModelError(LanguageModelError::Kind::invalidModel, *gemma->loadFailure);
    gemma->loaded = true;
    co_return;
}

// The common end of both kinds of request: waits for its gate if there is one, then throws or
// hands out the next answer. Answers are thus given in the order the gates open, not the order the
// requests were made.
QCoro::Task<MLXLLMEngine::GenerationResult> scriptedAnswer(ScriptedGemma* gemma) {
    if (!gemma->gates.isEmpty()) {
        // Taken off the list before the wait, so that a second generation starting meanwhile gets
        // the next gate and not this one. The local shared_ptr keeps the event alive while the
        // coroutine is suspended on its raw pointer.
        const std::shared_ptr<async::Event> gate = gemma->gates.takeFirst();
        QCoro::Task<bool> waiting = async::anyOf({gate.get()}, std::chrono::milliseconds(-1));
        co_await waiting;
    }
    // Checked after the gate and before an answer is taken, so a failed generation leaves the list
    // of answers as it was.
    if (gemma->generationFailure)
        throw LanguageModelError(LanguageModelError::Kind::runtime, *gemma->generationFailure);
    MLXLLMEngine::GenerationResult result;
    result.text = gemma->answers.isEmpty() ? QString() : gemma->answers.takeFirst();
    result.outputTokens = gemma->outputTokens;
    result.totalTime = gemma->totalTime;
    co_return result;
}

// Only the generated text is scripted; turning it into paragraphs is the engine's own
// structuredRewriteResult. The parsedJSON values the tests expect therefore come from the real
// parser.
QCoro::Task<MLXLLMEngine::StructuredRewriteResult> scriptedRewrite(ScriptedGemma* gemma) {
    QCoro::Task<MLXLLMEngine::GenerationResult> answering = scriptedAnswer(gemma);
    const MLXLLMEngine::GenerationResult generated = co_await answering;
    co_return MLXLLMEngine::structuredRewriteResult(generated);
}

// Wires each call the side can make to this object's fields. Requests are recorded in the plain
// lambdas and answered by the coroutines above.
MLXLocalModelSide::Engine ScriptedGemma::engine() {
    MLXLocalModelSide::Engine calls;
    calls.isLoaded = [this] { return loaded; };
    // Names a model only while one is loaded, as the label in the log needs: nil before a load,
    // Gemma 4 E2B after it.
    calls.currentModel = [this]() -> std::optional<MLXModelChoice> {
        return loaded ? std::optional(MLXModelChoice::gemma4_e2b) : std::nullopt;
    };
    calls.selectedModelDownloaded = [this] { return downloaded; };
    calls.loadSelectedModel = [this] { return scriptedLoad(this); };
    calls.generate = [this](QString system, QString user, int maxTokens, float temperature) {
        // Recorded before the answering coroutine is created, so a request is counted even when it
        // then waits at a gate or fails.
        generations.append({system, user, maxTokens, temperature});
        return scriptedAnswer(this);
    };
    calls.rewriteStructured = [this](QString text, QString tonePrompt, QString language, int maxTokens,
                                     float temperature) {
        rewrites.append({text, tonePrompt, language, maxTokens, temperature});
        return scriptedRewrite(this);
    };
    return calls;
}

// For log lines that go on with a measured time or score, where only the beginning can be known
// beforehand.
bool anyStartsWith(const QStringList& lines, const QString& prefix) {
    for (const QString& line : lines)
        if (line.startsWith(prefix)) return true;
    return false;
}

// Holds the scripted engine, the similarity score and the captured console for one test. Each test
// sets up gemma, builds a service from dependencies(), runs one operation or more, and then
// compares the result with the recorded requests and the logs.
class LocalModelSide : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::standard().setBool(u("debugLoggingEnabled"), true);
        // A correction language left in the settings would decide the language named to the model
        // whenever a test gives no target or "auto".
        UserDefaults::standard().removeObject(u("preferredCorrectionLanguage"));
        // The switch is one for the whole program, so the earlier one is kept and put back in
        // TearDown.
        previousSwitch = Console::setDebugSwitch([] { return true; });
    }
    void TearDown() override {
        Console::setDebugSwitch(previousSwitch);
        // Takes away the foundation model that the fallback test installs, so that it can't answer
        // in a later test.
        SystemLanguageModel::setDefaultModel(nullptr);
    }

    // A new side on each call, but always over the same gemma, so services built one after another
    // in a loop share its counters and recorded requests.
    TPS::Dependencies dependencies() {
        TPS::Dependencies d;
        d.localModel = std::make_shared<MLXLocalModelSide>(gemma.engine());
        // Reads the member when the score is asked for, not when the service is built. The texts
        // to be compared are ignored: the test alone decides the score.
        d.similarity = [this](QString, QString) { return score(similarity); };
        return d;
    }
    // Takes the score by value, so the coroutine frame holds its own copy and doesn't depend on
    // the fixture or the lambda. No value stands for a score that couldn't be had.
    static QCoro::Task<std::optional<double>> score(std::optional<double> value) { co_return value; }

    // Runs one proofread to its end with the local engine named outright. The defaults leave the
    // gate in force: no fillers stripped, no bypass, and the count of stripped duplicates fixed at
    // 0.
    Outcome<Result> proofread(TPS& service, const QString& text, std::optional<QString> target = u("en"),
                              std::optional<QString> context = std::nullopt, int fillers = 0, bool bypass = false) {
        return run(service.proofread(text, target, context, fillers, 0, bypass, RewriteEngineChoice::mlxGemma4));
    }
    // The same for a rewrite, with the tone fixed. The context defaults to none, which the log
    // shows as ctx=false.
    Outcome<Result> rewrite(TPS& service, const QString& text, std::optional<QString> target = u("en"),
                            std::optional<QString> context = std::nullopt) {
        return run(service.rewrite(text, professional(), target, context, RewriteEngineChoice::mlxGemma4));
    }

    ScriptedGemma gemma;
    std::optional<double> similarity;
    ConsoleCapture console;
    Console::Switch previousSwitch;
};

}  // namespace

// ---------------------------------------------------------------------------
// Proofreading

TEST_F(LocalModelSide, ProofreadLoadsTheModelAsksWithItsPromptsAndFinishesTheAnswer) {
    // On disk but not resident, so the proofread has to load before it can ask; the single load
    // expected below proves that it did.
    gemma.downloaded = true;
    // Needs two repairs to become kProofread: the reasoning block has to go, and the first letter
    // has to be raised. The comma and full stop are already there.
    gemma.answers << u("<think>the clause needs a comma</think>so we met the client yesterday, and we agreed on the "
                       "whole plan.");
    TPS service(dependencies());
    // The blanks around the context are deliberate: the user prompt below holds it trimmed.
    const Outcome<Result> outcome = proofread(service, kDictation, u("en"), u("  Acme, Zurich "));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(*outcome.value, (Result{kDictation, kProofread, Result::Operation::proofread()}));
    EXPECT_EQ(gemma.loads, 1);
    EXPECT_FALSE(service.isProcessing());

    ASSERT_EQ(gemma.generations.size(), 1);
    const ScriptedGemma::Generation asked = gemma.generations.first();
    EXPECT_EQ(asked.system, TPS::mlxProofreadPrompt(u("English")));
    // The vocabulary comes first and the dictation last, set apart by a blank line. The dictation
    // goes out as it came, without any change.
    EXPECT_EQ(asked.user, u("Vocabulary_: Acme, Zurich\n\nDictated_text:\n") + kDictation);
    EXPECT_EQ(asked.maxTokens, 600);
    EXPECT_EQ(asked.temperature, 0.0f);

    const QList<FlowLog::Entry> entries = FlowLog::entries();
    QStringList lines;
    for (const FlowLog::Entry& e : entries) {
        if (!e.message.startsWith(u("[AUTOCORRECT-MLX]"))) continue;
        lines << e.message;
        // Only the start and done lines are held to the function name; the other lines with this
        // tag may come from elsewhere.
        if (e.message.startsWith(u("[AUTOCORRECT-MLX] start")) || e.message.startsWith(u("[AUTOCORRECT-MLX] done"))) {
            EXPECT_EQ(e.function, u("proofreadWithMLX(_:targetLanguage:context:fillersStripped:dupsStripped:bypassCleanlinessGate:)"));
        }
    }
    EXPECT_TRUE(lines.contains(u("[AUTOCORRECT-MLX] start — lang=English ctx=true words=13 chars=62 preStripped(fillers=0,dups=0)")))
        << lines.join(u("\n")).toStdString();
    EXPECT_TRUE(anyStartsWith(lines, u("[AUTOCORRECT-MLX] done — inference=")));
    bool doneLine = false;
    // The inference time in the middle of the line differs from run to run, so the line is pinned
    // by its beginning and its end.
    for (const QString& line : lines)
        doneLine = doneLine || (line.startsWith(u("[AUTOCORRECT-MLX] done")) && line.endsWith(u(" outChars=64 outTokens=7")));
    EXPECT_TRUE(doneLine) << lines.join(u("\n")).toStdString();
    EXPECT_TRUE(lines.contains(u("[AUTOCORRECT-MLX] capitalization fix applied")));
    EXPECT_TRUE(console.contains(u("[AUTOCORRECT] MLX done — changed=true inLen=62 outLen=64")));
}

// Three answers are refused and give the dictation back; the fourth is accepted and marks where
// the refusing stops. Each case also names its log line, since the returned text alone wouldn't
// tell which guard decided.
TEST_F(LocalModelSide, ProofreadKeepsTheDictationWhenTheAnswerCannotBeUsed) {
    const QString question = u("what time is the meeting with the design team");
    struct Case {
        const char* name;
        QString input;
        QString answer;
        QString expected;
        QString line;  // a flow-log line the decision writes
    };
    // The refused answer of other words shares only "on" and "the" with the dictation, while the
    // accepted one repeats most words of the question. That difference is what the overlap guard
    // goes by.
    const QList<Case> cases = {
        {"an empty answer", kDictation, QString(), kDictation,
         u("[AUTOCORRECT-MLX] empty output rejected — returning input")},
        {"nothing but reasoning", kDictation, u("<think>nothing to fix here</think>"), kDictation,
         u("[AUTOCORRECT-MLX] empty output rejected — returning input")},
        {"other words", kDictation, u("A slow red cat sleeps on the warm mat all day."), kDictation,
         u("[AUTOCORRECT-MLX] hallucination rejected — overlap=")},
        // The answer guard is the foundation model's: here the other guards decide.
        {"an answer to the dictation", question, u("The meeting with the design team is at ten."),
         u("The meeting with the design team is at ten."), u("[AUTOCORRECT-MLX] done — inference=")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gemma.loaded = true;
        gemma.answers = {c.answer};
        TPS service(dependencies());
        // The flow log also holds the lines of earlier cases, and the first two cases expect the
        // same line. Looking only past this index keeps one case from passing on another's line.
        const int before = FlowLog::messages().size();
        const Outcome<Result> outcome = proofread(service, c.input);
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->originalText, c.input);
        EXPECT_EQ(outcome.value->processedText, c.expected);
        const QStringList lines = FlowLog::messages().mid(before);
        EXPECT_TRUE(anyStartsWith(lines, c.line)) << lines.join(u("\n")).toStdString();
        EXPECT_FALSE(service.isProcessing());
    }
}

// Shows the gate from both sides: four words stay here even with the bypass, and five clean words
// go to the model only if a filler was stripped before or the bypass is set. A text held back is
// returned unchanged.
TEST_F(LocalModelSide, ProofreadSendsOnlyWhatTheGateLetsThrough) {
    struct Case {
        const char* name;
        QString text;
        int fillers;
        bool bypass;
        bool asked;
    };
    const QList<Case> cases = {
        {"too short even when bypassed", u("we ship it friday"), 0, true, false},
        {"five clean words", u("we met the client today"), 0, false, false},
        {"five words after a filler went", u("we met the client today"), 1, false, true},
        {"five words, the profile asks for it", u("we met the client today"), 0, true, true},
    };
    gemma.loaded = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The requests pile up in the shared gemma, so they are cleared to let each case count
        // from zero.
        gemma.generations.clear();
        // Differs from the input by a capital and a full stop, so the returned text shows whether
        // the model was used.
        gemma.answers = {u("We met the client today.")};
        TPS service(dependencies());
        const Outcome<Result> outcome = proofread(service, c.text, u("en"), std::nullopt, c.fillers, c.bypass);
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(gemma.generations.size(), c.asked ? 1 : 0);
        EXPECT_EQ(outcome.value->processedText, c.asked ? u("We met the client today.") : c.text);
    }
}

// The local engine is asked once and fails, then the foundation model is asked once and its answer
// is returned. The caller sees a normal result; only the logs tell of the failure.
TEST_F(LocalModelSide, AFailedGenerationIsLoggedAndTheFoundationModelProofreadsInstead) {
    auto foundation = std::make_shared<scripted::Model>();
    SystemLanguageModel::setDefaultModel(foundation);
    foundation->replies << scripted::answer({kProofread});
    gemma.loaded = true;
    gemma.generationFailure = u("the decoder stopped");
    TPS service(dependencies());
    QList<bool> changes;
    service.setProcessingObserver([&](bool on) { changes << on; });

    const Outcome<Result> outcome = proofread(service, kDictation);
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->processedText, kProofread);
    EXPECT_EQ(gemma.generations.size(), 1);
    EXPECT_EQ(foundation->requests.size(), 1);
    EXPECT_TRUE(FlowLog::messages().contains(u("[AUTOCORRECT-MLX] failed: the decoder stopped")));
    EXPECT_TRUE(console.contains(u("[AUTOCORRECT] MLX failed: the decoder stopped — falling back to the on-device language model")));
    EXPECT_FALSE(service.isProcessing());
    // The flag goes down when the local attempt ends and up again for the foundation model. An
    // observer therefore sees two rounds for one proofread, and must not take the first false for
    // the end.
    EXPECT_EQ(changes, (QList<bool>{true, false, true, false}));
}

// "auto" names no language: the prompt gets the preference or the text's own.
TEST_F(LocalModelSide, TheLanguageNamedToTheModelIsNeverAuto) {
    const QString noLanguage = u("4711 0815 2024 1999 3000 42");
    struct Case {
        const char* name;
        std::optional<QString> target;
        QString preference;
        QString text;
        QString expected;
    };
    // The order of choice is the target, then the preference, then the language recognised in the
    // text; "auto" counts as no choice in either of the first two. With es as target and fr as
    // preference the result is Spanish. Six groups of digits give no language, which leaves the
    // phrase for the input's own language.
    const QList<Case> cases = {
        {"auto everywhere: the text's language", u("auto"), u("auto"), kDictation, u("English")},
        {"no target, a preference", std::nullopt, u("fr"), kDictation, u("French")},
        {"auto target, a preference", u("auto"), u("de"), kDictation, u("German")},
        {"a target", u("es"), u("fr"), kDictation, u("Spanish")},
        {"nothing recognisable", u("auto"), u("auto"), noLanguage, TPS::sameLanguageAsInput()},
    };
    gemma.loaded = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults::standard().setValue(u("preferredCorrectionLanguage"), c.preference);
        TPS service(dependencies());
        // One answer for the proofread and one for the rewrite. Handing the text back unchanged
        // keeps the case about the request and not about the guards.
        gemma.answers = {c.text, c.text};
        // The bypass is set so that the cleanliness gate can't hold a text back; without a request
        // there would be no prompt to look at.
        proofread(service, c.text, c.target, std::nullopt, 0, true);
        rewrite(service, c.text, c.target);
        ASSERT_FALSE(gemma.generations.isEmpty());
        ASSERT_FALSE(gemma.rewrites.isEmpty());
        // Requests gather over all cases, so the latest one belongs to this case.
        EXPECT_EQ(gemma.generations.last().system, TPS::mlxProofreadPrompt(c.expected));
        EXPECT_EQ(gemma.rewrites.last().language, c.expected);
        // The counts are worked out from the text here: the digits give words=6 chars=27, the
        // dictation words=13 chars=62.
        EXPECT_TRUE(FlowLog::messages().contains(u("[REWRITE-MLX] start — tone=professional lang=") + c.expected +
                                                 u(" ctx=false words=%1 chars=%2")
                                                     .arg(c.text.split(u(" ")).size())
                                                     .arg(c.text.size())));
    }
}

// ---------------------------------------------------------------------------
// Tone rewriting

TEST_F(LocalModelSide, RewriteSendsTheStrippedInputAndReturnsTheGuardedParagraphs) {
    gemma.loaded = true;
    gemma.outputTokens = 30;
    gemma.totalTime = 2.0;
    // A fenced JSON answer, so both the fence and the object have to be read before the paragraphs
    // can be joined by a blank line.
    const QString answer =
        u("```json\n{\"paragraphs\": [\"So we met the client yesterday.\", \"We agreed on the whole plan.\"]}\n```");
    // Twice, because the rewrite at the end of the test uses up a second one.
    gemma.answers = {answer, answer};
    const QString dictation = u("um so we met the client yesterday and we agreed on the whole plan");
    TPS service(dependencies());
    const Outcome<Result> outcome = rewrite(service, dictation, u("en"), u("Acme"));
    ASSERT_TRUE(outcome.value);
    // The result keeps the dictation with its "um" as the original text, though the model was sent
    // the stripped one.
    EXPECT_EQ(*outcome.value, (Result{dictation, u("So we met the client yesterday.\n\nWe agreed on the whole plan."),
                                      Result::Operation::rewrite(professional())}));

    ASSERT_EQ(gemma.rewrites.size(), 1);
    const ScriptedGemma::Rewrite asked = gemma.rewrites.first();
    // Removing "um" leaves "so" at the front, and it is sent with a capital. The model thus gets
    // 62 characters for a dictation of 65.
    EXPECT_EQ(asked.text, u("So we met the client yesterday and we agreed on the whole plan"));
    EXPECT_EQ(asked.tonePrompt, professional().tonePrompt);
    EXPECT_EQ(asked.language, u("English"));
    EXPECT_EQ(asked.maxTokens, 600);
    EXPECT_EQ(asked.temperature, 0.2f);

    const QStringList lines = FlowLog::messages();
    // Counted before the filler is stripped: 14 words and 65 characters, where the stripped text
    // has 13 and 62.
    EXPECT_TRUE(lines.contains(u("[REWRITE-MLX] start — tone=professional lang=English ctx=true words=14 chars=65")));
    EXPECT_TRUE(lines.contains(u("[FILLER-STRIP] removed=um lang=en in=65 out=62")));
    EXPECT_TRUE(anyStartsWith(lines, u("[REWRITE-MLX] done — paragraphs=2 parsedJSON=true inference=")));
    bool rate = false;
    // 30 tokens over 2.0 seconds, as set at the top of the test. The end of the line can be pinned
    // because both numbers are scripted.
    for (const QString& line : lines) rate = rate || (line.startsWith(u("[REWRITE-MLX] done")) && line.endsWith(u("tokPerSec=15.0")));
    EXPECT_TRUE(rate) << lines.join(u("\n")).toStdString();
    EXPECT_TRUE(anyStartsWith(lines, u("[REWRITE-MLX] safety — overlap=")));
    EXPECT_TRUE(console.contains(u("[REWRITE] enter MLX — tone=professional lang=en mlxLoaded=true model=Gemma 4 E2B inputLen=65")));
    EXPECT_TRUE(console.contains(
        u("[REWRITE-MLX] generate — toneId=professional lang=English tonePromptSnippet=\"Write in a polished business "
          "register.\" inputSnippet=\"So we met the client yesterday and we agreed on the whole plan\"")));
    // 31 characters, two line breaks and 28 characters make 61. In the snippet each line break
    // becomes a space, hence the two spaces between the sentences, while the returned text keeps
    // its blank line.
    EXPECT_TRUE(console.contains(u("[REWRITE-MLX] raw output (61 chars, parsedJSON=true): \"So we met the client "
                                   "yesterday.  We agreed on the whole plan.\"")));
    EXPECT_TRUE(console.contains(u("[REWRITE] MLX done — changed=true inLen=65 outLen=61")));
    EXPECT_FALSE(service.isProcessing());
    EXPECT_FALSE(service.rewriteNeedsModelDownload());

    // The context only shows in the log: the model is asked the same.
    rewrite(service, dictation, u("en"), std::nullopt);
    ASSERT_EQ(gemma.rewrites.size(), 2);
    EXPECT_EQ(gemma.rewrites.last().text, asked.text);
    EXPECT_EQ(gemma.rewrites.last().tonePrompt, asked.tonePrompt);
    EXPECT_EQ(gemma.rewrites.last().language, asked.language);
}

// A rewrite that finds no resident model loads one only if it is on disk. Otherwise, or when the
// load fails, it returns the caller's text and raises the download flag; no other model steps in.
TEST_F(LocalModelSide, RewriteLoadsADownloadedModelAndOtherwiseNudges) {
    const QString dictation = u("um so we met the client yesterday and we agreed on the whole plan");
    const QString answer = u("So we met the client yesterday and agreed on the whole plan.");
    struct Case {
        const char* name;
        bool downloaded;
        std::optional<QString> loadFailure;
        int loads;
        bool rewritten;
        QStringList printed;
    };
    const QList<Case> cases = {
        {"neither resident nor downloaded", false, std::nullopt, 0, false,
         {u("[REWRITE] MLX not loaded — Gemma required, NO Apple fallback; returning raw text + nudge")}},
        {"downloaded, not resident", true, std::nullopt, 1, true,
         {u("[REWRITE] MLX downloaded but not resident — loading and waiting")}},
        {"downloaded, the load fails", true, u("the decoder has no \"logits\""), 1, false,
         {u("[REWRITE] MLX downloaded but not resident — loading and waiting"),
          u("[REWRITE] MLX load failed: the decoder has no \"logits\" — will nudge"),
          u("[REWRITE] MLX not loaded — Gemma required, NO Apple fallback; returning raw text + nudge")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share some of their printed lines, so a line left from the case before would
        // hide a missing one.
        console.clear();
        gemma = ScriptedGemma();
        gemma.downloaded = c.downloaded;
        gemma.loadFailure = c.loadFailure;
        // Two answers, because a case that is served rewrites twice. In the other cases they stay
        // unused.
        gemma.answers = {answer, answer};
        TPS service(dependencies());
        const int before = FlowLog::messages().size();
        const Outcome<Result> outcome = rewrite(service, dictation);
        ASSERT_TRUE(outcome.value);
        const QStringList lines = FlowLog::messages().mid(before);
        // Not served: the caller's text as it came, fillers and all.
        EXPECT_EQ(outcome.value->processedText, c.rewritten ? answer : dictation);
        EXPECT_EQ(gemma.loads, c.loads);
        EXPECT_EQ(gemma.rewrites.size(), c.rewritten ? 1 : 0);
        EXPECT_EQ(service.rewriteNeedsModelDownload(), !c.rewritten);
        for (const QString& line : c.printed) EXPECT_TRUE(console.contains(line)) << line.toStdString();
        // Follows downloaded and not the outcome: the line is written before the load is tried, so
        // it is there even when the load then fails.
        EXPECT_EQ(lines.contains(u("[REWRITE] MLX downloaded, not resident — loading and waiting")), c.downloaded);
        EXPECT_EQ(lines.contains(u("[REWRITE] MLX not loaded — Gemma required, no fallback")), !c.rewritten);
        // Resident now (or still not): a second rewrite does not load again.
        rewrite(service, dictation);
        // After a good load the count stays at 1. After a failed one the model still isn't
        // resident, so the second rewrite tries again and 2 * 1 gives 2; with nothing on disk it
        // stays at 0.
        EXPECT_EQ(gemma.loads, c.rewritten ? 1 : 2 * c.loads);
        EXPECT_FALSE(service.isProcessing());
    }
}

TEST_F(LocalModelSide, RewriteRefusalsKeepTheDictation) {
    const QString dictation = u("um so we met the client yesterday and we agreed on the whole plan");
    // What a refused answer gives back: without the "um" and with a capital, so it can be told
    // from the dictation that a failed generation returns.
    const QString stripped = u("So we met the client yesterday and we agreed on the whole plan");
    const QString good = u("So we met the client yesterday and agreed on the whole plan.");
    struct Case {
        const char* name;
        QString input;
        QString answer;
        std::optional<QString> failure;
        std::optional<double> similarity;
        QString expected;
        QString line;
    };
    // Each case reaches a different decision. Three copies of the 60-character answer with blanks
    // between make 182 characters against 62, about 2.9 times and so over 2.5. A score of 0.3 is
    // under the 0.5 threshold, while no score at all lets the answer through. "ship it" has
    // nothing to strip, so it comes back as it is.
    const QList<Case> cases = {
        // A failed generation gives back the caller's text; a refused answer the stripped one.
        {"the generation fails", dictation, QString(), u("the deadline passed"), std::nullopt, dictation,
         u("[REWRITE-MLX] failed: the deadline passed — no fallback")},
        {"JSON fragments left over", dictation, good.chopped(1) + u("\"}"), std::nullopt, std::nullopt, stripped,
         u("[REWRITE-MLX] json artifacts rejected — parsedJSON=false — returning input")},
        {"an answer that grew", dictation, good + u(" ") + good + u(" ") + good, std::nullopt, std::nullopt, stripped,
         u("[REWRITE-MLX] hallucination rejected — reason=bloat (expansion>2.5)")},
        {"an empty answer to two words", u("ship it"), u("   "), std::nullopt, std::nullopt, u("ship it"),
         u("[REWRITE-MLX] hallucination rejected — reason=empty output")},
        {"another meaning", dictation, good, std::nullopt, 0.3, stripped,
         u("[REWRITE-MLX] semantic drift rejected — score=0.300 < 0.5")},
        {"a missing score accepts", dictation, good, std::nullopt, std::nullopt, good,
         u("[REWRITE-MLX] semantic — score=n/a threshold=0.5 elapsed=")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a clean engine, so that the failure set for the first case doesn't carry
        // over into the next.
        gemma = ScriptedGemma();
        gemma.loaded = true;
        gemma.generationFailure = c.failure;
        gemma.answers = {c.answer};
        similarity = c.similarity;
        TPS service(dependencies());
        const int before = FlowLog::messages().size();
        const Outcome<Result> outcome = rewrite(service, c.input);
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->originalText, c.input);
        EXPECT_EQ(outcome.value->processedText, c.expected);
        EXPECT_TRUE(anyStartsWith(FlowLog::messages().mid(before), c.line))
            << FlowLog::messages().mid(before).join(u("\n")).toStdString();
        // The model was resident and was asked, so a refusal or failure must not send the user to
        // download it.
        EXPECT_FALSE(service.rewriteNeedsModelDownload());
        EXPECT_FALSE(service.isProcessing());
    }
    // The console isn't cleared between the cases, so the line from the first one can still be
    // found here.
    EXPECT_TRUE(console.contains(u("[REWRITE] MLX failed: the deadline passed — NO fallback; returning raw text")));
}

// Two operations on one service, held open by a gate each, so the test decides which ends first.
// The flag has to follow the number still running: if the end of the first one lowered it, the
// middle check would fail.
TEST_F(LocalModelSide, OverlappingLocalOperationsKeepTheProcessingFlagUpUntilTheLastEnds) {
    gemma.loaded = true;
    auto first = std::make_shared<async::Event>();
    auto second = std::make_shared<async::Event>();
    gemma.gates = {first, second};
    // In the order the gates are opened: the proofread is released first and takes the first
    // answer.
    gemma.answers = {kProofread, u("So we met the client yesterday and agreed on the whole plan.")};
    TPS service(dependencies());
    QList<bool> changes;
    service.setProcessingObserver([&](bool on) { changes << on; });

    // Both tasks are started and left waiting; neither can end before its gate is set, so they are
    // sure to overlap.
    QCoro::Task<Outcome<Result>> a = scripted::settle(
        service.proofread(kDictation, u("en"), std::nullopt, 0, 0, false, RewriteEngineChoice::mlxGemma4));
    QCoro::Task<Outcome<Result>> b =
        scripted::settle(service.rewrite(kDictation, professional(), u("en"), std::nullopt, RewriteEngineChoice::mlxGemma4));
    EXPECT_TRUE(service.isProcessing());
    first->set();
    ASSERT_TRUE(waitUntil([&] { return a.isReady(); }));
    // The proofread is over, but the rewrite still waits at the second gate.
    EXPECT_TRUE(service.isProcessing());
    second->set();
    ASSERT_TRUE(waitUntil([&] { return b.isReady(); }));
    EXPECT_FALSE(service.isProcessing());
    // One rise and one fall for the two operations: the observer hears nothing when the second
    // starts or the first ends.
    EXPECT_EQ(changes, (QList<bool>{true, false}));
    EXPECT_EQ(QCoro::waitFor(std::move(a)).value->processedText, kProofread);
    EXPECT_EQ(QCoro::waitFor(std::move(b)).value->processedText, u("So we met the client yesterday and agreed on the whole plan."));
}

TEST(LocalModelSideLogs, SnippetsCutAtTheirLengthAndFlattenLines) {
    // 79 letters and an accented one make exactly 80 characters, the longest text that a limit of
    // 80 leaves whole. One more "b" is cut off, and the ellipsis that may replace it comes on top
    // of the 80.
    const QString eighty = QString(79, QLatin1Char('a')) + u("é");
    struct Case {
        QString text;
        int length;
        bool ellipsis;
        QString expected;
    };
    // Each line break turns into one space, so an empty line leaves two. Three thumbs take six
    // UTF-16 units, yet a limit of 2 keeps two of them: the length counts whole characters and no
    // surrogate pair is split.
    for (const Case& c : {
             Case{eighty, 80, true, eighty},
             Case{eighty + u("b"), 80, true, eighty + u("…")},
             Case{eighty + u("b"), 80, false, eighty},
             Case{u("one\ntwo\n\nthree"), 120, false, u("one two  three")},
             Case{u("👍👍👍"), 2, true, u("👍👍…")},
         }) {
        EXPECT_EQ(MLXLocalModelSide::snippet(c.text, c.length, c.ellipsis), c.expected) << c.text.toStdString();
    }
    EXPECT_EQ(MLXLocalModelSide::modelLabel(MLXModelChoice::gemma4_e2b), u("Gemma 4 E2B"));
    EXPECT_EQ(MLXLocalModelSide::modelLabel(MLXModelChoice::gemma4_e4b), u("Gemma 4 E4B"));
    EXPECT_EQ(MLXLocalModelSide::modelLabel(std::nullopt), u("nil"));
}

// ---------------------------------------------------------------------------
// Over the generated Gemma export

namespace {

const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

// Serves the generated model files from a local hub and points the downloader's base address at
// it, so the tests go through real downloading, loading and generating without the public hub.
class OverTheGemmaExport : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the settings below, which it would otherwise wipe. It also empties the
        // model cache, so a test begins with nothing on disk and the first use has to download.
        TestEnvironment::resetSettingsAndModelCache();
        UserDefaults::standard().setBool(u("debugLoggingEnabled"), true);
        // A fatal failure in SetUp keeps the test body from running, so no test tries to download
        // from a hub that isn't there.
        ASSERT_TRUE(hub.listening());
        const QDir root(gemma_fixture::modelFolder());
        for (const QString& file : gemma_fixture::modelFiles())
            hub.addFile(file, readFileBytes(root.filePath(file)), file.startsWith(QLatin1String("onnx/")));
        hub.setCommit(kCommit);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    }

    hubtest::HubServer hub;
    ConsoleCapture console;
};

}  // namespace

// Takes one engine through three states: nothing on disk, on disk but unloaded, and destroyed. The
// steps build on each other, as the files fetched for the proofread are what the rewrite loads.
TEST_F(OverTheGemmaExport, ProofreadAndRewriteGiveThePlantedAnswer) {
    const QString dictation = QString::fromUtf8(gemma_fixture::kProofreadDictation);
    const QString planted = QString::fromUtf8(gemma_fixture::kProofreadAnswer);
    MLXLLMEngine engine;
    TPS::Dependencies dependencies;
    dependencies.localModel = std::make_shared<MLXLocalModelSide>(engine);
    TPS service(dependencies);

    // Not resident: the proofread loads the selected model (downloading it), then asks it.
    const Outcome<Result> proofread =
        run(service.proofread(dictation, u("en"), std::nullopt, 0, 0, false, RewriteEngineChoice::mlxGemma4));
    ASSERT_TRUE(proofread.value);
    EXPECT_EQ(proofread.value->processedText, planted);
    EXPECT_EQ(engine.loadState().kind, MLXLLMEngine::LoadState::Kind::loaded);
    EXPECT_EQ(engine.currentModel(), MLXModelChoice::gemma4_e2b);
    EXPECT_TRUE(console.contains(u("[AUTOCORRECT] MLX done — changed=true inLen=%1 outLen=%2")
                                     .arg(dictation.size())
                                     .arg(planted.size())));

    // Downloaded, not resident: the rewrite loads it from disk and rewrites
    // (the answer is plain text, not JSON).
    engine.unload();
    // Taken after the download and before the rewrite. An unchanged count afterwards proves that
    // the load needed nothing from the hub.
    const int requests = hub.requests().size();
    // Names no engine, and the console line checked below shows that the rewrite goes to the local
    // model all the same.
    const Outcome<Result> rewritten = run(service.rewrite(dictation, professional(), u("en"), std::nullopt, std::nullopt));
    ASSERT_TRUE(rewritten.value);
    EXPECT_EQ(rewritten.value->processedText, planted);
    EXPECT_EQ(hub.requests().size(), requests);
    EXPECT_TRUE(console.contains(u("[REWRITE] MLX downloaded but not resident — loading and waiting")));
    EXPECT_TRUE(anyStartsWith(FlowLog::messages(), u("[REWRITE-MLX] done — paragraphs=1 parsedJSON=false inference=")));
    EXPECT_FALSE(service.rewriteNeedsModelDownload());

    // An engine that has gone serves nothing.
    auto gone = std::make_unique<MLXLLMEngine>();
    MLXLocalModelSide orphan(*gone);
    // The side is still there while its engine is destroyed. It must notice this and report that
    // nothing is loaded, instead of reaching into the freed engine.
    gone.reset();
    EXPECT_FALSE(orphan.isLoaded());
    EXPECT_EQ(orphan.currentModelLabel(), u("nil"));
    // Works on a copy of the orphaned side, which has to know as well that the engine is gone. The
    // rewrite then ends like one without a model: the text unchanged and the flag raised.
    TPS orphaned(TPS::Dependencies{std::make_shared<MLXLocalModelSide>(orphan), {}, {}, {}, 10.0});
    const Outcome<Result> unserved = run(orphaned.rewrite(dictation, professional(), u("en"), std::nullopt, std::nullopt));
    ASSERT_TRUE(unserved.value);
    EXPECT_EQ(unserved.value->processedText, dictation);
    EXPECT_TRUE(orphaned.rewriteNeedsModelDownload());
}

// The program's one service rewrites and proofreads on the program's one
// local engine.
TEST_F(OverTheGemmaExport, TheSharedServiceWorksOnTheSharedLocalEngine) {
    const QString dictation = QString::fromUtf8(gemma_fixture::kProofreadDictation);
    const QString planted = QString::fromUtf8(gemma_fixture::kProofreadAnswer);
    TPS& service = TPS::shared();
    EXPECT_EQ(&service, &TPS::shared());
    // The shared service outlives a single test, so the flag is lowered here for a known start and
    // again at the end for whatever runs next.
    service.setRewriteNeedsModelDownload(false);
    // The shared engine lives as long as the program too. Were it already loaded by an earlier
    // test, the rewrite below would be served and there would be no nudge to check.
    ASSERT_NE(MLXLLMEngine::shared().loadState().kind, MLXLLMEngine::LoadState::Kind::loaded);

    // Nothing on disk: the rewrite keeps the text and asks for the download.
    const Outcome<Result> nudged = run(service.rewrite(dictation, professional(), u("en"), std::nullopt, std::nullopt));
    ASSERT_TRUE(nudged.value);
    EXPECT_EQ(nudged.value->processedText, dictation);
    EXPECT_TRUE(service.rewriteNeedsModelDownload());
    EXPECT_TRUE(console.contains(
        u("[REWRITE] enter MLX — tone=professional lang=en mlxLoaded=false model=nil inputLen=%1").arg(dictation.size())));

    // With nothing on disk a proofread does what the rewrite above refused to do: it downloads and
    // loads the model. This has to come after the nudge and before the last rewrite, which needs
    // the model resident.
    const Outcome<Result> proofread =
        run(service.proofread(dictation, u("en"), std::nullopt, 0, 0, false, RewriteEngineChoice::mlxGemma4));
    ASSERT_TRUE(proofread.value);
    EXPECT_EQ(proofread.value->processedText, planted);
    EXPECT_EQ(MLXLLMEngine::shared().loadState().kind, MLXLLMEngine::LoadState::Kind::loaded);

    // The same call that was turned away above is now served, because the proofread left the model
    // loaded in the engine both operations share.
    const Outcome<Result> rewritten = run(service.rewrite(dictation, professional(), u("en"), std::nullopt, std::nullopt));
    ASSERT_TRUE(rewritten.value);
    EXPECT_EQ(rewritten.value->processedText, planted);
    service.setRewriteNeedsModelDownload(false);
}
