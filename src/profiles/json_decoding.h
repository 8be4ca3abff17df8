#pragma once

#include "core/murmela_error.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <exception>
#include <optional>

// Why a stored JSON value could not be read as one of the profile types.
// The coding path names where the fault sits ("[2].action.rewrite"), the
// description says what was wrong there.
class JsonDecodingError : public MurmelaError {
public:
    enum class Kind {
        typeMismatch,   // a value of another type than the one expected
        keyNotFound,    // a required key is missing
        valueNotFound,  // a required key holds null
        dataCorrupted,  // a value of the right type that names nothing valid
    };

    JsonDecodingError(Kind kind, QString codingPath, QString description);

    Kind kind() const { return kind_; }
    const QString& codingPath() const { return codingPath_; }
    const QString& description() const { return description_; }
    // "typeMismatch at [0].action: Invalid number of keys found, expected one."
    QString errorDescription() const override;
    void raise() const override { throw *this; }
    JsonDecodingError* clone() const override { return new JsonDecodingError(*this); }

private:
    Kind kind_;
    QString codingPath_;
    QString description_;
};

// Small readers over a JSON object that throw JsonDecodingError with the
// coding path of the value they read.
namespace json_decoding {

QString join(const QString& path, const QString& key);
QString join(const QString& path, int index);

// The value must be an object.
QJsonObject object(const QJsonValue& value, const QString& path, const QString& typeName);
// A required string under the key.
QString requiredString(const QJsonObject& object, const QString& key, const QString& path);
// A required JSON Boolean under the key.
bool requiredBool(const QJsonObject& object, const QString& key, const QString& path);
// An optional string: absent or null give none; any other non-string fails.
std::optional<QString> optionalString(const QJsonObject& object, const QString& key, const QString& path);

}  // namespace json_decoding
