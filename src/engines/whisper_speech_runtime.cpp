/*
 * Turns WAV files or 16 kHz sample buffers into Whisper transcripts. make() builds a runtime whose
 * createRecognizer() settles on a model folder, downloading it if need be, and returns a
 * recogniser that loads the model at once or at its first decode. Each transcribe() call ends in
 * decode(), which translates the options, takes the model and decodes the audio whole or chunk by
 * chunk, results() turning transcripts into the caller's types. The recognisers of one runtime
 * share one voice-activity chunker, whose mutex lets one detection run at a time. Errors of the
 * speech layer are rethrown as WhisperRuntimeError before they reach the caller.
 */
#include "engines/whisper_speech_runtime.h"

#include "audio/wav_file.h"
#include "engines/whisper_model_manager.h"
#include "platform/system_log.h"
#include "ml/vad/voice_activity.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace whisper_speech_runtime {

namespace {

// The rate the decoder and the detector work at; the conversions between seconds and sample
// positions below rest on it.
constexpr double kSampleRate = 16000.0;
// The longest recording read in one buffer (frames counted in 32 bits).
constexpr std::uint64_t kMaximumFrames = std::uint64_t(std::numeric_limits<std::int32_t>::max());

// Carries only the description across, so callers have one error type to catch.
WhisperRuntimeError runtimeError(const WhisperSpeechError& error) { return WhisperRuntimeError(error.description()); }

// A recording as the decoder reads it. A file at 16 kHz is read from disk
// window by window; one at another rate is converted whole into a buffer
// the recording keeps.
struct Recording {
    // For a converted recording this reads from `converted`, so the two must be kept together for
    // as long as the audio is read.
    WhisperAudio audio;
    // Null for a file read from disk. The samples live on the heap behind the pointer, so their
    // address stays the same when the Recording is moved or returned.
    std::shared_ptr<const std::vector<float>> converted;
};

// Opens the file and chooses between the two ways of reading by its sample rate. Failures here
// throw WhisperRuntimeError directly, since transcribe() calls this outside the try block of
// decode().
Recording openRecording(const QString& path) {
    QString error;
    std::shared_ptr<const WavFileReader> reader = WavFileReader::open(path, &error);
    if (!reader) throw WhisperRuntimeError(QStringLiteral("the audio file %1 cannot be read: %2").arg(path, error));
    const double rate = reader->sampleRate();
    // Written as a negation so that a NaN rate is refused along with zero and negative ones; the
    // rate is a divisor further down.
    if (!(rate > 0.0) || reader->length() > kMaximumFrames)
        throw WhisperRuntimeError(QStringLiteral("the audio file %1 has %2 frames at %3 Hz, which cannot be decoded")
                                      .arg(path)
                                      .arg(reader->length())
                                      .arg(rate));
    if (rate == kSampleRate) {
        Recording recording;
        recording.audio.size = std::size_t(reader->length());
        // The lambda shares ownership of the reader, which therefore outlives this function. It
        // runs in the middle of a decode or a detection, so it throws WhisperSpeechError, which
        // decode() translates.
        recording.audio.read = [reader, path](std::size_t offset, std::size_t count, std::vector<float>& out) {
            QString failure;
            // A read that succeeds but yields fewer samples than asked for is a failure too; it
            // brings no message of its own, hence the "cut short" text.
            if (!reader->read(offset, count, out, &failure) || out.size() != count)
                throw WhisperSpeechError(QStringLiteral("the audio file %1 cannot be read: %2")
                                             .arg(path, failure.isEmpty() ? QStringLiteral("it was cut short") : failure));
        };
        return recording;
    }

    std::vector<float> samples;
    // Conversion takes its input in one piece, so the file's samples and the converted ones are
    // both in memory until this function returns.
    if (!reader->readAll(samples, &error))
        throw WhisperRuntimeError(QStringLiteral("the audio file %1 cannot be read: %2").arg(path, error));
    std::vector<float> out;
    // A file without frames skips the conversion and gives an empty recording instead of an error.
    if (!samples.empty()) {
        // libsoxr's high-quality conversion of the whole buffer to 16 kHz.
        const double ratio = kSampleRate / rate;
        // Room for the expected output, rounded up, plus 16 spare samples: 8000 samples at 8000 Hz
        // have a ratio of 2, so 16000 + 16 = 16016. The surplus is cut off once the real count is
        // known.
        const std::size_t capacity = std::size_t(std::ceil(double(samples.size()) * ratio)) + 16;
        out.resize(capacity);
        std::size_t produced = 0;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        // One thread does the conversion.
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        // One channel goes in and out. The return value is null on success and otherwise a
        // message, which is put into the error below.
        const soxr_error_t failure = soxr_oneshot(rate, kSampleRate, 1, samples.data(), samples.size(), nullptr,
                                                  out.data(), capacity, &produced, &io, &quality, &runtime);
        if (failure)
            throw WhisperRuntimeError(QStringLiteral("the audio of %1 cannot be converted from %2 Hz to 16000 Hz: %3")
                                          .arg(path)
                                          .arg(rate)
                                          .arg(QString::fromUtf8(failure)));
        // Without this cut the unused end of the buffer would be decoded as trailing silence.
        out.resize(produced);
    }
    Recording recording;
    recording.converted = std::make_shared<const std::vector<float>>(std::move(out));
    recording.audio = WhisperAudio::of(*recording.converted);
    return recording;
}

// Samples [from, to) of `audio`, as audio of their own.
WhisperAudio stretchOf(const WhisperAudio& audio, std::size_t from, std::size_t to) {
    // Holds a reference to `audio`, not a copy, so the stretch must not outlive it. Offsets asked
    // of the stretch count from `from`: offset 100 in a stretch starting at 16000 reads from
    // sample 16100.
    return {to - from, [&audio, from](std::size_t offset, std::size_t count, std::vector<float>& out) {
                audio.read(from + offset, count, out);
            }};
}

// Adapts the speech layer's tokenizer to the caller's interface, which wants Qt lists. It holds a
// tokenizer object of its own, so a recogniser can offer it with no model loaded.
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

// Decodes with one model folder. `mutex_` guards only `model_` and `unloaded_`; decoding itself
// runs outside the lock, each decode holding its own shared pointer to the model.
class Recognizer final : public WhisperRecognizer {
public:
    Recognizer(QString folder, std::shared_ptr<WhisperSpeechModel> model, std::unique_ptr<Tokenizer> tokenizer,
               std::shared_ptr<VoiceActivityChunker> voiceActivity)
        : folder_(std::move(folder)),
          model_(std::move(model)),
          tokenizer_(std::move(tokenizer)),
          voiceActivity_(std::move(voiceActivity)) {}

    // The pointer belongs to the recogniser and stays valid after unload(), which leaves the
    // tokenizer in place.
    const WhisperTokenizer* tokenizer() const override { return tokenizer_.get(); }

    QList<WhisperResult> transcribe(const QString& audioPath, const WhisperDecodingOptions& options) override {
        speechOptions(options);  // refuses what is not offered before the file is read
        const Recording recording = openRecording(audioPath);
        return decode(recording.audio, options);
    }

    QList<WhisperResult> transcribe(const std::vector<float>& samples, const WhisperDecodingOptions& options) override {
        // No rate comes with the samples, so they must already be at 16 kHz. They are not
        // converted here.
        return decode(WhisperAudio::of(samples), options);
    }

    void unload() override {
        // Waits while another thread is loading the model in model(), as that happens under the
        // same lock.
        QMutexLocker lock(&mutex_);
        model_.reset();
        // Set for good: without the flag the next decode would find `model_` empty and simply load
        // it again.
        unloaded_ = true;
    }

private:
    // The model, loaded now when it was not at creation. Throws.
    std::shared_ptr<WhisperSpeechModel> model() {
        // Held during the load as well, so that two first decodes at the same time load the model
        // once, the second waiting for the first.
        QMutexLocker lock(&mutex_);
        if (unloaded_)
            throw WhisperRuntimeError(QStringLiteral("the Whisper model of %1 was unloaded").arg(folder_));
        if (!model_) {
            try {
                // When loading throws, `model_` stays empty and the next decode tries again.
                model_ = WhisperSpeechModel::load(folder_);
            } catch (const WhisperSpeechError& error) {
                throw runtimeError(error);
            }
        }
        return model_;
    }

    QList<WhisperResult> decode(const WhisperAudio& samples, const WhisperDecodingOptions& options) {
        // Comes before model() so that refused options don't cost a model load.
        const WhisperSpeechOptions speech = speechOptions(options);
        // An unload while this decode runs leaves it the model it took.
        const std::shared_ptr<WhisperSpeechModel> loaded = model();
        // Besides the decoding, this covers the reads of the audio callback and those made by the
        // voice-activity detection, which throw WhisperSpeechError as well.
        try {
            if (options.chunkingStrategy != WhisperDecodingOptions::ChunkingStrategy::voiceActivity)
                return results(loaded->transcribe(samples, speech));
            return decodeChunks(*loaded, samples, speech);
        } catch (const WhisperSpeechError& error) {
            throw runtimeError(error);
        }
    }

    // Each voice-activity chunk decoded on its own, its results' times from
    // the start of the recording.
    QList<WhisperResult> decodeChunks(WhisperSpeechModel& loaded, const WhisperAudio& samples,
                                      const WhisperSpeechOptions& options) {
        // `voiceActivity_` is used without a null check; make() puts the bundled chunker in place
        // of a missing one.
        const std::vector<WhisperAudioChunk> chunks = voiceActivity_->chunks(samples);
        // An empty list means that detection was not possible, not that there is no speech: a
        // recording without speech comes back as one chunk covering all of it.
        if (chunks.empty()) return results(loaded.transcribe(samples, options));
        const std::size_t size = samples.size;
        const double total = double(size);
        double done = 0.0;
        QList<WhisperResult> out;
        for (const WhisperAudioChunk& chunk : chunks) {
            // Seconds to the nearest sample, kept within the recording: a start of 12.5 s is
            // sample 200000.
            const std::size_t from = std::min(size, std::size_t(std::llround(chunk.start * kSampleRate)));
            // The lower bound `from` keeps `to - from` from going below zero, which would wrap
            // around in unsigned arithmetic.
            const std::size_t to = std::clamp(std::size_t(std::llround(chunk.end * kSampleRate)), from, size);
            if (to == from) continue;
            const WhisperAudio piece = stretchOf(samples, from, to);
            // A copy for each chunk, because only the progress callback differs and
            // `options.progress` must keep reporting on the whole recording.
            WhisperSpeechOptions chunkOptions = options;
            const double length = double(to - from);
            const ProgressReport progress = options.progress;
            // Maps a chunk's own share from 0 to 1 onto the whole recording. `done` is captured by
            // value, as it stood when the chunk began. With chunks of 15 s and 20 s in a 60 s
            // recording, the middle of the second reports (15 + 10) / 60, about 0.42.
            chunkOptions.progress = ProgressReport([progress, done, length, total](double share) {
                progress((done + share * length) / total);
            });
            // Taken from the rounded sample position, not from chunk.start, so the times match the
            // audio that was really decoded.
            const double offset = double(from) / kSampleRate;
            for (WhisperResult result : results(loaded.transcribe(piece, chunkOptions))) {
                for (WhisperSegment& segment : result.segments) {
                    segment.start += offset;
                    segment.end += offset;
                }
                out.append(std::move(result));
            }
            done += length;
            options.progress(done / total);
        }
        // Silence left out of the chunks is never added to `done`, so the last report above can
        // stay below 1; in the 60 s example it is 35 / 60.
        options.progress(1.0);
        return out;
    }

    QString folder_;
    QMutex mutex_;
    std::shared_ptr<WhisperSpeechModel> model_;
    bool unloaded_ = false;
    std::unique_ptr<Tokenizer> tokenizer_;
    std::shared_ptr<VoiceActivityChunker> voiceActivity_;
};

// Makes recognisers and finds or fetches their model folders. The chunker is handed to each
// recogniser, so its detector is created once for them together.
class SpeechLayerRuntime final : public WhisperRuntime {
public:
    explicit SpeechLayerRuntime(std::shared_ptr<VoiceActivityChunker> voiceActivity)
        : voiceActivity_(std::move(voiceActivity)) {}

    std::shared_ptr<WhisperRecognizer> createRecognizer(const WhisperConfiguration& configuration) override {
        // A download needs both the permission and a variant name. Otherwise the configured folder
        // is taken as it is, with no check here that it is complete.
        const bool fetch = configuration.download && configuration.model && !configuration.model->isEmpty();
        if (!fetch && (!configuration.modelFolder || configuration.modelFolder->isEmpty())) {
            throw WhisperRuntimeError(
                QStringLiteral("no model folder for the Whisper model \"%1\", and no download allowed")
                    .arg(configuration.model.value_or(QString())));
        }
        const QString folder = fetch ? fetchedFolder(configuration) : *configuration.modelFolder;
        try {
            std::shared_ptr<WhisperSpeechModel> model;
            std::unique_ptr<Tokenizer> tokenizer;
            if (configuration.load) {
                // Loading here makes a broken folder fail at creation instead of at the first
                // decode. `prewarm` counts only on this path.
                model = WhisperSpeechModel::load(folder);
                if (configuration.prewarm) model->prewarm();
                tokenizer = std::make_unique<Tokenizer>(model->tokenizer());
            } else {
                // Without `load` only the tokenizer and the configuration are read, so tokenizer()
                // works at once while `model` stays null until the first decode.
                WhisperBpeTokenizer bpe = WhisperBpeTokenizer::load(folder);
                const WhisperModelConfig config = WhisperModelConfig::read(folder, bpe);
                // The order matters: reading the configuration needs the tokenizer, and the
                // tokenizer then gets its special token range from that configuration.
                bpe.setSpecialRange(config.endOfText, config.timestampBegin);
                tokenizer = std::make_unique<Tokenizer>(std::move(bpe));
            }
            return std::make_shared<Recognizer>(folder, std::move(model), std::move(tokenizer), voiceActivity_);
        } catch (const WhisperSpeechError& error) {
            throw runtimeError(error);
        }
    }

private:
    // The complete folder of the configuration's variant: the named one when
    // it is complete, else the variant's folder in the cache, downloaded
    // there by the model manager when it is missing. Throws.
    QString fetchedFolder(const WhisperConfiguration& configuration) const {
        const QString name = *configuration.model;
        // A named folder that is incomplete for this variant is passed over, not refused; the
        // search goes on in the cache.
        if (configuration.modelFolder && WhisperModelManager::isModelComplete(*configuration.modelFolder, name))
            return *configuration.modelFolder;
        const QString repository = WhisperModelManager::repositoryDirectory();
        if (const std::optional<QString> found = WhisperModelManager::findCompleteModelFolder(repository, name))
            return *found;
        // Looked up only after the cache, so a complete folder on disk is usable even under a name
        // that is no downloadable variant.
        const std::optional<WhisperModelVariant> variant = whisperModelVariantFromRawValue(name);
        if (!variant) {
            const QString description = QStringLiteral("\"%1\" is no Whisper model that can be downloaded").arg(name);
            logger_.error(QStringLiteral("Whisper model %1 cannot be fetched: %2").arg(name, description));
            throw WhisperRuntimeError(description);
        }
        logger_.info(QStringLiteral("Whisper model %1 is not on disk: downloading it into %2")
                         .arg(name, WhisperModelManager::modelFolderPath(name)));
        // Blocks the calling thread until the download ends; a returned value means failure, an
        // empty one success.
        if (const std::optional<WhisperModelManager::FetchFailure> failure = WhisperModelManager::fetchBlocking(*variant)) {
            logger_.error(QStringLiteral("Whisper model %1 could not be downloaded: %2").arg(name, failure->logged));
            // The user reads the download's plain words with the way out;
            // the log keeps which model and the technical reason.
            throw WhisperRuntimeError::withLogDetail(
                failure->shown,
                QStringLiteral("the Whisper model \"%1\" could not be downloaded: %2").arg(name, failure->logged));
        }
        // Success brings no path back, so the cache is searched again, with the same completeness
        // test as before the download.
        const std::optional<QString> found = WhisperModelManager::findCompleteModelFolder(repository, name);
        if (!found) {
            const QString description = QStringLiteral("the downloaded Whisper model \"%1\" is not complete in %2")
                                            .arg(name, WhisperModelManager::modelFolderPath(name));
            logger_.error(description);
            throw WhisperRuntimeError(description);
        }
        logger_.info(QStringLiteral("Whisper model %1 downloaded, loading %2").arg(name, *found));
        return *found;
    }

    SystemLogger logger_{QStringLiteral("WhisperRuntime")};
    std::shared_ptr<VoiceActivityChunker> voiceActivity_;
};

}  // namespace

// Refuses the unsupported options first, then copies the rest. It touches no state, so
// transcribe() can call it merely for the check and decode() once more for the values.
WhisperSpeechOptions speechOptions(const WhisperDecodingOptions& options) {
    if (options.wordTimestamps)
        throw WhisperRuntimeError(QStringLiteral("word timestamps are not offered by this Whisper runtime"));
    if (!options.clipTimestamps.isEmpty())
        throw WhisperRuntimeError(QStringLiteral("clip timestamps are not offered by this Whisper runtime"));
    if (options.maxWindowSeek)
        throw WhisperRuntimeError(QStringLiteral("a maximum window seek is not offered by this Whisper runtime"));

    // Fields not assigned below keep the speech layer's defaults. That holds for the language when
    // detection is asked for or the given one is blank, and for the token lists when none are
    // given.
    WhisperSpeechOptions speech;
    speech.task = options.task == WhisperDecodingOptions::Task::translate ? WhisperSpeechOptions::Task::translate
                                                                          : WhisperSpeechOptions::Task::transcribe;
    // Detection asked for overrides a given language: the decoder's
    // likeliest language token over the first window decides.
    if (!options.detectLanguage && options.language && !options.language->trimmed().isEmpty())
        speech.language = options.language;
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

// Produces one result per window that has segments, in window order. Times are copied unchanged
// and count from the start of the audio that was decoded, which is why decodeChunks() shifts them
// afterwards.
QList<WhisperResult> results(const WhisperSpeechTranscript& transcript) {
    QList<WhisperResult> out;
    for (const WhisperSpeechWindow& window : transcript.windows) {
        // Skipping windows without segments means the list can be shorter than the number of
        // windows, and empty for silent audio.
        if (window.segments.empty()) continue;
        WhisperResult result;
        // Only the joined text is trimmed; the segments keep their text as decoded, with any
        // spaces around it.
        result.text = window.text.trimmed();
        result.language = transcript.language;
        for (const WhisperSpeechSegment& piece : window.segments) {
            WhisperSegment segment;
            segment.text = piece.text;
            segment.start = piece.start;
            segment.end = piece.end;
            // These three figures are measured per window, so the segments of one window all carry
            // the same values.
            segment.averageLogProbability = window.averageLogProbability;
            segment.noSpeechProbability = window.noSpeechProbability;
            segment.compressionRatio = window.compressionRatio;
            result.segments.append(segment);
        }
        out.append(result);
    }
    return out;
}

// Groups regions greedily from the front. With speech at 2–10, 12–28 and 40–50 s in 60 s, the
// first two span 26 s and join, while the third would make it 48 s. The chunks are 1.5–28.5 and
// 39.5–50.5 s. The result has at least one chunk in every case.
std::vector<WhisperAudioChunk> voiceActivityChunks(const std::vector<SpeechRegion>& regions, double seconds) {
    const double total = std::max(0.0, seconds);
    if (total <= kChunkSeconds || regions.empty()) return {{0.0, total}};
    std::vector<WhisperAudioChunk> chunks;
    const std::size_t n = regions.size();
    std::size_t first = 0;
    while (first < n) {
        std::size_t last = first;
        // The limit for speech alone is 30 - 2 × 0.5 = 29 s, leaving room for both margins. The
        // test applies only to adding a further region, so a single longer region still forms a
        // chunk.
        while (last + 1 < n && regions[last + 1].end - regions[first].start <= kChunkSeconds - 2.0 * kChunkMargin)
            ++last;
        double start = regions[first].start - kChunkMargin;
        // Stops at the middle of the gap so that neighbouring chunks don't overlap and decode the
        // same audio twice. With speech ending at 20.0 and resuming at 20.4 s, one chunk ends at
        // 20.2 s and the next starts there.
        if (first > 0) start = std::max(start, (regions[first - 1].end + regions[first].start) / 2.0);
        double end = regions[last].end + kChunkMargin;
        if (last + 1 < n) end = std::min(end, (regions[last].end + regions[last + 1].start) / 2.0);
        // `start` is clamped first because it is the lower bound for `end`, and std::clamp
        // requires its lower bound not to exceed the upper one.
        start = std::clamp(start, 0.0, total);
        end = std::clamp(end, start, total);
        // A group lying wholly beyond the end of the recording shrinks to nothing and is dropped.
        if (end > start) chunks.push_back({start, end});
        first = last + 1;
    }
    // Reached when every group was dropped; the whole recording is then decoded, since an empty
    // list would tell the caller that detection failed.
    if (chunks.empty()) return {{0.0, total}};
    return chunks;
}

// An empty factory is accepted; chunks() then logs that there is no detector and returns an empty
// list.
VoiceActivityChunker::VoiceActivityChunker(DetectorFactory factory) : factory_(std::move(factory)) {}

std::shared_ptr<VoiceActivityChunker> VoiceActivityChunker::bundled() {
    // Runs at the first call of chunks(), not here, so a missing model file shows up only when
    // chunking is asked for, and then as a log entry.
    return std::make_shared<VoiceActivityChunker>([](QString& error) -> std::unique_ptr<VoiceActivityDetector> {
        const QString path = VoiceActivityDetector::bundledSileroModelPath();
        if (path.isEmpty()) {
            error = QStringLiteral("the Silero voice-activity model is not installed (share/murmela/silero_vad_v5.onnx)");
            return nullptr;
        }
        return VoiceActivityDetector::silero(path, error);
    });
}

std::vector<WhisperAudioChunk> VoiceActivityChunker::chunks(const WhisperAudio& audio) {
    // Held through the creation and the whole detection, since the detector is shared: another
    // recogniser's chunked decode waits here until this one has its chunks.
    QMutexLocker lock(&mutex_);
    if (!detector_) {
        QString error;
        // A failed attempt leaves `detector_` null, so the factory is called again the next time.
        detector_ = factory_ ? factory_(error) : nullptr;
        if (!detector_) {
            logger_.error(QStringLiteral("Voice-activity chunking unavailable (%1): decoding the recording whole")
                              .arg(error.isEmpty() ? QStringLiteral("no detector") : error));
            return {};
        }
    }
    const VoiceActivityResult detected = detect(audio);
    if (!detected.ok()) {
        logger_.error(QStringLiteral("Voice-activity detection failed (%1): decoding the recording whole").arg(detected.error));
        return {};
    }
    const double seconds = double(audio.size) / kSampleRate;
    std::vector<WhisperAudioChunk> out = voiceActivityChunks(detected.regions, seconds);
    logger_.info(QStringLiteral("Voice-activity chunking: %1 speech region(s), %2 chunk(s) over %3 s")
                     .arg(detected.regions.size())
                     .arg(out.size())
                     .arg(seconds, 0, 'f', 1));
    return out;
}

// Scores the audio and finds its speech regions. Call it only with `mutex_` held and `detector_`
// set, as chunks() does.
VoiceActivityResult VoiceActivityChunker::detect(const WhisperAudio& audio) {
    std::vector<float> block;
    const std::unique_ptr<VoiceActivityStream> stream = detector_->openStream();
    if (!stream) {
        // A detector that takes only a whole buffer.
        audio.read(0, audio.size, block);
        return detector_->detect(block.data(), block.size());
    }
    VoiceActivityResult result;
    // Keeps one block in memory at a time: 70 s, or 1120000 samples, are read as 480000, 480000
    // and 160000.
    for (std::size_t offset = 0; offset < audio.size; offset += kBlockSamples) {
        const std::size_t count = std::min(kBlockSamples, audio.size - offset);
        audio.read(offset, count, block);
        // The failed result goes back with its error filled in, which chunks() picks up through
        // ok().
        if (!stream->push(block.data(), block.size(), result.probabilities, result.error)) return result;
    }
    if (!stream->finish(result.probabilities, result.error)) return result;
    // Computed once over the probabilities of the whole recording, so speech that crosses a block
    // boundary is not cut there. It has to come after finish(), which can still add to them.
    result.regions = speechRegions(result.probabilities, audio.size, VoiceActivityOptions{});
    return result;
}

// Replaces a null chunker here, so the runtime and its recognisers can use theirs unchecked.
// Neither the detector nor any Whisper model is loaded yet.
std::shared_ptr<WhisperRuntime> make(std::shared_ptr<VoiceActivityChunker> voiceActivity) {
    if (!voiceActivity) voiceActivity = VoiceActivityChunker::bundled();
    return std::make_shared<SpeechLayerRuntime>(std::move(voiceActivity));
}

}  // namespace whisper_speech_runtime
