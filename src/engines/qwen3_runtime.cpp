/*
 * Supplies the runtime interface's defaults, a download that reports no progress and a cancel that
 * does nothing, and hands out the process's single ONNX runtime.
 */
#include "engines/qwen3_runtime.h"

#include "engines/qwen3_onnx_runtime.h"

Qwen3Recognizer::~Qwen3Recognizer() = default;

Qwen3Runtime::~Qwen3Runtime() = default;

QString Qwen3Runtime::downloadModels(ProgressReport) { return fetchModels(); }

void Qwen3Runtime::cancelDownload() {}

std::shared_ptr<Qwen3Runtime> Qwen3Runtime::system() {
    // Built at the first call; sharing it means sharing one fetch lock.
    static const std::shared_ptr<Qwen3Runtime> runtime =
        std::make_shared<OnnxQwen3Runtime>(Qwen3ModelSource::system());
    return runtime;
}

QString Qwen3Runtime::missingReason() {
    return QStringLiteral("Requires the Qwen3 speech runtime, which is not installed");
}
