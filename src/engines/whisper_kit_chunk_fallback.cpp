/*
 * Turns sample buffers and audio files into text with one Whisper recogniser that is created on
 * first use and then kept. Each public coroutine posts a job to the serial queue and awaits it, so
 * loading, decoding and unloading touch the shared recogniser one after another. A buffer job
 * loads the model, writes a temporary WAV, decodes it and joins the texts, while a file job
 * decodes the given path directly and may decode it twice. The background download runs outside
 * the queue and shares just a flag with the object.
 */
#include "engines/whisper_kit_chunk_fallback.h"

#include "audio/wav_file.h"
#include "core/async.h"
#include "core/serial_queue.h"
#include "engines/whisper_model_manager.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cstdint>
#include <limits>

using whisper_detail::baseOptions;
using whisper_detail::chunkingFor;
using whisper_detail::kRetryThreshold;

// The base class is initialised before the members, so it gets a copy of the description and only
// the member takes it by move; moving it earlier would leave the second user an empty string.
ChunkFallbackError::ChunkFallbackError(int code, QString description)
    : MurmelaError(description), code_(code), description_(std::move(description)) {}


WhisperKitChunkFallback::WhisperKitChunkFallback(std::shared_ptr<WhisperRuntime> runtime, QString modelVariant)
    : runtime_(std::move(runtime)),
      modelVariant_(std::move(modelVariant)),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("com.talvo.app.whisper-fallback"))) {}

// Queued jobs use `this`, so the queue has to go while the recogniser and runtime still exist.
WhisperKitChunkFallback::~WhisperKitChunkFallback() { queue_.reset(); }

// MARK: - Options

WhisperDecodingOptions WhisperKitChunkFallback::chunkOptions(const std::optional<QString>& language) {
    WhisperDecodingOptions options = baseOptions();
    options.language = language;
    // Detection stays off even when `language` is empty, so a caller that wants the language found
    // must use detectingChunkOptions.
    options.detectLanguage = false;
    options.withoutTimestamps = true;
    options.compressionRatioThreshold = 3.5f;
    options.logProbThreshold = -2.0f;
    options.noSpeechThreshold = 0.6f;
    options.chunkingStrategy = WhisperDecodingOptions::ChunkingStrategy::none;
    return options;
}

WhisperDecodingOptions WhisperKitChunkFallback::detectingChunkOptions(double audioDuration) {
    WhisperDecodingOptions options = chunkOptions(std::nullopt);
    // These two assignments must follow chunkOptions, which turns detection and chunking off.
    options.detectLanguage = true;
    options.chunkingStrategy = chunkingFor(audioDuration);
    return options;
}

WhisperDecodingOptions WhisperKitChunkFallback::fileOptions(const std::optional<QString>& language,
                                                            double audioDuration) {
    return whisper_detail::firstPassOptions(language, audioDuration);
}

WhisperDecodingOptions WhisperKitChunkFallback::retryOptions(WhisperDecodingOptions options) {
    return whisper_detail::relaxedGuards(std::move(options));
}

QString WhisperKitChunkFallback::joinedText(const QList<WhisperResult>& results) {
    return whisper_detail::joinedText(results);
}

// MARK: - Model

WhisperConfiguration WhisperKitChunkFallback::configuration(const QString& modelVariant) {
    WhisperConfiguration configuration;
    // A complete folder is used as it stands with the download off, so a model already in the
    // cache needs no fetch.
    if (const std::optional<QString> folder =
            WhisperModelManager::findCompleteModelFolder(WhisperModelManager::repositoryDirectory(), modelVariant)) {
        configuration.modelFolder = *folder;
        configuration.download = false;
    } else {
        // The folder the variant is downloaded into, the download allowed.
        configuration.model = modelVariant;
        configuration.modelFolder = WhisperModelManager::modelFolderPath(modelVariant);
        configuration.download = true;
    }
    configuration.prewarm = true;
    configuration.load = true;
    configuration.verbose = false;
    configuration.logLevel = WhisperConfiguration::LogLevel::error;
    configuration.useBackgroundDownloadSession = false;
    return configuration;
}

// Must run on the queue, since it reads and sets whisperKit_ without a lock. The member is set
// only after a recogniser was really made, so a failed load leaves it null and the next call tries
// again.
std::shared_ptr<WhisperRecognizer> WhisperKitChunkFallback::ensureLoadedOnQueue() {
    if (whisperKit_) return whisperKit_;
    if (!runtime_) throw WhisperRuntimeError(WhisperRuntime::missingReason());
    std::shared_ptr<WhisperRecognizer> recognizer = runtime_->createRecognizer(configuration(modelVariant_));
    if (!recognizer) throw WhisperRuntimeError(whisper_detail::noRecognizerDescription());
    whisperKit_ = std::move(recognizer);
    return whisperKit_;
}

bool WhisperKitChunkFallback::isModelOnDisk() const {
    // A held recogniser answers first, which skips the folder search and stays true even if the
    // folder has since been removed.
    return isLoaded() ||
           WhisperModelManager::findCompleteModelFolder(WhisperModelManager::repositoryDirectory(), modelVariant_).has_value();
}

namespace {

// Holds the flag weakly and takes the variant by value, so the fallback may be destroyed while the
// download runs. A failure the download returns is dropped here, and the flag is cleared all the
// same, which lets a later call try again.
QCoro::Task<> fetchDetached(WhisperModelVariant variant, std::weak_ptr<bool> fetching) {
    QCoro::Task<std::optional<WhisperModelManager::FetchFailure>> download = WhisperModelManager::fetch(variant);
    co_await download;
    if (const std::shared_ptr<bool> flag = fetching.lock()) *flag = false;
}

}  // namespace

void WhisperKitChunkFallback::fetchModelInBackground() {
    const std::optional<WhisperModelVariant> variant = whisperModelVariantFromRawValue(modelVariant_);
    // A variant name without a matching enum value, or a missing runtime, makes this a silent
    // no-op.
    if (!variant || !runtime_) return;
    if (!fetchState_) fetchState_ = std::make_shared<bool>(false);
    // The flag is raised before the task is created because a coroutine runs at once up to its
    // first suspension. If the download ended within that call, raising the flag afterwards would
    // leave it true and block later downloads.
    if (*fetchState_) return;
    *fetchState_ = true;
    QCoro::Task<> detached = fetchDetached(*variant, fetchState_);
    Q_UNUSED(detached);
}

// The queued tasks are named locals: g++ 12 mishandles temporaries that live
// across a co_await when the coroutine then throws.
QCoro::Task<std::shared_ptr<WhisperRecognizer>> WhisperKitChunkFallback::ensureLoaded() {
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> work =
        async::onQueue(*queue_, [this] { return ensureLoadedOnQueue(); });
    std::shared_ptr<WhisperRecognizer> recognizer = co_await work;
    co_return recognizer;
}

QCoro::Task<> WhisperKitChunkFallback::unload() {
    // Queued behind earlier jobs, so a decode in progress keeps its model. A recogniser handed out
    // by ensureLoaded lives on until its holder lets go.
    QCoro::Task<> work = async::onQueue(*queue_, [this] { whisperKit_.reset(); });
    co_await work;
}

// MARK: - Audio files

QString WhisperKitChunkFallback::writeTemporaryWAV(const std::vector<float>& samples, int sampleRate) {
    if (sampleRate <= 0)
        throw ChunkFallbackError(ChunkFallbackError::unsupportedSampleRate, QStringLiteral("Unsupported sample rate %1").arg(sampleRate));
    if (samples.size() > std::numeric_limits<std::uint32_t>::max())
        throw ChunkFallbackError(ChunkFallbackError::bufferAllocationFailed, QStringLiteral("Failed to allocate temp PCM buffer"));
    const QString path = QDir::tempPath() + QStringLiteral("/talvo-fallback-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".wav");
    WavFileWriter writer(path, std::uint32_t(sampleRate));
    if (!writer.isOpen()) throw ChunkFallbackError(ChunkFallbackError::fileWriteFailed, writer.errorString());
    // The file counts as written only when close() succeeds too. On failure the error text is read
    // before the second close(), which could change it, and the partial file is removed because
    // the caller never learns its path.
    if (!writer.appendFloat(samples.data(), samples.size()) || !writer.close()) {
        const QString error = writer.errorString();
        writer.close();
        QFile::remove(path);
        throw ChunkFallbackError(ChunkFallbackError::fileWriteFailed, error);
    }
    return path;
}

double WhisperKitChunkFallback::fileDuration(const QString& audioFilePath) {
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(audioFilePath);
    if (!reader || !(reader->sampleRate() > 0)) return 0.0;
    // For example, 48000 frames at 16000 Hz give 3.0 seconds.
    return double(reader->length()) / reader->sampleRate();
}

// MARK: - Transcription

QList<WhisperResult> WhisperKitChunkFallback::decodeSamples(const std::vector<float>& samples, int sampleRate,
                                                            const WhisperDecodingOptions& options) {
    // Loading comes before writing, so a failed load leaves no temporary file behind.
    const std::shared_ptr<WhisperRecognizer> recognizer = ensureLoadedOnQueue();
    const QString path = writeTemporaryWAV(samples, sampleRate);
    QList<WhisperResult> results;
    try {
        results = recognizer->transcribe(path, options);
    } catch (...) {
        QFile::remove(path);
        throw;
    }
    QFile::remove(path);
    return results;
}

QCoro::Task<QString> WhisperKitChunkFallback::transcribe(std::vector<float> samples, int sampleRate,
                                                         std::optional<QString> language) {
    // The samples are moved into the job, which owns them until it has run, and decodeSamples
    // reads them by reference without another copy.
    QCoro::Task<QString> work = async::onQueue(*queue_, [this, samples = std::move(samples), sampleRate, language] {
        return joinedText(decodeSamples(samples, sampleRate, chunkOptions(language)));
    });
    QString text = co_await work;
    co_return text;
}

QCoro::Task<std::pair<QString, std::optional<QString>>> WhisperKitChunkFallback::transcribeDetectingLanguage(
    std::vector<float> samples, int sampleRate) {
    using Answer = std::pair<QString, std::optional<QString>>;
    QCoro::Task<Answer> work = async::onQueue(*queue_, [this, samples = std::move(samples), sampleRate] {
        // A rate of zero or less gives duration 0 instead of a division by zero; writeTemporaryWAV
        // then rejects that rate with unsupportedSampleRate.
        const double duration = sampleRate > 0 ? double(samples.size()) / sampleRate : 0.0;
        const QList<WhisperResult> results = decodeSamples(samples, sampleRate, detectingChunkOptions(duration));
        std::optional<QString> language;
        // The first result's language stands for the whole buffer; without results it stays empty
        // and the text is empty.
        if (!results.isEmpty()) language = results.first().language;
        return Answer{joinedText(results), language};
    });
    Answer answer = co_await work;
    co_return answer;
}

QCoro::Task<QString> WhisperKitChunkFallback::transcribeFile(QString audioFilePath, std::optional<QString> language) {
    QCoro::Task<QString> work = async::onQueue(*queue_, [this, audioFilePath, language] {
        const std::shared_ptr<WhisperRecognizer> recognizer = ensureLoadedOnQueue();
        const double duration = fileDuration(audioFilePath);
        const WhisperDecodingOptions options = fileOptions(language, duration);
        const QString text = joinedText(recognizer->transcribe(audioFilePath, options));
        // Only an empty text from audio longer than the threshold earns a second pass with relaxed
        // guards. A file whose length can't be read has duration 0 and so gets one pass.
        if (!text.isEmpty() || !(duration > kRetryThreshold)) return text;
        return joinedText(recognizer->transcribe(audioFilePath, retryOptions(options)));
    });
    QString text = co_await work;
    co_return text;
}
