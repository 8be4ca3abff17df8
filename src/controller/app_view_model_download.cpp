// The controller's side of the Parakeet model download.

#include "base/murmela_cache_manager.h"
#include "controller/app_view_model_p.h"
#include "engines/model_download_manager.h"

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
    std::exception_ptr failure;
    try {
        if (!manager) throw ModelDownloadManager::DownloadError::downloadFailed(QStringLiteral("no download manager"));
        // Named, not a temporary of the co_await (g++ 12 destroys those twice).
        const ModelDownloadManager::ProgressHandler progress = [self](double fraction) {
            if (self) self->publishDownloadProgress(fraction);
        };
        co_await manager->downloadModel(progress);
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer download owns the published state.
    if (!self || generation != downloadGeneration_) co_return;
    if (!failure) {
        // The engine loads the verified files itself: there is no model set
        // to hand over here.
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
    // The download then ends with `cancelled`, which takes the failure road.
    if (modelDownloadManager_) modelDownloadManager_->cancelDownload();
    setState(AppState::needsModelDownload);
}

QCoro::Task<> AppViewModel::retryDownload() {
    setDownloadError(std::nullopt, std::nullopt);
    co_await downloadModel();
}
