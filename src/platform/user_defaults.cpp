/*
 * Keeps settings as one JSON object on disk, reached through a custom QSettings format, with
 * registered defaults in memory behind it. Construction moves an unreadable file aside before
 * QSettings is given the path. Typed reads go through typedValue(), which tries the stored value,
 * then the registered one, each against a type test, and leaves the last fallback to its caller. A
 * change is made and synced under the instance's mutex and announced once that is released. A
 * second mutex guards the process-wide instance.
 */
#include "platform/user_defaults.h"

#include "platform/paths.h"
#include "platform/system_log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QJsonValue>
#include <QMutexLocker>

namespace {

// Top-level members become the keys, and a nested object stays one value under its key. Blank
// content succeeds with no settings; a parse error or a top-level array fails the read.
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

// An empty map still gives an empty JSON object, not an empty file, so unreadableReason() accepts
// it at the next start. A short or failed write makes the sizes differ and reports failure to
// QSettings.
bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) object.insert(it.key(), QJsonValue::fromVariant(it.value()));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    return device.write(bytes) == bytes.size();
}

QSettings::Format jsonFormat() {
    // Registered once per process: each registration takes another of the few custom formats Qt
    // has to give.
    static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson);
    return format;
}

// Why the file at `path` cannot be read as settings; none when it can, or when
// there is no file. An empty file counts as unreadable: the program never
// writes one, so its settings were lost on the way.
std::optional<QString> unreadableReason(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("it cannot be opened: ") + file.errorString();
    const QByteArray bytes = file.readAll();
    if (bytes.trimmed().isEmpty()) return QStringLiteral("it is empty");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("it is not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset);
    if (!document.isObject()) return QStringLiteral("it holds no settings object");
    return std::nullopt;
}

// A free name beside `path` for its unreadable bytes: "<name>.unreadable-<time>".
QString backupPathFor(const QString& path) {
    const QString stem =
        path + QStringLiteral(".unreadable-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString candidate = stem;
    // Names are tried as the stem, then stem-2, stem-3 and so on. The symlink test is needed
    // because exists() follows links and says false for a dangling one, though the name is taken.
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = stem + QLatin1Char('-') + QString::number(n);
    return candidate;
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

UserDefaults::UserDefaults(const QString& filePath, QObject* parent)
    : QObject(parent), filePath_(filePath) {
    // The settings say what the user does (history, shortcuts, their words):
    // the folder and the file are the user's alone.
    SystemPaths::makePrivateDirectory(QFileInfo(filePath).absolutePath());
    if (QFileInfo::exists(filePath)) SystemPaths::makePrivateFile(filePath);
    // Has to come before QSettings gets the path, so that it starts from an absent file rather
    // than from bytes it cannot parse.
    keepUnreadableFile();
    settings_ = std::make_unique<QSettings>(filePath, jsonFormat());
}

void UserDefaults::keepUnreadableFile() {
    const std::optional<QString> reason = unreadableReason(filePath_);
    if (!reason) return;
    const SystemLogger log(QStringLiteral("Settings"));
    // Moved aside before anything is written: the new settings start afresh
    // and the old bytes stay, exactly as they were, for the user to look at.
    const QString backup = backupPathFor(filePath_);
    // On failure unreadableBackupPath_ stays empty, so a caller is not told of a backup that was
    // never made.
    if (!QFile::rename(filePath_, backup)) {
        log.error(QStringLiteral("The settings file %1 cannot be read (%2) and cannot be moved aside to %3; "
                                 "it is left in place")
                      .arg(filePath_, *reason, backup));
        return;
    }
    SystemPaths::makePrivateFile(backup);
    unreadableBackupPath_ = backup;
    log.error(QStringLiteral("The settings file %1 cannot be read (%2): its contents are kept in %3, "
                             "and the program starts with default settings")
                  .arg(filePath_, *reason, backup));
}

UserDefaults::~UserDefaults() {
    QMutexLocker lock(&mutex_);
    settings_->sync();
}

QString UserDefaults::standardFilePath() {
    return SystemPaths::configDirectory() + QStringLiteral("/be.corvane.murmela/settings.json");
}

// The temporary shared_ptr ends with this statement, so the reference is good only while
// standardInstance() or another owner holds the object; setStandard() can end it.
UserDefaults& UserDefaults::standard() { return *sharedStandard(); }

std::shared_ptr<UserDefaults> UserDefaults::sharedStandard() {
    QMutexLocker lock(&standardMutex());
    auto& instance = standardInstance();
    // Built on first use, and again after setStandard() was given null. The lock is held
    // throughout, so two threads cannot each build one.
    if (!instance) instance = std::make_shared<UserDefaults>(standardFilePath());
    return instance;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
    QMutexLocker lock(&standardMutex());
    standardInstance() = std::move(defaults);
}

QVariant UserDefaults::object(const QString& key) const {
    QMutexLocker lock(&mutex_);
    const QVariant stored = settings_->value(key);
    // A stored value hides the registered one whatever its type. With "yes" stored over a
    // registered true, this returns "yes", while boolForKey() returns true.
    if (stored.isValid()) return stored;
    return registered_.value(key);
}

bool UserDefaults::hasStoredValue(const QString& key) const {
    QMutexLocker lock(&mutex_);
    return settings_->contains(key);
}

namespace {

bool isNumber(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double: return true;
    default: return false;
    }
}

bool fitsBoolean(const QVariant& value) { return value.typeId() == QMetaType::Bool; }

// A string fits only when the whole of it parses: "2.5" does, "2.5 s" does not.
bool fitsNumber(const QVariant& value) {
    if (isNumber(value) || value.typeId() == QMetaType::Bool) return true;
    if (value.typeId() != QMetaType::QString) return false;
    bool ok = false;
    value.toString().toDouble(&ok);
    return ok;
}

bool fitsString(const QVariant& value) { return value.typeId() == QMetaType::QString || isNumber(value); }

// A value as the log shows it: JSON where it can be, cut short.
QString describe(const QVariant& value) {
    const QJsonValue json = QJsonValue::fromVariant(value);
    QString text;
    // A JSON document holds only an array or an object, so strings get their quotes here and other
    // plain values go through toString().
    if (json.isString()) text = QLatin1Char('"') + json.toString() + QLatin1Char('"');
    else if (json.isArray()) text = QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    else if (json.isObject()) text = QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    else if (json.isNull()) text = QStringLiteral("null");
    else text = value.toString();
    constexpr qsizetype kMost = 80;
    // A text of exactly 80 characters stays whole; one of 81 is cut to 80 and the ellipsis added.
    return text.size() > kMost ? text.left(kMost) + QStringLiteral("…") : text;
}

}  // namespace

// Decides under the lock and logs after it, because the log hook may run code that reads settings,
// and mutex_ is not recursive. The registered default must pass the same test; an invalid result
// tells the caller to use its own fallback.
QVariant UserDefaults::typedValue(const QString& key, bool (*fits)(const QVariant&), const char* typeName) const {
    QVariant stored;
    QVariant registered;
    bool firstWrongRead = false;
    {
        QMutexLocker lock(&mutex_);
        stored = settings_->value(key);
        if (stored.isValid() && fits(stored)) return stored;
        if (stored.isValid()) {
            // Looked up before the insert, so only the first wrong read logs. Setting or removing
            // the key clears the mark, and a new wrong value is then logged again.
            firstWrongRead = !wrongTypeLogged_.contains(key);
            wrongTypeLogged_.insert(key);
        }
        registered = registered_.value(key);
    }
    if (firstWrongRead)
        SystemLogger(QStringLiteral("Settings"))
            .error(QStringLiteral("The setting %1 in %2 holds %3, which is not %4: it counts as absent, "
                                  "and the default applies")
                       .arg(key, filePath_, describe(stored), QLatin1String(typeName)));
    return registered.isValid() && fits(registered) ? registered : QVariant();
}

bool UserDefaults::boolForKey(const QString& key, bool fallback) const {
    const QVariant v = typedValue(key, fitsBoolean, "a Boolean");
    return v.isValid() ? v.toBool() : fallback;
}

qint64 UserDefaults::integerForKey(const QString& key) const {
    const QVariant v = typedValue(key, fitsNumber, "a number");
    if (!v.isValid()) return 0;
    if (v.typeId() == QMetaType::Bool) return v.toBool() ? 1 : 0;
    // Integers skip the double, which is exact only up to 2^53: a stored 9007199254740993 comes
    // back unchanged, while the same digits in a string give 9007199254740992. Fractions are cut
    // toward zero, 2.9 to 2 and -2.9 to -2.
    if (isNumber(v) && v.typeId() != QMetaType::Double) return v.toLongLong();
    return qint64(v.toDouble());
}

double UserDefaults::doubleForKey(const QString& key) const {
    const QVariant v = typedValue(key, fitsNumber, "a number");
    return v.isValid() ? v.toDouble() : 0.0;
}

std::optional<QString> UserDefaults::stringForKey(const QString& key) const {
    const QVariant v = typedValue(key, fitsString, "a string");
    if (!v.isValid()) return std::nullopt;
    return v.toString();
}

std::optional<bool> UserDefaults::booleanIfPresent(const QString& key) const {
    const QVariant v = typedValue(key, fitsBoolean, "a Boolean");
    if (!v.isValid()) return std::nullopt;
    return v.toBool();
}

void UserDefaults::setValue(const QString& key, const QVariant& value) {
    // An invalid value means removal, so the registered default shows through again;
    // removeObject() then does the signalling.
    if (!value.isValid()) {
        removeObject(key);
        return;
    }
    {
        QMutexLocker lock(&mutex_);
        settings_->setValue(key, value);
        wrongTypeLogged_.remove(key);
        prepareWrite();
        settings_->sync();
    }
    // Emitted outside the block that holds the lock, so a directly connected slot can read the
    // settings without deadlocking. It is sent even when the new value equals the old.
    emit changed(key);
}

void UserDefaults::removeObject(const QString& key) {
    {
        QMutexLocker lock(&mutex_);
        // Only a stored value counts: removing a key that has just a registered default writes
        // nothing and emits nothing.
        if (!settings_->contains(key)) return;
        settings_->remove(key);
        wrongTypeLogged_.remove(key);
        prepareWrite();
        settings_->sync();
    }
    emit changed(key);
}

void UserDefaults::registerDefaults(const QVariantMap& defaults) {
    QMutexLocker lock(&mutex_);
    // Merges into what is registered: a repeated key takes the newer value, other keys stay, and
    // changed is not emitted.
    for (auto it = defaults.begin(); it != defaults.end(); ++it) registered_.insert(it.key(), it.value());
}

QVariantMap UserDefaults::registeredDefaults() const {
    QMutexLocker lock(&mutex_);
    return registered_;
}

// The starting content is an empty JSON object because unreadableReason() rejects an empty file:
// were the program to end before the sync, the next start would still accept it.
void UserDefaults::prepareWrite() {
    // A new file starts 0600, so the file QSettings writes in its place keeps
    // those bits whatever the umask.
    SystemPaths::makePrivateFile(filePath_, QByteArrayLiteral("{}\n"));
}

void UserDefaults::synchronize() {
    QMutexLocker lock(&mutex_);
    // QSettings syncs both ways: it also picks up changes another process made to the file.
    settings_->sync();
}
