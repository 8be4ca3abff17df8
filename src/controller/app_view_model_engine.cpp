// Engine initialisation, fallback and repair.

#include "settings/engine_settings_manager.h"
#include "controller/app_view_model_p.h"
#include "core/console.h"
#include "core/async.h"
#include "core/l10n.h"
#include "engines/apple_speech_engine.h"
#include "engines/fluid_audio_engine.h"

#include <QPointer>
#include <QTimer>

#include <unicode/uloc.h>

#include <array>

#include <utility>

using namespace controller_detail;

namespace {

void engineLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().logEngine(message, source);
}

QString formatSeconds(double seconds) { return QString::asprintf("%.3f", seconds); }

// The name of a language (by its code) in the user's language: "French",
// "français"; the code itself when it names none.
QString languageNameForUser(const QString& code) {
    UErrorCode status = U_ZERO_ERROR;
    std::array<UChar, 128> name{};
    const QByteArray language = code.toUtf8();
    const QByteArray display = L10n::currentLanguage().toUtf8();
    const int32_t length = uloc_getDisplayLanguage(language.constData(), display.constData(), name.data(),
                                                   int32_t(name.size()), &status);
    if (U_FAILURE(status) || length <= 0) return code;
    const QString result = QString::fromUtf16(reinterpret_cast<const char16_t*>(name.data()), length);
    return result.compare(code, Qt::CaseInsensitive) == 0 ? code : result;
}

}  // namespace

// ---- Whether a dictation can succeed -------------------------------------------

QString AppViewModel::LanguageGap::languageName() const { return languageNameForUser(languageCode); }

QString AppViewModel::LanguageGap::text() const {
    return L10n::string(QStringLiteral("engine.language_gap.notice %@"), {languageName()});
}

QString AppViewModel::LanguageGap::downloadLabel() const {
    if (!downloadEngine) return QString();
    return L10n::string(QStringLiteral("engine.language_gap.download %@"), {displayName(*downloadEngine)});
}

QString AppViewModel::LanguageGap::installedLanguageLabel() const {
    if (!installedLanguage) return QString();
    return L10n::string(QStringLiteral("engine.language_gap.use_language %@"),
                        {languageNameForUser(rawValue(*installedLanguage))});
}

QString AppViewModel::LanguageGap::recovery() const {
    const QString installed = installedLanguage ? languageNameForUser(rawValue(*installedLanguage)) : QString();
    if (downloadEngine && installedLanguage)
        return L10n::string(QStringLiteral("engine.language_gap.recovery_both %@ %@"),
                            {displayName(*downloadEngine), installed});
    if (downloadEngine)
        return L10n::string(QStringLiteral("engine.language_gap.recovery_download %@"), {displayName(*downloadEngine)});
    if (installedLanguage)
        return L10n::string(QStringLiteral("engine.language_gap.recovery_language %@"), {installed});
    return L10n::string(QStringLiteral("engine.language_gap.recovery_none"));
}

void AppViewModel::setLanguageGap(std::optional<LanguageGap> gap) {
    if (gap == languageGap_) return;
    languageGap_ = std::move(gap);
    if (languageGap_)
        Console::printLine(QStringLiteral("[STATE] No engine here serves the language ") + languageGap_->languageCode);
    emit languageGapChanged();
}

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
        const bool present = co_await parakeetModelOnDisk();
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
        switch (state_.kind()) {
        case AppState::Kind::launching:
        case AppState::Kind::needsPermissions: return setUp;
        case AppState::Kind::idle:
        case AppState::Kind::needsModelDownload:
        case AppState::Kind::needsLanguage: return !(current_ && current_->starting);
        default: return false;
        }
    };
    if (!settled()) {
        // Decided again once the dictation under way has ended.
        if (dictationUnderWay(state_) || (current_ && current_->starting)) readinessDeferred_ = true;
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
        if (dictationUnderWay(state_) || (current_ && current_->starting)) readinessDeferred_ = true;
        co_return;
    }
    setLanguageGap(gap);
    if (!present) setState(AppState::needsModelDownload);
    else setState(gap ? AppState(AppState::needsLanguage) : AppState(AppState::idle));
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
    if (!languageGap_ || !languageGap_->downloadEngine) return;
    EngineSettingsManager& settings = engineSettingsManager();
    // Whisper's English-only variant would not serve the language either.
    if (*languageGap_->downloadEngine == EngineType::whisperKit &&
        settings.selectedWhisperModel() == WhisperModelVariant::distilLargeV3)
        settings.setSelectedWhisperModel(WhisperModelVariant::small);
    settings.setSelectedEngine(*languageGap_->downloadEngine);
    scheduleReadinessDecision();
}

void AppViewModel::dictateInInstalledLanguage() {
    if (!languageGap_ || !languageGap_->installedLanguage) return;
    engineSettingsManager().setSelectedTranscriptionLanguage(*languageGap_->installedLanguage);
    scheduleReadinessDecision();
}

std::shared_ptr<TranscriptionEngine> AppViewModel::makeEngine(EngineType type, const std::optional<QString>& variant) {
    if (environment_.createEngine) return environment_.createEngine(type, variant);
    return engineFactory_.createEngine(type, variant);
}

std::shared_ptr<TranscriptionEngine> AppViewModel::makeParakeetEngine(std::shared_ptr<ParakeetModels> models) {
    if (environment_.createPreloadedParakeetEngine) return environment_.createPreloadedParakeetEngine(std::move(models));
    std::shared_ptr<TranscriptionEngine> engine = engineFactory_.createParakeetEngine(std::move(models));
    if (!engine)
        throw TranscriptionErrorException(TranscriptionError::engineNotAvailable(
            EngineType::fluidAudio, TranscriptionEngineFactory::parakeetRuntimeMissingReason()));
    return engine;
}

std::shared_ptr<ChunkFallbackTranscriber> AppViewModel::makeResidentFallback() {
    if (environment_.makeResidentFallback) return environment_.makeResidentFallback();
    return systemResidentFallback(engineFactory_.runtimes());
}

// One initialisation at a time: each waits for the one before it (a swap,
// a preload and a dictation's own load may all ask at once), so no two
// engines load together and none is replaced half-loaded.
QCoro::Task<> AppViewModel::initializeTranscriptionEngine(std::optional<EngineType> forcedType,
                                                          std::optional<QString> whisperVariantOverride) {
    QPointer<AppViewModel> self(this);
    const quint64 generation = ++engineInitGeneration_;
    const std::shared_ptr<async::Event> previous = engineInitTail_;
    const auto done = std::make_shared<async::Event>();
    engineInitTail_ = done;
    // Whatever way this initialisation ends, the next one may go.
    const std::unique_ptr<async::Event, void (*)(async::Event*)> release(done.get(), [](async::Event* e) { e->set(); });
    if (previous && !previous->isSet()) {
        engineLog(QStringLiteral("Engine initialisation %1 waits for the one before it").arg(generation));
        QCoro::Task<bool> wait = async::anyOf({previous.get()}, std::chrono::milliseconds(-1));
        co_await wait;
        if (!self) co_return;
    }
    engineInitRunning_ = done;
    QCoro::Task<> work = initializeTranscriptionEngineNow(forcedType, std::move(whisperVariantOverride));
    co_await work;
}

void AppViewModel::abandonRunningEngineInitialisation() {
    const std::shared_ptr<async::Event> running = std::exchange(engineInitRunning_, nullptr);
    if (!running || running->isSet()) return;
    engineLog(QStringLiteral("Engine initialisation abandoned: its load did not end within the limit"));
    // Its end lets the next one go: set now, the wedged one no longer holds it.
    running->set();
    // The engine it was loading is left to it; the next one makes its own.
    if (transcriptionEngine_ && !transcriptionEngine_->isModelLoaded()) transcriptionEngine_.reset();
}

QCoro::Task<> AppViewModel::initializeTranscriptionEngineNow(std::optional<EngineType> forcedType,
                                                             std::optional<QString> whisperVariantOverride) {
    QPointer<AppViewModel> self(this);
    engineLog(QStringLiteral(">>> initializeTranscriptionEngine ENTER (forcedType=%1 variant=%2)")
                  .arg(forcedType ? engineName(*forcedType) : QStringLiteral("nil"),
                       whisperVariantOverride.value_or(QStringLiteral("nil"))));
    engineLog(QStringLiteral("Refreshing available engines..."));
    const QDateTime refreshStart = QDateTime::currentDateTime();
    co_await engineSettingsManager().refreshAvailableEngines();
    if (!self) co_return;
    engineLog(QStringLiteral("Engines refreshed [elapsed: %1s]").arg(formatSeconds(secondsSince(refreshStart))));

    const EngineType type = forcedType.value_or(engineSettingsManager().effectiveEngine());
    Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Selected engine type = ") + engineName(type));
    engineLog(QStringLiteral("Selected engine: ") + engineName(type));

    if (transcriptionEngine_) {
        const EngineType current = transcriptionEngine_->engineType();
        // A Whisper engine of another size is another model: it is replaced.
        const bool sameVariant = type != EngineType::whisperKit ||
                                 transcriptionEngine_->modelVariant() == requestedWhisperVariant(whisperVariantOverride);
        if (current == type && sameVariant) {
            Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Engine %1 already loaded, skipping")
                                   .arg(engineName(type)));
            engineLog(QStringLiteral("<<< initializeTranscriptionEngine EXIT (already loaded)"));
            co_return;
        }
        Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Unloading previous engine ") +
                           engineName(current));
        engineLog(QStringLiteral("Unloading previous engine: ") + engineName(current));
        const std::shared_ptr<TranscriptionEngine> previous = transcriptionEngine_;
        co_await previous->unloadModel();
        if (!self) co_return;
        if (transcriptionEngine_ == previous) transcriptionEngine_.reset();
    }

    engineLog(QStringLiteral("Creating and loading engine: ") + engineName(type));
    const QDateTime createStart = QDateTime::currentDateTime();
    std::exception_ptr failure;
    try {
        co_await createAndLoadEngine(type, whisperVariantOverride);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) {
        engineLog(QStringLiteral("Engine created and loaded [elapsed: %1s]")
                      .arg(formatSeconds(secondsSince(createStart))));
        Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Model loaded successfully for ") +
                           engineName(type));
        engineLog(QStringLiteral("<<< initializeTranscriptionEngine EXIT (success)"));
        if (self) co_await runEngineInitializedHook();
        co_return;
    }

    std::optional<TranscriptionError> typed;
    try {
        std::rethrow_exception(failure);
    } catch (const TranscriptionErrorException& e) {
        typed = e.error();
    } catch (...) {
    }

    // The platform engine cannot serve this locale: Parakeet may, when its
    // model is already here.
    if (typed && typed->isLocaleNotSupported() && type == EngineType::appleSpeechAnalyzer) {
        const bool parakeetPresent = co_await parakeetModelOnDisk();
        if (!self) co_return;
        if (!parakeetPresent) {
            engineLog(QStringLiteral("AppleSpeech failed and Parakeet is not on disk, no silent download"));
            std::rethrow_exception(failure);
        }
        Console::printLine(
            QStringLiteral("[WARN] TranscriptionEngine: AppleSpeech failed for locale, falling back to FluidAudio"));
        engineLog(QStringLiteral("AppleSpeech failed, falling back to FluidAudio"));
        co_await createAndLoadEngine(EngineType::fluidAudio, whisperVariantOverride);
        Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Model loaded successfully for ") +
                           engineName(EngineType::fluidAudio));
        engineLog(QStringLiteral("<<< initializeTranscriptionEngine EXIT (success)"));
        if (self) co_await runEngineInitializedHook();
        co_return;
    }

    if (typed) {
        engineLog(QStringLiteral("<<< initializeTranscriptionEngine ERROR: ") + typed->errorDescription());
    } else {
        engineLog(QStringLiteral("<<< initializeTranscriptionEngine ERROR (untyped): ") +
                  describeFailure(failure, kUnknownFailure));
    }
    co_await repairWhisperModelIfUnusable(type, whisperVariantOverride, failure);
    std::rethrow_exception(failure);
}

QCoro::Task<> AppViewModel::runEngineInitializedHook() {
    // Only after a successful load, with the engine that is current then.
    if (!environment_.engineInitialized || !transcriptionEngine_) co_return;
    const std::shared_ptr<TranscriptionEngine> engine = transcriptionEngine_;
    QCoro::Task<> hook = environment_.engineInitialized(engine);
    co_await hook;
}

QCoro::Task<> AppViewModel::createAndLoadEngine(EngineType type, std::optional<QString> whisperVariantOverride) {
    QPointer<AppViewModel> self(this);
    std::shared_ptr<TranscriptionEngine> engine;
    if (type == EngineType::fluidAudio && asrModels_) {
        // The models a download loaded: the engine uses them instead of the disk.
        Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Creating FluidAudioEngine with preloaded models"));
        engine = makeParakeetEngine(asrModels_);
    } else {
        Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Creating engine of type %1 (whisperVariant=%2)")
                               .arg(rawValue(type), whisperVariantOverride.value_or(QStringLiteral("global"))));
        engine = makeEngine(type, whisperVariantOverride);
    }
    // An engine that is replaced is always unloaded first, so that its
    // model does not stay resident beside the new one.
    if (const std::shared_ptr<TranscriptionEngine> previous = transcriptionEngine_; previous && previous != engine) {
        transcriptionEngine_.reset();
        co_await previous->unloadModel();
        if (!self) co_return;
    }
    transcriptionEngine_ = engine;

    // The resident Whisper fallback stays beside Parakeet engines only; a
    // Parakeet engine borrows it and never unloads it.
    const bool keepsFallback =
        type == EngineType::fluidAudio && (boolSetting(QStringLiteral("whisperFallbackEnabled"), true) ||
                                           boolSetting(QStringLiteral("nonBlockingStopEnabled"), true));
    if (keepsFallback) {
        if (!residentFallback_) residentFallback_ = makeResidentFallback();
        if (const auto parakeet = std::dynamic_pointer_cast<FluidAudioEngine>(engine); parakeet && residentFallback_)
            parakeet->attachChunkFallback(residentFallback_);
    } else if (residentFallback_) {
        releaseResidentFallback(residentFallback_);
        residentFallback_.reset();
    }

    Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Loading model for %1...").arg(engineName(type)));
    co_await engine->loadModel();
    if (self) lastModelActivity_ = QDateTime::currentDateTime();
}

QCoro::Task<> AppViewModel::repairWhisperModelIfUnusable(EngineType type, std::optional<QString> whisperVariantOverride,
                                                         std::exception_ptr error) {
    if (type != EngineType::whisperKit) co_return;
    std::optional<WhisperModelVariant> variant;
    if (whisperVariantOverride) variant = whisperModelVariantFromRawValue(*whisperVariantOverride);
    if (!variant) variant = engineSettingsManager().selectedWhisperModel();
    co_await repairWhisperVariant(*variant, error);
}

QCoro::Task<bool> AppViewModel::parakeetModelOnDisk() {
    if (environment_.parakeetModelDownloaded) {
        const bool present = co_await environment_.parakeetModelDownloaded();
        co_return present;
    }
    const bool present = co_await parakeetModelDownloadedOnDisk(modelDownloadManager_);
    co_return present;
}

QCoro::Task<bool> AppViewModel::isSelectedModelAvailable() {
    const QString stored = defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")).value_or(QString());
    const std::optional<EngineType> type = engineTypeFromRawValue(stored);
    if (type == EngineType::fluidAudio) {
        const bool present = co_await parakeetModelOnDisk();
        co_return present;
    }
    if (type == EngineType::appleSpeechAnalyzer) co_return true;
    if (type == EngineType::qwen3) co_return qwen3ModelPresent();
    if (!type && engineFactory_.runtimes()->platformSpeechPresent()) {
        // No choice stored: the automatic choice is the platform engine
        // where its recogniser has a model for the language, else Parakeet.
        const bool served = co_await engineFactory_.servesPreferredLanguage();
        if (served) co_return true;
        const bool present = co_await parakeetModelOnDisk();
        co_return present;
    }
    const std::optional<QString> variantText = defaults().stringForKey(QStringLiteral("selectedWhisperModel"));
    const WhisperModelVariant variant =
        whisperModelVariantFromRawValue(variantText.value_or(QStringLiteral("small"))).value_or(WhisperModelVariant::small);
    co_await refreshWhisperModels();
    co_return whisperVariantDownloaded(variant);
}

std::optional<QString> AppViewModel::requestedWhisperVariant(const std::optional<QString>& whisperVariantOverride) const {
    if (whisperVariantOverride && whisperModelVariantFromRawValue(*whisperVariantOverride)) return whisperVariantOverride;
    return rawValue(engineSettingsManager().selectedWhisperModel());
}

// ---- Preloading ---------------------------------------------------------------

namespace {

QString preloadSeconds(double seconds) { return QString::asprintf("%.2f", seconds) + QLatin1Char('s'); }

QString selectionName(const std::optional<EngineType>& selected) {
    if (!selected) return QStringLiteral("Auto");
    switch (*selected) {
    case EngineType::fluidAudio: return QStringLiteral("Parakeet");
    case EngineType::whisperKit: return QStringLiteral("Whisper");
    case EngineType::qwen3: return QStringLiteral("Qwen3");
    case EngineType::appleSpeechAnalyzer: return QStringLiteral("Apple SpeechAnalyzer");
    }
    return QStringLiteral("Auto");
}

}  // namespace

QCoro::Task<> AppViewModel::preloadTranscriptionEngine() {
    QPointer<AppViewModel> self(this);
    if (transcriptionEngine_) {
        Console::printLine(QStringLiteral("[PRELOAD] Transcription engine already loaded, skipping"));
        co_return;
    }
    const bool available = co_await isSelectedModelAvailable();
    if (!self) co_return;
    if (!available) {
        Console::printLine(QStringLiteral("[PRELOAD] Skipped: selected engine model not on disk yet"));
        co_return;
    }
    Console::printLine(QStringLiteral("[PRELOAD] Starting background preload of transcription engine..."));
    QCoro::Task<> load = loadPreloadedEngine(QStringLiteral("[PRELOAD] Failed to preload transcription engine: "),
                                             QStringLiteral("[PRELOAD] Transcription engine preloaded successfully in "));
    co_await load;
}

void AppViewModel::observeEngineChanges() {
    if (engineChangeDebounce_) return;
    engineChangeDebounce_ = new QTimer(this);
    engineChangeDebounce_->setSingleShot(true);
    engineChangeDebounce_->setInterval(std::chrono::milliseconds(300));
    connect(engineChangeDebounce_, &QTimer::timeout, this, [this] {
        Console::printLine(QStringLiteral("[PRELOAD] Engine changed to ") +
                           selectionName(engineSettingsManager().selectedEngine()) +
                           QStringLiteral(", triggering preload..."));
        preloadNewlySelectedEngine();
    });
    // Only changes count; the value at subscription is the current one.
    connect(&engineSettingsManager(), &EngineSettingsManager::selectedEngineChanged, this,
            [this] { engineChangeDebounce_->start(); });
    // Whether a dictation can succeed follows the choices at once: a chosen
    // engine whose model is missing offers its download, a language the
    // engine has no model for says so.
    for (auto changed : {&EngineSettingsManager::selectedEngineChanged, &EngineSettingsManager::selectedWhisperModelChanged,
                         &EngineSettingsManager::selectedTranscriptionLanguageChanged})
        connect(&engineSettingsManager(), changed, this, [this] { scheduleReadinessDecision(); });
    connect(this, &AppViewModel::stateChanged, this, [this](const AppState& state) {
        if (state != AppState::idle || !readinessDeferred_) return;
        readinessDeferred_ = false;
        scheduleReadinessDecision();
    });
}

QCoro::Task<> AppViewModel::preloadNewlySelectedEngine() {
    QPointer<AppViewModel> self(this);
    const bool available = co_await isSelectedModelAvailable();
    if (!self) co_return;
    if (!available) {
        Console::printLine(QStringLiteral("[PRELOAD] Skipped: selected engine model not on disk yet"));
        co_return;
    }
    // The old engine goes, and its model with it (a released engine that
    // kept its model loaded would stay resident beside the new one).
    if (const std::shared_ptr<TranscriptionEngine> previous = transcriptionEngine_) {
        transcriptionEngine_.reset();
        QCoro::Task<> unload = previous->unloadModel();
        co_await unload;
        if (!self) co_return;
    }
    Console::printLine(QStringLiteral("[PRELOAD] Invalidated current engine, starting preload of new engine..."));
    QCoro::Task<> load = loadPreloadedEngine(QStringLiteral("[PRELOAD] Failed to preload new engine: "),
                                             QStringLiteral("[PRELOAD] New engine preloaded successfully in "));
    co_await load;
}

QCoro::Task<> AppViewModel::loadPreloadedEngine(QString failedLine, QString doneLine) {
    QPointer<AppViewModel> self(this);
    const QDateTime start = QDateTime::currentDateTime();
    try {
        QCoro::Task<> initialise = initializeTranscriptionEngine();
        co_await initialise;
    } catch (...) {
        if (self) Console::printLine(failedLine + describeFailure(std::current_exception(), kUnknownFailure));
        co_return;
    }
    if (!self) co_return;
    Console::printLine(doneLine + preloadSeconds(secondsSince(start)));
    lastModelActivity_ = now();
    if (const auto parakeet = std::dynamic_pointer_cast<FluidAudioEngine>(transcriptionEngine_)) {
        QCoro::Task<> warm = parakeet->prewarmAuxiliaryModels();
        co_await warm;
    }
}

QCoro::Task<> AppViewModel::reloadTranscriptionStackIfIdleUnloaded() {
    QPointer<AppViewModel> self(this);
    Console::printLine(QStringLiteral("[IDLE-RELOAD] reloading transcription stack at recording start"));
    const QDateTime start = QDateTime::currentDateTime();
    QCoro::Task<> initialise = initializeTranscriptionEngine();
    co_await initialise;
    if (!self) co_return;
    if (const auto parakeet = std::dynamic_pointer_cast<FluidAudioEngine>(transcriptionEngine_)) {
        // Not awaited: the dictation goes on while the auxiliary models warm.
        [](std::shared_ptr<FluidAudioEngine> engine) -> QCoro::Task<> {
            QCoro::Task<> warm = engine->prewarmAuxiliaryModels();
            co_await warm;
        }(parakeet);
    }
    lastModelActivity_ = now();
    Console::printLine(QStringLiteral("[IDLE-RELOAD] transcription stack (Parakeet) reloaded in ") +
                       QString::asprintf("%.2f", secondsSince(start)) + QStringLiteral("s; aux prewarm detached"));
}
