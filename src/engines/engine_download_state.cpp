/*
 * Records download activity in three collections and signals a change only after the collection
 * holds the new value, so a slot that reads back sees it. beginDownload() opens the progress entry
 * that setProgress() raises, and endDownload() drops it. The setters that replace a whole
 * collection compare and signal too, but do not apply the per-engine rules or adjust the other
 * collections.
 */
#include "engines/engine_download_state.h"

#include "engines/model_download_manager.h"

#include <QCoreApplication>
#include <QThread>

EngineDownloadState& EngineDownloadState::shared() {
    // Kept for the life of the program; it lives on the main thread.
    static EngineDownloadState* instance = [] {
        auto* state = new EngineDownloadState();
        // The first call may come from another thread. Moving the object takes its child, the
        // download manager, along; without an application object both stay on the creating thread.
        if (QCoreApplication* app = QCoreApplication::instance()) state->moveToThread(app->thread());
        return state;
    }();
    return *instance;
}

EngineDownloadState::EngineDownloadState(QObject* parent)
    : QObject(parent), parakeetModelManager_(new ModelDownloadManager(this)) {}

EngineDownloadState::EngineDownloadState(ModelDownloadManager* parakeetModelManager, QObject* parent)
    : QObject(parent), parakeetModelManager_(parakeetModelManager) {
    // Parenting hands over ownership: the manager is deleted with this object, so the caller must
    // not delete it separately.
    parakeetModelManager_->setParent(this);
}

EngineDownloadState::~EngineDownloadState() = default;

void EngineDownloadState::setDownloadingEngines(const QSet<EngineType>& engines) {
    if (engines == downloadingEngines_) return;
    downloadingEngines_ = engines;
    emit downloadingEnginesChanged();
}

void EngineDownloadState::setDownloadProgress(const QHash<EngineType, double>& progress) {
    if (progress == downloadProgress_) return;
    downloadProgress_ = progress;
    emit downloadProgressChanged();
}

void EngineDownloadState::setDownloadedEngines(const QSet<EngineType>& engines) {
    if (engines == downloadedEngines_) return;
    downloadedEngines_ = engines;
    emit downloadedEnginesChanged();
}

double EngineDownloadState::progress(EngineType engine) const { return downloadProgress_.value(engine, 0.0); }

void EngineDownloadState::beginDownload(EngineType engine) {
    if (!downloadingEngines_.contains(engine)) {
        downloadingEngines_.insert(engine);
        emit downloadingEnginesChanged();
    }
    const auto found = downloadProgress_.constFind(engine);
    // A missing entry and a leftover value both become 0 with one signal; an entry already at 0
    // stays silent.
    if (found == downloadProgress_.constEnd() || *found != 0.0) {
        downloadProgress_.insert(engine, 0.0);
        emit downloadProgressChanged();
    }
}

void EngineDownloadState::endDownload(EngineType engine) {
    if (downloadingEngines_.remove(engine)) emit downloadingEnginesChanged();
    if (downloadProgress_.remove(engine)) emit downloadProgressChanged();
}

void EngineDownloadState::setProgress(double progress, EngineType engine) {
    if (!downloadingEngines_.contains(engine)) return;
    const auto found = downloadProgress_.constFind(engine);
    // After 0.5, reports of 0.4, 0.5 or NaN are all dropped. With no entry stored, the first
    // report is taken whatever its value.
    if (found != downloadProgress_.constEnd() && !(progress > *found)) return;
    downloadProgress_.insert(engine, progress);
    emit downloadProgressChanged();
}

void EngineDownloadState::setDownloaded(EngineType engine, bool isDownloaded) {
    if (isDownloaded) {
        if (downloadedEngines_.contains(engine)) return;
        downloadedEngines_.insert(engine);
        emit downloadedEnginesChanged();
        return;
    }
    // The guard applies to removal only; an engine can be added while it is still downloading.
    if (downloadingEngines_.contains(engine) || !downloadedEngines_.contains(engine)) return;
    downloadedEngines_.remove(engine);
    emit downloadedEnginesChanged();
}
