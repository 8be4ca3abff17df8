#pragma once

#include "engines/chunk_fallback_transcriber.h"
#include "core/murmela_error.h"
#include "engines/whisper_runtime.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class SerialQueue;

// A failure of the fallback's own (the temporary audio file), in the domain
// "WhisperKitChunkFallback". The runtime's failures pass through as
// WhisperRuntimeError.
class ChunkFallbackError : public MurmelaError {
public:
    enum Code {
        bufferAllocationFailed = 1,  // "Failed to allocate temp PCM buffer"
        unsupportedSampleRate = 2,
        fileWriteFailed = 3,
    };

    ChunkFallbackError(int code, QString description);
    static QString domain() { return QStringLiteral("WhisperKitChunkFallback"); }
    int code() const { return code_; }
    const QString& description() const { return description_; }
    QString errorDescription() const override { return description_; }
    void raise() const override { throw *this; }
    ChunkFallbackError* clone() const override { return new ChunkFallbackError(*this); }

private:
    int code_;
    QString description_;
};

// The resident Whisper fallback: one small Whisper model (variant "base")
// kept loaded to re-transcribe sample buffers and files quickly. Sample
// buffers reach the runtime as a temporary 16-bit WAV file
// ("talvo-fallback-<UUID>.wav" in the temporary folder) that the call
// removes again, whether decoding succeeds or fails.
//
// The model is the variant's complete folder in the cache's repository
// folder (found by its exact name); without one the runtime is asked to
// fetch the variant into the folder it belongs in (this system's runtime has
// the model manager download it, verified, and fails with the download's
// reason). It writes no log lines: its callers log. Errors pass on
// unchanged.
//
// Every operation runs on the fallback's own serial queue, one at a time.
class WhisperKitChunkFallback : public ChunkFallbackTranscriber {
public:
    explicit WhisperKitChunkFallback(std::shared_ptr<WhisperRuntime> runtime = WhisperRuntime::system(),
                                     QString modelVariant = QStringLiteral("base"));
    ~WhisperKitChunkFallback() override;

    WhisperKitChunkFallback(const WhisperKitChunkFallback&) = delete;
    WhisperKitChunkFallback& operator=(const WhisperKitChunkFallback&) = delete;

    QCoro::Task<QString> transcribe(std::vector<float> samples, int sampleRate,
                                    std::optional<QString> language) override;
    QCoro::Task<std::pair<QString, std::optional<QString>>> transcribeDetectingLanguage(std::vector<float> samples,
                                                                                       int sampleRate) override;
    QCoro::Task<QString> transcribeFile(QString audioFilePath, std::optional<QString> language) override;
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> ensureLoaded() override;
    QCoro::Task<> unload() override;

    const QString& modelVariant() const { return modelVariant_; }
    // Whether a recogniser is held; read it between operations.
    bool isLoaded() const override { return whisperKit_ != nullptr; }
    // Resident, or the variant's complete folder is in the cache.
    bool isModelOnDisk() const override;
    // The model manager's download of the variant (WhisperModelManager::
    // fetch), once at a time, shown as its downloads are.
    void fetchModelInBackground() override;

    // How the recogniser is made: from the variant's complete folder in the
    // cache's repository folder when there is one, else fetched into that
    // folder (the configuration names it either way).
    static WhisperConfiguration configuration(const QString& modelVariant);

    // Writes mono samples as a 16-bit WAV file at the rate; its path.
    // Throws ChunkFallbackError.
    static QString writeTemporaryWAV(const std::vector<float>& samples, int sampleRate);
    // The length of an audio file in seconds; 0 when it cannot be read.
    static double fileDuration(const QString& audioFilePath);

    // The decoding options of a chunk with a given language (detection off),
    // of a chunk whose language is detected, of a whole file, and of the
    // second pass over a whole file.
    static WhisperDecodingOptions chunkOptions(const std::optional<QString>& language);
    static WhisperDecodingOptions detectingChunkOptions(double audioDuration);
    static WhisperDecodingOptions fileOptions(const std::optional<QString>& language, double audioDuration);
    static WhisperDecodingOptions retryOptions(WhisperDecodingOptions fileOptions);
    // The results' texts joined with one space, trimmed at both ends.
    static QString joinedText(const QList<WhisperResult>& results);

private:
    std::shared_ptr<WhisperRecognizer> ensureLoadedOnQueue();
    QList<WhisperResult> decodeSamples(const std::vector<float>& samples, int sampleRate,
                                       const WhisperDecodingOptions& options);

    std::shared_ptr<WhisperRuntime> runtime_;
    const QString modelVariant_;
    std::shared_ptr<WhisperRecognizer> whisperKit_;
    // Whether this fallback's background download runs (shared with it).
    std::shared_ptr<bool> fetchState_;
    std::unique_ptr<SerialQueue> queue_;  // last: stopped first when the fallback goes
};
