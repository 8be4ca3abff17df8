#pragma once

#include "app/core/engine_types.h"

#include <QString>

// The Whisper models in the cache. So far only the naming of a variant's
// folder, which the resident Whisper fallback uses to find its model.
class WhisperModelManager {
public:
    // The folder of a variant below "models/argmaxinc/whisperkit-coreml" in
    // the cache's Whisper folder: "distil-whisper_" + the stored value for the
    // distilled variants (stored values beginning "distil-"), otherwise
    // "openai_whisper-" + the stored value.
    static QString modelFolderName(WhisperModelVariant variant);
};
