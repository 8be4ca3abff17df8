/*
 * Shortens overlong segments by cutting them in the middle of sustained quiet runs. Samples are
 * first reduced to one level per window, and everything after that works on the levels alone: a
 * range's levels give a threshold, windows at or below it are gathered into runs, and the centre
 * of an accepted run becomes the cut. Both sides of a cut are examined again with the same levels,
 * which works because a cut lies a whole number of windows after the segment's start. No state
 * outlives a call.
 */
#include "engines/energy_dip_split.h"

#include "base/debug_logger.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace fluid_audio {

namespace {

constexpr double kWindowSeconds = 0.05;
constexpr double kNearSilentRms = 1e-9;
constexpr float kNearSilentLevel = -120.0f;
// Lies above kNearSilentLevel so that digital silence stays out of the floor and span; a few
// zeroed windows would otherwise pull the floor to -120 and make ordinary noise look loud.
constexpr float kValidLevelAbove = -100.0f;
constexpr std::size_t kFewestWindows = 3;
constexpr float kSmallestSpanDB = 10.0f;
constexpr float kSpanShare = 0.2f;
constexpr float kSmallestMarginDB = 6.0f;
constexpr std::size_t kShortestQuietRun = 4;
constexpr double kEdgeSeconds = 1.5;

using Segment = SegmentBoundaryPlanner::Segment;

// Truncates to whole samples: 16000 Hz gives 800, 11025 Hz gives 551. The minimum of 1 keeps the
// loops that step by it moving and the divisions by it defined.
std::int64_t windowLength(int sampleRate) {
    return std::max<std::int64_t>(std::int64_t(kWindowSeconds * double(sampleRate)), 1);
}

}  // namespace

std::int64_t levelWindowSamples(int sampleRate) { return windowLength(sampleRate); }

std::vector<float> windowLevelsDB(std::span<const float> samples, int sampleRate, std::int64_t start,
                                  std::int64_t end) {
    std::vector<float> levels;
    const std::int64_t from = std::max<std::int64_t>(start, 0);
    const std::int64_t to = std::min<std::int64_t>(end, std::int64_t(samples.size()));
    if (from >= to) return levels;
    const std::int64_t window = windowLength(sampleRate);
    // Rounded up to count a partial last window: 2000 samples in windows of 800 make 3 levels, the
    // last from 400 samples.
    levels.reserve(std::size_t((to - from + window - 1) / window));
    for (std::int64_t at = from; at < to; at += window) {
        const std::int64_t stop = std::min(at + window, to);
        double sum = 0.0;
        for (std::int64_t i = at; i < stop; ++i) {
            const double value = samples[std::size_t(i)];
            sum += value * value;
        }
        // Divides by the window's real length, so a short last window is not measured as quieter
        // than it is.
        const double rms = std::sqrt(sum / double(stop - at));
        levels.push_back(rms > kNearSilentRms ? float(20.0 * std::log10(rms)) : kNearSilentLevel);
    }
    return levels;
}

std::optional<EnergyDipCut> bestEnergyDipCut(std::span<const float> samples, int sampleRate, std::int64_t start,
                                             std::int64_t end) {
    const std::vector<float> levels = windowLevelsDB(samples, sampleRate, start, end);
    return bestEnergyDipCutOfLevels(levels, sampleRate, start, end);
}

std::optional<EnergyDipCut> bestEnergyDipCutOfLevels(std::span<const float> levels, int sampleRate, std::int64_t start,
                                                     std::int64_t end) {
    if (levels.size() < kFewestWindows) return std::nullopt;

    std::size_t validCount = 0;
    float floor = 0.0f;
    float loud = 0.0f;
    for (const float level : levels) {
        // Skipped windows do not count towards validCount either, so a range of almost pure
        // silence is left whole. The negated test also skips NaN.
        if (!(level > kValidLevelAbove)) continue;
        if (validCount == 0) {
            floor = loud = level;
        } else {
            floor = std::min(floor, level);
            loud = std::max(loud, level);
        }
        ++validCount;
    }
    if (validCount < kFewestWindows) return std::nullopt;

    const float span = loud - floor;
    if (span < kSmallestSpanDB) {
        DebugLogger::shared().logEngine(
            QString::asprintf("[VAD-BOUND] no split: dynamic range %.1fdB < %.1fdB (floor %.1f, loud %.1f)", span,
                              double(kSmallestSpanDB), floor, loud));
        return std::nullopt;
    }
    // With floor -60 and loud -20 the span is 40 and the threshold -60 + 8 = -52. Below a span of
    // 30 the fixed margin is the larger one: a span of 12 gives 2.4, so 6 is used.
    const float threshold = floor + std::max(kSpanShare * span, kSmallestMarginDB);

    const std::int64_t hop = windowLength(sampleRate);
    const std::int64_t edge = std::int64_t(kEdgeSeconds * double(sampleRate));
    const std::int64_t middle = (start + end) / 2;

    std::optional<std::int64_t> kept;
    std::int64_t keptDistance = 0;
    float keptRunFloor = 0.0f;
    std::size_t runStart = 0;
    bool inRun = false;
    float runFloor = 0.0f;
    const auto closeRun = [&](std::size_t runEnd) {
        // The run is [runStart, runEnd), so the difference is its number of windows. Shorter dips,
        // such as a brief gap between words, are passed over.
        if (runEnd - runStart < kShortestQuietRun) return;
        const std::int64_t centre = std::int64_t((runStart + runEnd) / 2);
        // Window 0 is taken to begin at `start`. A run over windows 100 to 109 has centre 105,
        // which at 16 kHz is 84000 samples after `start`. Keeping the cut on a window boundary is
        // what lets the levels be reused for the stretches.
        const std::int64_t candidate = start + centre * hop;
        // Only the centre is tested, so a long run touching an end can still qualify: 4 s of
        // closing quiet has its centre 2 s from the end.
        if (candidate - start < edge || end - candidate < edge) return;
        const std::int64_t distance = std::llabs(candidate - middle);
        // The strict comparison lets the earlier of two equally distant runs win.
        if (!kept || distance < keptDistance) {
            kept = candidate;
            keptDistance = distance;
            keptRunFloor = runFloor;
        }
    };
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Near-silent windows count as quiet here although they were left out of the floor, so a
        // run's own floor can be lower than the range's floor.
        if (levels[i] <= threshold) {
            if (!inRun) {
                inRun = true;
                runStart = i;
                runFloor = levels[i];
            } else {
                runFloor = std::min(runFloor, levels[i]);
            }
        } else if (inRun) {
            inRun = false;
            closeRun(i);
        }
    }
    // A run that reaches the last window has no louder window after it to close it.
    if (inRun) closeRun(levels.size());

    if (!kept) {
        DebugLogger::shared().logEngine(QString::asprintf(
            "[VAD-BOUND] no split: no run of %.2fs stayed under %.1fdB (floor %.1f, loud %.1f, span %.1f, margin %.1f)",
            0.2, threshold, floor, loud, span, double(kSmallestMarginDB)));
        return std::nullopt;
    }
    return EnergyDipCut{*kept, floor, threshold, span, keptRunFloor};
}

EnergyDipSplit splitLongSegmentsAtEnergyDips(std::span<const Segment> segments, std::span<const float> samples,
                                             int sampleRate) {
    EnergyDipSplit split;
    if (sampleRate <= 0) {
        split.segments.assign(segments.begin(), segments.end());
        return split;
    }
    const std::int64_t maxLength = std::int64_t(kLongestUnsplitSegmentSeconds * double(sampleRate));
    for (const Segment& segment : segments) {
        if (segment.end - segment.start <= maxLength) {
            split.segments.push_back(segment);
            continue;
        }
        // Within the buffer, as the levels are.
        const std::int64_t end = std::min<std::int64_t>(segment.end, std::int64_t(samples.size()));
        // Only the levels are clipped to the buffer. The segment is passed on with its own end, so
        // its last stretch still ends where the segment did.
        const std::vector<float> levels = windowLevelsDB(samples, sampleRate, segment.start, end);
        EnergyDipSplit part = splitLongSegmentAtEnergyDips(segment, levels, sampleRate);
        split.segments.insert(split.segments.end(), part.segments.begin(), part.segments.end());
        split.cuts.insert(split.cuts.end(), part.cuts.begin(), part.cuts.end());
    }
    return split;
}

EnergyDipSplit splitLongSegmentAtEnergyDips(const Segment& segment, std::span<const float> levels, int sampleRate) {
    EnergyDipSplit split;
    if (sampleRate <= 0) {
        split.segments.push_back(segment);
        return split;
    }
    const std::int64_t maxLength = std::int64_t(kLongestUnsplitSegmentSeconds * double(sampleRate));
    const std::int64_t hop = windowLength(sampleRate);
    // Every range starts at the segment's start or at a cut, a whole number
    // of windows after it: its windows are the segment's, from the first.
    const auto levelsOf = [&](std::int64_t start, std::int64_t end) {
        // For a segment starting at 0 with windows of 800, a range starting at 84000 begins at
        // level 105. Both indexes are limited to the levels at hand, so a short level list gives a
        // short or empty span.
        const std::size_t first = std::min(std::size_t((start - segment.start) / hop), levels.size());
        const std::size_t last = std::min(std::size_t((end - segment.start + hop - 1) / hop), levels.size());
        return levels.subspan(first, last > first ? last - first : 0);
    };

    // Each range is cut at the dip nearest its middle; the left share is
    // split (and written out) before the rest of the range is looked at
    // again. The pending ranges form a stack instead of a recursion, so a
    // very long segment cannot exhaust the thread's stack.
    struct Range {
        std::int64_t start;
        std::int64_t end;
        bool snapped;
    };
    std::vector<Range> pending;
    pending.push_back(Range{segment.start, segment.end, segment.snappedToSilence});
    while (!pending.empty()) {
        Range& range = pending.back();
        if (range.end - range.start > maxLength) {
            const std::optional<EnergyDipCut> cut =
                bestEnergyDipCutOfLevels(levelsOf(range.start, range.end), sampleRate, range.start, range.end);
            // A cut strictly inside the range makes both parts shorter than the range, which
            // guarantees that the loop ends.
            if (cut && cut->sample > range.start && cut->sample < range.end) {
                split.cuts.push_back(*cut);
                const Range left{range.start, cut->sample, true};
                // The rest stays on the stack in place, with its own end and flag, beneath the
                // left part. Popping therefore writes the stretches in time order.
                range.start = cut->sample;
                pending.push_back(left);  // `range` is not used after this
                continue;
            }
        }
        // Reached by a range that is short enough and by a longer one without a usable dip, which
        // is kept whole.
        split.segments.push_back(Segment{range.start, range.end, range.snapped});
        pending.pop_back();
    }
    return split;
}

// Here -100 stands only for an empty or exactly zero RMS and is no lower limit: an RMS of 1e-6
// gives -120.
float rmsDb(std::span<const float> samples) {
    if (samples.empty()) return -100.0f;
    double sum = 0.0;
    for (const float value : samples) sum += double(value) * double(value);
    const double rms = std::sqrt(sum / double(samples.size()));
    return rms > 0.0 ? float(20.0 * std::log10(rms)) : -100.0f;
}

}  // namespace fluid_audio
