// How fast the Qwen3 speech layer runs over the generated export of the
// tests (tests/platform/fixtures/qwen3_asr), on the session threads it uses:
//   - the decoding loop per token: a clip whose reply never ends, decoded to
//     513 new tokens against the same clip decoded to one, so that the
//     difference is what 512 steps cost (the decoder run over the 2 × 2
//     cache buffers, the deltas copied into their rows, the arg-max over
//     151,936 logits);
//   - one 30 s window: the front end, the convolution front end and the
//     encoder, the prefill of 405 tokens (its logits are 405 × 151,936
//     floats, as the real export answers them) and the reply.
// The generated graphs are tiny: the figures are the loop's and the
// program's own cost around a real model, not the model's.
//
// "per_token" is the time of one decoded token; "realtime_factor" seconds of
// audio per second of work.

#include "ml/qwen3/qwen3_speech.h"
#include "support/whisper_fixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

std::shared_ptr<Qwen3SpeechModel> generatedModel() {
    static const std::shared_ptr<Qwen3SpeechModel> model =
        Qwen3SpeechModel::load(QStringLiteral(MURMELA_QWEN3_FIXTURE_DIR) + QStringLiteral("/qwen3_asr"));
    return model;
}

double secondsOf(const std::vector<float>& audio, int maxNewTokens) {
    Qwen3SpeechOptions options;
    options.maxNewTokens = maxNewTokens;
    const auto start = std::chrono::steady_clock::now();
    const Qwen3SpeechTranscript transcript = generatedModel()->transcribe(audio.data(), audio.size(), options);
    benchmark::DoNotOptimize(transcript.generated.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Qwen3DecodingPerTokenGeneratedModel(benchmark::State& state) {
    // 2400 Hz: " la" without end.
    const std::vector<float> endless = whisper_fixture::toneRecording(whisper_fixture::suppressed);
    constexpr int kSteps = 512;
    for (auto _ : state) {
        const double many = secondsOf(endless, kSteps + 1);
        const double one = secondsOf(endless, 1);
        state.SetIterationTime(std::max(0.0, many - one) / kSteps);
    }
    state.counters["per_token"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate |
                                                                                   benchmark::Counter::kInvert);
}
// A few rounds: each takes the real time of 514 decoder runs, far above what it reports.
BENCHMARK(BM_Qwen3DecodingPerTokenGeneratedModel)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

void BM_Qwen3ThirtySecondWindowGeneratedModel(benchmark::State& state) {
    // The hello tone through the whole window: "language English<asr_text> Hello world."
    const std::vector<float> audio = whisper_fixture::recording({{whisper_fixture::hello, 0.5, 29.0}}, 30.0);
    for (auto _ : state) {
        Qwen3SpeechOptions options;
        const Qwen3SpeechTranscript transcript = generatedModel()->transcribe(audio.data(), audio.size(), options);
        benchmark::DoNotOptimize(transcript.text.data());
    }
    state.counters["realtime_factor"] = benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Qwen3ThirtySecondWindowGeneratedModel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
