#pragma once

#include "core/murmela_error.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Sentence embeddings: the token vectors of a text from a multilingual
// sentence-embedding model, over a model folder in the layout of the model
// hub's ONNX exports of them:
//   onnx/model<suffix>.onnx  "input_ids", "attention_mask" (and "token_type_ids",
//                            given as zeros, where the model has it) [1, L] int64 in,
//                            "last_hidden_state" [1, L, hidden_size] out;
//   tokenizer.json           a Unigram tokenizer (below);
//   config.json              "hidden_size", "max_position_embeddings", "model_type";
//   tokenizer_config.json    "model_max_length", where present.
// Of several models the first of "", "_quantized", "_int8", "_uint8", "_q4",
// "_fp16" is loaded.
//
// Every operation blocks until it is done and may be called from any thread;
// a model embeds one text at a time. Failures are SentenceEmbeddingError and
// never abort the process. Downloads are not done here.

// Why a sentence-embedding model could not be loaded or could not embed a
// text. The description is plain English and names the file at fault.
class SentenceEmbeddingError : public MurmelaError {
public:
    explicit SentenceEmbeddingError(QString description)
        : MurmelaError(description), description_(std::move(description)) {}
    const QString& description() const { return description_; }
    QString errorDescription() const override { return description_; }
    void raise() const override { throw *this; }
    SentenceEmbeddingError* clone() const override { return new SentenceEmbeddingError(*this); }

private:
    QString description_;
};

// The tokenizer of a "tokenizer.json" whose model is a Unigram model (the
// SentencePiece tokenizers of XLM-R and its kin):
//   normalizer      "Precompiled" (read as Unicode NFKC with control
//                   characters removed and other spaces made plain spaces:
//                   the map itself is not read), "NFKC", "NFC", "NFKD",
//                   "NFD", "Lowercase", "Replace" (a string or a regular
//                   expression), "Strip", "Prepend", in a "Sequence" or alone;
//   pre-tokenizer   "Metaspace" (spaces become its replacement, which starts
//                   each word; "add_prefix_space" or "prepend_scheme"), "WhitespaceSplit",
//                   in a "Sequence" or alone;
//   model           the pieces with their scores; a word is cut into the
//                   pieces of the greatest total score (Viterbi), a character no
//                   piece covers is the unknown token (consecutive ones one
//                   token), or its UTF-8 bytes with "byte_fallback";
//   post-processor  "TemplateProcessing" (its "single" template),
//                   "RobertaProcessing" or "BertProcessing": the special
//                   tokens around the text.
// Special tokens written in the text are not recognised: dictated text is
// text. Anything else is refused when the file is loaded.
class UnigramTokenizer {
public:
    // Throws SentenceEmbeddingError naming the file and what it cannot use.
    static UnigramTokenizer load(const QString& path);

    // The ids of `text` with the special tokens of the post-processor; at
    // most `maximumTokens` of them (the text's pieces cut at the end, the
    // special tokens kept) when it is given.
    std::vector<std::int64_t> encode(const QString& text, std::optional<int> maximumTokens = std::nullopt) const;
    // The pieces of `text`, without special tokens.
    QStringList pieces(const QString& text) const;

    int size() const { return int(vocabulary_.size()); }
    std::optional<int> tokenId(const QString& piece) const;
    // The most tokens "truncation" of the file allows, when it sets one.
    std::optional<int> truncation() const { return truncation_; }

private:
    struct Normalizer {
        enum class Kind { nfkc, nfc, nfkd, nfd, lowercase, replace, strip, prepend, precompiled };
        Kind kind;
        QString pattern;  // replace: a plain string, or
        std::optional<QRegularExpression> regex;
        QString content;  // replace: the replacement; prepend: what is put first
        bool left = true, right = true;  // strip
    };
    struct PreTokenizer {
        enum class Kind { metaspace, whitespaceSplit };
        Kind kind;
        QChar replacement = QChar(0x2581);
        bool prefix = true;
        bool split = true;
    };

    QString normalize(QString text) const;
    QStringList words(const QString& text) const;
    void segment(const QString& word, std::vector<std::int64_t>& out) const;

    QString path_;
    std::vector<std::pair<QString, double>> vocabulary_;
    QHash<QString, int> ids_;  // the pieces a word may be cut into
    int longestPiece_ = 1;     // in UTF-16 units
    double unknownScore_ = -10.0;
    int unknown_ = 0;
    bool byteFallback_ = false;
    QList<Normalizer> normalizers_;
    QList<PreTokenizer> preTokenizers_;
    std::vector<std::int64_t> prefix_;  // special tokens before the text
    std::vector<std::int64_t> suffix_;  // and after it
    std::optional<int> truncation_;
};

// A loaded model folder.
class SentenceEmbeddingModel {
public:
    virtual ~SentenceEmbeddingModel() = default;

    virtual QString folder() const = 0;
    virtual QString modelFile() const = 0;
    // The length of every token vector ("hidden_size").
    virtual int dimension() const = 0;
    // The most tokens a text is cut to: the tokenizer's truncation, else the
    // smaller of "model_max_length" and the model's positions.
    virtual int maximumTokens() const = 0;
    virtual const UnigramTokenizer& tokenizer() const = 0;

    // The vector of every token of `text` (its first maximumTokens() tokens,
    // the special tokens included), in order. Throws SentenceEmbeddingError.
    virtual std::vector<std::vector<float>> tokenVectors(const QString& text) = 0;

    // Loads the folder, checking the files and the model's inputs and
    // outputs against the settings. Throws SentenceEmbeddingError.
    static std::shared_ptr<SentenceEmbeddingModel> load(const QString& folder);
    // The model suffixes in the order they are preferred.
    static const QStringList& modelSuffixes();
};
