#pragma once

#include "platform/settings_keys.h"

#include <QMutex>
#include <QObject>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

// The user defaults: the program's settings under their camelCase keys.
//
// Stored values live in a JSON settings file read and written through
// QSettings (so values keep their JSON type: a Boolean stays a Boolean).
// Registered defaults answer reads of keys that hold no stored value; they live
// in memory only and are never written to the file. A value the user stored
// wins over a registered one. A file that cannot be read is never written
// over: its bytes are moved aside first (see unreadableBackupPath()).
//
// Thread safety: every method may be called from any thread; one mutex guards
// the underlying QSettings. `changed` is emitted on the thread that made the
// change, after the mutex is released.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    // `filePath` is the settings file; it is created on the first write.
    explicit UserDefaults(const QString& filePath, QObject* parent = nullptr);
    ~UserDefaults() override;

    // The process-wide defaults ($XDG_CONFIG_HOME/be.corvane.murmela/settings.json).
    static UserDefaults& standard();
    // The same instance, shared: what a thread other than the main one reads
    // through, so that a replacement meanwhile (a test's, the end of the
    // program's) never leaves it reading an object that is gone.
    static std::shared_ptr<UserDefaults> sharedStandard();
    // Replaces the process-wide instance (tests point it at a temporary file).
    static void setStandard(std::shared_ptr<UserDefaults> defaults);
    static QString standardFilePath();

    QString filePath() const { return filePath_; }
    // Where the bytes of a settings file that could not be read were kept when
    // this instance was created: such a file (not JSON, truncated, empty, not
    // an object, not readable) is moved aside to "<file>.unreadable-<date-time>"
    // before anything is written, and the error is logged. None when the file
    // was readable or absent.
    std::optional<QString> unreadableBackupPath() const { return unreadableBackupPath_; }

    // The stored value, else the registered default, else an invalid QVariant.
    QVariant object(const QString& key) const;
    // Whether a value is stored (registered defaults do not count).
    bool hasStoredValue(const QString& key) const;

    // Typed readers: the stored value, else the registered default, else the
    // fallback (false or `fallback`, 0, none). A stored value of the wrong
    // type counts as absent, so the default applies; it is logged once per
    // key. A Boolean is a real Boolean only (not "true", not 1); an integer or
    // a double a number, a Boolean or a string that is a number; a string a
    // string or a number.
    bool boolForKey(const QString& key, bool fallback = false) const;
    qint64 integerForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    std::optional<QString> stringForKey(const QString& key) const;
    // The Boolean when there is one (stored or registered), else none.
    std::optional<bool> booleanIfPresent(const QString& key) const;
    // The typed readers with the key's own fallback.
    bool value(const SettingKey<bool>& key) const { return boolForKey(key, key.fallback); }
    QString value(const SettingKey<QString>& key) const {
        return stringForKey(key).value_or(key.fallback ? QString::fromUtf8(key.fallback) : QString());
    }

    void setValue(const QString& key, const QVariant& value);
    void setBool(const QString& key, bool value) { setValue(key, QVariant(value)); }
    void setString(const QString& key, const QString& value) { setValue(key, QVariant(value)); }
    void setInteger(const QString& key, qint64 value) { setValue(key, QVariant(value)); }
    void removeObject(const QString& key);

    void registerDefaults(const QVariantMap& defaults);
    QVariantMap registeredDefaults() const;

    // Writes pending changes to disk now.
    void synchronize();

signals:
    void changed(const QString& key);

private:
    // Before a write: the file exists and is private. Called under the mutex.
    void prepareWrite();
    void keepUnreadableFile();
    // The value under `key` when it `fits` the type (stored, else registered),
    // else an invalid QVariant; a stored value that does not fit is logged,
    // once per key.
    QVariant typedValue(const QString& key, bool (*fits)(const QVariant&), const char* typeName) const;

    QString filePath_;
    mutable QMutex mutex_;
    std::unique_ptr<QSettings> settings_;
    QVariantMap registered_;
    std::optional<QString> unreadableBackupPath_;
    mutable QSet<QString> wrongTypeLogged_;
};
