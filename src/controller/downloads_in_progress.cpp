#include "controller/downloads_in_progress.h"

#include "base/murmela_cache_manager.h"
#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "core/async.h"
#include "core/console.h"
#include "core/l10n.h"
#include "controller/engine_lifecycle.h"
#include "controller/engine_model_service.h"
#include "controller/published_state.h"
#include "engines/engine_download_state.h"
#include "engines/engine_runtime_availability.h"
#include "engines/model_download_manager.h"
#include "engines/qwen3_runtime.h"
#include "engines/whisper_model_manager.h"
#include "llm/mlx_llm_engine.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "models/optional_model_download.h"
#include "settings/engine_settings_manager.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <utility>

using namespace controller_detail;

namespace {

// How a download the service ran failed: its words (none when it downloaded)
// and the hub's error where that is what it threw.
std::pair<std::optional<QString>, std::optional<ModelHubDownloadError>> failureOf(const EngineModelService::Result& result) {
    std::optional<QString> failure;
    std::optional<ModelHubDownloadError> hubFailure;
    if (result.outcome == EngineModelService::Outcome::downloaded) return {failure, hubFailure};
    failure = result.description;
    if (result.error) {
        try {
            std::rethrow_exception(result.error);
        } catch (const ModelHubDownloadError& e) {
            failure = e.errorDescription();
            hubFailure = e;
        } catch (...) {
        }
    }
    return {failure, hubFailure};
}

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

const QString kParakeetDownloadName = QStringLiteral("Transcription model");

// The recovery of a failed Whisper download, as the Parakeet download's.
QString whisperRecovery(const std::optional<ModelHubDownloadError>& failure) {
    if (!failure) return QStringLiteral("retry");
    if (failure->failure() == DownloadFailure::cancelled) return QStringLiteral("noAction");
    if (failure->isConnectionProblem()) return QStringLiteral("checkNetwork");
    if (failure->failure() == DownloadFailure::insufficientDiskSpace) return QStringLiteral("freeDiskSpace");
    return QStringLiteral("retry");
}

}  // namespace

DownloadsInProgress::DownloadsInProgress(AppViewModel& controller, PublishedState& published,
                                         std::function<void()> decideReadinessAgain)
    : vm_(controller), published_(published), decideReadinessAgain_(std::move(decideReadinessAgain)) {}

DownloadsInProgress::~DownloadsInProgress() = default;

std::optional<WhisperModelVariant> DownloadsInProgress::requiredWhisperVariant() const {
    const AppViewModel::RequiredModel required = vm_.requiredModel();
    if (required.engine != EngineType::whisperKit) return std::nullopt;
    return required.whisperVariant;
}

bool DownloadsInProgress::selectsParakeet() const {
    const std::optional<EngineType> selected = vm_.engineSettingsManager().selectedEngine();
    return !selected || *selected == EngineType::fluidAudio;
}

bool DownloadsInProgress::selectsQwen3() const { return vm_.requiredModel().engine == EngineType::qwen3; }

void DownloadsInProgress::setLanguageGap(std::optional<LanguageGap> gap) {
    if (gap == languageGap_) return;
    languageGap_ = std::move(gap);
    if (languageGap_)
        Console::printLine(QStringLiteral("[STATE] No engine here serves the language ") + languageGap_->languageCode);
    emit vm_.languageGapChanged();
}

bool DownloadsInProgress::downloadErrorIsForRequiredModel() const {
    return downloadError_ && errorModel_ == requiredWhisperVariant();
}

void DownloadsInProgress::setCancelled(bool cancelled) {
    if (cancelled == downloadCancelled_) return;
    downloadCancelled_ = cancelled;
    emit vm_.downloadErrorChanged();
}

void DownloadsInProgress::setDownloadError(std::optional<QString> message, std::optional<QString> recovery) {
    errorModel_ = requiredWhisperVariant();
    if (message) downloadCancelled_ = false;
    downloadError_ = std::move(message);
    downloadErrorRecovery_ = std::move(recovery);
    emit vm_.downloadErrorChanged();
}

QCoro::Task<> DownloadsInProgress::downloadModel() {
    // The controller's own download owns the state from here on.
    followed_.reset();
    if (const std::optional<WhisperModelVariant> variant = requiredWhisperVariant()) {
        co_await downloadWhisperModel(*variant);
        co_return;
    }
    if (selectsQwen3()) {
        co_await downloadQwen3Model();
        co_return;
    }
    EngineModelService& engineModels = vm_.engineModels();
    // Already on its way (the engine page, the first run): shown as ours.
    if (engineModels.isDownloading(EngineType::fluidAudio) && followDownloadUnderWay()) co_return;
    QPointer<QObject> self(&vm_);
    downloadCancelled_ = false;
    setDownloadError(std::nullopt, std::nullopt);
    published_.setState(AppState::downloading(0.0));
    const quint64 generation = ++downloadGeneration_;
    const std::shared_ptr<const EngineRuntimeAvailability> runtimes = vm_.engine().engineFactory().runtimes();
    const std::shared_ptr<ParakeetRuntime> runtime = runtimes ? runtimes->parakeetRuntime() : nullptr;
    // The service records it where the engine page, the first run and the
    // tray read their downloads, so each shows it and stops it.
    EngineModelService::DownloadOptions options;
    options.progress = [this, self](double fraction) {
        if (self) publishDownloadProgress(fraction);
    };
    const auto loaded = std::make_shared<std::shared_ptr<ParakeetModels>>();
    // The verified files are loaded here, off the main thread, so that a
    // model the speech layer refuses is a failed download and the next
    // Parakeet engine gets the loaded set.
    options.verify = [this, self, generation, runtime, loaded](QString folder) -> QCoro::Task<> {
        if (!runtime || !self || generation != downloadGeneration_) co_return;
        std::optional<QString> loadError;
        try {
            QCoro::Task<std::shared_ptr<ParakeetModels>> load =
                async::onWorkerPool([runtime, folder] { return runtime->loadModels(folder); });
            std::shared_ptr<ParakeetModels> models = co_await load;
            if (!models) loadError = QStringLiteral("the speech layer gave no model set");
            *loaded = std::move(models);
        } catch (const std::exception& e) {
            loadError = describeFailure(e);
        }
        if (loadError) {
            // The files arrived whole but are of no use: the user is told so,
            // and that deleting and downloading them again is the way out;
            // the reason is the log's.
            Console::printLine(QStringLiteral("[DOWNLOAD] the downloaded model could not be loaded: ") + *loadError);
            throw ModelDownloadManager::DownloadError::modelValidationFailed();
        }
    };
    QCoro::Task<EngineModelService::Result> download = engineModels.download(EngineType::fluidAudio, options);
    const EngineModelService::Result result = co_await download;
    std::shared_ptr<ParakeetModels> models = std::move(*loaded);
    std::exception_ptr failure;
    if (result.outcome != EngineModelService::Outcome::downloaded)
        failure = result.error ? result.error
                               : std::make_exception_ptr(ModelDownloadManager::DownloadError::downloadFailed(
                                     QStringLiteral("the model is already being downloaded")));
    // A newer download (or a cancellation while the model loaded) owns the
    // published state.
    if (!self || generation != downloadGeneration_) co_return;
    if (!failure) {
        // Without a Parakeet runtime there is nothing to load: the engine
        // loads the verified files itself.
        if (runtime) vm_.engine().setAsrModels(std::move(models));
        published_.setState(AppState::idle);
        co_return;
    }
    QString message;
    QString recovery = QStringLiteral("retry");
    try {
        std::rethrow_exception(failure);
    } catch (const ModelDownloadManager::DownloadError& e) {
        if (e.kind() == ModelDownloadManager::DownloadError::Kind::cancelled) {
            // The user's choice, not a failure: the download is offered again.
            Console::printLine(QStringLiteral("[DOWNLOAD] Parakeet download cancelled"));
            setCancelled(true);
            published_.setState(AppState::needsModelDownload);
            co_return;
        }
        message = e.localizedDescription();
        recovery = recoveryName(e.recovery());
    } catch (...) {
        message = describeFailure(failure, kUnknownFailure);
    }
    MurmelaCacheManager::shared().logCacheHealth(QStringLiteral("parakeet download failed"));
    setDownloadError(message, recovery);
    published_.setState(AppState::needsModelDownload);
    published_.setError(TalvoError(TalvoError::modelDownloadFailed));
}

QCoro::Task<> DownloadsInProgress::downloadWhisperModel(WhisperModelVariant variant) {
    // Already on its way (the engine page, the first run): shown as ours.
    if (vm_.engineModels().isDownloading(variant) && followDownloadUnderWay()) co_return;
    QPointer<QObject> self(&vm_);
    downloadCancelled_ = false;
    setDownloadError(std::nullopt, std::nullopt);
    published_.setState(AppState::downloading(0.0));
    const quint64 generation = ++downloadGeneration_;
    EngineModelService::DownloadOptions options;
    options.progress = [this, self](double fraction) {
        if (self) publishDownloadProgress(fraction);
    };
    QCoro::Task<EngineModelService::Result> download = vm_.engineModels().download(variant, options);
    const EngineModelService::Result result = co_await download;
    if (!self || generation != downloadGeneration_) co_return;
    const auto [failure, hubFailure] = failureOf(result);
    if (!failure) {
        published_.setState(AppState::idle);
        vm_.engine().preloadTranscriptionEngine();
        co_return;
    }
    if (hubFailure && hubFailure->failure() == DownloadFailure::cancelled) {
        Console::printLine(QStringLiteral("[DOWNLOAD] Whisper %1 download cancelled").arg(rawValue(variant)));
        setCancelled(true);
        published_.setState(AppState::needsModelDownload);
        co_return;
    }
    Console::printLine(QStringLiteral("[DOWNLOAD] Whisper %1 download failed: %2")
                           .arg(rawValue(variant), hubFailure ? hubFailure->message() : *failure));
    setDownloadError(L10n::string(QStringLiteral("download.error.failed %@"), {*failure}), whisperRecovery(hubFailure));
    published_.setState(AppState::needsModelDownload);
    published_.setError(TalvoError(TalvoError::modelDownloadFailed));
}

QCoro::Task<> DownloadsInProgress::downloadQwen3Model() {
    if (vm_.engineModels().isDownloading(EngineType::qwen3) && followDownloadUnderWay()) co_return;
    QPointer<QObject> self(&vm_);
    downloadCancelled_ = false;
    setDownloadError(std::nullopt, std::nullopt);
    published_.setState(AppState::downloading(0.0));
    const quint64 generation = ++downloadGeneration_;
    // Reported on the main thread, where the runtime's download runs.
    EngineModelService::DownloadOptions options;
    options.progress = [this, self](double fraction) {
        if (self) publishDownloadProgress(fraction);
    };
    QCoro::Task<EngineModelService::Result> download = vm_.engineModels().download(EngineType::qwen3, options);
    const EngineModelService::Result result = co_await download;
    const auto [failure, hubFailure] = failureOf(result);
    if (!self || generation != downloadGeneration_) co_return;
    if (!failure) {
        published_.setState(AppState::idle);
        vm_.engine().preloadTranscriptionEngine();
        co_return;
    }
    if (hubFailure && hubFailure->failure() == DownloadFailure::cancelled) {
        // Stopped where it shows (the engine page, the first run, the tray).
        Console::printLine(QStringLiteral("[DOWNLOAD] Qwen3 download cancelled"));
        setCancelled(true);
        published_.setState(AppState::needsModelDownload);
        co_return;
    }
    Console::printLine(QStringLiteral("[DOWNLOAD] Qwen3 download failed: ") + (hubFailure ? hubFailure->message() : *failure));
    setDownloadError(L10n::string(QStringLiteral("download.error.failed %@"), {*failure}), whisperRecovery(hubFailure));
    published_.setState(AppState::needsModelDownload);
    published_.setError(TalvoError(TalvoError::modelDownloadFailed));
}

void DownloadsInProgress::publishDownloadProgress(double fraction) {
    QPointer<QObject> self(&vm_);
    QTimer::singleShot(0, &vm_, [this, self, fraction] {
        if (!self || published_.state().kind() != AppState::Kind::downloadingModel) return;
        published_.setState(AppState::downloading(fraction));
    });
}

void DownloadsInProgress::cancelDownload() {
    if (const std::optional<FollowedDownload> followed = std::exchange(followed_, std::nullopt)) {
        // The settings' download that the state shows: it is stopped where
        // it runs; its end is theirs to show, the state is the window's at once.
        if (followed->whisperVariant)
            vm_.engineModels().cancel(*followed->whisperVariant);
        else
            vm_.engineModels().cancel(followed->engine);
        Console::printLine(QStringLiteral("[DOWNLOAD] Cancelled the settings' download of the selected model"));
        setCancelled(true);
        published_.setState(AppState::needsModelDownload);
        return;
    }
    // A running transfer then ends with `cancelled`, which takes the failure
    // road. A download that has only its model left to load cannot be
    // stopped; it ends without touching the published state.
    if (selectsQwen3()) {
        // The transfer ends as cancelled, on the failure road of
        // downloadQwen3Model, which this generation no longer owns.
        vm_.engineModels().cancel(EngineType::qwen3);
        ++downloadGeneration_;
        setCancelled(true);
        published_.setState(AppState::needsModelDownload);
        return;
    }
    if (const std::optional<WhisperModelVariant> variant = requiredWhisperVariant()) {
        // The transfer ends with its cancellation, which takes the failure
        // road of downloadWhisperModel; the state is the window's at once.
        vm_.engineModels().cancel(*variant);
        ++downloadGeneration_;
        setCancelled(true);
        published_.setState(AppState::needsModelDownload);
        return;
    }
    const bool transferring = vm_.modelDownloadManager().isDownloading();
    vm_.engineModels().cancel(EngineType::fluidAudio);
    if (!transferring) ++downloadGeneration_;
    setCancelled(true);
    published_.setState(AppState::needsModelDownload);
}

void DownloadsInProgress::cancelActiveDownload() {
    if (!activeSource_) return;
    switch (*activeSource_) {
    case Source::ownDownload: cancelDownload(); break;
    case Source::settingsEngine:
        if (lastSettingsEngine_) {
            Console::printLine(QStringLiteral("[DOWNLOAD] Cancelled the %1 download from the tray")
                                   .arg(*lastSettingsEngine_ == EngineType::qwen3 ? QStringLiteral("Qwen3")
                                                                                : QStringLiteral("Parakeet")));
            vm_.engineModels().cancel(*lastSettingsEngine_);
        }
        break;
    case Source::whisper:
        if (lastWhisperVariant_) {
            Console::printLine(QStringLiteral("[DOWNLOAD] Cancelled the Whisper %1 download from the tray")
                                   .arg(rawValue(*lastWhisperVariant_)));
            vm_.engineModels().cancel(*lastWhisperVariant_);
        }
        break;
    case Source::localModel:
        if (lastMLXModel_) {
            Console::printLine(QStringLiteral("[DOWNLOAD] Cancelled the %1 download from the tray")
                                   .arg(localModelName(*lastMLXModel_)));
            // The engine removes the partial files once the load has ended.
            vm_.localModel().cancelDownload(*lastMLXModel_);
        }
        break;
    case Source::optionalModel:
        if (lastOptionalSource_) {
            Console::printLine(QStringLiteral("[DOWNLOAD] Cancelled the %1 download from the tray")
                                   .arg(lastOptionalSource_->modelName()));
            // Its partial files go once the transfer has ended.
            lastOptionalSource_->cancel();
        }
        break;
    }
}

QCoro::Task<> DownloadsInProgress::retryDownload() {
    // A model that arrived but does not load is deleted and downloaded anew.
    const bool deleteFirst = downloadError_ && downloadErrorRecovery_ == QLatin1String("clearCache") &&
                             !requiredWhisperVariant() && !selectsQwen3();
    if (deleteFirst) {
        try {
            vm_.modelDownloadManager().deleteModel();
        } catch (const std::exception& e) {
            Console::printLine(QStringLiteral("[DOWNLOAD] the model could not be deleted: ") + describeFailure(e));
            setDownloadError(L10n::string(QStringLiteral("download.error.delete_failed")), QStringLiteral("noAction"));
            co_return;
        }
    }
    setDownloadError(std::nullopt, std::nullopt);
    co_await downloadModel();
}

void DownloadsInProgress::observe() {
    if (observed_) return;
    observed_ = true;

    // Queued: the handler runs after the publisher's setter has returned.
    // Each source's handler reads the value it was given (the state) or the
    // source's latest values (the Whisper manager, the local model).
    QObject::connect(
        &vm_, &AppViewModel::stateChanged, &vm_, [this](const AppState& state) { followParakeetDownload(state); },
        Qt::QueuedConnection);

    QObject* context = &vm_;
    WhisperModelManager* whisper = &vm_.whisperModels();
    QObject::connect(whisper, &WhisperModelManager::downloadingModelsChanged, context,
                     [this] { followWhisperDownloads(); }, Qt::QueuedConnection);
    QObject::connect(whisper, &WhisperModelManager::downloadProgressChanged, context,
                     [this] { followWhisperDownloads(); }, Qt::QueuedConnection);

    // The Whisper downloads also move a followed download of the selected
    // variant; one that starts or ends may be the selected model's.
    QObject::connect(whisper, &WhisperModelManager::downloadingModelsChanged, context,
                     [this] { updateFollowedDownload(true); }, Qt::QueuedConnection);
    QObject::connect(whisper, &WhisperModelManager::downloadProgressChanged, context,
                     [this] { updateFollowedDownload(false); }, Qt::QueuedConnection);

    EngineDownloadState* engines = &vm_.engineDownloads();
    QObject::connect(engines, &EngineDownloadState::downloadingEnginesChanged, context, [this] {
        followSettingsEngineDownload();
        updateFollowedDownload(true);
    }, Qt::QueuedConnection);
    QObject::connect(engines, &EngineDownloadState::downloadProgressChanged, context, [this] {
        followSettingsEngineDownload();
        updateFollowedDownload(false);
    }, Qt::QueuedConnection);

    MLXLLMEngine* local = &vm_.localModel();
    QObject::connect(local, &MLXLLMEngine::loadStateChanged, context, [this] { followLocalModelLoad(); },
                     Qt::QueuedConnection);
    QObject::connect(&OptionalModelDownloads::shared(), &OptionalModelDownloads::changed, context,
                     [this] { followOptionalDownloads(); }, Qt::QueuedConnection);

    // The values current now, one turn later, as every later change.
    QTimer::singleShot(0, context, [this] {
        followParakeetDownload(published_.state());
        followSettingsEngineDownload();
        followWhisperDownloads();
        followLocalModelLoad();
        followOptionalDownloads();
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
        download = ActiveDownload{ActiveDownload::Kind::transcription, kParakeetDownloadName, state.progress()};
    // The same value again (a state published twice) changes nothing.
    if (download == lastASRDownload_) return;
    lastASRDownload_ = std::move(download);
    publishActiveDownload();
}

void DownloadsInProgress::followSettingsEngineDownload() {
    const EngineModelService& models = vm_.engineModels();
    std::optional<ActiveDownload> download;
    std::optional<EngineType> engine;
    if (models.isDownloading(EngineType::fluidAudio)) {
        engine = EngineType::fluidAudio;
        download = ActiveDownload{ActiveDownload::Kind::transcription, kParakeetDownloadName,
                                  models.progress(EngineType::fluidAudio)};
    } else if (models.isDownloading(EngineType::qwen3)) {
        engine = EngineType::qwen3;
        download = ActiveDownload{ActiveDownload::Kind::transcription, displayName(EngineType::qwen3),
                                  models.progress(EngineType::qwen3)};
    }
    lastSettingsEngine_ = engine;
    if (download == lastSettingsASRDownload_) return;
    lastSettingsASRDownload_ = std::move(download);
    publishActiveDownload();
}

void DownloadsInProgress::followWhisperDownloads() {
    const WhisperModelManager& manager = vm_.whisperModels();
    const QSet<WhisperModelVariant>& downloading = manager.downloadingModels();
    if (downloading.isEmpty()) {
        lastWhisperDownload_.reset();
        lastWhisperVariant_.reset();
    } else {
        // With several at once, one of them is reported.
        const WhisperModelVariant variant = *downloading.cbegin();
        lastWhisperVariant_ = variant;
        lastWhisperDownload_ = ActiveDownload{ActiveDownload::Kind::transcription,
                                              QStringLiteral("Whisper ") + displayName(variant),
                                              manager.downloadProgress().value(variant, 0.0)};
    }
    publishActiveDownload();
}

void DownloadsInProgress::followLocalModelLoad() {
    const MLXLLMEngine& engine = vm_.localModel();
    const MLXLLMEngine::LoadState& loadState = engine.loadState();
    const bool loading = loadState.kind == MLXLLMEngine::LoadState::Kind::loading;
    const std::optional<MLXModelChoice> model = engine.currentModel();
    bool downloadActive = loading;
    bool downloadShown = false;
    lastMLXModel_ = model;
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
    published_.setProcessingStep(published_.processingStep().reconciled(downloadActive, downloadShown));
}

void DownloadsInProgress::followOptionalDownloads() {
    const QList<OptionalModelDownload*> underWay = OptionalModelDownloads::shared().underWay();
    if (underWay.isEmpty()) {
        lastOptionalDownload_.reset();
        lastOptionalSource_.clear();
    } else {
        OptionalModelDownload* download = underWay.first();
        lastOptionalSource_ = download;
        lastOptionalDownload_ = ActiveDownload{download->isForTranscription() ? ActiveDownload::Kind::transcription
                                                                              : ActiveDownload::Kind::rewrite,
                                               download->modelName(), download->progress()};
    }
    publishActiveDownload();
}

void DownloadsInProgress::publishActiveDownload() {
    std::optional<ActiveDownload> shown;
    std::optional<Source> source;
    if (lastASRDownload_) {
        shown = lastASRDownload_;
        source = Source::ownDownload;
    } else if (lastSettingsASRDownload_) {
        shown = lastSettingsASRDownload_;
        source = Source::settingsEngine;
    } else if (lastWhisperDownload_) {
        shown = lastWhisperDownload_;
        source = Source::whisper;
    } else if (lastMLXDownload_) {
        shown = lastMLXDownload_;
        source = Source::localModel;
    } else if (lastOptionalDownload_) {
        shown = lastOptionalDownload_;
        source = Source::optionalModel;
    }
    activeSource_ = source;
    if (shown == activeDownload_) return;
    activeDownload_ = std::move(shown);
    emit vm_.activeDownloadChanged();
}

// ---- The settings' download of the selected engine's model -------------------------

std::optional<DownloadsInProgress::FollowedDownload> DownloadsInProgress::requiredDownloadElsewhere() const {
    const EngineModelService& models = vm_.engineModels();
    if (const std::optional<WhisperModelVariant> variant = requiredWhisperVariant()) {
        if (models.isDownloading(*variant)) return FollowedDownload{variant, EngineType::whisperKit};
        return std::nullopt;
    }
    if (selectsQwen3()) {
        if (models.isDownloading(EngineType::qwen3)) return FollowedDownload{std::nullopt, EngineType::qwen3};
        return std::nullopt;
    }
    if (selectsParakeet() && models.isDownloading(EngineType::fluidAudio))
        return FollowedDownload{std::nullopt, EngineType::fluidAudio};
    return std::nullopt;
}

bool DownloadsInProgress::followDownloadUnderWay() {
    const std::optional<FollowedDownload> download = requiredDownloadElsewhere();
    if (!download) return false;
    const bool already = followed_ && *followed_ == *download;
    followed_ = download;
    if (!already) {
        Console::printLine(QStringLiteral("[DOWNLOAD] The selected model (%1) is being downloaded in the settings; "
                                          "following that download")
                               .arg(followedName(*download)));
        // An error or cancellation of an earlier attempt is no longer the news.
        if (downloadError_) setDownloadError(std::nullopt, std::nullopt);
        setCancelled(false);
    }
    published_.setState(AppState::downloading(followedProgress().value_or(0.0)));
    return true;
}

QString DownloadsInProgress::followedName(const FollowedDownload& download) {
    if (download.whisperVariant) return QStringLiteral("Whisper ") + rawValue(*download.whisperVariant);
    return download.engine == EngineType::qwen3 ? QStringLiteral("Qwen3") : QStringLiteral("Parakeet");
}

bool DownloadsInProgress::requiredModelDownloadsElsewhere() const { return requiredDownloadElsewhere().has_value(); }

std::optional<double> DownloadsInProgress::followedProgress() const {
    if (!followed_) return std::nullopt;
    const EngineModelService& models = vm_.engineModels();
    if (const std::optional<WhisperModelVariant> variant = followed_->whisperVariant) {
        if (!models.isDownloading(*variant)) return std::nullopt;
        return models.progress(*variant);
    }
    if (!models.isDownloading(followed_->engine)) return std::nullopt;
    return models.progress(followed_->engine);
}

void DownloadsInProgress::updateFollowedDownload(bool startedOrEnded) {
    if (!followed_) {
        // A download of the missing model started in the settings while it
        // is offered: it is followed from now on.
        if (startedOrEnded && published_.state() == AppState::needsModelDownload && requiredModelDownloadsElsewhere())
            decideReadinessAgain_();
        return;
    }
    // The state is no longer the followed download's (a cancellation, the
    // controller's own download): nothing is followed any more.
    if (published_.state().kind() != AppState::Kind::downloadingModel) {
        followed_.reset();
        return;
    }
    if (const std::optional<double> progress = followedProgress()) {
        // Never lower than what is shown.
        published_.setState(AppState::downloading(std::max(*progress, published_.state().progress())));
        return;
    }
    // It ended: whether the model is here now is the readiness decision's.
    decideReadinessAgain_();
}

bool DownloadsInProgress::finishFollowing(bool present) {
    const std::optional<FollowedDownload> followed = std::exchange(followed_, std::nullopt);
    if (!followed) return false;
    if (present) return true;
    // The same model is still the one missing: its download failed (or was
    // cancelled where it ran). Another choice meanwhile is no failure.
    const std::optional<WhisperModelVariant> required = requiredWhisperVariant();
    bool same = false;
    if (followed->whisperVariant) same = required == followed->whisperVariant;
    else if (followed->engine == EngineType::qwen3) same = !required && selectsQwen3();
    else same = !required && !selectsQwen3() && selectsParakeet();
    if (!same) return false;
    followed_ = followed;
    publishFollowedFailure();
    followed_.reset();
    return false;
}

void DownloadsInProgress::publishFollowedFailure() {
    QString message;
    QString recovery = QStringLiteral("retry");
    if (const std::optional<WhisperModelVariant> variant = followed_->whisperVariant) {
        const WhisperModelManager& manager = vm_.whisperModels();
        const std::optional<ModelHubDownloadError>& failure = manager.downloadFailure();
        if (failure && failure->failure() == DownloadFailure::cancelled) {
            // Cancelled where it ran: no failure, the download is offered again.
            Console::printLine(QStringLiteral("[DOWNLOAD] The settings' download of Whisper %1 was cancelled")
                                   .arg(rawValue(*variant)));
            setCancelled(true);
            return;
        } else {
            const QString words = manager.downloadError().value_or(
                L10n::string(QStringLiteral("download.failure.damaged_file")));
            message = L10n::string(QStringLiteral("download.error.failed %@"), {words});
        }
        recovery = whisperRecovery(failure);
        Console::printLine(QStringLiteral("[DOWNLOAD] The settings' download of Whisper %1 ended without the model: %2")
                               .arg(rawValue(*variant), failure ? failure->message() : message));
    } else if (followed_->engine == EngineType::qwen3) {
        const EngineModelService& models = vm_.engineModels();
        if (models.wasCancelled(EngineType::qwen3)) {
            Console::printLine(QStringLiteral("[DOWNLOAD] The settings' download of Qwen3 was cancelled"));
            setCancelled(true);
            return;
        }
        message = models.failure(EngineType::qwen3);
        if (message.isEmpty())
            message = L10n::string(QStringLiteral("download.error.failed %@"),
                                   {L10n::string(QStringLiteral("download.failure.damaged_file"))});
        Console::printLine(QStringLiteral("[DOWNLOAD] The settings' download of Qwen3 ended without the model: ") + message);
    } else {
        const std::optional<ModelDownloadManager::DownloadError>& failure =
            vm_.engineDownloads().parakeetModelManager().lastFailure();
        if (failure && failure->kind() == ModelDownloadManager::DownloadError::Kind::cancelled) {
            Console::printLine(QStringLiteral("[DOWNLOAD] The settings' download of Parakeet was cancelled"));
            setCancelled(true);
            return;
        }
        if (failure) {
            message = failure->localizedDescription();
            recovery = recoveryName(failure->recovery());
        } else {
            message = L10n::string(QStringLiteral("download.error.failed %@"),
                                   {L10n::string(QStringLiteral("download.failure.damaged_file"))});
        }
        MurmelaCacheManager::shared().logCacheHealth(QStringLiteral("parakeet download failed"));
        Console::printLine(QStringLiteral("[DOWNLOAD] The settings' download of Parakeet ended without the model: %1")
                               .arg(failure ? QString::fromUtf8(failure->what()) : message));
    }
    setDownloadError(message, recovery);
    published_.setError(TalvoError(TalvoError::modelDownloadFailed));
}
