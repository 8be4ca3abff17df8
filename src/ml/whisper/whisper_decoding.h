#pragma once

#include "ml/whisper/whisper_speech.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

// Whisper's decoding, independent of the runtime that runs the models: the
// window loop over a recording, the temperature fall-back, and one window's
// greedy (or sampled) decode with its logit rules.
//
// One window's decode:
//   - the tokens fed first: <|startofprev|> and the prompt (when there is
//     one), <|startoftranscript|>, the language and task tokens (multilingual
//     models), <|notimestamps|> without timestamps, then the prefix tokens;
//   - the no-speech probability: the softmax of the logits after
//     <|startoftranscript|> at <|nospeech|> (0 for a model without it);
//   - at each step the logits of the last token, with these rules: the
//     suppressed tokens and every special token but the end of text and the
//     timestamps are never sampled (nor the timestamps without timestamps);
//     the first sampled token is never a "begin_suppress_tokens" one when
//     blank suppression is on; with timestamps, Whisper's timestamp rules
//     (a window starts with a timestamp, no later than the maximum initial
//     one; timestamps come in pairs except at the end and never decrease;
//     when the timestamps together are likelier than any text token, a
//     timestamp is sampled);
//   - the token: the likeliest at temperature 0, else drawn from the
//     softmax of the logits over the temperature among the top k; its
//     log-probability is taken from the logits as the rules left them;
//   - until the end of text, the sample length, or the model's longest
//     sequence.
//
// The window loop (seek in 10 ms frames): a window is the 30 s from the seek
// (the rest of the recording when less). Its segments are the runs between
// consecutive timestamp pairs; a decode that ends on one timestamp moves the
// seek by the whole window, otherwise to the last timestamp pair (a text
// past it is decoded again in the next window). Without timestamp pairs the
// window is one segment, up to its last timestamp when there is one. A
// silent window (see WhisperSpeechOptions) moves the seek by the whole
// window. Segments end no later than their window, and the seek always moves
// forward. The language, when not given, is detected once, over the first
// window: the likeliest language token after <|startoftranscript|> alone.

// One token sequence of the text decoder over one window's encoded audio.
class WhisperTextDecoder {
public:
    virtual ~WhisperTextDecoder() = default;
    // Starts a new sequence over the same audio.
    virtual void restart() = 0;
    // Appends `tokens` to the sequence and writes the logits after the
    // tokens at the positions `rows` (indexes into `tokens`) into `logits`:
    // rows.size() × the model's vocabulary size values, row after row.
    // Throws WhisperSpeechError.
    virtual void append(const std::vector<std::int64_t>& tokens, const std::vector<std::size_t>& rows,
                        std::vector<float>& logits) = 0;
};

// The front end and the encoder of a model.
class WhisperAudioEncoder {
public:
    virtual ~WhisperAudioEncoder() = default;
    // The decoder over one window: up to 480,000 samples at 16 kHz (padded to
    // 30 s), with a key-value cache or, without `useCache`, running the
    // whole sequence at every step. Throws WhisperSpeechError.
    virtual std::unique_ptr<WhisperTextDecoder> encode(const float* samples, std::size_t count, bool useCache) = 0;
};

// What one decode of one window gave.
struct WhisperDecodeResult {
    std::vector<int> tokens;  // sampled, without the end of text
    QString text;
    float averageLogProbability = 0.0f;
    float firstTokenLogProbability = 0.0f;
    float noSpeechProbability = 0.0f;
    float compressionRatio = 0.0f;
    float temperature = 0.0f;
};

// The fixed parts of a window's decode, prepared from the options.
struct WhisperDecodingTask {
    std::vector<std::int64_t> sequenceStart;  // without the prompt
    std::vector<int> prompt;                  // after <|startofprev|>, trimmed
    std::vector<int> suppressed;              // token ids, every step, in order
    std::vector<int> beginSuppressed;         // at the first sampled token
    bool timestamps = true;
    std::optional<int> maxInitialTimestampIndex;
    int sampleLength = 224;
    int topK = 5;
    bool skipSpecialTokens = true;
};

// The task of `options` for a model whose language is `languageToken`
// (none for English-only models). Throws WhisperSpeechError for options the
// model cannot serve (a prompt without <|startofprev|>, translation without
// its token).
WhisperDecodingTask whisperDecodingTask(const WhisperModelConfig& config, const WhisperBpeTokenizer& tokenizer,
                                        const WhisperSpeechOptions& options, std::optional<int> languageToken);

// One decode at `temperature`, after `prompt` (the task's own when null).
WhisperDecodeResult decodeWhisperWindow(WhisperTextDecoder& decoder, const WhisperModelConfig& config,
                                        const WhisperBpeTokenizer& tokenizer, const WhisperDecodingTask& task,
                                        const std::vector<int>& prompt, float temperature, std::mt19937& random);

struct WhisperLanguageGuess {
    QString code;
    float probability = 0.0f;  // among the language tokens
};
WhisperLanguageGuess detectWhisperLanguage(WhisperTextDecoder& decoder, const WhisperModelConfig& config);

// len(utf-8) / len(zlib(utf-8)) of the text, 0 for an empty text.
float whisperCompressionRatio(const QString& text);

// The whole recording, window after window, each window read as it is
// reached.
WhisperSpeechTranscript transcribeWhisper(WhisperAudioEncoder& encoder, const WhisperModelConfig& config,
                                          const WhisperBpeTokenizer& tokenizer, const WhisperAudio& audio,
                                          const WhisperSpeechOptions& options);
