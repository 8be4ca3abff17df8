#pragma once

#include "core/murmela_error.h"
#include "ml/sentencepiece_tokenizer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// On-device translation with Marian models (the OPUS-MT models) over a model
// folder in the layout of the model hub's ONNX exports of them:
//   onnx/encoder_model<suffix>.onnx         "input_ids", "attention_mask" [1, S] int64 in,
//                                           "last_hidden_state" [1, S, d_model] out;
//   onnx/decoder_model_merged<suffix>.onnx  "encoder_attention_mask", "input_ids",
//                                           "encoder_hidden_states", "use_cache_branch" and
//                                           "past_key_values.N.decoder|encoder.key|value" in,
//                                           "logits" and "present.N...." out;
//   source.spm, target.spm                  the SentencePiece models of each language;
//   vocab.json                              the vocabulary both sides share (piece -> id);
//   config.json (and generation_config.json, tokenizer_config.json when present).
// The encoder and decoder are one pair of the same suffix; of several pairs
// the first of "", "_quantized", "_int8", "_uint8", "_q4", "_fp16" is loaded.
//
// A text is translated sentence by sentence (the models learned sentences,
// and their positions are few): line breaks and the spaces between
// sentences stay as they were, blank lines stay blank. Each sentence is the
// source model's pieces looked up in the vocabulary, then "</s>"; the
// decoder starts from "decoder_start_token_id" and takes the likeliest token
// at each step over its key-value cache (greedy), never one of
// "bad_words_ids", until "eos_token_id"; the target pieces go back to text
// through the target model.
//
// Every operation blocks until it is done and may be called from any thread;
// a model translates one text at a time. Failures are MarianTranslationError
// and never abort the process. Downloads are not done here.

// Why a Marian model could not be loaded or could not translate. The
// description is plain English and names the file where one is at fault.
class MarianTranslationError : public MurmelaError {
public:
    explicit MarianTranslationError(QString description)
        : MurmelaError(description), description_(std::move(description)) {}
    const QString& description() const { return description_; }
    QString errorDescription() const override { return description_; }
    void raise() const override { throw *this; }
    MarianTranslationError* clone() const override { return new MarianTranslationError(*this); }

private:
    QString description_;
};

// The settings of a Marian model folder: "config.json", where
// "generation_config.json" gives a generation setting it takes precedence.
struct MarianModelConfig {
    int modelDimension = 0;        // "d_model"
    int decoderLayers = 0;         // "decoder_layers"
    int decoderHeads = 0;          // "decoder_attention_heads"
    int vocabularySize = 0;        // "vocab_size": the logits of each step
    int maxPositions = 512;        // "max_position_embeddings": the longest source, in tokens
    int maxLength = 512;           // "max_length": the longest translation, in tokens
    int endOfSentence = 0;         // "eos_token_id"
    int padding = 0;               // "pad_token_id"
    int decoderStart = 0;          // "decoder_start_token_id" (else the padding)
    std::vector<int> badWords;     // the single tokens of "bad_words_ids": never generated

    int headDimension() const { return decoderHeads > 0 ? modelDimension / decoderHeads : 0; }

    // Throws MarianTranslationError naming the file and the key when one is
    // missing or malformed, a token lies outside the vocabulary or the heads
    // do not divide the model dimension.
    static MarianModelConfig read(const QString& folder);
};

// The Marian tokenizer: "source.spm" and "target.spm" over the shared
// "vocab.json".
class MarianTokenizer {
public:
    // Loads the three files of `folder`. Throws MarianTranslationError when
    // one is missing or malformed, when "tokenizer_config.json" asks for
    // separate vocabularies, or when the vocabulary lacks "</s>" or "<unk>".
    static MarianTokenizer load(const QString& folder, const MarianModelConfig& config);

    // The ids of a sentence: `targetToken` (a target-language token such as
    // ">>fra<<" that multi-target models want first) when given, the
    // source pieces (a piece the vocabulary lacks is "<unk>"), then "</s>".
    // Throws MarianTranslationError when the target token is not in the vocabulary.
    std::vector<std::int64_t> encode(const QString& sentence, const QString& targetToken = QString()) const;
    // The text of generated ids: the end of sentence, the padding and the
    // unknown token left out, the pieces through the target model, trimmed.
    // Throws MarianTranslationError for an id the vocabulary lacks.
    QString decode(const std::vector<std::int64_t>& ids) const;

    std::optional<int> tokenId(const QString& piece) const;
    int unknown() const { return unknown_; }
    // The number of entries of vocab.json.
    int size() const { return int(pieces_.size()); }

private:
    std::shared_ptr<const SentencePieceTokenizer> source_;
    std::shared_ptr<const SentencePieceTokenizer> target_;
    QHash<QString, int> ids_;
    std::vector<QString> pieces_;  // by id; empty where vocab.json has no entry
    int endOfSentence_ = 0;
    int padding_ = 0;
    int unknown_ = 1;
};

// One stretch of a text to translate: `text` is a sentence (without the
// spaces around it) or empty; `after` is what follows it up to the next
// sentence (spaces, line breaks).
struct MarianTextPiece {
    QString text;
    QString after;

    bool operator==(const MarianTextPiece&) const = default;
};

// The sentences of a text and what lies between them; joining every piece's
// text and `after` gives the text again, with a leading piece of empty text
// for spaces before the first sentence.
QList<MarianTextPiece> splitIntoSentences(const QString& text);

struct MarianTranslationOptions {
    // A target-language token to put first (see MarianTokenizer::encode).
    QString targetToken;
    // False runs the whole token sequence through the decoder at every step
    // instead of one token over the cache: the same tokens, for checking.
    bool useCache = true;
};

// A loaded model folder.
class MarianTranslationModel {
public:
    virtual ~MarianTranslationModel() = default;

    virtual QString folder() const = 0;
    // The encoder's and the decoder's paths.
    virtual QStringList modelFiles() const = 0;
    virtual const MarianModelConfig& config() const = 0;
    virtual const MarianTokenizer& tokenizer() const = 0;

    // Translates `text` (see above); an empty or blank text comes back as it
    // is. Throws MarianTranslationError when a sentence is longer than the
    // model's positions, when the translation of a sentence is empty or does
    // not end within the most tokens a sentence may take, or when the model
    // fails.
    virtual QString translate(const QString& text, const MarianTranslationOptions& options = {}) = 0;

    // The most tokens the translation of a sentence of `sourceTokens` may
    // take: twice the source and 32 more, at most "max_length". A model
    // that goes on beyond it repeats itself.
    static int maximumTranslationTokens(int sourceTokens, const MarianModelConfig& config);

    // Loads the folder, checking every file and the models' inputs and
    // outputs against each other and the settings. Throws MarianTranslationError.
    static std::shared_ptr<MarianTranslationModel> load(const QString& folder);
    // The model suffixes in the order they are preferred.
    static const QStringList& modelSuffixes();
};
