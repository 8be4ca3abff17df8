#include "engines/whisper_model_manager.h"

#include "base/murmela_cache_manager.h"
#include "engines/model_hub_downloader.h"
#include "engines/transcription_engine.h"
#include "engines/whisper_runtime.h"
#include "platform/user_defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>

#include <cerrno>

namespace {

// The compiled models a usable folder must hold, each with non-empty weights.
const char* const kRequiredModels[] = {"MelSpectrogram", "AudioEncoder", "TextDecoder"};

QString joinedValues(const QSet<WhisperModelVariant>& found) {
    QStringList names;
    for (WhisperModelVariant variant : allWhisperModelVariants()) {
        if (found.contains(variant)) names << rawValue(variant);
    }
    return QStringLiteral("[") + names.join(QStringLiteral(", ")) + QStringLiteral("]");
}

}  // namespace

WhisperModelError::WhisperModelError(QString message) : message_(std::move(message)), what_(message_.toUtf8()) {}

WhisperModelManager& WhisperModelManager::shared() {
    static WhisperModelManager* instance = new WhisperModelManager();
    return *instance;
}

WhisperModelManager::WhisperModelManager(QObject* parent)
    : QObject(parent), downloader_(new ModelHubDownloader(this)) {}

WhisperModelManager::~WhisperModelManager() = default;

// MARK: - Folders

QString WhisperModelManager::whisperDirectory() {
    const QString directory = MurmelaCacheManager::shared().whisperDirectory();
    if (!QFileInfo::exists(directory)) QDir().mkpath(directory);  // a failure shows later as a missing folder
    return directory;
}

QString WhisperModelManager::repositoryDirectory() {
    return MurmelaCacheManager::shared().whisperDirectory() + QLatin1Char('/') + repositoryFolder;
}

QString WhisperModelManager::modelFolderName(WhisperModelVariant variant) { return modelFolderName(rawValue(variant)); }

QString WhisperModelManager::modelFolderName(const QString& storedValue) {
    if (storedValue.startsWith(QLatin1String("distil-"))) return QStringLiteral("distil-whisper_") + storedValue;
    return QStringLiteral("openai_whisper-") + storedValue;
}

bool WhisperModelManager::isModelFolderName(const QString& entryName, const QString& storedValue) {
    if (storedValue.isEmpty()) return false;
    const QString name = modelFolderName(storedValue);
    return entryName == name || entryName.startsWith(name + QLatin1Char('_'));
}

bool WhisperModelManager::isModelComplete(const QString& folder) {
    for (const char* model : kRequiredModels) {
        const QFileInfo weights(folder + QLatin1Char('/') + QLatin1String(model) +
                                QStringLiteral(".mlmodelc/weights/weight.bin"));
        if (!weights.isFile() || weights.size() <= 0) return false;
    }
    // The folder is the repository's subfolder of the same name, verified
    // file by file when it was downloaded.
    return ModelHubDownloader::isComplete(folder, repository, QString(), QFileInfo(folder).fileName());
}

std::optional<QString> WhisperModelManager::findCompleteModelFolder(const QString& directory,
                                                                    const QString& storedValue) {
    const QStringList entries = QDir(directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        if (!isModelFolderName(entry, storedValue)) continue;
        const QString path = directory + QLatin1Char('/') + entry;
        if (isModelComplete(path)) return path;
    }
    return std::nullopt;
}

QVariantMap WhisperModelManager::modelPathsRecord() {
    const QVariant value = UserDefaults::standard().object(modelPathsKey);
    if (value.typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap record = value.toMap();
    for (auto it = record.cbegin(); it != record.cend(); ++it) {
        if (it.value().typeId() != QMetaType::QString) return {};
    }
    return record;
}

void WhisperModelManager::writeRecord(const QVariantMap& record) const {
    UserDefaults::standard().setValue(modelPathsKey, record);
}

// MARK: - Published state

void WhisperModelManager::setDownloadedModels(const QSet<WhisperModelVariant>& models) {
    if (downloadedModels_ == models) return;
    downloadedModels_ = models;
    emit downloadedModelsChanged();
}

void WhisperModelManager::forget(WhisperModelVariant variant, QVariantMap& record) {
    record.remove(rawValue(variant));
    writeRecord(record);
    QSet<WhisperModelVariant> models = downloadedModels_;
    models.remove(variant);
    setDownloadedModels(models);
    if (downloadProgress_.remove(variant) > 0) emit downloadProgressChanged();
}

double WhisperModelManager::progress(WhisperModelVariant variant) const { return downloadProgress_.value(variant, 0.0); }

std::function<void(double)> WhisperModelManager::progressHandler(WhisperModelVariant variant) {
    QPointer<WhisperModelManager> self(this);
    const quint64 download = downloadingModels_.contains(variant) ? activeDownloads_.value(variant) : 0;
    return [self, variant, download](double value) {
        if (self && download != 0) self->applyProgress(variant, download, value);
    };
}

void WhisperModelManager::applyProgress(WhisperModelVariant variant, quint64 download, double value) {
    // Progress of a download that has ended (or of an earlier download of
    // the same variant) is stale; progress never goes back.
    if (activeDownloads_.value(variant) != download || !downloadingModels_.contains(variant)) return;
    const double current = downloadProgress_.value(variant, 0.0);
    if (!(value > current)) return;
    downloadProgress_[variant] = std::min(value, 1.0);
    emit downloadProgressChanged();
}

// MARK: - Refresh and lookup

QCoro::Task<> WhisperModelManager::refreshDownloadedModels() {
    QSet<WhisperModelVariant> found;
    const QVariantMap stored = modelPathsRecord();
    QVariantMap record = stored;
    for (WhisperModelVariant variant : allWhisperModelVariants()) {
        const QString key = rawValue(variant);
        if (!record.contains(key)) continue;
        const QString path = record.value(key).toString();
        if (isModelComplete(path)) {
            found.insert(variant);
            logger_.debug(QStringLiteral("Model %1 found at: %2").arg(key, path));
        } else {
            record.remove(key);
            logger_.error(QStringLiteral("Model %1 missing or incomplete at: %2").arg(key, path));
        }
    }

    whisperDirectory();
    const QString repositoryPath = repositoryDirectory();
    const QStringList entries = QDir(repositoryPath).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        const QString path = repositoryPath + QLatin1Char('/') + entry;
        for (WhisperModelVariant variant : allWhisperModelVariants()) {
            if (found.contains(variant) || !isModelFolderName(entry, rawValue(variant))) continue;
            if (!isModelComplete(path)) continue;
            found.insert(variant);
            record.insert(rawValue(variant), path);
            logger_.info(QStringLiteral("Detected previously-untracked %1 on disk at: %2").arg(rawValue(variant), path));
        }
    }

    if (record != modelPathsRecord()) writeRecord(record);
    setDownloadedModels(found);
    logger_.info(QStringLiteral("Downloaded models: %1").arg(joinedValues(found)));
    co_return;
}

std::optional<QString> WhisperModelManager::modelURL(WhisperModelVariant variant) const {
    const QVariantMap record = modelPathsRecord();
    const QString key = rawValue(variant);
    if (record.contains(key)) return record.value(key).toString();
    whisperDirectory();
    const QString repositoryPath = repositoryDirectory();
    const QStringList entries = QDir(repositoryPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        if (isModelFolderName(entry, key)) return repositoryPath + QLatin1Char('/') + entry;
    }
    return std::nullopt;
}

// MARK: - Download

QCoro::Task<> WhisperModelManager::downloadModel(WhisperModelVariant variant) {
    const QString key = rawValue(variant);
    if (downloadingModels_.contains(variant)) {
        logger_.error(QStringLiteral("Model %1 is already downloading").arg(key));
        co_return;
    }
    logger_.info(QStringLiteral("Starting download of %1").arg(key));
    downloadingModels_.insert(variant);
    const quint64 download = ++downloadCounter_;
    activeDownloads_.insert(variant, download);
    downloadProgress_[variant] = 0.0;
    emit downloadingModelsChanged();
    emit downloadProgressChanged();
    if (downloadError_) {
        downloadError_.reset();
        emit downloadErrorChanged();
    }

    whisperDirectory();
    ModelHubDownloader::Request request;
    request.repository = repository;
    request.revision = repositoryRevision;
    request.subfolder = modelFolderName(variant);
    request.destination = repositoryDirectory() + QLatin1Char('/') + request.subfolder;
    request.progress = progressHandler(variant);
    QPointer<WhisperModelManager> self(this);

    QString folder;
    std::optional<ModelHubDownloadError> failure;
    try {
        QString done = co_await downloader_->download(std::move(request));
        folder = done;
    } catch (const ModelHubDownloadError& error) {
        failure = error;
    }
    if (!self) co_return;
    activeDownloads_.remove(variant);
    downloadingModels_.remove(variant);

    // Every value is settled before any is announced, so that no observer
    // sees a variant that is neither downloading nor downloaded nor failed.
    if (failure) {
        const QString description = failure->message();
        logger_.error(QStringLiteral("Failed to download %1: %2").arg(key, description));
        MurmelaCacheManager::shared().logCacheHealth(QStringLiteral("whisper download failed (") + key +
                                                     QStringLiteral(")"));
        downloadProgress_.remove(variant);
        downloadError_ = description;
        emit downloadErrorChanged();
        emit downloadProgressChanged();
        emit downloadingModelsChanged();
        throw *failure;
    }

    logger_.info(QStringLiteral("Model %1 downloaded to: %2").arg(key, folder));
    QVariantMap record = modelPathsRecord();
    record.insert(key, folder);
    writeRecord(record);
    downloadProgress_[variant] = 1.0;
    const bool added = !downloadedModels_.contains(variant);
    downloadedModels_.insert(variant);
    if (added) emit downloadedModelsChanged();
    emit downloadProgressChanged();
    emit downloadingModelsChanged();
}

// MARK: - Removal

WhisperModelManager::Removal WhisperModelManager::removeModelFolder(const QString& path, QString* error) const {
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) return Removal::nothingThere;
    const QString repositoryPath = QFileInfo(repositoryDirectory()).canonicalFilePath();
    if (repositoryPath.isEmpty()) return Removal::refused;

    // A link that lies in the repository folder is ours to remove; its target
    // only when that is a model folder of the repository folder too.
    const bool linkInside =
        info.isSymLink() && QFileInfo(info.absolutePath()).canonicalFilePath() == repositoryPath;
    const QString target = info.canonicalFilePath();  // empty for a dangling link
    const QFileInfo targetInfo(target);
    const bool targetInside = !target.isEmpty() && targetInfo.absolutePath() == repositoryPath &&
                              targetInfo.fileName() != ModelHubDownloader::stagingFolderName;
    if (!targetInside && !linkInside) return Removal::refused;

    if (targetInside) {
        const bool removed = targetInfo.isDir() && !targetInfo.isSymLink() ? QDir(target).removeRecursively()
                                                                           : QFile::remove(target);
        if (!removed) {
            if (error) *error = QStringLiteral("could not remove %1").arg(target);
            return Removal::failed;
        }
    }
    if (linkInside && !QFile::remove(path)) {
        if (error) *error = QStringLiteral("could not remove the link %1").arg(path);
        return Removal::failed;
    }
    return Removal::removed;
}

QCoro::Task<> WhisperModelManager::deleteModel(WhisperModelVariant variant) {
    const QString key = rawValue(variant);
    if (downloadingModels_.contains(variant)) {
        const QString message = QStringLiteral("Model %1 is downloading and cannot be deleted now").arg(key);
        logger_.error(message);
        throw WhisperModelError(message);
    }
    if (!downloadedModels_.contains(variant)) {
        logger_.error(QStringLiteral("Model %1 is not downloaded").arg(key));
        co_return;
    }
    logger_.info(QStringLiteral("Deleting model %1").arg(key));
    QVariantMap record = modelPathsRecord();
    if (!record.contains(key)) {
        QSet<WhisperModelVariant> models = downloadedModels_;
        models.remove(variant);
        setDownloadedModels(models);
        logger_.error(QStringLiteral("No stored path for %1, removed from downloaded set").arg(key));
        co_return;
    }
    const QString path = record.value(key).toString();
    QString error;
    switch (removeModelFolder(path, &error)) {
    case Removal::failed:
        logger_.error(QStringLiteral("Failed to delete model files: %1").arg(error));
        throw WhisperModelError(QStringLiteral("Failed to delete model files: ") + error);
    case Removal::refused:
        // Not a folder of the cache: it is not ours to remove, only to forget.
        logger_.error(QStringLiteral("Not deleting %1: it is not a model folder in %2").arg(path, repositoryDirectory()));
        break;
    case Removal::removed: logger_.info(QStringLiteral("Model files deleted at: %1").arg(path)); break;
    case Removal::nothingThere: break;
    }
    forget(variant, record);
    logger_.info(QStringLiteral("Model %1 deleted successfully").arg(key));
}

QCoro::Task<> WhisperModelManager::purgeUnloadableModel(WhisperModelVariant variant) {
    const QString key = rawValue(variant);
    const std::optional<QString> folder = modelURL(variant);
    if (!folder) co_return;
    if (downloadingModels_.contains(variant)) {
        logger_.error(QStringLiteral("Not purging %1: a download is writing into %2").arg(key, *folder));
        co_return;
    }
    QString error;
    const Removal removal = removeModelFolder(*folder, &error);
    if (removal == Removal::failed) {
        logger_.error(QStringLiteral("Failed to purge %1 at %2: %3").arg(key, *folder, error));
        MurmelaCacheManager::shared().logCacheHealth(QStringLiteral("whisper purge failed (") + key +
                                                     QStringLiteral(")"));
        co_return;
    }
    if (removal == Removal::refused) {
        logger_.error(QStringLiteral("Not purging %1 at %2: it is not a model folder in %3")
                          .arg(key, *folder, repositoryDirectory()));
    } else {
        logger_.error(QStringLiteral("Purged unloadable model %1 at: %2").arg(key, *folder));
    }
    QVariantMap record = modelPathsRecord();
    forget(variant, record);
    co_await refreshDownloadedModels();
}

// MARK: - Load failures

namespace {

struct ChainedError {
    QString description;
    std::optional<int> posixError;
};

QList<ChainedError> errorChain(const std::exception& error) {
    QList<ChainedError> chain;
    if (const auto* runtime = dynamic_cast<const WhisperRuntimeError*>(&error)) {
        const WhisperRuntimeError* current = runtime;
        while (current && chain.size() < 8) {
            chain.append({current->description(), current->posixError()});
            current = current->underlying().get();
        }
    } else if (const auto* transcription = dynamic_cast<const TranscriptionErrorException*>(&error)) {
        chain.append({transcription->error().errorDescription(), std::nullopt});
    } else if (const auto* download = dynamic_cast<const ModelHubDownloadError*>(&error)) {
        chain.append({download->message(), std::nullopt});
    } else {
        chain.append({QString::fromUtf8(error.what()), std::nullopt});
    }
    return chain;
}

}  // namespace

bool WhisperModelManager::modelFilesUnusable(const QString& folder, const std::exception& loadError) {
    const QList<ChainedError> chain = errorChain(loadError);
    for (const ChainedError& link : chain) {
        if (link.posixError == EACCES || link.posixError == EPERM) return false;
    }
    const QFileInfo info(folder);
    if (info.exists() && (!info.isReadable() || (info.isDir() && !info.isExecutable()))) return false;
    for (const ChainedError& link : chain) {
        if (link.posixError == ENOENT) return true;
    }
    if (!isModelComplete(folder)) return true;
    const QString description = chain.value(0).description.toLower();
    return description.contains(QLatin1String("could not open")) || description.contains(QLatin1String("no such file")) ||
           description.contains(QLatin1String("error parsing mil"));
}
