/*
 * Reduces a recording to a fixed number of loudness values, and converts such values to and from
 * bytes. The computation reads each window in blocks, takes its root mean square and finally
 * divides by the largest value. Encoding and decoding are exact inverses for whole values and keep
 * no state.
 */
#include "history/history_waveform.h"

#include "audio/wav_file.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Frames read per block: 256 KiB of samples.
constexpr std::uint64_t kBlockFrames = 65536;

}  // namespace

std::optional<std::vector<float>> computeWaveformBuckets(const QString& audioURL, int bucketCount) {
    if (bucketCount <= 0) return std::nullopt;
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(audioURL);
    if (!reader) return std::nullopt;
    const std::uint64_t frames = reader->length();
    if (frames == 0) return std::nullopt;

    const auto buckets = std::uint64_t(bucketCount);
    // With 10 frames and 4 buckets each window has 2 frames, and frames 8 and 9 are unused. With 3
    // frames and 5 buckets the window is 1 frame, and the last two values stay 0.
    const std::uint64_t window = frames < buckets ? 1 : frames / buckets;
    std::vector<float> values(std::size_t(bucketCount), 0.0f);
    std::vector<float> block;
    for (std::uint64_t i = 0; i < buckets; ++i) {
        const std::uint64_t start = i * window;
        if (start >= frames) break;
        const std::uint64_t end = std::min(start + window, frames);
        float sum = 0.0f;
        std::uint64_t counted = 0;
        for (std::uint64_t at = start; at < end;) {
            // A window of 150000 frames is read as 65536, 65536 and 18928.
            const std::uint64_t want = std::min(kBlockFrames, end - at);
            if (!reader->read(at, want, block)) return std::nullopt;
            for (const float sample : block) sum += sample * sample;
            counted += block.size();
            if (block.size() < want) break;  // the file ended early
            at += want;
        }
        if (counted == 0) break;
        values[std::size_t(i)] = std::sqrt(sum / float(counted));
        // A short window means the data ran out; its mean covers the frames actually read, and
        // later windows stay 0.
        if (counted < end - start) break;
    }
    const float largest = *std::max_element(values.begin(), values.end());
    // Skipped for silence, where it would divide by zero.
    if (largest > 0.0f)
        for (float& value : values) value /= largest;
    return values;
}

QByteArray encodeWaveformBuckets(const std::vector<float>& values) {
    QByteArray bytes(qsizetype(values.size() * 4), Qt::Uninitialized);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits = 0;
        // Copies the bit pattern, so 1.0 is stored as 00 00 80 3F on any host.
        std::memcpy(&bits, &values[i], 4);
        qToLittleEndian(bits, bytes.data() + i * 4);
    }
    return bytes;
}

std::vector<float> decodeWaveformBuckets(const QByteArray& data) {
    if (data.isEmpty() || data.size() % 4 != 0) return {};
    std::vector<float> values(std::size_t(data.size() / 4));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t bits = qFromLittleEndian<std::uint32_t>(data.constData() + i * 4);
        std::memcpy(&values[i], &bits, 4);
    }
    return values;
}
