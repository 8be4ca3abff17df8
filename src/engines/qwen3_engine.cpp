/*
 * Turns a recorded audio file into text, with loading, unloading and transcribing all posted to
 * one serial queue, so the recogniser needs no lock. A transcription loads the model first if
 * necessary, reads and normalises the samples, picks the language, then runs the recogniser once
 * or window by window and joins the texts. Failures of the runtime come out as TranscriptionError
 * values wrapped in an exception. The static steps in the second half keep no state and can be
 * called without an engine.
 */
#include "engines/qwen3_engine.h"
#include "platform/settings_keys.h"

#include "engines/segment_text_cleanup.h"

#include "base/engine_types.h"
#include "audio/wav_file.h"
#include "core/async.h"
#include "core/murmela_error.h"
#include "core/serial_queue.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <type_traits>

namespace {

const QString languageKey = SettingsKeys::selectedTranscriptionLanguage;

// Being noreturn, this lets the code after a failed check rely on that check, and lets a catch
// block end here without a return value.
[[noreturn]] void fail(const TranscriptionError& error) { throw TranscriptionErrorException(error); }

// Drops the diacritics: decomposed, without the combining marks, recomposed.
QString foldDiacritics(const QString& text) {
    // The compatibility form parts accents from their letters, so é becomes e plus a combining
    // mark, and also splits ligatures such as ﬁ into f and i.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    // Whole code points are walked, not UTF-16 units, so a mark beyond the basic plane is
    // classified as itself and not as two surrogates.
    for (const char32_t scalar : decomposed.toUcs4()) {
        if (QChar::category(scalar) == QChar::Mark_NonSpacing) continue;
        const char32_t one[] = {scalar};
        out += QString::fromUcs4(one, 1);
    }
    return out.normalized(QString::NormalizationForm_C);
}

}  // namespace

Qwen3Engine::Qwen3Engine(std::shared_ptr<Qwen3Runtime> runtime)
    : logger_(std::make_unique<SystemLogger>(QStringLiteral("Qwen3Engine"))),
      runtime_(std::move(runtime)),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("com.talvo.app.qwen3-engine"))) {}

Qwen3Engine::~Qwen3Engine() {
    // Work still queued runs to its end while the rest of the engine exists.
    queue_.reset();
}

QString Qwen3Engine::displayName() const { return ::displayName(EngineType::qwen3); }

// The queued tasks are named locals: g++ 12 mishandles temporaries that live
// across a co_await when the coroutine then throws.
QCoro::Task<> Qwen3Engine::loadModel() {
    // The task captures the bare engine pointer, which stays valid because the destructor empties
    // the queue before any other member goes. Nothing after the await touches the engine.
    QCoro::Task<> work = async::onQueue(*queue_, [this] { loadOnQueue(); });
    co_await work;
}

QCoro::Task<> Qwen3Engine::unloadModel() {
    QCoro::Task<> work = async::onQueue(*queue_, [this] { unloadOnQueue(); });
    co_await work;
}

// The options play no part here: the language comes from the stored setting alone.
QCoro::Task<TranscriptionResult> Qwen3Engine::transcribe(QString audioFilePath, TranscriptionOptions) {
    // The user defaults are read on the caller's thread, at each call.
    const std::optional<QString> storedLanguage = UserDefaults::standard().stringForKey(languageKey);
    // Path and language are captured by value, since the work may start much later. A setting
    // changed meanwhile affects only later calls.
    QCoro::Task<TranscriptionResult> work = async::onQueue(
        *queue_, [this, audioFilePath, storedLanguage] { return transcribeOnQueue(audioFilePath, storedLanguage); });
    TranscriptionResult result = co_await work;
    co_return result;
}

void Qwen3Engine::loadOnQueue() {
    // A repeated load does nothing, so loadModel() and the load on demand in transcribeOnQueue()
    // may both ask for it.
    if (isModelLoaded_) return;
    if (!runtime_) fail(TranscriptionError::engineNotAvailable(EngineType::qwen3, Qwen3Runtime::missingReason()));
    // The user reads the failure's plain words; the log keeps its detail.
    const auto loadFailed = [this](const QString& description, const QString& logDescription) {
        logger_->error(QStringLiteral("Qwen3Engine: Failed to load models: %1").arg(logDescription));
        fail(TranscriptionError::modelLoadFailed(description, logDescription));
    };
    // The recogniser stays in this local until both stages have succeeded. A failure therefore
    // leaves the engine unloaded, and the next call starts again from the beginning.
    std::unique_ptr<Qwen3Recognizer> recognizer;
    QString folder;
    try {
        // Made before the fetch, so a runtime that cannot supply a recogniser fails without a long
        // download first.
        recognizer = runtime_->makeRecognizer();
        if (!recognizer) throw Qwen3RuntimeError(QStringLiteral("the runtime made no recogniser"));
        folder = runtime_->fetchModels();
    } catch (...) {
        loadFailed(describeFailure(std::current_exception()), describeFailureForLog(std::current_exception()));
    }
    try {
        recognizer->loadModels(folder, Qwen3Recognizer::ComputeUnits::all);
    } catch (...) {
        const QString description = describeFailure(std::current_exception());
        loadFailed(description, description);
    }
    // The pointer is set before the flag. The flag is atomic because isModelLoaded() reads it from
    // the caller's thread, while the queued methods alone use the pointer.
    asrManager_ = std::move(recognizer);
    isModelLoaded_ = true;
    logger_->info(QStringLiteral("Qwen3Engine: Models loaded successfully"));
}

void Qwen3Engine::unloadOnQueue() {
    // Queue order decides what this affects: a transcription queued earlier has already finished,
    // and one queued later loads the model again.
    asrManager_.reset();
    isModelLoaded_ = false;
    logger_->info(QStringLiteral("Qwen3Engine: Models unloaded"));
}

TranscriptionResult Qwen3Engine::transcribeOnQueue(const QString& audioFilePath,
                                                   const std::optional<QString>& storedLanguage) {
    // Stays 0 when the model was already loaded. Otherwise it is in seconds: 2500000000 ns gives
    // 2.5.
    double modelLoadTime = 0.0;
    if (!isModelLoaded_) {
        QElapsedTimer load;
        load.start();
        loadOnQueue();
        modelLoadTime = double(load.nsecsElapsed()) / 1e9;
    }
    // A failed load has already thrown, so this only confirms that flag and pointer agree before
    // the recogniser is used.
    if (!asrManager_) fail(TranscriptionError::modelNotLoaded());

    // Started after the load, so load time is not counted twice. Reading and normalising the file
    // do count as processing.
    QElapsedTimer processing;
    processing.start();
    // Reading stays outside the try block below, so its errors keep their own kinds instead of
    // becoming transcriptionFailed.
    const AudioSamples audio = loadAudioSamples(audioFilePath, logger_.get());
    if (audio.samples.empty()) fail(TranscriptionError::emptyAudio());

    // This is the recogniser's name for the language, while storedLanguage is the code. The result
    // reports the code, and only when this name is set.
    const std::optional<QString> language = recognizerLanguage(storedLanguage);
    logger_->info(QStringLiteral("Qwen3Engine: Transcribing %1 samples (%2s)...")
                      .arg(qulonglong(audio.samples.size()))
                      .arg(QString::asprintf("%.1f", audio.duration)));

    Transcription transcription;
    try {
        // The limit is inclusive: a recording of exactly 30.0 s still goes through in a single
        // pass.
        transcription = audio.duration <= kSinglePassLimitSeconds ? recognise(audio.samples, language)
                                                                  : transcribeLongAudio(audio.samples, language);
    } catch (...) {
        const QString description = describeFailure(std::current_exception());
        logger_->error(QStringLiteral("Qwen3Engine: Transcription failed: %1").arg(description));
        fail(TranscriptionError::transcriptionFailed(description));
    }

    const double processingTime = double(processing.nsecsElapsed()) / 1e9;
    logger_->info(QStringLiteral("Qwen3Engine: Completed in %1s: '%2...'")
                      .arg(QString::asprintf("%f", processingTime), transcription.text.left(kLogPreviewCharacters)));

    TranscriptionResult result;
    result.text = transcription.text;
    // The recogniser's transcript carries no score to report.
    result.confidence = std::nullopt;
    // A forced language is the transcript's language; otherwise only what
    // the recogniser detected is reported.
    result.language = language ? storedLanguage : transcription.detectedLanguage;
    result.audioDuration = audio.duration;
    result.processingTime = processingTime;
    result.modelLoadTime = modelLoadTime;
    result.engineType = EngineType::qwen3;
    return result;
}

Qwen3Engine::Transcription Qwen3Engine::runRecognizer(const float* samples, std::size_t count,
                                                      const std::optional<QString>& language) {
    Qwen3Recognizer::Options options;
    options.language = language;
    // The limit applies to one call, so each window of a long recording has its own 512 tokens.
    options.maxNewTokens = kMaxNewTokens;
    const Qwen3Recognizer::Transcript transcript = asrManager_->transcribe(samples, count, options);
    Transcription out;
    out.text = transcript.text;
    // With a forced language the detected one stays empty, whatever the recogniser reports.
    // Otherwise its answer is mapped to a code here, so callers see codes only.
    if (!language) out.detectedLanguage = detectedLanguageCode(transcript.detectedLanguage);
    return out;
}

Qwen3Engine::Transcription Qwen3Engine::recognise(const std::vector<float>& samples,
                                                  const std::optional<QString>& language) {
    return runRecognizer(samples.data(), samples.size(), language);
}

Qwen3Engine::Transcription Qwen3Engine::transcribeLongAudio(const std::vector<float>& samples,
                                                            const std::optional<QString>& language) {
    QStringList texts;
    std::optional<QString> detected;
    for (const auto& [begin, end] : windowRanges(samples.size())) {
        // One window at a time, copied out of the recording.
        const std::vector<float> window(samples.begin() + std::ptrdiff_t(begin), samples.begin() + std::ptrdiff_t(end));
        Transcription part = runRecognizer(window.data(), window.size(), language);
        // The first window that names a known language decides for the whole recording; later
        // windows cannot change it.
        if (!detected && part.detectedLanguage) detected = part.detectedLanguage;
        // An empty text is added as well; the merge skips it.
        texts << part.text;
    }
    Transcription out;
    out.text = mergeChunkTranscripts(texts);
    out.detectedLanguage = detected;
    return out;
}

// MARK: - Pure steps

Qwen3Engine::AudioSamples Qwen3Engine::loadAudioSamples(const QString& path, const SystemLogger* logger) {
    QString error;
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(path, &error);
    if (!reader) {
        if (logger) logger->error(QStringLiteral("Qwen3Engine: Failed to open audio file: %1").arg(path));
        fail(TranscriptionError::audioConversionFailed());
    }
    AudioSamples audio;
    const std::uint64_t length = reader->length();
    // Must come before the division below, which would otherwise divide by zero.
    if (reader->sampleRate() <= 0) fail(TranscriptionError::audioConversionFailed());
    // For example, 480000 frames at 16000 per second give 30.0 s.
    audio.duration = double(length) / reader->sampleRate();
    if (length < 1) fail(TranscriptionError::emptyAudio());
    // Tested before readAll() so that no buffer is requested for an oversized file.
    if (length > kMaximumFrames) fail(TranscriptionError::audioConversionFailed());
    if (!reader->readAll(audio.samples, &error)) fail(TranscriptionError::invalidAudioFormat(error));
    // Done once over the whole recording, before any windowing, so all windows share the same
    // gain.
    peakNormalise(audio.samples);
    return audio;
}

void Qwen3Engine::peakNormalise(std::vector<float>& samples) {
    float peak = 0.0f;
    for (const float x : samples) peak = std::max(peak, std::fabs(x));
    // Silence would divide by zero, and near silence would be blown up to full-scale noise, so
    // both are left unchanged.
    if (!(peak > kNormalisationThreshold)) return;
    // A peak of 0.25 gives a gain of 4, turning -0.1 into -0.4. A peak of 2.0 gives 0.5 and scales
    // the samples down.
    const float gain = 1.0f / peak;
    for (float& x : samples) x *= gain;
}

std::vector<std::pair<std::size_t, std::size_t>> Qwen3Engine::windowRanges(std::size_t sampleCount) {
    std::vector<std::pair<std::size_t, std::size_t>> windows;
    if (sampleCount == 0) return windows;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = start + kWindowSamples;
        windows.emplace_back(start, std::min(end, sampleCount));
        const std::size_t next = start + kWindowStep;
        // For 800000 samples the windows are [0, 400000), [352000, 752000) and [704000, 800000).
        // Another window starts only when the previous one fell short of the end, so it always
        // adds samples beyond the 48000 they share.
        if (end >= sampleCount || next >= sampleCount) break;
        start = next;
    }
    return windows;
}

QString Qwen3Engine::seamWord(const QString& word) {
    // "Café," is lower-cased, loses its accent and then its comma, and compares as "cafe".
    return fluid_audio::alphanumericsOnly(foldDiacritics(word.toLower()));
}

QString Qwen3Engine::mergeChunkTranscripts(const QStringList& transcripts) {
    if (transcripts.isEmpty()) return QString();
    // The first text is kept as it is. In an overlap the earlier window's spelling and punctuation
    // win, because only the remainder of the next text is appended.
    QString merged = transcripts.first();
    for (qsizetype i = 1; i < transcripts.size(); ++i) {
        const QString& next = transcripts[i];
        // Skipping a silent window avoids a stray space at the seam.
        if (next.isEmpty()) continue;
        if (merged.isEmpty()) {
            merged = next;
            continue;
        }
        const QStringList mergedWords = merged.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QStringList nextWords = next.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A run can be no longer than either text, nor than the 12 words searched.
        const qsizetype k = std::min({mergedWords.size(), nextWords.size(), qsizetype(kSeamSearchWords)});
        bool matched = false;
        // Longest run first, since a shorter chance match would leave part of the overlap
        // repeated. For "we went to the" and "to the shop", three words fail, two match, and the
        // result is "we went to the shop".
        for (qsizetype m = k; m >= 1 && !matched; --m) {
            bool equal = true;
            for (qsizetype j = 0; j < m && equal; ++j)
                equal = seamWord(mergedWords[mergedWords.size() - m + j]) == seamWord(nextWords[j]);
            if (!equal) continue;
            matched = true;
            // Empty when the next text only repeats the end of the merged one; then nothing is
            // added, not even a space.
            const QString rest = nextWords.mid(m).join(QLatin1Char(' '));
            if (!rest.isEmpty()) merged += QLatin1Char(' ') + rest;
        }
        // Without a common run the next text is added whole: a repeated word is preferred to a
        // lost one.
        if (!matched) merged += QLatin1Char(' ') + next;
    }
    return merged;
}

std::optional<QString> Qwen3Engine::recognizerLanguage(const std::optional<QString>& storedCode) {
    const QString code = storedCode.value_or(QStringLiteral("auto"));
    if (code == QLatin1String("auto")) return std::nullopt;
    const std::optional<TranscriptionLanguage> language = transcriptionLanguageFromRawValue(code);
    // An unknown code falls back to detection instead of failing the transcription.
    if (!language) return std::nullopt;
    return qwen3Language(*language);
}

std::optional<QString> Qwen3Engine::detectedLanguageCode(const std::optional<QString>& reported) {
    if (!reported) return std::nullopt;
    const QString value = reported->trimmed();
    if (value.isEmpty()) return std::nullopt;
    for (const TranscriptionLanguage language : allTranscriptionLanguages()) {
        // This entry stands for the automatic choice, not for a language, so it must not be
        // returned as a detected one.
        if (language == TranscriptionLanguage::auto_) continue;
        // The program's own spelling is returned, not the reported one: "FR" matches here and
        // gives "fr", while "french" matches by name below.
        if (rawValue(language).compare(value, Qt::CaseInsensitive) == 0) return rawValue(language);
        const std::optional<QString> name = qwen3Language(language);
        if (name && name->compare(value, Qt::CaseInsensitive) == 0) return rawValue(language);
    }
    return std::nullopt;
}
