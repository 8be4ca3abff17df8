// The NeMo log-mel front end: against reference values computed with
// torch/torchaudio (fixtures/make_log_mel_reference.py) on a real recording,
// and on the edge cases of the input length and the feature count.

#include "audio/wav_file.h"
#include "ml/speech_features.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

namespace {

// The fixtures' values hold for this one recording, so the path and the fixtures have to change
// together. The test data must be installed on the machine; recording() reports a test failure
// when it cannot be opened.
const QString kRecording =
    QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav");
// Absolute bound on each single value, not on an average over the matrix.
constexpr double kTolerance = 1e-3;

struct Reference {
    int sampleCount = 0;
    int featureCount = 0;
    int frameCount = 0;
    int validFrameCount = 0;
    // Only every stride-th frame is stored, starting at frame 0, so stored column k belongs to
    // frame k * stride.
    int stride = 0;
    // Not in the file: readReference derives it from frameCount and stride.
    int keptFrames = 0;
    std::vector<float> values;  // [featureCount][keptFrames]
};

// The generator's format: five little-endian int32 (samples, features,
// frames, valid frames, stride), then float32 [features][kept frames].
bool readReference(const QString& path, Reference& out, QString& error) {
    // On a false return, out may already hold header fields, so callers may use it only after
    // true.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    std::int32_t header[5];
    // Has to come before the copy below, which reads 20 bytes whatever the file's length.
    if (bytes.size() < qsizetype(sizeof header)) {
        error = QStringLiteral("too short");
        return false;
    }
    // The integers and floats are copied as they lie in the file, so this works only on a
    // little-endian host.
    std::memcpy(header, bytes.constData(), sizeof header);
    out.sampleCount = header[0];
    out.featureCount = header[1];
    out.frameCount = header[2];
    out.validFrameCount = header[3];
    out.stride = header[4];
    // Comes before the division by stride below, which a zero would break.
    if (out.stride < 1 || out.featureCount < 1) {
        error = QStringLiteral("bad header");
        return false;
    }
    // Rounds up, because frame 0 is kept too: 101 frames at stride 10 give (101 + 9) / 10 = 11
    // columns, for frames 0 to 100.
    out.keptFrames = (out.frameCount + out.stride - 1) / out.stride;
    const std::size_t count = std::size_t(out.featureCount) * std::size_t(out.keptFrames);
    // An exact match rejects a truncated file as well as one with trailing bytes, and keeps the
    // copy of the values inside the buffer.
    if (std::size_t(bytes.size()) != sizeof header + count * sizeof(float)) {
        error = QStringLiteral("size does not match the header");
        return false;
    }
    out.values.resize(count);
    std::memcpy(out.values.data(), bytes.constData() + sizeof header, count * sizeof(float));
    return true;
}

// Uses EXPECT and not ASSERT, since a fatal assertion can only return from a void function. On
// failure the caller gets the failure recorded and whatever was read, possibly nothing, so it has
// to check the size itself.
std::vector<float> recording() {
    QString error;
    auto reader = WavFileReader::open(kRecording, &error);
    EXPECT_NE(reader, nullptr) << "pocketsphinx-testdata (scripts/install-deps.sh): " << error.toStdString();
    std::vector<float> samples;
    if (reader) {
        // The extractor is given samples without a rate, so a recording at another rate would go
        // unnoticed there and show up only as wrong values.
        EXPECT_EQ(reader->sampleRate(), 16000.0);
        EXPECT_TRUE(reader->readAll(samples, &error)) << error.toStdString();
    }
    return samples;
}

struct ReferenceCase {
    const char* file;
    int featureCount;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReferenceCase. Without it, failures would show the struct's raw bytes, including a pointer
// value.
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.file; }

class LogMelReference : public testing::TestWithParam<ReferenceCase> {};

TEST_P(LogMelReference, MatchesTorchaudioOnARealRecording) {
    const ReferenceCase& c = GetParam();
    Reference reference;
    QString error;
    // The macro must expand to a string literal, because it is joined with "/" at compile time.
    ASSERT_TRUE(readReference(QStringLiteral(MURMELA_LOG_MEL_FIXTURES "/") + QLatin1String(c.file), reference, error))
        << c.file << ": " << error.toStdString();
    // Catches a fixture that was generated for a different feature count than the table below
    // says.
    ASSERT_EQ(reference.featureCount, c.featureCount);

    std::vector<float> samples = recording();
    ASSERT_GE(samples.size(), std::size_t(reference.sampleCount));
    // The reference covers only the first sampleCount samples. Extra ones would add frames and, as
    // each row is normalised over its valid frames, shift the values of all the others.
    samples.resize(std::size_t(reference.sampleCount));

    auto extractor = SpeechFeatureExtractor::logMel(c.featureCount);
    ASSERT_NE(extractor, nullptr);
    const SpeechFeatureMatrix features = extractor->extract(samples.data(), samples.size());
    ASSERT_EQ(features.featureCount, reference.featureCount);
    ASSERT_EQ(features.frameCount, reference.frameCount);
    ASSERT_EQ(features.validFrameCount, reference.validFrameCount);
    ASSERT_EQ(features.values.size(), std::size_t(features.featureCount) * std::size_t(features.frameCount));

    double maximum = 0.0;
    int worstFeature = 0, worstFrame = 0, mismatches = 0;
    for (int m = 0; m < reference.featureCount; ++m) {
        for (int k = 0; k < reference.keptFrames; ++k) {
            const int frame = k * reference.stride;
            const double expected = reference.values[std::size_t(m) * std::size_t(reference.keptFrames) + std::size_t(k)];
            const double error = std::fabs(double(features.at(m, frame)) - expected);
            // Written as a negated <= so that NaN, which fails every ordered comparison, counts as
            // a mismatch; error > kTolerance would let it pass.
            if (!(error <= kTolerance)) ++mismatches;
            if (!(error <= maximum)) {
                maximum = error;
                worstFeature = m;
                worstFrame = frame;
            }
        }
    }
    RecordProperty("max_abs_error", std::to_string(maximum));
    std::printf("[log-mel] %s: %d x %d frames, max abs error %.3g (feature %d, frame %d)\n", c.file,
                reference.featureCount, reference.frameCount, maximum, worstFeature, worstFrame);
    EXPECT_EQ(mismatches, 0) << "values off by more than " << kTolerance << "; worst " << maximum << " at feature "
                             << worstFeature << ", frame " << worstFrame;
}

INSTANTIATE_TEST_SUITE_P(FeatureCounts, LogMelReference,
                         testing::Values(ReferenceCase{"log_mel_80.bin", 80}, ReferenceCase{"log_mel_128.bin", 128},
                                         ReferenceCase{"log_mel_80_cut.bin", 80}),
                         [](const testing::TestParamInfo<ReferenceCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // extension is cut off: "log_mel_80_cut.bin" becomes log_mel_80_cut.
                             // The feature count would not do as a name, since two cases share 80
                             // and names must be unique.
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             return name;
                         });

// A fixed seed repeats the same samples on each run. The standard does not fix the algorithm of
// normal_distribution, so another library may give other values; tests should check properties of
// the result, not stored numbers.
std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> gaussian(0.0f, 0.1f);
    std::vector<float> out(count);
    for (float& v : out) v = gaussian(random);
    return out;
}

// For non-empty input the expected counts follow from a hop of 160 samples: valid = samples / 160
// rounded down, and frames = valid + 1. So 399 samples give 2 valid frames of 3. Empty input is
// the exception, with no frame at all.
struct LengthCase {
    const char* name;
    std::size_t samples;
    bool silent;
    int frames;
    int valid;
    bool allZero;  // fewer than two valid frames or silence: nothing varies along a row
};

TEST(LogMelFrontEnd, InputLengthsGiveTheirFrameCountsAndFiniteValues) {
    const LengthCase cases[] = {
        {"empty", 0, false, 0, 0, true},
        {"one sample", 1, false, 1, 0, true},
        {"just under a hop", 159, false, 1, 0, true},
        {"one hop", 160, false, 2, 1, true},
        {"shorter than a window", 399, false, 3, 2, false},
        {"one window", 400, false, 3, 2, false},
        {"a second of noise", 16000, false, 101, 100, false},
        {"a second of silence", 16000, true, 101, 100, true},
    };
    // One extractor serves all the lengths in turn, so the cases also run on an object that has
    // been used before.
    for (const int featureCount : {80, 128}) {
        auto extractor = SpeechFeatureExtractor::logMel(featureCount);
        ASSERT_NE(extractor, nullptr);
        EXPECT_EQ(extractor->featureCount(), featureCount);
        for (const LengthCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << featureCount << " features");
            const std::vector<float> samples = c.silent ? std::vector<float>(c.samples, 0.0f) : noise(c.samples, 7);
            const SpeechFeatureMatrix features = extractor->extract(samples.data(), samples.size());
            EXPECT_EQ(features.featureCount, featureCount);
            ASSERT_EQ(features.frameCount, c.frames);
            EXPECT_EQ(features.validFrameCount, c.valid);
            // Fatal, because the loops below read through at() and rely on this size.
            ASSERT_EQ(features.values.size(), std::size_t(featureCount) * std::size_t(c.frames));
            bool finite = true, zeroTail = true, anyNonZero = false;
            for (int m = 0; m < featureCount; ++m) {
                for (int t = 0; t < features.frameCount; ++t) {
                    const float v = features.at(m, t);
                    if (!std::isfinite(v)) finite = false;
                    if (t >= features.validFrameCount && v != 0.0f) zeroTail = false;
                    if (v != 0.0f) anyNonZero = true;
                }
            }
            EXPECT_TRUE(finite);
            EXPECT_TRUE(zeroTail) << "frames past the valid ones must be 0";
            // Checked in both directions: an extractor that returned only zeros would pass the two
            // checks above but fail here. For empty input the loops do not run and all three flags
            // keep their starting values, which are the expected ones.
            EXPECT_EQ(anyNonZero, !c.allZero);
        }
    }
}

TEST(LogMelFrontEnd, NormalisesEachRowOverTheValidFramesOnly) {
    // Each row has mean 0 and (n - 1) deviation just under 1 over the valid
    // frames; taking the padding frame into the statistics would break both.
    auto extractor = SpeechFeatureExtractor::logMel(80);
    ASSERT_NE(extractor, nullptr);
    // 16037 samples are 100 whole hops and 37 samples over, which gives 100 valid frames and one
    // padding frame.
    const std::vector<float> samples = noise(16000 + 37, 11);
    const SpeechFeatureMatrix features = extractor->extract(samples.data(), samples.size());
    ASSERT_EQ(features.validFrameCount, 100);
    for (int m = 0; m < features.featureCount; ++m) {
        double sum = 0.0, squares = 0.0;
        for (int t = 0; t < features.validFrameCount; ++t) sum += features.at(m, t);
        const double mean = sum / features.validFrameCount;
        for (int t = 0; t < features.validFrameCount; ++t) squares += (features.at(m, t) - mean) * (features.at(m, t) - mean);
        EXPECT_NEAR(mean, 0.0, 1e-5) << "feature " << m;
        // The tolerance is tight enough to tell the divisors apart: normalising with n = 100
        // instead of 99 would give sqrt(100 / 99), about 1.005, which is off by five times the
        // limit.
        EXPECT_NEAR(std::sqrt(squares / (features.validFrameCount - 1)), 1.0, 1e-3) << "feature " << m;
    }
}

TEST(LogMelFrontEnd, FeatureCountsOutsideTheRangeAreRefused) {
    struct Case {
        int count;
        bool accepted;
    };
    // Tests both sides of each limit: 0 and 1 at the bottom, 256 and 257 at the top.
    for (const Case c : {Case{-1, false}, Case{0, false}, Case{1, true}, Case{80, true}, Case{128, true},
                         Case{256, true}, Case{257, false}}) {
        SCOPED_TRACE(c.count);
        auto extractor = SpeechFeatureExtractor::logMel(c.count);
        EXPECT_EQ(extractor != nullptr, c.accepted);
        if (extractor) {
            EXPECT_EQ(extractor->featureCount(), c.count);
            const std::vector<float> samples = noise(1600, 3);
            const SpeechFeatureMatrix features = extractor->extract(samples.data(), samples.size());
            EXPECT_EQ(features.featureCount, c.count);
            // 1600 samples are 10 hops, hence 11 frames with the padding frame.
            EXPECT_EQ(features.values.size(), std::size_t(c.count) * 11u);
        }
    }
}

TEST(LogMelFrontEnd, ResultsDependOnTheInputOnlyNotOnEarlierCallsOrOtherThreads) {
    const std::vector<float> longInput = noise(48000, 5);
    const std::vector<float> shortInput = noise(8000 + 90, 6);
    auto fresh = SpeechFeatureExtractor::logMel(128);
    const SpeechFeatureMatrix expected = fresh->extract(shortInput.data(), shortInput.size());

    // A reused extractor: the longer call's buffers must not leak into the shorter one.
    auto reused = SpeechFeatureExtractor::logMel(128);
    reused->extract(longInput.data(), longInput.size());
    // Compared exactly, without a tolerance: the same input has to give identical floats.
    EXPECT_EQ(reused->extract(shortInput.data(), shortInput.size()).values, expected.values);

    // Extractors made and run on several threads at once.
    std::vector<SpeechFeatureMatrix> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop goes on changing it while the thread runs. The
        // references stay valid because the threads are joined before the locals go away.
        threads.emplace_back([&, i] {
            // Repeated so that creating, running and destroying extractors overlaps between
            // threads; only the last round's result is kept and compared.
            for (int round = 0; round < 20; ++round) {
                auto extractor = SpeechFeatureExtractor::logMel(128);
                results[i] = extractor->extract(shortInput.data(), shortInput.size());
            }
        });
    }
    // Must come before the results are read, and before the vector is destroyed, since destroying
    // a joinable std::thread terminates the program.
    for (std::thread& thread : threads) thread.join();
    for (const SpeechFeatureMatrix& result : results) EXPECT_EQ(result.values, expected.values);
}

}  // namespace
