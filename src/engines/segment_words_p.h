#pragma once

// Internal to the segment-text helpers: a text as words with their keys, so
// that each word is keyed once however often the merges compare it.

#include "engines/segment_text_cleanup.h"

#include <QString>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace fluid_audio::detail {

// The words of a text with their keys, and how far the repeat stripping has
// nothing more to find: the merges strip the whole text merged so far after
// every seam they join by word overlap, and a scan that starts where the
// text may have changed finds exactly what a scan from the first word would,
// in time proportional to the change instead of the text.
//
// A run of phase 1 at position e reads words e ... e + 25, a stutter of phase
// 2 at h reads words h ... h + 3 (and whether they exist), so every change at
// index c unsettles the positions from c - 25 (runs) and c - 3 (stutters) on.
// Every change goes through the members below, which keep both marks.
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
    }
    void dropLast(std::size_t count) { erase(size() - count, count); }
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
    static constexpr std::size_t kRunReach = 25;
    static constexpr std::size_t kStutterReach = 3;

    std::vector<QString> words_;
    std::vector<QString> keys_;
};

// The words of `text` (split at " ", empty runs dropped) with their keys.
KeyedWords keyedWords(const QString& text, WordKeyFunction normalize);

// The repeat stripping of stripIntraTextRepeats(), in place.
void stripIntraTextRepeats(KeyedWords& words);

// The number of user-perceived characters of `text`.
int graphemeCount(const QString& text);

}  // namespace fluid_audio::detail
