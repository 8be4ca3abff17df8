#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// The input features of the Parakeet recognisers: the NeMo log-mel
// spectrogram of 16 kHz mono audio, normalised per feature.
//
// The computation, step by step:
//   1. pre-emphasis y[0] = x[0], y[n] = x[n] - 0.97 x[n-1];
//   2. 256 zero samples (half the FFT size) added before and after;
//   3. a frame every 160 samples (10 ms): 1 + samples / 160 frames;
//   4. each frame weighted by a symmetric 400-sample Hann window
//      (0.5 - 0.5 cos(2 pi n / 399)) centred in a 512-point FFT (56 zeros on
//      either side), and its power spectrum taken (257 bins, 0 ... 8000 Hz);
//   5. `featureCount` triangular mel filters on the Slaney mel scale over
//      0 ... 8000 Hz, each scaled to unit area (Slaney normalisation);
//   6. the natural log of (filter energy + 2^-24);
//   7. each feature row normalised over the valid frames, samples / 160 of
//      them: minus its mean, divided by (standard deviation + 1e-5), the
//      variance taken with n - 1. With fewer than two valid frames the
//      deviation counts as 0.
// Frames past the valid ones (the last frame, which only the end padding
// fills) are set to 0, as the models were trained with. The encoder is given
// all frames and the valid count as its length.
//
// An extractor holds its FFT plan and scratch buffers: one instance is used
// from one thread at a time; instances on different threads are independent.
struct SpeechFeatureMatrix {
    int featureCount = 0;
    // Columns of `values`: 1 + samples / 160, or 0 for no samples at all.
    int frameCount = 0;
    // The frames the audio fills: samples / 160.
    int validFrameCount = 0;
    // Row-major [featureCount][frameCount].
    std::vector<float> values;

    float at(int feature, int frame) const { return values[std::size_t(feature) * std::size_t(frameCount) + std::size_t(frame)]; }
};

class SpeechFeatureExtractor {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kHopLength = 160;
    static constexpr int kWindowLength = 400;
    static constexpr int kFftSize = 512;
    static constexpr int kMaximumFeatureCount = 256;

    virtual ~SpeechFeatureExtractor() = default;

    // The number of mel filters (rows of the result).
    virtual int featureCount() const = 0;
    // The features of `count` samples at 16 kHz in -1 ... 1.
    virtual SpeechFeatureMatrix extract(const float* samples, std::size_t count) = 0;

    // The NeMo log-mel front end with `featureCount` mel filters (80 for
    // Parakeet TDT v2, 128 for v3). None for a count outside 1 ... 256.
    static std::unique_ptr<SpeechFeatureExtractor> logMel(int featureCount);
};
