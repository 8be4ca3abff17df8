#pragma once

// The Qwen3-ASR speech model on ONNX Runtime, as the model hub's ONNX export
// of Qwen3-ASR 0.6B lays it out in a folder:
//   conv_frontend.onnx   "input_features" float [B, frames, 128] in,
//                        "conv_output" float [B, ceil(frames / 100) * 13, audio width] out;
//   encoder.int8.onnx    "input_features" float [B, A, audio width] and
//                        "feature_attention_mask" bool [B, A] in,
//                        "audio_features" float [B, A, text width] out;
//   decoder.int8.onnx    "input_ids" int64 [B, S], "audio_features" float
//                        [B, N, text width], "attention_mask" int64 [B, S],
//                        "cache_position" int64 [S], then "cache_key_i" and
//                        "cache_value_i" float [B, rows, heads, head size]
//                        for each layer i, in that order; "logits" float
//                        [B, S, vocabulary], then "key_delta_i" and
//                        "value_delta_i" float [B, S, heads, head size] out;
//   tokenizer/vocab.json, tokenizer/merges.txt, tokenizer/tokenizer_config.json
//                        the byte-level BPE of the Qwen2 family and its added tokens.
//
// A transcription of at most 30 s of 16 kHz mono audio:
//   1. clips under 0.5 s are padded with zeros to 0.5 s; the Whisper log-mel
//      front end with 128 mel bins over the window padded to 30 s, of which
//      the first min(ceil(samples / 160), 3000) frames are kept, frames first;
//   2. the convolution front end and the encoder; the first
//      audioTokenCount(frames) rows of the encoder's answer are the audio;
//   3. the chat prompt with one <|audio_pad|> per audio row (the decoder puts
//      the rows there), and, when a language is given, "language <Name>"
//      and <asr_text> after it;
//   4. greedy decoding over the decoder's key-value cache, whose buffers the
//      caller owns: the prompt in one run (prefill), then one token a run,
//      each run's deltas copied into the rows of the positions it was given;
//      until <|im_end|> or <|endoftext|>, at most `maxNewTokens` tokens;
//   5. without a given language the reply begins "language <Name><asr_text>":
//      the header is split off and its language reported ("None": no speech,
//      and no text).
//
// Every graph's input and output names, element types, ranks and the
// dimensions the export fixes are checked when the folder is loaded, and
// against each other and the tokenizer: a graph that differs is refused with
// the reason, naming the file. Sessions run on the calling thread with at most
// four intra-op threads. A model is used by one caller at a time.

#include "core/murmela_error.h"

#include <QHash>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A failure of the Qwen3 speech layer: a missing, corrupt or mismatched model
// file, or a model that failed while running; plain English, naming the file.
class Qwen3SpeechError : public MurmelaError {
public:
    explicit Qwen3SpeechError(QString description) : MurmelaError(description), description_(std::move(description)) {}
    const QString& description() const { return description_; }
    QString errorDescription() const override { return description_; }
    void raise() const override { throw *this; }
    Qwen3SpeechError* clone() const override { return new Qwen3SpeechError(*this); }

private:
    QString description_;
};

// The fixed parts of the model's chat prompt and reply.
namespace qwen3_prompt {

inline constexpr int kSampleRate = 16000;
inline constexpr std::size_t kMaximumSamples = 480000;  // 30 s
inline constexpr std::size_t kMinimumSamples = 8000;    // 0.5 s: shorter clips are padded with zeros
inline constexpr int kMelBins = 128;
inline constexpr int kHopLength = 160;
inline constexpr int kMaximumFrames = 3000;

inline constexpr std::int64_t kEndOfText = 151643;    // <|endoftext|>
inline constexpr std::int64_t kImStart = 151644;      // <|im_start|>
inline constexpr std::int64_t kImEnd = 151645;        // <|im_end|>
inline constexpr std::int64_t kAudioStart = 151669;   // <|audio_start|>
inline constexpr std::int64_t kAudioEnd = 151670;     // <|audio_end|>
inline constexpr std::int64_t kAudioPad = 151676;     // <|audio_pad|>
inline constexpr std::int64_t kAsrText = 151704;      // <asr_text>
inline constexpr std::int64_t kLanguageWord = 11528;  // "language"
inline constexpr std::int64_t kNone = 2240;           // " None": no speech

// "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>" and
// "<|audio_end|><|im_end|>\n<|im_start|>assistant\n".
const std::vector<std::int64_t>& idsBeforeAudio();
const std::vector<std::int64_t>& idsAfterAudio();
// The ids of the plain tokens the prompt and reply use and what vocab.json
// must write for each ("system", "Ċ", ...).
const std::vector<std::pair<std::int64_t, QString>>& plainTokens();
// The added tokens the prompt and reply use, with their texts.
const std::vector<std::pair<std::int64_t, QString>>& addedTokens();

// The number of log-mel frames the model is given for `samples` samples:
// min(ceil(max(samples, 8000) / 160), 3000).
int frameCount(std::size_t samples);
// The number of audio rows the encoder gives for `frames` frames:
// 13 per 100 frames, and for the r frames left over r <- (r - 1) / 2 + 1
// three times (none for none).
int audioTokenCount(int frames);

// The ids of "language <Name>" for a language the model takes, by its name
// ("French"); none for another. The names are those of
// TranscriptionLanguage's qwen3Language, with Cantonese, Filipino,
// Persian and Macedonian.
std::optional<std::vector<std::int64_t>> languageIds(const QString& name);
// The language whose name is written by `ids` ("language" and the name's
// ids), none when they name none.
std::optional<QString> languageName(const std::vector<std::int64_t>& ids);

// The whole prompt: the ids before the audio, `audioTokens` audio pads, the
// ids after, and for a language the ids of "language <Name>" and <asr_text>.
std::vector<std::int64_t> promptIds(int audioTokens, const std::vector<std::int64_t>& languageSuffix = {});

// Whether `id` ends the reply.
inline bool isStop(std::int64_t id) { return id == kImEnd || id == kEndOfText; }

// A reply split at its header.
struct Reply {
    std::vector<std::int64_t> text;       // the transcript's tokens
    std::vector<std::int64_t> header;     // the tokens before <asr_text>
    bool hasHeader = false;               // an <asr_text> was there
};
// Splits a reply of a run without a given language at its first <asr_text>;
// without one the whole reply is text.
Reply splitReply(const std::vector<std::int64_t>& reply);

}  // namespace qwen3_prompt

// The byte-level BPE tokenizer of the export, for decoding: "vocab.json"
// (token to id, each token's bytes written with the GPT-2 byte table) and
// the added tokens of "tokenizer_config.json" ("added_tokens_decoder").
// "merges.txt" must be there; encoding is not needed (the prompt is fixed).
class Qwen3Tokenizer {
public:
    // Reads the files of `folder` (the export's "tokenizer" folder). Throws
    // Qwen3SpeechError naming the file when one is missing or malformed, or
    // when a token the prompt uses is not the one it must be.
    static Qwen3Tokenizer load(const QString& folder);

    // The text of `ids`: the plain tokens' bytes joined and read as UTF-8
    // (U+FFFD for bytes that are none), the added tokens left out.
    QString decode(const std::vector<std::int64_t>& ids) const;
    // One more than the highest id known.
    std::int64_t size() const { return size_; }
    // The written form of a token; empty for an unknown one.
    QString token(std::int64_t id) const;

private:
    QHash<std::int64_t, std::string> bytes_;   // plain tokens
    QHash<std::int64_t, QString> written_;     // plain tokens as vocab.json writes them
    QHash<std::int64_t, QString> added_;       // added tokens
    std::int64_t size_ = 0;
};

// The decoder's key-value cache: one buffer of `rows` × heads × head size
// floats per layer for the keys and one for the values, sequence-major,
// zero at first. After a run over the positions [first, first + count) its
// deltas go into those rows.
class Qwen3KeyValueCache {
public:
    Qwen3KeyValueCache(int layers, std::int64_t rows, std::int64_t heads, std::int64_t headDimension);

    int layers() const { return layers_; }
    std::int64_t rows() const { return rows_; }
    std::int64_t rowSize() const { return heads_ * headDimension_; }
    // Layer `layer`'s key (value: false) buffer.
    std::vector<float>& buffer(int layer, bool key) { return buffers_[std::size_t(2 * layer + (key ? 0 : 1))]; }
    const std::vector<float>& buffer(int layer, bool key) const {
        return buffers_[std::size_t(2 * layer + (key ? 0 : 1))];
    }
    // Copies `count` rows of a delta into the rows from `first` on. Throws
    // Qwen3SpeechError when they do not fit.
    void place(int layer, bool key, std::int64_t first, std::int64_t count, const float* delta);

private:
    int layers_;
    std::int64_t rows_;
    std::int64_t heads_;
    std::int64_t headDimension_;
    std::vector<std::vector<float>> buffers_;
};

struct Qwen3SpeechOptions {
    // The model's name of the language to transcribe ("French"); none, or
    // a name the model does not take, detects it.
    std::optional<QString> language;
    int maxNewTokens = 512;
};

struct Qwen3SpeechTranscript {
    QString text;  // trimmed
    // The language the header named ("English"), when the language was
    // detected and the header named one.
    std::optional<QString> detectedLanguage;
    // The tokens generated, header included, stop token excluded.
    std::vector<std::int64_t> generated;
    // Whether the reply ended on a stop token (else at the token limit or the cache's end).
    bool stopped = false;
    int audioTokens = 0;
    int promptTokens = 0;
};

class Qwen3SpeechModel {
public:
    virtual ~Qwen3SpeechModel();

    // The graphs and tokenizer of an export folder. Throws Qwen3SpeechError.
    static std::shared_ptr<Qwen3SpeechModel> load(const QString& folder);

    // The model files an export folder holds, relative to it.
    static const std::vector<QString>& files();

    virtual QString folder() const = 0;
    // The decoder's layers and the rows of its cache (none: the export
    // leaves them open, and each run sizes its own).
    virtual int layers() const = 0;
    virtual std::optional<std::int64_t> fixedCacheRows() const = 0;
    virtual const Qwen3Tokenizer& tokenizer() const = 0;

    // Transcribes `count` samples at 16 kHz in -1 ... 1 (at most 30 s).
    // Throws Qwen3SpeechError.
    virtual Qwen3SpeechTranscript transcribe(const float* samples, std::size_t count,
                                             const Qwen3SpeechOptions& options) = 0;
};
