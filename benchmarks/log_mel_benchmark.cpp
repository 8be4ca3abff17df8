// How fast the Parakeet recognisers' log-mel front end turns 10 s of audio
// into normalised features, on one thread, for the 80-feature (v2) and
// 128-feature (v3) models. The target is at least 500 times real time.
//
// The "realtime_factor" counter is seconds of audio processed per second of
// work.

#include "platform/speech_features.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kSeconds = 10.0;

// Voiced syllables (a pitch with harmonics under an envelope) and pauses over
// background noise, about -30 dBFS.
std::vector<float> speechLike() {
    const std::size_t total = std::size_t(kSeconds * SpeechFeatureExtractor::kSampleRate);
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> gaussian;
    std::vector<float> out(total);
    std::size_t at = 0;
    double phase = 0.0;
    while (at < total) {
        const std::size_t syllable = std::size_t((0.12 + 0.2 * uniform(random)) * SpeechFeatureExtractor::kSampleRate);
        const std::size_t pause = std::size_t(0.05 * SpeechFeatureExtractor::kSampleRate);
        const double f0 = 95.0 + 130.0 * uniform(random);
        for (std::size_t i = 0; i < syllable && at + i < total; ++i) {
            const double envelope = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(syllable));
            phase += 2.0 * M_PI * f0 / SpeechFeatureExtractor::kSampleRate;
            double v = 0.0;
            for (int h = 1; h <= 6; ++h) v += std::sin(double(h) * phase) / double(h);
            out[at + i] = float(0.03 * envelope * v);
        }
        at += syllable + pause;
    }
    for (float& v : out) v += float(0.001 * gaussian(random));
    return out;
}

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
