#pragma once

// What the ONNX Runtime facilities of this folder share about running a
// model: session settings, opening a model file with errors that name it,
// finding a model pair of an export folder, the model's inputs and outputs
// by name, runs over values the caller keeps, the inputs of the NeMo
// acoustic encoders (Parakeet TDT, CTC) and the key-value cache of an
// encoder-decoder export's merged decoder.

#include "ml/onnx_runtime_p.h"
#include "ml/speech_features.h"

#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace onnx_session {

// At most four intra-op threads, no more than the machine has.
int intraOpThreads();

// The settings of every session: `threads` intra-op threads and one
// inter-op thread, run sequentially with every graph optimisation, pool
// threads that sleep as soon as they run out of work.
Ort::SessionOptions sessionOptions(int threads);

// A session over the model file at `path` with sessionOptions(threads).
// Throws what ONNX Runtime throws (Ort::Exception).
Ort::Session open(const QString& path, int threads = intraOpThreads());

// Why the model file at `path`, which `what` names ("the Whisper encoder
// model"), cannot be opened as open() does; none when it is open in `session`.
std::optional<QString> tryOpen(const QString& path, const QString& what, Ort::Session& session, int threads);

// The model file at `path` opened as open() does. A missing or unreadable
// file is an Error made of `leading` and "<what> <path> does not exist or
// cannot be read", a file the runtime refuses one with "<what> <path> cannot
// be loaded: <reason>".
template <class Error, class... Leading>
Ort::Session openModel(const QString& path, const QString& what, Leading... leading) {
    Ort::Session session{nullptr};
    if (std::optional<QString> problem = tryOpen(path, what, session, intraOpThreads()))
        throw Error(leading..., std::move(*problem));
    return session;
}

// The two models of an export folder that run together, each in several
// precisions: "onnx/<first><suffix>.onnx" beside "onnx/<second><suffix>.onnx".
struct ModelPairNames {
    QString folder;  // what the folder is, for messages: "the Whisper model folder"
    QString pair;    // what the two are: "encoder and merged decoder"
    QString first;   // "encoder_model"
    QString second;  // "decoder_model_merged"
};

struct ModelPair {
    QString first;
    QString second;
};

// The first complete pair of one suffix, in the order of `suffixes`; none
// when there is none, and `problem` then says what was looked for and found.
std::optional<ModelPair> findModelPair(const QDir& folder, const ModelPairNames& names, const QStringList& suffixes,
                                       QString& problem);

// The same; no pair is an Error made of `leading` and what was looked for and found.
template <class Error, class... Leading>
ModelPair findModelPairOrThrow(const QDir& folder, const ModelPairNames& names, const QStringList& suffixes,
                               Leading... leading) {
    QString problem;
    if (std::optional<ModelPair> pair = findModelPair(folder, names, suffixes, problem)) return *pair;
    throw Error(leading..., problem);
}

inline bool isFloatType(ONNXTensorElementDataType type) {
    return type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
}

// A name in double quotes, for messages.
QString quotedName(const std::string& name);

// The element type of a tensor; undefined for anything else.
ONNXTensorElementDataType elementType(const Ort::TypeInfo& info);

// The model's inputs (or outputs) with their types, in the model's order.
std::vector<std::pair<std::string, Ort::TypeInfo>> namedTypes(Ort::Session& session, bool inputs);

// The model's inputs (or outputs) by name.
std::map<std::string, Ort::TypeInfo> typesOf(Ort::Session& session, bool inputs);

// Runs a session on values it does not own; the outputs in the order asked.
std::vector<Ort::Value> run(Ort::Session& session, const std::vector<const char*>& inputNames,
                            const std::vector<const OrtValue*>& inputs, const std::vector<const char*>& outputNames);

// The float values of a float or float16 tensor from `offset`, `count` of them.
void copyFloats(const Ort::Value& tensor, std::size_t offset, std::size_t count, float* out);

// The inputs of a NeMo acoustic encoder: "audio_signal" [B, F, T] float and
// "length" [B] int64, those two alone, in this order.
inline constexpr std::array<const char*, 2> kFeatureInputNames{"audio_signal", "length"};

// Checks those inputs. What does not fit is added to
// `problems`; F as the model fixes it (-1 where it leaves it open) is returned.
std::int64_t checkFeatureInputs(Ort::Session& session, QStringList& problems);

// The two input values of such an encoder for one feature matrix: all its
// frames, `length` (which must outlive them) set to the valid ones.
std::array<Ort::Value, 2> featureInputs(const Ort::MemoryInfo& memory, const SpeechFeatureMatrix& features,
                                        std::int64_t& length);

// Checks the outputs a run asks for, `names`: each must be there, and
// `fits` tells whether it is as it must be (a misfit is added to `problems`
// as "\"<name>\" has <its type>"; `fits` may add problems of its own).
// Other outputs are never asked for and are left alone. Nothing is checked
// once there are problems.
void checkRunOutputs(Ort::Session& session, std::span<const char* const> names, QStringList& problems,
                     const std::function<bool(const std::string& name, const Ort::TypeInfo& info)>& fits);

// The key-value cache of the merged decoder of an encoder-decoder export
// (Whisper, Marian): for each decoder layer N the parts "decoder.key",
// "decoder.value", "encoder.key" and "encoder.value", taken as
// "past_key_values.N.<part>" and answered as "present.N.<part>", each
// [batch, heads, length, head size] of one float type. The decoder's parts
// grow with every step; the encoder's are those of the first step.
struct EncoderDecoderCache {
    static constexpr std::array<const char*, 4> kParts{"decoder.key", "decoder.value", "encoder.key", "encoder.value"};

    int layers = 0;
    std::int64_t heads = 0;
    std::int64_t headDimension = 0;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;

    // The number of cached tensors.
    std::size_t size() const { return std::size_t(layers) * kParts.size(); }
    // Whether the cached tensor at `index` (in the order of the names) is one of the encoder's.
    static bool isEncoderPart(std::size_t index) { return index % kParts.size() >= 2; }

    // Appends the past names to `inputs` and the present names to `outputs`, layer by layer.
    void appendNames(std::vector<std::string>& inputs, std::vector<std::string>& outputs) const;
    // Whether a past input has the cache's shape and a float type, the same
    // as `past` unless that is still undefined; `past` takes it when it fits.
    bool fitsPast(const Ort::TypeInfo& info, ONNXTensorElementDataType& past) const;
    // Whether a present output has the cache's shape and the type `past`.
    bool fitsPresent(const Ort::TypeInfo& info, ONNXTensorElementDataType past) const;
    // Whether an answered tensor has the cache's type, rank, heads and head size.
    bool holds(const Ort::Value& value) const;

    // The past of a first step: one empty tensor [1, heads, 0, head size] per part.
    std::vector<Ort::Value> empty() const;
    // The past of the step after one that answered `outputs` (logits first,
    // then the presents): the decoder's parts from the answer, the encoder's
    // kept from `past` once `started`, else taken from the answer too.
    std::vector<Ort::Value> next(std::vector<Ort::Value>& past, std::vector<Ort::Value>& outputs, bool started) const;
};

// The two sessions of an encoder-decoder export (Whisper, Marian) with the
// merged decoder's cache and names.
struct EncoderDecoderSessions {
    QString encoderPath;
    QString decoderPath;
    Ort::Session encoder{nullptr};
    Ort::Session decoder{nullptr};
    EncoderDecoderCache cache;

    // The decoder's inputs and outputs in the order its runs take and give
    // them: its own inputs, then the cache's pasts; "logits", then the
    // presents in the same order.
    std::vector<std::string> decoderInputNames;
    std::vector<std::string> decoderOutputNames;
    std::vector<const char*> decoderInputs;
    std::vector<const char*> decoderOutputs;

    // Sizes the cache and names the decoder's inputs (`own`, then the
    // pasts) and outputs.
    void nameDecoder(std::vector<std::string> own, int layers, std::int64_t heads, std::int64_t headDimension);
    // The names as the runs take them, once the decoder is checked.
    void fixNames();
};

// Checks an encoder's output "last_hidden_state": float [batch, frames,
// `dimension`] ("d_model" of config.json). What does not fit is added to `problems`.
void checkHiddenStates(const std::map<std::string, Ort::TypeInfo>& outputs, std::int64_t dimension,
                       QStringList& problems);

// Adds each input of a merged decoder that is not among `names` to `problems`.
void checkKnownInputs(const std::map<std::string, Ort::TypeInfo>& inputs, const std::vector<std::string>& names,
                      const EncoderDecoderCache& cache, QStringList& problems);

// Checks the outputs of a merged decoder: `names` are "logits" (float
// [batch, length, vocabularySize]) and the cache's presents, each of the
// type `past`. What does not fit is added to `problems`; the logits' type
// goes to `logitsType` when it is there.
void checkDecoderOutputs(const std::map<std::string, Ort::TypeInfo>& outputs, const std::vector<std::string>& names,
                         const EncoderDecoderCache& cache, ONNXTensorElementDataType past, std::int64_t vocabularySize,
                         QStringList& problems, ONNXTensorElementDataType* logitsType = nullptr);

}  // namespace onnx_session
