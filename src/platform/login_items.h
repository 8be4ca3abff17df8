#pragma once

#include <QString>

// Starting the program at login: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/be.corvane.murmela.desktop.
namespace LoginItems {

QString autostartFilePath();
// True exactly when our entry exists and is not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false).
bool isEnabled();
// Writes (atomically) or removes the entry. On failure returns false and sets
// `error` to the reason.
bool setEnabled(bool enabled, QString* error);

// The command the entry starts: the running executable.
QString executablePath();

}  // namespace LoginItems
