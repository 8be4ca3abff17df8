#pragma once

#include "engines/whisper_runtime.h"
#include "platform/system_log.h"
#include "ml/vad/voice_activity.h"
#include "ml/whisper/whisper_speech.h"

#include <QMutex>

#include <functional>
#include <memory>

// The Whisper runtime of this system: the platform's Whisper speech layer
// (WhisperSpeechModel, on ONNX Runtime) behind the WhisperRuntime seam.
//
// A recogniser is made from a configuration naming a model folder in the
// layout of the model hub's ONNX exports (see whisper_speech.h); the folder
// is loaded (with `load`; else at the first decode) and, with `prewarm`, run
// once over silence. A configuration that names a variant ("base") and
// allows the download takes the named folder when it holds that variant's
// complete download, else the variant's complete folder in the model cache;
// when there is none, the shared WhisperModelManager downloads the variant
// from the hub (its size logged, every file verified by its checksum, the
// manager's published state and download error kept as for any download),
// the calling thread waiting for the download on the main thread. A failed
// download is logged ("Whisper model base could not be downloaded: ...")
// and thrown as a WhisperRuntimeError that tells the user the download's
// plain words with the way out, its reason kept for the log. Without a folder and
// without a download the configuration is refused. `downloadBase`,
// `verbose` and `logLevel` have no effect (the manager's folder is where a
// variant goes); failures are thrown. The wait for a download must not be
// made while the main thread waits for the caller's queue.
//
// Files are read as WAV (any rate, converted to 16 kHz with libsoxr; the
// first channel). A file at 16 kHz is read from disk a window (or a block of
// the detection) at a time, so that a long recording is never held whole;
// one at another rate is converted whole into memory first. The decoding options map onto WhisperSpeechOptions one to
// one, with these readings:
//   - `detectLanguage` decodes in the language the decoder's likeliest
//     language token names over the first window (of each chunk), a given
//     language or not; without it a given language is decoded in, and no
//     language is detected all the same;
//   - recordings of any length are decoded in windows of 30 s, each starting
//     at the last timestamp of the one before (the whole window without
//     timestamps); `chunkingStrategy` voiceActivity first cuts the recording
//     into chunks at the silences the Silero detector finds (see
//     voiceActivityChunks()) and decodes each chunk on its own, one after
//     another, its results' times counted from the start of the recording;
//     when the detector cannot be had or fails (logged), the recording is
//     decoded whole. `concurrentWorkerCount` has no effect;
//   - the start tokens are always given to the decoder in one pass over its
//     cache: `usePrefillPrompt` and `usePrefillCache` have no effect, nor have
//     `windowClipTime` and `verbose`;
//   - word timestamps, clip timestamps and a maximum window seek are not
//     offered: asking for one is an error;
//   - one result per window that has text, its text trimmed, its segments
//     carrying the window decode's average log-probability, no-speech
//     probability and compression ratio.
namespace whisper_speech_runtime {

// The speech-layer options of the seam's options. Throws WhisperRuntimeError
// for the ones not offered.
WhisperSpeechOptions speechOptions(const WhisperDecodingOptions& options);
// The seam's results of a transcript.
QList<WhisperResult> results(const WhisperSpeechTranscript& transcript);

// A stretch of a recording that voice-activity chunking decodes on its own.
struct WhisperAudioChunk {
    double start = 0.0;  // seconds from the start of the recording
    double end = 0.0;

    bool operator==(const WhisperAudioChunk& other) const = default;
};

// The longest a chunk's speech spans, its margins included, unless one
// region of speech alone is longer (that chunk is then decoded in windows).
inline constexpr double kChunkSeconds = 30.0;
// The silence kept before and after a chunk's speech, at most half of the
// silence to the neighbouring speech.
inline constexpr double kChunkMargin = 0.5;

// The chunks of a recording of `seconds` with the speech `regions` (in time
// order): consecutive regions form one chunk while its speech with the
// margins spans at most kChunkSeconds; a chunk starts kChunkMargin before
// its first region and ends kChunkMargin after its last, never past the
// middle of the silence to a neighbour nor past the recording. Silence
// further from speech is not decoded. A recording of at most kChunkSeconds,
// or one without speech, is one chunk: the whole of it.
std::vector<WhisperAudioChunk> voiceActivityChunks(const std::vector<SpeechRegion>& regions, double seconds);

// The voice-activity detector of the chunking, made at its first use and
// kept; one detection at a time.
class VoiceActivityChunker {
public:
    using DetectorFactory = std::function<std::unique_ptr<VoiceActivityDetector>(QString& error)>;
    explicit VoiceActivityChunker(DetectorFactory factory);

    // The program's Silero v5 model (VoiceActivityDetector::bundledSileroModelPath()).
    static std::shared_ptr<VoiceActivityChunker> bundled();

    // The chunks of 16 kHz samples, read and detected a block at a time;
    // none when the detector cannot be made or the detection fails (each
    // logged, the detector tried again next time). Throws what reading the
    // audio throws.
    std::vector<WhisperAudioChunk> chunks(const WhisperAudio& audio);
    // The samples read and scored per block.
    static constexpr std::size_t kBlockSamples = 30 * 16000;

private:
    VoiceActivityResult detect(const WhisperAudio& audio);

    DetectorFactory factory_;
    QMutex mutex_;
    std::unique_ptr<VoiceActivityDetector> detector_;
    SystemLogger logger_{QStringLiteral("WhisperRuntime")};
};

// This system's runtime (the speech layer's models are loaded per
// recogniser), chunking by voice activity with `voiceActivity` (the bundled
// Silero detector when none).
std::shared_ptr<WhisperRuntime> make(std::shared_ptr<VoiceActivityChunker> voiceActivity = nullptr);

}  // namespace whisper_speech_runtime
