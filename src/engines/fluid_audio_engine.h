#pragma once

#include "engines/fluid_audio_chunking.h"
#include "engines/sample_source.h"
#include "engines/sample_view.h"
#include "engines/transcription_engine.h"
#include "engines/vocabulary_boosting.h"
#include "platform/language_identifier.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "platform/system_log.h"
#include "ml/vad/voice_activity.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <qcoro/qcorotask.h>

// The chunked road streams its detection and starts recognition before the
// detection has ended (see lastStreamTimeline()).
#define MURMELA_STREAMED_CHUNKING 1

class ChunkFallbackTranscriber;
class SerialQueue;
class VoiceActivityDetector;

// The Parakeet engine: NVIDIA's Parakeet TDT models through the speech layer
// (ParakeetRuntime). It turns one recorded WAV file into text in three
// logged steps ("[E1]" model and vocabulary, "[E2]" audio, "[E3]"
// recognition): a recording of at most one segment (238400 samples, 14.9 s,
// unless "maxSegmentSecondsOverride" says otherwise) gets one recognition
// pass followed by its guards (empty text over sound, a flip into another
// language, voiced speech no token covers), a longer one goes the chunked
// road (FluidAudioChunking, by default PreChunkedTranscription), whose
// progress goes to the options' progress report as its passes are done, and
// which the options' cancellation stops before its next pass, retry or
// fallback. Each successful call leaves a diagnostics record that
// takeDiagnostics() hands out once; progress and record are the call's own,
// whatever other call runs meanwhile. A recording of at most one segment is read once into one
// buffer; every pass and retry reads a view of it (SampleView), and the
// buffer goes when the call and the work it started end. A longer one is
// not held whole: the chunked road reads it from its file block by block
// for the voice-activity detection, which runs on a thread of its own
// ("com.talvo.app.parakeet-vad") while the first segments are recognised,
// and segment by segment for recognition (SampleSource, openRecording()),
// so that what a long dictation holds at once is a few segments' worth. A
// call that took the chunked road ends
// by handing the heap's free pages back to the system
// (process_memory::releaseFreeHeapMemory()), so that a long dictation leaves
// the resident size near where it found it.
//
// Threads: the engine's coroutines run on the thread that awaits them (the
// main thread), which owns every field; another call may run while one is
// suspended, as with any service the main thread drives. Blocking work
// (loading models, recognition, reading files) runs on the engine's own
// serial queue "com.talvo.app.parakeet-engine" and owns what it touches.
// isModelLoaded() may be read from any thread. A call keeps the engine
// alive until it ends when the engine is held by a shared_ptr (make it with
// std::make_shared).
//
// Loading happens once at a time: a load requested while one is under way
// waits for it and shares its outcome. Unloading clears the loaded flag
// before the recogniser is let go, and a load that an unload overtook keeps
// nothing; a transcription that then finds no recogniser fails with
// modelNotLoaded. A transcription holds its own reference to the recogniser,
// so an unload never pulls it away mid-pass.
class FluidAudioEngine final : public TranscriptionEngine,
                               public FluidAudioChunkingHost,
                               public std::enable_shared_from_this<FluidAudioEngine> {
public:
    static constexpr int kModelVersion = 3;
    static constexpr int kSampleRate = 16000;
    // The longest recording that gets a single pass, without override.
    static constexpr std::int64_t kSinglePassSampleLimit = 238400;
    // The engine needs strictly more memory than this.
    static constexpr quint64 kRequiredPhysicalMemory = 4294967296ULL;
    // A whole buffer at or below this level is silence.
    static constexpr double kSilenceLevelDb = -42.0;
    // A buffer whose largest magnitude is at or below this is not scaled.
    static constexpr float kPeakScalingThreshold = 0.0001f;
    static constexpr double kContentLossGapSeconds = 2.0;
    static constexpr double kRescueSegmentSeconds = 14.9;

    // Makes the Parakeet model available (downloading it when it is missing)
    // and returns its folder. Runs on the engine's thread; throws.
    using ModelFolderProvider = std::function<QCoro::Task<QString>()>;
    // Makes a resident fallback when one is needed; none when this system
    // has no fallback transcriber.
    using FallbackFactory = std::function<std::shared_ptr<ChunkFallbackTranscriber>()>;

    struct Services {
        std::shared_ptr<ParakeetRuntime> runtime;
        // None: the Parakeet model of the model cache (downloadedModelFolder()).
        ModelFolderProvider modelFolder;
        // None: no vocabulary boosting.
        std::shared_ptr<VocabularyBoosting> vocabularyBoosting;
        // The machine's physical memory in bytes; none: this machine's.
        std::function<quint64()> physicalMemory;
        // None: defaultFallbackFactory().
        FallbackFactory fallbackFactory;
        // None: PreChunkedTranscription.
        std::shared_ptr<FluidAudioChunking> chunking;
        // Hands the heap's free pages back after a long call, on the
        // engine's queue; none: process_memory::releaseFreeHeapMemory().
        std::function<void()> releaseFreeMemory;
    };

    FluidAudioEngine(int modelVersion, Services services);
    // An engine that uses models already loaded (after a download) instead
    // of loading them; they stay across unloads.
    FluidAudioEngine(std::shared_ptr<ParakeetModels> preloadedModels, int modelVersion, Services services);
    ~FluidAudioEngine() override;

    FluidAudioEngine(const FluidAudioEngine&) = delete;
    FluidAudioEngine& operator=(const FluidAudioEngine&) = delete;

    // ---- TranscriptionEngine ------------------------------------------------
    static QString engineDisplayName() { return QStringLiteral("Parakeet"); }
    QString displayName() const override { return engineDisplayName(); }
    EngineType engineType() const override { return EngineType::fluidAudio; }
    bool isModelLoaded() const override { return isModelLoaded_.load(); }
    QCoro::Task<> loadModel() override;
    QCoro::Task<> unloadModel() override;
    // The options' forced language is not used: the recogniser takes the
    // selected language as a hint only.
    QCoro::Task<TranscriptionResult> transcribe(QString audioFilePath, TranscriptionOptions options = {}) override;
    QCoro::Task<std::optional<QVariantMap>> takeDiagnostics() override;

    // ---- Lifecycle ------------------------------------------------------------
    // Drops the resident fallback when this engine owns it; an attached one
    // stays.
    QCoro::Task<> unloadChunkFallback();
    // Brings the vocabulary models up (with a recogniser) and creates the
    // voice-activity detector when a voice-activity setting is on. Never
    // throws.
    QCoro::Task<> prewarmAuxiliaryModels();
    // Uses the controller's own resident fallback (never unloaded here);
    // none gives the ownership back to the engine.
    void attachChunkFallback(std::shared_ptr<ChunkFallbackTranscriber> fallback);
    // The fallback, made through the factory when there is none yet.
    std::shared_ptr<ChunkFallbackTranscriber> obtainChunkFallback() override;

    const std::shared_ptr<ChunkFallbackTranscriber>& chunkFallback() const { return chunkFallback_; }
    bool ownsFallback() const { return ownsFallback_; }
    int modelVersion() const { return modelVersion_; }
    const std::shared_ptr<ParakeetModels>& preloadedModels() const { return preloadedModels_; }
    // The recogniser while a model is loaded.
    const std::shared_ptr<ParakeetRecognizer>& recognizer() const { return asrManager_; }
    const std::shared_ptr<VoiceActivityDetector>& voiceActivityDetector() const { return vadManager_; }

    // ---- Recognition ------------------------------------------------------------
    // The chunked road over the whole buffer (see FluidAudioChunking).
    QCoro::Task<ParakeetRecognition> transcribeWithPreChunking(SampleView samples, int sampleRate,
                                                               std::shared_ptr<ParakeetRecognizer> recognizer,
                                                               std::optional<double> maxSegmentSecondsOverride);
    QCoro::Task<std::optional<SubChunkRetry>> retrySegmentWithSubChunks(SampleView segmentSamples, int sampleRate,
                                                                        QString scope,
                                                                        std::shared_ptr<ParakeetRecognizer> recognizer,
                                                                        std::optional<QString> expectedLanguage);

    // FluidAudioChunkingHost: one pass with the selected language as hint,
    // then the vocabulary rescoring.
    QCoro::Task<ParakeetPassResult> transcribeSamples(SampleView samples, std::shared_ptr<ParakeetRecognizer> recognizer,
                                                      std::optional<TdtDecoderState>& decoderState) override;
    // The speech regions the voice-activity detector finds in a whole 16 kHz
    // recording, in time order. None at once unless "vadAwareChunkingEnabled",
    // "vadShadowEvalEnabled" or "vadOnlyChunkingEnabled" is on. The detector
    // is made on first use ("[VAD] loading VadManager (first use)") and kept;
    // after a detection "[VAD] <n> speech seg(s) in <ms>ms" and the
    // diagnostics key "vadElapsedMs" (Int); a detector that cannot be made
    // or a detection that fails logs "[VAD] failed: <why>" and gives none
    // (a detector that could not be made is tried again next time).
    QCoro::Task<std::vector<SpeechRegion>> loadVadSpeechRegionsIfEnabled(SampleView samples) override;
    // The same, read from `recording` in blocks of 4 s and detected on the
    // engine's voice-activity thread, with the detector's streamed
    // detection when it has one (else over the whole recording at once):
    // the feed hears the regions that became final after every block, and
    // a stop request ends the detection at the next block ("[VAD] failed:"
    // with the cancellation, none). The same logs and diagnostics.
    QCoro::Task<std::vector<SpeechRegion>> streamVadSpeechRegionsIfEnabled(
        std::shared_ptr<const SampleSource> recording, SpeechRegionFeed feed) override;
    // The samples a streamed detection reads at a time.
    static constexpr std::size_t kDetectionBlockSamples = 125 * VoiceActivityDetector::kWindowSamples;
    // The resident Whisper fallback over `segmentSamples` with language
    // detection, its text cleaned of non-speech tags and accepted only when
    // fluid_audio::shouldAcceptFallbackText() says so; otherwise the outcome says why
    // (see GatedFallbackResult). "[GATE <scope>] accepted (...)" or
    // "[GATE <scope>] refused (...)"; no line when there is no fallback or it
    // failed. Never throws.
    QCoro::Task<GatedFallbackResult> runGatedLanguageFallback(SampleView segmentSamples, int sampleRate,
                                                              QString expectedLang, QString scope) override;
    void logError(const QString& message) override;
    QCoro::Task<std::optional<TdtDecoderState>> freshDecoderState(
        std::shared_ptr<ParakeetRecognizer> recognizer) override;
    void setDiagnostic(std::optional<QVariant> value, const QString& key) override;
    void logCtcReplacements(const std::vector<ReplacementEntry>& replacements, const QString& scope) override;
    void logCtcBoosting(const std::optional<QStringList>& detected, const std::optional<QStringList>& applied,
                        const QString& scope) override;
    // The engine as a host belongs to no call: it reports no progress, and
    // what its direct callers' runs write goes to diagnosticsScratch().
    // Each transcribe() lends the chunked road a host of its own instead,
    // which keeps that call's progress report, record and cancellation, so
    // that a call never hears (or writes into) another's.
    void reportProgress(double fraction) override;
    // Reading and measuring the recording run on the engine's queue.
    QCoro::Task<> runBlocking(std::function<void()> work) override;

    // The record of the direct callers' runs (transcribeWithPreChunking()
    // and the like); transcribe() keeps its own.
    const QVariantMap& diagnosticsScratch() const { return diagnosticsScratch_; }

    // When the last call's first recognition pass began and its
    // voice-activity detection ended, in seconds from the start of the
    // call; -1 for what did not happen. For benchmarks.
    struct StreamTimeline {
        double firstPassSeconds = -1.0;
        double detectionEndSeconds = -1.0;
    };
    StreamTimeline lastStreamTimeline() const { return timeline_; }

    // ---- Settings -------------------------------------------------------------
    // The recogniser's hint: the stored "selectedTranscriptionLanguage" when
    // it is exactly one of the recogniser's codes; none for "auto", nothing
    // stored or anything else.
    static std::optional<QString> recognizerLanguageHint();
    // The stored language as it stands; none for "auto" or nothing stored.
    static std::optional<QString> selectedLanguageHint();
    // The longest buffer that gets a single pass: 16000 × the override when
    // the override is above 0 (truncated; at most the largest count), else
    // 238400.
    static std::int64_t singlePassSampleLimit(double maxSegmentSecondsOverride);

    // ---- Audio ----------------------------------------------------------------
    struct AudioSamples {
        std::vector<float> samples;  // 16 kHz mono, the loudest at magnitude 1
        double duration = 0.0;       // seconds, as recorded
    };
    // Reads a WAV file: its first channel, converted to 16 kHz (libsoxr)
    // when recorded at another rate, the level report written for more than
    // 15 s with debug logging on, then scaled so that its peak is 1 (unless
    // the peak is at most 0.0001). Throws audioConversionFailed when the file
    // cannot be opened, read or converted, emptyAudio when it has no frame.
    // Blocking; any thread.
    static AudioSamples readAudioFile(const QString& path, const SystemLogger& logger);
    struct Recording {
        std::shared_ptr<const SampleSource> samples;
        double duration = 0.0;  // seconds, as recorded
    };
    // The same samples as readAudioFile(), with the same checks, failures,
    // log lines and level report, without holding them: a file recorded at
    // 16 kHz is read once in blocks for its peak (and the level report) and
    // then read again from the file stretch by stretch (SampleSource::
    // wavFile); a file at another rate is converted whole and held as
    // readAudioFile() holds it. Blocking; any thread.
    static Recording openRecording(const QString& path, const SystemLogger& logger);
    // One "[AUDIO-LEVELS]" line per 5 s window after a header with the 15 s
    // boundaries.
    static void logAudioLevelsPerSegment(const std::vector<float>& samples, int sampleRate, double audioDuration);
    // 20 × log10 of the buffer's root mean square; none when that is 0.
    static std::optional<double> levelDb(std::span<const float> samples);

    // ---- Replay ---------------------------------------------------------------
    // The ".wav" files (any case) directly in a folder, by file name in
    // string order; none for a missing or unreadable folder.
    static QStringList wavFiles(const QString& folder);

    // ---- Defaults ---------------------------------------------------------------
    // The Parakeet model of the model cache: its folder when complete, else
    // downloaded first (ModelDownloadManager).
    static ModelFolderProvider downloadedModelFolder();
    // A new Whisper fallback of the variant "base", loading nothing yet;
    // none when this system has no Whisper runtime.
    static FallbackFactory defaultFallbackFactory();
    static quint64 machinePhysicalMemory();

private:
    // A voice-activity detector of the runtime, made on the engine's queue. Throws.
    QCoro::Task<std::shared_ptr<VoiceActivityDetector>> createVoiceActivityDetector(std::shared_ptr<ParakeetRuntime> runtime);
    struct LoadFlight;
    struct Call;
    class CallHost;
    // The detection of streamVadSpeechRegionsIfEnabled(), its diagnostics
    // written to `record`'s call.
    QCoro::Task<std::vector<SpeechRegion>> streamVad(std::shared_ptr<const SampleSource> recording,
                                                     SpeechRegionFeed feed, FluidAudioChunkingHost& record);

    QCoro::Task<> performLoad();
    QCoro::Task<ParakeetRecognition> runGuards(Call& call, ParakeetRecognition current);
    TranscriptionResult complete(Call& call, ParakeetRecognition final, bool chunked);
    // Lets the call's recording go and hands the heap's free pages back.
    QCoro::Task<> releaseRecording(Call& call);
    std::shared_ptr<FluidAudioEngine> keepAlive();

    std::shared_ptr<ParakeetRecognizer> asrManager_;
    std::atomic<bool> isModelLoaded_ = false;
    const int modelVersion_;
    SystemLogger logger_;
    std::shared_ptr<ParakeetModels> preloadedModels_;
    std::shared_ptr<ParakeetRuntime> runtime_;
    ModelFolderProvider modelFolder_;
    std::shared_ptr<VocabularyBoosting> boosting_;
    std::function<quint64()> physicalMemory_;
    std::shared_ptr<FluidAudioChunking> chunking_;
    std::optional<QVariantMap> lastDiagnostics_;
    QVariantMap diagnosticsScratch_;
    std::shared_ptr<VoiceActivityDetector> vadManager_;
    std::shared_ptr<ChunkFallbackTranscriber> chunkFallback_;
    bool ownsFallback_ = true;
    FallbackFactory fallbackFactory_;
    std::function<void()> releaseFreeMemory_;
    QElapsedTimer callClock_;
    StreamTimeline timeline_;
    // The load under way, shared by everyone who asks meanwhile.
    std::shared_ptr<LoadFlight> loading_;
    // Counts unloads, so that a load an unload overtook keeps nothing.
    quint64 unloadCount_ = 0;
    // The voice-activity detection of the chunked road, beside recognition.
    std::unique_ptr<SerialQueue> vadQueue_;
    std::unique_ptr<SerialQueue> queue_;  // last: stopped first when the engine goes
};
