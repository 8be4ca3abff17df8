#pragma once

// Internal to the segment-text helpers: a text as words with their keys, so
// that each word is keyed once however often the merges compare it.

#include "engines/segment_text_cleanup.h"

#include <QString>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace fluid_audio::detail {

// How far a run of phase 1 and its repeat reach from the run's first word.
inline constexpr std::size_t kRepeatReach = 25;

// The words of a text with their keys, and how far the repeat stripping has
// nothing more to find: the merges strip the text merged so far after
// every seam they join by word overlap, and a scan that starts where the
// text may have changed finds exactly what a scan from the first word would,
// in time proportional to the change instead of the text.
//
// A run of phase 1 at position e reads words e ... e + 25, a stutter of phase
// 2 at h reads words h ... h + 3 (and whether they exist), so every change at
// index c unsettles the positions from c - 25 (runs) and c - 3 (stutters) on.
// Every change goes through the members below, which keep both marks.
//
// The list also knows its seams: the positions at which a later segment's
// text begins where the two segments heard the same audio. The runs of
// phase 1 are looked for only across them; erasing words keeps each seam
// between the words it separated.
class KeyedWords {
public:
    std::size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }
    const std::vector<QString>& words() const { return words_; }
    const std::vector<QString>& keys() const { return keys_; }

    void append(const QString& word, WordKeyFunction normalize) {
        changedFrom(size());
        words_.push_back(word);
        keys_.push_back(normalize(word));
    }
    void appendFrom(const KeyedWords& other, std::size_t from) {
        if (from >= other.size()) return;
        changedFrom(size());
        words_.insert(words_.end(), other.words_.begin() + std::ptrdiff_t(from), other.words_.end());
        keys_.insert(keys_.end(), other.keys_.begin() + std::ptrdiff_t(from), other.keys_.end());
    }
    void erase(std::size_t from, std::size_t count) {
        if (count == 0) return;
        changedFrom(from);
        words_.erase(words_.begin() + std::ptrdiff_t(from), words_.begin() + std::ptrdiff_t(from + count));
        keys_.erase(keys_.begin() + std::ptrdiff_t(from), keys_.begin() + std::ptrdiff_t(from + count));
        for (std::size_t& seam : seams_) {
            if (seam >= from + count) {
                seam -= count;
            } else if (seam > from) {
                seam = from;
            }
        }
        seams_.erase(std::unique(seams_.begin(), seams_.end()), seams_.end());
    }
    void dropLast(std::size_t count) { erase(size() - count, count); }
    // The words appended next begin a seam.
    void markSeam() { addSeam(size()); }
    // A seam before word `index` (ignored at 0 and beyond the last word).
    void addSeam(std::size_t index) {
        if (index == 0 || index > size()) return;
        changedFrom(index);
        const auto at = std::lower_bound(seams_.begin(), seams_.end(), index);
        if (at == seams_.end() || *at != index) seams_.insert(at, index);
    }
    // The first seam after position `index`, or none (size_t max).
    std::size_t nextSeamAfter(std::size_t index) const {
        const auto at = std::upper_bound(seams_.begin(), seams_.end(), index);
        return at == seams_.end() ? static_cast<std::size_t>(-1) : *at;
    }
    const std::vector<std::size_t>& seams() const { return seams_; }
    // The words joined with single spaces.
    QString joined() const;

    // Positions below these find nothing to strip (see above).
    std::size_t settledRuns = 0;
    std::size_t settledStutters = 0;

private:
    void changedFrom(std::size_t index) {
        settledRuns = std::min(settledRuns, index > kRunReach ? index - kRunReach : 0);
        settledStutters = std::min(settledStutters, index > kStutterReach ? index - kStutterReach : 0);
    }
    static constexpr std::size_t kRunReach = kRepeatReach;
    static constexpr std::size_t kStutterReach = 3;

    std::vector<QString> words_;
    std::vector<QString> keys_;
    std::vector<std::size_t> seams_;  // ascending
};

// The words of `text` (split at " ", empty runs dropped) with their keys.
KeyedWords keyedWords(const QString& text, WordKeyFunction normalize);

// The repeat stripping of stripIntraTextRepeats(), in place, across the
// list's seams.
void stripIntraTextRepeats(KeyedWords& words);

}  // namespace fluid_audio::detail
