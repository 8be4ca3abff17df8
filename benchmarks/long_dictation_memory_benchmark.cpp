// The memory of a long dictation: a recording of 10 minutes (or the minutes
// given as the first argument) transcribed by the Parakeet engine of this
// system over the generated export of the tests (tests/platform/fixtures/
// parakeet_tdt, tiny models that hear tones), with the chunked road's
// settings as the program registers them. Dictations of the lengths given in
// minutes (by default 0.5, 2, 5, 10 and 10 again) one after the other, each
// printed with its samples for scale, the resident size before the call, the
// peak during it, the size once it has ended, and what stays of it all
// ("kept": after, minus the size before the first dictation), which should
// stay near 0 however long the recordings were.
//
// The recording is the export's phrases (tones it hears as words) and, when
// the PocketSphinx test data is installed, readings of real speech between
// them, so that the voice-activity detector finds speech and silences to
// cut at as in a real dictation (it hears no speech in tones alone, and a
// plan without regions can only be made once the whole recording is known).
//
// The engine is warmed first with a short dictation and its voice-activity
// detector, as the program is after its first dictation, so that the first
// "before" holds the loaded models and the sessions.
//
// Each dictation also prints its wall time ("time_s"), the voice-activity
// detection's own time ("vad_ms", from the diagnostics record), and, where
// the engine streams its detection, when the first recognition pass began
// and when the detection ended, both in seconds from the start of the call
// ("first_pass_s", "vad_end_s"): a first pass before the detection's end
// shows recognition running while the detection goes on.
//
// "cpu_s" is the processor time the whole process spent during the call (all
// its threads: the detection, the recognition passes and ONNX Runtime's
// pools), to set against "time_s": a pool that spins while it waits shows as
// processor time without any gain in wall time.
//
// With "--no-speech" before the lengths the readings are left out: the
// detector then hears no speech at all, and the plan is one segment as long
// as the recording.
//
// Run it alone: it reads the resident size of its own process.

#include "audio/wav_file.h"
#include "engines/engine_runtime_availability.h"
#include "engines/fluid_audio_engine.h"
#include "engines/transcription_engine_factory.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "platform/process_memory.h"
#include "platform/user_defaults.h"
#include "support/parakeet_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

namespace {

namespace fixture = parakeet_fixture;
constexpr double kMB = 1024.0 * 1024.0;

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Readings of real speech (the PocketSphinx test data), which the
// voice-activity detector hears as speech where it hears the export's tones
// as none; none when they are not installed.
bool withoutSpeech = false;

std::vector<std::vector<float>> readings() {
    if (withoutSpeech) return {};
    static const char* const names[] = {"0870", "0880", "0890", "0920", "0930"};
    std::vector<std::vector<float>> out;
    for (const char* name : names) {
        const QString path =
            QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-%1.wav")
                .arg(QLatin1String(name));
        const std::unique_ptr<WavFileReader> reader = WavFileReader::open(path);
        std::vector<float> samples;
        if (!reader || reader->sampleRate() != fixture::kSampleRate || !reader->readAll(samples)) return {};
        out.push_back(std::move(samples));
    }
    return out;
}

// Phrases of the export's tokens, each different from the one before it,
// with about a second of silence after each, and after each phrase one of
// the readings and 0.8 s of silence, until `seconds` are filled.
std::vector<float> longRecording(double seconds) {
    static const std::vector<std::vector<float>> speech = readings();
    using T = fixture::Token;
    const std::vector<std::vector<std::int32_t>> phrases = {
        {T::hel, T::lo, T::wor, T::ld},
        {T::mur, T::me, T::la, T::period},
        {T::wor, T::ld, T::hel, T::lo, T::mur, T::me, T::la},
        {T::hel, T::lo, T::mur, T::me, T::la, T::period},
    };
    fixture::RecordingLayout layout;
    layout.tailFrames = 13;
    const std::size_t total = std::size_t(seconds * fixture::kSampleRate);
    std::vector<float> samples;
    samples.reserve(total);
    for (std::size_t i = 0; samples.size() < total; ++i) {
        const std::vector<float> phrase = fixture::recording(phrases[i % phrases.size()], layout);
        samples.insert(samples.end(), phrase.begin(), phrase.end());
        if (!speech.empty()) {
            const std::vector<float>& reading = speech[i % speech.size()];
            samples.insert(samples.end(), reading.begin(), reading.end());
            samples.insert(samples.end(), std::size_t(0.8 * fixture::kSampleRate), 0.0f);
        }
    }
    samples.resize(total);
    return samples;
}

QString writeRecording(const QTemporaryDir& dir, const QString& name, const std::vector<float>& samples) {
    const QString path = dir.filePath(name);
    QString error;
    if (!fixture::writeWav(path, samples, fixture::kSampleRate, &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(error));
        std::exit(1);
    }
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does at its start.
    process_memory::keepLargeBuffersOutOfTheHeap();
    QCoreApplication app(argc, argv);
    // The lengths of the dictations, in minutes, one after the other.
    std::vector<double> lengths;
    int firstLength = 1;
    if (argc > 1 && std::string_view(argv[1]) == "--no-speech") {
        withoutSpeech = true;
        firstLength = 2;
    }
    for (int i = firstLength; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
    if (lengths.empty()) lengths = {0.5, 2.0, 5.0, 10.0, 10.0};
    for (const double minutes : lengths) {
        if (!(minutes > 0.0)) {
            std::fprintf(stderr, "usage: %s [--no-speech] [minutes...]\n", argv[0]);
            return 2;
        }
    }
    // Settings of their own, so that no debug log is written.
    QTemporaryDir work;
    UserDefaults::setStandard(std::make_shared<UserDefaults>(work.filePath(QStringLiteral("settings.json"))));
    UserDefaults::standard().registerDefaults({
        {QStringLiteral("vadOnlyChunkingEnabled"), true},
        {QStringLiteral("vadAwareChunkingEnabled"), true},
        {QStringLiteral("adaptiveEnergyCutEnabled"), true},
        {QStringLiteral("stripChunkSeamPunctuationEnabled"), true},
        {QStringLiteral("singlePassFlipGuardEnabled"), true},
        {QStringLiteral("contentLossGuardEnabled"), true},
        // No Whisper model here: the fallback would only fail to load.
        {QStringLiteral("whisperFallbackEnabled"), false},
    });
    UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));

    const std::shared_ptr<ParakeetRuntime> runtime = EngineRuntimeAvailability::system()->parakeetRuntime();
    if (!runtime) {
        std::fprintf(stderr, "this system has no Parakeet speech layer\n");
        return 1;
    }
    std::shared_ptr<FluidAudioEngine> engine;
    try {
        const TranscriptionEngineFactory factory(EngineRuntimeAvailability::system(), nullptr);
        engine = factory.createParakeetEngine(runtime->loadModels(fixture::exportFolder()));
    } catch (const ParakeetRuntimeError& error) {
        std::fprintf(stderr, "the generated export does not load: %s\n", qPrintable(error.description()));
        return 1;
    }

    // Warm: the sessions, the voice-activity detector, one short dictation.
    const QString hello = writeRecording(work, QStringLiteral("hello.wav"), fixture::helloWorldRecording());
    std::vector<QString> recordings;
    for (std::size_t i = 0; i < lengths.size(); ++i)
        recordings.push_back(writeRecording(work, QStringLiteral("long-%1.wav").arg(i), longRecording(lengths[i] * 60.0)));
    try {
        QCoro::waitFor(engine->transcribe(hello));
        QCoro::waitFor(engine->prewarmAuxiliaryModels());
    } catch (const TranscriptionErrorException& error) {
        std::fprintf(stderr, "the warm-up failed: %s\n", qPrintable(error.error().errorDescription()));
        return 1;
    }

    const std::size_t first = process_memory::residentBytes();
    std::printf("resident with the models loaded and warm: %.1f MB\n", double(first) / kMB);
    std::printf("%-8s %10s %10s %10s %10s %10s %9s %8s %8s %8s %12s %10s\n", "minutes", "samples_MB", "before_MB",
                "peak_MB", "after_MB", "kept_MB", "segments", "time_s", "cpu_s", "vad_ms", "first_pass_s", "vad_end_s");
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::size_t before = process_memory::residentBytes();
        if (!process_memory::resetPeakResident()) std::fprintf(stderr, "the peak cannot be reset: it counts from the start\n");
        int segments = 0;
        int vadMs = -1;
        QElapsedTimer clock;
        clock.start();
        double seconds = 0.0;
        double processor = processorSeconds();
        try {
            const TranscriptionResult result = QCoro::waitFor(engine->transcribe(recordings[i]));
            seconds = double(clock.nsecsElapsed()) / 1e9;
            processor = processorSeconds() - processor;
            const std::optional<QVariantMap> record = QCoro::waitFor(engine->takeDiagnostics());
            if (record) segments = int(record->value(QStringLiteral("chunks")).toList().size());
            if (record && record->contains(QStringLiteral("vadElapsedMs")))
                vadMs = record->value(QStringLiteral("vadElapsedMs")).toInt();
            if (result.text.isEmpty()) std::fprintf(stderr, "the transcript is empty\n");
        } catch (const TranscriptionErrorException& error) {
            std::fprintf(stderr, "the dictation failed: %s\n", qPrintable(error.error().errorDescription()));
            return 1;
        }
        const std::size_t peak = process_memory::peakResidentBytes();
        const std::size_t after = process_memory::residentBytes();
        const double samples = lengths[i] * 60.0 * fixture::kSampleRate * sizeof(float) / kMB;
        // "kept": above the level before the first dictation.
        double firstPass = -1.0;
        double detectionEnd = -1.0;
#ifdef MURMELA_STREAMED_CHUNKING
        const FluidAudioEngine::StreamTimeline timeline = engine->lastStreamTimeline();
        firstPass = timeline.firstPassSeconds;
        detectionEnd = timeline.detectionEndSeconds;
#endif
        std::printf("%-8.1f %10.1f %10.1f %10.1f %10.1f %10.1f %9d %8.2f %8.2f %8d %12.2f %10.2f\n", lengths[i], samples,
                    double(before) / kMB, double(peak) / kMB, double(after) / kMB,
                    (double(after) - double(first)) / kMB, segments, seconds, processor, vadMs, firstPass, detectionEnd);
        std::fflush(stdout);
    }
    return 0;
}
