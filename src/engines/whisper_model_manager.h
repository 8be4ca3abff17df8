#pragma once

#include "base/engine_types.h"
#include "core/murmela_error.h"
#include "platform/system_log.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/model_hub_downloader.h"

// Why the model manager refused or failed to remove a model.
class WhisperModelError : public MurmelaError {
public:
    explicit WhisperModelError(QString message);
    const QString& message() const { return message_; }
    QString errorDescription() const override { return message_; }
    void raise() const override { throw *this; }
    WhisperModelError* clone() const override { return new WhisperModelError(*this); }

private:
    QString message_;
};

// Where a variant's model comes from: a public ONNX export on the model hub
// in the layout of the Transformers.js Whisper repositories, and which of
// its precisions to fetch. A variant without such an export has no
// repository and says why; it is never downloaded.
struct WhisperModelExport {
    WhisperModelVariant variant = WhisperModelVariant::base;
    QString repository;  // e.g. "onnx-community/whisper-base"; empty: none
    // A commit, or a branch ("main") whose commit the first download pins
    // for every later one (ModelHubDownloader::pinRevision).
    QString revision;
    // The precision of the model pair: "" (full precision), "_quantized"
    // (8-bit weights), ...
    QString suffix;
    QString unavailableReason;  // why there is no export, when there is none

    bool isAvailable() const { return !repository.isEmpty(); }
    QString encoderFile() const;  // "onnx/encoder_model<suffix>.onnx"
    QString decoderFile() const;  // "onnx/decoder_model_merged<suffix>.onnx"

    bool operator==(const WhisperModelExport& other) const = default;
};

// The Whisper models in the cache: which variants are on disk, their
// download from the model hub, deletion and repair.
//
// Where each variant comes from is the model catalogue's (publishedExports(),
// from ModelCatalogue): the hub repository of its ONNX export, the revision
// it follows and the precision.
// A download takes the commit that revision named at the variant's first
// download, kept in ".murmela-revision" beside the staged files and then in
// the model folder, so a resume or a later download fetches the same files.
//
// Layout: the cache's Whisper folder (~/.cache/murmela/whisperkit) holds the
// repository folder "models/onnx", and that holds one folder per variant,
// named by modelFolderName(), laid out as the hub repository is: the model
// pair "onnx/encoder_model<suffix>.onnx" and
// "onnx/decoder_model_merged<suffix>.onnx" (with any external-data file
// "<model>.onnx_data" the listing has for them) and the tokenizer and
// configuration files of supportFiles(). Nothing else of the repository is
// fetched. The user default "whisperModelPaths" records each downloaded
// variant's folder (variant's stored value -> absolute path); this manager
// is its only writer.
//
// A model folder counts only when it is complete: the downloader's
// completion marker is there, names the variant's repository and checks out
// (every file it lists present with its size, each verified by its checksum
// when it was fetched), and the support files and one model pair are there
// and not empty. Folders are found by their exact name (or the name followed
// by "_" and more); "base" never finds "base.en" and "large-v3" never finds
// "distil-large-v3".
//
// Removal (delete, purge) only ever touches a folder inside the repository
// folder, after resolving links, and never while that variant downloads.
//
// Everything runs on the main thread; the published values change there and
// are announced by the signals. The downloads run on the manager's own
// ModelHubDownloader; different variants may download at the same time.
class WhisperModelManager : public QObject {
    Q_OBJECT
public:
    static inline const QString modelPathsKey = QStringLiteral("whisperModelPaths");
    static inline const QString repositoryFolder = QStringLiteral("models/onnx");

    static WhisperModelManager& shared();

    explicit WhisperModelManager(QObject* parent = nullptr);
    // A manager over another table of exports (one entry per variant; a
    // variant without one counts as unavailable).
    explicit WhisperModelManager(QList<WhisperModelExport> exports, QObject* parent = nullptr);
    ~WhisperModelManager() override;

    // The published exports, one per variant in variant order.
    static const QList<WhisperModelExport>& publishedExports();
    // The published export of a variant's stored value; none for a value
    // that names no variant.
    static std::optional<WhisperModelExport> publishedExport(const QString& storedValue);
    // The tokenizer and configuration files every model folder holds.
    static const QStringList& supportFiles();
    // The precisions a model pair may have, in the order the runtime prefers them.
    static const QStringList& modelSuffixes();
    // The files of a hub listing (paths from the repository root) that make
    // up the export's model folder: the support files, the model pair of its
    // precision and the external-data files the listing has for that pair.
    // A required file that is missing from the listing, or listed empty, is
    // a ModelHubDownloadError (notFound) that names it.
    static QList<ModelHubFile> chooseFiles(const WhisperModelExport& model, const QList<ModelHubFile>& listing);

    // This manager's export of a variant.
    WhisperModelExport modelExport(WhisperModelVariant variant) const;
    // Why a variant cannot be downloaded; none when it can.
    std::optional<QString> unavailableReason(WhisperModelVariant variant) const;

    // Published state.
    const QHash<WhisperModelVariant, double>& downloadProgress() const { return downloadProgress_; }
    const QSet<WhisperModelVariant>& downloadingModels() const { return downloadingModels_; }
    const QSet<WhisperModelVariant>& downloadedModels() const { return downloadedModels_; }
    // The last download's failure in the user's words (none after a
    // success or while a new download runs), and the failure itself (none
    // for a variant refused for want of an export).
    const std::optional<QString>& downloadError() const { return downloadError_; }
    const std::optional<ModelHubDownloadError>& downloadFailure() const { return downloadFailure_; }

    // The cache's Whisper folder, created (with its parents) when missing.
    static QString whisperDirectory();
    // Its repository folder, where the model folders live (not created).
    static QString repositoryDirectory();

    // The folder of a variant below the repository folder: "distil-whisper_"
    // + the stored value for stored values beginning "distil-", otherwise
    // "openai_whisper-" + the stored value.
    static QString modelFolderName(WhisperModelVariant variant);
    static QString modelFolderName(const QString& storedValue);
    // The folder a variant is downloaded into: its folder in the repository folder.
    static QString modelFolderPath(const QString& storedValue);
    // Whether a folder name is the variant's: its folder name exactly, or
    // that name followed by "_" and more.
    static bool isModelFolderName(const QString& entryName, const QString& storedValue);
    // Whether a model folder is a complete download of the export (see
    // above); never for an unavailable one. Only sizes are read.
    static bool isModelComplete(const QString& folder, const WhisperModelExport& model);
    // The same for the published export of a variant's stored value.
    static bool isModelComplete(const QString& folder, const QString& storedValue);
    // The first complete folder of the variant among the entries of
    // `directory`, in name order (the exact name comes first).
    static std::optional<QString> findCompleteModelFolder(const QString& directory, const QString& storedValue);
    static std::optional<QString> findCompleteModelFolder(const QString& directory, const WhisperModelExport& model);
    // The record "whisperModelPaths"; empty unless it is a dictionary of strings.
    static QVariantMap modelPathsRecord();

    // Re-reads which variants are on disk: recorded folders that are complete,
    // then complete folders in the repository folder that the record lacks.
    QCoro::Task<> refreshDownloadedModels();
    // The recorded folder of a variant (whether or not it exists), else its
    // folder in the repository folder, else none.
    std::optional<QString> modelURL(WhisperModelVariant variant) const;
    // The variant's download progress, 0 when it has none.
    double progress(WhisperModelVariant variant) const;

    // Downloads a variant's files, as chooseFiles() picks them from the
    // hub's listing at the pinned commit, into its folder; their count and
    // size are logged before the first byte is fetched. A second call for a variant that is
    // downloading logs and returns. A variant without an export is refused
    // with WhisperModelError (its reason); a failed download is thrown as
    // ModelHubDownloadError. Either way downloadError is set first.
    QCoro::Task<> downloadModel(WhisperModelVariant variant);
    // Why a fetch did not leave the variant on disk: in plain words for the
    // user, in their language with the way out ("Download failed: ..."),
    // and the technical reason for the log.
    struct FetchFailure {
        QString shown;
        QString logged;
    };
    // Has the shared manager download a variant, or waits for its download
    // under way to end; its failure (none when the variant downloaded). `fetch` runs on the main
    // thread; `fetchOnMainThread` from any thread with an event loop (the
    // caller resumes on its own thread); `fetchBlocking` from a thread
    // without one, blocking it until the download ends (the application
    // closing down ends the wait with a failure).
    static QCoro::Task<std::optional<FetchFailure>> fetch(WhisperModelVariant variant);
    static QCoro::Task<std::optional<FetchFailure>> fetchOnMainThread(WhisperModelVariant variant);
    static std::optional<FetchFailure> fetchBlocking(WhisperModelVariant variant);
    // Deletes a downloaded variant's folder and forgets it. Throws
    // WhisperModelError while the variant downloads or when removal fails.
    QCoro::Task<> deleteModel(WhisperModelVariant variant);
    // Removes a variant whose model failed to load, so that it can be
    // fetched again. Never throws; refuses while the variant downloads.
    QCoro::Task<> purgeUnloadableModel(WhisperModelVariant variant);

    // Whether a model failed to load because its files are broken or missing
    // (true) rather than for want of permission or for another reason.
    static bool modelFilesUnusable(const QString& folder, const std::exception& loadError);

    // The handler that feeds the reports of the variant's running download
    // into downloadProgress: it never lowers the value, and ignores every
    // report once that download has ended (or when none runs).
    std::function<void(double)> progressHandler(WhisperModelVariant variant);

    ModelHubDownloader& downloader() { return *downloader_; }
    // Stops the variant's running download, also while the hub's listing is
    // fetched (the download then ends as cancelled before it fetches a file).
    void cancelDownload(WhisperModelVariant variant);

signals:
    void downloadProgressChanged();
    void downloadingModelsChanged();
    void downloadedModelsChanged();
    void downloadErrorChanged();

private:
    enum class Removal { nothingThere, removed, failed, refused };
    // Removes the model at `path` when it lies inside the repository folder.
    Removal removeModelFolder(const QString& path, QString* error) const;
    void writeRecord(const QVariantMap& record) const;
    void applyProgress(WhisperModelVariant variant, quint64 download, double value);
    void setDownloadedModels(const QSet<WhisperModelVariant>& models);
    void setDownloadError(const QString& description);
    void forget(WhisperModelVariant variant, QVariantMap& record);

    SystemLogger logger_{QStringLiteral("WhisperModelManager")};
    QList<WhisperModelExport> exports_;
    QHash<WhisperModelVariant, double> downloadProgress_;
    QSet<WhisperModelVariant> downloadingModels_;
    QSet<WhisperModelVariant> downloadedModels_;
    std::optional<QString> downloadError_;
    std::optional<ModelHubDownloadError> downloadFailure_;
    // The running download of each variant, so that late progress of an
    // ended one is recognised.
    QHash<WhisperModelVariant, quint64> activeDownloads_;
    // Downloads a cancellation was asked of (their numbers).
    QSet<quint64> cancelledDownloads_;
    quint64 downloadCounter_ = 0;
    ModelHubDownloader* downloader_;
};
