/*
 * Turns a recording's length and its speech regions into sample ranges to transcribe one after
 * another. plan() checks the parameters, then either hands over to planVadOnly() or walks
 * overlapping windows itself; both look for cuts in the gaps that silenceGaps() derives from the
 * regions. Positions are reckoned in seconds while a cut is chosen and become truncated sample
 * indices when a segment is stored. segmentSamples() later applies such a range to the real
 * buffer.
 */
#include "engines/segment_boundary_planner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// Sample counts stay well inside 64 bits, so that sums of two never overflow.
constexpr double kLargestSampleCount = 4.0e18;

// A NaN would make the comparisons in the planning code false without any sign of trouble, so it
// is refused up front.
void requireFinite(double value, const char* what) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument(std::string("segment planner: ") + what + " is not a finite number");
    }
}

// seconds × rate, truncated toward zero.
std::int64_t toSamples(double seconds, int sampleRate, const char* what) {
    // The product can overflow to infinity even when the seconds are finite. The test must come
    // before the cast, because converting a double outside the integer's range is undefined. 14.9
    // s at 16000 Hz gives 238400.
    const double samples = seconds * double(sampleRate);
    if (!std::isfinite(samples) || std::fabs(samples) > kLargestSampleCount) {
        throw std::invalid_argument(std::string("segment planner: ") + what + " does not fit in a sample count");
    }
    return std::int64_t(samples);
}

// Unchecked, a NaN bound would drop out of the comparisons in silenceGaps() unnoticed, and an
// infinite end would swallow the gaps after it.
void requireFiniteRegions(std::span<const SegmentBoundaryPlanner::SpeechRegion> regions) {
    for (const auto& region : regions) {
        if (!std::isfinite(region.start) || !std::isfinite(region.end)) {
            throw std::invalid_argument("segment planner: a speech region has a bound that is not a finite number");
        }
    }
}

}  // namespace

std::vector<SegmentBoundaryPlanner::Gap> SegmentBoundaryPlanner::silenceGaps(std::span<const SpeechRegion> regions,
                                                                             double duration) {
    std::vector<Gap> gaps;
    // No regions means nothing is known about silence, so the result is empty rather than one gap
    // over the whole duration.
    if (regions.empty()) return gaps;
    gaps.reserve(regions.size() + 1);
    double cursor = 0.0;
    for (const SpeechRegion& region : regions) {
        if (region.start > cursor) gaps.emplace_back(cursor, region.start);
        // The cursor is the furthest speech end so far and never moves back, so a region nested in
        // an earlier one opens no false gap. Regions 1-3, 2-2.5 and 5-6 over 8 s give (0, 1), (3,
        // 5) and (6, 8).
        cursor = std::max(cursor, region.end);
    }
    if (duration > cursor) gaps.emplace_back(cursor, duration);
    return gaps;
}

QString SegmentBoundaryPlanner::modeName(Mode mode) {
    switch (mode) {
    case Mode::silenceSnap: return QStringLiteral("silenceSnap");
    case Mode::vadOnly: return QStringLiteral("vadOnly");
    }
    // Reached only for a value outside the enum; plan() likewise treats whatever is not vadOnly as
    // silenceSnap.
    return QStringLiteral("silenceSnap");
}

std::vector<SegmentBoundaryPlanner::Segment> SegmentBoundaryPlanner::plan(
    std::int64_t totalSamples, int sampleRate, std::span<const SpeechRegion> speechRegions) const {
    if (totalSamples <= 0 || sampleRate <= 0) return {};
    requireFinite(snapRadiusSeconds, "the snap radius");
    requireFinite(minSegmentSeconds, "the shortest segment");
    requireFinite(minSilenceSeconds, "the shortest silence");
    requireFiniteRegions(speechRegions);
    // The longest segment and the overlap are converted only below, so vadOnly ignores them.
    if (mode == Mode::vadOnly) return planVadOnly(totalSamples, sampleRate, speechRegions);

    const std::int64_t maxSamples = toSamples(maxSegmentSeconds, sampleRate, "the longest segment");
    const std::int64_t overlapSamples = toSamples(overlapSeconds, sampleRate, "the overlap");
    std::int64_t step = maxSamples - overlapSamples;
    // An overlap as long as the window would stop the walk; a step of at least 1 also keeps the
    // division in reserve() valid.
    if (step <= 0) step = 1;
    if (totalSamples <= maxSamples) return {Segment{0, totalSamples, false}};

    const double rate = double(sampleRate);
    const std::vector<Gap> gaps = speechRegions.empty() ? std::vector<Gap>()
                                                        : silenceGaps(speechRegions, double(totalSamples) / rate);
    // Silences of regions in time order come out in order and apart, and the
    // snap windows only move forward: each window looks at the gaps from the
    // first that does not end before it, up to the first that starts after
    // it (the others have nothing usable). Regions out of order make gaps out
    // of order, which are then all looked at for every window.
    const bool gapsInOrder =
        std::adjacent_find(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return b.first < a.second; }) ==
        gaps.end();
    std::size_t firstGap = 0;

    std::vector<Segment> segments;
    segments.reserve(std::size_t(totalSamples / step + 2));
    std::int64_t start = 0;
    while (true) {
        if (start + maxSamples >= totalSamples) {
            segments.push_back(Segment{start, totalSamples, false});
            break;
        }
        const double nominal = double(start + maxSamples) / rate;
        // Both terms grow with start, so the lower bound never falls from one window to the next,
        // which is what lets firstGap advance for good. If the minimum length pushes lo past hi,
        // no gap is searched and the nominal cut stands.
        const double lo = std::max(nominal - snapRadiusSeconds, double(start) / rate + minSegmentSeconds);
        const double hi = nominal + snapRadiusSeconds;

        std::optional<double> best;
        double bestDistance = 0.0;
        if (!gaps.empty() && hi >= lo) {
            std::size_t from = 0;
            if (gapsInOrder) {
                while (firstGap < gaps.size() && gaps[firstGap].second < lo) ++firstGap;
                from = firstGap;
            }
            for (std::size_t g = from; g < gaps.size(); ++g) {
                const auto& [a, b] = gaps[g];
                if (gapsInOrder && a > hi) break;
                // Only the part of the gap inside the window can take the cut. With the nominal
                // cut at 14.9 s and a radius of 2 s, the gap 12-13 is usable from 12.9 to 13; its
                // middle, 12.5, lies outside, so the cut goes to 13, the end nearer to 14.9.
                const double usableLo = std::max(lo, a);
                const double usableHi = std::min(hi, b);
                if (usableHi < usableLo) continue;
                const double middle = (a + b) / 2.0;
                double candidate;
                if (middle >= usableLo && middle <= usableHi) {
                    candidate = middle;
                } else {
                    // The end nearer the nominal cut; the upper one on a tie.
                    candidate = std::fabs(usableLo - nominal) < std::fabs(usableHi - nominal) ? usableLo : usableHi;
                }
                const double distance = std::fabs(candidate - nominal);
                // The strict comparison keeps the gap seen first when two are equally far away.
                if (!best || distance < bestDistance) {
                    best = candidate;
                    bestDistance = distance;
                }
            }
        }
        const std::int64_t cut = std::int64_t((best ? *best : nominal) * rate);
        // At least one sample per segment, and a step of at least 1, make start grow on each
        // round, so the loop ends.
        const std::int64_t end = std::clamp(cut, start + 1, totalSamples);
        segments.push_back(Segment{start, end, best.has_value()});

        // The next segment starts one overlap before this end, but never
        // after it: a cut that moved earlier than the overlap reaches back
        // (or a sample lost to rounding) must not leave audio in no segment.
        const std::int64_t next = std::max(start + step, end - overlapSamples);
        start = std::min(next, end);
        if (start >= totalSamples) break;
    }
    return segments;
}

std::vector<SegmentBoundaryPlanner::Segment> SegmentBoundaryPlanner::planVadOnly(
    std::int64_t totalSamples, int sampleRate, std::span<const SpeechRegion> speechRegions) const {
    if (totalSamples <= 0 || sampleRate <= 0) return {};
    if (speechRegions.empty()) return {Segment{0, totalSamples, false}};
    // Repeated from plan() because this method can also be called directly.
    requireFiniteRegions(speechRegions);

    const double rate = double(sampleRate);
    const double duration = double(totalSamples) / rate;
    const auto samplesAt = [&](double seconds) { return toSamples(seconds, sampleRate, "a cut"); };

    std::vector<Segment> segments;
    double previous = 0.0;
    for (const auto& [a, b] : silenceGaps(speechRegions, duration)) {
        // Only silences inside the recording hold a cut, never its leading or trailing one.
        if (!(a > 0.001) || !(b - a >= minSilenceSeconds) || !(b < duration - 0.001)) continue;
        const double cut = (a + b) / 2.0;
        // A skipped cut leaves previous where it was, so the short stretch joins the next segment.
        // With a minimum of 1 s, silences centred at 0.6 s and 5 s give a first segment from 0 to
        // 5 s.
        if (cut - previous < minSegmentSeconds) continue;
        // This start and the preceding segment's end truncate the same seconds value, so
        // neighbours meet without a gap or an overlap.
        const std::int64_t s = std::max<std::int64_t>(samplesAt(previous), 0);
        const std::int64_t e = std::min(samplesAt(cut), totalSamples);
        if (s < e) segments.push_back(Segment{s, e, true});
        previous = cut;
    }

    const std::int64_t tailStart = std::max<std::int64_t>(samplesAt(previous), 0);
    if (tailStart < totalSamples) {
        const double tailSeconds = double(totalSamples - tailStart) / rate;
        // A tail that is too short extends the last segment: a cut at 9.5 s in a 10 s recording
        // with a 1 s minimum moves that end to 10 s. Without an earlier segment the tail stands
        // alone, however short.
        if (tailSeconds < minSegmentSeconds && !segments.empty()) {
            segments.back().end = totalSamples;
        } else {
            segments.push_back(Segment{tailStart, totalSamples, false});
        }
    }
    if (segments.empty()) return {Segment{0, totalSamples, false}};
    return segments;
}

std::span<const float> segmentSamples(std::span<const float> samples, const SegmentBoundaryPlanner::Segment& segment) {
    // The first two tests prove the end is not negative, so the unsigned cast keeps its value.
    // Equal bounds pass and give an empty view.
    if (segment.start < 0 || segment.end < segment.start || std::uint64_t(segment.end) > samples.size()) {
        throw std::out_of_range("segment [" + std::to_string(segment.start) + ", " + std::to_string(segment.end) +
                                ") lies outside a buffer of " + std::to_string(samples.size()) + " samples");
    }
    return samples.subspan(std::size_t(segment.start), std::size_t(segment.end - segment.start));
}
