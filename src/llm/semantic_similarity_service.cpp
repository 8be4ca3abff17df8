#include "llm/semantic_similarity_service.h"

#include "base/murmela_cache_manager.h"
#include "core/async.h"
#include "engines/model_hub_downloader.h"
#include "platform/sentence_embedding.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <deque>

// What the actor owns; touched only on its queue.
struct SemanticSimilarityService::State {
    std::function<std::optional<QString>()> modelFolder;
    std::shared_ptr<SentenceEmbeddingModel> embedding;
    QHash<QString, std::vector<double>> cache;
    std::deque<QString> cacheOrder;

    void loadEmbeddingIfNeeded() {
        if (embedding) return;
        const std::optional<QString> folder = modelFolder ? modelFolder() : std::nullopt;
        if (!folder) throw SimilarityError(SimilarityError::Kind::modelUnavailable);
        try {
            embedding = SentenceEmbeddingModel::load(*folder);
        } catch (const std::exception&) {
            throw SimilarityError(SimilarityError::Kind::assetsUnavailable);
        }
    }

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
        std::vector<double> sum(dimension, 0.0);
        std::size_t count = 0;
        for (const std::vector<float>& token : tokens) {
            const std::size_t n = std::min(dimension, token.size());
            for (std::size_t i = 0; i < n; ++i) sum[i] += token[i];
            ++count;
        }
        if (count > 0)
            for (double& value : sum) value *= 1.0 / double(count);
        cacheInsert(sum, text);
        return sum;
    }

    void cacheInsert(const std::vector<double>& vector, const QString& text) {
        if (!cache.contains(text)) cacheOrder.push_back(text);
        cache.insert(text, vector);
        while (int(cacheOrder.size()) > cacheCapacity) {
            cache.remove(cacheOrder.front());
            cacheOrder.pop_front();
        }
    }
};

const char* SemanticSimilarityService::SimilarityError::what() const noexcept {
    switch (kind_) {
    case Kind::modelUnavailable: return "no sentence-embedding model is installed";
    case Kind::assetsUnavailable: return "the sentence-embedding model could not be loaded";
    case Kind::embeddingFailed: return "the sentence-embedding model failed on the text";
    }
    return "semantic similarity failed";
}

SemanticSimilarityService& SemanticSimilarityService::shared() {
    static SemanticSimilarityService* instance = new SemanticSimilarityService(&installedEmbeddingModelFolder);
    return *instance;
}

SemanticSimilarityService::SemanticSimilarityService(std::function<std::optional<QString>()> modelFolder)
    : state_(std::make_shared<State>()) {
    state_->modelFolder = std::move(modelFolder);
}

SemanticSimilarityService::~SemanticSimilarityService() = default;

QCoro::Task<std::optional<double>> SemanticSimilarityService::similarity(QString first, QString second) {
    const QString a = first.trimmed();
    const QString b = second.trimmed();
    if (a.isEmpty() || b.isEmpty()) co_return std::nullopt;
    std::shared_ptr<State> state = state_;
    QCoro::Task<std::optional<double>> work = async::onQueue(queue_, [state, a, b]() -> std::optional<double> {
        try {
            const std::vector<double> va = state->embeddingFor(a);
            const std::vector<double> vb = state->embeddingFor(b);
            return cosineSimilarity(va, vb);
        } catch (const SimilarityError&) {
            return std::nullopt;
        }
    });
    std::optional<double> score = co_await work;
    co_return score;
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
    if (!(product > 0.0)) return 0.0;
    const double score = (dot / std::sqrt(product) + 1.0) * 0.5;
    if (!(score > 0.0)) return 0.0;
    if (score > 1.0) return 1.0;
    return score;
}

QCoro::Task<QStringList> SemanticSimilarityService::cachedTexts() {
    std::shared_ptr<State> state = state_;
    QCoro::Task<QStringList> work = async::onQueue(queue_, [state]() -> QStringList {
        return QStringList(state->cacheOrder.begin(), state->cacheOrder.end());
    });
    QStringList texts = co_await work;
    co_return texts;
}

HubModelExport SemanticSimilarityService::embeddingExport() {
    HubModelExport model;
    model.repository = kEmbeddingRepository;
    model.revision = QStringLiteral("main");
    model.requiredFiles = {QStringLiteral("config.json"), QStringLiteral("tokenizer.json")};
    model.optionalFiles = {QStringLiteral("tokenizer_config.json")};
    model.modelFiles = {QStringLiteral("onnx/model_quantized.onnx")};
    return model;
}

QString SemanticSimilarityService::embeddingModelFolder() {
    return MurmelaCacheManager::shared().cacheRootDirectory() + QStringLiteral("/embeddings/") + kEmbeddingRepository;
}

std::optional<QString> SemanticSimilarityService::installedEmbeddingModelFolder() {
    const QString folder = embeddingModelFolder();
    if (!embeddingExport().isInstalled(folder)) return std::nullopt;
    return folder;
}

QCoro::Task<QString> SemanticSimilarityService::downloadEmbeddingModel(ModelHubDownloader& downloader,
                                                                       ModelHubDownloader::ProgressHandler progress) {
    const HubModelExport model = embeddingExport();
    QCoro::Task<QString> download = model.download(downloader, embeddingModelFolder(), std::move(progress));
    QString folder = co_await download;
    co_return folder;
}
