#pragma once

// What the ONNX Runtime facilities of this folder share: the process's one
// runtime environment and the checks of a model's inputs and outputs before
// a session runs.

#include <onnxruntime_cxx_api.h>

#include <QString>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace onnx_detail {

// The process's one ONNX Runtime environment, made on first use.
inline Ort::Env& environment() {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "murmela");
    return env;
}

// "element type N, shape [a, b]" of a tensor, for error messages.
inline QString describe(const Ort::TypeInfo& info) {
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) return QStringLiteral("not a tensor");
    const auto tensor = info.GetTensorTypeAndShapeInfo();
    QString shape;
    for (const std::int64_t d : tensor.GetShape()) shape += (shape.isEmpty() ? "" : ", ") + QString::number(d);
    return QStringLiteral("element type %1, shape [%2]").arg(int(tensor.GetElementType())).arg(shape);
}

// The tensor's element type is `type` and its rank one of `ranks`; the
// dimensions given (>= 0) in `dims` must match where the model fixes them.
inline bool tensorFits(const Ort::TypeInfo& info, ONNXTensorElementDataType type,
                       std::initializer_list<std::size_t> ranks, std::initializer_list<std::int64_t> dims = {}) {
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) return false;
    const auto tensor = info.GetTensorTypeAndShapeInfo();
    if (tensor.GetElementType() != type) return false;
    const std::vector<std::int64_t> shape = tensor.GetShape();
    if (std::find(ranks.begin(), ranks.end(), shape.size()) == ranks.end()) return false;
    std::size_t i = 0;
    for (const std::int64_t want : dims) {
        if (i < shape.size() && want >= 0 && shape[i] >= 0 && shape[i] != want) return false;
        ++i;
    }
    return true;
}

}  // namespace onnx_detail
