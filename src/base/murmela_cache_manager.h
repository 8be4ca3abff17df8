#pragma once

#include "platform/system_log.h"

#include <QString>
#include <QStringList>

#include <utility>

class DebugLogger;

// The on-device model cache: every model file of the program lives below one
// root in the user's home folder, "~/.cache/murmela", one sub-folder per model
// family:
//   fluidaudio/          the speech-processing package's folder (Parakeet, VAD),
//   fluidaudio/Models/   one folder per model repository,
//   whisperkit/          Whisper models,
//   mlx/                 local language models.
//
// The manager names those folders, creates them at launch, moves model files
// left behind by older layouts into them, replaces the speech package's own
// folder in Application Support with a symbolic link to root/"fluidaudio", and
// writes a health report of the cache for diagnostics.
//
// Folder paths are plain computations over the three roots the manager was
// made with; only setupCacheDirectory(), logCacheHealth() and the steps below
// touch the file system. Nothing here is locked: the fields never change after
// construction, and setup runs once per launch on a worker thread.
//
// Moving old files is careful about the user's data: an entry already present
// at the new place is deleted at the old one only when the new copy is complete
// (same kind, same files with the same sizes); moves across file systems copy,
// verify the copy and only then delete the original; clean-up of emptied
// folders never climbs above the folder a migration read from.
class MurmelaCacheManager {
public:
    // The manager over the real folders of this user.
    static MurmelaCacheManager& shared();

    // A manager over given roots: the home folder, the user's Application
    // Support folder ($XDG_DATA_HOME) and Caches folder ($XDG_CACHE_HOME).
    // Engine-log lines go to `debugLogger`, or to the shared debug logger when
    // none is given.
    MurmelaCacheManager(QString homeDirectory, QString applicationSupportDirectory, QString cachesDirectory,
                        DebugLogger* debugLogger = nullptr);

    const QString& homeDirectory() const { return homeDirectory_; }
    const QString& applicationSupportDirectory() const { return applicationSupportDirectory_; }
    const QString& cachesDirectory() const { return cachesDirectory_; }

    // home + "/.cache/murmela"
    QString cacheRootDirectory() const;
    // root + "/fluidaudio": what the speech package's folder links to.
    QString parakeetDirectory() const;
    // root + "/fluidaudio/Models"
    QString parakeetModelsDirectory() const;
    // root + "/whisperkit"
    QString whisperDirectory() const;
    // root + "/mlx"
    QString mlxDirectory() const;
    // The folder the speech-processing package keeps its models in (below
    // "Models"): Application Support + "/be.corvane.murmela/speech-models".
    // After setup, a symbolic link to parakeetDirectory().
    QString speechPackageDirectory() const;
    QString speechPackageModelsDirectory() const;
    // Older places of Whisper models: the model hub's cache in the home folder
    // and the Whisper package's former download folder in Caches.
    QString hubCacheDirectory() const;
    QString legacyWhisperCacheDirectory() const;

    // Builds the layout, runs the migrations and writes the start-up health
    // report. Never fails and never stops early: each step logs its own errors.
    void setupCacheDirectory() const;
    // Logs the health report with the occasion it was asked for ("startup",
    // or a caller's failure text). May be called from any thread.
    void logCacheHealth(const QString& context) const;
    // One "[CACHE] ..." line per cache folder, the speech package's link and
    // the free space of the home volume, joined with "\n".
    QString cacheHealthReport() const;

    // The steps of setup, in the order it runs them. Each swallows and logs
    // its own errors; they are public so they can be driven one by one.
    //
    // Creates each folder that is missing (with its parents); returns the
    // folders whose creation failed, in input order.
    QStringList createDirectories(const QStringList& directories) const;
    void migrateSpeechPackageFolder() const;
    void renameLegacyModelFolders() const;
    void migrateHubCache() const;
    void migrateLegacyWhisperCache() const;
    void linkSpeechPackageFolder() const;

    // Whether `path` itself is a symbolic link (false when it cannot be read).
    static bool isSymbolicLink(const QString& path);
    // A folder that holds nothing but hidden entries and folders that are
    // themselves effectively empty. A folder that cannot be listed counts as
    // empty.
    static bool isEffectivelyEmpty(const QString& path);
    // Removes `startingAt` when it is an empty folder, then its parent when
    // that is empty, and so on, but never climbs above `boundary` (which may
    // itself be removed). A folder outside `boundary` is left alone.
    void removeEmptyFolders(const QString& startingAt, const QString& boundary) const;

    // The model folders that older package versions used inside
    // root/fluidaudio/Models, with their current names, worked in this order.
    static const std::pair<const char*, const char*> kLegacyModelFolderRenames[2];

    // The names this layout relies on.
    static constexpr const char* kSpeechPackageFolderName = "speech-models";
    static constexpr const char* kLegacyWhisperFolderName = "whisper-models";
    static constexpr const char* kWriteProbeName = ".murmela-write-probe";

private:
    // Moves one entry of a migration source to the same name in its target,
    // or, when that name is taken, deletes the old entry if the copy there is
    // complete. Throws when the move fails.
    void migrateEntry(const QString& sourceFolder, const QString& targetFolder, const QString& name) const;
    // The shared body of the speech-package and legacy Whisper migrations:
    // every entry moved, then the emptied source folder removed.
    struct FolderMigrationLines;
    void migrateWholeFolder(const QString& source, const QString& target, const FolderMigrationLines& lines) const;
    void logEngine(const QString& message, int line, const char* function) const;

    SystemLogger logger_{QStringLiteral("CacheManager")};
    QString homeDirectory_;
    QString applicationSupportDirectory_;
    QString cachesDirectory_;
    DebugLogger* debugLogger_;
};
