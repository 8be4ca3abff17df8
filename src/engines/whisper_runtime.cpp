/*
 * Builds the runtime's error values, defines the interfaces' destructors and hands out one shared
 * runtime, made by the speech layer on first request.
 */
#include "engines/whisper_runtime.h"

#include "engines/whisper_speech_runtime.h"

// The base is initialised before the members, so it copies the text before the move empties the
// parameter.
WhisperRuntimeError::WhisperRuntimeError(QString description, std::optional<int> posixError,
                                         std::shared_ptr<const WhisperRuntimeError> underlying)
    : MurmelaError(description),
      description_(std::move(description)),
      posixError_(posixError),
      underlying_(std::move(underlying)) {}

WhisperRuntimeError WhisperRuntimeError::withLogDetail(QString description, QString logDetail) {
    WhisperRuntimeError error(std::move(description));
    // Left empty, this makes logDescription() fall back to the description.
    error.logDetail_ = std::move(logDetail);
    return error;
}


WhisperTokenizer::~WhisperTokenizer() = default;
WhisperRecognizer::~WhisperRecognizer() = default;
WhisperRuntime::~WhisperRuntime() = default;

std::shared_ptr<WhisperRuntime> WhisperRuntime::system() {
    // Initialised once even when threads race here; if make() throws, the next call tries again.
    static const std::shared_ptr<WhisperRuntime> runtime = whisper_speech_runtime::make();
    return runtime;
}

QString WhisperRuntime::missingReason() {
    return QStringLiteral("Requires a Whisper speech runtime, which is not part of this build");
}
