#pragma once

#include "ml/vad/voice_activity.h"

#include <QString>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

// Where a long recording is cut into segments before the Parakeet recogniser
// hears it segment by segment. The planner sees only the length of the
// buffer, its sample rate and, optionally, the speech regions the
// voice-activity detector found in it. Two modes:
//
//  - silenceSnap: windows of `maxSegmentSeconds` that overlap by
//    `overlapSeconds`; each cut moves into the silence between speech regions
//    nearest to the window's end, at most `snapRadiusSeconds` away and never
//    closer than `minSegmentSeconds` to the segment's start.
//  - vadOnly: cuts only in the middle of silences of at least
//    `minSilenceSeconds` between speech regions, segments of at least
//    `minSegmentSeconds`, no overlap and no longest segment (the chunking may
//    split long ones at energy dips, energy_dip_split.h).
//
// Seconds become samples by multiplying with the rate and truncating toward
// zero. The planner is a value without state that logs nothing; plan() throws
// std::invalid_argument only for parameters or regions that are not finite
// or whose sample counts do not fit in 64 bits.
//
// A segment is a range of the recording's samples, never a copy of them:
// segmentSamples() gives the view of one segment.
struct SegmentBoundaryPlanner {
    enum class Mode { silenceSnap, vadOnly };

    // [start, end) sample indices; snappedToSilence: the end was placed in a silence.
    struct Segment {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool snappedToSilence = false;

        std::int64_t length() const { return end - start; }
        bool operator==(const Segment&) const = default;
    };

    // A stretch of speech in seconds from the start of the buffer, as the
    // voice-activity detector reports it (ascending by start; regions may
    // touch or overlap).
    using SpeechRegion = ::SpeechRegion;

    // A silence in seconds: (start, end).
    using Gap = std::pair<double, double>;

    double maxSegmentSeconds = 14.9;
    double overlapSeconds = 2.0;
    double snapRadiusSeconds = 2.0;
    double minSegmentSeconds = 1.0;
    Mode mode = Mode::silenceSnap;
    double minSilenceSeconds = 0.2;

    // The segments in ascending order, the last ending at `totalSamples`;
    // none when either number is 0 or less. In silenceSnap mode consecutive
    // segments overlap or touch, so every sample lies in some segment.
    std::vector<Segment> plan(std::int64_t totalSamples, int sampleRate,
                              std::span<const SpeechRegion> speechRegions) const;
    // The vadOnly branch of plan() (the totals must be positive).
    std::vector<Segment> planVadOnly(std::int64_t totalSamples, int sampleRate,
                                     std::span<const SpeechRegion> speechRegions) const;

    // The silences before, between and after the regions over `duration`
    // seconds, whatever their length; none without regions. Touching or
    // overlapping regions leave no gap between them.
    static std::vector<Gap> silenceGaps(std::span<const SpeechRegion> regions, double duration);

    // The mode's name as the logs write it: "silenceSnap", "vadOnly".
    static QString modeName(Mode mode);
};

// The samples of one segment: a view into `samples`, no copy. Throws
// std::out_of_range when the segment does not lie inside the buffer.
std::span<const float> segmentSamples(std::span<const float> samples, const SegmentBoundaryPlanner::Segment& segment);
