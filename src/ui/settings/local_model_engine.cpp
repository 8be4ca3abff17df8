/*
 * Decides which engine the pages talk to: the one installed with setShared(), or else an adapter
 * that forwards each call to the MLXLLMEngine singleton. The adapter keeps no state of its own and
 * turns two engine signals into one, so a listener should read both the load state and the current
 * model again.
 */
#include "ui/settings/local_model_engine.h"

#include "llm/mlx_llm_engine.h"

#include <QPointer>

namespace {

// The program's local Gemma engine behind the pages' interface.
class GemmaEngine final : public LocalModelEngine {
public:
    GemmaEngine() {
        MLXLLMEngine& engine = MLXLLMEngine::shared();
        connect(&engine, &MLXLLMEngine::loadStateChanged, this, &LocalModelEngine::loadStateChanged);
        connect(&engine, &MLXLLMEngine::currentModelChanged, this, &LocalModelEngine::loadStateChanged);
    }

    LocalModelLoadState loadState() const override { return MLXLLMEngine::shared().loadState(); }
    std::optional<MLXModelChoice> currentModel() const override { return MLXLLMEngine::shared().currentModel(); }
    bool isDownloaded(MLXModelChoice model) const override { return MLXLLMEngine::shared().isDownloaded(model); }
    QCoro::Task<> load(MLXModelChoice model) override {
        // The task is a local of the coroutine and so lives until the load ends; an error it
        // throws passes on to whoever awaits this call.
        QCoro::Task<> loading = MLXLLMEngine::shared().load(model);
        co_await loading;
    }
    void unload() override { MLXLLMEngine::shared().unload(); }
    void cancelDownload(std::optional<MLXModelChoice> model) override { MLXLLMEngine::shared().cancelDownload(model); }
    QCoro::Task<QString> generateTonePrompt(QString description, std::optional<QString> languageCode) override {
        QCoro::Task<QString> drafting = MLXLLMEngine::shared().generateTonePrompt(std::move(description), std::move(languageCode));
        QString text = co_await drafting;
        co_return text;
    }
};

// The QPointer clears itself when the installed engine is destroyed, so shared() then falls back
// to the Gemma engine instead of returning a dangling reference.
QPointer<LocalModelEngine>& installed() {
    static QPointer<LocalModelEngine> engine;
    return engine;
}

}  // namespace

LocalModelEngine::~LocalModelEngine() = default;

LocalModelEngine& LocalModelEngine::shared() {
    if (LocalModelEngine* engine = installed().data()) return *engine;
    static GemmaEngine* gemma = new GemmaEngine;  // lives as long as the process
    return *gemma;
}

void LocalModelEngine::setShared(LocalModelEngine* engine) { installed() = engine; }
