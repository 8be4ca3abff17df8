#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The tokenizer of a Whisper model folder: byte-level BPE over "vocab.json"
// and "merges.txt", with the special tokens of "added_tokens.json".
//
// Tokens of "vocab.json" are written with the GPT-2 byte table: each byte of
// the token's UTF-8 text is one character (the printable bytes as
// themselves, the others shifted to U+0100 onwards, a space as "Ġ"). A text
// is encoded as GPT-2 does: split into pieces by its pattern (contractions,
// letters, digits, other symbols, each with one leading space, and runs of
// white space), each piece's bytes merged pair by pair in the order of
// "merges.txt" (lowest line first), each result looked up in the vocabulary.
// Special tokens written in the text are encoded as plain text, never as the
// special token.
//
// Decoding joins the bytes of the byte-level tokens before reading them as
// UTF-8, so a character split over several tokens (an accent, an emoji)
// comes back whole; bytes that are no UTF-8 give U+FFFD. Special tokens
// (those of "added_tokens.json", every id from the first special id on, the
// timestamps) are left out, or written as their text ("<|en|>", "<|1.24|>").
//
// A tokenizer is immutable once loaded and may be used from any thread.
class WhisperBpeTokenizer {
public:
    // Reads "vocab.json", "merges.txt" and, when present, "added_tokens.json"
    // of `folder`. Throws WhisperSpeechError naming the file when one is
    // missing or malformed: not a JSON object of token to id, an id used
    // twice, a byte of the byte table without a token, a merge line that is
    // not two tokens, or a merge whose result is not in the vocabulary.
    static WhisperBpeTokenizer load(const QString& folder);

    // Marks every id from `firstSpecialId` on as special (the end of text
    // onwards, in Whisper) and the 1501 ids from `timestampBegin` on as the
    // timestamps <|0.00|>, <|0.02|>, ... <|30.00|>.
    void setSpecialRange(int firstSpecialId, int timestampBegin);

    // The token ids of `text`.
    std::vector<int> encode(const QString& text) const;
    // The text of `ids`; unknown ids are left out.
    QString decode(const std::vector<int>& ids, bool skipSpecialTokens = true) const;

    // The id of a token by its written form ("<|startofprev|>", "Ġhello");
    // none when there is none.
    std::optional<int> tokenId(const QString& token) const;
    // One more than the highest id.
    int size() const { return int(tokens_.size()); }
    bool isSpecial(int id) const;
    bool isTimestamp(int id) const {
        return timestampBegin_ >= 0 && id >= timestampBegin_ && id - timestampBegin_ < kTimestampCount;
    }
    static constexpr int kTimestampCount = 1501;
    // The bytes of a byte-level token (empty for special or unknown ones).
    const std::string& bytes(int id) const;

private:
    struct Token {
        std::string bytes;  // the UTF-8 bytes of a byte-level token
        QString text;       // the written form
        bool special = false;
        bool known = false;
    };

    std::vector<std::string> bytePairEncode(const std::string& piece) const;

    std::vector<Token> tokens_;
    QHash<QString, int> byText_;
    std::unordered_map<std::string, int> byBytes_;
    std::unordered_map<std::string, int> mergeRanks_;  // key: pairKey(a, b)
    int firstSpecialId_ = -1;
    int timestampBegin_ = -1;
};
