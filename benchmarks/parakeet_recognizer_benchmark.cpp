// One recognition pass of the Parakeet TDT recogniser over the generated
// export (tests/platform/fixtures/parakeet_tdt, tiny models that hear tones):
// the front end, the encoder session, the decoding loop with one
// decoder-and-joint step per frame, and the transcript. With models this
// small the figure is the recogniser's own cost around the networks: the
// front end, the runtime's calls (one encoder run, one step per frame) and
// the decoding. The recordings are "hello world" (2.56 s, 32 frames) and ten
// sentences of it (25 s).
//
// The "realtime_factor" counter is seconds of work per second of audio.

#include "ml/parakeet/onnx_parakeet_p.h"
#include "support/parakeet_fixture.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<float> recordingOf(int sentences) {
    std::vector<std::int32_t> tokens;
    for (int i = 0; i < sentences; ++i) {
        for (const std::int32_t t : parakeet_fixture::helloWorldTokens()) tokens.push_back(t);
    }
    return parakeet_fixture::recording(tokens);
}

void BM_ParakeetRecognition(benchmark::State& state) {
    std::shared_ptr<ParakeetRecognizer> recognizer;
    try {
        recognizer = makeOnnxParakeetRecognizer(loadOnnxParakeetModels(parakeet_fixture::exportFolder()));
    } catch (const ParakeetRuntimeError& e) {
        state.SkipWithError(e.what());
        return;
    }
    const std::vector<float> samples = recordingOf(int(state.range(0)));
    const double seconds = double(samples.size()) / parakeet_fixture::kSampleRate;
    for (auto _ : state) {
        TdtDecoderState decoderState = recognizer->freshDecoderState();
        ParakeetRecognition recognition = recognizer->transcribe(samples, decoderState, std::nullopt);
        benchmark::DoNotOptimize(recognition);
    }
    state.counters["realtime_factor"] = benchmark::Counter(seconds * double(state.iterations()),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParakeetRecognition)->ArgName("sentences")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
