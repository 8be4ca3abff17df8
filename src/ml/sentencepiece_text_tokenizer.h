#pragma once

#include "ml/sentencepiece_tokenizer.h"
#include "ml/text_tokenizer.h"

#include <QSet>
#include <QStringList>

#include <memory>

// A language model's "tokenizer.model" (SentencePiece) as a TextTokenizer.
//
// Control pieces ("<bos>", "<eos>", "<pad>") and the model's own symbols
// (pieces such as "<|turn>" that SentencePiece always keeps whole) are the
// special tokens: encode() reads control pieces written in the text as
// those tokens (SentencePiece itself reads the symbols), encodePlainText()
// reads neither, and decode() leaves both out on request. The beginning,
// end and unknown tokens are those the model reserves. Immutable; any
// thread.
class SentencePieceTextTokenizer final : public TextTokenizer {
public:
    // Loads "<folder>/tokenizer.model". Throws LanguageModelError
    // (invalidModel) with SentencePiece's description.
    static std::shared_ptr<SentencePieceTextTokenizer> load(const QString& folder);
    explicit SentencePieceTextTokenizer(std::shared_ptr<const SentencePieceTokenizer> model);

    std::vector<int> encode(const QString& text, bool addSpecialTokens) const override;
    std::vector<int> encodePlainText(const QString& text) const override;
    QString decode(const std::vector<int>& ids, bool skipSpecialTokens) const override;
    std::optional<int> tokenId(const QString& token) const override;
    std::optional<QString> token(int id) const override;
    bool isSpecial(int id) const override;
    int vocabularySize() const override;
    std::optional<QString> beginOfSequenceToken() const override;
    std::optional<QString> endOfSequenceToken() const override;
    std::optional<QString> unknownToken() const override;

private:
    std::vector<int> encodeAvoiding(const QString& text, const QStringList& pieces) const;
    std::optional<QString> pieceOf(std::optional<int> id) const;

    std::shared_ptr<const SentencePieceTokenizer> model_;
    QStringList controls_;  // control pieces, the longest first
    QStringList symbols_;   // pieces kept whole, the longest first
    QSet<int> special_;
};
