#pragma once

// What the translation and sentence-embedding layers share about running a
// model on ONNX Runtime: session settings, the model's inputs and outputs by
// name, and runs over values the caller keeps.

#include "platform/linux/onnx_runtime_p.h"

#include <onnxruntime_cxx_api.h>

#include <QFile>
#include <QString>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace onnx_session {

// At most four intra-op threads, no more than the machine has.
inline int intraOpThreads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return int(std::clamp(hardware, 1u, 4u));
}

// A session over the model file at `path`, run sequentially with every graph
// optimisation. Throws what ONNX Runtime throws (Ort::Exception).
inline Ort::Session open(const QString& path) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(intraOpThreads());
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    const std::string nativePath = QFile::encodeName(path).toStdString();
    return Ort::Session(onnx_detail::environment(), nativePath.c_str(), options);
}

inline ONNXTensorElementDataType elementType(const Ort::TypeInfo& info) {
    return info.GetONNXType() == ONNX_TYPE_TENSOR ? info.GetTensorTypeAndShapeInfo().GetElementType()
                                                  : ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// The model's inputs (or outputs) by name.
inline std::map<std::string, Ort::TypeInfo> typesOf(Ort::Session& session, bool inputs) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::map<std::string, Ort::TypeInfo> out;
    const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = inputs ? session.GetInputNameAllocated(i, allocator).get()
                                  : session.GetOutputNameAllocated(i, allocator).get();
        out.emplace(std::move(name), inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i));
    }
    return out;
}

// Runs a session on values it does not own; the outputs in the order asked.
inline std::vector<Ort::Value> run(Ort::Session& session, const std::vector<const char*>& inputNames,
                                   const std::vector<const OrtValue*>& inputs, const std::vector<const char*>& outputNames) {
    std::vector<OrtValue*> raw(outputNames.size(), nullptr);
    Ort::ThrowOnError(Ort::GetApi().Run(session, nullptr, inputNames.data(), inputs.data(), inputs.size(),
                                        outputNames.data(), outputNames.size(), raw.data()));
    std::vector<Ort::Value> outputs;
    outputs.reserve(raw.size());
    for (OrtValue* value : raw) outputs.emplace_back(value);
    return outputs;
}

// The float values of a float or float16 tensor from `offset`, `count` of them.
inline void copyFloats(const Ort::Value& tensor, std::size_t offset, std::size_t count, float* out) {
    if (tensor.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
        const Ort::Float16_t* values = tensor.GetTensorData<Ort::Float16_t>() + offset;
        for (std::size_t i = 0; i < count; ++i) out[i] = values[i].ToFloat();
    } else {
        const float* values = tensor.GetTensorData<float>() + offset;
        std::copy(values, values + count, out);
    }
}

}  // namespace onnx_session
