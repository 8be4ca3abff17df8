// Planning and merging a long dictation, 10 minutes against 120 minutes in
// one run: the time must grow linearly with the length (the "BigO" lines
// fit N = minutes; "per_audio_minute" is the cost of one minute).
//
//  - Plan: the voice-activity-only plan over the speech regions, the energy
//    split of its long segments over the samples (as the chunking does with
//    its default settings), and the fixed-window statistics.
//  - PlanSilenceSnap: the overlapping windows snapped into silences.
//  - MergeTimings: the segment texts of an overlapping plan (2.5 words per
//    second, every word with its token) joined by their timings, with the
//    real overlap of each seam.
//  - MergeWordOverlap: the same texts joined by word overlap alone.
//  - PlanMemory and ChunkedRunMemory: the peak memory of the planning above,
//    and of the Parakeet engine's whole chunked road over the recording (the
//    voice-activity regions given, every segment passed to an instant
//    recogniser that hears 2.5 words a second, the recoveries, the merge and
//    the summary), above the memory the recording's samples already hold.
//    "peak_over_samples_MB" must stay about the same from 10 to 120
//    minutes: the samples are read once and every segment is a view of them.
//
// The recording is synthetic: utterances of 2 to 9 s between pauses of 0.3
// to 1.2 s, and every three minutes 40 s of a noisy room that the detector
// hears as one region, with short dips the energy split can use. The same
// samples on every run.

#include "engines/chunking_statistics.h"
#include "engines/energy_dip_split.h"
#include "engines/fluid_audio_engine.h"
#include "engines/sample_view.h"
#include "engines/segment_boundary_planner.h"
#include "engines/segment_text_merge.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "platform/user_defaults.h"
#include "ml/vad/voice_activity.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <cmath>
#include <memory>
#include <random>
#include <span>

#include <malloc.h>
#include <vector>

namespace {

constexpr int kRate = 16000;

using Region = SegmentBoundaryPlanner::SpeechRegion;
using Segment = SegmentBoundaryPlanner::Segment;

struct Recording {
    int minutes = 0;
    std::vector<float> samples;
    std::vector<Region> regions;
};

// One voiced syllable (a pitch with harmonics under an envelope), reused with
// varying gain so that two hours are made quickly.
const std::vector<float>& syllable() {
    static const std::vector<float> wave = [] {
        const std::size_t length = std::size_t(0.2 * kRate);
        std::vector<float> out(length);
        for (std::size_t i = 0; i < length; ++i) {
            const double t = double(i) / kRate;
            const double envelope = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(length));
            double v = 0.0;
            for (int h = 1; h <= 5; ++h) v += std::sin(2.0 * M_PI * 140.0 * h * t) / h;
            out[i] = float(envelope * v);
        }
        return out;
    }();
    return wave;
}

Recording makeRecording(int minutes) {
    Recording r;
    r.minutes = minutes;
    const std::size_t total = std::size_t(minutes) * 60 * kRate;
    r.samples.assign(total, 0.0f);
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    const std::vector<float>& wave = syllable();

    const auto speak = [&](std::size_t from, std::size_t to, float gain) {
        for (std::size_t at = from; at < to;) {
            const float g = gain * float(0.6 + 0.4 * uniform(random));
            for (std::size_t i = 0; i < wave.size() && at + i < to; ++i) r.samples[at + i] += g * wave[i];
            at += wave.size() + std::size_t(0.04 * kRate);
        }
    };
    double at = 0.5;
    double nextNoisyRoom = 90.0;
    const double end = double(minutes) * 60.0 - 1.0;
    while (at < end) {
        if (at >= nextNoisyRoom && at + 40.0 < end) {
            // 40 s the detector hears as speech throughout, with a 0.3 s dip every 6 s.
            for (double from = at; from < at + 40.0; from += 6.0) {
                speak(std::size_t(from * kRate), std::size_t(std::min(from + 5.7, at + 40.0) * kRate), 0.05f);
            }
            r.regions.push_back({at, at + 40.0});
            at += 40.0 + 0.6;
            nextNoisyRoom += 180.0;
            continue;
        }
        const double length = std::min(2.0 + 7.0 * uniform(random), end - at);
        speak(std::size_t(at * kRate), std::size_t((at + length) * kRate), 0.04f);
        r.regions.push_back({at, at + length});
        at += length + 0.3 + 0.9 * uniform(random);
    }
    for (float& v : r.samples) v += noise(random);
    return r;
}

// One recording at a time: two hours of samples are 460 MB.
const Recording& recording(int minutes) {
    static std::unique_ptr<Recording> cached;
    if (!cached || cached->minutes != minutes) {
        cached.reset();
        cached = std::make_unique<Recording>(makeRecording(minutes));
    }
    return *cached;
}

void perAudioMinute(benchmark::State& state, int minutes) {
    state.SetComplexityN(minutes);
    state.counters["per_audio_minute"] =
        benchmark::Counter(double(minutes) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Plan(benchmark::State& state) {
    const int minutes = int(state.range(0));
    const Recording& r = recording(minutes);
    const SegmentBoundaryPlanner planner{14.9, 0.0, 2.0, 1.0, SegmentBoundaryPlanner::Mode::vadOnly, 0.2};
    std::size_t segments = 0;
    std::size_t cuts = 0;
    for (auto _ : state) {
        const std::vector<Segment> plan = planner.plan(std::int64_t(r.samples.size()), kRate, r.regions);
        fluid_audio::EnergyDipSplit split = fluid_audio::splitLongSegmentsAtEnergyDips(plan, r.samples, kRate);
        const auto fixed = fluid_audio::fixedChunkBoundaries(std::int64_t(r.samples.size()), kRate);
        QVariantMap stats = fluid_audio::vadShadowStatistics(r.regions, fixed, false, true, minutes * 60.0);
        segments = split.segments.size();
        cuts = split.cuts.size();
        benchmark::DoNotOptimize(split);
        benchmark::DoNotOptimize(stats);
    }
    state.counters["segments"] = double(segments);
    state.counters["energy_cuts"] = double(cuts);
    perAudioMinute(state, minutes);
}
BENCHMARK(BM_Plan)->Arg(10)->Arg(120)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_PlanSilenceSnap(benchmark::State& state) {
    const int minutes = int(state.range(0));
    const Recording& r = recording(minutes);
    const SegmentBoundaryPlanner planner{14.9, 2.0, 2.0, 1.0, SegmentBoundaryPlanner::Mode::silenceSnap, 0.2};
    for (auto _ : state) {
        std::vector<Segment> plan = planner.plan(std::int64_t(r.samples.size()), kRate, r.regions);
        benchmark::DoNotOptimize(plan);
    }
    perAudioMinute(state, minutes);
}
BENCHMARK(BM_PlanSilenceSnap)->Arg(10)->Arg(120)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

// The texts each segment of an overlapping plan hears, with one token per word.
struct SegmentTexts {
    QStringList texts;
    std::vector<fluid_audio::SegmentTokenTimings> timings;
    std::vector<double> overlaps;
};

SegmentTexts segmentTexts(int minutes) {
    static const QStringList vocabulary = [] {
        QStringList words;
        const char* syllables[] = {"ka", "lo", "mi", "ter", "sun", "va", "dor", "pe", "rix", "nu", "sel", "ban"};
        for (const char* a : syllables) {
            for (const char* b : syllables) words << QString::fromLatin1(a) + QString::fromLatin1(b);
        }
        return words;
    }();
    std::mt19937 random(7);
    std::uniform_int_distribution<qsizetype> pick(0, vocabulary.size() - 1);
    // 2.5 words per second, each at its own time.
    struct Word {
        QString text;
        double at;
    };
    std::vector<Word> spoken;
    for (double at = 0.2; at < minutes * 60.0 - 0.5; at += 0.4) spoken.push_back({vocabulary[pick(random)], at});

    const Recording& r = recording(minutes);
    const SegmentBoundaryPlanner planner{14.9, 2.0, 2.0, 1.0, SegmentBoundaryPlanner::Mode::silenceSnap, 0.2};
    const std::vector<Segment> plan = planner.plan(std::int64_t(minutes) * 60 * kRate, kRate, r.regions);
    SegmentTexts out;
    std::size_t first = 0;
    for (const Segment& segment : plan) {
        const double from = double(segment.start) / kRate;
        const double to = double(segment.end) / kRate;
        while (first < spoken.size() && spoken[first].at < from) ++first;
        QStringList words;
        std::vector<ParakeetTokenTiming> tokens;
        for (std::size_t i = first; i < spoken.size() && spoken[i].at < to; ++i) {
            words << spoken[i].text;
            const double start = spoken[i].at - from;
            tokens.push_back({QLatin1Char(' ') + spoken[i].text, std::int32_t(i), start, start + 0.3, 0.9f});
        }
        out.texts << words.join(QLatin1Char(' '));
        out.timings.emplace_back(std::move(tokens));
    }
    out.overlaps = fluid_audio::seamOverlapSeconds(plan, kRate);
    return out;
}

void BM_MergeTimings(benchmark::State& state) {
    const int minutes = int(state.range(0));
    const SegmentTexts s = segmentTexts(minutes);
    qsizetype length = 0;
    for (auto _ : state) {
        QString merged = fluid_audio::mergeUsingTimings(s.texts, s.timings, s.overlaps);
        length = merged.size();
        benchmark::DoNotOptimize(merged);
    }
    state.counters["segments"] = double(s.texts.size());
    state.counters["characters"] = double(length);
    perAudioMinute(state, minutes);
}
BENCHMARK(BM_MergeTimings)->Arg(10)->Arg(120)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// As above, but every tenth text came without timings (a text the
// recovery replaced), so that seam is joined by word overlap.
void BM_MergeTimingsWithReplacedTexts(benchmark::State& state) {
    const int minutes = int(state.range(0));
    SegmentTexts s = segmentTexts(minutes);
    for (std::size_t i = 5; i < s.timings.size(); i += 10) s.timings[i].reset();
    for (auto _ : state) {
        QString merged = fluid_audio::mergeUsingTimings(s.texts, s.timings, s.overlaps);
        benchmark::DoNotOptimize(merged);
    }
    perAudioMinute(state, minutes);
}
BENCHMARK(BM_MergeTimingsWithReplacedTexts)->Arg(10)->Arg(120)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_MergeWordOverlap(benchmark::State& state) {
    const int minutes = int(state.range(0));
    const SegmentTexts s = segmentTexts(minutes);
    for (auto _ : state) {
        QString merged = fluid_audio::mergeOverlappingTexts(s.texts);
        benchmark::DoNotOptimize(merged);
    }
    perAudioMinute(state, minutes);
}
BENCHMARK(BM_MergeWordOverlap)->Arg(10)->Arg(120)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// MARK: - Peak memory

// The process's resident memory now, and at most since the last reset, in
// bytes (Linux: /proc/self/status; the peak is reset through
// /proc/self/clear_refs).
std::size_t statusBytes(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QString::fromLatin1(field)),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? std::size_t(m.captured(1).toULongLong()) * 1024 : 0;
}
// Free heap pages go back to the system first, so that whatever the run
// allocates is counted when it is touched, not hidden in pages freed earlier.
bool resetPeak() {
    malloc_trim(0);
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

void reportPeak(benchmark::State& state, std::size_t baseline, std::size_t peak, std::size_t sampleBytes) {
    constexpr double mb = 1024.0 * 1024.0;
    state.counters["samples_MB"] = double(sampleBytes) / mb;
    state.counters["peak_over_samples_MB"] = double(peak > baseline ? peak - baseline : 0) / mb;
}

void BM_PlanMemory(benchmark::State& state) {
    const int minutes = int(state.range(0));
    const Recording& r = recording(minutes);
    const SegmentBoundaryPlanner planner{14.9, 0.0, 2.0, 1.0, SegmentBoundaryPlanner::Mode::vadOnly, 0.2};
    std::size_t worst = 0;
    std::size_t baseline = 0;
    for (auto _ : state) {
        if (!resetPeak()) state.SkipWithError("the peak memory cannot be reset");
        baseline = statusBytes("VmRSS");
        const std::vector<Segment> plan = planner.plan(std::int64_t(r.samples.size()), kRate, r.regions);
        fluid_audio::EnergyDipSplit split = fluid_audio::splitLongSegmentsAtEnergyDips(plan, r.samples, kRate);
        const auto fixed = fluid_audio::fixedChunkBoundaries(std::int64_t(r.samples.size()), kRate);
        QVariantMap stats = fluid_audio::vadShadowStatistics(r.regions, fixed, false, true, minutes * 60.0);
        benchmark::DoNotOptimize(split);
        benchmark::DoNotOptimize(stats);
        worst = std::max(worst, statusBytes("VmHWM"));
    }
    reportPeak(state, baseline, worst, r.samples.size() * sizeof(float));
    perAudioMinute(state, minutes);
}
BENCHMARK(BM_PlanMemory)->Arg(10)->Arg(120)->Unit(benchmark::kMillisecond)->Iterations(3);

// A speech layer for the chunked road: a recogniser that answers at once
// with the words said every 0.4 s of the pass (it finds the pass's place in
// the recording from the address of its samples, which are a view of the
// recording), and a detector that hears the recording's regions.
class InstantRecognizer : public ParakeetRecognizer {
public:
    explicit InstantRecognizer(const float* base) : base_(base) {}
    TdtDecoderState freshDecoderState() const override { return TdtDecoderState::fresh({2, 1, 640}, {2, 1, 640}, 0); }
    ParakeetRecognition transcribe(std::span<const float> samples, TdtDecoderState&,
                                   const std::optional<QString>&) override {
        const double start = double(samples.data() - base_) / kRate;
        const double seconds = double(samples.size()) / kRate;
        ParakeetRecognition r;
        r.confidence = 0.9f;
        r.duration = seconds;
        std::vector<ParakeetTokenTiming> tokens;
        QStringList words;
        for (long j = long(std::ceil(start / 0.4)); 0.4 * double(j) < start + seconds; ++j) {
            words << QStringLiteral("w%1").arg(j);
            const double at = 0.4 * double(j) - start;
            tokens.push_back({QStringLiteral(" w%1").arg(j), std::int32_t(j), at, at + 0.3, 0.9f});
        }
        r.text = words.join(QLatin1Char(' '));
        r.tokenTimings = std::move(tokens);
        return r;
    }

private:
    const float* base_;
};

class HeardRegions : public VoiceActivityDetector {
public:
    explicit HeardRegions(std::vector<SpeechRegion> regions) : regions_(std::move(regions)) {}
    VoiceActivityResult detect(const float*, std::size_t, const VoiceActivityOptions&) const override {
        VoiceActivityResult result;
        result.regions = regions_;
        return result;
    }

private:
    std::vector<SpeechRegion> regions_;
};

class InstantLayer : public ParakeetRuntime {
public:
    InstantLayer(const float* base, std::vector<SpeechRegion> regions) : base_(base), regions_(std::move(regions)) {}
    std::shared_ptr<ParakeetModels> loadModels(const QString&) override { return nullptr; }
    std::shared_ptr<ParakeetRecognizer> makeRecognizer(std::shared_ptr<ParakeetModels>) override {
        return std::make_shared<InstantRecognizer>(base_);
    }
    std::shared_ptr<VoiceActivityDetector> makeVoiceActivityDetector() override {
        return std::make_shared<HeardRegions>(regions_);
    }
    std::shared_ptr<CtcModels> loadCtcModels(const QString&) override { throw ParakeetRuntimeError(QStringLiteral("none")); }
    std::shared_ptr<CtcTokenizer> loadCtcTokenizer(const QString&) override {
        throw ParakeetRuntimeError(QStringLiteral("none"));
    }
    std::shared_ptr<KeywordSpotter> makeKeywordSpotter(std::shared_ptr<CtcModels>, int) override {
        throw ParakeetRuntimeError(QStringLiteral("none"));
    }
    std::shared_ptr<VocabularyRescorer> makeRescorer(std::shared_ptr<KeywordSpotter>, const VocabularyContext&,
                                                     const RescorerConfiguration&, const QString&) override {
        throw ParakeetRuntimeError(QStringLiteral("none"));
    }

private:
    const float* base_;
    std::vector<SpeechRegion> regions_;
};

class ModelsInMemory : public ParakeetModels {
public:
    QString folder() const override { return QStringLiteral("in memory"); }
    int decoderLayers() const override { return 2; }
};

void BM_ChunkedRunMemory(benchmark::State& state) {
    const int minutes = int(state.range(0));
    const Recording& r = recording(minutes);
    FluidAudioEngine::Services services;
    services.runtime = std::make_shared<InstantLayer>(r.samples.data(), r.regions);
    services.physicalMemory = [] { return 16ULL << 30; };
    services.fallbackFactory = [] { return std::shared_ptr<ChunkFallbackTranscriber>(); };
    const auto engine =
        std::make_shared<FluidAudioEngine>(std::make_shared<ModelsInMemory>(), FluidAudioEngine::kModelVersion, services);
    QCoro::waitFor(engine->loadModel());
    // The recording as the engine holds it, shared without a copy.
    const auto buffer = std::shared_ptr<const std::vector<float>>(&r.samples, [](const std::vector<float>*) {});
    std::size_t worst = 0;
    std::size_t baseline = 0;
    qsizetype characters = 0;
    std::size_t segments = 0;
    for (auto _ : state) {
        if (!resetPeak()) state.SkipWithError("the peak memory cannot be reset");
        baseline = statusBytes("VmRSS");
        const ParakeetRecognition result = QCoro::waitFor(
            engine->transcribeWithPreChunking(SampleView(buffer), kRate, engine->recognizer(), std::nullopt));
        worst = std::max(worst, statusBytes("VmHWM"));
        characters = result.text.size();
        segments = std::size_t(engine->diagnosticsScratch().value(QStringLiteral("chunks")).toList().size());
    }
    reportPeak(state, baseline, worst, r.samples.size() * sizeof(float));
    state.counters["segments"] = double(segments);
    state.counters["characters"] = double(characters);
    perAudioMinute(state, minutes);
}
BENCHMARK(BM_ChunkedRunMemory)->Arg(10)->Arg(120)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Settings of their own, so that no debug log is written.
    QTemporaryDir settings;
    UserDefaults::setStandard(std::make_shared<UserDefaults>(settings.filePath(QStringLiteral("settings.json"))));
    // The chunked road's settings as the program registers them.
    UserDefaults::standard().registerDefaults({
        {QStringLiteral("vadOnlyChunkingEnabled"), true},
        {QStringLiteral("vadAwareChunkingEnabled"), true},
        {QStringLiteral("whisperFallbackEnabled"), true},
        {QStringLiteral("adaptiveEnergyCutEnabled"), true},
        {QStringLiteral("stripChunkSeamPunctuationEnabled"), true},
    });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
