/*
 * A test fills in a Script and gives the engine the ScriptedParakeetRuntime that owns it; the
 * recognisers the runtime makes share the same Script, so what they heard stays readable after
 * they are gone. Script's mutex guards its records, while its two gates lock themselves and are
 * passed without that mutex, so a test can hold a load or a recognition half-way and still read
 * the counts. The boosting, fallback and chunking doubles keep their script and records in public
 * fields of their own, mostly without a lock. The functions at the end make tones and WAV files,
 * read the engine log, and run a task to its end to turn its exception into a value to compare.
 */
#pragma once

// Doubles for the Parakeet engine's tests: a speech layer whose recogniser
// answers from a script (no Parakeet weights can run here) and records what
// it was given, a vocabulary boosting that rewrites one word, a resident
// fallback that counts its loads, a chunked road that plays a script, and
// WAV writers for real files.

#include "audio/wav_file.h"
#include "base/debug_logger.h"
#include "engines/chunk_fallback_transcriber.h"
#include "engines/fluid_audio_chunking.h"
#include "engines/fluid_audio_engine.h"
#include "engines/vocabulary_boosting.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "ml/vad/voice_activity.h"
#include "support/test_support.h"
#include "support/transcription_failures.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads stand in the global
// namespace beside the Qt types, not in parakeettest.
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[';
    // The first item gets an opening quote alone and later ones a comma before it: a and b print
    // as ["a", "b"], an empty list as [].
    for (qsizetype i = 0; i < list.size(); ++i) *os << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *os << ']';
}

namespace parakeettest {

// Holds the threads that pass it while it is closed.
class Gate {
public:
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    // The lock is dropped before the notify, so woken threads don't run straight into a mutex that
    // is still held.
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        wake_.notify_all();
    }
    // The wait releases the mutex, so waiting() can be polled from the test to learn that a thread
    // has arrived. With the gate open the count goes up and down under one lock and is never seen.
    // The condition is checked again on waking, so a thread that wakes after a new close() goes on
    // waiting.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        wake_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    int waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Starts open, so the doubles run straight through unless a test closes a gate.
    bool open_ = true;
    int waiting_ = 0;
};

// One recogniser call as the recogniser saw it.
struct RecognizerCall {
    std::vector<float> samples;  // a copy of what it heard
    // An address to compare, for instance to show that no copy was made. The samples belong to the
    // caller and may be gone once the call has returned, so it must not be read through.
    const float* data = nullptr;  // where it read them
    std::optional<QString> language;
    // The state's last token before this call. A successful scripted call leaves its index plus
    // one there, so a 1 recorded by call 1 fits a state carried over from call 0.
    std::int32_t lastTokenIn = 0;
};

// A recognition with one token per word, spread evenly over `seconds`.
inline ParakeetRecognition recognition(const QString& text, float confidence = 0.9f, double seconds = 1.0) {
    ParakeetRecognition r;
    r.text = text;
    r.confidence = confidence;
    r.duration = seconds;
    // Skipping empty parts keeps double spaces from making empty tokens. An empty text gives no
    // words, so the loop with its divisions by the word count never runs.
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    std::vector<ParakeetTokenTiming> timings;
    for (qsizetype i = 0; i < words.size(); ++i) {
        ParakeetTokenTiming t;
        // Each token brings its own leading space, so the tokens joined together read " hello
        // world", with a space before the first word too.
        t.token = QLatin1Char(' ') + words[i];
        t.tokenId = int(i);
        // Two words over 1.0 s get 0 to 0.5 and 0.5 to 1.0. A token's end and the next one's start
        // come from the same expression, so they are exactly equal.
        t.start = seconds * double(i) / double(words.size());
        t.end = seconds * double(i + 1) / double(words.size());
        t.confidence = confidence;
        timings.push_back(t);
    }
    r.tokenTimings = timings;
    return r;
}

// What the scripted layer does and what happened, shared with its recognisers.
struct Script {
    // Mutable so that the const getters can lock it. It is not recursive: code that already holds
    // it must not call recordedCalls() or loadCount().
    mutable std::mutex mutex;
    // Answers to the recogniser: a function of the samples and the call's
    // index; it may throw ParakeetRuntimeError.
    std::function<ParakeetRecognition(const std::vector<float>&, int)> answer =
        [](const std::vector<float>& samples, int) {
            // The duration follows the input at 16 kHz: 32000 samples give 2.0 s, with "hello"
            // over the first second and "world" over the next.
            return recognition(QStringLiteral("hello world"), 0.9f, double(samples.size()) / 16000.0);
        };
    // When set, answers instead of `answer` from the samples as they were
    // handed over (without copying them); calls then record no copy.
    std::function<ParakeetRecognition(std::span<const float>, int)> viewAnswer;
    std::optional<QString> loadError;
    std::optional<QString> vadError;
    // The detector the layer makes; none: one that hears no speech.
    std::function<std::shared_ptr<VoiceActivityDetector>()> detector;
    bool freshStateFails = false;
    // Passed after the load is counted but before loadError is read, so a test can wait for the
    // load to arrive and then decide how it ends.
    Gate loadGate;
    // Passed before the call is recorded, so a held recognition is not in `calls` yet; its
    // waiting() shows that it has arrived.
    Gate recognizeGate;

    // Counts attempts, so loads that end in loadError are included.
    int loads = 0;
    QStringList loadedFolders;
    int recognizersMade = 0;
    int detectorsMade = 0;
    std::vector<RecognizerCall> calls;

    // Returns a copy made under the lock, so the test can walk through it while a recogniser adds
    // further calls.
    std::vector<RecognizerCall> recordedCalls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    int loadCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return loads;
    }
};

class ScriptedModels : public ParakeetModels {
public:
    explicit ScriptedModels(QString folder) : folder_(std::move(folder)) {}
    QString folder() const override { return folder_; }
    int decoderLayers() const override { return 2; }

private:
    QString folder_;
};

class ScriptedRecognizer : public ParakeetRecognizer {
public:
    explicit ScriptedRecognizer(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    TdtDecoderState freshDecoderState() const override {
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            if (script_->freshStateFails) throw ParakeetRuntimeError(QStringLiteral("no decoder state"));
        }
        return TdtDecoderState::fresh({2, 1, 2}, {2, 1, 2}, 99);
    }

    // Works in three steps: pass the gate, record the call and copy the answering function under
    // the lock, then answer with the lock released. An answer may therefore use the Script's
    // locking getters, and a slow one does not hold up other calls.
    ParakeetRecognition transcribe(std::span<const float> samples, TdtDecoderState& state,
                                   const std::optional<QString>& language) override {
        script_->recognizeGate.pass();
        std::function<ParakeetRecognition(const std::vector<float>&, int)> answer;
        std::function<ParakeetRecognition(std::span<const float>, int)> viewAnswer;
        int index = 0;
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            // Counts the calls of all recognisers sharing this Script, starting at 0. It is taken
            // under the same lock as the push_back below, so two concurrent calls can't get the
            // same index.
            index = int(script_->calls.size());
            viewAnswer = script_->viewAnswer;
            std::vector<float> copy;
            if (!viewAnswer) copy.assign(samples.begin(), samples.end());
            // Recorded before answering, so a call whose answer throws still appears and still
            // uses up an index.
            script_->calls.push_back({std::move(copy), samples.data(), language, state.lastToken});
            answer = script_->answer;
        }
        // Either may throw, leaving the state alone.
        ParakeetRecognition result =
            viewAnswer ? viewAnswer(samples, index) : answer(std::vector<float>(samples.begin(), samples.end()), index);
        state.lastToken = index + 1;
        return result;
    }

private:
    std::shared_ptr<Script> script_;
};

class SilentDetector : public VoiceActivityDetector {
public:
    VoiceActivityResult detect(const float*, std::size_t, const VoiceActivityOptions&) const override { return {}; }
};

// A detector that hears the regions it is given (or fails with `error`),
// and counts its detections.
class RegionDetector : public VoiceActivityDetector {
public:
    explicit RegionDetector(std::vector<SpeechRegion> regions, QString error = {})
        : regions_(std::move(regions)), error_(std::move(error)) {}
    // A failing detection reports the error without any regions, and is counted like a successful
    // one.
    VoiceActivityResult detect(const float*, std::size_t, const VoiceActivityOptions&) const override {
        ++detections;
        VoiceActivityResult result;
        result.error = error_;
        if (error_.isEmpty()) result.regions = regions_;
        return result;
    }
    // Mutable because detect() is const, and atomic so that a test may read it while another
    // thread is detecting.
    mutable std::atomic<int> detections = 0;

private:
    std::vector<SpeechRegion> regions_;
    QString error_;
};

class ScriptedParakeetRuntime : public ParakeetRuntime {
public:
    std::shared_ptr<Script> script = std::make_shared<Script>();

    std::shared_ptr<ParakeetModels> loadModels(const QString& folder) override {
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            ++script->loads;
            script->loadedFolders << folder;
        }
        // Must be passed without the Script's mutex: a load held here with it would also block
        // loadCount() and every other use of the Script.
        script->loadGate.pass();
        std::lock_guard<std::mutex> lock(script->mutex);
        if (script->loadError) throw ParakeetRuntimeError(*script->loadError);
        return std::make_shared<ScriptedModels>(folder);
    }
    // The models are ignored. Every recogniser gets the same Script, so call indexes run on when
    // the engine makes a new one.
    std::shared_ptr<ParakeetRecognizer> makeRecognizer(std::shared_ptr<ParakeetModels>) override {
        std::lock_guard<std::mutex> lock(script->mutex);
        ++script->recognizersMade;
        return std::make_shared<ScriptedRecognizer>(script);
    }
    std::shared_ptr<VoiceActivityDetector> makeVoiceActivityDetector() override {
        std::lock_guard<std::mutex> lock(script->mutex);
        ++script->detectorsMade;
        if (script->vadError) throw ParakeetRuntimeError(*script->vadError);
        // The factory runs with the Script's mutex held, so it must not lock the Script itself.
        if (script->detector) return script->detector();
        return std::make_shared<SilentDetector>();
    }
    // This and the next three methods always throw, so boosting built on this runtime gets no CTC
    // models; FakeBoosting stands in where a test needs text to be rewritten.
    std::shared_ptr<CtcModels> loadCtcModels(const QString&) override { throw ParakeetRuntimeError(QStringLiteral("no CTC")); }
    std::shared_ptr<CtcTokenizer> loadCtcTokenizer(const QString&) override {
        throw ParakeetRuntimeError(QStringLiteral("no CTC"));
    }
    std::shared_ptr<KeywordSpotter> makeKeywordSpotter(std::shared_ptr<CtcModels>, int) override {
        throw ParakeetRuntimeError(QStringLiteral("no CTC"));
    }
    std::shared_ptr<VocabularyRescorer> makeRescorer(std::shared_ptr<KeywordSpotter>, const VocabularyContext&,
                                                     const RescorerConfiguration&, const QString&) override {
        throw ParakeetRuntimeError(QStringLiteral("no CTC"));
    }
};

// Boosting that replaces the word "wrold" by "world" and reports it.
class FakeBoosting : public VocabularyBoosting {
public:
    std::vector<bool> syncs;  // loadIfMissing of each call
    int syncMilliseconds = 0;
    int rescorings = 0;
    int unloads = 0;
    QStringList loggedScopes;

    // The call is noted before any delay, so a test sees it while the sync is still under way. A
    // delay needs a running event loop, because the task waits on a timer.
    QCoro::Task<> syncIfNeeded(bool loadIfMissing) override {
        syncs.push_back(loadIfMissing);
        if (syncMilliseconds > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(syncMilliseconds));
    }
    QCoro::Task<ParakeetPassResult> applyVocabularyRescoring(ParakeetRecognition raw, SampleView) override {
        ++rescorings;
        // The pass starts as a copy of the raw recognition and just its text and applied terms
        // change; token timings still spell "wrold". Every occurrence is replaced but one entry is
        // reported: "wrold wrold" becomes "world world" with a single replacement.
        ParakeetPassResult pass{raw, {}};
        if (raw.text.contains(QStringLiteral("wrold"))) {
            pass.result.text.replace(QStringLiteral("wrold"), QStringLiteral("world"));
            pass.result.ctcAppliedTerms = QStringList{QStringLiteral("world")};
            ReplacementEntry entry;
            entry.originalWord = QStringLiteral("wrold");
            entry.replacementWord = QStringLiteral("world");
            entry.shouldReplace = true;
            pass.replacements.push_back(entry);
        }
        co_return pass;
    }
    void unload() override { ++unloads; }
    void logCtcReplacements(const std::vector<ReplacementEntry>&, const QString& scope) override {
        loggedScopes << QStringLiteral("replacements:") + scope;
    }
    void logCtcBoosting(const std::optional<QStringList>&, const std::optional<QStringList>&,
                        const QString& scope) override {
        loggedScopes << QStringLiteral("boosting:") + scope;
    }
};

// A resident fallback that only counts.
class CountingFallback : public ChunkFallbackTranscriber {
public:
    std::atomic<int> ensureLoadedCalls = 0;
    std::atomic<int> unloads = 0;
    std::atomic<bool> loaded = false;
    bool failsToLoad = false;
    // How long unload() takes.
    int unloadMilliseconds = 0;

    QCoro::Task<QString> transcribe(std::vector<float>, int, std::optional<QString>) override { co_return QString(); }
    QCoro::Task<std::pair<QString, std::optional<QString>>> transcribeDetectingLanguage(std::vector<float>,
                                                                                       int) override {
        co_return std::pair<QString, std::optional<QString>>();
    }
    QCoro::Task<QString> transcribeFile(QString, std::optional<QString>) override { co_return QString(); }
    // Success shows in `loaded`, as the recogniser returned is null either way. Failed attempts
    // are counted too, and their exception reaches whoever awaits the task.
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> ensureLoaded() override {
        ++ensureLoadedCalls;
        if (failsToLoad) throw ParakeetRuntimeError(QStringLiteral("no Whisper model"));
        loaded = true;
        co_return std::shared_ptr<WhisperRecognizer>();
    }
    // `loaded` stays true until the delay is over, so a test can look at the time between the
    // start and the end of an unload.
    QCoro::Task<> unload() override {
        ++unloads;
        if (unloadMilliseconds > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(unloadMilliseconds));
        loaded = false;
    }
    bool isLoaded() const override { return loaded; }
};

// A resident Whisper fallback that answers from a script and records what
// it was asked: the sample counts, the languages and which of its two
// operations ran.
class ScriptedFallback : public ChunkFallbackTranscriber {
public:
    struct Call {
        std::size_t sampleCount = 0;
        std::optional<QString> language;
        bool detecting = false;
    };
    // The text of transcribe(); none throws.
    std::function<std::optional<QString>(std::size_t, const std::optional<QString>&)> text =
        [](std::size_t, const std::optional<QString>&) { return std::optional<QString>(); };
    // The text and language of transcribeDetectingLanguage(); none throws.
    std::function<std::optional<std::pair<QString, std::optional<QString>>>(std::size_t)> detected = [](std::size_t) {
        return std::optional<std::pair<QString, std::optional<QString>>>();
    };
    std::vector<Call> calls;

    // The call is recorded before the answer is looked up, so failing calls are listed as well. An
    // empty string is a valid answer; it takes nullopt to throw.
    QCoro::Task<QString> transcribe(std::vector<float> samples, int, std::optional<QString> language) override {
        calls.push_back({samples.size(), language, false});
        const std::optional<QString> answer = text(samples.size(), language);
        if (!answer) throw ParakeetRuntimeError(QStringLiteral("Whisper failed"));
        co_return *answer;
    }
    QCoro::Task<std::pair<QString, std::optional<QString>>> transcribeDetectingLanguage(std::vector<float> samples,
                                                                                       int) override {
        calls.push_back({samples.size(), std::nullopt, true});
        const std::optional<std::pair<QString, std::optional<QString>>> answer = detected(samples.size());
        if (!answer) throw ParakeetRuntimeError(QStringLiteral("Whisper failed"));
        co_return *answer;
    }
    QCoro::Task<QString> transcribeFile(QString, std::optional<QString>) override { co_return QString(); }
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> ensureLoaded() override {
        co_return std::shared_ptr<WhisperRecognizer>();
    }
    QCoro::Task<> unload() override { co_return; }
    // One flag answers both this and isModelOnDisk(), and unload() leaves it unchanged.
    bool isLoaded() const override { return onDisk; }
    // Whether its model is there; without it, how often its download was started.
    bool onDisk = true;
    int fetches = 0;
    bool isModelOnDisk() const override { return onDisk; }
    // Counting is all it does: a test that wants the download to finish sets `onDisk` itself.
    void fetchModelInBackground() override { ++fetches; }
};

// A chunked road that answers from a script and writes diagnostics the way
// the real one does.
class ScriptedChunking : public FluidAudioChunking {
public:
    struct Call {
        std::size_t sampleCount = 0;
        std::optional<double> maxSegmentSecondsOverride;
    };
    // The texts of consecutive calls (the last one repeats).
    QStringList texts{QStringLiteral("chunked text")};
    // When set, every call throws it after writing its diagnostics.
    std::optional<QString> error;
    float confidence = 0.8f;
    std::vector<Call> calls;
    // The sub-chunk retry's answer; none gives up.
    std::optional<QString> retryText;
    bool retryThrows = false;
    int retries = 0;
    QString retryScope;
    std::optional<QString> retryLanguage;

    // The call and its diagnostics are written before the error is thrown, so a failed pass leaves
    // them with the host. `override` inside the parameter list is an ordinary name.
    QCoro::Task<ParakeetRecognition> transcribeWithPreChunking(FluidAudioChunkingHost& host, SampleView samples,
                                                               int, std::shared_ptr<ParakeetRecognizer>,
                                                               std::optional<double> override) override {
        calls.push_back({samples.size(), override});
        host.setDiagnostic(QVariant(QStringLiteral("preChunkingFixed")), QStringLiteral("chunkingMethod"));
        host.setDiagnostic(QVariant(2.0), QStringLiteral("overlapSeconds"));
        host.setDiagnostic(QVariant(QVariantList{QVariantMap{{QStringLiteral("index"), 0}}}), QStringLiteral("chunks"));
        if (error) throw ParakeetRuntimeError(*error);
        ParakeetRecognition r;
        // The call is already in the list, so its size is the call's number from 1. With texts a
        // and b, calls 1, 2 and 3 pick indexes 0, 1 and 1. `texts` needs at least one entry, as an
        // empty list would give index -1.
        r.text = texts[std::min<qsizetype>(qsizetype(calls.size()), texts.size()) - 1];
        r.confidence = confidence;
        r.duration = double(samples.size()) / 16000.0;
        co_return r;
    }
    QCoro::Task<std::optional<SubChunkRetry>> retrySegmentWithSubChunks(FluidAudioChunkingHost& host, SampleView,
                                                                        int, QString scope,
                                                                        std::shared_ptr<ParakeetRecognizer>,
                                                                        std::optional<QString> language) override {
        ++retries;
        retryScope = scope;
        retryLanguage = language;
        // Written whether the retry then succeeds, gives up or throws.
        host.setDiagnostic(QVariant(QStringLiteral("written by the retry")), QStringLiteral("retryNote"));
        if (retryThrows) throw ParakeetRuntimeError(QStringLiteral("retry failed"));
        if (!retryText) co_return std::nullopt;
        SubChunkRetry retry;
        retry.result.text = *retryText;
        // Differs from the 0.8 that a pass reports by default, so a test can tell which of the two
        // results came through.
        retry.result.confidence = 0.77f;
        co_return retry;
    }
};

// Writes WAV files of any rate and channel count: 16-bit PCM, or 32-bit
// float samples written exactly as given.
inline QString writeWav(const QString& name, const std::vector<float>& interleaved, int sampleRate, int channels = 1,
                        bool floatingPoint = false) {
    const QString path = QDir(TestEnvironment::tempRoot()).filePath(name);
    const int bytesPerSample = floatingPoint ? 4 : 2;
    QByteArray data;
    data.reserve(qsizetype(interleaved.size()) * bytesPerSample);
    for (const float x : interleaved) {
        if (floatingPoint) {
            char bytes[4];
            qToLittleEndian(x, bytes);
            data.append(bytes, 4);
            continue;
        }
        // Clamping keeps the scaled value within 16 bits: 1.5 is written as 32767 and -1.0 as
        // -32767, while 0.5 gives 16383.5 and rounds to 16384.
        const float clamped = std::max(-1.0f, std::min(1.0f, x));
        const qint16 value = qint16(std::lround(clamped * 32767.0f));
        char bytes[2];
        qToLittleEndian(value, bytes);
        data.append(bytes, 2);
    }
    QByteArray header;
    // WAV numbers are little-endian whatever the host is. Both helpers append to `header`, so the
    // order of the calls below is the layout of the file.
    auto u32 = [&header](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        header.append(b, 4);
    };
    auto u16 = [&header](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        header.append(b, 2);
    };
    header.append("RIFF", 4);
    // The RIFF size leaves out its own 8 bytes, hence 36 of the 44 header bytes: 16000 mono 16-bit
    // samples make 32000 data bytes, a size of 32036 and a file of 32044.
    u32(quint32(36 + data.size()));
    header.append("WAVEfmt ", 8);
    u32(16);
    // Format code 3 is IEEE float and 1 is integer PCM.
    u16(floatingPoint ? 3 : 1);
    u16(quint16(channels));
    u32(quint32(sampleRate));
    // Bytes per second, then bytes per frame: 48000 Hz stereo float gives 384000 and 8.
    u32(quint32(sampleRate * channels * bytesPerSample));
    u16(quint16(channels * bytesPerSample));
    u16(quint16(bytesPerSample * 8));
    header.append("data", 4);
    u32(quint32(data.size()));
    // A failed write marks the test as failed but does not stop it, and the path is returned all
    // the same.
    EXPECT_TRUE(writeFileBytes(path, header + data));
    return path;
}

// A 16 kHz mono tone of `seconds` at the given peak.
inline std::vector<float> tone(double seconds, float peak = 0.5f, double hertz = 440.0, int rate = 16000) {
    // Rounds rather than truncates, so a product just below a whole number doesn't lose a sample.
    std::vector<float> samples(std::size_t(std::llround(seconds * rate)));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = peak * float(std::sin(2.0 * M_PI * hertz * double(i) / rate));
    return samples;
}

// The engine log written so far.
inline QString engineLogText() {
    // Entries still waiting to be written would be missing from the file without the flush.
    DebugLogger::shared().flush();
    return QString::fromUtf8(readFileBytes(DebugLogger::shared().logDirectoryURL().value_or(QString()) +
                                           QLatin1Char('/') + DebugLogger::fileName(DebugLogger::LogType::engine)));
}

// Blocks until the task ends while running an event loop, so timers the task waits on can fire.
template <typename T>
std::optional<TranscriptionError> errorOf(QCoro::Task<T> task) {
    return QCoro::waitFor(caught(std::move(task)));
}

// The text of whatever a task fails with.
template <typename T>
QCoro::Task<std::optional<QString>> caughtAny(QCoro::Task<T> task) {
    // The value of a successful task is dropped and nullopt returned. ParakeetRuntimeError comes
    // first because handlers are tried in order and its text is taken from description().
    try {
        co_await task;
    } catch (const ParakeetRuntimeError& e) {
        co_return e.description();
    } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what());
    }
    co_return std::nullopt;
}

// Nullopt means that the task succeeded; a failure with an empty message still gives a set, empty
// string.
template <typename T>
std::optional<QString> failureOf(QCoro::Task<T> task) {
    return QCoro::waitFor(caughtAny(std::move(task)));
}

}  // namespace parakeettest
