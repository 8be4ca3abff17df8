#pragma once

#include "ml/vad/voice_activity.h"

#include <QVariantMap>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace fluid_audio {

// How many of the cuts that plain fixed-length chunking would make fall in
// the middle of speech: the shadow evaluation that the engine diagnostics
// report under "vadShadow", whichever plan the chunking then uses.

// A region of detected speech, seconds from the start of the buffer.
using VadSpeechRegion = ::SpeechRegion;

// A window of fixed chunking, (start, end) in seconds.
using FixedChunkBoundary = std::pair<double, double>;

// The windows fixed chunking would cut: 14.9 s long, starting every 12.9 s,
// the last one ending at the end of the audio (these values do not follow an
// override of the segment length). None for no samples or a rate of 0 or less.
std::vector<FixedChunkBoundary> fixedChunkBoundaries(std::int64_t totalSamples, int sampleRate);

// The statistics: {"enabled": false} alone when both flags are off;
// otherwise "enabled" true, "speechSegments" (the regions) and "silences"
// (the gaps before, between and after them), each a list of {"start",
// "end"} in seconds, "fixedCutMidWordCount" (the fixed cut points, every
// window's end but the last one's, that lie strictly inside a region) and
// "fixedCutMidWordTimestamps" (those cut points in seconds).
QVariantMap vadShadowStatistics(std::span<const VadSpeechRegion> regions,
                                std::span<const FixedChunkBoundary> fixedBoundaries, bool shadowEnabled,
                                bool vadAware, double duration);

}  // namespace fluid_audio
