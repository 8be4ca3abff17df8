// The Parakeet engine's audio: reading a recording into 16 kHz samples, the
// level report, and the recordings of a replay folder.

#include "engines/fluid_audio_engine.h"

#include "audio/wav_file.h"
#include "base/debug_logger.h"

#include <QDir>
#include <QFileInfo>

#include <soxr.h>

#include <algorithm>
#include <optional>
#include <span>
#include <cmath>
#include <limits>

namespace {

void engineLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().logEngine(message, source);
}

[[noreturn]] void fail(const TranscriptionError& error) { throw TranscriptionErrorException(error); }

// The longest recording read in one buffer (frames counted in 32 bits).
constexpr std::uint64_t kMaximumFrames = std::uint64_t(std::numeric_limits<std::int32_t>::max());

// Zero has no logarithm, so it is reported as -100. Full scale, 1.0, is 0 dB and 0.5 is about -6
// dB.
double decibels(double value) { return value > 0.0 ? 20.0 * std::log10(value) : -100.0; }

// The samples at 16 kHz: libsoxr's high-quality conversion of a whole
// buffer; none when it fails.
std::optional<std::vector<float>> resampled(const std::vector<float>& samples, double inputRate) {
    const double ratio = double(FluidAudioEngine::kSampleRate) / inputRate;
    // Rounded up with 16 samples to spare: 48000 samples at 48 kHz need about 16000 places. The
    // output buffer has a fixed size during the conversion, so it must be large enough beforehand.
    const std::size_t capacity = std::size_t(std::ceil(double(samples.size()) * ratio)) + 16;
    std::vector<float> out(capacity);
    std::size_t produced = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // One channel is converted in a single call. The null pointer declines the count of consumed
    // input; only the produced count is needed.
    const soxr_error_t error = soxr_oneshot(inputRate, FluidAudioEngine::kSampleRate, 1, samples.data(), samples.size(),
                                            nullptr, out.data(), capacity, &produced, &io, &quality, &runtime);
    if (error) return std::nullopt;
    // Drops the unused tail of the buffer, which would otherwise be heard as extra silence.
    out.resize(produced);
    return out;
}

// The level report of logAudioLevelsPerSegment(), written as the windows of
// 5 s come: the header first, then one line per window.
class LevelReport {
public:
    // The window is at least one sample, because callers advance their loops by it.
    LevelReport(std::size_t total, int sampleRate, double audioDuration)
        : rate_(sampleRate), window_(std::max<std::size_t>(1, std::size_t(5.0 * sampleRate))) {
        // Counted in samples: 15 s at 16 kHz. A recording of 40 s lists 0.0, 15.0 and 30.0.
        constexpr std::size_t boundaryStep = 240000;
        QStringList boundaries;
        for (std::size_t position = 0; position < total; position += boundaryStep)
            boundaries << QString::asprintf("%.1f", double(position) / sampleRate);
        engineLog(QStringLiteral("[AUDIO-LEVELS] ") + QString::asprintf("%.1f", audioDuration) +
                  QStringLiteral("s audio, chunk boundaries at: ") + boundaries.join(QStringLiteral("s, ")) +
                  QStringLiteral("s"));
    }
    std::size_t window() const { return window_; }
    // The window starting at `start`.
    void line(std::size_t start, std::span<const float> samples) const {
        const std::size_t end = start + samples.size();
        double sum = 0.0;
        float peak = 0.0f;
        for (const float sample : samples) {
            sum += double(sample) * double(sample);
            peak = std::max(peak, std::fabs(sample));
        }
        // Divides by the number of samples given, so the window must not be empty.
        const double rmsDb = decibels(std::sqrt(sum / double(end - start)));
        const double peakDb = decibels(peak);
        // The mark depends on the RMS alone; a window with a single loud click can still carry it.
        const QString suffix = rmsDb < FluidAudioEngine::kSilenceLevelDb ? QStringLiteral(" \u26A0\uFE0F SILENT") : QString();
        engineLog(QString::asprintf("[AUDIO-LEVELS] %5.1f-%5.1fs: RMS=%6.1fdB peak=%6.1fdB", double(start) / rate_,
                                    double(end) / rate_, rmsDb, peakDb) +
                  suffix);
    }

private:
    int rate_;
    std::size_t window_;
};

// The checks made before a recording is read: an open reader, or the
// failure it throws.
std::unique_ptr<WavFileReader> openChecked(const QString& path, const SystemLogger& logger) {
    QString error;
    std::unique_ptr<WavFileReader> reader = WavFileReader::open(path, &error);
    if (!reader) {
        logger.error(QStringLiteral("FluidAudioEngine: Failed to open audio file: %1").arg(path));
        fail(TranscriptionError::audioConversionFailed());
    }
    const std::uint64_t frames = reader->length();
    const double rate = reader->sampleRate();
    // An empty recording gets its own error, checked before the rate so that it is not reported as
    // a failed conversion.
    if (frames < 1) fail(TranscriptionError::emptyAudio());
    // The negated comparison also rejects a NaN rate, and later code divides by the rate. The
    // frame limit of 2147483647 is about 37 hours at 16 kHz.
    if (!(rate > 0.0) || frames > kMaximumFrames) {
        logger.error(QStringLiteral("FluidAudioEngine: Cannot convert audio file (%1 frames at %2 Hz): %3")
                         .arg(frames)
                         .arg(rate)
                         .arg(path));
        fail(TranscriptionError::audioConversionFailed());
    }
    return reader;
}

}  // namespace

// Chooses between two forms of the same audio. A recording at another rate is loaded and converted
// in memory, while one already at 16 kHz is only scanned here, and its open reader is passed on
// with the gain to apply. Either way the peak scaling follows the same rule.
FluidAudioEngine::Recording FluidAudioEngine::openRecording(const QString& path, const SystemLogger& logger) {
    std::shared_ptr<const WavFileReader> reader = openChecked(path, logger);
    if (reader->sampleRate() != double(kSampleRate)) {
        // Converted whole, as readAudioFile() does, and held.
        AudioSamples audio = readAudioFile(path, logger);
        return Recording{SampleSource::inMemory(std::move(audio.samples)), audio.duration};
    }
    const std::size_t total = std::size_t(reader->length());
    const double duration = double(total) / reader->sampleRate();

    // The peak (and the levels as recorded) in blocks of 5 s, so that the
    // level report's windows are whole blocks.
    std::optional<LevelReport> report;
    // Created before the loop because its constructor writes the header line, which has to precede
    // the window lines.
    if (DebugLogger::isEnabled() && duration > 15.0) report.emplace(total, kSampleRate, duration);
    const std::size_t block = std::max<std::size_t>(1, std::size_t(5.0 * kSampleRate));
    std::vector<float> samples;
    float peak = 0.0f;
    // The whole file is scanned before the gain is set: a gain chosen per block would change the
    // loudness from one block to the next. One block at a time is held, so memory use does not
    // grow with the length.
    for (std::size_t at = 0; at < total; at += block) {
        QString error;
        if (!reader->read(at, block, samples, &error)) {
            logger.error(QStringLiteral("FluidAudioEngine: Failed to read audio file: %1 (%2)").arg(path, error));
            fail(TranscriptionError::audioConversionFailed());
        }
        if (report) report->line(at, samples);
        for (const float sample : samples) peak = std::max(peak, std::fabs(sample));
    }
    std::optional<float> gain;
    // Brings the highest peak to 1.0: a peak of 1.25 would give a gain of 0.8. At or below the
    // threshold the gain stays unset.
    if (peak > kPeakScalingThreshold) gain = 1.0f / peak;
    return Recording{SampleSource::wavFile(std::move(reader), gain), duration};
}

FluidAudioEngine::AudioSamples FluidAudioEngine::readAudioFile(const QString& path, const SystemLogger& logger) {
    const std::unique_ptr<WavFileReader> reader = openChecked(path, logger);
    const double rate = reader->sampleRate();
    QString error;
    AudioSamples audio;
    if (!reader->readAll(audio.samples, &error)) {
        logger.error(QStringLiteral("FluidAudioEngine: Failed to read audio file: %1 (%2)").arg(path, error));
        fail(TranscriptionError::audioConversionFailed());
    }
    // Taken before the conversion, while the count still matches the rate. 480000 samples at 48
    // kHz are 10 s; the roughly 160000 left afterwards would give 3.3 s.
    audio.duration = double(audio.samples.size()) / rate;

    // The recogniser hears 16 kHz only: any other rate is converted, never
    // passed on as if it were 16 kHz.
    if (rate != double(kSampleRate)) {
        std::optional<std::vector<float>> converted = resampled(audio.samples, rate);
        if (!converted) {
            logger.error(QStringLiteral("FluidAudioEngine: Failed to convert %1 Hz audio to 16000 Hz: %2").arg(rate).arg(path));
            fail(TranscriptionError::audioConversionFailed());
        }
        // Logged before the move below, while both sample counts can still be read.
        engineLog(QStringLiteral("[E2] Converted %1 Hz audio to 16000 Hz (%2 -> %3 samples)")
                      .arg(rate)
                      .arg(audio.samples.size())
                      .arg(converted->size()));
        audio.samples = std::move(*converted);
    }

    // The report shows the levels as recorded, before the scaling.
    if (DebugLogger::isEnabled() && audio.duration > 15.0)
        logAudioLevelsPerSegment(audio.samples, kSampleRate, audio.duration);

    // Measured after the conversion, since resampling can push peaks above those of the input.
    float peak = 0.0f;
    for (const float sample : audio.samples) peak = std::max(peak, std::fabs(sample));
    if (peak > kPeakScalingThreshold) {
        const float gain = 1.0f / peak;
        for (float& sample : audio.samples) sample *= gain;
    }
    return audio;
}

void FluidAudioEngine::logAudioLevelsPerSegment(const std::vector<float>& samples, int sampleRate,
                                                double audioDuration) {
    // A rate of 0 would make the times in the report divisions by zero.
    if (sampleRate <= 0) return;
    const LevelReport report(samples.size(), sampleRate, audioDuration);
    const std::size_t window = report.window();
    for (std::size_t start = 0; start < samples.size(); start += window) {
        // The last window ends with the samples, so it may be shorter than 5 s.
        const std::size_t end = std::min(start + window, samples.size());
        report.line(start, std::span<const float>(samples.data() + start, end - start));
    }
}

// Returns none where decibels() would give -100, so a caller can tell silence from a measured
// level. An RMS that is NaN also gives none.
std::optional<double> FluidAudioEngine::levelDb(std::span<const float> samples) {
    if (samples.empty()) return std::nullopt;
    double sum = 0.0;
    for (const float sample : samples) sum += double(sample) * double(sample);
    const double rms = std::sqrt(sum / double(samples.size()));
    if (!(rms > 0.0)) return std::nullopt;
    return 20.0 * std::log10(rms);
}

QStringList FluidAudioEngine::wavFiles(const QString& folder) {
    const QDir directory(folder);
    if (!directory.exists()) return {};
    // Lists entries of every kind, hidden ones included, since the name alone decides below. The
    // order is left open here because the names are sorted afterwards.
    const QFileInfoList entries =
        directory.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    QStringList names;
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        // A name that only starts with a dot ("/.wav") has no extension.
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // Covers both a name without a dot (-1) and one whose only dot comes first (0).
        if (dot <= 0) continue;
        // Only the part after the last dot counts, in any case: "take.1.WAV" is accepted and
        // "take.wav.bak" is not.
        if (name.mid(dot + 1).toLower() == QLatin1String("wav")) names << name;
    }
    // Compares character codes, so the order does not depend on the locale: "B.wav" comes before
    // "a.wav", and "10.wav" before "2.wav".
    std::sort(names.begin(), names.end());
    QStringList paths;
    for (const QString& name : names) paths << directory.filePath(name);
    return paths;
}
