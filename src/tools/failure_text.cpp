/*
 * Turns an engine error into the short text that batch tools write. The exception_ptr overload
 * rethrows what it is given. A TranscriptionErrorException goes to the overload for
 * TranscriptionError, which picks the text by kind and puts reason strings through quoted(). Every
 * other failure, a null pointer included, falls through to describeFailure().
 */
#include "tools/failure_text.h"

#include "core/murmela_error.h"
#include "engines/transcription_engine.h"

#include <exception>

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added engine. A value outside the enumeration gives an empty name.
QString engineCaseName(EngineType engine) {
    switch (engine) {
    case EngineType::fluidAudio: return QStringLiteral("fluidAudio");
    case EngineType::whisperKit: return QStringLiteral("whisperKit");
    case EngineType::qwen3: return QStringLiteral("qwen3");
    case EngineType::appleSpeechAnalyzer: return QStringLiteral("appleSpeechAnalyzer");
    }
    return {};
}

}  // namespace

namespace FailureText {

// Escapes in a single pass, so a backslash added here is not escaped again: the three characters
// a"b come out as "a\"b", outer quotes included.
QString quoted(const QString& text) {
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString of(const TranscriptionError& error) {
    using Kind = TranscriptionError::Kind;
    // Not every error carries an engine, so the optional is tested before it is read.
    const QString engine = error.engine() ? engineCaseName(*error.engine()) : QString();
    switch (error.kind()) {
    case Kind::modelLoadFailed: return QStringLiteral("modelLoadFailed(reason: %1)").arg(quoted(error.reason()));
    case Kind::modelUnavailable: return QStringLiteral("modelUnavailable(engine: %1)").arg(engine);
    case Kind::invalidAudioFormat: return QStringLiteral("invalidAudioFormat(%1)").arg(quoted(error.reason()));
    case Kind::transcriptionFailed:
        return QStringLiteral("transcriptionFailed(reason: %1)").arg(quoted(error.reason()));
    case Kind::insufficientRAM:
        return QStringLiteral("insufficientRAM(required: %1, available: %2)")
            .arg(error.requiredRAM())
            .arg(error.availableRAM());
    case Kind::insufficientDiskSpace:
        return QStringLiteral("insufficientDiskSpace(required: %1, available: %2)")
            .arg(error.requiredDiskSpace())
            .arg(error.availableDiskSpace());
    case Kind::engineNotAvailable:
        // The two-argument arg() fills both places in one pass, so a "%1" or "%2" inside the
        // reason stays as text.
        return QStringLiteral("engineNotAvailable(engine: %1, reason: %2)").arg(engine, quoted(error.reason()));
    case Kind::modelNotLoaded: return QStringLiteral("modelNotLoaded");
    case Kind::modelNotDownloaded: return QStringLiteral("modelNotDownloaded");
    case Kind::audioConversionFailed: return QStringLiteral("audioConversionFailed");
    case Kind::emptyAudio: return QStringLiteral("emptyAudio");
    case Kind::timeout: return QStringLiteral("timeout");
    case Kind::cancelled: return QStringLiteral("cancelled");
    }
    return error.errorDescription();
}

QString of(std::exception_ptr failure) {
    if (failure) {
        // Rethrowing is the only standard way to learn the type behind an exception_ptr. The
        // second handler swallows the rest, so control reaches describeFailure() below.
        try {
            std::rethrow_exception(failure);
        } catch (const TranscriptionErrorException& e) {
            return of(e.error());
        } catch (...) {
        }
    }
    return describeFailure(failure);
}

}  // namespace FailureText
