#include "engines/engine_runtime_availability.h"

EngineRuntimeAvailability::~EngineRuntimeAvailability() = default;

bool EngineRuntimeAvailability::platformSpeechPresent() const { return false; }

QCoro::Task<QStringList> EngineRuntimeAvailability::platformSpeechLocales() const { co_return QStringList(); }

bool EngineRuntimeAvailability::qwen3RuntimePresent() const { return false; }

std::shared_ptr<const EngineRuntimeAvailability> EngineRuntimeAvailability::system() {
    static const std::shared_ptr<const EngineRuntimeAvailability> instance =
        std::make_shared<const EngineRuntimeAvailability>();
    return instance;
}
