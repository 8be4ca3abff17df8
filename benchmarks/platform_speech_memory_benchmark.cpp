// The memory of a long dictation with the default engine, the platform
// engine (PocketSphinx with Debian's US English model): recordings of 1, 3
// and 10 minutes (or the minutes given as arguments) of real speech, the
// readings of the PocketSphinx test data one after the other, transcribed
// one after the other by one engine. Each is printed with the resident size
// before the call, the peak during it, the size once it has ended, and what
// stays of it all ("kept": after, minus the size before the first one),
// which should stay near 0 however long the recording was; with the wall
// time, the number of progress reports and the words recognised.
//
// With "--no-speech" before the lengths the recording is quiet noise
// instead of the readings: the decoder hears no words in it (the engine
// then ends with "no speech", counted as 0 words).
//
// The engine is warmed first with a short dictation, as the program is after
// its first one, so that the first "before" holds the loaded model.
//
// Run it alone: it reads the resident size of its own process.

#include "audio/wav_file.h"
#include "engines/apple_speech_engine.h"
#include "platform/process_memory.h"
#include "platform/speech_recognizer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr double kMB = 1024.0 * 1024.0;
const QString testData = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-");

// The readings as 16-bit samples; empty when the test data is missing.
std::vector<std::int16_t> readings() {
    static const char* const names[] = {"0870", "0880", "0890", "0920", "0930"};
    std::vector<std::int16_t> out;
    for (const char* name : names) {
        const std::unique_ptr<WavFileReader> reader =
            WavFileReader::open(testData + QString::fromLatin1(name) + QStringLiteral(".wav"));
        std::vector<float> samples;
        if (!reader || !reader->readAll(samples)) return {};
        for (const float x : samples) out.push_back(std::int16_t(std::clamp(std::round(x * 32768.0f), -32768.0f, 32767.0f)));
    }
    return out;
}

bool withoutSpeech = false;

// A reading's length of quiet noise (a few steps of the 16-bit scale), the
// same on every run.
std::vector<std::int16_t> quietNoise(std::size_t count) {
    std::vector<std::int16_t> out(count);
    std::uint32_t state = 12345;
    for (std::int16_t& sample : out) {
        state = state * 1664525u + 1013904223u;
        sample = std::int16_t(int(state >> 29) - 4);
    }
    return out;
}

// `minutes` of the readings, repeated, written to `path`.
bool writeRecording(const QString& path, const std::vector<std::int16_t>& speech, double minutes) {
    WavFileWriter writer(path, 16000);
    if (!writer.isOpen()) return false;
    std::size_t left = std::size_t(minutes * 60.0 * 16000.0);
    while (left > 0) {
        const std::size_t n = std::min(left, speech.size());
        if (!writer.append(speech.data(), n)) return false;
        left -= n;
    }
    return writer.close();
}

// The result, or none when the engine heard nothing (a recording without
// speech ends so).
QCoro::Task<std::optional<TranscriptionResult>> heard(QCoro::Task<TranscriptionResult> task) {
    try {
        TranscriptionResult result = co_await std::move(task);
        co_return result;
    } catch (const TranscriptionErrorException&) {
        co_return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    process_memory::keepLargeBuffersOutOfTheHeap();
    QCoreApplication app(argc, argv);
    if (SpeechRecognizer::system()->status(QStringLiteral("en_US")) != SpeechRecognizer::ModelStatus::installed) {
        std::printf("skipped: the package pocketsphinx-en-us is not installed\n");
        return 0;
    }
    int firstLength = 1;
    if (argc > 1 && std::string_view(argv[1]) == "--no-speech") {
        withoutSpeech = true;
        firstLength = 2;
    }
    const std::vector<std::int16_t> readAloud = readings();
    const std::vector<std::int16_t> speech = withoutSpeech ? quietNoise(readAloud.size()) : readAloud;
    if (readAloud.empty()) {
        std::printf("skipped: the package pocketsphinx-testdata is not installed\n");
        return 0;
    }
    std::vector<double> lengths;
    for (int i = firstLength; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
    if (lengths.empty()) lengths = {1.0, 3.0, 10.0};

    QTemporaryDir folder;
    AppleSpeechEngine engine(QStringLiteral("en_US"));
    const QString warm = folder.filePath(QStringLiteral("warm.wav"));
    writeRecording(warm, readAloud, 5.0 / 60.0);
    QCoro::waitFor(engine.transcribe(warm));

    const std::size_t first = process_memory::residentBytes();
    std::printf("%8s %10s %10s %10s %10s %8s %8s %7s\n", "minutes", "before_MB", "peak_MB", "after_MB", "kept_MB",
                "time_s", "reports", "words");
    for (const double minutes : lengths) {
        const QString path = folder.filePath(QStringLiteral("recording.wav"));
        if (!writeRecording(path, speech, minutes)) {
            std::printf("could not write a recording of %g minutes\n", minutes);
            return 1;
        }
        process_memory::releaseFreeHeapMemory();
        const std::size_t before = process_memory::residentBytes();
        process_memory::resetPeakResident();
        int reports = 0;
        TranscriptionOptions options;
        options.progress = ProgressReport([&reports](double) { ++reports; });
        QElapsedTimer clock;
        clock.start();
        const TranscriptionResult result =
            QCoro::waitFor(heard(engine.transcribe(path, options))).value_or(TranscriptionResult{});
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const std::size_t peak = process_memory::peakResidentBytes();
        const std::size_t after = process_memory::residentBytes();
        std::printf("%8.1f %10.1f %10.1f %10.1f %10.1f %8.1f %8d %7lld\n", minutes, before / kMB, peak / kMB,
                    after / kMB, (double(after) - double(first)) / kMB, seconds, reports,
                    qlonglong(result.text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size()));
        std::fflush(stdout);
        QFile::remove(path);
    }
    return 0;
}
