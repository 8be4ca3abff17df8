/*
 * Turns token ids into audio in memory and writes audio as WAV files, and gives the paths of the
 * model fixtures below a folder fixed at compile time. recording() is the centre: it sizes the
 * buffer with recordingFrames(), fills it with seeded noise and adds one sine per token at
 * toneStartFrame(). Positions are counted in encoder frames and turned into samples at the end, so
 * one layout serves any sample rate.
 */
#include "support/parakeet_fixture.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>

namespace parakeet_fixture {

namespace {

// As make_parakeet_model.py writes them.
constexpr std::array<double, 8> kTones{351.0, 748.0, 1220.0, 1794.0, 2514.0, 3358.0, 4378.0, 5572.0};
constexpr double kToneAmplitude = 0.25;
constexpr double kRampSeconds = 0.01;
// Uniform noise of ±0.005 at 16 kHz; at other rates scaled to the same
// density in the band the front end hears.
constexpr double kNoiseAmplitude = 0.005;
constexpr std::uint32_t kNoiseSeed = 2026;

QString fixtures() { return QStringLiteral(MURMELA_PARAKEET_FIXTURE_DIR); }

void appendLittleEndian32(QByteArray& out, std::uint32_t value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void appendLittleEndian16(QByteArray& out, std::uint16_t value) {
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

}  // namespace

QString exportFolder() { return fixtures() + QStringLiteral("/parakeet_tdt"); }

QStringList exportFiles() {
    return {QStringLiteral("encoder-model.onnx"), QStringLiteral("decoder_joint-model.onnx"),
            QStringLiteral("vocab.txt"), QStringLiteral("config.json")};
}

QString variantPath(const QString& name) { return fixtures() + QStringLiteral("/parakeet_tdt_variants/") + name; }

std::vector<std::int32_t> helloWorldTokens() { return {hel, lo, wor, ld}; }

double toneFrequency(std::int32_t token) {
    // The tones start at hel, so lo (2) takes entry 1, 748 Hz. The range check keeps unk and blank
    // out of the table.
    return token >= hel && token <= period ? kTones[std::size_t(token - hel)] : 0.0;
}

int toneStartFrame(std::size_t index, const RecordingLayout& layout) {
    // With the default layout each token takes 6 frames, so token 2 starts at 5 + 2 × 6 = 17.
    return layout.leadFrames + int(index) * (layout.toneFrames + layout.gapFrames);
}

int recordingFrames(std::size_t tokenCount, const RecordingLayout& layout) {
    // There is one gap fewer than tones: four tokens give 16 + 6 = 22 frames, 32 with lead and
    // tail. The max keeps an empty list from subtracting a gap.
    const int tones = int(tokenCount) * layout.toneFrames + std::max(0, int(tokenCount) - 1) * layout.gapFrames;
    return layout.leadFrames + tones + layout.tailFrames;
}

std::vector<float> recording(const std::vector<std::int32_t>& tokens, const RecordingLayout& layout, int sampleRate) {
    const double frameSamples = kFrameSeconds * sampleRate;
    // Each position is rounded from its own frame number, so rounding errors do not add up along
    // the recording. At 16 kHz a frame is 1280 samples.
    const auto samplesOf = [&](int frames) { return std::size_t(std::llround(frames * frameSamples)); };
    std::vector<double> out(samplesOf(recordingFrames(tokens.size(), layout)));

    const double noise = kNoiseAmplitude * std::sqrt(double(sampleRate) / kSampleRate);
    std::uint32_t state = kNoiseSeed;
    for (double& v : out) {
        // Unsigned arithmetic wraps at 32 bits by definition, which the generator relies on to
        // give the same noise everywhere.
        state = state * 1664525u + 1013904223u;
        v = noise * (double(state >> 8) / double(1u << 24) * 2.0 - 1.0);
    }
    const std::size_t length = samplesOf(layout.toneFrames);
    const std::size_t ramp = std::size_t(std::llround(kRampSeconds * sampleRate));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const double frequency = toneFrequency(tokens[i]);
        // A token without a tone still keeps its slot, filled with noise alone.
        if (frequency <= 0) continue;
        const std::size_t start = samplesOf(toneStartFrame(i, layout));
        for (std::size_t n = 0; n < length && start + n < out.size(); ++n) {
            double envelope = 1.0;
            // The distance to the nearer end of the tone: it drives one raised cosine for both
            // fade-in and fade-out, 160 samples each at 16 kHz, which avoids clicks.
            const std::size_t edge = std::min(n, length - 1 - n);
            if (edge < ramp) envelope = 0.5 - 0.5 * std::cos(M_PI * double(edge) / double(ramp));
            out[start + n] += kToneAmplitude * envelope * std::sin(2.0 * M_PI * frequency * double(n) / sampleRate);
        }
    }
    return {out.begin(), out.end()};
}

std::vector<float> helloWorldRecording() { return recording(helloWorldTokens()); }

bool writeWav(const QString& path, const std::vector<float>& samples, int sampleRate, QString* error) {
    QByteArray bytes;
    const std::uint32_t dataSize = std::uint32_t(samples.size() * 2);
    bytes.append("RIFF", 4);
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
    // data header, then the samples.
    appendLittleEndian32(bytes, 36 + dataSize);
    bytes.append("WAVEfmt ", 8);
    appendLittleEndian32(bytes, 16);
    appendLittleEndian16(bytes, 1);  // integer PCM
    appendLittleEndian16(bytes, 1);  // mono
    appendLittleEndian32(bytes, std::uint32_t(sampleRate));
    appendLittleEndian32(bytes, std::uint32_t(sampleRate) * 2);
    appendLittleEndian16(bytes, 2);
    appendLittleEndian16(bytes, 16);
    bytes.append("data", 4);
    appendLittleEndian32(bytes, dataSize);
    for (const float v : samples) {
        // 1.0 scales to 32768, one more than 16 bits hold, and is limited to 32767; -1.0 fits
        // exactly.
        const double scaled = std::clamp(std::round(double(v) * 32768.0), -32768.0, 32767.0);
        appendLittleEndian16(bytes, std::uint16_t(std::int16_t(scaled)));
    }
    QFile file(path);
    // flush() brings out write errors that buffering would hold back until the file closes.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
        if (error) *error = QStringLiteral("%1 cannot be written: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool writeHelloWorldWav(const QString& path, QString* error) {
    return writeWav(path, helloWorldRecording(), kSampleRate, error);
}

}  // namespace parakeet_fixture
