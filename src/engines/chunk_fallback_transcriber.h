#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

class WhisperRecognizer;

// A resident fallback transcriber: a small model kept loaded so that other
// parts can re-transcribe pieces of audio quickly (single chunks of a long
// recording, or a whole recording while the main engine reloads).
//
// Implementations run their operations on a serial executor of their own;
// the tasks resume the caller on the thread that awaited them. Failures are
// thrown as the implementation's own exceptions (derived from QException).
class ChunkFallbackTranscriber {
public:
    virtual ~ChunkFallbackTranscriber() = default;

    // The text of mono samples at `sampleRate` hertz, decoded in the given
    // language code (passed on unchanged) or, without one, as the model
    // decides without detecting the language.
    virtual QCoro::Task<QString> transcribe(std::vector<float> samples, int sampleRate,
                                            std::optional<QString> language) = 0;
    // The text of mono samples and the language the model detected in them.
    virtual QCoro::Task<std::pair<QString, std::optional<QString>>> transcribeDetectingLanguage(
        std::vector<float> samples, int sampleRate) = 0;
    // The text of an audio file (a recording), in the given language or with
    // language detection. The file is left as it is.
    virtual QCoro::Task<QString> transcribeFile(QString audioFilePath, std::optional<QString> language) = 0;
    // Loads the model when it is not resident; the loaded recogniser.
    virtual QCoro::Task<std::shared_ptr<WhisperRecognizer>> ensureLoaded() = 0;
    // Drops the model; the next call loads it again.
    virtual QCoro::Task<> unload() = 0;
    // Whether the model is resident now.
    virtual bool isLoaded() const = 0;
    // Whether the model can be used without a download first: it is
    // resident, or complete on disk. A dictation never waits for a
    // fallback's download.
    virtual bool isModelOnDisk() const { return true; }
    // Starts fetching the model in the background, where the program shows
    // its downloads; nobody waits for it. Main thread.
    virtual void fetchModelInBackground() {}
};
