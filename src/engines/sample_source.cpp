/*
 * Serves stretches of a recording from a buffer held in memory or from its WAV file, behind one
 * read interface. The factories at the end choose the kind. The memory kind hands out views that
 * share its buffer; the file kind fills a new buffer on each call, so it keeps no samples between
 * calls.
 */
#include "engines/sample_source.h"

#include "audio/wav_file.h"
#include "base/debug_logger.h"
#include "engines/transcription_engine.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

class MemorySource final : public SampleSource {
public:
    explicit MemorySource(SampleView samples) : samples_(std::move(samples)) {}
    std::size_t size() const override { return samples_.size(); }
    // The bounds check is the one in slice(), and the view returned keeps the whole buffer alive.
    SampleView read(std::size_t offset, std::size_t count) const override { return samples_.slice(offset, count); }
    std::size_t residentBytes() const override { return samples_.size() * sizeof(float); }

private:
    SampleView samples_;
};

class WavFileSource final : public SampleSource {
public:
    WavFileSource(std::shared_ptr<const WavFileReader> reader, std::optional<float> gain)
        : reader_(std::move(reader)), gain_(gain) {}
    std::size_t size() const override { return std::size_t(reader_->length()); }
    std::size_t residentBytes() const override { return 0; }

    SampleView read(std::size_t offset, std::size_t count) const override {
        const std::size_t total = size();
        // Comparing with total - offset avoids offset + count, which could wrap; the first test
        // keeps the subtraction itself from wrapping. With total 100, offset 90 and count 20, 20 >
        // 10 throws.
        if (offset > total || count > total - offset) {
            throw std::out_of_range("samples [" + std::to_string(offset) + ", +" + std::to_string(count) +
                                    ") lie outside a recording of " + std::to_string(total) + " samples");
        }
        std::vector<float> samples;
        QString error;
        // A read that reports success but delivers another number of samples counts as a failure
        // too.
        if (!reader_->read(offset, count, samples, &error) || samples.size() != count) {
            DebugLogger::shared().logEngine(QStringLiteral("[E2] The recording can no longer be read: ") + error);
            throw TranscriptionErrorException(TranscriptionError::audioConversionFailed());
        }
        // Scaling in place touches only this call's buffer.
        if (gain_) {
            const float gain = *gain_;
            for (float& sample : samples) sample *= gain;
        }
        return SampleView(std::move(samples));
    }

private:
    std::shared_ptr<const WavFileReader> reader_;
    std::optional<float> gain_;
};

}  // namespace

std::shared_ptr<const SampleSource> SampleSource::inMemory(SampleView samples) {
    return std::make_shared<MemorySource>(std::move(samples));
}

std::shared_ptr<const SampleSource> SampleSource::wavFile(std::shared_ptr<const WavFileReader> reader,
                                                          std::optional<float> gain) {
    return std::make_shared<WavFileSource>(std::move(reader), gain);
}
