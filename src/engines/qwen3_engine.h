#pragma once

#include "engines/qwen3_runtime.h"
#include "engines/transcription_engine.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

class SerialQueue;
class SystemLogger;

// The Qwen3 engine (engine kind qwen3): transcribes a recorded WAV file with
// the Qwen3 speech model of a Qwen3Runtime.
//
// Loading makes a recogniser, fetches the model files and loads them; a
// transcription reads the file's first channel, peak-normalises it, chooses
// the language from the user default "selectedTranscriptionLanguage" and
// runs the recogniser once for recordings up to 30 s, or over overlapping
// windows of 25 s every 22 s for longer ones, merging the window transcripts
// without repeating the words of the overlaps.
//
// The result's language is one the engine knows: the language the recogniser
// was told to transcribe, or else the one it reports having detected; none
// when neither (a chosen language the model does not take is run with
// detection, and is not reported unless detected).
//
// Every instance operation runs on the engine's own serial queue, one at a
// time, off the caller's thread; the returned tasks resume the caller on the
// thread that awaited them. Failures are thrown as
// TranscriptionErrorException.
class Qwen3Engine : public TranscriptionEngine {
public:
    static constexpr double kSinglePassLimitSeconds = 30.0;
    static constexpr std::size_t kWindowSamples = 400000;  // 25 s at 16 kHz
    static constexpr std::size_t kWindowStep = 352000;     // 22 s at 16 kHz: 3 s of overlap
    static constexpr int kMaxNewTokens = 512;
    static constexpr float kNormalisationThreshold = 1e-4f;
    static constexpr int kSeamSearchWords = 12;
    static constexpr int kLogPreviewCharacters = 50;

    // Frames beyond this cannot be read into one buffer.
    static constexpr std::uint64_t kMaximumFrames = 4294967295ull;

    // An engine over `runtime`; without one (a build without the runtime)
    // loading fails with engineNotAvailable.
    explicit Qwen3Engine(std::shared_ptr<Qwen3Runtime> runtime);
    ~Qwen3Engine() override;

    Qwen3Engine(const Qwen3Engine&) = delete;
    Qwen3Engine& operator=(const Qwen3Engine&) = delete;

    QString displayName() const override;
    EngineType engineType() const override { return EngineType::qwen3; }
    bool isModelLoaded() const override { return isModelLoaded_.load(); }

    QCoro::Task<> loadModel() override;
    QCoro::Task<> unloadModel() override;
    QCoro::Task<TranscriptionResult> transcribe(QString audioFilePath, TranscriptionOptions options = {}) override;

    // The pure steps of a transcription, public for the engine's own tools
    // and tests.

    struct AudioSamples {
        std::vector<float> samples;
        double duration = 0.0;  // seconds
    };
    // Reads the first channel of a WAV file and peak-normalises it (the
    // loudest sample becomes 1.0 when it is above kNormalisationThreshold).
    // Throws audioConversionFailed (unreadable), emptyAudio (no frames) or
    // invalidAudioFormat (a read error, with its text). `logger` gets the
    // line for a file that cannot be opened.
    static AudioSamples loadAudioSamples(const QString& path, const SystemLogger* logger = nullptr);
    // Scales `samples` in place as above.
    static void peakNormalise(std::vector<float>& samples);

    // The sample ranges [begin, end) of the windows for `sampleCount`
    // samples: [0, 400000), [352000, 752000), ... each cut at the end; the
    // last is the first that reaches the end or after which the next start
    // would lie beyond it. None for no samples.
    static std::vector<std::pair<std::size_t, std::size_t>> windowRanges(std::size_t sampleCount);

    // Joins window transcripts in order, dropping at each seam the longest
    // run (up to 12 words) of words that ends the text so far and begins the
    // next transcript, compared case-, diacritic- and punctuation-blind.
    static QString mergeChunkTranscripts(const QStringList& transcripts);
    // A word as the seam compares it: lower-cased, without diacritics, only
    // its letters, marks and digits.
    static QString seamWord(const QString& word);

    // The recogniser's language for a stored "selectedTranscriptionLanguage"
    // value: none for absent, "auto", an unknown code and a language the
    // model does not take.
    static std::optional<QString> recognizerLanguage(const std::optional<QString>& storedCode);
    // The language code the recogniser reported ("French" or "fr" gives
    // "fr"); none for nothing or for a language the program does not know.
    static std::optional<QString> detectedLanguageCode(const std::optional<QString>& reported);

private:
    struct Transcription {
        QString text;
        std::optional<QString> detectedLanguage;  // a language code
    };

    void loadOnQueue();
    void unloadOnQueue();
    TranscriptionResult transcribeOnQueue(const QString& audioFilePath, const std::optional<QString>& storedLanguage);
    Transcription recognise(const std::vector<float>& samples, const std::optional<QString>& language);
    Transcription transcribeLongAudio(const std::vector<float>& samples, const std::optional<QString>& language);
    Transcription runRecognizer(const float* samples, std::size_t count, const std::optional<QString>& language);

    std::unique_ptr<SystemLogger> logger_;
    std::shared_ptr<Qwen3Runtime> runtime_;
    std::unique_ptr<Qwen3Recognizer> asrManager_;  // the recogniser while loaded
    std::atomic<bool> isModelLoaded_ = false;
    std::unique_ptr<SerialQueue> queue_;  // last: stopped first when the engine goes
};
