#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// The input features of the Whisper models: the log-mel spectrogram of one
// 30-second window of 16 kHz mono audio.
//
// The computation, step by step:
//   1. the samples are cut or padded with zeros to 480,000 (30 s);
//   2. 200 samples (half the FFT size) are added before and after by
//      reflection (x[200] ... x[1] before, x[N-2] ... x[N-201] after);
//   3. a frame every 160 samples (10 ms), 3001 of them, of which the last
//      is dropped: 3000 frames;
//   4. each frame weighted by a periodic 400-sample Hann window
//      (0.5 - 0.5 cos(2 pi n / 400)), its 400-point FFT taken and its power
//      spectrum kept (201 bins, 0 ... 8000 Hz);
//   5. `melBins` triangular mel filters on the Slaney mel scale over
//      0 ... 8000 Hz, each scaled to unit area (Slaney normalisation);
//   6. log10(max(energy, 1e-10));
//   7. every value raised to at least the window's maximum minus 8;
//   8. (value + 4) / 4.
// The result is row-major [melBins][3000], as the encoder takes it
// ("input_features" [1, melBins, 3000]).
//
// An extractor holds its FFT plan and scratch buffers: one instance is used
// from one thread at a time; instances on different threads are independent.
class WhisperFeatureExtractor {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kWindowSamples = 480000;  // 30 s
    static constexpr int kHopLength = 160;
    static constexpr int kFftSize = 400;
    static constexpr int kFrameCount = kWindowSamples / kHopLength;  // 3000
    static constexpr int kMaximumMelBins = 256;

    virtual ~WhisperFeatureExtractor() = default;

    virtual int melBins() const = 0;
    // The features of `count` samples in -1 ... 1 (cut or padded to 30 s)
    // into `out`, resized to melBins() × 3000 values.
    virtual void extract(const float* samples, std::size_t count, std::vector<float>& out) = 0;

    // The front end with `melBins` filters (80, or 128 for large-v3). None
    // for a count outside 1 ... 256.
    static std::unique_ptr<WhisperFeatureExtractor> logMel(int melBins);
};
