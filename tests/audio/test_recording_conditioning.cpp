/*
 * Builds recordings in memory, runs them through AudioRecorder's steps and measures what comes
 * out. The generators produce float samples, wavBytes encodes them without the project's own
 * writer, and makeRecording puts them in a temporary folder. From there preprocessAudio, padAudio
 * and isSilent take over, and readWav brings the result back for level, amplitude and sample
 * checks. A step that succeeds replaces its input with a prefixed sibling, so the next step must
 * be given the returned path; a step that fails returns the path it was given. Log lines are part
 * of the expected behaviour and are compared along with the files.
 */
#include "base/debug_logger.h"
#include "audio/audio_recorder.h"
#include "audio/wav_file.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <vector>

// Readable failure messages for texts.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Both messages() and errors() filter on this category, so lines logged under another one do not
// disturb the counts.
const QString kCategory = QStringLiteral("AudioRecorder");
// The generators and amplitudeAt work at this rate whatever rate is later written in the header. A
// 1000 Hz tone stored as 48000 Hz therefore plays at 3000 Hz and lasts a third as long.
constexpr double kRate = 16000;

// MARK: - Fixtures: signals and WAV files built here, byte by byte

enum class Encoding { pcm8, pcm16, pcm24, float32, extensibleFloat32 };

// Low byte first, as WAV requires, whatever the byte order of the host: 0xFFFE becomes FE FF.
void putU16(QByteArray& out, std::uint16_t v) {
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}
// Also low byte first: 5 becomes 05 00 00 00.
void putU32(QByteArray& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xFF));
}

// A WAV file of `channels` channels whose channel 0 is `samples` and whose
// other channels hold 0.5 (so a reader that mixes them is caught). With
// `extraChunk`, an odd-sized "LIST" chunk sits between "fmt " and "data".
QByteArray wavBytes(const std::vector<float>& samples, std::uint32_t rate, Encoding encoding, int channels = 1,
                    bool extraChunk = false) {
    // Both float encodings fall through to 32 bits; they differ in the header, not in the sample
    // data.
    const int bits = encoding == Encoding::pcm8 ? 8 : encoding == Encoding::pcm16 ? 16 : encoding == Encoding::pcm24 ? 24 : 32;
    const int blockAlign = channels * bits / 8;
    QByteArray data;
    for (float s : samples) {
        for (int ch = 0; ch < channels; ++ch) {
            const float v = ch == 0 ? s : 0.5f;
            switch (encoding) {
            case Encoding::pcm8:
                // 8-bit WAV samples are unsigned around 128: -1.0 gives 0, 0.0 gives 128, and 1.0
                // would give 256, so it is clamped to 255.
                data.append(char(std::uint8_t(std::lround(std::clamp(v * 128.0f + 128.0f, 0.0f, 255.0f)))));
                break;
            case Encoding::pcm16:
                // Full scale is not symmetric: -1.0 maps to -32768, but 1.0 would be 32768 and
                // wrap to a negative value without the clamp. The L suffixes match the long that
                // lround returns, which std::clamp needs to deduce one type.
                putU16(data, std::uint16_t(std::int16_t(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L))));
                break;
            case Encoding::pcm24: {
                const auto i = std::int32_t(std::clamp(std::lround(v * 8388608.0f), -8388608L, 8388607L));
                // Shifting the unsigned value keeps the two's complement bytes of negative
                // samples: -1 is stored as FF FF FF.
                for (int b = 0; b < 3; ++b) data.append(char((std::uint32_t(i) >> (8 * b)) & 0xFF));
                break;
            }
            case Encoding::float32:
            case Encoding::extensibleFloat32: {
                std::uint32_t raw;
                // Copies the bit pattern; a cast would convert the number and lose the fraction.
                std::memcpy(&raw, &v, 4);
                putU32(data, raw);
                break;
            }
            }
        }
    }
    QByteArray fmt;
    const bool extensible = encoding == Encoding::extensibleFloat32;
    // Format tags: 1 is integer PCM, 3 is IEEE float, and 0xFFFE says that the real encoding is in
    // the extension written below.
    putU16(fmt, extensible ? 0xFFFE : (encoding == Encoding::float32 ? 3 : 1));
    putU16(fmt, std::uint16_t(channels));
    putU32(fmt, rate);
    putU32(fmt, rate * std::uint32_t(blockAlign));
    putU16(fmt, std::uint16_t(blockAlign));
    putU16(fmt, std::uint16_t(bits));
    if (extensible) {
        // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of
        // GUID make 22. The whole chunk grows from 16 to 40 bytes.
        putU16(fmt, 22);
        putU16(fmt, std::uint16_t(bits));
        putU32(fmt, 0x4);  // front centre
        putU16(fmt, 3);    // IEEE float sub-format GUID
        // The last 14 of the 16 GUID bytes; the first two are the format tag written just above.
        fmt.append(QByteArray::fromHex("000000001000800000aa00389b71"));
    }
    QByteArray body = "WAVE";
    body += "fmt ";
    putU32(body, std::uint32_t(fmt.size()));
    body += fmt;
    if (extraChunk) {
        body += "LIST";
        // The size field says 5 although 6 bytes follow, because RIFF does not count the pad byte.
        // A reader that skips just 5 bytes looks for "data" one byte too early.
        putU32(body, 5);
        body += QByteArray("INFOx") + '\0';  // odd size, padded
    }
    body += "data";
    putU32(body, std::uint32_t(data.size()));
    body += data;
    QByteArray file = "RIFF";
    // The RIFF size counts what follows this field, and body already begins with "WAVE", so its
    // length is the right figure.
    putU32(file, std::uint32_t(body.size()));
    return file + body;
}

// Amplitude decibels, 20 per factor of ten: -20 dB is 0.1 and +24 dB is about 15.85.
double dbToLinear(double db) { return std::pow(10.0, db / 20.0); }
// Zero gives minus infinity here, without the floor values that appear in the recorder's log
// lines.
double linearToDb(double v) { return 20.0 * std::log10(v); }

// A sine whose RMS is `rmsDb` dBFS.
std::vector<float> tone(double frequency, double rmsDb, double seconds, double offset = 0.0) {
    // The frame count is truncated to a whole number: 0.05 s gives 800 frames.
    std::vector<float> out(std::size_t(seconds * kRate));
    // The RMS of a sine is its peak divided by the square root of 2, so -30 dB (0.0316) needs a
    // peak of 0.0447. The offset is added on top and is not part of rmsDb.
    const double amplitude = dbToLinear(rmsDb) * std::sqrt(2.0);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = float(offset + amplitude * std::sin(2.0 * M_PI * frequency * double(i) / kRate));
    return out;
}

// Gaussian noise scaled to an RMS of exactly `rmsDb` dBFS.
std::vector<float> noise(double rmsDb, double seconds, unsigned seed = 1) {
    // A fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    std::vector<double> raw(std::size_t(seconds * kRate));
    double power = 0;
    for (double& v : raw) {
        v = normal(random);
        power += v * v;
    }
    // Scales by the RMS measured on these very samples rather than the distribution's nominal 1,
    // which a finite draw only approximates.
    const double scale = dbToLinear(rmsDb) / std::sqrt(power / double(raw.size()));
    std::vector<float> out;
    for (double v : raw) out.push_back(float(v * scale));
    return out;
}

std::vector<float> silence(double seconds) { return std::vector<float>(std::size_t(seconds * kRate), 0.0f); }

// Taking the first part by value lets it be extended and returned while the caller's vector stays
// as it was.
std::vector<float> join(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Needs `from` below x.size(); otherwise the division has no samples to average over.
double rmsDb(const std::vector<float>& x, std::size_t from = 0) {
    double power = 0;
    for (std::size_t i = from; i < x.size(); ++i) power += double(x[i]) * x[i];
    return linearToDb(std::sqrt(power / double(x.size() - from)));
}

// Amplitude of the `frequency` component over x[from...], by projection.
double amplitudeAt(const std::vector<float>& x, double frequency, std::size_t from) {
    // For a sine of amplitude A over N samples the two sums combine to A * N / 2, hence the factor
    // 2 / N at the end; hypot makes the phase irrelevant. This is exact when the range holds whole
    // periods: the 24000 samples used for 20 Hz are 30 periods of 800, so a 1000 Hz tone does not
    // leak into the result.
    double re = 0, im = 0;
    for (std::size_t i = from; i < x.size(); ++i) {
        const double phase = 2.0 * M_PI * frequency * double(i) / kRate;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(x.size() - from);
}

struct Contents {
    WavFormat format;
    std::vector<float> samples;
};

// Uses EXPECT because ASSERT needs a function returning void. After a failed open the test goes on
// with an empty result, so callers check the sample count before indexing.
Contents readWav(const QString& path) {
    QString error;
    const auto reader = WavFileReader::open(path, &error);
    EXPECT_TRUE(reader) << error.toStdString();
    if (!reader) return {};
    Contents out{reader->format(), {}};
    EXPECT_TRUE(reader->readAll(out.samples, &error)) << error.toStdString();
    return out;
}

// Limits the size of files this process writes, as a full disk would; the
// previous limit comes back when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);  // refused writes fail with EFBIG instead of killing us
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Starts from the current values so that the hard limit stays unchanged. Lowering the soft
        // limit alone is what lets an unprivileged process raise it again afterwards.
        struct rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit holds for the whole process, log files and test fixtures included, so the object
    // should live just as long as the call under test. SIGXFSZ stays ignored afterwards.
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &previous_); }

private:
    struct rlimit previous_ {};
};

// Each test gets a new fixture object, hence its own folder and log capture. Directory listings
// can therefore be compared as whole lists.
class ConditioningTest : public ::testing::Test {
public:  // the failure table's set-up functions use the helpers
    // A fatal failure here keeps the test body from running with paths in a folder that was not
    // created.
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    QString path(const QString& name) const { return folder.path() + QLatin1Char('/') + name; }
    // Writes a mono file and returns its path. The default name is what the expected "preproc_"
    // and "padded_" names in the tests are derived from.
    QString makeRecording(const std::vector<float>& samples, Encoding encoding = Encoding::pcm16,
                          const QString& name = QStringLiteral("recording_TEST.wav"), std::uint32_t rate = 16000) {
        EXPECT_TRUE(writeFileBytes(path(name), wavBytes(samples, rate, encoding)));
        return path(name);
    }
    // Includes hidden entries and directories so that a leftover temporary file shows up; sorting
    // by name makes the lists comparable.
    QStringList entries() const {
        return QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
    QStringList messages() const { return log.messages(kCategory); }
    QStringList errors() const {
        QStringList out;
        for (const auto& line : log.lines())
            if (line.category == kCategory && line.level == SystemLogger::Level::Error) out << line.message;
        return out;
    }
    // Flushes first so that lines still pending in the logger are in the file when it is read. The
    // local `folder` is the logger's directory and hides the fixture's member; without a log
    // directory the result is an empty string.
    QString flowLog() {
        DebugLogger::shared().flush();
        const auto folder = DebugLogger::shared().logDirectoryURL();
        return folder ? QString::fromUtf8(readFileBytes(*folder + QStringLiteral("/murmela_flow.log"))) : QString();
    }

    QTemporaryDir folder;
    SystemLogCapture log;
};

// MARK: - Reading WAV files

TEST_F(ConditioningTest, ReaderAcceptsStandardWavLayoutsAndReturnsChannelZero) {
    // The tolerance is one quantisation step of the encoding, twice the largest rounding error;
    // float samples must come back exactly.
    struct Case {
        const char* name;
        Encoding encoding;
        std::uint32_t rate;
        int channels;
        bool extraChunk;
        float tolerance;
    };
    const std::vector<float> signal = tone(440, -12, 0.05);
    for (const Case& c : {Case{"pcm16", Encoding::pcm16, 16000, 1, false, 1.0f / 32768},
                          Case{"pcm16 stereo with LIST", Encoding::pcm16, 44100, 2, true, 1.0f / 32768},
                          Case{"pcm24", Encoding::pcm24, 48000, 1, false, 1.0f / 8388608},
                          Case{"pcm8", Encoding::pcm8, 8000, 1, false, 1.0f / 128},
                          Case{"float32", Encoding::float32, 16000, 1, false, 0.0f},
                          Case{"extensible float32, 3 channels", Encoding::extensibleFloat32, 22050, 3, true, 0.0f}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFileBytes(path("in.wav"), wavBytes(signal, c.rate, c.encoding, c.channels, c.extraChunk)));
        const Contents read = readWav(path("in.wav"));
        EXPECT_EQ(read.format.sampleRate, c.rate);
        EXPECT_EQ(read.format.channelCount, c.channels);
        ASSERT_EQ(read.samples.size(), signal.size());
        // The tone peaks near 0.36 and the other channels sit at 0.5, so averaging two channels
        // would turn a sample of 0 into 0.25 and fail here.
        for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(read.samples[i], signal[i], c.tolerance) << i;
    }
}

TEST_F(ConditioningTest, ReaderRefusesWhatIsNotAWavFileAndReadsATruncatedOneAsFarAsItGoes) {
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The explicit length of 12 is needed because the RIFF literal contains zero bytes, which
    // would end a C string early. Its size field of 4 covers just "WAVE", so the container is well
    // formed but has no chunks.
    for (const Case& c : {Case{"text", "hello, this is not audio"}, Case{"empty", QByteArray()},
                          Case{"riff without fmt", QByteArray("RIFF\x04\0\0\0WAVE", 12)},
                          Case{"mp3-like", QByteArray::fromHex("494433040000000000") + QByteArray(200, 'x')}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFileBytes(path("bad.wav"), c.bytes));
        QString error;
        EXPECT_FALSE(WavFileReader::open(path("bad.wav"), &error));
        EXPECT_FALSE(error.isEmpty());
    }
    QString error;
    EXPECT_FALSE(WavFileReader::open(path("missing.wav"), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("missing.wav"))) << error.toStdString();

    // A recording whose header was never completed claims more than it holds.
    QByteArray cut = wavBytes(tone(440, -12, 0.1), 16000, Encoding::pcm16);
    // 1000 bytes are 500 frames of 16 bits. The header still promises 1600 frames, and the reader
    // must return the remaining 1100 without reporting an error.
    cut.chop(1000);
    ASSERT_TRUE(writeFileBytes(path("cut.wav"), cut));
    const Contents read = readWav(path("cut.wav"));
    EXPECT_EQ(read.samples.size(), 1600u - 500u);
}

// MARK: - Level normalisation

TEST_F(ConditioningTest, GainBringsSpeechTowardsMinus20WithinTheCap) {
    struct Case {
        const char* name;
        std::vector<float> signal;
        double finalDb;
        const char* logLine;  // exact info line, or null for noise whose figures vary
    };
    // The gain aims at -20 dB and stays between 0 and +24 dB. A tone at -50 would need +30, gets
    // +24 and ends at -26; one at -15 is not turned down. At -20.5 the log prints +0.5 dB, yet the
    // level stays where it was.
    const std::vector<Case> cases = {
        {"quiet tone: +30 dB needed, capped at +24", tone(1000, -50, 2), -26.0,
         "Audio preprocess: RMS -50.0 \u2192 -26.0 dB (+24.0 dB) (capped from +30.0dB)"},
        {"tone at -30: +10 dB", tone(1000, -30, 2), -20.0, "Audio preprocess: RMS -30.0 \u2192 -20.0 dB (+10.0 dB)"},
        {"tone at -20.5: +0.5 dB printed, not applied", tone(1000, -20.5, 2), -20.5,
         "Audio preprocess: RMS -20.5 \u2192 -20.5 dB (+0.5 dB)"},
        {"loud tone at -15: no gain", tone(1000, -15, 2), -15.0, "Audio preprocess: RMS -15.0 \u2192 -15.0 dB (+0.0 dB)"},
        {"noise at -35", noise(-35, 2), -20.0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The captured log spans the loop, so without this a line from an earlier case could
        // satisfy a later one.
        log.clear();
        // Float samples keep 16-bit rounding of the input out of the measured levels.
        const QString input = makeRecording(c.signal, Encoding::float32);
        const QString output = AudioRecorder::preprocessAudio(input);
        ASSERT_EQ(output, path(QStringLiteral("preproc_recording_TEST.wav")));
        // On success the source is deleted, so one recording never leaves two copies behind.
        EXPECT_FALSE(QFile::exists(input));
        const Contents result = readWav(output);
        ASSERT_EQ(result.samples.size(), c.signal.size());
        EXPECT_NEAR(rmsDb(result.samples), c.finalDb, 0.1);
        if (c.logLine) {
            EXPECT_TRUE(log.contains(QString::fromUtf8(c.logLine))) << messages().join('\n').toStdString();
        }
        EXPECT_TRUE(errors().isEmpty());
        QFile::remove(output);
    }
}

TEST_F(ConditioningTest, OffsetAndRumbleAreRemovedAndTheFlowLogSaysSo) {
    // The flow-log checks depend on this setting, so it is switched on before any conditioning
    // runs.
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    // Speech band at -30 dB, a 20 Hz rumble as strong, and a DC offset of 0.1.
    std::vector<float> signal = tone(1000, -30, 2, 0.1);
    const std::vector<float> rumble = tone(20, -30, 2);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] += rumble[i];

    const Contents result = readWav(AudioRecorder::preprocessAudio(makeRecording(signal, Encoding::float32)));
    const std::size_t settled = std::size_t(kRate / 2);  // past the filter's start-up
    double mean = 0;
    for (std::size_t i = settled; i < result.samples.size(); ++i) mean += result.samples[i];
    mean /= double(result.samples.size() - settled);
    // The mean is taken after the gain. What is left of the offset has been amplified with the
    // signal and must still be below a hundredth of the original 0.1.
    EXPECT_NEAR(mean, 0.0, 1e-3);
    const double speech = amplitudeAt(result.samples, 1000, settled);
    const double hum = amplitudeAt(result.samples, 20, settled);
    // Both tones went in equally strong and the gain raises both alike, so the ratio shows the
    // filter alone: about -24 dB at 20 Hz.
    EXPECT_LT(linearToDb(hum / speech), -20.0);

    const QString flow = flowLog();
    // The raw level includes the offset: two tones of power 0.001 each plus 0.1 squared make
    // 0.012, which is -19.2 dB.
    EXPECT_TRUE(flow.contains(QStringLiteral("[AUDIO-RMS] raw=-19.2dB peak="))) << flow.toStdString();
    EXPECT_TRUE(flow.contains(QStringLiteral(" DC=+0.1000 postHPF="))) << flow.toStdString();
    EXPECT_TRUE(flow.contains(QStringLiteral("dB gain=+"))) << flow.toStdString();
}

TEST_F(ConditioningTest, FlowLogLineCarriesTheCappedNote) {
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    AudioRecorder::preprocessAudio(makeRecording(tone(1000, -50, 2), Encoding::float32));
    const QString flow = flowLog();
    // A 1000 Hz tone lies far above the 80 Hz cut-off, so the level after the filter still reads
    // -50.0; adding the 24 dB that the cap allows gives the final -26.0.
    EXPECT_TRUE(flow.contains(QStringLiteral(" postHPF=-50.0dB gain=+24.0dB (capped from +30.0dB) \u2192 final RMS=-26.0dB peak=")))
        << flow.toStdString();
}

TEST_F(ConditioningTest, HighPassFilterResponse) {
    struct Case {
        double frequency;
        double gainDb;
        double tolerance;
    };
    // The figures follow a second-order Butterworth curve, a loss of 10 * log10(1 + (80 / f)^4).
    // At 80 Hz that is 10 * log10(2) = 3.0 dB, at 40 Hz 10 * log10(17) = 12.3 dB and at 20 Hz 10 *
    // log10(257) = 24.1 dB.
    for (const Case& c : {Case{20, -24.1, 0.5}, Case{40, -12.3, 0.5}, Case{80, -3.0, 0.1}, Case{1000, 0.0, 0.05},
                          Case{6000, 0.0, 0.05}}) {
        std::vector<float> x = tone(c.frequency, -10, 2);
        AudioRecorder::applyHighPassFilter(x.data(), x.size(), 16000.0f, 80.0f);
        // Measures the second half alone, where the filter's start-up transient has died away. The
        // remaining 16000 samples are whole periods of each frequency in the table.
        const std::size_t settled = std::size_t(kRate);
        EXPECT_NEAR(linearToDb(amplitudeAt(x, c.frequency, settled) / (dbToLinear(-10) * std::sqrt(2.0))), c.gainDb,
                    c.tolerance)
            << c.frequency << " Hz";
    }
    // data() of an empty vector may be null, so the filter must not touch the pointer when the
    // count is 0.
    std::vector<float> none;
    AudioRecorder::applyHighPassFilter(none.data(), 0, 16000.0f, 80.0f);  // a count of 0 is fine
}

TEST_F(ConditioningTest, SoftClipBendsOnlyWhatLiesBeyondPointNine) {
    struct Case {
        float in;
        float out;
        float tolerance;
    };
    const float knee = 1.0f - 0.9f;
    // Beyond 0.9 the excess is squeezed into the remaining 0.1 as 0.9 + 0.1 * tanh(excess / 0.1),
    // with the sign kept. For 0.95 that is 0.9 + 0.1 * tanh(0.5) = 0.946. At 3.0 tanh has reached
    // 1 in float precision, so the result is exactly 1.0. A tolerance of 0 demands equality.
    for (const Case& c : {Case{0.5f, 0.5f, 0}, Case{0.9f, 0.9f, 0}, Case{-0.9f, -0.9f, 0},
                          Case{0.95f, 0.9f + knee * std::tanh(0.05f / knee), 1e-7f}, Case{0.95f, 0.946f, 5e-4f},
                          Case{-0.95f, -0.946f, 5e-4f}, Case{1.5f, 0.99999875f, 2e-7f}, Case{3.0f, 1.0f, 0},
                          Case{-3.0f, -1.0f, 0}, Case{-100.0f, -1.0f, 0}}) {
        float v = c.in;
        AudioRecorder::applySoftClip(&v, 1);
        EXPECT_NEAR(v, c.out, c.tolerance) << c.in;
        EXPECT_LE(std::fabs(v), 1.0f);
    }
}

TEST_F(ConditioningTest, AmplifiedClicksAreSoftClippedNotWrapped) {
    // The two clicks raise the RMS by about 1 dB, to -49, so the needed gain of some 29 dB is
    // still cut to the cap of +24.
    std::vector<float> signal = tone(1000, -50, 2);
    signal[10000] = 0.2f;   // +24 dB makes these 3.2 and -3.2
    signal[20000] = -0.2f;
    const Contents result = readWav(AudioRecorder::preprocessAudio(makeRecording(signal, Encoding::float32)));
    ASSERT_EQ(result.samples.size(), signal.size());
    // The signs matter here: 3.2 converted to 16 bits without clipping would wrap round and could
    // come out negative.
    EXPECT_GT(result.samples[10000], 0.99f);
    EXPECT_LT(result.samples[20000], -0.99f);
    for (float v : result.samples) ASSERT_LE(std::fabs(v), 1.0f);
}

TEST_F(ConditioningTest, ConditionedFileIsAPrivateMono16BitSiblingAtTheSourceRate) {
    // The second channel holds a constant 0.5 and the samples are float, so the checks below cover
    // both the drop to one channel and the change of sample format.
    ASSERT_TRUE(writeFileBytes(path("recording_X.wav"), wavBytes(tone(1000, -30, 1), 48000, Encoding::float32, 2)));
    const QString output = AudioRecorder::preprocessAudio(path("recording_X.wav"));
    EXPECT_EQ(output, path("preproc_recording_X.wav"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("preproc_recording_X.wav")});
    // Read and write for the owner, nothing for group or others, since the file holds what the
    // user said.
    EXPECT_EQ(permissionBits(output), 0600);
    const Contents result = readWav(output);
    EXPECT_EQ(result.format.sampleRate, 48000u);
    EXPECT_EQ(result.format.channelCount, 1);
    EXPECT_EQ(result.format.bitsPerSample, 16);
    EXPECT_EQ(result.format.encoding, WavFormat::Encoding::integerPCM);
}

// MARK: - Padding

TEST_F(ConditioningTest, PaddingAddsLeadAndTrailAndStretchesShortRecordingsToTwoSeconds) {
    // The lead is 8000 frames, and the trail is the larger of 3200 and whatever brings the total
    // to 32000. With 16000 frames, 8000 are missing; with 20800 the minimum of 3200 lands exactly
    // on 32000; with 48000 the minimum applies and the total is 59200.
    struct Case {
        std::size_t frames;
        std::size_t trail;
        const char* logLine;
    };
    for (const Case& c : {Case{16000, 8000, "Padding audio: 1.00s \u2192 +0.500000s lead, +0.50s trail"},
                          Case{20800, 3200, "Padding audio: 1.30s \u2192 +0.500000s lead, +0.20s trail"},
                          Case{48000, 3200, "Padding audio: 3.00s \u2192 +0.500000s lead, +0.20s trail"}}) {
        SCOPED_TRACE(c.frames);
        log.clear();
        std::vector<float> audio = noise(-25, double(c.frames) / kRate, unsigned(c.frames));
        const QString input = makeRecording(audio, Encoding::pcm16);
        // Has to happen before padAudio, which removes its input. Comparing with the quantised
        // samples allows an exact match below.
        audio = readWav(input).samples;  // as quantised in the file
        const QString output = AudioRecorder::padAudio(input);
        ASSERT_EQ(output, path("padded_recording_TEST.wav"));
        EXPECT_EQ(entries(), QStringList{QStringLiteral("padded_recording_TEST.wav")});
        EXPECT_EQ(permissionBits(output), 0600);
        const Contents result = readWav(output);
        ASSERT_EQ(result.samples.size(), 8000 + c.frames + c.trail);
        EXPECT_GE(result.samples.size(), 32000u);
        const std::vector<float> lead(result.samples.begin(), result.samples.begin() + 8000);
        const std::vector<float> middle(result.samples.begin() + 8000, result.samples.begin() + 8000 + long(c.frames));
        const std::vector<float> trail(result.samples.begin() + 8000 + long(c.frames), result.samples.end());
        EXPECT_EQ(lead, std::vector<float>(8000, 0.0f));
        EXPECT_EQ(middle, audio);
        EXPECT_EQ(trail, std::vector<float>(c.trail, 0.0f));
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.logLine))) << messages().join('\n').toStdString();
        QFile::remove(output);
    }
}

// MARK: - Silence test

TEST_F(ConditioningTest, SilenceTestLooksPastTheLeadAtThePeakLevel) {
    // The test skips the first half second, the same length as the lead that padAudio adds, and
    // compares the peak of the rest with -42 dB.
    struct Case {
        const char* name;
        std::vector<float> signal;
        bool silent;
        const char* logLine;  // or null when no samples are examined
    };
    // Sines whose sample peak is exactly the level named (1 kHz at 16 kHz hits its crest).
    auto peakTone = [](double peakDb, double seconds) { return tone(1000, peakDb - linearToDb(std::sqrt(2.0)), seconds); };
    // The pair at -41 and -42.5 brackets the threshold. Zeros after the skipped part are reported
    // as -200.0 dB rather than minus infinity, while a recording of 8000 frames or fewer has
    // nothing left to examine and counts as silent without a log line. A single frame of 0.5 is
    // enough to be heard, at -6.0 dB.
    const std::vector<Case> cases = {
        {"speech peaking at -41 dBFS", join(join(silence(0.5), peakTone(-41, 1)), silence(0.2)), false,
         "Audio peak: -41.0 dB (threshold: -42.000000 dB)"},
        {"speech peaking at -42.5 dBFS", join(join(silence(0.5), peakTone(-42.5, 1)), silence(0.2)), true,
         "Audio peak: -42.5 dB (threshold: -42.000000 dB)"},
        {"loud only in the first half second", join(peakTone(-3, 0.5), silence(1.0)), true,
         "Audio peak: -200.0 dB (threshold: -42.000000 dB)"},
        {"no more than the skipped half second", peakTone(-3, 0.5), true, nullptr},
        {"one loud frame past the skipped half second", join(silence(0.5), std::vector<float>{0.5f}), false,
         "Audio peak: -6.0 dB (threshold: -42.000000 dB)"},
        {"empty", {}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(AudioRecorder::isSilent(makeRecording(c.signal, Encoding::float32)), c.silent);
        if (c.logLine) {
            // Compares the whole list, so an additional line from the recorder also fails the
            // case.
            EXPECT_EQ(messages(), QStringList{QString::fromUtf8(c.logLine)});
        } else {
            EXPECT_TRUE(messages().isEmpty()) << messages().join('\n').toStdString();
        }
    }
}

// A read error must not pass for silence, or a recording that could not be examined would be
// treated as if nothing had been said. The error line is what tells the two outcomes apart.
TEST_F(ConditioningTest, SilenceTestOnAnUnreadableFileSaysNotSilent) {
    ASSERT_TRUE(writeFileBytes(path("recording_TEST.wav"), "not audio at all"));
    EXPECT_FALSE(AudioRecorder::isSilent(path("recording_TEST.wav")));
    EXPECT_FALSE(AudioRecorder::isSilent(path("missing.wav")));
    ASSERT_EQ(errors().size(), 2);
    for (const QString& line : errors()) EXPECT_TRUE(line.startsWith(QStringLiteral("Silence detection failed: ")));
}

// MARK: - The whole chain

TEST_F(ConditioningTest, AllZeroRecordingTakesTheSilentBranchIsPaddedAndJudgedSilent) {
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    // Silent input still yields a new file under the "preproc_" name; it is not handled as a
    // failure that returns the source.
    const QString conditioned = AudioRecorder::preprocessAudio(makeRecording(silence(1.0)));
    EXPECT_EQ(conditioned, path("preproc_recording_TEST.wav"));
    EXPECT_TRUE(log.contains(QStringLiteral("Audio preprocess: silent input, no gain applied")));
    EXPECT_TRUE(flowLog().contains(QStringLiteral(
        "[AUDIO-RMS] raw=-120.0dB peak=-120.0dB @0.000s DC=+0.0000 postHPF=-120.0dB \u2192 silent, no gain")));
    EXPECT_EQ(readWav(conditioned).samples, silence(1.0));

    const QString padded = AudioRecorder::padAudio(conditioned);
    // Prefixes stack in the order of the steps, the latest one first.
    EXPECT_EQ(padded, path("padded_preproc_recording_TEST.wav"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("padded_preproc_recording_TEST.wav")});
    // 8000 frames of lead, 16000 of audio and 8000 of trail.
    EXPECT_EQ(readWav(padded).samples.size(), 32000u);
    EXPECT_TRUE(AudioRecorder::isSilent(padded));
}

TEST_F(ConditioningTest, QuietSpeechIsConditionedPaddedAndHeard) {
    // The tone peaks at about -42 dB, right at the silence threshold, so being heard depends on
    // the gain. The mix has an RMS near -46 dB, needs about +26 and gets the capped +24, which
    // lifts the peak to roughly -18 dB.
    const std::vector<float> speech = join(noise(-48, 0.4, 3), tone(300, -45, 0.4));
    const QString padded = AudioRecorder::padAudio(AudioRecorder::preprocessAudio(makeRecording(speech)));
    EXPECT_EQ(padded, path("padded_preproc_recording_TEST.wav"));
    // The 0.8 s of speech are 12800 frames; with 8000 of lead, the trail grows to 11200 to reach
    // 32000.
    EXPECT_EQ(readWav(padded).samples.size(), 32000u);
    EXPECT_FALSE(AudioRecorder::isSilent(padded));
}

// MARK: - Failures keep the input

TEST_F(ConditioningTest, AFailedStepReturnsItsInputAndLeavesNoStrayFile) {
    enum class Step { preprocess, pad };
    // One row per way a step can fail. setUp runs before the size limit applies, so the input
    // itself is written in full.
    struct Case {
        const char* name;
        Step step;
        std::function<QString(ConditioningTest&)> setUp;  // makes the input, returns its path
        const char* error;                                // prefix of the one error line, or null for none
        rlim_t fileSizeLimit = RLIM_INFINITY;
    };
    const auto recording = [](ConditioningTest& t) { return t.makeRecording(tone(1000, -30, 1)); };
    const auto garbage = [](ConditioningTest& t) {
        EXPECT_TRUE(writeFileBytes(t.path("recording_TEST.wav"), QByteArray(5000, 'z')));
        return t.path("recording_TEST.wav");
    };
    const auto missing = [](ConditioningTest& t) { return t.path("recording_TEST.wav"); };
    // Puts a directory where the output should go. A file cannot replace it, even for root, whom
    // permission bits would not stop. The inner lambda copies the pointer, which stays valid
    // because the names passed in are string literals.
    const auto blocked = [](const char* output) {
        return [output](ConditioningTest& t) {
            EXPECT_TRUE(QDir().mkpath(t.path(QString::fromLatin1(output))));
            return t.makeRecording(tone(1000, -30, 1));
        };
    };
    // The tone is 32000 bytes of samples. A limit of 10000 stops the conditioned copy midway, and
    // 40000 lies between the input and the 64000 bytes of the padded file. An empty recording also
    // comes back unchanged, but without an error line.
    const std::vector<Case> cases = {
        {"preprocess: missing input", Step::preprocess, missing, "Audio preprocessing failed: "},
        {"preprocess: not a WAV file", Step::preprocess, garbage, "Audio preprocessing failed: "},
        {"preprocess: empty recording", Step::preprocess, [](ConditioningTest& t) { return t.makeRecording({}); },
         nullptr},
        {"preprocess: output name taken", Step::preprocess, blocked("preproc_recording_TEST.wav"),
         "Audio preprocess write failed: "},
        {"preprocess: disk fills while writing", Step::preprocess, recording, "Audio preprocess write failed: ",
         rlim_t(WavFileWriter::kHeaderSize + 10000)},
        {"pad: missing input", Step::pad, missing, "Failed to pad audio: "},
        {"pad: not a WAV file", Step::pad, garbage, "Failed to pad audio: "},
        {"pad: output name taken", Step::pad, blocked("padded_recording_TEST.wav"), "Failed to pad audio: "},
        {"pad: disk fills while writing", Step::pad, recording, "Failed to pad audio: ",
         rlim_t(WavFileWriter::kHeaderSize + 40000)},  // more than the input, less than the padded file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const QString input = c.setUp(*this);
        // Taken after setUp, so a blocking directory belongs to the expected listing and a partial
        // output does not.
        const QStringList before = entries();
        const QByteArray inputBytes = readFileBytes(input);
        QString result;
        {
            // The inner block lifts the limit before the checks and before the next case writes
            // its input.
            FileSizeLimit limit(c.fileSizeLimit);
            result = c.step == Step::preprocess ? AudioRecorder::preprocessAudio(input) : AudioRecorder::padAudio(input);
        }
        EXPECT_EQ(result, input);
        // Catches a half-written output that was not cleaned up, and an input deleted before its
        // replacement was complete.
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(readFileBytes(input), inputBytes);
        if (c.error) {
            ASSERT_EQ(errors().size(), 1) << messages().join('\n').toStdString();
            EXPECT_TRUE(errors().first().startsWith(QString::fromLatin1(c.error))) << errors().first().toStdString();
        } else {
            EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();
        }
        // The cases share file names, so the folder is emptied for the next one. entries() is
        // evaluated once, which makes deleting during the loop harmless; the blocking directories
        // need the recursive form.
        for (const QString& name : entries()) {
            if (QFileInfo(path(name)).isDir()) {
                QDir(path(name)).removeRecursively();
            } else {
                QFile::remove(path(name));
            }
        }
    }
}

}  // namespace
