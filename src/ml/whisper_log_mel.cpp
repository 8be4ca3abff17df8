// The Whisper log-mel front end (see whisper_features.h) on FFTW's
// single-precision real-to-complex transform.
//
// Frames whose windowed samples are all zero (the padding of a short
// recording) are not transformed: their power spectrum is zero. The mel
// filters are the non-zero runs of the Slaney triangles, so a frame costs one
// 400-point FFT, about two multiply-adds per spectrum bin and one log per
// filter. Mel energies and their logs are taken in double precision.
//
// FFTW plans are made and destroyed under the process's planner lock
// (fftw_planner_p.h).

#include "ml/whisper_features.h"

#include "ml/fftw_planner_p.h"
#include "ml/slaney_mel_p.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

using Features = WhisperFeatureExtractor;

constexpr int kBins = Features::kFftSize / 2 + 1;  // 201
constexpr int kPadding = Features::kFftSize / 2;   // 200, by reflection
constexpr double kUpperFrequency = Features::kSampleRate / 2.0;
constexpr double kFloor = 1e-10;
constexpr double kDynamicRange = 8.0;  // log10 units below the maximum

class WhisperLogMel final : public WhisperFeatureExtractor {
public:
    explicit WhisperLogMel(int melBins)
        : melBins_(melBins),
          filters_(slaney_mel::filters(melBins, kBins, kUpperFrequency)),
          window_(kFftSize),
          padded_(std::size_t(kWindowSamples) + 2 * kPadding),
          power_(kBins) {
        for (int n = 0; n < kFftSize; ++n)
            window_[std::size_t(n)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(n) / double(kFftSize)));
    }

    WhisperLogMel(const WhisperLogMel&) = delete;
    WhisperLogMel& operator=(const WhisperLogMel&) = delete;

    int melBins() const override { return melBins_; }

    void extract(const float* samples, std::size_t count, std::vector<float>& out) override {
        if (samples == nullptr) count = 0;
        const std::size_t n = std::size_t(kWindowSamples);
        count = std::min(count, n);
        out.resize(std::size_t(melBins_) * std::size_t(kFrameCount));

        // The window, cut or padded with zeros to 30 s, with its reflections.
        float* x = padded_.data() + kPadding;
        std::copy(samples, samples + count, x);
        std::fill(x + count, x + n, 0.0f);
        for (int i = 1; i <= kPadding; ++i) {
            x[-i] = x[i];
            x[n - 1 + std::size_t(i)] = x[n - 1 - std::size_t(i)];
        }

        double maximum = -HUGE_VAL;
        const std::size_t frames = std::size_t(kFrameCount);
        for (std::size_t t = 0; t < frames; ++t) {
            const float* source = padded_.data() + t * std::size_t(kHopLength);
            const bool silent = std::all_of(source, source + kFftSize, [](float v) { return v == 0.0f; });
            if (silent) {
                std::fill(power_.begin(), power_.end(), 0.0f);
            } else {
                for (int k = 0; k < kFftSize; ++k) fft_.input()[k] = source[k] * window_[std::size_t(k)];
                fft_.execute();
                for (int bin = 0; bin < kBins; ++bin) {
                    const float re = fft_.output()[bin][0];
                    const float im = fft_.output()[bin][1];
                    power_[std::size_t(bin)] = re * re + im * im;
                }
            }
            for (int m = 0; m < melBins_; ++m) {
                const slaney_mel::Filter& filter = filters_[std::size_t(m)];
                const float* bins = power_.data() + filter.firstBin;
                double energy = 0.0;
                for (std::size_t k = 0; k < filter.weights.size(); ++k)
                    energy += double(filter.weights[k]) * double(bins[k]);
                const double value = std::log10(std::max(energy, kFloor));
                maximum = std::max(maximum, value);
                out[std::size_t(m) * frames + t] = float(value);
            }
        }

        const float floor = float(maximum - kDynamicRange);
        for (float& v : out) v = (std::max(v, floor) + 4.0f) / 4.0f;
    }

private:
    int melBins_;
    std::vector<slaney_mel::Filter> filters_;
    std::vector<float> window_;
    std::vector<float> padded_;
    std::vector<float> power_;
    fftw_detail::RealFft fft_{kFftSize};
};

}  // namespace

std::unique_ptr<WhisperFeatureExtractor> WhisperFeatureExtractor::logMel(int melBins) {
    if (melBins < 1 || melBins > kMaximumMelBins) return nullptr;
    return std::make_unique<WhisperLogMel>(melBins);
}
