#pragma once

#include "engines/whisper_runtime.h"
#include "platform/whisper_speech.h"

#include <memory>

// The Whisper runtime of this system: the platform's Whisper speech layer
// (WhisperSpeechModel, on ONNX Runtime) behind the WhisperRuntime seam.
//
// A recogniser is made from a configuration naming a model folder in the
// layout of the model hub's ONNX exports (see whisper_speech.h); the folder
// is loaded (with `load`; else at the first decode) and, with `prewarm`, run
// once over silence. The runtime fetches nothing: a configuration with only a
// variant name, or whose folder holds no model, is refused with a
// WhisperRuntimeError that says so (the model manager downloads the
// variants). The runtime writes no log lines (`verbose` and `logLevel` have
// no effect); its failures are thrown.
//
// Files are read as WAV (any rate, converted to 16 kHz with libsoxr; the
// first channel). The decoding options map onto WhisperSpeechOptions one to
// one, with these readings:
//   - no language means detection (from the first window), whether
//     `detectLanguage` is set or not; a given language is decoded in;
//   - recordings of any length are decoded in windows of 30 s, each starting
//     at the last timestamp of the one before (the whole window without
//     timestamps); `chunkingStrategy` voiceActivity is served by this same
//     windowing, and `concurrentWorkerCount` has no effect (one window after
//     another);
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

// This system's runtime (the speech layer's models are loaded per recogniser).
std::shared_ptr<WhisperRuntime> make();

}  // namespace whisper_speech_runtime
