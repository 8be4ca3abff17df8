#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Where the running program is installed, and, for a self-contained install,
// the staging and the replacement of its files.
//
// A release archive holds one top folder, the install folder: the program
// (bin/murmela), what it needs beside it, and the release manifest
// ".murmela-self-contained", a JSON object that the archive's signature
// covers with the rest:
//
//   {
//     "murmelaRelease": 1,
//     "version": "1.4.0",           the release's version
//     "channel": "",                its channel ("" the default one, "beta")
//     "program": "bin/murmela",     the executable, relative to the folder
//     "files": ["bin/murmela", …]   every file and symbolic link of the
//   }                                 folder besides the manifest itself
//
// An install is self-contained only when the manifest sits in the folder of
// the running executable or the one above it, names that executable as its
// program, and the folder holds exactly what the manifest lists (no file
// more, none missing); besides, the folder is not under /usr and both it and
// the folder holding it are writable by this user (the update is staged
// beside it). A folder the user shares with other files (the archive's files
// unpacked into ~/.local/bin or ~/Downloads, or an older archive's marker
// without a list) is never replaced: its updates are only announced, like
// those of the package manager's install, a build tree, or a folder the
// user cannot write.
//
// Threads: every function blocks the calling thread on the file system;
// none touches shared state (the fault switches below are for tests only).
namespace software_update {

inline constexpr const char* kSelfContainedMarker = ".murmela-self-contained";

// Caps on what an update may unpack to (a damaged or hostile archive that
// passed the signature still cannot fill the disk).
inline constexpr qint64 kMaxUnpackedBytes = qint64(4) << 30;
inline constexpr int kMaxArchiveEntries = 100000;

struct ReleaseManifest {
    QString version;
    QString channel;
    QString program;    // relative path of the executable
    QStringList files;  // relative paths, as listed
};
// Reads a manifest; none with `error` when it is not one (an older
// archive's empty marker among them).
std::optional<ReleaseManifest> parseReleaseManifest(const QByteArray& bytes, QString* error);
QByteArray serializeReleaseManifest(const ReleaseManifest& manifest);

// What kind of install the running program is, and so whether it updates
// itself.
enum class InstallKind {
    selfContained,
    packageManaged,  // under /usr
    notFromArchive,  // no manifest beside the program
    unlisted,        // a marker that lists no files (an older archive) or cannot be read
    sharedFolder,    // the folder holds files the manifest does not list
    changedFiles,    // files the manifest lists are missing or of another kind
    notWritable,
    rootFolder,
};

struct InstallLocation {
    QString executablePath;  // canonical
    QString folder;          // the install folder (where the manifest sits)
    InstallKind kind = InstallKind::notFromArchive;
    bool selfContained = false;
    QString reason;  // why it is not self-contained (for the log)
    std::optional<ReleaseManifest> manifest;

    // The staging folder beside the install folder: "<parent>/.<name>.update".
    QString stagingFolder() const;
    // Where a staged update's install folder is unpacked.
    QString stagedInstallFolder() const;
    QString downloadFile() const;
};

// `executablePath`'s install: the folder of the executable, or the one above
// it, whichever holds a manifest (the nearer first).
InstallLocation locateInstall(const QString& executablePath);

// The difference between `folder` and what `manifest` lists: relative paths
// of entries it does not list ("extra") and of listed ones that are missing
// ("missing"). Both empty: the folder is exactly the release. With
// `extraLimit` the walk stops at that many extra entries (a folder such as
// ~/Downloads need not be read whole to know that it is shared).
struct FolderDifference {
    QStringList extra;
    QStringList missing;
    bool exact() const { return extra.isEmpty() && missing.isEmpty(); }
};
FolderDifference compareWithManifest(const QString& folder, const ReleaseManifest& manifest, int extraLimit = -1);

// Removes what an earlier run left in the staging folder, unless it holds
// the journal of a replacement under way.
void discardStaging(const InstallLocation& location);
// Makes the staging folder anew (empty); false with `error` when it cannot.
bool prepareStaging(const InstallLocation& location, QString* error);

// Unpacks the (already verified) archive at the location's download file
// into stagedInstallFolder() with libarchive: one top folder, only folders,
// files and symbolic links that stay inside it, owners and special modes not
// taken over, at most kMaxUnpackedBytes in kMaxArchiveEntries entries. The
// result must be a release: a manifest whose files are exactly what was
// unpacked and whose program is an executable file at the running program's
// place in the install. Its manifest with true; false with `error`
// otherwise, nothing left unpacked then.
bool unpackStagedUpdate(const InstallLocation& location, ReleaseManifest* manifest, QString* error);

// Puts the staged release in place of the install, after checking once more
// that the install folder is still exactly its release. Where the file
// system can, one rename exchanges the two folders (RENAME_EXCHANGE); where
// it cannot, the files are moved in one by one, each over its old self, the
// program and then the manifest last, with a journal in the staging folder:
// the program's path always holds a program, and a replacement cut short
// (a crash, a power cut, a move that failed) is completed by
// resumeInterruptedReplacement(). The old release's files go afterwards,
// only those its manifest lists. False with `error` when the new release is
// not wholly in place: nothing was replaced, or, one by one, the journal
// remains for the next start.
bool replaceInstall(const InstallLocation& location, QString* error);

// Completes a replacement that was cut short, found by the journal beside
// the install of `executablePath`. Returns the line to log (empty when there
// was nothing to complete).
QString resumeInterruptedReplacement(const QString& executablePath);

// Starts the installed executable (the new one after replaceInstall) with
// `arguments`, detached, in the current working folder; false with `error`
// when it could not be started.
bool relaunch(const InstallLocation& location, const QStringList& arguments, QString* error);

// For tests: replacements behave as on a file system without
// RENAME_EXCHANGE, and one stops after `stopAfterMoves` moves of the
// one-by-one replacement as a crash would (-1: it runs to its end).
struct ReplacementFaults {
    bool noExchange = false;
    int stopAfterMoves = -1;
};
void setReplacementFaultsForTesting(const ReplacementFaults& faults);

}  // namespace software_update
