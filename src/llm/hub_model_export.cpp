/*
 * Picks the files of one hub repository that a model needs and fetches them into a folder. The
 * download pins the revision to a commit, lists the repository at that commit, lets chooseFiles
 * reduce the listing, and hands the result to the downloader. The installed check then runs on the
 * returned folder, so a folder is only returned when it passes the same test that later callers
 * use.
 */
#include "llm/hub_model_export.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// An empty file counts as absent, so a zero-byte leftover cannot pass for a model file.
bool hasContent(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

}  // namespace

QList<ModelHubFile> HubModelExport::chooseFiles(const QList<ModelHubFile>& listing) const {
    QList<ModelHubFile> chosen;
    QStringList missing;
    // Notes a failed name instead of throwing, so that the one error at the end names everything
    // that is missing.
    const auto take = [&](const QString& name) {
        const std::optional<ModelHubFile> file = ModelHubDownloader::findFile(listing, name);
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
    for (const QString& name : requiredFiles) take(name);
    // A missing optional file is passed over without a note.
    for (const QString& name : optionalFiles) {
        if (const std::optional<ModelHubFile> file = ModelHubDownloader::findFile(listing, name)) chosen << *file;
    }
    for (const QString& name : modelFiles) {
        if (!take(name)) continue;
        // A model too large for one file keeps its weights beside it, in one
        // file or in numbered parts.
        const QRegularExpression external(QLatin1Char('^') + QRegularExpression::escape(name) +
                                          QStringLiteral("_data(_[0-9]+)?$"));
        // For "model.onnx" this takes "model.onnx_data" and "model.onnx_data_1", but not
        // "model.onnx_data_old".
        for (const ModelHubFile& file : listing) {
            if (external.match(file.path).hasMatch()) chosen << file;
        }
    }
    if (!missing.isEmpty())
        throw ModelHubDownloadError(DownloadFailure::notFound,
                                    QStringLiteral("required files missing from the listing of %1 at %2: %3")
                                        .arg(repository, revision, missing.join(QStringLiteral(", "))));
    return chosen;
}

// Optional files are not looked at, since a repository may lack them.
bool HubModelExport::isInstalled(const QString& folder) const {
    if (repository.isEmpty() || !ModelHubDownloader::isComplete(folder, repository)) return false;
    for (const QString& name : requiredFiles + modelFiles) {
        if (!hasContent(folder + QLatin1Char('/') + name)) return false;
    }
    return true;
}

// The downloader is held by reference and must outlive the task.
QCoro::Task<QString> HubModelExport::download(ModelHubDownloader& downloader, QString destination,
                                              ModelHubDownloader::ProgressHandler progress) const {
    HubModelExport model = *this;  // the caller's value may go while this runs
    // The commit the revision names, kept from the first download on.
    QCoro::Task<QString> pin = downloader.pinRevision(model.repository, model.revision, destination);
    QString commit = co_await pin;
    // Listing and download both use this commit, so a branch that moves in between cannot mix
    // files of two states.
    model.revision = commit;
    QCoro::Task<QList<ModelHubFile>> listing = downloader.listFiles(model.repository, model.revision);
    const QList<ModelHubFile> listed = co_await listing;
    ModelHubDownloader::Request request;
    request.repository = model.repository;
    request.revision = model.revision;
    request.destination = destination;
    request.files = model.chooseFiles(listed);
    request.progress = std::move(progress);
    QCoro::Task<QString> fetch = downloader.download(std::move(request));
    QString folder = co_await fetch;
    if (!model.isInstalled(folder))
        // Cannot happen with the files chosen above; what is there must not
        // pass for a model.
        throw ModelHubDownloadError(DownloadFailure::notFound,
                                    QStringLiteral("%1 does not hold the files of %2").arg(folder, model.repository));
    co_return folder;
}
