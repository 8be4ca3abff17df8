#include "engines/fluid_audio_chunking.h"

#include "base/debug_logger.h"
#include "platform/user_defaults.h"

#include <QLocale>
#include <QRegularExpression>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

void engineLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().logEngine(message, source);
}

// A word as the seams compare it: lower case, accents removed, letters and
// digits only.
QString seamWord(const QString& word) {
    const QString decomposed = word.toLower().normalized(QString::NormalizationForm_D);
    QString out;
    out.reserve(decomposed.size());
    for (const char32_t scalar : decomposed.toUcs4()) {
        // The marks the decomposition split off are neither letters nor digits.
        if (!QChar::isLetterOrNumber(scalar)) continue;
        const char32_t one[] = {scalar};
        out += QString::fromUcs4(one, 1);
    }
    return out;
}

QStringList wordsOf(const QString& text) { return text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts); }

// How many words of a window's text start inside the overlap: a token that
// opens a word (the first one, or one written with a leading space) and
// starts before `overlapSeconds`.
int wordsStartingBefore(const std::vector<ParakeetTokenTiming>& timings, double overlapSeconds) {
    int count = 0;
    for (std::size_t i = 0; i < timings.size(); ++i) {
        const bool opensWord = i == 0 || timings[i].token.startsWith(QLatin1Char(' '));
        if (opensWord && timings[i].start < overlapSeconds) ++count;
    }
    return count;
}

QString secondsText(double seconds) { return QString::asprintf("%.1f", seconds); }

}  // namespace

double FixedWindowChunking::maxSegmentSeconds(std::optional<double> override) {
    if (override && std::isfinite(*override) && *override > 0.0) return *override;
    const double stored = UserDefaults::standard().doubleForKey(QStringLiteral("maxSegmentSecondsOverride"));
    if (std::isfinite(stored) && stored > 0.0) return stored;
    return kDefaultSegmentSeconds;
}

double FixedWindowChunking::overlapSeconds(double maxSegmentSeconds) {
    return std::min(kOverlapSeconds, maxSegmentSeconds / 2.0);
}

std::vector<std::pair<std::int64_t, std::int64_t>> FixedWindowChunking::windows(std::int64_t totalSamples,
                                                                                 int sampleRate,
                                                                                 double maxSegmentSeconds) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    if (totalSamples <= 0 || sampleRate <= 0 || !(maxSegmentSeconds > 0.0)) return out;
    // A window longer than the buffer is the whole buffer.
    const double windowSamples = maxSegmentSeconds * sampleRate;
    const std::int64_t length = windowSamples >= double(totalSamples) ? totalSamples
                                                                      : std::max<std::int64_t>(1, std::int64_t(windowSamples));
    const std::int64_t overlap = std::int64_t(overlapSeconds(maxSegmentSeconds) * sampleRate);
    const std::int64_t step = std::max<std::int64_t>(1, length - overlap);
    for (std::int64_t start = 0;; start += step) {
        const std::int64_t end = std::min(start + length, totalSamples);
        out.emplace_back(start, end);
        if (end >= totalSamples) break;
    }
    return out;
}

QString FixedWindowChunking::joinByWordOverlap(const QString& text, const QString& next) {
    const QStringList words = wordsOf(text);
    const QStringList nextWords = wordsOf(next);
    if (nextWords.isEmpty()) return text;
    if (words.isEmpty()) return nextWords.join(QLatin1Char(' '));
    const qsizetype limit = std::min({words.size(), nextWords.size(), qsizetype(kSeamSearchWords)});
    qsizetype shared = 0;
    for (qsizetype m = limit; m >= 1 && shared == 0; --m) {
        bool equal = true;
        for (qsizetype j = 0; j < m && equal; ++j) {
            const QString a = seamWord(words[words.size() - m + j]);
            equal = !a.isEmpty() && a == seamWord(nextWords[j]);
        }
        if (equal) shared = m;
    }
    const QString rest = nextWords.mid(shared).join(QLatin1Char(' '));
    if (rest.isEmpty()) return text;
    return text + QLatin1Char(' ') + rest;
}

QString FixedWindowChunking::mergeSegmentTexts(
    const QStringList& texts, const std::vector<std::optional<std::vector<ParakeetTokenTiming>>>& timings,
    double overlapSeconds) {
    QString merged;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const QString& text = texts[i];
        if (text.trimmed().isEmpty()) continue;
        if (merged.isEmpty()) {
            merged = text;
            continue;
        }
        const std::optional<std::vector<ParakeetTokenTiming>> tokens =
            std::size_t(i) < timings.size() ? timings[std::size_t(i)] : std::nullopt;
        if (!tokens || tokens->empty()) {
            merged = joinByWordOverlap(merged, text);
            continue;
        }
        const QStringList words = wordsOf(text);
        const qsizetype dropped = std::min<qsizetype>(words.size(), wordsStartingBefore(*tokens, overlapSeconds));
        const QString rest = words.mid(dropped).join(QLatin1Char(' '));
        if (!rest.isEmpty()) merged += QLatin1Char(' ') + rest;
    }
    return merged;
}

QCoro::Task<ParakeetRecognition> FixedWindowChunking::transcribeWithPreChunking(
    FluidAudioChunkingHost& host, std::vector<float> samples, int sampleRate,
    std::shared_ptr<ParakeetRecognizer> recognizer, std::optional<double> maxSegmentSecondsOverride) {
    const double maxSeconds = maxSegmentSeconds(maxSegmentSecondsOverride);
    const std::vector<std::pair<std::int64_t, std::int64_t>> plan =
        windows(std::int64_t(samples.size()), sampleRate, maxSeconds);
    // Windows share the overlap only when there are two or more of them.
    const double overlap = plan.size() > 1 ? overlapSeconds(maxSeconds) : 0.0;

    QStringList spans;
    for (const auto& [start, end] : plan)
        spans << secondsText(double(start) / sampleRate) + QLatin1Char('-') + secondsText(double(end) / sampleRate) +
                     QLatin1Char('s');
    engineLog(QStringLiteral("[PRECHUNK] %1 fixed segments (max %2s, overlap %3s): %4")
                  .arg(plan.size())
                  .arg(QString::number(maxSeconds, 'g', QLocale::FloatingPointShortest), secondsText(overlap),
                       spans.join(QStringLiteral(", "))));

    std::optional<TdtDecoderState> decoderState;
    if (UserDefaults::standard().boolForKey(QStringLiteral("decoderStateContinuityEnabled"))) {
        QCoro::Task<std::optional<TdtDecoderState>> fresh = host.freshDecoderState(recognizer);
        decoderState = co_await fresh;
    }

    QStringList texts;
    std::vector<std::optional<std::vector<ParakeetTokenTiming>>> timings;
    std::vector<float> confidences;
    QVariantList records;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto [start, end] = plan[i];
        std::vector<float> segment(samples.begin() + start, samples.begin() + end);
        QCoro::Task<ParakeetPassResult> work = host.transcribeSamples(std::move(segment), recognizer, decoderState);
        const ParakeetPassResult pass = co_await work;
        const QString scope = QStringLiteral("prechunk/segment ") + QString::number(i + 1);
        host.logCtcReplacements(pass.replacements, scope);
        host.logCtcBoosting(pass.result.ctcDetectedTerms, pass.result.ctcAppliedTerms, scope);

        const QString trimmed = pass.result.text.trimmed();
        QVariantMap record;
        record.insert(QStringLiteral("index"), int(i));
        record.insert(QStringLiteral("startSeconds"), double(start) / sampleRate);
        record.insert(QStringLiteral("endSeconds"), double(end) / sampleRate);
        record.insert(QStringLiteral("rawText"), trimmed);
        record.insert(QStringLiteral("confidence"), double(pass.result.confidence));
        records.append(record);
        if (trimmed.isEmpty()) continue;
        texts << trimmed;
        timings.push_back(pass.result.tokenTimings);
        confidences.push_back(pass.result.confidence);
    }

    ParakeetRecognition merged;
    merged.text = mergeSegmentTexts(texts, timings, overlap);
    float sum = 0.0f;
    for (const float c : confidences) sum += c;
    merged.confidence = confidences.empty() ? 0.0f : sum / float(confidences.size());
    merged.duration = sampleRate > 0 ? double(samples.size()) / sampleRate : 0.0;
    merged.processingTime = 0.0;

    host.setDiagnostic(QVariant(QStringLiteral("preChunkingFixed")), QStringLiteral("chunkingMethod"));
    host.setDiagnostic(QVariant(maxSeconds), QStringLiteral("maxSegmentSeconds"));
    host.setDiagnostic(QVariant(overlap), QStringLiteral("overlapSeconds"));
    host.setDiagnostic(QVariant(records), QStringLiteral("chunks"));
    engineLog(QStringLiteral("[PRECHUNK] Merged: %1 chars from %2 segments").arg(merged.text.size()).arg(texts.size()));
    co_return merged;
}

QCoro::Task<std::optional<SubChunkRetry>> FixedWindowChunking::retrySegmentWithSubChunks(
    FluidAudioChunkingHost&, std::vector<float>, int, QString scope, std::shared_ptr<ParakeetRecognizer>,
    std::optional<QString>) {
    engineLog(QStringLiteral("[RETRY ") + scope + QStringLiteral("] no sub-chunk retry on fixed windows; giving up"));
    co_return std::nullopt;
}
