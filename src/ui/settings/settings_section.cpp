/*
 * Maps the settings sections to raw numbers, title keys and localised titles, and asks for the
 * settings window to open at one of them. The list in allSettingsSections() is also what decides
 * which raw numbers are accepted back.
 */
#include "ui/settings/settings_section.h"

#include "core/l10n.h"
#include "core/notification_center.h"
#include "platform/user_defaults.h"

int rawValue(SettingsSection section) { return static_cast<int>(section); }

// Searches the list instead of casting, so an unknown number gives none. The comparison is made in
// 64 bits, so 4294967296 isn't cut down to 0.
std::optional<SettingsSection> settingsSectionFromRawValue(qint64 raw) {
    for (SettingsSection section : allSettingsSections())
        if (rawValue(section) == raw) return section;
    return std::nullopt;
}

// A section missing here could not be found from its raw value.
const QList<SettingsSection>& allSettingsSections() {
    static const QList<SettingsSection> sections = {
        SettingsSection::general,         SettingsSection::engine,   SettingsSection::translation,
        SettingsSection::history,         SettingsSection::personalization,
        SettingsSection::postProcessing,  SettingsSection::profiles, SettingsSection::permissions,
        SettingsSection::about,
    };
    return sections;
}

QString titleKey(SettingsSection section) {
    switch (section) {
    case SettingsSection::general: return QStringLiteral("settings.section.general");
    case SettingsSection::engine: return QStringLiteral("settings.section.engine");
    case SettingsSection::translation: return QStringLiteral("settings.section.translation");
    case SettingsSection::history: return QStringLiteral("settings.section.history");
    case SettingsSection::personalization: return QStringLiteral("settings.section.personalization");
    case SettingsSection::postProcessing: return QStringLiteral("settings.section.post_processing");
    case SettingsSection::profiles: return QStringLiteral("settings.section.profiles");
    case SettingsSection::permissions: return QStringLiteral("settings.section.permissions");
    case SettingsSection::about: return QStringLiteral("settings.section.about");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

QString localizedTitle(SettingsSection section) { return L10n::string(titleKey(section)); }

void openSettingsWindow(SettingsSection section) {
    // Stored before the notification is posted, so a receiver that reads the key already finds the
    // requested section. The notification carries the same number under "tab".
    UserDefaults::standard().setInteger(QStringLiteral("pendingInitialSettingsTab"), rawValue(section));
    NotificationCenter::defaultCenter().post(QStringLiteral("openSettings"), {{QStringLiteral("tab"), rawValue(section)}});
}
