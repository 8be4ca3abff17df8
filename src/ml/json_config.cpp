/*
 * Reads a JSON object from a file and takes range-checked whole numbers out of it. Failures come
 * back as an empty optional with the reason in `problem`, which is left untouched on success; the
 * header's templates turn that into a caller's own error type.
 */
#include "ml/json_config.h"

#include <QFile>
#include <QJsonDocument>

namespace json_config {

std::optional<QJsonObject> readObject(const QString& path, QString& problem) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        problem = QStringLiteral("%1 is not JSON: %2").arg(path, parseError.errorString());
        return std::nullopt;
    }
    if (!document.isObject()) {
        problem = QStringLiteral("%1 is not a JSON object").arg(path);
        return std::nullopt;
    }
    return document.object();
}

bool isWholeNumber(const QJsonValue& value, double low, double high) {
    // A value that is not a number becomes low - 1 and falls out of range. The range is tested
    // before the cast, which then drops any fraction: 2.5 becomes 2 and is refused.
    const double v = value.toDouble(low - 1.0);
    return value.isDouble() && v >= low && v <= high && v == double(qint64(v));
}

std::optional<int> integer(const QJsonObject& object, const QString& key, const QString& path, double low, double high,
                           std::optional<int> fallback, QString& problem) {
    const QJsonValue value = object.value(key);
    // Only an absent or null key takes the fallback; a wrong value is still an error.
    if ((value.isUndefined() || value.isNull()) && fallback) return fallback;
    if (!isWholeNumber(value, low, high)) {
        problem = QStringLiteral("%1: \"%2\" is %3, not a whole number from %4 to %5")
                      .arg(path, key, value.isUndefined() ? QStringLiteral("missing") : QStringLiteral("invalid"))
                      .arg(qint64(low))
                      .arg(qint64(high));
        return std::nullopt;
    }
    return int(value.toDouble());
}

}  // namespace json_config
