#pragma once

#include "platform/settings_keys.h"

#include <QList>
#include <QObject>
#include <QString>

#include <utility>

// The translation settings: the natural-translation flag and the names of
// the translation languages.
//
// Main thread; the one instance is TranslationSettingsManager::shared().
class TranslationSettingsManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool autoNaturalizeTranslation READ autoNaturalizeTranslation WRITE setAutoNaturalizeTranslation NOTIFY
                   autoNaturalizeTranslationChanged)
public:
    static inline const QString autoNaturalizeTranslationKey = SettingsKeys::autoNaturalizeTranslation;

    static TranslationSettingsManager& shared();
    explicit TranslationSettingsManager(QObject* parent = nullptr);

    // The user default "autoNaturalizeTranslation" (default false).
    bool autoNaturalizeTranslation() const;
    void setAutoNaturalizeTranslation(bool on);

    // The translation languages: (code, name in that language), in the order shown.
    static const QList<std::pair<QString, QString>>& languages();

    // The table's name of a code (exact, case-sensitive match), else the
    // current locale's name of that language, else the code itself.
    static QString displayName(const QString& languageCode);

signals:
    void autoNaturalizeTranslationChanged();
};
