#pragma once

// Internal to the segment-text helpers: a text as words with their keys, so
// that each word is keyed once however often the merges compare it.

#include "engines/segment_text_cleanup.h"

#include <QString>

#include <cstddef>
#include <vector>

namespace fluid_audio::detail {

struct KeyedWords {
    std::vector<QString> words;
    std::vector<QString> keys;

    std::size_t size() const { return words.size(); }
    bool empty() const { return words.empty(); }
    void append(const QString& word, WordKeyFunction normalize) {
        words.push_back(word);
        keys.push_back(normalize(word));
    }
    void appendFrom(const KeyedWords& other, std::size_t from) {
        words.insert(words.end(), other.words.begin() + std::ptrdiff_t(from), other.words.end());
        keys.insert(keys.end(), other.keys.begin() + std::ptrdiff_t(from), other.keys.end());
    }
    void erase(std::size_t from, std::size_t count) {
        words.erase(words.begin() + std::ptrdiff_t(from), words.begin() + std::ptrdiff_t(from + count));
        keys.erase(keys.begin() + std::ptrdiff_t(from), keys.begin() + std::ptrdiff_t(from + count));
    }
    void dropLast(std::size_t count) { erase(size() - count, count); }
    // The words joined with single spaces.
    QString joined() const;
};

// The words of `text` (split at " ", empty pieces dropped) with their keys.
KeyedWords keyedWords(const QString& text, WordKeyFunction normalize);

// The repeat stripping of stripIntraTextRepeats(), in place.
void stripIntraTextRepeats(KeyedWords& words);

// The number of user-perceived characters of `text`.
int graphemeCount(const QString& text);

}  // namespace fluid_audio::detail
