#pragma once

#include "core/progress_report.h"
#include "ml/whisper/whisper_model_config.h"
#include "ml/whisper/whisper_speech_error.h"
#include "ml/whisper/whisper_tokenizer.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Whisper speech recognition over a model folder in the layout of the model
// hub's ONNX exports of Whisper:
//   onnx/encoder_model<suffix>.onnx         "input_features" [1, mels, 3000] in,
//                                           "last_hidden_state" [1, frames, d_model] out;
//   onnx/decoder_model_merged<suffix>.onnx  "input_ids", "encoder_hidden_states",
//                                           "use_cache_branch" and the
//                                           "past_key_values.N.decoder|encoder.key|value"
//                                           in, "logits" and "present.N...." out;
//   vocab.json, merges.txt, added_tokens.json   the tokenizer (whisper_tokenizer.h);
//   config.json, generation_config.json         the settings (whisper_model_config.h).
// The encoder and decoder are one pair of the same suffix. When the folder
// holds several pairs, the first of "" (full precision), "_quantized",
// "_int8", "_fp16", "_q4" is loaded.
//
// Audio is 16 kHz mono in -1 ... 1, decoded in windows of 30 s: the
// window's log-mel features (whisper_features.h), the encoder, then the
// decoder one token per step over its key-value cache. Decoding is Whisper's
// (whisper_decoding.h): start-of-transcript, language, task and timestamp
// tokens after the prompt, the suppressed tokens, greedy decoding with a
// fall-back to higher temperatures, segments from the timestamp tokens, the
// next window starting at the last timestamp.
//
// Every operation here blocks until it is done and may be called from any
// thread; a model decodes one recording at a time (calls from several threads
// wait for each other). Failures are thrown as WhisperSpeechError and never
// abort the process. Downloads are not done here: the engine layer fetches
// model folders and hands their paths in.

struct WhisperSpeechOptions {
    enum class Task { transcribe, translate };

    Task task = Task::transcribe;
    // A language code ("fr"; "pt-BR" counts as "pt"); none: detected from the
    // first window.
    std::optional<QString> language;
    // The first decode's temperature, and how many decodes may follow at a
    // temperature `temperatureIncrement` higher each (at most 1.0) when one
    // fails the thresholds below.
    float temperature = 0.0f;
    float temperatureIncrement = 0.2f;
    int temperatureFallbackCount = 5;
    // The most tokens one window's decode samples.
    int sampleLength = 224;
    // Above temperature 0, tokens are drawn from the `topK` likeliest (all
    // when 0 or less).
    int topK = 5;
    bool withoutTimestamps = false;
    // The latest first timestamp of a window, in seconds; none: no limit.
    std::optional<float> maxInitialTimestamp;
    // Prior text conditioning the decoder (after <|startofprev|>; at most
    // half the model's context, the latest tokens kept).
    std::vector<int> promptTokens;
    // Tokens forced at the start of every window's text.
    std::vector<int> prefixTokens;
    // Suppresses the model's "begin_suppress_tokens" (a space and the end of
    // text) as a window's first sampled token.
    bool suppressBlank = true;
    // Tokens never sampled; none: the model's "suppress_tokens". A -1 in the
    // list stands for the model's list. Special tokens other than the end of
    // text and the timestamps are never sampled in any case.
    std::optional<std::vector<int>> suppressTokens;
    bool skipSpecialTokens = true;
    // A decode fails (and the next temperature is tried) when its text's
    // compression ratio is above, its average log-probability or its first
    // token's log-probability below the threshold, unless its no-speech
    // probability is above `noSpeechThreshold` and its average
    // log-probability below `logProbThreshold` (silence). Such a silent
    // window is skipped.
    std::optional<float> compressionRatioThreshold;
    std::optional<float> logProbThreshold;
    std::optional<float> firstTokenLogProbThreshold;
    std::optional<float> noSpeechThreshold;
    // Each window after the first is prompted with the tokens of the
    // windows before it (since a decode above temperature 0.5).
    bool conditionOnPreviousText = true;
    // False runs the whole token sequence through the decoder at every step
    // instead of one token over the cache: the same tokens, for checking.
    bool useCache = true;
    // Hears, after each window, the share of the audio decoded (1 after the
    // last), on the decoding thread.
    ProgressReport progress;
};

// A stretch of a window between two timestamps (the whole window without them).
struct WhisperSpeechSegment {
    double start = 0.0;  // seconds from the start of the audio
    double end = 0.0;
    QString text;
    std::vector<int> tokens;  // its timestamps and text tokens
};

// One 30-second window's decode.
struct WhisperSpeechWindow {
    double start = 0.0;     // seconds from the start of the audio
    double duration = 0.0;  // seconds of audio in the window
    // The sampled tokens of the decode that was kept (no end of text).
    std::vector<int> tokens;
    // The segments with text; their texts joined give `text`.
    std::vector<WhisperSpeechSegment> segments;
    QString text;
    float averageLogProbability = 0.0f;  // over the sampled tokens and the end of text
    float noSpeechProbability = 0.0f;    // of <|nospeech|> after the start of transcript
    float compressionRatio = 0.0f;       // of the decode's text (zlib)
    float firstTokenLogProbability = 0.0f;
    float temperature = 0.0f;            // of the decode that was kept
    int decodes = 0;                     // decodes tried (1 without fall-back)
    bool skipped = false;                // judged silent: no segments
};

struct WhisperSpeechTranscript {
    QString language;  // the code decoded in
    std::optional<float> languageProbability;  // when it was detected
    // In audio order; none for audio shorter than one 10 ms frame.
    std::vector<WhisperSpeechWindow> windows;
};

// A recording read a stretch at a time: the decoder reads each 30-second
// window as it comes to it, so that a long recording is never held whole.
struct WhisperAudio {
    std::size_t size = 0;  // samples at 16 kHz
    // Writes samples [offset, offset + count) (inside the recording) into
    // `out`, replacing what it held. Throws WhisperSpeechError when they
    // cannot be read.
    std::function<void(std::size_t offset, std::size_t count, std::vector<float>& out)> read;

    // All of a buffer, which must outlive the audio.
    static WhisperAudio of(const std::vector<float>& samples);
};

// A loaded model folder.
class WhisperSpeechModel {
public:
    virtual ~WhisperSpeechModel() = default;

    virtual QString folder() const = 0;
    // The encoder's and the decoder's paths.
    virtual QStringList modelFiles() const = 0;
    virtual const WhisperModelConfig& config() const = 0;
    virtual const WhisperBpeTokenizer& tokenizer() const = 0;

    // Runs the encoder over silence and the decoder over its first tokens,
    // so that the first recording does not pay for the sessions' set-up and
    // a pair that does not work together fails here. Throws.
    virtual void prewarm() = 0;
    // Decodes `samples`. Throws.
    WhisperSpeechTranscript transcribe(const std::vector<float>& samples, const WhisperSpeechOptions& options) {
        return transcribe(WhisperAudio::of(samples), options);
    }
    // Decodes a recording read window by window. Throws.
    virtual WhisperSpeechTranscript transcribe(const WhisperAudio& audio, const WhisperSpeechOptions& options) = 0;

    // Loads the folder, checking every file and the models' inputs and
    // outputs against each other and the settings. Throws.
    static std::shared_ptr<WhisperSpeechModel> load(const QString& folder);
    // The model suffixes in the order they are preferred.
    static const QStringList& modelSuffixes();
};
