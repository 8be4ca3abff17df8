#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Where the running program is installed, and, for a self-contained install,
// the staging and the replacement of its files.
//
// A self-contained install is a folder the user unpacked from a release
// archive: the executable and everything beside it, marked by the file
// ".murmela-self-contained" that the archive carries. It counts as one only
// when, besides the marker, the folder is not under /usr and both the folder
// and the folder holding it are writable by this user (the update is staged
// beside the folder and swapped in with one rename). Every other install
// (the package manager's under /usr, a build tree, a folder the user cannot
// write) is updated by whoever installed it: updates are only announced.
//
// Threads: every function blocks the calling thread on the file system (and
// extraction on the "tar" program); none touches shared state.
namespace software_update {

inline constexpr const char* kSelfContainedMarker = ".murmela-self-contained";

struct InstallLocation {
    QString executablePath;  // canonical
    QString folder;          // the folder holding the executable
    bool selfContained = false;
    QString reason;  // why it is not self-contained (for the log)

    // The staging folder beside the install folder: "<parent>/.<name>.update".
    QString stagingFolder() const;
    // Where a staged update's install folder is unpacked.
    QString stagedInstallFolder() const;
    QString downloadFile() const;
};

InstallLocation locateInstall(const QString& executablePath);

// Removes what an earlier run left in the staging folder.
void discardStaging(const InstallLocation& location);
// Makes the staging folder anew (empty); false with `error` when it cannot.
bool prepareStaging(const InstallLocation& location, QString* error);

// Unpacks the (already verified) archive at the location's download file
// into stagedInstallFolder() and checks that it is an install folder of this
// program: the marker and an executable file of the running executable's
// name. False with `error` otherwise; nothing is left unpacked then.
bool unpackStagedUpdate(const InstallLocation& location, QString* error);

// Swaps the staged install folder in for the install folder in one rename
// (RENAME_EXCHANGE; where the file system cannot exchange, two renames with
// the old folder put back when the second fails), then removes the old
// files with the staging folder. False with `error` when nothing was
// replaced.
bool replaceInstall(const InstallLocation& location, QString* error);

// Starts the installed executable (the new one after replaceInstall) with
// `arguments`, detached, in the current working folder; false with `error`
// when it could not be started.
bool relaunch(const InstallLocation& location, const QStringList& arguments, QString* error);

}  // namespace software_update
