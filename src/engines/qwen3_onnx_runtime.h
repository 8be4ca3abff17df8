#pragma once

#include "engines/qwen3_runtime.h"
#include "models/model_hub_downloader.h"

#include <QList>
#include <QString>

#include <memory>
#include <mutex>

class ModelHubDownloader;

// Where the Qwen3 model comes from and where it goes: a repository of the
// model hub at a pinned commit, its files with their sizes and SHA-256 sums,
// and the model folder they are fetched into (laid out as the repository).
struct Qwen3ModelSource {
    QString repository;
    QString revision;
    QList<ModelHubFile> files;
    QString folder;

    // The catalogue's Qwen3 model (ModelCatalogue::qwen3Speech()) in the
    // speech package's models folder, below Qwen3Runtime::kModelFolderName.
    static Qwen3ModelSource system();
    // All the files' bytes.
    qint64 totalBytes() const;
};

// The Qwen3 runtime of this system: the export's graphs on ONNX Runtime
// (Qwen3SpeechModel, ml/qwen3/qwen3_speech.h) behind the Qwen3Runtime seam.
//
// A fetch downloads the source's files with the verified hub downloader
// (ModelHubDownloader: staging, resume, each file checked by its size and
// SHA-256 sum, the folder in place only when complete) on the main thread,
// the calling thread waiting for it; a folder already complete is taken as
// it is. Only one fetch runs at a time: a second caller waits for the first
// and takes its folder. A failure is thrown as the downloader's
// ModelHubDownloadError (cancelled after cancelDownload()), or as a
// Qwen3RuntimeError when the application quits meanwhile.
//
// A recogniser loads the folder's graphs (their names, ranks and fixed
// dimensions checked, see qwen3_speech.h) and transcribes with the options'
// language when the model takes it, detecting it otherwise; the language it
// detected is reported by its English name ("French"). Both units of
// ComputeUnits run on the processor.
class OnnxQwen3Runtime final : public Qwen3Runtime {
public:
    explicit OnnxQwen3Runtime(Qwen3ModelSource source);
    ~OnnxQwen3Runtime() override;

    const Qwen3ModelSource& source() const { return source_; }

    std::unique_ptr<Qwen3Recognizer> makeRecognizer() override;
    QString fetchModels() override;
    bool modelsPresent() const override;
    QString downloadModels(ProgressReport progress) override;
    void cancelDownload() override;

private:
    struct Shared;
    Qwen3ModelSource source_;
    std::shared_ptr<Shared> shared_;  // with the main thread's download
    std::mutex fetching_;            // one fetch at a time
};
