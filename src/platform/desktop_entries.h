#pragma once

#include <QMap>
#include <QString>

#include <optional>

// An installed application as its desktop entry describes it (the
// freedesktop.org ".desktop" file in an "applications" folder of
// $XDG_DATA_HOME or $XDG_DATA_DIRS).
struct DesktopEntry {
    QString path;            // the entry's file: where the application is "installed"
    QString id;              // the desktop-file id ("org.gnome.Terminal", "firefox-esr")
    QString name;            // Name
    QMap<QString, QString> localizedNames;  // Name[<locale>] by locale ("fr", "fr_FR")
    QString iconName;        // Icon: a theme icon name or an absolute file path; may be empty
    QString startupWMClass;  // StartupWMClass; may be empty

    // Name[language] (a language code such as "fr"; any Name[language_*]
    // when there is no plain one), else Name.
    QString localizedName(const QString& language) const;
};

// Finds the desktop entry of an application by its identifier (the class of
// its windows' WM_CLASS). An entry whose StartupWMClass equals the identifier
// wins; else an entry whose desktop-file id, or the last dot-separated part
// of it, equals the identifier without regard to letter case. Entries of
// $XDG_DATA_HOME come before those of $XDG_DATA_DIRS, in the folders' order;
// hidden entries and entries that are not applications are left out.
//
// Reads the folders again only when one of them changed. Any thread.
namespace DesktopEntries {

std::optional<DesktopEntry> forApplication(const QString& bundleIdentifier);

}  // namespace DesktopEntries
