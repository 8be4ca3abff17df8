/*
 * Measures how much voiced sound in a recording has no transcript token near it. measure runs the
 * whole path: voicedRegions turns samples into time regions by comparing frame levels with the
 * recording's own noise floor, uncoveredGaps subtracts the widened token spans from them, and the
 * remaining gaps are summed up. mergeNearby serves both sides, closing short pauses in the voice
 * and between tokens alike, and supplies the start order that the subtraction depends on.
 */
#include "engines/content_loss_probe.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

using Region = ContentLossProbe::Region;

std::vector<Region> ContentLossProbe::voicedRegions(std::span<const float> samples, int sampleRate) {
    if (sampleRate <= 0) return {};
    const std::size_t frameLength = std::size_t(double(sampleRate) * kFrameSeconds);
    // A rate below 50 makes frameLength 0, and the division below needs at least 1.
    if (frameLength < 1 || samples.size() < frameLength) return {};

    const std::size_t frames = samples.size() / frameLength;
    std::vector<double> levels(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        const float* frame = samples.data() + f * frameLength;
        for (std::size_t i = 0; i < frameLength; ++i) sum += double(frame[i]) * double(frame[i]);
        const double rms = std::sqrt(sum / double(frameLength));
        // Digital silence would give log10(0), minus infinity; the floor makes it -180 dB.
        levels[f] = 20.0 * std::log10(std::max(rms, kLevelFloorRms));
    }
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    // The threshold follows the recording: with 100 frames the floor is the eleventh lowest level,
    // with fewer than 10 the lowest one.
    const double threshold = sorted[frames / 10] + kVoicedMarginDb;

    std::vector<Region> regions;
    std::size_t runStart = 0;
    bool inRun = false;
    for (std::size_t f = 0; f < frames; ++f) {
        const bool voiced = levels[f] > threshold;
        if (voiced && !inRun) {
            runStart = f;
            inRun = true;
        } else if (!voiced && inRun) {
            regions.push_back({double(runStart) * kFrameSeconds, double(f) * kFrameSeconds});
            inRun = false;
        }
    }
    if (inRun) regions.push_back({double(runStart) * kFrameSeconds, double(frames) * kFrameSeconds});
    // Joining must come before dropping: two 0.3 s regions 0.1 s apart become one of 0.7 s and
    // stay, while the other order would lose both.
    return dropShortRegions(mergeNearby(std::move(regions)));
}

std::vector<Region> ContentLossProbe::mergeNearby(std::vector<Region> regions) {
    std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
    std::vector<Region> out;
    for (const Region& region : regions) {
        if (!out.empty() && region.start - out.back().end <= kMergeDistanceSeconds) {
            // A region nested in the previous one, such as 1 to 2 within 0 to 5, must not pull the
            // end back.
            out.back().end = std::max(out.back().end, region.end);
        } else {
            out.push_back(region);
        }
    }
    return out;
}

std::vector<Region> ContentLossProbe::dropShortRegions(const std::vector<Region>& regions) {
    std::vector<Region> out;
    for (const Region& region : regions)
        if (region.end - region.start >= kShortestVoicedSeconds) out.push_back(region);
    return out;
}

std::vector<Region> ContentLossProbe::uncoveredGaps(const std::vector<Region>& voiced,
                                                    const std::vector<Region>& tokenSpans) {
    std::vector<Region> widened;
    widened.reserve(tokenSpans.size());
    for (const Region& span : tokenSpans)
        widened.push_back({span.start - kTokenWideningSeconds, span.end + kTokenWideningSeconds});
    // With the widening, tokens up to about 0.7 s apart leave no hole: 0.25 s from each side plus
    // the joining distance of 0.2 s.
    const std::vector<Region> covered = mergeNearby(std::move(widened));

    std::vector<Region> gaps;
    for (const Region& region : voiced) {
        // cursor marks how far the region is accounted for. For a region 2 to 10 and a span 3 to
        // 5, the pieces are 2 to 3 and 5 to 10, and only the second is long enough to be kept.
        double cursor = region.start;
        for (const Region& span : covered) {
            if (span.end <= region.start || span.start >= region.end) continue;
            if (span.start > cursor) gaps.push_back({cursor, std::min(region.end, span.start)});
            cursor = std::max(cursor, span.end);
            if (cursor >= region.end) break;
        }
        if (region.end > cursor) gaps.push_back({cursor, region.end});
    }
    std::vector<Region> kept;
    for (const Region& gap : gaps)
        if (gap.end - gap.start >= kShortestGapSeconds) kept.push_back(gap);
    return kept;
}

ContentLossProbe::Measurement ContentLossProbe::measure(std::span<const float> samples, int sampleRate,
                                                        const std::vector<Region>& tokenSpans) {
    const std::vector<Region> voiced = voicedRegions(samples, sampleRate);
    const std::vector<Region> gaps = uncoveredGaps(voiced, tokenSpans);
    Measurement measurement;
    for (const Region& region : voiced) measurement.voicedSeconds += std::max(0.0, region.end - region.start);
    for (const Region& gap : gaps) {
        const double length = std::max(0.0, gap.end - gap.start);
        // Only kept gaps count, so uncovered pieces below 1.5 s do not appear in the result.
        measurement.uncoveredSeconds += length;
        measurement.worstGapSeconds = std::max(measurement.worstGapSeconds, length);
    }
    measurement.gapCount = int(gaps.size());
    return measurement;
}
