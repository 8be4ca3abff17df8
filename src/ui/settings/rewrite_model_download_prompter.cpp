/*
 * Turns the text service's flag that a rewrite lacked its model into one question to the user, and
 * an accepted question into a download sheet. Both triggers, the service's observer and the
 * controller going idle, end in stateChanged(), which defers present() to the event loop.
 * present() lowers the flag and shows the prompt, whose result may lead to openDownloadSheet().
 * The tracked pointers to prompt and sheet keep a second window from opening beside the first.
 */
#include "ui/settings/rewrite_model_download_prompter.h"

#include "controller/app_view_model.h"
#include "core/console.h"
#include "llm/text_processing_service.h"
#include "profiles/app_rules_engine.h"
#include "settings/engine_settings_manager.h"
#include "ui/settings/language_model_download_prompt.h"
#include "ui/settings/local_model_engine.h"
#include "ui/settings/profile_model_download_sheet.h"

#include <QTimer>

RewriteModelDownloadPrompter::RewriteModelDownloadPrompter(TextProcessingService& service,
                                                           ProfileEditorServices services, AppViewModel* dictations,
                                                           QObject* parent)
    : QObject(parent), service_(service), services_(std::move(services)), dictations_(dictations) {
    observer_ = service_.addStateObserver([this] { stateChanged(); });
    // A question held back while a dictation went on comes once it has ended.
    if (dictations_)
        connect(dictations_, &AppViewModel::stateChanged, this, [this](const AppState& state) {
            if (state == AppState::idle) stateChanged();
        });
    // Catches a flag that was already up before the observer was registered.
    stateChanged();
}

bool RewriteModelDownloadPrompter::dictationUnderWay() const {
    return dictations_ && !(dictations_->state() == AppState::idle);
}

RewriteModelDownloadPrompter::~RewriteModelDownloadPrompter() {
    // The observer's lambda holds a bare `this`, so it must be gone before the object is. The two
    // windows are created without a parent, so nothing else deletes them if they are still open
    // here.
    service_.removeStateObserver(observer_);
    if (prompt_) delete prompt_.data();
    if (sheet_) delete sheet_.data();
}

void RewriteModelDownloadPrompter::stateChanged() {
    if (!service_.rewriteNeedsModelDownload() || presentScheduled_) return;
    // After the rewrite has returned its text, not inside it.
    presentScheduled_ = true;
    // Several notifications before the event loop turns share this one shot. With `this` as
    // context, the shot is dropped if the prompter is destroyed first.
    QTimer::singleShot(0, this, [this] {
        presentScheduled_ = false;
        present();
    });
}

void RewriteModelDownloadPrompter::present() {
    // Checked again because either condition may have changed since the shot was queued. During a
    // dictation the flag stays up, so the idle signal can bring the question back.
    if (!service_.rewriteNeedsModelDownload() || dictationUnderWay()) return;
    // Told: the flag goes down, and a later rewrite raises it again.
    service_.setRewriteNeedsModelDownload(false);
    // A question or a download already on screen says it all.
    if (prompt_ || sheet_) return;
    LocalModelEngine& engine = *services_.localModel;
    const MLXModelChoice model = services_.engineSettings->selectedMLXModel();
    std::optional<QString> loadFailure;
    // A failure text is set only for a model on disk, so its presence also serves as the onDisk
    // value in the log line below.
    if (engine.isDownloaded(model)) {
        const LocalModelLoadState state = engine.loadState();
        loadFailure = state.kind() == LocalModelLoadState::Kind::failed && !state.message().isEmpty()
                          ? state.message()
                          : QStringLiteral("the model did not load");
    }
    Console::printLine(QStringLiteral("[REWRITE] asking about the local model — model=%1 onDisk=%2")
                           .arg(rawValue(model), loadFailure ? QStringLiteral("true") : QStringLiteral("false")));
    auto* prompt = new LanguageModelDownloadPrompt(model, LanguageModelDownloadPrompt::Purpose::rewrite, loadFailure);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt_ = prompt;
    connect(prompt, &QDialog::finished, this, [this, model](int result) {
        // Cleared by hand, since deletion on close comes later and the pointer would until then
        // block a new question. The model is captured by value, so a settings change meanwhile
        // doesn't alter what gets downloaded.
        prompt_ = nullptr;
        if (result == QDialog::Accepted) openDownloadSheet(model);
    });
    prompt->show();
    prompt->raise();
    prompt->activateWindow();
}

void RewriteModelDownloadPrompter::openDownloadSheet(MLXModelChoice model) {
    if (sheet_) return;
    auto* sheet = new ProfileModelDownloadSheet(
        model,
        [this, model] {
            // Only what this download left incomplete goes; a model complete on disk stays.
            LocalModelEngine& engine = *services_.localModel;
            engine.cancelDownload(engine.isDownloaded(model) ? std::nullopt : std::optional<MLXModelChoice>(model));
            services_.engine->setEnabled(false);
        },
        *services_.localModel);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    sheet->show();
    sheet->raise();
    sheet->activateWindow();
}
