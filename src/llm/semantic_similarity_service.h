#pragma once

#include "core/murmela_error.h"
#include "core/serial_queue.h"
#include "models/hub_model_export.h"
#include "models/model_catalogue.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

class ModelHubDownloader;
class OptionalModelDownload;

// How close in meaning two texts are, from 0 to 1: the rewrite flows reject
// a rewrite that scores below 0.5 against its input.
//
// Each text is embedded with the multilingual sentence-embedding model (the
// export of kEmbeddingRepository, downloaded into the model cache), its token
// vectors averaged into one vector (mean pooling), and the two vectors
// compared by cosine similarity rescaled to 0 ... 1. The vectors of the last
// 32 texts are kept (first in, first out). Without the model, or when it
// cannot be loaded or fails, the answer is none, which the rewrite flows
// accept; the load is tried again on the next request.
//
// The model is not part of the program: the first request that needs it (a
// rewrite's meaning check) finds it missing and calls the service's fetch
// (hubModelFetch() downloads from the model hub, every file verified by its
// size and checksum, the size logged; shared()'s userConsentedFetch() asks
// the user first and downloads only once they agreed). Until the model is
// there, while it downloads, while its download is only offered and after a
// failed download, every request has no score and unavailableReason() says
// why; a failed download is started again by the next request that needs
// the model, never two at once.
//
// Threads: an actor. similarity() may be called from any thread that runs an
// event loop; the model, the cache and the embeddings live on the service's
// serial queue "com.talvo.app.semantic-similarity" and are touched only there.
// The download runs on the main thread.
class SemanticSimilarityService {
public:
    // Why a text has no vector.
    class SimilarityError : public MurmelaError {
    public:
        enum class Kind {
            modelUnavailable,   // no embedding model is installed
            assetsUnavailable,  // loading the model failed
            embeddingFailed,    // the model failed on the text
        };
        explicit SimilarityError(Kind kind) : kind_(kind) { setWhat(errorDescription()); }
        Kind kind() const { return kind_; }
        bool operator==(const SimilarityError& other) const { return kind_ == other.kind_; }
        QString errorDescription() const override;
        void raise() const override { throw *this; }
        SimilarityError* clone() const override { return new SimilarityError(*this); }

    private:
        Kind kind_;
    };

    static inline const QString kEmbeddingRepository = ModelCatalogue::sentenceEmbedding().repository;
    static constexpr int cacheCapacity = 32;

    // Fetches the model when none is installed; returns its folder or throws
    // (ModelHubDownloadError). Called on the main thread.
    using ModelFetch = std::function<QCoro::Task<QString>()>;

    // Where the model stands, as the requests have found it.
    enum class ModelState {
        unknown,      // no request has needed it yet
        ready,        // loaded or installed
        missing,      // not installed and nothing to fetch it with
        downloading,  // its download runs
        failed,       // its download or its load failed (tried again on the next request)
    };

    // The installed model of the cache, downloaded by the first request that needs it.
    static SemanticSimilarityService& shared();
    // A service over the model folder that `modelFolder` names (none: no
    // model installed). It is asked on the service's queue, on each load.
    // `fetch` (none: the model is never fetched) is started when a request
    // finds no model installed.
    explicit SemanticSimilarityService(std::function<std::optional<QString>()> modelFolder, ModelFetch fetch = {});
    ~SemanticSimilarityService();

    // The download of the embedding model from the model hub into
    // embeddingModelFolder(), with a downloader of its own.
    static ModelFetch hubModelFetch();
    // The model's download as the user is offered it (main thread): asked
    // for first with its size, shown and cancelled in the tray's download
    // row, its partial files removed after a cancel.
    static OptionalModelDownload& userDownload();
    // The fetch of shared(): the installed model, or the end of the user's
    // download under way; otherwise it offers the download (askForDownload)
    // and throws DownloadOffered, fetching nothing unasked.
    static ModelFetch userConsentedFetch();
    struct DownloadOffered : std::runtime_error {
        DownloadOffered() : std::runtime_error("the sentence-embedding model's download is offered to the user") {}
    };

    ModelState modelState() const;
    // Why the last request had no score, in plain English for the log
    // ("the sentence-embedding model is being downloaded"); empty after a
    // request that had one, or whose texts were empty.
    QString unavailableReason() const;

    // The score of two texts; none when either is empty or blank (without
    // loading the model) or when either has no vector. Never throws.
    QCoro::Task<std::optional<double>> similarity(QString first, QString second);

    // (cos(a, b) + 1) / 2 over the first n elements, n the shorter length;
    // 0 for empty vectors, vectors without length or not-a-number, clamped to 0 ... 1.
    static double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

    // The cached texts, oldest first.
    QCoro::Task<QStringList> cachedTexts();

    // The embedding model ("Xenova/paraphrase-multilingual-MiniLM-L12-v2"
    // in the catalogue): which files of its hub repository a download
    // takes (the model catalogue's entry: the 8-bit weights, "onnx/model_quantized.onnx", following
    // "main", pinned to its commit at the first download), its cache folder
    // (root/"embeddings"/repository), whether it is installed, and its
    // download (ModelHubDownloadError on failure; the files and their size
    // logged at the start, the verified folder at the end).
    static HubModelExport embeddingExport();
    static QString embeddingModelFolder();
    static std::optional<QString> installedEmbeddingModelFolder();
    static QCoro::Task<QString> downloadEmbeddingModel(ModelHubDownloader& downloader,
                                                       ModelHubDownloader::ProgressHandler progress = {});

private:
    struct State;
    struct Fetcher;
    void startFetch();
    std::shared_ptr<State> state_;
    std::shared_ptr<Fetcher> fetcher_;
    SerialQueue queue_{QStringLiteral("com.talvo.app.semantic-similarity")};
};
