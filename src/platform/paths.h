#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Where things live on this system. The folders of the program's model follow
// the XDG base directories:
//   application support  $XDG_DATA_HOME/be.corvane.murmela   (history.store)
//   logs ("Library/Logs") $XDG_STATE_HOME                     (+ "Murmela")
//   caches               $XDG_CACHE_HOME
//   model cache          ~/.cache/murmela (always below the home folder)
//   temporary recordings  a private 0700 folder in the temporary directory
// Each function reads the environment at call time, so tests can point HOME
// and the XDG variables at temporary folders.
namespace SystemPaths {

inline constexpr const char* kBundleIdentifier = "be.corvane.murmela";

QString homeDirectory();
// The user's Application Support folder ($XDG_DATA_HOME, ~/.local/share).
QString applicationSupportRoot();
// The program's own folder inside it: applicationSupportRoot() + "/be.corvane.murmela".
QString applicationSupportDirectory();
// The user's Caches folder ($XDG_CACHE_HOME, ~/.cache).
QString cachesDirectory();
// The user's configuration folder ($XDG_CONFIG_HOME, ~/.config).
QString configDirectory();
// The user's "Library" logs root ($XDG_STATE_HOME, ~/.local/state); none when
// there is no home folder to put it in.
std::optional<QString> logsRoot();
// XDG autostart folder: configDirectory() + "/autostart".
QString autostartDirectory();

// The private folder for temporary recordings: "murmela-<uid>" in the system's
// temporary directory, created 0700. When that name is taken by something that
// is not a folder of ours, a fresh private folder is made instead. Returns the
// empty string when no private folder can be had.
QString temporaryDirectory();

// Creates `path` (and parents) when missing and makes its permission bits 0700.
bool makePrivateDirectory(const QString& path);

// Makes the file at `path` readable and writable by its owner only (0600),
// whatever the umask. A missing file is created 0600 holding `contents`, so
// that whatever later replaces or reopens it starts from private bits; an
// existing one keeps its contents. False when neither can be done.
bool makePrivateFile(const QString& path, const QByteArray& contents = QByteArray());

}  // namespace SystemPaths
