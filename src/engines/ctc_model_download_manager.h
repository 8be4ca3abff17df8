#pragma once

#include "engines/model_download_manager.h"
#include "models/model_catalogue.h"
#include "models/optional_model_download.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

class SystemLogger;

// The CTC model of the Parakeet family that custom-vocabulary boosting spots
// its terms with (Parakeet CTC 0.6B, its ONNX export), in the model cache:
// root/"fluidaudio"/"Models"/"parakeet-ctc-0.6b".
//
// The folder holds the model (the quantised "model.int8.onnx"; the
// unquantised "model.onnx", with its external-data file "model.onnx.data"
// when listed, only when the hub has no quantised one), "vocab.txt", and
// "config.json" when the hub lists one. The hub's listing of kRepository at
// kRevision decides the files, their sizes and their checksums; every file
// is verified, and the folder appears with its completion marker only when
// all of them are right (ModelHubDownloader).
//
// The manager belongs to the thread that makes it (the main thread) and must
// outlive the download it runs; the network work runs in between.
class CtcModelDownloadManager : public QObject {
    Q_OBJECT
public:
    using DownloadError = ModelDownloadManager::DownloadError;
    using FreeSpace = ModelDownloadManager::FreeSpace;
    using FreeSpaceReader = ModelDownloadManager::FreeSpaceReader;

    // The export and its files, as the model catalogue lists them.
    static inline const QString kRepository = ModelCatalogue::parakeetVocabulary().repository;
    // The repository's revision the program was made with.
    static inline const QString kRevision = ModelCatalogue::parakeetVocabulary().revision;
    static inline const QString kModelFolderName = QStringLiteral("parakeet-ctc-0.6b");
    static inline const QString kQuantizedModelFileName = ModelCatalogue::parakeetVocabulary().modelFiles.at(0);
    static inline const QString kModelFileName = ModelCatalogue::parakeetVocabulary().modelFiles.at(1);
    static inline const QString kVocabularyFileName = ModelCatalogue::parakeetVocabulary().requiredFiles.at(0);
    static inline const QString kConfigurationFileName = ModelCatalogue::parakeetVocabulary().optionalFiles.at(0);
    // Free space demanded beyond the listed bytes of the chosen files.
    static constexpr qint64 kFreeSpaceMargin = 268435456;  // 256 MiB

    // The program's manager over the model cache of this user (main thread).
    static CtcModelDownloadManager& shared();

    // A manager for the model cache of this user, reading the free space of
    // the volume that holds the model folder.
    explicit CtcModelDownloadManager(QObject* parent = nullptr);
    // A manager whose model folder lies in `modelsDirectory`, reading the
    // free space with `freeSpace` (the model folder's volume when none).
    CtcModelDownloadManager(QString modelsDirectory, FreeSpaceReader freeSpace, QObject* parent = nullptr);
    ~CtcModelDownloadManager() override;

    // The model folder (whether or not it exists).
    QString modelDirectory() const;

    // Whether the model is complete on disk: a completion marker from the
    // hub download of kRepository whose files are all there with their
    // sizes, "vocab.txt" and one of the two model files not empty.
    bool isModelComplete() const;
    static bool isModelComplete(const QString& folder);

    // The files to fetch from a listing (see the class comment). Throws
    // DownloadError::downloadFailed "Model not found: ..." when the listing
    // has no model file or no vocabulary.
    static QList<ModelHubFile> chooseFiles(const QList<ModelHubFile>& listing);

    // The complete model folder. Returns at once when the model is complete
    // on disk; otherwise lists the repository, checks that the volume has
    // the chosen files' listed bytes plus kFreeSpaceMargin free, downloads
    // and verifies them. Concurrent callers share one download and its
    // outcome. Throws DownloadError: insufficientDiskSpace before any file
    // is requested, downloadFailed for every other failure.
    // `progress` (0 ... 1) follows the download this call starts.
    QCoro::Task<QString> ensureDownloaded(ModelHubDownloader::ProgressHandler progress = {});
    bool isDownloading() const { return flight_ != nullptr; }
    // Stops the download under way: its callers get DownloadError::cancelled.
    void cancelDownload();

    // The model's download as the views offer it: asked for first with its
    // size, with progress, cancelled from its page or the tray, its partial
    // files removed after a cancel.
    OptionalModelDownload& userDownload() { return *userDownload_; }

    // The folder for boosting's set-up: the complete model on disk, or
    // the end of the user's download under way. Without either it asks
    // for the download (userDownload().askForDownload()) and throws
    // DownloadError::downloadFailed: the model is never fetched unasked.
    QCoro::Task<QString> installedModelFolder();

private:
    struct Flight;
    QCoro::Task<> runDownload(std::shared_ptr<Flight> flight);
    void checkDiskSpace(qint64 required) const;

    QString modelsDirectory_;  // empty: the model cache's, asked each time
    FreeSpaceReader freeSpace_;
    std::unique_ptr<SystemLogger> logger_;
    ModelHubDownloader* downloader_;
    std::shared_ptr<Flight> flight_;
    bool cancelRequested_ = false;
    OptionalModelDownload* userDownload_ = nullptr;
};
