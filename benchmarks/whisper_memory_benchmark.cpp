// The memory of a long recording through this system's Whisper runtime over
// the generated model of the tests (tests/platform/fixtures/whisper_tiny, a
// tiny model that hears tones), with the options the Whisper engine gives a
// first pass (voice-activity chunking for a long recording). Recordings of
// the lengths given in minutes (by default 10 and 120) one after the other,
// each printed with the resident size before the call, the peak during it,
// the size once it has ended and the wall time; the first line gives the
// resident size with the model loaded and warm, which the peaks are to be
// set against.
//
// The recording is the fixture's noise with, every 30 seconds, a reading of
// real speech (the PocketSphinx test data) holding the model's "hello"
// tone, so that the detector hears speech and the model text. With
// "--no-speech" before the lengths the readings and tones are left out: the
// detector hears no speech, and the recording is one chunk as long as itself.
//
// The recording is written a minute at a time, so that the benchmark itself
// never holds it.
//
// Run it alone: it reads the resident size of its own process.

#include "audio/wav_file.h"
#include "engines/whisper_runtime.h"
#include "platform/process_memory.h"
#include "support/whisper_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

constexpr double kMB = 1024.0 * 1024.0;
bool withoutSpeech = false;

std::vector<float> reading() {
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(
        QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav"));
    std::vector<float> samples;
    if (!reader || reader->sampleRate() != whisper_fixture::kSampleRate || !reader->readAll(samples)) return {};
    return samples;
}

// One minute of the recording: noise, and unless without speech a reading
// with the tone inside it at 2 s and at 32 s.
std::vector<float> minute(const std::vector<float>& speech) {
    using namespace whisper_fixture;
    if (withoutSpeech || speech.empty()) return recording({}, 60.0);
    std::vector<float> samples = recording({{hello, 2.8, 1.0}, {hello, 32.8, 1.0}}, 60.0);
    for (const double at : {2.0, 32.0}) {
        const std::size_t from = std::size_t(at * kSampleRate);
        for (std::size_t i = 0; i < speech.size() && from + i < samples.size(); ++i) samples[from + i] += speech[i];
    }
    return samples;
}

bool writeRecording(const QString& path, double minutes) {
    const std::vector<float> samples = minute(reading());
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        pcm[i] = std::int16_t(std::clamp(std::lround(samples[i] * 32767.0f), -32768L, 32767L));
    WavFileWriter writer(path, std::uint32_t(whisper_fixture::kSampleRate));
    if (!writer.isOpen()) return false;
    std::size_t left = std::size_t(minutes * 60.0 * whisper_fixture::kSampleRate);
    while (left > 0) {
        const std::size_t n = std::min(left, pcm.size());
        if (!writer.append(pcm.data(), n)) return false;
        left -= n;
    }
    return writer.close();
}

}  // namespace

int main(int argc, char** argv) {
    process_memory::keepLargeBuffersOutOfTheHeap();
    QCoreApplication app(argc, argv);
    int firstLength = 1;
    if (argc > 1 && std::string_view(argv[1]) == "--no-speech") {
        withoutSpeech = true;
        firstLength = 2;
    }
    std::vector<double> lengths;
    for (int i = firstLength; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
    if (lengths.empty()) lengths = {10.0, 120.0};
    for (const double minutes : lengths) {
        if (!(minutes > 0.0)) {
            std::fprintf(stderr, "usage: %s [--no-speech] [minutes...]\n", argv[0]);
            return 2;
        }
    }
    if (!withoutSpeech && reading().empty()) {
        std::printf("skipped: the package pocketsphinx-testdata is not installed\n");
        return 0;
    }

    QTemporaryDir work;
    WhisperConfiguration configuration;
    configuration.modelFolder = whisper_fixture::modelFolder();
    configuration.load = true;
    configuration.prewarm = true;
    std::shared_ptr<WhisperRecognizer> recognizer;
    try {
        recognizer = WhisperRuntime::system()->createRecognizer(configuration);
        // Warm: one short recording, and the detector of a long one.
        const QString warm = work.filePath(QStringLiteral("warm.wav"));
        if (!writeRecording(warm, 1.0)) return 1;
        recognizer->transcribe(warm, whisper_detail::firstPassOptions(std::nullopt, 60.0));
    } catch (const WhisperRuntimeError& error) {
        std::fprintf(stderr, "the generated model does not transcribe: %s\n", qPrintable(error.description()));
        return 1;
    }
    process_memory::releaseFreeHeapMemory();
    const std::size_t first = process_memory::residentBytes();
    std::printf("resident with the model loaded and warm: %.1f MB\n", double(first) / kMB);
    std::printf("%-8s %10s %10s %10s %10s %8s %8s\n", "minutes", "samples_MB", "before_MB", "peak_MB", "after_MB",
                "time_s", "results");
    for (const double minutes : lengths) {
        const QString path = work.filePath(QStringLiteral("recording.wav"));
        if (!writeRecording(path, minutes)) {
            std::fprintf(stderr, "could not write a recording of %g minutes\n", minutes);
            return 1;
        }
        process_memory::releaseFreeHeapMemory();
        const std::size_t before = process_memory::residentBytes();
        if (!process_memory::resetPeakResident()) std::fprintf(stderr, "the peak cannot be reset: it counts from the start\n");
        QElapsedTimer clock;
        clock.start();
        qsizetype results = 0;
        try {
            results = recognizer->transcribe(path, whisper_detail::firstPassOptions(std::nullopt, minutes * 60.0)).size();
        } catch (const WhisperRuntimeError& error) {
            std::fprintf(stderr, "the transcription failed: %s\n", qPrintable(error.description()));
            return 1;
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const std::size_t peak = process_memory::peakResidentBytes();
        process_memory::releaseFreeHeapMemory();
        const std::size_t after = process_memory::residentBytes();
        const double samples = minutes * 60.0 * whisper_fixture::kSampleRate * sizeof(float) / kMB;
        std::printf("%-8.1f %10.1f %10.1f %10.1f %10.1f %8.2f %8lld\n", minutes, samples, double(before) / kMB,
                    double(peak) / kMB, double(after) / kMB, seconds, qlonglong(results));
        std::fflush(stdout);
        QFile::remove(path);
    }
    return 0;
}
