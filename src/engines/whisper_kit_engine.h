#pragma once

#include "engines/transcription_engine.h"
#include "engines/whisper_runtime.h"
#include "platform/settings_keys.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

class SerialQueue;
class SystemLogger;

// The Whisper engine: one model variant of OpenAI's Whisper, run through a
// Whisper runtime (WhisperRuntime). It loads the variant's complete model
// folder from the cache (where WhisperModelManager downloads and records
// it); without one it has WhisperModelManager::shared() download the variant
// (on the main thread, where the manager lives) and loads the folder that
// download leaves. A download that fails fails the load with its reason. It
// turns one recorded WAV file into a TranscriptionResult.
//
// Each transcription reads its settings from the user defaults at that
// moment: "selectedTranscriptionLanguage" (a code forces the language,
// "auto" or nothing lets the model detect it; a language forced in the
// call's options wins over it), "transcriptionContext" (the
// prompt) and "whisperModelPaths" (the recorded model folders). A first pass
// that gives no text on more than 1.5 s of audio is decoded once more with
// relaxed thresholds.
//
// Without a runtime loading fails with engineNotAvailable.
//
// Every operation runs on the engine's own serial queue, one at a time (a
// download runs on the main thread between two steps of a load); the
// returned tasks resume the caller on the thread that awaited them.
class WhisperKitEngine : public TranscriptionEngine {
public:
    static inline const QString languageKey = SettingsKeys::selectedTranscriptionLanguage;
    static inline const QString contextKey = SettingsKeys::transcriptionContext;

    WhisperKitEngine(QString modelVariant, std::shared_ptr<WhisperRuntime> runtime);
    ~WhisperKitEngine() override;

    WhisperKitEngine(const WhisperKitEngine&) = delete;
    WhisperKitEngine& operator=(const WhisperKitEngine&) = delete;

    // The same name for every variant.
    static QString engineDisplayName() { return QStringLiteral("Whisper (Distil)"); }

    QString displayName() const override { return engineDisplayName(); }
    EngineType engineType() const override { return EngineType::whisperKit; }
    bool isModelLoaded() const override { return isModelLoaded_.load(); }

    QCoro::Task<> loadModel() override;
    QCoro::Task<> unloadModel() override;
    QCoro::Task<TranscriptionResult> transcribe(QString audioFilePath, TranscriptionOptions options = {}) override;

    std::optional<QString> modelVariant() const override { return modelVariant_; }

    // A usable local model folder of the variant: the recorded one, else the
    // variant's complete folder in the repository folder, else in the Whisper
    // folder itself; none when there is none.
    std::optional<QString> localModelPath() const;

    // The decoding options of a first pass.
    static WhisperDecodingOptions decodingOptions(const std::optional<QString>& language, double audioDuration,
                                                  const std::optional<QList<int>>& promptTokens);
    // The same options with the thresholds relaxed for the second pass.
    static WhisperDecodingOptions relaxedOptions(WhisperDecodingOptions options);
    // e raised to the mean of the segments' average log-probabilities,
    // limited to 0...1; none without segments.
    static std::optional<float> averageConfidence(const QList<WhisperResult>& results);
    // The results' texts joined with one space, trimmed at both ends.
    static QString joinedText(const QList<WhisperResult>& results);
    // The length of an audio file in seconds; 0 when it cannot be read.
    static double audioDuration(const QString& audioFilePath);

private:
    enum class LoadStep { done, download };
    // Loads the local model; `download` when there is none and the variant
    // is to be downloaded first. After a download (`downloaded`) a missing
    // model fails the load.
    // `record` and `whisperFolder` are where the settings and the cache put
    // the models when the load was queued.
    LoadStep loadOnQueue(bool downloaded, const QVariantMap& record, const QString& whisperFolder);
    std::optional<QString> localModelPath(const QVariantMap& record, const QString& whisperFolder) const;
    void loadFolder(const QString& folder);
    [[noreturn]] void failLoad(const QString& description);
    void unloadOnQueue();
    TranscriptionResult transcribeOnQueue(const QString& audioFilePath, const TranscriptionOptions& call,
                                          double modelLoadTime, const std::optional<QString>& storedLanguage,
                                          const std::optional<QString>& context);

    std::unique_ptr<SystemLogger> logger_;
    const QString modelVariant_;
    std::shared_ptr<WhisperRuntime> runtime_;
    std::shared_ptr<WhisperRecognizer> whisperKit_;  // the loaded recogniser
    std::atomic<bool> isModelLoaded_ = false;
    std::unique_ptr<SerialQueue> queue_;  // last: stopped first when the engine goes
};
