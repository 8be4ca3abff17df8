// Planning a long recording's segments: the boundary planner in both modes,
// the split of long segments at energy dips, and the fixed-window statistics
// that compare cuts with speech.

#include "engines/chunking_statistics.h"
#include "engines/energy_dip_split.h"
#include "engines/fluid_audio_chunking.h"
#include "engines/sample_source.h"
#include "engines/segment_boundary_planner.h"

#include "engines/engine_log_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using Segment = SegmentBoundaryPlanner::Segment;
using Region = SegmentBoundaryPlanner::SpeechRegion;
using Mode = SegmentBoundaryPlanner::Mode;

void PrintTo(const Segment& s, std::ostream* os) {
    *os << "(" << s.start << ", " << s.end << (s.snappedToSilence ? ", snapped)" : ")");
}

namespace {

constexpr int kRate = 16000;

SegmentBoundaryPlanner snapPlanner() { return SegmentBoundaryPlanner{14.9, 2.0, 2.0, 1.0, Mode::silenceSnap, 0.2}; }
SegmentBoundaryPlanner vadPlanner() { return SegmentBoundaryPlanner{14.9, 0.0, 2.0, 1.0, Mode::vadOnly, 0.2}; }

// MARK: - Boundary planning

struct PlanCase {
    const char* name;
    SegmentBoundaryPlanner planner;
    std::int64_t totalSamples;
    int sampleRate;
    std::vector<Region> regions;
    std::vector<Segment> expected;
};

class PlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTable, PlansTheSegments) {
    const PlanCase& c = GetParam();
    EXPECT_EQ(c.planner.plan(c.totalSamples, c.sampleRate, c.regions), c.expected);
}

// At 1000 samples per second and 16 s windows the nominal cut of the first
// window is exactly 16.0 s, its snap window [14.0, 18.0].
SegmentBoundaryPlanner exactPlanner() { return SegmentBoundaryPlanner{16.0, 2.0, 2.0, 1.0, Mode::silenceSnap, 0.2}; }

INSTANTIATE_TEST_SUITE_P(
    Planner, PlanTable,
    ::testing::Values(
        PlanCase{"fixed_windows_without_regions", snapPlanner(), 640000, kRate, {},
                 {{0, 238400, false}, {206400, 444800, false}, {412800, 640000, false}}},
        PlanCase{"short_recording_is_one_segment_even_with_regions", snapPlanner(), 238400, kRate,
                 {{0.0, 5.0}, {6.0, 14.0}}, {{0, 238400, false}}},
        PlanCase{"short_recording_is_one_segment_in_vad_mode_without_regions", vadPlanner(), 900000, kRate, {},
                 {{0, 900000, false}}},
        // Speech 0-12 s and 13-30 s: the first cut snaps to the end of the
        // silence nearest 14.9 s (13.0 s); the next window starts 12.9 s in.
        PlanCase{"seam_case_snaps_to_the_silence_end", snapPlanner(), 480000, kRate, {{0.0, 12.0}, {13.0, 30.0}},
                 {{0, 208000, true}, {206400, 444800, false}, {412800, 480000, false}}},
        PlanCase{"gap_midpoint_inside_the_window", exactPlanner(), 40000, 1000, {{0.0, 14.0}, {15.0, 40.0}},
                 {{0, 14500, true}, {14000, 30000, false}, {28000, 40000, false}}},
        // Gap 16.5-20 s: its middle lies beyond 18.0 s, so the window edge
        // nearest the nominal cut (16.5 s) is taken.
        PlanCase{"gap_midpoint_outside_the_window_takes_the_nearer_edge", exactPlanner(), 40000, 1000,
                 {{0.0, 16.5}, {20.0, 40.0}},
                 {{0, 16500, true}, {14500, 30500, false}, {28500, 40000, false}}},
        // Gaps centred 1.25 s before and 1.25 s after the nominal cut: the earlier wins.
        PlanCase{"equal_distances_resolve_to_the_earlier_gap", exactPlanner(), 40000, 1000,
                 {{0.0, 14.5}, {15.0, 17.0}, {17.5, 40.0}},
                 {{0, 14750, true}, {14000, 30000, false}, {28000, 40000, false}}},
        // A silence that ends exactly at the window's lower edge (14.0 s).
        PlanCase{"silence_ending_at_the_lower_edge_counts", exactPlanner(), 40000, 1000,
                 {{0.0, 13.0}, {14.0, 40.0}},
                 {{0, 14000, true}, {14000, 30000, false}, {28000, 40000, false}}},
        PlanCase{"vad_cuts_in_the_middle_of_silences", vadPlanner(), 480000, kRate,
                 {{0.2, 5.0}, {5.4, 12.0}, {13.0, 29.5}},
                 {{0, 83200, true}, {83200, 200000, true}, {200000, 480000, false}}},
        PlanCase{"vad_silence_shorter_than_the_minimum_is_no_cut", vadPlanner(), 480000, kRate,
                 {{0.0, 10.0}, {10.19, 30.0}}, {{0, 480000, false}}},
        PlanCase{"vad_silence_longer_than_the_minimum_is_a_cut", vadPlanner(), 480000, kRate,
                 {{0.0, 10.0}, {10.25, 30.0}}, {{0, 162000, true}, {162000, 480000, false}}},
        PlanCase{"vad_leading_and_trailing_silences_hold_no_cut", vadPlanner(), 480000, kRate, {{2.0, 28.0}},
                 {{0, 480000, false}}},
        // The cut at 29.5 s leaves 0.5 s: the tail joins the previous
        // segment, which keeps its flag.
        PlanCase{"vad_short_tail_joins_the_previous_segment", vadPlanner(), 480000, kRate,
                 {{0.0, 10.0}, {10.5, 29.2}, {29.8, 30.0}},
                 {{0, 164000, true}, {164000, 480000, true}}},
        // A cut 0.75 s after the previous one is skipped.
        PlanCase{"vad_cut_too_close_to_the_previous_is_skipped", vadPlanner(), 480000, kRate,
                 {{0.0, 10.0}, {10.5, 10.75}, {11.25, 30.0}}, {{0, 164000, true}, {164000, 480000, false}}},
        PlanCase{"no_samples_in_snap_mode", snapPlanner(), 0, kRate, {{0.0, 1.0}}, {}},
        PlanCase{"no_samples_in_vad_mode", vadPlanner(), 0, kRate, {{0.0, 1.0}}, {}},
        PlanCase{"no_rate", snapPlanner(), 640000, 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentBoundaryPlanner, SilenceGapsIncludeLeadingAndTrailingSilenceButNoneBetweenTouchingRegions) {
    const std::vector<Region> regions{{1.0, 3.0}, {3.0, 4.0}, {3.5, 6.0}, {7.0, 8.0}};
    const std::vector<SegmentBoundaryPlanner::Gap> expected{{0.0, 1.0}, {6.0, 7.0}, {8.0, 10.0}};
    EXPECT_EQ(SegmentBoundaryPlanner::silenceGaps(regions, 10.0), expected);
    EXPECT_TRUE(SegmentBoundaryPlanner::silenceGaps({}, 10.0).empty());
    EXPECT_EQ(SegmentBoundaryPlanner::silenceGaps(std::vector<Region>{{0.0, 10.0}}, 10.0).size(), 0u);
}

// Every sample of the recording lies in some segment, in order, whatever
// the silences: also with an overlap smaller than the snap radius, where a
// cut that moves early would otherwise leave the audio between it and the
// next window's start in no segment.
TEST(SegmentBoundaryPlanner, SegmentsCoverEverySample) {
    std::mt19937 random(15);
    std::uniform_real_distribution<double> speech(0.3, 9.0);
    std::uniform_real_distribution<double> silence(0.05, 1.6);
    std::vector<Region> regions;
    for (double at = 0.4; at < 600.0;) {
        const double end = at + speech(random);
        regions.push_back({at, end});
        at = end + silence(random);
    }
    const std::int64_t total = 600 * kRate;
    const SegmentBoundaryPlanner planners[] = {
        snapPlanner(),
        SegmentBoundaryPlanner{14.9, 0.5, 2.0, 1.0, Mode::silenceSnap, 0.2},
        SegmentBoundaryPlanner{8.0, 0.0, 3.0, 1.0, Mode::silenceSnap, 0.2},
        vadPlanner(),
    };
    for (const SegmentBoundaryPlanner& planner : planners) {
        for (const bool withRegions : {true, false}) {
            const std::vector<Segment> plan =
                planner.plan(total, kRate, withRegions ? regions : std::vector<Region>());
            ASSERT_FALSE(plan.empty());
            EXPECT_EQ(plan.front().start, 0);
            EXPECT_EQ(plan.back().end, total);
            for (std::size_t i = 1; i < plan.size(); ++i) {
                EXPECT_GT(plan[i].start, plan[i - 1].start) << "segment " << i;
                EXPECT_LE(plan[i].start, plan[i - 1].end) << "audio between segments " << i - 1 << " and " << i
                                                          << " (overlap " << planner.overlapSeconds << " s)";
            }
        }
    }
}

TEST(SegmentBoundaryPlanner, EarlyCutWithSmallOverlapStartsTheNextSegmentAtTheCut) {
    // Overlap 0.5 s, snap radius 2 s: the cut moves 1.7 s early into the
    // silence 14.0-14.6 s; the next window would start at 15.5 s.
    const SegmentBoundaryPlanner planner{16.0, 0.5, 2.0, 1.0, Mode::silenceSnap, 0.2};
    const std::vector<Segment> plan = planner.plan(40000, 1000, std::vector<Region>{{0.0, 14.0}, {14.6, 40.0}});
    ASSERT_GE(plan.size(), 2u);
    EXPECT_EQ(plan[0], (Segment{0, 14300, true}));
    EXPECT_EQ(plan[1].start, 14300);
}

TEST(SegmentBoundaryPlanner, ParametersThatAreNoSampleCountsAreRefused) {
    SegmentBoundaryPlanner planner = snapPlanner();
    planner.maxSegmentSeconds = std::nan("");
    EXPECT_THROW(planner.plan(640000, kRate, {}), std::invalid_argument);
    planner = snapPlanner();
    planner.overlapSeconds = 1e300;
    EXPECT_THROW(planner.plan(640000, kRate, {}), std::invalid_argument);
    const std::vector<Region> infinite{{1.0, INFINITY}};
    EXPECT_THROW(snapPlanner().plan(640000, kRate, infinite), std::invalid_argument);
    EXPECT_THROW(vadPlanner().plan(640000, kRate, infinite), std::invalid_argument);
    // The longest segment is not used in VAD-only planning.
    planner = vadPlanner();
    planner.maxSegmentSeconds = INFINITY;
    EXPECT_EQ(planner.plan(160000, kRate, {}), (std::vector<Segment>{{0, 160000, false}}));
}

TEST(SegmentBoundaryPlanner, SegmentSamplesAreViewsIntoTheRecording) {
    const std::vector<float> samples(1000, 0.25f);
    const std::span<const float> view = segmentSamples(samples, Segment{200, 700, true});
    EXPECT_EQ(view.data(), samples.data() + 200);
    EXPECT_EQ(view.size(), 500u);
    EXPECT_TRUE(segmentSamples(samples, Segment{1000, 1000, false}).empty());
    EXPECT_THROW(segmentSamples(samples, Segment{900, 1001, false}), std::out_of_range);
    EXPECT_THROW(segmentSamples(samples, Segment{-1, 10, false}), std::out_of_range);
    EXPECT_THROW(segmentSamples(samples, Segment{10, 5, false}), std::out_of_range);
}

TEST(SegmentBoundaryPlanner, ModeNames) {
    EXPECT_EQ(SegmentBoundaryPlanner::modeName(Mode::silenceSnap), QStringLiteral("silenceSnap"));
    EXPECT_EQ(SegmentBoundaryPlanner::modeName(Mode::vadOnly), QStringLiteral("vadOnly"));
}

// MARK: - Energy-dip splitting

// A signal of steady levels: each stretch is `seconds` long at `dB` (a square
// wave of that RMS); stretches of whole 50 ms windows keep the windows steady.
struct Stretch {
    double seconds;
    double dB;
};

std::vector<float> levels(const std::vector<Stretch>& stretches, int rate = kRate) {
    std::vector<float> out;
    for (const Stretch& stretch : stretches) {
        const auto count = std::size_t(std::llround(stretch.seconds * rate));
        const float amplitude = std::isinf(stretch.dB) ? 0.0f : float(std::pow(10.0, stretch.dB / 20.0));
        for (std::size_t i = 0; i < count; ++i) out.push_back((out.size() % 2 == 0) ? amplitude : -amplitude);
    }
    return out;
}

// Loud speech at -20 dB with quiet runs of 0.2 s at -60 dB centred at the given seconds.
std::vector<float> loudWithDips(double seconds, const std::vector<double>& dipCentres, double dipSeconds = 0.2,
                                double loud = -20.0, double quiet = -60.0) {
    std::vector<Stretch> stretches;
    double at = 0.0;
    for (const double centre : dipCentres) {
        const double from = centre - dipSeconds / 2.0;
        stretches.push_back({from - at, loud});
        stretches.push_back({dipSeconds, quiet});
        at = from + dipSeconds;
    }
    stretches.push_back({seconds - at, loud});
    return levels(stretches);
}

std::int64_t at(double seconds) { return std::int64_t(std::llround(seconds * kRate)); }

TEST(EnergyDipSplit, ElevenSecondsAreLeftAloneOneSampleMoreIsExamined) {
    const std::vector<float> samples = loudWithDips(12.0, {5.5});
    const std::vector<Segment> exact{{0, 176000, false}};
    const fluid_audio::EnergyDipSplit untouched = fluid_audio::splitLongSegmentsAtEnergyDips(exact, samples, kRate);
    EXPECT_EQ(untouched.segments, exact);
    EXPECT_TRUE(untouched.cuts.empty());

    const std::vector<Segment> longer{{0, 176001, false}};
    const fluid_audio::EnergyDipSplit split = fluid_audio::splitLongSegmentsAtEnergyDips(longer, samples, kRate);
    EXPECT_EQ(split.segments, (std::vector<Segment>{{0, at(5.5), true}, {at(5.5), 176001, false}}));
    ASSERT_EQ(split.cuts.size(), 1u);
    EXPECT_EQ(split.cuts[0].sample, at(5.5));
}

// A 35 s segment after a short one, with dips 8, 17 and 26 s into it: cut
// at the dip nearest the middle first, then each side the same way.
TEST(EnergyDipSplit, LongSegmentIsCutNearItsMiddleFirstAndThePartsAgain) {
    std::vector<float> samples = loudWithDips(5.0, {});
    const std::vector<float> rest = loudWithDips(35.0, {8.0, 17.0, 26.0});
    samples.insert(samples.end(), rest.begin(), rest.end());
    const std::vector<Segment> plan{{0, at(5.0), true}, {at(5.0), at(40.0), false}};

    const fluid_audio::EnergyDipSplit split = fluid_audio::splitLongSegmentsAtEnergyDips(plan, samples, kRate);
    EXPECT_EQ(split.segments, (std::vector<Segment>{{0, at(5.0), true},
                                                    {at(5.0), at(13.0), true},
                                                    {at(13.0), at(22.0), true},
                                                    {at(22.0), at(31.0), true},
                                                    {at(31.0), at(40.0), false}}));
    ASSERT_EQ(split.cuts.size(), 3u);
    EXPECT_EQ(split.cuts[0].sample, at(22.0));
    EXPECT_EQ(split.cuts[1].sample, at(13.0));
    EXPECT_EQ(split.cuts[2].sample, at(31.0));
    EXPECT_NEAR(split.cuts[0].floorDB, -60.0f, 0.01f);
    EXPECT_NEAR(split.cuts[0].spanDB, 40.0f, 0.01f);
    EXPECT_NEAR(split.cuts[0].thresholdDB, -52.0f, 0.01f);
    EXPECT_NEAR(split.cuts[0].cutRMSdB, -60.0f, 0.01f);
}

// A long segment split from the levels of its windows, measured stretch by
// stretch (as the engine reads a long segment), is cut where the split of
// its samples whole cuts it, with the same figures: the levels of a stretch
// of whole windows are the segment's.
TEST(EnergyDipSplit, LevelsMeasuredStretchByStretchSplitAsTheWholeSamplesDo) {
    std::vector<float> samples = loudWithDips(3.3, {});
    const std::vector<float> rest =
        loudWithDips(95.0, {6.0, 14.5, 21.0, 30.0, 37.5, 44.0, 52.0, 61.0, 69.5, 77.0, 85.0, 90.5});
    samples.insert(samples.end(), rest.begin(), rest.end());
    samples.resize(samples.size() - 123);  // a last window shorter than the others
    const Segment segment{at(3.3), std::int64_t(samples.size()), false};
    const fluid_audio::EnergyDipSplit whole =
        fluid_audio::splitLongSegmentsAtEnergyDips(std::vector<Segment>{segment}, samples, kRate);
    ASSERT_GT(whole.cuts.size(), 5u);

    const std::int64_t window = fluid_audio::levelWindowSamples(kRate);
    const std::int64_t stretch = window * 140;  // 7 s
    std::vector<float> levels;
    for (std::int64_t from = segment.start; from < segment.end; from += stretch) {
        const std::int64_t count = std::min(stretch, segment.end - from);
        const std::span<const float> part(samples.data() + from, std::size_t(count));
        const std::vector<float> measured = fluid_audio::windowLevelsDB(part, kRate, 0, count);
        levels.insert(levels.end(), measured.begin(), measured.end());
    }
    const fluid_audio::EnergyDipSplit byLevels = fluid_audio::splitLongSegmentAtEnergyDips(segment, levels, kRate);
    EXPECT_EQ(byLevels.segments, whole.segments);
    EXPECT_EQ(byLevels.cuts, whole.cuts);
}

// A recording in memory that notes the longest stretch read from it.
class ReadWatchingSource final : public SampleSource {
public:
    explicit ReadWatchingSource(const std::vector<float>& samples) : inner_(SampleSource::inMemory(SampleView(samples))) {}
    std::size_t size() const override { return inner_->size(); }
    SampleView read(std::size_t offset, std::size_t count) const override {
        longest_ = std::max(longest_, count);
        return inner_->read(offset, count);
    }
    std::size_t residentBytes() const override { return 0; }
    std::size_t longestRead() const { return longest_; }

private:
    std::shared_ptr<const SampleSource> inner_;
    mutable std::size_t longest_ = 0;
};

// The engine's energy split of a plan whose long segment lasts minutes (a
// recording the detector heard no speech in is one segment as long as the
// recording) reads it in stretches of at most 30 s, never whole, and cuts
// it as the split of the samples whole does.
TEST(EnergyDipSplit, TheEnginesSplitReadsALongSegmentInStretchesOfThirtySeconds) {
    std::vector<double> dips;
    for (double centre = 7.3; centre < 300.0; centre += 8.9) dips.push_back(centre);
    const std::vector<float> samples = loudWithDips(300.0, dips);
    const std::vector<Segment> plan{{0, at(2.0), true}, {at(2.0), std::int64_t(samples.size()), false}};
    const ReadWatchingSource recording(samples);
    const fluid_audio::EnergyDipSplit split = PreChunkedTranscription::splitAtEnergyDips(recording, plan, kRate);
    EXPECT_LE(recording.longestRead(), std::size_t(at(30.0)));
    const fluid_audio::EnergyDipSplit whole = fluid_audio::splitLongSegmentsAtEnergyDips(plan, samples, kRate);
    ASSERT_GT(whole.cuts.size(), 20u);
    EXPECT_EQ(split.segments, whole.segments);
    EXPECT_EQ(split.cuts, whole.cuts);
}

TEST(EnergyDipSplit, ThresholdFollowsTheRoomsDynamicRange) {
    // Span 40 dB: 20 % of it (8 dB) above the floor.
    const auto wide = fluid_audio::bestEnergyDipCut(loudWithDips(20.0, {10.0}), kRate, 0, at(20.0));
    ASSERT_TRUE(wide);
    EXPECT_NEAR(wide->thresholdDB, -52.0f, 0.01f);
    // Span 15 dB: the margin of 6 dB is the larger.
    const auto narrow =
        fluid_audio::bestEnergyDipCut(loudWithDips(20.0, {10.0}, 0.2, -45.0, -60.0), kRate, 0, at(20.0));
    ASSERT_TRUE(narrow);
    EXPECT_NEAR(narrow->thresholdDB, -54.0f, 0.01f);
    EXPECT_NEAR(narrow->spanDB, 15.0f, 0.01f);
    EXPECT_EQ(narrow->sample, at(10.0));
}

TEST(EnergyDipSplit, QuietRunsNeedFourWindowsAndRoomFromTheEnds) {
    const EngineLogReader log;
    // Three quiet windows (150 ms) are no run; four (200 ms) are.
    EXPECT_FALSE(fluid_audio::bestEnergyDipCut(loudWithDips(20.0, {10.025}, 0.15), kRate, 0, at(20.0)));
    const auto four = fluid_audio::bestEnergyDipCut(loudWithDips(20.0, {10.0}, 0.2), kRate, 0, at(20.0));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->sample, at(10.0));
    // The only run lies 1.4 s from the start.
    EXPECT_FALSE(fluid_audio::bestEnergyDipCut(loudWithDips(20.0, {1.4}), kRate, 0, at(20.0)));
    EXPECT_EQ(log.count(QStringLiteral("[VAD-BOUND] no split: no run of 0.20s stayed under -52.0dB (floor -60.0, "
                                       "loud -20.0, span 40.0, margin 6.0)")),
              2)
        << log.text().toStdString();
}

TEST(EnergyDipSplit, RunsAtEqualDistanceFromTheMiddleResolveToTheEarlier) {
    const auto cut = fluid_audio::bestEnergyDipCut(loudWithDips(20.0, {7.0, 13.0}), kRate, 0, at(20.0));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->sample, at(7.0));
}

TEST(EnergyDipSplit, UnmeasurableOrFlatRangesAreNotCut) {
    const EngineLogReader log;
    // Digital silence: no valid window, nothing logged.
    const std::vector<float> silence(at(20.0), 0.0f);
    EXPECT_FALSE(fluid_audio::bestEnergyDipCut(silence, kRate, 0, at(20.0)));
    EXPECT_FALSE(log.contains(QStringLiteral("[VAD-BOUND]")));
    // Two windows are too few.
    EXPECT_FALSE(fluid_audio::bestEnergyDipCut(loudWithDips(20.0, {}), kRate, 0, 1600));
    EXPECT_FALSE(log.contains(QStringLiteral("[VAD-BOUND]")));
    // Levels within 9.9 dB of each other.
    EXPECT_FALSE(fluid_audio::bestEnergyDipCut(loudWithDips(20.0, {10.0}, 0.4, -20.0, -29.9), kRate, 0, at(20.0)));
    EXPECT_TRUE(log.contains(
        QStringLiteral("[VAD-BOUND] no split: dynamic range 9.9dB < 10.0dB (floor -29.9, loud -20.0)")))
        << log.text().toStdString();
    // A flat segment stays whole.
    const std::vector<Segment> plan{{0, at(20.0), false}};
    EXPECT_EQ(fluid_audio::splitLongSegmentsAtEnergyDips(plan, silence, kRate).segments, plan);
}

TEST(EnergyDipSplit, WindowLevelsAndBufferLevel) {
    const std::vector<float> samples = levels({{0.05, -20.0}, {0.05, -INFINITY}, {0.0125, -6.0}});
    const std::vector<float> window = fluid_audio::windowLevelsDB(samples, kRate, -500, 100000);
    ASSERT_EQ(window.size(), 3u);  // clipped to the buffer; the last window is 200 samples
    EXPECT_NEAR(window[0], -20.0f, 0.001f);
    EXPECT_EQ(window[1], -120.0f);
    EXPECT_NEAR(window[2], -6.0f, 0.001f);
    EXPECT_TRUE(fluid_audio::windowLevelsDB(samples, kRate, 500, 500).empty());

    EXPECT_EQ(fluid_audio::rmsDb({}), -100.0f);
    EXPECT_EQ(fluid_audio::rmsDb(std::vector<float>(100, 0.0f)), -100.0f);
    EXPECT_NEAR(fluid_audio::rmsDb(levels({{1.0, -12.5}})), -12.5f, 0.001f);
}

// MARK: - Chunking statistics

TEST(ChunkingStatistics, FixedBoundariesOfFortySeconds) {
    using Boundaries = std::vector<fluid_audio::FixedChunkBoundary>;
    const Boundaries forty = fluid_audio::fixedChunkBoundaries(640000, kRate);
    ASSERT_EQ(forty.size(), 3u);
    const Boundaries expected{{0.0, 238400.0 / kRate}, {206400.0 / kRate, 444800.0 / kRate}, {412800.0 / kRate, 40.0}};
    EXPECT_EQ(forty, expected);
    EXPECT_DOUBLE_EQ(forty[0].second, 14.9);
    EXPECT_DOUBLE_EQ(forty[1].first, 12.9);
    EXPECT_DOUBLE_EQ(forty[1].second, 27.8);
    EXPECT_EQ(fluid_audio::fixedChunkBoundaries(238400, kRate), (Boundaries{{0.0, 14.9}}));
    EXPECT_TRUE(fluid_audio::fixedChunkBoundaries(0, kRate).empty());
    EXPECT_TRUE(fluid_audio::fixedChunkBoundaries(640000, 0).empty());
}

QVariantMap span(double start, double end) {
    return QVariantMap{{QStringLiteral("start"), start}, {QStringLiteral("end"), end}};
}

TEST(ChunkingStatistics, CutsInsideSpeechAreCountedStrictly) {
    const auto fixed = fluid_audio::fixedChunkBoundaries(640000, kRate);  // cut points 14.9 and 27.8
    const double cut1 = fixed[0].second;
    // The first cut lies exactly at a region's end, the second inside one.
    const std::vector<fluid_audio::VadSpeechRegion> regions{{0.0, cut1}, {20.0, 30.0}, {31.0, 40.0}};
    const QVariantMap stats = fluid_audio::vadShadowStatistics(regions, fixed, false, true, 40.0);
    const QVariantMap expected{
        {QStringLiteral("enabled"), true},
        {QStringLiteral("speechSegments"), QVariantList{span(0.0, cut1), span(20.0, 30.0), span(31.0, 40.0)}},
        // No leading silence (speech from 0 s) and no trailing one (speech to the end).
        {QStringLiteral("silences"), QVariantList{span(cut1, 20.0), span(30.0, 31.0)}},
        {QStringLiteral("fixedCutMidWordCount"), 1},
        {QStringLiteral("fixedCutMidWordTimestamps"), QVariantList{fixed[1].second}},
    };
    EXPECT_EQ(stats, expected);
}

TEST(ChunkingStatistics, OverlappingOrUnorderedRegionsStillCoverTheirCuts) {
    const auto fixed = fluid_audio::fixedChunkBoundaries(640000, kRate);  // cut points 14.9 and 27.8
    const auto cutsInside = [&](const std::vector<fluid_audio::VadSpeechRegion>& regions) {
        return fluid_audio::vadShadowStatistics(regions, fixed, true, true, 40.0)
            .value(QStringLiteral("fixedCutMidWordTimestamps"));
    };
    // A long region reaches past the short one that starts after it.
    EXPECT_EQ(cutsInside({{0.0, 30.0}, {5.0, 10.0}}), QVariant(QVariantList{fixed[0].second, fixed[1].second}));
    EXPECT_EQ(cutsInside({{20.0, 30.0}, {0.0, 15.0}}), QVariant(QVariantList{fixed[0].second, fixed[1].second}));
    EXPECT_EQ(cutsInside({{0.0, 5.0}, {15.0, 27.0}}), QVariant(QVariantList()));
}

TEST(ChunkingStatistics, EnabledByEitherFlag) {
    const auto fixed = fluid_audio::fixedChunkBoundaries(640000, kRate);
    const std::vector<fluid_audio::VadSpeechRegion> regions{{1.0, 20.0}};
    EXPECT_EQ(fluid_audio::vadShadowStatistics(regions, fixed, false, false, 40.0),
              (QVariantMap{{QStringLiteral("enabled"), false}}));
    const QVariantMap shadowOnly = fluid_audio::vadShadowStatistics(regions, fixed, true, false, 40.0);
    EXPECT_EQ(shadowOnly.value(QStringLiteral("enabled")), QVariant(true));
    EXPECT_EQ(shadowOnly.value(QStringLiteral("fixedCutMidWordCount")), QVariant(1));
    EXPECT_EQ(shadowOnly.value(QStringLiteral("silences")), QVariant(QVariantList{span(0.0, 1.0), span(20.0, 40.0)}));

    const QVariantMap none = fluid_audio::vadShadowStatistics({}, fixed, true, true, 40.0);
    const QVariantMap empty{
        {QStringLiteral("enabled"), true},
        {QStringLiteral("speechSegments"), QVariantList()},
        {QStringLiteral("silences"), QVariantList()},
        {QStringLiteral("fixedCutMidWordCount"), 0},
        {QStringLiteral("fixedCutMidWordTimestamps"), QVariantList()},
    };
    EXPECT_EQ(none, empty);
    // One window has no cut point.
    const QVariantMap shortOne =
        fluid_audio::vadShadowStatistics(regions, fluid_audio::fixedChunkBoundaries(200000, kRate), true, true, 12.5);
    EXPECT_EQ(shortOne.value(QStringLiteral("fixedCutMidWordCount")), QVariant(0));
}

}  // namespace
