// How fast the Parakeet recognisers' log-mel front end turns 10 s of audio
// into normalised features, on one thread, for the 80-feature (v2) and
// 128-feature (v3) models. The target is at least 500 times real time.
//
// The "realtime_factor" counter is seconds of audio processed per second of
// work.

#include "ml/speech_features.h"

#include "speech_like_audio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kSeconds = 10.0;

std::vector<float> speechLike() { return speechLikeAudio(kSeconds, SpeechFeatureExtractor::kSampleRate); }

void BM_LogMelTenSeconds(benchmark::State& state) {
    const std::vector<float> audio = speechLike();
    auto extractor = SpeechFeatureExtractor::logMel(int(state.range(0)));
    for (auto _ : state) {
        SpeechFeatureMatrix features = extractor->extract(audio.data(), audio.size());
        benchmark::DoNotOptimize(features.values.data());
        benchmark::ClobberMemory();
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelTenSeconds)->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
