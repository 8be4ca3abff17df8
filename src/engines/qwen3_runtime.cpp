#include "engines/qwen3_runtime.h"

Qwen3Recognizer::~Qwen3Recognizer() = default;

Qwen3Runtime::~Qwen3Runtime() = default;

std::shared_ptr<Qwen3Runtime> Qwen3Runtime::system() {
    // No Qwen3 speech runtime is part of this build.
    return nullptr;
}

QString Qwen3Runtime::missingReason() {
    return QStringLiteral("Requires the Qwen3 speech runtime, which is not installed");
}
