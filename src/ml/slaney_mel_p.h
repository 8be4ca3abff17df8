#pragma once

// The Slaney mel filter bank shared by the log-mel front ends of this folder
// (the NeMo one of the Parakeet models, the Whisper one): triangles between
// consecutive points of the Slaney mel scale over 0 ... `upperFrequency`,
// each scaled to unit area (Slaney normalisation), over the `bins` bins of a
// power spectrum that spans 0 ... `upperFrequency`.
//
// The filters are computed in double precision and kept as the non-zero run
// of each triangle, so applying one costs about two multiply-adds per bin.

#include <algorithm>
#include <cmath>
#include <vector>

namespace slaney_mel {

// Linear below 1 kHz (200/3 Hz per mel), logarithmic above (27 mels per
// factor 6.4).
inline constexpr double kLinearHzPerMel = 200.0 / 3.0;
inline constexpr double kBreakHz = 1000.0;
inline constexpr double kBreakMel = kBreakHz / kLinearHzPerMel;  // 15

inline double logStep() { return std::log(6.4) / 27.0; }

inline double hzToMel(double hz) {
    if (hz < kBreakHz) return hz / kLinearHzPerMel;
    return kBreakMel + std::log(hz / kBreakHz) / logStep();
}

inline double melToHz(double mel) {
    if (mel < kBreakMel) return mel * kLinearHzPerMel;
    return kBreakHz * std::exp(logStep() * (mel - kBreakMel));
}

struct Filter {
    int firstBin = 0;
    std::vector<float> weights;  // bins firstBin ... firstBin + size - 1
};

inline std::vector<Filter> filters(int count, int bins, double upperFrequency) {
    const double lowMel = hzToMel(0.0);
    const double highMel = hzToMel(upperFrequency);
    std::vector<double> edges(std::size_t(count) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i)
        edges[i] = melToHz(lowMel + (highMel - lowMel) * double(i) / double(count + 1));

    std::vector<Filter> out(static_cast<std::size_t>(count));
    for (int m = 0; m < count; ++m) {
        const double lower = edges[std::size_t(m)];
        const double centre = edges[std::size_t(m) + 1];
        const double upper = edges[std::size_t(m) + 2];
        const double area = 2.0 / (upper - lower);
        Filter& filter = out[std::size_t(m)];
        filter.firstBin = -1;
        for (int bin = 0; bin < bins; ++bin) {
            const double hz = upperFrequency * double(bin) / double(bins - 1);
            const double rising = (hz - lower) / (centre - lower);
            const double falling = (upper - hz) / (upper - centre);
            const double weight = std::max(0.0, std::min(rising, falling)) * area;
            if (weight <= 0.0) {
                if (filter.firstBin >= 0) break;
                continue;
            }
            // A triangle is non-zero on one run of bins.
            if (filter.firstBin < 0) filter.firstBin = bin;
            filter.weights.push_back(float(weight));
        }
        if (filter.firstBin < 0) filter.firstBin = 0;  // narrower than a bin: always zero
    }
    return out;
}

}  // namespace slaney_mel
