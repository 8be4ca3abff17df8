// The platform speech engine (PocketSphinx with Debian's US English model):
// how long a model load takes, and the real-time factor of transcription
// (processing seconds per second of audio) on a real recording.

#include "engines/apple_speech_engine.h"
#include "platform/speech_recognizer.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <benchmark/benchmark.h>

#include <qcoro/qcorotask.h>

namespace {

const QString recording =
    QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav");

// The recognizer is fetched once, outside the timed loop. Each model goes out of scope at the end
// of its pass, so the measured time covers releasing it as well as loading it.
void modelLoad(benchmark::State& state) {
    const auto recognizer = SpeechRecognizer::system();
    for (auto _ : state) {
        QString error;
        std::unique_ptr<SpeechModel> model = recognizer->loadModel(QStringLiteral("en_US"), &error);
        if (!model) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        benchmark::DoNotOptimize(model.get());
    }
}
BENCHMARK(modelLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void transcription(benchmark::State& state) {
    if (!QFileInfo::exists(recording)) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    AppleSpeechEngine engine(QStringLiteral("en_US"));
    // Loading finishes before the loop starts, so the iterations time transcription without the
    // model load.
    QCoro::waitFor(engine.loadModel());
    double audio = 0.0;
    double processing = 0.0;
    for (auto _ : state) {
        const TranscriptionResult result = QCoro::waitFor(engine.transcribe(recording));
        audio += result.audioDuration;
        processing += result.processingTime;
    }
    // This divides the sums over all passes rather than averaging per-pass ratios. For example, 6
    // s of processing for 30 s of audio gives 0.2, and values below 1 are faster than real time.
    state.counters["realTimeFactor"] = processing / audio;
    state.counters["audioSeconds"] = audio / double(state.iterations());
}
BENCHMARK(transcription)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // QCoro::waitFor spins a Qt event loop while a task is pending, so the application object has
    // to exist before the benchmarks run.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
