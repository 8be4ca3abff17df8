#include "ui/settings/language_model_download_prompter.h"

#include "controller/app_view_model.h"
#include "core/console.h"
#include "llm/text_processing_service.h"
#include "profiles/app_rules_engine.h"
#include "settings/engine_settings_manager.h"
#include "ui/settings/app_rules_settings_view.h"
#include "ui/settings/local_model_engine.h"

#include <QApplication>
#include <QTimer>

namespace {

// Whether a profiles page on screen asks for itself.
bool profilesPageShown() {
    for (QWidget* widget : QApplication::allWidgets())
        if (qobject_cast<AppRulesSettingsView*>(widget) && widget->isVisible()) return true;
    return false;
}

}  // namespace

LanguageModelDownloadPrompter::LanguageModelDownloadPrompter(TextProcessingService& service,
                                                             ProfileEditorServices services, AppViewModel* dictations,
                                                             QObject* parent)
    : QObject(parent), service_(service), services_(std::move(services)), dictations_(dictations) {
    observer_ = service_.addStateObserver([this] { serviceStateChanged(); });
    // A question held back while a dictation went on comes once it has ended.
    if (dictations_)
        connect(dictations_, &AppViewModel::stateChanged, this, [this](const AppState& state) {
            if (state != AppState::idle) return;
            serviceStateChanged();
            if (profilesQuestionPending_) askForProfiles();
        });
    lastSeenEnabled_ = services_.engine->isEnabled();
    connect(services_.engine, &AppRulesEngine::enabledChanged, this, &LanguageModelDownloadPrompter::profilesSwitched);
    serviceStateChanged();
}

LanguageModelDownloadPrompter::~LanguageModelDownloadPrompter() {
    service_.removeStateObserver(observer_);
    if (prompt_) delete prompt_.data();
    if (sheet_) delete sheet_.data();
}

bool LanguageModelDownloadPrompter::dictationUnderWay() const {
    return dictations_ && !(dictations_->state() == AppState::idle);
}

void LanguageModelDownloadPrompter::serviceStateChanged() {
    if (!(service_.rewriteNeedsModelDownload() || service_.systemModelNeedsDownload()) || presentScheduled_) return;
    // After the rewrite or the proofread has returned its text, not inside it.
    presentScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        presentScheduled_ = false;
        if (service_.rewriteNeedsModelDownload()) presentRewriteQuestion();
        if (service_.systemModelNeedsDownload()) presentProofreadQuestion();
    });
}

void LanguageModelDownloadPrompter::presentProofreadQuestion() {
    // Over the preview (its Proofread asked) the question may come: the
    // preview pastes only when told to. Otherwise once the dictation has ended.
    if (!service_.systemModelNeedsDownload()) return;
    if (dictationUnderWay() && !(dictations_->state() == AppState::previewing)) return;
    service_.setSystemModelNeedsDownload(false);
    if (prompt_ || sheet_) return;
    const MLXModelChoice model = services_.engineSettings->selectedMLXModel();
    // Downloaded meanwhile: nothing to offer.
    if (services_.localModel->isDownloaded(model)) return;
    Console::printLine(QStringLiteral("[AUTOCORRECT] asking about the local model — model=") + rawValue(model));
    auto* prompt = new LanguageModelDownloadPrompt(model, LanguageModelDownloadPrompt::Purpose::proofread);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt_ = prompt;
    connect(prompt, &QDialog::finished, this, [this, model](int result) {
        prompt_ = nullptr;
        if (result == QDialog::Accepted) openDownloadSheet(model, ProfileModelDownloadSheet::Purpose::proofread);
    });
    prompt->show();
    prompt->raise();
    prompt->activateWindow();
}

void LanguageModelDownloadPrompter::presentRewriteQuestion() {
    if (!service_.rewriteNeedsModelDownload() || dictationUnderWay()) return;
    // Told: the flag goes down, and a later rewrite raises it again.
    service_.setRewriteNeedsModelDownload(false);
    // A question or a download already on screen says it all.
    if (prompt_ || sheet_) return;
    LocalModelEngine& engine = *services_.localModel;
    const MLXModelChoice model = services_.engineSettings->selectedMLXModel();
    std::optional<QString> loadFailure;
    if (engine.isDownloaded(model)) {
        const LocalModelLoadState state = engine.loadState();
        loadFailure = state.kind == LocalModelLoadState::Kind::failed && !state.message.isEmpty()
                          ? state.message
                          : QStringLiteral("the model did not load");
    }
    Console::printLine(QStringLiteral("[REWRITE] asking about the local model — model=%1 onDisk=%2")
                           .arg(rawValue(model), loadFailure ? QStringLiteral("true") : QStringLiteral("false")));
    auto* prompt = new LanguageModelDownloadPrompt(model, LanguageModelDownloadPrompt::Purpose::rewrite, loadFailure);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt_ = prompt;
    connect(prompt, &QDialog::finished, this, [this, model](int result) {
        prompt_ = nullptr;
        if (result == QDialog::Accepted) openDownloadSheet(model);
    });
    prompt->show();
    prompt->raise();
    prompt->activateWindow();
}

void LanguageModelDownloadPrompter::profilesSwitched(bool enabled) {
    const bool switchedOn = enabled && !lastSeenEnabled_;
    lastSeenEnabled_ = enabled;
    if (!enabled && prompt_ && prompt_->purpose() == LanguageModelDownloadPrompt::Purpose::profiles) {
        prompt_->reject();
        return;
    }
    if (!switchedOn) return;
    // After every other handler of the switch: a profiles page on screen has asked by then.
    QTimer::singleShot(0, this, [this] { askForProfiles(); });
}

void LanguageModelDownloadPrompter::askForProfiles() {
    profilesQuestionPending_ = false;
    if (!services_.engine->isEnabled() || prompt_ || sheet_ || profilesPageShown()) return;
    const RuleAction::Kind action = services_.engine->defaultAction().kind();
    if (action == RuleAction::Kind::translate || action == RuleAction::Kind::skip) return;
    const MLXModelChoice model = services_.engineSettings->selectedMLXModel();
    // On disk, the next dictation that needs it loads it; nothing to ask.
    if (services_.localModel->isDownloaded(model)) return;
    if (dictationUnderWay()) {
        profilesQuestionPending_ = true;
        return;
    }
    Console::printLine(QStringLiteral("[PROFILES] asking about the local model — model=") + rawValue(model));
    auto* prompt = new LanguageModelDownloadPrompt(model, LanguageModelDownloadPrompt::Purpose::profiles);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt_ = prompt;
    connect(prompt, &QDialog::finished, this, [this, model](int result) {
        prompt_ = nullptr;
        if (result == QDialog::Accepted) {
            if (services_.engine->isEnabled()) openDownloadSheet(model);
            return;
        }
        // Declined: profiles go back off, and nothing was downloaded.
        if (services_.engine->isEnabled()) services_.engine->setEnabled(false);
    });
    prompt->show();
    prompt->raise();
    prompt->activateWindow();
}

void LanguageModelDownloadPrompter::openDownloadSheet(MLXModelChoice model, ProfileModelDownloadSheet::Purpose purpose) {
    if (sheet_) return;
    auto* sheet = new ProfileModelDownloadSheet(
        model,
        [this, model, purpose] {
            // Only what this download left incomplete goes; a model complete on disk stays.
            LocalModelEngine& engine = *services_.localModel;
            engine.cancelDownload(engine.isDownloaded(model) ? std::nullopt : std::optional<MLXModelChoice>(model));
            // A proofread's download leaves the profiles as they are.
            if (purpose == ProfileModelDownloadSheet::Purpose::profiles) services_.engine->setEnabled(false);
        },
        *services_.localModel, nullptr, purpose);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    sheet->show();
    sheet->raise();
    sheet->activateWindow();
}
