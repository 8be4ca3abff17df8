// Whether a dictation can succeed with the engines here, and the
// controller's side of the engine's life (EngineLifecycle does the work).

#include "controller/app_view_model.h"
#include "settings/engine_settings_manager.h"
#include "controller/engine_lifecycle.h"
#include "controller/app_view_model_p.h"
#include "controller/downloads_in_progress.h"
#include "core/async.h"
#include "core/l10n.h"
#include "engines/apple_speech_engine.h"
#include "engines/engine_download_state.h"
#include "engines/engine_runtime_availability.h"
#include "engines/whisper_model_manager.h"
#include "platform/settings_keys.h"

#include <QPointer>
#include <QTimer>

#include <utility>

using namespace controller_detail;

QCoro::Task<std::optional<AppViewModel::LanguageGap>> AppViewModel::findLanguageGap() {
    QPointer<AppViewModel> self(this);
    EngineSettingsManager& settings = engineSettingsManager();
    co_await settings.refreshAvailableEngines();
    if (!self) co_return std::nullopt;
    // Only the platform engine is chosen without a model for the language:
    // every other engine's model is a download of its own (needsModelDownload).
    if (settings.effectiveEngine() != EngineType::appleSpeechAnalyzer) co_return std::nullopt;
    if (settings.appleSpeechAvailability() == AppleSpeechAvailability::available) co_return std::nullopt;

    const QString locale = settings.factory().appleSpeechLocale();
    const QString code = AppleSpeechEngine::languageCode(locale).value_or(locale);
    const std::optional<TranscriptionLanguage> language = transcriptionLanguageFromRawValue(code);
    const std::shared_ptr<const EngineRuntimeAvailability> runtimes = settings.factory().runtimes();
    const bool parakeetServes =
        runtimes->parakeetRuntimePresent() && language && parakeetSupported().contains(*language);
    // The dictation falls back to a Parakeet model that is here.
    if (parakeetServes) {
        const bool present = co_await engine_->parakeetModelOnDisk();
        if (!self) co_return std::nullopt;
        if (present) co_return std::nullopt;
    }

    LanguageGap gap;
    gap.languageCode = code;
    if (parakeetServes) gap.downloadEngine = EngineType::fluidAudio;
    else if (runtimes->whisperRuntimePresent()) gap.downloadEngine = EngineType::whisperKit;
    const QStringList installed = co_await runtimes->platformSpeechLocales();
    if (!self) co_return std::nullopt;
    for (const QString& offered : installed) {
        const std::optional<QString> offeredCode = AppleSpeechEngine::languageCode(offered);
        if (!offeredCode) continue;
        if (const std::optional<TranscriptionLanguage> served = transcriptionLanguageFromRawValue(*offeredCode)) {
            gap.installedLanguage = served;
            break;
        }
    }
    co_return gap;
}

QCoro::Task<> AppViewModel::decideReadiness(bool setUp) {
    QPointer<AppViewModel> self(this);
    const auto settled = [this, setUp] {
        switch (state().kind()) {
        case AppState::Kind::launching:
        case AppState::Kind::needsPermissions: return setUp;
        case AppState::Kind::idle:
        case AppState::Kind::needsModelDownload:
        case AppState::Kind::needsLanguage: return !(current_ && current_->starting);
        // The settings' download that the state shows is decided again;
        // the controller's own download is not.
        case AppState::Kind::downloadingModel: return downloads_->followsDownload();
        default: return false;
        }
    };
    if (!settled()) {
        // Decided again once the dictation under way has ended.
        if (dictationUnderWay(state()) || (current_ && current_->starting)) readinessDeferred_ = true;
        co_return;
    }
    bool present = false;
    if (environment_.selectedModelPresent) present = co_await environment_.selectedModelPresent();
    else present = co_await isSelectedModelAvailable();
    if (!self) co_return;
    std::optional<LanguageGap> gap;
    if (present) {
        gap = co_await findLanguageGap();
        if (!self) co_return;
    }
    // A dictation or a download that began meanwhile owns the state.
    if (!settled()) {
        if (dictationUnderWay(state()) || (current_ && current_->starting)) readinessDeferred_ = true;
        co_return;
    }
    if (!present) {
        // The settings are fetching that very model: its download is shown,
        // not offered again over the settings the user is working in.
        if (downloads_->followDownloadUnderWay()) {
            downloads_->setLanguageGap(std::nullopt);
            co_return;
        }
        downloads_->finishFollowing(false);
        // An engine loaded from files that are gone is let go.
        const std::optional<EngineType> selected = engineSettingsManager().selectedEngine();
        const EngineType missing = selected.value_or(EngineType::fluidAudio);
        if (missing != EngineType::appleSpeechAnalyzer)
            engine_->releaseEngineWithoutFiles(missing, rawValue(engineSettingsManager().selectedWhisperModel()));
        downloads_->setLanguageGap(gap);
        setState(AppState::needsModelDownload);
        co_return;
    }
    const bool downloaded = downloads_->finishFollowing(true);
    downloads_->setLanguageGap(gap);
    setState(gap ? AppState(AppState::needsLanguage) : AppState(AppState::idle));
    // The model the settings fetched is loaded ahead of the first dictation,
    // in place of the engine loaded before.
    if (downloaded) engine_->preloadNewlySelectedEngine();
}

void AppViewModel::scheduleReadinessDecision() {
    if (readinessDecisionScheduled_) return;
    readinessDecisionScheduled_ = true;
    QPointer<AppViewModel> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        self->readinessDecisionScheduled_ = false;
        self->decideReadiness();
    });
}

void AppViewModel::chooseEngineServingLanguage() {
    const std::optional<LanguageGap>& gap = downloads_->languageGap();
    if (!gap || !gap->downloadEngine) return;
    EngineSettingsManager& settings = engineSettingsManager();
    // Whisper's English-only variant would not serve the language either.
    if (*gap->downloadEngine == EngineType::whisperKit &&
        settings.selectedWhisperModel() == WhisperModelVariant::distilLargeV3)
        settings.setSelectedWhisperModel(WhisperModelVariant::small);
    settings.setSelectedEngine(*gap->downloadEngine);
    scheduleReadinessDecision();
}

void AppViewModel::dictateInInstalledLanguage() {
    const std::optional<LanguageGap>& gap = downloads_->languageGap();
    if (!gap || !gap->installedLanguage) return;
    engineSettingsManager().setSelectedTranscriptionLanguage(*gap->installedLanguage);
    scheduleReadinessDecision();
}

// ---- The engine (EngineLifecycle does the work) ------------------------------

QCoro::Task<bool> AppViewModel::isSelectedModelAvailable() {
    const QString stored = defaults().value(SettingsKeys::selectedTranscriptionEngine);
    const std::optional<EngineType> type = engineTypeFromRawValue(stored);
    if (type == EngineType::fluidAudio) {
        const bool present = co_await engine_->parakeetModelOnDisk();
        co_return present;
    }
    if (type == EngineType::appleSpeechAnalyzer) co_return true;
    if (type == EngineType::qwen3) {
        const std::shared_ptr<const EngineRuntimeAvailability> runtimes = engine_->engineFactory().runtimes();
        // Named, not a temporary of the co_await (g++ 12 destroys those twice).
        QCoro::Task<bool> check = async::onWorkerPool([runtimes] { return qwen3ModelPresent(runtimes); });
        const bool present = co_await check;
        co_return present;
    }
    if (!type && engine_->engineFactory().runtimes()->platformSpeechPresent()) {
        // No choice stored: the automatic choice is the platform engine
        // where its recogniser has a model for the language, else Parakeet.
        const bool served = co_await engine_->engineFactory().servesPreferredLanguage();
        if (served) co_return true;
        const bool present = co_await engine_->parakeetModelOnDisk();
        co_return present;
    }
    const std::optional<QString> variantText = defaults().stringForKey(SettingsKeys::selectedWhisperModel);
    const WhisperModelVariant variant =
        whisperModelVariantFromRawValue(variantText.value_or(QStringLiteral("small"))).value_or(WhisperModelVariant::small);
    // The manager whose downloads the controller follows.
    QPointer<WhisperModelManager> whisper(&whisperModels());
    co_await whisper->refreshDownloadedModels();
    co_return whisper && whisper->downloadedModels().contains(variant);
}

// ---- Preloading ---------------------------------------------------------------

void AppViewModel::observeEngineChanges() {
    if (!engine_->observeEngineChanges()) return;
    // Whether a dictation can succeed follows the choices at once: a chosen
    // engine whose model is missing offers its download, a language the
    // engine has no model for says so.
    for (auto changed : {&EngineSettingsManager::selectedEngineChanged, &EngineSettingsManager::selectedWhisperModelChanged,
                         &EngineSettingsManager::selectedTranscriptionLanguageChanged})
        connect(&engineSettingsManager(), changed, this, [this] { scheduleReadinessDecision(); });
    // So do the models on disk: a model deleted in the settings (the
    // selection may have moved with it; a model that is gone is offered for
    // download), a model downloaded there.
    connect(&whisperModels(), &WhisperModelManager::downloadedModelsChanged, this,
            [this] { scheduleReadinessDecision(); });
    connect(&engineDownloads(), &EngineDownloadState::downloadedEnginesChanged, this,
            [this] { scheduleReadinessDecision(); });
    connect(this, &AppViewModel::stateChanged, this, [this](const AppState& state) {
        if (state != AppState::idle || !readinessDeferred_) return;
        readinessDeferred_ = false;
        scheduleReadinessDecision();
    });
}

