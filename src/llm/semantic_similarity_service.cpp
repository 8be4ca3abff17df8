/*
 * Scores how close two texts are in meaning, and sees to it that the embedding model gets fetched
 * when it is not installed. A request trims its texts and hands them to the serial queue, where
 * State loads the model on first need, averages token vectors and keeps recent results; the cosine
 * of the two vectors becomes the score. Back from the queue, the request records the outcome in
 * Fetcher under its mutex, and a missing model makes it start a fetch on the main thread. The
 * fetch's end writes to the same Fetcher, so later requests can tell whether to wait, start again
 * or report an offer. State needs no lock because it stays on the queue, while Fetcher is shared
 * between threads and needs one.
 */
#include "llm/semantic_similarity_service.h"

#include "base/murmela_cache_manager.h"
#include "core/async.h"
#include "ml/embedding/sentence_embedding.h"
#include "models/model_hub_downloader.h"
#include "models/optional_model_download.h"
#include "platform/system_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QLocale>
#include <QPointer>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

// What the actor owns; touched only on its queue.
struct SemanticSimilarityService::State {
    // Asked again at each load until one succeeds, so a model installed while the program runs is
    // found by the next request that needs it.
    std::function<std::optional<QString>()> modelFolder;
    std::shared_ptr<SentenceEmbeddingModel> embedding;
    QHash<QString, std::vector<double>> cache;
    // The keys of the cache, oldest at the front, each held once. Both containers must change
    // together, or eviction would drop the wrong entry or let the cache grow.
    std::deque<QString> cacheOrder;

    void loadEmbeddingIfNeeded() {
        // A loaded model is kept for the life of the state. A failed load throws before the
        // assignment, so the pointer stays null and the next text not in the cache tries again.
        if (embedding) return;
        const std::optional<QString> folder = modelFolder ? modelFolder() : std::nullopt;
        if (!folder) throw SimilarityError(SimilarityError::Kind::modelUnavailable);
        try {
            embedding = SentenceEmbeddingModel::load(*folder);
        } catch (const std::exception&) {
            throw SimilarityError(SimilarityError::Kind::assetsUnavailable);
        }
    }

    // Returns the vector by value: a reference into the cache could be invalidated by the next
    // insertion or eviction. A text that fails throws before cacheInsert(), so failures are not
    // remembered.
    std::vector<double> embeddingFor(const QString& text) {
        const auto cached = cache.constFind(text);
        if (cached != cache.constEnd()) return cached.value();  // a hit keeps the order of eviction
        loadEmbeddingIfNeeded();
        std::vector<std::vector<float>> tokens;
        try {
            tokens = embedding->tokenVectors(text);
        } catch (const std::exception&) {
            throw SimilarityError(SimilarityError::Kind::embeddingFailed);
        }
        // Mean pooling over the whole text.
        const std::size_t dimension = std::size_t(embedding->dimension());
        // Summed in double although the model gives floats, which keeps rounding small over long
        // texts.
        std::vector<double> sum(dimension, 0.0);
        std::size_t count = 0;
        for (const std::vector<float>& token : tokens) {
            // Guards both lengths: surplus values of a token are ignored, and values it lacks
            // count as zero, since the token still counts in the mean.
            const std::size_t n = std::min(dimension, token.size());
            for (std::size_t i = 0; i < n; ++i) sum[i] += token[i];
            ++count;
        }
        // Tokens (1, 3) and (3, 5) sum to (4, 8) and average to (2, 4). Without tokens the vector
        // stays all zero, which avoids a division by zero and which cosineSimilarity() scores as
        // 0.
        if (count > 0)
            for (double& value : sum) value *= 1.0 / double(count);
        cacheInsert(sum, text);
        return sum;
    }

    void cacheInsert(const std::vector<double>& vector, const QString& text) {
        if (!cache.contains(text)) cacheOrder.push_back(text);
        cache.insert(text, vector);
        // With 32 texts held, a 33rd makes the queue one too long and the first text inserted goes
        // from both containers.
        while (int(cacheOrder.size()) > cacheCapacity) {
            cache.remove(cacheOrder.front());
            cacheOrder.pop_front();
        }
    }
};

// The model's download and what the requests found, shared by the service,
// its requests and the download (which may outlive the service).
struct SemanticSimilarityService::Fetcher {
    // Set in the constructor and not changed afterwards, so the main thread may call it without
    // the mutex.
    ModelFetch fetch;
    // Guards the fields below. It is not held across a co_await, as the coroutine could resume
    // much later and block every reader until then.
    mutable std::mutex mutex;
    ModelState state = ModelState::unknown;
    QString reason;       // why the last request had no score
    QString failure;      // the last download's failure
    // Set by the request that starts a fetch and cleared when that fetch ends, however it ends;
    // this keeps two fetches from running at once.
    bool running = false;
    bool offered = false;  // the fetch offered the download to the user, who has not started it
};

namespace {

SystemLogger& similarityLog() {
    static SystemLogger logger(QStringLiteral("SemanticSimilarity"));
    return logger;
}

}  // namespace

// Already called from the constructor of SimilarityError, which works because kind_ is initialised
// before the constructor's body runs.
QString SemanticSimilarityService::SimilarityError::errorDescription() const {
    switch (kind_) {
    case Kind::modelUnavailable: return QStringLiteral("no sentence-embedding model is installed");
    case Kind::assetsUnavailable: return QStringLiteral("the sentence-embedding model could not be loaded");
    case Kind::embeddingFailed: return QStringLiteral("the sentence-embedding model failed on the text");
    }
    return QStringLiteral("semantic similarity failed");
}

SemanticSimilarityService& SemanticSimilarityService::shared() {
    // Created once, on first use, and not deleted, so that no destructor of it runs at program
    // exit while a request or the download still uses it.
    static SemanticSimilarityService* instance = new SemanticSimilarityService(&installedEmbeddingModelFolder, userConsentedFetch());
    return *instance;
}

SemanticSimilarityService::SemanticSimilarityService(std::function<std::optional<QString>()> modelFolder, ModelFetch fetch)
    : state_(std::make_shared<State>()), fetcher_(std::make_shared<Fetcher>()) {
    state_->modelFolder = std::move(modelFolder);
    fetcher_->fetch = std::move(fetch);
}

SemanticSimilarityService::~SemanticSimilarityService() = default;

SemanticSimilarityService::ModelState SemanticSimilarityService::modelState() const {
    std::lock_guard<std::mutex> lock(fetcher_->mutex);
    return fetcher_->state;
}

// The copy is made before the lock is released, so the caller's string is unaffected by a request
// or download that changes the reason meanwhile.
QString SemanticSimilarityService::unavailableReason() const {
    std::lock_guard<std::mutex> lock(fetcher_->mutex);
    return fetcher_->reason;
}

namespace {

// One request's outcome on the queue.
struct Scored {
    // Exactly one of the two is set.
    std::optional<double> score;
    std::optional<SemanticSimilarityService::SimilarityError::Kind> error;
};

}  // namespace

QCoro::Task<std::optional<double>> SemanticSimilarityService::similarity(QString first, QString second) {
    // The trimmed text is also the cache key, so " hello" and "hello" share one vector.
    const QString a = first.trimmed();
    const QString b = second.trimmed();
    // Blank input is no failure of the model: the reason is cleared, the model state stays as it
    // was, and the queue is not touched.
    if (a.isEmpty() || b.isEmpty()) {
        std::lock_guard<std::mutex> lock(fetcher_->mutex);
        fetcher_->reason.clear();
        co_return std::nullopt;
    }
    std::shared_ptr<State> state = state_;
    std::shared_ptr<Fetcher> fetcher = fetcher_;
    // Both texts are embedded in one piece of work, so no other request's work comes between them.
    // The lambda holds the state itself rather than the service, which keeps the state alive until
    // the work is done.
    QCoro::Task<Scored> work = async::onQueue(queue_, [state, a, b]() -> Scored {
        try {
            // This is a copy of its own: if the first text is the oldest of 32 cached ones,
            // embedding the second evicts it, and the comparison still has its vector.
            const std::vector<double> va = state->embeddingFor(a);
            const std::vector<double> vb = state->embeddingFor(b);
            return {cosineSimilarity(va, vb), std::nullopt};
        } catch (const SimilarityError& error) {
            // The error travels back as a plain value, so the caller can sort it by kind and still
            // answer with no score instead of throwing.
            return {std::nullopt, error.kind()};
        }
    });
    const Scored scored = co_await work;
    using Kind = SimilarityError::Kind;
    bool fetch = false;
    {
        std::lock_guard<std::mutex> lock(fetcher->mutex);
        if (!scored.error) {
            fetcher->state = ModelState::ready;
            fetcher->reason.clear();
        } else if (*scored.error == Kind::modelUnavailable) {
            // Another request has already started the fetch, so this one only explains its missing
            // score.
            if (fetcher->running) {
                fetcher->reason = QStringLiteral("the sentence-embedding model is being downloaded");
            } else if (fetcher->fetch) {
                // Missing, or its last download failed: this request starts it
                // (again), or finds that the user has not agreed to it yet.
                fetcher->running = true;
                // Changed under the same lock as the running flag, so a second request that
                // arrives before the main thread has begun the fetch takes the branch above.
                fetcher->state = ModelState::downloading;
                // An open offer takes precedence over an old failure, which an offer does not
                // erase. Without an offer, a stored failure "timeout" gives "last download failed
                // (timeout); it has started again".
                fetcher->reason =
                    fetcher->offered ? QStringLiteral("the sentence-embedding model is not installed; its download is "
                                                      "offered and waits for the user")
                    : fetcher->failure.isEmpty()
                        ? QStringLiteral("the sentence-embedding model is not installed; its download has started")
                        : QStringLiteral("the sentence-embedding model's last download failed (%1); it has started again")
                              .arg(fetcher->failure);
                fetch = true;
            } else {
                fetcher->state = ModelState::missing;
                fetcher->reason = QStringLiteral("the sentence-embedding model is not installed");
            }
        } else if (*scored.error == Kind::assetsUnavailable) {
            // The model's folder was found, so no fetch is started; the next request that needs
            // the model tries the load again.
            fetcher->state = ModelState::failed;
            fetcher->reason = QStringLiteral("the sentence-embedding model could not be loaded");
        } else {
            // The model itself loaded and only this text failed, so other texts may still get a
            // score.
            fetcher->state = ModelState::ready;
            fetcher->reason = QStringLiteral("the sentence-embedding model failed on the text");
        }
    }
    // Started after the mutex is released; the flag set above already reserves the fetch for this
    // request.
    if (fetch) startFetch();
    co_return scored.score;
}

void SemanticSimilarityService::startFetch() {
    // The queued call holds the fetcher, not the service, because it may run or finish after the
    // service is gone. Being queued, it runs from the event loop even when the request is on the
    // main thread already, so the request does not wait for it.
    std::shared_ptr<Fetcher> fetcher = fetcher_;
    // On the main thread, whichever thread the request came from.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [fetcher] {
            // The fetcher is passed as a parameter because parameters are kept in the coroutine's
            // frame. A capture would belong to the lambda object, which is gone once the outer
            // call returns at the first suspension.
            [](std::shared_ptr<Fetcher> fetcher) -> QCoro::Task<> {
                QElapsedTimer timer;
                timer.start();
                QString failure;
                bool offered = false;
                try {
                    QCoro::Task<QString> fetching = fetcher->fetch();
                    const QString folder = co_await fetching;
                    similarityLog().info(QStringLiteral("The sentence-embedding model is ready in %1 (%2 s)")
                                             .arg(folder)
                                             .arg(double(timer.elapsed()) / 1000.0, 0, 'f', 1));
                } catch (const DownloadOffered&) {
                    // DownloadOffered is a std::runtime_error, so its clause must come before the
                    // general one, which would otherwise report the offer as a failed download.
                    offered = true;
                } catch (const std::exception& error) {
                    // From here on an empty text means success, so the description of a failure
                    // must not be empty.
                    failure = describeFailureForLog(error);
                }
                if (offered) {
                    std::lock_guard<std::mutex> lock(fetcher->mutex);
                    // Each later request without a model can end here again; the flag still holds
                    // its old value, so only the first of a run of offers is logged.
                    if (!fetcher->offered)
                        similarityLog().info(QStringLiteral("The sentence-embedding model is not installed; its download "
                                                            "is offered, rewrites are kept without a meaning check until then"));
                    // Cleared although nothing was downloaded, so that the next request calls the
                    // fetch again and notices a download the user has started since.
                    fetcher->running = false;
                    fetcher->offered = true;
                    fetcher->state = ModelState::missing;
                    fetcher->reason = QStringLiteral("the sentence-embedding model is not installed; its download is "
                                                     "offered and waits for the user");
                    co_return;
                }
                if (!failure.isEmpty())
                    similarityLog().error(QStringLiteral("The sentence-embedding model's download failed: %1; the next "
                                                         "rewrite tries again, rewrites are kept without a meaning check until then")
                                              .arg(failure));
                std::lock_guard<std::mutex> lock(fetcher->mutex);
                fetcher->running = false;
                fetcher->offered = false;
                // On success this stores an empty text and so forgets an earlier failure.
                fetcher->failure = failure;
                // Ready here means that the files are installed; the load itself waits for the
                // next request.
                fetcher->state = failure.isEmpty() ? ModelState::ready : ModelState::failed;
                if (!failure.isEmpty())
                    fetcher->reason = QStringLiteral("the sentence-embedding model's download failed (%1)").arg(failure);
            }(fetcher);
        },
        Qt::QueuedConnection);
}

// The double pointer lets the returned function be copied, as std::function requires, while all
// copies share one downloader.
SemanticSimilarityService::ModelFetch SemanticSimilarityService::hubModelFetch() {
    // The downloader is made on the main thread by the first fetch and kept.
    auto downloader = std::make_shared<std::unique_ptr<ModelHubDownloader>>();
    return [downloader]() -> QCoro::Task<QString> {
        if (!*downloader) *downloader = std::make_unique<ModelHubDownloader>();
        // This copy lives in the coroutine's frame and keeps the downloader alive across the wait,
        // even if the function object with the capture is destroyed meanwhile.
        std::shared_ptr<std::unique_ptr<ModelHubDownloader>> keep = downloader;
        QCoro::Task<QString> download = downloadEmbeddingModel(**keep);
        QString folder = co_await download;
        co_return folder;
    };
}

OptionalModelDownload& SemanticSimilarityService::userDownload() {
    static OptionalModelDownload* download = [] {
        // The callbacks below keep this raw pointer, so the downloader has to live as long as the
        // object that holds them.
        auto* downloader = new ModelHubDownloader();
        OptionalModelDownload::Description description;
        description.modelName = QStringLiteral("MiniLM");
        description.sizeLabel = ModelCatalogue::sentenceEmbedding().sizeLabel();
        description.isOnDisk = [] { return installedEmbeddingModelFolder().has_value(); };
        description.fetch = [downloader](std::function<void(double)> progress) {
            return downloadEmbeddingModel(*downloader, std::move(progress));
        };
        // Cancels by destination, so it must name the same folder that downloadEmbeddingModel()
        // writes to.
        description.stop = [downloader] { downloader->cancel(embeddingModelFolder()); };
        description.destinations = [] { return QStringList{embeddingModelFolder()}; };
        auto* made = new OptionalModelDownload(std::move(description));
        // The parent can only be set now, since it is made from the callbacks; from here on it
        // owns the downloader.
        downloader->setParent(made);
        return made;
    }();
    return *download;
}

// The outcome is a folder, DownloadOffered when the user has yet to act, or another exception for
// a real failure; startFetch() tells these apart. The lambda captures nothing, so its coroutine
// does not depend on the function object staying alive.
SemanticSimilarityService::ModelFetch SemanticSimilarityService::userConsentedFetch() {
    return []() -> QCoro::Task<QString> {
        if (const std::optional<QString> folder = installedEmbeddingModelFolder()) co_return *folder;
        OptionalModelDownload& download = userDownload();
        if (!download.isDownloading()) {
            download.askForDownload();
            throw DownloadOffered();
        }
        // Turns null if the download object is destroyed during the wait, which ends the loop. The
        // loop checks again after each signal, because a change need not be the end of the
        // download.
        QPointer<OptionalModelDownload> watched(&download);
        while (watched && watched->isDownloading()) co_await qCoro(watched.data(), &OptionalModelDownload::changed);
        // What is on disk decides about success, not the phase of the download.
        if (const std::optional<QString> folder = installedEmbeddingModelFolder()) co_return *folder;
        if (watched && watched->phase() == OptionalModelDownload::Phase::failed)
            throw std::runtime_error(watched->failure().toStdString());
        // Ended without a model and without a failure, as after a cancel: this counts as an offer
        // still open, not as an error.
        throw DownloadOffered();
    };
}

double SemanticSimilarityService::cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0.0;
    double dot = 0.0, squaresA = 0.0, squaresB = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        squaresA += a[i] * a[i];
        squaresB += b[i] * b[i];
    }
    const double product = squaresA * squaresB;
    // Written as a negated comparison so that not-a-number, for which every comparison is false,
    // also gives 0, as does a vector of zeros.
    if (!(product > 0.0)) return 0.0;
    // For (3, 4) and (4, 3) the dot product is 24 and the root of 25 * 25 is 25, so the cosine
    // 0.96 becomes 0.98. Vectors at right angles give 0.5, opposite ones 0.
    const double score = (dot / std::sqrt(product) + 1.0) * 0.5;
    if (!(score > 0.0)) return 0.0;
    // Rounding can carry the cosine of nearly parallel vectors slightly above 1.
    if (score > 1.0) return 1.0;
    return score;
}

QCoro::Task<QStringList> SemanticSimilarityService::cachedTexts() {
    std::shared_ptr<State> state = state_;
    // The list is copied on the queue, because requests change it there.
    QCoro::Task<QStringList> work = async::onQueue(queue_, [state]() -> QStringList {
        return QStringList(state->cacheOrder.begin(), state->cacheOrder.end());
    });
    QStringList texts = co_await work;
    co_return texts;
}

HubModelExport SemanticSimilarityService::embeddingExport() { return ModelCatalogue::sentenceEmbedding().hubExport(); }

QString SemanticSimilarityService::embeddingModelFolder() {
    return MurmelaCacheManager::shared().cacheRootDirectory() + QStringLiteral("/embeddings/") + kEmbeddingRepository;
}

// Called on the service's queue as the model folder of shared() and on the main thread by the
// consented fetch, so it must work from both.
std::optional<QString> SemanticSimilarityService::installedEmbeddingModelFolder() {
    const QString folder = embeddingModelFolder();
    if (!embeddingExport().isInstalled(folder)) return std::nullopt;
    return folder;
}

// The downloader is used by reference across both waits, so the caller must keep it alive until
// the task ends; hubModelFetch() does so with its copied pointer, userDownload() through the
// parent object.
QCoro::Task<QString> SemanticSimilarityService::downloadEmbeddingModel(ModelHubDownloader& downloader,
                                                                       ModelHubDownloader::ProgressHandler progress) {
    HubModelExport model = embeddingExport();
    const QString destination = embeddingModelFolder();
    // The commit "main" names, kept from the first download on, so that a
    // resume or a later download takes the same files.
    QCoro::Task<QString> pin = downloader.pinRevision(model.repository, model.revision, destination);
    const QString commit = co_await pin;
    // The download must ask for the pinned commit, as the branch name could point to other files
    // by then.
    model.revision = commit;
    const QString repository = model.repository;
    // Handed to the download to report the chosen files; it captures its strings by value and so
    // does not depend on this coroutine's locals.
    const auto chosen = [repository, commit](const QList<ModelHubFile>& files) {
        qint64 bytes = 0;
        for (const ModelHubFile& file : files) bytes += file.size;
        similarityLog().info(QStringLiteral("Downloading the sentence-embedding model %1 at %2: %3 files, %4 bytes (%5), each verified")
                                 .arg(repository, commit)
                                 .arg(files.size())
                                 .arg(bytes)
                                 .arg(QLocale::c().formattedDataSize(bytes)));
    };
    QCoro::Task<QString> download = model.download(downloader, destination, std::move(progress), chosen);
    QString folder = co_await download;
    co_return folder;
}
