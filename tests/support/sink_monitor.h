#pragma once

// What a PulseServerFixture's null sink played: a recorder of its monitor
// (parec, 16 kHz mono 16-bit) and the dominant frequency of a stretch of it.

#include "support/servers.h"
#include "support/test_support.h"

#include <QFile>
#include <QProcess>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

class SinkMonitorRecorder {
public:
    static constexpr int kRate = 16000;

    // Starts recording "virtmic_sink.monitor" into a file under `folder`;
    // ok() once the server reports the recording stream.
    SinkMonitorRecorder(const PulseServerFixture& pulse, const QString& folder)
        : pulse_(pulse), path_(folder + QStringLiteral("/monitor.raw")) {
        process_ = std::make_unique<QProcess>();
        process_->setStandardOutputFile(path_);
        process_->start(QStringLiteral("parec"),
                        {QStringLiteral("-d"), QStringLiteral("virtmic_sink.monitor"), QStringLiteral("--rate=16000"),
                         QStringLiteral("--channels=1"), QStringLiteral("--format=s16le"), QStringLiteral("--raw"),
                         QStringLiteral("--latency-msec=20")});
        ok_ = process_->waitForStarted(5000) &&
              waitUntil([this] { return !pulse_.pactl({QStringLiteral("list"), QStringLiteral("short"),
                                                       QStringLiteral("source-outputs")})
                                             .trimmed()
                                             .isEmpty(); },
                        5000);
    }
    ~SinkMonitorRecorder() { finish(); }

    bool ok() const { return ok_; }

    // Samples recorded so far, as floats.
    std::vector<float> samples() const {
        const QByteArray bytes = readFileBytes(path_);
        std::vector<float> out(std::size_t(bytes.size() / 2));
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::int16_t v = 0;
            std::memcpy(&v, bytes.constData() + 2 * i, 2);
            out[i] = float(v) / 32768.0f;
        }
        return out;
    }

    void finish() {
        if (!process_) return;
        process_->terminate();
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(3000);
        }
        process_.reset();
    }

private:
    const PulseServerFixture& pulse_;
    QString path_;
    std::unique_ptr<QProcess> process_;
    bool ok_ = false;
};

// The root mean square of samples [from, to).
inline double rmsOf(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0.0;
    to = std::min(to, samples.size());
    if (from >= to) return 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

// The indices of the first and one past the last sample louder than `level`.
inline std::pair<std::size_t, std::size_t> loudRange(const std::vector<float>& samples, float level = 0.05f) {
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > level) {
            first = std::min(first, i);
            last = i + 1;
        }
    }
    return first < last ? std::pair{first, last} : std::pair{std::size_t(0), std::size_t(0)};
}

// The frequency (in steps of 5 Hz from 50 to 4000 Hz) with the most power in
// samples [from, to) at `rate`, by the Goertzel filter.
inline double dominantFrequency(const std::vector<float>& samples, std::size_t from, std::size_t to,
                                int rate = SinkMonitorRecorder::kRate) {
    to = std::min(to, samples.size());
    double best = 0.0, bestPower = -1.0;
    for (double f = 50.0; f <= 4000.0; f += 5.0) {
        const double coefficient = 2.0 * std::cos(2.0 * M_PI * f / rate);
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t i = from; i < to; ++i) {
            const double s0 = samples[i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}
