#include "profiles/local_model_engine.h"

#include "core/l10n.h"

#include <QPointer>

namespace {

// The engine in place until the program installs its own: this build has no
// runtime for the local model, so there is never a model on disk, a load
// fails with that reason (shown by the load state), and nothing is drafted.
class NoRuntimeEngine final : public LocalModelEngine {
public:
    LocalModelLoadState loadState() const override { return state_; }
    std::optional<MLXModelChoice> currentModel() const override { return current_; }
    bool isDownloaded(MLXModelChoice) const override { return false; }

    QCoro::Task<> load(MLXModelChoice model) override {
        current_ = model;
        state_ = LocalModelLoadState::failed(reason());
        emit loadStateChanged();
        throw LocalModelError(reason());
        co_return;
    }

    void unload() override {
        if (state_ == LocalModelLoadState::idle() && !current_) return;
        state_ = LocalModelLoadState::idle();
        current_.reset();
        emit loadStateChanged();
    }

    void cancelDownload(std::optional<MLXModelChoice>) override {
        if (state_.kind() != LocalModelLoadState::Kind::loading) return;
        state_ = LocalModelLoadState::idle();
        emit loadStateChanged();
    }

    QCoro::Task<QString> generateTonePrompt(QString, std::optional<QString>) override {
        throw LocalModelError(reason());
        co_return QString();
    }

private:
    static QString reason() { return L10n::string(QStringLiteral("local_model.error.no_runtime")); }

    LocalModelLoadState state_;
    std::optional<MLXModelChoice> current_;
};

QPointer<LocalModelEngine>& installed() {
    static QPointer<LocalModelEngine> engine;
    return engine;
}

}  // namespace

LocalModelEngine::~LocalModelEngine() = default;

LocalModelEngine& LocalModelEngine::shared() {
    if (LocalModelEngine* engine = installed().data()) return *engine;
    static NoRuntimeEngine* fallback = new NoRuntimeEngine;  // lives as long as the process
    return *fallback;
}

void LocalModelEngine::setShared(LocalModelEngine* engine) { installed() = engine; }
