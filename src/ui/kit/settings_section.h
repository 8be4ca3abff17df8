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
// The pages the sidebar lists: every page but translation, in the same order.
const QList<SettingsSection>& sidebarSettingsSections();
// "settings.section.general", ..., "Post-processing", "Profiles", ...
QString titleKey(SettingsSection section);
QString localizedTitle(SettingsSection section);
// The symbol the sidebar shows beside the title ("gearshape", "cpu", ...).
QString symbolName(SettingsSection section);

// Asks for the settings window at a page: stores the page's value under
// "pendingInitialSettingsTab", then posts "openSettings" with {"tab": value}.
// The menu-bar item opens the window; the settings view switches to the page.
void openSettingsWindow(SettingsSection section);

// Repairs the settings window's sidebar once the window is laid out (on the
// next turn of the event loop): a sidebar narrower than 150 or wider than 400
// pixels is put back at 210. The sidebar's width is not kept across launches,
// so nothing stored needs repair.
void fixSettingsSidebarWidth();
