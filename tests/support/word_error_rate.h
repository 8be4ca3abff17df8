#pragma once

// Word error rate of a transcript: word-level Levenshtein distance over the
// reference words, after lower-casing and removing punctuation.

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace speechtest {

// Lower-cased words without punctuation.
inline QStringList words(const QString& text) {
    QString cleaned = text.toLower();
    cleaned.remove(QRegularExpression(QStringLiteral("[^\\w\\s']")));
    return cleaned.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// Word-level Levenshtein distance.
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

// The distance as a share of the reference's words.
inline double wordErrorRate(const QStringList& reference, const QStringList& hypothesis) {
    return reference.isEmpty() ? 0.0 : double(wordDistance(reference, hypothesis)) / double(reference.size());
}

}  // namespace speechtest
