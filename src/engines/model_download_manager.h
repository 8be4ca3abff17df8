#pragma once

#include "core/murmela_error.h"
#include "models/model_catalogue.h"
#include "models/model_hub_downloader.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class SystemLogger;

// The Parakeet speech model (Parakeet TDT 0.6B v3, its ONNX export): its
// download from the model hub into the model cache, its completeness test
// and its deletion.
//
// The model lives in one folder of the cache, root/"fluidaudio"/"Models"/
// "parakeet-tdt-0.6b-v3" (the folder the speech package's own folder links
// to). It holds the files the speech layer loads, requiredFiles(): the
// quantised encoder and decoder-joint, "vocab.txt" and "config.json" (with
// the external-data file of a model when the hub lists one); the export's
// other files (the unquantised twins, its own front end) are not fetched.
// The hub's listing of kRepository at the pinned revision kRevision decides
// their sizes and checksums; the one ModelHubDownloader fetches them into a
// staging folder, resumes after an interruption, verifies every file, and
// moves the folder into place with a completion marker only when all of them
// are right. A download is refused when the home volume has less than 3 GiB
// free, and fails naming a required file the listing lacks.
//
// The progress handler is called on the manager's thread with values in
// 0...1: 0.01 once at the start, then rising values of the bytes fetched,
// never lower than the one before and never above 0.95, then 1.0 once after
// the model folder has been verified. A failed or cancelled download sends
// nothing more, and nothing arrives after the end.
//
// The manager belongs to the thread that makes it (the main thread): every
// operation runs there, the network work of the downloader in between.
class ModelDownloadManager : public QObject {
    Q_OBJECT
public:
    // Why a download failed, with its localised description and a hint of
    // what the user can do about it.
    class DownloadError : public MurmelaError {
    public:
        enum class Kind { insufficientDiskSpace, downloadFailed, networkUnavailable, modelValidationFailed, cancelled };
        enum class Recovery { freeDiskSpace, checkNetwork, clearCache, retry, noAction };

        static DownloadError insufficientDiskSpace(qint64 required, qint64 available);
        static DownloadError downloadFailed(const QString& message);
        // A failure of the hub download: `message` is the technical text
        // (the log's), the hub error gives the user's words and the way out.
        static DownloadError downloadFailed(const QString& message, const ModelHubDownloadError& cause);
        static DownloadError networkUnavailable() { return DownloadError(Kind::networkUnavailable); }
        static DownloadError modelValidationFailed() { return DownloadError(Kind::modelValidationFailed); }
        static DownloadError cancelled() { return DownloadError(Kind::cancelled); }

        Kind kind() const { return kind_; }
        const QString& message() const { return message_; }  // of downloadFailed
        // The hub's failure behind a downloadFailed, when there was one.
        const std::optional<ModelHubDownloadError>& cause() const { return cause_; }
        qint64 required() const { return required_; }        // of insufficientDiskSpace
        qint64 available() const { return available_; }

        // "download.error.disk_space %@ %@", "download.error.failed %@", ...
        QString descriptionKey() const;
        // The description in the current language; the disk figures as
        // gibibytes with one decimal, required first. A failure of the hub
        // download says what went wrong in plain words ("Download failed: No
        // connection to the model hub. Check the network and try again.");
        // its technical message stays in the log line.
        QString errorDescription() const override;
        QString localizedDescription() const { return errorDescription(); }
        // A failed download's technical message in place of the hub's words.
        QString logDescription() const override;
        Recovery recovery() const;

        bool operator==(const DownloadError& other) const {
            return kind_ == other.kind_ && message_ == other.message_ && required_ == other.required_ &&
                   available_ == other.available_;
        }

        void raise() const override { throw *this; }
        DownloadError* clone() const override { return new DownloadError(*this); }

    private:
        explicit DownloadError(Kind kind, QString message = {}, qint64 required = 0, qint64 available = 0);
        Kind kind_;
        QString message_;
        qint64 required_ = 0;
        qint64 available_ = 0;
        std::optional<ModelHubDownloadError> cause_;
    };

    // A model folder that could not be removed (or may not be, now).
    class FileError : public MurmelaError {
    public:
        explicit FileError(QString message) : MurmelaError(message), message_(std::move(message)) {}
        const QString& message() const { return message_; }
        QString errorDescription() const override { return message_; }
        void raise() const override { throw *this; }
        FileError* clone() const override { return new FileError(*this); }

    private:
        QString message_;
    };

    using ProgressHandler = std::function<void(double)>;

    // The free space of the home volume: the byte count, or none with the
    // reason it could not be read (an empty reason: the volume gave no value).
    struct FreeSpace {
        std::optional<qint64> bytes;
        QString error;
    };
    using FreeSpaceReader = std::function<FreeSpace()>;

    static constexpr qint64 kRequiredDiskSpace = 3221225472;  // 3 GiB
    // The export and its files, as the model catalogue lists them.
    static inline const QString kRepository = ModelCatalogue::parakeetSpeech().repository;
    // The repository's revision the program was made with.
    static inline const QString kRevision = ModelCatalogue::parakeetSpeech().revision;
    static inline const QString kModelFolderName = QStringLiteral("parakeet-tdt-0.6b-v3");
    static inline const QString kEncoderFileName = ModelCatalogue::parakeetSpeech().modelFiles.at(0);
    static inline const QString kDecoderJointFileName = ModelCatalogue::parakeetSpeech().modelFiles.at(1);
    static inline const QString kVocabularyFileName = ModelCatalogue::parakeetSpeech().requiredFiles.at(0);
    static inline const QString kConfigurationFileName = ModelCatalogue::parakeetSpeech().requiredFiles.at(1);
    // The files the model needs, in this order: encoder, decoder-joint,
    // vocabulary, configuration.
    static const QStringList& requiredFiles();

    // The files to fetch from a listing: each required file, with
    // "<name>.data" beside an ONNX file when the listing has it. Throws
    // DownloadError::downloadFailed "Model not found: ..." naming the
    // required files the listing lacks (or lists empty).
    static QList<ModelHubFile> chooseFiles(const QList<ModelHubFile>& listing);

    // A manager for the model cache of this user, reading the free space of
    // the home folder's volume.
    explicit ModelDownloadManager(QObject* parent = nullptr);
    // A manager whose model folder lies in `modelsDirectory`, reading the
    // free space with `freeSpace` (the home volume's when none is given).
    ModelDownloadManager(QString modelsDirectory, FreeSpaceReader freeSpace, QObject* parent = nullptr);
    ~ModelDownloadManager() override;

    // The model folder (whether or not it exists).
    QString modelDirectory() const;
    qint64 requiredDiskSpace() const { return kRequiredDiskSpace; }

    // Whether the model is complete on disk: a completion marker from the
    // hub download of kRepository whose files are all there with their
    // sizes, and every required file present and not empty.
    QCoro::Task<bool> isModelDownloaded();
    bool isModelComplete() const;
    static bool isModelComplete(const QString& folder);

    // Throws insufficientDiskSpace when the home volume has less than 3 GiB
    // free; a volume whose free space cannot be read passes.
    void checkDiskSpace() const;

    // Downloads and verifies the model; returns its folder. Throws
    // DownloadError: insufficientDiskSpace before any network work,
    // cancelled after cancelDownload(), downloadFailed otherwise (also when
    // a download into the model folder already runs).
    QCoro::Task<QString> downloadModel(ProgressHandler progressHandler);
    // Stops the running download; it then fails with cancelled. What it
    // fetched so far is kept for the next attempt to resume from.
    void cancelDownload();
    bool isDownloading() const { return downloading_; }
    // How the last download ended when it failed (a cancellation too); none
    // after a success and while a download runs.
    const std::optional<DownloadError>& lastFailure() const { return lastFailure_; }

    // Removes the model folder and what an unfinished download left for a
    // resume. Nothing there: no error, no log line. Throws FileError while a
    // download of the model runs, or when removing fails. Only the model's
    // own folder inside the model cache is ever removed; a link at its place
    // is removed, never what it points to.
    void deleteModel();

    // True only for an existing item whose size can be read and is above 0.
    static bool fileHasContent(const QString& path);

private:
    QString modelsDirectory_;
    FreeSpaceReader freeSpace_;
    std::unique_ptr<SystemLogger> logger_;
    ModelHubDownloader* downloader_;
    bool downloading_ = false;
    bool cancelRequested_ = false;
    std::optional<DownloadError> lastFailure_;
};
