// The model managers whose downloads the controller follows
// (DownloadsInProgress condenses them into activeDownload), and the service
// that runs the speech models' downloads.

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "controller/engine_model_service.h"
#include "engines/engine_download_state.h"
#include "engines/whisper_model_manager.h"
#include "llm/mlx_llm_engine.h"

using namespace controller_detail;

// A value that matches neither case falls through to the bare family name, so the result is never
// empty.
QString controller_detail::localModelName(MLXModelChoice model) {
    switch (model) {
    case MLXModelChoice::gemma4_e2b: return QStringLiteral("Gemma 4 E2B");
    case MLXModelChoice::gemma4_e4b: return QStringLiteral("Gemma 4 E4B");
    }
    return QStringLiteral("Gemma 4");
}

// An instance set in the environment takes precedence over the process-wide shared one;
// engineDownloads and localModel choose the same way.
WhisperModelManager& AppViewModel::whisperModels() const {
    return environment_.whisperModels ? *environment_.whisperModels : WhisperModelManager::shared();
}

EngineDownloadState& AppViewModel::engineDownloads() const {
    return environment_.engineDownloads ? *environment_.engineDownloads : EngineDownloadState::shared();
}

EngineModelService& AppViewModel::engineModels() const {
    // The fallback is built over the controller's own settings, Whisper manager and download
    // state, so instances set in the environment reach the service too.
    return environment_.engineModels ? *environment_.engineModels
                                     : EngineModelService::over(engineSettingsManager(), whisperModels(), engineDownloads());
}

MLXLLMEngine& AppViewModel::localModel() const {
    return environment_.localModel ? *environment_.localModel : MLXLLMEngine::shared();
}
