#include "engines/transcription_engine.h"

#include <utility>

namespace {

constexpr double bytesPerGigabyte = 1073741824.0;  // 2^30

}  // namespace

TranscriptionError TranscriptionError::modelLoadFailed(const QString& reason) {
    TranscriptionError error(Kind::modelLoadFailed);
    error.text_ = reason;
    return error;
}

TranscriptionError TranscriptionError::localeNotSupported(const QString& reason) {
    TranscriptionError error = modelLoadFailed(reason);
    error.localeNotSupported_ = true;
    return error;
}

TranscriptionError TranscriptionError::modelUnavailable(EngineType engine) {
    TranscriptionError error(Kind::modelUnavailable);
    error.engine_ = engine;
    return error;
}

TranscriptionError TranscriptionError::invalidAudioFormat(const QString& text) {
    TranscriptionError error(Kind::invalidAudioFormat);
    error.text_ = text;
    return error;
}

TranscriptionError TranscriptionError::transcriptionFailed(const QString& reason) {
    TranscriptionError error(Kind::transcriptionFailed);
    error.text_ = reason;
    return error;
}

TranscriptionError TranscriptionError::insufficientRAM(quint64 required, quint64 available) {
    TranscriptionError error(Kind::insufficientRAM);
    error.ramRequired_ = required;
    error.ramAvailable_ = available;
    return error;
}

TranscriptionError TranscriptionError::insufficientDiskSpace(qint64 required, qint64 available) {
    TranscriptionError error(Kind::insufficientDiskSpace);
    error.diskRequired_ = required;
    error.diskAvailable_ = available;
    return error;
}

TranscriptionError TranscriptionError::engineNotAvailable(EngineType engine, const QString& reason) {
    TranscriptionError error(Kind::engineNotAvailable);
    error.engine_ = engine;
    error.text_ = reason;
    return error;
}

QString TranscriptionError::errorDescription() const {
    // The engine cases always carry their engine; the fallback only keeps a
    // default-built value from crashing.
    const QString engineName = engine_ ? displayName(*engine_) : QString();
    switch (kind_) {
    case Kind::modelLoadFailed: return QStringLiteral("Failed to load model: ") + text_;
    case Kind::modelUnavailable: return QStringLiteral("Model unavailable for ") + engineName;
    case Kind::invalidAudioFormat: return QStringLiteral("Invalid audio format: ") + text_;
    case Kind::transcriptionFailed: return QStringLiteral("Transcription failed: ") + text_;
    case Kind::insufficientRAM:
        return QString::asprintf("Insufficient RAM: %.1fGB required, %.1fGB available",
                                 double(ramRequired_) / bytesPerGigabyte, double(ramAvailable_) / bytesPerGigabyte);
    case Kind::insufficientDiskSpace:
        return QString::asprintf("Insufficient disk space: %.1fGB required, %.1fGB available",
                                 double(diskRequired_) / bytesPerGigabyte, double(diskAvailable_) / bytesPerGigabyte);
    case Kind::engineNotAvailable: return engineName + QStringLiteral(" not available: ") + text_;
    case Kind::modelNotLoaded: return QStringLiteral("Model not loaded");
    case Kind::modelNotDownloaded: return QStringLiteral("Model not downloaded");
    case Kind::audioConversionFailed: return QStringLiteral("Audio conversion failed");
    case Kind::emptyAudio: return QStringLiteral("Empty audio");
    case Kind::timeout: return QStringLiteral("Transcription timeout");
    case Kind::cancelled: return QStringLiteral("Transcription cancelled");
    }
    return QString();
}

TranscriptionErrorException::TranscriptionErrorException(TranscriptionError error)
    : MurmelaError(error.errorDescription()), error_(std::move(error)) {}

TranscriptionEngine::~TranscriptionEngine() = default;

QCoro::Task<std::optional<QVariantMap>> TranscriptionEngine::takeDiagnostics() { co_return std::nullopt; }
