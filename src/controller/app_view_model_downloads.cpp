// The model downloads the controller follows and condenses into the one
// download it reports (activeDownload): the Parakeet download of its own
// download command (the downloadingModel state), the Whisper model
// manager's downloads and the local model's download, which its engine runs
// when asked to load a model whose files are not complete yet.
//
// Every source is handled on a later turn of the event loop, never inside
// the setter that published it; all of it runs on the main thread.

#include "controller/app_view_model_p.h"
#include "engines/whisper_model_manager.h"
#include "llm/mlx_llm_engine.h"

#include <QPointer>
#include <QTimer>

using namespace controller_detail;

QString controller_detail::localModelName(MLXModelChoice model) {
    switch (model) {
    case MLXModelChoice::gemma4_e2b: return QStringLiteral("Gemma 4 E2B");
    case MLXModelChoice::gemma4_e4b: return QStringLiteral("Gemma 4 E4B");
    }
    return QStringLiteral("Gemma 4");
}

WhisperModelManager& AppViewModel::whisperModels() const {
    return environment_.whisperModels ? *environment_.whisperModels : WhisperModelManager::shared();
}

MLXLLMEngine& AppViewModel::localModel() const {
    return environment_.localModel ? *environment_.localModel : MLXLLMEngine::shared();
}

void AppViewModel::observeDownloads() {
    if (downloadsObserved_) return;
    downloadsObserved_ = true;

    // Queued: the handler runs after the publisher's setter has returned.
    // Each source's handler reads the value it was given (the state) or the
    // source's latest values (the Whisper manager, the local model).
    connect(this, &AppViewModel::stateChanged, this, [this](const AppState& state) { followParakeetDownload(state); },
            Qt::QueuedConnection);

    WhisperModelManager* whisper = &whisperModels();
    connect(whisper, &WhisperModelManager::downloadingModelsChanged, this, [this] { followWhisperDownloads(); },
            Qt::QueuedConnection);
    connect(whisper, &WhisperModelManager::downloadProgressChanged, this, [this] { followWhisperDownloads(); },
            Qt::QueuedConnection);

    MLXLLMEngine* local = &localModel();
    connect(local, &MLXLLMEngine::loadStateChanged, this, [this] { followLocalModelLoad(); }, Qt::QueuedConnection);

    // The values current now, one turn later, as every later change.
    QTimer::singleShot(0, this, [this] {
        followParakeetDownload(state_);
        followWhisperDownloads();
        followLocalModelLoad();
    });

    // The record of downloaded Whisper variants is read from disk once at
    // launch.
    QPointer<WhisperModelManager> manager(whisper);
    QTimer::singleShot(0, this, [manager] {
        if (manager) manager->refreshDownloadedModels();
    });
}

void AppViewModel::followParakeetDownload(const AppState& state) {
    std::optional<ActiveDownload> download;
    if (state.kind() == AppState::Kind::downloadingModel)
        download = ActiveDownload{ActiveDownload::Kind::transcription, QStringLiteral("Transcription model"),
                                  state.progress()};
    // The same value again (a state published twice) changes nothing.
    if (download == lastASRDownload_) return;
    lastASRDownload_ = std::move(download);
    publishActiveDownload();
}

void AppViewModel::followWhisperDownloads() {
    const WhisperModelManager& manager = whisperModels();
    const QSet<WhisperModelVariant>& downloading = manager.downloadingModels();
    if (downloading.isEmpty()) {
        lastWhisperDownload_.reset();
    } else {
        // With several at once, one of them is reported.
        const WhisperModelVariant variant = *downloading.cbegin();
        lastWhisperDownload_ = ActiveDownload{ActiveDownload::Kind::transcription,
                                              QStringLiteral("Whisper ") + displayName(variant),
                                              manager.downloadProgress().value(variant, 0.0)};
    }
    publishActiveDownload();
}

void AppViewModel::followLocalModelLoad() {
    const MLXLLMEngine& engine = localModel();
    const MLXLLMEngine::LoadState& loadState = engine.loadState();
    const bool loading = loadState.kind == MLXLLMEngine::LoadState::Kind::loading;
    const std::optional<MLXModelChoice> model = engine.currentModel();
    bool downloadActive = loading;
    bool downloadShown = false;
    if (!model) {
        lastMLXDownload_.reset();
    } else if (const bool onDisk = engine.isDownloaded(*model); loading && !onDisk) {
        // A load that has to fetch the model's files first.
        lastMLXDownload_ = ActiveDownload{ActiveDownload::Kind::rewrite, localModelName(*model), loadState.progress};
        downloadActive = true;
        downloadShown = true;
    } else {
        lastMLXDownload_.reset();
        downloadShown = !onDisk;
    }
    publishActiveDownload();
    // A dictation waiting in its correction step shows the download while
    // the model it waits for is fetched, and its correction otherwise.
    setProcessingStep(processingStep_.reconciled(downloadActive, downloadShown));
}

void AppViewModel::publishActiveDownload() {
    std::optional<ActiveDownload> shown =
        lastASRDownload_ ? lastASRDownload_ : (lastWhisperDownload_ ? lastWhisperDownload_ : lastMLXDownload_);
    if (shown == activeDownload_) return;
    activeDownload_ = std::move(shown);
    emit activeDownloadChanged();
}
