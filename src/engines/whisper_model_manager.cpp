/*
 * Tracks which Whisper models are on disk, downloads and removes them, and judges whether a failed
 * load is the fault of the files. Three views have to agree: the path record in the user defaults,
 * the folders in the repository folder, and the sets and progress held in memory and announced by
 * signals; refreshDownloadedModels brings them into line. A download runs under its own id and
 * ends in the record or in a stored failure. That state has no lock, so fetchOnMainThread and
 * fetchBlocking carry a load's request to the application's thread, where fetch starts a download
 * or waits for one under way.
 */
#include "engines/whisper_model_manager.h"

#include "base/murmela_cache_manager.h"
#include "core/async.h"
#include "core/l10n.h"
#include "models/model_catalogue.h"
#include "models/model_hub_downloader.h"
#include "engines/transcription_engine.h"
#include "engines/whisper_runtime.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <QThread>

#include <qcoro/qcorosignal.h>

#include <cerrno>
#include <chrono>
#include <future>

namespace {

// QFileInfo follows links, so a link to a filled file passes, while a dangling link, a folder or a
// file of 0 bytes does not.
bool hasContent(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

// Whether `folder` holds a finished download (of `repository`, when given)
// with the support files and one model pair, none of them empty.
bool holdsModelFiles(const QString& folder, const QString& repository) {
    // File names alone prove nothing about a download that stopped half way, so the downloader's
    // own verdict comes first.
    if (!ModelHubDownloader::isComplete(folder, repository)) return false;
    for (const QString& name : WhisperModelManager::supportFiles()) {
        if (!hasContent(folder + QLatin1Char('/') + name)) return false;
    }
    for (const QString& suffix : WhisperModelManager::modelSuffixes()) {
        // Encoder and decoder must share a suffix: an "_int8" encoder beside a "_q4" decoder makes
        // no pair. Only the suffix is set, as the two file names depend on nothing else.
        WhisperModelExport pair;
        pair.suffix = suffix;
        if (hasContent(folder + QLatin1Char('/') + pair.encoderFile()) &&
            hasContent(folder + QLatin1Char('/') + pair.decoderFile()))
            return true;
    }
    return false;
}

// Walks the fixed list of variants instead of the set, whose order is unspecified, so the same
// models give the same log text. An empty set gives "[]".
QString joinedValues(const QSet<WhisperModelVariant>& found) {
    QStringList names;
    for (WhisperModelVariant variant : allWhisperModelVariants()) {
        if (found.contains(variant)) names << rawValue(variant);
    }
    return QStringLiteral("[") + names.join(QStringLiteral(", ")) + QStringLiteral("]");
}

}  // namespace

// The base is initialised first and gets the message as it is; only then is the string moved into
// the member.
WhisperModelError::WhisperModelError(QString message) : MurmelaError(message), message_(std::move(message)) {}

QString WhisperModelExport::encoderFile() const { return ModelCatalogue::encoderFile(suffix); }

QString WhisperModelExport::decoderFile() const { return ModelCatalogue::mergedDecoderFile(suffix); }

// The instance is never deleted, so no destructor runs during static destruction, after the
// application object may have gone. As a QObject it belongs to the thread of the first call, which
// is why loads reach it through fetchOnMainThread.
WhisperModelManager& WhisperModelManager::shared() {
    static WhisperModelManager* instance = new WhisperModelManager();
    return *instance;
}

WhisperModelManager::WhisperModelManager(QObject* parent) : WhisperModelManager(publishedExports(), parent) {}

// Instance methods look variants up in the exports given here, whereas the static lookups by
// stored value use the published table. The downloader is a child object and is deleted with the
// manager.
WhisperModelManager::WhisperModelManager(QList<WhisperModelExport> exports, QObject* parent)
    : QObject(parent), exports_(std::move(exports)), downloader_(new ModelHubDownloader(this)) {}

WhisperModelManager::~WhisperModelManager() = default;

// MARK: - Exports

const QList<WhisperModelExport>& WhisperModelManager::publishedExports() {
    // The catalogue's Whisper models: repository, revision and precision
    // (see ModelCatalogue for why each precision).
    static const QList<WhisperModelExport> table = [] {
        QList<WhisperModelExport> exports;
        for (WhisperModelVariant variant : allWhisperModelVariants()) {
            const CatalogueModel& model = ModelCatalogue::whisper(variant);
            // A variant without a repository gets no entry; modelExport then answers for it with a
            // reason instead of an export.
            if (model.repository.isEmpty()) continue;
            exports.append({variant, model.repository, model.revision, model.precision, QString()});
        }
        return exports;
    }();
    return table;
}

// Gives nothing both for a string that names no variant and for a variant without an export, so
// the checks built on it treat the two alike.
std::optional<WhisperModelExport> WhisperModelManager::publishedExport(const QString& storedValue) {
    const std::optional<WhisperModelVariant> variant = whisperModelVariantFromRawValue(storedValue);
    if (!variant) return std::nullopt;
    for (const WhisperModelExport& model : publishedExports()) {
        if (model.variant == *variant) return model;
    }
    return std::nullopt;
}

const QStringList& WhisperModelManager::supportFiles() { return ModelCatalogue::whisperSupportFiles(); }

// holdsModelFiles accepts a pair with any one of these suffixes, so a folder whose precision
// differs from the catalogue's still counts as a model.
const QStringList& WhisperModelManager::modelSuffixes() {
    static const QStringList suffixes{QString(), QStringLiteral("_quantized"), QStringLiteral("_int8"),
                                      QStringLiteral("_fp16"), QStringLiteral("_q4")};
    return suffixes;
}

QList<ModelHubFile> WhisperModelManager::chooseFiles(const WhisperModelExport& model, const QList<ModelHubFile>& listing) {
    return ModelHubDownloader::chooseModelFiles(listing, supportFiles(), {}, {model.encoderFile(), model.decoderFile()},
                                                model.repository, model.revision);
}

// There is a return value for every variant: an unknown one yields an entry that carries only the
// variant and the reason. Callers have to ask isAvailable() before they use the repository.
WhisperModelExport WhisperModelManager::modelExport(WhisperModelVariant variant) const {
    for (const WhisperModelExport& model : exports_) {
        if (model.variant == variant) return model;
    }
    WhisperModelExport none;
    none.variant = variant;
    none.unavailableReason = QStringLiteral("no model export is known for this variant");
    return none;
}

// No value means that the variant can be downloaded.
std::optional<QString> WhisperModelManager::unavailableReason(WhisperModelVariant variant) const {
    const WhisperModelExport model = modelExport(variant);
    if (model.isAvailable()) return std::nullopt;
    return model.unavailableReason;
}

// MARK: - Folders

QString WhisperModelManager::whisperDirectory() {
    const QString directory = MurmelaCacheManager::shared().whisperDirectory();
    if (!QFileInfo::exists(directory)) QDir().mkpath(directory);  // a failure shows later as a missing folder
    return directory;
}

// Only builds the path. Unlike whisperDirectory() it creates nothing on disk, so callers that need
// the Whisper folder to exist call that one first.
QString WhisperModelManager::repositoryDirectory() {
    return MurmelaCacheManager::shared().whisperDirectory() + QLatin1Char('/') + repositoryFolder;
}

QString WhisperModelManager::modelFolderName(WhisperModelVariant variant) { return modelFolderName(rawValue(variant)); }

// "distil-large-v3" gives "distil-whisper_distil-large-v3", and "base" gives
// "openai_whisper-base".
QString WhisperModelManager::modelFolderName(const QString& storedValue) {
    if (storedValue.startsWith(QLatin1String("distil-"))) return QStringLiteral("distil-whisper_") + storedValue;
    return QStringLiteral("openai_whisper-") + storedValue;
}

QString WhisperModelManager::modelFolderPath(const QString& storedValue) {
    return repositoryDirectory() + QLatin1Char('/') + modelFolderName(storedValue);
}

// Accepts the exact name or the name followed by an underscore. For "small", both
// "openai_whisper-small" and "openai_whisper-small_x" match, but "openai_whisper-small.en" does
// not. A match is only a candidate; the folder's content is checked separately.
bool WhisperModelManager::isModelFolderName(const QString& entryName, const QString& storedValue) {
    // Without this, an empty value would match on the bare prefix that modelFolderName puts in
    // front.
    if (storedValue.isEmpty()) return false;
    const QString name = modelFolderName(storedValue);
    return entryName == name || entryName.startsWith(name + QLatin1Char('_'));
}

bool WhisperModelManager::isModelComplete(const QString& folder, const WhisperModelExport& model) {
    return model.isAvailable() && holdsModelFiles(folder, model.repository);
}

// Judges by the published table, so it needs no manager instance and can run on the engine's
// queue.
bool WhisperModelManager::isModelComplete(const QString& folder, const QString& storedValue) {
    const std::optional<WhisperModelExport> model = publishedExport(storedValue);
    return model && isModelComplete(folder, *model);
}

std::optional<QString> WhisperModelManager::findCompleteModelFolder(const QString& directory,
                                                                    const QString& storedValue) {
    const std::optional<WhisperModelExport> model = publishedExport(storedValue);
    if (!model) return std::nullopt;
    return findCompleteModelFolder(directory, *model);
}

std::optional<QString> WhisperModelManager::findCompleteModelFolder(const QString& directory,
                                                                    const WhisperModelExport& model) {
    const QString storedValue = rawValue(model.variant);
    // Sorted by name, so the same folder wins on each run when several are complete. A directory
    // that does not exist gives an empty list and so no result.
    const QStringList entries = QDir(directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        if (!isModelFolderName(entry, storedValue)) continue;
        const QString path = directory + QLatin1Char('/') + entry;
        if (isModelComplete(path, model)) return path;
    }
    return std::nullopt;
}

QVariantMap WhisperModelManager::modelPathsRecord() {
    const QVariant value = UserDefaults::standard().object(modelPathsKey);
    if (value.typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap record = value.toMap();
    for (auto it = record.cbegin(); it != record.cend(); ++it) {
        // One value that is not a string discards the whole record. Callers can therefore use
        // toString() on its entries unchecked, and the next refresh fills the record again from
        // the repository folder.
        if (it.value().typeId() != QMetaType::QString) return {};
    }
    return record;
}

void WhisperModelManager::writeRecord(const QVariantMap& record) const {
    UserDefaults::standard().setValue(modelPathsKey, record);
}

// MARK: - Published state

void WhisperModelManager::setDownloadedModels(const QSet<WhisperModelVariant>& models) {
    // Observers are told only of a real change, so callers may pass an unchanged set.
    if (downloadedModels_ == models) return;
    downloadedModels_ = models;
    emit downloadedModelsChanged();
}

// Removes the variant from the stored record, the downloaded set and the progress table. The
// caller passes the record it has already read, and this writes it back.
void WhisperModelManager::forget(WhisperModelVariant variant, QVariantMap& record) {
    record.remove(rawValue(variant));
    writeRecord(record);
    QSet<WhisperModelVariant> models = downloadedModels_;
    models.remove(variant);
    setDownloadedModels(models);
    // A successful download leaves its progress at 1.0; once the entry is dropped, progress()
    // falls back to 0.
    if (downloadProgress_.remove(variant) > 0) emit downloadProgressChanged();
}

double WhisperModelManager::progress(WhisperModelVariant variant) const { return downloadProgress_.value(variant, 0.0); }

std::function<void(double)> WhisperModelManager::progressHandler(WhisperModelVariant variant) {
    QPointer<WhisperModelManager> self(this);
    // The id is taken when the handler is made, so a late callback can be told from a newer
    // download of the same variant. 0 stands for no running download, and such a handler does
    // nothing.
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
    // Of the values 0.4, 0.3 and 0.7 only 0.4 and 0.7 are published. The negated comparison also
    // drops a NaN.
    if (!(value > current)) return;
    // A value slightly above the end, such as 1.02, is stored as 1.0.
    downloadProgress_[variant] = std::min(value, 1.0);
    emit downloadProgressChanged();
}

// MARK: - Refresh and lookup

QCoro::Task<> WhisperModelManager::refreshDownloadedModels() {
    // Works in two passes: first the recorded paths are verified, then the repository folder is
    // searched for models the record lacks. Record and set are built in local copies and published
    // only at the end.
    QSet<WhisperModelVariant> found;
    const QVariantMap stored = modelPathsRecord();
    QVariantMap record = stored;
    for (WhisperModelVariant variant : allWhisperModelVariants()) {
        const QString key = rawValue(variant);
        if (!record.contains(key)) continue;
        const QString path = record.value(key).toString();
        if (isModelComplete(path, modelExport(variant))) {
            found.insert(variant);
            logger_.debug(QStringLiteral("Model %1 found at: %2").arg(key, path));
        } else {
            // Dropping the entry leaves the variant open for the search below, which may find
            // another complete folder for it.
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
            // A variant that is already found is skipped, so a valid recorded path is not
            // replaced, and among new folders the first complete one by name wins.
            if (found.contains(variant) || !isModelFolderName(entry, rawValue(variant))) continue;
            if (!isModelComplete(path, modelExport(variant))) continue;
            found.insert(variant);
            record.insert(rawValue(variant), path);
            logger_.info(QStringLiteral("Detected previously-untracked %1 on disk at: %2").arg(rawValue(variant), path));
        }
    }

    // Written only when something differs, so a refresh that finds nothing new leaves the settings
    // untouched.
    if (record != modelPathsRecord()) writeRecord(record);
    setDownloadedModels(found);
    logger_.info(QStringLiteral("Downloaded models: %1").arg(joinedValues(found)));
    // Nothing above suspends; this statement is what makes the function a coroutine, and the work
    // is done by the time the call returns.
    co_return;
}

std::optional<QString> WhisperModelManager::modelURL(WhisperModelVariant variant) const {
    const QVariantMap record = modelPathsRecord();
    const QString key = rawValue(variant);
    // The recorded path is returned without a look at the disk, so a result does not promise a
    // usable model.
    if (record.contains(key)) return record.value(key).toString();
    whisperDirectory();
    const QString repositoryPath = repositoryDirectory();
    // Lists files and links as well as folders and does not test for completeness, so
    // purgeUnloadableModel can also reach remains that findCompleteModelFolder passes over.
    const QStringList entries = QDir(repositoryPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        if (isModelFolderName(entry, key)) return repositoryPath + QLatin1Char('/') + entry;
    }
    return std::nullopt;
}

// MARK: - Download

void WhisperModelManager::setDownloadError(const QString& description) {
    // No failed download lies behind this text. fetch asks for the stored failure before the text,
    // so an older one left here would be reported in its place.
    downloadFailure_.reset();
    downloadError_ = description;
    emit downloadErrorChanged();
}

QCoro::Task<> WhisperModelManager::downloadModel(WhisperModelVariant variant) {
    const QString key = rawValue(variant);
    // A second call returns at once, without an error and without waiting. Whoever needs the
    // outcome has to watch downloadingModels_, as fetch does.
    if (downloadingModels_.contains(variant)) {
        logger_.error(QStringLiteral("Model %1 is already downloading").arg(key));
        co_return;
    }
    const WhisperModelExport model = modelExport(variant);
    if (!model.isAvailable()) {
        // Nothing is fetched for a variant without an export; the reason is
        // what the user is shown.
        const QString description = QStringLiteral("Whisper %1 cannot be downloaded: %2").arg(key, model.unavailableReason);
        logger_.error(QStringLiteral("Failed to download %1: %2").arg(key, description));
        setDownloadError(description);
        throw WhisperModelError(description);
    }
    logger_.info(QStringLiteral("Starting download of %1").arg(key));
    downloadingModels_.insert(variant);
    // The new id sets this run apart from earlier ones of the same variant; stale progress and
    // cancellations are matched against it.
    const quint64 download = ++downloadCounter_;
    activeDownloads_.insert(variant, download);
    downloadProgress_[variant] = 0.0;
    emit downloadingModelsChanged();
    emit downloadProgressChanged();
    downloadFailure_.reset();
    if (downloadError_) {
        downloadError_.reset();
        emit downloadErrorChanged();
    }

    whisperDirectory();
    const QString destination = modelFolderPath(key);
    // The manager may be destroyed during any co_await below. After each one this pointer is
    // tested before a member is touched.
    QPointer<WhisperModelManager> self(this);

    QString folder;
    std::optional<ModelHubDownloadError> failure;
    try {
        // The commit the export's revision names, kept from the first
        // download on, so that a resume or a later download takes the same.
        QCoro::Task<QString> pin = downloader_->pinRevision(model.repository, model.revision, destination);
        // Only the copy gets the pinned commit; the export in the manager's table keeps the
        // revision it was given.
        WhisperModelExport pinned = model;
        QString commit = co_await pin;
        pinned.revision = commit;
        if (!self) co_return;
        // The listing gives every file's size and checksum; only the files
        // the model folder needs are fetched.
        QCoro::Task<QList<ModelHubFile>> listing = downloader_->listFiles(pinned.repository, pinned.revision);
        const QList<ModelHubFile> listed = co_await listing;
        if (!self) co_return;
        // A cancellation while the listing was fetched.
        if (cancelledDownloads_.contains(download)) throw ModelHubDownloadError(DownloadFailure::cancelled);
        ModelHubDownloader::Request request;
        request.repository = pinned.repository;
        request.revision = pinned.revision;
        request.destination = destination;
        request.files = chooseFiles(pinned, listed);
        qint64 bytes = 0;
        for (const ModelHubFile& file : *request.files) bytes += file.size;
        // Megabytes are decimal here: 148500000 bytes are logged as 148.5 MB.
        logger_.info(QStringLiteral("Downloading %1 from %2: %3 files, %4 MB (%5 bytes), each verified by its checksum")
                         .arg(key, pinned.repository)
                         .arg(request.files->size())
                         .arg(double(bytes) / 1e6, 0, 'f', 1)
                         .arg(bytes));
        // The handler picks up the id from activeDownloads_, so it has to be made after the entry
        // above was inserted; otherwise it would drop every value.
        request.progress = progressHandler(variant);
        QCoro::Task<QString> fetch = downloader_->download(std::move(request));
        QString done = co_await fetch;
        folder = done;
        if (self && !isModelComplete(folder, model)) {
            // Cannot happen with the files chosen above; what is there is
            // no model and must not pass for one.
            QString error;
            removeModelFolder(folder, &error);
            // Stored instead of thrown, so that it takes the same way out as a failure caught from
            // the downloader.
            failure = ModelHubDownloadError(DownloadFailure::notFound,
                                            QStringLiteral("%1 holds no usable model pair").arg(folder));
        }
    } catch (const ModelHubDownloadError& error) {
        // Only noted here, because the bookkeeping that follows is the same for success and
        // failure.
        failure = error;
    }
    if (!self) co_return;
    // From this point applyProgress treats callbacks of this run as stale. The cancellation mark
    // goes as well, since its id is not used again.
    activeDownloads_.remove(variant);
    cancelledDownloads_.remove(download);
    downloadingModels_.remove(variant);

    // Every value is settled before any is announced, so that no observer
    // sees a variant that is neither downloading nor downloaded nor failed.
    if (failure) {
        // The log keeps the technical detail; the published error is in the
        // user's words, with the way out.
        const QString description = failure->errorDescription();
        logger_.error(QStringLiteral("Failed to download %1: %2").arg(key, failure->message()));
        MurmelaCacheManager::shared().logCacheHealth(QStringLiteral("whisper download failed (") + key +
                                                     QStringLiteral(")"));
        // A missing progress entry is how fetch tells this end from a successful one, which leaves
        // 1.0.
        downloadProgress_.remove(variant);
        downloadFailure_ = failure;
        downloadError_ = description;
        emit downloadErrorChanged();
        emit downloadProgressChanged();
        // Comes last because waiting fetch calls wake on this signal and then read the progress
        // and the failure, both of which are settled by now.
        emit downloadingModelsChanged();
        throw *failure;
    }

    logger_.info(QStringLiteral("Model %1 downloaded to: %2").arg(key, folder));
    // Read only now, since the settings may have changed while the download was awaited; an older
    // copy would undo such changes.
    QVariantMap record = modelPathsRecord();
    record.insert(key, folder);
    writeRecord(record);
    // Set outright, whatever the last callback reported, because fetch takes 1.0 as the sign of
    // success.
    downloadProgress_[variant] = 1.0;
    const bool added = !downloadedModels_.contains(variant);
    downloadedModels_.insert(variant);
    if (added) emit downloadedModelsChanged();
    emit downloadProgressChanged();
    emit downloadingModelsChanged();
}

// Does nothing for a variant without a running download. The download itself ends later, inside
// downloadModel, which then cleans up and reports the cancellation as a failure.
void WhisperModelManager::cancelDownload(WhisperModelVariant variant) {
    const auto running = activeDownloads_.constFind(variant);
    if (running == activeDownloads_.constEnd()) return;
    logger_.info(QStringLiteral("Cancelling the download of %1").arg(rawValue(variant)));
    // The mark covers the time when the listing is still being fetched: downloadModel looks for it
    // before it starts on the files.
    cancelledDownloads_.insert(*running);
    // The downloader is given the destination folder as the key, so this must be the same path
    // that downloadModel builds.
    downloader_->cancel(modelFolderPath(rawValue(variant)));
}

// MARK: - Fetching for a load

namespace {

// The words the user reads of a download's failure: "Download failed: " and
// the failure's plain words with the way out.
QString shownFailure(const QString& plain) { return L10n::string(QStringLiteral("download.error.failed %@"), {plain}); }

// Pairs the sentence for the user with the technical text for the log, both drawn from one error.
WhisperModelManager::FetchFailure failureOf(const std::exception& error) {
    return {shownFailure(describeFailure(error)), describeFailureForLog(error)};
}

}  // namespace

// Reports the outcome as a value: nothing for success, otherwise the two texts. The callers that
// pass it to another thread thus need not carry an exception across. It has to run on the
// manager's thread.
QCoro::Task<std::optional<WhisperModelManager::FetchFailure>> WhisperModelManager::fetch(WhisperModelVariant variant) {
    WhisperModelManager& manager = shared();
    if (manager.downloadingModels().contains(variant)) {
        // Another load of this variant, or the settings page, has its
        // download under way: this load waits for that one to end instead
        // of finding a half-filled folder.
        QPointer<WhisperModelManager> watched(&manager);
        // The signal is shared by all variants, so it also fires when a different one starts or
        // ends; the condition is therefore tested again after each wake-up. The guarded pointer
        // ends the loop if the manager is destroyed.
        while (watched && watched->downloadingModels().contains(variant)) {
            co_await qCoro(watched.data(), &WhisperModelManager::downloadingModelsChanged);
        }
        // A download that ended well leaves its progress at 1; a failed one
        // removes it and leaves its reason.
        if (watched && watched->downloadProgress().value(variant, 0.0) >= 1.0) co_return std::nullopt;
        if (watched && watched->downloadFailure()) co_return failureOf(*watched->downloadFailure());
        if (watched && watched->downloadError())
            co_return FetchFailure{shownFailure(*watched->downloadError()), *watched->downloadError()};
        // Reached when the manager has gone or when the other download ended without leaving a
        // success or a reason.
        co_return FetchFailure{shownFailure(L10n::string(QStringLiteral("download.failure.incomplete"))),
                               QStringLiteral("the download of Whisper model \"%1\" under way did not complete")
                                   .arg(rawValue(variant))};
    }
    QCoro::Task<> download = manager.downloadModel(variant);
    try {
        co_await download;
    } catch (const std::exception& error) {
        co_return failureOf(error);
    }
    co_return std::nullopt;
}

namespace {

using FetchFailure = WhisperModelManager::FetchFailure;
using FetchCompletion = async::detail::Completion<std::optional<FetchFailure>>;

// Both parameters are taken by value because the coroutine outlives the posted lambda that starts
// it; references would dangle after the first suspension. The lambdas drop the returned task, and
// the coroutine still runs on to deliver its result.
QCoro::Task<> deliverFetch(WhisperModelVariant variant, std::function<void(std::optional<FetchFailure>)> deliver) {
    QCoro::Task<std::optional<FetchFailure>> download = WhisperModelManager::fetch(variant);
    std::optional<FetchFailure> failure = co_await download;
    deliver(std::move(failure));
}

FetchFailure noApplication() {
    return {shownFailure(L10n::string(QStringLiteral("download.failure.incomplete"))),
            QStringLiteral("there is no application to download the model in")};
}

}  // namespace

QCoro::Task<std::optional<WhisperModelManager::FetchFailure>> WhisperModelManager::fetchOnMainThread(WhisperModelVariant variant) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) co_return noApplication();
    // On the application's own thread the download can be awaited directly, without a trip through
    // the event queue.
    if (QThread::currentThread() == application->thread()) {
        QCoro::Task<std::optional<FetchFailure>> download = fetch(variant);
        std::optional<FetchFailure> failure = co_await download;
        co_return failure;
    }
    // Shared by the waiting coroutine and the posted lambda, so it lives until the later of the
    // two has let go of it.
    auto completion = std::make_shared<FetchCompletion>();
    // The queued call runs in the event loop of the application's thread, where the manager's
    // state may be used. Without a running loop there the download does not start.
    QMetaObject::invokeMethod(
        application,
        [variant, completion] {
            deliverFetch(variant, [completion](std::optional<FetchFailure> failure) {
                completion->deliver(std::move(failure), nullptr);
            });
        },
        Qt::QueuedConnection);
    QCoro::Task<std::optional<FetchFailure>> done = async::detail::awaitCompletion(completion);
    std::optional<FetchFailure> failure = co_await done;
    co_return failure;
}

std::optional<WhisperModelManager::FetchFailure> WhisperModelManager::fetchBlocking(WhisperModelVariant variant) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return noApplication();
    // Blocking on a future here would stop the very event loop the download needs. QCoro::waitFor
    // runs a nested loop instead, so other events are still handled during the wait.
    if (QThread::currentThread() == application->thread()) return QCoro::waitFor(fetch(variant));
    // Held by shared pointer because this function may return early when the application quits,
    // while the posted lambda can still set the value.
    auto promise = std::make_shared<std::promise<std::optional<FetchFailure>>>();
    std::future<std::optional<FetchFailure>> answer = promise->get_future();
    QMetaObject::invokeMethod(
        application,
        [variant, promise] {
            deliverFetch(variant, [promise](std::optional<FetchFailure> failure) { promise->set_value(std::move(failure)); });
        },
        Qt::QueuedConnection);
    // The main thread runs the download; a quitting application never ends it.
    while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        // Looked at between waits of 200 ms, so a quit is noticed soon after it begins; a plain
        // get() could block for good.
        if (!QCoreApplication::instance() || QCoreApplication::closingDown())
            return FetchFailure{shownFailure(L10n::string(QStringLiteral("download.failure.incomplete"))),
                                QStringLiteral("the application quit while the Whisper model \"%1\" downloaded")
                                    .arg(rawValue(variant))};
    }
    return answer.get();
}

// MARK: - Removal

WhisperModelManager::Removal WhisperModelManager::removeModelFolder(const QString& path, QString* error) const {
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, so the link test keeps such a link
    // from passing as nothing.
    if (!info.exists() && !info.isSymLink()) return Removal::nothingThere;
    // The canonical form has its links resolved, so the comparisons below are between real
    // locations. It is empty when the repository folder does not exist, and then nothing can lie
    // inside it.
    const QString repositoryPath = QFileInfo(repositoryDirectory()).canonicalFilePath();
    if (repositoryPath.isEmpty()) return Removal::refused;

    // A link that lies in the repository folder is ours to remove; its target
    // only when that is a model folder of the repository folder too.
    const bool linkInside =
        info.isSymLink() && QFileInfo(info.absolutePath()).canonicalFilePath() == repositoryPath;
    const QString target = info.canonicalFilePath();  // empty for a dangling link
    const QFileInfo targetInfo(target);
    // Only a direct child qualifies: "openai_whisper-base" in the repository folder does, but a
    // folder within it, the repository folder itself and the staging folder do not.
    const bool targetInside = !target.isEmpty() && targetInfo.absolutePath() == repositoryPath &&
                              targetInfo.fileName() != ModelHubDownloader::stagingFolderName;
    if (!targetInside && !linkInside) return Removal::refused;

    // A link in the repository folder that points to a model folder there loses both link and
    // target. One that points elsewhere loses only the link, and a link from elsewhere to a model
    // folder loses only the target.
    if (targetInside) {
        const bool removed = targetInfo.isDir() && !targetInfo.isSymLink() ? QDir(target).removeRecursively()
                                                                           : QFile::remove(target);
        if (!removed) {
            if (error) *error = QStringLiteral("could not remove %1").arg(target);
            return Removal::failed;
        }
    }
    // The link goes after its target, so if the target could not be removed the link is still
    // there for another attempt.
    if (linkInside && !QFile::remove(path)) {
        if (error) *error = QStringLiteral("could not remove the link %1").arg(path);
        return Removal::failed;
    }
    return Removal::removed;
}

QCoro::Task<> WhisperModelManager::deleteModel(WhisperModelVariant variant) {
    const QString key = rawValue(variant);
    // Removing the folder now would pull files from under the running download, so this throws,
    // whereas a variant that is not downloaded is only logged.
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
    // The variant is in the set but has no path, for example after the settings were changed
    // elsewhere. Only the set is corrected, and no folder is searched for or deleted.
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
        // Thrown before forget() runs, so the model stays listed and the deletion can be tried
        // again.
        throw WhisperModelError(QStringLiteral("Failed to delete model files: ") + error);
    case Removal::refused:
        // Not a folder of the cache: it is not ours to remove, only to forget.
        logger_.error(QStringLiteral("Not deleting %1: it is not a model folder in %2").arg(path, repositoryDirectory()));
        // Goes on to forget(): the record and the set lose the model, while its files stay where
        // they are.
        break;
    case Removal::removed: logger_.info(QStringLiteral("Model files deleted at: %1").arg(path)); break;
    case Removal::nothingThere: break;
    }
    forget(variant, record);
    logger_.info(QStringLiteral("Model %1 deleted successfully").arg(key));
}

QCoro::Task<> WhisperModelManager::purgeUnloadableModel(WhisperModelVariant variant) {
    const QString key = rawValue(variant);
    // Asks modelURL rather than the downloaded set, because a damaged model may already have been
    // dropped from that set by a refresh.
    const std::optional<QString> folder = modelURL(variant);
    if (!folder) co_return;
    // A folder that is still being filled can look broken to a load, so it is left to its
    // download.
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
        // Returns without forgetting the model, since its files are still there. Unlike
        // deleteModel this does not throw; the log holds the reason.
        co_return;
    }
    if (removal == Removal::refused) {
        logger_.error(QStringLiteral("Not purging %1 at %2: it is not a model folder in %3")
                          .arg(key, *folder, repositoryDirectory()));
    } else {
        logger_.error(QStringLiteral("Purged unloadable model %1 at: %2").arg(key, *folder));
    }
    // Also reached when the removal was refused or nothing was there, so a useless path does not
    // stay in the record.
    QVariantMap record = modelPathsRecord();
    forget(variant, record);
    // The variant may have another complete folder under a longer name; the refresh then finds and
    // records it.
    co_await refreshDownloadedModels();
}

// MARK: - Load failures

namespace {

// One link of a failure's chain of causes; posixError is empty where the link carries no system
// error number.
struct ChainedError {
    QString description;
    std::optional<int> posixError;
};

// Lists the error first and then its underlying causes, outermost to innermost. An error of
// another type gives a single entry without a number, so the list is never empty.
QList<ChainedError> errorChain(const std::exception& error) {
    QList<ChainedError> chain;
    if (const auto* runtime = dynamic_cast<const WhisperRuntimeError*>(&error)) {
        const WhisperRuntimeError* current = runtime;
        // The limit of eight links bounds the walk even if the chain is very long or leads back to
        // itself.
        while (current && chain.size() < 8) {
            chain.append({current->description(), current->posixError()});
            current = current->underlying().get();
        }
    } else {
        chain.append({describeFailureForLog(error), std::nullopt});
    }
    return chain;
}

}  // namespace

// True means the files are to blame, false that they may be fine and something else stopped the
// load. The order counts: signs of missing permission are ruled out first, because they can make
// good files look absent.
bool WhisperModelManager::modelFilesUnusable(const QString& folder, const std::exception& loadError) {
    const QList<ChainedError> chain = errorChain(loadError);
    for (const ChainedError& link : chain) {
        // An empty optional equals no number, so links without a system error pass through this
        // test.
        if (link.posixError == EACCES || link.posixError == EPERM) return false;
    }
    const QFileInfo info(folder);
    // A folder without execute permission cannot be entered, so its files would seem to be
    // missing. This has to come before holdsModelFiles, which would otherwise report an intact
    // model as incomplete.
    if (info.exists() && (!info.isReadable() || (info.isDir() && !info.isExecutable()))) return false;
    for (const ChainedError& link : chain) {
        if (link.posixError == ENOENT) return true;
    }
    // The variant is not known here, so the empty repository asks only for a finished download,
    // whichever repository it came from.
    if (!holdsModelFiles(folder, QString())) return true;
    // The last resort is the wording of the outermost error, put in lower case so that "Could not
    // open" matches as well.
    const QString description = chain.value(0).description.toLower();
    return description.contains(QLatin1String("could not open")) || description.contains(QLatin1String("no such file")) ||
           description.contains(QLatin1String("error parsing mil"));
}
