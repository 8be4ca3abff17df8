// Whisper speech recognition (see whisper_speech.h) on ONNX Runtime: the
// encoder and merged-decoder sessions of a model folder, the decoder's
// key-value cache, and the front end and decoding of this layer over them.
//
// Encoder: "input_features" [B, mels, 3000] float or float16 in,
// "last_hidden_state" [B, frames, d_model] out. Merged decoder: "input_ids"
// [B, L] int64, "encoder_hidden_states" [B, frames, d_model],
// "use_cache_branch" [1] bool and, for each decoder layer N,
// "past_key_values.N.decoder.key|value" and "past_key_values.N.encoder.key|value"
// [B, heads, length, head_dim] in; "logits" [B, L, vocabulary] and the
// matching "present.N...." out. Names, element types, ranks and the sizes the
// model fixes are checked against "config.json" when the folder is loaded.
//
// The first step of a sequence feeds all its start tokens with empty past
// tensors and "use_cache_branch" false; each later step feeds one token with
// the decoder's past of the step before, the encoder's of the first step,
// and "use_cache_branch" true. Sessions run on the calling thread with at
// most four intra-op threads (no more than the machine has), sequentially;
// one recording is decoded at a time per model.

#include "platform/whisper_speech.h"

#include "platform/linux/onnx_runtime_p.h"
#include "platform/whisper_decoding.h"
#include "platform/whisper_features.h"

#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using onnx_detail::describe;
using onnx_detail::environment;
using onnx_detail::tensorFits;

constexpr ONNXTensorElementDataType kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kHalf = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;

// hardware_concurrency() may return 0 when the number is unknown; the clamp makes that 1, and
// turns 16 into 4.
int intraOpThreads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return int(std::clamp(hardware, 1u, 4u));
}

// Opens one model file and reports failure as WhisperSpeechError. The file is checked first so
// that a missing one gets a plain message instead of the runtime's; `what` serves only the
// wording.
Ort::Session openSession(const QString& path, const char* what) {
    const QFileInfo file(path);
    if (!file.isFile() || !file.isReadable())
        throw WhisperSpeechError(QStringLiteral("the Whisper %1 model %2 does not exist or cannot be read")
                                     .arg(QLatin1String(what), path));
    try {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(intraOpThreads());
        options.SetInterOpNumThreads(1);
        options.SetExecutionMode(ORT_SEQUENTIAL);
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        const std::string nativePath = QFile::encodeName(path).toStdString();
        return Ort::Session(environment(), nativePath.c_str(), options);
    } catch (const std::exception& e) {
        throw WhisperSpeechError(QStringLiteral("the Whisper %1 model %2 cannot be loaded: %3")
                                     .arg(QLatin1String(what), path, QString::fromUtf8(e.what())));
    }
}

bool isFloatType(ONNXTensorElementDataType type) { return type == kFloat || type == kHalf; }

// A value that is not a tensor has no element type to ask for. It is given as undefined, which
// isFloatType() refuses, so callers need no separate test.
ONNXTensorElementDataType elementType(const Ort::TypeInfo& info) {
    return info.GetONNXType() == ONNX_TYPE_TENSOR ? info.GetTensorTypeAndShapeInfo().GetElementType()
                                                  : ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// The model's inputs (or outputs) by name.
std::map<std::string, Ort::TypeInfo> typesOf(Ort::Session& session, bool inputs) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::map<std::string, Ort::TypeInfo> out;
    const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
    for (std::size_t i = 0; i < count; ++i) {
        // The runtime hands out the name in memory that is freed at the end of this statement, so
        // it is copied into a string at once.
        std::string name = inputs ? session.GetInputNameAllocated(i, allocator).get()
                                  : session.GetOutputNameAllocated(i, allocator).get();
        out.emplace(std::move(name), inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i));
    }
    return out;
}

// Runs a session on values it does not own; the outputs in the order asked.
std::vector<Ort::Value> run(Ort::Session& session, const std::vector<const char*>& inputNames,
                            const std::vector<const OrtValue*>& inputs, const std::vector<const char*>& outputNames) {
    // A null slot asks the runtime to allocate that output itself.
    std::vector<OrtValue*> raw(outputNames.size(), nullptr);
    // The C function is used because it takes plain pointers to inputs that stay with the caller.
    // An error status becomes an exception here, before the outputs are wrapped.
    Ort::ThrowOnError(Ort::GetApi().Run(session, nullptr, inputNames.data(), inputs.data(), inputs.size(),
                                        outputNames.data(), outputNames.size(), raw.data()));
    std::vector<Ort::Value> outputs;
    outputs.reserve(raw.size());
    // The Ort::Value takes over the raw output and releases it when destroyed.
    for (OrtValue* value : raw) outputs.emplace_back(value);
    return outputs;
}

struct ModelFiles {
    QString encoder;
    QString decoder;
};

// The first pair of one suffix in the order of preference. Throws when none is complete.
ModelFiles findModelFiles(const QDir& folder) {
    const QDir onnx(folder.filePath(QStringLiteral("onnx")));
    QStringList present;
    // Encoder and decoder must share a suffix; an encoder of one kind is not paired with a decoder
    // of another, even if those are the only files there.
    for (const QString& suffix : WhisperSpeechModel::modelSuffixes()) {
        const QString encoder = onnx.filePath(QStringLiteral("encoder_model%1.onnx").arg(suffix));
        const QString decoder = onnx.filePath(QStringLiteral("decoder_model_merged%1.onnx").arg(suffix));
        const bool hasEncoder = QFileInfo(encoder).isFile();
        const bool hasDecoder = QFileInfo(decoder).isFile();
        if (hasEncoder && hasDecoder) return {encoder, decoder};
        // Reached only when the pair is incomplete, so `present` gathers the single files, which
        // the error message then lists.
        if (hasEncoder) present << QStringLiteral("onnx/") + QFileInfo(encoder).fileName();
        if (hasDecoder) present << QStringLiteral("onnx/") + QFileInfo(decoder).fileName();
    }
    QStringList suffixes;
    // The quotes keep an empty suffix visible in the message.
    for (const QString& suffix : WhisperSpeechModel::modelSuffixes()) suffixes << QLatin1Char('"') + suffix + QLatin1Char('"');
    throw WhisperSpeechError(
        QStringLiteral("the Whisper model folder %1 has no encoder and merged decoder of one kind (%2): "
                       "onnx/encoder_model<suffix>.onnx and onnx/decoder_model_merged<suffix>.onnx for a suffix "
                       "among %3")
            .arg(folder.path(), present.isEmpty() ? QStringLiteral("none found") : QStringLiteral("found ") + present.join(QStringLiteral(", ")),
                 suffixes.join(QStringLiteral(", "))));
}

// What the sessions of one model folder share.
struct Sessions {
    QString encoderPath;
    QString decoderPath;
    // Both sessions start out empty and are filled by load(), which needs the object, with its
    // paths, before the models are opened.
    Ort::Session encoder{nullptr};
    Ort::Session decoder{nullptr};
    ONNXTensorElementDataType featureType = kFloat;
    ONNXTensorElementDataType logitsType = kFloat;
    ONNXTensorElementDataType pastType = kFloat;
    int layers = 0;
    std::int64_t heads = 0;
    std::int64_t headDimension = 0;

    // Names in the order the runs give them: the decoder's inputs are
    // input_ids, encoder_hidden_states, use_cache_branch, then per layer
    // decoder.key, decoder.value, encoder.key, encoder.value; its outputs
    // logits, then the presents in the same order.
    std::vector<std::string> decoderInputNames;
    std::vector<std::string> decoderOutputNames;
    // These point into the strings of the two name vectors above, in the same order, so the
    // vectors must not be changed once the pointers have been taken.
    std::vector<const char*> decoderInputs;
    std::vector<const char*> decoderOutputs;
};

// The order matters beyond the names: append() takes positions 2 and 3 as the encoder's parts and
// computes a tensor's place in the cache as layer * 4 + position.
const std::array<const char*, 4> kCacheParts{"decoder.key", "decoder.value", "encoder.key", "encoder.value"};

// Compares the encoder's declared inputs and outputs with the configuration and notes the element
// type of its input. Problems are collected, so that one message names them all.
void checkEncoder(Sessions& s, const WhisperModelConfig& config) {
    QStringList problems;
    const auto inputs = typesOf(s.encoder, true);
    const auto outputs = typesOf(s.encoder, false);
    const auto features = inputs.find("input_features");
    // encode() supplies exactly one input, so a second one would be left without a value.
    if (inputs.size() != 1 || features == inputs.end()) {
        QStringList names;
        for (const auto& [name, info] : inputs) names << QString::fromStdString(name);
        problems << QStringLiteral("inputs %1, not \"input_features\" alone").arg(names.join(QStringLiteral(", ")));
    } else if (!isFloatType(elementType(features->second)) ||
               !tensorFits(features->second, elementType(features->second), {3},
                           {-1, config.melBins, WhisperFeatureExtractor::kFrameCount})) {
        problems << QStringLiteral("\"input_features\" has %1 (config.json: %2 mel bins, 3000 frames)")
                        .arg(describe(features->second))
                        .arg(config.melBins);
    } else {
        s.featureType = elementType(features->second);
    }
    // config.json does not give the number of frames, so -1 is passed for it here; encode() later
    // asks for at least one.
    const auto hidden = outputs.find("last_hidden_state");
    if (hidden == outputs.end()) {
        problems << QStringLiteral("no output \"last_hidden_state\"");
    } else if (!isFloatType(elementType(hidden->second)) ||
               !tensorFits(hidden->second, elementType(hidden->second), {3}, {-1, -1, config.modelDimension})) {
        problems << QStringLiteral("\"last_hidden_state\" has %1 (config.json: \"d_model\" %2)")
                        .arg(describe(hidden->second))
                        .arg(config.modelDimension);
    }
    if (!problems.isEmpty())
        throw WhisperSpeechError(QStringLiteral("%1 is not a Whisper encoder model: %2")
                                     .arg(s.encoderPath, problems.join(QStringLiteral("; "))));
}

// Builds the decoder's name lists from the configuration, checks the model against them and takes
// the pointers for the runs. The encoder must be open and checked before, because its output type
// is compared at the end.
void checkDecoder(Sessions& s, const WhisperModelConfig& config) {
    s.layers = config.decoderLayers;
    s.heads = config.decoderHeads;
    s.headDimension = config.headDimension();
    s.decoderInputNames = {"input_ids", "encoder_hidden_states", "use_cache_branch"};
    s.decoderOutputNames = {"logits"};
    // With 2 layers this makes 3 + 8 = 11 inputs and 1 + 8 = 9 outputs. The cache tensors
    // therefore start at index 3 among the inputs but at index 1 among the outputs.
    for (int layer = 0; layer < s.layers; ++layer) {
        for (const char* part : kCacheParts) {
            s.decoderInputNames.push_back("past_key_values." + std::to_string(layer) + "." + part);
            s.decoderOutputNames.push_back("present." + std::to_string(layer) + "." + part);
        }
    }

    QStringList problems;
    const auto inputs = typesOf(s.decoder, true);
    const auto outputs = typesOf(s.decoder, false);
    // step() feeds only the names built above, so another input would get no value. If config.json
    // says 2 layers and the model has 3, "past_key_values.2.decoder.key" is reported here. Surplus
    // outputs are not a problem, as they are simply not asked for.
    for (const auto& [name, info] : inputs) {
        if (std::find(s.decoderInputNames.begin(), s.decoderInputNames.end(), name) == s.decoderInputNames.end())
            problems << QStringLiteral("unexpected input \"%1\" (config.json: %2 decoder layers)")
                            .arg(QString::fromStdString(name))
                            .arg(s.layers);
    }
    // The first cache input that fits sets the element type for the others, because the cache is
    // handled with a single type throughout.
    ONNXTensorElementDataType past = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    for (const std::string& name : s.decoderInputNames) {
        const auto found = inputs.find(name);
        const QString quoted = QLatin1Char('"') + QString::fromStdString(name) + QLatin1Char('"');
        if (found == inputs.end()) {
            problems << QStringLiteral("no input %1 (config.json: %2 decoder layers)").arg(quoted).arg(s.layers);
            continue;
        }
        const Ort::TypeInfo& info = found->second;
        bool fits = false;
        if (name == "input_ids") {
            fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {2});
        } else if (name == "encoder_hidden_states") {
            fits = isFloatType(elementType(info)) &&
                   tensorFits(info, elementType(info), {3}, {-1, -1, config.modelDimension});
        } else if (name == "use_cache_branch") {
            fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, {1});
        } else {
            const ONNXTensorElementDataType type = elementType(info);
            fits = isFloatType(type) && (past == ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED || type == past) &&
                   tensorFits(info, type, {4}, {-1, s.heads, -1, s.headDimension});
            // Set only by a tensor that fits, so one bad tensor does not make the good ones after
            // it look wrong.
            if (fits) past = type;
        }
        if (!fits)
            problems << QStringLiteral("%1 has %2 (config.json: %3 heads of %4 values, \"d_model\" %5)")
                            .arg(quoted, describe(info))
                            .arg(s.heads)
                            .arg(s.headDimension)
                            .arg(config.modelDimension);
    }
    for (const std::string& name : s.decoderOutputNames) {
        const auto found = outputs.find(name);
        const QString quoted = QLatin1Char('"') + QString::fromStdString(name) + QLatin1Char('"');
        if (found == outputs.end()) {
            problems << QStringLiteral("no output %1").arg(quoted);
            continue;
        }
        const Ort::TypeInfo& info = found->second;
        const ONNXTensorElementDataType type = elementType(info);
        // The presents must have the very type of the past inputs, since append() hands them back
        // to the next step without conversion.
        const bool fits = name == "logits"
                              ? isFloatType(type) && tensorFits(info, type, {3}, {-1, -1, config.vocabularySize})
                              : type == past && tensorFits(info, type, {4}, {-1, s.heads, -1, s.headDimension});
        if (!fits)
            problems << QStringLiteral("%1 has %2 (config.json: \"vocab_size\" %3)").arg(quoted, describe(info)).arg(config.vocabularySize);
        if (name == "logits") s.logitsType = type;
    }
    if (!problems.isEmpty())
        throw WhisperSpeechError(QStringLiteral("%1 is not a merged Whisper decoder model: %2")
                                     .arg(s.decoderPath, problems.join(QStringLiteral("; "))));
    s.pastType = past;
    // The encoder's frames go to the decoder as they come.
    const auto encoderOutputs = typesOf(s.encoder, false);
    // Neither at() can miss: checkEncoder() has thrown if the output was absent, and a missing
    // input was among the problems above.
    const ONNXTensorElementDataType encoderType = elementType(encoderOutputs.at("last_hidden_state"));
    const ONNXTensorElementDataType decoderType = elementType(inputs.at("encoder_hidden_states"));
    // Nothing converts between float and float16 on the way, so the two types must be equal even
    // though each is acceptable by itself.
    if (encoderType != decoderType)
        throw WhisperSpeechError(QStringLiteral("the encoder %1 gives \"last_hidden_state\" of element type %2, but the "
                                                "decoder %3 takes \"encoder_hidden_states\" of element type %4")
                                     .arg(s.encoderPath)
                                     .arg(int(encoderType))
                                     .arg(s.decoderPath)
                                     .arg(int(decoderType)));
    // Done last, when the name vectors have their final size; a vector that grew afterwards could
    // move its strings and leave these pointers dangling.
    for (const std::string& name : s.decoderInputNames) s.decoderInputs.push_back(name.c_str());
    for (const std::string& name : s.decoderOutputNames) s.decoderOutputs.push_back(name.c_str());
}

// The float values of a float or float16 tensor from `offset`, `count` of them.
void copyFloats(const Ort::Value& tensor, std::size_t offset, std::size_t count, float* out) {
    // The type is read from the tensor itself. `offset` and `count` are in elements, not bytes,
    // and are not checked against the tensor's size, which is up to the caller.
    if (tensor.GetTensorTypeAndShapeInfo().GetElementType() == kHalf) {
        const Ort::Float16_t* values = tensor.GetTensorData<Ort::Float16_t>() + offset;
        for (std::size_t i = 0; i < count; ++i) out[i] = values[i].ToFloat();
    } else {
        const float* values = tensor.GetTensorData<float>() + offset;
        std::copy(values, values + count, out);
    }
}

// Decodes over the frames of one encoder run. It owns those frames but only refers to the sessions
// and the configuration, so it must not outlive the model that made it. With the cache it feeds
// new tokens alone; without it, the whole sequence is run again at every step.
class OnnxTextDecoder final : public WhisperTextDecoder {
public:
    OnnxTextDecoder(Sessions& sessions, const WhisperModelConfig& config, Ort::Value hidden, bool useCache)
        : s_(sessions), config_(config), hidden_(std::move(hidden)), useCache_(useCache) {}

    // Begins a new sequence over the same audio: the frames in hidden_ stay, so the encoder need
    // not run again, and the next append() starts from an empty past.
    void restart() override {
        started_ = false;
        past_.clear();
        sequence_.clear();
    }

    // Feeds tokens that continue the sequence and fills `logits` with one row of vocabulary size
    // for each entry of `rows`. Those entries count from the first of the new `tokens`, not from
    // the start of the sequence, in both modes.
    void append(const std::vector<std::int64_t>& tokens, const std::vector<std::size_t>& rows,
                std::vector<float>& logits) override {
        if (tokens.empty()) throw WhisperSpeechError(QStringLiteral("no tokens for the decoder"));
        try {
            if (useCache_) {
                std::vector<Ort::Value> outputs = step(tokens, started_);
                // With the cache the logits cover only the tokens just fed, hence the offset 0.
                copyRows(outputs[0], tokens.size(), 0, rows, logits);
                // The decoder's past grows; the encoder's stays that of the first step.
                std::vector<Ort::Value> next;
                next.reserve(std::size_t(s_.layers) * kCacheParts.size());
                for (int layer = 0; layer < s_.layers; ++layer) {
                    for (std::size_t part = 0; part < kCacheParts.size(); ++part) {
                        // outputs[0] holds the logits, so the present tensor for `index` is at 1 +
                        // index: layer 1, part 2 has index 6 and comes from outputs[7].
                        const std::size_t index = std::size_t(layer) * kCacheParts.size() + part;
                        const bool encoderPart = part >= 2;
                        // After the first step the encoder parts move over from the old past, and
                        // what the model returned in their place is dropped with `outputs`.
                        next.push_back(started_ && encoderPart ? std::move(past_[index]) : std::move(outputs[1 + index]));
                    }
                }
                // The past is replaced only after step() and copyRows() have succeeded, so an
                // exception from either leaves the cache as it was.
                past_ = std::move(next);
                started_ = true;
            } else {
                // The whole sequence at every step, without a cache.
                sequence_.insert(sequence_.end(), tokens.begin(), tokens.end());
                std::vector<Ort::Value> outputs = step(sequence_, false);
                // The model answers for the whole sequence, but `rows` counts from the new tokens.
                // With 4 earlier tokens and 1 new one the length is 5 and the offset 4, so row 0
                // reads position 4.
                copyRows(outputs[0], sequence_.size(), sequence_.size() - tokens.size(), rows, logits);
            }
        } catch (const WhisperSpeechError&) {
            // These errors already name the model and the trouble, so they pass on without a
            // second wrapping.
            throw;
        } catch (const std::exception& e) {
            throw WhisperSpeechError(
                QStringLiteral("the Whisper decoder %1 failed: %2").arg(s_.decoderPath, QString::fromUtf8(e.what())));
        }
    }

private:
    // Runs the decoder once and returns the logits followed by the presents. The inputs must be
    // put together in the order of decoderInputNames, as the runtime pairs names and values by
    // position.
    std::vector<Ort::Value> step(const std::vector<std::int64_t>& tokens, bool withPast) {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<std::int64_t, 2> idShape{1, std::int64_t(tokens.size())};
        std::int64_t* ids = const_cast<std::int64_t*>(tokens.data());  // the runtime does not write to its inputs
        Ort::Value input = Ort::Value::CreateTensor<std::int64_t>(memory, ids, tokens.size(), idShape.data(), idShape.size());
        // The tensor below refers to this variable instead of holding a copy, as the id tensor
        // does with `tokens`; both must live until run() has returned.
        bool branch = withPast;
        const std::array<std::int64_t, 1> branchShape{1};
        Ort::Value useCache = Ort::Value::CreateTensor<bool>(memory, &branch, 1, branchShape.data(), branchShape.size());

        // Declared outside the branch because `inputs` keeps only plain pointers to these values,
        // which are needed until the run is over.
        std::vector<Ort::Value> empties;
        std::vector<const OrtValue*> inputs{input, hidden_, useCache};
        if (withPast) {
            for (const Ort::Value& value : past_) inputs.push_back(value);
        } else {
            Ort::AllocatorWithDefaultOptions allocator;
            // The length is 0, so the tensors hold no values, but heads and head size must still
            // match what the model declares. They are needed because the run names all the inputs,
            // whichever branch the model takes.
            const std::array<std::int64_t, 4> emptyShape{1, s_.heads, 0, s_.headDimension};
            for (std::size_t i = 0; i < std::size_t(s_.layers) * kCacheParts.size(); ++i)
                empties.push_back(Ort::Value::CreateTensor(allocator, emptyShape.data(), emptyShape.size(), s_.pastType));
            for (const Ort::Value& value : empties) inputs.push_back(value);
        }
        std::vector<Ort::Value> outputs = run(s_.decoder, s_.decoderInputs, inputs, s_.decoderOutputs);
        // Starts at 1, since copyRows() checks the logits. The presents are checked because they
        // may become inputs of the next step; the length in shape[2] is left open, as it grows
        // with the sequence.
        for (std::size_t i = 1; i < outputs.size(); ++i) {
            const auto info = outputs[i].GetTensorTypeAndShapeInfo();
            const std::vector<std::int64_t> shape = info.GetShape();
            if (info.GetElementType() != s_.pastType || shape.size() != 4 || shape[1] != s_.heads || shape[3] != s_.headDimension)
                throw WhisperSpeechError(QStringLiteral("the Whisper decoder %1 answered \"%2\" with %3")
                                             .arg(s_.decoderPath, QString::fromUtf8(s_.decoderOutputs[i]),
                                                  describe(outputs[i].GetTypeInfo())));
        }
        return outputs;
    }

    // Copies the chosen positions out of the logits. `length` is the number of tokens the run was
    // given, and `offset` is where the new ones begin.
    void copyRows(const Ort::Value& tensor, std::size_t length, std::size_t offset, const std::vector<std::size_t>& rows,
                  std::vector<float>& logits) const {
        const auto info = tensor.GetTensorTypeAndShapeInfo();
        const std::vector<std::int64_t> shape = info.GetShape();
        const std::size_t vocabulary = std::size_t(config_.vocabularySize);
        // The shape must be right before anything is read, because copyFloats() works on a bare
        // pointer with offsets computed from these sizes.
        if (shape.size() != 3 || shape[0] != 1 || std::size_t(shape[1]) != length || std::size_t(shape[2]) != vocabulary)
            throw WhisperSpeechError(QStringLiteral("the Whisper decoder %1 answered \"logits\" with %2 for %3 tokens")
                                         .arg(s_.decoderPath, describe(tensor.GetTypeInfo()))
                                         .arg(length));
        // Row r of the result belongs to rows[r], whatever the order of `rows`; an empty `rows`
        // gives empty logits.
        logits.resize(rows.size() * vocabulary);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::size_t position = offset + rows[r];
            if (position >= length) throw WhisperSpeechError(QStringLiteral("no logits for position %1").arg(position));
            // Positions lie one after the other: with a vocabulary of 100, position 4 starts at
            // value 400 of the tensor.
            copyFloats(tensor, position * vocabulary, vocabulary, logits.data() + r * vocabulary);
        }
    }

    Sessions& s_;
    const WhisperModelConfig& config_;
    // The encoder's frames, given unchanged to each run of the decoder.
    Ort::Value hidden_;
    bool useCache_;
    bool started_ = false;
    // One tensor for each layer and cache part, in the order of kCacheParts; empty until the first
    // step with the cache has succeeded.
    std::vector<Ort::Value> past_;
    // All tokens since the last restart(), kept only when decoding without the cache.
    std::vector<std::int64_t> sequence_;
};

// A loaded model, which is also the encoder that the shared decoding code calls back. That base is
// private because encode() takes no lock: it uses features_ and the front end, so it may run only
// inside prewarm() or transcribe(), which hold the mutex.
class OnnxWhisperModel final : public WhisperSpeechModel, private WhisperAudioEncoder {
public:
    OnnxWhisperModel(QString folder, WhisperBpeTokenizer tokenizer, WhisperModelConfig config,
                     std::unique_ptr<Sessions> sessions, std::unique_ptr<WhisperFeatureExtractor> frontEnd)
        : folder_(std::move(folder)),
          tokenizer_(std::move(tokenizer)),
          config_(std::move(config)),
          sessions_(std::move(sessions)),
          frontEnd_(std::move(frontEnd)) {}

    QString folder() const override { return folder_; }
    QStringList modelFiles() const override { return {sessions_->encoderPath, sessions_->decoderPath}; }
    const WhisperModelConfig& config() const override { return config_; }
    const WhisperBpeTokenizer& tokenizer() const override { return tokenizer_; }

    // Runs the encoder and both branches of the decoder once without producing a transcript, so
    // that what the first runs have to set up is done before a real recording comes.
    void prewarm() override {
        const std::lock_guard<std::mutex> lock(lock_);
        std::unique_ptr<WhisperTextDecoder> decoder = encode(nullptr, 0, true);
        // Builds a usual start sequence. A multilingual model gets three tokens: start, language
        // and task, with English if it is known and otherwise the first language in the map. Other
        // models get the start token alone.
        std::vector<std::int64_t> start{config_.startOfTranscript};
        if (config_.multilingual) {
            start.push_back(config_.languages.contains(QStringLiteral("en")) ? config_.languages.value(QStringLiteral("en"))
                                                                             : config_.languages.first());
            start.push_back(*config_.transcribe);
        }
        std::vector<float> logits;
        // Asks for the logits of the last start token only: row 2 of three tokens, or row 0 of
        // one.
        decoder->append(start, {start.size() - 1}, logits);
        decoder->append({config_.endOfText}, {0}, logits);  // one step over the cache
    }

    WhisperSpeechTranscript transcribe(const std::vector<float>& samples, const WhisperSpeechOptions& options) override {
        // Held for the whole recording. The mutex is not recursive, so encode(), which is called
        // back from in here, must not lock it again.
        const std::lock_guard<std::mutex> lock(lock_);
        return transcribeWhisper(*this, config_, tokenizer_, samples, options);
    }

private:
    // Computes the features of the samples, runs the encoder and hands its frames to a new text
    // decoder. The result refers to this model's sessions and configuration and is valid only as
    // long as the model lives.
    std::unique_ptr<WhisperTextDecoder> encode(const float* samples, std::size_t count, bool useCache) override {
        frontEnd_->extract(samples, count, features_);
        try {
            const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
            const std::array<std::int64_t, 3> shape{1, config_.melBins, WhisperFeatureExtractor::kFrameCount};
            Ort::Value input{nullptr};
            // Declared outside the branch because the input tensor uses this memory without
            // copying it; the values must last until run() returns. The same goes for features_ in
            // the float case.
            std::vector<Ort::Float16_t> half;
            // The front end produces float, so a float16 model needs its input converted first.
            if (sessions_->featureType == kHalf) {
                half.reserve(features_.size());
                for (const float v : features_) half.emplace_back(v);
                input = Ort::Value::CreateTensor<Ort::Float16_t>(memory, half.data(), half.size(), shape.data(), shape.size());
            } else {
                input = Ort::Value::CreateTensor<float>(memory, features_.data(), features_.size(), shape.data(), shape.size());
            }
            const std::vector<const char*> inputNames{"input_features"};
            const std::vector<const char*> outputNames{"last_hidden_state"};
            std::vector<Ort::Value> outputs = run(sessions_->encoder, inputNames, {input}, outputNames);
            const std::vector<std::int64_t> hidden = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
            // Checked again on the actual answer, because a model may leave sizes open in its
            // declaration. The decoder needs a batch of one, at least one frame and the configured
            // width.
            if (hidden.size() != 3 || hidden[0] != 1 || hidden[1] < 1 || hidden[2] != config_.modelDimension)
                throw WhisperSpeechError(QStringLiteral("the Whisper encoder %1 answered \"last_hidden_state\" with %2")
                                             .arg(sessions_->encoderPath, describe(outputs[0].GetTypeInfo())));
            // The frames are moved, not copied, and from here on belong to the decoder.
            return std::make_unique<OnnxTextDecoder>(*sessions_, config_, std::move(outputs[0]), useCache);
        } catch (const WhisperSpeechError&) {
            throw;
        } catch (const std::exception& e) {
            throw WhisperSpeechError(
                QStringLiteral("the Whisper encoder %1 failed: %2").arg(sessions_->encoderPath, QString::fromUtf8(e.what())));
        }
    }

    QString folder_;
    WhisperBpeTokenizer tokenizer_;
    WhisperModelConfig config_;
    std::unique_ptr<Sessions> sessions_;
    std::unique_ptr<WhisperFeatureExtractor> frontEnd_;
    // Kept between calls so that its memory can be used again; encode() overwrites it, which is
    // one reason why recordings must take turns.
    std::vector<float> features_;
    std::mutex lock_;
};

}  // namespace

// Returns a model whose files have been checked against each other, or throws WhisperSpeechError
// or whatever the readers below throw. The small files and the front end come before the sessions,
// so a wrong folder fails before a model is opened.
std::shared_ptr<WhisperSpeechModel> WhisperSpeechModel::load(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        throw WhisperSpeechError(QStringLiteral("the Whisper model folder \"%1\" does not exist").arg(folder));
    const QDir dir(folder);
    const ModelFiles files = findModelFiles(dir);

    WhisperBpeTokenizer tokenizer = WhisperBpeTokenizer::load(folder);
    // The order is fixed by what each step needs: reading the configuration takes the tokenizer,
    // and the tokenizer's special range then comes from the configuration.
    WhisperModelConfig config = WhisperModelConfig::read(folder, tokenizer);
    tokenizer.setSpecialRange(config.endOfText, config.timestampBegin);
    std::unique_ptr<WhisperFeatureExtractor> frontEnd = WhisperFeatureExtractor::logMel(config.melBins);
    if (!frontEnd)
        throw WhisperSpeechError(QStringLiteral("no Whisper front end with %1 mel bins").arg(config.melBins));

    auto sessions = std::make_unique<Sessions>();
    // The paths are set before the checks because their error messages name the files.
    sessions->encoderPath = files.encoder;
    sessions->decoderPath = files.decoder;
    sessions->encoder = openSession(files.encoder, "encoder");
    // The encoder is checked before the decoder is opened, so a bad encoder is reported without
    // loading the second model, and checkDecoder() can rely on the encoder's output.
    checkEncoder(*sessions, config);
    sessions->decoder = openSession(files.decoder, "decoder");
    checkDecoder(*sessions, config);
    // The absolute path keeps folder() right if the working directory changes later. Moving
    // `sessions` moves only the owning pointer, so the name pointers taken in checkDecoder() stay
    // valid.
    return std::make_shared<OnnxWhisperModel>(dir.absolutePath(), std::move(tokenizer), std::move(config),
                                              std::move(sessions), std::move(frontEnd));
}
