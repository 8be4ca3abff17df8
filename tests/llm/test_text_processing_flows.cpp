// Proofreading, tone rewriting and warm-up on the foundation model: as this
// system has it (no such model: every path keeps the text), and over a
// scripted model that answers as a real one would; the availability report,
// the proofread time limit and number normalisation.

#include "llm/text_processing_service.h"

#include "llm/flow_log.h"
#include "llm/scripted_language_model.h"
#include "text/printers.h"

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <stdexcept>

using TPS = TextProcessingService;
using Result = TPS::ProcessingResult;
using Error = TPS::TextProcessingError;
using scripted::Outcome;
using scripted::run;

namespace {


// Builds the one tone that the rewrite tests use. Each call returns a fresh value, so a check such
// as the one on the operation in the engine test compares two separately built tones by content.
// The first field is what the log prints after "tone=".
RewriteTone professional() {
    return {u("professional"), u("Professional"), u("briefcase"), u("Write in a polished business register."),
            QString(), true};
}

// The local model's side, as the proofreading and rewriting entries see it.
class FakeLocalModel : public TPS::LocalModelSide {
public:
    bool loaded = false;
    bool loadFails = false;
    bool proofreadFails = false;
    int loads = 0;
    int proofreads = 0;
    int rewrites = 0;
    // The text is 29 characters long, and the "outLen=29" expected in the hand-over test is that
    // length. Changing the wording means changing that log line too.
    QString answer = u("Proofread by the local model.");

    bool isLoaded() const override { return loaded; }
    // The label follows the loaded state, and "nil" is the text expected after "mlxModel=" in the
    // enter line while nothing is resident.
    QString currentModelLabel() const override { return loaded ? u("Gemma 4 E2B") : u("nil"); }
    QCoro::Task<void> loadSelectedModel() override {
        // Counted before the possible throw, so a failed attempt shows up in the total as well.
        // After a failure loaded stays false, because it is set only past the throw.
        ++loads;
        if (loadFails) throw Error::processingFailed(u("the model files are damaged"));
        loaded = true;
        co_return;
    }
    QCoro::Task<Result> proofread(TPS&, QString text, std::optional<QString>, std::optional<QString>, int, int,
                                  bool) override {
        ++proofreads;
        if (proofreadFails) throw Error::processingFailed(u("generation failed"));
        // The answer does not depend on the input, which makes it easy to tell from anything the
        // scripted model returns. The input is still passed back as the original text.
        co_return Result{text, answer, Result::Operation::proofread()};
    }
    QCoro::Task<Result> rewrite(TPS& service, QString text, RewriteTone tone, std::optional<QString>,
                                std::optional<QString>) override {
        ++rewrites;
        // As the local side does when no model can be made resident.
        if (!loaded && !canLoad) {
            service.setRewriteNeedsModelDownload(true);
            co_return Result{text, text, Result::Operation::rewrite(tone)};
        }
        // Reached when a model is resident or could be loaded. With the defaults, loaded is false
        // and canLoad is true, so a plain fake answers a rewrite without a load being counted.
        co_return Result{text, u("Rewritten by the local model."), Result::Operation::rewrite(tone)};
    }
    // Only rewrite() reads this. Setting it to false while loaded is false sends a rewrite down
    // the branch that keeps the text and raises the download flag.
    bool canLoad = true;
};

// It has 13 words and 62 characters, and several expected log lines contain these figures
// ("inputLen=62", "words=13", "inLen=62"). The expansion of 0.62 in the rejected-answer case is
// also worked out against the 13 words.
const QString kDictation = u("so we met the client yesterday and we agreed on the whole plan");
// The same words as the dictation with a capital, a comma and a full stop, so an answer with this
// text passes the check that rejects unrelated output.
const QString kProofread = u("So we met the client yesterday, and we agreed on the whole plan.");

// Runs the service over a scripted model that is installed as the process-wide default. A test
// queues replies on the model, calls the service, then inspects the requests the model received,
// the returned result and the log. The similarity score and the clock are also under the test's
// control.
class TextProcessingFlows : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
        model = std::make_shared<scripted::Model>();
        SystemLanguageModel::setDefaultModel(model);
    }
    // The default model is shared by the whole process, so it is put back after each test.
    // Otherwise the tests on the OnThisSystem fixture would meet the scripted model of an earlier
    // test.
    void TearDown() override { SystemLanguageModel::setDefaultModel(nullptr); }

    // The fake local model is copied in as a shared pointer when this is called, so a test that
    // wants a new fake must replace the member first. Similarity and clock are read through the
    // fixture at each call instead, so changing them later still affects a service that already
    // exists.
    TPS::Dependencies dependencies() {
        TPS::Dependencies d;
        d.localModel = local;
        d.similarity = [this](QString, QString) { return score(similarity); };
        d.now = [this] { return clock; };
        d.isOnACPower = [] { return true; };
        return d;
    }
    // A separate coroutine that takes its value as a parameter, so the score lives in the
    // coroutine's own frame. The lambda that calls it is an ordinary function and needs no
    // captures kept alive while the task runs.
    static QCoro::Task<std::optional<double>> score(std::optional<double> value) { co_return value; }

    // Fixes the arguments that these tests do not vary and waits for the result. The fillers
    // argument is the number of filler words the caller says it removed beforehand; the service
    // does not count them itself here.
    Outcome<Result> proofread(TPS& service, const QString& text, std::optional<QString> context = std::nullopt,
                              std::optional<RewriteEngineChoice> engine = std::nullopt, int fillers = 0) {
        return run(service.proofread(text, u("en"), context, fillers, 0, false, engine));
    }

    std::shared_ptr<scripted::Model> model;
    std::shared_ptr<FakeLocalModel> local = std::make_shared<FakeLocalModel>();
    // Left empty, it means that no score is available, and a rewrite is then judged by its word
    // counts alone.
    std::optional<double> similarity;
    TPS::Clock::time_point clock{};
};

// Installs no scripted model, so the service meets whatever default the system itself provides.
class OnThisSystem : public ::testing::Test {
protected:
    void SetUp() override { UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true); }
};

}  // namespace

// ---------------------------------------------------------------------------
// This system's model is the local one, not on disk here

TEST_F(OnThisSystem, TheSystemModelIsTheLocalModelThatIsNotDownloadedYet) {
    const AppleIntelligenceAvailability availability = TPS::availability();
    EXPECT_EQ(availability.kind, AppleIntelligenceAvailability::Kind::modelNotReady);
    ASSERT_TRUE(TPS::unavailabilityMessage());
    EXPECT_EQ(*TPS::unavailabilityMessage(),
              L10n::string(u("textprocessing.unavailable.local_model %1$@ %2$@"), {u("Gemma 4 E2B"), u("3.4")}));
    // For this state the report carries the finished message as its detail, so both ways of asking
    // give the same words.
    EXPECT_EQ(availability.detail, *TPS::unavailabilityMessage());
    // Checked separately because the comparison above resolves the same key on both sides and
    // would also hold if both came back unresolved.
    EXPECT_TRUE(L10n::hasKey(u("textprocessing.unavailable.local_model %1$@ %2$@")));
}

TEST_F(OnThisSystem, EveryFoundationModelPathKeepsTheText) {
    TestEnvironment::resetSettingsAndModelCache();
    // The reset above covers the settings, so the logging switch that SetUp turned on is set once
    // more before log lines are read.
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    TPS service;
    bool everProcessing = false;
    // The value is accumulated with "or", so even a brief rise of the flag is remembered until the
    // check at the end.
    service.setProcessingObserver([&](bool on) { everProcessing = everProcessing || on; });

    const Outcome<Result> proofread = run(service.proofread(kDictation, u("en"), std::nullopt, 0, 0, false, std::nullopt));
    EXPECT_TRUE(proofread.threw<Error>());
    try {
        // The outcome only tells the type of the exception. Its kind can be read only from the
        // object, so the stored exception is thrown again and caught here.
        std::rethrow_exception(proofread.error);
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::notAvailable);
    }

    // The local model chosen but not there: its load fails, then the foundation model is unavailable too.
    ConsoleCapture console;
    const Outcome<Result> viaLocal =
        run(service.proofread(kDictation, u("en"), std::nullopt, 0, 0, false, RewriteEngineChoice::mlxGemma4));
    EXPECT_TRUE(viaLocal.threw<Error>());
    EXPECT_TRUE(console.lines().contains(
        u("[AUTOCORRECT] MLX selected but NOT loaded — loading and waiting (profiles path)")));
    // This is the last line printed, so the fallback that fails afterwards adds nothing to the
    // console. The capture starts after the first proofread, so that call's output is not in it.
    EXPECT_TRUE(console.lines().last().startsWith(u("[AUTOCORRECT] MLX load failed: ")));

    const Outcome<Result> rewrite =
        run(service.rewrite(kDictation, professional(), u("en"), std::nullopt, RewriteEngineChoice::appleIntelligence));
    EXPECT_TRUE(rewrite.threw<Error>());
    // The first rewrite names the engine in the call; this one leaves the choice to the stored
    // setting. Both routes end at the same unavailable model and throw.
    UserDefaults::standard().setValue(u("selectedRewriteEngine"), u("appleIntelligence"));
    EXPECT_TRUE(run(service.rewrite(kDictation, professional(), u("en"), std::nullopt, std::nullopt)).threw<Error>());

    const Outcome<bool> warmed = run(service.prewarm(u("recording_start"), true, std::nullopt, std::nullopt));
    EXPECT_EQ(warmed.value, false);
    // A warm-up that failed leaves no time behind, so it cannot start a cooldown that would hold
    // back the next attempt.
    EXPECT_FALSE(service.lastWarmupTime());
    EXPECT_TRUE(FlowLog::messages().contains(u("[WARMUP] Prewarm FAILED after 0.000s - error: the on-device language model is not available")));
    // None of the attempts raised the flag, not even for a moment, which means that an unavailable
    // model is noticed before an operation is counted as running.
    EXPECT_FALSE(everProcessing);
    EXPECT_FALSE(service.isProcessing());
    // The proofreads asked for the model's download; nothing else did.
    EXPECT_TRUE(service.systemModelNeedsDownload());
    EXPECT_FALSE(service.rewriteNeedsModelDownload());
}

TEST_F(OnThisSystem, TheLastErrorIsTheLastFailedProofreadsAndObserversHearEveryChange) {
    auto local = std::make_shared<FakeLocalModel>();
    // Together with loaded being false, this makes the fake's rewrite return the input and raise
    // the download flag through the service.
    local->canLoad = false;
    TPS::Dependencies dependencies;
    dependencies.localModel = local;
    dependencies.isOnACPower = [] { return true; };
    TPS service(dependencies);
    int changes = 0;
    // The returned number identifies the observer and is needed to remove it later. The counter is
    // captured by reference, so it must outlive the registration.
    const int observer = service.addStateObserver([&] { ++changes; });
    EXPECT_FALSE(service.lastError());
    EXPECT_EQ(service.lastErrorDescription(), QString());

    // A rewrite without a model keeps the dictation and raises the flag; it sets no error.
    const Outcome<Result> kept =
        run(service.rewrite(kDictation, professional(), u("en"), std::nullopt, RewriteEngineChoice::mlxGemma4));
    ASSERT_TRUE(kept.value);
    EXPECT_EQ(kept.value->processedText, kDictation);
    EXPECT_TRUE(service.rewriteNeedsModelDownload());
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(service.lastError());
    // Raising it again is no change; putting it down is.
    run(service.rewrite(kDictation, professional(), u("en"), std::nullopt, RewriteEngineChoice::mlxGemma4));
    // The setter compares before it notifies: true over true leaves the count at 1, and the later
    // false takes it to 2.
    EXPECT_EQ(changes, 1);
    service.setRewriteNeedsModelDownload(false);
    EXPECT_EQ(changes, 2);

    // A proofread that needs the system model, not downloaded here: the
    // caller and the error agree, and the download is asked for (two changes).
    const Outcome<Result> failed = run(service.proofread(kDictation, u("en"), std::nullopt, 0, 0, false, std::nullopt));
    ASSERT_TRUE(failed.threw<Error>());
    // Up from 2: one notification for the stored error and one for the system model's download
    // flag.
    EXPECT_EQ(changes, 4);
    EXPECT_TRUE(service.systemModelNeedsDownload());
    ASSERT_TRUE(service.lastError());
    EXPECT_EQ(service.lastErrorDescription(), Error::notAvailable().errorDescription());
    // The stored error is an exception pointer, so throwing it again is the way to reach its kind.
    // The assertion above has made sure that it is not null.
    try {
        std::rethrow_exception(service.lastError());
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::notAvailable);
    }
    // It stays until cleared; an observer that went away hears nothing more.
    service.removeStateObserver(observer);
    service.clearLastError();
    // Clearing did change the state, yet the count stays at 4, since the observer was removed
    // before the call.
    EXPECT_FALSE(service.lastError());
    EXPECT_EQ(changes, 4);
}

// ---------------------------------------------------------------------------
// Availability and the service's errors

TEST_F(TextProcessingFlows, AvailabilityMapsTheModelsAnswer) {
    using Kind = SystemLanguageModel::Availability::Kind;
    using Report = AppleIntelligenceAvailability;
    // The unsupported-locale report names the current default locale. A fixed one gives a known
    // value, "de_AT", whatever the machine is set to.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Austria));
    struct Case {
        SystemLanguageModel::Availability answer;
        bool localeSupported;
        Report expected;
        std::optional<QString> message;
    };
    // The locale matters only once the model says it is available: the case with "not enabled"
    // also has an unsupported locale, yet it reports "not enabled". A model that is not ready
    // gives its own detail as the message if it has one, and the general downloading text if it
    // has none.
    for (const Case& c : {
             Case{{Kind::available, {}}, true, Report::make(Report::Kind::available), std::nullopt},
             Case{{Kind::available, {}}, false, Report::make(Report::Kind::unsupportedLocale, u("de_AT")),
                  L10n::string(u("textprocessing.unavailable.locale %@"), {u("de_AT")})},
             Case{{Kind::deviceNotEligible, {}}, true, Report::make(Report::Kind::deviceNotEligible),
                  L10n::string(u("textprocessing.unavailable.device"))},
             Case{{Kind::appleIntelligenceNotEnabled, {}}, false, Report::make(Report::Kind::notEnabled),
                  L10n::string(u("textprocessing.unavailable.not_enabled"))},
             Case{{Kind::modelNotReady, {}}, true, Report::make(Report::Kind::modelNotReady),
                  L10n::string(u("textprocessing.unavailable.downloading"))},
             Case{{Kind::modelNotReady, u("Gemma is not downloaded")}, true,
                  Report::make(Report::Kind::modelNotReady, u("Gemma is not downloaded")), u("Gemma is not downloaded")},
             Case{{Kind::other, u("a new reason")}, true, Report::make(Report::Kind::other, u("a new reason")),
                  L10n::string(u("textprocessing.unavailable.other %@"), {u("a new reason")})},
         }) {
        model->answerAvailability = c.answer;
        model->localeSupported = c.localeSupported;
        EXPECT_EQ(TPS::availability(), c.expected);
        EXPECT_EQ(TPS::unavailabilityMessage(), c.message);
        if (c.message) {
            // A message that began like this would be the bare key, which means that no
            // translation had been found.
            EXPECT_FALSE(c.message->startsWith(u("textprocessing.")));
            if (!c.expected.detail.isEmpty()) EXPECT_TRUE(c.message->contains(c.expected.detail));
        }
    }
    // The default locale is process-wide, so it is put back for the tests that follow.
    QLocale::setDefault(QLocale::c());
}

TEST(TextProcessingErrors, DescribeThemselvesInTheCurrentLanguage) {
    const Error failed = Error::processingFailed(u("disk full"));
    EXPECT_TRUE(failed.errorDescription().contains(u("disk full")));
    EXPECT_FALSE(failed.errorDescription().startsWith(u("textprocessing.")));
    // Code that catches only the standard exception type sees the same text, encoded as UTF-8.
    EXPECT_EQ(QString::fromUtf8(failed.what()), failed.errorDescription());
    EXPECT_EQ(Error::notAvailable().errorDescription(), L10n::string(u("textprocessing.error.notavailable")));
    EXPECT_EQ(Error::cancelled().errorDescription(), L10n::string(u("textprocessing.error.cancelled")));
    // Two distinct texts show that the two kinds do not end up with one shared message.
    EXPECT_NE(Error::notAvailable().errorDescription(), Error::cancelled().errorDescription());
}

// ---------------------------------------------------------------------------
// The proofread time limit

namespace {

// The text is taken by value, so it is kept in the coroutine's frame and cannot dangle when the
// caller's temporary is gone.
QCoro::Task<QString> answerAt(QString text) { co_return text; }
QCoro::Task<QString> throwAt() {
    throw std::runtime_error("the model broke");
    // Not reached, but the keyword makes this function a coroutine. Without it the exception would
    // leave the call itself instead of being stored in the task and thrown on awaiting.
    co_return QString();
}
// Models an operation that ends only when it is asked to. It looks at the stop token about every 5
// milliseconds and gives the event loop a turn in between. The flag is shared because the
// coroutine may still be running after the caller has its timeout.
QCoro::Task<QString> neverAnswer(std::stop_token stop, std::shared_ptr<bool> sawStop) {
    while (!stop.stop_requested()) {
        QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await pause;
    }
    *sawStop = true;
    // This value arrives after the limit has already been reported, so it must not turn up as the
    // result.
    co_return u("too late");
}

}  // namespace

TEST(ProofreadTimeLimit, ReturnsTheAnswerRethrowsOrTimesOut) {
    // The limit of 10 seconds is far beyond what an immediate answer needs, so the timer plays no
    // part in this case or the next.
    EXPECT_EQ(run(TPS::withProofreadTimeout(10.0, [](std::stop_token) { return answerAt(u("fine")); })).value, u("fine"));

    const Outcome<QString> broke = run(TPS::withProofreadTimeout(10.0, [](std::stop_token) { return throwAt(); }));
    EXPECT_TRUE(broke.threw<std::runtime_error>());

    // The limit is 0.05 seconds and the operation polls every 5 milliseconds. The caller can
    // therefore get its timeout a little before the operation notices the stop, which is why the
    // flag is waited for rather than checked at once.
    auto sawStop = std::make_shared<bool>(false);
    const Outcome<QString> late = run(TPS::withProofreadTimeout(
        0.05, [sawStop](std::stop_token stop) { return neverAnswer(stop, sawStop); }));
    EXPECT_TRUE(late.threw<TPS::ProofreadTimeoutError>());
    // The operation is told to stop and ends.
    EXPECT_TRUE(waitUntil([&] { return *sawStop; }, 2000));

    // A negative, infinite or undefined number of seconds cannot be made into a deadline. The
    // operation here would answer at once, so getting the exception shows that the limit itself is
    // refused and does not just go unused.
    for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_TRUE(run(TPS::withProofreadTimeout(bad, [](std::stop_token) { return answerAt(u("x")); }))
                        .threw<std::invalid_argument>());
}

// ---------------------------------------------------------------------------
// Proofreading on the foundation model

TEST_F(TextProcessingFlows, ProofreadSendsTheTaggedTextAndReturnsTheFinishedAnswer) {
    TPS service(dependencies());
    // The blanks around the answer must be gone from the result, which is compared with the bare
    // text below.
    model->replies << scripted::answer({u("  ") + kProofread + u("  ")});
    ConsoleCapture console;
    // The blanks around the vocabulary are trimmed too: the prompt below holds "Murmela" alone
    // after its label.
    const Outcome<Result> outcome = proofread(service, kDictation, u("  Murmela  "));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(*outcome.value, (Result{kDictation, kProofread, Result::Operation::proofread()}));

    // An assertion rather than an expectation, because taking the first element of an empty list
    // is not allowed.
    ASSERT_EQ(model->requests.size(), 1);
    const scripted::Request& request = model->requests.first();
    EXPECT_EQ(request.instructions, TPS::appleProofreadInstructions(u("English")));
    EXPECT_EQ(request.prompt, u("Vocabulary_: Murmela\n\nDictated_text:\n<transcript>\n") + kDictation + u("\n</transcript>"));
    EXPECT_EQ(request.schema.json, StructuredProofreadOutput::generationSchema().json);
    EXPECT_TRUE(request.includeSchemaInPrompt);
    // Greedy sampling at temperature 0 makes the model take its likeliest continuation, which
    // suits a correction. Rewriting is checked further down to use the default options instead.
    EXPECT_EQ(request.options.sampling, GenerationOptions::Sampling::greedy);
    EXPECT_EQ(request.options.temperature, 0.0);
    EXPECT_EQ(request.options.maximumResponseTokens, 1200);

    // The enter line is printed before the engine is used and describes the local side even though
    // the foundation model does the work. Both "nil" and "false" come from the fake, which is not
    // loaded.
    EXPECT_EQ(console.lines().first(),
              u("[AUTOCORRECT] enter — lang=en override=nil effective=appleIntelligence mlxLoaded=false mlxModel=nil "
                "inputLen=62"));
    // Comparing the whole list also proves that the start line was logged just once.
    EXPECT_EQ(FlowLog::messagesStartingWith(u("[AUTOCORRECT] start")),
              QStringList{u("[AUTOCORRECT] start — lang=English ctx=true words=13 chars=62 preStripped(fillers=0,dups=0)")});
    EXPECT_FALSE(service.isProcessing());
}

TEST_F(TextProcessingFlows, ProofreadKeepsTheTextWhenTheAnswerCannotBeUsed) {
    auto sawStop = std::make_shared<bool>(false);
    struct Case {
        const char* name;
        scripted::Reply reply;
        QString logLine;
    };
    // Each reply leads to the raw dictation and a log line of its own. For the unrelated answer
    // the figures are worked out from words: it has 8 words against 13, so the expansion is 8 / 13
    // = 0.62, and none of its words occur in the dictation, so the overlap is 0.00.
    const QList<Case> cases = {
        {"no paragraphs", scripted::answer({}), u("[AUTOCORRECT] empty output rejected — returning input")},
        {"an answer to something else", scripted::answer({u("Five tweets about cats follow for you today.")}),
         u("[AUTOCORRECT] hallucination rejected — overlap=0.00 expansion=0.62 — returning input")},
        {"an unsupported language", scripted::fail(LanguageModelGenerationError::Kind::unsupportedLanguageOrLocale, u("no")),
         u("[AUTOCORRECT] unsupportedLanguageOrLocale — locale=") + QLocale().name() +
             u(" supportsLocaleSaid=true — returning input")},
        {"a model that runs on", scripted::hang(sawStop),
         u("[AUTOCORRECT] TIMEOUT after 0.2s — returning raw text (the on-device language model took too long)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPS::Dependencies d = dependencies();
        // Only the reply that hangs reaches this limit. It is kept short because the test waits it
        // out, and it appears in the log line as "0.2s".
        d.proofreadTimeLimit = 0.2;
        TPS service(d);
        model->replies << c.reply;
        const Outcome<Result> outcome = proofread(service, kDictation);
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->processedText, kDictation);
        EXPECT_EQ(outcome.value->originalText, kDictation);
        EXPECT_TRUE(FlowLog::messages().contains(c.logLine)) << FlowLog::messages().join(u("\n")).toStdString();
        EXPECT_FALSE(service.isProcessing());
    }
    // By now the service of that case has been destroyed, so this also shows that the abandoned
    // model call was told to stop and did not keep running.
    EXPECT_TRUE(waitUntil([&] { return *sawStop; }, 2000));
}

TEST_F(TextProcessingFlows, ProofreadRethrowsOtherModelFailures) {
    TPS service(dependencies());
    // Only the language error is turned into "keep the text". Other kinds are logged and passed
    // on, so the caller has to be ready for an exception.
    model->replies << scripted::fail(LanguageModelGenerationError::Kind::other, u("context window exceeded"));
    const Outcome<Result> failed = proofread(service, kDictation);
    EXPECT_TRUE(failed.threw<LanguageModelGenerationError>());
    EXPECT_TRUE(FlowLog::messages().contains(u("[AUTOCORRECT] GenerationError (non-locale) — context window exceeded — "
                                               "rethrowing → caller falls back to raw text")));
    // The content holds a good text, but under a field that the structured output does not read.
    // Decoding fails and the error is passed on; the text is not picked up from the wrong field.
    model->replies << scripted::content({{u("processedText"), kProofread}});
    EXPECT_TRUE(proofread(service, kDictation).threw<GeneratedContentDecodingError>());
    // Both calls ended in an exception, so the flag is lowered on that way out as well.
    EXPECT_FALSE(service.isProcessing());
}

TEST_F(TextProcessingFlows, ProofreadJudgesAnAnswerOfLeaksOnlyByItsText) {
    TPS service(dependencies());
    // Nothing survives the leak filter, so the paragraph is kept; the sanitiser then removes the preamble.
    model->replies << scripted::answer({u("Here is the corrected text: ") + kProofread});
    EXPECT_EQ(proofread(service, kDictation).value->processedText, kProofread);
    // Two paragraphs that differ only by a leading "euh" come back as one (and are joined for a short input).
    model->replies << scripted::answer({kProofread, u("Euh, ") + kProofread});
    EXPECT_EQ(proofread(service, kDictation).value->processedText, kProofread);
}

TEST_F(TextProcessingFlows, ProofreadSkipsWhatTheGateRefuses) {
    TPS service(dependencies());
    // Five words with no fillers removed are not worth a model call. The text comes back unchanged
    // and no request is made.
    const QString shortText = u("We will meet at noon");
    EXPECT_EQ(proofread(service, shortText).value->processedText, shortText);
    EXPECT_TRUE(model->requests.isEmpty());
    // Fillers removed before the call make the same text worth proofreading.
    model->replies << scripted::answer({u("We will meet at noon.")});
    EXPECT_EQ(proofread(service, shortText, std::nullopt, std::nullopt, 1).value->processedText, u("We will meet at noon."));
    // Vocabulary of spaces adds no vocabulary line, but the start line still says it was given.
    model->replies << scripted::answer({u("We will meet at noon.")});
    proofread(service, shortText, u("   "), std::nullopt, 1);
    // Without vocabulary the "Dictated_text:" label is left out along with the vocabulary line, so
    // the prompt is nothing but the tagged text.
    EXPECT_EQ(model->requests.last().prompt, u("<transcript>\nWe will meet at noon\n</transcript>"));
    EXPECT_TRUE(FlowLog::messagesStartingWith(u("[AUTOCORRECT] start")).last().contains(u(" ctx=true ")));
}

TEST_F(TextProcessingFlows, ProofreadHandsTheLocalModelChoiceOverAndFallsBack) {
    struct Case {
        const char* name;
        bool loaded;
        bool loadFails;
        bool proofreadFails;
        bool localAnswers;
        // Prefixes are enough because some lines go on with text that the case does not fix, such
        // as the lengths after "changed=true".
        QStringList printed;  // lines printed after the enter line, in order (prefixes)
    };
    for (const Case& c : {
             Case{"resident", true, false, false, true, {u("[AUTOCORRECT] MLX done — changed=true inLen=62 outLen=29")}},
             Case{"loaded on demand", false, false, false, true,
                  {u("[AUTOCORRECT] MLX selected but NOT loaded — loading and waiting (profiles path)"),
                   u("[AUTOCORRECT] MLX done — changed=true")}},
             Case{"a failed load", false, true, false, false,
                  {u("[AUTOCORRECT] MLX selected but NOT loaded"),
                   u("[AUTOCORRECT] MLX load failed: ") + Error::processingFailed(u("the model files are damaged")).errorDescription() +
                       u(" — falling back to the on-device language model")}},
             Case{"a failed proofread", true, false, true, false,
                  {u("[AUTOCORRECT] MLX failed: ") + Error::processingFailed(u("generation failed")).errorDescription() +
                       u(" — falling back to the on-device language model")}},
         }) {
        SCOPED_TRACE(c.name);
        // Replaced before dependencies() is called below, since that call copies the pointer. Each
        // case thus starts with fresh flags and counters.
        local = std::make_shared<FakeLocalModel>();
        local->loaded = c.loaded;
        local->loadFails = c.loadFails;
        local->proofreadFails = c.proofreadFails;
        model->requests.clear();
        // Queued in every case, though it is used only if the local side fails. A successful local
        // answer leaves it in the queue, so the queue is cleared at the end of the loop.
        model->replies << scripted::answer({kProofread});
        TPS service(dependencies());
        ConsoleCapture console;
        const Outcome<Result> outcome = proofread(service, kDictation, std::nullopt, RewriteEngineChoice::mlxGemma4);
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->processedText, c.localAnswers ? local->answer : kProofread);
        // Zero requests show that a local answer is not followed by a second pass on the
        // foundation model; one shows that the fallback asks it just once.
        EXPECT_EQ(model->requests.size(), c.localAnswers ? 0 : 1);
        const QStringList lines = console.lines();
        // The enter line accounts for the extra one. The start line of the fallback goes only to
        // the flow log, so it is not counted here.
        ASSERT_EQ(lines.size(), c.printed.size() + 1) << lines.join(u("\n")).toStdString();
        // The state is the one before any load: the case loaded on demand prints "false" and "nil"
        // here although it is answered by the local model.
        EXPECT_TRUE(lines.first().contains(u("override=mlxGemma4 effective=mlxGemma4 mlxLoaded=") +
                                           (c.loaded ? u("true mlxModel=Gemma 4 E2B") : u("false mlxModel=nil"))));
        for (qsizetype i = 0; i < c.printed.size(); ++i) EXPECT_TRUE(lines.at(i + 1).startsWith(c.printed.at(i)));
        model->replies.clear();
    }
    // Without a choice of the local model it is never touched, though the enter line reports it.
    local = std::make_shared<FakeLocalModel>();
    local->loaded = true;
    TPS service(dependencies());
    model->replies << scripted::answer({kProofread});
    EXPECT_EQ(proofread(service, kDictation, std::nullopt, RewriteEngineChoice::appleIntelligence).value->processedText,
              kProofread);
    // One check covers both counters, as neither can be negative.
    EXPECT_EQ(local->proofreads + local->loads, 0);
}

TEST_F(TextProcessingFlows, OverlappingOperationsKeepTheProcessingFlagUpUntilTheLastEnds) {
    TPS service(dependencies());
    QList<bool> changes;
    service.setProcessingObserver([&](bool on) { changes << on; });
    // Each event holds back one scripted reply, so the test decides when each of the two
    // operations ends.
    auto first = std::make_shared<async::Event>();
    auto second = std::make_shared<async::Event>();
    model->replies << scripted::after(first, {kProofread}) << scripted::after(second, {kProofread});

    // The tasks start running as soon as they are created and pause at the scripted reply, so the
    // flag can be checked without turning the event loop first. Wrapping them keeps a possible
    // exception in the outcome until it is read.
    QCoro::Task<Outcome<Result>> a = scripted::settle(service.proofread(kDictation, u("en"), std::nullopt, 0, 0, false, std::nullopt));
    QCoro::Task<Outcome<Result>> b = scripted::settle(service.proofread(kDictation, u("en"), std::nullopt, 0, 0, false, std::nullopt));
    EXPECT_TRUE(service.isProcessing());
    first->set();
    ASSERT_TRUE(waitUntil([&] { return a.isReady(); }));
    // One operation is still waiting, so the end of the first must not lower the flag.
    EXPECT_TRUE(service.isProcessing());
    second->set();
    ASSERT_TRUE(waitUntil([&] { return b.isReady(); }));
    EXPECT_FALSE(service.isProcessing());
    // Two operations give one rise and one fall, not two of each. The observer hears only the
    // change from idle to busy and back.
    EXPECT_EQ(changes, (QList<bool>{true, false}));
    // Both tasks are ready by now, so this only takes out their results. A task can be moved but
    // not copied.
    EXPECT_EQ(QCoro::waitFor(std::move(a)).value->processedText, kProofread);
    EXPECT_EQ(QCoro::waitFor(std::move(b)).value->processedText, kProofread);
}

// ---------------------------------------------------------------------------
// Tone rewriting on the foundation model

TEST_F(TextProcessingFlows, RewriteChoosesTheEngineByOverrideThenSetting) {
    struct Case {
        std::optional<RewriteEngineChoice> override;
        std::optional<QString> stored;
        bool foundation;
    };
    // An engine named in the call wins over the stored one, as the first two cases show with
    // opposite settings. Without an override only the exact stored value "appleIntelligence"
    // selects the foundation model; an unknown value or none at all goes to the local side.
    for (const Case& c : {
             Case{RewriteEngineChoice::appleIntelligence, u("mlxGemma4"), true},
             Case{RewriteEngineChoice::mlxGemma4, u("appleIntelligence"), false},
             Case{std::nullopt, u("appleIntelligence"), true},
             Case{std::nullopt, u("mlxGemma4"), false},
             Case{std::nullopt, u("somethingElse"), false},
             Case{std::nullopt, std::nullopt, false},
         }) {
        SCOPED_TRACE(c.stored.value_or(u("nothing stored")).toStdString());
        // The setting outlives a single round of the loop, so the case with nothing stored must
        // remove what the previous case wrote.
        if (c.stored)
            UserDefaults::standard().setValue(u("selectedRewriteEngine"), *c.stored);
        else
            UserDefaults::standard().removeObject(u("selectedRewriteEngine"));
        local = std::make_shared<FakeLocalModel>();
        TPS service(dependencies());
        model->replies << scripted::answer({u("So we met the client yesterday and agreed on the whole plan.")});
        const Outcome<Result> outcome = run(service.rewrite(kDictation, professional(), u("en"), std::nullopt, c.override));
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(local->rewrites, c.foundation ? 0 : 1);
        EXPECT_EQ(outcome.value->processedText,
                  c.foundation ? u("So we met the client yesterday and agreed on the whole plan.")
                               : u("Rewritten by the local model."));
        EXPECT_EQ(outcome.value->operation, Result::Operation::rewrite(professional()));
        // A rewrite done by the local side leaves its scripted reply unused, and the next case
        // would receive it.
        model->replies.clear();
    }
}

TEST_F(TextProcessingFlows, RewriteSendsTheStrippedInputWithTheInstructions) {
    TPS service(dependencies());
    // The second paragraph has blank lines between its bullets. The result below keeps the blank
    // line between the paragraphs but closes the gaps inside the list.
    model->replies << scripted::answer({u("Shopping list:"), u("- milk\n\n- eggs\n\n- bread")});
    const QString dictation = u("um shopping list milk eggs and bread");
    const Outcome<Result> outcome =
        run(service.rewrite(dictation, professional(), u("fr"), u("Murmela"), RewriteEngineChoice::appleIntelligence));
    ASSERT_TRUE(outcome.value);
    // The result keeps the dictation as it was given, with the filler, although the model received
    // the stripped text.
    EXPECT_EQ(outcome.value->originalText, dictation);
    EXPECT_EQ(outcome.value->processedText, u("Shopping list:\n\n- milk\n- eggs\n- bread"));
    ASSERT_EQ(model->requests.size(), 1);
    EXPECT_EQ(model->requests.first().instructions, TPS::rewriteInstructions(professional(), u("French"), u("Murmela")));
    // Removing "um" also moves the capital to the new first word. Unlike a proofread prompt, this
    // one has no transcript tags and no vocabulary line; the vocabulary goes into the
    // instructions.
    EXPECT_EQ(model->requests.first().prompt, u("Shopping list milk eggs and bread"));
    EXPECT_EQ(model->requests.first().schema.json, StructuredRewriteOutput::generationSchema().json);
    EXPECT_TRUE(model->requests.first().includeSchemaInPrompt);
    EXPECT_EQ(model->requests.first().options, GenerationOptions{});
    const QStringList lines = FlowLog::messages();
    // The counts are taken before the stripping: 7 words and 36 characters. Losing "um" and its
    // space leaves the 33 characters that the next line reports.
    EXPECT_TRUE(lines.contains(u("[REWRITE] start — tone=professional lang=French ctx=true words=7 chars=36")));
    EXPECT_TRUE(lines.contains(u("[FILLER-STRIP] removed=um lang=fr in=36 out=33")));
    // The figure counts the entries in the model's answer, not the lines: the bullet list is a
    // single entry.
    EXPECT_TRUE(lines.contains(u("[REWRITE] structured paragraphs=2")));
}

// Expansion is the number of words in the answer divided by those in the input; overlap is the
// share of the input's words that the answer still contains. Each case sits at or near one limit
// and fixes both the outcome and the reason logged for it.
TEST_F(TextProcessingFlows, RewriteGuardsRejectBloatCollapseDriftAndLowSimilarity) {
    const QString ten = u("we should move the weekly meeting to thursday this time");
    const QString twenty =
        u("we should move the weekly meeting to thursday this time because the design team is away on monday and "
          "tuesday");
    // Adds an exact number of words. With the 10 words in front, 16 more give 26 / 10 = 2.60,
    // which is over the limit of 2.5, while 15 more give exactly 2.5, which is still accepted.
    const auto repeat = [](const char* word, int count) {
        QStringList words;
        for (int i = 0; i < count; ++i) words << u(word);
        return words.join(u(" "));
    };
    struct Case {
        const char* name;
        QString input;
        QStringList answer;
        std::optional<double> similarity;
        bool accepted;
        QString logLine;
    };
    // The single word for 20 gives 1 / 20 = 0.05. Its overlap is also under 0.1, but the reason
    // logged is the collapse, so length is judged before drift. Two-word inputs skip these ratios
    // and report 1.00: the 12 words for "ship it" would otherwise be an expansion of 6. An empty
    // answer is still refused for them.
    const QList<Case> cases = {
        {"26 words for 10", ten, {ten + u(" ") + repeat("really", 16)}, std::nullopt, false,
         u("[REWRITE] hallucination rejected — reason=bloat (expansion>2.5) overlap=1.00 expansion=2.60 — returning input")},
        {"25 words for 10", ten, {ten + u(" ") + repeat("really", 15)}, std::nullopt, true, QString()},
        {"1 word for 20", twenty, {u("Thursday.")}, std::nullopt, false,
         u("[REWRITE] hallucination rejected — reason=collapse (expansion<0.1) overlap=0.05 expansion=0.05 — returning input")},
        {"other words", ten, {u("Completely different words appear here instead, friend.")}, std::nullopt, false,
         u("[REWRITE] hallucination rejected — reason=drift (overlap<0.1) overlap=0.00 expansion=0.70 — returning input")},
        {"similarity below the threshold", ten, {u("We should move the weekly meeting to Thursday this time.")}, 0.49,
         false,
         u("[REWRITE] semantic drift rejected — score=0.490 < 0.5 inLang=")},
        {"similarity at the threshold", ten, {u("We should move the weekly meeting to Thursday this time.")}, 0.5, true,
         u("[REWRITE] semantic — score=0.500 threshold=0.5 elapsed=")},
        {"two words answered at length", u("ship it"), {u("Please ship the parcel to the office as soon as you can.")},
         std::nullopt, true, u("[REWRITE] safety — overlap=1.00 expansion=1.00 inLang=")},
        {"two words answered with nothing", u("ship it"), {u("  ")}, std::nullopt, false,
         u("[REWRITE] hallucination rejected — reason=empty output overlap=1.00 expansion=1.00 — returning input")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read only while the rewrite runs. A score of 0.49 is refused and 0.5 accepted, so the
        // threshold itself counts as similar enough.
        similarity = c.similarity;
        TPS service(dependencies());
        model->replies << scripted::answer(c.answer);
        const Outcome<Result> outcome =
            run(service.rewrite(c.input, professional(), u("en"), std::nullopt, RewriteEngineChoice::appleIntelligence));
        ASSERT_TRUE(outcome.value);
        // An accepted answer is compared after the service's own joining of paragraphs; a rejected
        // one must give back the input exactly.
        EXPECT_EQ(outcome.value->processedText, c.accepted ? StructuredRewriteOutput{c.answer}.joinedText() : c.input);
        if (!c.logLine.isEmpty()) {
            bool found = false;
            // Matched by prefix, since lines that end in "elapsed=" or "inLang=" go on with values
            // the test does not fix. An empty expectation skips the check.
            for (const QString& line : FlowLog::messages()) found = found || line.startsWith(c.logLine);
            EXPECT_TRUE(found) << FlowLog::messages().join(u("\n")).toStdString();
        }
    }
}

TEST_F(TextProcessingFlows, RewriteKeepsTheStrippedTextOnRefusalAndSkipsAnEmptyInput) {
    TPS service(dependencies());
    // A blank dictation: no model call, the text comes back as it was. (The
    // filler stripper never empties a text, so one made of fillers only goes
    // to the model whole.)
    const Outcome<Result> blank =
        run(service.rewrite(u(" \n "), professional(), u("en"), std::nullopt, RewriteEngineChoice::appleIntelligence));
    ASSERT_TRUE(blank.value);
    EXPECT_EQ(blank.value->processedText, u(" \n "));
    EXPECT_TRUE(model->requests.isEmpty());
    EXPECT_TRUE(FlowLog::messages().contains(u("[REWRITE] skipped — empty input")));

    // An unsupported language returns the stripped input; other failures are thrown.
    model->replies << scripted::fail(LanguageModelGenerationError::Kind::unsupportedLanguageOrLocale, u("no"));
    const Outcome<Result> unsupported = run(
        service.rewrite(u("um we ship on friday"), professional(), u("en"), std::nullopt, RewriteEngineChoice::appleIntelligence));
    ASSERT_TRUE(unsupported.value);
    // The text kept is the stripped one with its new capital, while the original still has the
    // "um". A caller who wants the untouched dictation has to take it from the original.
    EXPECT_EQ(unsupported.value->processedText, u("We ship on friday"));
    EXPECT_EQ(unsupported.value->originalText, u("um we ship on friday"));
    EXPECT_TRUE(FlowLog::messages().contains(u("[REWRITE] unsupportedLanguageOrLocale — locale=") + QLocale().name() +
                                             u(" tone=professional — returning input")));
    model->replies << scripted::fail(LanguageModelGenerationError::Kind::other, u("guardrail"));
    EXPECT_TRUE(run(service.rewrite(kDictation, professional(), u("en"), std::nullopt, RewriteEngineChoice::appleIntelligence))
                    .threw<LanguageModelGenerationError>());
    // Checked after a skipped, a kept and a thrown rewrite, so the flag is down again whichever
    // way the call ended.
    EXPECT_FALSE(service.isProcessing());

    // With nothing stripped, the prompt is the caller's text byte for byte.
    model->replies << scripted::answer({kProofread});
    run(service.rewrite(u("  ") + kDictation + u(" "), professional(), u("en"), std::nullopt,
                        RewriteEngineChoice::appleIntelligence));
    // Even the blanks at both ends are still there. Trimming decides only whether an input counts
    // as empty and does not alter what is sent.
    EXPECT_EQ(model->requests.last().prompt, u("  ") + kDictation + u(" "));
}

// ---------------------------------------------------------------------------
// Warm-up

TEST_F(TextProcessingFlows, WarmUpHonoursTheCooldownUnlessForced) {
    TPS service(dependencies());
    // The clock counts in whole ticks, so a fractional number of seconds has to be converted
    // explicitly.
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<TPS::Clock::duration>(std::chrono::duration<double>(s));
    };
    // Starts well away from zero, so that a recorded time cannot be mistaken for the clock's
    // default value.
    clock = TPS::Clock::time_point(seconds(100));
    EXPECT_EQ(run(service.prewarm(u("recording_start"), true, std::nullopt, u("en"))).value, true);
    EXPECT_EQ(service.lastWarmupTime(), clock);

    clock += seconds(1);
    EXPECT_EQ(run(service.prewarm(u("keepalive"), false, std::nullopt, u("en"))).value, false);
    EXPECT_TRUE(FlowLog::messages().contains(u("[WARMUP] Skipped - cooldown active (last: 1.0s ago)")));
    // A forced warm-up ignores the cooldown and also restarts it: from here it runs from second
    // 101, not 100.
    EXPECT_EQ(run(service.prewarm(u("recording_start"), true, std::nullopt, u("en"))).value, true);
    EXPECT_EQ(service.lastWarmupTime(), clock);

    // Now at 105.9, which is 4.9 seconds after the forced warm-up, and still refused. Counted from
    // second 100 it would be 5.9 and would have passed. The next 0.1 makes it 5.0, so the cooldown
    // is over at exactly five seconds.
    clock += seconds(4.9);
    EXPECT_EQ(run(service.prewarm(u("keepalive"), false, std::nullopt, u("en"))).value, false);
    clock += seconds(0.1);
    EXPECT_EQ(run(service.prewarm(u("keepalive"), false, std::nullopt, u("en"))).value, true);
    // The three are those at seconds 100, 101 and 106; the two refused attempts did not reach the
    // model. None of them sent a request either, so warming up produces no text.
    EXPECT_EQ(model->prewarms, 3);
    EXPECT_TRUE(model->requests.isEmpty());
    EXPECT_TRUE(FlowLog::messages().contains(u("[WARMUP] Starting the prewarm of the on-device language model (reason: keepalive, power: AC)")));

    // Neither force nor a long pause helps when the model is not ready. The time of the last
    // warm-up stays at second 106 instead of moving on to 166.
    model->answerAvailability = {SystemLanguageModel::Availability::Kind::modelNotReady, QString()};
    clock += seconds(60);
    EXPECT_EQ(run(service.prewarm(u("recording_start"), true, std::nullopt, u("en"))).value, false);
    EXPECT_EQ(model->prewarms, 3);
    EXPECT_NE(service.lastWarmupTime(), clock);
}

TEST_F(TextProcessingFlows, WarmUpUsesTheProofreadInstructionsInTheChosenLanguage) {
    struct Case {
        std::optional<QString> target;
        const char* preference;
        QLocale locale;
        const char* language;
    };
    // A language given in the call comes first, then the stored preference, then the system's
    // locale. An "auto" or a missing value passes the choice on: "auto" with the preference "de"
    // gives German even under a French locale. The plain C locale names no language and ends in
    // English.
    for (const Case& c : {
             Case{std::nullopt, "auto", QLocale(QLocale::French, QLocale::France), "French"},
             Case{u("auto"), "de", QLocale(QLocale::French, QLocale::France), "German"},
             Case{u("es"), "de", QLocale(QLocale::French, QLocale::France), "Spanish"},
             Case{std::nullopt, "auto", QLocale::c(), "English"},
         }) {
        SCOPED_TRACE(c.language);
        QLocale::setDefault(c.locale);
        UserDefaults::standard().setValue(u("preferredCorrectionLanguage"), u(c.preference));
        TPS service(dependencies());
        EXPECT_EQ(run(service.prewarm(u("recording_start"), true, std::nullopt, c.target)).value, true);
        // The session gets the same instructions as a real proofread in that language, so what was
        // prepared matches what the later call needs.
        EXPECT_EQ(model->sessionInstructions.last(), TPS::appleProofreadInstructions(u(c.language)));
        const QString dispatched = FlowLog::messagesStartingWith(u("[WARMUP] prewarm() dispatched")).last();
        EXPECT_TRUE(dispatched.startsWith(u("[WARMUP] prewarm() dispatched (no inference; resources load in background) "
                                            "— lang=") +
                                          u(c.language) + u(" ctx=false instr_len=")))
            << dispatched.toStdString();
    }
    // Puts the process-wide locale back before the last check, which names its language itself.
    QLocale::setDefault(QLocale::c());
    TPS service(dependencies());
    run(service.prewarm(u("recording_start"), true, u("Murmela"), u("en")));
    EXPECT_TRUE(FlowLog::messagesStartingWith(u("[WARMUP] prewarm() dispatched")).last().contains(u(" ctx=true ")));
}

// ---------------------------------------------------------------------------
// Number normalisation

TEST_F(OnThisSystem, NumberNormalisationLogsOnlyWhatChanged) {
    // A text without numbers comes back as it was and writes no log line, so the list can be
    // compared with empty before the second call.
    EXPECT_EQ(TPS::normalizeNumbers(u("Nothing to change here."), u("en")), u("Nothing to change here."));
    EXPECT_TRUE(FlowLog::messagesStartingWith(u("[ITN]")).isEmpty());
    const QString normalized = TPS::normalizeNumbers(u("It cost twenty five dollars and twenty euros."), u("en"));
    EXPECT_EQ(normalized, u("It cost $25 and €20."));
    const QStringList lines = FlowLog::messagesStartingWith(u("[ITN]"));
    // Two replacements share one line. It gives their count and then each pair of old and new
    // text, separated by commas in the order of the sentence: the $25 comes before the €20.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(u("[ITN] count=2 lang=en "))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(u("→$25, "))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().endsWith(u("→€20"))) << lines.first().toStdString();
}
