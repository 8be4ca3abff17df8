#pragma once

// Helpers for the tests that record through PulseServerFixture's virtual
// microphone: a test tone, its pitch and loudness in a recording, and the
// server's modules.

#include "audio/wav_file.h"
#include "support/servers.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace capture_test {

// A 440 Hz tone of `seconds` at 48 kHz stereo, -6 dBFS, with 0.5 s of silence
// at both ends (paplay loses the first tenth of a second).
inline QString makeTone(const QString& folder, double seconds = 3.0) {
    const QString path = folder + QStringLiteral("/tone.wav");
    QProcess sox;
    sox.start(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                      QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-b"),
                                      QStringLiteral("16"), path, QStringLiteral("synth"), QString::number(seconds),
                                      QStringLiteral("sine"), QStringLiteral("440"), QStringLiteral("gain"),
                                      QStringLiteral("-6"), QStringLiteral("pad"), QStringLiteral("0.5"),
                                      QStringLiteral("0.5")});
    sox.waitForFinished(20000);
    return sox.exitCode() == 0 ? path : QString();
}

// The frequency of the loud part of `samples`: one over the mean period
// between positive-going crossings of a tenth of the peak (from below minus
// that to above it). A period more than twice the median one spans a gap in
// the sound and is left out, as are the resampler's faint ripples at the
// edges of a gap, which never reach a tenth of the peak.
inline double dominantFrequency(const std::vector<float>& samples, double rate) {
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    if (peak == 0) return 0;
    const float threshold = peak / 10;
    std::vector<std::size_t> crossings;
    bool below = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] < -threshold) {
            below = true;
        } else if (samples[i] > threshold && below) {
            crossings.push_back(i);
            below = false;
        }
    }
    if (crossings.size() < 2) return 0;
    std::vector<std::size_t> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    std::vector<std::size_t> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const std::size_t median = sorted[sorted.size() / 2];
    std::size_t kept = 0, total = 0;
    for (std::size_t period : periods) {
        if (period >= 2 * median) continue;
        ++kept;
        total += period;
    }
    return total == 0 ? 0 : double(kept) / (double(total) / rate);
}

// Seconds of `samples` louder than -40 dBFS (in 10 ms blocks).
inline double loudSeconds(const std::vector<float>& samples, double rate) {
    const std::size_t block = std::size_t(rate / 100);
    int loud = 0;
    for (std::size_t start = 0; start + block <= samples.size(); start += block) {
        double sum = 0;
        for (std::size_t i = start; i < start + block; ++i) sum += double(samples[i]) * samples[i];
        if (std::sqrt(sum / block) > 0.01) ++loud;
    }
    return loud / 100.0;
}

struct Recording {
    WavFormat format;
    std::vector<float> samples;
};

inline std::optional<Recording> readRecording(const QString& path) {
    QString error;
    std::unique_ptr<WavFileReader> reader = WavFileReader::open(path, &error);
    if (!reader) {
        ADD_FAILURE() << "cannot open " << path.toStdString() << ": " << error.toStdString();
        return std::nullopt;
    }
    Recording recording{reader->format(), {}};
    if (!reader->readAll(recording.samples)) return std::nullopt;
    return recording;
}

// The index of the module whose arguments include `argument` exactly.
inline QString moduleIndex(const PulseServerFixture& pulse, const QString& argument) {
    const QString modules = pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    for (const QString& line : modules.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (fields.contains(argument)) return fields.value(0);
    }
    return {};
}

inline void unloadSource(const PulseServerFixture& pulse, const QString& sourceName) {
    const QString index = moduleIndex(pulse, QStringLiteral("source_name=") + sourceName);
    ASSERT_FALSE(index.isEmpty()) << "no module for " << sourceName.toStdString();
    int code = -1;
    pulse.pactl({QStringLiteral("unload-module"), index}, &code);
    ASSERT_EQ(code, 0);
}

// Plays `wavFile` into the virtual microphone like
// PulseServerFixture::playIntoMicrophone(), with a short latency: the null
// sink then renders in small blocks rather than in blocks of up to two
// seconds, so little of the tone sits in a source's buffers when that source
// is pulled away. The fixture's environment (XDG_RUNTIME_DIR) is inherited.
inline std::unique_ptr<QProcess> playWithShortLatency(const QString& wavFile) {
    auto player = std::make_unique<QProcess>();
    player->start(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=30"), QStringLiteral("-d"),
                                             QStringLiteral("virtmic_sink"), wavFile});
    if (!player->waitForStarted(5000)) return nullptr;
    return player;
}

}  // namespace capture_test
