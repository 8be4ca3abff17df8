// How fast the Silero VAD v5 detector scores 10 s of audio (313 windows of
// 512 samples) through ONNX Runtime on one thread, the regions included. The
// target is at most 0.01 times real time (100 ms of work for 10 s).
//
// The "realtime_factor" counter is seconds of work per second of audio.

#include "ml/vad/voice_activity.h"

#include "speech_like_audio.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kSeconds = 10.0;

std::vector<float> speechLike() { return speechLikeAudio(kSeconds, VoiceActivityDetector::kSampleRate); }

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
