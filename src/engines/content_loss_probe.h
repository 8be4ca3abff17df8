#pragma once

#include <span>
#include <vector>

// Finds speech that a recognition left out: the voiced stretches of a
// recording, from frame energy alone, that no token of the transcript
// covers. Stateless; every function is pure.
//
// Voiced regions: frames of 20 ms (the whole part of rate × 0.02 samples),
// each at 20 × log10(max(RMS, 1e-9)) dB; the noise floor is the level at
// index (frames ÷ 10) of the levels in ascending order; a frame more than
// 10 dB above the floor is voiced. Runs of voiced frames become regions
// (frame times are multiples of exactly 0.02 s), regions at most 0.2 s apart
// are joined, and regions shorter than 0.4 s are dropped.
//
// Covered spans: each token widened by 0.25 s on both sides, joined the same
// way. Gaps: the parts of voiced regions no covered span reaches, kept when
// at least 1.5 s long.
class ContentLossProbe {
public:
    ContentLossProbe() = delete;

    static constexpr double kFrameSeconds = 0.02;
    static constexpr double kLevelFloorRms = 1e-9;
    static constexpr double kVoicedMarginDb = 10.0;
    static constexpr double kMergeDistanceSeconds = 0.2;
    static constexpr double kShortestVoicedSeconds = 0.4;
    static constexpr double kTokenWideningSeconds = 0.25;
    static constexpr double kShortestGapSeconds = 1.5;

    // A stretch of the recording in seconds from its start: a voiced region,
    // a token's span or an uncovered gap.
    struct Region {
        double start = 0.0;
        double end = 0.0;
        bool operator==(const Region&) const = default;
    };

    struct Measurement {
        int gapCount = 0;
        double voicedSeconds = 0.0;
        double uncoveredSeconds = 0.0;
        double worstGapSeconds = 0.0;  // 0 without gaps
        bool operator==(const Measurement&) const = default;
    };

    // The voiced regions and the gaps left by `tokenSpans` (token starts and
    // ends in seconds, in transcript order). Negative durations count as 0.
    static Measurement measure(std::span<const float> samples, int sampleRate, const std::vector<Region>& tokenSpans);
    // Sorted by start, joined and filtered; none for a non-positive rate or
    // fewer samples than one frame.
    static std::vector<Region> voicedRegions(std::span<const float> samples, int sampleRate);
    // Sorted by start; a region starting at most 0.2 s after the previous
    // end (or overlapping it) is joined into it.
    static std::vector<Region> mergeNearby(std::vector<Region> regions);
    // The regions of at least 0.4 s, in order.
    static std::vector<Region> dropShortRegions(const std::vector<Region>& regions);
    // The gaps of at least 1.5 s, in the order of the voiced regions.
    static std::vector<Region> uncoveredGaps(const std::vector<Region>& voiced, const std::vector<Region>& tokenSpans);
};
