// The NeMo log-mel front end (see speech_features.h) on FFTW's single-precision
// real-to-complex transform.
//
// Only valid frames are transformed: the frames past them are zero in the
// result anyway. The mel filters are computed once, in double precision, as
// the non-zero run of each triangle, so a frame costs one 512-point FFT, about
// two multiply-adds per spectrum bin and one log per filter. Logs and the
// per-row statistics are taken in double precision.
//
// FFTW plans are made and destroyed under the process's planner lock
// (fftw_planner_p.h).

#include "ml/speech_features.h"

#include "ml/fftw_planner_p.h"
#include "ml/slaney_mel_p.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

constexpr int kBins = SpeechFeatureExtractor::kFftSize / 2 + 1;
constexpr int kPadding = SpeechFeatureExtractor::kFftSize / 2;
constexpr int kWindowOffset = (SpeechFeatureExtractor::kFftSize - SpeechFeatureExtractor::kWindowLength) / 2;
constexpr double kPreEmphasis = 0.97;
constexpr double kLogGuard = 1.0 / 16777216.0;  // 2^-24
constexpr double kDeviationGuard = 1e-5;
constexpr double kUpperFrequency = SpeechFeatureExtractor::kSampleRate / 2.0;

class NemoLogMel final : public SpeechFeatureExtractor {
public:
    explicit NemoLogMel(int featureCount)
        : featureCount_(featureCount),
          filters_(slaney_mel::filters(featureCount, kBins, kUpperFrequency)),
          window_(kWindowLength) {
        for (int n = 0; n < kWindowLength; ++n)
            window_[std::size_t(n)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(n) / double(kWindowLength - 1)));
    }

    NemoLogMel(const NemoLogMel&) = delete;
    NemoLogMel& operator=(const NemoLogMel&) = delete;

    int featureCount() const override { return featureCount_; }

    SpeechFeatureMatrix extract(const float* samples, std::size_t count) override {
        SpeechFeatureMatrix result;
        result.featureCount = featureCount_;
        if (count == 0 || samples == nullptr) return result;
        const std::size_t valid = count / std::size_t(kHopLength);
        result.validFrameCount = int(valid);
        result.frameCount = int(valid) + 1;
        const std::size_t frames = std::size_t(result.frameCount);
        result.values.assign(std::size_t(featureCount_) * frames, 0.0f);
        if (valid == 0) return result;

        // The pre-emphasised signal with its zero padding on both sides.
        padded_.assign(count + 2 * std::size_t(kPadding), 0.0f);
        float* emphasised = padded_.data() + kPadding;
        emphasised[0] = samples[0];
        for (std::size_t i = 1; i < count; ++i)
            emphasised[i] = float(double(samples[i]) - kPreEmphasis * double(samples[i - 1]));

        power_.resize(kBins);
        for (std::size_t t = 0; t < valid; ++t) {
            const float* source = padded_.data() + t * std::size_t(kHopLength) + kWindowOffset;
            float* windowed = fft_.input() + kWindowOffset;
            for (int n = 0; n < kWindowLength; ++n) windowed[n] = source[n] * window_[std::size_t(n)];
            fft_.execute();
            for (int bin = 0; bin < kBins; ++bin) {
                const float re = fft_.output()[bin][0];
                const float im = fft_.output()[bin][1];
                power_[std::size_t(bin)] = re * re + im * im;
            }
            for (int m = 0; m < featureCount_; ++m) {
                const slaney_mel::Filter& filter = filters_[std::size_t(m)];
                const float* bins = power_.data() + filter.firstBin;
                double energy = 0.0;
                for (std::size_t k = 0; k < filter.weights.size(); ++k) energy += double(filter.weights[k]) * double(bins[k]);
                result.values[std::size_t(m) * frames + t] = float(std::log(energy + kLogGuard));
            }
        }

        for (int m = 0; m < featureCount_; ++m) {
            float* row = result.values.data() + std::size_t(m) * frames;
            double sum = 0.0;
            for (std::size_t t = 0; t < valid; ++t) sum += row[t];
            const double mean = sum / double(valid);
            double squares = 0.0;
            for (std::size_t t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
            const double deviation = valid > 1 ? std::sqrt(squares / double(valid - 1)) : 0.0;
            const double scale = 1.0 / (deviation + kDeviationGuard);
            for (std::size_t t = 0; t < valid; ++t) row[t] = float((row[t] - mean) * scale);
        }
        return result;
    }

private:
    int featureCount_;
    std::vector<slaney_mel::Filter> filters_;
    std::vector<float> window_;
    std::vector<float> padded_;
    std::vector<float> power_;
    fftw_detail::RealFft fft_{kFftSize};
};

}  // namespace

std::unique_ptr<SpeechFeatureExtractor> SpeechFeatureExtractor::logMel(int featureCount) {
    if (featureCount < 1 || featureCount > kMaximumFeatureCount) return nullptr;
    return std::make_unique<NemoLogMel>(featureCount);
}
