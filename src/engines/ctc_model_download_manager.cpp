/*
 * Fetches the CTC model from the model hub into its folder, with one download at a time that its
 * callers share. ensureDownloaded returns at once when the model is complete, otherwise joins the
 * running Flight or starts one; runDownload then lists the files, chooses among them, checks the
 * disk space, downloads and verifies, and leaves the folder or the failure in the Flight before
 * setting its event. flight_ and cancelRequested_ are shared state without a lock, so calls have
 * to come from one thread. installedModelFolder does not start a download itself but offers it to
 * the user.
 */
#include "engines/ctc_model_download_manager.h"

#include "base/murmela_cache_manager.h"
#include "core/async.h"
#include "models/model_hub_downloader.h"
#include "platform/system_log.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <chrono>
#include <optional>

namespace {

// The free space of the volume that holds `path` (or its nearest existing ancestor).
CtcModelDownloadManager::FreeSpace volumeFreeSpace(const QString& path) {
    QString probe = path;
    // The model folder need not exist before the first download, and QStorageInfo needs a path
    // that does, hence the climb to an existing parent.
    while (!probe.isEmpty() && !QFileInfo::exists(probe)) {
        const QString parent = QFileInfo(probe).path();
        // The root is its own parent; without this check the loop might not end.
        if (parent == probe) break;
        probe = parent;
    }
    QStorageInfo storage(probe);
    if (!storage.isValid() || !storage.isReady())
        return {std::nullopt, QStringLiteral("the volume of %1 cannot be read").arg(path)};
    const qint64 available = storage.bytesAvailable();
    // An unknown size with an empty error makes checkDiskSpace skip the test without logging.
    if (available < 0) return {std::nullopt, QString()};
    return {available, QString()};
}

}  // namespace

// One download and its outcome, shared by every caller that waits for it.
struct CtcModelDownloadManager::Flight {
    // Set last, after folder or failure is written, since waiting callers read those once it is
    // set.
    async::Event finished;
    // The handler of the caller that started the download; the handlers of those who join later
    // are not used.
    ModelHubDownloader::ProgressHandler progress;
    QString folder;
    std::exception_ptr failure;
};

CtcModelDownloadManager& CtcModelDownloadManager::shared() {
    static CtcModelDownloadManager* instance = new CtcModelDownloadManager();
    return *instance;
}

CtcModelDownloadManager::CtcModelDownloadManager(QObject* parent)
    : CtcModelDownloadManager(QString(), FreeSpaceReader(), parent) {}

CtcModelDownloadManager::CtcModelDownloadManager(QString modelsDirectory, FreeSpaceReader freeSpace, QObject* parent)
    : QObject(parent),
      modelsDirectory_(modelsDirectory.isEmpty() ? QString() : QDir::cleanPath(modelsDirectory)),
      freeSpace_(std::move(freeSpace)),
      logger_(std::make_unique<SystemLogger>(QStringLiteral("ModelDownload"))),
      downloader_(new ModelHubDownloader(this)) {
    OptionalModelDownload::Description description;
    description.modelName = QStringLiteral("Parakeet CTC 0.6B");
    description.sizeLabel = ModelCatalogue::parakeetVocabulary().sizeLabel();
    description.forTranscription = true;
    description.isOnDisk = [this] { return isModelComplete(); };
    description.fetch = [this](std::function<void(double)> progress) { return ensureDownloaded(std::move(progress)); };
    description.stop = [this] { cancelDownload(); };
    description.destinations = [this] { return QStringList{modelDirectory()}; };
    userDownload_ = new OptionalModelDownload(std::move(description), this);
}

CtcModelDownloadManager::~CtcModelDownloadManager() = default;

QString CtcModelDownloadManager::modelDirectory() const {
    const QString models =
        modelsDirectory_.isEmpty() ? MurmelaCacheManager::shared().parakeetModelsDirectory() : modelsDirectory_;
    return models + QLatin1Char('/') + kModelFolderName;
}

// Three things must hold: the hub downloader regards the folder as complete for kRepository, the
// vocabulary has content, and so does at least one of the two model files.
bool CtcModelDownloadManager::isModelComplete(const QString& folder) {
    if (!ModelHubDownloader::isComplete(folder, kRepository)) return false;
    if (!ModelDownloadManager::fileHasContent(folder + QLatin1Char('/') + kVocabularyFileName)) return false;
    return ModelDownloadManager::fileHasContent(folder + QLatin1Char('/') + kQuantizedModelFileName) ||
           ModelDownloadManager::fileHasContent(folder + QLatin1Char('/') + kModelFileName);
}

bool CtcModelDownloadManager::isModelComplete() const { return isModelComplete(modelDirectory()); }

QList<ModelHubFile> CtcModelDownloadManager::chooseFiles(const QList<ModelHubFile>& listing) {
    const auto listed = [&listing](const QString& name) -> std::optional<ModelHubFile> {
        std::optional<ModelHubFile> file = ModelHubDownloader::findFile(listing, name);
        // An entry without a positive size counts as not listed, so an empty quantized file falls
        // back to the other model file.
        if (file && file->size <= 0) return std::nullopt;
        return file;
    };
    QList<ModelHubFile> chosen;
    QStringList missing;
    std::optional<ModelHubFile> model = listed(kQuantizedModelFileName);
    if (!model) model = listed(kModelFileName);
    if (model) {
        chosen << *model;
        // A large model keeps its weights in an external-data file beside it.
        const std::optional<ModelHubFile> data = ModelHubDownloader::findFile(listing, model->path + QStringLiteral(".data"));
        // Its absence is no error, because a model may hold its weights itself.
        if (data) chosen << *data;
    } else {
        missing << kQuantizedModelFileName + QStringLiteral(" or ") + kModelFileName;
    }
    const std::optional<ModelHubFile> vocabulary = listed(kVocabularyFileName);
    if (vocabulary)
        chosen << *vocabulary;
    else
        missing << kVocabularyFileName;
    if (!missing.isEmpty()) {
        throw DownloadError::downloadFailed(QStringLiteral("Model not found: %1 (not in the model hub's listing of %2 at %3)")
                                                .arg(missing.join(QStringLiteral(", ")), kRepository, kRevision));
    }
    const std::optional<ModelHubFile> configuration = ModelHubDownloader::findFile(listing, kConfigurationFileName);
    if (configuration) chosen << *configuration;
    return chosen;
}

void CtcModelDownloadManager::checkDiskSpace(qint64 required) const {
    const FreeSpace space = freeSpace_ ? freeSpace_() : volumeFreeSpace(modelDirectory());
    // Free space that cannot be determined does not stop the download; only a known shortage does.
    if (!space.bytes) {
        if (!space.error.isEmpty()) logger_->error(QStringLiteral("Could not check disk space: %1").arg(space.error));
        return;
    }
    if (*space.bytes < required) throw DownloadError::insufficientDiskSpace(required, *space.bytes);
}

QCoro::Task<QString> CtcModelDownloadManager::ensureDownloaded(ModelHubDownloader::ProgressHandler progress) {
    const QString folder = modelDirectory();
    // While a flight exists the folder may be half written, so its completeness is asked only
    // without one.
    if (!flight_ && isModelComplete(folder)) co_return folder;

    // The local shared_ptr keeps the flight alive until this caller has read its outcome, as
    // runDownload clears flight_ before that.
    std::shared_ptr<Flight> flight = flight_;
    if (!flight) {
        flight = std::make_shared<Flight>();
        flight->progress = std::move(progress);
        // Stored before runDownload is called: the coroutine starts running at once and may even
        // finish before it returns, clearing flight_ on its way out. Stored afterwards, a finished
        // flight would stay behind and be joined by later callers.
        flight_ = flight;
        // A cancel of an earlier download must not stop this one.
        cancelRequested_ = false;
        // Runs on by itself; every caller waits for its end below.
        QCoro::Task<> run = runDownload(flight);
    }
    if (!flight->finished.isSet()) {
        QCoro::Task<bool> wait = async::anyOf({&flight->finished}, std::chrono::milliseconds(-1));
        co_await wait;
    }
    if (flight->failure) std::rethrow_exception(flight->failure);
    // A copy: co_return of a member's lvalue would move it away from the
    // callers still to resume.
    const QString result = flight->folder;
    co_return result;
}

// The flight is taken by value, so it lives across the suspensions even if nobody waits. Failures
// are stored in it for the waiting callers, as nobody awaits this task itself.
QCoro::Task<> CtcModelDownloadManager::runDownload(std::shared_ptr<Flight> flight) {
    const QString folder = modelDirectory();
    logger_->info(QStringLiteral("Starting CTC model download..."));
    std::optional<DownloadError> failure;
    try {
        QCoro::Task<QList<ModelHubFile>> listing = downloader_->listFiles(kRepository, kRevision);
        const QList<ModelHubFile> listed = co_await listing;
        const QList<ModelHubFile> chosen = chooseFiles(listed);
        qint64 bytes = 0;
        for (const ModelHubFile& file : chosen) bytes += file.size;
        checkDiskSpace(bytes + kFreeSpaceMargin);

        ModelHubDownloader::Request request;
        request.repository = kRepository;
        request.revision = kRevision;
        request.destination = folder;
        request.files = chosen;
        request.progress = flight->progress;
        // A cancel that came during the listing takes effect here, before the transfer begins.
        if (cancelRequested_) throw DownloadError::cancelled();
        QCoro::Task<QString> download = downloader_->download(std::move(request));
        const QString path = co_await download;
        if (!isModelComplete(path)) {
            // What is there is no usable model; nothing of it may look like one.
            QDir(path).removeRecursively();
            throw DownloadError::downloadFailed(QStringLiteral("Model not found: ") + kModelFolderName);
        }
        flight->folder = path;
    } catch (const DownloadError& error) {
        failure = error;
    } catch (const ModelHubDownloadError& error) {
        failure = error.failure() == DownloadFailure::cancelled ? DownloadError::cancelled()
                                                                : DownloadError::downloadFailed(error.message(), error);
    } catch (const std::exception& error) {
        failure = DownloadError::downloadFailed(describeFailure(error));
    }
    // An interrupted transfer may surface as some other error; after a cancel request it is still
    // reported as cancelled. A download that finished all the same stays a success.
    if (failure && cancelRequested_) failure = DownloadError::cancelled();
    if (failure && failure->kind() == DownloadError::Kind::cancelled) {
        logger_->info(QStringLiteral("CTC model download cancelled"));
        flight->failure = std::make_exception_ptr(*failure);
    } else if (failure) {
        logger_->error(QStringLiteral("CTC model download failed: %1").arg(failure->message().isEmpty()
                                                                               ? failure->errorDescription()
                                                                               : failure->message()));
        flight->failure = std::make_exception_ptr(*failure);
    } else {
        logger_->info(QStringLiteral("CTC model download completed successfully"));
    }
    // Later callers start afresh (or find the model complete).
    if (flight_ == flight) flight_.reset();
    // flight_ is cleared first, because a resumed caller may ask again at once and would otherwise
    // join this ended flight.
    flight->finished.set();
}

void CtcModelDownloadManager::cancelDownload() {
    if (!flight_) return;
    // Set before the downloader is told, so that runDownload sees the flag however soon it
    // resumes.
    cancelRequested_ = true;
    downloader_->cancel(modelDirectory());
}

QCoro::Task<QString> CtcModelDownloadManager::installedModelFolder() {
    const QString folder = modelDirectory();
    if (!flight_ && isModelComplete(folder)) co_return folder;
    if (userDownload_->isDownloading()) {
        QCoro::Task<QString> download = ensureDownloaded();
        const QString downloaded = co_await download;
        co_return downloaded;
    }
    // The offer does not help this call, which fails now; a later one gets the folder once the
    // model is complete.
    userDownload_->askForDownload();
    throw DownloadError::downloadFailed(
        QStringLiteral("the CTC model is not downloaded; boosting waits until it is (the download is offered first)"));
}
