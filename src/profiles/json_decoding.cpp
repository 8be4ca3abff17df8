/*
 * Turns JSON values into typed ones and reports a mismatch as a JsonDecodingError that carries its
 * place and reason. The two required readers share required(), which tests for a missing key and
 * then for null, before they test the type; optionalString() does its own lookup. join() builds
 * the path that the error text shows.
 */
#include "profiles/json_decoding.h"

namespace {

QString kindName(JsonDecodingError::Kind kind) {
    switch (kind) {
    case JsonDecodingError::Kind::typeMismatch: return QStringLiteral("typeMismatch");
    case JsonDecodingError::Kind::keyNotFound: return QStringLiteral("keyNotFound");
    case JsonDecodingError::Kind::valueNotFound: return QStringLiteral("valueNotFound");
    case JsonDecodingError::Kind::dataCorrupted: return QStringLiteral("dataCorrupted");
    }
    // Reached only when kind holds a number outside the enumerators; without it such a value would
    // run off the end.
    return QStringLiteral("dataCorrupted");
}

}  // namespace

JsonDecodingError::JsonDecodingError(Kind kind, QString codingPath, QString description)
    : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description)) {
    // The fields are already initialised here, and inside the constructor the virtual call
    // resolves to this class's errorDescription().
    setWhat(errorDescription());
}

QString JsonDecodingError::errorDescription() const {
    const QString where = codingPath_.isEmpty() ? QStringLiteral("the top level") : codingPath_;
    return kindName(kind_) + QStringLiteral(" at ") + where + QStringLiteral(": ") + description_;
}

namespace json_decoding {

// An empty path adds no leading dot: "" and "action" give "action", and adding "rewrite" gives
// "action.rewrite".
QString join(const QString& path, const QString& key) {
    return path.isEmpty() ? key : path + QLatin1Char('.') + key;
}

QString join(const QString& path, int index) { return path + QStringLiteral("[%1]").arg(index); }

QJsonObject object(const QJsonValue& value, const QString& path, const QString& typeName) {
    if (!value.isObject()) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path,
                                QStringLiteral("Expected an object for %1.").arg(typeName));
    }
    return value.toObject();
}

namespace {

QJsonValue required(const QJsonObject& object, const QString& key, const QString& path) {
    if (!object.contains(key)) {
        // The path stops at the enclosing object, because a missing key has no place of its own;
        // the message names the key. A null value, below, is reported at the key's own path.
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, path,
                                QStringLiteral("No value associated with key \"%1\".").arg(key));
    }
    const QJsonValue value = object.value(key);
    if (value.isNull()) {
        throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, join(path, key),
                                QStringLiteral("Expected a value but found null instead."));
    }
    return value;
}

}  // namespace

QString requiredString(const QJsonObject& object, const QString& key, const QString& path) {
    const QJsonValue value = required(object, key, path);
    if (!value.isString()) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, join(path, key),
                                QStringLiteral("Expected to decode a string but found another value instead."));
    }
    return value.toString();
}

bool requiredBool(const QJsonObject& object, const QString& key, const QString& path) {
    const QJsonValue value = required(object, key, path);
    if (!value.isBool()) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, join(path, key),
                                QStringLiteral("Expected to decode a Boolean but found another value instead."));
    }
    return value.toBool();
}

std::optional<QString> optionalString(const QJsonObject& object, const QString& key, const QString& path) {
    // A missing key reads as undefined rather than as an error, so one test covers absence and
    // null.
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (!value.isString()) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, join(path, key),
                                QStringLiteral("Expected to decode a string but found another value instead."));
    }
    return value.toString();
}

}  // namespace json_decoding
