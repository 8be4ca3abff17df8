#pragma once

// Word error rate of a transcript against what was said: the word-level
// Levenshtein distance over the reference's words, after lower-casing and
// removing punctuation. The benchmark's result lines and the speech tests
// measure with this one helper, so their figures compare.

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace WordErrorRate {

// Lower-cased words without punctuation (apostrophes stay inside words).
inline QStringList words(const QString& text) {
    static const QRegularExpression punctuation(QStringLiteral("[^\\w\\s']"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QString cleaned = text.toLower();
    cleaned.remove(punctuation);
    return cleaned.split(space, Qt::SkipEmptyParts);
}

// Word-level Levenshtein distance: substitutions, insertions and deletions.
inline int wordDistance(const QStringList& reference, const QStringList& hypothesis) {
    std::vector<int> previous(hypothesis.size() + 1), current(hypothesis.size() + 1);
    for (int j = 0; j <= hypothesis.size(); ++j) previous[j] = j;
    for (int i = 1; i <= reference.size(); ++i) {
        current[0] = i;
        for (int j = 1; j <= hypothesis.size(); ++j) {
            const int substitution = previous[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
            current[j] = std::min({substitution, previous[j] + 1, current[j - 1] + 1});
        }
        std::swap(previous, current);
    }
    return previous[hypothesis.size()];
}

// The distance as a share of the reference's words (0 for an empty reference).
inline double wordErrorRate(const QStringList& reference, const QStringList& hypothesis) {
    return reference.isEmpty() ? 0.0 : double(wordDistance(reference, hypothesis)) / double(reference.size());
}

}  // namespace WordErrorRate
