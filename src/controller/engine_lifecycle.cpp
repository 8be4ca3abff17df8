/*
 * Creates, loads, swaps, keeps warm and unloads the transcription engine and the models around it,
 * as coroutines run on behalf of the view model. Preloads, pinned swaps and idle reloads go
 * through initializeTranscriptionEngine(), which queues them one behind the other;
 * createAndLoadEngine() then stores the engine in transcriptionEngine_ and loads it. That pointer,
 * the time in lastModelActivity_ and the published state are shared: the idle loop and the
 * memory-pressure handler consult them before freeing anything. Members may change during a
 * co_await, and the controller may go, so code that uses them after a wait checks a QPointer to
 * the view model first.
 */
#include "controller/engine_lifecycle.h"
#include "platform/settings_keys.h"

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "controller/published_state.h"
#include "core/async.h"
#include "core/console.h"
#include "engines/apple_speech_engine.h"
#include "engines/chunk_fallback_transcriber.h"
#include "engines/ctc_model_download_manager.h"
#include "engines/fluid_audio_engine.h"
#include "engines/model_download_manager.h"
#include "llm/mlx_llm_engine.h"
#include "settings/engine_settings_manager.h"
#include "system/media/power_source_monitor.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <utility>

using namespace controller_detail;

namespace {

// The source is a default argument, which C++ evaluates where engineLog is called, and it is
// handed on so that logEngine need not work one out from inside this wrapper.
void engineLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().logEngine(message, source);
}

void flowLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().log(message, source);
}

QString formatSeconds(double seconds) { return QString::asprintf("%.3f", seconds); }

// runKeepalive() sleeps before it checks, so the first warm-up comes 300 s after the start at the
// earliest.
constexpr std::chrono::seconds kKeepalivePeriod(300);
// An exclusive limit: a dictation 599.9 s ago still counts as recent, one 600.0 s ago does not.
// With a wake every 300 s, a single dictation therefore earns about two warm-ups.
constexpr double kRecentDictationSeconds = 600.0;
// Failures without a successful warm-up between them. At one wake per 300 s, five of them take at
// least 25 minutes.
constexpr int kKeepaliveFailureLimit = 5;
constexpr std::chrono::seconds kIdleCheckPeriod(60);
// 1800 s is 30 minutes. The check runs once every 60 s, so idle models go roughly 30 to 31 minutes
// after the last activity.
constexpr double kIdleThresholdSeconds = 1800.0;

void keepaliveLog(const QString& action) { DebugLogger::shared().logKeepalive(action); }

// Whole minutes between two times, truncated.
qint64 wholeMinutes(const QDateTime& since, const QDateTime& now) { return since.secsTo(now) / 60; }

void preloadLine(const QString& text) { Console::printLine(QStringLiteral("[PRELOAD-REWRITE] ") + text); }

// The local model's load, started by a recording and awaited by nobody: only
// its end is told.
QCoro::Task<> loadRewriteModel(QPointer<MLXLLMEngine> engine, MLXModelChoice model) {
    if (!engine) co_return;
    // The name and the start time are taken before the wait, and nothing after it touches the
    // engine, which may be gone by then.
    const QString name = localModelName(model);
    const QDateTime start = QDateTime::currentDateTime();
    std::optional<QString> failure;
    try {
        QCoro::Task<> load = engine->load(model);
        co_await load;
    } catch (...) {
        // Nobody awaits this coroutine, so an exception that left it would reach no one. It is
        // turned into text here and printed below.
        failure = describeFailure(std::current_exception());
    }
    if (failure) {
        preloadLine(QStringLiteral("failed: ") + *failure + QStringLiteral(" — rewrite step will fall back"));
        co_return;
    }
    preloadLine(QStringLiteral("done in ") + QString::asprintf("%.2f", secondsSince(start)) + QStringLiteral("s — ") +
                name);
}

}  // namespace

EngineLifecycle::EngineLifecycle(AppViewModel& controller, const ControllerEnvironment& environment,
                                 PublishedState& published)
    : vm_(controller), environment_(environment), published_(published) {
    // With runtimes supplied by the environment the factory is rebuilt on them; otherwise the
    // default-constructed member stays in use.
    if (environment.engineRuntimes) engineFactory_ = TranscriptionEngineFactory(environment.engineRuntimes, nullptr);
    // Vocabulary boosting's model, once the user has downloaded it, is
    // loaded by the Parakeet engine's warm-up, without waiting for the next.
    vocabularyModelDownloaded_ = QObject::connect(
        &CtcModelDownloadManager::shared().userDownload(), &OptionalModelDownload::finished, static_cast<QObject*>(&vm_),
        [this](bool downloaded) {
            // The engine is looked up when the download ends, not when the connection is made, so
            // the one current at that moment is warmed. The cast gives null for no engine as well
            // as for an engine of another type.
            const auto parakeet = std::dynamic_pointer_cast<FluidAudioEngine>(transcriptionEngine_);
            if (!downloaded || !parakeet) return;
            // The engine comes in as a parameter, not a capture: parameters are copied into the
            // coroutine's frame, while captures would live in the temporary lambda, which is gone
            // after this statement. The copy keeps the engine alive until the warm-up ends, even
            // if transcriptionEngine_ is replaced meanwhile.
            [](std::shared_ptr<FluidAudioEngine> engine) -> QCoro::Task<> {
                QCoro::Task<> warm = engine->prewarmAuxiliaryModels();
                co_await warm;
            }(parakeet);
        });
}

// The connection's context is the view model, not this object, so Qt would not drop it when this
// object dies. The lambda captures this, and a download that finished later would call into a
// destroyed object.
EngineLifecycle::~EngineLifecycle() { QObject::disconnect(vocabularyModelDownloaded_); }

// The environment's hook, when set, answers in place of the download manager. Nothing of this
// object is used after either wait; the caller has to check its own guard before it goes on.
QCoro::Task<bool> EngineLifecycle::parakeetModelOnDisk() {
    if (environment_.parakeetModelDownloaded) {
        const bool present = co_await environment_.parakeetModelDownloaded();
        co_return present;
    }
    QCoro::Task<bool> check = vm_.modelDownloadManager().isModelDownloaded();
    const bool present = co_await check;
    co_return present;
}

EngineSettingsManager& EngineLifecycle::engineSettingsManager() const { return vm_.engineSettingsManager(); }

// Takes the swap the caller has dealt with and clears it only if it is still the pending one. A
// newer swap stored in the meantime stays, together with its idle-reload flag.
void EngineLifecycle::forgetEngineSwap(const std::shared_ptr<PendingTask>& swap) {
    if (pendingEngineSwap_ != swap) return;
    pendingEngineSwap_.reset();
    pendingSwapIsIdleReload_ = false;
}

// Only raises the flags. Each loop notices at its next check, after its current sleep or other
// wait has ended, so a cancelled loop may linger for some minutes. The flag object is shared with
// the coroutine and stays valid for as long as the loop runs.
void EngineLifecycle::cancelResidencyLoops() {
    if (keepaliveLoop_) keepaliveLoop_->cancelled = true;
    if (idleUnloadLoop_) idleUnloadLoop_->cancelled = true;
}

// ---- The engine -----------------------------------------------------------------

std::shared_ptr<TranscriptionEngine> EngineLifecycle::makeEngine(EngineType type, const std::optional<QString>& variant) {
    if (environment().createEngine) return environment().createEngine(type, variant);
    return engineFactory_.createEngine(type, variant);
}

// Throws instead of returning null when the factory has no Parakeet runtime, so the caller gets a
// typed error and not an empty pointer. The models are taken by value: createAndLoadEngine()
// passes a copy of the pointer and keeps its own for the next engine.
std::shared_ptr<TranscriptionEngine> EngineLifecycle::makeParakeetEngine(std::shared_ptr<ParakeetModels> models) {
    if (environment().createPreloadedParakeetEngine) return environment().createPreloadedParakeetEngine(std::move(models));
    std::shared_ptr<TranscriptionEngine> engine = engineFactory_.createParakeetEngine(std::move(models));
    if (!engine)
        throw TranscriptionErrorException(TranscriptionError::engineNotAvailable(
            EngineType::fluidAudio, TranscriptionEngineFactory::parakeetRuntimeMissingReason()));
    return engine;
}

std::shared_ptr<ChunkFallbackTranscriber> EngineLifecycle::makeResidentFallback() {
    if (environment().makeResidentFallback) return environment().makeResidentFallback();
    return systemResidentFallback(engineFactory_.runtimes());
}

// One initialisation at a time: each waits for the one before it (a swap,
// a preload and a dictation's own load may all ask at once), so no two
// engines load together and none is replaced half-loaded.
QCoro::Task<> EngineLifecycle::initializeTranscriptionEngine(std::optional<EngineType> forcedType,
                                                             std::optional<QString> whisperVariantOverride) {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
    // The number only tells the waiting initialisations apart in the log; the order comes from the
    // chain of events below.
    const quint64 generation = ++engineInitGeneration_;
    // Reading the old tail and storing the new one happen with no suspension between them, so
    // callers queue in the order of their calls. With A running, B waits for A's event and C for
    // B's; a wait between the two steps would let B and C both follow A and load together.
    const std::shared_ptr<async::Event> previous = engineInitTail_;
    // The event is shared by this frame, the tail and whichever caller comes next. The guard below
    // does not own it: its deleter only sets the event, which then happens on a return, on an
    // exception and when the frame is destroyed.
    const auto done = std::make_shared<async::Event>();
    engineInitTail_ = done;
    // Whatever way this initialisation ends, the next one may go.
    const std::unique_ptr<async::Event, void (*)(async::Event*)> release(done.get(), [](async::Event* e) { e->set(); });
    // Only the end of the earlier initialisation matters here, not its result: its event is set on
    // failure too, and its exception goes to its own caller. The local shared_ptr keeps the event
    // alive while anyOf() holds a raw pointer to it.
    if (previous && !previous->isSet()) {
        engineLog(QStringLiteral("Engine initialisation %1 waits for the one before it").arg(generation));
        QCoro::Task<bool> wait = async::anyOf({previous.get()}, std::chrono::milliseconds(-1));
        co_await wait;
        if (!self) co_return;
    }
    // Recorded only once the turn has come. abandonRunningEngineInitialisation() must release the
    // load that holds up the queue, not one that is still waiting in it.
    engineInitRunning_ = done;
    QCoro::Task<> work = initializeTranscriptionEngineNow(forcedType, std::move(whisperVariantOverride));
    co_await work;
}

// Lets the queue move past a load that does not end. The stuck coroutine is not stopped: it holds
// its own reference to its engine, and if it ends later it merely sets the same event again.
void EngineLifecycle::abandonRunningEngineInitialisation() {
    // Taking the event out of the member makes a second call do nothing, and an initialisation
    // that has already ended returns on the next line without touching the engine.
    const std::shared_ptr<async::Event> running = std::exchange(engineInitRunning_, nullptr);
    if (!running || running->isSet()) return;
    engineLog(QStringLiteral("Engine initialisation abandoned: its load did not end within the limit"));
    // Its end lets the next one go: set now, the wedged one no longer holds it.
    running->set();
    // The engine it was loading is left to it; the next one makes its own.
    if (transcriptionEngine_ && !transcriptionEngine_->isModelLoaded()) transcriptionEngine_.reset();
}

// Does the work for one turn in the queue and is to be entered only through
// initializeTranscriptionEngine(). It keeps the current engine if type, Whisper size and language
// all fit, and otherwise unloads it and loads another. A failed load ends in an exception, except
// that the platform engine may give way to Parakeet when it lacks the locale.
QCoro::Task<> EngineLifecycle::initializeTranscriptionEngineNow(std::optional<EngineType> forcedType,
                                                                std::optional<QString> whisperVariantOverride) {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
    engineLog(QStringLiteral(">>> initializeTranscriptionEngine ENTER (forcedType=%1 variant=%2)")
                  .arg(forcedType ? engineName(*forcedType) : QStringLiteral("nil"),
                       whisperVariantOverride.value_or(QStringLiteral("nil"))));
    engineLog(QStringLiteral("Refreshing available engines..."));
    const QDateTime refreshStart = QDateTime::currentDateTime();
    co_await engineSettingsManager().refreshAvailableEngines();
    if (!self) co_return;
    engineLog(QStringLiteral("Engines refreshed [elapsed: %1s]").arg(formatSeconds(secondsSince(refreshStart))));

    // Read after the refresh, so that effectiveEngine() can draw on the refreshed list. A pinned
    // swap passes its own type, which wins over the settings.
    const EngineType type = forcedType.value_or(engineSettingsManager().effectiveEngine());
    Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Selected engine type = ") + engineName(type));
    engineLog(QStringLiteral("Selected engine: ") + engineName(type));

    if (transcriptionEngine_) {
        const EngineType current = transcriptionEngine_->engineType();
        // A Whisper engine of another size is another model: it is replaced.
        const bool sameVariant = type != EngineType::whisperKit ||
                                 transcriptionEngine_->modelVariant() == requestedWhisperVariant(whisperVariantOverride);
        // An engine made for another language than the chosen one is replaced too.
        const bool sameLanguage = servesSelectedLanguage(*transcriptionEngine_);
        // The size counts for Whisper only: for other types sameVariant is true whatever override
        // was passed.
        if (current == type && sameVariant && sameLanguage) {
            Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Engine %1 already loaded, skipping")
                                   .arg(engineName(type)));
            engineLog(QStringLiteral("<<< initializeTranscriptionEngine EXIT (already loaded)"));
            co_return;
        }
        Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Unloading previous engine ") +
                           engineName(current));
        engineLog(QStringLiteral("Unloading previous engine: ") + engineName(current));
        // The local copy keeps the old engine alive during the wait, when
        // releaseEngineWithoutFiles() or a preload may empty or change the member. The reset below
        // therefore happens only if the member still holds this same engine.
        const std::shared_ptr<TranscriptionEngine> previous = transcriptionEngine_;
        co_await previous->unloadModel();
        if (!self) co_return;
        if (transcriptionEngine_ == previous) transcriptionEngine_.reset();
    }

    engineLog(QStringLiteral("Creating and loading engine: ") + engineName(type));
    const QDateTime createStart = QDateTime::currentDateTime();
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and both the Parakeet fallback and the Whisper repair below have to wait.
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

    // The error is thrown again only to learn its type. An error of another kind leaves typed
    // empty, which rules out the locale fallback and selects the untyped log line.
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
        // This second load stands outside the try block: if it fails too, its own error goes to
        // the caller, with no further fallback.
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
    // The repair comes before the error is passed on and does not change the outcome: this load
    // has failed either way, and a repaired model can only help a later attempt.
    co_await repairWhisperModelIfUnusable(type, whisperVariantOverride, failure);
    std::rethrow_exception(failure);
}

QCoro::Task<> EngineLifecycle::runEngineInitializedHook() {
    // Only after a successful load, with the engine that is current then.
    if (!environment().engineInitialized || !transcriptionEngine_) co_return;
    // The hook gets the engine that is current now, and the local copy keeps it alive until the
    // hook ends, even if the member is changed meanwhile.
    const std::shared_ptr<TranscriptionEngine> engine = transcriptionEngine_;
    QCoro::Task<> hook = environment().engineInitialized(engine);
    co_await hook;
}

// Makes the engine, unloads the old one, stores the new one, settles the Whisper fallback and only
// then loads. Making it first means that a creation that throws leaves the engine in
// transcriptionEngine_ untouched.
QCoro::Task<> EngineLifecycle::createAndLoadEngine(EngineType type, std::optional<QString> whisperVariantOverride) {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
    std::shared_ptr<TranscriptionEngine> engine;
    // The preloaded models serve Parakeet only. They stay in asrModels_ for later engines until
    // releaseEngineWithoutFiles() or unloadResidentModels() drops them; after that Parakeet takes
    // the ordinary path below.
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
        // Emptied before the wait, so that code running meanwhile finds no engine rather than one
        // that is being unloaded.
        transcriptionEngine_.reset();
        co_await previous->unloadModel();
        if (!self) co_return;
    }
    // Stored before its model is loaded. abandonRunningEngineInitialisation() depends on this: it
    // recognises a stuck load by an engine here whose isModelLoaded() is still false.
    transcriptionEngine_ = engine;

    // The resident Whisper fallback stays beside Parakeet engines only; a
    // Parakeet engine borrows it and never unloads it.
    const bool keepsFallback =
        type == EngineType::fluidAudio && (boolSetting(SettingsKeys::whisperFallbackEnabled, true) ||
                                           boolSetting(SettingsKeys::nonBlockingStopEnabled, true));
    // One fallback is made and then lent to each later Parakeet engine. Both settings count as on
    // when unset, so switching off one alone keeps it: whisperFallbackEnabled false with
    // nonBlockingStopEnabled unset still gives true. With both off, or with another engine type,
    // it is released.
    if (keepsFallback) {
        if (!residentFallback_) residentFallback_ = makeResidentFallback();
        if (const auto parakeet = std::dynamic_pointer_cast<FluidAudioEngine>(engine); parakeet && residentFallback_)
            parakeet->attachChunkFallback(residentFallback_);
    } else if (residentFallback_) {
        releaseResidentFallback(residentFallback_);
        residentFallback_.reset();
    }

    Console::printLine(QStringLiteral("[DEBUG] TranscriptionEngine: Loading model for %1...").arg(engineName(type)));
    // A failed load leaves by exception, so the activity time below moves only on success. From
    // then on the idle loop counts its 1800 s anew.
    co_await engine->loadModel();
    if (self) lastModelActivity_ = QDateTime::currentDateTime();
}

// Finds out which Whisper size the failed load was for and hands it to repairWhisperVariant() with
// the error. An override that names no known size is ignored in favour of the selected one, the
// same rule as in requestedWhisperVariant(). Other engine types have nothing to repair here.
QCoro::Task<> EngineLifecycle::repairWhisperModelIfUnusable(EngineType type,
                                                            std::optional<QString> whisperVariantOverride,
                                                            std::exception_ptr error) {
    if (type != EngineType::whisperKit) co_return;
    std::optional<WhisperModelVariant> variant;
    if (whisperVariantOverride) variant = whisperModelVariantFromRawValue(*whisperVariantOverride);
    if (!variant) variant = engineSettingsManager().selectedWhisperModel();
    co_await repairWhisperVariant(*variant, error);
}

bool EngineLifecycle::servesSelectedLanguage(const TranscriptionEngine& engine) const {
    // The platform engine serves the locale it was made for; the others are
    // given the language with each transcription.
    const auto* platform = dynamic_cast<const AppleSpeechEngine*>(&engine);
    if (!platform) return true;
    // The engine's locale is compared with the one the factory would use now, so a mismatch means
    // that a newly made engine would differ and this one has to be replaced.
    return platform->preferredLocale() == engineFactory_.appleSpeechLocale();
}

// The size to compare with the current engine's modelVariant(). An override counts only if it
// names a known size; an unknown name passed through could not match any real engine, and a
// fitting one would be reloaded for nothing.
std::optional<QString> EngineLifecycle::requestedWhisperVariant(const std::optional<QString>& whisperVariantOverride) const {
    if (whisperVariantOverride && whisperModelVariantFromRawValue(*whisperVariantOverride)) return whisperVariantOverride;
    return rawValue(engineSettingsManager().selectedWhisperModel());
}

// ---- Preloading ---------------------------------------------------------------

namespace {

QString preloadSeconds(double seconds) { return QString::asprintf("%.2f", seconds) + QLatin1Char('s'); }

QString selectionName(const std::optional<EngineType>& selected) {
    if (!selected) return QStringLiteral("Auto");
    // There is no default label, so a compiler can warn when an engine type is added without a
    // name here. The return after the switch serves values that no case covers.
    switch (*selected) {
    case EngineType::fluidAudio: return QStringLiteral("Parakeet");
    case EngineType::whisperKit: return QStringLiteral("Whisper");
    case EngineType::qwen3: return QStringLiteral("Qwen3");
    case EngineType::appleSpeechAnalyzer: return QStringLiteral("Apple SpeechAnalyzer");
    }
    return QStringLiteral("Auto");
}

}  // namespace

QCoro::Task<> EngineLifecycle::preloadTranscriptionEngine() {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
    // Asks only whether an engine is there and serves the language, not whether its type is the
    // selected one. A changed selection is the business of preloadNewlySelectedEngine(), which
    // replaces the engine.
    if (transcriptionEngine_ && servesSelectedLanguage(*transcriptionEngine_)) {
        Console::printLine(QStringLiteral("[PRELOAD] Transcription engine already loaded, skipping"));
        co_return;
    }
    // Availability is settled before anything is loaded, so a selection whose model is not on disk
    // ends the preload here with a line in the console.
    const bool available = co_await vm_.isSelectedModelAvailable();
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

// Subscribes once: the first call returns true, later ones return false and change nothing. The
// engine timer doubles as the mark that this has been done, since connecting twice would run each
// handler twice.
bool EngineLifecycle::observeEngineChanges() {
    if (engineChangeDebounce_) return false;
    QObject* context = static_cast<QObject*>(&vm_);
    // The view model is the timers' parent and deletes them; this object only keeps the pointers.
    engineChangeDebounce_ = new QTimer(context);
    engineChangeDebounce_->setSingleShot(true);
    // Starting a running timer restarts it, so a burst of changes ends in one preload. Changes at
    // 0, 100 and 250 ms fire once, at about 550 ms.
    engineChangeDebounce_->setInterval(std::chrono::milliseconds(300));
    QObject::connect(engineChangeDebounce_, &QTimer::timeout, context, [this] {
        Console::printLine(QStringLiteral("[PRELOAD] Engine changed to ") +
                           selectionName(engineSettingsManager().selectedEngine()) +
                           QStringLiteral(", triggering preload..."));
        // The returned task is dropped and the coroutine runs on by itself. Errors of the load are
        // caught and printed in loadPreloadedEngine().
        preloadNewlySelectedEngine();
    });
    // Only changes count; the value at subscription is the current one.
    QObject::connect(&engineSettingsManager(), &EngineSettingsManager::selectedEngineChanged, context,
                     [this] { engineChangeDebounce_->start(); });
    // Another Whisper size is another model: the engine of the old one goes
    // and the new one is loaded, as for another engine.
    QObject::connect(&engineSettingsManager(), &EngineSettingsManager::selectedWhisperModelChanged, context, [this] {
        // A size chosen while another engine, or Auto, is selected starts nothing. Engine and size
        // share one timer, so changing both within 300 ms loads once.
        if (engineSettingsManager().selectedEngine() == EngineType::whisperKit) engineChangeDebounce_->start();
    });
    // An engine made for one language does not dictate another: after a
    // change of the language it is loaded again for the new one, ahead of
    // the next dictation (which would load it itself otherwise).
    languageChangeDebounce_ = new QTimer(context);
    languageChangeDebounce_->setSingleShot(true);
    languageChangeDebounce_->setInterval(std::chrono::milliseconds(300));
    QObject::connect(languageChangeDebounce_, &QTimer::timeout, context, [this] {
        // Judged when the timer fires, not when the language changes: switching away and back
        // within 300 ms leaves an engine that still fits, and nothing is reloaded. Engines that
        // get the language with each transcription also end here.
        if (!transcriptionEngine_ || servesSelectedLanguage(*transcriptionEngine_)) return;
        // A dictation under way keeps its engine; the next one loads its own.
        switch (published_.state().kind()) {
        case AppState::Kind::recording:
        case AppState::Kind::transcribing:
        case AppState::Kind::previewing:
        case AppState::Kind::injecting: return;
        default: break;
        }
        Console::printLine(QStringLiteral("[PRELOAD] Language changed to %1, loading the engine for it...")
                               .arg(engineFactory_.appleSpeechLocale()));
        preloadNewlySelectedEngine();
    });
    QObject::connect(&engineSettingsManager(), &EngineSettingsManager::selectedTranscriptionLanguageChanged, context,
                     [this] { languageChangeDebounce_->start(); });
    return true;
}

// For a model whose files were removed. The preloaded Parakeet models are dropped even if another
// engine is current. The current engine goes only if it has this type and, for Whisper, exactly
// this size, so removing one size leaves an engine of another alone. The member is emptied before
// the unload starts, so the next load makes a new engine.
void EngineLifecycle::releaseEngineWithoutFiles(EngineType type, std::optional<QString> whisperVariant) {
    if (type == EngineType::fluidAudio) asrModels_.reset();
    const std::shared_ptr<TranscriptionEngine> engine = transcriptionEngine_;
    if (!engine || engine->engineType() != type) return;
    if (type == EngineType::whisperKit && engine->modelVariant() != whisperVariant) return;
    transcriptionEngine_.reset();
    Console::printLine(QStringLiteral("[PRELOAD] Released the %1 engine: its model is no longer on disk")
                           .arg(engineName(type)));
    engineLog(QStringLiteral("Engine released, its model is gone from disk: ") + engineName(type));
    // Not awaited: nothing waits for the memory to come back.
    [](std::shared_ptr<TranscriptionEngine> released) -> QCoro::Task<> {
        QCoro::Task<> unload = released->unloadModel();
        co_await unload;
    }(engine);
}

// Replaces the current engine whether or not it still fits, unlike preloadTranscriptionEngine().
// Availability is asked first, so that while the new model is missing the old engine stays in
// place and usable.
QCoro::Task<> EngineLifecycle::preloadNewlySelectedEngine() {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
    const bool available = co_await vm_.isSelectedModelAvailable();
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

// Shared end of both preloads. A failure is printed and not thrown, because a preload is only a
// head start. The lines are taken by value: the callers pass temporaries that are gone before they
// await the task.
QCoro::Task<> EngineLifecycle::loadPreloadedEngine(QString failedLine, QString doneLine) {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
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
    // Comes after the line with the elapsed time, which therefore covers the engine's load alone.
    // The engine is looked up again because the member may have changed during the wait.
    if (const auto parakeet = std::dynamic_pointer_cast<FluidAudioEngine>(transcriptionEngine_)) {
        QCoro::Task<> warm = parakeet->prewarmAuxiliaryModels();
        co_await warm;
    }
}

// Lets a failed load leave as an exception, unlike loadPreloadedEngine(): runIdleReload() catches
// it and passes it on through the pending task.
QCoro::Task<> EngineLifecycle::reloadTranscriptionStackIfIdleUnloaded() {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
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
    // Set here too, for the case where initialisation found a fitting engine and loaded nothing.
    // With the old time left in place, the next idle check could take the stack for unused and
    // unload it.
    lastModelActivity_ = now();
    Console::printLine(QStringLiteral("[IDLE-RELOAD] transcription stack (Parakeet) reloaded in ") +
                       QString::asprintf("%.2f", secondsSince(start)) + QStringLiteral("s; aux prewarm detached"));
}

// ---- Swaps ----------------------------------------------------------------------

void EngineLifecycle::startPinnedEngineSwap(EngineType pinned, std::optional<QString> variant) {
    // Readiness is settled before any state changes, so a pinned model that is not ready leaves
    // the current engine and any pending swap as they were.
    const bool ready = vm_.isPinnedModelReady(pinned, variant);
    const std::optional<EngineType> current =
        transcriptionEngine_ ? std::optional<EngineType>(transcriptionEngine_->engineType()) : std::nullopt;
    if (!ready) {
        flowLog(QStringLiteral("[PROFILE] Skip swap — pinned model not ready (engine=%1 variant=%2). Falling back to "
                               "current engine for this dictation.")
                    .arg(engineName(pinned), variant.value_or(QStringLiteral("default"))));
        return;
    }
    if (current == pinned) return;
    flowLog(QString::fromUtf8("[PROFILE] Swap transcription engine %1 → %2 (variant=%3)")
                .arg(current ? engineName(*current) : QStringLiteral("nil"), engineName(pinned),
                     variant.value_or(QStringLiteral("global"))));
    // The flag has to describe the task stored next, which may take the place of a pending idle
    // reload. The earlier task is not cancelled: its load goes on, and this one queues behind it
    // in initializeTranscriptionEngine().
    pendingSwapIsIdleReload_ = false;
    auto task = std::make_shared<PendingTask>();
    pendingEngineSwap_ = task;
    runSwap(task, pinned, std::move(variant));
}

// Nobody awaits this coroutine, so an error is caught and given to finish(), with a null pointer
// standing for success. It leaves pendingEngineSwap_ set, unlike runIdleReload();
// forgetEngineSwap() is what clears it.
QCoro::Task<> EngineLifecycle::runSwap(std::shared_ptr<PendingTask> task, EngineType pinned,
                                       std::optional<QString> variant) {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
    std::exception_ptr failure;
    try {
        co_await initializeTranscriptionEngine(pinned, std::move(variant));
    } catch (...) {
        failure = std::current_exception();
    }
    task->finish(failure);
    Q_UNUSED(self);
}

// Raises the reload flag and the published warming state before the coroutine starts, since
// runIdleReload() is what lowers them again.
void EngineLifecycle::startIdleReload() {
    pendingSwapIsIdleReload_ = true;
    published_.setModelWarmingUp(true);
    auto task = std::make_shared<PendingTask>();
    // Stored before the coroutine is started. A QCoro task runs at once up to its first real wait
    // and could even finish there, and runIdleReload() compares this member with its own task at
    // the end.
    pendingEngineSwap_ = task;
    runIdleReload(task);
}

QCoro::Task<> EngineLifecycle::runIdleReload(std::shared_ptr<PendingTask> task) {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
    std::exception_ptr failure;
    try {
        co_await reloadTranscriptionStackIfIdleUnloaded();
    } catch (...) {
        failure = std::current_exception();
    }
    // Tidies up only while this reload is still the pending one; a swap stored during the load
    // keeps its own state. This comes before finish(), so that whoever waits on the task finds the
    // members already settled.
    if (self && pendingEngineSwap_ == task) {
        pendingEngineSwap_.reset();
        pendingSwapIsIdleReload_ = false;
        published_.setModelWarmingUp(false);
    }
    task->finish(failure);
}

QDateTime EngineLifecycle::now() const {
    return environment().now ? environment().now() : QDateTime::currentDateTime();
}

QCoro::Task<> EngineLifecycle::residencySleep(std::chrono::milliseconds length) {
    // The wait must not reach into the controller: it may be gone when the
    // wait ends.
    const auto sleep = environment().sleep;
    if (sleep) {
        QCoro::Task<> wait = sleep(length);
        co_await wait;
    } else {
        co_await QCoro::sleepFor(length);
    }
}

// An engine or preloaded models count by being held at all. unloadResidentModels() clears both
// pointers, so after an unload they no longer give the idle loop a reason to repeat it. The local
// model counts only if the environment can report on it.
bool EngineLifecycle::hasResidentModels() const {
    const bool localModel = environment().localModelLoaded && environment().localModelLoaded();
    return transcriptionEngine_ || asrModels_ || localModel;
}

// ---- Keep-alive -------------------------------------------------------------

void EngineLifecycle::startWarmupKeepalive() {
    // An unset hook is treated like a model that is not available: no loop is started.
    if (!environment().foundationModelAvailable || !environment().foundationModelAvailable()) return;
    const PowerSourceReading power =
        environment().powerSource ? environment().powerSource()
                                  : PowerSourceReading{PowerSourceMonitor::shared().isOnACPower(),
                                                       PowerSourceMonitor::shared().hasBattery()};
    DebugLogger::shared().logPowerSource(power.isOnACPower, power.hasBattery);
    // The old loop is told to stop but not waited for; it ends when its current wait does. The new
    // loop needs a flag object of its own, because clearing the old flag would bring the old loop
    // back to life beside it.
    if (keepaliveLoop_) keepaliveLoop_->cancelled = true;
    keepaliveLoop_ = std::make_shared<ResidencyLoop>();
    runKeepalive(keepaliveLoop_);
}

// Sleeps, then decides afresh at each wake, so a change of power source, setting or state takes
// effect at the next wake without restarting the loop. It ends when cancelled, when the controller
// is gone or after too many failures.
QCoro::Task<> EngineLifecycle::runKeepalive(std::shared_ptr<ResidencyLoop> loop) {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
    int failures = 0;
    while (true) {
        if (loop->cancelled) co_return;
        QCoro::Task<> wait = residencySleep(kKeepalivePeriod);
        co_await wait;
        if (loop->cancelled || !self) co_return;

        const bool onAC = environment().powerSource ? environment().powerSource().isOnACPower
                                                    : PowerSourceMonitor::shared().isOnACPower();
        const bool autoCorrect = boolSetting(SettingsKeys::autoCorrectEnabled, true);
        const bool idle = published_.state() == AppState::idle;
        const QDateTime current = now();
        const std::optional<QDateTime> last = vm_.lastDictationTime();
        // Without a dictation so far, last is empty and this is false, which is also why *last may
        // be read in the branch below. A time ahead of the clock gives a negative difference and
        // counts as recent.
        const bool recent = last && double(last->msecsTo(current)) / 1000.0 < kRecentDictationSeconds;

        if (onAC && autoCorrect && idle && recent) {
            keepaliveLog(QStringLiteral("Starting periodic warmup (AC, idle, last dictation %1min ago)")
                             .arg(wholeMinutes(*last, current)));
            // Starts out as failed, so without a prewarm hook each wake that meets the conditions
            // counts towards the limit and the loop ends after five.
            WarmupOutcome outcome = WarmupOutcome::failed;
            if (environment().prewarmFoundationModel) {
                QCoro::Task<WarmupOutcome> warm = environment().prewarmFoundationModel(
                    QStringLiteral("keepalive"), false, effectiveTranscriptionContext(), vm_.targetLanguage());
                outcome = co_await warm;
            }
            // Asked again because the warm-up was a wait too: the loop may have been replaced or
            // the controller destroyed while it ran.
            if (loop->cancelled || !self) co_return;
            switch (outcome) {
            // One success clears the count: four failures, a success and another failure leave it
            // at 1, not 5.
            case WarmupOutcome::warmed: failures = 0; break;
            case WarmupOutcome::skipped:
                // The text service saw no need (a warm-up ran moments ago):
                // nothing failed, so the breaker does not move.
                keepaliveLog(QStringLiteral("Warmup skipped by the text service"));
                break;
            case WarmupOutcome::failed:
                ++failures;
                keepaliveLog(QStringLiteral("Warmup failed (%1/%2 failures)").arg(failures).arg(kKeepaliveFailureLimit));
                break;
            }
        } else {
            QStringList reasons;
            if (!onAC) reasons << QStringLiteral("on battery");
            if (!autoCorrect) reasons << QStringLiteral("auto-correct disabled");
            if (!idle) reasons << QStringLiteral("not idle");
            if (!recent) reasons << QStringLiteral("no recent dictation");
            keepaliveLog(QStringLiteral("Skipped (") + reasons.join(QStringLiteral(", ")) + QStringLiteral(")"));
        }

        if (loop->cancelled) co_return;
        // Wakes that were skipped leave the count alone, so failures on either side of a spell on
        // battery still add up. Once the loop has ended here, only another startWarmupKeepalive()
        // brings it back.
        if (failures >= kKeepaliveFailureLimit) {
            keepaliveLog(QStringLiteral("Circuit breaker tripped - stopping keepalive after %1 consecutive failures")
                             .arg(failures));
            // The member may already hold a newer loop, which must not be dropped by the end of
            // this one.
            if (keepaliveLoop_ == loop) keepaliveLoop_.reset();
            co_return;
        }
    }
}

// ---- Idle unload ------------------------------------------------------------

void EngineLifecycle::scheduleIdleUnload() {
    if (!defaults().value(SettingsKeys::idleUnloadEnabled)) {
        Console::printLine(QStringLiteral(
            "[IDLE-UNLOAD] disabled (idleUnloadEnabled=false) — models stay resident until memory pressure"));
        return;
    }
    if (idleUnloadLoop_) idleUnloadLoop_->cancelled = true;
    idleUnloadLoop_ = std::make_shared<ResidencyLoop>();
    runIdleUnload(idleUnloadLoop_);
}

// Looks once a minute, and each condition that is not met sends it back to sleep. With the last
// activity 1790 s ago at one wake nothing happens; at the next, about 1850 s, the models go. The
// loop carries on afterwards, so models loaded later are watched as well.
QCoro::Task<> EngineLifecycle::runIdleUnload(std::shared_ptr<ResidencyLoop> loop) {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
    while (true) {
        if (loop->cancelled) co_return;
        QCoro::Task<> wait = residencySleep(kIdleCheckPeriod);
        co_await wait;
        if (loop->cancelled || !self) co_return;
        // Without a recorded activity there is no time to count from. A dictation under way
        // postpones the check to the next wake.
        if (published_.state() != AppState::idle || !lastModelActivity_) continue;
        const double idleSeconds = double(lastModelActivity_->msecsTo(now())) / 1000.0;
        if (idleSeconds < kIdleThresholdSeconds) continue;
        if (!hasResidentModels()) continue;
        QCoro::Task<> unload = unloadResidentModels();
        co_await unload;
    }
}

// ---- Memory pressure ----------------------------------------------------------

void EngineLifecycle::installMemoryPressureHandler() {
    if (!defaults().boolForKey(SettingsKeys::memoryPressureUnloadEnabled)) {
        Console::printLine(QStringLiteral(
            "[MEM-PRESSURE] eviction disabled (memoryPressureUnloadEnabled=false) — models stay resident"));
        return;
    }
    QString why;
    // Only the system source is given the chance to explain itself in why. A hook that returns
    // nothing leaves it empty, and the message then falls back to "no source".
    memoryPressureSource_ = environment().makeMemoryPressureSource ? environment().makeMemoryPressureSource()
                                                                  : MemoryPressureSource::system(&why);
    if (!memoryPressureSource_) {
        // Said once, so that a missing eviction is not a silent one.
        Console::printLine(QStringLiteral("[MEM-PRESSURE] no memory-pressure information, models stay resident: ") +
                           (why.isEmpty() ? QStringLiteral("no source") : why));
        return;
    }
    QObject::connect(memoryPressureSource_.get(), &MemoryPressureSource::pressure, static_cast<QObject*>(&vm_),
                     [this](MemoryPressureSource::Level level) { relieveMemoryPressure(level); });
}

QCoro::Task<> EngineLifecycle::relieveMemoryPressure(MemoryPressureSource::Level level) {
    // Pressure during a dictation is ignored, not deferred.
    if (published_.state() != AppState::idle || !hasResidentModels()) co_return;
    // The level changes only this line: a warning frees the same models as a critical level.
    Console::printLine(QStringLiteral("[MEM-PRESSURE] ") +
                       (level == MemoryPressureSource::Level::critical ? QStringLiteral("critical")
                                                                       : QStringLiteral("warning")) +
                       QStringLiteral(" → freeing resident models"));
    QCoro::Task<> unload = unloadResidentModels();
    co_await unload;
}

// ---- Unloading ------------------------------------------------------------------

QCoro::Task<> EngineLifecycle::unloadResidentModels() {
    QPointer<QObject> self(static_cast<QObject*>(&vm_));
    // Taken before the waits, so that the time spent unloading does not add to the idle minutes
    // reported at the end. It is 0 when no activity was recorded, and 119 s counts as 1 minute.
    const qint64 idleMinutes = lastModelActivity_ ? wholeMinutes(*lastModelActivity_, now()) : 0;
    QStringList freed;

    if (environment().localModelLoaded && environment().localModelLoaded()) {
        if (environment().unloadLocalModel) {
            QCoro::Task<> unload = environment().unloadLocalModel();
            co_await unload;
            if (!self) co_return;
        }
        freed << QStringLiteral("MLX");
    }

    if (transcriptionEngine_) {
        // The copy keeps this engine alive while its chunk fallback is unloaded. The member may
        // change during that wait, which is why it is read again below before the model itself is
        // unloaded.
        const std::shared_ptr<TranscriptionEngine> engine = transcriptionEngine_;
        if (const auto parakeet = std::dynamic_pointer_cast<FluidAudioEngine>(engine)) {
            QCoro::Task<> fallback = parakeet->unloadChunkFallback();
            co_await fallback;
            if (!self) co_return;
        }
        if (const std::shared_ptr<TranscriptionEngine> still = transcriptionEngine_) {
            QCoro::Task<> unload = still->unloadModel();
            co_await unload;
            if (!self) co_return;
        }
        transcriptionEngine_.reset();
        freed << QStringLiteral("Transcription");
    }

    // The controller's own Whisper fallback, lent to Parakeet engines (which
    // never unload what they borrow): its model goes too, or a memory-pressure
    // eviction would leave the fallback's model resident. The fallback stays
    // and loads its model again when next asked.
    if (const std::shared_ptr<ChunkFallbackTranscriber> fallback = residentFallback_; fallback && fallback->isLoaded()) {
        QCoro::Task<> unload = fallback->unload();
        co_await unload;
        if (!self) co_return;
        freed << QStringLiteral("WhisperFallback");
    }

    // Dropped after the engine, since holding on to them would keep the models in memory. They get
    // a name of their own in the report only when no engine was freed; otherwise they count as
    // part of "Transcription".
    if (asrModels_) {
        asrModels_.reset();
        if (!freed.contains(QStringLiteral("Transcription"))) freed << QStringLiteral("ASRModels");
    }

    if (!freed.isEmpty())
        Console::printLine(QStringLiteral("[IDLE-UNLOAD] freed %1 after %2min idle")
                               .arg(freed.join(QStringLiteral(", ")))
                               .arg(idleMinutes));
}
// Starts loading the local rewrite model for the given bundle ID while the recording goes on, and
// does not wait for it. Where no load is needed, or another is already running, it prints the
// reason and returns.
void EngineLifecycle::preloadRewriteModelIfNeeded(const std::optional<QString>& bundleID) {
    if (vm_.resolveRewriteEngine(bundleID) != RewriteEngineChoice::mlxGemma4) {
        preloadLine(QStringLiteral("skipped — post-transcription step won't use MLX"));
        return;
    }
    const MLXModelChoice model = vm_.rewriteModel(bundleID);
    const QString name = localModelName(model);
    MLXLLMEngine& engine = vm_.localModel();
    // The state is read once, so that both tests below judge the same moment.
    const MLXLLMEngine::LoadState::Kind kind = engine.loadState().kind;
    // Loaded alone is not enough: if a different model is the one in memory, this falls through
    // and starts loading the wanted one.
    if (kind == MLXLLMEngine::LoadState::Kind::loaded && engine.currentModel() == model) {
        preloadLine(QStringLiteral("skipped — ") + name + QStringLiteral(" already loaded"));
        return;
    }
    if (kind == MLXLLMEngine::LoadState::Kind::loading) {
        // Whichever model it loads: a second load would only queue behind it.
        preloadLine(QStringLiteral("skipped — another load already in flight"));
        return;
    }
    preloadLine(QStringLiteral("starting background load: ") + name);
    // The load is not awaited and may be overtaken by the engine's destruction. A QPointer turns
    // null when that happens, where the plain reference would dangle.
    loadRewriteModel(QPointer<MLXLLMEngine>(&engine), model);
}
