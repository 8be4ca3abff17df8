#pragma once

// Synthetic speech for the benchmarks: voiced syllables (a pitch with
// harmonics under an envelope) and pauses over background noise, about
// -30 dBFS, the same samples on every run.

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

inline std::vector<float> speechLikeAudio(double seconds, double sampleRate) {
    const std::size_t total = std::size_t(seconds * sampleRate);
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> gaussian;
    std::vector<float> out(total);
    std::size_t at = 0;
    double phase = 0.0;
    while (at < total) {
        const std::size_t syllable = std::size_t((0.12 + 0.2 * uniform(random)) * sampleRate);
        const std::size_t pause = std::size_t(0.05 * sampleRate);
        const double f0 = 95.0 + 130.0 * uniform(random);
        for (std::size_t i = 0; i < syllable && at + i < total; ++i) {
            const double envelope = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(syllable));
            phase += 2.0 * M_PI * f0 / sampleRate;
            double v = 0.0;
            for (int h = 1; h <= 6; ++h) v += std::sin(double(h) * phase) / double(h);
            out[at + i] = float(0.03 * envelope * v);
        }
        at += syllable + pause;
    }
    for (float& v : out) v += float(0.001 * gaussian(random));
    return out;
}
