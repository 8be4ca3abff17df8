/*
 * Presents an MLXLLMEngine as a RewriteModelEngine by forwarding calls and signals. When the
 * engine pointer is null, queries answer idle, no model or not downloaded, deleting and cancelling
 * do nothing, and only loading reports an error.
 */
#include "ui/settings/mlx_rewrite_model_engine.h"

#include "llm/mlx_llm_engine.h"

namespace {

// A free coroutine with its arguments by value: they are copied into its frame, so a load under
// way does not depend on the MLXRewriteModelEngine that started it.
QCoro::Task<void> loadOn(QPointer<MLXLLMEngine> engine, std::optional<MLXModelChoice> model) {
    // Thrown inside the coroutine, the error reaches the caller when the task is awaited, not at
    // the call of load().
    if (!engine)
        throw MLXLLMEngineError(QStringLiteral("MLXLLMEngine"), -3, QStringLiteral("Model not loaded — call load() first"));
    QCoro::Task<> loading = engine->load(model);
    co_await loading;
}

}  // namespace

MLXRewriteModelEngine::MLXRewriteModelEngine(MLXLLMEngine& engine, QObject* parent)
    : RewriteModelEngine(parent), engine_(&engine) {
    connect(&engine, &MLXLLMEngine::loadStateChanged, this, &RewriteModelEngine::loadStateChanged);
    connect(&engine, &MLXLLMEngine::currentModelChanged, this, &RewriteModelEngine::currentModelChanged);
}

MLXRewriteModelEngine& MLXRewriteModelEngine::shared() {
    // Never deleted, so it takes no part in the destruction of statics at exit.
    static MLXRewriteModelEngine* const instance = new MLXRewriteModelEngine(MLXLLMEngine::shared());
    return *instance;
}

RewriteModelEngine::LoadState MLXRewriteModelEngine::loadState() const {
    return engine_ ? engine_->loadState() : LoadState::idle();
}

std::optional<MLXModelChoice> MLXRewriteModelEngine::currentModel() const {
    return engine_ ? engine_->currentModel() : std::nullopt;
}

bool MLXRewriteModelEngine::isDownloaded(MLXModelChoice model) const { return engine_ && engine_->isDownloaded(model); }

QCoro::Task<void> MLXRewriteModelEngine::load(std::optional<MLXModelChoice> model) { return loadOn(engine_, model); }

void MLXRewriteModelEngine::deleteModel(MLXModelChoice model) {
    if (engine_) engine_->deleteModel(model);
}

void MLXRewriteModelEngine::cancelDownload(MLXModelChoice model) {
    if (engine_) engine_->cancelDownload(model);
}

// The leading :: picks the free function; without it the name would find this method, which would
// call itself without end.
QStringList MLXRewriteModelEngine::highlights(MLXModelChoice model) const { return ::highlights(model); }

QStringList MLXRewriteModelEngine::caveats(MLXModelChoice model) const { return ::caveats(model); }
