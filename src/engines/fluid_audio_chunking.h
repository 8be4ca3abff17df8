#pragma once

#include "engines/sample_source.h"
#include "engines/sample_view.h"
#include "engines/energy_dip_split.h"
#include "engines/segment_boundary_planner.h"
#include "engines/vocabulary_boosting.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "ml/vad/voice_activity.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

class ChunkFallbackTranscriber;

// The chunked road of the Parakeet engine: how a recording longer than one
// recognition pass is cut into segments, transcribed segment by segment,
// repaired where a segment came back empty, in another language, unsure or
// truncated, and put back together; and how one doubtful stretch is retried
// in smaller pieces.
//
// The engine (FluidAudioEngine) calls it through FluidAudioChunking and lends
// it what it needs of the engine through FluidAudioChunkingHost: every
// recognition pass (vocabulary rescoring included), fresh decoder states,
// the voice-activity regions of a recording, the resident Whisper fallback
// and its language gate, and the call's diagnostics record. Both run on the
// engine's thread; each task resumes there.
//
// Samples travel as views of the one buffer the recording was read into
// (SampleView): no segment, piece or pass copies them, except a segment
// handed to the Whisper fallback, which takes a buffer of its own.

// What a sub-chunk retry reports besides its text.
struct SubChunkGateStats {
    int repairs = 0;          // pieces whose text the language gate replaced
    int foreignRefusals = 0;  // 1 once the gate kept a piece as foreign speech, else 0

    bool operator==(const SubChunkGateStats&) const = default;
};

struct SubChunkRetry {
    ParakeetRecognition result;
    SubChunkGateStats stats;
};

// How the language gate over a Whisper re-transcription ended.
struct GatedFallbackResult {
    std::optional<QString> acceptedText;  // only for "accepted"
    std::optional<QString> detectedLang;  // the language Whisper detected
    // "accepted", "kept-original-foreign-speech", "kept-original-still-flipped",
    // "kept-original-empty", "no-fallback-transcriber" or "fallback-error".
    QString outcome;
    double elapsed = 0.0;  // seconds from the start of the call to the decision

    bool operator==(const GatedFallbackResult&) const = default;
};

// What the chunked road uses of the engine. The host outlives every task it
// is handed to.
class FluidAudioChunkingHost {
public:
    virtual ~FluidAudioChunkingHost() = default;

    // One recognition pass over 16 kHz mono samples with `recognizer`.
    // `decoderState` is in-out: empty, the pass starts fresh and the
    // variable stays empty; set, the pass continues from it and leaves it
    // advanced (unchanged when the pass throws). The variable must outlive
    // the task. Throws what the recogniser throws.
    virtual QCoro::Task<ParakeetPassResult> transcribeSamples(SampleView samples,
                                                              std::shared_ptr<ParakeetRecognizer> recognizer,
                                                              std::optional<TdtDecoderState>& decoderState) = 0;
    // A zeroed decoder state of the recogniser; none when it cannot be made.
    virtual QCoro::Task<std::optional<TdtDecoderState>> freshDecoderState(
        std::shared_ptr<ParakeetRecognizer> recognizer) = 0;
    // The speech regions of a whole 16 kHz recording, in time order; none
    // when no voice-activity setting asks for them or the detection failed
    // (which it logs). Never throws.
    virtual QCoro::Task<std::vector<SpeechRegion>> loadVadSpeechRegionsIfEnabled(SampleView samples) = 0;
    // What a streamed detection tells while it runs, and how it is stopped.
    struct SpeechRegionFeed {
        // Hears, on the detection's thread and in time order, the regions
        // that no later audio can change, as soon as they are known; the
        // regions of the whole recording are still the task's result.
        std::function<void(std::vector<SpeechRegion>)> onFinal;
        // Once set, the detection stops at its next block and gives none.
        std::shared_ptr<const std::atomic<bool>> stop;
    };
    // The same regions as loadVadSpeechRegionsIfEnabled() over the whole
    // recording, found block by block from `recording`. By default the
    // whole recording is read and handed to loadVadSpeechRegionsIfEnabled(),
    // which tells nothing on the way. Never throws.
    virtual QCoro::Task<std::vector<SpeechRegion>> streamVadSpeechRegionsIfEnabled(
        std::shared_ptr<const SampleSource> recording, SpeechRegionFeed feed);
    // The resident Whisper fallback, made through the engine's factory when
    // there is none yet; none when this system has none.
    virtual std::shared_ptr<ChunkFallbackTranscriber> obtainChunkFallback() = 0;
    // A Whisper re-transcription of `segmentSamples` with language detection,
    // accepted only in `expectedLang` (see FluidAudioEngine). Never throws.
    virtual QCoro::Task<GatedFallbackResult> runGatedLanguageFallback(SampleView segmentSamples, int sampleRate,
                                                                      QString expectedLang, QString scope) = 0;
    // Stores `value` under a top-level key of the call's diagnostics
    // record; none removes the key.
    virtual void setDiagnostic(std::optional<QVariant> value, const QString& key) = 0;
    // The engine-log lines of one pass's vocabulary candidates and terms.
    virtual void logCtcReplacements(const std::vector<ReplacementEntry>& replacements, const QString& scope) = 0;
    virtual void logCtcBoosting(const std::optional<QStringList>& detected, const std::optional<QStringList>& applied,
                                const QString& scope) = 0;
    // A line of the system log ("FluidAudioEngine: ..."), at error level.
    virtual void logError(const QString& message) = 0;
    // How far the run has come, 0 ... 1 (see PreChunkedTranscription).
    virtual void reportProgress(double fraction) = 0;
    // Runs blocking work of the run (reading stretches of the recording,
    // measuring them) off the caller's thread and resumes it there once the
    // work is done; what the work throws is thrown here. By default the work
    // runs at once on the caller's thread.
    virtual QCoro::Task<> runBlocking(std::function<void()> work);
    // Whether the call the run belongs to has been asked to stop: no pass,
    // retry or fallback starts after that.
    virtual bool stopRequested() const { return false; }
};

class FluidAudioChunking {
public:
    virtual ~FluidAudioChunking() = default;

    // The transcription of a whole long recording (16 kHz mono samples) as
    // one recognition: the merged text, a confidence, the duration, no token
    // timings. `maxSegmentSecondsOverride` is the longest segment to cut;
    // none reads the setting "maxSegmentSecondsOverride" (above 0), else
    // 14.9 s. Writes its diagnostics through the host ("chunkingMethod",
    // "maxSegmentSeconds", "overlapSeconds", "chunks", ...).
    virtual QCoro::Task<ParakeetRecognition> transcribeWithPreChunking(FluidAudioChunkingHost& host,
                                                                       SampleView samples, int sampleRate,
                                                                       std::shared_ptr<ParakeetRecognizer> recognizer,
                                                                       std::optional<double> maxSegmentSecondsOverride) = 0;

    // The same over a recording read from `recording` stretch by stretch;
    // once `stop` is set the run ends with TranscriptionError::cancelled()
    // at its next step. By default the whole recording is read and handed
    // to transcribeWithPreChunking().
    virtual QCoro::Task<ParakeetRecognition> transcribeRecording(FluidAudioChunkingHost& host,
                                                                 std::shared_ptr<const SampleSource> recording,
                                                                 int sampleRate,
                                                                 std::shared_ptr<ParakeetRecognizer> recognizer,
                                                                 std::optional<double> maxSegmentSecondsOverride,
                                                                 std::shared_ptr<const std::atomic<bool>> stop);

    // A segment (or a whole short recording) transcribed again in smaller
    // overlapping pieces; none when the retry gives up. `scope` names the
    // caller in the log lines. Throws what the recogniser throws.
    virtual QCoro::Task<std::optional<SubChunkRetry>> retrySegmentWithSubChunks(
        FluidAudioChunkingHost& host, SampleView segmentSamples, int sampleRate, QString scope,
        std::shared_ptr<ParakeetRecognizer> recognizer, std::optional<QString> expectedLanguage) = 0;
};

// The chunked road of this program.
//
// Planning, once per recording. The longest segment is the override when it
// is a finite value above 0, else the setting "maxSegmentSecondsOverride"
// when above 0, else 14.9 s. The voice-activity regions are asked for
// (FluidAudioEngine::loadVadSpeechRegionsIfEnabled) and handed to the
// planner when "vadOnlyChunkingEnabled" or "vadAwareChunkingEnabled" is on.
// Three plans:
//   - "vadOnly" ("vadOnlyChunkingEnabled"): cuts in the middle of silences of
//     at least "minSilenceSecondsOverride" (above 0, else 0.2 s), segments of
//     at least 1 s, no overlap; with "adaptiveEnergyCutEnabled" segments
//     longer than 11 s are split at energy dips. A segment still longer than
//     the longest segment (continuous speech, or no regions at all) is cut
//     again into windows of that length overlapping by 2 s, snapped into the
//     silences it holds, so that no pass ever hears more than one segment's
//     length.
//   - "silenceSnap" ("vadAwareChunkingEnabled" alone): windows of the
//     longest segment overlapping by 2 s, each cut moved into the nearest
//     silence within 2 s.
//   - "fixed" (neither): the same windows, cut where they end.
// The overlap is at most half the longest segment.
//
// Streaming. The detection runs block by block on a thread of its own
// (streamVadSpeechRegionsIfEnabled()) while the recogniser works: whenever
// the plan's next segments can no longer change, their first passes start
// at once, one after the other, while the detection goes on. A
// voice-activity-only plan knows a segment once the silence after the next
// one is final (its energy split and cap depend on nothing else); a plan
// that gets no regions ("fixed") knows them all from the start; a
// "silenceSnap" plan and a run with "decoderStateContinuityEnabled" wait for
// the end of the detection. Once the detection has ended the plan is made
// from all the regions as described above, and a segment of it whose first
// pass ran early (the same start and end) takes that pass instead of
// running it again; an early pass of a segment the plan does not hold (the
// detection failed, say) is dropped. The loop below is the same either
// way. A stop request ends the detection at its next block and the run
// before its next pass.
//
// The loop, one segment after the other, each a stretch of the recording:
// one first pass (the decoder state runs on from segment to segment with
// "decoderStateContinuityEnabled", and starts fresh after a segment that did
// not ship its own first-pass text), then the classification of its result:
//   - empty and at or below -42 dB: "skipped-silence";
//   - empty over sound: the sub-chunk retry, then the Whisper fallback
//     ("kept-recovered-empty", "kept-fallback-whisper-empty",
//     "skipped-empty-recovery-failed");
//   - a flip into another language (function words over 16-word windows) or
//     a confidence below 0.85: the sub-chunk retry with the language gate,
//     then the gated or plain Whisper fallback ("kept-recovered-lowconf",
//     "kept-flip-suspect-unrepaired", "kept-fallback-whisper",
//     "kept-noisy-recovery-failed");
//   - confident but with fewer than half of 2.5 words a second over 5 s or
//     more: the Whisper truncation rescue ("kept-rescued-truncation",
//     "kept-suspected-truncation-no-rescue");
//   - otherwise "kept".
// Progress (reportProgress) goes up as the work is done: each first pass
// that runs while the detection goes on reports 0.9 × the share of the
// recording up to its segment's end, and after each segment of the loop the
// host hears the share of the plan's segments done (1/n, 2/n, ... 1), where
// it goes further than what was reported already. Reading the recording
// and its energy split run through the host's runBlocking(). Once the host
// says stop (stopRequested()) or `stop` is set, no pass, retry or fallback
// starts and the run ends with TranscriptionError::cancelled().
// Every segment leaves one record under "chunks" with its "decision" and
// "reason". A segment whose first pass had text always ships a text: a
// retry that comes back empty never replaces it. A segment whose first pass
// fails is recovered like an empty one (its record carries "firstPassError");
// only when no segment shipped any text and a first pass failed does the run
// fail, with the first such error.
//
// The merge: the seam clean-up ("stripChunkSeamPunctuationEnabled"), then
// the texts joined by their token timings, each seam dropping only the
// words inside the real overlap of its two segments (a text without timings
// is joined by word overlap), then the summary diagnostics: "vadShadow",
// "vadAwareChunking", "chunkingMethod" "preChunkingFixed",
// "maxSegmentSeconds", "overlapSeconds" (the largest overlap two
// consecutive segments of the plan really share: 0 for a plan without
// overlap or of one segment), "hallucinationConfidenceThreshold" and
// "chunks". The result's confidence is the mean of the shipped segments'.
class PreChunkedTranscription : public FluidAudioChunking {
public:
    static constexpr double kDefaultSegmentSeconds = 14.9;
    static constexpr double kOverlapSeconds = 2.0;
    static constexpr double kSnapRadiusSeconds = 2.0;
    static constexpr double kMinSegmentSeconds = 1.0;
    static constexpr double kMinSilenceSeconds = 0.2;
    // An empty first pass at or below this level is silence.
    static constexpr float kSilenceThresholdDb = -42.0f;
    // A first pass below this confidence is retried.
    static constexpr float kConfidenceThreshold = 0.85f;
    // Speech runs at about this many words a second.
    static constexpr double kExpectedWordsPerSecond = 2.5;
    // The sub-chunk retry: pieces of 5 s overlapping by 2 s, for segments of
    // at least 4 s.
    static constexpr double kSubChunkSeconds = 5.0;
    static constexpr double kSubChunkOverlapSeconds = 2.0;
    static constexpr double kShortestRetriedSeconds = 4.0;

    QCoro::Task<ParakeetRecognition> transcribeWithPreChunking(FluidAudioChunkingHost& host, SampleView samples,
                                                               int sampleRate,
                                                               std::shared_ptr<ParakeetRecognizer> recognizer,
                                                               std::optional<double> maxSegmentSecondsOverride) override;
    QCoro::Task<ParakeetRecognition> transcribeRecording(FluidAudioChunkingHost& host,
                                                         std::shared_ptr<const SampleSource> recording, int sampleRate,
                                                         std::shared_ptr<ParakeetRecognizer> recognizer,
                                                         std::optional<double> maxSegmentSecondsOverride,
                                                         std::shared_ptr<const std::atomic<bool>> stop) override;
    QCoro::Task<std::optional<SubChunkRetry>> retrySegmentWithSubChunks(
        FluidAudioChunkingHost& host, SampleView segmentSamples, int sampleRate, QString scope,
        std::shared_ptr<ParakeetRecognizer> recognizer, std::optional<QString> expectedLanguage) override;

    // The longest segment: the override when it is a finite value above 0,
    // else the setting "maxSegmentSecondsOverride" when above 0, else 14.9.
    static double maxSegmentSeconds(std::optional<double> override);
    // The overlap of windows of that length: 2.0 s, at most half a window.
    static double windowOverlapSeconds(double maxSegmentSeconds);
    // The pieces of a sub-chunk retry of `count` samples, [start, end) in
    // samples: 5 s long every 3 s, the last one ending at the end.
    static std::vector<std::pair<std::size_t, std::size_t>> subChunkPieces(std::size_t count, int sampleRate);
    // Segments longer than `maxSegmentSeconds` cut again into windows of
    // that length overlapping by windowOverlapSeconds(), snapped into the
    // silences between `regions` (seconds of the whole recording) that they
    // hold; the pieces of a segment keep its samples and order, a piece
    // ending at a snapped cut is snapped to silence, the last piece keeps
    // the segment's flag. Shorter segments come back unchanged.
    static std::vector<SegmentBoundaryPlanner::Segment> capSegmentLengths(
        const std::vector<SegmentBoundaryPlanner::Segment>& segments, int sampleRate, double maxSegmentSeconds,
        const std::vector<SpeechRegion>& regions);

    // The energy split of each long segment, by its (start, end).
    using EnergySplits = std::map<std::pair<std::int64_t, std::int64_t>, fluid_audio::EnergyDipSplit>;
    // splitLongSegmentsAtEnergyDips() over a plan of `recording`, reading
    // only the segments it looks at, each in stretches of at most 30 s; the
    // same segments and cuts. With
    // `known`, a segment found there is not looked at again, and the others
    // are added to it.
    static fluid_audio::EnergyDipSplit splitAtEnergyDips(const SampleSource& recording,
                                                         const std::vector<SegmentBoundaryPlanner::Segment>& plan,
                                                         int sampleRate, EnergySplits* known = nullptr);

private:
    struct Run;
    struct Segment;
    class EarlySegments;
    class EarlyVadOnlyPlan;

    static QCoro::Task<> firstPassesAhead(FluidAudioChunkingHost& host, Run& run, std::shared_ptr<EarlySegments> early);

    QCoro::Task<> transcribeSegment(FluidAudioChunkingHost& host, Run& run, std::size_t index);
    QCoro::Task<> recoverEmptySegment(FluidAudioChunkingHost& host, Run& run, Segment& segment);
    QCoro::Task<> recoverDoubtfulSegment(FluidAudioChunkingHost& host, Run& run, Segment& segment);
    QCoro::Task<> whisperFallbackForNoisySegment(FluidAudioChunkingHost& host, Run& run, Segment& segment);
    QCoro::Task<> rescueTruncation(FluidAudioChunkingHost& host, Run& run, Segment& segment);
    ParakeetRecognition finalMerge(FluidAudioChunkingHost& host, Run& run);
    // The segment's text joins the merge, with its token timings and
    // confidence.
    static void ship(Run& run, std::size_t index, QString text,
                     std::optional<std::vector<ParakeetTokenTiming>> timings, float confidence);
};
