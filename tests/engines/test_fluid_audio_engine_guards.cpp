// The guards of the Parakeet engine's single pass, over a scripted speech
// layer and a scripted chunked road, with real WAV files: the empty guard
// and its sub-chunk recovery, the language-flip guard and its supervised
// rescue, the content-loss guard, the probe line, and what each re-run
// leaves in the diagnostics record. Also the pieces they stand on: the
// content-loss probe and the function-word language checks.

#include "engines/scripted_parakeet_runtime.h"

#include "engines/content_loss_probe.h"
#include "engines/fluid_audio_engine.h"
#include "engines/fluid_audio_language.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace parakeettest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// Read by the engine as the expected language, which the flip guard compares the text against. A
// case without an expected language has to remove the key, since a value left by the case before
// would still be in force.
const QString languageKey = QStringLiteral("selectedTranscriptionLanguage");

// Fields the record must hold whatever a guard did afterwards. Only their presence is checked
// through this list, because a chunked rescue overwrites the value of "chunkingMethod".
const QStringList singlePassKeys = {QStringLiteral("audioDurationSeconds"), QStringLiteral("chunkingMethod"),
                                    QStringLiteral("finalConfidence"), QStringLiteral("finalText"),
                                    QStringLiteral("processingTimeSeconds")};

// Each test scripts what the speech layer answers and what the chunked road returns, runs a WAV
// file through a real engine, then reads the result, the new log lines, the diagnostics record and
// the calls the chunked road counted.
class FluidAudioGuardsTest : public ::testing::Test {
public:
    // Both guards start switched on and the Whisper fallback off, so a changed text can only come
    // from the guards' own re-runs. Debug logging is on because the tests match the engine's log
    // lines. A test that needs one guard out of the way turns it off itself.
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);
        defaults().setBool(QStringLiteral("whisperFallbackEnabled"), false);
        defaults().setBool(QStringLiteral("singlePassFlipGuardEnabled"), true);
        defaults().setBool(QStringLiteral("contentLossGuardEnabled"), true);
    }

    // Builds a new engine from whatever `runtime` and `chunking` point to at that moment. A loop
    // that wants fresh counters must therefore replace `chunking` before it calls run(). The
    // pointers are shared, so the test can still read the counts and calls after the engine is
    // gone.
    std::shared_ptr<FluidAudioEngine> engine() {
        FluidAudioEngine::Services services;
        services.runtime = runtime;
        services.modelFolder = []() -> QCoro::Task<QString> { co_return QStringLiteral("/models/parakeet"); };
        // 16 GiB in bytes, fixed so that the result does not depend on the memory of the machine
        // running the tests.
        services.physicalMemory = [] { return 16ULL << 30; };
        services.chunking = chunking;
        return std::make_shared<FluidAudioEngine>(FluidAudioEngine::kModelVersion, services);
    }

    // The lambda holds its own copy of the result and ignores the samples and the second argument,
    // so every recognition call in the run gets the same answer until the next answer(). Changing
    // the caller's object afterwards has no effect.
    void answer(ParakeetRecognition result) {
        runtime->script->answer = [result](const std::vector<float>&, int) { return result; };
    }

    // Transcribes the file; the engine-log lines it wrote and the record.
    struct Outcome {
        TranscriptionResult result;
        QString log;
        QVariantMap record;
    };
    // The log is cut at the length it had just before the transcription, so lines of earlier cases
    // in the same loop cannot satisfy a check. This relies on the log only growing in between. The
    // record is taken from the same engine after the transcription has finished; an engine that
    // gives none yields an empty map, in which every key lookup fails.
    Outcome run(const QString& audio) {
        auto e = engine();
        const QString before = engineLogText();
        Outcome outcome;
        outcome.result = QCoro::waitFor(e->transcribe(audio));
        outcome.log = engineLogText().mid(before.size());
        outcome.record = QCoro::waitFor(e->takeDiagnostics()).value_or(QVariantMap());
        return outcome;
    }

    // Both objects are created anew for each test. Inside a loop the runtime stays and only its
    // answer is swapped, while most loops replace the chunked road, whose counters would otherwise
    // add up over the cases.
    std::shared_ptr<ScriptedParakeetRuntime> runtime = std::make_shared<ScriptedParakeetRuntime>();
    std::shared_ptr<ScriptedChunking> chunking = std::make_shared<ScriptedChunking>();
};

// A second of zeros with one full-scale sample per `period` samples: after
// the peak scaling its level is 10 × log10(count / samples) dB.
QString spikes(const QString& name, std::size_t samples) {
    std::vector<float> buffer(samples, 0.0f);
    // One full-scale sample in a buffer of zeros makes the mean square 1 / samples, so the length
    // alone sets the level: 10 × log10(1 / 15488) is about -41.9 dB. The size check keeps the
    // index valid for an empty buffer.
    if (samples > 0) buffer[samples / 2] = 1.0f;
    return writeWav(name, buffer, 16000);
}

// Two seconds of digital silence, then eight seconds of a tone.
QString silenceThenSpeech() {
    // 32000 samples are 2 s at 16 kHz. The quiet lead is needed: the probe finds voiced parts by
    // comparing frames with the quieter ones, and a file at one level throughout has no voiced
    // region at all.
    std::vector<float> samples(32000, 0.0f);
    const std::vector<float> speech = tone(8.0, 0.5f, 220.0);
    samples.insert(samples.end(), speech.begin(), speech.end());
    return writeWav(QStringLiteral("silence-then-speech.wav"), samples, 16000);
}

// A result whose two tokens cover 2.0 ... 4.0 s.
ParakeetRecognition partlyCovered(const QString& text = QStringLiteral("a b")) {
    // Over silenceThenSpeech() these tokens leave the end of the speech uncovered. The probe
    // widens a token by 0.25 s on each side, so the cover reaches 4.25 s and the stretch up to
    // 10.0 s stays open.
    ParakeetRecognition r;
    r.text = text;
    r.confidence = 0.9f;
    r.tokenTimings = std::vector<ParakeetTokenTiming>{{QStringLiteral(" a"), 1, 2.0, 3.0, 0.9f},
                                                      {QStringLiteral(" b"), 2, 3.0, 4.0, 0.9f}};
    return r;
}

// 15 words and 71 characters; both numbers come back in the expected log lines. A share of 67% is
// 10 counted words out of 15. The text is shorter than one 16-word window, so it is judged whole.
const QString frenchText = QStringLiteral("le chat est sur la table avec les enfants et nous sommes dans la maison");

// MARK: - Empty guard

TEST_F(FluidAudioGuardsTest, AnEmptyTextOverSoundIsRetriedOnlyAboveTheSilenceLevel) {
    struct Case {
        std::size_t samples;
        bool retried;
        // Null where no retry is expected; it is only read inside the branch for retried cases.
        const char* level;
    };
    // One spike in 15849 samples is -42.00003 dB, in 15848 -41.99975 dB, in 15488 -41.9 dB.
    for (const Case c : {Case{15849, false, nullptr}, Case{15848, true, "-42.0"}, Case{15488, true, "-41.9"},
                         Case{16000, false, nullptr}}) {
        SCOPED_TRACE(c.samples);
        chunking = std::make_shared<ScriptedChunking>();
        answer(recognition(QString()));
        // The length 16000 marks the file of pure zeros, which has no spike at all and must not be
        // retried either. The other lengths get one spike each.
        const QString audio = c.samples == 16000 ? writeWav(QStringLiteral("zeros.wav"), std::vector<float>(16000), 16000)
                                                 : spikes(QStringLiteral("spikes%1.wav").arg(c.samples), c.samples);
        const Outcome outcome = run(audio);
        EXPECT_EQ(chunking->retries, c.retried ? 1 : 0);
        // The chunked road keeps its default script here, which brings no text, so the result
        // stays empty even where the retry ran.
        EXPECT_EQ(outcome.result.text, QString());
        if (c.retried) {
            // The level is printed with one decimal, so -41.99975 dB shows as -42.0 although it
            // lies just above the limit. The neighbouring length, one sample longer, falls below
            // it and writes no line.
            EXPECT_TRUE(outcome.log.contains(
                QStringLiteral("[E3] Single-pass empty but RMS=%1dB > silence — attempting sub-chunk recovery")
                    .arg(QString::fromLatin1(c.level))))
                << qPrintable(outcome.log);
        } else {
            EXPECT_FALSE(outcome.log.contains(QStringLiteral("Single-pass empty but")));
        }
    }
}

TEST_F(FluidAudioGuardsTest, ARecoveryIsTakenOnlyWithText) {
    struct Case {
        const char* name;
        // None means the retry returns nothing, which is a different path from returning blanks or
        // throwing. All three have to end with the first text.
        std::optional<QString> retryText;
        bool throws;
        QString text;
        bool recovered;
    };
    const std::vector<Case> cases = {
        {"recovered", QStringLiteral("recovered words"), false, QStringLiteral("recovered words"), true},
        {"only spaces", QStringLiteral("   "), false, QString(), false},
        {"gave up", std::nullopt, false, QString(), false},
        {"threw", std::nullopt, true, QString(), false},
    };
    // Set so that the language handed on to the retry can be checked further down.
    defaults().setString(languageKey, QStringLiteral("en"));
    const QString audio = writeWav(QStringLiteral("tone.wav"), tone(1.0), 16000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chunking = std::make_shared<ScriptedChunking>();
        chunking->retryText = c.retryText;
        chunking->retryThrows = c.throws;
        // A single space counts as empty for the guard, so it starts the retry just as an empty
        // string would.
        answer(recognition(QStringLiteral(" ")));
        const Outcome outcome = run(audio);
        EXPECT_EQ(chunking->retries, 1);
        EXPECT_EQ(chunking->retryScope, QStringLiteral("single-pass/empty-guard"));
        EXPECT_EQ(chunking->retryLanguage, QStringLiteral("en"));
        // Without a recovery the original text comes back untouched, including its single space;
        // it is not trimmed to an empty string. The `text` of a case is therefore only used when
        // `recovered` is set.
        EXPECT_EQ(outcome.result.text, c.recovered ? c.text : QStringLiteral(" "));
        // "recovered words" has 15 characters. Comparing with `recovered` also proves that the
        // line is absent when the retry brought blanks, nothing or an exception.
        EXPECT_EQ(outcome.log.contains(QStringLiteral("[E3] Single-pass RECOVERED (conf 0.77, 15 chars)")), c.recovered);
        EXPECT_EQ(outcome.record.value(QStringLiteral("finalText")).toString(), outcome.result.text);
    }
}

// Two characters over a full second of sound are still a text. The guard looks at blankness, not
// at how few characters there are for the duration.
TEST_F(FluidAudioGuardsTest, ATextIsNeverRetriedForBeingShort) {
    answer(recognition(QStringLiteral("ok")));
    const Outcome outcome = run(writeWav(QStringLiteral("tone.wav"), tone(1.0), 16000));
    EXPECT_EQ(chunking->retries, 0);
    EXPECT_EQ(outcome.result.text, QStringLiteral("ok"));
}

// MARK: - Flip guard

TEST_F(FluidAudioGuardsTest, AFlipIntoAnotherLanguageIsRescuedByTheChunkedRoad) {
    struct Case {
        const char* name;
        std::optional<QString> language;
        bool guardOn;
        std::optional<QString> rescue;  // none: the rescue throws
        // Whether the chunked road was run, not whether its text was used: the two cases with a
        // dropped rescue have true here and still expect the French text.
        bool rescued;
        QString text;
    };
    // The first case shows that length does not protect the old text: 7 characters replace 71. The
    // next two run the rescue and drop it. In the last four the guard must not act, because it is
    // off, has no fixed language to compare with, or the text is in the expected one.
    const std::vector<Case> cases = {
        {"shorter rescue taken", QStringLiteral("en"), true, QStringLiteral("the cat"), true, QStringLiteral("the cat")},
        {"empty rescue dropped", QStringLiteral("en"), true, QStringLiteral(" \n"), true, frenchText},
        {"failed rescue dropped", QStringLiteral("en"), true, std::nullopt, true, frenchText},
        {"guard off", QStringLiteral("en"), false, QStringLiteral("the cat"), false, frenchText},
        {"automatic language", QStringLiteral("auto"), true, QStringLiteral("the cat"), false, frenchText},
        {"no language", std::nullopt, true, QStringLiteral("the cat"), false, frenchText},
        {"French expected", QStringLiteral("fr"), true, QStringLiteral("the cat"), false, frenchText},
    };
    // Three seconds at 16 kHz are 48000 samples, the count checked below to show that the rescue
    // gets the whole recording again.
    const QString audio = writeWav(QStringLiteral("tone.wav"), tone(3.0), 16000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.language)
            defaults().setString(languageKey, *c.language);
        else
            defaults().removeObject(languageKey);
        defaults().setBool(QStringLiteral("singlePassFlipGuardEnabled"), c.guardOn);
        chunking = std::make_shared<ScriptedChunking>();
        if (c.rescue)
            chunking->texts = {*c.rescue};
        else
            chunking->error = QStringLiteral("segment failed");
        ParakeetRecognition first = recognition(frenchText);
        // Without token timings the content-loss guard does not act, so any call of the chunked
        // road counted below belongs to the flip guard.
        first.tokenTimings.reset();
        answer(first);
        const Outcome outcome = run(audio);
        EXPECT_EQ(outcome.result.text, c.text);
        // An ASSERT rather than an EXPECT, because the lines below index the first call.
        ASSERT_EQ(chunking->calls.size(), c.rescued ? 1u : 0u);
        if (!c.rescued) continue;
        EXPECT_EQ(chunking->calls[0].sampleCount, 48000u);
        // A flip rescue leaves the segment length at the road's own value. The content-loss rescue
        // is the one that shortens it.
        EXPECT_FALSE(chunking->calls[0].maxSegmentSecondsOverride);
        EXPECT_TRUE(outcome.log.contains(QStringLiteral(
            "[E3] Single-pass SUSPECT (flip to fr at 67%) — re-running through the supervised pre-chunking path")))
            << qPrintable(outcome.log);
        const bool taken = c.text != frenchText;
        // 7 characters are "the cat", 71 the French text. The line is written only when the
        // rescue's text is taken, so a blank or failed rescue must not produce it.
        EXPECT_EQ(outcome.log.contains(QStringLiteral("[E3] Single-pass supervised rescue produced 7 chars (was 71)")),
                  taken);
        // Taken or not, the record keeps what the rescue wrote.
        EXPECT_EQ(outcome.record.value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("preChunkingFixed"));
        EXPECT_TRUE(outcome.record.contains(QStringLiteral("chunks")));
        EXPECT_EQ(outcome.record.value(QStringLiteral("finalText")).toString(), c.text);
    }
}

// Chains two guards: the first text is empty, the retry brings French, and the flip guard then
// sends that to the chunked road. The flip check thus has to come after the empty guard and judge
// the recovered text. The record keeps traces of both re-runs, the retry's note next to the
// chunked road's method.
TEST_F(FluidAudioGuardsTest, ARecoveredTextIsCheckedForAFlipToo) {
    defaults().setString(languageKey, QStringLiteral("en"));
    chunking->retryText = frenchText;
    chunking->texts = {QStringLiteral("the cat is on the table")};
    answer(recognition(QString()));
    const Outcome outcome = run(writeWav(QStringLiteral("tone.wav"), tone(2.0), 16000));
    EXPECT_EQ(chunking->retries, 1);
    EXPECT_EQ(chunking->calls.size(), 1u);
    EXPECT_EQ(outcome.result.text, QStringLiteral("the cat is on the table"));
    EXPECT_EQ(outcome.record.value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("preChunkingFixed"));
    EXPECT_TRUE(outcome.record.contains(QStringLiteral("retryNote")));
}

// MARK: - Content-loss guard

TEST_F(FluidAudioGuardsTest, SpeechNoTokenCoversIsRescuedWith15SecondSegments) {
    struct Case {
        // None removes the override, so the engine's built-in limit applies.
        std::optional<double> gapOverride;
        bool rescued;
    };
    // The uncovered stretch is 4.25 ... 10.0 s: 5.75 s.
    const QString audio = silenceThenSpeech();
    // The gap is 5.75 s. An override of exactly 5.75 still starts the rescue, so the limit itself
    // counts as lost content, while 6.0 leaves the text alone. Zero and negative values must not
    // switch the guard off.
    for (const Case c : {Case{std::nullopt, true}, Case{0.0, true}, Case{-1.0, true}, Case{5.0, true}, Case{5.75, true},
                         Case{6.0, false}}) {
        // -99 only labels the case without an override in failure messages; it is never stored as
        // a setting.
        SCOPED_TRACE(c.gapOverride.value_or(-99));
        if (c.gapOverride)
            defaults().setValue(QStringLiteral("contentLossGapSecondsOverride"), *c.gapOverride);
        else
            defaults().removeObject(QStringLiteral("contentLossGapSecondsOverride"));
        chunking = std::make_shared<ScriptedChunking>();
        chunking->texts = {QStringLiteral("rescued text")};
        answer(partlyCovered());
        const Outcome outcome = run(audio);
        ASSERT_EQ(chunking->calls.size(), c.rescued ? 1u : 0u);
        EXPECT_EQ(outcome.result.text, c.rescued ? QStringLiteral("rescued text") : QStringLiteral("a b"));
        if (!c.rescued) continue;
        // Unlike the flip rescue, this one passes a limit for the segment length, slightly below
        // 15 s.
        EXPECT_EQ(chunking->calls[0].maxSegmentSecondsOverride, 14.9);
        // The 5.75 s gap is printed with one decimal, as 5.8.
        EXPECT_TRUE(outcome.log.contains(QStringLiteral("[E3] Single-pass SUSPECT (5.8s of speech with no token) — "
                                                        "re-running through the supervised pre-chunking path")))
            << qPrintable(outcome.log);
        // "rescued text" has 12 characters and "a b" has 3.
        EXPECT_TRUE(outcome.log.contains(QStringLiteral("[E3] Content-loss rescue produced 12 chars (was 3)")));
    }
}

TEST_F(FluidAudioGuardsTest, TheContentLossGuardNeedsTokensAndItsSwitch) {
    struct Case {
        const char* name;
        bool guardOn;
        bool timings;
        QString rescue;
        bool lineExpected;
    };
    const QString audio = silenceThenSpeech();
    for (const Case& c : {Case{"switched off", false, true, QStringLiteral("rescued"), false},
                          Case{"no timings", true, false, QStringLiteral("rescued"), false},
                          Case{"blank rescue", true, true, QStringLiteral("  \n"), false}}) {
        SCOPED_TRACE(c.name);
        defaults().setBool(QStringLiteral("contentLossGuardEnabled"), c.guardOn);
        chunking = std::make_shared<ScriptedChunking>();
        chunking->texts = {c.rescue};
        ParakeetRecognition first = partlyCovered();
        // Without timings the guard cannot tell which speech was covered, so it stays out instead
        // of treating the whole recording as lost.
        if (!c.timings) first.tokenTimings.reset();
        answer(first);
        const Outcome outcome = run(audio);
        // All three cases keep the first text, but for different reasons: the first two never
        // start a re-run, the third runs it and gets only blanks.
        EXPECT_EQ(outcome.result.text, QStringLiteral("a b"));
        EXPECT_FALSE(outcome.log.contains(QStringLiteral("[E3] Content-loss rescue produced ")));
        // Only the blank rescue ran the chunked road.
        EXPECT_EQ(chunking->calls.size(), c.rescue.trimmed().isEmpty() ? 1u : 0u);
    }
}

// A re-run whose text is not taken, because it brought none or because it
// threw, still leaves in the record what it wrote before; "chunkingMethod"
// stays as a chunked rescue wrote it, and the text is the one from before.
TEST_F(FluidAudioGuardsTest, AReRunThatIsNotTakenKeepsWhatItWroteInTheRecord) {
    // Selects the guard a case sets off. The first answer is then built so that only this guard
    // has a reason to act.
    enum class Guard { emptyText, languageFlip, contentLoss };
    struct Case {
        const char* name;
        Guard guard;
        bool throws;  // else it brings no text
    };
    const std::vector<Case> cases = {
        {"recovery without text", Guard::emptyText, false},   {"recovery threw", Guard::emptyText, true},
        {"flip rescue without text", Guard::languageFlip, false}, {"flip rescue threw", Guard::languageFlip, true},
        {"content-loss rescue without text", Guard::contentLoss, false},
        {"content-loss rescue threw", Guard::contentLoss, true},
    };
    // The flip guard needs an expected language. The other cases are not disturbed by it: an empty
    // text has no words, and "a b" has fewer than the four words a judgement needs.
    defaults().setString(languageKey, QStringLiteral("en"));
    // One file serves all three guards: it is loud enough for the empty guard and has enough
    // speech after 4.25 s for the content-loss guard.
    const QString audio = silenceThenSpeech();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chunking = std::make_shared<ScriptedChunking>();
        // Both roads are scripted in each case, since the empty guard uses the retry and the other
        // two use the chunked texts. Blanks count as no text on either road.
        chunking->texts = {QStringLiteral(" \n")};
        if (c.throws) chunking->error = QStringLiteral("segment failed");
        chunking->retryText = QStringLiteral("  ");
        chunking->retryThrows = c.throws;
        ParakeetRecognition first;
        switch (c.guard) {
        case Guard::emptyText:
            first = recognition(QString());
            // Removing the timings keeps the content-loss guard quiet. Otherwise it could start a
            // chunked rescue of its own and change the "chunkingMethod" expected below.
            first.tokenTimings.reset();
            break;
        case Guard::languageFlip:
            first = recognition(frenchText);
            first.tokenTimings.reset();
            break;
        case Guard::contentLoss: first = partlyCovered(); break;
        }
        answer(first);
        const Outcome outcome = run(audio);
        // For the empty case this is the empty string: a failed recovery puts nothing in its
        // place.
        EXPECT_EQ(outcome.result.text, first.text);
        EXPECT_EQ(outcome.record.value(QStringLiteral("finalText")).toString(), first.text);
        if (c.guard == Guard::emptyText) {
            EXPECT_EQ(chunking->retries, 1);
            EXPECT_EQ(outcome.record.value(QStringLiteral("retryNote")).toString(), QStringLiteral("written by the retry"));
            // The recovery does not go through the chunked rescue, so the method stays that of the
            // single pass even though the retry's note is in the record.
            EXPECT_EQ(outcome.record.value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("singlePass"));
        } else {
            ASSERT_EQ(chunking->calls.size(), 1u);
            EXPECT_EQ(outcome.record.value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("preChunkingFixed"));
            // The overlap and the single chunk were written by the re-run before it threw or came
            // back blank, so they must survive its rejection.
            EXPECT_EQ(outcome.record.value(QStringLiteral("overlapSeconds")).toDouble(), 2.0);
            EXPECT_EQ(outcome.record.value(QStringLiteral("chunks")).toList().size(), 1);
        }
        // The re-run adds to the record or overwrites entries, but must not drop what the single
        // pass stores there.
        for (const QString& key : singlePassKeys) EXPECT_TRUE(outcome.record.contains(key)) << qPrintable(key);
    }
}

TEST_F(FluidAudioGuardsTest, TheProbeLineMeasuresTheReturnedResult) {
    // With the guard on, the gap in this recording would start a rescue, and the line would then
    // measure the rescued text instead of the scripted one.
    defaults().setBool(QStringLiteral("contentLossGuardEnabled"), false);
    defaults().setBool(QStringLiteral("contentLossProbeEnabled"), true);
    const QString audio = silenceThenSpeech();
    struct Case {
        bool timings;
        QString line;
    };
    // With timings, 8.00 s voiced minus the covered 2.0 ... 4.25 s leaves 5.75 s. Without them
    // nothing counts as covered, so all 8.00 s are one gap and the token count is -1, which keeps
    // "unknown" apart from zero tokens.
    for (const Case& c :
         {Case{true, QStringLiteral("[LOSS-PROBE] dur=10.00 voiced=8.00 uncovered=5.75 worst=5.75 gaps=1 tokens=2 words=2")},
          Case{false,
               QStringLiteral("[LOSS-PROBE] dur=10.00 voiced=8.00 uncovered=8.00 worst=8.00 gaps=1 tokens=-1 words=2")}}) {
        SCOPED_TRACE(c.timings);
        // Gives 2 words, not 3: the double space adds no empty word, and the line break does not
        // separate "b" from "c".
        ParakeetRecognition first = partlyCovered(QStringLiteral("a  b\nc"));
        if (!c.timings) first.tokenTimings.reset();
        answer(first);
        const Outcome outcome = run(audio);
        EXPECT_TRUE(outcome.log.contains(c.line)) << qPrintable(outcome.log);
    }
    // With its switch off the probe writes nothing, although the same gap is still there.
    defaults().setBool(QStringLiteral("contentLossProbeEnabled"), false);
    answer(partlyCovered());
    EXPECT_FALSE(run(audio).log.contains(QStringLiteral("[LOSS-PROBE]")));
}

// MARK: - Content-loss probe

using Region = ContentLossProbe::Region;

// Frames of 20 ms at 16 kHz: `quiet` zero frames, then runs of loud frames
// separated by runs of zero frames.
std::vector<float> frames(int quiet, const std::vector<std::pair<int, int>>& loudThenGap) {
    // 320 samples are 20 ms at 16 kHz, so 100 quiet frames put the first loud one at 2.0 s.
    std::vector<float> samples(std::size_t(quiet) * 320, 0.0f);
    for (const auto& [loud, gap] : loudThenGap) {
        // The sign alternates while the magnitude stays at 0.5, so each loud frame has exactly the
        // same level and the region borders fall on frame borders.
        for (int i = 0; i < loud * 320; ++i) samples.push_back(i % 2 ? 0.5f : -0.5f);
        samples.insert(samples.end(), std::size_t(gap) * 320, 0.0f);
    }
    return samples;
}

TEST(ContentLossProbeTest, VoicedRegionsComeFromFramesLouderThanTheFloor) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::vector<Region> regions;
    };
    // The cases bracket two limits. Pauses of 9 frames (0.18 s) are bridged and 11 frames (0.22 s)
    // are not; runs of 19 frames (0.38 s) are dropped and 21 frames (0.42 s) stay. In the joined
    // case 30 + 9 + 30 = 69 frames give 1.38 s, hence the end at 3.38.
    const std::vector<Case> cases = {
        {"one level everywhere", std::vector<float>(16000, 0.3f), {}},
        {"fewer samples than a frame", std::vector<float>(319, 0.5f), {}},
        {"runs 9 frames apart join", frames(100, {{30, 9}, {30, 0}}), {{2.0, 3.38}}},
        {"runs 11 frames apart stay apart", frames(100, {{30, 11}, {30, 0}}), {{2.0, 2.6}, {2.82, 3.42}}},
        {"19 frames are too short", frames(100, {{19, 50}}), {}},
        {"21 frames are long enough", frames(100, {{21, 50}}), {{2.0, 2.42}}},
        {"a run to the end ends there", frames(100, {{40, 0}}), {{2.0, 2.8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Region> found = ContentLossProbe::voicedRegions(c.samples, 16000);
        // Stops the case on a different count, since the loop indexes both lists with the same
        // position.
        ASSERT_EQ(found.size(), c.regions.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_NEAR(found[i].start, c.regions[i].start, 1e-9);
            EXPECT_NEAR(found[i].end, c.regions[i].end, 1e-9);
        }
    }
    // A sample rate of 0 gives no frame length to work with; the answer is an empty list.
    EXPECT_TRUE(ContentLossProbe::voicedRegions(std::vector<float>(16000, 0.5f), 0).empty());
}

TEST(ContentLossProbeTest, GapsAreTheVoicedStretchesNoWidenedTokenReaches) {
    struct Case {
        const char* name;
        std::vector<Region> voiced;
        std::vector<Region> tokens;
        std::vector<Region> gaps;
    };
    // Tokens are widened by 0.25 s on both sides before they are subtracted. Tokens ending at 1.0
    // and starting at 3.1 leave 1.25 ... 2.85, which is 1.6 s and stays; a start at 2.9 leaves 1.4
    // s and is dropped. Without tokens the voiced regions themselves are the gaps, but the same
    // minimum removes the one of 0.5 s.
    const std::vector<Case> cases = {
        {"token at the end", {{0.0, 5.0}}, {{2.5, 5.0}}, {{0.0, 2.25}}},
        {"a gap of 1.6 s stays", {{0.0, 10.0}}, {{0.0, 1.0}, {3.1, 10.0}}, {{1.25, 2.85}}},
        {"a gap of 1.4 s goes", {{0.0, 10.0}}, {{0.0, 1.0}, {2.9, 10.0}}, {}},
        {"no tokens", {{1.0, 3.0}, {4.0, 4.5}}, {}, {{1.0, 3.0}}},
        {"tokens outside the region", {{5.0, 8.0}}, {{0.0, 1.0}, {9.0, 9.5}}, {{5.0, 8.0}}},
        {"covered", {{0.0, 3.0}}, {{0.0, 1.0}, {1.2, 3.0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Region> gaps = ContentLossProbe::uncoveredGaps(c.voiced, c.tokens);
        ASSERT_EQ(gaps.size(), c.gaps.size());
        for (std::size_t i = 0; i < gaps.size(); ++i) {
            EXPECT_NEAR(gaps[i].start, c.gaps[i].start, 1e-9);
            EXPECT_NEAR(gaps[i].end, c.gaps[i].end, 1e-9);
        }
    }
}

TEST(ContentLossProbeTest, MergingSortsAndJoinsNearNeighbours) {
    // The input is unsorted on purpose. 0.5 ... 0.8 lies inside 0.0 ... 1.0 and must not pull its
    // end back, or the distance to 1.2 would grow from 0.2 to 0.4 s and the two would no longer
    // join. The distance of 0.3 s between 4.0 and 4.3 is already too wide.
    EXPECT_EQ(ContentLossProbe::mergeNearby({{3.0, 4.0}, {0.0, 1.0}, {1.2, 2.0}, {0.5, 0.8}, {4.3, 5.0}}),
              (std::vector<Region>{{0.0, 2.0}, {3.0, 4.0}, {4.3, 5.0}}));
    // 0.39 s is dropped and 0.5 s stays, in line with the frame counts tried above.
    EXPECT_EQ(ContentLossProbe::dropShortRegions({{0.0, 0.39}, {1.0, 1.5}, {2.0, 3.0}}),
              (std::vector<Region>{{1.0, 1.5}, {2.0, 3.0}}));
}

TEST(ContentLossProbeTest, TheMeasurementSumsTheRegionsAndGaps) {
    const std::vector<float> samples = frames(100, {{400, 0}});  // voiced 2.0 ... 10.0 s
    // The widened tokens cover up to 4.25 s and again 8.75 ... 9.75 s. The 0.25 s left at the end
    // are too short to be a gap, so the count is 1 and the sum equals the worst gap.
    const ContentLossProbe::Measurement measured =
        ContentLossProbe::measure(samples, 16000, {{2.0, 3.0}, {3.0, 4.0}, {9.0, 9.5}});
    EXPECT_EQ(measured.gapCount, 1);
    EXPECT_NEAR(measured.voicedSeconds, 8.0, 1e-9);
    EXPECT_NEAR(measured.uncoveredSeconds, 4.5, 1e-9);  // 4.25 ... 8.75
    EXPECT_NEAR(measured.worstGapSeconds, 4.5, 1e-9);
    // No samples at all must give the same value as a default-constructed measurement.
    EXPECT_EQ(ContentLossProbe::measure({}, 16000, {}), ContentLossProbe::Measurement{});
}

// MARK: - Function words

TEST(FunctionWords, FiveListsOfTheirSizesAndNoneForOtherCodes) {
    // The sizes pin the lists: a word lost, added or entered twice in a set shifts the shares on
    // which the flip guard decides.
    const std::vector<std::pair<QString, int>> sizes = {{QStringLiteral("en"), 70}, {QStringLiteral("fr"), 65},
                                                        {QStringLiteral("it"), 63}, {QStringLiteral("es"), 54},
                                                        {QStringLiteral("de"), 61}};
    for (const auto& [code, size] : sizes) {
        // Must stop the test on failure, because the next line dereferences the optional.
        ASSERT_TRUE(fluid_audio::functionWords(code)) << qPrintable(code);
        EXPECT_EQ(fluid_audio::functionWords(code)->size(), size) << qPrintable(code);
    }
    // The lookup is exact, so "EN" finds nothing. Region and capital forms are reduced to their
    // primary subtag by the language check, not here.
    for (const QString& code : {QStringLiteral("pt"), QStringLiteral("auto"), QString(), QStringLiteral("EN")})
        EXPECT_FALSE(fluid_audio::functionWords(code)) << qPrintable(code);
    // Lists may share words: "la" stands in three of them, so one word can count for several
    // languages at once.
    for (const QString& code : {QStringLiteral("fr"), QStringLiteral("it"), QStringLiteral("es")})
        EXPECT_TRUE(fluid_audio::functionWords(code)->contains(QStringLiteral("la")));
    EXPECT_TRUE(fluid_audio::functionWords(QStringLiteral("de"))->contains(QStringLiteral("es")));
    EXPECT_TRUE(fluid_audio::functionWords(QStringLiteral("fr"))->contains(QString::fromUtf8("été")));
}

TEST(FunctionWords, AnotherLanguageMustClearlyOutnumberTheExpectedOne) {
    struct Case {
        const char* name;
        QString text;
        std::optional<QString> expected;
        std::optional<fluid_audio::ForeignLanguage> found;
    };
    // Ten words that count for no language, used to thin out the share of the function words
    // around them.
    const QString neutral = QStringLiteral("chat noir rouge vert bleu jaune gris rose brun blanc");
    // The share is counted words over all words. Two in 11 (18.2%) are enough and two in 12
    // (16.7%) are not, and below four words there is no judgement. Commas, hyphens and exclamation
    // marks separate words: "Le chat, est-noir!" is four words with a share of 0.5. An expected
    // language without a list gives no result, as there is nothing to compare against.
    const std::vector<Case> cases = {
        {"no expected language", QStringLiteral("le chat est noir"), std::nullopt, std::nullopt},
        {"automatic", QStringLiteral("le chat est noir"), QStringLiteral("auto"), std::nullopt},
        {"no list for the expected language", QStringLiteral("le chat est noir"), QStringLiteral("pt"), std::nullopt},
        {"three words are too few", QStringLiteral("le la les"), QStringLiteral("en"), std::nullopt},
        {"four words", QStringLiteral("Le chat, est-noir!"), QStringLiteral("en"),
         fluid_audio::ForeignLanguage{QStringLiteral("fr"), 0.5}},
        {"two in eleven is enough", QStringLiteral("le est ") + neutral.section(QLatin1Char(' '), 0, 8),
         QStringLiteral("en"), fluid_audio::ForeignLanguage{QStringLiteral("fr"), 2.0 / 11.0}},
        {"two in twelve is not", QStringLiteral("le est ") + neutral, QStringLiteral("en"), std::nullopt},
        {"a tie is no flip", QStringLiteral("the le a est chat chien"), QStringLiteral("en"), std::nullopt},
        {"combining accents count", QString::fromUtf8("nous avons e\u0301te\u0301 la"), QStringLiteral("en"),
         fluid_audio::ForeignLanguage{QStringLiteral("fr"), 0.75}},
        {"the expected language itself", QStringLiteral("le chat est noir"), QStringLiteral("fr"), std::nullopt},
        // Codes compare by their primary subtag.
        {"a region of the expected language", QStringLiteral("le chat est noir"), QStringLiteral("fr-CA"), std::nullopt},
        {"another language against a region in capitals", QStringLiteral("the cat is on the mat"),
         QStringLiteral("FR_fr"), fluid_audio::ForeignLanguage{QStringLiteral("en"), 0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<fluid_audio::ForeignLanguage> found =
            fluid_audio::dominantForeignLanguage(c.text, c.expected);
        // Once both sides agree on having a value, checking `found` alone is enough before both
        // are dereferenced.
        ASSERT_EQ(found.has_value(), c.found.has_value());
        if (!found) continue;
        EXPECT_EQ(found->language, c.found->language);
        EXPECT_DOUBLE_EQ(found->share, c.found->share);
    }
}

TEST(FunctionWords, LongTextsAreJudgedByTheirStrongest16WordRun) {
    // Twelve words that count for no list, used as padding between the words that do.
    const QString neutral12 = QStringLiteral("chat noir rouge vert bleu jaune gris rose brun blanc arbre fleur");
    // Sixteen filler words, exactly one window, so a window over them alone finds nothing.
    const QString english16 = QStringLiteral("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi "
                                             "omicron pi");
    struct Case {
        const char* name;
        QString text;
        std::optional<fluid_audio::ForeignLanguage> found;
    };
    // Shares are counted per window of 16 words: four words give 0.25, six give 0.375. In the case
    // after the last full window the text has 30 words; windows start at words 0 and 8, one at 16
    // would run past the end, so the last 16 words are judged and hold all six. In the middle case
    // the eight French words are only 8 of 40 overall but 8 of 16 in their window.
    const std::vector<Case> cases = {
        {"short text whole", QStringLiteral("le chat est noir"), fluid_audio::ForeignLanguage{QStringLiteral("fr"), 0.5}},
        // Over all 20 words French is 4/20; its last run of 16 holds all four.
        {"the strongest run", english16 + QStringLiteral(" nous vous avec dans"),
         fluid_audio::ForeignLanguage{QStringLiteral("fr"), 0.25}},
        // French leads the first run, Spanish the last with the same share: the first stays.
        {"a later run must be stronger", QStringLiteral("nous vous avec dans ") + neutral12 + QStringLiteral(" los pero muy aquí"),
         fluid_audio::ForeignLanguage{QStringLiteral("fr"), 0.25}},
        {"nothing anywhere", english16 + QStringLiteral(" rho sigma tau"), std::nullopt},
        // Windows start every 8 words; a window of the last 16 words judges
        // the words after the last full one.
        {"the words after the last full window", english16 + QStringLiteral(" ") + neutral12.section(QLatin1Char(' '), 0, 7) +
                                                     QStringLiteral(" nous vous avec dans les une"),
         fluid_audio::ForeignLanguage{QStringLiteral("fr"), 6.0 / 16.0}},
        {"a flipped stretch in the middle", english16 + QStringLiteral(" nous vous avec dans les une des et ") +
                                                english16.section(QLatin1Char(' '), 0, 7) + QStringLiteral(" ") +
                                                english16.section(QLatin1Char(' '), 8, 15),
         fluid_audio::ForeignLanguage{QStringLiteral("fr"), 0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<fluid_audio::ForeignLanguage> found =
            fluid_audio::dominantForeignLanguageInWindows(c.text, QStringLiteral("en"));
        // Compares the optional as a whole, language and share together. The expected shares are
        // sixteenths, which a double holds exactly.
        EXPECT_EQ(found, c.found);
    }
    // Without an expected language even a clearly French text is no flip, the same rule as for the
    // check of a whole text.
    EXPECT_FALSE(fluid_audio::dominantForeignLanguageInWindows(frenchText, std::nullopt));
}

}  // namespace
