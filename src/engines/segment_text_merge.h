#pragma once

#include "engines/segment_boundary_planner.h"
#include "engines/segment_text_cleanup.h"
#include "ml/parakeet/parakeet_runtime.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <vector>

namespace fluid_audio {

// Joining the texts of a long recording's segments into one transcript,
// without doubling the words that two overlapping segments both heard and
// without losing any. Words and word keys as in segment_text_cleanup.h.
// Pure functions; what they do at each seam goes to the engine debug log
// ("[MERGE] ...", "[MERGE-DEDUP] ...", "[MERGE-TIMING] ...").

// The token timings that came with one segment text (none for a text that
// did not come from a recognition pass); times in seconds from the start of
// that segment. A token whose text begins with a space starts a word; the
// first token always does.
using SegmentTokenTimings = std::optional<std::vector<ParakeetTokenTiming>>;

// Word-overlap merge. At each seam the longest run of words (at most 15)
// that ends the text so far and begins the next text is kept once: exact
// first, then (5 words or more) with one differing word other than the first
// and last; up to two junk words may end the earlier text, and fewer junk
// words win over more. A run of the overlap repeated right after it is
// dropped too. Texts with no characters are skipped. Where no overlap is
// found the texts are concatenated and doubled phrases near that seam are
// removed (dedupeNearBoundaries); repeats across the seams are stripped at
// the end (stripIntraTextRepeats, every seam counting as one where the
// segments overlap). No texts give "", one text comes back unchanged.
QString mergeOverlappingTexts(const QStringList& texts);

// Removes a phrase of 8 down to 4 words said again (one differing word
// allowed) within 8 words after a boundary, one per boundary. Boundaries are
// word positions of `text` at which a text was appended without overlap;
// after a removal the later boundaries are moved with the words they mark.
// Positions beyond the text are ignored.
QString dedupeNearBoundaries(const QString& text, std::vector<int> boundaryIndices,
                             WordKeyFunction normalize = wordKey);

// Timing merge. `timings` holds one entry per text. `seamOverlapSeconds`
// holds one entry per seam: entry i is how many seconds the segment of
// texts[i + 1] shares with the segment of texts[i] (seamOverlapSeconds()
// below computes them from the segments the texts came from; 0 where the
// segments do not overlap). At each seam, a text with timings loses the
// words whose first token starts inside that seam's overlap, since the
// earlier segment heard them already (all of the text when every token does);
// a text without timings, or one whose every word lies in the overlap, is
// joined by word overlap instead. At a seam whose overlap is 0 the segments
// share no audio and the text is appended whole, timings or not: a word
// overlap found there would drop words said twice. Repeats are stripped at
// the end across the seams whose segments overlap, never within one text
// nor across a seam of overlap 0. No texts give "", one text comes back
// unchanged.
//
// Lists shorter than the texts are no failure of the merge: a seam without
// its timings or its overlap entry is joined by word overlap, so no word is
// dropped on a guess, and the mismatch is logged.
QString mergeUsingTimings(const QStringList& texts, const std::vector<SegmentTokenTimings>& timings,
                          std::span<const double> seamOverlapSeconds);

// The overlap in seconds at each seam between consecutive segments (as many
// entries as segments minus one): how far the earlier segment's end reaches
// past the later segment's start, 0 when they touch or leave a gap. Pass the
// segments whose texts are merged, in the same order (a skipped segment is
// left out of both lists).
std::vector<double> seamOverlapSeconds(std::span<const SegmentBoundaryPlanner::Segment> segments, int sampleRate);

}  // namespace fluid_audio
