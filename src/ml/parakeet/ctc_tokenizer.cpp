/*
 * Maps token texts to ids once, at construction, and then writes words as the shortest chain of
 * those tokens. encode() normalises and splits the text and hands each word to encodeWord(), which
 * searches from the word's end to its start. Nothing changes the map after construction.
 */
#include "ml/parakeet/ctc_tokenizer.h"

#include <QRegularExpression>
#include <QStringList>

#include <limits>

namespace {

const QString kWordStart(QChar(0x2581));

// "<unk>", "<pad>", "<s>": entries that stand for no text.
bool isControlToken(const QString& token) {
    return token.size() >= 3 && token.startsWith(QLatin1Char('<')) && token.endsWith(QLatin1Char('>')) &&
           !token.contains(QLatin1Char(' '));
}

}  // namespace

CtcVocabularyTokenizer::CtcVocabularyTokenizer(const TdtVocabulary& vocabulary)
    : vocabularySize_(int(vocabulary.size()) - 1) {
    // The count leaves out the last id, so the blank never enters the map.
    for (int id = 0; id < vocabularySize_; ++id) {
        const QString token = vocabulary.token(id);
        if (token.isEmpty() || isControlToken(token) || ids_.contains(token)) continue;
        ids_.insert(token, id);
        // The longest token bounds the piece lengths that encodeWord() has to try.
        longestToken_ = std::max(longestToken_, token.size());
    }
}

std::optional<CtcVocabularyTokenizer> CtcVocabularyTokenizer::read(const QString& path, QString* error) {
    std::optional<TdtVocabulary> vocabulary = TdtVocabulary::read(path, error);
    if (!vocabulary) return std::nullopt;
    return CtcVocabularyTokenizer(*vocabulary);
}

std::vector<int> CtcVocabularyTokenizer::encode(const QString& text) const {
    static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
    const QStringList words = text.normalized(QString::NormalizationForm_C).split(kSpaces, Qt::SkipEmptyParts);
    std::vector<int> ids;
    for (const QString& word : words) {
        std::optional<std::vector<int>> written = encodeWord(kWordStart + word);
        if (!written) {
            const QString lower = word.toLower();
            // Words already in lower case are not searched a second time.
            if (lower != word) written = encodeWord(kWordStart + lower);
        }
        if (!written) return {};
        ids.insert(ids.end(), written->begin(), written->end());
    }
    return ids;
}

std::optional<std::vector<int>> CtcVocabularyTokenizer::encodeWord(const QString& word) const {
    // fewest[i]: the fewest tokens that write word[i...]; next[i]: the length
    // of the first of them.
    constexpr int kNone = std::numeric_limits<int>::max();
    const qsizetype n = word.size();
    std::vector<int> fewest(std::size_t(n) + 1, kNone);
    std::vector<qsizetype> next(std::size_t(n) + 1, 0);
    fewest[std::size_t(n)] = 0;
    // Going backwards means that the best count for the rest of the word is known before it is
    // needed.
    for (qsizetype i = n - 1; i >= 0; --i) {
        // Longer pieces first, so that a tie keeps the longer one.
        for (qsizetype length = std::min(longestToken_, n - i); length >= 1; --length) {
            const int rest = fewest[std::size_t(i + length)];
            // Testing for kNone first also keeps rest + 1 from overflowing. With the tokens "▁a",
            // "▁ab", "bc" and "c", the word "▁abc" takes two tokens either way, and "▁ab" + "c" is
            // kept because "▁ab" was tried first.
            if (rest == kNone || rest + 1 >= fewest[std::size_t(i)]) continue;
            if (!ids_.contains(word.mid(i, length))) continue;
            fewest[std::size_t(i)] = rest + 1;
            next[std::size_t(i)] = length;
        }
    }
    if (fewest[0] == kNone) return std::nullopt;
    std::vector<int> ids;
    ids.reserve(std::size_t(fewest[0]));
    // Each place reached here has a stored length of at least 1, so the walk ends exactly at n.
    for (qsizetype i = 0; i < n; i += next[std::size_t(i)])
        ids.push_back(ids_.value(word.mid(i, next[std::size_t(i)])));
    return ids;
}
