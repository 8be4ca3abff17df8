// The Parakeet engine's language gate over the resident Whisper fallback: a
// segment that came out in the wrong language is heard again by Whisper with
// language detection, and Whisper's text is taken only when Whisper heard
// the expected language and its text reads as that language.

#include "engines/fluid_audio_engine.h"

#include "base/debug_logger.h"
#include "core/graphemes.h"
#include "engines/chunk_fallback_transcriber.h"
#include "engines/fluid_audio_language.h"
#include "engines/segment_text_cleanup.h"
#include "engines/segment_words_p.h"

#include <QElapsedTimer>

#include <utility>

namespace {

void gateLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().logEngine(message, source);
}

double seconds(const QElapsedTimer& since) { return double(since.nsecsElapsed()) / 1e9; }

}  // namespace

// Every refusal or failure comes back as a result without text, so the caller can tell the cases
// apart by the outcome string. The clock starts before the fallback is obtained, so the reported
// seconds include making it when there was none yet.
QCoro::Task<GatedFallbackResult> FluidAudioEngine::runGatedLanguageFallback(SampleView segmentSamples, int sampleRate,
                                                                            QString expectedLang, QString scope) {
    // Holds the engine for the whole coroutine, because its caller may let go of it while Whisper
    // runs. Locking the weak reference gives null for an engine that no shared_ptr holds, where
    // shared_from_this() would throw.
    const auto self = weak_from_this().lock();
    QElapsedTimer start;
    start.start();
    const std::shared_ptr<ChunkFallbackTranscriber> fallback = obtainChunkFallback();
    if (!fallback) co_return GatedFallbackResult{std::nullopt, std::nullopt, QStringLiteral("no-fallback-transcriber"),
                                                 seconds(start)};

    // Stays unset only when the run threw. A run that heard nothing still sets it, with an empty
    // text, and is judged further down as a refusal instead of an error.
    std::optional<std::pair<QString, std::optional<QString>>> heard;
    try {
        // Whisper takes a buffer of its own.
        QCoro::Task<std::pair<QString, std::optional<QString>>> work =
            fallback->transcribeDetectingLanguage(segmentSamples.copy(), sampleRate);
        std::pair<QString, std::optional<QString>> answer = co_await work;
        heard = std::move(answer);
    } catch (...) {
        heard.reset();
    }
    if (!heard)
        co_return GatedFallbackResult{std::nullopt, std::nullopt, QStringLiteral("fallback-error"), seconds(start)};

    // An empty code is no detected language.
    std::optional<QString> detected = heard->second;
    // From here on a set code is never empty, which the choice of the refusal outcome relies on:
    // without a code it cannot report foreign speech.
    if (detected && detected->isEmpty()) detected.reset();
    // No result from the cleaning counts as empty text, which the acceptance test turns down.
    const QString cleaned = fluid_audio::stripBracketedTags(heard->first).value_or(QString());
    const double elapsed = seconds(start);
    const QString shown = detected.value_or(QStringLiteral("?"));
    if (fluid_audio::shouldAcceptFallbackText(expectedLang, detected, cleaned)) {
        gateLog(QStringLiteral("[GATE ") + scope + QStringLiteral("] accepted (detected=") + shown + QStringLiteral(", ") +
                QString::number(Graphemes::count(cleaned)) + QStringLiteral(" chars, ") +
                QString::asprintf("%.2fs", elapsed) + QStringLiteral(")"));
        co_return GatedFallbackResult{cleaned, detected, QStringLiteral("accepted"), elapsed};
    }
    QString outcome;
    // The language is compared before the text, so foreign speech is reported as such even when
    // its cleaned text is empty. Only primary subtags count: with "fr-CA" expected, "fr" passes on
    // to the next test while "de" stops here. The last outcome takes what remains, including text
    // for which no language was detected.
    if (detected && fluid_audio::primaryLanguageSubtag(*detected) != fluid_audio::primaryLanguageSubtag(expectedLang))
        outcome = QStringLiteral("kept-original-foreign-speech");
    else if (cleaned.isEmpty())
        outcome = QStringLiteral("kept-original-empty");
    else
        outcome = QStringLiteral("kept-original-still-flipped");
    gateLog(QStringLiteral("[GATE ") + scope + QStringLiteral("] refused (") + outcome + QStringLiteral(", detected=") +
            shown + QStringLiteral(", ") + QString::asprintf("%.2fs", elapsed) + QStringLiteral(")"));
    co_return GatedFallbackResult{std::nullopt, detected, outcome, elapsed};
}
