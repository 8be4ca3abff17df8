#include "controller/downloads_in_progress.h"

#include "base/murmela_cache_manager.h"
#include "controller/app_view_model_p.h"
#include "core/async.h"
#include "core/console.h"
#include "core/l10n.h"
#include "engines/engine_download_state.h"
#include "engines/engine_runtime_availability.h"
#include "engines/model_download_manager.h"
#include "engines/qwen3_runtime.h"
#include "engines/whisper_model_manager.h"
#include "llm/mlx_llm_engine.h"
#include "ml/parakeet/parakeet_runtime.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <utility>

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

DownloadsInProgress::DownloadsInProgress(Host& host) : host_(host) {}

DownloadsInProgress::~DownloadsInProgress() = default;

void DownloadsInProgress::setLanguageGap(std::optional<LanguageGap> gap) {
    if (gap == languageGap_) return;
    languageGap_ = std::move(gap);
    if (languageGap_)
        Console::printLine(QStringLiteral("[STATE] No engine here serves the language ") + languageGap_->languageCode);
    host_.languageGapChanged();
}

bool DownloadsInProgress::downloadErrorIsForRequiredModel() const {
    return downloadError_ && errorModel_ == host_.requiredWhisperVariant();
}

void DownloadsInProgress::setCancelled(bool cancelled) {
    if (cancelled == downloadCancelled_) return;
    downloadCancelled_ = cancelled;
    host_.downloadErrorChanged();
}

void DownloadsInProgress::setDownloadError(std::optional<QString> message, std::optional<QString> recovery) {
    errorModel_ = host_.requiredWhisperVariant();
    if (message) downloadCancelled_ = false;
    downloadError_ = std::move(message);
    downloadErrorRecovery_ = std::move(recovery);
    host_.downloadErrorChanged();
}

QCoro::Task<> DownloadsInProgress::downloadModel() {
    // The controller's own download owns the state from here on.
    followed_.reset();
    if (const std::optional<WhisperModelVariant> variant = host_.requiredWhisperVariant()) {
        co_await downloadWhisperModel(*variant);
        co_return;
    }
    if (host_.selectsQwen3()) {
        co_await downloadQwen3Model();
        co_return;
    }
    QPointer<QObject> self(host_.lifetime());
    downloadCancelled_ = false;
    setDownloadError(std::nullopt, std::nullopt);
    host_.setState(AppState::downloading(0.0));
    const quint64 generation = ++downloadGeneration_;
    const std::shared_ptr<ModelDownloadManager> manager = host_.modelDownloadManager();
    // Recorded where the engine page and the first run read their downloads,
    // so that they show it (and cancel it) as their own.
    QPointer<EngineDownloadState> engines(&host_.engineDownloads());
    const bool shared = manager && manager.get() == &engines->parakeetModelManager();
    if (shared) engines->beginDownload(EngineType::fluidAudio);
    const std::shared_ptr<const EngineRuntimeAvailability> runtimes = host_.runtimes();
    const std::shared_ptr<ParakeetRuntime> runtime = runtimes ? runtimes->parakeetRuntime() : nullptr;
    std::shared_ptr<ParakeetModels> models;
    std::exception_ptr failure;
    try {
        if (!manager) throw ModelDownloadManager::DownloadError::downloadFailed(QStringLiteral("no download manager"));
        // Named, not a temporary of the co_await (g++ 12 destroys those twice).
        const ModelDownloadManager::ProgressHandler progress = [this, self, engines, shared](double fraction) {
            if (self) publishDownloadProgress(fraction);
            if (shared)
                QMetaObject::invokeMethod(
                    engines, [engines, fraction] { if (engines) engines->setProgress(fraction, EngineType::fluidAudio); },
                    Qt::AutoConnection);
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
    if (shared && engines) {
        engines->endDownload(EngineType::fluidAudio);
        if (!failure) engines->setDownloaded(EngineType::fluidAudio, true);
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
    QString message;
    QString recovery = QStringLiteral("retry");
    try {
        std::rethrow_exception(failure);
    } catch (const ModelDownloadManager::DownloadError& e) {
        if (e.kind() == ModelDownloadManager::DownloadError::Kind::cancelled) {
            // The user's choice, not a failure: the download is offered again.
            Console::printLine(QStringLiteral("[DOWNLOAD] Parakeet download cancelled"));
            setCancelled(true);
            host_.setState(AppState::needsModelDownload);
            co_return;
        }
        message = e.localizedDescription();
        recovery = recoveryName(e.recovery());
    } catch (...) {
        message = describeFailure(failure, kUnknownFailure);
    }
    MurmelaCacheManager::shared().logCacheHealth(QStringLiteral("parakeet download failed"));
    setDownloadError(message, recovery);
    host_.setState(AppState::needsModelDownload);
    host_.setError(TalvoError(TalvoError::modelDownloadFailed));
}

QCoro::Task<> DownloadsInProgress::downloadWhisperModel(WhisperModelVariant variant) {
    QPointer<QObject> self(host_.lifetime());
    downloadCancelled_ = false;
    setDownloadError(std::nullopt, std::nullopt);
    host_.setState(AppState::downloading(0.0));
    const quint64 generation = ++downloadGeneration_;
    QPointer<WhisperModelManager> manager(&host_.whisperModels());
    const QMetaObject::Connection progress = QObject::connect(
        manager.data(), &WhisperModelManager::downloadProgressChanged, host_.lifetime(), [this, manager, variant] {
            if (manager) publishDownloadProgress(manager->progress(variant));
        });
    std::optional<QString> failure;
    std::optional<ModelHubDownloadError> hubFailure;
    try {
        QCoro::Task<> download = manager->downloadModel(variant);
        co_await download;
    } catch (const ModelHubDownloadError& e) {
        failure = e.errorDescription();
        hubFailure = e;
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
    if (hubFailure && hubFailure->failure() == DownloadFailure::cancelled) {
        Console::printLine(QStringLiteral("[DOWNLOAD] Whisper %1 download cancelled").arg(rawValue(variant)));
        setCancelled(true);
        host_.setState(AppState::needsModelDownload);
        co_return;
    }
    Console::printLine(QStringLiteral("[DOWNLOAD] Whisper %1 download failed: %2")
                           .arg(rawValue(variant), hubFailure ? hubFailure->message() : *failure));
    setDownloadError(L10n::string(QStringLiteral("download.error.failed %@"), {*failure}), whisperRecovery(hubFailure));
    host_.setState(AppState::needsModelDownload);
    host_.setError(TalvoError(TalvoError::modelDownloadFailed));
}

QCoro::Task<> DownloadsInProgress::downloadQwen3Model() {
    QPointer<QObject> self(host_.lifetime());
    setDownloadError(std::nullopt, std::nullopt);
    host_.setState(AppState::downloading(0.0));
    const quint64 generation = ++downloadGeneration_;
    const std::shared_ptr<const EngineRuntimeAvailability> runtimes = host_.runtimes();
    const std::shared_ptr<Qwen3Runtime> runtime = runtimes ? runtimes->qwen3Runtime() : nullptr;
    std::optional<QString> failure;
    std::optional<ModelHubDownloadError> hubFailure;
    try {
        if (!runtime) throw Qwen3RuntimeError(Qwen3Runtime::missingReason());
        // Reported on the main thread, where the runtime's download runs.
        const ProgressReport progress([this, self](double fraction) {
            if (self) publishDownloadProgress(fraction);
        });
        QCoro::Task<QString> fetch = async::onWorkerPool([runtime, progress] { return runtime->downloadModels(progress); });
        co_await fetch;
    } catch (const ModelHubDownloadError& e) {
        failure = e.errorDescription();
        hubFailure = e;
    } catch (const std::exception& e) {
        failure = describeFailure(e);
    }
    if (!self || generation != downloadGeneration_) co_return;
    if (!failure) {
        host_.setState(AppState::idle);
        host_.preloadTranscriptionEngine();
        co_return;
    }
    Console::printLine(QStringLiteral("[DOWNLOAD] Qwen3 download failed: ") + (hubFailure ? hubFailure->message() : *failure));
    setDownloadError(L10n::string(QStringLiteral("download.error.failed %@"), {*failure}), whisperRecovery(hubFailure));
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
    if (const std::optional<FollowedDownload> followed = std::exchange(followed_, std::nullopt)) {
        // The settings' download that the state shows: it is stopped where
        // it runs; its end is theirs to show, the state is the window's at once.
        if (followed->whisperVariant)
            host_.whisperModels().cancelDownload(*followed->whisperVariant);
        else
            host_.engineDownloads().parakeetModelManager().cancelDownload();
        Console::printLine(QStringLiteral("[DOWNLOAD] Cancelled the settings' download of the selected model"));
        setCancelled(true);
        host_.setState(AppState::needsModelDownload);
        return;
    }
    // A running transfer then ends with `cancelled`, which takes the failure
    // road. A download that has only its model left to load cannot be
    // stopped; it ends without touching the published state.
    if (host_.selectsQwen3()) {
        // The transfer ends as cancelled, on the failure road of
        // downloadQwen3Model, which this generation no longer owns.
        const std::shared_ptr<const EngineRuntimeAvailability> runtimes = host_.runtimes();
        if (const std::shared_ptr<Qwen3Runtime> runtime = runtimes ? runtimes->qwen3Runtime() : nullptr)
            runtime->cancelDownload();
        ++downloadGeneration_;
        host_.setState(AppState::needsModelDownload);
        return;
    }
    if (const std::optional<WhisperModelVariant> variant = host_.requiredWhisperVariant()) {
        // The transfer ends with its cancellation, which takes the failure
        // road of downloadWhisperModel; the state is the window's at once.
        host_.whisperModels().cancelDownload(*variant);
        ++downloadGeneration_;
        setCancelled(true);
        host_.setState(AppState::needsModelDownload);
        return;
    }
    const std::shared_ptr<ModelDownloadManager> manager = host_.modelDownloadManager();
    const bool transferring = manager && manager->isDownloading();
    if (manager) manager->cancelDownload();
    if (!transferring) ++downloadGeneration_;
    setCancelled(true);
    host_.setState(AppState::needsModelDownload);
}

void DownloadsInProgress::cancelActiveDownload() {
    if (!activeSource_) return;
    switch (*activeSource_) {
    case Source::ownDownload: cancelDownload(); break;
    case Source::settingsParakeet:
        Console::printLine(QStringLiteral("[DOWNLOAD] Cancelled the Parakeet download from the tray"));
        host_.engineDownloads().parakeetModelManager().cancelDownload();
        break;
    case Source::whisper:
        if (lastWhisperVariant_) {
            Console::printLine(QStringLiteral("[DOWNLOAD] Cancelled the Whisper %1 download from the tray")
                                   .arg(rawValue(*lastWhisperVariant_)));
            host_.whisperModels().cancelDownload(*lastWhisperVariant_);
        }
        break;
    case Source::localModel:
        if (lastMLXModel_) {
            Console::printLine(QStringLiteral("[DOWNLOAD] Cancelled the %1 download from the tray")
                                   .arg(localModelName(*lastMLXModel_)));
            // The engine removes the partial files once the load has ended.
            host_.localModel().cancelDownload(*lastMLXModel_);
        }
        break;
    }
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

    // The Whisper downloads also move a followed download of the selected
    // variant; one that starts or ends may be the selected model's.
    QObject::connect(whisper, &WhisperModelManager::downloadingModelsChanged, context,
                     [this] { updateFollowedDownload(true); }, Qt::QueuedConnection);
    QObject::connect(whisper, &WhisperModelManager::downloadProgressChanged, context,
                     [this] { updateFollowedDownload(false); }, Qt::QueuedConnection);

    EngineDownloadState* engines = &host_.engineDownloads();
    QObject::connect(engines, &EngineDownloadState::downloadingEnginesChanged, context, [this] {
        followSettingsParakeetDownload();
        updateFollowedDownload(true);
    }, Qt::QueuedConnection);
    QObject::connect(engines, &EngineDownloadState::downloadProgressChanged, context, [this] {
        followSettingsParakeetDownload();
        updateFollowedDownload(false);
    }, Qt::QueuedConnection);

    MLXLLMEngine* local = &host_.localModel();
    QObject::connect(local, &MLXLLMEngine::loadStateChanged, context, [this] { followLocalModelLoad(); },
                     Qt::QueuedConnection);

    // The values current now, one turn later, as every later change.
    QTimer::singleShot(0, context, [this] {
        followParakeetDownload(host_.state());
        followSettingsParakeetDownload();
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
        download = ActiveDownload{ActiveDownload::Kind::transcription, kParakeetDownloadName, state.progress()};
    // The same value again (a state published twice) changes nothing.
    if (download == lastASRDownload_) return;
    lastASRDownload_ = std::move(download);
    publishActiveDownload();
}

void DownloadsInProgress::followSettingsParakeetDownload() {
    const EngineDownloadState& engines = host_.engineDownloads();
    std::optional<ActiveDownload> download;
    if (engines.downloadingEngines().contains(EngineType::fluidAudio))
        download = ActiveDownload{ActiveDownload::Kind::transcription, kParakeetDownloadName,
                                  engines.progress(EngineType::fluidAudio)};
    if (download == lastSettingsASRDownload_) return;
    lastSettingsASRDownload_ = std::move(download);
    publishActiveDownload();
}

void DownloadsInProgress::followWhisperDownloads() {
    const WhisperModelManager& manager = host_.whisperModels();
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
    const MLXLLMEngine& engine = host_.localModel();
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
    host_.reconcileProcessingStep(downloadActive, downloadShown);
}

void DownloadsInProgress::publishActiveDownload() {
    std::optional<ActiveDownload> shown;
    std::optional<Source> source;
    if (lastASRDownload_) {
        shown = lastASRDownload_;
        source = Source::ownDownload;
    } else if (lastSettingsASRDownload_) {
        shown = lastSettingsASRDownload_;
        source = Source::settingsParakeet;
    } else if (lastWhisperDownload_) {
        shown = lastWhisperDownload_;
        source = Source::whisper;
    } else if (lastMLXDownload_) {
        shown = lastMLXDownload_;
        source = Source::localModel;
    }
    activeSource_ = source;
    if (shown == activeDownload_) return;
    activeDownload_ = std::move(shown);
    host_.activeDownloadChanged();
}

// ---- The settings' download of the selected engine's model -------------------------

bool DownloadsInProgress::followDownloadUnderWay() {
    std::optional<FollowedDownload> download;
    if (const std::optional<WhisperModelVariant> variant = host_.requiredWhisperVariant()) {
        if (host_.whisperModels().downloadingModels().contains(*variant)) download = FollowedDownload{variant};
    } else if (host_.selectsParakeet() &&
               host_.engineDownloads().downloadingEngines().contains(EngineType::fluidAudio)) {
        download = FollowedDownload{std::nullopt};
    }
    if (!download) return false;
    const bool already = followed_ && followed_->whisperVariant == download->whisperVariant;
    followed_ = download;
    if (!already) {
        Console::printLine(QStringLiteral("[DOWNLOAD] The selected model (%1) is being downloaded in the settings; "
                                          "following that download")
                               .arg(download->whisperVariant ? QStringLiteral("Whisper ") + rawValue(*download->whisperVariant)
                                                             : QStringLiteral("Parakeet")));
        // An error or cancellation of an earlier attempt is no longer the news.
        if (downloadError_) setDownloadError(std::nullopt, std::nullopt);
        setCancelled(false);
    }
    host_.setState(AppState::downloading(followedProgress().value_or(0.0)));
    return true;
}

bool DownloadsInProgress::requiredModelDownloadsElsewhere() const {
    if (const std::optional<WhisperModelVariant> variant = host_.requiredWhisperVariant())
        return host_.whisperModels().downloadingModels().contains(*variant);
    return host_.selectsParakeet() && host_.engineDownloads().downloadingEngines().contains(EngineType::fluidAudio);
}

std::optional<double> DownloadsInProgress::followedProgress() const {
    if (!followed_) return std::nullopt;
    if (const std::optional<WhisperModelVariant> variant = followed_->whisperVariant) {
        const WhisperModelManager& manager = host_.whisperModels();
        if (!manager.downloadingModels().contains(*variant)) return std::nullopt;
        return manager.progress(*variant);
    }
    const EngineDownloadState& engines = host_.engineDownloads();
    if (!engines.downloadingEngines().contains(EngineType::fluidAudio)) return std::nullopt;
    return engines.progress(EngineType::fluidAudio);
}

void DownloadsInProgress::updateFollowedDownload(bool startedOrEnded) {
    if (!followed_) {
        // A download of the missing model started in the settings while it
        // is offered: it is followed from now on.
        if (startedOrEnded && host_.state() == AppState::needsModelDownload && requiredModelDownloadsElsewhere())
            host_.decideReadinessAgain();
        return;
    }
    // The state is no longer the followed download's (a cancellation, the
    // controller's own download): nothing is followed any more.
    if (host_.state().kind() != AppState::Kind::downloadingModel) {
        followed_.reset();
        return;
    }
    if (const std::optional<double> progress = followedProgress()) {
        // Never lower than what is shown.
        host_.setState(AppState::downloading(std::max(*progress, host_.state().progress())));
        return;
    }
    // It ended: whether the model is here now is the readiness decision's.
    host_.decideReadinessAgain();
}

bool DownloadsInProgress::finishFollowing(bool present) {
    const std::optional<FollowedDownload> followed = std::exchange(followed_, std::nullopt);
    if (!followed) return false;
    if (present) return true;
    // The same model is still the one missing: its download failed (or was
    // cancelled where it ran). Another choice meanwhile is no failure.
    const std::optional<WhisperModelVariant> required = host_.requiredWhisperVariant();
    const bool same = followed->whisperVariant ? required == followed->whisperVariant
                                               : (!required && host_.selectsParakeet());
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
        const WhisperModelManager& manager = host_.whisperModels();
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
    } else {
        const std::optional<ModelDownloadManager::DownloadError>& failure =
            host_.engineDownloads().parakeetModelManager().lastFailure();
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
    host_.setError(TalvoError(TalvoError::modelDownloadFailed));
}
