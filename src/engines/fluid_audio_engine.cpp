/*
 * Turns one audio file into text with the Parakeet recogniser. transcribe() makes sure a model is
 * loaded, opens the recording off the caller's thread and picks a road by sample count: a single
 * pass followed by guards that may re-run it, or the chunked road. That road comes back here for
 * its passes through a CallHost, which adds the call's own progress, cancellation and diagnostics
 * record. Recogniser and file work share one serial queue, speech detection has another. An unload
 * can arrive at any co_await, so code that loads something compares unloadCount_ before and after,
 * and keeps the result only when it is unchanged.
 */
#include "engines/fluid_audio_engine.h"
#include "platform/settings_keys.h"

#include "base/debug_logger.h"
#include "core/async.h"
#include "core/graphemes.h"
#include "core/murmela_error.h"
#include "core/serial_queue.h"
#include "engines/chunk_fallback_transcriber.h"
#include "engines/content_loss_probe.h"
#include "engines/engine_runtime_availability.h"
#include "engines/fluid_audio_language.h"
#include "engines/model_download_manager.h"
#include "engines/rescue_attempt.h"
#include "engines/transcription_engine_factory.h"
#include "engines/whisper_kit_chunk_fallback.h"
#include "platform/process_memory.h"
#include "platform/user_defaults.h"
#include "ml/vad/voice_activity.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <unistd.h>

// Results of co_await are kept in named locals and every awaited task is a
// named local first: g++ 12 mishandles temporaries that live across a
// co_await.

struct FluidAudioEngine::LoadFlight {
    // Set after `failure` has its final value, so a waiter that wakes can read the outcome at
    // once.
    async::Event done;
    // Stays null when the load went well, and also when an unload overtook it: a waiter then
    // returns normally although no model is loaded.
    std::exception_ptr failure;
};


// What one transcription carries from step to step.
struct FluidAudioEngine::Call {
    // Runs from the entry of the call, so it includes a model load; it only feeds the last log
    // line.
    QElapsedTimer callStart;
    // Started just before the file is opened. The reported processing time is measured from here
    // and so leaves out the model load and the vocabulary sync.
    QElapsedTimer readStart;
    QElapsedTimer passStart;
    // 0 when the model was there already; otherwise the time this call waited, also when it only
    // joined a load someone else had started.
    double modelLoadTime = 0.0;
    // A recording of at most one segment, read once; every pass of the call
    // reads a view of it.
    SampleView samples;
    // Where the chunked road reads a longer one from.
    std::shared_ptr<const SampleSource> recording;
    // Seconds as the opened recording reports them, not worked out from the sample count.
    double duration = 0.0;
    // Taken once from asrManager_. An unload during the call drops only the engine's reference,
    // and the passes go on with this one.
    std::shared_ptr<ParakeetRecognizer> recognizer;
    // The call's own host of the chunked road.
    std::unique_ptr<CallHost> host;
};


namespace {

// Shared by both language hints and runGuards(), so that they read the same setting.
const QString languageKey = SettingsKeys::selectedTranscriptionLanguage;

void engineLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().logEngine(message, source);
}

// The timer must have been started, as an invalid QElapsedTimer gives no meaningful value; code
// that uses callClock_ therefore asks isValid() first. 1500000000 ns become 1.5.
double seconds(const QElapsedTimer& since) { return double(since.nsecsElapsed()) / 1e9; }

// Begins with a space so that it can be appended to a finished log line: "... completed [elapsed:
// 1.234s]".
QString elapsed(const QElapsedTimer& since) {
    return QStringLiteral(" [elapsed: ") + QString::asprintf("%.3f", seconds(since)) + QStringLiteral("s]");
}

UserDefaults& defaults() { return UserDefaults::standard(); }

// Wraps the error value in its exception type. Being [[noreturn]], it can stand at the end of
// transcribe() without a return behind it.
[[noreturn]] void fail(const TranscriptionError& error) { throw TranscriptionErrorException(error); }

// A number written as a decimal with at least one decimal ("14.9", "20.0").
QString decimalText(double value) {
    // The shortest form gives the fewest digits that still read back as the same double, so 14.9
    // stays "14.9" instead of showing its binary rounding.
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // 20.0 arrives here as "20" and becomes "20.0". Text with a point or an exponent ("1e+20") is
    // left alone, and so are infinity and NaN, where a ".0" would make no number.
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

// White space alone counts as no text, so a re-run that brings back only spaces never replaces
// what was there.
bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

// A result without timings and one with an empty list of them both give no spans; a caller that
// has to tell them apart must look at tokenTimings itself.
std::vector<ContentLossProbe::Region> tokenSpans(const ParakeetRecognition& result) {
    std::vector<ContentLossProbe::Region> spans;
    if (!result.tokenTimings) return spans;
    spans.reserve(result.tokenTimings->size());
    for (const ParakeetTokenTiming& timing : *result.tokenTimings) spans.push_back({timing.start, timing.end});
    return spans;
}

// Warms a Whisper fallback in the background; nobody waits for it.
QCoro::Task<> prewarmFallback(std::shared_ptr<ChunkFallbackTranscriber> fallback, SystemLogger logger) {
    // Fallback and logger are parameters by value and live in the coroutine's frame, so the load
    // can go on after the engine has dropped the fallback or is gone itself.
    QElapsedTimer start;
    start.start();
    std::exception_ptr failure;
    try {
        QCoro::Task<std::shared_ptr<WhisperRecognizer>> load = fallback->ensureLoaded();
        co_await load;
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure ends in the log: with nobody awaiting this task, an exception leaving it would
    // reach no one.
    if (failure) {
        logger.error(QStringLiteral("FluidAudioEngine: Whisper fallback prewarm failed: ") + describeFailureForLog(failure));
        co_return;
    }
    logger.info(QStringLiteral("FluidAudioEngine: Whisper fallback prewarm completed in %1s")
                    .arg(QString::asprintf("%.2f", seconds(start))));
}

}  // namespace

// What the chunked road of one transcribe() call uses of the engine: the
// engine itself, except for the call's own progress report, diagnostics
// record and cancellation. Once the call is cancelled no pass starts (it
// fails with cancelled) and no fallback is lent.
class FluidAudioEngine::CallHost final : public FluidAudioChunkingHost {
public:
    // Holds the engine by reference. That works because the host belongs to the frame of
    // transcribe(), which keeps the engine alive for longer than the host.
    CallHost(FluidAudioEngine& engine, ProgressReport progress, TranscriptionCancellation cancellation)
        : engine_(engine), progress_(std::move(progress)), cancellation_(std::move(cancellation)) {}

    // Filled by the chunked road, the detection and complete(), which copies it into
    // lastDiagnostics_. The engine's own diagnosticsScratch_ is used only when the engine itself
    // acts as host.
    QVariantMap record;

    bool stopRequested() const override { return cancellation_.isCancelled(); }
    QCoro::Task<ParakeetPassResult> transcribeSamples(SampleView samples, std::shared_ptr<ParakeetRecognizer> recognizer,
                                                      std::optional<TdtDecoderState>& decoderState) override {
        // Asked once, before the pass is queued; a pass that is already running is not interrupted
        // by this.
        if (stopRequested()) throw TranscriptionErrorException(TranscriptionError::cancelled());
        // decoderState travels on as a reference, so the engine writes the advanced state straight
        // into the chunked road's variable, which has to live until this task ends.
        QCoro::Task<ParakeetPassResult> work = engine_.transcribeSamples(std::move(samples), std::move(recognizer), decoderState);
        ParakeetPassResult result = co_await work;
        co_return result;
    }
    // Does not look at the cancellation: making a state is no pass, and the pass that would use it
    // throws.
    QCoro::Task<std::optional<TdtDecoderState>> freshDecoderState(std::shared_ptr<ParakeetRecognizer> recognizer) override {
        QCoro::Task<std::optional<TdtDecoderState>> work = engine_.freshDecoderState(std::move(recognizer));
        std::optional<TdtDecoderState> state = co_await work;
        co_return state;
    }
    // Calls streamVad() with this host as the record. The engine's method of the same name would
    // put the detection time into the engine's scratch record, where this call's diagnostics do
    // not look. The empty feed means no early regions and no stop flag.
    QCoro::Task<std::vector<SpeechRegion>> loadVadSpeechRegionsIfEnabled(SampleView samples) override {
        QCoro::Task<std::vector<SpeechRegion>> work =
            engine_.streamVad(SampleSource::inMemory(std::move(samples)), SpeechRegionFeed(), *this);
        std::vector<SpeechRegion> regions = co_await work;
        co_return regions;
    }
    QCoro::Task<std::vector<SpeechRegion>> streamVadSpeechRegionsIfEnabled(std::shared_ptr<const SampleSource> recording,
                                                                           SpeechRegionFeed feed) override {
        // Here a stop comes only from the flag inside the feed; the detection does not ask this
        // host for it.
        QCoro::Task<std::vector<SpeechRegion>> work = engine_.streamVad(std::move(recording), std::move(feed), *this);
        std::vector<SpeechRegion> regions = co_await work;
        co_return regions;
    }
    // A fallback whose model would have to be downloaded first is not lent:
    // its download starts in the background, where it is shown, and the
    // Parakeet result stands for this call.
    std::shared_ptr<ChunkFallbackTranscriber> obtainChunkFallback() override {
        // A cancelled call looks like a system without a fallback, a case the caller has to handle
        // anyway.
        if (stopRequested()) return nullptr;
        std::shared_ptr<ChunkFallbackTranscriber> fallback = engine_.obtainChunkFallback();
        // Asked afresh on each request, so a model whose download ends during a long recording can
        // still serve its later segments.
        if (fallback && !fallback->isModelOnDisk()) {
            // A long recording may ask for the fallback once per doubtful segment; the flag keeps
            // that to one notice and one download request per call.
            if (!toldMissingFallback_) {
                toldMissingFallback_ = true;
                engine_.logger_.info(QStringLiteral(
                    "FluidAudioEngine: Whisper fallback model not on disk, downloading it in the background; the "
                    "Parakeet result stands for this transcription"));
                engineLog(QStringLiteral("[FALLBACK] Whisper model not on disk — Parakeet result stands, download "
                                         "started in the background"));
                fallback->fetchModelInBackground();
            }
            return nullptr;
        }
        return fallback;
    }
    QCoro::Task<GatedFallbackResult> runGatedLanguageFallback(SampleView segmentSamples, int sampleRate,
                                                              QString expectedLang, QString scope) override {
        // This method must not throw, so the cancellation is told as an outcome. The elapsed time
        // is 0 because nothing was run.
        if (stopRequested())
            co_return GatedFallbackResult{std::nullopt, std::nullopt, QStringLiteral("fallback-error"), 0.0};
        QCoro::Task<GatedFallbackResult> work =
            engine_.runGatedLanguageFallback(std::move(segmentSamples), sampleRate, std::move(expectedLang), std::move(scope));
        GatedFallbackResult result = co_await work;
        co_return result;
    }
    void setDiagnostic(std::optional<QVariant> value, const QString& key) override {
        // Only an empty optional removes the key. An optional that holds an invalid QVariant still
        // stores an entry.
        if (value)
            record.insert(key, std::move(*value));
        else
            record.remove(key);
    }
    void logCtcReplacements(const std::vector<ReplacementEntry>& replacements, const QString& scope) override {
        engine_.logCtcReplacements(replacements, scope);
    }
    void logCtcBoosting(const std::optional<QStringList>& detected, const std::optional<QStringList>& applied,
                        const QString& scope) override {
        engine_.logCtcBoosting(detected, applied, scope);
    }
    void logError(const QString& message) override { engine_.logError(message); }
    void reportProgress(double fraction) override { progress_(fraction); }
    QCoro::Task<> runBlocking(std::function<void()> work) override {
        QCoro::Task<> running = engine_.runBlocking(std::move(work));
        co_await running;
    }

private:
    FluidAudioEngine& engine_;
    ProgressReport progress_;
    TranscriptionCancellation cancellation_;
    // Lives as long as the host, so the next transcription tells and requests again if the model
    // is still not there.
    bool toldMissingFallback_ = false;
};

// MARK: - Construction

FluidAudioEngine::FluidAudioEngine(int modelVersion, Services services)
    : FluidAudioEngine(nullptr, modelVersion, std::move(services)) {}

// A service left empty gets its default, except `runtime` and `vocabularyBoosting`, which may stay
// null: performLoad() then fails with the reason, and vocabulary work is skipped wherever
// boosting_ is tested. There are two serial queues so that detection and recognition passes can
// run at the same time.
FluidAudioEngine::FluidAudioEngine(std::shared_ptr<ParakeetModels> preloadedModels, int modelVersion, Services services)
    : modelVersion_(modelVersion),
      logger_(QStringLiteral("com.talvo.app"), QStringLiteral("FluidAudioEngine")),
      preloadedModels_(std::move(preloadedModels)),
      runtime_(std::move(services.runtime)),
      modelFolder_(services.modelFolder ? std::move(services.modelFolder) : downloadedModelFolder()),
      boosting_(std::move(services.vocabularyBoosting)),
      physicalMemory_(services.physicalMemory ? std::move(services.physicalMemory) : machinePhysicalMemory),
      chunking_(services.chunking ? std::move(services.chunking) : std::make_shared<PreChunkedTranscription>()),
      fallbackFactory_(services.fallbackFactory ? std::move(services.fallbackFactory) : defaultFallbackFactory()),
      releaseFreeMemory_(services.releaseFreeMemory ? std::move(services.releaseFreeMemory)
                                                    : std::function<void()>(process_memory::releaseFreeHeapMemory)),
      vadQueue_(std::make_unique<SerialQueue>(QStringLiteral("com.talvo.app.parakeet-vad"))),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("com.talvo.app.parakeet-engine"))) {}

// The queues are dropped by hand so that they go before the remaining members, whatever their
// order in the class.
FluidAudioEngine::~FluidAudioEngine() {
    // What is still queued owns what it touches and runs to its end.
    vadQueue_.reset();
    queue_.reset();
}

// Each coroutine here that touches members after a co_await holds the result in a local, or the
// engine could be destroyed while it is suspended. Null when no shared_ptr owns the engine; its
// owner must then outlive the tasks.
std::shared_ptr<FluidAudioEngine> FluidAudioEngine::keepAlive() { return weak_from_this().lock(); }

// Bytes of physical memory: 4194304 pages of 4096 bytes give 17179869184, or 16 GiB. Returns 0
// when the system does not tell, which performLoad() then takes for too little memory.
quint64 FluidAudioEngine::machinePhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf() answers -1 for an unknown value, which the unsigned cast below would turn into an
    // enormous size.
    if (pages <= 0 || pageSize <= 0) return 0;
    return quint64(pages) * quint64(pageSize);
}

// The returned lambda is itself a coroutine and captures nothing. Captures would live in the
// closure and not in the coroutine's frame, so adding some would tie each running task to the life
// of the function object.
FluidAudioEngine::ModelFolderProvider FluidAudioEngine::downloadedModelFolder() {
    return []() -> QCoro::Task<QString> {
        // Shared by the frame until the coroutine ends, so the manager lives through the whole
        // download.
        const auto manager = std::make_shared<ModelDownloadManager>();
        const QString folder = manager->modelDirectory();
        // The completeness check runs on the worker pool, so the caller's thread is not held up by
        // it.
        QCoro::Task<bool> check = async::onWorkerPool([folder] { return ModelDownloadManager::isModelComplete(folder); });
        const bool complete = co_await check;
        if (complete) co_return folder;
        // What the download throws passes through here into performLoad(), which turns it into
        // modelLoadFailed.
        QCoro::Task<QString> download = manager->downloadModel({});
        const QString downloaded = co_await download;
        co_return downloaded;
    };
}

// Gives null where the system has no Whisper runtime; everything that asks for a fallback has to
// cope with that.
FluidAudioEngine::FallbackFactory FluidAudioEngine::defaultFallbackFactory() {
    return []() -> std::shared_ptr<ChunkFallbackTranscriber> {
        std::shared_ptr<WhisperRuntime> runtime = EngineRuntimeAvailability::system()->whisperRuntime();
        if (!runtime) return nullptr;
        return std::make_shared<WhisperKitChunkFallback>(std::move(runtime), QStringLiteral("base"));
    };
}

// MARK: - Model lifecycle

QCoro::Task<> FluidAudioEngine::loadModel() {
    const auto self = keepAlive();
    if (isModelLoaded_) co_return;
    if (loading_) {
        // One load at a time: wait for the one under way and share its end.
        const std::shared_ptr<LoadFlight> flight = loading_;
        // The event is passed as a raw pointer. The local `flight` keeps it valid, since the
        // loading caller clears loading_ before it sets the event.
        QCoro::Task<bool> wait = async::anyOf({&flight->done}, std::chrono::milliseconds(-1));
        co_await wait;
        if (flight->failure) std::rethrow_exception(flight->failure);
        co_return;
    }
    const auto flight = std::make_shared<LoadFlight>();
    // Published before the first co_await, so that a second caller arriving while this one is
    // suspended joins it and does not load the models twice.
    loading_ = flight;
    try {
        QCoro::Task<> work = performLoad();
        co_await work;
    } catch (...) {
        // Kept and not thrown yet: the waiters have to be released first, or they would stay
        // suspended for good.
        flight->failure = std::current_exception();
    }
    // Cleared before the event is set, so that a waiter which calls loadModel() again starts a new
    // load and does not join the finished one.
    if (loading_ == flight) loading_.reset();
    flight->done.set();
    if (flight->failure) std::rethrow_exception(flight->failure);
}

QCoro::Task<> FluidAudioEngine::performLoad() {
    // Checked before anything is downloaded or loaded. A machine with exactly the required amount
    // is refused too, as is one whose memory is unknown (0).
    const quint64 memory = physicalMemory_();
    if (memory <= kRequiredPhysicalMemory) fail(TranscriptionError::insufficientRAM(kRequiredPhysicalMemory, memory));
    logger_.info(QStringLiteral("FluidAudioEngine: Creating ASRManager (language hint applied per transcribe)"));

    // Taken before the first co_await and compared after the last one. A count still shows an
    // unload when isModelLoaded_ looks the same before and after.
    const quint64 unloadsBefore = unloadCount_;
    // The queued work captures this copy and never `this`, so it neither reads members from the
    // queue's thread nor depends on the engine being alive.
    const std::shared_ptr<ParakeetRuntime> runtime = runtime_;
    std::shared_ptr<ParakeetRecognizer> recognizer;
    std::exception_ptr failure;
    try {
        // Thrown inside the try so that a missing runtime ends as modelLoadFailed, like any other
        // failed load.
        if (!runtime) throw ParakeetRuntimeError(TranscriptionEngineFactory::parakeetRuntimeMissingReason());
        // Models handed in at construction skip the folder lookup, a possible download and the
        // reading from disk.
        std::shared_ptr<ParakeetModels> models = preloadedModels_;
        if (!models) {
            QCoro::Task<QString> provide = modelFolder_();
            const QString folder = co_await provide;
            QCoro::Task<std::shared_ptr<ParakeetModels>> load =
                async::onQueue(*queue_, [runtime, folder] { return runtime->loadModels(folder); });
            std::shared_ptr<ParakeetModels> loaded = co_await load;
            models = std::move(loaded);
        }
        QCoro::Task<std::shared_ptr<ParakeetRecognizer>> make = async::onQueue(*queue_, [runtime, models] {
            std::shared_ptr<ParakeetRecognizer> made = runtime->makeRecognizer(models);
            // A null recogniser becomes a failure here; otherwise isModelLoaded_ would be set with
            // nothing behind it.
            if (!made) throw ParakeetRuntimeError(QStringLiteral("The speech layer made no recogniser"));
            return made;
        });
        std::shared_ptr<ParakeetRecognizer> made = co_await make;
        recognizer = std::move(made);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString description = describeFailureForLog(failure);
        logger_.error(QStringLiteral("FluidAudioEngine: Failed to load model: ") + description);
        // The user reads the failure's own plain words (a download's in
        // their language, with the way out); the log keeps its detail.
        fail(TranscriptionError::modelLoadFailed(describeFailure(failure), description));
    }
    if (unloadCount_ != unloadsBefore) {
        // An unload came while the models were loading: it has the last word.
        logger_.info(QStringLiteral("FluidAudioEngine: Model load overtaken by an unload, not kept"));
        // Returns without an error although nothing was kept. transcribe() notices by its null
        // asrManager_ and fails with modelNotLoaded.
        co_return;
    }

    // Recogniser and flag are set with no co_await in between, so no other task on the engine's
    // thread sees one without the other.
    asrManager_ = std::move(recognizer);
    isModelLoaded_ = true;
    logger_.info(QStringLiteral("FluidAudioEngine: Model loaded successfully"));

    // Reached only after a load that was kept. This road does not go through CallHost, so its test
    // for a model on disk does not apply to the prewarm.
    if (defaults().boolForKey(SettingsKeys::whisperFallbackEnabled)) {
        const std::shared_ptr<ChunkFallbackTranscriber> fallback = obtainChunkFallback();
        if (fallback) {
            // A QCoro task starts running when it is called and goes on after its Task object is
            // destroyed, so leaving this scope does not end the prewarm.
            QCoro::Task<> detached = prewarmFallback(fallback, logger_);
            Q_UNUSED(detached);
        }
    }
}

// There is no co_await before the fallback's own unload, so a load or detector creation that
// resumes later finds the raised count and the cleared members together. Passes that hold the
// recogniser or detector by shared_ptr finish with it.
QCoro::Task<> FluidAudioEngine::unloadModel() {
    const auto self = keepAlive();
    // Raised even when no model is loaded, because that is how a load still under way learns that
    // its result is not wanted.
    ++unloadCount_;
    // The flag goes first: nobody starts on a recogniser that is leaving.
    isModelLoaded_ = false;
    asrManager_.reset();
    if (boosting_) boosting_->unload();
    vadManager_.reset();
    // A fallback attached from outside belongs to someone else and stays loaded and attached.
    if (ownsFallback_ && chunkFallback_) {
        const std::shared_ptr<ChunkFallbackTranscriber> fallback = chunkFallback_;
        try {
            QCoro::Task<> drop = fallback->unload();
            co_await drop;
        } catch (...) {
            // Dropping a model does not fail in a way anyone could act on.
        }
        // attachChunkFallback() may have put another fallback in place during the co_await; only
        // the one unloaded here is let go.
        if (chunkFallback_ == fallback) chunkFallback_.reset();
    }
    logger_.info(QStringLiteral("FluidAudioEngine: Model unloaded (ownsFallback=%1)")
                     .arg(ownsFallback_ ? QStringLiteral("true") : QStringLiteral("false")));
}

// Lets go of the Whisper fallback alone and leaves recogniser and detector in place. A failure
// while it unloads is swallowed, and the engine's reference is dropped either way.
QCoro::Task<> FluidAudioEngine::unloadChunkFallback() {
    const auto self = keepAlive();
    if (!ownsFallback_) {
        logger_.info(QStringLiteral("FluidAudioEngine: skip fallback unload (externally owned)"));
        co_return;
    }
    if (chunkFallback_) {
        const std::shared_ptr<ChunkFallbackTranscriber> fallback = chunkFallback_;
        try {
            QCoro::Task<> drop = fallback->unload();
            co_await drop;
        } catch (...) {
        }
    }
    chunkFallback_.reset();
    logger_.info(QStringLiteral("FluidAudioEngine: Whisper fallback unloaded"));
}

void FluidAudioEngine::attachChunkFallback(std::shared_ptr<ChunkFallbackTranscriber> fallback) {
    // Has to come before the move, which leaves the parameter null and would make the comparison
    // true each time. Attaching null gives ownership back to the engine, whose factory then makes
    // the next fallback.
    ownsFallback_ = fallback == nullptr;
    chunkFallback_ = std::move(fallback);
}

// Makes the fallback on first demand and keeps it. When the factory answers null nothing is
// stored, so the next request asks the factory again.
std::shared_ptr<ChunkFallbackTranscriber> FluidAudioEngine::obtainChunkFallback() {
    if (!chunkFallback_ && fallbackFactory_) chunkFallback_ = fallbackFactory_();
    return chunkFallback_;
}

QCoro::Task<> FluidAudioEngine::prewarmAuxiliaryModels() {
    const auto self = keepAlive();
    // The vocabulary part waits until there is a recogniser; the detector part below does not
    // depend on one.
    if (asrManager_) {
        QElapsedTimer start;
        start.start();
        if (boosting_) {
            const std::shared_ptr<VocabularyBoosting> boosting = boosting_;
            // Passes true where transcribe() passes false, because a transcription does not wait
            // for a vocabulary download.
            QCoro::Task<> sync = boosting->syncIfNeeded(true);
            co_await sync;
        }
        const long milliseconds = long(seconds(start) * 1000.0);
        // A quick sync leaves no line. The cast above cuts the fraction off, so 50.9 ms counts as
        // 50 and stays silent, while 51.0 ms is logged.
        if (milliseconds >= 51)
            logger_.info(QStringLiteral("FluidAudioEngine: CTC vocab prewarm completed in %1ms").arg(milliseconds));
    }

    // The same three settings streamVad() looks at, so no detector is made that a transcription
    // would not use.
    const bool wanted = defaults().value(SettingsKeys::vadShadowEvalEnabled) ||
                        defaults().value(SettingsKeys::vadAwareChunkingEnabled) ||
                        defaults().value(SettingsKeys::vadOnlyChunkingEnabled);
    if (!wanted || vadManager_) co_return;

    QElapsedTimer start;
    start.start();
    // Compared after the co_await together with a second look at vadManager_: a transcription may
    // have made a detector of its own in the meantime, and the first one stored stays.
    const quint64 unloadsBefore = unloadCount_;
    const std::shared_ptr<ParakeetRuntime> runtime = runtime_;
    std::shared_ptr<VoiceActivityDetector> detector;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::shared_ptr<VoiceActivityDetector>> make = createVoiceActivityDetector(runtime);
        std::shared_ptr<VoiceActivityDetector> made = co_await make;
        detector = std::move(made);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger_.error(QStringLiteral("FluidAudioEngine: VAD prewarm failed: %1 — lazy path will retry")
                          .arg(describeFailureForLog(failure)));
        // Leaves vadManager_ empty, which is how streamVad() knows to make the detector itself on
        // first use.
        co_return;
    }
    // An unload in between leaves the detector out, as it left everything else.
    if (unloadCount_ == unloadsBefore && !vadManager_) vadManager_ = std::move(detector);
    logger_.info(QStringLiteral("FluidAudioEngine: VAD prewarm completed in %1ms").arg(long(seconds(start) * 1000.0)));
}

// MARK: - Voice activity

QCoro::Task<std::shared_ptr<VoiceActivityDetector>> FluidAudioEngine::createVoiceActivityDetector(
    std::shared_ptr<ParakeetRuntime> runtime) {
    // Throws on failure, so both callers wrap it in a try; neither lets a missing detector stop
    // its own work. The detector is made on queue_, so its creation takes turns with model loads
    // and passes.
    if (!runtime) throw ParakeetRuntimeError(TranscriptionEngineFactory::parakeetRuntimeMissingReason());
    QCoro::Task<std::shared_ptr<VoiceActivityDetector>> make = async::onQueue(*queue_, [runtime] {
        std::shared_ptr<VoiceActivityDetector> made = runtime->makeVoiceActivityDetector();
        if (!made) throw ParakeetRuntimeError(QStringLiteral("The speech layer made no voice-activity detector"));
        return made;
    });
    std::shared_ptr<VoiceActivityDetector> made = co_await make;
    co_return made;
}

// The variant for samples already in memory: they are wrapped as a source and take the same
// block-by-block way, with nobody listening and no stop flag.
QCoro::Task<std::vector<SpeechRegion>> FluidAudioEngine::loadVadSpeechRegionsIfEnabled(SampleView samples) {
    QCoro::Task<std::vector<SpeechRegion>> detection =
        streamVadSpeechRegionsIfEnabled(SampleSource::inMemory(std::move(samples)), SpeechRegionFeed());
    std::vector<SpeechRegion> regions = co_await detection;
    co_return regions;
}

namespace {

// The detection of a whole recording read block by block, the regions that
// became final handed to the feed after each block.
VoiceActivityResult detectInBlocks(const VoiceActivityDetector& detector, const SampleSource& recording,
                                   const FluidAudioChunkingHost::SpeechRegionFeed& feed) {
    // A feed without a flag can never be stopped, so the pointer is tested before it is read.
    const auto stopped = [&feed] { return feed.stop && feed.stop->load(); };
    const std::size_t total = recording.size();
    VoiceActivityResult result;
    const std::unique_ptr<VoiceActivityStream> stream = detector.openStream();
    // A detector that offers no stream gets the whole recording in one go. No regions are told
    // early then, and a stop counts only if it was set before the detection began.
    if (!stream) {
        if (stopped()) {
            // A stop is reported as an error text in the result and not thrown; streamVad() logs
            // it and returns no regions, as after a failed detection.
            result.error = TranscriptionError::cancelled().errorDescription();
            return result;
        }
        const SampleView whole = recording.read(0, total);
        return detector.detect(whole.data(), whole.size());
    }
    // The tracker is given the length of the whole recording before the first probability arrives.
    SpeechRegionTracker tracker(total, VoiceActivityOptions{});
    std::vector<float> probabilities;
    // Feeds the pending probabilities to the tracker in order and empties the buffer, so that the
    // next block's are not mixed with ones already counted.
    const auto track = [&] {
        for (const float p : probabilities) tracker.push(p);
        probabilities.clear();
    };
    for (std::size_t at = 0; at < total; at += FluidAudioEngine::kDetectionBlockSamples) {
        if (stopped()) {
            result.error = TranscriptionError::cancelled().errorDescription();
            return result;
        }
        // The last block is whatever is left: with a recording of two and a half blocks, the third
        // read takes half a block. `at` is below `total` here, so the subtraction cannot wrap
        // around.
        const std::size_t count = std::min(FluidAudioEngine::kDetectionBlockSamples, total - at);
        const SampleView block = recording.read(at, count);
        // On failure the stream has put its reason into result.error, and the result carries no
        // regions, even if some were already told through the feed.
        if (!stream->push(block.data(), block.size(), probabilities, result.error)) return result;
        track();
        // Called on the detection queue's thread, so the listener must not touch engine state
        // directly. Blocks that settled nothing are not reported.
        if (feed.onFinal) {
            std::vector<SpeechRegion> final = tracker.takeFinal();
            if (!final.empty()) feed.onFinal(std::move(final));
        }
    }
    // The order matters: finish() can still deliver probabilities, and the tracker needs them
    // before it closes the recording and gives its full list.
    if (!stream->finish(probabilities, result.error)) return result;
    track();
    tracker.finish();
    result.regions = tracker.regions();
    return result;
}

}  // namespace

QCoro::Task<std::vector<SpeechRegion>> FluidAudioEngine::streamVadSpeechRegionsIfEnabled(
    std::shared_ptr<const SampleSource> recording, SpeechRegionFeed feed) {
    QCoro::Task<std::vector<SpeechRegion>> work = streamVad(std::move(recording), std::move(feed), *this);
    std::vector<SpeechRegion> regions = co_await work;
    co_return regions;
}

// `record` only receives the detection time, but it is a reference used after several co_awaits,
// so it must outlive the task. An empty result may mean that no setting asked for regions, that
// the detection failed or was stopped, or that there was no speech.
QCoro::Task<std::vector<SpeechRegion>> FluidAudioEngine::streamVad(std::shared_ptr<const SampleSource> recording,
                                                                   SpeechRegionFeed feed, FluidAudioChunkingHost& record) {
    const auto self = keepAlive();
    const bool shadow = defaults().value(SettingsKeys::vadShadowEvalEnabled);
    const bool aware = defaults().value(SettingsKeys::vadAwareChunkingEnabled);
    // Cutting only at silences needs the silences: the voice-activity-only
    // plan runs the detector too.
    const bool only = defaults().value(SettingsKeys::vadOnlyChunkingEnabled);
    // Leaves before a detector is made, so with all three settings off the recording is not read
    // for detection at all.
    if (!shadow && !aware && !only) co_return std::vector<SpeechRegion>();

    // The local copy keeps the detector for this recording even if an unload clears vadManager_
    // while the detection runs.
    std::shared_ptr<VoiceActivityDetector> detector = vadManager_;
    if (!detector) {
        engineLog(QStringLiteral("[VAD] loading VadManager (first use)"));
        const quint64 unloadsBefore = unloadCount_;
        const std::shared_ptr<ParakeetRuntime> runtime = runtime_;
        std::exception_ptr failure;
        try {
            QCoro::Task<std::shared_ptr<VoiceActivityDetector>> make = createVoiceActivityDetector(runtime);
            std::shared_ptr<VoiceActivityDetector> made = co_await make;
            detector = std::move(made);
        } catch (...) {
            failure = std::current_exception();
        }
        // Regions are a help and no requirement: without a detector the caller gets none and plans
        // its segments without them.
        if (failure) {
            engineLog(QStringLiteral("[VAD] failed: ") + describeFailure(failure));
            co_return std::vector<SpeechRegion>();
        }
        // Kept for later recordings, unless an unload came meanwhile.
        if (unloadCount_ == unloadsBefore && !vadManager_) vadManager_ = detector;
    }

    // Started after the detector exists, so the logged time covers the detection and its wait in
    // the queue, not a first-use load.
    QElapsedTimer start;
    start.start();
    VoiceActivityResult detected;
    try {
        // The work holds the detector and the recording, which it lets go
        // before it reports back.
        QCoro::Task<VoiceActivityResult> work =
            async::onQueue(*vadQueue_, [detector, source = std::move(recording), feed = std::move(feed)]() mutable {
                // Moving the captures into locals makes them die when the body returns and not
                // when the queue drops its closure; `mutable` is what allows moving from them.
                const std::shared_ptr<const SampleSource> held = std::move(source);
                const FluidAudioChunkingHost::SpeechRegionFeed told = std::move(feed);
                return detectInBlocks(*detector, *held, told);
            });
        VoiceActivityResult result = co_await work;
        detected = std::move(result);
    } catch (...) {
        // An exception, from reading the recording for instance, is folded into the same error
        // text, so one test below covers both kinds of failure.
        detected.error = describeFailure(std::current_exception());
    }
    // The clock is started by transcribe(), so a detection asked for before the first call leaves
    // the timeline alone. A failed detection is stamped too.
    if (callClock_.isValid()) timeline_.detectionEndSeconds = seconds(callClock_);
    if (!detected.ok()) {
        engineLog(QStringLiteral("[VAD] failed: ") + detected.error);
        co_return std::vector<SpeechRegion>();
    }
    const qint64 milliseconds = start.elapsed();
    engineLog(QStringLiteral("[VAD] %1 speech seg(s) in %2ms").arg(detected.regions.size()).arg(milliseconds));
    record.setDiagnostic(QVariant(int(milliseconds)), QStringLiteral("vadElapsedMs"));
    // A member of a local is not moved automatically on co_return, so without std::move the list
    // would be copied.
    co_return std::move(detected.regions);
}

// MARK: - Diagnostics

void FluidAudioEngine::setDiagnostic(std::optional<QVariant> value, const QString& key) {
    if (value)
        diagnosticsScratch_.insert(key, std::move(*value));
    else
        diagnosticsScratch_.remove(key);
}

QCoro::Task<std::optional<QVariantMap>> FluidAudioEngine::takeDiagnostics() {
    // Hands the record out once: the exchange empties the member, and a second call gets nothing
    // until another transcription has completed.
    std::optional<QVariantMap> record = std::exchange(lastDiagnostics_, std::nullopt);
    co_return record;
}

void FluidAudioEngine::logError(const QString& message) { logger_.error(QStringLiteral("FluidAudioEngine: ") + message); }

// Without vocabulary boosting there is nothing to log, and the call is quietly ignored.
void FluidAudioEngine::logCtcReplacements(const std::vector<ReplacementEntry>& replacements, const QString& scope) {
    if (boosting_) boosting_->logCtcReplacements(replacements, scope);
}

void FluidAudioEngine::logCtcBoosting(const std::optional<QStringList>& detected,
                                      const std::optional<QStringList>& applied, const QString& scope) {
    if (boosting_) boosting_->logCtcBoosting(detected, applied, scope);
}

// MARK: - Settings

std::optional<QString> FluidAudioEngine::recognizerLanguageHint() {
    // A setting that was never stored counts as "auto", which means no hint.
    const QString stored = defaults().stringForKey(languageKey).value_or(QStringLiteral("auto"));
    if (stored == QLatin1String("auto")) return std::nullopt;
    // The pass gets only codes the recogniser lists. The comparison is exact, so a code stored in
    // another letter case than the list's gives no hint.
    if (!ParakeetRecognizer::languageCodes().contains(stored, Qt::CaseSensitive)) return std::nullopt;
    return stored;
}

// The same setting without the check against the recogniser's list. It goes into the result and
// the log, never into a pass, so a language the recogniser does not list is still reported.
std::optional<QString> FluidAudioEngine::selectedLanguageHint() {
    const QString stored = defaults().stringForKey(languageKey).value_or(QStringLiteral("auto"));
    if (stored == QLatin1String("auto")) return std::nullopt;
    return stored;
}

std::int64_t FluidAudioEngine::singlePassSampleLimit(double maxSegmentSecondsOverride) {
    // Written as a negated comparison so that NaN takes the default limit too, along with 0 (the
    // setting is not there) and negative values.
    if (!(maxSegmentSecondsOverride > 0.0)) return kSinglePassSampleLimit;
    // At 16 kHz an override of 20 s gives 320000 samples. The product is kept as a double until
    // its range is checked, because casting a double that is too large for the integer is
    // undefined.
    const double samples = double(kSampleRate) * maxSegmentSecondsOverride;
    // Beyond a signed 64-bit count every buffer fits.
    if (!(samples < 9223372036854775807.0)) return std::numeric_limits<std::int64_t>::max();
    return std::int64_t(samples);
}

// MARK: - Recognition passes

QCoro::Task<ParakeetPassResult> FluidAudioEngine::transcribeSamples(SampleView samples,
                                                                    std::shared_ptr<ParakeetRecognizer> recognizer,
                                                                    std::optional<TdtDecoderState>& decoderState) {
    const auto self = keepAlive();
    if (!recognizer) fail(TranscriptionError::modelNotLoaded());
    // A negative value means not stamped yet, so only the first pass after transcribe() reset the
    // timeline is noted, at the moment it is queued.
    if (timeline_.firstPassSeconds < 0.0 && callClock_.isValid()) timeline_.firstPassSeconds = seconds(callClock_);
    // The pass advances a copy, so when it throws, the caller's variable still holds the state
    // from before.
    const std::optional<TdtDecoderState> start = decoderState;
    // Read here and captured by value, so the setting is not looked up from the queue's thread.
    const std::optional<QString> hint = recognizerLanguageHint();
    using Pass = std::pair<ParakeetRecognition, TdtDecoderState>;
    // The work holds its own view while it reads the samples, and lets it go
    // before it reports back.
    QCoro::Task<Pass> work = async::onQueue(*queue_, [recognizer, view = samples, start, hint]() mutable {
        const SampleView held = std::move(view);
        // A fresh state is made inside the same queued job as the pass, so an ordinary pass needs
        // one trip through the queue, not two.
        TdtDecoderState state = start ? *start : recognizer->freshDecoderState();
        ParakeetRecognition recognition = recognizer->transcribe(held.span(), state, hint);
        return Pass(std::move(recognition), std::move(state));
    });
    Pass pass = co_await work;
    // A caller without a state keeps none: its next pass starts fresh again.
    if (start) decoderState = std::move(pass.second);
    // Without boosting the recognition goes out as it is, with an empty list of replacements.
    if (!boosting_) co_return ParakeetPassResult{std::move(pass.first), {}};
    const std::shared_ptr<VocabularyBoosting> boosting = boosting_;
    // The rescoring takes the samples as well, which is why the queued work above was given a copy
    // of the view and not the view itself.
    QCoro::Task<ParakeetPassResult> rescoring = boosting->applyVocabularyRescoring(std::move(pass.first), std::move(samples));
    ParakeetPassResult rescored = co_await rescoring;
    co_return rescored;
}

QCoro::Task<std::optional<TdtDecoderState>> FluidAudioEngine::freshDecoderState(
    std::shared_ptr<ParakeetRecognizer> recognizer) {
    const auto self = keepAlive();
    if (!recognizer) co_return std::nullopt;
    std::optional<TdtDecoderState> state;
    // A failure is neither thrown nor logged; the caller sees an empty optional and has to go on
    // without a state.
    try {
        QCoro::Task<TdtDecoderState> make = async::onQueue(*queue_, [recognizer] { return recognizer->freshDecoderState(); });
        TdtDecoderState made = co_await make;
        state = std::move(made);
    } catch (...) {
        state.reset();
    }
    co_return state;
}

QCoro::Task<ParakeetRecognition> FluidAudioEngine::transcribeWithPreChunking(
    SampleView samples, int sampleRate, std::shared_ptr<ParakeetRecognizer> recognizer,
    std::optional<double> maxSegmentSecondsOverride) {
    const auto self = keepAlive();
    const std::shared_ptr<FluidAudioChunking> chunking = chunking_;
    // Here the engine is its own host: progress ends in the empty reportProgress(), and
    // diagnostics go to the scratch record. transcribe() hands in its CallHost instead.
    QCoro::Task<ParakeetRecognition> work = chunking->transcribeWithPreChunking(
        *this, std::move(samples), sampleRate, std::move(recognizer), maxSegmentSecondsOverride);
    ParakeetRecognition result = co_await work;
    co_return result;
}

QCoro::Task<std::optional<SubChunkRetry>> FluidAudioEngine::retrySegmentWithSubChunks(
    SampleView segmentSamples, int sampleRate, QString scope, std::shared_ptr<ParakeetRecognizer> recognizer,
    std::optional<QString> expectedLanguage) {
    const auto self = keepAlive();
    // The copy keeps the chunking object alive until the retry is done.
    const std::shared_ptr<FluidAudioChunking> chunking = chunking_;
    QCoro::Task<std::optional<SubChunkRetry>> work = chunking->retrySegmentWithSubChunks(
        *this, std::move(segmentSamples), sampleRate, std::move(scope), std::move(recognizer),
        std::move(expectedLanguage));
    std::optional<SubChunkRetry> result = co_await work;
    co_return result;
}

// MARK: - Transcription

void FluidAudioEngine::reportProgress(double) {}

QCoro::Task<> FluidAudioEngine::runBlocking(std::function<void()> work) {
    const auto self = keepAlive();
    // Uses the same serial queue as the passes, so reading a stretch of the recording and
    // recognising one take turns and never overlap.
    QCoro::Task<> running = async::onQueue(*queue_, std::move(work));
    co_await running;
}

QCoro::Task<> FluidAudioEngine::releaseRecording(Call& call) {
    // Both references go before the release is queued, so that the memory is already free when the
    // heap is asked to give it back. Nothing may read the call's samples after this.
    call.samples = SampleView();
    call.recording.reset();
    // Every pass has let its view go before it reported back: the buffer is
    // gone, and what the heap keeps of the passes goes back to the system.
    QCoro::Task<> release = async::onQueue(*queue_, [releaseFreeMemory = releaseFreeMemory_] { releaseFreeMemory(); });
    co_await release;
}

QCoro::Task<TranscriptionResult> FluidAudioEngine::transcribe(QString audioFilePath, TranscriptionOptions options) {
    // Declared before `call`: locals are destroyed in reverse order, so the host, which refers to
    // the engine, goes first.
    const auto self = keepAlive();
    Call call;
    // The progress report is moved into the host, but the cancellation is copied because it is
    // needed again below.
    call.host = std::make_unique<CallHost>(*this, std::move(options.progress), options.cancellation);
    call.callStart.start();
    // Clock and timeline are members of the engine because the passes and the detection, which do
    // not see the Call, stamp their times against them.
    callClock_.start();
    timeline_ = StreamTimeline();
    engineLog(QStringLiteral(">>> FluidAudioEngine.transcribe ENTER"));
    // Cleared at the start, so a call that fails does not leave the record of an earlier one to be
    // taken.
    lastDiagnostics_.reset();

    // [E1] The model, and the vocabulary without waiting for a download.
    if (isModelLoaded_) {
        engineLog(QStringLiteral("[E1] Model already loaded, skipping"));
    } else {
        engineLog(QStringLiteral("[E1] Model not loaded, loading..."));
        QElapsedTimer loadStart;
        loadStart.start();
        QCoro::Task<> load = loadModel();
        co_await load;
        call.modelLoadTime = seconds(loadStart);
        engineLog(QStringLiteral("[E1] Model loaded") + elapsed(loadStart));
    }
    // The same recogniser serves every pass of this call.
    call.recognizer = asrManager_;
    // Happens when an unload came while the model was loading: loadModel() then returns normally
    // with nothing kept.
    if (!call.recognizer) {
        engineLog(QStringLiteral("ERROR: asrManager is nil"));
        fail(TranscriptionError::modelNotLoaded());
    }
    if (boosting_) {
        const std::shared_ptr<VocabularyBoosting> boosting = boosting_;
        QCoro::Task<> sync = boosting->syncIfNeeded(false);
        co_await sync;
    }

    // [E2] The audio.
    engineLog(QStringLiteral("[E2] Loading audio samples from: ") + QFileInfo(audioFilePath).fileName());
    call.readStart.start();
    // Used here for the limit and the log line. The chunked road is handed no override and reads
    // the same setting itself.
    const double override = defaults().doubleForKey(SettingsKeys::maxSegmentSecondsOverride);
    const std::int64_t limit = singlePassSampleLimit(override);
    QCoro::Task<Recording> read = async::onQueue(*queue_, [audioFilePath, logger = logger_] {
        return openRecording(audioFilePath, logger);
    });
    Recording audio = co_await read;
    call.recording = std::move(audio.samples);
    call.duration = audio.duration;
    // A missing source counts as 0 samples and ends as emptyAudio below.
    const std::size_t sampleCount = call.recording ? call.recording->size() : 0;
    // A recording of one pass is read whole; a longer one stays where it is.
    if (sampleCount > 0 && std::int64_t(sampleCount) <= limit) {
        QCoro::Task<SampleView> whole = async::onQueue(*queue_, [recording = call.recording, sampleCount] {
            return recording->read(0, sampleCount);
        });
        SampleView samples = co_await whole;
        call.samples = std::move(samples);
        // From here exactly one of the two is set: a short recording lives in call.samples, a
        // longer one in call.recording. The guards read only the former, the chunked road only the
        // latter.
        call.recording.reset();
    }
    engineLog(QStringLiteral("[E2] Audio samples loaded (%1 samples, %2s audio)")
                  .arg(sampleCount)
                  .arg(QString::asprintf("%.2f", call.duration)) +
              elapsed(call.readStart));
    // Zero samples are below any limit and would otherwise go down the single-pass road with an
    // empty view.
    if (sampleCount == 0) {
        engineLog(QStringLiteral("ERROR: Empty audio samples"));
        fail(TranscriptionError::emptyAudio());
    }

    // [E3] One pass, or the chunked road for long audio.
    std::exception_ptr failure;
    // A recording of exactly the limit still goes as one pass: with a limit of 320000 samples,
    // 320001 is the first length to be chunked.
    if (std::int64_t(sampleCount) > limit) {
        engineLog(QStringLiteral("[E3] Pre-chunking: %1s audio into ~%2s segments with %3s overlap")
                      .arg(QString::asprintf("%.1f", call.duration),
                           decimalText(override > 0.0 ? override : PreChunkedTranscription::kDefaultSegmentSeconds),
                           decimalText(PreChunkedTranscription::kOverlapSeconds)));
        call.passStart.start();
        std::optional<ParakeetRecognition> chunked;
        try {
            const std::shared_ptr<FluidAudioChunking> chunking = chunking_;
            QCoro::Task<ParakeetRecognition> work =
                chunking->transcribeRecording(*call.host, call.recording, kSampleRate, call.recognizer, std::nullopt,
                                              options.cancellation.flag());
            ParakeetRecognition result = co_await work;
            chunked = std::move(result);
        } catch (...) {
            // Only stored here, because co_await is not allowed inside a handler and the recording
            // has to be released on this road as well.
            failure = std::current_exception();
        }
        // A finished result is returned even if the cancellation came just after it; the flag
        // matters only for a run that failed.
        if (!failure) {
            engineLog(QStringLiteral("[E3] Pre-chunked transcription completed") + elapsed(call.passStart));
            // Done before the release, so the reported processing time does not include handing
            // memory back.
            const TranscriptionResult result = complete(call, std::move(*chunked), true);
            QCoro::Task<> release = releaseRecording(call);
            co_await release;
            co_return result;
        }
        QCoro::Task<> release = releaseRecording(call);
        co_await release;
        // Looked at before the failure is wrapped, so that a cancelled call ends as cancelled()
        // and not as transcriptionFailed with some message.
        if (options.cancellation.isCancelled()) {
            engineLog(QStringLiteral("<<< FluidAudioEngine.transcribe CANCELLED"));
            fail(TranscriptionError::cancelled());
        }
    } else {
        engineLog(QStringLiteral("[E3] Single-pass transcription (%1 samples, %2s)")
                      .arg(call.samples.size())
                      .arg(QString::asprintf("%.1f", call.duration)));
        call.passStart.start();
        std::optional<ParakeetPassResult> pass;
        try {
            // Left empty, so the pass starts from a fresh state and does not hand one back.
            std::optional<TdtDecoderState> fresh;
            // This pass is asked of the engine directly; re-runs started by the guards go through
            // the call's host and so heed a cancellation.
            QCoro::Task<ParakeetPassResult> work = transcribeSamples(call.samples, call.recognizer, fresh);
            ParakeetPassResult result = co_await work;
            pass = std::move(result);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            logCtcReplacements(pass->replacements, QStringLiteral("single-pass/raw"));
            logCtcBoosting(pass->result.ctcDetectedTerms, pass->result.ctcAppliedTerms, QStringLiteral("single-pass/raw"));
            QCoro::Task<ParakeetRecognition> guards = runGuards(call, std::move(pass->result));
            ParakeetRecognition current = co_await guards;
            co_return complete(call, std::move(current), false);
        }
    }

    // Reached only with a failure set, since both roads have returned by now if they succeeded.
    const QString description = describeFailure(failure);
    logger_.error(QStringLiteral("FluidAudioEngine: Transcription failed: ") + description);
    engineLog(QStringLiteral("<<< FluidAudioEngine.transcribe ERROR: ") + description);
    fail(TranscriptionError::transcriptionFailed(description));
}

// The re-runs of the guards are best effort: one that throws (logged), or
// that brings no text, leaves the text as it was. What a re-run wrote into the
// diagnostics record stays there, taken or not, so the record tells every
// road the call tried: after a chunked rescue, "chunkingMethod" is the one
// the rescue wrote, and "singlePass" fills it only when no re-run wrote one.
QCoro::Task<ParakeetRecognition> FluidAudioEngine::runGuards(Call& call, ParakeetRecognition current) {
    // The setting as stored, possibly "auto" or none, unlike the two hints, which drop "auto".
    const std::optional<QString> storedLanguage = defaults().stringForKey(languageKey);
    const auto rescueLog = [](const QString& line) { engineLog(line); };

    // Empty text over audio that holds sound: retry in smaller pieces.
    if (isBlank(current.text)) {
        // Gives no value when there is no level to judge; the empty text then stands without a
        // retry.
        const std::optional<double> level = levelDb(call.samples);
        if (level && *level > kSilenceLevelDb) {
            engineLog(QStringLiteral("[E3] Single-pass empty but RMS=%1dB > silence — attempting sub-chunk recovery")
                          .arg(QString::asprintf("%.1f", *level)));
            const std::shared_ptr<FluidAudioChunking> chunking = chunking_;
            std::optional<SubChunkRetry> retry = co_await fluid_audio::attemptRescue(
                chunking->retrySegmentWithSubChunks(*call.host, call.samples, kSampleRate,
                                                    QStringLiteral("single-pass/empty-guard"), call.recognizer,
                                                    storedLanguage),
                QStringLiteral("[E3] Single-pass sub-chunk recovery"), rescueLog);
            if (retry && !isBlank(retry->result.text)) {
                engineLog(QStringLiteral("[E3] Single-pass RECOVERED (conf %1, %2 chars)")
                              .arg(QString::asprintf("%.2f", retry->result.confidence))
                              .arg(Graphemes::count(retry->result.text.trimmed())));
                // Replaces the whole recognition, timings and confidence included, so the guards
                // below judge the recovered result and not the empty one.
                current = std::move(retry->result);
            }
        }
    }

    // A flip into another language: the supervised chunked road instead.
    if (defaults().boolForKey(QStringLiteral("singlePassFlipGuardEnabled"))) {
        // Looks at the text the first guard left, so a recovered text is checked for a flip as
        // well.
        const std::optional<fluid_audio::ForeignLanguage> flip =
            fluid_audio::dominantForeignLanguageInWindows(current.text, storedLanguage);
        if (flip) {
            engineLog(QStringLiteral("[E3] Single-pass SUSPECT (flip to %1 at %2) — re-running through the supervised "
                                     "pre-chunking path")
                          .arg(flip->language, QString::asprintf("%.0f%%", flip->share * 100.0)));
            const std::shared_ptr<FluidAudioChunking> chunking = chunking_;
            // No override is passed, so the segment length comes from the setting or the default.
            std::optional<ParakeetRecognition> rescue = co_await fluid_audio::attemptRescue(
                chunking->transcribeWithPreChunking(*call.host, call.samples, kSampleRate, call.recognizer,
                                                    std::nullopt),
                QStringLiteral("[E3] Single-pass supervised rescue"), rescueLog);
            if (rescue && !isBlank(rescue->text)) {
                engineLog(QStringLiteral("[E3] Single-pass supervised rescue produced %1 chars (was %2)")
                              .arg(Graphemes::count(rescue->text))
                              .arg(Graphemes::count(current.text)));
                // A chunked result carries no token timings, so once this rescue is taken the
                // content-loss guard below, which needs them, is skipped.
                current = std::move(*rescue);
            }
        }
    }

    // Voiced speech no token covers: the chunked road with 14.9 s segments.
    if (defaults().boolForKey(QStringLiteral("contentLossGuardEnabled")) && current.tokenTimings &&
        !current.tokenTimings->empty()) {
        // Measures how much voiced sound lies outside the tokens' time spans; without timings
        // there is nothing to compare, hence the condition above.
        const ContentLossProbe::Measurement measured =
            ContentLossProbe::measure(call.samples, kSampleRate, tokenSpans(current));
        const double override = defaults().doubleForKey(QStringLiteral("contentLossGapSecondsOverride"));
        // A setting of 0 or below means the built-in threshold. With an override of 3.0, a worst
        // gap of exactly 3.0 s starts the rescue and 2.9 s does not.
        const double threshold = override > 0.0 ? override : kContentLossGapSeconds;
        if (measured.worstGapSeconds >= threshold) {
            engineLog(QString::asprintf("[E3] Single-pass SUSPECT (%.1fs of speech with no token) — re-running through "
                                        "the supervised pre-chunking path",
                                        measured.worstGapSeconds));
            const std::shared_ptr<FluidAudioChunking> chunking = chunking_;
            // The length is given explicitly so that a longer one in the settings does not apply.
            // With a setting of 20 s, an 18 s recording would fit into a single segment again and
            // could lose the same words; at 14.9 s it has to be cut.
            std::optional<ParakeetRecognition> rescue = co_await fluid_audio::attemptRescue(
                chunking->transcribeWithPreChunking(*call.host, call.samples, kSampleRate, call.recognizer,
                                                    kRescueSegmentSeconds),
                QStringLiteral("[E3] Content-loss rescue"), rescueLog);
            if (rescue && !isBlank(rescue->text)) {
                engineLog(QStringLiteral("[E3] Content-loss rescue produced %1 chars (was %2)")
                              .arg(Graphemes::count(rescue->text))
                              .arg(Graphemes::count(current.text)));
                current = std::move(*rescue);
            }
        }
    }

    // Only measures and logs the result the guards have settled on; the text is not changed here.
    if (defaults().boolForKey(QStringLiteral("contentLossProbeEnabled"))) {
        const ContentLossProbe::Measurement measured =
            ContentLossProbe::measure(call.samples, kSampleRate, tokenSpans(current));
        // -1 tells a result without timings from one that has a list with no tokens in it (0).
        const int tokens = current.tokenTimings ? int(current.tokenTimings->size()) : -1;
        // Splits at spaces only and drops empty parts, so double spaces do not count as words.
        const int words = int(current.text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size());
        engineLog(QString::asprintf("[LOSS-PROBE] dur=%.2f voiced=%.2f uncovered=%.2f worst=%.2f gaps=%d tokens=%d words=%d",
                                    call.duration, measured.voicedSeconds, measured.uncoveredSeconds,
                                    measured.worstGapSeconds, measured.gapCount, tokens, words));
    }
    co_return current;
}

// Shared end of both roads: logs the outcome, completes the call's diagnostics record and builds
// the result. It reads the call's timers, duration and host but not its samples.
TranscriptionResult FluidAudioEngine::complete(Call& call, ParakeetRecognition final, bool chunked) {
    if (!chunked) engineLog(QStringLiteral("[E3] Single-pass completed") + elapsed(call.passStart));
    const double processingTime = seconds(call.readStart);
    logger_.info(QString::asprintf("FluidAudioEngine: Completed in %fs: '%s...'", processingTime,
                                   qUtf8Printable(Graphemes::prefix(final.text, 50))));
    // Counting graphemes walks the whole text, so it is done only when the debug log will show it.
    if (DebugLogger::isEnabled()) {
        const int characters = Graphemes::count(final.text);
        // A duration of 0 gives a rate of 0 instead of a division by zero; 300 characters over 20
        // s give 15.0.
        const double rate = call.duration > 0.0 ? double(characters) / call.duration : 0.0;
        engineLog(QStringLiteral("[E3] Output: %1 chars, %2 chars/s, confidence: %3")
                      .arg(characters)
                      .arg(QString::asprintf("%.1f", rate), QString::asprintf("%.2f", final.confidence)));
        engineLog(QStringLiteral("[E3] First 80 chars: ") + Graphemes::prefix(final.text, 80));
        engineLog(QStringLiteral("[E3] Last 80 chars: ") + Graphemes::suffix(final.text, 80));
    }
    const std::optional<QString> hint = selectedLanguageHint();
    if (hint)
        logger_.info(QStringLiteral("FluidAudioEngine: Language hint '%1' set (SDK doesn't support forcing yet)").arg(*hint));
    engineLog(QStringLiteral("<<< FluidAudioEngine.transcribe COMPLETE (text: ") + Graphemes::prefix(final.text, 30) +
              QStringLiteral("...)") + elapsed(call.callStart));

    CallHost& host = *call.host;
    // Written after all passes and guards, so these keys replace whatever a re-run left under the
    // same names.
    host.setDiagnostic(QVariant(call.duration), QStringLiteral("audioDurationSeconds"));
    host.setDiagnostic(QVariant(final.text), QStringLiteral("finalText"));
    host.setDiagnostic(QVariant(double(final.confidence)), QStringLiteral("finalConfidence"));
    host.setDiagnostic(QVariant(processingTime), QStringLiteral("processingTimeSeconds"));
    if (!host.record.contains(QStringLiteral("chunkingMethod")))
        host.setDiagnostic(QVariant(QStringLiteral("singlePass")), QStringLiteral("chunkingMethod"));
    // Copied only now that the record is complete; takeDiagnostics() hands out this copy.
    lastDiagnostics_ = host.record;

    TranscriptionResult result;
    result.text = final.text;
    result.confidence = final.confidence;
    // The language chosen in the settings, not one detected in the speech; none under "auto".
    result.language = hint;
    result.audioDuration = call.duration;
    result.processingTime = processingTime;
    result.modelLoadTime = call.modelLoadTime;
    result.engineType = EngineType::fluidAudio;
    return result;
}
