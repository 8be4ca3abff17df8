// The recorder's conditioning of a finished recording: level normalisation,
// padding with silence, and the silence test the controller runs before
// transcribing. See audio_recorder.h for the contract of each step.

#include "audio/audio_recorder.h"

#include "base/debug_logger.h"
#include "audio/wav_file.h"
#include "platform/system_log.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <unistd.h>

namespace {

constexpr float kLevelFloorDb = -120.0f;
// The threshold and the floor belong together: 20 * log10(1e-6) is -120, so levels meet the floor
// without a jump. Change both or neither.
constexpr float kLevelThreshold = 1e-6f;
constexpr float kHighPassCutoff = 80.0f;
constexpr float kTwoPi = 6.283185f;
// Twice the filter's Q of about 0.7071, which gives a Butterworth response: flat above the cutoff,
// with no peak near it.
constexpr float kTwiceQ = 1.4142f;
constexpr float kTargetRmsDb = -20.0f;
constexpr float kMaxGainDb = 24.0f;
constexpr float kMinAppliedGainDb = 1.0f;  // a gain must exceed this to be applied
constexpr float kSoftClipThreshold = 0.9f;
constexpr double kLeadSeconds = 0.5;
constexpr double kTrailSeconds = 0.2;
constexpr double kMinimumPaddedSeconds = 2.0;
// Must not be shorter than kLeadSeconds, or not longer than needed: it skips the lead that
// padAudio puts in front, so the two change together.
constexpr double kSilenceSkipSeconds = 0.5;
// About 0.0079 of full scale.
constexpr float kSilenceThresholdDb = -42.0f;
// Stands in for a peak of zero, whose logarithm is minus infinity; it gives -200 dB.
constexpr float kPeakFloor = 1e-10f;

const SystemLogger& recorderLogger() {
    static const SystemLogger logger(QStringLiteral("AudioRecorder"));
    return logger;
}

// Full scale (1.0) is 0 dB, 0.1 is -20 dB, and anything up to the threshold, zero included, is
// -120 dB.
float levelDb(float level) { return level > kLevelThreshold ? 20.0f * std::log10(level) : kLevelFloorDb; }

// Vector measurements over a run of samples. The loops are written so that the
// compiler vectorises them (the reductions with OpenMP SIMD pragmas; sums are
// kept in double precision so that an hour of audio measures as exactly as a
// second of it).
float rootMeanSquare(const float* x, std::size_t n) {
    // Without this, no samples would mean 0 / 0, a NaN that spreads into every level and gain.
    if (n == 0) return 0.0f;
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * double(x[i]);
    return float(std::sqrt(sum / double(n)));
}

float meanOf(const float* x, std::size_t n) {
    if (n == 0) return 0.0f;
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]);
    return float(sum / double(n));
}

// The largest magnitude and the first index where it occurs (0 and 0 for no samples).
float maxMagnitude(const float* x, std::size_t n, std::size_t* index = nullptr) {
    float peak = 0.0f;
#pragma omp simd reduction(max : peak)
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
    // The vectorised loop keeps only the value, so a second pass finds its place. Exact comparison
    // works because the peak is the magnitude of one of these samples; in all-zero audio it
    // matches at index 0.
    if (index) {
        *index = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::fabs(x[i]) == peak) {
                *index = i;
                break;
            }
        }
    }
    return peak;
}

void addScalar(float* x, std::size_t n, float value) {
    for (std::size_t i = 0; i < n; ++i) x[i] += value;
}

void multiplyScalar(float* x, std::size_t n, float value) {
    for (std::size_t i = 0; i < n; ++i) x[i] *= value;
}

// "/t/recording_A.wav" with "preproc_" gives "/t/preproc_recording_A.wav".
QString prefixedSibling(const QString& url, const QString& prefix) {
    const QFileInfo info(url);
    return info.path() + QLatin1Char('/') + prefix + info.fileName();
}

void removeFile(const QString& path) { (void)::unlink(QFile::encodeName(path).constData()); }

// Writes the three parts of a new file at `path` and completes it. On failure
// the half-written file is removed, never left beside its input, and the
// reason is put in `error`.
template <typename WriteBody>
bool writeNewFile(const QString& path, std::uint32_t sampleRate, QString* error, WriteBody&& body) {
    WavFileWriter writer(path, sampleRate);
    if (!writer.isOpen()) {
        *error = writer.errorString();
        return false;  // nothing was created
    }
    // Closing counts towards success, since it completes the file. When the body fails, close is
    // not reached here, and the call below closes the file before it is removed.
    if (!body(writer) || !writer.close()) {
        *error = writer.errorString();
        writer.close();
        removeFile(path);
        return false;
    }
    return true;
}

}  // namespace

// Coefficients of the usual second-order high-pass section. At 16 kHz and 80 Hz, w0 is 0.0314,
// alpha 0.0222, b0 and b2 0.978 and b1 -1.956. The three b values add up to zero, which is why a
// constant input fades to nothing.
void AudioRecorder::applyHighPassFilter(float* samples, std::size_t count, float sampleRate, float cutoff) {
    if (count == 0) return;
    const float w0 = kTwoPi * cutoff / sampleRate;
    const float s = std::sin(w0);
    const float c = std::cos(w0);
    const float alpha = s / kTwiceQ;
    // Every coefficient is divided by a0 up front, so the loop needs no division.
    const float a0 = 1.0f + alpha;
    const float b0 = ((1.0f + c) / 2.0f) / a0;
    const float b1 = -(1.0f + c) / a0;
    const float b2 = b0;
    const float a1 = -2.0f * c / a0;
    const float a2 = (1.0f - alpha) / a0;
    // Zero history treats the audio as if silence came before it; a constant offset would then act
    // as a sudden step at the first sample. preprocessAudio takes the mean off first.
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    for (std::size_t n = 0; n < count; ++n) {
        // Read before the slot is overwritten below, since input and output share the buffer.
        const float x0 = samples[n];
        const float y0 = b0 * x0 + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x0;  // the input history keeps the unfiltered values
        y2 = y1;
        y1 = y0;
        samples[n] = y0;
    }
}

void AudioRecorder::applySoftClip(float* samples, std::size_t count) {
    const float t = kSoftClipThreshold;
    const float k = 1.0f - kSoftClipThreshold;  // the knee width, 0.100000024 in single precision
    for (std::size_t i = 0; i < count; ++i) {
        const float v = samples[i];
        if (v > t) {
            // The curve leaves the straight line at 0.9 with the same slope, so there is no kink.
            // An input of 1.0 becomes 0.9 + 0.1 * tanh(1), about 0.976, and 2.0 comes out at
            // practically 1.0.
            samples[i] = t + k * std::tanh((v - t) / k);
        } else if (v < -t) {
            // The mirror image: the quotient is positive again, so -1.0 becomes about -0.976.
            samples[i] = -t + (-k) * std::tanh((v + t) / (-k));
        }
    }
}

QString AudioRecorder::preprocessAudio(const QString& url) {
    const SystemLogger& logger = recorderLogger();
    QString error;
    const std::unique_ptr<WavFileReader> file = WavFileReader::open(url, &error);
    if (!file) {
        logger.error(QStringLiteral("Audio preprocessing failed: %1").arg(error));
        return url;
    }
    const std::uint64_t n = file->length();
    // Nothing to measure or filter; the input stays in place and remains the result.
    if (n == 0) return url;

    std::vector<float> buffer;
    try {
        // Memory is claimed before reading, so that when it runs out the recording goes on
        // unconditioned.
        buffer.reserve(n);
    } catch (const std::bad_alloc&) {
        return url;
    }
    if (!file->readAll(buffer, &error)) {
        logger.error(QStringLiteral("Audio preprocessing failed: %1").arg(error));
        return url;
    }
    float* x = buffer.data();
    const std::size_t count = buffer.size();
    const float fs = float(file->sampleRate());

    // The raw signal as it arrived.
    const float rawDb = levelDb(rootMeanSquare(x, count));
    std::size_t peakIndex = 0;
    const float peakDb = levelDb(maxMagnitude(x, count, &peakIndex));
    const float peakTime = fs > 0 ? float(peakIndex) / fs : 0.0f;

    // DC offset, then rumble below 80 Hz.
    const float m = meanOf(x, count);
    // The order matters: the mean goes first, so that the filter does not start with a jump from
    // zero to the offset.
    addScalar(x, count, -m);
    applyHighPassFilter(x, count, fs, kHighPassCutoff);

    const QString measured = QString::asprintf("[AUDIO-RMS] raw=%.1fdB peak=%.1fdB @%.3fs DC=%+.4f", double(rawDb),
                                               double(peakDb), double(peakTime), double(m));
    const float postRms = rootMeanSquare(x, count);
    // Measured after the filter, so that rumble alone does not count as speech. The test also
    // keeps zero away from the logarithm.
    const bool belowThreshold = postRms <= kLevelThreshold;
    const float postDb = belowThreshold ? kLevelFloorDb : 20.0f * std::log10(postRms);
    if (belowThreshold || postDb <= kLevelFloorDb) {
        DebugLogger::shared().log(measured + QString::asprintf(" postHPF=%.1fdB", double(postDb)) +
                                  QStringLiteral(" \u2192 silent, no gain"));
        logger.info(QStringLiteral("Audio preprocess: silent input, no gain applied"));
        // Silent audio is still written, with offset and rumble removed, so the name and the
        // deletion of the input are the same as for speech.
        return writeProcessedAudio(buffer, url, *file);
    }

    const float needed = kTargetRmsDb - postDb;
    // Speech at -32 dB needs 12 dB and gets it, a factor of about 3.98. At -50 dB it needs 30 but
    // gets 24, a factor of about 15.8. At -15 dB the need is -5, which becomes 0: loud audio is
    // never turned down.
    const float gain = std::max(std::min(needed, kMaxGainDb), 0.0f);
    if (gain > kMinAppliedGainDb) {
        multiplyScalar(x, count, std::pow(10.0f, gain / 20.0f));
        // Limits only what the gain may have pushed too high; audio that was not raised is not
        // clipped here.
        applySoftClip(x, count);
    }

    // Measured after gain and clipping, so the log shows the levels of the samples being written.
    const float finalRmsDb = levelDb(rootMeanSquare(x, count));
    const float finalPeakDb = levelDb(maxMagnitude(x, count));
    const QString cappedNote =
        needed > kMaxGainDb ? QString::asprintf(" (capped from +%.1fdB)", double(needed)) : QString();
    DebugLogger::shared().log(measured +
                              QString::asprintf(" postHPF=%.1fdB gain=+%.1fdB", double(postDb), double(gain)) +
                              cappedNote +
                              QString::asprintf(" \u2192 final RMS=%.1fdB peak=%.1fdB", double(finalRmsDb),
                                                double(finalPeakDb)));
    // The gain printed is the limited one, also when it was too small to apply.
    logger.info(QStringLiteral("Audio preprocess: RMS %1 \u2192 %2 dB (+%3 dB)%4")
                    .arg(QString::asprintf("%.1f", double(postDb)), QString::asprintf("%.1f", double(finalRmsDb)),
                         QString::asprintf("%.1f", double(gain)), cappedNote));
    return writeProcessedAudio(buffer, url, *file);
}

QString AudioRecorder::writeProcessedAudio(const std::vector<float>& samples, const QString& url,
                                           const WavFileReader& sourceFile) {
    const QString newURL = prefixedSibling(url, QStringLiteral("preproc_"));
    QString error;
    const bool written = writeNewFile(newURL, sourceFile.format().sampleRate, &error, [&](WavFileWriter& writer) {
        return writer.appendFloat(samples.data(), samples.size());
    });
    if (!written) {
        recorderLogger().error(QStringLiteral("Audio preprocess write failed: %1").arg(error));
        // The source has not been touched yet, so it is still a complete recording to go on with.
        return url;
    }
    removeFile(url);  // a failed deletion leaves the input behind; the new file is still the result
    return newURL;
}

QString AudioRecorder::padAudio(const QString& url) {
    const SystemLogger& logger = recorderLogger();
    QString error;
    const std::unique_ptr<WavFileReader> file = WavFileReader::open(url, &error);
    if (!file) {
        logger.error(QStringLiteral("Failed to pad audio: %1").arg(error));
        return url;
    }
    const double fs = file->sampleRate();
    const std::uint64_t n = file->length();

    // Durations become whole frames, cut down: at 16 kHz the lead is 8000 frames and the basic
    // trail 3200.
    const auto lead = std::uint32_t(kLeadSeconds * fs);
    const auto trailBase = std::uint32_t(kTrailSeconds * fs);
    const double duration = double(n) / fs;
    const double total = kLeadSeconds + duration + kTrailSeconds;
    // One second at 16 kHz makes 1.7 s with its padding; the missing 0.3 s adds 4800 frames, the
    // trail becomes 8000 and the file 32000 frames, or 2.0 s. A 1.5 s recording already reaches
    // 2.2 s and gets no extra.
    const std::uint32_t extra = total < kMinimumPaddedSeconds ? std::uint32_t((kMinimumPaddedSeconds - total) * fs) : 0;
    const std::uint32_t trail = trailBase + extra;  // the shortfall goes to the trail, not the lead
    logger.info(QString::asprintf("Padding audio: %.2fs \u2192 +%fs lead, +%.2fs trail", duration, kLeadSeconds,
                                  double(trail) / fs));

    std::vector<float> audio;
    try {
        audio.reserve(n);
    } catch (const std::bad_alloc&) {
        return url;
    }
    if (!file->readAll(audio, &error)) {
        logger.error(QStringLiteral("Failed to pad audio: %1").arg(error));
        return url;
    }

    const QString newURL = prefixedSibling(url, QStringLiteral("padded_"));
    const bool written = writeNewFile(newURL, file->format().sampleRate, &error, [&](WavFileWriter& writer) {
        // Written in playing order; the first part that fails skips the rest, and writeNewFile
        // removes the file.
        return writer.appendSilence(lead) && writer.appendFloat(audio.data(), audio.size()) &&
               writer.appendSilence(trail);
    });
    if (!written) {
        logger.error(QStringLiteral("Failed to pad audio: %1").arg(error));
        return url;
    }
    // Only now, with the new file complete, may the input go; before this point every failure
    // returns a path that still exists.
    removeFile(url);
    return newURL;
}

bool AudioRecorder::isSilent(const QString& url) {
    const SystemLogger logger(QStringLiteral("AudioRecorder"));
    QString error;
    const std::unique_ptr<WavFileReader> file = WavFileReader::open(url, &error);
    if (!file) {
        logger.error(QStringLiteral("Silence detection failed: %1").arg(error));
        // A file that cannot be judged counts as not silent, so a read error is not mistaken for
        // an absence of speech.
        return false;
    }
    const double fs = file->sampleRate();
    const std::uint64_t n = file->length();
    if (n == 0) return true;
    // The first half second is the lead silence the padding put in front.
    const auto skip = std::uint32_t(kSilenceSkipSeconds * fs);
    // Nothing follows the lead. This also keeps the unsigned n - skip below from wrapping round to
    // a huge count.
    if (n <= skip) return true;

    std::vector<float> samples;
    try {
        samples.reserve(n - skip);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!file->read(skip, n - skip, samples, &error)) {
        logger.error(QStringLiteral("Silence detection failed: %1").arg(error));
        return false;
    }
    // The peak decides, not the average, so one short sound above the threshold is enough to make
    // the file not silent.
    const float peak = std::max(maxMagnitude(samples.data(), samples.size()), kPeakFloor);
    const float peakDb = 20.0f * std::log10(peak);
    logger.info(QString::asprintf("Audio peak: %.1f dB (threshold: %f dB)", double(peakDb), double(kSilenceThresholdDb)));
    // A peak of 0.0079 is about -42.05 dB and counts as silent; 0.008, about -41.94 dB, does not.
    return peakDb < kSilenceThresholdDb;
}
