/*
 * Fetches the model files from the hub into one cache folder, tests that folder, deletes it, and
 * turns each way this can fail into a typed error with its own wording and recovery hint. A
 * download passes through the disk check, the hub's listing, the choice of files, the transfer and
 * a last test of the folder; its failure is held in one optional until the running state has been
 * reset, then thrown. Managers in the process share a set of busy folders, which download and
 * deletion both consult. Neither that set nor the flags have a lock, so the calls must stay on one
 * thread.
 */
#include "engines/model_download_manager.h"

#include "base/murmela_cache_manager.h"
#include "core/l10n.h"
#include "models/model_hub_downloader.h"
#include "platform/system_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>

#include <algorithm>

namespace {

constexpr double kFirstProgress = 0.01;
// Transfer values above this are cut to it, which leaves the last step of the bar for the folder
// test that follows the transfer.
constexpr double kLastProgressBeforeVerification = 0.95;
constexpr double kBytesPerGibibyte = 1073741824.0;

// Model folders with a download of any manager running (main thread only):
// the controller's manager and the download state's manager share one folder.
QSet<QString>& activeDownloads() {
    // Keyed by the exact string modelDirectory() returns, so two managers exclude each other only
    // when their paths are spelled alike; the constructor's cleanPath() helps with that.
    static QSet<QString> folders;
    return folders;
}

QString oneDecimal(qint64 bytes) { return QString::asprintf("%.1f", double(bytes) / kBytesPerGibibyte); }

// Gives three outcomes that checkDiskSpace() treats differently: a byte count is compared with the
// limit, an error text is logged, and neither of the two passes silently.
ModelDownloadManager::FreeSpace homeVolumeFreeSpace() {
    QStorageInfo storage(QDir::homePath());
    if (!storage.isValid() || !storage.isReady())
        return {std::nullopt, QStringLiteral("the volume of %1 cannot be read").arg(QDir::homePath())};
    const qint64 available = storage.bytesAvailable();
    if (available < 0) return {std::nullopt, QString()};
    return {available, QString()};
}

// The progress one download reports: never lower than before, nothing
// after the end.
struct ProgressReport {
    ModelDownloadManager::ProgressHandler handler;
    double last = 0.0;
    bool ended = false;

    // Caps first, then compares with the last value sent. After 0.40, a 0.38 is dropped; 0.97 goes
    // out as 0.95, and a following 0.99, also cut to 0.95, is dropped because it no longer rises.
    void report(double value) {
        if (ended) return;
        value = std::min(kLastProgressBeforeVerification, value);
        if (!(value > last)) return;
        last = value;
        if (handler) handler(value);
    }
    void finish() {
        if (ended) return;
        // Set before the handler runs, so a report made from inside the handler can't follow the
        // 1.0.
        ended = true;
        last = 1.0;
        if (handler) handler(1.0);
    }
    // Closes the report silently for a failed download; a late call from the downloader's callback
    // then has no effect.
    void end() { ended = true; }
};

}  // namespace

// MARK: - DownloadError

ModelDownloadManager::DownloadError::DownloadError(Kind kind, QString message, qint64 required, qint64 available)
    : kind_(kind), message_(std::move(message)), required_(required), available_(available) {
    // what() keeps the key, not the description in the current language.
    setWhat(descriptionKey() + (message_.isEmpty() ? QString() : QStringLiteral(": ") + message_));
}

ModelDownloadManager::DownloadError ModelDownloadManager::DownloadError::insufficientDiskSpace(qint64 required,
                                                                                              qint64 available) {
    return DownloadError(Kind::insufficientDiskSpace, QString(), required, available);
}

ModelDownloadManager::DownloadError ModelDownloadManager::DownloadError::downloadFailed(const QString& message) {
    return DownloadError(Kind::downloadFailed, message);
}

ModelDownloadManager::DownloadError ModelDownloadManager::DownloadError::downloadFailed(const QString& message,
                                                                                       const ModelHubDownloadError& cause) {
    DownloadError error(Kind::downloadFailed, message);
    // The cause is added after construction, so what() is built from the key and message alone.
    // operator== doesn't compare it either: two errors with equal messages and different causes
    // are equal.
    error.cause_ = cause;
    return error;
}

// The placeholders are part of the key, and their number must match the arguments
// errorDescription() and logDescription() pass: two for disk space, one for a failed download,
// none for the rest.
QString ModelDownloadManager::DownloadError::descriptionKey() const {
    switch (kind_) {
    case Kind::insufficientDiskSpace: return QStringLiteral("download.error.disk_space %@ %@");
    case Kind::downloadFailed: return QStringLiteral("download.error.failed %@");
    case Kind::networkUnavailable: return QStringLiteral("download.error.network");
    case Kind::modelValidationFailed: return QStringLiteral("download.error.invalid_model");
    case Kind::cancelled: return QStringLiteral("download.error.cancelled");
    }
    return QString();
}

QString ModelDownloadManager::DownloadError::errorDescription() const {
    switch (kind_) {
    case Kind::insufficientDiskSpace:
        // With 3221225472 bytes required and 1610612736 available, the arguments are "3.0" and
        // "1.5".
        return L10n::string(descriptionKey(), {oneDecimal(required_), oneDecimal(available_)});
    // The hub error's wording wins when there is one; without a cause the technical message is all
    // there is to show.
    case Kind::downloadFailed: return L10n::string(descriptionKey(), {cause_ ? cause_->errorDescription() : message_});
    default: return L10n::string(descriptionKey());
    }
}

QString ModelDownloadManager::DownloadError::logDescription() const {
    if (kind_ == Kind::downloadFailed) return L10n::string(descriptionKey(), {message_});
    return errorDescription();
}

ModelDownloadManager::DownloadError::Recovery ModelDownloadManager::DownloadError::recovery() const {
    switch (kind_) {
    case Kind::insufficientDiskSpace: return Recovery::freeDiskSpace;
    case Kind::downloadFailed:
        // The general kind hides why the hub failed, so the cause is asked first. A failure
        // without a cause, or with one that fits neither test, ends in retry.
        if (cause_ && cause_->isConnectionProblem()) return Recovery::checkNetwork;
        if (cause_ && cause_->failure() == DownloadFailure::insufficientDiskSpace) return Recovery::freeDiskSpace;
        return Recovery::retry;
    case Kind::networkUnavailable: return Recovery::checkNetwork;
    case Kind::modelValidationFailed: return Recovery::clearCache;
    case Kind::cancelled: return Recovery::noAction;
    }
    return Recovery::retry;
}

// MARK: - Manager

const QStringList& ModelDownloadManager::requiredFiles() {
    static const QStringList names{kEncoderFileName, kDecoderJointFileName, kVocabularyFileName,
                                   kConfigurationFileName};
    return names;
}

// Goes through the whole required list before throwing, so the error names all the missing files
// at once.
QList<ModelHubFile> ModelDownloadManager::chooseFiles(const QList<ModelHubFile>& listing) {
    QList<ModelHubFile> chosen;
    QStringList missing;
    for (const QString& name : requiredFiles()) {
        const std::optional<ModelHubFile> file = ModelHubDownloader::findFile(listing, name);
        // An empty file counts as missing here because isModelComplete() would reject it after the
        // transfer anyway.
        if (!file || file->size <= 0) {
            missing << name;
            continue;
        }
        chosen << *file;
        // A large model keeps its weights in an external-data file beside it.
        if (name.endsWith(QLatin1String(".onnx"))) {
            // The name is the full file name plus ".data", so "a.onnx" looks for "a.onnx.data". A
            // listing without it is accepted, since a model may hold its weights itself.
            const std::optional<ModelHubFile> data = ModelHubDownloader::findFile(listing, name + QStringLiteral(".data"));
            if (data) chosen << *data;
        }
    }
    if (!missing.isEmpty()) {
        throw DownloadError::downloadFailed(QStringLiteral("Model not found: %1 (not in the model hub's listing of %2 at %3)")
                                                .arg(missing.join(QStringLiteral(", ")), kRepository, kRevision),
                                            ModelHubDownloadError(DownloadFailure::notFound));
    }
    return chosen;
}

ModelDownloadManager::ModelDownloadManager(QObject* parent)
    : ModelDownloadManager(MurmelaCacheManager::shared().parakeetModelsDirectory(), FreeSpaceReader(), parent) {}

ModelDownloadManager::ModelDownloadManager(QString modelsDirectory, FreeSpaceReader freeSpace, QObject* parent)
    : QObject(parent),
      modelsDirectory_(QDir::cleanPath(modelsDirectory)),
      freeSpace_(freeSpace ? std::move(freeSpace) : FreeSpaceReader(homeVolumeFreeSpace)),
      logger_(std::make_unique<SystemLogger>(QStringLiteral("ModelDownload"))),
      downloader_(new ModelHubDownloader(this)) {}

ModelDownloadManager::~ModelDownloadManager() {
    // A leftover entry would make other managers refuse to download or delete this folder until
    // the program ends. The downloading_ test matters: without it, destroying an idle manager
    // would free a folder another one is still filling.
    if (downloading_) activeDownloads().remove(modelDirectory());
}

QString ModelDownloadManager::modelDirectory() const { return modelsDirectory_ + QLatin1Char('/') + kModelFolderName; }

bool ModelDownloadManager::fileHasContent(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.size() > 0;
}

bool ModelDownloadManager::isModelComplete(const QString& folder) {
    // Only a folder the downloader finished and verified counts; files left
    // by an interrupted download never do.
    if (!ModelHubDownloader::isComplete(folder, kRepository)) return false;
    // The marker speaks for the files of the download that wrote it; this loop also ties the
    // folder to the names the present requiredFiles() asks for.
    for (const QString& name : requiredFiles()) {
        if (!fileHasContent(folder + QLatin1Char('/') + name)) return false;
    }
    return true;
}

bool ModelDownloadManager::isModelComplete() const { return isModelComplete(modelDirectory()); }

QCoro::Task<bool> ModelDownloadManager::isModelDownloaded() {
    // Nothing is awaited, so the file checks run on the calling thread before the task is
    // returned.
    const bool complete = isModelComplete();
    co_return complete;
}

void ModelDownloadManager::checkDiskSpace() const {
    const FreeSpace space = freeSpace_();
    // An unknown amount of free space lets the download go ahead; only a known shortage stops it.
    if (!space.bytes) {
        if (!space.error.isEmpty()) logger_->error(QStringLiteral("Could not check disk space: %1").arg(space.error));
        return;
    }
    const qint64 available = *space.bytes;
    // Exactly 3 GiB free is enough, as the comparison is strict.
    if (available < kRequiredDiskSpace) throw DownloadError::insufficientDiskSpace(kRequiredDiskSpace, available);
    // Integer division drops the fraction: 3.9 GiB free is logged as 3.
    logger_->info(QStringLiteral("Disk space OK: %1 GB available").arg(available / qint64(kBytesPerGibibyte)));
}

QCoro::Task<QString> ModelDownloadManager::downloadModel(ProgressHandler progressHandler) {
    logger_->info(QStringLiteral("Starting model download..."));
    const QString folder = modelDirectory();
    // There is no co_await between this test and the insert below, so two calls on the same thread
    // can't both get past it. The refusal leaves lastFailure_ and the flags alone, as they may
    // belong to the running download.
    if (downloading_ || activeDownloads().contains(folder)) {
        const QString message = downloadFailureText(DownloadFailure::alreadyDownloading);
        logger_->error(QStringLiteral("Model download failed: %1").arg(message));
        throw DownloadError::downloadFailed(message, ModelHubDownloadError(DownloadFailure::alreadyDownloading));
    }
    try {
        // Runs before any running state is set, so a throw here has nothing to undo except
        // recording the failure.
        checkDiskSpace();
    } catch (const DownloadError& error) {
        lastFailure_ = error;
        throw;
    }

    lastFailure_.reset();
    downloading_ = true;
    cancelRequested_ = false;
    activeDownloads().insert(folder);
    // Shared because the downloader's callback holds it as well as this coroutine.
    auto progress = std::make_shared<ProgressReport>();
    progress->handler = std::move(progressHandler);
    progress->report(kFirstProgress);

    // Failures are collected here instead of leaving the try block, so that success and failure go
    // through the same reset below.
    std::optional<DownloadError> failure;
    QString path = folder;
    try {
        // A model already complete skips the hub altogether: path stays the folder, the test below
        // passes, and the handler gets 0.01 and then 1.0.
        if (!isModelComplete(folder)) {
            // The listing decides which files there are, their sizes and
            // their checksums.
            QCoro::Task<QList<ModelHubFile>> listing = downloader_->listFiles(kRepository, kRevision);
            const QList<ModelHubFile> listed = co_await listing;
            // A cancellation made while the listing was awaited is caught here, before a transfer
            // starts. Thrown as a hub error, it takes the same route as one reported by the
            // downloader.
            if (cancelRequested_) throw ModelHubDownloadError(DownloadFailure::cancelled);

            ModelHubDownloader::Request request;
            request.repository = kRepository;
            request.revision = kRevision;
            request.destination = folder;
            request.files = chooseFiles(listed);
            // The downloader's own end (1.0) is not the end here: the folder
            // is verified first.
            request.progress = [progress](double value) {
                if (value < 1.0) progress->report(value);
            };
            QCoro::Task<QString> download = downloader_->download(std::move(request));
            path = co_await download;
        }
        // Tests the folder again after the transfer. If every required file has content and the
        // test still fails, the marker check was the cause, and the message names the model folder
        // instead of a file.
        if (!isModelComplete(path)) {
            QString missing;
            for (const QString& name : requiredFiles()) {
                if (!fileHasContent(path + QLatin1Char('/') + name)) {
                    missing = name;
                    break;
                }
            }
            // What is there is no usable model; nothing of it may look like one.
            QDir(path).removeRecursively();
            failure = DownloadError::downloadFailed(QStringLiteral("Model not found: ") +
                                                        (missing.isEmpty() ? kModelFolderName : missing),
                                                    ModelHubDownloadError(DownloadFailure::notFound));
        }
    } catch (const ModelHubDownloadError& error) {
        // The flag counts as much as the error's own kind: stopping a transfer may surface as some
        // other failure, and the user who cancelled should not be shown that one.
        if (error.failure() == DownloadFailure::cancelled || cancelRequested_)
            failure = DownloadError::cancelled();
        else
            failure = DownloadError::downloadFailed(error.message(), error);
    } catch (const DownloadError& error) {
        failure = cancelRequested_ ? DownloadError::cancelled() : error;
    } catch (const std::exception& error) {
        // Without a hub cause, the description shows this text itself and recovery() answers
        // retry.
        failure = cancelRequested_ ? DownloadError::cancelled() : DownloadError::downloadFailed(describeFailure(error));
    }

    // Reset before finish() and before the throw, so a progress handler or a caller's catch block
    // finds the manager idle and the folder free.
    downloading_ = false;
    cancelRequested_ = false;
    activeDownloads().remove(folder);
    lastFailure_ = failure;
    if (failure) {
        progress->end();
        // A cancellation is the user's choice and isn't logged as an error; cancelDownload() has
        // its own log line.
        if (failure->kind() != DownloadError::Kind::cancelled)
            logger_->error(QStringLiteral("Model download failed: %1").arg(failure->message()));
        throw *failure;
    }
    progress->finish();
    logger_->info(QStringLiteral("Model download completed successfully"));
    co_return path;
}

void ModelDownloadManager::cancelDownload() {
    if (downloading_) {
        // Set before the downloader is told, so a failure that cancel() causes at once is already
        // read as a cancellation. The flags and the busy folder are released only when
        // downloadModel() gets to its end, so deleteModel() can still refuse right after this
        // call.
        cancelRequested_ = true;
        downloader_->cancel(modelDirectory());
    }
    logger_->info(QStringLiteral("Download cancelled"));
}

void ModelDownloadManager::deleteModel() {
    const QString folder = modelDirectory();
    if (downloading_ || activeDownloads().contains(folder))
        throw FileError(QStringLiteral("The Parakeet model is being downloaded; cancel the download first"));

    const QFileInfo info(folder);
    bool removed = false;
    // Tested before exists(), which follows links: a link with a missing target would look like
    // nothing there and be left behind.
    if (info.isSymLink()) {
        // A link at the model's place: the link goes, whatever it points to stays.
        if (!QFile::remove(folder)) throw FileError(QStringLiteral("Could not remove %1").arg(folder));
        removed = true;
    } else if (info.exists()) {
        // Both paths are resolved before comparing, so a models directory that is itself reached
        // through a link still passes: if it resolves to "/data/Models", the folder must resolve
        // to "/data/Models/" plus the model's folder name. An unresolvable directory or a plain
        // file at the model's place is refused, which keeps the recursive removal inside the
        // cache.
        const QString models = QFileInfo(modelsDirectory_).canonicalFilePath();
        const QString canonical = info.canonicalFilePath();
        if (models.isEmpty() || canonical != models + QLatin1Char('/') + kModelFolderName || !info.isDir())
            throw FileError(QStringLiteral("%1 is not the model folder inside the model cache").arg(folder));
        if (!QDir(canonical).removeRecursively()) throw FileError(QStringLiteral("Could not remove %1").arg(folder));
        removed = true;
    }
    // What an unfinished download kept for a resume goes too.
    ModelHubDownloader::removePartialDownload(folder);
    // Clearing only the remains of an unfinished download leaves no log line, as removed is set
    // just for the folder or its link.
    if (removed) logger_->info(QStringLiteral("Parakeet model deleted successfully"));
}
