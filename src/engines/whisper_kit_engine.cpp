/*
 * Loads one Whisper model variant and turns a recorded audio file into text, keeping the blocking
 * work on a serial queue. The public coroutines read settings and cache paths on the caller's
 * thread, hand copies to a queued step and await it; loadModel may need two such steps with a
 * download between them. Only the queued steps touch whisperKit_, so they need no lock around it,
 * while isModelLoaded_ is atomic because callers read it from outside. A transcription loads the
 * model first when that flag is down, and its queued step still checks the recogniser itself.
 */
#include "engines/whisper_kit_engine.h"

#include "base/debug_logger.h"
#include "base/murmela_cache_manager.h"
#include "audio/wav_file.h"
#include "core/async.h"
#include "core/murmela_error.h"
#include "core/serial_queue.h"
#include "models/model_hub_downloader.h"
#include "engines/whisper_model_manager.h"
#include "platform/process_memory.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cmath>

using whisper_detail::kChunkingThreshold;
using whisper_detail::kRetryThreshold;


namespace {

// Being noreturn lets callers end a branch with this call: the last catch of transcribeOnQueue has
// no return statement after it.
[[noreturn]] void fail(const TranscriptionError& error) { throw TranscriptionErrorException(error); }

}  // namespace

// Nothing is loaded here. A null runtime is accepted too and is reported only once a load runs on
// the queue.
WhisperKitEngine::WhisperKitEngine(QString modelVariant, std::shared_ptr<WhisperRuntime> runtime)
    : logger_(std::make_unique<SystemLogger>(QStringLiteral("WhisperKitEngine"))),
      modelVariant_(std::move(modelVariant)),
      runtime_(std::move(runtime)),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("com.talvo.app.whisper-engine"))) {}

// The queued lambdas capture a bare this, so the queue has to be finished before the logger, the
// runtime or the recogniser they use can go.
WhisperKitEngine::~WhisperKitEngine() {
    // Work still queued runs to its end while the rest of the engine exists.
    queue_.reset();
}

// MARK: - Interface

// The queued tasks are named locals: g++ 12 mishandles temporaries that live
// across a co_await when the coroutine then throws.
QCoro::Task<> WhisperKitEngine::loadModel() {
    // Where the model is recorded is read here: the queue never holds the settings object.
    QVariantMap record = WhisperModelManager::modelPathsRecord();
    QString whisperFolder = MurmelaCacheManager::shared().whisperDirectory();
    QCoro::Task<LoadStep> local = async::onQueue(
        *queue_, [this, record, whisperFolder] { return loadOnQueue(false, record, whisperFolder); });
    const LoadStep step = co_await local;
    // A model that was loaded before and one just loaded from disk both count as done; only a
    // missing local folder carries on to the download.
    if (step == LoadStep::done) co_return;

    // A name that is no known variant finds no local folder either, because the folder checks look
    // it up in the same way. It therefore gets this far and is refused before any download starts.
    const std::optional<WhisperModelVariant> variant = whisperModelVariantFromRawValue(modelVariant_);
    if (!variant) {
        const QString description = QStringLiteral("\"%1\" is no Whisper model that can be downloaded").arg(modelVariant_);
        logger_->error(QStringLiteral("WhisperKitEngine: Failed to load model: %1").arg(description));
        throw TranscriptionErrorException(TranscriptionError::modelLoadFailed(description));
    }
    // The queue is free while this is awaited, so other steps of the engine can run meanwhile,
    // even another load. The second step copes with that because it checks isModelLoaded_ first.
    QCoro::Task<std::optional<WhisperModelManager::FetchFailure>> download = WhisperModelManager::fetchOnMainThread(*variant);
    const std::optional<WhisperModelManager::FetchFailure> failure = co_await download;
    if (failure) {
        // The user reads the download's plain words; the log keeps its detail.
        logger_->error(QStringLiteral("WhisperKitEngine: Failed to load model: %1").arg(failure->logged));
        throw TranscriptionErrorException(TranscriptionError::modelLoadFailed(failure->shown, failure->logged));
    }
    // Read again because a finished download writes its folder into this record; the copy taken at
    // the start lacks that entry.
    record = WhisperModelManager::modelPathsRecord();
    whisperFolder = MurmelaCacheManager::shared().whisperDirectory();
    QCoro::Task<LoadStep> downloaded = async::onQueue(
        *queue_, [this, record, whisperFolder] { return loadOnQueue(true, record, whisperFolder); });
    // With downloaded set to true the step either loads the model or throws. It cannot ask for a
    // second download, so its result needs no look.
    co_await downloaded;
}

// The unload waits its turn behind work queued earlier, so a transcription that is already running
// keeps its recogniser until it ends.
QCoro::Task<> WhisperKitEngine::unloadModel() {
    QCoro::Task<> work = async::onQueue(*queue_, [this] { unloadOnQueue(); });
    co_await work;
}

QCoro::Task<TranscriptionResult> WhisperKitEngine::transcribe(QString audioFilePath, TranscriptionOptions options) {
    double modelLoadTime = 0.0;
    // This reads the flag outside the queue, so it only decides whether to load first;
    // transcribeOnQueue checks the recogniser again when its turn comes.
    if (!isModelLoaded_) {
        QElapsedTimer load;
        load.start();
        QCoro::Task<> loading = loadModel();
        co_await loading;
        // In seconds, for example 2500000000 ns become 2.5. It spans the whole load, with a
        // download and any wait for the queue, and stays 0 when the model was loaded already.
        modelLoadTime = double(load.nsecsElapsed()) / 1e9;
    }
    // The windows are decoded on the queue; their progress comes back here.
    options.progress = async::reportOnThisThread(std::move(options.progress));
    // The settings are read here: the queue never holds the settings object.
    const UserDefaults& defaults = UserDefaults::standard();
    const std::optional<QString> storedLanguage = defaults.stringForKey(languageKey);
    const std::optional<QString> context = defaults.stringForKey(contextKey);
    QCoro::Task<TranscriptionResult> work =
        async::onQueue(*queue_, [this, audioFilePath, options, modelLoadTime, storedLanguage, context] {
            return transcribeOnQueue(audioFilePath, options, modelLoadTime, storedLanguage, context);
        });
    TranscriptionResult result = co_await work;
    co_return result;
}

// MARK: - Model

std::optional<QString> WhisperKitEngine::localModelPath() const {
    return localModelPath(WhisperModelManager::modelPathsRecord(), MurmelaCacheManager::shared().whisperDirectory());
}

// Takes the record and the folder as arguments so that loadOnQueue can call it without reading the
// settings on the queue's thread.
std::optional<QString> WhisperKitEngine::localModelPath(const QVariantMap& record, const QString& whisperFolder) const {
    if (record.contains(modelVariant_)) {
        const QString path = record.value(modelVariant_).toString();
        // A recorded path counts only while its folder still passes the completeness check; a
        // stale entry falls through to the folder searches below.
        if (WhisperModelManager::isModelComplete(path, modelVariant_)) return path;
    }
    if (const auto found = WhisperModelManager::findCompleteModelFolder(
            whisperFolder + QLatin1Char('/') + WhisperModelManager::repositoryFolder, modelVariant_))
        return found;
    return WhisperModelManager::findCompleteModelFolder(whisperFolder, modelVariant_);
}

void WhisperKitEngine::failLoad(const QString& description) {
    logger_->error(QStringLiteral("WhisperKitEngine: Failed to load model: %1").arg(description));
    fail(TranscriptionError::modelLoadFailed(description));
}

// The order of the checks matters: a loaded model returns before the runtime is looked at, and a
// missing runtime fails before the folder search, so no download is started for an engine that
// could not use it.
WhisperKitEngine::LoadStep WhisperKitEngine::loadOnQueue(bool downloaded, const QVariantMap& record,
                                                         const QString& whisperFolder) {
    if (isModelLoaded_) {
        logger_->info(QStringLiteral("WhisperKitEngine: Model already loaded"));
        return LoadStep::done;
    }
    if (!downloaded) logger_->info(QStringLiteral("WhisperKitEngine: Loading model %1...").arg(modelVariant_));
    if (!runtime_) {
        logger_->error(QStringLiteral("WhisperKitEngine: Failed to load model: %1").arg(WhisperRuntime::missingReason()));
        fail(TranscriptionError::engineNotAvailable(EngineType::whisperKit, WhisperRuntime::missingReason()));
    }
    const std::optional<QString> local = localModelPath(record, whisperFolder);
    if (!local) {
        if (downloaded) {
            // The download ended without a complete folder (it was
            // removed as it ended).
            failLoad(QStringLiteral("the downloaded Whisper model \"%1\" is not complete in %2")
                         .arg(modelVariant_, WhisperModelManager::modelFolderPath(modelVariant_)));
        }
        logger_->info(QStringLiteral("WhisperKitEngine: No local model found, downloading to %1")
                          .arg(WhisperModelManager::whisperDirectory()));
        return LoadStep::download;
    }
    logger_->info(QStringLiteral("WhisperKitEngine: Loading from local cache: %1").arg(*local));
    loadFolder(*local);
    return LoadStep::done;
}

// The members change only after a recogniser exists, so a failed creation leaves the engine as it
// was: not loaded.
void WhisperKitEngine::loadFolder(const QString& folder) {
    WhisperConfiguration configuration;
    configuration.modelFolder = folder;
    // The caller has already found a complete folder, so the runtime is told not to fetch one.
    configuration.download = false;
    configuration.verbose = true;
    configuration.logLevel = WhisperConfiguration::LogLevel::debug;
    configuration.prewarm = true;
    configuration.load = true;
    configuration.useBackgroundDownloadSession = false;

    std::shared_ptr<WhisperRecognizer> recognizer;
    try {
        recognizer = runtime_->createRecognizer(configuration);
    } catch (const std::exception& error) {
        // failLoad throws from inside the handler, so the code below runs only when creation
        // raised no error; a null recogniser is then the remaining failure.
        failLoad(describeFailure(error));
    }
    if (!recognizer) failLoad(whisper_detail::noRecognizerDescription());
    // The pointer is set before the flag, so during a load isModelLoaded() does not turn true
    // while there is still no recogniser.
    whisperKit_ = std::move(recognizer);
    isModelLoaded_ = true;
    logger_->info(QStringLiteral("WhisperKitEngine: Model loaded successfully"));
}

// Calling this with nothing loaded does no harm: the null check skips the recogniser and the rest
// merely sets the unloaded state again.
void WhisperKitEngine::unloadOnQueue() {
    if (whisperKit_) whisperKit_->unload();
    whisperKit_.reset();
    isModelLoaded_ = false;
    logger_->info(QStringLiteral("WhisperKitEngine: Model unloaded"));
}

// MARK: - Transcription

WhisperDecodingOptions WhisperKitEngine::decodingOptions(const std::optional<QString>& language, double audioDuration,
                                                         const std::optional<QList<int>>& promptTokens) {
    WhisperDecodingOptions options = whisper_detail::firstPassOptions(language, audioDuration);
    options.promptTokens = promptTokens;
    return options;
}

WhisperDecodingOptions WhisperKitEngine::relaxedOptions(WhisperDecodingOptions options) {
    return whisper_detail::relaxedGuards(std::move(options));
}

// Each segment weighs the same, however long it is. Log-probabilities of -0.1, -0.2 and -0.3 have
// the mean -0.2, and e to that power gives about 0.82.
std::optional<float> WhisperKitEngine::averageConfidence(const QList<WhisperResult>& results) {
    double sum = 0.0;
    int count = 0;
    for (const WhisperResult& result : results) {
        for (const WhisperSegment& segment : result.segments) {
            sum += segment.averageLogProbability;
            ++count;
        }
    }
    // No value means that nothing was measured, which differs from a confidence of 0; it also
    // keeps the division below from dividing by zero.
    if (count == 0) return std::nullopt;
    const double confidence = std::exp(sum / count);
    // std::clamp would let a NaN through, since its comparisons with a NaN are false, so it is
    // turned into 0 first.
    if (std::isnan(confidence)) return 0.0f;
    return float(std::clamp(confidence, 0.0, 1.0));
}

QString WhisperKitEngine::joinedText(const QList<WhisperResult>& results) {
    return whisper_detail::joinedText(results);
}

double WhisperKitEngine::audioDuration(const QString& audioFilePath) {
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(audioFilePath);
    // A rate of zero must not reach the division. With 16000 Hz a length of 48000 gives 3.0
    // seconds.
    if (!reader || !(reader->sampleRate() > 0)) return 0.0;
    const double seconds = double(reader->length()) / reader->sampleRate();
    return std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
}

TranscriptionResult WhisperKitEngine::transcribeOnQueue(const QString& audioFilePath, const TranscriptionOptions& call,
                                                       double modelLoadTime,
                                                       const std::optional<QString>& storedLanguage,
                                                       const std::optional<QString>& context) {
    // An unload may have been queued after transcribe saw the model as loaded, so the recogniser
    // can be gone by now.
    if (!whisperKit_) fail(TranscriptionError::modelNotLoaded());

    QElapsedTimer processing;
    processing.start();
    const double duration = audioDuration(audioFilePath);
    // A duration of 0 stands for an unreadable file as well as for one without samples; both end
    // here before any decoding.
    if (!(duration > 0.0)) fail(TranscriptionError::emptyAudio());

    // A language forced for this call wins over the stored one.
    std::optional<QString> language = call.forcedLanguage ? call.forcedLanguage : storedLanguage;
    // Runs after the choice above, so a call that forces "auto" gets detection even when the
    // stored language is "de". From here on an empty optional means detection.
    if (language && (*language == QLatin1String("auto") || language->isEmpty())) language.reset();
    if (language) {
        logger_->info(QString::asprintf("WhisperKitEngine: Transcribing audio (%fs) with forced language: %s...",
                                        duration, qUtf8Printable(*language)));
    } else {
        logger_->info(QString::asprintf("WhisperKitEngine: Transcribing audio (%fs) with auto-detect...", duration));
    }

    std::optional<QList<int>> promptTokens;
    if (context && !context->isEmpty()) {
        // A recogniser without a tokenizer cannot encode the context; the transcription then goes
        // on without a prompt.
        if (const WhisperTokenizer* tokenizer = whisperKit_->tokenizer()) promptTokens = tokenizer->encode(*context);
    }

    WhisperDecodingOptions options = decodingOptions(language, duration, promptTokens);
    options.progress = call.progress;
    // A recording decoded window by window leaves its buffers' pages free
    // in the heap: they go back to the system when the call ends.
    struct HeapRelease {
        bool wanted;
        // Runs when the call returns and also when it throws. The object is declared ahead of the
        // try block, so the results inside that block are freed before the heap is trimmed.
        ~HeapRelease() {
            if (wanted) process_memory::releaseFreeHeapMemory();
        }
    } const release{duration > kChunkingThreshold};
    try {
        QList<WhisperResult> results = whisperKit_->transcribe(audioFilePath, options);
        // Covers measuring the file, encoding the prompt and the first pass, since the timer
        // started ahead of all three.
        const double processingTime = double(processing.nsecsElapsed()) / 1e9;

        int segmentCount = 0;
        for (const WhisperResult& result : results) segmentCount += int(result.segments.size());
        // last() on an empty list is undefined, hence both checks. Logged beside the duration, the
        // value shows how far into the audio the decoding got.
        const double lastEnd =
            !results.isEmpty() && !results.last().segments.isEmpty() ? results.last().segments.last().end : 0.0;
        DebugLogger::shared().log(QStringLiteral("[WHISPER] %1 result(s), %2 segment(s), last segment ends at %3s, audio: %4s")
                                      .arg(results.size())
                                      .arg(segmentCount)
                                      .arg(QString::asprintf("%.2f", lastEnd), QString::asprintf("%.2f", duration)));

        QString text = joinedText(results);
        if (text.isEmpty()) {
            // With the threshold at 1.5 s, a recording of 1.2 s without text gets no second pass,
            // while one of 4 s is decoded again.
            if (!(duration > kRetryThreshold)) fail(TranscriptionError::emptyAudio());
            logger_->error(QStringLiteral("WhisperKitEngine: first pass empty after fallback; retrying with disabled guards"));
            results = whisperKit_->transcribe(audioFilePath, relaxedOptions(options));
            text = joinedText(results);
            if (text.isEmpty()) fail(TranscriptionError::emptyAudio());
        }

        TranscriptionResult result;
        result.text = text;
        result.confidence = averageConfidence(results);
        // Only the first result is asked for its language, so the whole transcription is reported
        // under one language.
        if (!results.isEmpty()) result.language = results.first().language;
        result.audioDuration = duration;
        result.processingTime = processingTime;
        result.modelLoadTime = modelLoadTime;
        result.engineType = EngineType::whisperKit;
        logger_->info(QString::asprintf("WhisperKitEngine: Completed in %fs: '%s...'", processingTime,
                                        qUtf8Printable(text.left(50))));
        return result;
    } catch (const std::exception& error) {
        const QString description = describeFailure(error);
        logger_->error(QStringLiteral("WhisperKitEngine: Transcription failed: %1").arg(description));
        fail(TranscriptionError::transcriptionFailed(description));
    }
}
