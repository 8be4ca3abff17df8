/*
 * Plays the model's loads and tone drafts as coroutines that finish at once, throw, or stay
 * suspended on an event until the test releases them. A test sets the outcome, the downloaded
 * models and the draft answers first, lets the code under test call the engine, then reads the
 * recorded requests. State changes go through setState(), which announces them; tests may also
 * call it directly to show a state that no load produced. One suspended load and one suspended
 * draft are tracked at a time.
 */
#pragma once

// A local language model whose loads and drafts the test decides: the real
// model runtime cannot run on this machine. It keeps what was asked of it so
// the tests can check it.

#include "ui/settings/local_model_engine.h"

#include "core/async.h"

#include <chrono>
#include <memory>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace profilestest {

class ScriptedLocalModel : public LocalModelEngine {
public:
    // Takes the place of the shared engine until destruction, so two instances must not overlap:
    // the first one destroyed would leave no shared engine for the other.
    ScriptedLocalModel() { LocalModelEngine::setShared(this); }
    ~ScriptedLocalModel() override { LocalModelEngine::setShared(nullptr); }

    // What the next load does once it is asked: finish at once (loaded),
    // fail with a message, or wait until finishLoad()/failLoad().
    enum class LoadOutcome { loaded, fails, waits };
    // Read when a load starts and not reset afterwards: it holds for later loads too, and changing
    // it during a wait does not affect the load that waits.
    LoadOutcome nextLoad = LoadOutcome::loaded;
    // Read at the moment of failure; it goes both into the failed state and into the exception.
    QString failureMessage = QStringLiteral("no space left");
    std::vector<MLXModelChoice> downloaded;
    std::vector<MLXModelChoice> loadsAsked;
    std::vector<std::optional<MLXModelChoice>> cancelsAsked;
    std::vector<MLXModelChoice> deleted;
    int unloads = 0;
    // The drafting answers, in order; an empty optional fails.
    std::vector<std::optional<QString>> drafts;
    std::vector<std::pair<QString, std::optional<QString>>> draftsAsked;
    // Whether drafts wait for releaseDraft().
    bool draftsWait = false;

    LocalModelLoadState loadState() const override { return state_; }
    std::optional<MLXModelChoice> currentModel() const override { return current_; }
    bool isDownloaded(MLXModelChoice model) const override {
        return std::find(downloaded.begin(), downloaded.end(), model) != downloaded.end();
    }

    // Both fields are set before the signal, so a slot that reads them back sees a matching pair.
    void setState(LocalModelLoadState state, std::optional<MLXModelChoice> model) {
        state_ = std::move(state);
        current_ = model;
        emit loadStateChanged();
    }

    QCoro::Task<> load(MLXModelChoice model) override {
        loadsAsked.push_back(model);
        // As the real engine: the model already loaded returns at once.
        if (state_.kind == LocalModelLoadState::Kind::loaded && current_ == model) co_return;
        setState(LocalModelLoadState::loading(0.0), model);
        const LoadOutcome outcome = nextLoad;
        if (outcome == LoadOutcome::waits) {
            // The coroutine keeps its own reference, so the event outlives the wait even if
            // pending_ is replaced by another load.
            auto released = std::make_shared<async::Event>();
            pending_ = released;
            QCoro::Task<bool> waiting = async::anyOf({released.get()}, std::chrono::milliseconds(-1));
            co_await waiting;
            pending_.reset();
            // finishLoad() stores the result before it sets the event, so the value is ready here.
            if (!pendingSucceeds_) {
                setState(LocalModelLoadState::failed(failureMessage), model);
                throw LocalModelError(failureMessage);
            }
        } else if (outcome == LoadOutcome::fails) {
            setState(LocalModelLoadState::failed(failureMessage), model);
            throw LocalModelError(failureMessage);
        }
        // A model already on the list is not added twice.
        if (std::find(downloaded.begin(), downloaded.end(), model) == downloaded.end()) downloaded.push_back(model);
        setState(LocalModelLoadState::loaded(), model);
        co_return;
    }
    bool isLoadPending() const { return pending_ != nullptr; }
    // With no load waiting this just stores the flag; a load that waits later still needs its own
    // call.
    void finishLoad(bool succeeds = true) {
        pendingSucceeds_ = succeeds;
        if (pending_) pending_->set();
    }

    void unload() override {
        ++unloads;
        setState(LocalModelLoadState::idle(), std::nullopt);
    }

    // Leaves current_ as it is and does not release a suspended load, which still needs
    // finishLoad(). A given model is noted as deleted even if it was not downloaded.
    void cancelDownload(std::optional<MLXModelChoice> model) override {
        cancelsAsked.push_back(model);
        if (state_.kind == LocalModelLoadState::Kind::loading) setState(LocalModelLoadState::idle(), current_);
        if (model) {
            deleted.push_back(*model);
            downloaded.erase(std::remove(downloaded.begin(), downloaded.end(), *model), downloaded.end());
        }
    }

    // The request is recorded before the wait, while the answer is taken from the front of drafts
    // after it, so a test can add the answer in between. An empty list fails just as an empty
    // optional does.
    QCoro::Task<QString> generateTonePrompt(QString description, std::optional<QString> languageCode) override {
        draftsAsked.emplace_back(description, languageCode);
        if (draftsWait) {
            auto released = std::make_shared<async::Event>();
            draftRelease_ = released;
            QCoro::Task<bool> waiting = async::anyOf({released.get()}, std::chrono::milliseconds(-1));
            co_await waiting;
            draftRelease_.reset();
        }
        std::optional<QString> answer;
        if (!drafts.empty()) {
            answer = drafts.front();
            drafts.erase(drafts.begin());
        }
        if (!answer) throw LocalModelError(QStringLiteral("the model gave no answer"));
        co_return *answer;
    }
    bool isDraftPending() const { return draftRelease_ != nullptr; }
    void releaseDraft() {
        if (draftRelease_) draftRelease_->set();
    }

private:
    LocalModelLoadState state_;
    std::optional<MLXModelChoice> current_;
    std::shared_ptr<async::Event> pending_;
    bool pendingSucceeds_ = true;
    std::shared_ptr<async::Event> draftRelease_;
};

}  // namespace profilestest
