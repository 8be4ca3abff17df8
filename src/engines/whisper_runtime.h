#pragma once

#include "core/murmela_error.h"
#include "core/progress_report.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

// The seam to a Whisper speech-recognition runtime: what the Whisper engine
// and the resident Whisper fallback ask of one. A runtime makes recognisers
// from a configuration; a recogniser encodes prompt text into tokens and
// decodes audio with a set of decoding options into results with segments.
//
// Every call here blocks until the runtime is done; the engine and the
// fallback make them from their own serial queues, never from the main
// thread. A recogniser is used by one caller at a time. Failures are thrown
// as WhisperRuntimeError.
//
// This system's runtime (WhisperRuntime::system()) is the platform's Whisper
// speech layer on ONNX Runtime over downloaded model folders (see
// whisper_speech_runtime.h). An engine made without a runtime reports itself
// unavailable with missingReason().

// How a recogniser is made.
struct WhisperConfiguration {
    enum class LogLevel { none, error, info, debug };

    // The variant to fetch from the model repository ("base", "large-v3"),
    // when no model folder is named.
    std::optional<QString> model;
    // A local model folder to load.
    std::optional<QString> modelFolder;
    // Where a fetched model is placed (the repository's folder layout below it).
    std::optional<QString> downloadBase;
    // Whether the runtime may fetch the model when it is not on disk.
    bool download = false;
    bool verbose = false;
    LogLevel logLevel = LogLevel::error;
    // Prepare the compiled models for fast first use while loading.
    bool prewarm = false;
    // Load the models as part of creating the recogniser.
    bool load = false;
    // Fetch in a background session (never used by this program).
    bool useBackgroundDownloadSession = false;

    bool operator==(const WhisperConfiguration& other) const = default;
};

// Whisper's decoding parameters. The defaults are the runtime's own; callers
// set every value they rely on.
struct WhisperDecodingOptions {
    enum class Task { transcribe, translate };
    enum class ChunkingStrategy { none, voiceActivity };

    Task task = Task::transcribe;
    // The language to decode in; none lets the runtime choose or detect it.
    std::optional<QString> language;
    bool detectLanguage = false;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;  // tokens
    int topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<int> maxWindowSeek;
    QList<float> clipTimestamps;
    float windowClipTime = 1.0f;  // seconds
    // Tokens of a prompt (prior text) that condition the decoder; none when absent.
    std::optional<QList<int>> promptTokens;
    std::optional<QList<int>> prefixTokens;
    bool suppressBlank = true;
    std::optional<QList<int>> suppressTokens;
    std::optional<float> compressionRatioThreshold;
    std::optional<float> logProbThreshold;
    std::optional<float> firstTokenLogProbThreshold;
    std::optional<float> noSpeechThreshold;
    // Parallel decoders for chunked audio; none means the runtime's default.
    std::optional<int> concurrentWorkerCount;
    ChunkingStrategy chunkingStrategy = ChunkingStrategy::none;
    bool verbose = false;
    // Hears the share of the audio decoded after each window, on the
    // decoding thread; not part of the options' value.
    ProgressReport progress;

    bool operator==(const WhisperDecodingOptions& other) const = default;
};

// One word with its timing, when word timestamps were asked for.
struct WhisperWord {
    QString word;
    double start = 0.0;  // seconds
    double end = 0.0;
    float probability = 0.0f;

    bool operator==(const WhisperWord& other) const = default;
};

// One decoded segment.
struct WhisperSegment {
    QString text;
    double start = 0.0;  // seconds from the start of the audio
    double end = 0.0;
    // The mean log-probability of the segment's tokens.
    float averageLogProbability = 0.0f;
    float noSpeechProbability = 0.0f;
    float compressionRatio = 0.0f;
    QList<WhisperWord> words;

    bool operator==(const WhisperSegment& other) const = default;
};

// One result of a decode: a chunked decode gives one per chunk.
struct WhisperResult {
    QString text;
    QString language;  // the language code the audio was decoded in
    QList<WhisperSegment> segments;

    bool operator==(const WhisperResult& other) const = default;
};

// A failure of the runtime: its description and, when it came from a file
// operation, the system error number, with the error that caused it. One
// whose description is the user's plain words keeps the technical detail
// for the log apart (withLogDetail).
class WhisperRuntimeError : public MurmelaError {
public:
    explicit WhisperRuntimeError(QString description, std::optional<int> posixError = std::nullopt,
                                 std::shared_ptr<const WhisperRuntimeError> underlying = nullptr);
    static WhisperRuntimeError withLogDetail(QString description, QString logDetail);

    const QString& description() const { return description_; }
    std::optional<int> posixError() const { return posixError_; }
    const std::shared_ptr<const WhisperRuntimeError>& underlying() const { return underlying_; }

    QString errorDescription() const override { return description_; }
    QString logDescription() const override { return logDetail_.isEmpty() ? description_ : logDetail_; }
    void raise() const override { throw *this; }
    WhisperRuntimeError* clone() const override { return new WhisperRuntimeError(*this); }

private:
    QString description_;
    QString logDetail_;
    std::optional<int> posixError_;
    std::shared_ptr<const WhisperRuntimeError> underlying_;
};

// Turns prompt text into the model's token ids.
class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer();
    virtual QList<int> encode(const QString& text) const = 0;
};

// A loaded Whisper model.
class WhisperRecognizer {
public:
    virtual ~WhisperRecognizer();

    // The recogniser's tokenizer; none when it has none.
    virtual const WhisperTokenizer* tokenizer() const = 0;
    // Decodes an audio file (by path); the results in audio order.
    virtual QList<WhisperResult> transcribe(const QString& audioPath, const WhisperDecodingOptions& options) = 0;
    // Decodes mono samples at 16 kHz held in memory.
    virtual QList<WhisperResult> transcribe(const std::vector<float>& samples,
                                            const WhisperDecodingOptions& options) = 0;
    // Releases the model's memory; the recogniser decodes nothing afterwards.
    virtual void unload() = 0;
};

class WhisperRuntime {
public:
    virtual ~WhisperRuntime();

    // Makes (and, as configured, fetches, loads and prewarms) a recogniser.
    virtual std::shared_ptr<WhisperRecognizer> createRecognizer(const WhisperConfiguration& configuration) = 0;

    // This system's runtime: the Whisper speech layer. Never none.
    static std::shared_ptr<WhisperRuntime> system();
    // Why Whisper is unavailable to an engine or fallback given no runtime.
    static QString missingReason();
};

namespace whisper_detail {

// Audio longer than this is decoded in chunks cut at pauses.
inline constexpr double kChunkingThreshold = 30.0;
// A first pass without text is decoded again only for audio longer than this.
inline constexpr double kRetryThreshold = 1.5;

inline WhisperDecodingOptions::ChunkingStrategy chunkingFor(double audioDuration) {
    return audioDuration > kChunkingThreshold ? WhisperDecodingOptions::ChunkingStrategy::voiceActivity
                                              : WhisperDecodingOptions::ChunkingStrategy::none;
}

// The decoding values every caller in this program holds fixed.
inline WhisperDecodingOptions baseOptions() {
    WhisperDecodingOptions options;
    options.task = WhisperDecodingOptions::Task::transcribe;
    options.temperature = 0.0f;
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = 5;
    options.sampleLength = 224;
    options.topK = 5;
    options.usePrefillPrompt = true;
    options.usePrefillCache = true;
    options.skipSpecialTokens = true;
    options.wordTimestamps = false;
    options.maxInitialTimestamp = std::nullopt;
    options.maxWindowSeek = std::nullopt;
    options.clipTimestamps = {};
    options.windowClipTime = 1.0f;
    options.promptTokens = std::nullopt;
    options.prefixTokens = std::nullopt;
    options.suppressBlank = false;
    options.suppressTokens = std::nullopt;
    options.firstTokenLogProbThreshold = -1.5f;
    options.concurrentWorkerCount = std::nullopt;
    options.verbose = false;
    return options;
}

// A first pass over a whole recording: the language given or detected,
// timestamps kept, the usual guards, chunked when long.
inline WhisperDecodingOptions firstPassOptions(const std::optional<QString>& language, double audioDuration) {
    WhisperDecodingOptions options = baseOptions();
    options.language = language;
    options.detectLanguage = !language.has_value();
    options.withoutTimestamps = false;
    options.compressionRatioThreshold = 2.8f;
    options.logProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.4f;
    options.chunkingStrategy = chunkingFor(audioDuration);
    return options;
}

// The same options with the three guards relaxed for a second pass.
inline WhisperDecodingOptions relaxedGuards(WhisperDecodingOptions options) {
    options.compressionRatioThreshold = 5.0f;
    options.logProbThreshold = -2.5f;
    options.noSpeechThreshold = 0.95f;
    return options;
}

// The texts of the results, one space apart, trimmed.
inline QString joinedText(const QList<WhisperResult>& results) {
    QStringList texts;
    for (const WhisperResult& result : results) texts << result.text;
    return texts.join(QLatin1Char(' ')).trimmed();
}

// Why a load failed when the runtime made no recogniser.
inline QString noRecognizerDescription() { return QStringLiteral("the Whisper runtime returned no recogniser"); }

}  // namespace whisper_detail
