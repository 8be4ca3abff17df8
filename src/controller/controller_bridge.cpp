// How the controller reaches the engines' model management, the text
// clean-up and the history store.

#include "controller/app_view_model_p.h"
#include "core/console.h"
#include "engines/chunk_fallback_transcriber.h"
#include "engines/model_download_manager.h"
#include "engines/engine_runtime_availability.h"
#include "engines/qwen3_runtime.h"
#include "engines/whisper_kit_chunk_fallback.h"
#include "engines/whisper_model_manager.h"

#include <QFileInfo>

namespace controller_detail {

// ---- Engines ------------------------------------------------------------------

std::shared_ptr<ModelDownloadManager> makeModelDownloadManager() { return std::make_shared<ModelDownloadManager>(); }

// Answers from the set the shared manager holds at this moment and starts no refresh itself;
// refreshWhisperModels() is the separate step for that.
bool whisperVariantDownloaded(WhisperModelVariant variant) {
    return WhisperModelManager::shared().downloadedModels().contains(variant);
}

QCoro::Task<> refreshWhisperModels() { co_await WhisperModelManager::shared().refreshDownloadedModels(); }

// Purges a variant only when no download of it is running, it has a folder, and the manager judges
// its files unusable in light of the load error. loadError must hold an exception, since
// rethrowing a null pointer is undefined.
QCoro::Task<> repairWhisperVariant(WhisperModelVariant variant, std::exception_ptr loadError) {
    WhisperModelManager& manager = WhisperModelManager::shared();
    if (manager.downloadingModels().contains(variant)) {
        Console::printLine(QString::fromUtf8("[REPAIR] Whisper %1 est en cours de téléchargement, aucune purge")
                               .arg(rawValue(variant)));
        co_return;
    }
    const std::optional<QString> folder = manager.modelURL(variant);
    if (!folder) co_return;
    bool unusable = false;
    try {
        // Rethrowing is how the exception behind the pointer is reached; the files are judged
        // inside the handler, while the error object is alive.
        std::rethrow_exception(loadError);
    } catch (const std::exception& e) {
        unusable = WhisperModelManager::modelFilesUnusable(*folder, e);
    } catch (...) {
        // An error that is not a std::exception cannot be passed to the check, so the files are
        // kept.
        unusable = false;
    }
    if (!unusable) co_return;
    Console::printLine(QStringLiteral("[REPAIR] Whisper %1 failed to load and its files are unusable, purging")
                           .arg(rawValue(variant)));
    // The purge waits until here because co_await is not allowed inside a catch handler; the flag
    // carries the verdict out.
    co_await manager.purgeUnloadableModel(variant);
}

// A null registry or a missing runtime counts as no model present.
bool qwen3ModelPresent(const std::shared_ptr<const EngineRuntimeAvailability>& runtimes) {
    const std::shared_ptr<Qwen3Runtime> runtime = runtimes ? runtimes->qwen3Runtime() : nullptr;
    return runtime && runtime->modelsPresent();
}

void releaseResidentFallback(std::shared_ptr<ChunkFallbackTranscriber> fallback) {
    if (fallback) fallback->unload();
}

// Returns null without a Whisper runtime, so callers must test the result. Each successful call
// builds a new fallback that shares ownership of the runtime.
std::shared_ptr<ChunkFallbackTranscriber> systemResidentFallback(
    const std::shared_ptr<const EngineRuntimeAvailability>& runtimes) {
    std::shared_ptr<WhisperRuntime> runtime = runtimes ? runtimes->whisperRuntime() : nullptr;
    if (!runtime) return nullptr;
    return std::make_shared<WhisperKitChunkFallback>(std::move(runtime), QStringLiteral("base"));
}

}  // namespace controller_detail
