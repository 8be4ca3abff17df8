#pragma once

#include "core/murmela_error.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

// One file of a model repository, as the hub's tree listing describes it.
struct ModelHubFile {
    QString path;    // relative to the repository root, "/"-separated
    qint64 size = 0;
    QString sha256;  // lower-case hex for large (LFS) files
    // The git object id (SHA-1 of "blob <size>\0" and the content, lower-case
    // hex) of a file kept in the repository itself; checked when there is no
    // SHA-256 sum. Empty when the listing gives none: only the size is checked.
    QString gitOid;

    bool operator==(const ModelHubFile& other) const = default;
};

// Why a model download failed. Each case has an English text.
enum class DownloadFailure {
    alreadyDownloading,
    invalidDestination,
    insufficientDiskSpace,
    networkError,
    httpStatus,
    notFound,
    tooManyRedirects,
    stalled,
    invalidListing,
    emptyListing,
    unsafeFileName,
    sizeMismatch,
    hashMismatch,
    fileSystemError,
    cancelled,
};

// The English text of a failure, without details.
QString downloadFailureText(DownloadFailure failure);

// What went wrong with the connection of a failed network transfer.
enum class ConnectionTrouble {
    none,            // not the connection (an answer that was an error, a bad file, ...)
    noConnection,    // refused, no network, a proxy that would not connect
    hostNotFound,    // the hub's name could not be resolved
    timedOut,        // no answer, or the transfer went silent (stalled)
    secureConnection,  // the TLS handshake or the certificate failed
    connectionLost,  // the connection broke off in the middle of a transfer
};

// A failed download: the case and a detail (file name, status, system message).
//
// Two texts: message() is the technical one, for log lines (the case, the
// file, the status, the network layer's own words); errorDescription() is
// what the user reads, in plain words with the way out, in the current
// language ("No connection to the model hub. Check the network and try
// again."), and never carries the detail.
class ModelHubDownloadError : public MurmelaError {
public:
    ModelHubDownloadError(DownloadFailure failure, QString detail = QString(),
                          ConnectionTrouble trouble = ConnectionTrouble::none);
    DownloadFailure failure() const { return failure_; }
    const QString& detail() const { return detail_; }
    ConnectionTrouble trouble() const { return trouble_; }
    // Whether the network is the likely cause (checking it is the way out).
    bool isConnectionProblem() const;
    // The case's text followed by the detail, e.g. "File checksum mismatch: a.bin".
    QString message() const;
    // The string-table key of the user's text ("download.failure.no_connection", ...).
    QString descriptionKey() const;
    QString errorDescription() const override;
    QString logDescription() const override { return message(); }
    void raise() const override { throw *this; }
    ModelHubDownloadError* clone() const override { return new ModelHubDownloadError(*this); }

private:
    DownloadFailure failure_;
    QString detail_;
    ConnectionTrouble trouble_;
};

// Downloads one model folder from a Hugging Face style model hub.
//
// The file list with sizes and SHA-256 sums comes from the hub's tree listing
// (GET <base>/api/models/<repo>/tree/<revision>?recursive=1, following its
// "next" page links), or from the caller's choice among that listing; files
// come from <base>/<repo>/resolve/<revision>/<path>.
// The base is the user default "modelHubBaseURL" (default
// "https://huggingface.co"), read when a download starts.
//
// A download into the destination folder D works like this:
//   - files are fetched one after another into a staging folder beside D
//     (D's parent/".murmela-downloads"/D's name), each first as a partial file
//     in a separate ".partial" tree; an interrupted download resumes from the
//     partial file with an HTTP Range request;
//   - each file is checked against the listed size and its checksum (the
//     SHA-256 sum of an LFS file, the git object id of any other); a file
//     that fails the check is deleted, not kept for resume;
//   - when every file is in place the completion marker ".murmela-complete"
//     is written as the last file of the staging folder and the staging folder
//     is renamed onto D. So D exists only complete: a cancelled or failed
//     download never leaves anything at D that looks like a model.
// Files are made 0644 and folders 0755 (models are not secret).
//
// A caller that follows a branch such as "main" pins the download to one
// commit with pinRevision(): the commit the branch names is looked up once
// through the hub (GET <base>/api/models/<repo>/revision/<branch>, its
// "sha") when D is first fetched and kept in the file ".murmela-revision"
// beside the download: in the staging folder while it runs, then in D with
// the completion marker, which records the same commit. A resume, and any
// later fetch into D, takes that commit however the branch has moved since.
//
// Everything runs on the thread that owns the downloader (the main thread);
// the network and the hashing of a resumed file's first part run elsewhere.
// The downloader must outlive the downloads it runs.
class ModelHubDownloader : public QObject {
    Q_OBJECT
public:
    static inline const QString baseURLKey = QStringLiteral("modelHubBaseURL");
    static inline const QString defaultBaseURL = QStringLiteral("https://huggingface.co");
    static inline const QString completionMarkerName = QStringLiteral(".murmela-complete");
    static inline const QString stagingFolderName = QStringLiteral(".murmela-downloads");
    static inline const QString revisionFileName = QStringLiteral(".murmela-revision");

    using ProgressHandler = std::function<void(double)>;

    struct Request {
        QString repository;   // e.g. "onnx-community/whisper-base"
        QString revision;     // the pinned revision (commit hash or branch)
        QString subfolder;    // only files below this repository folder; stored relative to it
        QString destination;  // absolute path of the model folder to create
        // The files to fetch, as listFiles() gave them (paths relative to
        // `subfolder`, sizes, checksums); none: every file of the listing.
        // A folder counts as already complete only when its marker records
        // exactly these files.
        std::optional<QList<ModelHubFile>> files;
        // Free space demanded before any request (0: none); after the listing
        // the bytes still to fetch are demanded as well.
        qint64 requiredFreeBytes = 0;
        // Called with bytes done / total: never decreasing, below 1.0 until
        // the folder is in place, then exactly 1.0 once; nothing after the end.
        ProgressHandler progress;
    };

    explicit ModelHubDownloader(QObject* parent = nullptr);
    ~ModelHubDownloader() override;

    // The hub base URL from the user defaults (the default when unset or not http(s)).
    static QUrl baseUrl();

    // The files of a revision below `subfolder` (all when empty). Every file
    // name of the listing is checked; an unsafe one fails the whole listing.
    // Throws ModelHubDownloadError.
    QCoro::Task<QList<ModelHubFile>> listFiles(QString repository, QString revision, QString subfolder = QString());

    // The commit a download of `repository` into `destination` takes when it
    // follows `revision` ("main" when empty): `revision` itself when it is a
    // commit; else the commit kept for the destination (see keptRevision());
    // else the one the hub names for `revision` now, which is kept in the
    // staging folder from then on. A destination already complete at the
    // commit gets its ".murmela-revision" where it lacks one. Throws
    // ModelHubDownloadError (cancelled after cancel(destination) or cancelAll()).
    QCoro::Task<QString> pinRevision(QString repository, QString revision, QString destination);
    // The commit the hub names for `revision` of `repository` now. A lookup
    // for `destination` ends with cancel(destination). Throws ModelHubDownloadError.
    QCoro::Task<QString> resolveRevision(QString repository, QString revision, QString destination = QString());

    // Downloads the request's files into its destination and returns the
    // destination's path. A destination that already holds a matching
    // completion marker is returned at once. Throws ModelHubDownloadError.
    QCoro::Task<QString> download(Request request);

    // Cancels the running download into `destination` (no effect when none).
    void cancel(const QString& destination);
    void cancelAll();
    bool isDownloading(const QString& destination) const;
    // Removes what failed or cancelled downloads into `destination` left for
    // a resume. Refused (false) while a download into it runs.
    static bool removePartialDownload(const QString& destination);

    // Whether `destination` holds a completion marker whose files are all
    // present with their recorded sizes (and, when given, for that repository,
    // revision and subfolder).
    static bool isComplete(const QString& destination, const QString& repository = QString(),
                           const QString& revision = QString(), const QString& subfolder = QString());

    // The commit kept for a download of `repository` into `destination`: the
    // ".murmela-revision" of the finished folder, else that of the staged
    // one, else the commit a completion marker of that repository records;
    // none when no commit is kept.
    static std::optional<QString> keptRevision(const QString& destination, const QString& repository);
    // Whether `revision` is a full commit id: 40 lower-case hexadecimal digits.
    static bool isCommit(const QString& revision);

    // The files of a listing that make up a model folder: `required` and
    // `models` must be listed and not empty, `optional` are taken when
    // listed, and each of `models` with the external-data files the listing
    // has for it ("<model>_data", or numbered parts "<model>_data_1" ...).
    // Any missing or listed empty is a ModelHubDownloadError (notFound)
    // that names every one of them and the repository at `revision`.
    static QList<ModelHubFile> chooseModelFiles(const QList<ModelHubFile>& listing, const QStringList& required,
                                                const QStringList& optional, const QStringList& models,
                                                const QString& repository, const QString& revision);

    // The file of `files` with exactly this path, or none.
    static std::optional<ModelHubFile> findFile(const QList<ModelHubFile>& files, const QString& path);

    // Checks a file name from a listing: relative, no "." or ".." or empty
    // components, no backslashes or control characters.
    static bool isSafeRelativePath(const QString& path);

    // Limits; the defaults suit the real hub.
    void setMaximumRedirects(int count) { maximumRedirects_ = count; }
    int maximumRedirects() const { return maximumRedirects_; }
    // A transfer that receives nothing for this long fails as stalled.
    void setStallTimeout(int milliseconds) { stallTimeoutMs_ = milliseconds; }
    int stallTimeout() const { return stallTimeoutMs_; }

private:
    struct Job;
    struct Fetch;

    QCoro::Task<QList<ModelHubFile>> fetchListing(std::shared_ptr<Job> job, QString repository, QString revision,
                                                  QString subfolder);
    QCoro::Task<void> fetchFile(std::shared_ptr<Job> job, ModelHubFile file, QString remotePath);
    QCoro::Task<Fetch> get(std::shared_ptr<Job> job, QUrl url, qint64 rangeStart,
                           std::function<bool(const QByteArray&)> sink);
    QCoro::Task<QString> runDownload(std::shared_ptr<Job> job, Request request);

    QNetworkAccessManager* network_;
    int maximumRedirects_ = 10;
    int stallTimeoutMs_ = 60000;
    QList<std::shared_ptr<Job>> jobs_;
};
