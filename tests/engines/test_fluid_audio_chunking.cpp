// The Parakeet engine's interim chunked road (fixed windows with an
// overlap), run through a real engine over a scripted recogniser that
// "hears" one word every half second of the whole recording: long audio
// comes back whole and without doubled words at the seams, with and without
// token timings; the windows, the diagnostics, the decoder state and the
// seam merges.

#include "engines/scripted_parakeet_runtime.h"

#include "engines/fluid_audio_chunking.h"
#include "engines/fluid_audio_engine.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parakeettest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A recording of `seconds` whose every sample tells where it is (sample i
// holds i / count), and a recogniser that finds a window's place from its
// first sample and answers the words spoken in it: word j ("w<j>") at
// 0.25 + 0.5 j seconds.
struct SpokenRecording {
    explicit SpokenRecording(double seconds) : samples(std::size_t(seconds * 16000)) {
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(double(i) / double(samples.size()));
    }

    std::function<ParakeetRecognition(const std::vector<float>&, int)> recognizer(bool timings) const {
        const double count = double(samples.size());
        return [count, timings](const std::vector<float>& window, int) {
            const double offset = std::round(double(window.front()) * count) / 16000.0;
            const double length = double(window.size()) / 16000.0;
            ParakeetRecognition r;
            r.confidence = 0.9f;
            r.duration = length;
            std::vector<ParakeetTokenTiming> tokens;
            QStringList words;
            for (int j = 0;; ++j) {
                const double at = 0.25 + 0.5 * j;
                if (at >= offset + length) break;
                if (at < offset) continue;
                words << QStringLiteral("w%1").arg(j);
                tokens.push_back({QStringLiteral(" w%1").arg(j), j, at - offset, at - offset + 0.3, 0.9f});
            }
            r.text = words.join(QLatin1Char(' '));
            if (timings) r.tokenTimings = tokens;
            return r;
        };
    }

    QString everyWord() const {
        QStringList words;
        for (int j = 0; 0.25 + 0.5 * j < double(samples.size()) / 16000.0; ++j) words << QStringLiteral("w%1").arg(j);
        return words.join(QLatin1Char(' '));
    }

    std::vector<float> samples;
};

class FixedWindowChunkingTest : public ::testing::Test {
public:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);
        FluidAudioEngine::Services services;
        services.runtime = runtime;
        services.modelFolder = []() -> QCoro::Task<QString> { co_return QStringLiteral("/models/parakeet"); };
        services.physicalMemory = [] { return 16ULL << 30; };
        engine = std::make_shared<FluidAudioEngine>(FluidAudioEngine::kModelVersion, services);
        QCoro::waitFor(engine->loadModel());
    }

    ParakeetRecognition chunk(const std::vector<float>& samples, std::optional<double> override = std::nullopt) {
        return QCoro::waitFor(engine->transcribeWithPreChunking(samples, 16000, engine->recognizer(), override));
    }

    std::shared_ptr<ScriptedParakeetRuntime> runtime = std::make_shared<ScriptedParakeetRuntime>();
    std::shared_ptr<FluidAudioEngine> engine;
};

TEST_F(FixedWindowChunkingTest, FortySecondsComeBackWholeWithoutDoubledWordsAtTheSeams) {
    const SpokenRecording recording(40.0);
    for (const bool timings : {true, false}) {
        SCOPED_TRACE(timings ? "with token timings" : "without token timings");
        runtime->script->answer = recording.recognizer(timings);
        const ParakeetRecognition result = chunk(recording.samples);
        EXPECT_EQ(result.text, recording.everyWord());
        EXPECT_FLOAT_EQ(result.confidence, 0.9f);
        EXPECT_DOUBLE_EQ(result.duration, 40.0);
        EXPECT_FALSE(result.tokenTimings);
    }
    // Three windows of 14.9 s, 2 s apart at each seam.
    const std::vector<RecognizerCall> calls = runtime->script->recordedCalls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].samples.size(), 238400u);
    EXPECT_EQ(calls[1].samples.size(), 238400u);
    EXPECT_EQ(calls[2].samples.size(), 640000u - 412800u);
}

TEST_F(FixedWindowChunkingTest, TheRecordNamesTheWindowsAndTheOverlapTheyShare) {
    const SpokenRecording recording(40.0);
    runtime->script->answer = recording.recognizer(true);
    chunk(recording.samples);
    const QVariantMap& record = engine->diagnosticsScratch();
    EXPECT_EQ(record.value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("preChunkingFixed"));
    EXPECT_DOUBLE_EQ(record.value(QStringLiteral("maxSegmentSeconds")).toDouble(), 14.9);
    EXPECT_DOUBLE_EQ(record.value(QStringLiteral("overlapSeconds")).toDouble(), 2.0);
    const QVariantList chunks = record.value(QStringLiteral("chunks")).toList();
    ASSERT_EQ(chunks.size(), 3);
    const double starts[] = {0.0, 12.9, 25.8};
    const double ends[] = {14.9, 27.8, 40.0};
    for (int i = 0; i < 3; ++i) {
        const QVariantMap c = chunks[i].toMap();
        EXPECT_EQ(c.value(QStringLiteral("index")).toInt(), i);
        EXPECT_NEAR(c.value(QStringLiteral("startSeconds")).toDouble(), starts[i], 1e-9);
        EXPECT_NEAR(c.value(QStringLiteral("endSeconds")).toDouble(), ends[i], 1e-9);
        EXPECT_DOUBLE_EQ(c.value(QStringLiteral("confidence")).toDouble(), double(0.9f));
    }
    EXPECT_TRUE(chunks[1].toMap().value(QStringLiteral("rawText")).toString().startsWith(QStringLiteral("w26 w27")));

    // One window shares no overlap with anything.
    chunk(std::vector<float>(16000 * 5, 0.1f));
    EXPECT_DOUBLE_EQ(engine->diagnosticsScratch().value(QStringLiteral("overlapSeconds")).toDouble(), 0.0);
    EXPECT_EQ(engine->diagnosticsScratch().value(QStringLiteral("chunks")).toList().size(), 1);
    // Windows of 3 s share half of one.
    chunk(std::vector<float>(16000 * 5, 0.1f), 3.0);
    EXPECT_DOUBLE_EQ(engine->diagnosticsScratch().value(QStringLiteral("overlapSeconds")).toDouble(), 1.5);
    EXPECT_DOUBLE_EQ(engine->diagnosticsScratch().value(QStringLiteral("maxSegmentSeconds")).toDouble(), 3.0);
}

TEST_F(FixedWindowChunkingTest, ALongRecordingThroughTheEngineCarriesTheChunkedRecord) {
    runtime->script->answer = [](const std::vector<float>&, int call) {
        ParakeetRecognition r = recognition(QStringLiteral("part%1").arg(call), 0.8f);
        r.tokenTimings.reset();
        return r;
    };
    const QString audio = writeWav(QStringLiteral("long.wav"), tone(20.0), 16000);
    const TranscriptionResult result = QCoro::waitFor(engine->transcribe(audio));
    EXPECT_EQ(result.text, QStringLiteral("part0 part1"));
    const std::optional<QVariantMap> record = QCoro::waitFor(engine->takeDiagnostics());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->keys(), (QStringList{QStringLiteral("audioDurationSeconds"), QStringLiteral("chunkingMethod"),
                                          QStringLiteral("chunks"), QStringLiteral("finalConfidence"),
                                          QStringLiteral("finalText"), QStringLiteral("maxSegmentSeconds"),
                                          QStringLiteral("overlapSeconds"), QStringLiteral("processingTimeSeconds")}));
    EXPECT_EQ(record->value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("preChunkingFixed"));
}

TEST_F(FixedWindowChunkingTest, EmptyWindowsAreRecordedButShipNoText) {
    runtime->script->answer = [](const std::vector<float>&, int call) {
        ParakeetRecognition r =
            recognition(call == 1 ? QStringLiteral("  ") : QStringLiteral("word%1").arg(call), 0.5f + 0.1f * call);
        r.tokenTimings.reset();
        return r;
    };
    const ParakeetRecognition result = chunk(std::vector<float>(16000 * 40, 0.1f));
    EXPECT_EQ(result.text, QStringLiteral("word0 word2"));
    EXPECT_FLOAT_EQ(result.confidence, (0.5f + 0.7f) / 2.0f);
    const QVariantList chunks = engine->diagnosticsScratch().value(QStringLiteral("chunks")).toList();
    ASSERT_EQ(chunks.size(), 3);
    EXPECT_EQ(chunks[1].toMap().value(QStringLiteral("rawText")).toString(), QString());
}

TEST_F(FixedWindowChunkingTest, TheDecoderStateRunsOnOnlyWhenContinuityIsOn) {
    for (const bool continuity : {false, true}) {
        SCOPED_TRACE(continuity);
        defaults().setBool(QStringLiteral("decoderStateContinuityEnabled"), continuity);
        runtime->script->calls.clear();
        chunk(std::vector<float>(16000 * 40, 0.1f));
        std::vector<std::int32_t> lastTokens;
        for (const RecognizerCall& call : runtime->script->recordedCalls()) lastTokens.push_back(call.lastTokenIn);
        // The scripted recogniser leaves the state at its call's number plus one.
        const std::vector<std::int32_t> expected =
            continuity ? std::vector<std::int32_t>{99, 1, 2} : std::vector<std::int32_t>{99, 99, 99};
        EXPECT_EQ(lastTokens, expected);
    }
}

TEST_F(FixedWindowChunkingTest, AFailingWindowFailsTheRun) {
    runtime->script->answer = [](const std::vector<float>&, int call) -> ParakeetRecognition {
        if (call == 1) throw ParakeetRuntimeError(QStringLiteral("window 2 failed"));
        return recognition(QStringLiteral("fine"));
    };
    QCoro::Task<ParakeetRecognition> run =
        engine->transcribeWithPreChunking(std::vector<float>(16000 * 40, 0.1f), 16000, engine->recognizer(), std::nullopt);
    EXPECT_EQ(failureOf(std::move(run)), QStringLiteral("window 2 failed"));
}

TEST_F(FixedWindowChunkingTest, TheSubChunkRetryGivesUp) {
    const std::optional<SubChunkRetry> retry = QCoro::waitFor(engine->retrySegmentWithSubChunks(
        std::vector<float>(16000 * 6, 0.1f), 16000, QStringLiteral("single-pass/empty-guard"), engine->recognizer(),
        QStringLiteral("en")));
    EXPECT_FALSE(retry);
    EXPECT_TRUE(runtime->script->recordedCalls().empty());
    EXPECT_TRUE(engineLogText().contains(QStringLiteral("[RETRY single-pass/empty-guard] ")));
}

// MARK: - Pure steps

TEST(FixedWindows, WindowsOfTheLongestSegmentOverlapAndEndAtTheEnd) {
    struct Case {
        std::int64_t samples;
        double seconds;
        Windows windows;
    };
    const std::vector<Case> cases = {
        {0, 14.9, {}},
        {238400, 14.9, {{0, 238400}}},
        {100, 14.9, {{0, 100}}},
        {238401, 14.9, {{0, 238400}, {206400, 238401}}},
        {640000, 14.9, {{0, 238400}, {206400, 444800}, {412800, 640000}}},
        {80000, 3.0, {{0, 48000}, {24000, 72000}, {48000, 80000}}},
        {320001, 20.0, {{0, 320000}, {288000, 320001}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FixedWindowChunking::windows(c.samples, 16000, c.seconds), c.windows) << c.samples << " @ " << c.seconds;
    EXPECT_TRUE(FixedWindowChunking::windows(1000, 0, 14.9).empty());
    EXPECT_DOUBLE_EQ(FixedWindowChunking::overlapSeconds(14.9), 2.0);
    EXPECT_DOUBLE_EQ(FixedWindowChunking::overlapSeconds(3.0), 1.5);
}

TEST(FixedWindows, TheLongestSegmentIsTheOverrideThenTheSettingThen14Point9) {
    TestEnvironment::resetSettingsAndModelCache();
    struct Case {
        std::optional<double> override;
        std::optional<double> setting;
        double seconds;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{std::nullopt, std::nullopt, 14.9}, Case{std::nullopt, 20.0, 20.0},
                          Case{std::nullopt, -2.0, 14.9}, Case{10.0, 20.0, 10.0}, Case{0.0, 20.0, 20.0},
                          Case{nan, std::nullopt, 14.9}, Case{14.9, std::nullopt, 14.9}}) {
        if (c.setting)
            defaults().setValue(QStringLiteral("maxSegmentSecondsOverride"), *c.setting);
        else
            defaults().removeObject(QStringLiteral("maxSegmentSecondsOverride"));
        EXPECT_DOUBLE_EQ(FixedWindowChunking::maxSegmentSeconds(c.override), c.seconds);
    }
}

std::vector<ParakeetTokenTiming> timingsAt(std::initializer_list<std::pair<const char*, double>> tokens) {
    std::vector<ParakeetTokenTiming> out;
    for (const auto& [text, start] : tokens) out.push_back({QString::fromUtf8(text), 0, start, start + 0.2, 0.9f});
    return out;
}

TEST(FixedWindows, SeamsDropWhatTheOverlapRepeats) {
    using Timings = std::vector<std::optional<std::vector<ParakeetTokenTiming>>>;
    struct Case {
        const char* name;
        QStringList texts;
        Timings timings;
        double overlap;
        QString merged;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}, 2.0, QString()},
        {"one text as it is", {QStringLiteral(" one ")}, {std::nullopt}, 2.0, QStringLiteral(" one ")},
        {"words starting in the overlap go",
         {QStringLiteral("a b c"), QStringLiteral("b c d")},
         {std::nullopt, timingsAt({{" b", 0.4}, {" c", 1.9}, {" d", 2.1}})},
         2.0,
         QStringLiteral("a b c d")},
        {"a word of two tokens goes with its first",
         {QStringLiteral("a hello"), QStringLiteral("hello there")},
         {std::nullopt, timingsAt({{" hel", 1.5}, {"lo", 2.2}, {" there", 2.5}})},
         2.0,
         QStringLiteral("a hello there")},
        {"all in the overlap", {QStringLiteral("a b"), QStringLiteral("b")}, {std::nullopt, timingsAt({{" b", 1.0}})}, 2.0,
         QStringLiteral("a b")},
        {"no overlap drops nothing",
         {QStringLiteral("a"), QStringLiteral("b c")},
         {std::nullopt, timingsAt({{" b", 0.0}, {" c", 0.5}})},
         0.0,
         QStringLiteral("a b c")},
        {"without timings by shared words",
         {QStringLiteral("we went to the Market,"), QStringLiteral("the market and home")},
         {std::nullopt, std::nullopt},
         2.0,
         QStringLiteral("we went to the Market, and home")},
        {"an empty timing list counts as none",
         {QStringLiteral("one two"), QStringLiteral("two three")},
         {std::nullopt, std::vector<ParakeetTokenTiming>{}},
         2.0,
         QStringLiteral("one two three")},
        {"blank texts are skipped",
         {QString(), QStringLiteral("x y"), QStringLiteral(" ")},
         {std::nullopt, std::nullopt, std::nullopt},
         2.0,
         QStringLiteral("x y")},
    };
    for (const Case& c : cases) EXPECT_EQ(FixedWindowChunking::mergeSegmentTexts(c.texts, c.timings, c.overlap), c.merged) << c.name;
}

TEST(FixedWindows, WordOverlapComparesWordsWithoutCaseAccentsOrPunctuation) {
    struct Case {
        QString text;
        QString next;
        QString joined;
    };
    for (const Case& c : {Case{QStringLiteral("nous irons au café"), QStringLiteral("Cafe demain"),
                               QStringLiteral("nous irons au café demain")},
                          Case{QStringLiteral("good morning"), QStringLiteral("Hello there."),
                               QStringLiteral("good morning Hello there.")},
                          Case{QStringLiteral("see you at noon"), QStringLiteral("at noon."), QStringLiteral("see you at noon")},
                          Case{QStringLiteral("a b a b"), QStringLiteral("a b a b c"), QStringLiteral("a b a b c")},
                          Case{QStringLiteral("x"), QString(), QStringLiteral("x")},
                          Case{QString(), QStringLiteral(" y  z"), QStringLiteral("y z")},
                          Case{QStringLiteral("one, -"), QStringLiteral("- two"), QStringLiteral("one, - - two")}})
        EXPECT_EQ(FixedWindowChunking::joinByWordOverlap(c.text, c.next), c.joined) << qPrintable(c.text);
}

}  // namespace
