#pragma once

#include "base/engine_types.h"

#include <QHash>
#include <QObject>
#include <QSet>

class ModelDownloadManager;

// The one shared record of the speech engines' model downloads: which
// engines have their model on disk, which are downloading and how far each
// download has come. EngineModelService (src/controller) feeds it for the
// engine page, the first run and the controller, which all show it, so a
// download started in one shows in the others. It downloads nothing and
// never looks at the disk; it holds the Parakeet download manager they all
// use.
//
// Kept: an engine has a progress entry from the start of its download;
// progress is stored only while the engine downloads, and a download's
// progress never goes down (a lower report is a stale one); a downloading
// engine is never taken out of the downloaded set by setDownloaded().
//
// Main thread only. Each published collection signals its changes; a write
// that changes nothing signals nothing.
class EngineDownloadState : public QObject {
    Q_OBJECT
public:
    // The one instance, made on first use on the main thread.
    static EngineDownloadState& shared();

    explicit EngineDownloadState(QObject* parent = nullptr);
    // A state whose Parakeet downloads go through `parakeetModelManager`
    // (one over another folder or free-space reader), which it takes as its child.
    explicit EngineDownloadState(ModelDownloadManager* parakeetModelManager, QObject* parent = nullptr);
    ~EngineDownloadState() override;

    const QSet<EngineType>& downloadingEngines() const { return downloadingEngines_; }
    const QHash<EngineType, double>& downloadProgress() const { return downloadProgress_; }
    const QSet<EngineType>& downloadedEngines() const { return downloadedEngines_; }
    ModelDownloadManager& parakeetModelManager() const { return *parakeetModelManager_; }

    // The collections as the screens write them directly (at the end of a
    // download: into downloaded, out of downloading, progress entry removed).
    void setDownloadingEngines(const QSet<EngineType>& engines);
    void setDownloadProgress(const QHash<EngineType, double>& progress);
    void setDownloadedEngines(const QSet<EngineType>& engines);

    // The engine's progress, 0 when it has none.
    double progress(EngineType engine) const;
    // The engine downloads, from progress 0 (whatever it had before).
    void beginDownload(EngineType engine);
    // The engine's download ended: out of downloading, its progress gone.
    void endDownload(EngineType engine);
    // Stores the progress of a downloading engine; ignored for an engine
    // that is not downloading and for a value below the one stored.
    void setProgress(double progress, EngineType engine);
    // Records what is on disk: true adds the engine; false removes it unless
    // it is downloading.
    void setDownloaded(EngineType engine, bool isDownloaded);

signals:
    void downloadingEnginesChanged();
    void downloadProgressChanged();
    void downloadedEnginesChanged();

private:
    QSet<EngineType> downloadingEngines_;
    QHash<EngineType, double> downloadProgress_;
    QSet<EngineType> downloadedEngines_;
    ModelDownloadManager* parakeetModelManager_;
};
