// The chunked road over a recording read from its file: the detection
// streamed block by block, recognition of the first segments while it runs,
// the recording read per segment, and a stop request in the middle. The
// streamed road is compared with the chunked road over the whole buffer of
// the same file (transcribeWithPreChunking), through the same scripted
// recogniser, whose answers depend only on the samples it hears.

#include "engines/scripted_parakeet_runtime.h"
#include "engines/engine_log_reader.h"

#include "audio/wav_file.h"
#include "engines/fluid_audio_chunking.h"
#include "engines/fluid_audio_engine.h"
#include "engines/sample_source.h"
#include "platform/user_defaults.h"
#include "ml/vad/voice_activity.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

namespace {

using namespace parakeettest;

UserDefaults& defaults() { return UserDefaults::standard(); }

// What the detection and the recogniser did, in the order they did it.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    int recognitions = 0;
    int blocksPushed = 0;
    bool detectionEnded = false;
    // Whether the first recognition came before the detection's end.
    bool recognisedBeforeEnd = false;
    // Called with the number of blocks pushed so far, on the detection's thread.
    std::function<void(int)> onBlock;
    // Whether the stream's end waits for a first recognition.
    bool waitAtEnd = false;

    void recognised() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++recognitions;
        }
        changed.notify_all();
    }
};

// A detector whose speech probability is the window's loudness: 0.9 where
// the window's peak reaches 0.05, else 0.05; as a stream or over a whole
// buffer. At its end the stream can wait (up to 20 s) for a first
// recognition, and notes whether one came.
class LoudnessDetector : public VoiceActivityDetector {
public:
    explicit LoudnessDetector(std::shared_ptr<Events> events, bool streams = true)
        : events_(std::move(events)), streams_(streams) {}

    static float probability(const float* window, std::size_t count) {
        float peak = 0.0f;
        for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(window[i]));
        return peak >= 0.05f ? 0.9f : 0.05f;
    }

    VoiceActivityResult detect(const float* samples, std::size_t count, const VoiceActivityOptions& options) const override {
        VoiceActivityResult result;
        for (std::size_t at = 0; at < count; at += kWindowSamples)
            result.probabilities.push_back(probability(samples + at, std::min<std::size_t>(kWindowSamples, count - at)));
        result.regions = speechRegions(result.probabilities, count, options);
        return result;
    }

    std::unique_ptr<VoiceActivityStream> openStream() const override {
        if (!streams_) return nullptr;
        return std::make_unique<Stream>(events_);
    }

private:
    class Stream : public VoiceActivityStream {
    public:
        explicit Stream(std::shared_ptr<Events> events) : events_(std::move(events)) {}
        bool push(const float* samples, std::size_t count, std::vector<float>& probabilities, QString&) override {
            for (std::size_t i = 0; i < count; ++i) {
                window_.push_back(samples[i]);
                if (window_.size() == std::size_t(kWindowSamples)) {
                    probabilities.push_back(probability(window_.data(), window_.size()));
                    window_.clear();
                }
            }
            int pushed = 0;
            std::function<void(int)> hook;
            {
                std::lock_guard<std::mutex> lock(events_->mutex);
                pushed = ++events_->blocksPushed;
                hook = events_->onBlock;
            }
            if (hook) hook(pushed);
            return true;
        }
        bool finish(std::vector<float>& probabilities, QString&) override {
            if (!window_.empty()) probabilities.push_back(probability(window_.data(), window_.size()));
            std::unique_lock<std::mutex> lock(events_->mutex);
            if (events_->waitAtEnd) {
                events_->recognisedBeforeEnd = events_->changed.wait_for(lock, std::chrono::seconds(20), [this] {
                    return events_->recognitions > 0;
                });
            }
            events_->detectionEnded = true;
            return true;
        }

    private:
        std::shared_ptr<Events> events_;
        std::vector<float> window_;
    };

    std::shared_ptr<Events> events_;
    bool streams_;
};

// Speech (a tone at 0.3) and silences, in seconds, alternating from speech.
std::vector<float> layout(const std::vector<double>& parts) {
    std::vector<float> out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t count = std::size_t(parts[i] * 16000.0);
        if (i % 2 == 0) {
            const std::vector<float> speech = tone(parts[i], 0.3f, 220.0);
            out.insert(out.end(), speech.begin(), speech.end());
        } else {
            out.insert(out.end(), count, 0.0f);
        }
    }
    return out;
}

// The same layout repeated to fill `seconds`.
std::vector<float> repeated(const std::vector<double>& parts, double seconds) {
    std::vector<float> out;
    const std::vector<float> once = layout(parts);
    while (out.size() < std::size_t(seconds * 16000.0)) out.insert(out.end(), once.begin(), once.end());
    out.resize(std::size_t(seconds * 16000.0));
    return out;
}

class StreamedRoadTest : public ::testing::Test {
public:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        defaults().registerDefaults({
            {QStringLiteral("vadOnlyChunkingEnabled"), true},
            {QStringLiteral("vadAwareChunkingEnabled"), true},
            {QStringLiteral("whisperFallbackEnabled"), false},
            {QStringLiteral("adaptiveEnergyCutEnabled"), true},
            {QStringLiteral("stripChunkSeamPunctuationEnabled"), true},
        });
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        // Words from what the pass heard: its length and its loudness, so
        // that the same samples always give the same text.
        runtime->script->answer = [this](const std::vector<float>& samples, int) {
            events->recognised();
            double sum = 0.0;
            for (const float s : samples) sum += double(s) * double(s);
            const QString text = QStringLiteral("heard %1 samples at %2 energy")
                                     .arg(samples.size())
                                     .arg(QString::number(sum, 'f', 3).replace(QLatin1Char('.'), QLatin1Char('p')));
            return recognition(text, 0.95f, double(samples.size()) / 16000.0);
        };
        detectorStreams = true;
        runtime->script->detector = [this] { return std::make_shared<LoudnessDetector>(events, detectorStreams); };
        events = std::make_shared<Events>();
    }

    std::shared_ptr<FluidAudioEngine> makeEngine() {
        FluidAudioEngine::Services services;
        services.runtime = runtime;
        services.modelFolder = []() -> QCoro::Task<QString> { co_return QStringLiteral("/models/parakeet"); };
        services.physicalMemory = [] { return 16ULL << 30; };
        services.fallbackFactory = []() -> std::shared_ptr<ChunkFallbackTranscriber> { return nullptr; };
        auto made = std::make_shared<FluidAudioEngine>(FluidAudioEngine::kModelVersion, services);
        QCoro::waitFor(made->loadModel());
        return made;
    }

    struct Outcome {
        QString text;
        QVariantList chunks;
        int recognitions = 0;
    };

    static QVariantList chunksOf(const std::optional<QVariantMap>& record) {
        return record ? record->value(QStringLiteral("chunks")).toList() : QVariantList();
    }

    // The engine over the file: the streamed road.
    Outcome streamed(const QString& path) {
        const auto engine = makeEngine();
        const int before = int(runtime->script->recordedCalls().size());
        const TranscriptionResult result = QCoro::waitFor(engine->transcribe(path));
        const std::optional<QVariantMap> record = QCoro::waitFor(engine->takeDiagnostics());
        return {result.text, chunksOf(record), int(runtime->script->recordedCalls().size()) - before};
    }

    // The chunked road over the whole buffer of the same file.
    Outcome whole(const QString& path) {
        const auto engine = makeEngine();
        const FluidAudioEngine::AudioSamples audio =
            FluidAudioEngine::readAudioFile(path, SystemLogger(QStringLiteral("test"), QStringLiteral("test")));
        const int before = int(runtime->script->recordedCalls().size());
        const ParakeetRecognition result = QCoro::waitFor(
            engine->transcribeWithPreChunking(SampleView(audio.samples), 16000, engine->recognizer(), std::nullopt));
        return {result.text, chunksOf(engine->diagnosticsScratch().contains(QStringLiteral("chunks"))
                                          ? std::optional<QVariantMap>(engine->diagnosticsScratch())
                                          : std::nullopt),
                int(runtime->script->recordedCalls().size()) - before};
    }

    std::shared_ptr<ScriptedParakeetRuntime> runtime = std::make_shared<ScriptedParakeetRuntime>();
    std::shared_ptr<Events> events = std::make_shared<Events>();
    bool detectorStreams = true;
};

QStringList spans(const QVariantList& chunks) {
    QStringList out;
    for (const QVariant& chunk : chunks) {
        const QVariantMap record = chunk.toMap();
        out << QStringLiteral("%1-%2 %3")
                   .arg(record.value(QStringLiteral("startSeconds")).toDouble(), 0, 'f', 4)
                   .arg(record.value(QStringLiteral("endSeconds")).toDouble(), 0, 'f', 4)
                   .arg(record.value(QStringLiteral("decision")).toString());
    }
    return out;
}

// Recording lengths, silence layouts and plans: the streamed road cuts the
// same segments, hears the same samples in each and ships the same text as
// the road over the whole buffer, and runs no first pass twice.
TEST_F(StreamedRoadTest, GivesTheSegmentsAndTextOfTheWholeBufferRoad) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool vadOnly;
        bool vadAware;
        bool shadow;
    };
    const std::vector<Case> cases = {
        {"phrases and short pauses, 40 s", repeated({2.5, 0.6}, 40.0), true, true, false},
        {"phrases and long pauses, 3 min", repeated({4.0, 1.5, 6.0, 0.4, 1.0, 2.5}, 180.0), true, true, false},
        {"continuous speech, 50 s (energy split and cap)", layout({50.0}), true, true, false},
        {"speech, a minute of silence, speech", layout({8.0, 60.0, 9.0, 0.5, 7.0}), true, true, false},
        {"speech to the very end, 31 s", layout({12.0, 0.7, 18.3}), true, true, false},
        {"silence only, 20 s", layout({0.0, 20.0}), true, true, false},
        {"fixed windows, 70 s", repeated({3.0, 0.5}, 70.0), false, false, false},
        {"fixed windows with the shadow statistics, 45 s", repeated({3.0, 0.5}, 45.0), false, false, true},
        {"windows snapped to silences, 60 s", repeated({3.0, 0.5}, 60.0), false, true, false},
        {"voice-activity-only with a 20 s 8 kHz file", {}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), c.vadOnly);
        defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), c.vadAware);
        defaults().setBool(QStringLiteral("vadShadowEvalEnabled"), c.shadow);
        QString path;
        if (c.samples.empty()) {
            // Converted whole and held: the same road over the converted buffer.
            path = writeWav(QStringLiteral("eight-khz.wav"), layout({5.0, 1.0, 9.0, 0.5, 4.5}), 8000);
        } else {
            path = writeWav(QStringLiteral("recording.wav"), c.samples, 16000);
        }
        // The whole buffer to a detector that takes only whole buffers, as
        // the road was before it streamed.
        detectorStreams = false;
        const Outcome wholeRoad = whole(path);
        detectorStreams = true;
        const Outcome streamedRoad = streamed(path);
        ASSERT_FALSE(wholeRoad.chunks.isEmpty());
        EXPECT_EQ(spans(streamedRoad.chunks), spans(wholeRoad.chunks));
        EXPECT_EQ(streamedRoad.chunks, wholeRoad.chunks);
        EXPECT_EQ(streamedRoad.text, wholeRoad.text);
        EXPECT_EQ(streamedRoad.recognitions, wholeRoad.recognitions);
    }
}

// A voice-activity-only plan and a fixed plan start recognising before the
// detection has ended: the detection's end waits for a first recognition,
// which comes (it would not if recognition waited for the whole plan).
TEST_F(StreamedRoadTest, RecognisesTheFirstSegmentsBeforeTheDetectionEnds) {
    struct Case {
        const char* name;
        bool vadOnly;
        bool vadAware;
        bool shadow;
    };
    const std::vector<Case> cases = {
        {"voice-activity-only", true, true, false},
        {"fixed windows with the shadow statistics", false, false, true},
    };
    const QString path = writeWav(QStringLiteral("phrases.wav"), repeated({3.0, 0.8}, 60.0), 16000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), c.vadOnly);
        defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), c.vadAware);
        defaults().setBool(QStringLiteral("vadShadowEvalEnabled"), c.shadow);
        events = std::make_shared<Events>();
        events->waitAtEnd = true;
        const Outcome outcome = streamed(path);
        EXPECT_FALSE(outcome.text.isEmpty());
        std::lock_guard<std::mutex> lock(events->mutex);
        EXPECT_TRUE(events->detectionEnded);
        EXPECT_TRUE(events->recognisedBeforeEnd);
        EXPECT_GT(events->blocksPushed, 1);
    }
}

// A long recording at 16 kHz is not held: the source reads the file per
// stretch, with the values the whole read gives; a file at another rate is
// held as its converted buffer.
TEST_F(StreamedRoadTest, HoldsNoSamplesOfARecordingMadeAt16kHz) {
    const SystemLogger logger(QStringLiteral("test"), QStringLiteral("test"));
    struct Case {
        const char* name;
        QString path;
        std::size_t resident;  // bytes per sample held
    };
    const std::vector<float> samples = repeated({2.0, 0.5}, 30.0);
    const std::vector<Case> cases = {
        {"16-bit at 16 kHz", writeWav(QStringLiteral("pcm.wav"), samples, 16000), 0},
        {"float at 16 kHz", writeWav(QStringLiteral("float.wav"), samples, 16000, 1, true), 0},
        {"16-bit at 8 kHz", writeWav(QStringLiteral("low.wav"), samples, 8000), sizeof(float)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FluidAudioEngine::Recording recording = FluidAudioEngine::openRecording(c.path, logger);
        const FluidAudioEngine::AudioSamples audio = FluidAudioEngine::readAudioFile(c.path, logger);
        ASSERT_EQ(recording.samples->size(), audio.samples.size());
        EXPECT_EQ(recording.duration, audio.duration);
        EXPECT_EQ(recording.samples->residentBytes(), c.resident * audio.samples.size());
        // Stretches as the road reads them: blocks and segments.
        for (const auto& [from, count] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, 8000}, {12345, 64000}, {audio.samples.size() - 700, 700}}) {
            const SampleView part = recording.samples->read(from, count);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), audio.samples.begin() + std::ptrdiff_t(from)));
        }
        EXPECT_THROW(recording.samples->read(audio.samples.size() - 10, 11), std::out_of_range);
    }
}

// A stop request in the middle of the detection stops it at its next block
// and starts no more recognition; the call ends as cancelled.
TEST_F(StreamedRoadTest, CancellationMidwayStopsTheDetectionAndTheRecognition) {
    const QString path = writeWav(QStringLiteral("long.wav"), repeated({3.0, 0.8}, 240.0), 16000);
    const auto engine = makeEngine();
    TranscriptionOptions options;
    const TranscriptionCancellation cancellation = options.cancellation;
    int blocksAtCancel = 0;
    int recognitionsAtCancel = 0;
    events->onBlock = [&, events = events](int pushed) {
        if (pushed != 10) return;
        // Called under no lock: note where both stood, then cancel.
        {
            std::lock_guard<std::mutex> lock(events->mutex);
            blocksAtCancel = pushed;
            recognitionsAtCancel = events->recognitions;
        }
        cancellation.cancel();
    };
    const std::optional<TranscriptionError> error = errorOf(engine->transcribe(path, options));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TranscriptionError::Kind::cancelled);
    std::lock_guard<std::mutex> lock(events->mutex);
    EXPECT_EQ(events->blocksPushed, blocksAtCancel);
    EXPECT_FALSE(events->detectionEnded);
    // At most the pass already under way when the request came.
    EXPECT_LE(events->recognitions, recognitionsAtCancel + 1);
    EXPECT_LT(events->recognitions, 40);
}

// A three-minute recording, voice-activity-only or in fixed windows: the
// progress goes up as the passes are done, at least once per tenth, and no
// report lags more than a tenth of the recognitions behind the work.
TEST_F(StreamedRoadTest, AThreeMinuteRecordingReportsItsProgressWhileItsPassesRun) {
    struct Case {
        const char* name;
        bool vadOnly;
        bool vadAware;
    };
    const std::vector<Case> cases = {
        {"voice-activity-only", true, true},
        {"fixed windows", false, false},
    };
    const QString path = writeWav(QStringLiteral("three-minutes.wav"), repeated({4.0, 1.5, 6.0, 0.4, 1.0, 2.5}, 180.0), 16000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), c.vadOnly);
        defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), c.vadAware);
        events = std::make_shared<Events>();
        const auto engine = makeEngine();
        struct Report {
            double fraction;
            int recognitions;
        };
        std::vector<Report> heard;
        TranscriptionOptions options;
        options.progress = ProgressReport([&heard, events = events](double fraction) {
            std::lock_guard<std::mutex> lock(events->mutex);
            heard.push_back({fraction, events->recognitions});
        });
        const TranscriptionResult result = QCoro::waitFor(engine->transcribe(path, options));
        EXPECT_FALSE(result.text.isEmpty());
        const int total = events->recognitions;
        ASSERT_GT(total, 10);
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back().fraction, 1.0);
        double previous = 0.0;
        for (const Report& report : heard) {
            EXPECT_LE(report.fraction - previous, 0.1 + 1e-9) << "a gap before " << report.fraction;
            EXPECT_LE(double(report.recognitions), (report.fraction + 0.1) * total + 1.0)
                << report.fraction << " reported after " << report.recognitions << " of " << total << " passes";
            previous = report.fraction;
        }
    }
}

// A cancel while a doubtful segment is retried in pieces: the piece under
// way is the last recognition, and the call ends as cancelled.
TEST_F(StreamedRoadTest, ACancelDuringARetryStartsNoFurtherRecognition) {
    const QString path = writeWav(QStringLiteral("long.wav"), repeated({3.0, 0.8}, 120.0), 16000);
    defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), false);
    defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), false);
    TranscriptionOptions options;
    const TranscriptionCancellation cancellation = options.cancellation;
    std::atomic<int> calls = 0;
    std::atomic<int> cancelledAt = 0;
    // Unsure first passes: every segment is retried in 5 s pieces, which
    // are sure of themselves, so that the retry would go on piece after
    // piece. The cancel comes inside the first piece of the first retry.
    runtime->script->answer = [&](const std::vector<float>& samples, int) {
        const int call = ++calls;
        const bool piece = samples.size() == std::size_t(PreChunkedTranscription::kSubChunkSeconds * 16000);
        if (piece && cancelledAt == 0) {
            cancelledAt = call;
            cancellation.cancel();
        }
        return recognition(QStringLiteral("unsure words"), piece ? 0.95f : 0.5f, double(samples.size()) / 16000.0);
    };
    const auto engine = makeEngine();
    const std::optional<TranscriptionError> error = errorOf(engine->transcribe(path, options));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TranscriptionError::Kind::cancelled);
    ASSERT_GT(cancelledAt.load(), 0);
    EXPECT_EQ(calls.load(), cancelledAt.load()) << "recognition went on after the cancel";
}

// Segments that come back empty over sound go to the Whisper fallback; a
// fallback whose model is not on disk is not waited for: its download
// starts once, in the background, and the Parakeet result stands.
TEST_F(StreamedRoadTest, AFallbackWithoutItsModelIsNotWaitedForAndItsDownloadStarts) {
    defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), false);
    defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), false);
    defaults().setBool(QStringLiteral("whisperFallbackEnabled"), true);
    defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("fr"));
    runtime->script->answer = [](const std::vector<float>& samples, int) {
        return recognition(QString(), 0.9f, double(samples.size()) / 16000.0);
    };
    const QString path = writeWav(QStringLiteral("long.wav"), repeated({3.0, 0.8}, 45.0), 16000);
    for (const bool onDisk : {true, false}) {
        SCOPED_TRACE(onDisk ? "on disk" : "not on disk");
        const auto fallback = std::make_shared<ScriptedFallback>();
        fallback->onDisk = onDisk;
        fallback->text = [](std::size_t, const std::optional<QString>&) { return std::optional<QString>(QStringLiteral("le chien dort")); };
        FluidAudioEngine::Services services;
        services.runtime = runtime;
        services.modelFolder = []() -> QCoro::Task<QString> { co_return QStringLiteral("/models/parakeet"); };
        services.physicalMemory = [] { return 16ULL << 30; };
        services.fallbackFactory = [fallback]() -> std::shared_ptr<ChunkFallbackTranscriber> { return fallback; };
        const auto engine = std::make_shared<FluidAudioEngine>(FluidAudioEngine::kModelVersion, services);
        const EngineLogReader log;
        const TranscriptionResult result = QCoro::waitFor(engine->transcribe(path));
        if (onDisk) {
            EXPECT_FALSE(fallback->calls.empty());
            EXPECT_TRUE(result.text.contains(QStringLiteral("le chien dort"))) << qPrintable(result.text);
            EXPECT_EQ(fallback->fetches, 0);
        } else {
            EXPECT_TRUE(fallback->calls.empty()) << "the dictation waited for the fallback";
            EXPECT_EQ(fallback->fetches, 1) << "one download for the whole call";
            EXPECT_TRUE(result.text.isEmpty());
            EXPECT_TRUE(log.contains(QStringLiteral("[FALLBACK] Whisper model not on disk")));
        }
    }
}

// A recording that notes whether it was ever read on the thread that made it.
class WatchedSource final : public SampleSource {
public:
    explicit WatchedSource(std::shared_ptr<const SampleSource> inner) : inner_(std::move(inner)) {}
    std::size_t size() const override { return inner_->size(); }
    SampleView read(std::size_t offset, std::size_t count) const override {
        if (QThread::currentThread() == owner_) ++readsHere;
        ++reads;
        return inner_->read(offset, count);
    }
    std::size_t residentBytes() const override { return inner_->residentBytes(); }
    mutable std::atomic<int> reads = 0;
    mutable std::atomic<int> readsHere = 0;

private:
    std::shared_ptr<const SampleSource> inner_;
    QThread* const owner_ = QThread::currentThread();
};

// The streamed road reads the recording (blocks, segments, the stretches
// of the energy split) only on the engine's threads, never on the thread
// that awaits it.
TEST_F(StreamedRoadTest, ReadsTheRecordingOnlyOffTheAwaitingThread) {
    struct Case {
        const char* name;
        bool vadOnly;
        bool vadAware;
    };
    const std::vector<Case> cases = {
        {"voice-activity-only with the energy split", true, true},
        {"fixed windows", false, false},
    };
    const std::vector<float> samples = repeated({4.0, 1.5, 30.0, 0.4, 1.0, 2.5}, 90.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), c.vadOnly);
        defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), c.vadAware);
        const auto engine = makeEngine();
        const auto source = std::make_shared<WatchedSource>(SampleSource::inMemory(SampleView(samples)));
        PreChunkedTranscription road;
        const ParakeetRecognition result = QCoro::waitFor(
            road.transcribeRecording(*engine, source, 16000, engine->recognizer(), std::nullopt, nullptr));
        EXPECT_FALSE(result.text.isEmpty());
        EXPECT_GT(source->reads.load(), 5);
        EXPECT_EQ(source->readsHere.load(), 0);
    }
}

// Two calls at once on one engine: each hears its own progress up to 1 and
// gets its own record, as it would alone.
TEST_F(StreamedRoadTest, TwoCallsAtOnceEachKeepTheirOwnProgressAndRecord) {
    defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), false);
    defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), false);
    const QString longer = writeWav(QStringLiteral("longer.wav"), repeated({3.0, 0.8}, 75.0), 16000);
    const QString shorter = writeWav(QStringLiteral("shorter.wav"), repeated({2.0, 0.5}, 40.0), 16000);
    const auto engine = makeEngine();
    struct Heard {
        std::vector<double> progress;
        std::optional<QVariantMap> record;
    };
    const auto call = [engine](QString path, Heard* heard) -> QCoro::Task<> {
        TranscriptionOptions options;
        options.progress = ProgressReport([heard](double fraction) { heard->progress.push_back(fraction); });
        QCoro::Task<TranscriptionResult> work = engine->transcribe(path, options);
        co_await work;
        // Taken as soon as the call ends: its own record.
        QCoro::Task<std::optional<QVariantMap>> take = engine->takeDiagnostics();
        heard->record = co_await take;
    };
    Heard alone;
    QCoro::waitFor(call(longer, &alone));
    Heard shortAlone;
    QCoro::waitFor(call(shorter, &shortAlone));
    ASSERT_TRUE(alone.record && shortAlone.record);

    Heard first;
    Heard second;
    QCoro::Task<> a = call(longer, &first);
    QCoro::Task<> b = call(shorter, &second);
    QCoro::waitFor(std::move(a));
    QCoro::waitFor(std::move(b));
    for (const auto& [together, apart] : {std::pair{&first, &alone}, std::pair{&second, &shortAlone}}) {
        ASSERT_FALSE(together->progress.empty());
        EXPECT_EQ(together->progress.back(), 1.0);
        EXPECT_EQ(together->progress, apart->progress);
        ASSERT_TRUE(together->record);
        EXPECT_EQ(chunksOf(together->record), chunksOf(apart->record));
        EXPECT_EQ(together->record->value(QStringLiteral("finalText")), apart->record->value(QStringLiteral("finalText")));
    }
}

}  // namespace
