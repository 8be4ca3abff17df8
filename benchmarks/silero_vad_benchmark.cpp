// How fast the Silero VAD v5 detector scores 10 s of audio (313 windows of
// 512 samples) through ONNX Runtime on one thread, the regions included. The
// target is at most 0.01 times real time (100 ms of work for 10 s).
//
// The "realtime_factor" counter is seconds of work per second of audio.

#include "platform/voice_activity.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kSeconds = 10.0;

// Voiced syllables (a pitch with harmonics under an envelope) and pauses over
// background noise.
std::vector<float> speechLike() {
    const std::size_t total = std::size_t(kSeconds * VoiceActivityDetector::kSampleRate);
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> gaussian;
    std::vector<float> out(total);
    std::size_t at = 0;
    double phase = 0.0;
    while (at < total) {
        const std::size_t syllable = std::size_t((0.12 + 0.2 * uniform(random)) * VoiceActivityDetector::kSampleRate);
        const std::size_t pause = std::size_t(0.05 * VoiceActivityDetector::kSampleRate);
        const double f0 = 95.0 + 130.0 * uniform(random);
        for (std::size_t i = 0; i < syllable && at + i < total; ++i) {
            const double envelope = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(syllable));
            phase += 2.0 * M_PI * f0 / VoiceActivityDetector::kSampleRate;
            double v = 0.0;
            for (int h = 1; h <= 6; ++h) v += std::sin(double(h) * phase) / double(h);
            out[at + i] = float(0.1 * envelope * v);
        }
        at += syllable + pause;
    }
    for (float& v : out) v += float(0.001 * gaussian(random));
    return out;
}

void BM_SileroVadTenSeconds(benchmark::State& state) {
    QString error;
    const auto detector = VoiceActivityDetector::silero(VoiceActivityDetector::bundledSileroModelPath(), error);
    if (!detector) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    const std::vector<float> audio = speechLike();
    for (auto _ : state) {
        VoiceActivityResult result = detector->detect(audio.data(), audio.size());
        benchmark::DoNotOptimize(result);
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SileroVadTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The model is found beside the executable, which needs the application's
// folder.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
