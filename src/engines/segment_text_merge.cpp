/*
 * Builds one transcript by growing a single keyed word list, text after text, and cutting at each
 * seam what both sides heard. Words are compared by their keys, but the surviving words keep their
 * own spelling, and of a doubled run the earlier copy stays. A seam is settled either by searching
 * for a shared run of words or by token timings, and the timing road falls back to the word search
 * seam by seam. Joins without a shared run leave a boundary, around which near-repeats are removed
 * before the repeat stripping runs over the marked seams.
 */
#include "engines/segment_text_merge.h"

#include "engines/segment_words_p.h"

#include "base/debug_logger.h"

#include <algorithm>
#include <cmath>

namespace fluid_audio {

namespace {

using detail::KeyedWords;

constexpr std::size_t kLongestOverlap = 15;
constexpr std::size_t kShortestFuzzyOverlap = 5;
constexpr std::size_t kMostJunkWords = 2;
// Reach and longest run are both 8, so a run of 8 is compared only right at the boundary, while a
// run of 4 may start up to 4 words after it.
constexpr int kDedupeReach = 8;
constexpr int kDedupeLongestRun = 8;
constexpr int kDedupeShortestRun = 4;

// Nothing is checked against the list sizes: the caller must keep both ranges inside their lists.
// Two words of punctuation alone count as equal, since both keys are empty.
bool keysEqual(const std::vector<QString>& a, std::size_t aFrom, const std::vector<QString>& b, std::size_t bFrom,
               std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (a[aFrom + i] != b[bFrom + i]) return false;
    }
    return true;
}

// The number of differing positions, counting stops once it passes `limit`.
int mismatches(const std::vector<QString>& a, std::size_t aFrom, const std::vector<QString>& b, std::size_t bFrom,
               std::size_t count, int limit) {
    int differing = 0;
    // Stopping early caps the result at limit + 1: with limit 1, a 2 means two or more.
    for (std::size_t i = 0; i < count && differing <= limit; ++i) {
        if (a[aFrom + i] != b[bFrom + i]) ++differing;
    }
    return differing;
}

// The last `junk` words of the earlier text are to be dropped; the `words` words before them match
// the start of the next text.
struct Overlap {
    std::size_t words = 0;  // k
    std::size_t junk = 0;   // j
    bool fuzzy = false;
};

// Tries junk counts upwards and, for each, run lengths downwards. For "a b c x" and "b c d"
// nothing matches with j = 0; with j = 1 the kept part is "a b c", and k = 2 finds "b c".
std::optional<Overlap> findOverlap(const KeyedWords& prev, const KeyedWords& cur) {
    const std::size_t cap = std::min({prev.size(), cur.size(), kLongestOverlap});
    // Junk never exceeds the words there are, so the unsigned prev.size() - j cannot wrap.
    const std::size_t maxJunk = std::min(prev.size(), kMostJunkWords);
    for (std::size_t j = 0; j <= maxJunk; ++j) {
        const std::size_t kept = prev.size() - j;
        for (std::size_t k = std::min(cap, kept); k >= 1; --k) {
            if (keysEqual(prev.keys(), kept - k, cur.keys(), 0, k)) return Overlap{k, j, false};
        }
    }
    // Reached only when no junk count gave an exact run, so even a single exact word behind two
    // junk words wins over a long run with a mismatch.
    for (std::size_t j = 0; j <= maxJunk; ++j) {
        const std::size_t kept = prev.size() - j;
        for (std::size_t k = std::min(cap, kept); k >= kShortestFuzzyOverlap; --k) {
            // Both ends must agree, so the one differing word lies inside the run. This also makes
            // cheap work of most candidates before the full count.
            if (prev.keys()[kept - k] != cur.keys()[0] || prev.keys()[kept - 1] != cur.keys()[k - 1]) continue;
            if (mismatches(prev.keys(), kept - k, cur.keys(), 0, k, 1) <= 1) return Overlap{k, j, true};
        }
    }
    return std::nullopt;
}

// One seam of the word-overlap merge: `next` joins `merged`. A seam without
// overlap is recorded in `boundaries`.
void joinByOverlap(KeyedWords& merged, const KeyedWords& next, std::vector<int>& boundaries) {
    const std::optional<Overlap> overlap = findOverlap(merged, next);
    if (!overlap) {
        const int boundary = int(merged.size());
        boundaries.push_back(boundary);
        // The seam is placed at the current size, so it must be marked before the words are
        // appended.
        merged.markSeam();
        merged.appendFrom(next, 0);
        DebugLogger::shared().logEngine(
            QStringLiteral("[MERGE] No word overlap found, concatenating (boundary @ word %1)").arg(boundary));
        return;
    }
    const std::size_t k = overlap->words;
    // The junk has to go first: the loop below takes the last k words of `merged` to be the
    // overlap.
    if (overlap->junk > 0) merged.dropLast(overlap->junk);
    // A repeat of the overlap right after it (A B A B) is heard once.
    std::size_t restStart = k;
    int repeats = 0;
    // With k = 2, `merged` ending in "a b" and `next` being "a b a b c", restStart goes from 2 to
    // 4 and only "c" is appended. restStart never passes next.size(), so the subtraction stays
    // valid.
    while (next.size() - restStart >= k && keysEqual(next.keys(), restStart, merged.keys(), merged.size() - k, k)) {
        restStart += k;
        ++repeats;
    }
    if (restStart < next.size()) merged.markSeam();
    merged.appendFrom(next, restStart);

    QStringList parts{QStringLiteral("%1-word overlap").arg(k)};
    if (overlap->fuzzy) parts << QStringLiteral("fuzzy (1 mismatch)");
    if (overlap->junk > 0) parts << QStringLiteral("trimmed %1 junk token(s) from prev").arg(overlap->junk);
    if (repeats > 0) parts << QStringLiteral("stripped %1 ABAB repeat(s)").arg(repeats);
    DebugLogger::shared().logEngine(QStringLiteral("[MERGE] ") + parts.join(QStringLiteral(", ")));
}

// Compares the run ending exactly at each boundary with runs starting at or after it, longest
// first, and erases the later copy. For "a b c d so a b c d" with boundary 4, d = 4 matches at j =
// 5 and "a b c d so" remains. Unlike the overlap search, the differing word may also be the first
// or last.
void dedupeKeyed(KeyedWords& list, std::vector<int> boundaries) {
    std::sort(boundaries.begin(), boundaries.end());
    for (std::size_t b = 0; b < boundaries.size(); ++b) {
        const int u = boundaries[b];
        const int n = int(list.size());
        if (u < 0 || u > n) continue;
        const int w = std::max(u - kDedupeReach, 0);
        const int v = std::min(u + kDedupeReach, n);
        // Fewer than 8 words around the boundary are left alone, for example 3 before it and 4
        // after.
        if (v - w < kDedupeReach) continue;
        bool removed = false;
        for (int d = kDedupeLongestRun; d >= kDedupeShortestRun && !removed; --d) {
            // The run must fit before the boundary, or u - d would be negative.
            if (d > u) continue;
            for (int j = u; j + d <= v; ++j) {
                const int differing =
                    mismatches(list.keys(), std::size_t(u - d), list.keys(), std::size_t(j), std::size_t(d), 1);
                if (differing > 1) continue;
                list.erase(std::size_t(j), std::size_t(d));
                DebugLogger::shared().logEngine(
                    QStringLiteral("[MERGE-DEDUP] removed %1-word near-repeat at boundary %2 (mismatches=%3)")
                        .arg(d)
                        .arg(u)
                        .arg(differing));
                // The later boundaries mark words that have just moved.
                for (std::size_t later = b + 1; later < boundaries.size(); ++later) {
                    // After erasing 4 words at j = 10, a boundary at 16 becomes 12 and one at 12
                    // becomes 10. The order is kept, so no new sort is needed.
                    int& index = boundaries[later];
                    if (index >= j + d) {
                        index -= d;
                    } else if (index > j) {
                        index = j;
                    }
                }
                // Ends the search for this boundary: `v` was computed from the length before the
                // erase and no longer holds.
                removed = true;
                break;
            }
        }
    }
}

// mergeOverlappingTexts() of the text so far and `text`, in place.
void mergePair(KeyedWords& merged, const QString& text) {
    std::vector<int> boundaries;
    if (!text.isEmpty()) joinByOverlap(merged, detail::keyedWords(text, wordKey), boundaries);
    // Cleaning happens at once here, so the next seam is compared with text already cleaned;
    // mergeOverlappingTexts() cleans once after its last join.
    if (!boundaries.empty()) dedupeKeyed(merged, boundaries);
    detail::stripIntraTextRepeats(merged);
}

}  // namespace

QString mergeOverlappingTexts(const QStringList& texts) {
    if (texts.isEmpty()) return QString();
    if (texts.size() == 1) return texts.first();
    KeyedWords merged = detail::keyedWords(texts.first(), wordKey);
    std::vector<int> boundaries;
    for (qsizetype i = 1; i < texts.size(); ++i) {
        if (texts[i].isEmpty()) continue;
        joinByOverlap(merged, detail::keyedWords(texts[i], wordKey), boundaries);
    }
    if (!boundaries.empty()) dedupeKeyed(merged, boundaries);
    detail::stripIntraTextRepeats(merged);
    return merged.joined();
}

QString dedupeNearBoundaries(const QString& text, std::vector<int> boundaryIndices, WordKeyFunction normalize) {
    KeyedWords list = detail::keyedWords(text, normalize);
    dedupeKeyed(list, std::move(boundaryIndices));
    return list.joined();
}

QString mergeUsingTimings(const QStringList& texts, const std::vector<SegmentTokenTimings>& timings,
                          std::span<const double> seamOverlapSeconds) {
    if (texts.isEmpty()) return QString();
    if (texts.size() == 1) return texts.first();
    const std::size_t count = std::size_t(texts.size());
    // A mismatch is only logged; the bounds checks inside the loop decide for each seam what is
    // present.
    if (timings.size() != count || seamOverlapSeconds.size() != count - 1) {
        DebugLogger::shared().logEngine(
            QStringLiteral("[MERGE-TIMING] %1 texts came with %2 timing list(s) and %3 seam overlap(s); seams "
                           "without them are joined by word overlap")
                .arg(count)
                .arg(timings.size())
                .arg(seamOverlapSeconds.size()));
    }

    KeyedWords merged = detail::keyedWords(texts.first(), wordKey);
    int viaTimings = 0;
    int viaOverlap = 0;
    std::size_t skippedWords = 0;
    int tails = 0;
    for (std::size_t i = 1; i < count; ++i) {
        const QString& text = texts[qsizetype(i)];
        const bool hasTimings = i < timings.size() && timings[i] && !timings[i]->empty();
        // A NaN or infinite overlap counts as missing. Otherwise the token scan below could take
        // every token to be inside the overlap and drop the whole text.
        const bool hasOverlap = i - 1 < seamOverlapSeconds.size() && std::isfinite(seamOverlapSeconds[i - 1]);
        if (hasOverlap && seamOverlapSeconds[i - 1] <= 0.0) {
            // The two segments share no audio: nothing was heard twice, and
            // words that merely look alike at the seam are words said twice
            // (so this is no seam for the repeat stripping either).
            merged.appendFrom(detail::keyedWords(text, wordKey), 0);
            ++viaTimings;
            continue;
        }
        if (!hasTimings || !hasOverlap) {
            mergePair(merged, text);
            ++viaOverlap;
            continue;
        }
        const std::vector<ParakeetTokenTiming>& tokens = *timings[i];
        const double overlap = seamOverlapSeconds[i - 1];
        // With an overlap of 2.0 and tokens " we" at 1.1, "'ll" at 1.9 and " go" at 2.3, two
        // tokens but one word lie inside, so "we'll" is skipped and "go" appended. The negated
        // comparison also counts a NaN start as inside.
        std::size_t inside = 0;  // tokens that start inside the overlap
        while (inside < tokens.size() && !(tokens[inside].start >= overlap)) ++inside;
        std::size_t wordsInside = 0;
        for (std::size_t t = 0; t < inside; ++t) {
            if (t == 0 || tokens[t].token.startsWith(QLatin1Char(' '))) ++wordsInside;
        }
        if (inside == tokens.size()) {
            // The earlier segment heard all of it.
            ++tails;
            ++viaTimings;
            continue;
        }
        const KeyedWords words = detail::keyedWords(text, wordKey);
        // Can fail although a token lies outside: one word of " hel" at 1.8 and "lo" at 2.1 with
        // overlap 2.0 counts as inside, yet ends beyond it. The word search then decides.
        if (wordsInside < words.size()) {
            merged.markSeam();
            merged.appendFrom(words, wordsInside);
            skippedWords += wordsInside;
            ++viaTimings;
        } else {
            mergePair(merged, text);
            ++viaOverlap;
        }
    }
    DebugLogger::shared().logEngine(QStringLiteral("[MERGE-TIMING] %1 segments: %2 boundary/ies via timings, %3 via "
                                                   "word-overlap, skipped %4 overlap word(s) and %5 tail segment(s)")
                                        .arg(count)
                                        .arg(viaTimings)
                                        .arg(viaOverlap)
                                        .arg(skippedWords)
                                        .arg(tails));
    // Seams joined by timings were marked but not yet stripped; this pass covers them.
    detail::stripIntraTextRepeats(merged);
    return merged.joined();
}

std::vector<double> seamOverlapSeconds(std::span<const SegmentBoundaryPlanner::Segment> segments, int sampleRate) {
    std::vector<double> overlaps;
    if (segments.size() < 2) return overlaps;
    overlaps.reserve(segments.size() - 1);
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const std::int64_t shared = segments[i - 1].end - segments[i].start;
        // An end at sample 160000 and a next start at 128000 share 32000 samples, 2.0 s at 16000
        // Hz. A rate of 0 or less gives 0 rather than a division, which mergeUsingTimings() reads
        // as no shared audio.
        overlaps.push_back(shared > 0 && sampleRate > 0 ? double(shared) / double(sampleRate) : 0.0);
    }
    return overlaps;
}

}  // namespace fluid_audio
