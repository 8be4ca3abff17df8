/*
 * Turns a recording into text by cutting it into segments, running a recognizer pass over each,
 * repairing the doubtful ones and joining the results. While voice detection is still running,
 * segments that can already be planned go through a locked queue to early first passes, whose
 * results wait in the run state under their sample range. After detection the full plan is made,
 * and the loop works through it strictly in order, because decoder state and the shipped lists
 * pass from one segment to the next. Each segment ends with one record and at most one shipped
 * text, and the final merge joins those texts by the overlap their segments share. The run state
 * lives in the main coroutine and is passed by reference, so every task that uses it has to finish
 * before that coroutine ends.
 */
#include "engines/fluid_audio_chunking.h"
#include "platform/settings_keys.h"

#include "base/debug_logger.h"
#include "engines/chunk_fallback_transcriber.h"
#include "engines/chunk_seam_repair.h"
#include "engines/chunking_statistics.h"
#include "engines/energy_dip_split.h"
#include "engines/fluid_audio_language.h"
#include "engines/rescue_attempt.h"
#include "engines/segment_text_cleanup.h"
#include "engines/segment_text_merge.h"
#include "engines/segment_words_p.h"
#include "engines/transcription_engine.h"
#include "platform/language_identifier.h"
#include "core/async.h"
#include "core/graphemes.h"
#include "core/murmela_error.h"
#include "platform/user_defaults.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

// Results of co_await are kept in named locals and every awaited task is a
// named local first: g++ 12 mishandles temporaries that live across a
// co_await.

namespace {

using PlannedSegment = SegmentBoundaryPlanner::Segment;

UserDefaults& defaults() { return UserDefaults::standard(); }

const QString languageKey = SettingsKeys::selectedTranscriptionLanguage;

// Every line of the segment loop and its repairs names the loop as its
// function, wherever in the loop it is written.
void prechunkLog(const QString& message, const LogSource& where = LogSource::current()) {
    // The parameter is const, so a copy takes the fixed function name; the rest of the source
    // stays as the caller passed it.
    LogSource source = where;
    source.function = QStringLiteral("transcribeWithPreChunking()");
    DebugLogger::shared().logEngine(message, source);
}

// The same relabelling for the sub-chunk retry, so that its lines can be told apart from those of
// the segment loop.
void retryLog(const QString& message, const LogSource& where = LogSource::current()) {
    LogSource source = where;
    source.function = QStringLiteral("retrySegmentWithSubChunks()");
    DebugLogger::shared().logEngine(message, source);
}

// Computed from nanoseconds to keep the fraction; elapsed() would give whole milliseconds.
double seconds(const QElapsedTimer& since) { return double(since.nsecsElapsed()) / 1e9; }

// QString::size() would count UTF-16 units, so the logged lengths come from Graphemes::count()
// instead.
int characters(const QString& text) { return Graphemes::count(text); }

// The maximal runs of characters other than white space.
int wordCount(const QString& text) {
    // Static, so the pattern is compiled once. Skipping empty parts keeps leading and trailing
    // space from counting: " a b " gives 2 and an empty text gives 0.
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    return int(text.split(whiteSpace, Qt::SkipEmptyParts).size());
}

QString f1(double value) { return QString::asprintf("%.1f", value); }
QString f2(double value) { return QString::asprintf("%.2f", value); }

// Unset, empty and "auto" all mean that no language was chosen. Only a chosen language makes the
// retry and the noisy-segment fallback check a text against it.
bool isChosenLanguage(const std::optional<QString>& language) {
    return language && !language->isEmpty() && *language != QLatin1String("auto");
}

// prechunkLog() has a second, defaulted parameter, and defaults are lost when a function is passed
// on as a callable. This one-parameter form is what the rescue attempts are given.
void rescueLog(const QString& line) { prechunkLog(line); }

// The resident Whisper fallback's text over the samples, cleaned of
// non-speech tags: none without a fallback, for a text with no words left,
// or when it fails ("<what> failed: <why>").
QCoro::Task<std::optional<QString>> whisperRescue(FluidAudioChunkingHost& host, SampleView samples, int sampleRate,
                                                  std::optional<QString> language, QString what) {
    // Holding the pointer in this coroutine's frame keeps the fallback alive through the wait
    // below, even if the host lets go of its own.
    const std::shared_ptr<ChunkFallbackTranscriber> fallback = host.obtainChunkFallback();
    if (!fallback) co_return std::nullopt;
    const std::optional<QString> text = co_await fluid_audio::attemptRescue(
        fallback->transcribe(samples.copy(), sampleRate, std::move(language)), std::move(what), rescueLog);
    if (!text) co_return std::nullopt;
    std::optional<QString> cleaned = fluid_audio::stripBracketedTags(*text);
    // Text that is empty once the tags are gone counts as no rescue, so a caller with a value in
    // hand can ship it without another test for emptiness.
    if (!cleaned || cleaned->isEmpty()) co_return std::nullopt;
    co_return cleaned;
}

}  // namespace

// A first pass that ran while the detection went on.
struct EarlyPass {
    // firstPassesAhead() sets one of the two: the result, or the exception the pass ended with. A
    // failure is stored and not thrown, so that the segment loop meets it at the segment's turn
    // and treats it like one of its own passes.
    std::optional<ParakeetPassResult> pass;
    std::exception_ptr failure;
};

// What one run carries from segment to segment.
struct PreChunkedTranscription::Run {
    // Read in stretches, by segment or by level window, so the samples need not all be held at
    // once.
    std::shared_ptr<const SampleSource> recording;
    std::size_t totalSamples = 0;
    // May be null, as it is when a run starts from samples in memory; test the pointer before
    // loading the flag.
    std::shared_ptr<const std::atomic<bool>> stop;
    // By (start, end) of their segment, until the loop takes them.
    std::map<std::pair<std::int64_t, std::int64_t>, EarlyPass> early;
    int sampleRate = 0;
    std::shared_ptr<ParakeetRecognizer> recognizer;
    double maxSegmentSeconds = kDefaultSegmentSeconds;
    // Wins over vadAware when both are on: it is tested first for the planner's mode, for the
    // overlap and for the mode reported at the end.
    bool vadOnly = false;
    bool vadAware = false;
    // Kept even when they had no part in the plan, because the shadow statistics in finalMerge()
    // need them.
    std::vector<SpeechRegion> regions;
    // Fixed once the segment loop begins; segment indices and references point into it.
    std::vector<PlannedSegment> plan;

    // One entry each per shipped segment, in segment order.
    QStringList segmentTexts;
    // Holds no timings for a text that came from the retry or from Whisper, since the first pass's
    // token times would not belong to its words.
    std::vector<fluid_audio::SegmentTokenTimings> segmentTimings;
    std::vector<float> segmentConfidences;
    // Not the same as the plan: segments that shipped nothing are missing. With three planned
    // segments and a silent second one, this holds plan[0] and plan[2].
    std::vector<PlannedSegment> shippedSegments;  // where each text was heard, for the seams
    // One record per segment processed.
    QVariantList chunkRecords;

    // When on, each pass continues from the decoder state of the segment before it, which rules
    // out first passes ahead of the loop.
    bool continuity = false;
    // Filled from host.freshDecoderState() with continuity on. With continuity off nothing here
    // fills it, and each first pass is handed an empty state.
    std::optional<TdtDecoderState> decoderState;
    // The trimmed first-pass text of the segment processed last, whatever was shipped for it.
    // Every way out of transcribeSegment() must set it, because the next segment compares it with
    // the last shipped text.
    std::optional<QString> previousRawText;
    // The first first pass that threw.
    std::exception_ptr firstPassFailure;
};

// The segment under way.
struct PreChunkedTranscription::Segment {
    // Zero-based position in the plan; the log labels below add one.
    std::size_t index = 0;
    std::size_t count = 0;
    // Read once and then shared by the first pass, the sub-chunk retry and the Whisper fallback.
    SampleView samples;
    ParakeetRecognition first;
    // Stays the first pass's text even when another text is shipped; the records and the
    // decoder-state check rely on that.
    QString trimmed;
    // RMS level in dB, with -100 standing in until the samples have been measured.
    float level = -100.0f;
    std::optional<QString> selectedLanguage;
    // Filled in step by step along the segment's path and appended to the run's records once, by
    // whichever branch ends the segment.
    QVariantMap record;

    int k() const { return int(index + 1); }
    QString scope() const { return QStringLiteral("segment %1/%2").arg(index + 1).arg(count); }
    QString prefix() const { return QStringLiteral("[PRECHUNK] Segment %1").arg(index + 1); }
    double duration(int sampleRate) const { return double(samples.size()) / double(sampleRate); }
};

// Adds one entry to each of four parallel lists, which keeps them equally long; finalMerge() pairs
// them by position. Call it at most once per segment and in plan order. The index is the place in
// the plan, which is ahead of the place in the lists once a segment has shipped nothing.
void PreChunkedTranscription::ship(Run& run, std::size_t index, QString text,
                                   std::optional<std::vector<ParakeetTokenTiming>> timings, float confidence) {
    run.segmentTexts << std::move(text);
    run.segmentTimings.push_back(std::move(timings));
    run.segmentConfidences.push_back(confidence);
    run.shippedSegments.push_back(run.plan[index]);
}

// Tries the caller's value, then the stored setting, then the built-in default. A value that is
// not finite or not positive is passed over, not clamped: an override of -5 with a stored 20 gives
// 20.
double PreChunkedTranscription::maxSegmentSeconds(std::optional<double> override) {
    if (override && std::isfinite(*override) && *override > 0.0) return *override;
    const double stored = defaults().doubleForKey(SettingsKeys::maxSegmentSecondsOverride);
    if (std::isfinite(stored) && stored > 0.0) return stored;
    return kDefaultSegmentSeconds;
}

// A longest segment of at least twice kOverlapSeconds gets the full overlap. A shorter one gets
// half its length, so 1 s windows overlap by at most 0.5 s.
double PreChunkedTranscription::windowOverlapSeconds(double maxSegmentSeconds) {
    // Windows that overlapped by more than half their length would advance
    // by less than the overlap and multiply without end.
    return std::min(kOverlapSeconds, maxSegmentSeconds / 2.0);
}

// Returns half-open sample ranges that cover the whole input, the last one cut to fit. With 5 s
// pieces overlapping by 2 s at 16000 Hz, the length is 80000 and the step 48000, so 192000 samples
// give 0-80000, 48000-128000, 96000-176000 and 144000-192000.
std::vector<std::pair<std::size_t, std::size_t>> PreChunkedTranscription::subChunkPieces(std::size_t count,
                                                                                         int sampleRate) {
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    // Without this test an empty input would come back as one empty piece.
    if (count == 0 || sampleRate <= 0) return pieces;
    const std::size_t length = std::size_t(kSubChunkSeconds * sampleRate);
    const std::size_t overlap = std::size_t(kSubChunkOverlapSeconds * sampleRate);
    // At a very low rate both lengths can truncate to the same number; a step of at least one
    // sample keeps the loop moving.
    const std::size_t hop = std::max<std::size_t>(1, length - overlap);
    for (std::size_t start = 0;; start += hop) {
        pieces.emplace_back(start, std::min(start + length, count));
        // Ends with the first piece that reaches the end. One more step would give a piece lying
        // wholly inside what was already covered: exactly 5 s of audio is one piece, not a second
        // one from 3 s to 5 s.
        if (start + length >= count) break;
    }
    return pieces;
}

// Replaces each segment longer than the cap with windows planned inside it and passes the others
// through unchanged, keeping the order. The new windows may overlap even where the incoming
// segments did not. An unusable rate or cap returns the input as it came.
std::vector<PlannedSegment> PreChunkedTranscription::capSegmentLengths(const std::vector<PlannedSegment>& segments,
                                                                       int sampleRate, double maxSegmentSeconds,
                                                                       const std::vector<SpeechRegion>& regions) {
    if (sampleRate <= 0 || !(maxSegmentSeconds > 0.0) || !std::isfinite(maxSegmentSeconds)) return segments;
    const double rate = double(sampleRate);
    // In samples, and compared with <= below, so a segment of exactly the longest length stays
    // whole.
    const double longest = maxSegmentSeconds * rate;
    const SegmentBoundaryPlanner windows{maxSegmentSeconds,
                                         windowOverlapSeconds(maxSegmentSeconds),
                                         kSnapRadiusSeconds,
                                         kMinSegmentSeconds,
                                         SegmentBoundaryPlanner::Mode::silenceSnap,
                                         kMinSilenceSeconds};
    std::vector<PlannedSegment> out;
    out.reserve(segments.size());
    for (const PlannedSegment& segment : segments) {
        if (double(segment.length()) <= longest) {
            out.push_back(segment);
            continue;
        }
        // The regions inside the segment, in seconds from its start.
        const double from = double(segment.start) / rate;
        const double to = double(segment.end) / rate;
        std::vector<SpeechRegion> inside;
        for (const SpeechRegion& region : regions) {
            // Clips the region to the segment. For a segment from 60 s to 100 s, a region of 55-70
            // s becomes 0-10 s, while one starting at 100 s has no length left and is dropped.
            const double start = std::max(region.start, from);
            const double end = std::min(region.end, to);
            if (end > start) inside.push_back({start - from, end - from});
        }
        // The planner sees the segment as a recording of its own that starts at zero, which is why
        // the regions were shifted and why the pieces are shifted back below.
        const std::vector<PlannedSegment> pieces = windows.plan(segment.length(), sampleRate, inside);
        for (std::size_t j = 0; j < pieces.size(); ++j) {
            const bool last = j + 1 == pieces.size();
            // The last piece ends where the segment ended, so it keeps the flag of that cut. The
            // planner can only judge the cuts it made inside.
            out.push_back({segment.start + pieces[j].start, segment.start + pieces[j].end,
                           last ? segment.snappedToSilence : pieces[j].snappedToSilence});
        }
    }
    return out;
}

// MARK: - Streaming

QCoro::Task<std::vector<SpeechRegion>> FluidAudioChunkingHost::streamVadSpeechRegionsIfEnabled(
    std::shared_ptr<const SampleSource> recording, SpeechRegionFeed) {
    // Detection over the whole recording at once. The feed parameter is unnamed and unused, so no
    // region is reported before the end, and a voice-activity-only run then gets all its first
    // passes from the segment loop. An unreadable recording is logged and counts as one without
    // regions, while a failure of the detection itself reaches the caller.
    SampleView whole;
    try {
        whole = recording->read(0, recording->size());
    } catch (...) {
        logError(QStringLiteral("VAD skipped: the recording cannot be read: ") +
                 describeFailure(std::current_exception()));
        co_return std::vector<SpeechRegion>();
    }
    QCoro::Task<std::vector<SpeechRegion>> detection = loadVadSpeechRegionsIfEnabled(std::move(whole));
    std::vector<SpeechRegion> regions = co_await detection;
    co_return regions;
}

// Runs the work on the calling thread. Callers pass lambdas that write to their locals by
// reference, so an implementation that moves the work elsewhere must have finished it when the
// task completes. It must also let exceptions out through the task, since a failed read is caught
// at the co_await.
QCoro::Task<> FluidAudioChunkingHost::runBlocking(std::function<void()> work) {
    work();
    co_return;
}

// Serves a chunking that works on samples in memory: the recording is read whole and handed on,
// and the stop flag is unnamed and unused. PreChunkedTranscription has its own version, which
// reads segment by segment.
QCoro::Task<ParakeetRecognition> FluidAudioChunking::transcribeRecording(
    FluidAudioChunkingHost& host, std::shared_ptr<const SampleSource> recording, int sampleRate,
    std::shared_ptr<ParakeetRecognizer> recognizer, std::optional<double> maxSegmentSecondsOverride,
    std::shared_ptr<const std::atomic<bool>>) {
    SampleView whole = recording->read(0, recording->size());
    QCoro::Task<ParakeetRecognition> work =
        transcribeWithPreChunking(host, std::move(whole), sampleRate, std::move(recognizer), maxSegmentSecondsOverride);
    ParakeetRecognition result = co_await work;
    co_return result;
}

namespace {
// The energy split's reads: 600 windows of 50 ms, 30 s.
constexpr std::int64_t kLevelWindowsPerRead = 600;
}  // namespace

// Segments up to the longest unsplit length pass through; longer ones are replaced by their
// pieces, with the cuts listed for the log. The cache may be null. It needs no lock although the
// early plan fills it on the detection's thread, because the final plan reads it only after the
// detection has been awaited.
fluid_audio::EnergyDipSplit PreChunkedTranscription::splitAtEnergyDips(const SampleSource& recording,
                                                                       const std::vector<PlannedSegment>& plan,
                                                                       int sampleRate, EnergySplits* known) {
    fluid_audio::EnergyDipSplit all;
    const std::int64_t longest = std::int64_t(fluid_audio::kLongestUnsplitSegmentSeconds * double(sampleRate));
    for (const PlannedSegment& segment : plan) {
        if (sampleRate <= 0 || segment.length() <= longest) {
            all.segments.push_back(segment);
            continue;
        }
        const auto key = std::make_pair(segment.start, segment.end);
        // Cached splits are already in samples of the recording, so they are copied without
        // shifting, and the levels are not read a second time.
        if (known) {
            const auto found = known->find(key);
            if (found != known->end()) {
                all.segments.insert(all.segments.end(), found->second.segments.begin(), found->second.segments.end());
                all.cuts.insert(all.cuts.end(), found->second.cuts.begin(), found->second.cuts.end());
                continue;
            }
        }
        // The split looks at nothing but the levels of the segment's own
        // 50 ms windows, measured from its start and read in stretches of
        // whole windows: a segment of an hour (a recording in which the
        // detector heard no speech is one) is never held whole.
        const std::int64_t window = fluid_audio::levelWindowSamples(sampleRate);
        // As a stretch is a whole number of windows, only the last read can end in a partial
        // window. The levels joined from the reads therefore line up with windows counted from the
        // segment's start.
        const std::int64_t stretch = window * kLevelWindowsPerRead;
        std::vector<float> levels;
        // Rounds up so that a partial last window has its place. With windows of 800 samples, a
        // segment of 1120000 samples takes reads of 480000, 480000 and 160000 and gives 1400
        // levels.
        levels.reserve(std::size_t((segment.length() + window - 1) / window));
        for (std::int64_t at = 0; at < segment.length(); at += stretch) {
            const std::int64_t count = std::min(stretch, segment.length() - at);
            const SampleView samples = recording.read(std::size_t(segment.start + at), std::size_t(count));
            const std::vector<float> part = fluid_audio::windowLevelsDB(samples.span(), sampleRate, 0, count);
            levels.insert(levels.end(), part.begin(), part.end());
        }
        // The levels count from the segment's start, so the segment handed to the split starts at
        // zero too; its pieces and cuts are moved back into the recording afterwards.
        const PlannedSegment local{0, segment.length(), segment.snappedToSilence};
        const fluid_audio::EnergyDipSplit part = fluid_audio::splitLongSegmentAtEnergyDips(local, levels, sampleRate);
        fluid_audio::EnergyDipSplit placed;
        for (const PlannedSegment& piece : part.segments)
            placed.segments.push_back({segment.start + piece.start, segment.start + piece.end, piece.snappedToSilence});
        // Taken by value because the sample position is changed before the cut is stored.
        for (fluid_audio::EnergyDipCut cut : part.cuts) {
            cut.sample += segment.start;
            placed.cuts.push_back(cut);
        }
        all.segments.insert(all.segments.end(), placed.segments.begin(), placed.segments.end());
        all.cuts.insert(all.cuts.end(), placed.cuts.begin(), placed.cuts.end());
        // Has to follow the two copies above, since it moves the placed split into the cache.
        if (known) known->emplace(key, std::move(placed));
    }
    return all;
}

// The segments whose first passes may start before the plan is complete,
// from the detection's thread to the loop's.
class PreChunkedTranscription::EarlySegments {
public:
    // Called from the detection's thread. An empty batch returns at once, as there is nothing to
    // wake the reader for.
    void push(const std::vector<PlannedSegment>& segments) {
        if (segments.empty()) return;
        std::shared_ptr<async::detail::Completion<void>> waiter;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queued_.insert(queued_.end(), segments.begin(), segments.end());
            // Taken out under the lock, so each waiter is delivered once, but delivered after the
            // lock is released. Delivering can resume next(), which locks the same mutex and would
            // block on it.
            waiter = std::exchange(waiter_, nullptr);
        }
        if (waiter) waiter->deliver(std::monostate{}, nullptr);
    }
    // Must be called however the detection ends, or firstPassesAhead() waits for ever. Segments
    // already queued are still handed out first.
    void close() {
        std::shared_ptr<async::detail::Completion<void>> waiter;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            waiter = std::exchange(waiter_, nullptr);
        }
        if (waiter) waiter->deliver(std::monostate{}, nullptr);
    }
    // The next segment; none once closed and empty.
    QCoro::Task<std::optional<PlannedSegment>> next() {
        // Being woken says only that something changed, so the queue and the flag are looked at
        // again each time.
        while (true) {
            std::shared_ptr<async::detail::Completion<void>> waiter;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Looked at before the closed flag, so that nothing pushed before close() is lost.
                if (!queued_.empty()) {
                    const PlannedSegment segment = queued_.front();
                    queued_.pop_front();
                    co_return segment;
                }
                if (closed_) co_return std::nullopt;
                // Registered under the same lock that found the queue empty, so a push cannot slip
                // in between and leave the reader asleep. There is one slot, hence one reader at a
                // time.
                waiter_ = std::make_shared<async::detail::Completion<void>>();
                // push() and close() empty the member, so this second reference keeps the
                // completion alive while it is awaited.
                waiter = waiter_;
            }
            QCoro::Task<> wait = async::detail::awaitCompletion(waiter);
            co_await wait;
        }
    }

private:
    // Guards the three members below, which the detection's thread and the loop's both use.
    std::mutex mutex_;
    std::deque<PlannedSegment> queued_;
    bool closed_ = false;
    std::shared_ptr<async::detail::Completion<void>> waiter_;
};

// The voice-activity-only plan (SegmentBoundaryPlanner::planVadOnly, then
// the energy split and the cap) of the regions known so far: a segment
// ends in the middle of a silence between two final regions, and it is
// final once the next segment has begun (only the last one may still
// stretch to the end of the recording). Runs on the detection's thread.
class PreChunkedTranscription::EarlyVadOnlyPlan {
public:
    // The initialisers follow the order of the fields: the total is read from recording_ and the
    // duration from the total, so those fields must stay declared in that order. The sample rate
    // must be above zero, which the caller checks before making this object.
    EarlyVadOnlyPlan(SegmentBoundaryPlanner planner, std::shared_ptr<const SampleSource> recording, int sampleRate,
                     bool energySplit, std::shared_ptr<EarlySegments> out, std::shared_ptr<EnergySplits> splits)
        : splits_(std::move(splits)),
          planner_(planner),
          recording_(std::move(recording)),
          sampleRate_(sampleRate),
          total_(std::int64_t(recording_->size())),
          duration_(double(total_) / double(sampleRate)),
          energySplit_(energySplit),
          out_(std::move(out)) {}

    // Takes final regions in order of time, batch after batch, and turns the gap before each one
    // into a possible cut. Nothing may escape to the detection that calls it, so an exception only
    // ends the early planning.
    void add(const std::vector<SpeechRegion>& regions) {
        try {
            for (const SpeechRegion& region : regions) {
                if (!std::isfinite(region.start) || !std::isfinite(region.end)) {
                    // Ends early planning for good. Segments already released stay queued; their
                    // passes are used only if the final plan has exactly the same ranges, so a
                    // wrong guess costs work but cannot change the text.
                    broken_ = true;
                    return;
                }
                if (broken_) return;
                // The silence before it, as silenceGaps() makes it.
                if (region.start > cursor_) silence(cursor_, region.start);
                // The furthest end so far, not the latest one: after regions of 0-10 s and 2-5 s
                // it stays at 10, and no false silence appears after 5 s.
                cursor_ = std::max(cursor_, region.end);
                // Added after the silence before it has been handled. A segment released there
                // ended at an earlier cut, so the regions inside it are already in the list.
                regions_.push_back(region);
            }
        } catch (...) {
            // A plan that cannot be made early is made at the end.
            broken_ = true;
        }
    }

private:
    std::int64_t samplesAt(double seconds) const { return std::int64_t(seconds * double(sampleRate_)); }

    // planVadOnly()'s step for one silence.
    void silence(double a, double b) {
        // Silence at the very start or running to the end of the recording is no place to cut, and
        // neither is one that is too short. The negated comparisons also turn away NaN.
        if (!(a > 0.001) || !(b - a >= planner_.minSilenceSeconds) || !(b < duration_ - 0.001)) return;
        const double cut = (a + b) / 2.0;
        // Too close to the last cut, so this silence is passed over and the segment runs on to a
        // later one.
        if (cut - previous_ < planner_.minSegmentSeconds) return;
        const std::int64_t s = std::max<std::int64_t>(samplesAt(previous_), 0);
        const std::int64_t e = std::min(samplesAt(cut), total_);
        if (s < e) {
            // A new cut makes the segment before it final. Cuts at 11 s and 25 s first hold back
            // 0-11 s, then release it and hold back 11-25 s. The segment held at the end is never
            // released from here; the final plan covers it.
            if (pending_) release(*pending_);
            pending_ = PlannedSegment{s, e, true};
        }
        previous_ = cut;
    }

    // Takes the same steps in the same order as the final plan: energy split, then cap. Any
    // difference would give other ranges, and the early passes would not be found by the segment
    // loop.
    void release(const PlannedSegment& segment) {
        std::vector<PlannedSegment> pieces{segment};
        if (energySplit_) pieces = splitAtEnergyDips(*recording_, pieces, sampleRate_, splits_.get()).segments;
        pieces = capSegmentLengths(pieces, sampleRate_, planner_.maxSegmentSeconds, regions_);
        out_->push(pieces);
    }

    // Handed to the final plan once the detection has ended, so that no
    // segment is measured (and logged) twice.
    const std::shared_ptr<EnergySplits> splits_;
    const SegmentBoundaryPlanner planner_;
    const std::shared_ptr<const SampleSource> recording_;
    const int sampleRate_;
    const std::int64_t total_;
    const double duration_;
    const bool energySplit_;
    const std::shared_ptr<EarlySegments> out_;
    std::vector<SpeechRegion> regions_;
    // End of the speech seen so far, in seconds; a region starting after it leaves a silence
    // between.
    double cursor_ = 0.0;
    // The last accepted cut, in seconds, which is where the next segment starts.
    double previous_ = 0.0;
    // The newest segment, held back until another cut follows it.
    std::optional<PlannedSegment> pending_;
    // Once set, later regions are ignored and nothing more is released.
    bool broken_ = false;
};

// Works through the queue until it is closed, one pass at a time. It writes to the run without a
// lock, which holds because the segment loop starts only after this task has been awaited. A
// failed read or pass stays with its segment and does not end the task.
QCoro::Task<> PreChunkedTranscription::firstPassesAhead(FluidAudioChunkingHost& host, Run& run,
                                                        std::shared_ptr<EarlySegments> early) {
    while (true) {
        QCoro::Task<std::optional<PlannedSegment>> wait = early->next();
        const std::optional<PlannedSegment> next = co_await wait;
        if (!next) co_return;
        // A stop skips the work but goes on emptying the queue; the only return is the one for a
        // closed queue.
        if ((run.stop && run.stop->load()) || host.stopRequested()) continue;
        SampleView samples;
        bool read = true;
        try {
            // The recording and the range are captured by value; the samples are written by
            // reference into this coroutine's frame.
            QCoro::Task<> reading = host.runBlocking([&samples, recording = run.recording, at = *next] {
                samples = recording->read(std::size_t(at.start), std::size_t(at.length()));
            });
            co_await reading;
        } catch (...) {
            // The loop reads it again and reports what is wrong.
            read = false;
        }
        if (!read) continue;
        EarlyPass done;
        try {
            // Every early pass gets an empty state, so its result does not depend on the segment
            // before it.
            std::optional<TdtDecoderState> fresh;
            QCoro::Task<ParakeetPassResult> work = host.transcribeSamples(std::move(samples), run.recognizer, fresh);
            ParakeetPassResult result = co_await work;
            done.pass = std::move(result);
        } catch (...) {
            done.failure = std::current_exception();
        }
        // Keyed by the exact sample range, the only link between an early pass and the segment of
        // the final plan.
        run.early.insert_or_assign(std::make_pair(next->start, next->end), std::move(done));
        // The first pass is most of a segment's work.
        if (run.totalSamples > 0) host.reportProgress(0.9 * double(next->end) / double(run.totalSamples));
    }
}

// MARK: - Planning and the loop

QCoro::Task<ParakeetRecognition> PreChunkedTranscription::transcribeWithPreChunking(
    FluidAudioChunkingHost& host, SampleView samples, int sampleRate, std::shared_ptr<ParakeetRecognizer> recognizer,
    std::optional<double> maxSegmentSecondsOverride) {
    // Wraps the samples as a recording so that both entry points share one path. With a null stop
    // flag, only the host can cancel such a run.
    QCoro::Task<ParakeetRecognition> work = transcribeRecording(host, SampleSource::inMemory(std::move(samples)),
                                                                sampleRate, std::move(recognizer),
                                                                maxSegmentSecondsOverride, nullptr);
    ParakeetRecognition result = co_await work;
    co_return result;
}

namespace {

// Cancelling leaves by an exception, so a stopped run never returns a partial text.
[[noreturn]] void failCancelled() { throw TranscriptionErrorException(TranscriptionError::cancelled()); }

// A run can be stopped by its own flag, which may be null, or by the host.
bool stopped(const std::shared_ptr<const std::atomic<bool>>& stop, const FluidAudioChunkingHost& host) {
    return (stop && stop->load()) || host.stopRequested();
}

}  // namespace

// Gives the merged text or throws: for a stop, for a failed detection, or for a failed first pass
// when no segment shipped anything. The order up to the loop matters, since the early passes have
// to be over before the plan is used and before anything is thrown.
QCoro::Task<ParakeetRecognition> PreChunkedTranscription::transcribeRecording(
    FluidAudioChunkingHost& host, std::shared_ptr<const SampleSource> recording, int sampleRate,
    std::shared_ptr<ParakeetRecognizer> recognizer, std::optional<double> maxSegmentSecondsOverride,
    std::shared_ptr<const std::atomic<bool>> stop) {
    // Lives in this coroutine's frame; the helpers only borrow it.
    Run run;
    run.recording = std::move(recording);
    run.totalSamples = run.recording->size();
    run.stop = std::move(stop);
    run.sampleRate = sampleRate;
    run.recognizer = std::move(recognizer);
    run.maxSegmentSeconds = maxSegmentSeconds(maxSegmentSecondsOverride);

    // What can be planned before the detection ends (see the class).
    const double storedSilenceAhead = defaults().doubleForKey(QStringLiteral("minSilenceSecondsOverride"));
    // The settings are read here for the early guess and again after the detection for the real
    // plan. If one changes in between, the ranges may differ; early results that match no segment
    // stay unused and the loop runs those passes itself.
    const bool vadOnlyAhead = defaults().value(SettingsKeys::vadOnlyChunkingEnabled);
    const bool vadAwareAhead = defaults().value(SettingsKeys::vadAwareChunkingEnabled);
    const bool continuityAhead = defaults().value(SettingsKeys::decoderStateContinuityEnabled);
    const bool energyAhead = defaults().value(SettingsKeys::adaptiveEnergyCutEnabled);
    // Has to be built by the same rules as the final planner further down, or the early ranges
    // will not match.
    const SegmentBoundaryPlanner plannerAhead{
        run.maxSegmentSeconds,
        vadOnlyAhead ? 0.0 : windowOverlapSeconds(run.maxSegmentSeconds),
        kSnapRadiusSeconds,
        kMinSegmentSeconds,
        vadOnlyAhead ? SegmentBoundaryPlanner::Mode::vadOnly : SegmentBoundaryPlanner::Mode::silenceSnap,
        std::isfinite(storedSilenceAhead) && storedSilenceAhead > 0.0 ? storedSilenceAhead : kMinSilenceSeconds};
    // Shared, because the callback given to the detection holds on to these as well as this frame.
    const auto early = std::make_shared<EarlySegments>();
    const auto splits = std::make_shared<EnergySplits>();
    FluidAudioChunkingHost::SpeechRegionFeed feed;
    feed.stop = run.stop;
    // With continuity each pass needs the state left by the one before, so none can start early. A
    // zero rate or an empty recording leaves nothing to plan, and the early plan divides by the
    // rate.
    if (!continuityAhead && sampleRate > 0 && run.totalSamples > 0) {
        try {
            // Voice-activity-only segments are released as regions become final, and fixed windows
            // are all known now. Silence snapping queues nothing, because its plan is made from
            // the regions of the finished detection.
            if (vadOnlyAhead) {
                const auto ahead =
                    std::make_shared<EarlyVadOnlyPlan>(plannerAhead, run.recording, sampleRate, energyAhead, early, splits);
                // Runs on the detection's thread; the captured pointer keeps the early plan alive
                // for as long as the callback exists.
                feed.onFinal = [ahead](std::vector<SpeechRegion> regions) { ahead->add(regions); };
            } else if (!vadAwareAhead) {
                // No regions reach this plan: it is whole already.
                early->push(plannerAhead.plan(std::int64_t(run.totalSamples), sampleRate, {}));
            }
        } catch (...) {
            // Planned at the end, as it would be anyway.
        }
    }
    // A QCoro task starts running when it is created, so the early passes are under way before the
    // detection is awaited. With fixed windows the queue already holds the whole plan.
    QCoro::Task<> ahead = firstPassesAhead(host, run, early);

    // Held until the early passes have ended. Throwing straight away would destroy the run while
    // firstPassesAhead() still refers to it.
    std::exception_ptr detectionFailure;
    std::vector<SpeechRegion> detected;
    try {
        QCoro::Task<std::vector<SpeechRegion>> detection = host.streamVadSpeechRegionsIfEnabled(run.recording, feed);
        std::vector<SpeechRegion> found = co_await detection;
        detected = std::move(found);
    } catch (...) {
        detectionFailure = std::current_exception();
    }
    // Reached after success and failure alike; without it the next line would never return.
    early->close();
    co_await ahead;
    // Tested before the stop, so a detection that failed is reported as that failure even if a
    // stop was requested meanwhile.
    if (detectionFailure) std::rethrow_exception(detectionFailure);
    if (stopped(run.stop, host)) failCancelled();
    run.regions = std::move(detected);
    run.vadOnly = defaults().value(SettingsKeys::vadOnlyChunkingEnabled);
    run.vadAware = defaults().value(SettingsKeys::vadAwareChunkingEnabled);
    // Regions found for the shadow statistics alone never change the plan.
    const std::vector<SpeechRegion> plannerRegions =
        run.vadOnly || run.vadAware ? run.regions : std::vector<SpeechRegion>();

    const double storedSilence = defaults().doubleForKey(QStringLiteral("minSilenceSecondsOverride"));
    const double minSilence = std::isfinite(storedSilence) && storedSilence > 0.0 ? storedSilence : kMinSilenceSeconds;
    // The voice-activity-only mode gets no overlap, as it cuts in the middle of silences where no
    // word is divided.
    const SegmentBoundaryPlanner planner{run.maxSegmentSeconds,
                                         run.vadOnly ? 0.0 : windowOverlapSeconds(run.maxSegmentSeconds),
                                         kSnapRadiusSeconds,
                                         kMinSegmentSeconds,
                                         run.vadOnly ? SegmentBoundaryPlanner::Mode::vadOnly
                                                     : SegmentBoundaryPlanner::Mode::silenceSnap,
                                         minSilence};
    std::vector<PlannedSegment> plan = planner.plan(std::int64_t(run.totalSamples), sampleRate, plannerRegions);

    // Only voice-activity-only plans are split at energy dips. Splits made by the early plan are
    // reused, so just the long segments it did not reach are read here.
    if (run.vadOnly && defaults().value(SettingsKeys::adaptiveEnergyCutEnabled)) {
        fluid_audio::EnergyDipSplit split;
        // Writes to the split by reference, so it has to be awaited before the split is looked at.
        QCoro::Task<> measuring = host.runBlocking([&split, &plan, recording = run.recording, sampleRate, splits] {
            split = splitAtEnergyDips(*recording, plan, sampleRate, splits.get());
        });
        co_await measuring;
        if (split.segments.size() != plan.size()) {
            prechunkLog(QStringLiteral("[PRECHUNK] adaptive energy split: %1 → %2 segments (noisy-room rescue)")
                            .arg(plan.size())
                            .arg(split.segments.size()));
            for (const fluid_audio::EnergyDipCut& cut : split.cuts) {
                prechunkLog(QString::asprintf(
                    "[PRECHUNK] energy-dip cut @%.2fs — floor=%.1fdB thr=%.1fdB cutRMS=%.1fdB span=%.1fdB (room-adaptive)",
                    double(cut.sample) / double(sampleRate), double(cut.floorDB), double(cut.thresholdDB),
                    double(cut.cutRMSdB), double(cut.spanDB)));
            }
        }
        plan = std::move(split.segments);
    }
    if (run.vadOnly) {
        // Cuts at silences alone leave continuous speech (or a recording
        // without regions) in one segment; no pass hears more than the
        // longest segment.
        std::vector<PlannedSegment> capped =
            capSegmentLengths(plan, sampleRate, run.maxSegmentSeconds, plannerRegions);
        if (capped.size() != plan.size()) {
            prechunkLog(QStringLiteral("[PRECHUNK] longest-segment cap: %1 → %2 segments (at most %3s each)")
                            .arg(plan.size())
                            .arg(capped.size())
                            .arg(f1(run.maxSegmentSeconds)));
        }
        plan = std::move(capped);
    }
    run.plan = std::move(plan);

    const std::size_t count = run.plan.size();
    int snapped = 0;
    QStringList spans;
    for (const PlannedSegment& segment : run.plan) {
        if (segment.snappedToSilence) ++snapped;
        spans << f1(double(segment.start) / sampleRate) + QLatin1Char('-') + f1(double(segment.end) / sampleRate) +
                     QLatin1Char('s');
    }
    // %1 appears twice in the text, and the first arg() fills both places.
    prechunkLog(QStringLiteral("[PRECHUNK] %1 segments (mode=%2, snapped=%3/%1): %4")
                    .arg(count)
                    .arg(SegmentBoundaryPlanner::modeName(planner.mode))
                    .arg(snapped)
                    .arg(spans.join(QStringLiteral(", "))));

    run.continuity = defaults().value(SettingsKeys::decoderStateContinuityEnabled);
    // The state for the first segment. Later ones go on from what the pass before left, or from a
    // fresh state after a reset.
    if (run.continuity) {
        QCoro::Task<std::optional<TdtDecoderState>> fresh = host.freshDecoderState(run.recognizer);
        std::optional<TdtDecoderState> state = co_await fresh;
        run.decoderState = std::move(state);
    }

    for (std::size_t i = 0; i < count; ++i) {
        // A stop is noticed between segments here, and between pieces inside the sub-chunk retry.
        if (stopped(run.stop, host)) failCancelled();
        QCoro::Task<> segment = transcribeSegment(host, run, i);
        co_await segment;
        host.reportProgress(double(i + 1) / double(count));
    }
    // Catches a stop that came during the last segment, which the test at the top of the loop no
    // longer sees.
    if (stopped(run.stop, host)) failCancelled();

    // A recording of which nothing came back while a pass failed is a
    // failure, not a silent recording.
    if (run.segmentTexts.isEmpty() && run.firstPassFailure) std::rethrow_exception(run.firstPassFailure);
    // When at least one segment shipped a text, failed first passes show only in the log and in
    // their own records.
    co_return finalMerge(host, run);
}

// Runs or fetches the first pass, then takes the first case that fits: empty text, low confidence
// or foreign language, too few words for the length, or kept as it is. Each case appends the
// record and sets previousRawText itself before returning, and a new case must do the same.
QCoro::Task<> PreChunkedTranscription::transcribeSegment(FluidAudioChunkingHost& host, Run& run, std::size_t index) {
    const std::size_t count = run.plan.size();
    const PlannedSegment& planned = run.plan[index];

    // The decoder state runs on only after a segment that shipped exactly
    // its own first-pass text.
    if (run.continuity) {
        const std::optional<QString> last =
            run.segmentTexts.isEmpty() ? std::nullopt : std::optional<QString>(run.segmentTexts.last());
        // For the first segment both sides are unset and the state is kept. After a silent segment
        // the raw text is empty while the last shipped text is an older one or unset, so they
        // differ and the decoder starts fresh.
        if (last != run.previousRawText) {
            QCoro::Task<std::optional<TdtDecoderState>> fresh = host.freshDecoderState(run.recognizer);
            std::optional<TdtDecoderState> state = co_await fresh;
            run.decoderState = std::move(state);
            prechunkLog(QStringLiteral("[PRECHUNK] decoder state reset before segment %1 (previous segment did not "
                                       "ship its raw text)")
                            .arg(index + 1));
        }
    }

    Segment segment;
    segment.index = index;
    segment.count = count;
    QCoro::Task<> reading = host.runBlocking([&segment, recording = run.recording, at = planned] {
        segment.samples = recording->read(std::size_t(at.start), std::size_t(at.length()));
    });
    co_await reading;
    prechunkLog(QStringLiteral("[PRECHUNK] Segment %1/%2: %3 samples (%4s)")
                    .arg(index + 1)
                    .arg(count)
                    .arg(segment.samples.size())
                    .arg(f1(segment.duration(run.sampleRate))));

    std::optional<ParakeetPassResult> pass;
    std::exception_ptr failure;
    const auto ranEarly = run.early.find(std::make_pair(planned.start, planned.end));
    // Continuity is tested again because the setting may have been switched on while the detection
    // ran; an early pass would then lack the state carried over.
    if (ranEarly != run.early.end() && !run.continuity) {
        // Its first pass ran while the detection went on, from a fresh
        // state as it would here.
        pass = std::move(ranEarly->second.pass);
        failure = ranEarly->second.failure;
        // The pass and the failure have to be taken out first, as this destroys the entry.
        run.early.erase(ranEarly);
    } else {
        try {
            QCoro::Task<ParakeetPassResult> work =
                host.transcribeSamples(segment.samples, run.recognizer, run.decoderState);
            ParakeetPassResult result = co_await work;
            pass = std::move(result);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    std::optional<QString> failedBecause;
    if (failure) {
        // One segment's failure does not take the others with it: the
        // segment is recovered as if it had come back empty.
        if (!run.firstPassFailure) run.firstPassFailure = failure;
        failedBecause = describeFailure(failure);
        prechunkLog(segment.prefix() + QStringLiteral(" first pass failed: ") + *failedBecause +
                    QStringLiteral(" — recovering it as an empty segment"));
        host.logError(QStringLiteral("Segment %1/%2 first pass failed: ").arg(index + 1).arg(count) + *failedBecause);
        // An empty result sends the segment down the empty-text path: a loud one is retried, a
        // quiet one is recorded as silence with the error noted in its record.
        pass = ParakeetPassResult{};
    }

    host.logCtcReplacements(pass->replacements, segment.scope() + QStringLiteral("/raw"));
    segment.first = std::move(pass->result);
    segment.trimmed = segment.first.text.trimmed();
    segment.level = fluid_audio::rmsDb(segment.samples.span());
    prechunkLog(segment.prefix() + QStringLiteral(" result: \"") + Graphemes::prefix(segment.trimmed, 60) +
                QStringLiteral("\" (confidence: ") + f2(segment.first.confidence) + QStringLiteral(")"));
    host.logCtcBoosting(segment.first.ctcDetectedTerms, segment.first.ctcAppliedTerms, segment.scope());

    segment.record.insert(QStringLiteral("index"), int(index));
    segment.record.insert(QStringLiteral("startSeconds"), double(planned.start) / run.sampleRate);
    segment.record.insert(QStringLiteral("endSeconds"), double(planned.end) / run.sampleRate);
    segment.record.insert(QStringLiteral("rmsDb"), double(segment.level));
    segment.record.insert(QStringLiteral("rawText"), segment.trimmed);
    segment.record.insert(QStringLiteral("confidence"), double(segment.first.confidence));
    segment.record.insert(QStringLiteral("snappedToSilence"), planned.snappedToSilence);
    if (failedBecause) segment.record.insert(QStringLiteral("firstPassError"), *failedBecause);
    // Read again for each segment, so a change of the setting during a run takes effect from the
    // next one.
    segment.selectedLanguage = defaults().stringForKey(languageKey);

    if (segment.trimmed.isEmpty()) {
        // An empty text over loud samples suggests missed speech, over quiet ones silence. Against
        // the -42 dB named in the record, an empty segment at -30 dB is retried and one at -50 dB
        // ships nothing.
        if (segment.level > kSilenceThresholdDb) {
            prechunkLog(segment.prefix() + QStringLiteral(" returned empty but RMS=") + f1(segment.level) +
                        QStringLiteral("dB > silence threshold — attempting sub-chunk recovery"));
            QCoro::Task<> recovery = recoverEmptySegment(host, run, segment);
            co_await recovery;
            co_return;
        }
        segment.record.insert(QStringLiteral("decision"), QStringLiteral("skipped-silence"));
        segment.record.insert(QStringLiteral("reason"), QStringLiteral("empty + RMS ") + f1(segment.level) +
                                                            QStringLiteral("dB ≤ silence threshold -42.0dB"));
        run.chunkRecords.append(segment.record);
        run.previousRawText = segment.trimmed;
        co_return;
    }

    const std::optional<fluid_audio::ForeignLanguage> flip =
        fluid_audio::dominantForeignLanguageInWindows(segment.trimmed, segment.selectedLanguage);
    if (flip) {
        prechunkLog(segment.prefix() + QStringLiteral(" language-flip detected: expected ") +
                    segment.selectedLanguage.value_or(QString()) + QStringLiteral(", saw ") + flip->language +
                    QStringLiteral(" tokens at ") + QString::asprintf("%.0f%%", flip->share * 100.0) +
                    QStringLiteral(" — demoting to retry"));
        segment.record.insert(QStringLiteral("langFlipForeign"), flip->language);
        segment.record.insert(QStringLiteral("langFlipRatio"), flip->share);
    }
    // Either sign is enough, so a confident text in the wrong language is retried too.
    // recoverDoubtfulSegment() tells the two apart again by the confidence.
    if (segment.first.confidence < kConfidenceThreshold || flip) {
        prechunkLog(segment.prefix() + QStringLiteral(" flagged low-confidence (") + f2(segment.first.confidence) +
                    QStringLiteral(" < 0.85) — attempting sub-chunk recovery"));
        QCoro::Task<> recovery = recoverDoubtfulSegment(host, run, segment);
        co_await recovery;
        co_return;
    }

    const double duration = segment.duration(run.sampleRate);
    const int words = wordCount(segment.trimmed);
    // Suspects a cut-off text when it has under half the expected words. If two words a second
    // were expected, a 10 s segment would be suspect with fewer than 10 words. Under 5 s, few
    // words are no evidence.
    if (duration >= 5.0 && double(words) < 0.5 * (kExpectedWordsPerSecond * duration)) {
        QCoro::Task<> rescue = rescueTruncation(host, run, segment);
        co_await rescue;
        co_return;
    }

    // A first pass kept as it is ships its own token timings, which the merge can use at the
    // seams.
    ship(run, index, segment.trimmed, segment.first.tokenTimings, segment.first.confidence);
    segment.record.insert(QStringLiteral("decision"), QStringLiteral("kept"));
    segment.record.insert(QStringLiteral("reason"), QStringLiteral("above confidence threshold, no lang-flip"));
    run.chunkRecords.append(segment.record);
    run.previousRawText = segment.trimmed;
}

// MARK: - Recoveries

QCoro::Task<> PreChunkedTranscription::recoverEmptySegment(FluidAudioChunkingHost& host, Run& run, Segment& segment) {
    // The common ending of every path here. The list receives a copy of the record, so its fields
    // must be filled in before this is called.
    const auto finish = [&run, &segment] {
        run.chunkRecords.append(segment.record);
        run.previousRawText = segment.trimmed;
    };

    // A failure inside the retry is logged and comes back as no result, which leads on to Whisper
    // instead of ending the run.
    const std::optional<SubChunkRetry> retry = co_await fluid_audio::attemptRescue(
        retrySegmentWithSubChunks(host, segment.samples, run.sampleRate, segment.scope() + QStringLiteral("/empty-guard"),
                                  run.recognizer, segment.selectedLanguage),
        segment.prefix() + QStringLiteral(" sub-chunk recovery"), rescueLog);
    if (retry) {
        const QString text = retry->result.text.trimmed();
        if (!text.isEmpty()) {
            prechunkLog(segment.prefix() + QStringLiteral(" RECOVERED from empty (conf ") + f2(retry->result.confidence) +
                        QStringLiteral(", %1 chars)").arg(characters(text)));
            // The text is joined from overlapping pieces and has no timings for the segment as a
            // whole. Its confidence is that of the weakest piece kept.
            ship(run, segment.index, text, std::nullopt, retry->result.confidence);
            segment.record.insert(QStringLiteral("decision"), QStringLiteral("kept-recovered-empty"));
            segment.record.insert(QStringLiteral("reason"), QStringLiteral("empty original, sub-chunk recovery yielded text"));
            segment.record.insert(QStringLiteral("recoveredText"), text);
            segment.record.insert(QStringLiteral("recoveredConfidence"), double(retry->result.confidence));
            if (retry->stats.repairs > 0) segment.record.insert(QStringLiteral("subChunkGateRepairs"), retry->stats.repairs);
            finish();
            co_return;
        }
    }

    if (defaults().boolForKey(SettingsKeys::whisperFallbackEnabled)) {
        // Worked out from the chosen language and the texts shipped so far; without an answer
        // Whisper is not tried.
        const std::optional<QString> language =
            fluid_audio::resolveFallbackLanguage(segment.selectedLanguage, run.segmentTexts);
        if (language) {
            QElapsedTimer start;
            start.start();
            const std::optional<QString> cleaned = co_await whisperRescue(
                host, segment.samples, run.sampleRate, language, segment.prefix() + QStringLiteral(" Whisper fallback"));
            const double elapsed = seconds(start);
            if (cleaned) {
                prechunkLog(segment.prefix() + QStringLiteral(" RECOVERED via Whisper fallback on empty branch (") +
                            QString::asprintf("%.2fs", elapsed) + QStringLiteral(", %1 chars)").arg(characters(*cleaned)));
                // Whisper's rescue returns text without a confidence, and an empty first pass has
                // none worth passing on, so a fixed 0.5 enters the final average.
                ship(run, segment.index, *cleaned, std::nullopt, 0.5f);
                segment.record.insert(QStringLiteral("decision"), QStringLiteral("kept-fallback-whisper-empty"));
                segment.record.insert(QStringLiteral("reason"),
                                      QStringLiteral("empty + RMS above silence, sub-chunk recovery failed, whisper base "
                                                     "fallback succeeded"));
                segment.record.insert(QStringLiteral("fallbackText"), *cleaned);
                segment.record.insert(QStringLiteral("fallbackElapsedSeconds"), elapsed);
                segment.record.insert(QStringLiteral("fallbackLanguage"), *language);
                finish();
                co_return;
            }
            prechunkLog(segment.prefix() + QStringLiteral(" Whisper fallback failed on empty branch (") +
                        QString::asprintf("%.2fs", elapsed) + QStringLiteral(")"));
            segment.record.insert(QStringLiteral("fallbackElapsedSeconds"), elapsed);
            segment.record.insert(QStringLiteral("fallbackOutcome"), QStringLiteral("failed-or-empty"));
        }
    }

    // The one ending here that ships no text; the record still shows that something was audible.
    prechunkLog(segment.prefix() + QStringLiteral(" empty-guard recovery failed — keeping silent"));
    segment.record.insert(QStringLiteral("decision"), QStringLiteral("skipped-empty-recovery-failed"));
    segment.record.insert(QStringLiteral("reason"),
                          QStringLiteral("empty + RMS above silence but sub-chunk recovery yielded nothing"));
    finish();
}

// Hears the segment again in pieces and ships either that text or, for an unrepaired language
// suspect, the first pass. With no usable text from the retry, the segment goes on to the Whisper
// fallback.
QCoro::Task<> PreChunkedTranscription::recoverDoubtfulSegment(FluidAudioChunkingHost& host, Run& run,
                                                              Segment& segment) {
    const std::optional<SubChunkRetry> retry = co_await fluid_audio::attemptRescue(
        retrySegmentWithSubChunks(host, segment.samples, run.sampleRate, segment.scope(), run.recognizer,
                                  segment.selectedLanguage),
        segment.prefix() + QStringLiteral(" sub-chunk recovery"), rescueLog);
    if (retry) {
        const QString text = retry->result.text.trimmed();
        const int repairs = retry->stats.repairs;
        if (repairs > 0) segment.record.insert(QStringLiteral("subChunkGateRepairs"), repairs);
        if (retry->stats.foreignRefusals > 0)
            segment.record.insert(QStringLiteral("gateOutcome"), QStringLiteral("kept-original-foreign-speech"));
        // A confident first pass reaches the retry only as a flip suspect.
        const bool unrepairedFlip = segment.first.confidence >= kConfidenceThreshold && repairs == 0;
        // The suspect case comes first, so its original is kept even when the retry came back
        // without words.
        if (unrepairedFlip || !text.isEmpty()) {
            prechunkLog(segment.prefix() + QStringLiteral(" RECOVERED via sub-chunking (conf ") +
                        f2(retry->result.confidence) +
                        QStringLiteral(", %1 chars, %2 gate repair(s))").arg(characters(text)).arg(repairs));
            if (unrepairedFlip) {
                // The original text is shipped, so its own timings and confidence go with it,
                // unlike the retry's text below.
                ship(run, segment.index, segment.trimmed, segment.first.tokenTimings, segment.first.confidence);
                segment.record.insert(QStringLiteral("decision"), QStringLiteral("kept-flip-suspect-unrepaired"));
                segment.record.insert(QStringLiteral("reason"),
                                      QStringLiteral("windowed flip suspect, retry yielded no gate repair — original "
                                                     "preserved"));
                prechunkLog(segment.prefix() + QStringLiteral(" flip suspect unrepaired — original preserved"));
            } else {
                ship(run, segment.index, text, std::nullopt, retry->result.confidence);
                segment.record.insert(QStringLiteral("decision"), QStringLiteral("kept-recovered-lowconf"));
                segment.record.insert(QStringLiteral("reason"),
                                      QStringLiteral("low confidence or lang-flip, sub-chunk recovery succeeded"));
                segment.record.insert(QStringLiteral("recoveredText"), text);
                segment.record.insert(QStringLiteral("recoveredConfidence"), double(retry->result.confidence));
            }
            run.chunkRecords.append(segment.record);
            // Stores the first-pass text and not the shipped one. When the two differ, the next
            // segment notices and starts from a fresh decoder state.
            run.previousRawText = segment.trimmed;
            co_return;
        }
        // A retry without words never replaces words the first pass heard.
        prechunkLog(segment.prefix() + QStringLiteral(" sub-chunk recovery yielded no text — first pass not replaced"));
    }
    QCoro::Task<> fallback = whisperFallbackForNoisySegment(host, run, segment);
    co_await fallback;
}

// The last resort for a doubtful segment. It always ships something, Whisper's text or else the
// first pass, so words that were heard are never dropped.
QCoro::Task<> PreChunkedTranscription::whisperFallbackForNoisySegment(FluidAudioChunkingHost& host, Run& run,
                                                                      Segment& segment) {
    // Ships the first pass and closes the record; fields added to the record after this call would
    // not reach the list.
    const auto keepNoisyOriginal = [&run, &segment] {
        ship(run, segment.index, segment.trimmed, segment.first.tokenTimings, segment.first.confidence);
        prechunkLog(segment.prefix() + QStringLiteral(" recovery failed — kept noisy original (no-silent-drop)"));
        segment.record.insert(QStringLiteral("decision"), QStringLiteral("kept-noisy-recovery-failed"));
        segment.record.insert(QStringLiteral("reason"), QStringLiteral("low confidence or lang-flip, sub-chunk recovery "
                                                                       "failed, kept anyway (no silent drop)"));
        run.chunkRecords.append(segment.record);
        run.previousRawText = segment.trimmed;
    };

    if (!defaults().boolForKey(SettingsKeys::whisperFallbackEnabled)) {
        keepNoisyOriginal();
        co_return;
    }
    const std::optional<QString> language =
        fluid_audio::resolveFallbackLanguage(segment.selectedLanguage, run.segmentTexts);
    if (!language) {
        keepNoisyOriginal();
        co_return;
    }

    QElapsedTimer start;
    start.start();
    std::optional<QString> whisperText;
    if (isChosenLanguage(segment.selectedLanguage)) {
        // The user named the language: Whisper's text must be in it.
        QCoro::Task<GatedFallbackResult> gated =
            host.runGatedLanguageFallback(segment.samples, run.sampleRate, *language, segment.scope());
        const GatedFallbackResult gate = co_await gated;
        segment.record.insert(QStringLiteral("gateDetectedLang"), gate.detectedLang.value_or(QStringLiteral("unknown")));
        // Replaces a gate outcome that the sub-chunk retry may have recorded under the same key.
        segment.record.insert(QStringLiteral("gateOutcome"), gate.outcome);
        // An accepted but empty text counts as a failed fallback, and the first pass is shipped
        // instead.
        if (gate.acceptedText && !gate.acceptedText->isEmpty()) whisperText = gate.acceptedText;
    } else {
        whisperText = co_await whisperRescue(host, segment.samples, run.sampleRate, language,
                                             segment.prefix() + QStringLiteral(" Whisper fallback"));
    }
    const double elapsed = seconds(start);
    if (whisperText) {
        prechunkLog(segment.prefix() + QStringLiteral(" RECOVERED via Whisper fallback (") +
                    QString::asprintf("%.2fs", elapsed) + QStringLiteral(", %1 chars)").arg(characters(*whisperText)));
        // The fallback gives no confidence of its own, so the low one of the first pass stands and
        // the final average still shows the doubt.
        ship(run, segment.index, *whisperText, std::nullopt, segment.first.confidence);
        segment.record.insert(QStringLiteral("decision"), QStringLiteral("kept-fallback-whisper"));
        segment.record.insert(QStringLiteral("reason"), QStringLiteral("low conf or lang-flip, sub-chunk recovery "
                                                                       "failed, whisper base fallback succeeded"));
        segment.record.insert(QStringLiteral("parakeetText"), segment.trimmed);
        segment.record.insert(QStringLiteral("fallbackText"), *whisperText);
        segment.record.insert(QStringLiteral("fallbackElapsedSeconds"), elapsed);
        segment.record.insert(QStringLiteral("fallbackLanguage"), *language);
        run.chunkRecords.append(segment.record);
        run.previousRawText = segment.trimmed;
        co_return;
    }
    prechunkLog(segment.prefix() + QStringLiteral(" Whisper fallback failed (") + QString::asprintf("%.2fs", elapsed) +
                QStringLiteral(") — keeping noisy original"));
    // Set before the last call below, which copies the record into the list.
    segment.record.insert(QStringLiteral("fallbackElapsedSeconds"), elapsed);
    segment.record.insert(QStringLiteral("fallbackOutcome"), QStringLiteral("failed-or-empty"));
    keepNoisyOriginal();
}

// Handles a text that is confident and in the right language but short for its length. Whisper's
// text replaces it only if it is not in another language and has clearly more words; in every
// other case the first pass is shipped, with the reason under "rescueOutcome".
QCoro::Task<> PreChunkedTranscription::rescueTruncation(FluidAudioChunkingHost& host, Run& run, Segment& segment) {
    const double duration = segment.duration(run.sampleRate);
    const int words = wordCount(segment.trimmed);
    const double expected = duration * kExpectedWordsPerSecond;
    prechunkLog(segment.prefix() + QStringLiteral(" suspected acoustic truncation: %1 words for ").arg(words) +
                f1(duration) + QStringLiteral("s (expected ~%1)").arg(qint64(expected)));

    // Closes the record, so each caller notes its outcome first.
    const auto keepFirstPass = [&run, &segment] {
        ship(run, segment.index, segment.trimmed, segment.first.tokenTimings, segment.first.confidence);
        segment.record.insert(QStringLiteral("decision"), QStringLiteral("kept-suspected-truncation-no-rescue"));
        segment.record.insert(QStringLiteral("reason"), QStringLiteral("high conf + monolingual but density below 50% "
                                                                       "of expected; rescue did not help"));
        run.chunkRecords.append(segment.record);
        run.previousRawText = segment.trimmed;
    };

    if (!defaults().boolForKey(SettingsKeys::whisperFallbackEnabled)) {
        segment.record.insert(QStringLiteral("rescueOutcome"), QStringLiteral("fallback-disabled"));
        keepFirstPass();
        co_return;
    }
    const std::optional<QString> language =
        fluid_audio::resolveFallbackLanguage(segment.selectedLanguage, run.segmentTexts);
    if (!language) {
        segment.record.insert(QStringLiteral("rescueOutcome"), QStringLiteral("no-fallback-lang"));
        keepFirstPass();
        co_return;
    }

    QElapsedTimer start;
    start.start();
    const std::optional<QString> rescued = co_await whisperRescue(
        host, segment.samples, run.sampleRate, language, segment.prefix() + QStringLiteral(" Whisper rescue"));
    if (!rescued) {
        prechunkLog(segment.prefix() + QStringLiteral(" Whisper rescue empty/failed — keeping Parakeet output"));
        segment.record.insert(QStringLiteral("rescueOutcome"), QStringLiteral("failed-or-empty"));
        keepFirstPass();
        co_return;
    }

    const int rescuedWords = wordCount(*rescued);
    const double elapsed = seconds(start);
    const std::optional<QString> detected = LanguageIdentifier::shared()->identify(*rescued).dominantLanguage;
    const QString base = fluid_audio::primaryLanguageSubtag(*language);
    // Only the primary subtags are compared, so a regional variant of the expected language
    // passes. A text whose language cannot be told is not refused.
    if (detected && fluid_audio::primaryLanguageSubtag(*detected) != base) {
        prechunkLog(segment.prefix() + QStringLiteral(" Whisper rescue produced wrong language (got ") + *detected +
                    QStringLiteral(", expected ") + base + QStringLiteral(") — keeping Parakeet output"));
        segment.record.insert(QStringLiteral("rescueOutcome"), QStringLiteral("wrong-lang-") + *detected);
        segment.record.insert(QStringLiteral("rescuedWords"), rescuedWords);
        keepFirstPass();
        co_return;
    }
    // Truncated to a whole number and then compared strictly: 8 words give 10.4, so 10, and the
    // rescue needs at least 11.
    const int threshold = int(double(words) * 1.3);
    if (rescuedWords > threshold) {
        prechunkLog(segment.prefix() + QStringLiteral(" RESCUED from truncation: %1 → %2 words via Whisper (")
                                           .arg(words)
                                           .arg(rescuedWords) +
                    QString::asprintf("%.2fs", elapsed) + QStringLiteral(")"));
        ship(run, segment.index, *rescued, std::nullopt, segment.first.confidence);
        segment.record.insert(QStringLiteral("decision"), QStringLiteral("kept-rescued-truncation"));
        segment.record.insert(QStringLiteral("reason"),
                              QStringLiteral("high-conf Parakeet output truncated; whisper produced more content"));
        segment.record.insert(QStringLiteral("parakeetText"), segment.trimmed);
        segment.record.insert(QStringLiteral("fallbackText"), *rescued);
        segment.record.insert(QStringLiteral("rescueElapsedSeconds"), elapsed);
        segment.record.insert(QStringLiteral("expectedWords"), expected);
        run.chunkRecords.append(segment.record);
        run.previousRawText = segment.trimmed;
        co_return;
    }
    prechunkLog(segment.prefix() + QStringLiteral(" Whisper rescue did not exceed threshold (%1 ≤ 1.3*%2) — keeping "
                                                  "Parakeet output")
                                       .arg(rescuedWords)
                                       .arg(words));
    // Both word counts matter when this record is read: the log line above gives them, and the
    // record keeps the rescue's.
    segment.record.insert(QStringLiteral("rescueOutcome"), QStringLiteral("not-longer"));
    segment.record.insert(QStringLiteral("rescuedWords"), rescuedWords);
    keepFirstPass();
}

// MARK: - The sub-chunk retry

QCoro::Task<std::optional<SubChunkRetry>> PreChunkedTranscription::retrySegmentWithSubChunks(
    FluidAudioChunkingHost& host, SampleView segmentSamples, int sampleRate, QString scope,
    std::shared_ptr<ParakeetRecognizer> recognizer, std::optional<QString> expectedLanguage) {
    // Hears the segment again in short overlapping pieces and joins their texts. There is no
    // result when the rate is unusable, the segment is too short or fits in one piece, or a piece
    // before the last one is doubtful; the caller then turns to its next means.
    if (sampleRate <= 0) co_return std::nullopt;
    const double duration = double(segmentSamples.size()) / double(sampleRate);
    if (duration < kShortestRetriedSeconds) co_return std::nullopt;
    const std::vector<std::pair<std::size_t, std::size_t>> pieces = subChunkPieces(segmentSamples.size(), sampleRate);
    // A single piece would only repeat the first pass over the same samples.
    if (pieces.size() < 2) co_return std::nullopt;
    const QString tag = QStringLiteral("[RETRY ") + scope + QStringLiteral("] ");
    retryLog(tag + QStringLiteral("sub-chunking into %1 pieces (5.0s each, 2.0s overlap)").arg(pieces.size()));

    // Pieces are checked for foreign speech only if the user named a language and Whisper may be
    // used to repair them.
    const bool gate = isChosenLanguage(expectedLanguage) &&
                      defaults().boolForKey(SettingsKeys::whisperFallbackEnabled);
    QStringList kept;
    // Starts at the top and falls to the weakest piece kept, which becomes the confidence of the
    // whole.
    float minConfidence = 1.0f;
    int repairs = 0;
    // Once the gate has judged a piece to be real foreign speech, the remaining pieces of the
    // segment are not sent to it.
    bool refused = false;
    const std::size_t n = pieces.size();
    for (std::size_t i = 1; i <= n; ++i) {
        const auto [from, to] = pieces[i - 1];
        const SampleView piece = segmentSamples.slice(from, to - from);
        const QString label = scope + QStringLiteral("/sub%1").arg(i);
        // Leaves by an exception, so the pieces heard so far are dropped.
        if (host.stopRequested()) failCancelled();
        // Every piece starts from a fresh decoder.
        std::optional<TdtDecoderState> none;
        QCoro::Task<ParakeetPassResult> work = host.transcribeSamples(piece, recognizer, none);
        const ParakeetPassResult pass = co_await work;
        host.logCtcReplacements(pass.replacements, label);
        const QString trimmed = pass.result.text.trimmed();
        retryLog(tag + QStringLiteral("sub%1/%2 conf=").arg(i).arg(n) + f2(pass.result.confidence) +
                 QStringLiteral(" text='") + Graphemes::prefix(trimmed, 40) + QStringLiteral("'"));

        QString text = trimmed;
        if (gate && !refused && fluid_audio::dominantForeignLanguage(trimmed, expectedLanguage)) {
            QCoro::Task<GatedFallbackResult> gated =
                host.runGatedLanguageFallback(piece, sampleRate, *expectedLanguage, label);
            const GatedFallbackResult outcome = co_await gated;
            // An accepted text replaces only the words of the piece; its confidence remains that
            // of the recognizer's pass.
            if (outcome.outcome == QLatin1String("accepted") && outcome.acceptedText) {
                text = *outcome.acceptedText;
                ++repairs;
            } else {
                refused = outcome.outcome == QLatin1String("kept-original-foreign-speech");
            }
        }
        // A weak piece in the middle would leave a hole, so the retry is given up; a weak last
        // piece is just left out. Confidences of 0.95, 0.60 and 0.90 give no result, while 0.95,
        // 0.90 and 0.40 keep the first two pieces with a confidence of 0.90.
        if (pass.result.confidence < kConfidenceThreshold) {
            if (i < n) {
                retryLog(tag + QStringLiteral("sub%1 below threshold mid-segment (%1/%2) — bailing for fallback")
                                   .arg(i)
                                   .arg(n));
                co_return std::nullopt;
            }
            retryLog(tag + QStringLiteral("sub%1 (last) below threshold — keeping prefix (%2 sub(s))")
                               .arg(i)
                               .arg(kept.size()));
            break;
        }
        kept << text;
        minConfidence = std::min(minConfidence, pass.result.confidence);
    }
    if (kept.isEmpty()) co_return std::nullopt;

    ParakeetRecognition merged;
    // Neighbouring pieces heard the same two seconds, so their texts can repeat words where they
    // meet.
    merged.text = fluid_audio::mergeOverlappingTexts(kept);
    merged.confidence = minConfidence;
    merged.duration = duration;
    merged.processingTime = 0.0;
    if (repairs > 0 || refused) {
        retryLog(tag + QStringLiteral("gate stats: %1 sub-chunk repair(s), %2 foreign refusal(s)")
                           .arg(repairs)
                           .arg(refused ? 1 : 0));
    }
    // Refusals are 0 or 1, as the gate is not asked again after the first.
    co_return SubChunkRetry{std::move(merged), SubChunkGateStats{repairs, refused ? 1 : 0}};
}

// MARK: - The merge

ParakeetRecognition PreChunkedTranscription::finalMerge(FluidAudioChunkingHost& host, Run& run) {
    // The diagnostics come first and describe the whole plan; the text is then joined from the
    // shipped segments alone.
    const std::int64_t total = std::int64_t(run.totalSamples);
    const double duration = run.sampleRate > 0 ? double(total) / double(run.sampleRate) : 0.0;

    // Used only for the shadow statistics; these boundaries have no effect on the text.
    const std::vector<fluid_audio::FixedChunkBoundary> fixed = fluid_audio::fixedChunkBoundaries(total, run.sampleRate);
    const bool shadow = defaults().value(SettingsKeys::vadShadowEvalEnabled);
    host.setDiagnostic(QVariant(fluid_audio::vadShadowStatistics(run.regions, fixed, shadow, run.vadAware, duration)),
                       QStringLiteral("vadShadow"));

    int snapped = 0;
    for (const PlannedSegment& segment : run.plan)
        if (segment.snappedToSilence) ++snapped;
    // Windows planned without regions are reported as "fixed", although the planner ran in its
    // silence-snapping mode with nothing to snap to.
    const QString mode = run.vadOnly ? QStringLiteral("vadOnly")
                                     : (run.vadAware ? QStringLiteral("silenceSnap") : QStringLiteral("fixed"));
    const QVariantMap vadAwareChunking = {
        {QStringLiteral("enabled"), run.vadAware || run.vadOnly},
        {QStringLiteral("mode"), mode},
        {QStringLiteral("speechRegionsCount"), int(run.regions.size())},
        {QStringLiteral("snappedCutCount"), snapped},
        {QStringLiteral("totalCutCount"), run.plan.empty() ? 0 : int(run.plan.size()) - 1},
    };
    // The overlap two consecutive segments of the plan really share, at most.
    double overlapUsed = 0.0;
    // Measured from the planned segments and not from the configured overlap, since capped
    // segments can overlap in a plan that otherwise has none.
    for (const double seam : fluid_audio::seamOverlapSeconds(run.plan, run.sampleRate))
        overlapUsed = std::max(overlapUsed, seam);
    host.setDiagnostic(QVariant(vadAwareChunking), QStringLiteral("vadAwareChunking"));
    host.setDiagnostic(QVariant(QStringLiteral("preChunkingFixed")), QStringLiteral("chunkingMethod"));
    host.setDiagnostic(QVariant(run.maxSegmentSeconds), QStringLiteral("maxSegmentSeconds"));
    host.setDiagnostic(QVariant(overlapUsed), QStringLiteral("overlapSeconds"));
    host.setDiagnostic(QVariant(double(kConfidenceThreshold)), QStringLiteral("hallucinationConfidenceThreshold"));
    host.setDiagnostic(QVariant(run.chunkRecords), QStringLiteral("chunks"));

    // A copy, so the seam repair leaves the run's own texts as they were shipped.
    QStringList texts = run.segmentTexts;
    if (defaults().value(SettingsKeys::stripChunkSeamPunctuationEnabled)) {
        // Any value other than "all", including an unset one, selects the restricted mode.
        const bool restricted =
            defaults().stringForKey(QStringLiteral("chunkSeamPunctuationMode")) != std::optional<QString>(QStringLiteral("all"));
        const std::optional<QString> code =
            fluid_audio::seamLanguageCode(defaults().stringForKey(languageKey), texts, *LanguageIdentifier::shared());
        int marks = 0;
        int words = 0;
        // With no language found, or one outside the supported set, the texts stay as they are and
        // the log shows zeros.
        if (code && fluid_audio::seamStripLanguages().contains(*code)) {
            fluid_audio::SeamRepair repaired = fluid_audio::stripSeamPunctuation(texts, *code, restricted);
            // The texts are paired by position with timings and seams below, so the repair must
            // keep their number and order.
            texts = std::move(repaired.texts);
            marks = repaired.removedTerminalMarks;
            words = repaired.decapitalizedWords;
        }
        prechunkLog(QStringLiteral("[SEAM] stripped %1 terminal mark(s), decapitalised %2 word(s) across %3 seam(s)")
                        .arg(marks)
                        .arg(words)
                        .arg(std::max<qsizetype>(0, texts.size() - 1)));
    }

    // Each seam drops only what its two segments both heard.
    const std::vector<double> seams = fluid_audio::seamOverlapSeconds(run.shippedSegments, run.sampleRate);
    ParakeetRecognition merged;
    // The seams come from the shipped segments, not the plan. With segments of 0-15 s, 13-28 s and
    // 26-41 s and the middle one silent, the plan has two seams of 2 s, but the two shipped texts
    // share no audio and nothing should be dropped between them.
    merged.text = fluid_audio::mergeUsingTimings(texts, run.segmentTimings, seams);
    float sum = 0.0f;
    // A plain average in which each shipped segment counts the same, whatever its length: 0.9, 0.8
    // and 0.4 give 0.7. With nothing shipped it is 0, which also avoids a division by zero.
    for (const float confidence : run.segmentConfidences) sum += confidence;
    merged.confidence = run.segmentConfidences.empty() ? 0.0f : sum / float(run.segmentConfidences.size());
    merged.duration = duration;
    merged.processingTime = 0.0;
    prechunkLog(QStringLiteral("[PRECHUNK] Merged: %1 chars from %2 segments")
                    .arg(characters(merged.text))
                    .arg(run.segmentTexts.size()));
    return merged;
}
