#pragma once

#include <QMap>
#include <QString>

#include <optional>
#include <vector>

class WhisperBpeTokenizer;

// The settings of a Whisper model folder that the speech layer needs: the
// model's sizes from "config.json" and its tokens and rules from
// "generation_config.json" (as the model hub's Whisper repositories write
// them), with the tokens only the tokenizer knows (<|startofprev|>,
// <|nospeech|>).
struct WhisperModelConfig {
    // "config.json"
    int melBins = 80;              // "num_mel_bins": 80, or 128 for large-v3
    int vocabularySize = 0;        // "vocab_size": the logits of each step
    int modelDimension = 0;        // "d_model"
    int decoderLayers = 0;         // "decoder_layers"
    int decoderHeads = 0;          // "decoder_attention_heads"
    int maxTargetPositions = 448;  // "max_target_positions": the longest token sequence
    int maxSourcePositions = 1500; // "max_source_positions": encoder frames per window

    int headDimension() const { return decoderHeads > 0 ? modelDimension / decoderHeads : 0; }

    // "generation_config.json"
    int startOfTranscript = 0;  // "decoder_start_token_id"
    int endOfText = 0;          // "eos_token_id"; the first special token
    int noTimestamps = 0;       // "no_timestamps_token_id"
    int timestampBegin = 0;     // the token after <|notimestamps|>: <|0.00|>
    std::optional<int> startOfPrevious;  // "prev_sot_token_id", else <|startofprev|>
    std::optional<int> noSpeech;         // <|nospeech|> (<|nocaptions|> in older exports)
    bool multilingual = true;            // "is_multilingual" (else: lang_to_id is not empty)
    QMap<QString, int> languages;        // "lang_to_id" by code ("en" for "<|en|>")
    std::optional<int> transcribe;       // "task_to_id"
    std::optional<int> translate;
    std::vector<int> suppressTokens;       // "suppress_tokens"
    std::vector<int> beginSuppressTokens;  // "begin_suppress_tokens"

    static constexpr int kTimestampCount = 1501;  // <|0.00|> ... <|30.00|>
    static constexpr double kTimePrecision = 0.02;  // seconds per timestamp step

    // The language code of a language token; empty when it is none.
    QString languageOf(int token) const;

    // Reads the two files of `folder`. Throws WhisperSpeechError naming the
    // file and the key when one is missing, malformed or inconsistent (a
    // token id outside the vocabulary, fewer logits than the timestamps need,
    // a model dimension the heads do not divide).
    static WhisperModelConfig read(const QString& folder, const WhisperBpeTokenizer& tokenizer);
};
