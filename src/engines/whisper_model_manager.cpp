#include "engines/whisper_model_manager.h"

QString WhisperModelManager::modelFolderName(WhisperModelVariant variant) {
    const QString stored = rawValue(variant);
    if (stored.startsWith(QLatin1String("distil-"))) return QStringLiteral("distil-whisper_") + stored;
    return QStringLiteral("openai_whisper-") + stored;
}
