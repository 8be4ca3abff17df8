#pragma once

#include "models/model_hub_downloader.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include <qcoro/qcorotask.h>

// A model fetched from the model hub into the model cache (the translation
// models, the sentence-embedding model; CatalogueModel::hubExport() gives the
// export of any catalogue entry): the repository of its export, the pinned
// revision, and which files of the repository make up its folder. The folder
// is laid out as the repository is; nothing else of the repository is fetched.
struct HubModelExport {
    QString repository;  // e.g. "Xenova/opus-mt-en-fr"
    QString revision;    // the revision every download is taken from
    // Files that must be listed and not empty ("config.json", "source.spm").
    QStringList requiredFiles;
    // Files taken when the listing has them ("generation_config.json").
    QStringList optionalFiles;
    // ONNX models that must be listed and not empty, each taken with the
    // external-data files the listing has for it ("<model>_data", or
    // numbered parts "<model>_data_1" ...).
    QStringList modelFiles;

    bool operator==(const HubModelExport&) const = default;

    // The files of a hub listing that make up the folder. A required file or
    // model that is missing from the listing, or listed empty, is a
    // ModelHubDownloadError (notFound) naming every one of them.
    QList<ModelHubFile> chooseFiles(const QList<ModelHubFile>& listing) const;

    // Whether `folder` is a complete download of this export: the
    // downloader's completion marker names the repository and checks out
    // (every file it lists present with its size, each verified by its
    // checksum when it was fetched), and the required files and models are
    // there and not empty. Only sizes are read.
    bool isInstalled(const QString& folder) const;

    // Lists the revision's files, chooses the folder's and downloads them
    // into `destination` with the downloader (staging, resume, verification,
    // the completion marker last); returns the destination. A destination
    // already complete is returned at once. `chosen`, when given, hears the
    // files chosen before any is fetched. Throws ModelHubDownloadError.
    QCoro::Task<QString> download(ModelHubDownloader& downloader, QString destination,
                                  ModelHubDownloader::ProgressHandler progress = {},
                                  std::function<void(const QList<ModelHubFile>&)> chosen = {}) const;
};
