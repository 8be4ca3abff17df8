#include "platform/user_defaults.h"

#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutexLocker>

namespace {

bool readJson(QIODevice& device, QSettings::SettingsMap& map) {
    const QByteArray bytes = device.readAll();
    if (bytes.trimmed().isEmpty()) return true;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) map.insert(it.key(), it.value().toVariant());
    return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) object.insert(it.key(), QJsonValue::fromVariant(it.value()));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    return device.write(bytes) == bytes.size();
}

QSettings::Format jsonFormat() {
    static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson);
    return format;
}

std::shared_ptr<UserDefaults>& standardInstance() {
    static std::shared_ptr<UserDefaults> instance;
    return instance;
}
QMutex& standardMutex() {
    static QMutex m;
    return m;
}

}  // namespace

bool variantToBool(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return value.toLongLong() != 0;
    case QMetaType::Double: return value.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString s = value.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || s == QLatin1String("1");
    }
    default: return false;
    }
}

UserDefaults::UserDefaults(const QString& filePath, QObject* parent)
    : QObject(parent), filePath_(filePath) {
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    settings_ = std::make_unique<QSettings>(filePath, jsonFormat());
}

UserDefaults::~UserDefaults() {
    QMutexLocker lock(&mutex_);
    settings_->sync();
}

QString UserDefaults::standardFilePath() {
    return SystemPaths::configDirectory() + QStringLiteral("/be.corvane.murmela/settings.json");
}

UserDefaults& UserDefaults::standard() {
    QMutexLocker lock(&standardMutex());
    auto& instance = standardInstance();
    if (!instance) instance = std::make_shared<UserDefaults>(standardFilePath());
    return *instance;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
    QMutexLocker lock(&standardMutex());
    standardInstance() = std::move(defaults);
}

QVariant UserDefaults::object(const QString& key) const {
    QMutexLocker lock(&mutex_);
    const QVariant stored = settings_->value(key);
    if (stored.isValid()) return stored;
    return registered_.value(key);
}

bool UserDefaults::hasStoredValue(const QString& key) const {
    QMutexLocker lock(&mutex_);
    return settings_->contains(key);
}

bool UserDefaults::boolForKey(const QString& key) const { return variantToBool(object(key)); }

qint64 UserDefaults::integerForKey(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::Bool) return v.toBool() ? 1 : 0;
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? qint64(d) : 0;
}

double UserDefaults::doubleForKey(const QString& key) const {
    const QVariant v = object(key);
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? d : 0.0;
}

std::optional<QString> UserDefaults::stringForKey(const QString& key) const {
    const QVariant v = object(key);
    if (!v.isValid() || v.isNull()) return std::nullopt;
    switch (v.typeId()) {
    case QMetaType::QString: return v.toString();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double: return v.toString();
    default: return std::nullopt;
    }
}

std::optional<bool> UserDefaults::booleanIfPresent(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    return std::nullopt;
}

void UserDefaults::setValue(const QString& key, const QVariant& value) {
    if (!value.isValid()) {
        removeObject(key);
        return;
    }
    {
        QMutexLocker lock(&mutex_);
        settings_->setValue(key, value);
        settings_->sync();
    }
    emit changed(key);
}

void UserDefaults::removeObject(const QString& key) {
    {
        QMutexLocker lock(&mutex_);
        if (!settings_->contains(key)) return;
        settings_->remove(key);
        settings_->sync();
    }
    emit changed(key);
}

void UserDefaults::registerDefaults(const QVariantMap& defaults) {
    QMutexLocker lock(&mutex_);
    for (auto it = defaults.begin(); it != defaults.end(); ++it) registered_.insert(it.key(), it.value());
}

QVariantMap UserDefaults::registeredDefaults() const {
    QMutexLocker lock(&mutex_);
    return registered_;
}

void UserDefaults::synchronize() {
    QMutexLocker lock(&mutex_);
    settings_->sync();
}
