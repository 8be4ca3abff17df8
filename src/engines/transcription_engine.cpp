/*
 * Builds the error values of the speech engines and turns them into text. The factories fix a kind
 * and fill just the payload that kind needs, keeping raw byte counts; wording waits until
 * describe() is called. That one function serves both the user's language and the English log, so
 * the two cannot drift apart in structure. The exception wraps such a value for throwing, and the
 * engine interface gets its default diagnostics here.
 */
#include "engines/transcription_engine.h"

#include "core/l10n.h"

#include <QLocale>

#include <utility>

namespace {

constexpr double bytesPerGigabyte = 1073741824.0;  // 2^30

// One decimal; in the user's language's way where the text is shown.
QString gigabytes(double bytes, bool localised) {
    // asprintf ignores the locale, so the log has a point as decimal sign whatever the user's
    // language: 4294967296 bytes give "4.0".
    if (!localised) return QString::asprintf("%.1f", bytes / bytesPerGigabyte);
    QLocale locale(L10n::currentLanguage());
    // Large values stay undivided, "1500.0" rather than "1,500.0" in English.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(bytes / bytesPerGigabyte, 'f', 1);
}

}  // namespace

TranscriptionError TranscriptionError::modelLoadFailed(const QString& reason) {
    TranscriptionError error(Kind::modelLoadFailed);
    error.text_ = reason;
    return error;
}

TranscriptionError TranscriptionError::modelLoadFailed(const QString& reason, const QString& logReason) {
    TranscriptionError error = modelLoadFailed(reason);
    // An equal log reason is not stored, so the error compares equal to one made with the single
    // reason.
    if (logReason != reason) error.logText_ = logReason;
    return error;
}

TranscriptionError TranscriptionError::localeNotSupported(const QString& reason) {
    // The kind stays modelLoadFailed, so code that switches on kind() treats this as any load
    // failure; only the flag tells it apart, and the flag takes part in equality.
    TranscriptionError error = modelLoadFailed(reason);
    error.localeNotSupported_ = true;
    return error;
}

TranscriptionError TranscriptionError::localeNotSupported(const QString& reason, const QString& logReason) {
    TranscriptionError error = modelLoadFailed(reason, logReason);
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

QString TranscriptionError::errorDescription() const { return describe(true); }

QString TranscriptionError::logDescription() const { return describe(false); }

// Each text's key is its English form, so that the log's line is the key
// itself with its values put in.
QString TranscriptionError::describe(bool localised) const {
    // A key is both the lookup for the translation and the log's wording, so changing one affects
    // both. Values fill the "%@" places in order; without arguments the English key is returned as
    // it is.
    const auto text = [localised](const char* key, const QVariantList& arguments = {}) {
        const QString format = QString::fromUtf8(key);
        if (!localised) return arguments.isEmpty() ? format : L10n::format(format, arguments);
        return arguments.isEmpty() ? L10n::string(format) : L10n::string(format, arguments);
    };
    // The engine cases always carry their engine; the fallback only keeps a
    // default-built value from crashing.
    const QString engineName = engine_ ? displayName(*engine_) : QString();
    switch (kind_) {
    case Kind::modelLoadFailed:
        // The technical reason appears in the log form alone. Without one, both forms use text_.
        return text("Failed to load model: %@", {!localised && !logText_.isEmpty() ? logText_ : text_});
    case Kind::modelUnavailable: return text("Model unavailable for %@", {engineName});
    case Kind::invalidAudioFormat: return text("Invalid audio format: %@", {text_});
    case Kind::transcriptionFailed: return text("Transcription failed: %@", {text_});
    case Kind::insufficientRAM:
        // Required comes before available in both the key and the list. 4294967296 and 1610612736
        // bytes read "4.0GB required, 1.5GB available" in the log.
        return text("Insufficient RAM: %@GB required, %@GB available",
                    {gigabytes(double(ramRequired_), localised), gigabytes(double(ramAvailable_), localised)});
    case Kind::insufficientDiskSpace:
        return text("Insufficient disk space: %@GB required, %@GB available",
                    {gigabytes(double(diskRequired_), localised), gigabytes(double(diskAvailable_), localised)});
    case Kind::engineNotAvailable: return text("%@ not available: %@", {engineName, text_});
    case Kind::modelNotLoaded: return text("Model not loaded");
    case Kind::modelNotDownloaded: return text("Model not downloaded");
    case Kind::audioConversionFailed: return text("Audio conversion failed");
    case Kind::emptyAudio: return text("Empty audio");
    case Kind::timeout: return text("Transcription timeout");
    case Kind::cancelled: return text("Transcription cancelled");
    }
    // Each enumerator returns above, so this is reached only by a value outside the enumeration. A
    // new kind needs its own case, or its description would be empty.
    return QString();
}

// The base is initialised before error_, so the description is read before the value is moved
// away. The base keeps the text in the language of that moment, while the overridden
// errorDescription() words it anew on each call.
TranscriptionErrorException::TranscriptionErrorException(TranscriptionError error)
    : MurmelaError(error.errorDescription()), error_(std::move(error)) {}

TranscriptionEngine::~TranscriptionEngine() = default;

// Completes without suspending and touches no state; an engine that records diagnostics overrides
// it and must also clear them.
QCoro::Task<std::optional<QVariantMap>> TranscriptionEngine::takeDiagnostics() { co_return std::nullopt; }
