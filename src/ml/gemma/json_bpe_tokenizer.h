#pragma once

#include "ml/gemma/language_model_error.h"
#include "ml/text_tokenizer.h"

#include <QHash>
#include <QString>

#include <memory>

// The BPE tokenizer of a "tokenizer.json" file (the tokenizer library's
// JSON form), as the model hub's exports of SentencePiece models such as
// Gemma's have it:
//   - "model": "BPE" with its "vocab" and "merges" (strings "a b" or pairs
//     ["a", "b"]), "byte_fallback" (characters outside the vocabulary become
//     their UTF-8 bytes as "<0xXX>" tokens), "unk_token", "fuse_unk" and
//     "ignore_merges";
//   - "added_tokens" (matched in the text before anything else, the longest
//     first, honouring "lstrip", "rstrip" and "single_word"; "special" ones
//     are skipped on request when decoding);
//   - "normalizer": none, "Replace" (string or regular-expression pattern),
//     "Prepend", "NFC", "NFD", "NFKC", "NFKD" or a "Sequence" of them;
//   - "pre_tokenizer": none, "Metaspace", "Split" (string or
//     regular-expression pattern; "Removed", "Isolated",
//     "MergedWithPrevious" or "MergedWithNext") or a "Sequence" of them;
//   - "post_processor": none or "TemplateProcessing" (its "single" template);
//   - "decoder": none, "Replace", "ByteFallback", "Fuse", "Strip",
//     "Metaspace" or a "Sequence" of them.
// Any other kind is refused when the file is read, by name, rather than
// tokenized differently from the model's own tokenizer.
class JsonBpeTokenizer final : public TextTokenizer {
public:
    // Reads "<folder>/tokenizer.json", and "tokenizer_config.json" beside it
    // when present (its "bos_token", "eos_token" and "unk_token"). Throws
    // LanguageModelError (invalidModel) naming the file and what is wrong.
    static std::shared_ptr<JsonBpeTokenizer> load(const QString& folder);
    // The same from the bytes of a tokenizer.json; `config` those of a
    // tokenizer_config.json (may be empty).
    static std::shared_ptr<JsonBpeTokenizer> fromJson(const QByteArray& json, const QByteArray& config = QByteArray(),
                                                      const QString& source = QStringLiteral("tokenizer.json"));

    ~JsonBpeTokenizer() override;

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

    struct Data;
    explicit JsonBpeTokenizer(std::unique_ptr<Data> data);

private:
    std::unique_ptr<Data> d_;
};
