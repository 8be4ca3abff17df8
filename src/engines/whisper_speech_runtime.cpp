#include "engines/whisper_speech_runtime.h"

#include "audio/wav_file.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <soxr.h>

#include <cmath>
#include <limits>

namespace whisper_speech_runtime {

namespace {

constexpr double kSampleRate = 16000.0;
// The longest recording read in one buffer (frames counted in 32 bits).
constexpr std::uint64_t kMaximumFrames = std::uint64_t(std::numeric_limits<std::int32_t>::max());

WhisperRuntimeError runtimeError(const WhisperSpeechError& error) { return WhisperRuntimeError(error.description()); }

std::vector<float> readRecording(const QString& path) {
    QString error;
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(path, &error);
    if (!reader) throw WhisperRuntimeError(QStringLiteral("the audio file %1 cannot be read: %2").arg(path, error));
    const double rate = reader->sampleRate();
    if (!(rate > 0.0) || reader->length() > kMaximumFrames)
        throw WhisperRuntimeError(QStringLiteral("the audio file %1 has %2 frames at %3 Hz, which cannot be decoded")
                                      .arg(path)
                                      .arg(reader->length())
                                      .arg(rate));
    std::vector<float> samples;
    if (!reader->readAll(samples, &error))
        throw WhisperRuntimeError(QStringLiteral("the audio file %1 cannot be read: %2").arg(path, error));
    if (rate == kSampleRate || samples.empty()) return samples;

    // libsoxr's high-quality conversion of the whole buffer to 16 kHz.
    const double ratio = kSampleRate / rate;
    const std::size_t capacity = std::size_t(std::ceil(double(samples.size()) * ratio)) + 16;
    std::vector<float> out(capacity);
    std::size_t produced = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    const soxr_error_t failure = soxr_oneshot(rate, kSampleRate, 1, samples.data(), samples.size(), nullptr,
                                              out.data(), capacity, &produced, &io, &quality, &runtime);
    if (failure)
        throw WhisperRuntimeError(QStringLiteral("the audio of %1 cannot be converted from %2 Hz to 16000 Hz: %3")
                                      .arg(path)
                                      .arg(rate)
                                      .arg(QString::fromUtf8(failure)));
    out.resize(produced);
    return out;
}

class Tokenizer final : public WhisperTokenizer {
public:
    explicit Tokenizer(WhisperBpeTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}
    QList<int> encode(const QString& text) const override {
        const std::vector<int> ids = tokenizer_.encode(text);
        return QList<int>(ids.begin(), ids.end());
    }

private:
    WhisperBpeTokenizer tokenizer_;
};

class Recognizer final : public WhisperRecognizer {
public:
    Recognizer(QString folder, std::shared_ptr<WhisperSpeechModel> model, std::unique_ptr<Tokenizer> tokenizer)
        : folder_(std::move(folder)), model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}

    const WhisperTokenizer* tokenizer() const override { return tokenizer_.get(); }

    QList<WhisperResult> transcribe(const QString& audioPath, const WhisperDecodingOptions& options) override {
        const WhisperSpeechOptions speech = speechOptions(options);
        return decode(readRecording(audioPath), speech);
    }

    QList<WhisperResult> transcribe(const std::vector<float>& samples, const WhisperDecodingOptions& options) override {
        return decode(samples, speechOptions(options));
    }

    void unload() override {
        QMutexLocker lock(&mutex_);
        model_.reset();
        unloaded_ = true;
    }

private:
    // The model, loaded now when it was not at creation. Throws.
    std::shared_ptr<WhisperSpeechModel> model() {
        QMutexLocker lock(&mutex_);
        if (unloaded_)
            throw WhisperRuntimeError(QStringLiteral("the Whisper model of %1 was unloaded").arg(folder_));
        if (!model_) {
            try {
                model_ = WhisperSpeechModel::load(folder_);
            } catch (const WhisperSpeechError& error) {
                throw runtimeError(error);
            }
        }
        return model_;
    }

    QList<WhisperResult> decode(const std::vector<float>& samples, const WhisperSpeechOptions& options) {
        // An unload while this decode runs leaves it the model it took.
        const std::shared_ptr<WhisperSpeechModel> loaded = model();
        try {
            return results(loaded->transcribe(samples, options));
        } catch (const WhisperSpeechError& error) {
            throw runtimeError(error);
        }
    }

    QString folder_;
    QMutex mutex_;
    std::shared_ptr<WhisperSpeechModel> model_;
    bool unloaded_ = false;
    std::unique_ptr<Tokenizer> tokenizer_;
};

class SpeechLayerRuntime final : public WhisperRuntime {
public:
    std::shared_ptr<WhisperRecognizer> createRecognizer(const WhisperConfiguration& configuration) override {
        if (!configuration.modelFolder || configuration.modelFolder->isEmpty()) {
            throw WhisperRuntimeError(
                QStringLiteral("no model folder for the Whisper model \"%1\": this runtime loads downloaded model "
                               "folders and fetches nothing (the model manager downloads the variants)")
                    .arg(configuration.model.value_or(QString())));
        }
        const QString folder = *configuration.modelFolder;
        try {
            std::shared_ptr<WhisperSpeechModel> model;
            std::unique_ptr<Tokenizer> tokenizer;
            if (configuration.load) {
                model = WhisperSpeechModel::load(folder);
                if (configuration.prewarm) model->prewarm();
                tokenizer = std::make_unique<Tokenizer>(model->tokenizer());
            } else {
                WhisperBpeTokenizer bpe = WhisperBpeTokenizer::load(folder);
                const WhisperModelConfig config = WhisperModelConfig::read(folder, bpe);
                bpe.setSpecialRange(config.endOfText, config.timestampBegin);
                tokenizer = std::make_unique<Tokenizer>(std::move(bpe));
            }
            return std::make_shared<Recognizer>(folder, std::move(model), std::move(tokenizer));
        } catch (const WhisperSpeechError& error) {
            if (configuration.model && configuration.download) {
                // A fetch was asked for: the folder is where it would have gone.
                throw WhisperRuntimeError(
                    QStringLiteral("the Whisper model \"%1\" is not downloaded (%2); this runtime fetches nothing, "
                                   "the model manager downloads the variants")
                        .arg(*configuration.model, error.description()),
                    std::nullopt, std::make_shared<WhisperRuntimeError>(error.description()));
            }
            throw runtimeError(error);
        }
    }
};

}  // namespace

WhisperSpeechOptions speechOptions(const WhisperDecodingOptions& options) {
    if (options.wordTimestamps)
        throw WhisperRuntimeError(QStringLiteral("word timestamps are not offered by this Whisper runtime"));
    if (!options.clipTimestamps.isEmpty())
        throw WhisperRuntimeError(QStringLiteral("clip timestamps are not offered by this Whisper runtime"));
    if (options.maxWindowSeek)
        throw WhisperRuntimeError(QStringLiteral("a maximum window seek is not offered by this Whisper runtime"));

    WhisperSpeechOptions speech;
    speech.task = options.task == WhisperDecodingOptions::Task::translate ? WhisperSpeechOptions::Task::translate
                                                                          : WhisperSpeechOptions::Task::transcribe;
    if (options.language && !options.language->trimmed().isEmpty()) speech.language = options.language;
    speech.temperature = options.temperature;
    speech.temperatureIncrement = options.temperatureIncrementOnFallback;
    speech.temperatureFallbackCount = options.temperatureFallbackCount;
    speech.sampleLength = options.sampleLength;
    speech.topK = options.topK;
    speech.withoutTimestamps = options.withoutTimestamps;
    speech.maxInitialTimestamp = options.maxInitialTimestamp;
    if (options.promptTokens) speech.promptTokens.assign(options.promptTokens->begin(), options.promptTokens->end());
    if (options.prefixTokens) speech.prefixTokens.assign(options.prefixTokens->begin(), options.prefixTokens->end());
    speech.suppressBlank = options.suppressBlank;
    if (options.suppressTokens)
        speech.suppressTokens = std::vector<int>(options.suppressTokens->begin(), options.suppressTokens->end());
    speech.skipSpecialTokens = options.skipSpecialTokens;
    speech.compressionRatioThreshold = options.compressionRatioThreshold;
    speech.logProbThreshold = options.logProbThreshold;
    speech.firstTokenLogProbThreshold = options.firstTokenLogProbThreshold;
    speech.noSpeechThreshold = options.noSpeechThreshold;
    speech.progress = options.progress;
    return speech;
}

QList<WhisperResult> results(const WhisperSpeechTranscript& transcript) {
    QList<WhisperResult> out;
    for (const WhisperSpeechWindow& window : transcript.windows) {
        if (window.segments.empty()) continue;
        WhisperResult result;
        result.text = window.text.trimmed();
        result.language = transcript.language;
        for (const WhisperSpeechSegment& piece : window.segments) {
            WhisperSegment segment;
            segment.text = piece.text;
            segment.start = piece.start;
            segment.end = piece.end;
            segment.averageLogProbability = window.averageLogProbability;
            segment.noSpeechProbability = window.noSpeechProbability;
            segment.compressionRatio = window.compressionRatio;
            result.segments.append(segment);
        }
        out.append(result);
    }
    return out;
}

std::shared_ptr<WhisperRuntime> make() { return std::make_shared<SpeechLayerRuntime>(); }

}  // namespace whisper_speech_runtime
