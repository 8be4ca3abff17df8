#include "controller/model_availability.h"

#include "app/core/engine_types.h"
#include "app/core/murmela_cache_manager.h"
#include "app/settings/engine_settings_manager.h"
#include "engines/engine_runtime_availability.h"
#include "engines/whisper_model_manager.h"

#include <QDir>

namespace {

bool folderHasContent(const QString& path) {
    const QDir dir(path);
    return dir.exists() && !dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
}

}  // namespace

// The engines' own completeness tests join this with the engines; until then a
// model counts as present when its folder in the model cache holds files, and
// the platform speech engine needs no download.
QCoro::Task<bool> isSelectedModelAvailable() {
    EngineSettingsManager& settings = EngineSettingsManager::shared();
    co_await settings.refreshAvailableEngines();
    const MurmelaCacheManager& cache = MurmelaCacheManager::shared();
    switch (settings.effectiveEngine()) {
    case EngineType::appleSpeechAnalyzer: co_return true;
    case EngineType::whisperKit:
        co_return folderHasContent(cache.whisperDirectory() + QStringLiteral("/models/argmaxinc/whisperkit-coreml/") +
                                   WhisperModelManager::modelFolderName(settings.selectedWhisperModel()));
    case EngineType::fluidAudio:
        co_return folderHasContent(cache.parakeetModelsDirectory() + QStringLiteral("/parakeet-tdt-0.6b-v3"));
    case EngineType::qwen3: co_return false;
    }
    co_return false;
}

bool platformSpeechAvailable() { return EngineRuntimeAvailability::system()->platformSpeechPresent(); }
