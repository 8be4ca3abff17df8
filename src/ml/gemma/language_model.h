#pragma once

#include "ml/gemma/language_model_error.h"
#include "ml/text_tokenizer.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The local language model's runtime over a model folder in the layout of
// the model hub's ONNX exports of Gemma:
//   onnx/embed_tokens<suffix>.onnx          "input_ids" [B, L] int64 in;
//                                           "inputs_embeds" [B, L, hidden] and
//                                           whatever per-layer inputs the
//                                           export declares out;
//   onnx/decoder_model_merged<suffix>.onnx  "inputs_embeds", those per-layer
//                                           inputs, "attention_mask" [B, T],
//                                           "position_ids" [B, L] and the
//                                           "past_key_values.*" tensors
//                                           [B, heads, past, head_dim] in;
//                                           "logits" [B, L, vocabulary] and
//                                           "present.*" out;
//   their weights in ".onnx_data" files beside them;
//   config.json, generation_config.json     the sizes and the end-of-sequence ids;
//   chat_template.jinja                     when present, checked to use the
//                                           family's turn markers;
// and a tokenizer the caller loads (text_tokenizer.h). The pair of one
// suffix is loaded, the first present of "_q4", "_q4f16", "", "_fp16",
// "_quantized".
//
// Loading checks every file, the models' input and output names, element
// types, ranks and the sizes they fix against each other, config.json and
// the tokenizer, and runs one step; a folder that fails any of it is a
// LanguageModelError naming what is wrong, and nothing of it stays loaded.
// The process never aborts on a bad model.
//
// Threads: loading and the steps of a sequence block until done; a loaded
// model may start sequences on any thread, and each sequence is used by one
// thread at a time.

// One message of a chat.
struct ChatMessage {
    enum class Role { system, user, model };
    Role role = Role::user;
    QString content;
};

// The turn markers of a model family: how its chat prompts are written.
// One table (chatTurnMarkerTable()) holds every family the program knows;
// a model's markers are checked against its tokenizer when it is loaded.
struct ChatTurnMarkers {
    QString family;           // matches config.json's "model_type" (or its text part's) and "<family>_..."
    QString beginOfSequence;  // the prompt's first token
    QString turnStart;        // opens a turn, followed by the role and a line feed
    QString turnEnd;          // closes a turn, followed by a line feed; ends the model's answer
    QString systemRole;
    QString userRole;
    QString modelRole;

    QString roleName(ChatMessage::Role role) const;
};

const QList<ChatTurnMarkers>& chatTurnMarkerTable();
// The row of a model type, or none.
std::optional<ChatTurnMarkers> chatTurnMarkers(const QString& modelType);

// The prompt of a chat: the beginning of sequence, each message as
// turnStart + role + "\n" + its trimmed text + turnEnd + "\n", then
// turnStart + modelRole + "\n", where the model's answer begins. Message
// texts are encoded as plain text: a marker written in them is not a
// marker. Throws LanguageModelError (invalidModel) when the tokenizer lacks
// a marker.
std::vector<int> chatPromptTokens(const ChatTurnMarkers& markers, const TextTokenizer& tokenizer,
                                  const QList<ChatMessage>& messages);

// What config.json and generation_config.json tell the runtime. Sizes a
// multimodal configuration keeps in its "text_config" are read from there.
struct LanguageModelConfig {
    QString modelType;      // the text part's "model_type", else the top one's
    QString outerModelType; // the top "model_type"
    std::optional<int> vocabularySize;
    std::optional<int> hiddenSize;
    std::optional<int> keyValueHeads;
    std::optional<int> headDimension;
    // generation_config.json's "eos_token_id" (a number or a list), with
    // config.json's.
    std::vector<int> endOfSequenceIds;
    std::optional<int> beginOfSequenceId;

    // Reads both files of `folder`; generation_config.json must be there.
    // Throws LanguageModelError (invalidModel).
    static LanguageModelConfig read(const QString& folder);
};

// The state of one token sequence in the model.
class LanguageModelSequence {
public:
    virtual ~LanguageModelSequence() = default;
    // Feeds `tokens` after those fed before and returns the logits of the
    // last one (one value per vocabulary entry). Throws LanguageModelError.
    virtual std::vector<float> append(const std::vector<int>& tokens) = 0;
    // Tokens fed so far.
    virtual int length() const = 0;
};

// A loaded model folder.
class LanguageModel {
public:
    virtual ~LanguageModel() = default;

    virtual QString folder() const = 0;
    // The embedding's and the decoder's paths.
    virtual QStringList modelFiles() const = 0;
    virtual const LanguageModelConfig& config() const = 0;
    virtual const ChatTurnMarkers& turnMarkers() const = 0;
    // The ids that end an answer: the end-of-sequence ids and the turn end.
    virtual const std::vector<int>& stopTokens() const = 0;
    virtual int logitCount() const = 0;

    // A new sequence. With `useCache` each append feeds only its tokens over
    // the key-value cache of those before; without it every append runs the
    // whole sequence again (the same logits, for checking).
    virtual std::unique_ptr<LanguageModelSequence> startSequence(bool useCache = true) = 0;

    // Loads `folder`, checked against `tokenizer` (which the caller keeps).
    // Throws LanguageModelError.
    static std::shared_ptr<LanguageModel> load(const QString& folder, const TextTokenizer& tokenizer);
    // The model-file suffixes in the order they are preferred.
    static const QStringList& modelSuffixes();
};

// How tokens are chosen. Temperature 0 takes the likeliest token (the
// lowest id among equals); above it tokens are drawn from the softmax of
// logits / temperature, cut to the `topK` likeliest (0: no cut), to the
// likeliest whose probabilities reach `topP` (1: no cut) and to those at
// least `minP` times the likeliest's probability (0: no cut).
struct GenerationParameters {
    int maxTokens = 256;
    float temperature = 0.0f;
    float topP = 1.0f;
    int topK = 0;
    float minP = 0.0f;
    // The prompt is fed in steps of at most this many tokens.
    int prefillStep = 512;
    std::uint64_t seed = 0;
    bool useCache = true;
    // Ids that end the answer besides the model's stop tokens.
    std::vector<int> extraStopTokens;
};

// The sampling rule above over one step's logits; `random` gives numbers
// in [0, 1).
int sampleToken(const std::vector<float>& logits, const GenerationParameters& parameters,
                const std::function<double()>& random);

// The time bounds of one generation, each none for no bound. The start is
// when generateTokens() is called (the prompt already built).
struct GenerationLimits {
    // From the start to the first generated token: the prompt's processing
    // (the prefill steps) and the first step.
    std::optional<std::chrono::milliseconds> firstToken;
    // From one generated token to the next: a model that has stalled.
    std::optional<std::chrono::milliseconds> betweenTokens;
    // From the start to the end of the answer.
    std::optional<std::chrono::milliseconds> total;
};

// What a caller controls while tokens are generated. Everything is checked
// between steps (before each prefill step and each token), so a step that
// has started runs to its end.
struct GenerationControl {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The time; none: std::chrono::steady_clock.
    Clock clock;
    GenerationLimits limits;
    // Set from any thread to end the generation.
    std::shared_ptr<std::atomic<bool>> cancelled;
    // Each non-empty piece of text as it is generated, on the generating
    // thread. Bytes of a character split over tokens wait for the rest.
    std::function<void(const QString&)> onChunk;
};

struct GenerationOutcome {
    enum class End { stopToken, maxTokens };

    QString text;                // the non-empty chunks, in order
    std::vector<int> tokens;     // the generated ids, without the stop token
    int promptTokens = 0;
    int chunks = 0;              // non-empty chunks
    double timeToFirstToken = 0; // seconds from the start to the first chunk; 0 without one
    double totalTime = 0;        // seconds from the first chunk (or the start) to the end
    End end = End::maxTokens;
};

// Generates after `prompt` until a stop token of the model or
// `parameters.maxTokens` tokens. A cancellation or a passed limit ends it
// between steps with LanguageModelError (cancelled; timedOut with the limit
// that ended it); the model stays usable. Blocks; runs on the calling thread.
GenerationOutcome generateTokens(LanguageModel& model, const TextTokenizer& tokenizer, const std::vector<int>& prompt,
                                 const GenerationParameters& parameters, const GenerationControl& control = {});
