#pragma once

#include "engines/vocabulary_boosting.h"
#include "platform/parakeet_runtime.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

// The chunked road of the Parakeet engine: how a recording longer than one
// recognition pass is cut into segments, transcribed segment by segment and
// put back together, and how one doubtful stretch is retried in smaller
// pieces.
//
// The engine (FluidAudioEngine) calls it through FluidAudioChunking and lends
// it what it needs of the engine through FluidAudioChunkingHost: every
// recognition pass (vocabulary rescoring included), fresh decoder states and
// the call's diagnostics record. Both run on the engine's thread; each task
// resumes there.
//
// FixedWindowChunking is the implementation used until the segment planner
// (voice activity, silence snapping, energy cuts) and the per-segment
// repairs replace it: fixed windows, an overlap, and a merge at the seams.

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
    virtual QCoro::Task<ParakeetPassResult> transcribeSamples(std::vector<float> samples,
                                                              std::shared_ptr<ParakeetRecognizer> recognizer,
                                                              std::optional<TdtDecoderState>& decoderState) = 0;
    // A zeroed decoder state of the recogniser; none when it cannot be made.
    virtual QCoro::Task<std::optional<TdtDecoderState>> freshDecoderState(
        std::shared_ptr<ParakeetRecognizer> recognizer) = 0;
    // Stores `value` under a top-level key of the call's diagnostics
    // record; none removes the key.
    virtual void setDiagnostic(std::optional<QVariant> value, const QString& key) = 0;
    // The engine-log lines of one pass's vocabulary candidates and terms.
    virtual void logCtcReplacements(const std::vector<ReplacementEntry>& replacements, const QString& scope) = 0;
    virtual void logCtcBoosting(const std::optional<QStringList>& detected, const std::optional<QStringList>& applied,
                                const QString& scope) = 0;
};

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

class FluidAudioChunking {
public:
    virtual ~FluidAudioChunking() = default;

    // The transcription of a whole long recording (16 kHz mono samples) as
    // one recognition: the merged text, a confidence, the duration, no token
    // timings. `maxSegmentSecondsOverride` is the longest segment to cut;
    // none reads the setting "maxSegmentSecondsOverride" (above 0), else
    // 14.9 s. Writes its diagnostics through the host ("chunkingMethod",
    // "maxSegmentSeconds", "overlapSeconds", "chunks", ...). Throws what a
    // segment's first pass throws.
    virtual QCoro::Task<ParakeetRecognition> transcribeWithPreChunking(FluidAudioChunkingHost& host,
                                                                       std::vector<float> samples, int sampleRate,
                                                                       std::shared_ptr<ParakeetRecognizer> recognizer,
                                                                       std::optional<double> maxSegmentSecondsOverride) = 0;

    // A segment (or a whole short recording) transcribed again in smaller
    // overlapping pieces; none when the retry gives up. `scope` names the
    // caller in the log lines. Throws what the recogniser throws.
    virtual QCoro::Task<std::optional<SubChunkRetry>> retrySegmentWithSubChunks(
        FluidAudioChunkingHost& host, std::vector<float> segmentSamples, int sampleRate, QString scope,
        std::shared_ptr<ParakeetRecognizer> recognizer, std::optional<QString> expectedLanguage) = 0;
};

// Fixed windows of the longest segment length (14.9 s unless overridden)
// that overlap by 2.0 s (less for windows shorter than 4 s: half the
// window), the last one ending at the end of the audio. Each window gets one
// pass; with "decoderStateContinuityEnabled" on the decoder state runs on
// from one window into the next. The texts are joined at each seam: a later
// window with token timings loses the words that start inside the overlap
// (the earlier window heard them already), one without timings is joined by
// the longest run of words its start shares with the text so far.
//
// Diagnostics: "chunkingMethod" "preChunkingFixed", "maxSegmentSeconds",
// "overlapSeconds" (the overlap the windows really share: 0 when there is
// only one window) and "chunks", one record per window ("index",
// "startSeconds", "endSeconds", "rawText", "confidence").
//
// The sub-chunk retry is not part of this road: it always gives up.
class FixedWindowChunking : public FluidAudioChunking {
public:
    static constexpr double kDefaultSegmentSeconds = 14.9;
    static constexpr double kOverlapSeconds = 2.0;
    // At most this many words are compared at a seam without timings.
    static constexpr int kSeamSearchWords = 12;

    QCoro::Task<ParakeetRecognition> transcribeWithPreChunking(FluidAudioChunkingHost& host, std::vector<float> samples,
                                                               int sampleRate,
                                                               std::shared_ptr<ParakeetRecognizer> recognizer,
                                                               std::optional<double> maxSegmentSecondsOverride) override;
    QCoro::Task<std::optional<SubChunkRetry>> retrySegmentWithSubChunks(
        FluidAudioChunkingHost& host, std::vector<float> segmentSamples, int sampleRate, QString scope,
        std::shared_ptr<ParakeetRecognizer> recognizer, std::optional<QString> expectedLanguage) override;

    // The longest segment: the override when it is a finite value above 0,
    // else the setting "maxSegmentSecondsOverride" when above 0, else 14.9.
    static double maxSegmentSeconds(std::optional<double> override);
    // The overlap of windows of that length: 2.0 s, at most half a window.
    static double overlapSeconds(double maxSegmentSeconds);
    // The windows as (start, end) sample indices, end exclusive, in order;
    // none for an empty buffer or a non-positive rate.
    static std::vector<std::pair<std::int64_t, std::int64_t>> windows(std::int64_t totalSamples, int sampleRate,
                                                                      double maxSegmentSeconds);
    // The segment texts joined at their seams (see the class comment);
    // `timings` holds one entry per text, token starts relative to the
    // text's own window.
    static QString mergeSegmentTexts(const QStringList& texts,
                                     const std::vector<std::optional<std::vector<ParakeetTokenTiming>>>& timings,
                                     double overlapSeconds);
    // `next` appended to `text` without the longest run (at most
    // kSeamSearchWords words) that ends `text` and starts `next`; words are
    // compared without case, accents and punctuation.
    static QString joinByWordOverlap(const QString& text, const QString& next);
};
