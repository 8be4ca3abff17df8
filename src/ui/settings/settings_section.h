#pragma once

#include <QList>
#include <QString>

#include <optional>

// The pages of the settings window. The integer values are stored in the user
// defaults ("pendingInitialSettingsTab", "lastSettingsSection") and carried in
// the "openSettings" notification under "tab", so they never change; 7 is not
// used.
enum class SettingsSection {
    general = 0,
    engine = 1,
    translation = 2,
    history = 3,
    personalization = 4,
    postProcessing = 5,
    profiles = 6,
    permissions = 8,
    about = 9,
};

int rawValue(SettingsSection section);
// The page with that stored value; none for any other number (7 included).
std::optional<SettingsSection> settingsSectionFromRawValue(qint64 raw);
// Every page, in stored-value order.
const QList<SettingsSection>& allSettingsSections();
// "settings.section.general", ..., "settings.section.post_processing", ...
QString titleKey(SettingsSection section);
QString localizedTitle(SettingsSection section);

// Asks for the settings window at a page: stores the page's value under
// "pendingInitialSettingsTab", then posts "openSettings" with {"tab": value}.
// The menu-bar item opens the window; the settings view switches to the page.
void openSettingsWindow(SettingsSection section);
