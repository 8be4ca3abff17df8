// The greedy TDT decoding loop's own cost per encoder frame, with a joint
// step that costs next to nothing: Parakeet v3's sizes (8193 tokens with the
// blank, five durations, D = 1024, two states of [2, 1, 640]) over 10 s of
// encoder frames (125). The step answers in one of two rhythms: blanks only,
// advancing one frame each (the loop's floor per frame), or a word piece
// with an advance of 0, then a blank advancing one or two frames (speech-like,
// 90 tokens per pass). Each frame costs the gather of its D values from the
// encoder's [D, T] layout and the argmax of the token and duration logits;
// each emitted token adds the softmax of its confidence and the state
// hand-over. The time per frame is the time per iteration divided by 125,
// the inverse of the "framesPerSecond" rate.

#include "ml/parakeet/tdt_decoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::size_t kVocabulary = 8193;
constexpr std::int32_t kBlank = 8192;
constexpr std::size_t kDurations = 5;
constexpr std::size_t kDimension = 1024;
constexpr std::size_t kFrames = 125;

// The step writes only what changes between its answers into the output's
// logits (the chosen token and duration over a fixed background of lower
// logits), so that its own cost stays out of the measure.
class TrivialJointStep : public TdtJointStep {
public:
    explicit TrivialJointStep(bool words) : background_(kVocabulary + kDurations), wordsEnabled_(words) {
        std::uint32_t noise = 12345u;
        for (float& value : background_) {
            noise = noise * 1664525u + 1013904223u;
            value = float(noise >> 8) / float(1u << 24) - 4.0f;
        }
    }

    bool run(std::span<const float> frame, std::int32_t lastToken, const TdtDecoderState& state,
             TdtJointOutput& out, QString*) override {
        if (out.logits.size() != background_.size()) {
            out.logits = background_;
        }
        out.logits[token_] = background_[token_];
        out.logits[duration_] = background_[duration_];
        // A word piece with an advance of 0, then a blank advancing one or
        // two frames, and again.
        (void)lastToken;
        wordNext_ = wordsEnabled_ && !wordNext_;
        token_ = wordNext_ ? 1 + (++words_ % 8000) : std::size_t(kBlank);
        duration_ = kVocabulary + (wordNext_ ? 0 : (frame[0] > 0.5f ? 2 : 1));
        out.logits[token_] = 6.0f;
        out.logits[duration_] = 3.0f;
        out.state1.values.resize(state.state1.values.size());
        out.state2.values.resize(state.state2.values.size());
        return true;
    }

private:
    std::vector<float> background_;
    std::size_t token_ = 0;
    std::size_t duration_ = kVocabulary;
    std::size_t words_ = 0;
    bool wordsEnabled_;
    bool wordNext_ = false;
};

void BM_TdtGreedyDecoding(benchmark::State& benchmarkState) {
    std::vector<float> encoder(kDimension * kFrames);
    for (std::size_t i = 0; i < encoder.size(); ++i) {
        encoder[i] = float(i % 7) / 7.0f;
    }
    TrivialJointStep step(benchmarkState.range(0) != 0);
    TdtDecoderOptions options;
    options.vocabularySize = kVocabulary;
    options.blankId = kBlank;
    std::size_t tokens = 0;
    for (auto _ : benchmarkState) {
        TdtDecoderState state = TdtDecoderState::fresh({2, 1, 640}, {2, 1, 640}, kBlank);
        QString error;
        const auto emissions = decodeTdtGreedy(step, {encoder.data(), kDimension, kFrames}, options, state, &error);
        if (!emissions) {
            benchmarkState.SkipWithError(error.toStdString().c_str());
            return;
        }
        tokens = emissions->size();
        benchmark::DoNotOptimize(emissions->data());
    }
    benchmarkState.counters["framesPerSecond"] =
        benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    benchmarkState.counters["tokensPerPass"] = double(tokens);
}
// 0: blanks only, advancing one frame each (the loop's floor per frame);
// 1: the word-and-blank rhythm.
BENCHMARK(BM_TdtGreedyDecoding)->ArgName("words")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
