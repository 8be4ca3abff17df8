/*
 * Lists a repository's files, narrows them to those of the export, has the downloader fetch them
 * and tests the resulting folder before its path is returned. File choice and the completion check
 * are delegated to ModelHubDownloader; added here is the test that required files and models hold
 * data.
 */
#include "models/hub_model_export.h"

#include <QDir>
#include <QFileInfo>

namespace {

// False for a missing path, a directory or a zero-byte file.
bool hasContent(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

}  // namespace

QList<ModelHubFile> HubModelExport::chooseFiles(const QList<ModelHubFile>& listing) const {
    return ModelHubDownloader::chooseModelFiles(listing, requiredFiles, optionalFiles, modelFiles, repository, revision);
}

bool HubModelExport::isInstalled(const QString& folder) const {
    // A default-made export has no repository, so it never counts as installed.
    if (repository.isEmpty() || !ModelHubDownloader::isComplete(folder, repository)) return false;
    // Optional files are not tested: a folder lacking only "generation_config.json" still passes
    // where that is optional.
    for (const QString& name : requiredFiles + modelFiles) {
        if (!hasContent(folder + QLatin1Char('/') + name)) return false;
    }
    return true;
}

QCoro::Task<QString> HubModelExport::download(ModelHubDownloader& downloader, QString destination,
                                              ModelHubDownloader::ProgressHandler progress,
                                              std::function<void(const QList<ModelHubFile>&)> chosen) const {
    const HubModelExport model = *this;  // the caller's value may go while this runs
    QCoro::Task<QList<ModelHubFile>> listing = downloader.listFiles(model.repository, model.revision);
    const QList<ModelHubFile> listed = co_await listing;
    ModelHubDownloader::Request request;
    request.repository = model.repository;
    request.revision = model.revision;
    request.destination = destination;
    request.files = model.chooseFiles(listed);
    // Has to come before the request is moved into the downloader, which takes the file list
    // along.
    if (chosen) chosen(*request.files);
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
