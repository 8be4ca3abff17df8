// The controller's side of the Parakeet model download.

#include "base/murmela_cache_manager.h"
#include "controller/app_view_model_p.h"
#include "core/async.h"
#include "engines/model_download_manager.h"
#include "platform/parakeet_runtime.h"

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

QCoro::Task<> AppViewModel::downloadModel() {
    QPointer<AppViewModel> self(this);
    setDownloadError(std::nullopt, std::nullopt);
    setState(AppState::downloading(0.0));
    const quint64 generation = ++downloadGeneration_;
    const std::shared_ptr<ModelDownloadManager> manager = modelDownloadManager_;
    const std::shared_ptr<const EngineRuntimeAvailability> runtimes = engineFactory_.runtimes();
    const std::shared_ptr<ParakeetRuntime> runtime = runtimes ? runtimes->parakeetRuntime() : nullptr;
    std::shared_ptr<ParakeetModels> models;
    std::exception_ptr failure;
    try {
        if (!manager) throw ModelDownloadManager::DownloadError::downloadFailed(QStringLiteral("no download manager"));
        // Named, not a temporary of the co_await (g++ 12 destroys those twice).
        const ModelDownloadManager::ProgressHandler progress = [self](double fraction) {
            if (self) self->publishDownloadProgress(fraction);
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
            } catch (const ParakeetRuntimeError& e) {
                loadError = e.description();
            } catch (const std::exception& e) {
                loadError = QString::fromUtf8(e.what());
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
        if (runtime) asrModels_ = std::move(models);
        setState(AppState::idle);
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
        message = describe(failure);
    }
    setDownloadError(message, recovery);
    setState(AppState::needsModelDownload);
    setError(TalvoError(TalvoError::modelDownloadFailed));
}

void AppViewModel::publishDownloadProgress(double fraction) {
    QPointer<AppViewModel> self(this);
    QTimer::singleShot(0, this, [self, fraction] {
        if (!self || self->state_.kind() != AppState::Kind::downloadingModel) return;
        self->setState(AppState::downloading(fraction));
    });
}

void AppViewModel::cancelDownload() {
    // A running transfer then ends with `cancelled`, which takes the failure
    // road. A download that has only its model left to load cannot be
    // stopped; it ends without touching the published state.
    const bool transferring = modelDownloadManager_ && modelDownloadManager_->isDownloading();
    if (modelDownloadManager_) modelDownloadManager_->cancelDownload();
    if (!transferring) ++downloadGeneration_;
    setState(AppState::needsModelDownload);
}

QCoro::Task<> AppViewModel::retryDownload() {
    setDownloadError(std::nullopt, std::nullopt);
    co_await downloadModel();
}
