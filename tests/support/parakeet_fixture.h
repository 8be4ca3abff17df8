#pragma once

// The generated Parakeet TDT export (tests/platform/fixtures/parakeet_tdt,
// written by make_parakeet_model.py) and the recordings it recognises.
//
// The export has the files and the layout of a Parakeet TDT export on the
// model hub ("encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt",
// "config.json"). Its models hear tones: each token of its vocabulary but the
// first has a tone frequency, and a recording of tokens (a tone of 4 frames
// for each, 2 frames apart, over a faint noise, with 5 frames of lead and
// tail; a frame is 80 ms) is recognised as those tokens through the real
// front end, encoder, decoder-and-joint network and greedy decoding. The
// recording of helloWorldTokens() gives "hello world"; the text survives
// what the program's recording road does to it (silence around it, an offset
// off the frame grid, a gain, 16-bit samples, capture at another rate).

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace parakeet_fixture {

// The export folder (in the source tree: copy it before changing anything).
QString exportFolder();
// The names of its files.
QStringList exportFiles();
// A model the runtime must refuse, by name, from parakeet_tdt_variants/:
// "encoder-wrong-input-name.onnx", "encoder-wrong-output-name.onnx",
// "encoder-wrong-length-type.onnx", "encoder-wide-frames.onnx",
// "decoder_joint-wrong-output-name.onnx".
QString variantPath(const QString& name);

// The vocabulary's ids: "<unk>", "▁hel", "lo", "▁wor", "ld", "▁mur", "me",
// "la", ".", and the blank "<blk>".
enum Token : std::int32_t { unk = 0, hel, lo, wor, ld, mur, me, la, period, blank };

inline constexpr int kSampleRate = 16000;
inline constexpr double kFrameSeconds = 0.08;  // one encoder frame

// The tokens of "hello world": ▁hel lo ▁wor ld.
std::vector<std::int32_t> helloWorldTokens();
inline const QString kHelloWorldText = QStringLiteral("hello world");

// The tone of a token (hel ... period; 0 for the others).
double toneFrequency(std::int32_t token);

// Where a recording puts its tones, in encoder frames.
struct RecordingLayout {
    int leadFrames = 5;
    int toneFrames = 4;
    int gapFrames = 2;
    int tailFrames = 5;
};

// The first frame of the tone of the `index`-th token: the frame the model
// emits it at (its start is that frame × 0.08 s).
int toneStartFrame(std::size_t index, const RecordingLayout& layout = {});
// The length of the recording of `tokenCount` tokens in frames.
int recordingFrames(std::size_t tokenCount, const RecordingLayout& layout = {});

// The recording of `tokens` (each different from the one before it) as mono
// samples in -1 ... 1 at `sampleRate`: the same samples on every call.
std::vector<float> recording(const std::vector<std::int32_t>& tokens, const RecordingLayout& layout = {},
                             int sampleRate = kSampleRate);
std::vector<float> helloWorldRecording();

// Writes mono 16-bit PCM WAV (x × 32768 rounded, limited to 16 bits). False,
// with a description in `error`, when the file cannot be written.
bool writeWav(const QString& path, const std::vector<float>& samples, int sampleRate = kSampleRate,
              QString* error = nullptr);
// The "hello world" recording as a 16 kHz WAV file.
bool writeHelloWorldWav(const QString& path, QString* error = nullptr);

}  // namespace parakeet_fixture
