// The part of voice-activity detection that needs no model: from window
// probabilities to speech regions, and finding the bundled model file.

#include "platform/voice_activity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

// Two thresholds drive a small state machine: a window at or above threshold opens a region, and a
// long enough quiet run closes it. Lengths are checked on unpadded samples; padding and merging
// come last, in seconds.
std::vector<SpeechRegion> speechRegions(const std::vector<float>& probabilities, std::size_t totalSamples,
                                        const VoiceActivityOptions& options) {
    constexpr double rate = VoiceActivityDetector::kSampleRate;
    const std::size_t window = VoiceActivityDetector::kWindowSamples;
    const std::size_t minSilence = std::size_t(std::llround(options.minSilenceSeconds * rate));
    const std::size_t minSpeech = std::size_t(std::llround(options.minSpeechSeconds * rate));

    std::vector<std::pair<std::size_t, std::size_t>> raw;
    bool inSpeech = false;
    std::size_t start = 0;
    std::size_t silenceFrom = 0;
    bool silent = false;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const std::size_t at = std::min(i * window, totalSamples);
        const float p = probabilities[i];
        if (p >= options.threshold) {
            silent = false;
            if (!inSpeech) {
                inSpeech = true;
                start = at;
            }
            continue;
        }
        // A probability between the two thresholds neither starts a silence nor ends a running
        // one, so the quiet run keeps its first start across it.
        if (!inSpeech || p >= options.negativeThreshold) continue;
        if (!silent) {
            silent = true;
            silenceFrom = at;
        }
        // With windows of 512 samples and minSilence 1600, the fourth quiet window closes the
        // region (2048 samples), the third (1536) does not. The region ends where the silence
        // began.
        if (at + window - silenceFrom >= minSilence) {
            if (silenceFrom - start >= minSpeech) raw.emplace_back(start, silenceFrom);
            inSpeech = false;
            silent = false;
        }
    }
    // Speech still open at the end runs to totalSamples, even if a silence too short to close it
    // had begun.
    if (inSpeech && totalSamples > start && totalSamples - start >= minSpeech) raw.emplace_back(start, totalSamples);

    const double total = double(totalSamples) / rate;
    std::vector<SpeechRegion> out;
    for (const auto& [from, to] : raw) {
        SpeechRegion region{std::max(0.0, double(from) / rate - options.speechPadSeconds),
                            std::min(total, double(to) / rate + options.speechPadSeconds)};
        // With 0.1 s of padding, 1.0-2.0 and 2.15-3.0 become 0.9-2.1 and 2.05-3.1, which overlap
        // and merge into 0.9-3.1.
        if (!out.empty() && region.start <= out.back().end) {
            out.back().end = std::max(out.back().end, region.end);
        } else {
            out.push_back(region);
        }
    }
    return out;
}

QString VoiceActivityDetector::bundledSileroModelPath() {
    // A variable that is set decides alone: a path that does not exist gives an empty result,
    // without the search below.
    const QString named = qEnvironmentVariable("MURMELA_SILERO_VAD_MODEL");
    if (!named.isEmpty()) return QFileInfo::exists(named) ? named : QString();
    QDir dir(QCoreApplication::applicationDirPath());
    // Looks under the program's directory, then under up to three of its parents.
    for (int level = 0; level < 4; ++level) {
        const QString candidate = dir.filePath(QStringLiteral("share/murmela/silero_vad_v5.onnx"));
        if (QFileInfo(candidate).isFile()) return candidate;
        if (!dir.cdUp()) break;
    }
    return {};
}
