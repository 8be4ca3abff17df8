// The controller's side of the download of the selected engine's model:
// the Parakeet model, or the selected Whisper variant.

#include "base/murmela_cache_manager.h"
#include "controller/app_view_model_p.h"
#include "core/async.h"
#include "core/console.h"
#include "core/l10n.h"
#include "engines/model_download_manager.h"
#include "engines/whisper_model_manager.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "models/model_catalogue.h"

#include <QLocale>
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

AppViewModel::RequiredModel AppViewModel::requiredModel() const {
    RequiredModel model;
    const std::optional<EngineType> selected =
        engineTypeFromRawValue(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")).value_or(QString()));
    if (selected == EngineType::whisperKit) {
        // The variant the model check asks for (isSelectedModelAvailable).
        const QString stored =
            defaults().stringForKey(QStringLiteral("selectedWhisperModel")).value_or(QStringLiteral("small"));
        const WhisperModelVariant variant = whisperModelVariantFromRawValue(stored).value_or(WhisperModelVariant::small);
        model.engine = EngineType::whisperKit;
        model.whisperVariant = variant;
        model.name = QStringLiteral("Whisper ") + displayName(variant);
        model.size = L10n::string(QStringLiteral("download.info.size_label %@"), {sizeLabel(variant)});
        return model;
    }
    model.name = L10n::string(QStringLiteral("download.info.model"));
    // What the Parakeet export's int8 files take, in gigabytes (the model catalogue's size).
    model.size = L10n::string(QStringLiteral("download.info.size %@"),
                              {QLocale().toString(ModelCatalogue::parakeetSpeech().approximateMegabytes / 1000.0, 'f', 1)});
    return model;
}

QCoro::Task<> AppViewModel::downloadModel() {
    const RequiredModel required = requiredModel();
    if (required.engine == EngineType::whisperKit && required.whisperVariant) {
        co_await downloadWhisperModel(*required.whisperVariant);
        co_return;
    }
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
        message = describeFailure(failure, kUnknownFailure);
    }
    setDownloadError(message, recovery);
    setState(AppState::needsModelDownload);
    setError(TalvoError(TalvoError::modelDownloadFailed));
}

QCoro::Task<> AppViewModel::downloadWhisperModel(WhisperModelVariant variant) {
    QPointer<AppViewModel> self(this);
    setDownloadError(std::nullopt, std::nullopt);
    setState(AppState::downloading(0.0));
    const quint64 generation = ++downloadGeneration_;
    QPointer<WhisperModelManager> manager(&whisperModels());
    const QMetaObject::Connection progress =
        connect(manager.data(), &WhisperModelManager::downloadProgressChanged, this, [this, manager, variant] {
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
    disconnect(progress);
    if (generation != downloadGeneration_) co_return;
    if (!failure && manager && !manager->downloadedModels().contains(variant))
        failure = manager->downloadError().value_or(QStringLiteral("the model is not complete on disk"));
    if (!failure) {
        setState(AppState::idle);
        preloadTranscriptionEngine();
        co_return;
    }
    Console::printLine(QStringLiteral("[DOWNLOAD] Whisper %1 download failed: %2").arg(rawValue(variant), *failure));
    setDownloadError(L10n::string(QStringLiteral("download.error.failed %@"), {*failure}), QStringLiteral("retry"));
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
    const RequiredModel required = requiredModel();
    if (required.engine == EngineType::whisperKit && required.whisperVariant) {
        // The transfer ends with its cancellation, which takes the failure
        // road of downloadWhisperModel; the state is the window's at once.
        whisperModels().downloader().cancel(WhisperModelManager::modelFolderPath(rawValue(*required.whisperVariant)));
        ++downloadGeneration_;
        setState(AppState::needsModelDownload);
        return;
    }
    const bool transferring = modelDownloadManager_ && modelDownloadManager_->isDownloading();
    if (modelDownloadManager_) modelDownloadManager_->cancelDownload();
    if (!transferring) ++downloadGeneration_;
    setState(AppState::needsModelDownload);
}

QCoro::Task<> AppViewModel::retryDownload() {
    setDownloadError(std::nullopt, std::nullopt);
    co_await downloadModel();
}
