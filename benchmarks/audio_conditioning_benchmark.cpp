// How fast a finished recording is conditioned: level normalisation, padding
// and the silence test over one minute of speech-like audio at 16 kHz, the
// work the recorder and the controller do between the key release and the
// start of transcription.
//
// The "realtime_factor" counter is seconds of audio conditioned per second of
// work.

#include "audio/audio_recorder.h"
#include "audio/wav_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr double kSeconds = 60.0;

// Quiet, voiced "syllables" (a wandering pitch with a few harmonics, shaped by
// a smooth envelope) separated by pauses, over background noise, mains hum and
// a DC offset: something the filter, the gain and the clipper all have to work
// on, at roughly -38 dBFS RMS.
std::vector<float> speechLikeRecording() {
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> gaussian;
    const std::size_t total = std::size_t(kSeconds * kRate);
    std::vector<float> out(total);
    std::size_t at = 0;
    double phase = 0.0;
    while (at < total) {
        const std::size_t syllable = std::size_t((0.12 + 0.2 * uniform(random)) * kRate);
        const std::size_t pause = std::size_t((uniform(random) < 0.2 ? 0.3 : 0.04) * kRate);
        const double f0 = 95.0 + 130.0 * uniform(random);
        const double level = 0.01 + 0.03 * uniform(random);
        for (std::size_t i = 0; i < syllable && at + i < total; ++i) {
            const double t = double(i) / double(syllable);
            const double envelope = 0.5 - 0.5 * std::cos(2.0 * M_PI * t);
            phase += 2.0 * M_PI * f0 * (1.0 + 0.03 * std::sin(2.0 * M_PI * 5.0 * double(i) / kRate)) / kRate;
            double v = 0.0;
            for (int h = 1; h <= 6; ++h) v += std::sin(double(h) * phase) / double(h);
            out[at + i] = float(level * envelope * v);
        }
        at += syllable + pause;
    }
    for (std::size_t i = 0; i < total; ++i) {
        const double hum = 0.002 * std::sin(2.0 * M_PI * 50.0 * double(i) / kRate);
        out[i] += float(0.008 + hum + 0.0005 * gaussian(random));
    }
    return out;
}

void BM_ConditionOneMinute(benchmark::State& state) {
    QTemporaryDir folder;
    const QString master = folder.path() + QStringLiteral("/master.wav");
    {
        const std::vector<float> samples = speechLikeRecording();
        WavFileWriter writer(master, kRate);
        if (!writer.isOpen() || !writer.appendFloat(samples.data(), samples.size()) || !writer.close()) {
            state.SkipWithError("could not write the recording");
            return;
        }
    }
    const QString recording = folder.path() + QStringLiteral("/recording_BENCH.wav");
    bool silent = true;
    for (auto _ : state) {
        state.PauseTiming();
        for (const QString& name : QDir(folder.path()).entryList({QStringLiteral("*recording_BENCH.wav")}))
            QFile::remove(folder.path() + QLatin1Char('/') + name);
        QFile::copy(master, recording);
        state.ResumeTiming();

        const QString padded = AudioRecorder::padAudio(AudioRecorder::preprocessAudio(recording));
        silent = AudioRecorder::isSilent(padded);
        benchmark::DoNotOptimize(silent);
    }
    if (silent) state.SkipWithError("the recording was judged silent");
    state.counters["realtime_factor"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConditionOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Keep the run to itself: no system-log lines per iteration, and no
    // reading of the user's settings (the debug log stays off).
    qputenv("QT_LOGGING_RULES", "com.talvo.app.*=false");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_STATE_HOME", home.path().toUtf8());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
