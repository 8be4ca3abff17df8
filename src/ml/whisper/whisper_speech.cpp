/*
 * Holds the preference order of the model file suffixes and wraps a sample buffer as a
 * WhisperAudio.
 */
#include "ml/whisper/whisper_speech.h"

const QStringList& WhisperSpeechModel::modelSuffixes() {
    static const QStringList suffixes = {QString(), QStringLiteral("_quantized"), QStringLiteral("_int8"),
                                         QStringLiteral("_fp16"), QStringLiteral("_q4")};
    return suffixes;
}

WhisperAudio WhisperAudio::of(const std::vector<float>& samples) {
    // The size is taken once, here, so the buffer must not shrink afterwards.
    return {samples.size(), [&samples](std::size_t offset, std::size_t count, std::vector<float>& out) {
                out.assign(samples.begin() + std::ptrdiff_t(offset), samples.begin() + std::ptrdiff_t(offset + count));
            }};
}
