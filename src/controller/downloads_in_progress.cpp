#include "controller/downloads_in_progress.h"

#include "base/murmela_cache_manager.h"
#include "controller/app_view_model_p.h"
#include "core/async.h"
#include "core/console.h"
#include "core/l10n.h"
#include "engines/engine_runtime_availability.h"
#include "engines/model_download_manager.h"
#include "engines/whisper_model_manager.h"
#include "llm/mlx_llm_engine.h"
#include "ml/parakeet/parakeet_runtime.h"

#include <QPointer>
#include <QTimer>

using namespace controller_detail;

namespace {

QString recoveryName(ModelDownloadManager::DownloadError::Recovery recovery) {
    using Recovery = ModelDownloadManager::DownloadError::Recovery;
    switch (recovery) {
    case Recovery::freeDiskSpace: return QStringLiteral("freeDiskSpace");
    case Recovery::checkNetwork: return QStringLiteral("checkNetwork");
    case Recovery::clearCache: return QStringLiteral("clearCache");
    case Recovery::retry: return QStringLiteral("retry");
    case Recovery::noAction: return QStringLiteral("noAction");
    }
    return QStringLiteral("retry");
}

}  // namespace

DownloadsInProgress::DownloadsInProgress(Host& host) : host_(host) {}

DownloadsInProgress::~DownloadsInProgress() = default;

void DownloadsInProgress::setLanguageGap(std::optional<AppViewModel::LanguageGap> gap) {
    if (gap == languageGap_) return;
    languageGap_ = std::move(gap);
    if (languageGap_)
        Console::printLine(QStringLiteral("[STATE] No engine here serves the language ") + languageGap_->languageCode);
    host_.languageGapChanged();
}

void DownloadsInProgress::setDownloadError(std::optional<QString> message, std::optional<QString> recovery) {
    downloadError_ = std::move(message);
    downloadErrorRecovery_ = std::move(recovery);
    host_.downloadErrorChanged();
}

QCoro::Task<> DownloadsInProgress::downloadModel() {
    if (const std::optional<WhisperModelVariant> variant = host_.requiredWhisperVariant()) {
        co_await downloadWhisperModel(*variant);
        co_return;
    }
    QPointer<QObject> self(host_.lifetime());
    setDownloadError(std::nullopt, std::nullopt);
    host_.setState(AppState::downloading(0.0));
    const quint64 generation = ++downloadGeneration_;
    const std::shared_ptr<ModelDownloadManager> manager = host_.modelDownloadManager();
    const std::shared_ptr<const EngineRuntimeAvailability> runtimes = host_.runtimes();
    const std::shared_ptr<ParakeetRuntime> runtime = runtimes ? runtimes->parakeetRuntime() : nullptr;
    std::shared_ptr<ParakeetModels> models;
    std::exception_ptr failure;
    try {
        if (!manager) throw ModelDownloadManager::DownloadError::downloadFailed(QStringLiteral("no download manager"));
        // Named, not a temporary of the co_await (g++ 12 destroys those twice).
        const ModelDownloadManager::ProgressHandler progress = [this, self](double fraction) {
            if (self) publishDownloadProgress(fraction);
        };
        QCoro::Task<QString> download = manager->downloadModel(progress);
        const QString folder = co_await download;
        if (runtime && self && generation == downloadGeneration_) {
            // The verified files are loaded here, off the main thread, so
            // that a model the speech layer refuses is a failed download and
            // the next Parakeet engine gets the loaded set.
            std::optional<QString> loadError;
            try {
                QCoro::Task<std::shared_ptr<ParakeetModels>> load =
                    async::onWorkerPool([runtime, folder] { return runtime->loadModels(folder); });
                std::shared_ptr<ParakeetModels> loaded = co_await load;
                if (!loaded) loadError = QStringLiteral("the speech layer gave no model set");
                models = std::move(loaded);
            } catch (const std::exception& e) {
                loadError = describeFailure(e);
            }
            if (loadError) {
                throw ModelDownloadManager::DownloadError::downloadFailed(
                    QStringLiteral("the downloaded model could not be loaded: ") + *loadError);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer download (or a cancellation while the model loaded) owns the
    // published state.
    if (!self || generation != downloadGeneration_) co_return;
    if (!failure) {
        // Without a Parakeet runtime there is nothing to load: the engine
        // loads the verified files itself.
        if (runtime) host_.setAsrModels(std::move(models));
        host_.setState(AppState::idle);
        co_return;
    }
    MurmelaCacheManager::shared().logCacheHealth(QStringLiteral("parakeet download failed"));
    QString message;
    QString recovery = QStringLiteral("retry");
    try {
        std::rethrow_exception(failure);
    } catch (const ModelDownloadManager::DownloadError& e) {
        message = e.localizedDescription();
        recovery = recoveryName(e.recovery());
    } catch (...) {
        message = describeFailure(failure, kUnknownFailure);
    }
    setDownloadError(message, recovery);
    host_.setState(AppState::needsModelDownload);
    host_.setError(TalvoError(TalvoError::modelDownloadFailed));
}

QCoro::Task<> DownloadsInProgress::downloadWhisperModel(WhisperModelVariant variant) {
    QPointer<QObject> self(host_.lifetime());
    setDownloadError(std::nullopt, std::nullopt);
    host_.setState(AppState::downloading(0.0));
    const quint64 generation = ++downloadGeneration_;
    QPointer<WhisperModelManager> manager(&host_.whisperModels());
    const QMetaObject::Connection progress = QObject::connect(
        manager.data(), &WhisperModelManager::downloadProgressChanged, host_.lifetime(), [this, manager, variant] {
            if (manager) publishDownloadProgress(manager->progress(variant));
        });
    std::optional<QString> failure;
    try {
        QCoro::Task<> download = manager->downloadModel(variant);
        co_await download;
    } catch (const std::exception& e) {
        failure = describeFailure(e);
    }
    if (!self) co_return;
    QObject::disconnect(progress);
    if (generation != downloadGeneration_) co_return;
    if (!failure && manager && !manager->downloadedModels().contains(variant))
        failure = manager->downloadError().value_or(QStringLiteral("the model is not complete on disk"));
    if (!failure) {
        host_.setState(AppState::idle);
        host_.preloadTranscriptionEngine();
        co_return;
    }
    Console::printLine(QStringLiteral("[DOWNLOAD] Whisper %1 download failed: %2").arg(rawValue(variant), *failure));
    setDownloadError(L10n::string(QStringLiteral("download.error.failed %@"), {*failure}), QStringLiteral("retry"));
    host_.setState(AppState::needsModelDownload);
    host_.setError(TalvoError(TalvoError::modelDownloadFailed));
}

void DownloadsInProgress::publishDownloadProgress(double fraction) {
    QPointer<QObject> self(host_.lifetime());
    QTimer::singleShot(0, host_.lifetime(), [this, self, fraction] {
        if (!self || host_.state().kind() != AppState::Kind::downloadingModel) return;
        host_.setState(AppState::downloading(fraction));
    });
}

void DownloadsInProgress::cancelDownload() {
    // A running transfer then ends with `cancelled`, which takes the failure
    // road. A download that has only its model left to load cannot be
    // stopped; it ends without touching the published state.
    if (const std::optional<WhisperModelVariant> variant = host_.requiredWhisperVariant()) {
        // The transfer ends with its cancellation, which takes the failure
        // road of downloadWhisperModel; the state is the window's at once.
        host_.whisperModels().downloader().cancel(WhisperModelManager::modelFolderPath(rawValue(*variant)));
        ++downloadGeneration_;
        host_.setState(AppState::needsModelDownload);
        return;
    }
    const std::shared_ptr<ModelDownloadManager> manager = host_.modelDownloadManager();
    const bool transferring = manager && manager->isDownloading();
    if (manager) manager->cancelDownload();
    if (!transferring) ++downloadGeneration_;
    host_.setState(AppState::needsModelDownload);
}

QCoro::Task<> DownloadsInProgress::retryDownload() {
    setDownloadError(std::nullopt, std::nullopt);
    co_await downloadModel();
}

void DownloadsInProgress::observe() {
    if (observed_) return;
    observed_ = true;

    // Queued: the handler runs after the publisher's setter has returned.
    // Each source's handler reads the value it was given (the state) or the
    // source's latest values (the Whisper manager, the local model).
    host_.followState([this](const AppState& state) { followParakeetDownload(state); });

    QObject* context = host_.lifetime();
    WhisperModelManager* whisper = &host_.whisperModels();
    QObject::connect(whisper, &WhisperModelManager::downloadingModelsChanged, context,
                     [this] { followWhisperDownloads(); }, Qt::QueuedConnection);
    QObject::connect(whisper, &WhisperModelManager::downloadProgressChanged, context,
                     [this] { followWhisperDownloads(); }, Qt::QueuedConnection);

    MLXLLMEngine* local = &host_.localModel();
    QObject::connect(local, &MLXLLMEngine::loadStateChanged, context, [this] { followLocalModelLoad(); },
                     Qt::QueuedConnection);

    // The values current now, one turn later, as every later change.
    QTimer::singleShot(0, context, [this] {
        followParakeetDownload(host_.state());
        followWhisperDownloads();
        followLocalModelLoad();
    });

    // The record of downloaded Whisper variants is read from disk once at
    // launch.
    QPointer<WhisperModelManager> manager(whisper);
    QTimer::singleShot(0, context, [manager] {
        if (manager) manager->refreshDownloadedModels();
    });
}

void DownloadsInProgress::followParakeetDownload(const AppState& state) {
    std::optional<ActiveDownload> download;
    if (state.kind() == AppState::Kind::downloadingModel)
        download = ActiveDownload{ActiveDownload::Kind::transcription, QStringLiteral("Transcription model"),
                                  state.progress()};
    // The same value again (a state published twice) changes nothing.
    if (download == lastASRDownload_) return;
    lastASRDownload_ = std::move(download);
    publishActiveDownload();
}

void DownloadsInProgress::followWhisperDownloads() {
    const WhisperModelManager& manager = host_.whisperModels();
    const QSet<WhisperModelVariant>& downloading = manager.downloadingModels();
    if (downloading.isEmpty()) {
        lastWhisperDownload_.reset();
    } else {
        // With several at once, one of them is reported.
        const WhisperModelVariant variant = *downloading.cbegin();
        lastWhisperDownload_ = ActiveDownload{ActiveDownload::Kind::transcription,
                                              QStringLiteral("Whisper ") + displayName(variant),
                                              manager.downloadProgress().value(variant, 0.0)};
    }
    publishActiveDownload();
}

void DownloadsInProgress::followLocalModelLoad() {
    const MLXLLMEngine& engine = host_.localModel();
    const MLXLLMEngine::LoadState& loadState = engine.loadState();
    const bool loading = loadState.kind == MLXLLMEngine::LoadState::Kind::loading;
    const std::optional<MLXModelChoice> model = engine.currentModel();
    bool downloadActive = loading;
    bool downloadShown = false;
    if (!model) {
        lastMLXDownload_.reset();
    } else if (const bool onDisk = engine.isDownloaded(*model); loading && !onDisk) {
        // A load that has to fetch the model's files first.
        lastMLXDownload_ = ActiveDownload{ActiveDownload::Kind::rewrite, localModelName(*model), loadState.progress};
        downloadActive = true;
        downloadShown = true;
    } else {
        lastMLXDownload_.reset();
        downloadShown = !onDisk;
    }
    publishActiveDownload();
    // A dictation waiting in its correction step shows the download while
    // the model it waits for is fetched, and its correction otherwise.
    host_.reconcileProcessingStep(downloadActive, downloadShown);
}

void DownloadsInProgress::publishActiveDownload() {
    std::optional<ActiveDownload> shown =
        lastASRDownload_ ? lastASRDownload_ : (lastWhisperDownload_ ? lastWhisperDownload_ : lastMLXDownload_);
    if (shown == activeDownload_) return;
    activeDownload_ = std::move(shown);
    host_.activeDownloadChanged();
}
