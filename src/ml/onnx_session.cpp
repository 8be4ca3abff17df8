// The shared ONNX Runtime session helpers of this folder (see onnx_session_p.h).

#include "ml/onnx_session_p.h"

#include <onnxruntime_session_options_config_keys.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <thread>

namespace onnx_session {

int intraOpThreads() {
    // hardware_concurrency() may answer 0 when the machine cannot tell; the lower bound turns that
    // into one thread. So 0 gives 1, 2 gives 2 and 16 gives 4.
    const unsigned hardware = std::thread::hardware_concurrency();
    return int(std::clamp(hardware, 1u, 4u));
}

Ort::SessionOptions sessionOptions(int threads) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    // Sequential execution runs one graph node at a time, so a larger inter-op pool would have
    // nothing to share out. Parallelism comes from within a node, through `threads`.
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // A pool thread that runs out of work sleeps at once instead of spinning
    // for more: sessions run one after another, beside the voice-activity
    // detection, and the spinning cost a long dictation more than twice the
    // processor time for no gain in wall time.
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
    return options;
}

Ort::Session open(const QString& path, int threads) {
    const Ort::SessionOptions options = sessionOptions(threads);
    // The encoded path is kept in a named string so that the pointer from c_str() stays valid
    // while the session is built.
    const std::string nativePath = QFile::encodeName(path).toStdString();
    return Ort::Session(onnx_detail::environment(), nativePath.c_str(), options);
}

// Turns both kinds of failure into text instead of an exception. `session` is assigned only after
// open() has succeeded, so on a failure it still holds what the caller passed in.
std::optional<QString> tryOpen(const QString& path, const QString& what, Ort::Session& session, int threads) {
    const QFileInfo file(path);
    // Tested ahead of the runtime so that a wrong path gets a plain message. A file that
    // disappears after this test still ends in the catch below, with the runtime's reason.
    if (!file.isFile() || !file.isReadable())
        return QStringLiteral("%1 %2 does not exist or cannot be read").arg(what, path);
    try {
        session = open(path, threads);
    } catch (const std::exception& e) {
        return QStringLiteral("%1 %2 cannot be loaded: %3").arg(what, path, QString::fromUtf8(e.what()));
    }
    return std::nullopt;
}

// Goes through the suffixes in order of preference and stops at the first for which both files
// exist. With suffixes "_a" and "_b", a folder holding only the first model for "_a" but both for
// "_b" yields the "_b" pair; models of different suffixes are never combined. Only existence is
// tested here, and `problem` is left untouched on success.
std::optional<ModelPair> findModelPair(const QDir& folder, const ModelPairNames& names, const QStringList& suffixes,
                                       QString& problem) {
    const QDir onnx(folder.filePath(QStringLiteral("onnx")));
    QStringList present;
    for (const QString& suffix : suffixes) {
        const QString first = onnx.filePath(names.first + suffix + QStringLiteral(".onnx"));
        const QString second = onnx.filePath(names.second + suffix + QStringLiteral(".onnx"));
        const bool hasFirst = QFileInfo(first).isFile();
        const bool hasSecond = QFileInfo(second).isFile();
        if (hasFirst && hasSecond) return ModelPair{first, second};
        // A complete pair has already returned, so at most one of these two lines adds a name per
        // suffix. `present` therefore lists the halves whose partner is missing, which is what the
        // message needs to explain.
        if (hasFirst) present << QStringLiteral("onnx/") + QFileInfo(first).fileName();
        if (hasSecond) present << QStringLiteral("onnx/") + QFileInfo(second).fileName();
    }
    QStringList quotedSuffixes;
    // The quotes keep an empty suffix visible in the list.
    for (const QString& suffix : suffixes) quotedSuffixes << QLatin1Char('"') + suffix + QLatin1Char('"');
    // All seven texts go into one arg() call, which replaces the markers in a single pass. Chained
    // calls would also replace a "%1" that happens to occur in the folder's path.
    problem = QStringLiteral("%1 %2 has no %3 of one kind (%4): onnx/%5<suffix>.onnx and onnx/%6<suffix>.onnx for a "
                             "suffix among %7")
                  .arg(names.folder, folder.path(), names.pair,
                       present.isEmpty() ? QStringLiteral("none found")
                                         : QStringLiteral("found ") + present.join(QStringLiteral(", ")),
                       names.first, names.second, quotedSuffixes.join(QStringLiteral(", ")));
    return std::nullopt;
}

QString quotedName(const std::string& name) { return QLatin1Char('"') + QString::fromStdString(name) + QLatin1Char('"'); }

// The kind is tested first because only a tensor has an element type. A sequence or map comes back
// as undefined, which isFloatType() refuses, so callers need no test of their own.
ONNXTensorElementDataType elementType(const Ort::TypeInfo& info) {
    return info.GetONNXType() == ONNX_TYPE_TENSOR ? info.GetTensorTypeAndShapeInfo().GetElementType()
                                                  : ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

std::vector<std::pair<std::string, Ort::TypeInfo>> namedTypes(Ort::Session& session, bool inputs) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::pair<std::string, Ort::TypeInfo>> out;
    const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
    for (std::size_t i = 0; i < count; ++i) {
        // The runtime hands out each name in a buffer that is released at the end of this
        // statement. Copying it into a string here is what keeps it; a stored pointer would
        // dangle.
        std::string name = inputs ? session.GetInputNameAllocated(i, allocator).get()
                                  : session.GetOutputNameAllocated(i, allocator).get();
        out.emplace_back(std::move(name), inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i));
    }
    return out;
}

// Moves the entries out of the temporary list, since an Ort::TypeInfo cannot be copied. The map
// sorts by name, so the model's own order is lost; code that needs it has to use namedTypes().
std::map<std::string, Ort::TypeInfo> typesOf(Ort::Session& session, bool inputs) {
    std::map<std::string, Ort::TypeInfo> out;
    for (auto& [name, info] : namedTypes(session, inputs)) out.emplace(std::move(name), std::move(info));
    return out;
}

// Calls the C interface because the caller keeps ownership of the inputs and passes bare OrtValue
// pointers. The input count is taken from `inputs`, so `inputNames` must have a name at each of
// the same positions. A failed run throws Ort::Exception.
std::vector<Ort::Value> run(Ort::Session& session, const std::vector<const char*>& inputNames,
                            const std::vector<const OrtValue*>& inputs, const std::vector<const char*>& outputNames) {
    // A null entry asks the runtime to allocate that output itself.
    std::vector<OrtValue*> raw(outputNames.size(), nullptr);
    Ort::ThrowOnError(Ort::GetApi().Run(session, nullptr, inputNames.data(), inputs.data(), inputs.size(),
                                        outputNames.data(), outputNames.size(), raw.data()));
    std::vector<Ort::Value> outputs;
    // Reserving first means the loop below cannot fail on an allocation halfway, which would leak
    // the raw values not yet wrapped. Each Ort::Value then owns its tensor and releases it.
    outputs.reserve(raw.size());
    for (OrtValue* value : raw) outputs.emplace_back(value);
    return outputs;
}

// `offset` and `count` are in elements, not bytes, and are not checked against the tensor's size.
// For logits of shape [1, 5, 100], offset 400 and count 100 copy the scores of the last position.
// A type other than float16 is read as float, so the caller must have settled the type before.
void copyFloats(const Ort::Value& tensor, std::size_t offset, std::size_t count, float* out) {
    if (tensor.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
        const Ort::Float16_t* values = tensor.GetTensorData<Ort::Float16_t>() + offset;
        for (std::size_t i = 0; i < count; ++i) out[i] = values[i].ToFloat();
    } else {
        const float* values = tensor.GetTensorData<float>() + offset;
        std::copy(values, values + count, out);
    }
}

// MARK: - NeMo acoustic encoders

std::int64_t checkFeatureInputs(Ort::Session& session, QStringList& problems) {
    Ort::AllocatorWithDefaultOptions allocator;
    // Stays -1 when "audio_signal" is missing or does not fit, the same value as for a dimension
    // the model leaves open. Only `problems` tells the two apart.
    std::int64_t features = -1;
    std::array<bool, kFeatureInputNames.size()> seen{};
    const std::size_t count = session.GetInputCount();
    if (count != kFeatureInputNames.size()) problems << QStringLiteral("%1 inputs, not %2").arg(count).arg(kFeatureInputNames.size());
    // Both loops run only while `problems` is empty, so the first misfit ends the check, and
    // problems the caller brings along skip it.
    for (std::size_t i = 0; problems.isEmpty() && i < count; ++i) {
        const std::string name = session.GetInputNameAllocated(i, allocator).get();
        const Ort::TypeInfo info = session.GetInputTypeInfo(i);
        bool fits = false;
        if (name == kFeatureInputNames[0]) {
            seen[0] = true;
            // A -1 sets no condition on a dimension, so only the element type and the rank of 3
            // are tested. The feature dimension is handed back for the caller to judge.
            fits = onnx_detail::tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {3}, {-1, -1, -1});
            if (fits) features = info.GetTensorTypeAndShapeInfo().GetShape()[1];
        } else if (name == kFeatureInputNames[1]) {
            seen[1] = true;
            fits = onnx_detail::tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {1});
        } else {
            problems << QStringLiteral("unexpected input %1").arg(quotedName(name));
            // Skips the fit test below, which would report the same input a second time.
            continue;
        }
        if (!fits) problems << QStringLiteral("%1 has %2").arg(quotedName(name), onnx_detail::describe(info));
    }
    // This point is reached without problems only if there were exactly two inputs, both with
    // known names.
    for (std::size_t k = 0; problems.isEmpty() && k < kFeatureInputNames.size(); ++k) {
        if (!seen[k]) problems << QStringLiteral("no input \"%1\"").arg(QString::fromUtf8(kFeatureInputNames[k]));
    }
    return features;
}

std::array<Ort::Value, 2> featureInputs(const Ort::MemoryInfo& memory, const SpeechFeatureMatrix& features,
                                        std::int64_t& length) {
    // Batch, features, frames: the matrix holds one row per feature, so its values already lie in
    // this order. With 80 features and 101 frames, 100 of them valid, the signal is [1, 80, 101]
    // over 8080 floats and `length` is 100.
    const std::array<std::int64_t, 3> signalShape{1, features.featureCount, features.frameCount};
    const std::array<std::int64_t, 1> lengthShape{1};
    length = features.validFrameCount;
    // The runtime does not write to its inputs.
    float* signal = const_cast<float*>(features.values.data());
    // Both tensors are views of the caller's memory, not copies. `features` must stay alive and
    // its values must not be reallocated until the run is over, just as with `length`.
    return {Ort::Value::CreateTensor<float>(memory, signal, features.values.size(), signalShape.data(), signalShape.size()),
            Ort::Value::CreateTensor<std::int64_t>(memory, &length, 1, lengthShape.data(), lengthShape.size())};
}

void checkRunOutputs(Ort::Session& session, std::span<const char* const> names, QStringList& problems,
                     const std::function<bool(const std::string& name, const Ort::TypeInfo& info)>& fits) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<bool> seen(names.size(), false);
    for (std::size_t i = 0; problems.isEmpty() && i < session.GetOutputCount(); ++i) {
        const std::string name = session.GetOutputNameAllocated(i, allocator).get();
        // Comparing a std::string with the pointer compares the text, not the addresses.
        const auto known = std::find_if(names.begin(), names.end(), [&](const char* n) { return name == n; });
        if (known == names.end()) continue;
        seen[std::size_t(known - names.begin())] = true;
        const Ort::TypeInfo info = session.GetOutputTypeInfo(i);
        // `fits` may add a problem and still return true; the loop condition then ends the check
        // without a second message.
        if (!fits(name, info)) problems << QStringLiteral("%1 has %2").arg(quotedName(name), onnx_detail::describe(info));
    }
    for (std::size_t k = 0; problems.isEmpty() && k < names.size(); ++k) {
        if (!seen[k]) problems << QStringLiteral("no output \"%1\"").arg(QString::fromUtf8(names[k]));
    }
}

// MARK: - The merged decoder's cache

void EncoderDecoderCache::appendNames(std::vector<std::string>& inputs, std::vector<std::string>& outputs) const {
    // The nesting fixes the index of a tensor as layer * 4 + part, which isEncoderPart(), empty()
    // and next() build on. "encoder.key" of layer 1 has index 6, and 6 % 4 = 2 marks it as the
    // encoder's.
    for (int layer = 0; layer < layers; ++layer) {
        for (const char* part : kParts) {
            inputs.push_back("past_key_values." + std::to_string(layer) + "." + part);
            outputs.push_back("present." + std::to_string(layer) + "." + part);
        }
    }
}

// Called for one past after another with the same `past`: the first that fits sets the type and
// the rest must match it. After a float16 tensor, a float one is refused. A misfit leaves `past`
// as it was. Batch and length are free, while heads and head size must have been set before.
bool EncoderDecoderCache::fitsPast(const Ort::TypeInfo& info, ONNXTensorElementDataType& past) const {
    const ONNXTensorElementDataType found = elementType(info);
    const bool fits = isFloatType(found) && (past == ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED || found == past) &&
                      onnx_detail::tensorFits(info, found, {4}, {-1, heads, -1, headDimension});
    if (fits) past = found;
    return fits;
}

// Has no float test of its own and relies on `past` for that. If `past` is still undefined, a
// non-tensor passes the comparison of types, but tensorFits() turns it down.
bool EncoderDecoderCache::fitsPresent(const Ort::TypeInfo& info, ONNXTensorElementDataType past) const {
    const ONNXTensorElementDataType found = elementType(info);
    return found == past && onnx_detail::tensorFits(info, found, {4}, {-1, heads, -1, headDimension});
}

bool EncoderDecoderCache::holds(const Ort::Value& value) const {
    const auto info = value.GetTensorTypeAndShapeInfo();
    const std::vector<std::int64_t> shape = info.GetShape();
    // The rank is tested before the dimensions are read, so a tensor of lower rank is refused
    // without reading past its shape. Batch and length may differ from step to step and are not
    // compared.
    return info.GetElementType() == type && shape.size() == 4 && shape[1] == heads && shape[3] == headDimension;
}

// The length of 0 gives tensors without elements that still carry the rank and type the decoder
// expects. They are made with `type`, which must therefore be the model's past type before the
// first step.
std::vector<Ort::Value> EncoderDecoderCache::empty() const {
    Ort::AllocatorWithDefaultOptions allocator;
    const std::array<std::int64_t, 4> shape{1, heads, 0, headDimension};
    std::vector<Ort::Value> values;
    values.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        values.push_back(Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), type));
    return values;
}

// Moves tensors instead of copying them, so the entries taken from `past` and `outputs` are empty
// afterwards. `outputs` needs size() + 1 entries, and `past` is read only once `started`. With one
// layer and `started`, the result is outputs[1], outputs[2], past[2], past[3]. The logits in
// outputs[0] stay where they are.
std::vector<Ort::Value> EncoderDecoderCache::next(std::vector<Ort::Value>& past, std::vector<Ort::Value>& outputs,
                                                  bool started) const {
    std::vector<Ort::Value> values;
    values.reserve(size());
    for (std::size_t index = 0; index < size(); ++index)
        values.push_back(started && isEncoderPart(index) ? std::move(past[index]) : std::move(outputs[1 + index]));
    return values;
}

void EncoderDecoderSessions::nameDecoder(std::vector<std::string> own, int layers, std::int64_t heads,
                                         std::int64_t headDimension) {
    cache.layers = layers;
    cache.heads = heads;
    cache.headDimension = headDimension;
    decoderInputNames = std::move(own);
    // Assigning drops the names of an earlier call, so they do not pile up. "logits" must come
    // first, as next() looks for the presents from index 1 on.
    decoderOutputNames = {"logits"};
    cache.appendNames(decoderInputNames, decoderOutputNames);
}

// The pointers lead into the strings of the two name lists. Changing those lists afterwards, as
// nameDecoder() does, leaves them dangling until this runs again.
void EncoderDecoderSessions::fixNames() {
    decoderInputs.clear();
    decoderOutputs.clear();
    for (const std::string& name : decoderInputNames) decoderInputs.push_back(name.c_str());
    for (const std::string& name : decoderOutputNames) decoderOutputs.push_back(name.c_str());
}

// The tensor's own type is passed to tensorFits(), so after the float test only rank and last
// dimension count. With `dimension` 512, [-1, -1, 512] and [-1, -1, -1] fit, and [-1, -1, 768]
// does not.
void checkHiddenStates(const std::map<std::string, Ort::TypeInfo>& outputs, std::int64_t dimension,
                       QStringList& problems) {
    const auto hidden = outputs.find("last_hidden_state");
    if (hidden == outputs.end()) {
        problems << QStringLiteral("no output \"last_hidden_state\"");
    } else if (!isFloatType(elementType(hidden->second)) ||
               !onnx_detail::tensorFits(hidden->second, elementType(hidden->second), {3}, {-1, -1, dimension})) {
        problems << QStringLiteral("\"last_hidden_state\" has %1 (config.json: \"d_model\" %2)")
                        .arg(onnx_detail::describe(hidden->second))
                        .arg(dimension);
    }
}

// `names` must already hold the pasts. If the configuration gives 6 layers and the model has more,
// "past_key_values.6.decoder.key" is reported, hence the layer count in the message. An input the
// model lacks is not noticed here.
void checkKnownInputs(const std::map<std::string, Ort::TypeInfo>& inputs, const std::vector<std::string>& names,
                      const EncoderDecoderCache& cache, QStringList& problems) {
    for (const auto& [name, info] : inputs) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            problems << QStringLiteral("unexpected input %1 (config.json: %2 decoder layers)").arg(quotedName(name)).arg(cache.layers);
    }
}

void checkDecoderOutputs(const std::map<std::string, Ort::TypeInfo>& outputs, const std::vector<std::string>& names,
                         const EncoderDecoderCache& cache, ONNXTensorElementDataType past, std::int64_t vocabularySize,
                         QStringList& problems, ONNXTensorElementDataType* logitsType) {
    // Goes on after a misfit, so one call reports each output that is missing or wrong.
    for (const std::string& name : names) {
        const auto found = outputs.find(name);
        if (found == outputs.end()) {
            problems << QStringLiteral("no output %1").arg(quotedName(name));
            continue;
        }
        const Ort::TypeInfo& info = found->second;
        const ONNXTensorElementDataType type = elementType(info);
        const bool fits = name == "logits"
                              ? isFloatType(type) && onnx_detail::tensorFits(info, type, {3}, {-1, -1, vocabularySize})
                              : cache.fitsPresent(info, past);
        if (!fits)
            problems << QStringLiteral("%1 has %2 (config.json: \"vocab_size\" %3)")
                            .arg(quotedName(name), onnx_detail::describe(info))
                            .arg(vocabularySize);
        // Also set when the logits do not fit, possibly to undefined, and left alone when they are
        // missing. The value means something only if no problem was added.
        if (name == "logits" && logitsType) *logitsType = type;
    }
}

}  // namespace onnx_session
