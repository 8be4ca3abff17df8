#pragma once

#include "engines/segment_boundary_planner.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fluid_audio {

// Splitting of long segments at their quietest stretch. In voice-activity-only
// chunking a noisy room can make one segment of minutes; every segment longer
// than 11 s is cut where the level dips, judged against the segment's own
// noise floor and dynamic range: levels of consecutive 50 ms windows, a quiet
// threshold max(0.2 × span, 6 dB) above the floor, runs of at least four
// quiet windows, the run nearest the middle that is at least 1.5 s from
// either end. Levels are dB of full scale for samples in -1 ... 1.
//
// The operations read only their arguments; the reasons a segment is not
// split go to the engine debug log ("[VAD-BOUND] ...").

// One chosen cut.
struct EnergyDipCut {
    std::int64_t sample = 0;  // index in the recording
    float floorDB = 0;        // quietest valid window of the searched range
    float thresholdDB = 0;    // at or below it a window counted as quiet
    float spanDB = 0;         // loudest minus quietest valid window
    float cutRMSdB = 0;       // quietest window of the run that holds the cut

    bool operator==(const EnergyDipCut&) const = default;
};

struct EnergyDipSplit {
    // The same samples in the same order; a stretch that ends at a cut is
    // snapped to silence, the last stretch of a segment keeps its own flag.
    std::vector<SegmentBoundaryPlanner::Segment> segments;
    // In the order they were found.
    std::vector<EnergyDipCut> cuts;
};

// Segments longer than this many seconds are examined.
inline constexpr double kLongestUnsplitSegmentSeconds = 11.0;

// Splits every segment longer than 11 s, and its stretches again, until each
// stretch is 11 s or shorter or no dip is found. `samples` is the whole
// recording the segments index. A rate of 0 or less splits nothing.
EnergyDipSplit splitLongSegmentsAtEnergyDips(std::span<const SegmentBoundaryPlanner::Segment> segments,
                                             std::span<const float> samples, int sampleRate);

// The same for one segment of any length, from the levels of its 50 ms
// windows (windowLevelsDB() from its start, which can be measured stretch by
// stretch: a stretch of whole windows has the same levels) instead of its
// samples, so that a long segment need not be held whole.
EnergyDipSplit splitLongSegmentAtEnergyDips(const SegmentBoundaryPlanner::Segment& segment,
                                            std::span<const float> levels, int sampleRate);

// The length of the level windows at `sampleRate`, in samples.
std::int64_t levelWindowSamples(int sampleRate);

// The cut for the range [start, end) of `samples`, or none (logged when the
// range was measurable but had no usable dip).
std::optional<EnergyDipCut> bestEnergyDipCut(std::span<const float> samples, int sampleRate, std::int64_t start,
                                             std::int64_t end);

// The same from the levels of [start, end)'s windows.
std::optional<EnergyDipCut> bestEnergyDipCutOfLevels(std::span<const float> levels, int sampleRate,
                                                     std::int64_t start, std::int64_t end);

// The levels of consecutive 50 ms windows of [start, end), clipped to the
// buffer; the last window may be shorter. -120 for a window whose RMS is at
// most 1e-9.
std::vector<float> windowLevelsDB(std::span<const float> samples, int sampleRate, std::int64_t start,
                                  std::int64_t end);

// The RMS level of the whole buffer in dB; -100 for an empty or silent buffer.
float rmsDb(std::span<const float> samples);

}  // namespace fluid_audio
