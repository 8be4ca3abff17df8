#pragma once

#include "ui/settings/rewrite_engine_picker_view.h"

#include <QPointer>

class MLXLLMEngine;

// The rewrite-engine picker's engine: the local Gemma engine (MLXLLMEngine)
// itself, which downloads, loads, reports and deletes the real models. Its
// load state and current model are the engine's, signalled when the
// engine's change; the benefits and limitations are the catalogue's.
// shared() is over the program's engine (MLXLLMEngine::shared()) and lives
// as long as the process. Main thread only; an engine that has gone is
// idle, has no model and refuses to load.
class MLXRewriteModelEngine final : public RewriteModelEngine {
    Q_OBJECT
public:
    explicit MLXRewriteModelEngine(MLXLLMEngine& engine, QObject* parent = nullptr);

    static MLXRewriteModelEngine& shared();

    LoadState loadState() const override;
    std::optional<MLXModelChoice> currentModel() const override;
    bool isDownloaded(MLXModelChoice model) const override;
    QCoro::Task<void> load(std::optional<MLXModelChoice> model) override;
    void deleteModel(MLXModelChoice model) override;
    void cancelDownload(MLXModelChoice model) override;
    QStringList highlights(MLXModelChoice model) const override;
    QStringList caveats(MLXModelChoice model) const override;

private:
    QPointer<MLXLLMEngine> engine_;
};
