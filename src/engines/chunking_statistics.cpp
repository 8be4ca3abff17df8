/*
 * Works out where chunking by fixed windows would cut a recording and which of those cuts land
 * inside detected speech. fixedChunkBoundaries turns a sample count into overlapping windows in
 * seconds; vadShadowStatistics takes such windows together with the speech regions and returns a
 * map ready for a report. The silences come from SegmentBoundaryPlanner, while the cuts are tested
 * here in one sweep that carries its state from cut to cut.
 */
#include "engines/chunking_statistics.h"

#include "engines/segment_boundary_planner.h"

#include <QVariantList>

#include <algorithm>
#include <limits>

namespace fluid_audio {

namespace {

constexpr double kWindowSeconds = 14.9;
constexpr double kOverlapSeconds = 2.0;

QVariantMap span(double start, double end) {
    return QVariantMap{{QStringLiteral("start"), start}, {QStringLiteral("end"), end}};
}

}  // namespace

// At 16000 Hz a window is 238400 samples and the hop 206400, so 30 s of audio gives (0, 14.9),
// (12.9, 27.8) and (25.8, 30).
std::vector<FixedChunkBoundary> fixedChunkBoundaries(std::int64_t totalSamples, int sampleRate) {
    std::vector<FixedChunkBoundary> windows;
    if (totalSamples <= 0 || sampleRate <= 0) return windows;
    const double rate = double(sampleRate);
    const std::int64_t window = std::int64_t(kWindowSeconds * rate);
    std::int64_t hop = window - std::int64_t(kOverlapSeconds * rate);
    // The loop ends only because start grows, so the hop must stay positive.
    if (hop < 2) hop = 1;
    for (std::int64_t start = 0;; start += hop) {
        windows.emplace_back(double(start) / rate, double(std::min(start + window, totalSamples)) / rate);
        if (start + window >= totalSamples) break;
    }
    return windows;
}

QVariantMap vadShadowStatistics(std::span<const VadSpeechRegion> regions,
                                std::span<const FixedChunkBoundary> fixedBoundaries, bool shadowEnabled,
                                bool vadAware, double duration) {
    if (!shadowEnabled && !vadAware) return QVariantMap{{QStringLiteral("enabled"), false}};

    QVariantList speech;
    QVariantList silences;
    QVariantList midWordCuts;
    if (!regions.empty()) {
        for (const VadSpeechRegion& region : regions) speech.append(span(region.start, region.end));
        for (const auto& [start, end] : SegmentBoundaryPlanner::silenceGaps(regions, duration)) {
            silences.append(span(start, end));
        }
        // With regions in time order and cut points ascending, the regions
        // that start before a cut point are a growing prefix: the cut point
        // lies inside speech when the latest end among them lies after it.
        // Anything out of order is checked against every region.
        const bool regionsInOrder = std::is_sorted(regions.begin(), regions.end(),
                                                   [](const auto& a, const auto& b) { return a.start < b.start; });
        std::size_t started = 0;
        double latestEnd = -std::numeric_limits<double>::infinity();
        double previousCut = -std::numeric_limits<double>::infinity();
        // The last window ends with the audio, which is no cut. Comparing i + 1 with size() rather
        // than i with size() - 1 keeps an empty list from wrapping the unsigned size.
        for (std::size_t i = 0; i + 1 < fixedBoundaries.size(); ++i) {
            const double cut = fixedBoundaries[i].second;
            bool insideSpeech;
            if (regionsInOrder && cut >= previousCut) {
                while (started < regions.size() && regions[started].start < cut) {
                    latestEnd = std::max(latestEnd, regions[started].end);
                    ++started;
                }
                // With regions (0, 5) and (13, 16), the cut at 14.9 has latestEnd 16 and counts;
                // at 27.8 latestEnd is still 16 and the cut does not count.
                insideSpeech = latestEnd > cut;
                previousCut = cut;
            } else {
                // started and latestEnd may already include regions that begin after this cut, so
                // this branch neither reads nor changes them.
                insideSpeech = std::any_of(regions.begin(), regions.end(), [cut](const VadSpeechRegion& r) {
                    return r.start < cut && cut < r.end;
                });
            }
            if (insideSpeech) midWordCuts.append(cut);
        }
    }
    return QVariantMap{
        {QStringLiteral("enabled"), true},
        {QStringLiteral("speechSegments"), speech},
        {QStringLiteral("silences"), silences},
        {QStringLiteral("fixedCutMidWordCount"), int(midWordCuts.size())},
        {QStringLiteral("fixedCutMidWordTimestamps"), midWordCuts},
    };
}

}  // namespace fluid_audio
