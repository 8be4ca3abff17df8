#pragma once

#include <QString>

#include <optional>
#include <vector>

// A tokenizer of a language model's folder: text to token ids and back.
//
// Implementations are immutable once loaded and may be used from any
// thread at once.
class TextTokenizer {
public:
    virtual ~TextTokenizer() = default;

    // The ids of `text`. Added tokens written in the text ("<bos>", turn
    // markers) are read as those tokens; with `addSpecialTokens` the
    // tokenizer's template (such as a leading "<bos>") is applied.
    virtual std::vector<int> encode(const QString& text, bool addSpecialTokens) const = 0;
    // The ids of `text` read as plain text: what looks like an added token
    // is encoded as its characters. For message contents, which must never
    // open or close a turn.
    virtual std::vector<int> encodePlainText(const QString& text) const = 0;
    // The text of `ids`; with `skipSpecialTokens` the special tokens
    // (beginning and end of sequence, turn markers, padding) are left out.
    // Bytes that do not form UTF-8 come out as U+FFFD.
    virtual QString decode(const std::vector<int>& ids, bool skipSpecialTokens) const = 0;

    // The id of a token given by its text (a vocabulary entry or an added
    // token), or none.
    virtual std::optional<int> tokenId(const QString& token) const = 0;
    // The text of an id, or none for an id the tokenizer does not have.
    virtual std::optional<QString> token(int id) const = 0;
    virtual bool isSpecial(int id) const = 0;
    // One more than the largest id.
    virtual int vocabularySize() const = 0;

    virtual std::optional<QString> beginOfSequenceToken() const = 0;
    virtual std::optional<QString> endOfSequenceToken() const = 0;
    virtual std::optional<QString> unknownToken() const = 0;
};
