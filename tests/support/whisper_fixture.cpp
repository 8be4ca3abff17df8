/*
 * Locates the generated model fixtures and synthesises the audio that goes with them. A Tone value
 * is the shared key: toneFrequency turns it into a pitch, expectedText and expectedLanguage into
 * the result a case compares with. recording lays down seeded noise first and then adds the placed
 * tones to it, so its samples depend on its arguments alone; toneRecording is the shortcut for a
 * single tone.
 */
#include "support/whisper_fixture.h"

#include "support/parakeet_fixture.h"

#include <QDir>
#include <QDirIterator>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace whisper_fixture {

namespace {

// As make_whisper_model.py writes them.
constexpr std::array<double, 8> kTones{600.0, 850.0, 1200.0, 1700.0, 2400.0, 3400.0, 4800.0, 6400.0};
constexpr double kToneAmplitude = 0.25;
constexpr double kRampSeconds = 0.01;
constexpr double kNoiseAmplitude = 0.005;
constexpr std::uint32_t kNoiseSeed = 2026;

QString fixtures() { return QStringLiteral(MURMELA_WHISPER_FIXTURE_DIR); }

}  // namespace

QString modelFolder() { return fixtures() + QStringLiteral("/whisper_tiny"); }
QString modelFolderV3() { return fixtures() + QStringLiteral("/whisper_tiny_v3"); }

QStringList modelFiles() {
    QStringList files;
    const QDir root(modelFolder());
    QDirIterator it(modelFolder(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files << root.relativeFilePath(it.next());
    // A directory iterator promises no order; sorting makes the list comparable between runs and
    // machines.
    files.sort();
    return files;
}

QString variantPath(const QString& name) { return fixtures() + QStringLiteral("/whisper_variants/") + name; }
QString tokenizerCasesPath() { return fixtures() + QStringLiteral("/whisper_tokenizer_cases.json"); }

// The enum starts its tones at 1 and the table at 0: hello (1) reads kTones[0], 600 Hz, and unsure
// (8) reads kTones[7], 6400 Hz. A value outside that range, none included, gives 0.0, which
// recording skips. A new tone needs its table entry in the same position.
double toneFrequency(Tone tone) { return tone >= hello && tone <= unsure ? kTones[std::size_t(tone - hello)] : 0.0; }

QString expectedText(Tone tone) {
    switch (tone) {
    case none: return {};
    case hello: return QStringLiteral("Hello world.");
    case french: return QStringLiteral("Ça été très bien 👍");
    case quiet: return QStringLiteral("maybe");
    case lala: {
        QStringList words;
        for (int i = 0; i < 24; ++i) words << QStringLiteral("la");
        return words.join(QLatin1Char(' '));
    }
    case suppressed: return QStringLiteral("Clean text.");
    case segments: return QStringLiteral("Hello again");
    case seek: return QStringLiteral("first");
    case unsure: return QStringLiteral("uh hm");
    }
    return {};
}

QString expectedLanguage(Tone tone) { return tone == french ? QStringLiteral("fr") : QStringLiteral("en"); }

std::vector<float> recording(const std::vector<Placement>& tones, double seconds, int sampleRate) {
    std::vector<double> out(std::size_t(std::llround(seconds * sampleRate)));
    // A higher rate spreads the noise over a wider band, so its amplitude grows with the root of
    // the rate: at 48000 Hz it is 0.005 * sqrt(3), about 0.00866.
    const double noise = kNoiseAmplitude * std::sqrt(double(sampleRate) / kSampleRate);
    std::uint32_t state = kNoiseSeed;
    for (double& v : out) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state divided by 2^24 lie in [0, 1), which is stretched to [-1,
        // 1) before scaling.
        v = noise * (double(state >> 8) / double(1u << 24) * 2.0 - 1.0);
    }
    const std::size_t ramp = std::size_t(std::llround(kRampSeconds * sampleRate));
    for (const Placement& placement : tones) {
        const double frequency = toneFrequency(placement.tone);
        if (frequency <= 0) continue;
        const std::size_t start = std::size_t(std::llround(placement.start * sampleRate));
        const std::size_t length = std::size_t(std::llround(placement.seconds * sampleRate));
        for (std::size_t n = 0; n < length && start + n < out.size(); ++n) {
            double envelope = 1.0;
            // Distance in samples to the nearer end of the tone, which fades both ends alike. At
            // 16000 Hz the ramp is 160 samples: the envelope is 0 at distance 0, 0.5 at 80 and 1
            // from 160 on, so the tone starts and stops without a click. The loop condition keeps
            // n below length, so the subtraction cannot wrap.
            const std::size_t edge = std::min(n, length - 1 - n);
            if (edge < ramp) envelope = 0.5 - 0.5 * std::cos(M_PI * double(edge) / double(ramp));
            out[start + n] += kToneAmplitude * envelope * std::sin(2.0 * M_PI * frequency * double(n) / sampleRate);
        }
    }
    return {out.begin(), out.end()};
}

std::vector<float> toneRecording(Tone tone, int sampleRate) { return recording({{tone, 0.5, 1.5}}, 2.5, sampleRate); }

bool writeWav(const QString& path, const std::vector<float>& samples, int sampleRate, QString* error) {
    return parakeet_fixture::writeWav(path, samples, sampleRate, error);
}

}  // namespace whisper_fixture
