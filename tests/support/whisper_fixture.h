#pragma once

// The generated Whisper model folders (tests/platform/fixtures/whisper_tiny
// and whisper_tiny_v3, written by make_whisper_model.py) and the recordings
// they transcribe.
//
// The folders have the files and the layout of the model hub's ONNX exports
// of Whisper ("onnx/encoder_model[_fp16].onnx",
// "onnx/decoder_model_merged[_fp16].onnx", "vocab.json", "merges.txt",
// "added_tokens.json", "config.json", "generation_config.json"). Their models
// hear tones: which tone sounds in a 30-second window decides the planted
// text of that window, through the real front end, encoder, merged decoder
// with its key-value cache and Whisper's decoding rules. A recording of one
// tone (toneRecording) gives expectedText() of it, in expectedLanguage().

#include <QString>
#include <QStringList>

#include <vector>

namespace whisper_fixture {

inline constexpr int kSampleRate = 16000;

// whisper_tiny: 80 mel bins, full precision ("encoder_model.onnx",
// "decoder_model_merged.onnx"). In the source tree: copy it before changing
// anything.
QString modelFolder();
// whisper_tiny_v3: 128 mel bins, float16 inputs and outputs ("_fp16" files).
QString modelFolderV3();
// The files of modelFolder(), relative to it.
QStringList modelFiles();
// A model the runtime must refuse, by name, from whisper_variants/:
// "encoder-wrong-input-name.onnx", "encoder-128-mels.onnx",
// "decoder-one-layer.onnx", "decoder-ids-int32.onnx", "decoder-no-logits.onnx".
QString variantPath(const QString& name);
// whisper_tokenizer_cases.json: [{"text", "ids"}] by the reference BPE.
QString tokenizerCasesPath();

// What each tone makes the models say (see make_whisper_model.py).
enum Tone : int {
    none = 0,   // no text
    hello,      // "Hello world." (en)
    french,     // "Ça été très bien 👍" (fr)
    quiet,      // "maybe": silent under the first pass's thresholds, text under the relaxed ones
    lala,       // "la" 24 times: a high compression ratio
    suppressed, // "Clean text." without timestamps and with blank suppression, past suppressed likelier tokens
    segments,   // "Hello" 0-1 s and "again" 1-2 s; "Prompt heard." after a prompt
    seek,       // "first" 0-10 s, then the next window starts at 10 s
    unsure,     // "uh hm" of low probability: every temperature is tried
};

double toneFrequency(Tone tone);

// The text of a window of the tone, trimmed as the engine gives it (for
// `suppressed`, without timestamps and with blank suppression; otherwise it
// has none).
QString expectedText(Tone tone);
QString expectedLanguage(Tone tone);

// A tone placed in a recording.
struct Placement {
    Tone tone = none;
    double start = 0.0;    // seconds
    double seconds = 1.5;
};

// `seconds` of uniform noise of ±0.005 (scaled to the same density at other
// rates) with each placed tone of amplitude 0.25 and 10 ms ramps, mono in
// -1 ... 1 at `sampleRate`: the same samples on every call.
std::vector<float> recording(const std::vector<Placement>& tones, double seconds, int sampleRate = kSampleRate);
// 0.5 s of noise, 1.5 s of the tone, 0.5 s of noise (2.5 s).
std::vector<float> toneRecording(Tone tone, int sampleRate = kSampleRate);

// Writes mono 16-bit PCM WAV. False, with a description in `error`, when
// the file cannot be written.
bool writeWav(const QString& path, const std::vector<float>& samples, int sampleRate = kSampleRate,
              QString* error = nullptr);

}  // namespace whisper_fixture
