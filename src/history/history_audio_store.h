#pragma once

#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The folder of kept history recordings, beside the history store:
// <application support>/be.corvane.murmela/history/audio, private to the user
// (0700, created on the first import). Each kept recording is a byte-for-byte
// copy named "<UUID>.<extension>" (upper-case UUID; "wav" when the source has
// no extension), created 0600.
//
// Records store the bare file name, never a path. Everything here works only
// on bare names of entries directly inside the folder: a name that is empty,
// ".", "..", or holds a "/" or a NUL is refused, and so is an entry that is a
// symbolic link or not a regular file (resolution and single deletion), so a
// name read back from the store can never reach outside the folder. The sweep
// removes entries of the folder itself; it never follows a link, and it does
// nothing when the folder is itself a link.
//
// A store remembers the names it imported itself: the sweep never removes
// one of them, so a recording imported while a dictation is on its way to
// the history (before its record is saved) survives a sweep that read the
// records earlier. Usable from any thread.
class HistoryAudioStore {
public:
    // The one store, on the default folder.
    static HistoryAudioStore& shared();
    // Without a folder: the default one.
    explicit HistoryAudioStore(const std::optional<QString>& directoryURL = std::nullopt);

    static QString defaultDirectory();
    const QString& directoryURL() const { return directoryURL_; }

    // Whether `name` names an entry directly inside the folder.
    static bool isBareFileName(const QString& name);

    // Copies the recording into the folder under a fresh name and returns the
    // name; none after printing "[HISTORY-AUDIO] Copy failed: " and the reason,
    // with the system's error number in `errorCode` (ENOSPC for a full disk,
    // EROFS, EACCES or EPERM for a folder that cannot be written).
    // The source stays in place.
    std::optional<QString> importRecording(const QString& sourcePath, int* errorCode = nullptr) const;
    // The path of the named file when the name is set, bare and names a
    // regular file in the folder; else none.
    std::optional<QString> audioURL(const std::optional<QString>& fileName) const;
    // Removes the named file; does nothing for an absent, empty or refused
    // name and reports nothing (a missing file included).
    void deleteAudio(const std::optional<QString>& fileName) const;
    // The names of the folder's entries (hidden ones and sub-folders
    // included), in no order: empty when there is no folder yet; none when
    // the folder cannot be listed (or is a link).
    std::optional<QStringList> entryNames() const;
    // Removes every entry of the folder whose name is not in `keeping`
    // (hidden files and sub-folders included; names compared exactly) and
    // was not imported by this store. A
    // folder that cannot be listed ends the sweep quietly; an entry that cannot
    // be removed stays.
    void removeOrphanedFiles(const QSet<QString>& keeping) const;

private:
    QString directoryURL_;
    mutable QMutex importedMutex_;
    // Every name this store imported, noted before its file is created.
    mutable QSet<QString> imported_;
};
