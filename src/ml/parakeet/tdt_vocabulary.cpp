/*
 * Reads a model's vocabulary and settings into checked values, and turns a decoding pass's
 * emissions into text with timings. Both read() functions load the whole file, hand its bytes to
 * the matching parse(), and put the path in front of any message that comes back, so parse() needs
 * no path and works on bytes from anywhere. A failure travels as an empty optional with a message;
 * no partly filled object leaves these functions. tdtTranscript() then looks up each emitted id in
 * the vocabulary and works out the end times, which the emissions do not carry.
 */
#include "ml/parakeet/tdt_vocabulary.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

const QChar kWordStart(0x2581);

// Callers name T themselves, since the arguments say nothing of it. `error` may be null; the
// message is then dropped and the result is still empty.
template <typename T>
std::optional<T> failWith(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return std::nullopt;
}

std::optional<QByteArray> readAll(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return failWith<QByteArray>(error, QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
    }
    return file.readAll();
}

}  // namespace

std::optional<TdtVocabulary> TdtVocabulary::read(const QString& path, QString* error) {
    const std::optional<QByteArray> contents = readAll(path, error);
    if (!contents) {
        return std::nullopt;
    }
    // parse() writes to a local string so that the path can be added, which also keeps a null
    // `error` from the caller out of it.
    QString parseError;
    std::optional<TdtVocabulary> vocabulary = parse(*contents, &parseError);
    if (!vocabulary) {
        return failWith<TdtVocabulary>(error, QStringLiteral("%1: %2").arg(path, parseError));
    }
    return vocabulary;
}

std::optional<TdtVocabulary> TdtVocabulary::parse(const QByteArray& contents, QString* error) {
    QList<QByteArray> lines = contents.split('\n');
    // The line count becomes N, the bound of the ids, so empty lines at the end must go before it
    // is taken. An empty line further up stays and is refused below as malformed.
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) {
        lines.removeLast();
    }
    if (lines.isEmpty()) {
        return failWith<TdtVocabulary>(error, QStringLiteral("the vocabulary is empty"));
    }
    TdtVocabulary vocabulary;
    // The id is the index, so the lines may come in any order.
    vocabulary.tokens_.resize(lines.size());
    std::vector<bool> seen(std::size_t(lines.size()), false);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        // Splitting at the line feed leaves the carriage return of a CRLF file at the end of the
        // id, which would then fail the digit check.
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        // The last space divides the line, so a token may hold spaces itself: "a b 7" gives the
        // token "a b" and the id 7.
        const qsizetype space = line.lastIndexOf(' ');
        const QByteArray idText = space < 0 ? QByteArray() : line.mid(space + 1);
        bool numeric = !idText.isEmpty();
        for (const char c : idText) {
            // Digits alone pass. toLongLong() would also take a sign, and since "-1" stops here,
            // only the upper bound is left to test below.
            numeric = numeric && c >= '0' && c <= '9';
        }
        // No space gives -1 and an empty token gives 0; both are refused.
        if (space <= 0 || !numeric) {
            return failWith<TdtVocabulary>(
                error, QStringLiteral("line %1 is not \"token id\": \"%2\"").arg(i + 1).arg(QString::fromUtf8(line)));
        }
        bool ok = false;
        const qlonglong id = idText.toLongLong(&ok);
        // `ok` is false when the digits overflow 64 bits.
        if (!ok || id >= lines.size()) {
            return failWith<TdtVocabulary>(error, QStringLiteral("line %1: id %2 outside 0 … %3")
                                                      .arg(i + 1)
                                                      .arg(QString::fromLatin1(idText))
                                                      .arg(lines.size() - 1));
        }
        if (seen[std::size_t(id)]) {
            return failWith<TdtVocabulary>(error, QStringLiteral("line %1: id %2 appears twice").arg(i + 1).arg(id));
        }
        seen[std::size_t(id)] = true;
        vocabulary.tokens_[id] = QString::fromUtf8(line.left(space));
    }
    // With every id in 0 … N-1 and none twice, each id is present.
    if (vocabulary.tokens_.last() != blankToken) {
        return failWith<TdtVocabulary>(error, QStringLiteral("the last id %1 is \"%2\", not the blank \"%3\"")
                                                  .arg(lines.size() - 1)
                                                  .arg(vocabulary.tokens_.last(), blankToken));
    }
    return vocabulary;
}

QString TdtVocabulary::token(std::int32_t id) const {
    // An unknown id gives an empty string and not an error, so a transcript can still be built
    // around it.
    if (id < 0 || id >= tokens_.size()) {
        return {};
    }
    return tokens_[id];
}

QString TdtVocabulary::surface(std::int32_t id) const {
    QString text = token(id);
    text.replace(kWordStart, QLatin1Char(' '));
    return text;
}

std::optional<TdtModelConfig> TdtModelConfig::read(const QString& path, QString* error) {
    const std::optional<QByteArray> contents = readAll(path, error);
    if (!contents) {
        return std::nullopt;
    }
    QString parseError;
    std::optional<TdtModelConfig> config = parse(*contents, &parseError);
    if (!config) {
        return failWith<TdtModelConfig>(error, QStringLiteral("%1: %2").arg(path, parseError));
    }
    return config;
}

std::optional<TdtModelConfig> TdtModelConfig::parse(const QByteArray& contents, QString* error) {
    QJsonParseError jsonError;
    const QJsonDocument document = QJsonDocument::fromJson(contents, &jsonError);
    if (jsonError.error != QJsonParseError::NoError || !document.isObject()) {
        return failWith<TdtModelConfig>(
            error, QStringLiteral("the model configuration is not a JSON object (%1)").arg(jsonError.errorString()));
    }
    const QJsonObject object = document.object();
    TdtModelConfig config;
    const struct {
        const char* key;
        int* field;
    } keys[] = {{"features_size", &config.featuresSize},
                {"subsampling_factor", &config.subsamplingFactor},
                {"max_tokens_per_step", &config.maxTokensPerStep}};
    for (const auto& entry : keys) {
        const QString key = QString::fromLatin1(entry.key);
        if (!object.contains(key)) {
            continue;
        }
        const QJsonValue value = object.value(key);
        // A value that is not a number becomes NaN, and the test is written as !(number >= 1)
        // because each ordered comparison with NaN is false. The floor refuses 8.5 while 8.0
        // passes as 8, and the upper bound keeps the conversion to int defined.
        const double number = value.toDouble(std::numeric_limits<double>::quiet_NaN());
        if (!value.isDouble() || !(number >= 1) || number != std::floor(number) ||
            number > std::numeric_limits<int>::max()) {
            return failWith<TdtModelConfig>(
                error, QStringLiteral("\"%1\" is not a positive integer").arg(key));
        }
        *entry.field = int(number);
    }
    return config;
}

TdtTranscript tdtTranscript(const std::vector<TdtEmission>& emissions, const TdtVocabulary& vocabulary,
                            std::size_t frameCount, double frameSeconds) {
    TdtTranscript transcript;
    transcript.tokenTimings.reserve(emissions.size());
    QString joined;
    double confidenceSum = 0;
    for (const TdtEmission& emission : emissions) {
        TdtTokenTiming timing;
        timing.text = vocabulary.surface(emission.tokenId);
        timing.id = emission.tokenId;
        timing.start = emission.start;
        timing.confidence = emission.confidence;
        joined += timing.text;
        confidenceSum += emission.confidence;
        transcript.tokenTimings.push_back(std::move(timing));
    }
    double end = double(frameCount) * frameSeconds;
    // Walks backwards with `end` as the start of the nearest later token, so the emissions must be
    // in order of time. With 25 frames of 0.08 s and starts 0, 0.8, 0.8, 1.6, the last token ends
    // at 2.0, both middle ones at 1.6 and the first at 0.8.
    for (auto it = transcript.tokenTimings.rbegin(); it != transcript.tokenTimings.rend(); ++it) {
        it->end = end;
        if (it + 1 != transcript.tokenTimings.rend() && (it + 1)->start < it->start) {
            end = it->start;
        }
    }
    // simplified() trims and collapses runs of white space, so " hello" and " world" give "hello
    // world"; the timings keep their leading spaces.
    transcript.text = joined.simplified();
    transcript.confidence = emissions.empty() ? 0.0f : float(confidenceSum / double(emissions.size()));
    return transcript;
}
