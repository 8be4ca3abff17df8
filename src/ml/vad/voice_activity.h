#pragma once

#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

// Voice-activity detection over 16 kHz mono audio: where the speech is, for
// cutting long recordings into segments.
//
// The detector scores windows of 512 samples (32 ms) with a speech
// probability; `speechRegions()` turns those scores into regions in seconds:
//   - speech starts at the first window whose probability reaches
//     `threshold`;
//   - it ends where the probability stays below `negativeThreshold` for at
//     least `minSilenceSeconds` (the end is the first such window's start);
//     a window back at `threshold` in between continues the region;
//   - regions shorter than `minSpeechSeconds` are dropped;
//   - each kept region is widened by `speechPadSeconds` on both sides
//     (clamped to the buffer), and regions that then touch are merged.
// A region still open at the end of the buffer ends there.
//
// The defaults suit the chunking, whose planner cuts in silences of 0.2 s
// and more: short pauses inside a sentence end a region, so cuts can fall
// there, while clicks shorter than a syllable are not speech.
struct SpeechRegion {
    double start = 0.0;  // seconds from the beginning of the buffer
    double end = 0.0;

    bool operator==(const SpeechRegion&) const = default;
};

struct VoiceActivityOptions {
    float threshold = 0.5f;
    float negativeThreshold = 0.35f;
    double minSpeechSeconds = 0.25;
    double minSilenceSeconds = 0.1;
    double speechPadSeconds = 0.03;
};

struct VoiceActivityResult {
    // Empty when the detection ran; otherwise what went wrong.
    QString error;
    // One speech probability (0 ... 1) per 512-sample window, the last
    // window zero-padded.
    std::vector<float> probabilities;
    // In time order, not overlapping.
    std::vector<SpeechRegion> regions;

    bool ok() const { return error.isEmpty(); }
};

// A detection fed block by block: the recurrent state, the context and a
// window left short run on from one block to the next, so that the
// probabilities of a recording are the same however it is cut into blocks
// (and the same as detect() gives for the whole of it). One thread at a time.
class VoiceActivityStream {
public:
    virtual ~VoiceActivityStream() = default;
    // Scores the windows that `samples` complete (a window left short waits
    // for the next block), appending their probabilities. False, with
    // `error` set, when the detection failed; the stream is then of no more use.
    virtual bool push(const float* samples, std::size_t count, std::vector<float>& probabilities, QString& error) = 0;
    // The window left short, zero-padded, when there is one.
    virtual bool finish(std::vector<float>& probabilities, QString& error) = 0;
};

class VoiceActivityDetector {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kWindowSamples = 512;

    virtual ~VoiceActivityDetector() = default;

    // The speech probability of each 512-sample window of `count` samples at
    // 16 kHz in -1 ... 1, and the regions `options` make of them. Every call
    // starts from a fresh recurrent state; calls may run on several threads
    // at once. Never throws: a failure is the result's error.
    virtual VoiceActivityResult detect(const float* samples, std::size_t count,
                                       const VoiceActivityOptions& options = {}) const = 0;
    // A detection fed block by block, from a fresh state, that lives no
    // longer than this detector; none for a detector that can only take a
    // whole buffer (then detect() is the only way).
    virtual std::unique_ptr<VoiceActivityStream> openStream() const { return nullptr; }

    // The Silero VAD v5 detector on the model file at `modelPath`. None, with
    // `error` set, when the file is missing, is not a model, or its inputs
    // and outputs are not the ones of Silero v5.
    static std::unique_ptr<VoiceActivityDetector> silero(const QString& modelPath, QString& error);

    // Where the program's copy of the Silero v5 model is: the first
    // "share/murmela/silero_vad_v5.onnx" found in the executable's folder or
    // one of its three parents (the build tree keeps it at
    // <build>/share/murmela, an installation at <prefix>/share/murmela beside
    // <prefix>/bin). The environment variable MURMELA_SILERO_VAD_MODEL, when
    // set, names the file instead. Empty when none exists.
    static QString bundledSileroModelPath();
};

// The regions of `probabilities` (one per 512-sample window) over a buffer of
// `totalSamples` samples at 16 kHz, by the rules above.
std::vector<SpeechRegion> speechRegions(const std::vector<float>& probabilities, std::size_t totalSamples,
                                        const VoiceActivityOptions& options);

// speechRegions() a window at a time, for a detection that streams: the
// length of the whole buffer is known from the start (it bounds the padding
// and ends a region still open), the probabilities come in order, and a
// region is handed out as final as soon as no later window can change it
// (move its end or merge another region into it). The regions handed out,
// then those of finish(), are exactly speechRegions() of all the
// probabilities.
class SpeechRegionTracker {
public:
    SpeechRegionTracker(std::size_t totalSamples, const VoiceActivityOptions& options);
    // The probability of the next window.
    void push(float probability);
    // No more windows: every region is final.
    void finish();
    // The regions that became final since the last call, in time order.
    std::vector<SpeechRegion> takeFinal();
    // Every region so far, final or not.
    const std::vector<SpeechRegion>& regions() const { return out_; }

private:
    void close(std::size_t from, std::size_t to);

    std::size_t totalSamples_;
    VoiceActivityOptions options_;
    std::size_t minSilence_;
    std::size_t minSpeech_;
    std::size_t window_ = 0;  // index of the next window
    bool inSpeech_ = false;
    std::size_t start_ = 0;
    std::size_t silenceFrom_ = 0;
    bool silent_ = false;
    bool finished_ = false;
    std::vector<SpeechRegion> out_;
    std::size_t handedOut_ = 0;
};
