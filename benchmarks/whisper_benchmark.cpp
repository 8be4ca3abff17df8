// How fast the Whisper speech layer's own parts run, on one thread:
//   - the log-mel front end over one 30-second window, for 80 and 128 mel
//     bins (the target is at least 300 times real time);
//   - the decoding loop per token over the generated model of the tests
//     (tests/platform/fixtures/whisper_tiny): a window of the tone with 26
//     confident tokens against one of the tone with none, so that the
//     difference is what the tokens cost (the tiny merged decoder's steps
//     over its cache and the loop's rules);
//   - the loop's own rules per token at a real model's vocabulary (51,865
//     logits a step: suppression, timestamp rules, log-softmax, the
//     choice), over a decoder that answers fixed logits.
//
// "realtime_factor" is seconds of audio per second of work; "per_token" the
// time of one decoded token.

#include "ml/whisper/whisper_decoding.h"
#include "ml/whisper_features.h"
#include "ml/whisper/whisper_speech.h"
#include "support/whisper_fixture.h"

#include "speech_like_audio.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

void BM_WhisperFrontEndThirtySeconds(benchmark::State& state) {
    const std::vector<float> audio = speechLikeAudio(30.0, WhisperFeatureExtractor::kSampleRate);
    auto extractor = WhisperFeatureExtractor::logMel(int(state.range(0)));
    std::vector<float> features;
    for (auto _ : state) {
        extractor->extract(audio.data(), audio.size(), features);
        benchmark::DoNotOptimize(features.data());
        benchmark::ClobberMemory();
    }
    state.counters["realtime_factor"] = benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WhisperFrontEndThirtySeconds)->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

std::shared_ptr<WhisperSpeechModel> generatedModel() {
    static const std::shared_ptr<WhisperSpeechModel> model = WhisperSpeechModel::load(whisper_fixture::modelFolder());
    return model;
}

double secondsOf(const std::vector<float>& audio, const WhisperSpeechOptions& options, std::size_t& tokens) {
    const auto start = std::chrono::steady_clock::now();
    const WhisperSpeechTranscript transcript = generatedModel()->transcribe(audio, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tokens = transcript.windows.empty() ? 0 : transcript.windows.front().tokens.size();
    return seconds;
}

void BM_WhisperDecodingPerTokenGeneratedModel(benchmark::State& state) {
    const std::vector<float> many = whisper_fixture::toneRecording(whisper_fixture::lala);
    const std::vector<float> few = whisper_fixture::toneRecording(whisper_fixture::none);
    WhisperSpeechOptions options;
    options.language = QStringLiteral("en");
    options.useCache = state.range(0) != 0;
    double difference = 0.0;
    std::size_t extraTokens = 0;
    for (auto _ : state) {
        std::size_t manyTokens = 0, fewTokens = 0;
        const double manySeconds = secondsOf(many, options, manyTokens);
        const double fewSeconds = secondsOf(few, options, fewTokens);
        difference += manySeconds - fewSeconds;
        extraTokens += manyTokens - fewTokens;
        state.SetIterationTime(manySeconds);
    }
    state.counters["per_token_us"] = extraTokens ? 1e6 * difference / double(extraTokens) : 0.0;
    state.counters["tokens"] = double(extraTokens) / double(state.iterations());
}
BENCHMARK(BM_WhisperDecodingPerTokenGeneratedModel)->ArgName("cache")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// A decoder that answers the same logits at every step: a confident text
// token until the sample length ends the decode.
class FixedLogits final : public WhisperTextDecoder {
public:
    FixedLogits(int vocabulary, int text) : row_(std::size_t(vocabulary), 0.0f) {
        row_[std::size_t(text)] = 20.0f;
        for (std::size_t t = std::size_t(vocabulary) - 1501; t < row_.size(); ++t) row_[t] = -10.0f;
    }
    void restart() override {}
    void append(const std::vector<std::int64_t>&, const std::vector<std::size_t>& rows, std::vector<float>& logits) override {
        logits.resize(rows.size() * row_.size());
        for (std::size_t r = 0; r < rows.size(); ++r) std::copy(row_.begin(), row_.end(), logits.begin() + std::ptrdiff_t(r * row_.size()));
    }

private:
    std::vector<float> row_;
};

void BM_WhisperDecodingLoopRealVocabulary(benchmark::State& state) {
    WhisperModelConfig config = generatedModel()->config();
    // A real multilingual model's layout: 50,364 text and special tokens, then the timestamps.
    const int shift = 50363 - config.noTimestamps;
    config.vocabularySize = 51865;
    config.noTimestamps += shift;
    config.timestampBegin += shift;
    const WhisperBpeTokenizer& tokenizer = generatedModel()->tokenizer();
    WhisperSpeechOptions options;
    options.language = QStringLiteral("en");
    options.withoutTimestamps = state.range(0) == 0;
    options.sampleLength = 100;
    const WhisperDecodingTask task = whisperDecodingTask(config, tokenizer, options, config.languages.value("en"));
    FixedLogits decoder(config.vocabularySize, 300);
    std::mt19937 random(1);
    std::size_t tokens = 0;
    for (auto _ : state) {
        const WhisperDecodeResult result = decodeWhisperWindow(decoder, config, tokenizer, task, {}, 0.0f, random);
        tokens += result.tokens.size() + 1;
        benchmark::DoNotOptimize(result.tokens.data());
    }
    state.counters["per_token"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WhisperDecodingLoopRealVocabulary)->ArgName("timestamps")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
