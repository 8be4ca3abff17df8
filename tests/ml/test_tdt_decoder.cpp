/*
 * Drives the greedy TDT decoder with a scripted joint step in place of a network, so that the
 * emitted tokens, their frames, confidences and carried state can be compared with exact values.
 * Encoder data goes in as a [D, T] buffer, the script answers one joint call at a time, and the
 * decoder updates a state that the tests inspect or pass to the next call. The emissions then go
 * through the vocabulary to become text and timings. The later tests cover parsing of the
 * vocabulary and of the model configuration, from memory and from temporary files, including the
 * error texts.
 */
#include "ml/parakeet/tdt_decoder.h"
#include "ml/parakeet/tdt_vocabulary.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>
#include <vector>

namespace {

// The test vocabulary: "▁he llo ▁wor ld ▁x" and the blank last.
constexpr std::int32_t kHe = 0, kLlo = 1, kWor = 2, kLd = 3, kX = 4, kBlank = 5;
// Counts the blank as well, so a complete joint output holds 6 + 5 = 11 logits: indices 0 to 5 are
// tokens and 6 to 10 are durations.
constexpr std::size_t kVocabulary = 6;
constexpr std::size_t kDurations = 5;  // advance 0 … 4 frames
constexpr std::size_t kDimension = 3;

// The bytes e2 96 81 are the UTF-8 form of U+2581, the mark that starts a word. Each line is a
// token, a space and its id.
const QByteArray kVocabularyFile =
    "\xe2\x96\x81he 0\nllo 1\n\xe2\x96\x81wor 2\nld 3\n\xe2\x96\x81x 4\n<blk> 5\n";

// Uses EXPECT because ASSERT can't be used in a function that returns a value. On a parse failure
// the empty vocabulary lets the caller go on without reading an empty optional.
TdtVocabulary testVocabulary() {
    QString error;
    std::optional<TdtVocabulary> vocabulary = TdtVocabulary::parse(kVocabularyFile, &error);
    EXPECT_TRUE(vocabulary) << error.toStdString();
    return vocabulary.value_or(TdtVocabulary{});
}

// Softmax probability of a token whose logit is `logit` while the other
// kVocabulary - 1 token logits are 0.
double expectedConfidence(double logit) {
    // For a logit of 3 this is 20.09 / (20.09 + 5) ≈ 0.80, for 0.5 it is 1.65 / 6.65 ≈ 0.25. The
    // duration logits have no part in the sum; a softmax over all 11 values would give a smaller
    // number.
    return std::exp(logit) / (std::exp(logit) + double(kVocabulary - 1));
}

// A joint step that answers from a script: for (frame, last token) the token
// and the duration index to choose, with the chosen token's logit; anything
// not in the script is the blank with an advance of one frame. The frame is
// known by its first value (the test's encoder frames hold their own index).
// Its output states are the input states plus one, so the state the decoder
// keeps counts the steps whose output it took; every call is recorded.
class ScriptedJointStep : public TdtJointStep {
public:
    // The defaults are the answer for a pair that the script lacks: the blank, one frame on.
    struct Reply {
        std::int32_t token = kBlank;
        std::size_t duration = 1;
        float logit = 3.0f;
    };
    // What one call received. The two floats are the first value of each state, which is enough
    // because run() raises all values of a state together. The equality lets a test compare a
    // whole call at once.
    struct Call {
        int frame;
        std::int32_t lastToken;
        float state1;
        float state2;
        bool operator==(const Call&) const = default;
    };

    // Keyed by the frame's first value and the last emitted token, so the same frame can answer
    // differently once a token has been emitted there.
    std::map<std::pair<int, std::int32_t>, Reply> script;
    std::vector<Call> calls;
    std::vector<float> frameValues;  // the last frame seen, all D values
    // Index of the call that fails, counted from 0. The default of -1 matches no call.
    int failAtCall = -1;
    // Set to kVocabulary alone, it makes the output end before the duration logits.
    std::size_t logitCount = kVocabulary + kDurations;
    std::size_t stateSize = 0;  // 0: the size of the input state

    // Records the call first, then fails or answers. A failing call is therefore in `calls` too,
    // and it leaves `out` untouched.
    bool run(std::span<const float> frame, std::int32_t lastToken, const TdtDecoderState& state,
             TdtJointOutput& out, QString* error) override {
        // The frame numbers used here are small whole numbers, which a float holds exactly, so the
        // conversion back to int loses nothing.
        const int index = int(frame[0]);
        frameValues.assign(frame.begin(), frame.end());
        calls.push_back({index, lastToken, state.state1.values.at(0), state.state2.values.at(0)});
        // The current call is already in the list, so its index is the size minus one.
        if (int(calls.size()) - 1 == failAtCall) {
            *error = QStringLiteral("scripted failure");
            return false;
        }
        Reply reply;
        if (const auto it = script.find({index, lastToken}); it != script.end()) {
            reply = it->second;
        }
        // Clears whatever an earlier step left in the buffer, so that all logits but the two set
        // below are 0, as expectedConfidence() assumes.
        out.logits.assign(logitCount, 0.0f);
        // The bounds checks here and below let a test shorten the output with logitCount without a
        // write past its end.
        if (std::size_t(reply.token) < out.logits.size()) {
            out.logits[std::size_t(reply.token)] = reply.logit;
        }
        // The duration logits follow the token logits: a duration of 2 sets index 6 + 2 = 8. The
        // value 5 is above the scripted token logits, which reach 4 at most, so a search for the
        // best token that ran over the whole vector would land on a duration.
        if (kVocabulary + reply.duration < out.logits.size()) {
            out.logits[kVocabulary + reply.duration] = 5.0f;
        }
        // The input state is const and is copied before it is changed. The decoder alone decides
        // whether the new state replaces the old one.
        out.state1 = state.state1;
        out.state2 = state.state2;
        // Resizes the values of the first state only and leaves its shape alone, so the output no
        // longer matches the input state's size.
        if (stateSize != 0) {
            out.state1.values.resize(stateSize);
        }
        for (float& value : out.state1.values) value += 1;
        for (float& value : out.state2.values) value += 1;
        return true;
    }
};

// Encoder output in the encoder's [D, T] layout; value d of frame t is
// 100 × d + first + t, so frame t's first value is first + t.
std::vector<float> encoderOutput(std::size_t frames, int first = 0) {
    std::vector<float> data(kDimension * frames);
    for (std::size_t d = 0; d < kDimension; ++d) {
        for (std::size_t t = 0; t < frames; ++t) {
            // All frames of one dimension lie next to each other. With 3 frames, d = 1 and t = 2
            // the index is 5 and the value 102.
            data[d * frames + t] = float(100 * d + first + t);
        }
    }
    return data;
}

// Each state has 2 × 1 × 4 = 8 values, and the last token is the blank, as at the start of a
// recording.
TdtDecoderState freshState() { return TdtDecoderState::fresh({2, 1, 4}, {2, 1, 4}, kBlank); }

// The limit of tokens per frame and the frame length come from the configuration's defaults, 10
// and 0.08 s. The expected values in the tests below rest on these two numbers.
TdtDecoderOptions testOptions() {
    TdtDecoderOptions options;
    options.vocabularySize = kVocabulary;
    options.blankId = kBlank;
    options.maxTokensPerStep = TdtModelConfig{}.maxTokensPerStep;
    options.frameSeconds = TdtModelConfig{}.frameSeconds();
    return options;
}

// An expected emission. It keeps the logit instead of the confidence, which the test derives with
// expectedConfidence().
struct Emitted {
    std::int32_t token;
    std::size_t frame;
    float logit;
};

// One script with all its expected results. visitedFrames has one entry for each joint call, so a
// frame at which the decoder stays is listed again.
struct DecodingCase {
    const char* name;
    std::size_t frames;
    std::map<std::pair<int, std::int32_t>, ScriptedJointStep::Reply> script;
    std::vector<Emitted> expected;
    std::vector<int> visitedFrames;
    QString text;
};

std::vector<DecodingCase> decodingCases() {
    std::vector<DecodingCase> cases;
    // Frame 0 gives "▁he" with an advance of 0, so the same frame is asked again with "▁he" as
    // last token and gives "llo" with an advance of 2. Frame 2 is a blank with an advance of 0 and
    // still leads to frame 3. Frames 3 and 4 give "▁wor" and "ld". Frame 5 isn't in the script for
    // "ld", so the default blank ends the pass.
    cases.push_back({"TokensBlanksAndStepsOfZero",
                     6,
                     {{{0, kBlank}, {kHe, 0, 2.0f}},
                      {{0, kHe}, {kLlo, 2, 0.5f}},
                      {{2, kLlo}, {kBlank, 0, 3.0f}},
                      {{3, kLlo}, {kWor, 1, 4.0f}},
                      {{4, kWor}, {kLd, 1, 1.0f}}},
                     {{kHe, 0, 2.0f}, {kLlo, 0, 0.5f}, {kWor, 3, 4.0f}, {kLd, 4, 1.0f}},
                     {0, 0, 2, 3, 4, 5},
                     QStringLiteral("hello world")});
    // A blank with an advance of 0 still moves on by one frame; a blank with
    // a larger advance skips frames.
    cases.push_back({"BlankAdvancesAtLeastOneFrame",
                     5,
                     {{{0, kBlank}, {kBlank, 0, 3.0f}}, {{1, kBlank}, {kBlank, 3, 3.0f}}, {{4, kBlank}, {kX, 1, 3.0f}}},
                     {{kX, 4, 3.0f}},
                     {0, 1, 4},
                     QStringLiteral("x")});
    // A token answered with an advance of 0 again and again: ten at the
    // frame, then the next frame.
    {
        // The script alone would never leave frame 0, because the pair (0, kX) leads back to
        // itself. Only maxTokensPerStep ends it, and the move to frame 1 must keep kX as the last
        // token, or the entry (1, kX) wouldn't be found.
        DecodingCase limit{"TenTokensAtOneFrameThenTheNext",
                           2,
                           {{{0, kBlank}, {kX, 0, 2.5f}}, {{0, kX}, {kX, 0, 2.5f}}, {{1, kX}, {kHe, 1, 3.0f}}},
                           {},
                           {},
                           {}};
        for (int i = 0; i < 10; ++i) {
            limit.expected.push_back({kX, 0, 2.5f});
            limit.visitedFrames.push_back(0);
            // The first token's word mark gives no space at the start of the text; each later one
            // gives a space between words.
            limit.text += i == 0 ? QStringLiteral("x") : QStringLiteral(" x");
        }
        limit.expected.push_back({kHe, 1, 3.0f});
        limit.visitedFrames.push_back(1);
        limit.text += QStringLiteral(" he");
        cases.push_back(limit);
    }
    // An advance beyond the last frame ends the pass.
    cases.push_back({"StepPastTheEndEndsThePass",
                     3,
                     {{{0, kBlank}, {kWor, 4, 3.0f}}},
                     {{kWor, 0, 3.0f}},
                     {0},
                     QStringLiteral("wor")});
    // Without frames the state must come back as it went in: the blank as last token and all
    // values 0.
    cases.push_back({"NoFramesNoCall", 0, {}, {}, {}, QString()});
    return cases;
}

class TdtGreedyDecoding : public ::testing::TestWithParam<DecodingCase> {};

// Checks the emissions, then replays the recorded calls against the script to check the inputs of
// each step, and last the state left behind and the text.
TEST_P(TdtGreedyDecoding, EmitsExactlyTheScriptedTokensStartsAndConfidences) {
    const DecodingCase& c = GetParam();
    ScriptedJointStep step;
    step.script = c.script;
    const std::vector<float> data = encoderOutput(c.frames);
    TdtDecoderState state = freshState();
    QString error;
    const auto emissions =
        decodeTdtGreedy(step, {data.data(), kDimension, c.frames}, testOptions(), state, &error);
    ASSERT_TRUE(emissions) << error.toStdString();

    // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(emissions->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*emissions)[i].tokenId, c.expected[i].token);
        EXPECT_EQ((*emissions)[i].frame, c.expected[i].frame);
        EXPECT_DOUBLE_EQ((*emissions)[i].start, double(c.expected[i].frame) * 0.08);
        EXPECT_NEAR((*emissions)[i].confidence, expectedConfidence(c.expected[i].logit), 1e-6);
    }
    std::vector<int> visited;
    for (const auto& call : step.calls) visited.push_back(call.frame);
    EXPECT_EQ(visited, c.visitedFrames);

    // Every step sees the last emitted token and the state of the last
    // non-blank step (the state counts the emissions before it).
    std::int32_t last = kBlank;
    // Counts emissions as a float so that it compares directly with the state values, which the
    // scripted step raises by one for each output that the decoder keeps.
    float emitted = 0;
    for (const auto& call : step.calls) {
        // In the first case the six calls see the states 0, 1, 2, 2, 3 and 4: the blank at frame 2
        // also returned a raised state, but that one must be dropped.
        EXPECT_EQ(call.lastToken, last);
        EXPECT_EQ(call.state1, emitted);
        EXPECT_EQ(call.state2, emitted);
        // The check comes before this update, since a call sees only what earlier calls emitted. A
        // pair missing from the script was answered with the blank and changes nothing.
        if (const auto it = c.script.find({call.frame, call.lastToken}); it != c.script.end() &&
                                                                         it->second.token != kBlank) {
            last = it->second.token;
            emitted += 1;
        }
    }
    EXPECT_EQ(state.lastToken, c.expected.empty() ? kBlank : c.expected.back().token);
    // All 8 values equal the number of emitted tokens, however many blanks lay between them.
    EXPECT_EQ(state.state1.values, std::vector<float>(8, float(c.expected.size())));
    EXPECT_EQ(state.state1.shape, (std::vector<std::int64_t>{2, 1, 4}));

    const TdtTranscript transcript = tdtTranscript(*emissions, testVocabulary(), c.frames, 0.08);
    EXPECT_EQ(transcript.text, c.text);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TdtGreedyDecoding, ::testing::ValuesIn(decodingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TdtGreedyDecodingFrames, EachStepGetsAllValuesOfItsFrameFromTheEncoderLayout) {
    // Five valid frames in a tensor that holds seven along T.
    const std::size_t stored = 7;
    // The -1 marks the two unused columns of each row. It would show up in frameValues if the
    // decoder read past the valid frames.
    std::vector<float> data(kDimension * stored, -1.0f);
    for (std::size_t d = 0; d < kDimension; ++d) {
        for (std::size_t t = 0; t < 5; ++t) data[d * stored + t] = float(100 * d + t);
    }
    ScriptedJointStep step;
    // The four frames before this one aren't in the script, so each is a blank with an advance of
    // one. That makes five calls in all.
    step.script[{4, kBlank}] = {kHe, 1, 3.0f};
    TdtDecoderState state = freshState();
    QString error;
    // The fourth member is the distance between rows. If 5 were used instead of 7, dimension 1 of
    // frame 4 would be read from index 9, which holds 102, not 104.
    const auto emissions = decodeTdtGreedy(step, {data.data(), kDimension, 5, stored}, testOptions(), state, &error);
    ASSERT_TRUE(emissions) << error.toStdString();
    ASSERT_EQ(step.calls.size(), 5u);
    EXPECT_EQ(step.frameValues, (std::vector<float>{4, 104, 204}));
    ASSERT_EQ(emissions->size(), 1u);
    EXPECT_EQ((*emissions)[0].frame, 4u);
}

TEST(TdtDecoderState, FreshStateIsZerosAndTheBlank) {
    // 2 × 1 × 640 gives the 1280 values expected for each state.
    const TdtDecoderState state = TdtDecoderState::fresh({2, 1, 640}, {2, 1, 640}, 8192);
    EXPECT_EQ(state.lastToken, 8192);
    EXPECT_EQ(state.state1.values, std::vector<float>(1280, 0.0f));
    EXPECT_EQ(state.state2.values, std::vector<float>(1280, 0.0f));
    EXPECT_EQ(state.state2.shape, (std::vector<std::int64_t>{2, 1, 640}));
}

TEST(TdtDecoderState, CarriesAcrossTwoCalls) {
    TdtDecoderState carried = freshState();
    QString error;
    {
        // The first pass has its own step, which is gone before the second pass begins, so
        // `carried` is all that connects the two. Frames 0 and 1 emit a token each and frame 2 is
        // a blank, which leaves the state at 2.
        ScriptedJointStep first;
        first.script[{0, kBlank}] = {kHe, 1, 3.0f};
        first.script[{1, kHe}] = {kWor, 1, 3.0f};
        const std::vector<float> data = encoderOutput(3);
        ASSERT_TRUE(decodeTdtGreedy(first, {data.data(), kDimension, 3}, testOptions(), carried, &error))
            << error.toStdString();
    }
    EXPECT_EQ(carried.lastToken, kWor);
    EXPECT_EQ(carried.state1.values, std::vector<float>(8, 2.0f));

    // The second buffer's frames are 10, 11: the script answers a token only
    // after "▁wor" was the last one.
    ScriptedJointStep second;
    // Matches only if the last token came over from the first pass. That pass never saw a frame
    // 10, so the frame number can't be confused with one of its own.
    second.script[{10, kWor}] = {kLd, 1, 3.0f};
    const std::vector<float> data = encoderOutput(2, 10);
    const auto emissions = decodeTdtGreedy(second, {data.data(), kDimension, 2}, testOptions(), carried, &error);
    ASSERT_TRUE(emissions) << error.toStdString();
    ASSERT_EQ(emissions->size(), 1u);
    EXPECT_EQ((*emissions)[0].tokenId, kLd);
    EXPECT_DOUBLE_EQ((*emissions)[0].start, 0.0);  // times count from the buffer's start
    ASSERT_FALSE(second.calls.empty());
    // The first call of the second pass gets the token and both states exactly as the first pass
    // left them.
    EXPECT_EQ(second.calls[0], (ScriptedJointStep::Call{10, kWor, 2.0f, 2.0f}));
    EXPECT_EQ(carried.lastToken, kLd);
    // One more emission raises 2 to 3; the blank at frame 11 adds nothing.
    EXPECT_EQ(carried.state1.values, std::vector<float>(8, 3.0f));

    // The same buffer from a fresh state emits nothing.
    ScriptedJointStep fresh;
    // The same script, but the last token is now the blank, so the entry for (10, kWor) is never
    // reached.
    fresh.script = second.script;
    TdtDecoderState state = freshState();
    const auto none = decodeTdtGreedy(fresh, {data.data(), kDimension, 2}, testOptions(), state, &error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The three middle fields are copied into the scripted step's fields of the same names. errorPart
// must occur in the error text.
struct FaultCase {
    const char* name;
    int failAtCall;
    std::size_t logitCount;
    std::size_t stateSize;
    const char* errorPart;
};

class TdtGreedyDecodingFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TdtGreedyDecodingFaults, FailWithAReasonAndLeaveTheStateAsItWas) {
    const FaultCase& c = GetParam();
    ScriptedJointStep step;
    // Without a fault this script emits at frames 0 and 1. A failure at call 1 therefore comes
    // after a token was already accepted, and even that token must not show in the caller's state.
    step.script[{0, kBlank}] = {kHe, 1, 3.0f};
    step.script[{1, kHe}] = {kLlo, 1, 3.0f};
    step.failAtCall = c.failAtCall;
    step.logitCount = c.logitCount;
    step.stateSize = c.stateSize;
    const std::vector<float> data = encoderOutput(3);
    TdtDecoderState state = freshState();
    // A full copy taken before the call, so the comparison at the end covers the last token and
    // both states.
    const TdtDecoderState before = state;
    QString error;
    EXPECT_FALSE(decodeTdtGreedy(step, {data.data(), kDimension, 3}, testOptions(), state, &error));
    EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << error.toStdString();
    EXPECT_EQ(state, before);
}

// The second case returns 6 logits where 11 are needed. The third returns a first state with 4
// values where 8 went in.
INSTANTIATE_TEST_SUITE_P(Cases, TdtGreedyDecodingFaults,
                         ::testing::Values(FaultCase{"StepFailsAfterAnEmission", 1, kVocabulary + kDurations, 0,
                                                     "scripted failure"},
                                           FaultCase{"NoDurationLogits", -1, kVocabulary, 0, "logits"},
                                           FaultCase{"StatesOfAnotherSize", -1, kVocabulary + kDurations, 4,
                                                     "states"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TdtGreedyDecodingFaults, BlankOutsideTheVocabularyIsRefused) {
    ScriptedJointStep step;
    TdtDecoderOptions options = testOptions();
    // The valid ids are 0 to 5, so 6 is the first one outside.
    options.blankId = std::int32_t(kVocabulary);
    const std::vector<float> data = encoderOutput(1);
    TdtDecoderState state = freshState();
    QString error;
    EXPECT_FALSE(decodeTdtGreedy(step, {data.data(), kDimension, 1}, options, state, &error));
    EXPECT_TRUE(error.contains(QLatin1String("blank"))) << error.toStdString();
    // The options are checked before the first joint call, so the step must not have been run at
    // all.
    EXPECT_TRUE(step.calls.empty());
}

// ---- transcript ------------------------------------------------------------

TEST(TdtTranscript, TextTimingsAndMeanConfidence) {
    // The members are token, frame, start in seconds and confidence. The mean expected below is
    // (0.9 + 0.8 + 0.7 + 0.6) / 4 = 0.75.
    const std::vector<TdtEmission> emissions = {
        {kHe, 0, 0.0, 0.9f}, {kLlo, 0, 0.0, 0.8f}, {kWor, 3, 0.24, 0.7f}, {kLd, 4, 0.32, 0.6f}};
    const TdtTranscript transcript = tdtTranscript(emissions, testVocabulary(), 6, 0.08);
    EXPECT_EQ(transcript.text, QStringLiteral("hello world"));
    EXPECT_NEAR(transcript.confidence, 0.75f, 1e-6);
    // Each entry is text, token, start, end and confidence. An end is the start of the next token
    // at a later frame, not simply of the next token; otherwise "▁he" would last 0 seconds. The
    // pieces keep the leading space that the full text drops.
    const std::vector<TdtTokenTiming> expected = {
        {QStringLiteral(" he"), kHe, 0.0, 0.24, 0.9f},
        {QStringLiteral("llo"), kLlo, 0.0, 0.24, 0.8f},  // same frame: both end where "▁wor" starts
        {QStringLiteral(" wor"), kWor, 0.24, 0.32, 0.7f},
        {QStringLiteral("ld"), kLd, 0.32, 6 * 0.08, 0.6f},  // the last ends with the buffer
    };
    EXPECT_EQ(transcript.tokenTimings, expected);
}

// The mean over no tokens must come out as 0, not as the NaN of 0 / 0.
TEST(TdtTranscript, NoTokensIsEmptyTextWithZeroConfidence) {
    const TdtTranscript transcript = tdtTranscript({}, testVocabulary(), 10, 0.08);
    EXPECT_TRUE(transcript.text.isEmpty());
    EXPECT_EQ(transcript.confidence, 0.0f);
    EXPECT_TRUE(transcript.tokenTimings.empty());
}

// ---- vocabulary ------------------------------------------------------------

struct VocabularyCase {
    const char* name;
    QByteArray contents;
    bool valid;
    const char* errorPart;  // for the invalid ones
};

class TdtVocabularyParsing : public ::testing::TestWithParam<VocabularyCase> {};

// The valid cases all describe the same four entries in different notations, so one set of checks
// serves them all. A new valid case must keep to these entries.
TEST_P(TdtVocabularyParsing, AcceptsWellFormedFilesAndRefusesOthersWithAReason) {
    const VocabularyCase& c = GetParam();
    QString error;
    const std::optional<TdtVocabulary> vocabulary = TdtVocabulary::parse(c.contents, &error);
    if (!c.valid) {
        EXPECT_FALSE(vocabulary);
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.errorPart))) << error.toStdString();
        return;
    }
    ASSERT_TRUE(vocabulary) << error.toStdString();
    EXPECT_EQ(vocabulary->size(), 4u);
    EXPECT_EQ(vocabulary->blankId(), 3);
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(vocabulary->token(0), QString::fromUtf8("\xe2\x96\x81" "a"));
    EXPECT_EQ(vocabulary->surface(0), QStringLiteral(" a"));
    // The id follows the last space of a line, so a token may hold spaces itself: "b c 1" is the
    // token "b c" with the id 1.
    EXPECT_EQ(vocabulary->token(1), QStringLiteral("b c"));
    EXPECT_EQ(vocabulary->token(2), QString::fromUtf8("\xe2\x96\x81"));
    EXPECT_EQ(vocabulary->token(3), QStringLiteral("<blk>"));
    // Ids just outside the range on both sides give an empty string.
    EXPECT_TRUE(vocabulary->token(4).isEmpty());
    EXPECT_TRUE(vocabulary->token(-1).isEmpty());
}

// Empty lines are accepted at the end but not between entries. The ids may come in any order, yet
// each may occur once and must lie below the number of entries: with three entries, 7 is refused.
// The entry with the highest id must be <blk>; both blank cases end with "c" there.
INSTANTIATE_TEST_SUITE_P(
    Cases, TdtVocabularyParsing,
    ::testing::Values(
        VocabularyCase{"WellFormed", "\xe2\x96\x81" "a 0\nb c 1\n\xe2\x96\x81 2\n<blk> 3\n", true, ""},
        VocabularyCase{"CrLfAndTrailingEmptyLines", "\xe2\x96\x81" "a 0\r\nb c 1\r\n\xe2\x96\x81 2\r\n<blk> 3\r\n\n\n",
                       true, ""},
        VocabularyCase{"IdsOutOfOrder", "<blk> 3\n\xe2\x96\x81" "a 0\n\xe2\x96\x81 2\nb c 1", true, ""},
        VocabularyCase{"Empty", "", false, "empty"},
        VocabularyCase{"OnlyEmptyLines", "\n\r\n\n", false, "empty"},
        VocabularyCase{"LineWithoutId", "a 0\nb\n<blk> 2\n", false, "line 2"},
        VocabularyCase{"IdNotANumber", "a 0\nb x\n<blk> 2\n", false, "line 2"},
        VocabularyCase{"NegativeId", "a 0\nb -1\n<blk> 2\n", false, "line 2"},
        VocabularyCase{"EmptyToken", "a 0\n 1\n<blk> 2\n", false, "line 2"},
        VocabularyCase{"EmptyLineInside", "a 0\n\n<blk> 2\n", false, "line 2"},
        VocabularyCase{"IdTwice", "a 0\nb 0\n<blk> 2\n", false, "line 2: id 0 appears twice"},
        VocabularyCase{"IdBeyondTheEntries", "a 0\nb 7\n<blk> 2\n", false, "line 2: id 7"},
        VocabularyCase{"MissingBlank", "a 0\nb 1\nc 2\n", false, "not the blank"},
        VocabularyCase{"BlankNotLast", "<blk> 0\nb 1\nc 2\n", false, "not the blank"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TdtVocabularyFile, ReadsAFullSizeVocabularyAndNamesTheFileOnErrors) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/vocab.txt");
    QByteArray contents;
    // Every third id carries the word mark. That is why token 3 has a leading space below and
    // token 4 has none.
    for (int id = 0; id < 8192; ++id) {
        contents += (id % 3 == 0 ? QByteArray("\xe2\x96\x81") : QByteArray()) + "t" + QByteArray::number(id) + " " +
                    QByteArray::number(id) + "\n";
    }
    contents += "<blk> 8192\n";
    {
        // The inner scope destroys the QFile, which writes out its buffer and closes it, before
        // the file is read again by name.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    QString error;
    const std::optional<TdtVocabulary> vocabulary = TdtVocabulary::read(path, &error);
    ASSERT_TRUE(vocabulary) << error.toStdString();
    EXPECT_EQ(vocabulary->size(), 8193u);
    EXPECT_EQ(vocabulary->blankId(), 8192);
    EXPECT_EQ(vocabulary->surface(3), QStringLiteral(" t3"));
    EXPECT_EQ(vocabulary->surface(4), QStringLiteral("t4"));

    {
        // Replaces the long file with two lines. The first is well formed, so the error has to
        // name the second as well as the path.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("a 0\nbroken\n");
    }
    EXPECT_FALSE(TdtVocabulary::read(path, &error));
    EXPECT_TRUE(error.startsWith(path)) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("line 2"))) << error.toStdString();

    // The error of a file that can't be opened must name that file too.
    EXPECT_FALSE(TdtVocabulary::read(dir.path() + QStringLiteral("/missing.txt"), &error));
    EXPECT_TRUE(error.contains(QLatin1String("missing.txt"))) << error.toStdString();
}

// ---- model configuration ---------------------------------------------------

struct ConfigCase {
    const char* name;
    QByteArray contents;
    // An empty optional means that parsing must fail; only then is errorPart looked at.
    std::optional<std::tuple<int, int, int>> expected;  // features, subsampling, tokens per step
    const char* errorPart;
};

class TdtModelConfigParsing : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(TdtModelConfigParsing, ReadsTheKeysWithTheirDefaults) {
    const ConfigCase& c = GetParam();
    QString error;
    const std::optional<TdtModelConfig> config = TdtModelConfig::parse(c.contents, &error);
    if (!c.expected) {
        EXPECT_FALSE(config);
        EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << error.toStdString();
        return;
    }
    ASSERT_TRUE(config) << error.toStdString();
    EXPECT_EQ(std::make_tuple(config->featuresSize, config->subsamplingFactor, config->maxTokensPerStep),
              *c.expected);
}

// A missing key takes its default, but a key that is present with a string, zero, fraction or null
// is an error, and the message quotes its name. Other keys such as model_type don't disturb the
// parsing.
INSTANTIATE_TEST_SUITE_P(
    Cases, TdtModelConfigParsing,
    ::testing::Values(
        ConfigCase{"V3", R"({"model_type": "nemo-conformer-tdt", "features_size": 128, "subsampling_factor": 8,
                             "max_tokens_per_step": 10})",
                   std::make_tuple(128, 8, 10), ""},
        ConfigCase{"V2", R"({"features_size": 80, "subsampling_factor": 8})", std::make_tuple(80, 8, 10), ""},
        ConfigCase{"NoKeysGiveTheDefaults", "{}", std::make_tuple(128, 8, 10), ""},
        ConfigCase{"OtherValues", R"({"features_size": 64, "subsampling_factor": 4, "max_tokens_per_step": 3})",
                   std::make_tuple(64, 4, 3), ""},
        ConfigCase{"NotJson", "features_size: 128", std::nullopt, "not a JSON object"},
        ConfigCase{"Array", "[128, 8, 10]", std::nullopt, "not a JSON object"},
        ConfigCase{"EmptyFile", "", std::nullopt, "not a JSON object"},
        ConfigCase{"StringValue", R"({"features_size": "128"})", std::nullopt, "\"features_size\""},
        ConfigCase{"Zero", R"({"subsampling_factor": 0})", std::nullopt, "\"subsampling_factor\""},
        ConfigCase{"Fraction", R"({"max_tokens_per_step": 2.5})", std::nullopt, "\"max_tokens_per_step\""},
        ConfigCase{"Null", R"({"max_tokens_per_step": null})", std::nullopt, "\"max_tokens_per_step\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TdtModelConfigFile, FrameDurationFollowsTheSubsamplingAndMissingFilesAreErrors) {
    // The default factor of 8 gives 0.08 s, so one encoder frame lasts 10 ms times the factor. The
    // file below sets the factor to 4 and must give 0.04 s.
    EXPECT_DOUBLE_EQ(TdtModelConfig{}.frameSeconds(), 0.08);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/config.json");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"subsampling_factor": 4})");
    }
    QString error;
    const std::optional<TdtModelConfig> config = TdtModelConfig::read(path, &error);
    ASSERT_TRUE(config) << error.toStdString();
    EXPECT_DOUBLE_EQ(config->frameSeconds(), 0.04);
    EXPECT_FALSE(TdtModelConfig::read(dir.path() + QStringLiteral("/none.json"), &error));
    EXPECT_TRUE(error.contains(QLatin1String("none.json"))) << error.toStdString();
}

}  // namespace
