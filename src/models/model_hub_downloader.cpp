/*
 * Fetches a model's files over HTTP into a staging folder beside the destination, checks sizes and
 * checksums, then renames the whole folder into place. download() claims the destination and
 * creates a shared Job; runDownload() takes the caller's file list or gets one from
 * fetchListing(), and hands the files one by one to fetchFile(), which streams through get(). The
 * Job carries the progress, the current reply and the abort reason, which the waiting coroutine
 * throws when it resumes. The completion marker goes in last and is what isComplete() judges by.
 * pinRevision() turns a branch into a commit and reuses the one kept beside earlier files, so
 * later fetches follow the same revision.
 */
#include "models/model_hub_downloader.h"

#include "core/async.h"
#include "core/l10n.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStorageInfo>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <optional>

// Results of co_await are kept in named locals throughout: g++ 12 miscompiles
// a co_await that stands inside a comparison.

namespace {

// Built at first use, so no logger is constructed during static initialisation.
const SystemLogger& logger() {
    static const SystemLogger instance(QStringLiteral("ModelHubDownloader"));
    return instance;
}

// Mode 0644: the owner reads and writes, everyone else reads.
constexpr QFileDevice::Permissions kFilePermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
// Mode 0755: the file mode plus the execute bits, without which a folder cannot be entered.
constexpr QFileDevice::Permissions kFolderPermissions = kFilePermissions | QFileDevice::ExeOwner |
                                                        QFileDevice::ExeGroup | QFileDevice::ExeOther;
// Ends a listing whose next links lead on without end: pages 0 to 999 are read, asking for one
// more fails.
constexpr int kMaximumListingPages = 1000;
// Caps what Job::report() passes on, so that 1.0 comes from Job::finish() alone, once the model is
// in place.
constexpr double kLastProgressBeforeEnd = 0.99;
// resolveRevision() sends its own request without the stall watchdog of get(), so this time-out is
// what ends a silent lookup.
constexpr int kRevisionLookupTimeoutMs = 30000;

// Destinations with a download running in this process (main thread only).
QSet<QString>& runningDestinations() {
    // One set for the process rather than one per downloader: two ModelHubDownloader objects asked
    // for the same folder would otherwise write into the same staging files. download() adds the
    // cleaned path and takes it out on success and on failure.
    static QSet<QString> set;
    return set;
}

// Marked noreturn, so callers may use what they have just checked without a return after the call.
[[noreturn]] void fail(DownloadFailure failure, const QString& detail = QString(),
                       ConnectionTrouble trouble = ConnectionTrouble::none) {
    throw ModelHubDownloadError(failure, detail, trouble);
}

// What a network layer's error says about the connection.
ConnectionTrouble connectionTrouble(QNetworkReply::NetworkError error) {
    // `none` means the error could not be classed, not that the transfer went well. get() and
    // resolveRevision() turn it into connectionLost where no HTTP error status explains the
    // failure.
    switch (error) {
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError: return ConnectionTrouble::hostNotFound;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::UnknownProxyError: return ConnectionTrouble::noConnection;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
    // A transfer the time-out of the request ended.
    case QNetworkReply::OperationCanceledError: return ConnectionTrouble::timedOut;
    case QNetworkReply::SslHandshakeFailedError: return ConnectionTrouble::secureConnection;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError: return ConnectionTrouble::connectionLost;
    default: return ConnectionTrouble::none;
    }
}

// Creates `relative` below `root` (which must exist) one folder at a time, each 0755.
bool makeFolders(const QString& root, const QString& relative) {
    // For root "/cache" and relative "a/b" this makes "/cache/a", then "/cache/a/b". An empty
    // relative path creates nothing and succeeds, which fetchFile() relies on for files at the top
    // of a model.
    QString path = root;
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        if (!QFileInfo(path).isDir()) {
            if (!QDir().mkdir(path)) return false;
            // Set after mkdir because the process's umask may have taken bits away. A folder that
            // was there before keeps its own mode.
            QFile::setPermissions(path, kFolderPermissions);
        }
    }
    return true;
}

// Creates an absolute folder and any missing parents, each new one 0755.
bool makeAbsoluteFolder(const QString& path) {
    // With an empty root the first part already gives an absolute path: "" becomes "/home", then
    // "/home/x". The second test accepts a folder that came into being while mkdir failed.
    return makeFolders(QString(), path) || QFileInfo(path).isDir();
}

// The free bytes of the volume that holds `path` (or its nearest existing ancestor).
std::optional<qint64> availableBytes(const QString& path) {
    // A first download has no destination folder yet, and the volume can only be looked up through
    // a path that exists, so the probe climbs until it finds one.
    QString probe = path;
    while (!probe.isEmpty() && !QFileInfo::exists(probe)) {
        const QString parent = QFileInfo(probe).path();
        // The parent of the topmost folder is itself; without this stop the climb would not end.
        if (parent == probe) break;
        probe = parent;
    }
    QStorageInfo storage(probe);
    if (!storage.isValid() || !storage.isReady()) return std::nullopt;
    // Counts what the current user may take, which can be less than the volume's free bytes.
    return storage.bytesAvailable();
}

// Counts 1024³ bytes to the gigabyte: 1610612736 bytes give "1.5". Used for the text of the disk
// space error.
QString gigabytes(qint64 bytes) {
    return QString::number(double(bytes) / 1073741824.0, 'f', 1);
}

// A requirement of zero or less passes unchecked. Free space that cannot be read is logged and let
// through, so an unusual volume does not block the download; a full disk then shows as a write
// error.
void checkFreeSpace(const QString& path, qint64 required) {
    if (required <= 0) return;
    const std::optional<qint64> available = availableBytes(path);
    if (!available) {
        logger().error(QStringLiteral("Could not read the free space at %1").arg(path));
        return;
    }
    if (*available < required) {
        fail(DownloadFailure::insufficientDiskSpace,
             QStringLiteral("%1 GB needed, %2 GB available").arg(gigabytes(required), gigabytes(*available)));
    }
}

// Encodes part by part so that the slashes stay separators: "a b/c#d" becomes "a%20b/c%23d".
// Encoding the whole string would turn the slashes into "%2F".
QString encodedPath(const QString& path) {
    QStringList parts;
    for (const QString& part : path.split(QLatin1Char('/')))
        parts << QString::fromLatin1(QUrl::toPercentEncoding(part));
    return parts.join(QLatin1Char('/'));
}

// A URL below the hub base; `encodedTail` is already percent-encoded.
QUrl hubUrl(const QString& encodedTail) {
    // Trailing slashes go first, so that the join below yields exactly one whether or not the
    // stored address ends in one. The address is read anew for each URL built.
    QString base = ModelHubDownloader::baseUrl().toString(QUrl::FullyEncoded);
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    // Strict parsing takes the encoded tail as it is and gives an invalid URL for a malformed one
    // instead of repairing it.
    return QUrl(base + QLatin1Char('/') + encodedTail, QUrl::StrictMode);
}

// The target of a Link header's rel="next" entry, or an empty URL.
QUrl nextPageLink(const QByteArray& header, const QUrl& current) {
    static const QRegularExpression entry(QStringLiteral("<([^>]*)>\\s*;[^,]*rel=\"?next\"?"));
    const QRegularExpressionMatch match = entry.match(QString::fromUtf8(header));
    if (!match.hasMatch()) return QUrl();
    // A relative target is completed with the address of the page that carried it.
    return current.resolved(QUrl(match.captured(1)));
}

// Gives -1 for a missing file, which keeps it apart from an empty one: with 0, fetchFile() would
// take an absent file listed with no bytes as already staged.
qint64 fileSize(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() ? info.size() : -1;
}

// The completion marker of `destination`, empty when there is none that can be read.
QJsonObject readMarker(const QString& destination) {
    // A marker that is not valid JSON ends up as an empty object too, and isComplete() then treats
    // the folder as unfinished.
    QFile marker(destination + QLatin1Char('/') + ModelHubDownloader::completionMarkerName);
    if (!marker.open(QIODevice::ReadOnly)) return QJsonObject();
    return QJsonDocument::fromJson(marker.readAll()).object();
}

// The files a marker records, in path order.
QList<ModelHubFile> markerFiles(const QJsonObject& marker) {
    QList<ModelHubFile> files;
    for (const QJsonValue& value : marker.value(QStringLiteral("files")).toArray()) {
        const QJsonObject entry = value.toObject();
        ModelHubFile file;
        file.path = entry.value(QStringLiteral("path")).toString();
        // Read as a 64-bit integer, since weights can exceed 2 GB.
        file.size = entry.value(QStringLiteral("size")).toInteger(-1);
        file.sha256 = entry.value(QStringLiteral("sha256")).toString();
        file.gitOid = entry.value(QStringLiteral("gitOid")).toString();
        files << file;
    }
    // Sorted so that the comparison with the caller's choice in runDownload(), sorted the same
    // way, does not depend on the order in which files were requested.
    std::sort(files.begin(), files.end(), [](const ModelHubFile& a, const ModelHubFile& b) { return a.path < b.path; });
    return files;
}

// Where a download into `destination` is staged: <parent>/.murmela-downloads/<name>.
QString stagedFolder(const QString& destination) {
    // Staging sits in the destination's own parent, so the final step is a rename between
    // neighbours and normally needs no copying between volumes.
    const QFileInfo info(destination);
    return info.path() + QLatin1Char('/') + ModelHubDownloader::stagingFolderName + QLatin1Char('/') + info.fileName();
}

// The commit in the ".murmela-revision" of `folder`, or none.
std::optional<QString> readRevision(const QString& folder) {
    // Trimming drops the newline that writeRevision() adds. Text that is not a full commit counts
    // as no revision, so a damaged file leads to a new lookup instead of a bad URL.
    QFile file(folder + QLatin1Char('/') + ModelHubDownloader::revisionFileName);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString text = QString::fromLatin1(file.readAll()).trimmed();
    if (!ModelHubDownloader::isCommit(text)) return std::nullopt;
    return text;
}

// Keeps `commit` in the ".murmela-revision" of `folder`, which exists.
void writeRevision(const QString& folder, const QString& commit) {
    const QString path = folder + QLatin1Char('/') + ModelHubDownloader::revisionFileName;
    // QSaveFile writes to a temporary file and renames it on commit(), so an interruption leaves
    // the old commit or the new one, not half of either.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(commit.toLatin1() + '\n') < 0 || !file.commit())
        fail(DownloadFailure::fileSystemError, QStringLiteral("cannot write %1").arg(path));
    QFile::setPermissions(path, kFilePermissions);
}

}  // namespace

QString downloadFailureText(DownloadFailure failure) {
    // The English text for logs and what(); descriptionKey() serves the text for the user. With no
    // default case the compiler can point out an enumerator that was added without a text.
    switch (failure) {
    case DownloadFailure::alreadyDownloading: return QStringLiteral("A download into this folder is already running");
    case DownloadFailure::invalidDestination: return QStringLiteral("The model folder is not a usable path");
    case DownloadFailure::insufficientDiskSpace: return QStringLiteral("Not enough free disk space");
    case DownloadFailure::networkError: return QStringLiteral("The network transfer failed");
    case DownloadFailure::httpStatus: return QStringLiteral("The model hub answered with an error status");
    case DownloadFailure::notFound: return QStringLiteral("The model hub has no such repository, revision or file");
    case DownloadFailure::tooManyRedirects: return QStringLiteral("Too many redirects");
    case DownloadFailure::stalled: return QStringLiteral("The transfer stalled");
    case DownloadFailure::invalidListing: return QStringLiteral("The model hub's file listing could not be read");
    case DownloadFailure::emptyListing: return QStringLiteral("The model hub lists no files for this model");
    case DownloadFailure::unsafeFileName: return QStringLiteral("The file listing holds an unsafe file name");
    case DownloadFailure::sizeMismatch: return QStringLiteral("A downloaded file does not have the listed size");
    case DownloadFailure::hashMismatch: return QStringLiteral("A downloaded file does not match its checksum");
    case DownloadFailure::fileSystemError: return QStringLiteral("The model files could not be written");
    case DownloadFailure::cancelled: return QStringLiteral("The download was cancelled");
    }
    return QString();
}

// The connection trouble is optional detail. A stall gets timedOut when none was given, so
// isConnectionProblem() holds for it without its throwers having to say so.
ModelHubDownloadError::ModelHubDownloadError(DownloadFailure failure, QString detail, ConnectionTrouble trouble)
    : failure_(failure), detail_(std::move(detail)), trouble_(trouble) {
    // A stalled transfer is a connection that went silent.
    if (failure_ == DownloadFailure::stalled && trouble_ == ConnectionTrouble::none) trouble_ = ConnectionTrouble::timedOut;
    // Called in the body because message() reads failure_ and detail_, which must be set by then.
    setWhat(message());
}

// With a detail it reads like "Not enough free disk space: 3.2 GB needed, 1.1 GB available";
// without one the colon is left out.
QString ModelHubDownloadError::message() const {
    const QString text = downloadFailureText(failure_);
    return detail_.isEmpty() ? text : text + QStringLiteral(": ") + detail_;
}

// Judged by the trouble, not by the failure: an HTTP error status reached the hub and carries no
// trouble, so it does not count.
bool ModelHubDownloadError::isConnectionProblem() const { return trouble_ != ConnectionTrouble::none; }

// The connection trouble is looked at first because it says more than the failure. A networkError
// with hostNotFound gives "download.failure.host_not_found"; without a trouble the second switch
// maps the failure, where several failures share one key.
QString ModelHubDownloadError::descriptionKey() const {
    switch (trouble_) {
    case ConnectionTrouble::noConnection: return QStringLiteral("download.failure.no_connection");
    case ConnectionTrouble::hostNotFound: return QStringLiteral("download.failure.host_not_found");
    case ConnectionTrouble::timedOut: return QStringLiteral("download.failure.timed_out");
    case ConnectionTrouble::secureConnection: return QStringLiteral("download.failure.secure_connection");
    case ConnectionTrouble::connectionLost: return QStringLiteral("download.failure.connection_lost");
    case ConnectionTrouble::none: break;
    }
    switch (failure_) {
    case DownloadFailure::alreadyDownloading: return QStringLiteral("download.failure.already_running");
    case DownloadFailure::invalidDestination:
    case DownloadFailure::fileSystemError: return QStringLiteral("download.failure.cannot_save");
    case DownloadFailure::insufficientDiskSpace: return QStringLiteral("download.failure.disk_space");
    case DownloadFailure::networkError: return QStringLiteral("download.failure.connection_lost");
    case DownloadFailure::stalled: return QStringLiteral("download.failure.timed_out");
    case DownloadFailure::httpStatus:
    case DownloadFailure::tooManyRedirects: return QStringLiteral("download.failure.hub_error");
    case DownloadFailure::notFound: return QStringLiteral("download.failure.not_found");
    case DownloadFailure::invalidListing:
    case DownloadFailure::emptyListing:
    case DownloadFailure::unsafeFileName: return QStringLiteral("download.failure.bad_listing");
    case DownloadFailure::sizeMismatch:
    case DownloadFailure::hashMismatch: return QStringLiteral("download.failure.damaged_file");
    case DownloadFailure::cancelled: return QStringLiteral("download.failure.cancelled");
    }
    // Reached for a value outside the enumeration.
    return QStringLiteral("download.failure.hub_error");
}

QString ModelHubDownloadError::errorDescription() const { return L10n::string(descriptionKey()); }

// One running download.
struct ModelHubDownloader::Job {
    // The cleaned path that cancel() and isDownloading() compare with. Empty for listFiles(), and
    // for a revision lookup that was given no destination.
    QString destination;
    ProgressHandler progress;
    std::optional<ModelHubDownloadError> abortReason;  // set when the transfer is stopped on purpose
    // Becomes null by itself when the reply is destroyed, so abort() cannot reach a dead object.
    QPointer<QNetworkReply> reply;
    bool holdsDestination = false;  // a download, counted in runningDestinations()
    // Set by runDownload() once the files are known. Until then it is zero and report() stays
    // silent.
    qint64 total = 0;
    qint64 completedBytes = 0;  // bytes of files already finished
    // The highest share passed on so far. A file that starts over after an ignored byte range
    // therefore does not move the progress backwards.
    double lastProgress = 0.0;
    bool ended = false;

    // Called before a transfer, after waits and between files: a job aborted while no reply was
    // running is noticed here.
    void throwIfAborted() const {
        if (abortReason) throw *abortReason;
    }
    // Stops the transfer; the abort itself runs from the event loop so that
    // the waiting coroutine never resumes inside a signal of its own objects.
    void abort(const ModelHubDownloadError& reason) {
        // The first reason stands: a stall followed by a cancel is still reported as a stall.
        // Without a running reply the reason alone is kept, for the next throwIfAborted().
        if (!abortReason) abortReason = reason;
        if (QNetworkReply* current = reply.data())
            QMetaObject::invokeMethod(current, &QNetworkReply::abort, Qt::QueuedConnection);
    }
    // With 1000 bytes in total, 500 done gives 0.5 and 1000 done gives 0.99. Values that do not
    // exceed the last one are dropped, as is everything after the end.
    void report(qint64 bytesDone) {
        if (ended || total <= 0) return;
        const double value = std::min(kLastProgressBeforeEnd, double(bytesDone) / double(total));
        if (value <= lastProgress) return;
        lastProgress = value;
        if (progress) progress(value);
    }
    // Passes 1.0 on once; a second call, or one after a failure has set `ended`, does nothing.
    void finish() {
        if (ended) return;
        ended = true;
        lastProgress = 1.0;
        if (progress) progress(1.0);
    }
};

// What outlives the reply: get() copies these values before the reply is deleted. `url` is the
// address after redirects, and `link` the raw header that leads to the next page of a listing.
struct ModelHubDownloader::Fetch {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QUrl url;
    QByteArray link;
};

// The network manager is a child of the downloader and is destroyed with it, along with its
// replies.
ModelHubDownloader::ModelHubDownloader(QObject* parent) : QObject(parent), network_(new QNetworkAccessManager(this)) {}

// runningDestinations() outlives this object, so a path left in it would block that folder for the
// rest of the process. Jobs without holdsDestination are skipped: a revision lookup may name the
// same folder, but the entry is not its own.
ModelHubDownloader::~ModelHubDownloader() {
    for (const std::shared_ptr<Job>& job : jobs_) {
        if (job->holdsDestination) runningDestinations().remove(job->destination);
    }
}

QUrl ModelHubDownloader::baseUrl() {
    const std::optional<QString> stored = UserDefaults::standard().stringForKey(baseURLKey);
    if (stored && !stored->trimmed().isEmpty()) {
        const QUrl url(stored->trimmed(), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
            return url;
        logger().error(QStringLiteral("Ignoring unusable model hub address: %1").arg(*stored));
    }
    return QUrl(defaultBaseURL);
}

// Guards the paths that get joined below the staging and model folders. "onnx/model.onnx" passes;
// "/x", "../x", "a//b" and "a/" do not. The backslash is refused because it separates folders on
// Windows, and control characters because they do not belong in names or log lines.
bool ModelHubDownloader::isSafeRelativePath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))) return false;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    }
    for (const QString& part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    }
    return true;
}

// Picks the files of one model from a listing, in the order required, optional, models. Missing
// names are collected instead of failing at the first, so that the error gives them together.
QList<ModelHubFile> ModelHubDownloader::chooseModelFiles(const QList<ModelHubFile>& listing, const QStringList& required,
                                                         const QStringList& optional, const QStringList& models,
                                                         const QString& repository, const QString& revision) {
    QList<ModelHubFile> chosen;
    QStringList missing;
    // Adds a file that must be there. One listed with no bytes counts as missing, with a note
    // saying so.
    const auto take = [&](const QString& name) {
        const std::optional<ModelHubFile> file = findFile(listing, name);
        if (!file) {
            missing << name;
            return false;
        }
        if (file->size <= 0) {
            missing << name + QStringLiteral(" (listed empty)");
            return false;
        }
        chosen << *file;
        return true;
    };
    for (const QString& name : required) take(name);
    // An absent optional file is no failure, and an empty one is accepted, unlike in take().
    for (const QString& name : optional) {
        if (const std::optional<ModelHubFile> file = findFile(listing, name)) chosen << *file;
    }
    for (const QString& name : models) {
        // The name is already among the missing ones, and data files without their model would be
        // of no use.
        if (!take(name)) continue;
        // A model too large for one file keeps its weights beside it, in one
        // file or in numbered parts.
        const QRegularExpression external(QLatin1Char('^') + QRegularExpression::escape(name) +
                                          QStringLiteral("_data(_[0-9]+)?$"));
        // For "onnx/model.onnx" this takes "onnx/model.onnx_data" and "onnx/model.onnx_data_1" but
        // not "onnx/model.onnx.data". Data files are not demanded, since the listing cannot tell
        // whether the model refers to them.
        for (const ModelHubFile& file : listing) {
            if (external.match(file.path).hasMatch()) chosen << file;
        }
    }
    if (!missing.isEmpty())
        fail(DownloadFailure::notFound, QStringLiteral("required files missing from the listing of %1 at %2: %3")
                                            .arg(repository, revision, missing.join(QStringLiteral(", "))));
    return chosen;
}

// The comparison is exact, including case and folder. The caller gets a copy, independent of the
// list.
std::optional<ModelHubFile> ModelHubDownloader::findFile(const QList<ModelHubFile>& files, const QString& path) {
    for (const ModelHubFile& file : files) {
        if (file.path == path) return file;
    }
    return std::nullopt;
}

// Full length and lower case are demanded: a shortened hash or an upper-case one is treated like a
// branch name and looked up at the hub.
bool ModelHubDownloader::isCommit(const QString& revision) {
    static const QRegularExpression commit(QStringLiteral("^[0-9a-f]{40}$"));
    return commit.match(revision).hasMatch();
}

// Looks in three places, the strongest first: the finished folder, the staging folder of an
// unfinished download, then the marker. A finished model thus keeps its commit even when a staged
// attempt beside it holds another.
std::optional<QString> ModelHubDownloader::keptRevision(const QString& destination, const QString& repository) {
    const QString cleaned = QDir::cleanPath(destination);
    if (std::optional<QString> finished = readRevision(cleaned)) return finished;
    if (std::optional<QString> staged = readRevision(stagedFolder(cleaned))) return staged;
    // A finished download records its commit in its marker.
    if (isComplete(cleaned, repository)) {
        // The marker records the revision as requested, which may be a branch such as "main"; that
        // names no commit and gives none.
        const QString commit = readMarker(cleaned).value(QStringLiteral("revision")).toString();
        if (isCommit(commit)) return commit;
    }
    return std::nullopt;
}

// An empty repository or revision leaves that comparison out, and the subfolder is compared only
// along with the repository. Files are judged by presence and size without reading their contents,
// which keeps the check quick for models of several gigabytes. A marker that lists no files does
// not count as complete.
bool ModelHubDownloader::isComplete(const QString& destination, const QString& repository, const QString& revision,
                                    const QString& subfolder) {
    const QJsonObject object = readMarker(destination);
    if (object.isEmpty()) return false;
    if (!repository.isEmpty() && object.value(QStringLiteral("repository")).toString() != repository) return false;
    if (!revision.isEmpty() && object.value(QStringLiteral("revision")).toString() != revision) return false;
    if (!repository.isEmpty() && object.value(QStringLiteral("subfolder")).toString() != subfolder) return false;
    const QJsonArray files = object.value(QStringLiteral("files")).toArray();
    if (files.isEmpty()) return false;
    for (const QJsonValue& value : files) {
        const QString path = value.toObject().value(QStringLiteral("path")).toString();
        const qint64 size = value.toObject().value(QStringLiteral("size")).toInteger(-1);
        if (!isSafeRelativePath(path) || fileSize(destination + QLatin1Char('/') + path) != size) return false;
    }
    return true;
}

// Returns before the transfer has stopped: the abort is queued, and the waiting download() throws
// `cancelled` when it resumes. Until then isDownloading() stays true. The path is cleaned so that
// "/a/b/" finds the job of "/a/b".
void ModelHubDownloader::cancel(const QString& destination) {
    const QString key = QDir::cleanPath(destination);
    const QList<std::shared_ptr<Job>> jobs = jobs_;
    for (const std::shared_ptr<Job>& job : jobs) {
        if (job->destination == key) job->abort(ModelHubDownloadError(DownloadFailure::cancelled));
    }
}

// Also reaches listings, which have no destination to cancel them by. The loop runs over a copy,
// so changes to jobs_ cannot disturb it.
void ModelHubDownloader::cancelAll() {
    const QList<std::shared_ptr<Job>> jobs = jobs_;
    for (const std::shared_ptr<Job>& job : jobs) job->abort(ModelHubDownloadError(DownloadFailure::cancelled));
}

// Looks at this downloader's own jobs, and so counts a revision lookup for the folder too.
// download() refuses by runningDestinations(), which covers the whole process.
bool ModelHubDownloader::isDownloading(const QString& destination) const {
    const QString key = QDir::cleanPath(destination);
    for (const std::shared_ptr<Job>& job : jobs_) {
        if (job->destination == key) return true;
    }
    return false;
}

// Deletes what an unfinished download left in staging; the model folder itself is not touched.
// False means that a download into it is running, that the staging folder is a link or the name is
// empty, or that something could not be deleted.
bool ModelHubDownloader::removePartialDownload(const QString& destination) {
    const QString cleaned = QDir::cleanPath(destination);
    if (runningDestinations().contains(cleaned)) return false;
    const QString parent = QFileInfo(cleaned).path();
    const QString staging = parent + QLatin1Char('/') + stagingFolderName;
    const QString name = QFileInfo(cleaned).fileName();
    if (name.isEmpty() || QFileInfo(staging).isSymLink()) return false;
    bool removed = true;
    // The suffixes stand for the verified files, the files in transfer and a replaced model that
    // was moved aside.
    for (const QString& suffix : {QString(), QStringLiteral(".partial"), QStringLiteral(".previous")}) {
        QDir folder(staging + QLatin1Char('/') + name + suffix);
        // The removal stands left of && so that it still runs after an earlier folder has failed.
        if (folder.exists()) removed = folder.removeRecursively() && removed;
    }
    QDir(parent).rmdir(stagingFolderName);  // only when no other download uses it
    return removed;
}

// Sends one GET and passes the body to `sink` piece by piece as it arrives, so that large files
// are not held in memory. It returns after a 2xx answer and throws otherwise. A sink that returns
// false ends the transfer, and the caller must keep the precise reason itself.
QCoro::Task<ModelHubDownloader::Fetch> ModelHubDownloader::get(std::shared_ptr<Job> job, QUrl url, qint64 rangeStart,
                                                               std::function<bool(const QByteArray&)> sink) {
    job->throwIfAborted();
    QNetworkRequest request(url);
    // A redirect from https to http is refused by Qt and shows up as InsecureRedirectError below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(maximumRedirects_);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Murmela"));
    // The hub's files are served as they are; a compressed transfer would
    // break byte ranges.
    request.setRawHeader("Accept-Encoding", "identity");
    // A start of 1000 sends "bytes=1000-", the rest of the file from that byte on. The server may
    // still answer 200 with the whole file, which the sink in fetchFile() deals with.
    if (rangeStart > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(rangeStart) + '-');

    QNetworkReply* reply = network_->get(request);
    job->reply = reply;
    QTimer watchdog;
    // Restarted whenever something arrives, so it limits the silence and not the length of the
    // transfer: a slow download of many hours passes.
    watchdog.setSingleShot(true);
    watchdog.setInterval(stallTimeoutMs_);
    QObject::connect(&watchdog, &QTimer::timeout, reply, [job, url, limit = stallTimeoutMs_] {
        job->abort(ModelHubDownloadError(DownloadFailure::stalled,
                                         QStringLiteral("nothing received for %1 ms from %2").arg(limit).arg(url.path())));
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &watchdog, [&watchdog] { watchdog.start(); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, job, &sink, &watchdog] {
        watchdog.start();
        // Read before the status is looked at, so that the body of an error page is dropped
        // instead of piling up in the reply's buffer.
        const QByteArray data = reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Only a successful answer's body is content; error pages are not.
        if (job->abortReason || data.isEmpty() || (status != 200 && status != 206)) return;
        // A general reason that merely stops the transfer; fetchFile() reports the sink's own
        // error in its place.
        if (!sink(data)) job->abort(ModelHubDownloadError(DownloadFailure::networkError, QStringLiteral("transfer stopped")));
    });
    watchdog.start();
    // A signal that has already been emitted does not come again, so waiting on a finished reply
    // would not end.
    if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
    watchdog.stop();

    // Copied now because the reply is released just below.
    Fetch fetch;
    fetch.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    fetch.error = reply->error();
    fetch.errorString = reply->errorString();
    fetch.url = reply->url();
    fetch.link = reply->rawHeader("Link");
    job->reply = nullptr;
    // The connected lambdas refer to `sink` and `watchdog`, which live in this coroutine. The
    // reply lives on until the event loop deletes it and must not call them after that.
    reply->disconnect();
    reply->deleteLater();

    // Comes before the reply's own error: an aborted reply reports OperationCanceledError, which
    // would otherwise turn a cancel into a time-out.
    job->throwIfAborted();
    if (fetch.error == QNetworkReply::TooManyRedirectsError) fail(DownloadFailure::tooManyRedirects, url.toString());
    if (fetch.error == QNetworkReply::InsecureRedirectError)
        fail(DownloadFailure::networkError, QStringLiteral("refused a redirect from https to http for %1").arg(url.path()),
             ConnectionTrouble::secureConnection);
    if (fetch.status == 404) fail(DownloadFailure::notFound, url.path());
    // Status 0 means that no HTTP answer came and is left to the check below. HTTP errors are
    // dealt with first because Qt reports them as network errors as well, and the status says
    // more.
    if (fetch.status != 0 && (fetch.status < 200 || fetch.status > 299))
        fail(DownloadFailure::httpStatus, QStringLiteral("HTTP %1 for %2").arg(fetch.status).arg(url.path()));
    if (fetch.error != QNetworkReply::NoError) {
        // Whatever the network layer could not tell apart is a transfer
        // that broke off.
        const ConnectionTrouble trouble = connectionTrouble(fetch.error);
        fail(DownloadFailure::networkError, fetch.errorString,
             trouble == ConnectionTrouble::none ? ConnectionTrouble::connectionLost : trouble);
    }
    co_return fetch;
}

// Reads the repository's recursive file tree page by page and returns its files with sizes and
// checksums, the paths relative to `subfolder`. One malformed entry fails the whole listing, so a
// model is not fetched from a list with gaps.
QCoro::Task<QList<ModelHubFile>> ModelHubDownloader::fetchListing(std::shared_ptr<Job> job, QString repository,
                                                                  QString revision, QString subfolder) {
    // The revision is encoded as a single component: a branch "a/b" becomes "a%2Fb" and cannot be
    // read as a longer path.
    QUrl url = hubUrl(QStringLiteral("api/models/") + encodedPath(repository) + QStringLiteral("/tree/") +
                      QString::fromLatin1(QUrl::toPercentEncoding(revision)) + QStringLiteral("?recursive=1"));
    QList<ModelHubFile> files;
    QSet<QString> seen;
    // The slash belongs to the prefix, so that "onnx" does not take in "onnx-old/model.onnx".
    const QString prefix = subfolder.isEmpty() ? QString() : subfolder + QLatin1Char('/');
    // Runs until a page has no next link, which leaves `url` empty.
    for (int page = 0; url.isValid() && !url.isEmpty(); ++page) {
        if (page >= kMaximumListingPages) fail(DownloadFailure::invalidListing, QStringLiteral("too many pages"));
        QByteArray body;
        // Named, not a temporary of the co_await (g++ 12 destroys those twice).
        const std::function<bool(const QByteArray&)> sink = [&body](const QByteArray& data) {
            body += data;
            // Returning false once a page has reached 256 MB stops the transfer, so that an
            // endless answer cannot fill the memory.
            return body.size() < 256 * 1024 * 1024;
        };
        const Fetch fetch = co_await get(job, url, 0, sink);
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isArray())
            fail(DownloadFailure::invalidListing, parseError.errorString());
        for (const QJsonValue& value : document.array()) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("type")).toString() != QLatin1String("file")) continue;
            const QJsonValue pathValue = entry.value(QStringLiteral("path"));
            const QJsonValue sizeValue = entry.value(QStringLiteral("size"));
            // toInteger(-1) also gives -1 for a number that is not whole, such as 1.5, so that is
            // refused like a negative size.
            if (!pathValue.isString() || !sizeValue.isDouble() || sizeValue.toInteger(-1) < 0)
                fail(DownloadFailure::invalidListing, QStringLiteral("an entry without a path or size"));
            const QString path = pathValue.toString();
            if (!isSafeRelativePath(path)) fail(DownloadFailure::unsafeFileName, path);
            // `seen` spans the pages and holds full paths. Two entries for one path could disagree
            // on size or checksum, and nothing would tell which one applies.
            if (seen.contains(path)) fail(DownloadFailure::invalidListing, QStringLiteral("%1 is listed twice").arg(path));
            seen.insert(path);
            if (!prefix.isEmpty() && !path.startsWith(prefix)) continue;
            ModelHubFile file;
            // With the subfolder "onnx", "onnx/model.onnx" is kept as "model.onnx"; runDownload()
            // puts the subfolder back for the URL.
            file.path = path.mid(prefix.size());
            file.size = sizeValue.toInteger();
            const QJsonObject lfs = entry.value(QStringLiteral("lfs")).toObject();
            if (lfs.isEmpty()) {
                // A file kept in the repository itself: its git object id.
                static const QRegularExpression objectId(QStringLiteral("^[0-9a-fA-F]{40}$"));
                const QJsonValue oid = entry.value(QStringLiteral("oid"));
                // An absent id is allowed and leaves gitOid empty, in which case fetchFile()
                // checks the size alone. An id that is present but malformed ends the listing.
                if (!oid.isUndefined() && !oid.isNull()) {
                    if (!objectId.match(oid.toString()).hasMatch())
                        fail(DownloadFailure::invalidListing, QStringLiteral("bad object id for %1").arg(path));
                    // Lower case, because fetchFile() compares it exactly with the output of
                    // toHex(), which is lower case.
                    file.gitOid = oid.toString().toLower();
                }
            } else {
                static const QRegularExpression sha(QStringLiteral("^[0-9a-fA-F]{64}$"));
                const QString oid = lfs.value(QStringLiteral("oid")).toString();
                const qint64 lfsSize = lfs.value(QStringLiteral("size")).toInteger(-1);
                if (!sha.match(oid).hasMatch() || lfsSize < 0)
                    fail(DownloadFailure::invalidListing, QStringLiteral("bad checksum entry for %1").arg(path));
                file.sha256 = oid.toLower();
                // The LFS entry's size is that of the content itself and replaces the one read
                // above.
                file.size = lfsSize;
            }
            // The marker's name at the top of the model folder is ours.
            if (file.path == completionMarkerName) fail(DownloadFailure::unsafeFileName, path);
            files << file;
        }
        // Resolved against the address that really answered, after redirects.
        url = nextPageLink(fetch.link, fetch.url);
    }
    co_return files;
}

// Registers a job so that cancelAll() can stop the listing, and takes it out again whether the
// listing succeeds or throws. With no destination it does not count in runningDestinations().
QCoro::Task<QList<ModelHubFile>> ModelHubDownloader::listFiles(QString repository, QString revision, QString subfolder) {
    auto job = std::make_shared<Job>();
    jobs_ << job;
    try {
        QList<ModelHubFile> files = co_await fetchListing(job, repository, revision, subfolder);
        jobs_.removeOne(job);
        co_return files;
    } catch (...) {
        jobs_.removeOne(job);
        throw;
    }
}

// Fetches one file into "<name>.partial", checks size and checksum there, then moves it to the
// staged folder. A file in the staged folder with the listed size has therefore been checked, and
// one in the partial folder may be continued. Adds the file's size to completedBytes when done.
QCoro::Task<void> ModelHubDownloader::fetchFile(std::shared_ptr<Job> job, ModelHubFile file, QString remotePath) {
    const QString staging = QFileInfo(job->destination).path() + QLatin1Char('/') + stagingFolderName;
    const QString name = QFileInfo(job->destination).fileName();
    const QString finalRoot = staging + QLatin1Char('/') + name;
    const QString partialRoot = staging + QLatin1Char('/') + name + QStringLiteral(".partial");
    const QString finalPath = finalRoot + QLatin1Char('/') + file.path;
    const QString partialPath = partialRoot + QLatin1Char('/') + file.path;
    // QFileInfo gives "." for "config.json", which becomes the empty folder; "onnx/model.onnx"
    // gives "onnx".
    const QString folder = QFileInfo(file.path).path() == QLatin1String(".") ? QString() : QFileInfo(file.path).path();

    // A file verified in an earlier attempt is kept.
    if (fileSize(finalPath) == file.size) {
        job->completedBytes += file.size;
        job->report(job->completedBytes);
        co_return;
    }
    // A staged file of another size is stale, and QFile::rename() at the end would refuse to
    // replace it.
    QFile::remove(finalPath);
    if (!makeFolders(partialRoot, folder) || !makeFolders(finalRoot, folder))
        fail(DownloadFailure::fileSystemError, QStringLiteral("cannot create the folder for %1").arg(file.path));

    // A missing partial file has size -1 and starts at byte 0.
    qint64 offset = std::max<qint64>(0, fileSize(partialPath));
    // More bytes than listed cannot be the beginning of this file.
    if (offset > file.size) {
        QFile::remove(partialPath);
        offset = 0;
    }
    // The checksum: the SHA-256 sum of an LFS file, else the git object id
    // (SHA-1 over a "blob <size>" header and the content), else none.
    const bool checksSha256 = !file.sha256.isEmpty();
    const bool checksObjectId = !checksSha256 && !file.gitOid.isEmpty();
    const bool checksContent = checksSha256 || checksObjectId;
    auto hash = std::make_shared<QCryptographicHash>(checksSha256 ? QCryptographicHash::Sha256 : QCryptographicHash::Sha1);
    // Kept as a function because the checksum must begin again when the server sends the file from
    // the start. For a git object id of a 12-byte file the header is "blob 12" and a zero byte;
    // the size is that of the whole file, even when resuming.
    const auto startHash = [hash, checksObjectId, size = file.size] {
        hash->reset();
        if (checksObjectId) {
            QByteArray header = "blob " + QByteArray::number(size);
            header.append('\0');
            hash->addData(header);
        }
    };
    startHash();
    if (offset > 0 && checksContent) {
        // The part already on disk goes into the checksum first, off the main thread.
        const qint64 prefixBytes = offset;
        // The lambda holds copies and shares the hash, and the coroutine waits for it, so the two
        // do not use the hash at the same time. Bytes it could not read are absent from the sum,
        // and the comparison at the end then rejects the file.
        QCoro::Task<> hashing = async::onWorkerPool([hash, partialPath, prefixBytes] {
            QFile part(partialPath);
            if (!part.open(QIODevice::ReadOnly)) return;
            qint64 left = prefixBytes;
            while (left > 0) {
                // Pieces of at most 4 MB keep the memory small for parts of several gigabytes.
                const QByteArray chunk = part.read(std::min<qint64>(left, 4 * 1024 * 1024));
                if (chunk.isEmpty()) break;
                hash->addData(chunk);
                left -= chunk.size();
            }
        });
        co_await hashing;
        job->throwIfAborted();
    }

    QFile out(partialPath);
    // Append mode continues after the bytes on disk and creates the file if it is missing. A file
    // listed with no bytes gets created here and needs no request.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append))
        fail(DownloadFailure::fileSystemError, out.errorString());
    out.setPermissions(kFilePermissions);

    job->report(job->completedBytes + offset);
    if (offset < file.size) {
        if (offset > 0) logger().info(QStringLiteral("Resuming %1 at byte %2").arg(file.path).arg(offset));
        qint64 received = offset;
        bool started = false;
        // get() learns no more from the sink than true or false, so the precise reason is kept
        // here.
        std::optional<ModelHubDownloadError> sinkError;
        QNetworkReply* current = nullptr;
        const QUrl url = hubUrl(encodedPath(remotePath));
        // Handles the pieces of the body. Resuming a 1000-byte file at 600, an answer 206 with
        // "bytes 600-999/1000" is appended; an answer 200 carries the whole file, so the 600 bytes
        // are dropped and `received` restarts at 0. The first piece decides, since the headers
        // have arrived by then.
        auto sink = [&](const QByteArray& data) {
            if (!started) {
                started = true;
                current = job->reply.data();
                const int status = current ? current->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
                if (offset > 0 && status == 200) {
                    // The server ignored the range: start the file over.
                    out.resize(0);
                    out.seek(0);
                    // The sum already holds the old part, which is about to arrive again.
                    startHash();
                    received = 0;
                } else if (offset > 0 && status == 206) {
                    const QByteArray range = current->rawHeader("Content-Range");
                    static const QRegularExpression start(QStringLiteral("^bytes (\\d+)-"));
                    const QRegularExpressionMatch match = start.match(QString::fromLatin1(range));
                    // Appending a range that starts elsewhere would join bytes that do not belong
                    // together.
                    if (!match.hasMatch() || match.captured(1).toLongLong() != offset) {
                        sinkError = ModelHubDownloadError(DownloadFailure::networkError,
                                                          QStringLiteral("unexpected byte range for %1").arg(file.path));
                        return false;
                    }
                }
            }
            // Tested before writing, so the partial file does not grow past the listed size
            // however much the server sends.
            if (received + data.size() > file.size) {
                sinkError = ModelHubDownloadError(DownloadFailure::sizeMismatch,
                                                  QStringLiteral("%1 is larger than %2 bytes").arg(file.path).arg(file.size));
                return false;
            }
            if (out.write(data) != data.size()) {
                sinkError = ModelHubDownloadError(DownloadFailure::fileSystemError, out.errorString());
                return false;
            }
            // After the write, so that the sum covers what was handed to the file.
            if (checksContent) hash->addData(data);
            received += data.size();
            job->report(job->completedBytes + received);
            return true;
        };
        // The error is held back so that the file is closed and the sink's reason looked at before
        // anything is thrown.
        std::optional<ModelHubDownloadError> transferError;
        try {
            co_await get(job, url, offset, sink);
        } catch (const ModelHubDownloadError& error) {
            transferError = error;
        }
        out.close();
        // The sink's reason goes first: when the sink stops a transfer, get() throws too, but only
        // with "transfer stopped". After a failed write the partial file stays for a later
        // attempt.
        if (sinkError) {
            // A file that grew beyond its size or came with a wrong range is not worth resuming.
            if (sinkError->failure() != DownloadFailure::fileSystemError) QFile::remove(partialPath);
            throw *sinkError;
        }
        // The partial file stays here and after a short transfer, so the next attempt resumes at
        // its end.
        if (transferError) throw *transferError;
        if (received < file.size) {
            fail(DownloadFailure::networkError,
                 QStringLiteral("the transfer of %1 ended after %2 of %3 bytes").arg(file.path).arg(received).arg(file.size),
                 ConnectionTrouble::connectionLost);
        }
    } else {
        out.close();  // the partial file is already whole (or the file is empty)
    }

    // Measured after close(), which writes out buffered bytes, so it is the size on disk that
    // counts.
    const qint64 size = fileSize(partialPath);
    if (size != file.size) {
        QFile::remove(partialPath);
        fail(DownloadFailure::sizeMismatch, QStringLiteral("%1 has %2 bytes, listed %3").arg(file.path).arg(size).arg(file.size));
    }
    if (checksContent) {
        const QString digest = QString::fromLatin1(hash->result().toHex());
        const QString expected = checksSha256 ? file.sha256 : file.gitOid;
        if (digest != expected) {
            // Removed because a resume would build on the damaged bytes and fail in the same way
            // again.
            QFile::remove(partialPath);
            logger().error(QStringLiteral("Checksum mismatch for %1 (%2): %3, expected %4")
                               .arg(file.path, checksSha256 ? QStringLiteral("SHA-256") : QStringLiteral("git object id"),
                                    digest, expected));
            fail(DownloadFailure::hashMismatch, file.path);
        }
    }
    // This move marks the file as checked: a later attempt finds it at its listed size and skips
    // it.
    if (!QFile::rename(partialPath, finalPath))
        fail(DownloadFailure::fileSystemError, QStringLiteral("cannot move %1 into the staging folder").arg(file.path));
    QFile::setPermissions(finalPath, kFilePermissions);
    job->completedBytes += file.size;
    job->report(job->completedBytes);
}

// Does the work of download() once the destination is claimed: returns early for a complete model,
// settles the file list, checks the space, stages the files, writes the marker and swaps the
// folder in. An error before the swap leaves the old model where it was, and the staged files for
// a later attempt.
QCoro::Task<QString> ModelHubDownloader::runDownload(std::shared_ptr<Job> job, Request request) {
    const QString destination = job->destination;
    QList<ModelHubFile> chosen;
    if (request.files) {
        chosen = *request.files;
        // The sorted copy serves the comparison with the marker and the checks; the transfer keeps
        // the caller's order.
        std::sort(chosen.begin(), chosen.end(), [](const ModelHubFile& a, const ModelHubFile& b) { return a.path < b.path; });
    }
    // Answered from the disk without asking the hub. When the caller names the files, the marker's
    // must equal them, so a changed size or checksum leads to a new download.
    if (isComplete(destination, request.repository, request.revision, request.subfolder) &&
        (!request.files || markerFiles(readMarker(destination)) == chosen)) {
        logger().info(QStringLiteral("Model already complete at %1").arg(destination));
        job->finish();
        co_return destination;
    }
    if (request.files) {
        // The caller's choice is checked like a listing.
        QSet<QString> seen;
        for (const ModelHubFile& file : chosen) {
            // Both reserved names are files this class writes into the same folder, and a model
            // file of that name would collide with them.
            if (!isSafeRelativePath(file.path) || file.path == completionMarkerName || file.path == revisionFileName)
                fail(DownloadFailure::unsafeFileName, file.path);
            if (file.size < 0 || seen.contains(file.path))
                fail(DownloadFailure::invalidListing, QStringLiteral("%1 is chosen twice or without a size").arg(file.path));
            seen.insert(file.path);
        }
    }
    // The caller's own minimum, checked before the hub is asked for anything.
    checkFreeSpace(destination, request.requiredFreeBytes);

    QList<ModelHubFile> files;
    if (request.files) {
        files = *request.files;
    } else {
        logger().info(QStringLiteral("Listing %1 at %2").arg(request.repository, request.revision));
        QList<ModelHubFile> listed = co_await fetchListing(job, request.repository, request.revision, request.subfolder);
        files = std::move(listed);
    }
    if (files.isEmpty()) fail(DownloadFailure::emptyListing, request.subfolder.isEmpty() ? request.repository : request.subfolder);

    const QString parent = QFileInfo(destination).path();
    const QString name = QFileInfo(destination).fileName();
    const QString staging = parent + QLatin1Char('/') + stagingFolderName;
    const QString finalRoot = staging + QLatin1Char('/') + name;
    const QString partialRoot = finalRoot + QStringLiteral(".partial");

    // The bytes still to fetch must fit, after what earlier attempts left.
    qint64 remaining = 0;
    // A 1000-byte file of which 300 lie in the partial folder adds 1000 to the total but 700 to
    // what must still fit. A staged file adds nothing to the latter.
    for (const ModelHubFile& file : files) {
        job->total += file.size;
        const qint64 staged = fileSize(finalRoot + QLatin1Char('/') + file.path);
        if (staged == file.size) continue;
        const qint64 partial = std::max<qint64>(0, fileSize(partialRoot + QLatin1Char('/') + file.path));
        remaining += file.size - std::min(partial, file.size);
    }
    checkFreeSpace(destination, remaining);

    // The staging folder is ours; a link there could lead the files elsewhere.
    if (QFileInfo(staging).isSymLink() || QFileInfo(finalRoot).isSymLink() || QFileInfo(partialRoot).isSymLink())
        fail(DownloadFailure::fileSystemError, QStringLiteral("%1 is a symbolic link").arg(staging));
    // The order matters: makeFolders() needs a root that exists, so the parent comes first, then
    // the staging folder, then the two folders of this model.
    if (!makeAbsoluteFolder(parent) || !makeFolders(parent, stagingFolderName) || !makeFolders(staging, name) ||
        !makeFolders(staging, name + QStringLiteral(".partial")))
        fail(DownloadFailure::fileSystemError, QStringLiteral("cannot create %1").arg(staging));
    // A download at a commit keeps it beside its files: a resume and later
    // fetches take the same one (pinRevision), and it moves into place with
    // the marker.
    if (isCommit(request.revision) && readRevision(finalRoot) != request.revision) writeRevision(finalRoot, request.revision);

    logger().info(QStringLiteral("Downloading %1 files (%2 bytes) into %3").arg(files.size()).arg(job->total).arg(destination));
    const QString remotePrefix = request.repository + QStringLiteral("/resolve/") + request.revision + QLatin1Char('/');
    // One file at a time: the job has a single reply and a single count of finished bytes.
    for (const ModelHubFile& file : files) {
        job->throwIfAborted();
        const QString repositoryPath = request.subfolder.isEmpty() ? file.path : request.subfolder + QLatin1Char('/') + file.path;
        // Joined unencoded; the request encodes each component.
        co_await fetchFile(job, file, remotePrefix + repositoryPath);
    }
    // The last point at which a cancel is noticed; from here on nothing waits, and the swap runs
    // through.
    job->throwIfAborted();

    // The marker is the last file written; then the folder moves into place whole.
    QJsonArray listed;
    for (const ModelHubFile& file : files) {
        listed.append(QJsonObject{{QStringLiteral("path"), file.path},
                                  {QStringLiteral("size"), file.size},
                                  {QStringLiteral("sha256"), file.sha256},
                                  {QStringLiteral("gitOid"), file.gitOid}});
    }
    const QJsonObject marker{{QStringLiteral("repository"), request.repository},
                             {QStringLiteral("revision"), request.revision},
                             {QStringLiteral("subfolder"), request.subfolder},
                             {QStringLiteral("files"), listed}};
    const QString markerPath = finalRoot + QLatin1Char('/') + completionMarkerName;
    // Written through a temporary file, so a marker cut short by an interruption is not left under
    // its name.
    QSaveFile markerFile(markerPath);
    if (!markerFile.open(QIODevice::WriteOnly) || markerFile.write(QJsonDocument(marker).toJson()) < 0 ||
        !markerFile.commit())
        fail(DownloadFailure::fileSystemError, QStringLiteral("cannot write %1").arg(markerPath));
    QFile::setPermissions(markerPath, kFilePermissions);

    // A rename does not replace a filled folder, so the old model is first moved aside under this
    // name.
    const QString previous = staging + QLatin1Char('/') + name + QStringLiteral(".previous");
    // Clears what an interrupted run may have left, which would make the rename below fail.
    QDir(previous).removeRecursively();
    // exists() follows links and gives false for one whose target is gone, yet such a link still
    // occupies the name.
    const bool hadPrevious = QFileInfo::exists(destination) || QFileInfo(destination).isSymLink();
    if (hadPrevious && !QFile::rename(destination, previous))
        fail(DownloadFailure::fileSystemError, QStringLiteral("cannot replace %1").arg(destination));
    if (!QFile::rename(finalRoot, destination)) {
        // Puts the old model back, so that a failed swap does not leave the destination empty.
        if (hadPrevious) QFile::rename(previous, destination);
        fail(DownloadFailure::fileSystemError, QStringLiteral("cannot move the model into %1").arg(destination));
    }
    QFile::setPermissions(destination, kFolderPermissions);
    // The old model is deleted once the new one stands in its place.
    if (hadPrevious) QDir(previous).removeRecursively();
    QDir(partialRoot).removeRecursively();
    QDir(parent).rmdir(stagingFolderName);  // only when no other download uses it

    logger().info(QStringLiteral("Model downloaded to %1").arg(destination));
    // Comes last, so that 1.0 means the model can be used at the destination.
    job->finish();
    co_return destination;
}

// Asks the hub which commit a branch or tag stands for. The job carries the destination so that
// cancel() on that folder ends the lookup too, but it does not claim the folder: holdsDestination
// stays false.
QCoro::Task<QString> ModelHubDownloader::resolveRevision(QString repository, QString revision, QString destination) {
    auto job = std::make_shared<Job>();
    job->destination = destination.isEmpty() ? QString() : QDir::cleanPath(destination);
    jobs_ << job;
    QNetworkRequest request(hubUrl(QStringLiteral("api/models/") + encodedPath(repository) + QStringLiteral("/revision/") +
                                   QString::fromLatin1(QUrl::toPercentEncoding(revision))));
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Murmela"));
    request.setTransferTimeout(kRevisionLookupTimeoutMs);
    QNetworkReply* reply = network_->get(request);
    job->reply = reply;
    if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
    job->reply = nullptr;
    // The job is taken out before anything below can throw, so a failed lookup leaves no entry in
    // jobs_.
    jobs_.removeOne(job);
    // The deletion waits for the event loop, and nothing below waits, so the reply can still be
    // read to the end of this function.
    reply->deleteLater();
    job->throwIfAborted();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // No credentials are set on the request, so a repository that demands them with 401 counts as
    // not found.
    if (status == 404 || status == 401)
        fail(DownloadFailure::notFound, QStringLiteral("%1 at %2").arg(repository, revision));
    if (reply->error() != QNetworkReply::NoError) {
        // A status of 400 or more means that the hub was reached, so no connection trouble is
        // named. Below that, including 0 for no answer, an error that cannot be classed counts as
        // a lost connection.
        const ConnectionTrouble trouble = status >= 400 ? ConnectionTrouble::none : connectionTrouble(reply->error());
        fail(status >= 400 ? DownloadFailure::httpStatus : DownloadFailure::networkError,
             QStringLiteral("the commit of %1 at %2: %3").arg(repository, revision, reply->errorString()),
             status < 400 && trouble == ConnectionTrouble::none ? ConnectionTrouble::connectionLost : trouble);
    }
    // A body that is not the expected JSON gives an empty string here, which isCommit() refuses.
    const QString commit = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("sha")).toString();
    if (!isCommit(commit))
        fail(DownloadFailure::invalidListing, QStringLiteral("the hub names no commit for %1 at %2").arg(repository, revision));
    logger().info(QStringLiteral("%1 at %2 is the commit %3").arg(repository, revision, commit));
    co_return commit;
}

// Settles the commit to download at: a commit given by the caller stands, else the one kept from
// earlier is used, else the hub is asked. A branch is thus looked up the first time, and later
// calls stay with that commit even after the branch has moved on.
QCoro::Task<QString> ModelHubDownloader::pinRevision(QString repository, QString revision, QString destination) {
    const QString cleaned = QDir::cleanPath(destination);
    // No revision means the branch "main".
    if (revision.isEmpty()) revision = QStringLiteral("main");
    QString commit;
    if (isCommit(revision)) {
        commit = revision;
    } else if (std::optional<QString> kept = keptRevision(cleaned, repository)) {
        // Needs no network, so a model already fetched can be pinned offline.
        commit = *kept;
    } else {
        QCoro::Task<QString> lookup = resolveRevision(repository, revision, cleaned);
        QString resolved = co_await lookup;
        commit = resolved;
    }
    // A folder finished at that commit keeps it beside its marker.
    if (isComplete(cleaned, repository, commit) && readRevision(cleaned) != commit) writeRevision(cleaned, commit);
    co_return commit;
}

// The entry point: checks the destination, claims it for the process and gives it back however the
// work ends. It returns the cleaned path of the finished model and throws for everything else, a
// cancel included.
QCoro::Task<QString> ModelHubDownloader::download(Request request) {
    const QString cleaned = QDir::cleanPath(request.destination);
    // The folder needs a name and a parent, since staging lies beside it under that name. A
    // relative path would depend on the current working folder.
    if (request.destination.isEmpty() || !QDir::isAbsolutePath(cleaned) || QFileInfo(cleaned).fileName().isEmpty() ||
        cleaned == QLatin1String("/"))
        fail(DownloadFailure::invalidDestination, request.destination);
    if (runningDestinations().contains(cleaned)) {
        logger().error(QStringLiteral("A download into %1 is already running").arg(cleaned));
        fail(DownloadFailure::alreadyDownloading, cleaned);
    }
    // Nothing waits between the test above and this line, so on the main thread no second download
    // can slip in between.
    runningDestinations().insert(cleaned);
    auto job = std::make_shared<Job>();
    job->destination = cleaned;
    job->holdsDestination = true;
    // Taken out before the request itself is moved into runDownload(); from here on progress goes
    // through the job.
    job->progress = std::move(request.progress);
    jobs_ << job;
    try {
        const QString result = co_await runDownload(job, std::move(request));
        jobs_.removeOne(job);
        // Released before the result is returned, so the caller can start a new download into the
        // folder at once.
        runningDestinations().remove(cleaned);
        co_return result;
    } catch (...) {
        job->ended = true;  // nothing is reported after the end
        jobs_.removeOne(job);
        runningDestinations().remove(cleaned);
        // Throws the current exception once more just to learn its type, so that a
        // ModelHubDownloadError can be logged with its message. The inner handlers end here, and
        // the last throw passes the original exception on to the caller.
        try {
            throw;
        } catch (const ModelHubDownloadError& error) {
            logger().error(QStringLiteral("Download into %1 failed: %2").arg(cleaned, error.message()));
        } catch (...) {
        }
        throw;
    }
}
