// Voice-activity detection: the rules that turn window probabilities into
// speech regions, the Silero v5 detector on a real recording whose speech
// edges are known by construction, and the model files it must refuse.

#include "audio/wav_file.h"
#include "ml/vad/voice_activity.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <ostream>
#include <vector>

// Found by argument-dependent lookup, so beside the type's namespace.
std::ostream& operator<<(std::ostream& os, const SpeechRegion& r) { return os << "[" << r.start << ", " << r.end << "]"; }

namespace {

constexpr double kWindow = double(VoiceActivityDetector::kWindowSamples) / VoiceActivityDetector::kSampleRate;

// --- from probabilities to regions ------------------------------------------

struct RegionCase {
    const char* name;
    std::vector<float> probabilities;
    VoiceActivityOptions options;
    std::vector<std::pair<int, int>> expectedWindows;  // [start window, end window) of each region
};

VoiceActivityOptions unpadded(double minSpeech, double minSilence) {
    VoiceActivityOptions o;
    o.minSpeechSeconds = minSpeech;
    o.minSilenceSeconds = minSilence;
    o.speechPadSeconds = 0.0;
    return o;
}

TEST(SpeechRegions, FollowThresholdsAndMinimumDurations) {
    const std::vector<RegionCase> cases = {
        {"no speech", {0.1f, 0.2f, 0.49f, 0.1f}, unpadded(0.0, 0.0), {}},
        {"one region ended by silence", {0.1f, 0.9f, 0.9f, 0.1f, 0.1f}, unpadded(0.0, 0.0), {{1, 3}}},
        {"the threshold itself is speech", {0.5f, 0.1f}, unpadded(0.0, 0.0), {{0, 1}}},
        // Between the two thresholds the region neither ends nor restarts.
        {"hysteresis keeps the region open", {0.9f, 0.4f, 0.4f, 0.1f}, unpadded(0.0, 0.0), {{0, 3}}},
        // Two windows (64 ms) of silence are shorter than 0.1 s: bridged.
        {"a short pause is bridged", {0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, unpadded(0.0, 0.1), {{0, 4}}},
        // Four windows (128 ms) are long enough: two regions.
        {"a long pause splits", {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, unpadded(0.0, 0.1),
         {{0, 1}, {5, 6}}},
        // One window (32 ms) is shorter than 0.05 s of speech: dropped.
        {"a click is not speech", {0.1f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f, 0.1f}, unpadded(0.05, 0.0), {{4, 6}}},
        {"speech until the end", {0.1f, 0.1f, 0.9f, 0.9f}, unpadded(0.0, 0.1), {{2, 4}}},
    };
    for (const RegionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t total = c.probabilities.size() * VoiceActivityDetector::kWindowSamples;
        std::vector<SpeechRegion> expected;
        for (const auto& [from, to] : c.expectedWindows) expected.push_back({from * kWindow, to * kWindow});
        const std::vector<SpeechRegion> got = speechRegions(c.probabilities, total, c.options);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start, expected[i].start, 1e-9) << got[i];
            EXPECT_NEAR(got[i].end, expected[i].end, 1e-9) << got[i];
        }
    }
}

TEST(SpeechRegions, PaddingIsClampedAndMergesRegionsItJoins) {
    VoiceActivityOptions options = unpadded(0.0, 0.0);
    options.speechPadSeconds = 0.05;
    // Speech in windows 0, 2 (one silent window, 32 ms, between them: the
    // padding joins them) and 7 (four silent windows before it: apart); the
    // buffer ends 100 samples into window 7.
    const std::vector<float> p = {0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f};
    const std::size_t total = 7 * VoiceActivityDetector::kWindowSamples + 100;
    const std::vector<SpeechRegion> got = speechRegions(p, total, options);
    const double end = double(total) / VoiceActivityDetector::kSampleRate;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_DOUBLE_EQ(got[0].start, 0.0);
    EXPECT_NEAR(got[0].end, 3 * kWindow + 0.05, 1e-9);
    EXPECT_NEAR(got[1].start, 7 * kWindow - 0.05, 1e-9);
    EXPECT_DOUBLE_EQ(got[1].end, end);
}

// --- the Silero detector ------------------------------------------------------

const QString kRecordings = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/");

bool sox(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("sox"), arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

std::vector<float> readWav(const QString& path) {
    std::vector<float> samples;
    QString error;
    auto reader = WavFileReader::open(path, &error);
    EXPECT_TRUE(reader) << error.toStdString();
    if (reader) {
        EXPECT_TRUE(reader->readAll(samples, &error)) << error.toStdString();
    }
    return samples;
}

std::unique_ptr<VoiceActivityDetector> bundledDetector() {
    const QString path = VoiceActivityDetector::bundledSileroModelPath();
    EXPECT_FALSE(path.isEmpty()) << "no share/murmela/silero_vad_v5.onnx beside the test";
    QString error;
    auto detector = VoiceActivityDetector::silero(path, error);
    EXPECT_TRUE(detector) << error.toStdString();
    return detector;
}

TEST(SileroVad, FindsTheSpeechOfARealRecordingWithinAThirdOfASecond) {
    // Two readings with their own leading and trailing silence trimmed by
    // sox (so the speech begins and ends at their edges), joined with 1.5 s,
    // 2.0 s and 1.0 s of silence: the true speech edges are where they were
    // put. Pauses inside a reading may split it into several regions.
    const QDir dir(TestEnvironment::tempRoot());
    const QStringList readings = {QStringLiteral("sense_and_sensibility_01_austen_64kb-0870.wav"),
                                  QStringLiteral("sense_and_sensibility_01_austen_64kb-0880.wav")};
    QStringList parts;
    const QStringList silences = {QStringLiteral("1.5"), QStringLiteral("2.0"), QStringLiteral("1.0")};
    for (int i = 0; i < 3; ++i) {
        const QString silence = dir.filePath(QStringLiteral("silence%1.wav").arg(i));
        ASSERT_TRUE(sox({"-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", silences[i]}));
        parts << silence;
        if (i == 2) break;
        const QString trimmed = dir.filePath(QStringLiteral("reading%1.wav").arg(i));
        ASSERT_TRUE(sox({kRecordings + readings[i], "-r", "16000", "-c", "1", "-b", "16", trimmed, "silence", "1",
                         "0.02", "1%", "reverse", "silence", "1", "0.02", "1%", "reverse"}));
        parts << trimmed;
    }
    const QString fixture = dir.filePath(QStringLiteral("fixture.wav"));
    ASSERT_TRUE(sox(QStringList(parts) << fixture));

    std::vector<SpeechRegion> truth;
    double at = 0.0;
    for (int i = 0; i < parts.size(); ++i) {
        const double length = double(readWav(parts[i]).size()) / VoiceActivityDetector::kSampleRate;
        if (i % 2 == 1) truth.push_back({at, at + length});
        at += length;
    }
    const std::vector<float> samples = readWav(fixture);
    ASSERT_NEAR(double(samples.size()) / VoiceActivityDetector::kSampleRate, at, 1e-3);

    auto detector = bundledDetector();
    ASSERT_TRUE(detector);
    const VoiceActivityResult result = detector->detect(samples.data(), samples.size());
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    EXPECT_EQ(result.probabilities.size(),
              (samples.size() + VoiceActivityDetector::kWindowSamples - 1) / VoiceActivityDetector::kWindowSamples);
    ASSERT_FALSE(result.regions.empty());

    constexpr double kTolerance = 0.3;
    for (const SpeechRegion& r : result.regions) {
        std::cout << "region " << r << "\n";
        bool inside = false;
        for (const SpeechRegion& t : truth) inside |= r.start >= t.start - kTolerance && r.end <= t.end + kTolerance;
        EXPECT_TRUE(inside) << r << " lies in a silence";
    }
    for (const SpeechRegion& t : truth) {
        std::vector<SpeechRegion> within;
        for (const SpeechRegion& r : result.regions) {
            if (r.end > t.start - kTolerance && r.start < t.end + kTolerance) within.push_back(r);
        }
        ASSERT_FALSE(within.empty()) << "no speech found in " << t;
        std::cout << "speech " << t << ": start error " << within.front().start - t.start << " s, end error "
                  << within.back().end - t.end << " s\n";
        EXPECT_NEAR(within.front().start, t.start, kTolerance) << t;
        EXPECT_NEAR(within.back().end, t.end, kTolerance) << t;
    }
}

TEST(SileroVad, SilenceAndNoAudioHaveNoSpeech) {
    auto detector = bundledDetector();
    ASSERT_TRUE(detector);
    const std::vector<float> silence(3 * VoiceActivityDetector::kSampleRate, 0.0f);
    const VoiceActivityResult quiet = detector->detect(silence.data(), silence.size());
    ASSERT_TRUE(quiet.ok()) << quiet.error.toStdString();
    EXPECT_TRUE(quiet.regions.empty());
    for (const float p : quiet.probabilities) EXPECT_LT(p, 0.5f);
    const VoiceActivityResult none = detector->detect(nullptr, 0);
    EXPECT_TRUE(none.ok());
    EXPECT_TRUE(none.probabilities.empty());
    EXPECT_TRUE(none.regions.empty());
}

TEST(SileroVad, RefusesFilesThatAreNotTheModel) {
    const QDir dir(TestEnvironment::tempRoot());
    const auto write = [&](const char* name, const QByteArray& bytes) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    };
    QFile model(VoiceActivityDetector::bundledSileroModelPath());
    ASSERT_TRUE(model.open(QIODevice::ReadOnly));
    const QByteArray modelBytes = model.readAll();
    const struct {
        const char* name;
        QString path;
    } cases[] = {
        {"missing file", dir.filePath(QStringLiteral("absent.onnx"))},
        {"a folder", dir.path()},
        {"empty file", write("empty.onnx", QByteArray())},
        {"text", write("text.onnx", QByteArray("this is not a model\n").repeated(50))},
        {"truncated model", write("truncated.onnx", modelBytes.left(modelBytes.size() / 2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const auto detector = VoiceActivityDetector::silero(c.path, error);
        EXPECT_FALSE(detector);
        EXPECT_TRUE(error.contains(c.path)) << error.toStdString();
    }
}

}  // namespace

namespace {

// Deterministic probabilities with runs of speech and silence of every length.
std::vector<float> wanderingProbabilities(unsigned seed, std::size_t count) {
    std::vector<float> out;
    unsigned state = seed;
    float p = 0.1f;
    while (out.size() < count) {
        state = state * 1103515245u + 12345u;
        const unsigned run = 1 + (state >> 16) % 23;
        state = state * 1103515245u + 12345u;
        const unsigned kind = (state >> 16) % 4;
        p = kind == 0 ? 0.9f : kind == 1 ? 0.4f : kind == 2 ? 0.1f : 0.6f;
        for (unsigned i = 0; i < run && out.size() < count; ++i) out.push_back(p);
    }
    return out;
}

}  // namespace

// The regions handed out while the windows come in are final: together with
// those of the end they are exactly the regions of all the windows, however
// the padding, the shortest speech and silence, and the buffer's last
// partial window fall.
TEST(SpeechRegionTracker, HandsOutOnlyRegionsNoLaterWindowChanges) {
    struct Case {
        const char* name;
        unsigned seed;
        std::size_t windows;
        std::size_t tailSamples;  // of a last partial window, 0 for none
        VoiceActivityOptions options;
    };
    VoiceActivityOptions wide;
    wide.speechPadSeconds = 0.4;  // pads that reach over silences and merge regions
    VoiceActivityOptions longSilence;
    longSilence.minSilenceSeconds = 0.5;
    const std::vector<Case> cases = {
        {"defaults", 1, 3000, 0, VoiceActivityOptions{}},
        {"defaults, partial last window", 2, 2000, 300, VoiceActivityOptions{}},
        {"wide padding", 3, 3000, 0, wide},
        {"long silences", 4, 3000, 100, longSilence},
        {"no padding", 5, 1500, 0, unpadded(0.25, 0.1)},
        {"speech to the end", 6, 40, 0, unpadded(0.0, 0.1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> probabilities = wanderingProbabilities(c.seed, c.windows);
        if (std::string(c.name) == "speech to the end") probabilities.assign(c.windows, 0.9f);
        const std::size_t total =
            (c.tailSamples ? probabilities.size() - 1 : probabilities.size()) * VoiceActivityDetector::kWindowSamples +
            c.tailSamples;
        if (c.tailSamples) ASSERT_FALSE(probabilities.empty());
        const std::vector<SpeechRegion> expected = speechRegions(probabilities, total, c.options);

        SpeechRegionTracker tracker(total, c.options);
        std::vector<SpeechRegion> handedOut;
        std::size_t early = 0;
        for (const float p : probabilities) {
            tracker.push(p);
            for (const SpeechRegion& r : tracker.takeFinal()) handedOut.push_back(r);
        }
        early = handedOut.size();
        tracker.finish();
        for (const SpeechRegion& r : tracker.takeFinal()) handedOut.push_back(r);
        EXPECT_EQ(handedOut, expected);
        EXPECT_EQ(tracker.regions(), expected);
        // Most regions are known long before the end.
        if (expected.size() > 4) EXPECT_GE(early, expected.size() - 2);
    }
}

// Fed in blocks of any size, the detector gives the probabilities (and so
// the regions) of the whole buffer at once, to the last bit.
TEST(SileroVad, StreamedInBlocksOfAnySizeGivesTheWholeBuffersProbabilities) {
    const QString reading = QStringLiteral("sense_and_sensibility_01_austen_64kb-0870.wav");
    const QString converted = QDir(TestEnvironment::tempRoot()).filePath(QStringLiteral("streamed.wav"));
    ASSERT_TRUE(sox({kRecordings + reading, "-r", "16000", "-c", "1", "-b", "16", converted}));
    std::vector<float> samples = readWav(converted);
    samples.resize(samples.size() - 123);  // a last window left short
    auto detector = bundledDetector();
    ASSERT_TRUE(detector);
    const VoiceActivityResult whole = detector->detect(samples.data(), samples.size());
    ASSERT_TRUE(whole.ok());
    ASSERT_FALSE(whole.regions.empty());
    for (const std::size_t block : {std::size_t(1000), std::size_t(511), std::size_t(512), std::size_t(513),
                                    std::size_t(64000), samples.size()}) {
        SCOPED_TRACE(block);
        const std::unique_ptr<VoiceActivityStream> stream = detector->openStream();
        ASSERT_TRUE(stream);
        std::vector<float> probabilities;
        QString error;
        for (std::size_t at = 0; at < samples.size(); at += block)
            ASSERT_TRUE(stream->push(samples.data() + at, std::min(block, samples.size() - at), probabilities, error));
        ASSERT_TRUE(stream->finish(probabilities, error));
        EXPECT_EQ(probabilities, whole.probabilities);
        EXPECT_EQ(speechRegions(probabilities, samples.size(), VoiceActivityOptions{}), whole.regions);
    }
}
