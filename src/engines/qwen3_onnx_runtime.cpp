/*
 * Runs the Qwen3 speech model on this system and gets its files into place. The recogniser passes
 * samples to a Qwen3SpeechModel and turns that model's errors into Qwen3RuntimeError. A fetch
 * holds a lock, returns at once when the folder is complete, and otherwise lets the downloader
 * work on the main thread while the caller waits for a promise to be fulfilled. Calls posted to
 * the main thread hold a shared block instead of the runtime, so they may outlive it.
 */
#include "engines/qwen3_onnx_runtime.h"

#include "base/murmela_cache_manager.h"
#include "ml/qwen3/qwen3_speech.h"
#include "models/model_catalogue.h"
#include "platform/system_log.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <future>

namespace {

// Built at first use; the language guarantees a single construction even when two threads log at
// once.
SystemLogger& logger() {
    static SystemLogger log(QStringLiteral("Qwen3Runtime"));
    return log;
}

class OnnxQwen3Recognizer final : public Qwen3Recognizer {
public:
    // The units are ignored, as both run on the processor.
    void loadModels(const QString& folder, ComputeUnits) override {
        try {
            // Assigned only once load() has returned, so a failed load leaves the previous state
            // in place.
            model_ = Qwen3SpeechModel::load(folder);
        } catch (const Qwen3SpeechError& error) {
            throw Qwen3RuntimeError(error.description());
        }
    }

    Transcript transcribe(const float* samples, std::size_t count, const Options& options) override {
        // A new recogniser is empty, so a call before loadModels() ends here instead of using a
        // null model.
        if (!model_) throw Qwen3RuntimeError(QStringLiteral("the Qwen3 recogniser has no model loaded"));
        Qwen3SpeechOptions speech;
        speech.language = options.language;
        speech.maxNewTokens = options.maxNewTokens;
        try {
            const Qwen3SpeechTranscript transcript = model_->transcribe(samples, count, speech);
            Transcript out;
            out.text = transcript.text;
            out.detectedLanguage = transcript.detectedLanguage;
            return out;
        } catch (const Qwen3SpeechError& error) {
            throw Qwen3RuntimeError(error.description());
        }
    }

private:
    std::shared_ptr<Qwen3SpeechModel> model_;
};

// Compares sizes only and computes no sums, which keeps the check cheap enough to run before and
// after each download.
bool holdsFiles(const Qwen3ModelSource& source) {
    for (const ModelHubFile& file : source.files) {
        const QFileInfo info(source.folder + QLatin1Char('/') + file.path);
        if (!info.isFile() || info.size() != file.size) return false;
    }
    // Reached when no listed file was missing or of the wrong size. An empty list counts as not
    // held, so a source without files never passes as complete.
    return !source.files.isEmpty();
}

}  // namespace

Qwen3ModelSource Qwen3ModelSource::system() {
    const CatalogueModel& model = ModelCatalogue::qwen3Speech();
    Qwen3ModelSource source;
    source.repository = model.repository;
    source.revision = model.revision;
    source.files = model.pinnedFiles;
    source.folder = MurmelaCacheManager::shared().speechPackageModelsDirectory() + QLatin1Char('/') +
                    QString::fromLatin1(Qwen3Runtime::kModelFolderName);
    return source;
}

qint64 Qwen3ModelSource::totalBytes() const {
    qint64 total = 0;
    for (const ModelHubFile& file : files) total += file.size;
    return total;
}

// What the runtime shares with the download on the main thread.
struct OnnxQwen3Runtime::Shared {
    // Becomes null by itself when the application deletes the downloader, its child, so no
    // dangling pointer is left here.
    QPointer<ModelHubDownloader> downloader;  // made and used on the main thread only

    ModelHubDownloader& downloaderOnMainThread() {
        if (!downloader) downloader = new ModelHubDownloader(QCoreApplication::instance());
        return *downloader;
    }
};

OnnxQwen3Runtime::OnnxQwen3Runtime(Qwen3ModelSource source)
    : source_(std::move(source)), shared_(std::make_shared<Shared>()) {}

OnnxQwen3Runtime::~OnnxQwen3Runtime() = default;

std::unique_ptr<Qwen3Recognizer> OnnxQwen3Runtime::makeRecognizer() { return std::make_unique<OnnxQwen3Recognizer>(); }

bool OnnxQwen3Runtime::modelsPresent() const {
    // The downloader's own check covers repository and revision; the sizes then reveal a file
    // removed or cut short since.
    return ModelHubDownloader::isComplete(source_.folder, source_.repository, source_.revision) && holdsFiles(source_);
}

QString OnnxQwen3Runtime::fetchModels() { return downloadModels(ProgressReport()); }

namespace {

// Request and promise are taken by value, so the coroutine keeps them while suspended. Every
// failure goes into the promise, because the posted call drops the returned task and nobody else
// would hear of it.
QCoro::Task<> runDownload(ModelHubDownloader& downloader, ModelHubDownloader::Request request,
                          std::shared_ptr<std::promise<void>> done) {
    try {
        QCoro::Task<QString> download = downloader.download(std::move(request));
        co_await download;
        done->set_value();
    } catch (...) {
        done->set_exception(std::current_exception());
    }
}

}  // namespace

QString OnnxQwen3Runtime::downloadModels(ProgressReport progress) {
    // Taken before the check below: a second caller waits, then finds the files present and
    // returns without downloading. If the first fetch failed, it tries for itself.
    const std::lock_guard<std::mutex> one(fetching_);
    if (modelsPresent()) return source_.folder;
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) throw Qwen3RuntimeError(QStringLiteral("the Qwen3 model cannot be downloaded without the application"));

    ModelHubDownloader::Request request;
    request.repository = source_.repository;
    request.revision = source_.revision;
    request.destination = source_.folder;
    request.files = source_.files;
    // The files are staged beside the folder before they move into place.
    request.requiredFreeBytes = source_.totalBytes() + qint64(200) * 1000000;
    request.progress = [progress](double fraction) { progress(fraction); };
    logger().info(QStringLiteral("Downloading the Qwen3 model (%1 files, %2 bytes) from %3 at %4 into %5")
                      .arg(source_.files.size())
                      .arg(source_.totalBytes())
                      .arg(source_.repository, source_.revision, source_.folder));

    // Shared because the wait below can be abandoned while the download still has to fulfil the
    // promise.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    const std::shared_ptr<Shared> shared = shared_;
    // Blocking the main thread on the future would deadlock, as the download needs that thread's
    // event loop. waitFor() keeps the loop running meanwhile.
    if (QThread::currentThread() == application->thread()) {
        QCoro::waitFor(runDownload(shared->downloaderOnMainThread(), std::move(request), done));
    } else {
        QMetaObject::invokeMethod(
            application, [shared, request, done] { runDownload(shared->downloaderOnMainThread(), request, done); },
            Qt::QueuedConnection);
        // The main thread runs the download; a quitting application never ends it.
        while (finished.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            // Looked at about every 200 ms. A download left behind this way keeps its shared block
            // and promise alive on its own.
            if (!QCoreApplication::instance() || QCoreApplication::closingDown())
                throw Qwen3RuntimeError(QStringLiteral("the application quit while the Qwen3 model downloaded"));
        }
    }
    try {
        // Rethrows on this thread whatever runDownload() stored. A download error is logged and
        // passed on unchanged, so callers can still recognise a cancelled one.
        finished.get();
    } catch (const ModelHubDownloadError& error) {
        logger().error(QStringLiteral("The Qwen3 model could not be downloaded: %1").arg(error.message()));
        throw;
    }
    // The download's success is not taken as proof: the folder must pass the same test that lets
    // later calls skip the fetch.
    if (!modelsPresent())
        throw Qwen3RuntimeError(QStringLiteral("the downloaded Qwen3 model is not complete in %1").arg(source_.folder));
    logger().info(QStringLiteral("The Qwen3 model is downloaded into %1").arg(source_.folder));
    return source_.folder;
}

// Takes no lock, since the fetch to be stopped is holding it. The request is posted behind the
// start of that download, so it arrives after it.
void OnnxQwen3Runtime::cancelDownload() {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    const std::shared_ptr<Shared> shared = shared_;
    const QString folder = source_.folder;
    QMetaObject::invokeMethod(
        application,
        [shared, folder] {
            // The downloader is not created just to cancel; without one, nothing has been started.
            if (shared->downloader) shared->downloader->cancel(folder);
        },
        Qt::QueuedConnection);
}
