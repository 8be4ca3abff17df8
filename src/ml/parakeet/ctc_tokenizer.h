#pragma once

#include "ml/parakeet/parakeet_runtime.h"
#include "ml/parakeet/tdt_vocabulary.h"

#include <QHash>
#include <QString>

#include <optional>
#include <vector>

// The tokenizer of a CTC model of the Parakeet family over its "vocab.txt"
// (the format of the TDT vocabulary: one "token id" per line, the blank
// "<blk>" with the last id; "▁" (U+2581) starts a word).
//
// encode() puts the text in Unicode normal form C and splits it at white
// space. Each word, with "▁" before it, is written with the fewest tokens of
// the vocabulary (dynamic programming over the word; among writings of the
// same length, the one whose earlier tokens are longer). A word is tried as
// written, then lower-cased. When a word cannot be written either way the
// whole result is empty: a term is spotted with all of its words or not at
// all. The blank and the control tokens ("<unk>", "<pad>", any "<name>")
// never take part; of two entries with the same text the lower id is used.
class CtcVocabularyTokenizer final : public CtcTokenizer {
public:
    explicit CtcVocabularyTokenizer(const TdtVocabulary& vocabulary);

    // Reads "vocab.txt" at `path`. None, with a description in `error`, when
    // the file cannot be read or is not a vocabulary (see TdtVocabulary).
    static std::optional<CtcVocabularyTokenizer> read(const QString& path, QString* error);

    std::vector<int> encode(const QString& text) const override;

    // The tokens of the vocabulary, the blank not included (the blank's id).
    int vocabularySize() const { return vocabularySize_; }

private:
    // The ids of one word ("▁" included), or none.
    std::optional<std::vector<int>> encodeWord(const QString& word) const;

    QHash<QString, int> ids_;
    qsizetype longestToken_ = 0;
    int vocabularySize_ = 0;
};
