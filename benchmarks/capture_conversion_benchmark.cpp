// Conversion of device audio to the recording format (16 kHz mono 16-bit):
// 60 s of 48 kHz stereo float audio in 10 ms device buffers, as the audio
// thread converts it, with the level measure of every converted buffer. The
// "realTimeFactor" counter is seconds of audio converted per second of work.

#include "audio/audio_recorder.h"
#include "audio/hal_input_capture.h"
#include "audio/wav_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr double kSeconds = 60.0;

// One minute of speech-like test audio: two tones and a little noise per
// channel, cut into buffers of `frames` frames.
std::vector<FloatPCMBuffer> makeBuffers(AudioStreamFormat format, std::uint32_t frames) {
    std::vector<FloatPCMBuffer> buffers;
    const auto total = std::uint64_t(kSeconds * format.sampleRate);
    std::uint32_t noise = 12345;
    for (std::uint64_t start = 0; start < total; start += frames) {
        FloatPCMBuffer buffer(format, frames);
        buffer.setFrameLength(frames);
        for (std::uint32_t c = 0; c < format.channelsPerFrame; ++c) {
            float* data = buffer.mutableChannels()[c];
            for (std::uint32_t i = 0; i < frames; ++i) {
                const double t = double(start + i) / format.sampleRate;
                noise = noise * 1664525u + 1013904223u;
                data[i] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                0.2 * std::sin(2 * std::numbers::pi * (1230 + 40 * c) * t) +
                                0.01 * (double(noise >> 8) / double(1u << 24) - 0.5));
            }
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

void convertMinute(benchmark::State& state, AudioStreamFormat format) {
    const auto frames = std::uint32_t(format.sampleRate / 100);
    const std::vector<FloatPCMBuffer> buffers = makeBuffers(format, frames);
    std::size_t produced = 0;
    for (auto _ : state) {
        CaptureConverter converter;
        produced = 0;
        float level = 0;
        for (const FloatPCMBuffer& buffer : buffers) {
            CaptureConverter::Output out;
            converter.process(buffer, out);
            level += converter.levelDb(out);
            produced += out.frames;
        }
        CaptureConverter::Output tail;
        converter.flush(tail);
        produced += tail.frames;
        benchmark::DoNotOptimize(level);
    }
    state.counters["outputFrames"] = double(produced);
    state.counters["realTimeFactor"] =
        benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Convert48kStereoMinute(benchmark::State& state) { convertMinute(state, {48000, 2}); }
void BM_Convert44k1StereoMinute(benchmark::State& state) { convertMinute(state, {44100, 2}); }

// The whole road from device buffers to the file a dictation hands on:
// conversion into the recording file, then conditioning, padding and the
// silence test.
void BM_ConvertAndConditionMinute(benchmark::State& state) {
    const AudioStreamFormat format{48000, 2};
    const std::vector<FloatPCMBuffer> buffers = makeBuffers(format, std::uint32_t(format.sampleRate / 100));
    QTemporaryDir folder;
    const QString recording = folder.path() + QStringLiteral("/recording_BENCH.wav");
    bool silent = true;
    for (auto _ : state) {
        state.PauseTiming();
        for (const QString& name : QDir(folder.path()).entryList({QStringLiteral("*recording_BENCH.wav")}))
            QFile::remove(folder.path() + QLatin1Char('/') + name);
        state.ResumeTiming();
        {
            CaptureConverter converter;
            WavFileWriter writer(recording, 16000);
            for (const FloatPCMBuffer& buffer : buffers) {
                CaptureConverter::Output out;
                converter.process(buffer, out);
                writer.append(out.samples, out.frames);
            }
            CaptureConverter::Output tail;
            converter.flush(tail);
            writer.append(tail.samples, tail.frames);
            if (!writer.close()) {
                state.SkipWithError("could not write the recording");
                return;
            }
        }
        silent = AudioRecorder::isSilent(AudioRecorder::padAudio(AudioRecorder::preprocessAudio(recording)));
        benchmark::DoNotOptimize(silent);
    }
    if (silent) state.SkipWithError("the recording was judged silent");
    state.counters["realTimeFactor"] =
        benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Convert48kStereoMinute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertAndConditionMinute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert44k1StereoMinute)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
