// The Qwen3 speech model on ONNX Runtime (see qwen3_speech.h): the three
// sessions of an export folder, their checks, and the decoding loop over the
// caller-owned key-value cache.

#include "ml/qwen3/qwen3_speech.h"

#include "ml/onnx_runtime_p.h"
#include "ml/onnx_session_p.h"
#include "ml/vector_math.h"
#include "ml/whisper_features.h"

#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace {

using onnx_detail::describe;
using onnx_session::quotedName;
namespace prompt = qwen3_prompt;

constexpr ONNXTensorElementDataType kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr ONNXTensorElementDataType kBool = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;

// load() builds its paths from these names, files() lists them, and the checks quote them when two
// graphs disagree.
const QString kFrontEndFile = QStringLiteral("conv_frontend.onnx");
const QString kEncoderFile = QStringLiteral("encoder.int8.onnx");
const QString kDecoderFile = QStringLiteral("decoder.int8.onnx");
const QString kTokenizerFolder = QStringLiteral("tokenizer");

// The longest prompt: a 30 s window with the longest language suffix
// ("language" and two name tokens, then <asr_text>).
int longestPrompt() {
    // The three zeros stand in for a suffix; only the number of ids counts here.
    return int(prompt::promptIds(prompt::audioTokenCount(prompt::kMaximumFrames), {0, 0, 0}).size());
}

// The inputs (or outputs) of a session as the checks read them.
struct Port {
    std::string name;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<std::int64_t> shape;
    // Stays false for a sequence or a map, which makes is() fail whatever type and rank are asked
    // for.
    bool tensor = false;
    // The type in words, for the messages.
    QString text;

    // A dimension past the rank reads as -1, the same as one the export leaves open, so callers
    // need no bounds check of their own.
    std::int64_t dim(std::size_t i) const { return i < shape.size() ? shape[i] : -1; }
    bool is(ONNXTensorElementDataType t, std::size_t rank) const { return tensor && type == t && shape.size() == rank; }
};

// Keeps the order namedTypes() gives, on which checkDecoder() relies when it compares inputs by
// position.
std::vector<Port> portsOf(Ort::Session& session, bool inputs) {
    std::vector<Port> out;
    for (auto& [name, info] : onnx_session::namedTypes(session, inputs)) {
        Port port;
        port.name = name;
        port.text = describe(info);
        // Only a tensor has an element type and a shape to ask for. Other kinds keep the defaults
        // and are refused later by is(), with their text in the message.
        if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
            const auto tensor = info.GetTensorTypeAndShapeInfo();
            port.tensor = true;
            port.type = tensor.GetElementType();
            port.shape = tensor.GetShape();
        }
        out.push_back(std::move(port));
    }
    return out;
}

// The result points into `ports` and is valid only while that vector lives unchanged; null when no
// port has the name.
const Port* find(const std::vector<Port>& ports, const std::string& name) {
    for (const Port& port : ports)
        if (port.name == name) return &port;
    return nullptr;
}

// Two dimensions agree unless both are fixed and differ.
bool agree(std::int64_t a, std::int64_t b) { return a < 0 || b < 0 || a == b; }
// The fixed one of two dimensions that agree: known(-1, 896) is 896. It stays -1 when both are
// open.
std::int64_t known(std::int64_t a, std::int64_t b) { return a >= 0 ? a : b; }

// What load() gathers before the model object exists. The checks fill the fields in the order
// front end, encoder, decoder, and each one compares its graph with what the one before it
// recorded. After that the fields are only read.
struct Sessions {
    QString folder;
    QString frontEndPath, encoderPath, decoderPath;
    Ort::Session frontEnd{nullptr};
    Ort::Session encoder{nullptr};
    Ort::Session decoder{nullptr};
    int layers = 0;
    std::int64_t heads = 0;
    std::int64_t headDimension = 0;
    std::int64_t cacheRows = -1;  // fixed by the export, or -1
    // The width of the rows passed from the front end to the encoder, or -1 while neither graph
    // fixes it.
    std::int64_t audioWidth = -1;
    // The width of the rows passed from the encoder to the decoder, or -1 while neither graph
    // fixes it.
    std::int64_t textWidth = -1;
    std::int64_t logits = -1;     // fixed by the export, or -1
    // The model object keeps raw pointers into these strings, so neither list may change once it
    // has been built.
    std::vector<std::string> decoderInputNames;
    std::vector<std::string> decoderOutputNames;
};

// Takes a list so that one message can name several mismatches of a graph. It never returns, so
// code after a call may rely on what was checked.
[[noreturn]] void refuse(const QString& path, const QStringList& problems) {
    throw Qwen3SpeechError(QStringLiteral("%1 is not the Qwen3 speech graph this program runs: %2")
                               .arg(path, problems.join(QStringLiteral("; "))));
}

// Checks the input and output of the front end and records the width of its rows for
// checkEncoder(), which must therefore run later.
void checkFrontEnd(Sessions& s) {
    QStringList problems;
    const std::vector<Port> inputs = portsOf(s.frontEnd, true);
    const std::vector<Port> outputs = portsOf(s.frontEnd, false);
    if (inputs.size() != 1 || inputs[0].name != "input_features") {
        QStringList names;
        for (const Port& p : inputs) names << quotedName(p.name);
        problems << QStringLiteral("it takes %1, not \"input_features\" alone").arg(names.join(QStringLiteral(", ")));
    } else if (!inputs[0].is(kFloat, 3) || !agree(inputs[0].dim(2), prompt::kMelBins)) {
        problems << QStringLiteral("\"input_features\" has %1, not float [batch, frames, %2]")
                        .arg(inputs[0].text)
                        .arg(prompt::kMelBins);
    }
    const Port* out = find(outputs, "conv_output");
    if (!out) problems << QStringLiteral("it has no output \"conv_output\"");
    else if (!out->is(kFloat, 3)) problems << QStringLiteral("\"conv_output\" has %1, not float [batch, rows, width]").arg(out->text);
    else s.audioWidth = out->dim(2);
    if (!problems.isEmpty()) refuse(s.frontEndPath, problems);
}

// Needs the audioWidth of checkFrontEnd() and leaves the textWidth that checkDecoder() compares.
// The order of the two inputs does not matter, because run() passes them by name.
void checkEncoder(Sessions& s) {
    QStringList problems;
    const std::vector<Port> inputs = portsOf(s.encoder, true);
    const std::vector<Port> outputs = portsOf(s.encoder, false);
    const Port* features = find(inputs, "input_features");
    const Port* mask = find(inputs, "feature_attention_mask");
    if (inputs.size() != 2 || !features || !mask) {
        QStringList names;
        for (const Port& p : inputs) names << quotedName(p.name);
        problems << QStringLiteral("it takes %1, not \"input_features\" and \"feature_attention_mask\"")
                        .arg(names.join(QStringLiteral(", ")));
    } else {
        if (!features->is(kFloat, 3) || !agree(features->dim(2), s.audioWidth))
            problems << QStringLiteral("\"input_features\" has %1, but %2 gives rows %3 wide")
                            .arg(features->text, kFrontEndFile)
                            .arg(s.audioWidth);
        if (!mask->is(kBool, 2))
            problems << QStringLiteral("\"feature_attention_mask\" has %1, not bool [batch, rows]").arg(mask->text);
        // If the front end left its width open, the encoder's takes its place, and run() then
        // holds the real output to it.
        s.audioWidth = known(s.audioWidth, features->dim(2));
    }
    const Port* out = find(outputs, "audio_features");
    if (!out) problems << QStringLiteral("it has no output \"audio_features\"");
    else if (!out->is(kFloat, 3)) problems << QStringLiteral("\"audio_features\" has %1, not float [batch, rows, width]").arg(out->text);
    else s.textWidth = out->dim(2);
    if (!problems.isEmpty()) refuse(s.encoderPath, problems);
}

// Works in rounds, each relying on the one before: the number of inputs gives the layers, the
// layers give the expected names, and only when the names match by position are types and shapes
// read by index. Runs after checkEncoder(), whose textWidth it compares.
void checkDecoder(Sessions& s, const Qwen3Tokenizer& tokenizer) {
    QStringList problems;
    const std::vector<Port> inputs = portsOf(s.decoder, true);
    const std::vector<Port> outputs = portsOf(s.decoder, false);
    static const std::array<const char*, 4> own{"input_ids", "audio_features", "attention_mask", "cache_position"};
    // Two inputs per layer follow the four fixed ones, with at least one layer: 60 inputs make (60
    // - 4) / 2 = 28 layers. Any other count gives no usable number of layers, so the check stops
    // here.
    if (inputs.size() < own.size() + 2 || (inputs.size() - own.size()) % 2 != 0) {
        problems << QStringLiteral("it has %1 inputs, not the four of its own and a key and a value per layer")
                        .arg(inputs.size());
        refuse(s.decoderPath, problems);
    }
    s.layers = int((inputs.size() - own.size()) / 2);
    s.decoderInputNames.assign(own.begin(), own.end());
    s.decoderOutputNames = {"logits"};
    // Key before value, layer by layer. step() fills its inputs and reads its outputs in this same
    // order, so the two must change together.
    for (int i = 0; i < s.layers; ++i) {
        s.decoderInputNames.push_back("cache_key_" + std::to_string(i));
        s.decoderInputNames.push_back("cache_value_" + std::to_string(i));
        s.decoderOutputNames.push_back("key_delta_" + std::to_string(i));
        s.decoderOutputNames.push_back("value_delta_" + std::to_string(i));
    }
    // The runs address the inputs by position: each must be the one named.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].name != s.decoderInputNames[i])
            problems << QStringLiteral("input %1 is %2, not %3")
                            .arg(i)
                            .arg(quotedName(inputs[i].name), quotedName(s.decoderInputNames[i]));
    }
    // Stops before the types are looked at, since inputs[0] to inputs[4] below are taken to be the
    // ports their positions promise.
    if (!problems.isEmpty()) refuse(s.decoderPath, problems);

    if (!inputs[0].is(kInt64, 2)) problems << QStringLiteral("\"input_ids\" has %1, not int64 [batch, length]").arg(inputs[0].text);
    if (!inputs[1].is(kFloat, 3) || !agree(inputs[1].dim(2), s.textWidth))
        problems << QStringLiteral("\"audio_features\" has %1, but %2 gives rows %3 wide")
                        .arg(inputs[1].text, kEncoderFile)
                        .arg(s.textWidth);
    if (!inputs[2].is(kInt64, 2)) problems << QStringLiteral("\"attention_mask\" has %1, not int64 [batch, length]").arg(inputs[2].text);
    if (!inputs[3].is(kInt64, 1)) problems << QStringLiteral("\"cache_position\" has %1, not int64 [length]").arg(inputs[3].text);
    s.textWidth = known(s.textWidth, inputs[1].dim(2));

    // The first cache input sets the pattern for the others. Heads and head size must be fixed
    // because the cache is allocated from them; the rows may be open, and run() then chooses their
    // number.
    const Port& first = inputs[4];
    if (!first.is(kFloat, 4) || first.dim(2) <= 0 || first.dim(3) <= 0) {
        problems << QStringLiteral("\"cache_key_0\" has %1, not float [batch, rows, heads, head size] with its heads and "
                                   "head size fixed")
                        .arg(first.text);
        refuse(s.decoderPath, problems);
    }
    s.heads = first.dim(2);
    s.headDimension = first.dim(3);
    s.cacheRows = first.dim(1);
    for (std::size_t i = 4; i < inputs.size(); ++i) {
        const Port& cache = inputs[i];
        // A strict comparison and not agree(): an open row count must be open in each cache input,
        // as one buffer shape serves them all.
        if (!cache.is(kFloat, 4) || cache.dim(1) != s.cacheRows || cache.dim(2) != s.heads || cache.dim(3) != s.headDimension)
            problems << QStringLiteral("%1 has %2, but \"cache_key_0\" has %3").arg(quotedName(cache.name), cache.text, first.text);
    }
    // A fixed cache must have room for the longest prompt and 512 new tokens. With open rows (-1)
    // there is nothing to check, as run() sizes the cache to the prompt.
    if (s.cacheRows >= 0 && s.cacheRows < longestPrompt() + 512)
        problems << QStringLiteral("its cache has %1 rows, fewer than the %2 a 30 s window and 512 new tokens take")
                        .arg(s.cacheRows)
                        .arg(longestPrompt() + 512);

    // Only too few outputs are a problem; further ones after the expected names are accepted,
    // since step() asks for outputs by name.
    if (outputs.size() < s.decoderOutputNames.size())
        problems << QStringLiteral("it has %1 outputs, not \"logits\" and a key and a value delta per layer (%2)")
                        .arg(outputs.size())
                        .arg(s.decoderOutputNames.size());
    // Bounded by both lists, because a short list of outputs has only been noted so far and not
    // yet refused.
    for (std::size_t i = 0; i < s.decoderOutputNames.size() && i < outputs.size(); ++i) {
        const Port& out = outputs[i];
        const std::string& name = s.decoderOutputNames[i];
        if (out.name != name) {
            problems << QStringLiteral("output %1 is %2, not %3").arg(i).arg(quotedName(out.name), quotedName(name));
        } else if (i == 0) {
            // Logits wider than the tokenizer are accepted, narrower ones are not. An open width
            // is recorded as -1 and leaves the check to step().
            if (!out.is(kFloat, 3))
                problems << QStringLiteral("\"logits\" has %1, not float [batch, length, vocabulary]").arg(out.text);
            else if (out.dim(2) >= 0 && out.dim(2) < tokenizer.size())
                problems << QStringLiteral("\"logits\" has %1, fewer than the tokenizer's %2 tokens").arg(out.text).arg(tokenizer.size());
            else
                s.logits = out.dim(2);
        } else if (!out.is(kFloat, 4) || !agree(out.dim(2), s.heads) || !agree(out.dim(3), s.headDimension)) {
            // Open dimensions pass here because step() compares the real shape of each delta
            // before it copies it.
            problems << QStringLiteral("%1 has %2, but the cache has %3 heads of %4")
                            .arg(quotedName(name), out.text)
                            .arg(s.heads)
                            .arg(s.headDimension);
        }
    }
    if (!problems.isEmpty()) refuse(s.decoderPath, problems);
}

// The pointers borrow from `names`, which must outlive the result and stay unchanged.
std::vector<const char*> pointers(const std::vector<std::string>& names) {
    std::vector<const char*> out;
    for (const std::string& n : names) out.push_back(n.c_str());
    return out;
}

std::vector<std::int64_t> shapeOf(const Ort::Value& value) { return value.GetTensorTypeAndShapeInfo().GetShape(); }

// Ties the checked sessions to the decoding loop. The key-value cache is made anew in each call,
// so no decoder state passes from one transcription to the next. The mel buffer is a member that
// each call overwrites, so calls on one object must not overlap.
class OnnxQwen3Speech final : public Qwen3SpeechModel {
public:
    // The name pointers refer to strings inside the Sessions object. Moving the unique_ptr does
    // not move that object, so they stay valid for the life of this one.
    OnnxQwen3Speech(std::unique_ptr<Sessions> sessions, Qwen3Tokenizer tokenizer)
        : s_(std::move(sessions)),
          tokenizer_(std::move(tokenizer)),
          features_(WhisperFeatureExtractor::logMel(prompt::kMelBins)),
          inputNames_(pointers(s_->decoderInputNames)),
          outputNames_(pointers(s_->decoderOutputNames)) {}

    QString folder() const override { return s_->folder; }
    int layers() const override { return s_->layers; }
    // None means that the graph takes any number of rows and each call sizes its own cache.
    std::optional<std::int64_t> fixedCacheRows() const override {
        return s_->cacheRows >= 0 ? std::optional<std::int64_t>(s_->cacheRows) : std::nullopt;
    }
    const Qwen3Tokenizer& tokenizer() const override { return tokenizer_; }

    Qwen3SpeechTranscript transcribe(const float* samples, std::size_t count, const Qwen3SpeechOptions& options) override {
        if (count > prompt::kMaximumSamples)
            throw Qwen3SpeechError(QStringLiteral("%1 samples are more than the 30 s (%2 samples) the Qwen3 model takes at once")
                                       .arg(qulonglong(count))
                                       .arg(qulonglong(prompt::kMaximumSamples)));
        // Callers see one exception type: errors raised as Qwen3SpeechError pass unchanged, and
        // others, such as those of ONNX Runtime, are wrapped with the folder added.
        try {
            return run(samples, count, options);
        } catch (const Qwen3SpeechError&) {
            throw;
        } catch (const std::exception& e) {
            throw Qwen3SpeechError(QStringLiteral("the Qwen3 model in %1 failed: %2").arg(s_->folder, QString::fromUtf8(e.what())));
        }
    }

private:
    // Takes the audio through front end and encoder once, then runs the decoder over the whole
    // prompt and after that over one token at a time, until a stop token or a limit. Each stage
    // checks the real shape of its answer before the next one reads it, because the export may
    // have left dimensions open.
    Qwen3SpeechTranscript run(const float* samples, std::size_t count, const Qwen3SpeechOptions& options) {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Qwen3SpeechTranscript transcript;

        // The front end: the frames the audio fills, frames first.
        std::vector<float> padded;
        // Short audio is extended with silence to the least the model takes. A null `samples`
        // gives silence alone. `padded` is declared outside this block because `samples` points
        // into it until the features are extracted.
        if (count < prompt::kMinimumSamples) {
            padded.assign(prompt::kMinimumSamples, 0.0f);
            if (samples) std::copy(samples, samples + count, padded.begin());
            samples = padded.data();
            count = padded.size();
        }
        const int frames = prompt::frameCount(count);
        features_->extract(samples, count, mel_);
        // The extractor stores each mel bin as a row of kFrameCount frames, while the graph wants
        // frames first, so the loop transposes and drops the frames past the audio. Bin 2 of frame
        // 5 is read at 2 × stride + 5 and written at 5 × kMelBins + 2.
        std::vector<float> input(std::size_t(frames) * prompt::kMelBins);
        const std::size_t stride = std::size_t(WhisperFeatureExtractor::kFrameCount);
        for (int t = 0; t < frames; ++t)
            for (int m = 0; m < prompt::kMelBins; ++m)
                input[std::size_t(t) * prompt::kMelBins + std::size_t(m)] = mel_[std::size_t(m) * stride + std::size_t(t)];
        const std::array<std::int64_t, 3> inputShape{1, frames, prompt::kMelBins};
        // The tensor does not copy: it refers to `input`, which must stay alive and unchanged
        // until the run is over. The same holds for the tensors made further down.
        Ort::Value inputTensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), inputShape.data(), 3);
        const std::vector<const char*> frontIn{"input_features"}, frontOut{"conv_output"};
        std::vector<Ort::Value> conv = onnx_session::run(s_->frontEnd, frontIn, {inputTensor}, frontOut);

        const int audioTokens = prompt::audioTokenCount(frames);
        const std::vector<std::int64_t> convShape = shapeOf(conv[0]);
        // More rows than audioTokens are fine, as the mask below marks the surplus invalid; fewer
        // would leave places in the prompt without audio.
        if (convShape.size() != 3 || convShape[0] != 1 || convShape[1] < audioTokens ||
            (s_->audioWidth >= 0 && convShape[2] != s_->audioWidth))
            throw Qwen3SpeechError(QStringLiteral("%1 answered %2 for %3 frames, not %4 rows or more")
                                       .arg(s_->frontEndPath, describe(conv[0].GetTypeInfo()))
                                       .arg(frames)
                                       .arg(audioTokens));

        // The encoder over every row, the first audioTokens of them valid.
        const std::int64_t rows = convShape[1];
        // A plain array, because std::vector<bool> packs its values into bits and has no bool
        // pointer to give the tensor.
        std::unique_ptr<bool[]> mask(new bool[std::size_t(rows)]);
        // With 13 rows and 10 audio tokens, the first ten are true and the last three false.
        for (std::int64_t i = 0; i < rows; ++i) mask[std::size_t(i)] = i < audioTokens;
        const std::array<std::int64_t, 2> maskShape{1, rows};
        Ort::Value maskTensor = Ort::Value::CreateTensor<bool>(memory, mask.get(), std::size_t(rows), maskShape.data(), 2);
        const std::vector<const char*> encoderIn{"input_features", "feature_attention_mask"}, encoderOut{"audio_features"};
        std::vector<Ort::Value> encoded = onnx_session::run(s_->encoder, encoderIn, {conv[0], maskTensor}, encoderOut);
        const std::vector<std::int64_t> encodedShape = shapeOf(encoded[0]);
        if (encodedShape.size() != 3 || encodedShape[0] != 1 || encodedShape[1] < audioTokens ||
            (s_->textWidth >= 0 && encodedShape[2] != s_->textWidth))
            throw Qwen3SpeechError(QStringLiteral("%1 answered %2 for %3 rows")
                                       .arg(s_->encoderPath, describe(encoded[0].GetTypeInfo()))
                                       .arg(rows));
        const std::int64_t width = encodedShape[2];
        const std::array<std::int64_t, 3> audioShape{1, audioTokens, width};
        // A view of the first audioTokens rows of the encoder's output. With a batch of one the
        // rows lie one after another, so leaving out the last ones needs no copy, but `encoded`
        // must live until the last decoder step.
        Ort::Value audio = Ort::Value::CreateTensor<float>(memory, encoded[0].GetTensorMutableData<float>(),
                                                           std::size_t(audioTokens) * std::size_t(width), audioShape.data(), 3);

        // The prompt, with the language when the model takes it.
        std::vector<std::int64_t> suffix;
        // A language without ids leaves the suffix empty, and the call goes on as if no language
        // had been given: the reply is then searched for a header.
        if (options.language)
            if (std::optional<std::vector<std::int64_t>> ids = prompt::languageIds(*options.language)) suffix = *ids;
        const std::vector<std::int64_t> promptIds = prompt::promptIds(audioTokens, suffix);
        const int maxNew = std::max(0, options.maxNewTokens);
        // With open rows the cache gets just what this call can use: a prompt of 400 tokens and
        // 512 new ones make 912 rows.
        const std::int64_t cacheRows = s_->cacheRows >= 0 ? s_->cacheRows : std::int64_t(promptIds.size()) + maxNew;
        // At least one row must be left after the prompt. With open rows, a limit of zero new
        // tokens therefore ends here as well.
        if (std::int64_t(promptIds.size()) >= cacheRows)
            throw Qwen3SpeechError(QStringLiteral("the prompt of %1 tokens does not fit the %2 rows of the cache of %3")
                                       .arg(promptIds.size())
                                       .arg(cacheRows)
                                       .arg(s_->decoderPath));
        Qwen3KeyValueCache cache(s_->layers, cacheRows, s_->heads, s_->headDimension);
        transcript.audioTokens = audioTokens;
        transcript.promptTokens = int(promptIds.size());

        // The whole prompt goes through in one run from position 0, which fills the first rows of
        // the cache and gives the first new token.
        std::int64_t next = step(memory, cache, audio, promptIds, 0);
        // The number of rows filled so far, and so also the position of the next token to be fed.
        // `next` itself has been chosen but is not yet in the cache.
        std::int64_t length = std::int64_t(promptIds.size());
        while (true) {
            // Tested before the token is stored, so a stop token does not reach `generated`.
            // `stopped` is set on this path and not when a limit ends the loop.
            if (prompt::isStop(next)) {
                transcript.stopped = true;
                break;
            }
            transcript.generated.push_back(next);
            // The last token needs no row, since it is not fed back. With 400 prompt tokens and
            // 402 rows, two tokens are fed at positions 400 and 401, and a third is kept before
            // the loop ends.
            if (int(transcript.generated.size()) >= maxNew || length >= cacheRows) break;
            next = step(memory, cache, audio, {next}, length);
            ++length;
        }

        // With the language in the prompt, the reply is taken as text throughout: no header is
        // looked for and detectedLanguage is not set.
        if (!suffix.empty()) {
            transcript.text = tokenizer_.decode(transcript.generated).trimmed();
            return transcript;
        }
        const prompt::Reply reply = prompt::splitReply(transcript.generated);
        if (reply.hasHeader) {
            std::optional<QString> name = prompt::languageName(reply.header);
            if (!name) {
                // A language this program has no ids for: its name as written.
                QString written = tokenizer_.decode(reply.header).trimmed();
                // "language" has 8 letters, so a header that decodes to "language Latin" gives
                // "Latin". If nothing is left, the name stays unset.
                if (written.startsWith(QLatin1String("language"))) written = written.mid(8).trimmed();
                if (!written.isEmpty()) name = written;
            }
            // Returns before the text and the language are set; the token counts and the generated
            // ids are already in the transcript.
            if (name && name->compare(QLatin1String("None"), Qt::CaseInsensitive) == 0) return transcript;  // no speech
            transcript.detectedLanguage = name;
        }
        transcript.text = tokenizer_.decode(reply.text).trimmed();
        return transcript;
    }

    // One run of the decoder over `ids` at the positions from `first` on:
    // the deltas go into the cache, the likeliest next token is returned.
    std::int64_t step(const Ort::MemoryInfo& memory, Qwen3KeyValueCache& cache, const Ort::Value& audio,
                      std::vector<std::int64_t> ids, std::int64_t first) {
        const std::int64_t length = std::int64_t(ids.size());
        const std::array<std::int64_t, 2> idShape{1, length};
        // The mask covers the ids of this run only, not the rows already in the cache.
        std::vector<std::int64_t> ones(ids.size(), 1);
        std::vector<std::int64_t> positions(ids.size());
        // The positions go on from the cache: three ids from 400 on get 400, 401 and 402.
        for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = first + std::int64_t(i);
        std::vector<Ort::Value> values;
        // The values must follow the order of decoderInputNames, since names and values are paired
        // by index: the four fixed inputs, then key and value of each layer.
        values.reserve(s_->decoderInputNames.size());
        // `ids` is taken by value, which gives the tensor writable storage that lasts until this
        // function returns.
        values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), idShape.data(), 2));
        // An Ort::Value can be moved but not copied, and the audio is needed again at the next
        // step. The empty value keeps index 1 occupied so that the later inputs stay in place.
        values.push_back(Ort::Value{nullptr});  // the audio, given as it is
        values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, ones.data(), ones.size(), idShape.data(), 2));
        const std::array<std::int64_t, 1> positionShape{length};
        values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, positions.data(), positions.size(), positionShape.data(), 1));
        const std::array<std::int64_t, 4> cacheShape{1, cache.rows(), s_->heads, s_->headDimension};
        for (int layer = 0; layer < s_->layers; ++layer) {
            for (const bool key : {true, false}) {
                // The decoder reads the cache where it lies, with its full number of rows each
                // time; rows not yet placed hold zeros.
                std::vector<float>& buffer = cache.buffer(layer, key);
                values.push_back(Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), cacheShape.data(), 4));
            }
        }
        std::vector<const OrtValue*> raw;
        raw.reserve(values.size());
        // Index 1 gets the caller's audio in place of the empty value. The raw pointers own
        // nothing, so `values` must outlive the run.
        for (std::size_t i = 0; i < values.size(); ++i) raw.push_back(i == 1 ? static_cast<const OrtValue*>(audio) : values[i]);
        std::vector<Ort::Value> outputs = onnx_session::run(s_->decoder, inputNames_, raw, outputNames_);

        const std::vector<std::int64_t> logitsShape = shapeOf(outputs[0]);
        // The width must go beyond kAsrText, or that token could never be chosen.
        if (logitsShape.size() != 3 || logitsShape[0] != 1 || logitsShape[1] < 1 ||
            (s_->logits >= 0 && logitsShape[2] != s_->logits) || logitsShape[2] <= prompt::kAsrText)
            throw Qwen3SpeechError(QStringLiteral("%1 answered \"logits\" with %2 for %3 tokens")
                                       .arg(s_->decoderPath, describe(outputs[0].GetTypeInfo()))
                                       .arg(length));
        // The deltas follow the logits in pairs, so layer 3 has its key at 1 + 2 × 3 = 7 and its
        // value at 8.
        for (int layer = 0; layer < s_->layers; ++layer) {
            for (const bool key : {true, false}) {
                const Ort::Value& delta = outputs[std::size_t(1 + 2 * layer + (key ? 0 : 1))];
                const std::vector<std::int64_t> shape = shapeOf(delta);
                // place() gets a bare pointer and cannot tell how much lies behind it, so the
                // shape must be proved here before anything is copied.
                if (shape.size() != 4 || shape[0] != 1 || shape[1] != length || shape[2] != s_->heads ||
                    shape[3] != s_->headDimension)
                    throw Qwen3SpeechError(QStringLiteral("%1 answered %2 with %3 for %4 tokens")
                                               .arg(s_->decoderPath,
                                                    quotedName(s_->decoderOutputNames[std::size_t(1 + 2 * layer + (key ? 0 : 1))]),
                                                    describe(delta.GetTypeInfo()))
                                               .arg(length));
                // The new rows go in right after those of earlier runs, where the next step finds
                // them.
                cache.place(layer, key, first, length, delta.GetTensorData<float>());
            }
        }
        const std::int64_t vocabulary = logitsShape[2];
        // Only the last position predicts the next token. With 5 positions its row starts at 4 ×
        // vocabulary; a graph that answers a single row works too, as the offset is then 0.
        const float* last = outputs[0].GetTensorData<float>() + std::size_t(logitsShape[1] - 1) * std::size_t(vocabulary);
        return std::int64_t(VectorMath::indexOfMaximum(std::span<const float>(last, std::size_t(vocabulary))));
    }

    // Must stay declared before the two name lists: members are initialised in the order of
    // declaration, and the lists are filled from this object.
    std::unique_ptr<Sessions> s_;
    Qwen3Tokenizer tokenizer_;
    std::unique_ptr<WhisperFeatureExtractor> features_;
    // Kept between calls so that its storage can be used again; the content matters only within
    // one call.
    std::vector<float> mel_;
    std::vector<const char*> inputNames_;
    std::vector<const char*> outputNames_;
};

Ort::Session openSession(const QString& path, const char* what) {
    return onnx_session::openModel<Qwen3SpeechError>(path, QStringLiteral("the Qwen3 %1").arg(QLatin1String(what)));
}

}  // namespace

// Allocates two buffers per layer, one for keys and one for values, so 28 layers have 56. Each
// holds rows × heads × head size floats, all zero at first: 912 rows of 8 heads of 128 make
// 933,888.
Qwen3KeyValueCache::Qwen3KeyValueCache(int layers, std::int64_t rows, std::int64_t heads, std::int64_t headDimension)
    : layers_(layers), rows_(rows), heads_(heads), headDimension_(headDimension) {
    buffers_.resize(std::size_t(2 * layers));
    for (std::vector<float>& buffer : buffers_) buffer.assign(std::size_t(rows * heads * headDimension), 0.0f);
}

// Overwrites `count` rows from `first` on in one buffer and leaves the others as they are. `delta`
// must hold count × rowSize() floats, which cannot be checked here. A range that ends exactly at
// the last row is allowed; one beyond it throws before anything is written.
void Qwen3KeyValueCache::place(int layer, bool key, std::int64_t first, std::int64_t count, const float* delta) {
    if (layer < 0 || layer >= layers_ || first < 0 || count < 0 || first + count > rows_)
        throw Qwen3SpeechError(QStringLiteral("the rows %1 to %2 of layer %3 are outside the cache of %4 rows")
                                   .arg(first)
                                   .arg(first + count)
                                   .arg(layer)
                                   .arg(rows_));
    std::vector<float>& buffer = this->buffer(layer, key);
    // The rows are the outer dimension, so a run of them is one unbroken block and a single copy
    // is enough.
    std::memcpy(buffer.data() + std::size_t(first * rowSize()), delta, std::size_t(count * rowSize()) * sizeof(float));
}

Qwen3SpeechModel::~Qwen3SpeechModel() = default;

// The paths are relative to the model folder. The list is built at the first call and lives as
// long as the program, so the reference may be kept.
const std::vector<QString>& Qwen3SpeechModel::files() {
    static const std::vector<QString> names{kFrontEndFile,
                                            kEncoderFile,
                                            kDecoderFile,
                                            kTokenizerFolder + QStringLiteral("/merges.txt"),
                                            kTokenizerFolder + QStringLiteral("/tokenizer_config.json"),
                                            kTokenizerFolder + QStringLiteral("/vocab.json")};
    return names;
}

// Opens and checks an export, or throws. The tokenizer comes first because checkDecoder() needs
// its size. Each graph is checked as soon as it is open, since the next check compares against the
// widths it recorded, and a wrong graph is thus refused before the later ones are loaded. On a
// throw the unique_ptr releases the sessions opened so far.
std::shared_ptr<Qwen3SpeechModel> Qwen3SpeechModel::load(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        throw Qwen3SpeechError(QStringLiteral("the Qwen3 model folder \"%1\" does not exist").arg(folder));
    const QDir dir(folder);
    Qwen3Tokenizer tokenizer = Qwen3Tokenizer::load(dir.filePath(kTokenizerFolder));
    auto s = std::make_unique<Sessions>();
    s->folder = dir.absolutePath();
    s->frontEndPath = dir.filePath(kFrontEndFile);
    s->encoderPath = dir.filePath(kEncoderFile);
    s->decoderPath = dir.filePath(kDecoderFile);
    s->frontEnd = openSession(s->frontEndPath, "convolution front end");
    checkFrontEnd(*s);
    s->encoder = openSession(s->encoderPath, "encoder");
    checkEncoder(*s);
    s->decoder = openSession(s->decoderPath, "decoder");
    checkDecoder(*s, tokenizer);
    return std::make_shared<OnnxQwen3Speech>(std::move(s), std::move(tokenizer));
}
