#include "ml/whisper/whisper_speech.h"

const QStringList& WhisperSpeechModel::modelSuffixes() {
    static const QStringList suffixes = {QString(), QStringLiteral("_quantized"), QStringLiteral("_int8"),
                                         QStringLiteral("_fp16"), QStringLiteral("_q4")};
    return suffixes;
}
