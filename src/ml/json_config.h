#pragma once

// Reading the JSON files of a model folder ("config.json",
// "generation_config.json", a tokenizer's files): the object a file holds
// and the whole numbers under its keys. Each failure is an Error (a layer's
// own error type, made from its description) that names the file and says
// what is wrong.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <utility>

namespace json_config {

// The JSON object in the file at `path`; none when there is none, and
// `problem` then says "<path> cannot be read: <reason>", "<path> is not
// JSON: <reason>" or "<path> is not a JSON object".
std::optional<QJsonObject> readObject(const QString& path, QString& problem);

template <class Error>
QJsonObject readObject(const QString& path) {
    QString problem;
    if (std::optional<QJsonObject> object = readObject(path, problem)) return std::move(*object);
    throw Error(problem);
}

// Whether `value` is a whole number from `low` to `high`.
bool isWholeNumber(const QJsonValue& value, double low, double high);

// The whole number from `low` to `high` under `key` of `object` (read from
// `path`); `fallback` when the key is absent or null and a fallback is
// given. None when there is no such number, and `problem` then says
// "<path>: "<key>" is missing|invalid, not a whole number from <low> to <high>".
std::optional<int> integer(const QJsonObject& object, const QString& key, const QString& path, double low, double high,
                           std::optional<int> fallback, QString& problem);

template <class Error>
int integer(const QJsonObject& object, const QString& key, const QString& path, double low, double high,
            std::optional<int> fallback = std::nullopt) {
    QString problem;
    if (std::optional<int> number = integer(object, key, path, low, high, fallback, problem)) return *number;
    throw Error(problem);
}

}  // namespace json_config
