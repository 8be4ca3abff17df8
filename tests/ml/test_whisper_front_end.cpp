// The Whisper log-mel front end: against reference values computed with
// torch/torchaudio (fixtures/make_whisper_log_mel_reference.py) on a real
// recording, for 80 and 128 mel bins, and on the window's edges: cutting at
// 30 s, padding, silence.

#include "audio/wav_file.h"
#include "ml/whisper_features.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// An absolute path to a recording installed with the system's test data. Where it is missing, the
// reference tests fail and are not skipped.
const QString kRecording =
    QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav");
// An absolute bound on the scaled output. The scaling divides by 4, so it stands for 0.004 in
// log10 units.
constexpr double kTolerance = 1e-3;
constexpr std::size_t kFrames = WhisperFeatureExtractor::kFrameCount;

// The reference keeps only some frames of the recording; `frames` tells which column of the full
// output each kept column belongs to.
struct Reference {
    int sampleCount = 0;
    int melBins = 0;
    std::vector<int> frames;
    std::vector<float> values;  // [melBins][frames.size()]
};

// The generator's format: three little-endian int32 (samples, mel bins,
// kept frames), the kept frames' indexes (int32), then float32 [bins][kept].
Reference readReference(const QString& path) {
    // On a file of the wrong length the vectors stay empty, and the EXPECT on the size has already
    // marked the test as failed.
    Reference out;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray bytes = file.readAll();
    std::int32_t header[3] = {0, 0, 0};
    // Guards the copy of the header. The result then has 0 mel bins, which the caller's first
    // ASSERT refuses.
    if (bytes.size() < qsizetype(sizeof header)) return out;
    std::memcpy(header, bytes.constData(), sizeof header);
    out.sampleCount = header[0];
    out.melBins = header[1];
    const std::size_t kept = std::size_t(header[2]);
    // For 10 kept frames and 80 bins this is 12 + 40 + 3200 = 3252 bytes.
    const std::size_t size = sizeof header + kept * sizeof(std::int32_t) + kept * std::size_t(out.melBins) * sizeof(float);
    EXPECT_EQ(std::size_t(bytes.size()), size) << path.toStdString();
    // EXPECT doesn't end the function, so this return is what keeps the copies below inside the
    // buffer.
    if (std::size_t(bytes.size()) != size) return out;
    out.frames.resize(kept);
    std::memcpy(out.frames.data(), bytes.constData() + sizeof header, kept * sizeof(std::int32_t));
    out.values.resize(kept * std::size_t(out.melBins));
    std::memcpy(out.values.data(), bytes.constData() + sizeof header + kept * sizeof(std::int32_t),
                out.values.size() * sizeof(float));
    return out;
}

std::vector<float> recording() {
    QString error;
    auto reader = WavFileReader::open(kRecording, &error);
    EXPECT_NE(reader, nullptr) << "pocketsphinx-testdata (scripts/install-deps.sh): " << error.toStdString();
    std::vector<float> samples;
    // The EXPECT above doesn't stop on a null reader. The empty vector returned then fails the
    // caller's check of the sample count.
    if (reader) {
        EXPECT_TRUE(reader->readAll(samples, &error)) << error.toStdString();
    }
    return samples;
}

// Makes a new extractor for each call, so two results can be compared without one call influencing
// the other. The output is laid out as [melBins][kFrames].
std::vector<float> features(int melBins, const std::vector<float>& samples) {
    auto extractor = WhisperFeatureExtractor::logMel(melBins);
    EXPECT_NE(extractor, nullptr);
    std::vector<float> out;
    if (extractor) extractor->extract(samples.data(), samples.size(), out);
    return out;
}

class WhisperFrontEndReference : public testing::TestWithParam<int> {};

TEST_P(WhisperFrontEndReference, MatchesTorchaudioOnARealRecording) {
    const int melBins = GetParam();
    // The fixture directory is a string literal supplied by the build and joined at compile time;
    // %1 becomes the bin count, as in whisper_log_mel_80.bin.
    const Reference reference =
        readReference(QStringLiteral(MURMELA_WHISPER_FIXTURES "/whisper_log_mel_%1.bin").arg(melBins));
    ASSERT_EQ(reference.melBins, melBins);
    const std::vector<float> samples = recording();
    // The reference holds only for the very same recording, so a different length stops the test
    // before any values are compared.
    ASSERT_EQ(samples.size(), std::size_t(reference.sampleCount));

    const std::vector<float> values = features(melBins, samples);
    ASSERT_EQ(values.size(), std::size_t(melBins) * kFrames);
    double maximum = 0.0;
    int worstBin = 0, worstFrame = 0, mismatches = 0;
    for (int m = 0; m < melBins; ++m) {
        for (std::size_t k = 0; k < reference.frames.size(); ++k) {
            const int frame = reference.frames[k];
            const double expected = reference.values[std::size_t(m) * reference.frames.size() + k];
            // The two arrays have different row lengths: the reference steps by the number of kept
            // frames, the output by kFrames. Only the output is indexed by the real frame number.
            const double error = std::fabs(double(values[std::size_t(m) * kFrames + std::size_t(frame)]) - expected);
            // Written as a negation so that NaN counts as a mismatch; error > kTolerance would be
            // false for it.
            if (!(error <= kTolerance)) ++mismatches;
            if (!(error <= maximum)) {
                maximum = error;
                worstBin = m;
                worstFrame = frame;
            }
        }
    }
    // Printed on success too, so a slow loss of accuracy can be seen before it reaches the
    // tolerance.
    std::printf("[whisper log-mel] %d bins: max abs error %.3g (bin %d, frame %d)\n", melBins, maximum, worstBin,
                worstFrame);
    EXPECT_EQ(mismatches, 0) << "values off by more than " << kTolerance << "; worst " << maximum << " at bin "
                             << worstBin << ", frame " << worstFrame;
}

INSTANTIATE_TEST_SUITE_P(MelBins, WhisperFrontEndReference, testing::Values(80, 128));

TEST(WhisperFrontEnd, AWindowIsCutOrPaddedToThirtySeconds) {
    // The fixed seed keeps the noise the same from run to run.
    std::mt19937 random(11);
    std::normal_distribution<float> gaussian(0.0f, 0.1f);
    // One second more than the window at Whisper's 16 kHz.
    std::vector<float> long_(std::size_t(WhisperFeatureExtractor::kWindowSamples) + 16000);
    for (float& v : long_) v = gaussian(random);
    const std::vector<float> window(long_.begin(), long_.begin() + WhisperFeatureExtractor::kWindowSamples);
    // Samples past 30 s change nothing.
    EXPECT_EQ(features(80, long_), features(80, window));

    // A short buffer is the same as the buffer padded with zeros to 30 s.
    const std::vector<float> shortBuffer(long_.begin(), long_.begin() + 40037);
    // The length of 40037 samples is not a multiple of Whisper's 160-sample hop, so the recording
    // ends in the middle of a hop.
    std::vector<float> padded = shortBuffer;
    padded.resize(std::size_t(WhisperFeatureExtractor::kWindowSamples), 0.0f);
    // Compares for exact equality: padding inside the extractor must give the same floats as zeros
    // passed in.
    EXPECT_EQ(features(80, shortBuffer), features(80, padded));

    // Silence (or nothing) is the floor everywhere: log10(1e-10) -> (-10 + 4) / 4.
    for (const std::vector<float>& quiet : {std::vector<float>{}, std::vector<float>(16000, 0.0f)}) {
        const std::vector<float> values = features(128, quiet);
        ASSERT_EQ(values.size(), 128 * kFrames);
        // -1.5 is exact in binary, so == is sound here. The limit of 8 below the maximum doesn't
        // act, as all values are equal.
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == -1.5f; }));
    }

    // The dynamic range is 8 (2 after scaling): nothing lies below the maximum minus 2.
    const std::vector<float> values = features(80, shortBuffer);
    // The zero padding lies far below the noise and is raised to the maximum minus 8. If the
    // maximum were 1 in log10 units, the lower limit would be -7, and scaling gives 1.25 and
    // -0.75, a distance of 2.
    const float top = *std::max_element(values.begin(), values.end());
    const float bottom = *std::min_element(values.begin(), values.end());
    EXPECT_NEAR(top - bottom, 2.0f, 1e-5f);
}

TEST(WhisperFrontEnd, OnlySensibleBinCountsHaveAFrontEnd) {
    EXPECT_EQ(WhisperFeatureExtractor::logMel(0), nullptr);
    EXPECT_EQ(WhisperFeatureExtractor::logMel(257), nullptr);
    const auto extractor = WhisperFeatureExtractor::logMel(128);
    ASSERT_NE(extractor, nullptr);
    EXPECT_EQ(extractor->melBins(), 128);
    // Starts with the wrong size and old contents, which extract() must replace with a full window
    // even though it gets a null pointer and a count of 100.
    std::vector<float> out(7, 3.0f);
    extractor->extract(nullptr, 100, out);  // no samples: silence
    EXPECT_EQ(out.size(), 128 * kFrames);
}

}  // namespace
