/*
 * Decides whether the running install may be replaced, unpacks a downloaded release beside it and
 * puts that in its place. locateInstall yields the location the other steps work on;
 * prepareStaging, unpackStagedUpdate and replaceInstall then follow in that order. The release
 * manifest ties them together: it names the files a release owns, and compareWithManifest holds
 * both the installed and the unpacked folder to it. Where the two folders cannot be exchanged in
 * one step, files move one by one under a journal, and resumeInterruptedReplacement finishes from
 * that journal what was cut short.
 */
#include "ui/about/update_installation.h"
#include "core/murmela_error.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace software_update {

namespace {

// Shared by the whole process and changed through setReplacementFaultsForTesting. `noExchange`
// forces the file-by-file way; `stopAfterMoves` cuts that way short after so many moves, and a
// negative value sets no limit.
ReplacementFaults faults;

// While this file is in the staging folder, a file-by-file replacement is unfinished, and the
// staged files may be the only copy of what still has to move in.
const QString kJournalName = QStringLiteral("replacing.json");

QString marker() { return QString::fromLatin1(kSelfContainedMarker); }

// Works on the text of the path: "/opt/murmela" gives "/opt". A trailing slash would make it
// return the folder itself, so callers pass folders without one.
QString parentOf(const QString& folder) { return QFileInfo(folder).absolutePath(); }

// For a folder, write permission means that entries in it may be created, renamed and removed,
// which is what a replacement does.
bool writable(const QString& path) { return ::access(QFile::encodeName(path).constData(), W_OK) == 0; }

// Reads errno when called, so nothing that could change errno may run between the failed system
// call and this.
QString systemError() { return describeErrno(errno); }

// "/opt/murmela" gives "/opt/.murmela.update". A sibling of the install normally shares its file
// system, which rename needs, and stays out of the folder that is compared with the manifest.
QString stagingFolderOf(const QString& folder) {
    return QDir(parentOf(folder)).filePath(QStringLiteral(".%1.update").arg(QFileInfo(folder).fileName()));
}

// A relative path of plain components: not empty, not absolute, no "", "."
// or "..".
bool isPlainRelativePath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return false;
    // "a//b" and "a/" fail as well, since splitting them yields an empty part.
    for (const QString& part : path.split(QLatin1Char('/')))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    return true;
}

struct StatResult {
    bool exists = false;
    bool directory = false;
};
// Does not follow links: a symbolic link exists even when it dangles, and is not a directory even
// when it points to one. A failed lstat counts as not existing.
StatResult lstatPath(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return {};
    return {true, S_ISDIR(info.st_mode)};
}

// rename puts the new file in place of an existing one in a single step, so the path `to` never
// goes missing in between. It does not work across file systems.
bool moveEntry(const QString& from, const QString& to, QString* error) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) return true;
    if (error) *error = QStringLiteral("cannot move %1 to %2: %3").arg(from, to, systemError());
    return false;
}

// Removes `files` (relative to `folder`) and then every folder they leave
// empty; folders that still hold something stay.
void removeListedFiles(const QString& folder, const QStringList& files) {
    // The folders above each file: "lib/qt/a.so" adds "lib/qt" and then "lib".
    QSet<QString> parents;
    for (const QString& file : files) {
        ::unlink(QFile::encodeName(QDir(folder).filePath(file)).constData());
        for (QString parent = QFileInfo(file).path(); parent != QLatin1String("."); parent = QFileInfo(parent).path())
            parents.insert(parent);
    }
    QStringList ordered(parents.begin(), parents.end());
    // The deepest first.
    std::sort(ordered.begin(), ordered.end(),
              [](const QString& a, const QString& b) { return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/')); });
    // rmdir refuses a folder that is not empty, and that refusal, ignored here, is what keeps
    // files nobody listed. Going deepest first lets "lib/qt" go before "lib" is tried.
    for (const QString& parent : ordered) ::rmdir(QFile::encodeName(QDir(folder).filePath(parent)).constData());
}

std::optional<ReleaseManifest> readManifest(const QString& folder, QString* error) {
    QFile file(QDir(folder).filePath(marker()));
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("cannot read %1").arg(file.fileName());
        return std::nullopt;
    }
    // A manifest is a list of names; anything far longer is not one.
    return parseReleaseManifest(file.read(16 << 20), error);
}

}  // namespace

// ---------------------------------------------------------------------------
// The manifest.

std::optional<ReleaseManifest> parseReleaseManifest(const QByteArray& bytes, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return std::nullopt;
    };
    if (bytes.trimmed().isEmpty()) return fail(QStringLiteral("the marker lists no files"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return fail(QStringLiteral("the manifest is not a JSON object"));
    const QJsonObject object = document.object();
    // A missing or non-numeric value reads as 0, so it is refused along with other format numbers.
    if (object.value(QStringLiteral("murmelaRelease")).toInt() != 1)
        return fail(QStringLiteral("the manifest is not of a release this program reads"));
    ReleaseManifest manifest;
    manifest.version = object.value(QStringLiteral("version")).toString();
    manifest.channel = object.value(QStringLiteral("channel")).toString();
    manifest.program = object.value(QStringLiteral("program")).toString();
    if (manifest.version.isEmpty()) return fail(QStringLiteral("the manifest names no version"));
    // A channel of the wrong type would read as empty, which is a valid value, so it needs its own
    // check; for the version, empty is already an error. Unlike in the feed, null is refused here.
    if (!object.value(QStringLiteral("channel")).isString() && !object.value(QStringLiteral("channel")).isUndefined())
        return fail(QStringLiteral("the manifest's channel is not text"));
    if (!isPlainRelativePath(manifest.program)) return fail(QStringLiteral("the manifest names no program"));
    const QJsonValue files = object.value(QStringLiteral("files"));
    if (!files.isArray()) return fail(QStringLiteral("the manifest lists no files"));
    QSet<QString> seen;
    for (const QJsonValue& value : files.toArray()) {
        const QString path = value.toString();
        // The marker must not list itself: the comparison skips it, and the code that moves or
        // removes a release adds it to the list by hand.
        if (!value.isString() || !isPlainRelativePath(path) || path == marker())
            return fail(QStringLiteral("the manifest lists \"%1\", not a path inside the folder").arg(path));
        if (seen.contains(path)) return fail(QStringLiteral("the manifest lists \"%1\" twice").arg(path));
        seen.insert(path);
        manifest.files.append(path);
    }
    // The program has to be one of the files, or compareWithManifest would report it as not
    // belonging to the release.
    if (!seen.contains(manifest.program))
        return fail(QStringLiteral("the manifest does not list its program \"%1\"").arg(manifest.program));
    // A path listed as a file may not also be a folder of another.
    for (const QString& path : manifest.files)
        for (QString parent = QFileInfo(path).path(); parent != QLatin1String("."); parent = QFileInfo(parent).path())
            if (seen.contains(parent))
                return fail(QStringLiteral("the manifest lists \"%1\" inside the file \"%2\"").arg(path, parent));
    return manifest;
}

// Writes the fields parseReleaseManifest reads but checks none of them: a manifest without a
// version can be written and will not parse back.
QByteArray serializeReleaseManifest(const ReleaseManifest& manifest) {
    return QJsonDocument(QJsonObject{{QStringLiteral("murmelaRelease"), 1},
                                     {QStringLiteral("version"), manifest.version},
                                     {QStringLiteral("channel"), manifest.channel},
                                     {QStringLiteral("program"), manifest.program},
                                     {QStringLiteral("files"), QJsonArray::fromStringList(manifest.files)}})
        .toJson(QJsonDocument::Indented);
}

// Compares names, not contents: a listed file counts as present whatever is in it. A negative
// `extraLimit` sets no limit. When the limit cuts the walk short, `missing` stays empty, so a
// caller that sets one must look at `extra` first.
FolderDifference compareWithManifest(const QString& folder, const ReleaseManifest& manifest, int extraLimit) {
    FolderDifference difference;
    const QSet<QString> listed(manifest.files.begin(), manifest.files.end());
    // Folders are not listed in a manifest, so the expected ones are derived from the files. Any
    // other folder is extra, even an empty one, and is reported with a trailing slash.
    QSet<QString> listedFolders;
    for (const QString& path : manifest.files)
        for (QString parent = QFileInfo(path).path(); parent != QLatin1String("."); parent = QFileInfo(parent).path())
            listedFolders.insert(parent);
    const QDir root(folder);
    QSet<QString> present;
    // Symbolic links are entries, never followed.
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    bool stopped = false;
    while (entries.hasNext()) {
        if (extraLimit >= 0 && difference.extra.size() >= extraLimit) {
            stopped = true;
            break;
        }
        entries.next();
        const QFileInfo info = entries.fileInfo();
        const QString relative = root.relativeFilePath(info.filePath());
        if (relative == marker()) continue;
        // A link to a folder is treated like a file: it has to be listed under its own path.
        const bool isFolder = info.isDir() && !info.isSymLink();
        if (isFolder) {
            if (!listedFolders.contains(relative)) difference.extra.append(relative + QLatin1Char('/'));
            continue;
        }
        present.insert(relative);
        if (!listed.contains(relative)) difference.extra.append(relative);
    }
    // Missing ones are known only once the folder has been read whole.
    if (!stopped)
        for (const QString& path : manifest.files)
            if (!present.contains(path)) difference.missing.append(path);
    // The walk comes in no fixed order; sorting keeps the messages built from it stable. `missing`
    // already follows the manifest's order.
    std::sort(difference.extra.begin(), difference.extra.end());
    return difference;
}

// ---------------------------------------------------------------------------
// Locations.

QString InstallLocation::stagingFolder() const { return stagingFolderOf(folder); }

// completeReplacement knows only the staging folder and spells the name "install" itself, so the
// two must change together.
QString InstallLocation::stagedInstallFolder() const {
    return QDir(stagingFolder()).filePath(QStringLiteral("install"));
}

QString InstallLocation::downloadFile() const { return QDir(stagingFolder()).filePath(QStringLiteral("download")); }

// Runs through the rules in order, and the first one broken sets `kind` and `reason`. The location
// returned then holds only what was found up to that point: `manifest`, for example, is unset when
// no marker was found.
InstallLocation locateInstall(const QString& executablePath) {
    InstallLocation location;
    const QFileInfo executable(executablePath);
    // Resolves links, so a program started through a link elsewhere still finds its real install
    // folder. The canonical path is empty for a file that does not exist, hence the fallback.
    location.executablePath = executable.canonicalFilePath();
    if (location.executablePath.isEmpty()) location.executablePath = executable.absoluteFilePath();
    const QString executableFolder = QFileInfo(location.executablePath).absolutePath();
    location.folder = executableFolder;
    auto notSelfContained = [&](InstallKind kind, const QString& reason) {
        location.kind = kind;
        location.reason = reason;
        return location;
    };
    // The added slash lets an executable directly in "/usr" match while "/usr2" does not.
    // Everything below "/usr/local" counts as under /usr too.
    if ((executableFolder + QLatin1Char('/')).startsWith(QLatin1String("/usr/")))
        return notSelfContained(InstallKind::packageManaged,
                                QStringLiteral("installed under /usr by the package manager"));
    // The nearer folder first: the executable's own, then the one above it.
    bool found = false;
    // For "/opt/murmela/bin/murmela" this looks for the marker in "/opt/murmela/bin" and then in
    // "/opt/murmela".
    for (const QString& candidate : {executableFolder, parentOf(executableFolder)}) {
        if (QFileInfo(QDir(candidate).filePath(marker())).isFile()) {
            location.folder = candidate;
            found = true;
            break;
        }
        // The parent of "/" is "/" again, so there is nothing further to look at.
        if (candidate == QLatin1String("/")) break;
    }
    if (!found)
        return notSelfContained(InstallKind::notFromArchive,
                                QStringLiteral("not a self-contained install (no %1)").arg(marker()));
    // The root folder has no parent to hold a staging folder beside it, and cannot be renamed.
    if (location.folder == QLatin1String("/"))
        return notSelfContained(InstallKind::rootFolder, QStringLiteral("installed at the root folder"));
    QString error;
    location.manifest = readManifest(location.folder, &error);
    if (!location.manifest)
        return notSelfContained(
            InstallKind::unlisted,
            QStringLiteral("the marker in %1 is not a release manifest (%2)").arg(location.folder, error));
    // Another executable started from inside the install folder, say "bin/tool" where the manifest
    // names "bin/murmela", must not pass for the program: this path is what gets relaunched.
    const QString program = QDir(location.folder).relativeFilePath(location.executablePath);
    if (program != location.manifest->program)
        return notSelfContained(InstallKind::changedFiles,
                                QStringLiteral("the running program %1 is not the install's program %2")
                                    .arg(program, location.manifest->program));
    // Five names are enough for the message, and the limit spares reading a large shared folder to
    // its end.
    const FolderDifference difference = compareWithManifest(location.folder, *location.manifest, 5);
    if (!difference.extra.isEmpty())
        return notSelfContained(InstallKind::sharedFolder,
                                QStringLiteral("%1 also holds files that are not Murmela's (%2%3)")
                                    .arg(location.folder, difference.extra.join(QStringLiteral(", ")),
                                         difference.extra.size() >= 5 ? QStringLiteral(", …") : QString()));
    // This list can be relied on only because `extra` was empty, so the walk was not cut short.
    if (!difference.missing.isEmpty())
        return notSelfContained(InstallKind::changedFiles,
                                QStringLiteral("files of the install are missing (%1)")
                                    .arg(difference.missing.mid(0, 5).join(QStringLiteral(", "))));
    // The install folder itself must be writable for files to change inside it, its parent for the
    // staging folder to be created and the two folders to be exchanged.
    if (!writable(location.folder) || !writable(parentOf(location.folder)))
        return notSelfContained(InstallKind::notWritable, QStringLiteral("the install folder is not writable"));
    location.kind = InstallKind::selfContained;
    location.selfContained = true;
    return location;
}

// ---------------------------------------------------------------------------
// Staging.

void discardStaging(const InstallLocation& location) {
    // For any other kind of install nothing is deleted, as no update is ever staged for it.
    if (!location.selfContained) return;
    // A replacement under way keeps what it still has to move in.
    if (QFileInfo::exists(QDir(location.stagingFolder()).filePath(kJournalName))) return;
    QDir(location.stagingFolder()).removeRecursively();
}

// To be called before a download is written: for a self-contained install it clears out an earlier
// download and unpacked release and creates the staging folder anew.
bool prepareStaging(const InstallLocation& location, QString* error) {
    // discardStaging would quietly keep the folder in this case, and a new download would then mix
    // with files still waiting to be moved in. Checking here turns that into an error.
    if (QFileInfo::exists(QDir(location.stagingFolder()).filePath(kJournalName))) {
        if (error)
            *error = QStringLiteral("an update of %1 is under way; the next start completes it").arg(location.folder);
        return false;
    }
    discardStaging(location);
    if (!QDir().mkpath(location.stagingFolder())) {
        if (error) *error = QStringLiteral("cannot create %1").arg(location.stagingFolder());
        return false;
    }
    // Other accounts can neither read nor change what is staged. The mode does not carry over to
    // the install, since only the subfolder "install" takes its place.
    QFile::setPermissions(location.stagingFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

namespace {

// Frees the handle on every way out of unpackArchive, including the many early returns.
struct ArchiveReader {
    archive* handle = archive_read_new();
    ~ArchiveReader() { archive_read_free(handle); }
};
// Freeing also closes, but drops the result; unpackArchive therefore closes by hand before it
// reports success.
struct DiskWriter {
    archive* handle = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(handle); }
};

QString archiveError(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

// Unpacks `archivePath`'s one top folder as `target`; false with `error`.
bool unpackArchive(const QString& archivePath, const QString& target, QString* error) {
    // Leaves behind what was written so far; unpackStagedUpdate removes the target when this
    // fails.
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    ArchiveReader reader;
    // Compressions read in the library itself; no outside program.
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_filter_xz(reader.handle);
    archive_read_support_filter_zstd(reader.handle);
    archive_read_support_format_tar(reader.handle);
    if (archive_read_open_filename(reader.handle, QFile::encodeName(archivePath).constData(), 64 * 1024) != ARCHIVE_OK)
        return fail(archiveError(reader.handle));
    DiskWriter writer;
    // The paths are checked below and written under `target` (absolute).
    archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // Set by the first entry with a name; later entries have to lie under the same folder.
    QString top;
    // Paths as they are in the archive, top folder included. `links` holds those among them that
    // are symbolic links.
    QSet<QString> seen;
    QSet<QString> links;
    qint64 unpacked = 0;
    int count = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF) break;
        // libarchive's status codes fall as they get worse, so this lets warnings pass and stops
        // on failed and fatal results.
        if (status < ARCHIVE_WARN) return fail(archiveError(reader.handle));
        // Counts every header read, including folders and entries skipped further down.
        if (++count > kMaxArchiveEntries)
            return fail(QStringLiteral("it holds more than %1 entries").arg(kMaxArchiveEntries));
        // The UTF-8 form is null when the name cannot be converted; the raw bytes are then decoded
        // as a local file name.
        const char* utf8 = archive_entry_pathname_utf8(entry);
        QString path = utf8 ? QString::fromUtf8(utf8) : QFile::decodeName(archive_entry_pathname(entry));
        while (path.startsWith(QLatin1String("./"))) path = path.mid(2);
        while (path.endsWith(QLatin1Char('/'))) path.chop(1);
        // An archive made of "." has an entry for the folder itself, which names nothing to
        // unpack.
        if (path.isEmpty() || path == QLatin1String(".")) continue;
        if (!isPlainRelativePath(path)) return fail(QStringLiteral("it holds the path \"%1\"").arg(path));
        const mode_t type = archive_entry_filetype(entry);
        const bool isFolder = type == AE_IFDIR;
        // A hard link can carry the type of a regular file while its content is another path, so
        // it is tested for separately.
        if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
            return fail(QStringLiteral("\"%1\" is neither a file, a folder nor a symbolic link").arg(path));
        // "murmela-1.4.0/bin/murmela" splits into "murmela-1.4.0" and "bin/murmela".
        const QString first = path.section(QLatin1Char('/'), 0, 0);
        const QString rest = path.section(QLatin1Char('/'), 1);
        if (top.isEmpty()) top = first;
        // An empty `rest` means the entry is the top one itself, which may only be a folder: a
        // lone file or link at the top is refused.
        if (first != top || (rest.isEmpty() && !isFolder))
            return fail(QStringLiteral("it does not hold one top folder (\"%1\" is beside \"%2\")").arg(path, top));
        if (seen.contains(path)) return fail(QStringLiteral("it holds \"%1\" twice").arg(path));
        seen.insert(path);
        // Nothing is written through a link of the archive, and a link only
        // leads down from its own folder: nothing lands outside the release.
        for (QString parent = QFileInfo(path).path(); parent != QLatin1String("."); parent = QFileInfo(parent).path())
            if (links.contains(parent)) return fail(QStringLiteral("\"%1\" lies behind a link").arg(path));
        if (type == AE_IFLNK) {
            const char* linkUtf8 = archive_entry_symlink_utf8(entry);
            const QString linkTarget =
                linkUtf8 ? QString::fromUtf8(linkUtf8) : QFile::decodeName(archive_entry_symlink(entry));
            // "libfoo.so.1" passes as a target. "../lib/libfoo.so" is refused even where it would
            // end inside the release, because ".." is not a plain component.
            if (!isPlainRelativePath(linkTarget))
                return fail(QStringLiteral("the link \"%1\" leads outside its folder").arg(path));
            links.insert(path);
        }
        if (rest.isEmpty()) continue;  // the top folder: `target` itself
        // The top folder's name is dropped: "murmela-1.4.0/bin/murmela" is written as
        // "bin/murmela" under `target`, whatever the archive calls its top folder.
        const QByteArray destination = QFile::encodeName(QDir(target).filePath(rest));
        archive_entry_set_pathname(entry, destination.constData());
        // The files belong to this user: no owner, no set-id bits.
        if (type == AE_IFREG) archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) ? 0755 : 0644);
        // The owner needs write permission on each folder to add files now and to move or remove
        // them during a replacement.
        if (isFolder) archive_entry_set_perm(entry, 0755);
        if (archive_write_header(writer.handle, entry) < ARCHIVE_WARN) return fail(archiveError(writer.handle));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            // Blocks come with an offset, so the holes of a sparse file are skipped rather than
            // written out.
            for (;;) {
                const int read = archive_read_data_block(reader.handle, &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read < ARCHIVE_WARN) return fail(archiveError(reader.handle));
                // Summed over the whole archive and checked before the block is written, so data
                // past the limit does not reach the disk. It counts the bytes really delivered,
                // not the sizes the headers claim.
                unpacked += qint64(size);
                if (unpacked > kMaxUnpackedBytes)
                    return fail(QStringLiteral("it unpacks to more than %1 bytes").arg(kMaxUnpackedBytes));
                if (archive_write_data_block(writer.handle, block, size, offset) < ARCHIVE_WARN)
                    return fail(archiveError(writer.handle));
            }
        }
        if (archive_write_finish_entry(writer.handle) < ARCHIVE_WARN) return fail(archiveError(writer.handle));
    }
    // Reached with an archive that has no entries, or none with a name.
    if (top.isEmpty()) return fail(QStringLiteral("it is empty"));
    // Folder times are applied only on closing, after the files inside have been written, so an
    // error can still turn up here.
    if (archive_write_close(writer.handle) < ARCHIVE_WARN) return fail(archiveError(writer.handle));
    return true;
}

}  // namespace

// Expects the download at `location.downloadFile()` with its signature already verified, as no
// check of that is made here. `manifestOut` is set only on success; comparing its version and
// channel with the feed is left to the caller. On failure the unpacked folder is removed and the
// download stays.
bool unpackStagedUpdate(const InstallLocation& location, ReleaseManifest* manifestOut, QString* error) {
    const QString target = location.stagedInstallFolder();
    // Files left from an earlier attempt would show up as extra in the comparison below.
    QDir(target).removeRecursively();
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        QDir(target).removeRecursively();
        return false;
    };
    if (!QDir().mkpath(target)) return fail(QStringLiteral("cannot create %1").arg(target));
    QString why;
    if (!unpackArchive(location.downloadFile(), target, &why))
        return fail(QStringLiteral("the archive could not be unpacked: ") + why);
    const std::optional<ReleaseManifest> manifest = readManifest(target, &why);
    if (!manifest) return fail(QStringLiteral("the archive holds no release manifest: ") + why);
    const FolderDifference difference = compareWithManifest(target, *manifest);
    // An exact match is required, because the next update's locateInstall would refuse an install
    // with extra or missing files.
    if (!difference.exact())
        return fail(QStringLiteral("the archive's files are not those its manifest lists (%1)")
                        .arg((difference.extra + difference.missing).mid(0, 5).join(QStringLiteral(", "))));
    // The new release must keep its program at the same place within the folder: relaunch starts
    // the old path again after the swap.
    const QString program = location.manifest ? location.manifest->program
                                              : QDir(location.folder).relativeFilePath(location.executablePath);
    // isFile follows links, so a link to a file would pass without the separate test for one.
    const QFileInfo executable(QDir(target).filePath(manifest->program));
    if (manifest->program != program || !executable.isFile() || executable.isSymLink() || !executable.isExecutable())
        return fail(
            QStringLiteral("the archive does not hold a self-contained install with the program \"%1\"").arg(program));
    if (manifestOut) *manifestOut = *manifest;
    return true;
}

// ---------------------------------------------------------------------------
// Replacing.

namespace {

// Holds all that is needed to finish without either manifest: once some files have moved, the
// install folder matches neither release.
struct Journal {
    QString folder;
    QStringList oldFiles;
    QStringList newFiles;
    QString program;
    QString version;
};

bool writeJournal(const QString& staging, const Journal& journal, QString* error) {
    // QSaveFile writes to a temporary file and renames it on commit, so a reader finds a complete
    // journal or none.
    QSaveFile file(QDir(staging).filePath(kJournalName));
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("folder"), journal.folder},
                                  {QStringLiteral("old"), QJsonArray::fromStringList(journal.oldFiles)},
                                  {QStringLiteral("new"), QJsonArray::fromStringList(journal.newFiles)},
                                  {QStringLiteral("program"), journal.program},
                                  {QStringLiteral("version"), journal.version}})
            .toJson(QJsonDocument::Compact);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error) *error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    return true;
}

// Returns none for a file that is absent, is not a JSON object or lacks a usable folder or
// program. Paths that could lead out of the folder are dropped from the lists, as they decide what
// is moved and deleted.
std::optional<Journal> readJournal(const QString& staging) {
    QFile file(QDir(staging).filePath(kJournalName));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.read(16 << 20)).object();
    auto list = [&](const char* key) {
        QStringList paths;
        for (const QJsonValue& value : object.value(QLatin1String(key)).toArray())
            if (isPlainRelativePath(value.toString())) paths.append(value.toString());
        return paths;
    };
    Journal journal{object.value(QStringLiteral("folder")).toString(), list("old"), list("new"),
                    object.value(QStringLiteral("program")).toString(),
                    object.value(QStringLiteral("version")).toString()};
    if (journal.folder.isEmpty() || !isPlainRelativePath(journal.program)) return std::nullopt;
    return journal;
}

// Moves the staged files in over the install's, the program and then the
// manifest last, and removes the old release's files the new one has not;
// each step can be done again, so that a replacement cut short completes.
bool completeReplacement(const Journal& journal, const QString& staging, QString* error) {
    const QDir staged(QDir(staging).filePath(QStringLiteral("install")));
    const QDir folder(journal.folder);
    QStringList order;
    for (const QString& path : journal.newFiles)
        if (path != journal.program) order.append(path);
    // The program follows the files it may load, and the marker comes last. New files
    // "bin/murmela" and "lib/a.so" move as "lib/a.so", "bin/murmela", marker.
    order << journal.program << marker();
    int moves = 0;
    for (const QString& path : order) {
        const QString from = staged.filePath(path);
        // A file no longer staged was moved by an earlier run; skipping it is what lets the whole
        // sequence be repeated.
        if (!lstatPath(from).exists) continue;  // moved in before
        if (faults.stopAfterMoves >= 0 && moves >= faults.stopAfterMoves) {
            if (error) *error = QStringLiteral("stopped after %1 moves").arg(moves);
            return false;
        }
        const QString to = folder.filePath(path);
        // The new release may have folders the old one did not.
        if (!QDir().mkpath(QFileInfo(to).absolutePath())) {
            if (error) *error = QStringLiteral("cannot create %1").arg(QFileInfo(to).absolutePath());
            return false;
        }
        // Returning here keeps the journal, so the next start carries on with the files still
        // staged.
        if (!moveEntry(from, to, error)) return false;
        ++moves;
    }
    // Old files go only once every new one is in place. With old files a and b and new files a and
    // c, only b is removed.
    const QSet<QString> kept(journal.newFiles.begin(), journal.newFiles.end());
    QStringList gone;
    for (const QString& path : journal.oldFiles)
        if (!kept.contains(path)) gone.append(path);
    removeListedFiles(journal.folder, gone);
    // Takes the journal along, so it must stay the last step: without the journal, a run cut short
    // could not be resumed.
    QDir(staging).removeRecursively();
    return true;
}

}  // namespace

// Tries to exchange the two folders in one step and falls back to moving files under a journal. A
// failure before the journal is written leaves the install as it was; a later one may leave it
// half moved, to be completed at the next start.
bool replaceInstall(const InstallLocation& location, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // The folder may have changed since the update was staged: replaced only
    // while it is still exactly its release.
    const InstallLocation now = locateInstall(location.executablePath);
    // The folder is compared too, since a marker that has appeared or gone since staging can make
    // locateInstall settle on a different one.
    if (!now.selfContained || now.folder != location.folder || !now.manifest)
        return fail(QStringLiteral("%1 is no longer a self-contained install: %2").arg(location.folder, now.reason));
    QString why;
    const std::optional<ReleaseManifest> incoming = readManifest(location.stagedInstallFolder(), &why);
    if (!incoming) return fail(QStringLiteral("the staged update is gone: ") + why);

    const QByteArray staged = QFile::encodeName(location.stagedInstallFolder());
    const QByteArray installed = QFile::encodeName(location.folder);
    // RENAME_EXCHANGE swaps the two names atomically, so the install path names a whole release at
    // every moment, the old one or the new.
    if (!faults.noExchange &&
        ::renameat2(AT_FDCWD, staged.constData(), AT_FDCWD, installed.constData(), RENAME_EXCHANGE) == 0) {
        // The staged folder now holds the old release: only its files go.
        const QString previous = location.stagedInstallFolder();
        // Goes by the old release's manifest, as that is what the staged path now holds. The
        // marker is added because a manifest does not list it.
        removeListedFiles(previous, now.manifest->files + QStringList{marker()});
        // A file that came into the old folder after the check above is in no manifest, so it is
        // kept here, and the staging folder with it.
        if (QDir(previous).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            QDir(location.stagingFolder()).removeRecursively();
        return true;
    }
    // These codes mean that the kernel or the file system has no exchange; another one, such as
    // EACCES, is a real failure the fallback should not cover up. errno still belongs to renameat2
    // here, so nothing may be put between the two.
    if (!faults.noExchange && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP)
        return fail(QStringLiteral("cannot replace %1: %2").arg(location.folder, systemError()));

    // A file system without exchange: the files one by one, never a moment
    // without the program. What would stand in the way is refused first.
    for (const QString& path : incoming->files) {
        // rename cannot put a file over a folder. Finding that out before the journal exists means
        // a refusal leaves everything untouched.
        if (lstatPath(QDir(location.folder).filePath(path)).directory)
            return fail(QStringLiteral("cannot replace the folder %1 by a file").arg(path));
        for (QString parent = QFileInfo(path).path(); parent != QLatin1String("."); parent = QFileInfo(parent).path()) {
            // The opposite clash: an installed file "data" where the new release has "data/a.txt"
            // would make creating the folder fail halfway through.
            const StatResult stat = lstatPath(QDir(location.folder).filePath(parent));
            if (stat.exists && !stat.directory)
                return fail(QStringLiteral("cannot replace the file %1 by a folder").arg(parent));
        }
    }
    const Journal journal{location.folder, now.manifest->files, incoming->files, incoming->program, incoming->version};
    // Must be on disk before the first file moves, or an interruption would leave a mixed folder
    // with no record of how to finish it.
    if (!writeJournal(location.stagingFolder(), journal, &why)) return fail(why);
    if (!completeReplacement(journal, location.stagingFolder(), &why)) {
        // Some files may be in already: the journal completes it at the next start.
        if (error) *error = why + QStringLiteral("; the next start completes the update");
        return false;
    }
    return true;
}

// Belongs before locateInstall at startup: a half-replaced folder does not match its manifest and
// would not count as self-contained. Returns a line to log, for success and failure alike, and an
// empty string when there was nothing to resume.
QString resumeInterruptedReplacement(const QString& executablePath) {
    const QFileInfo executable(executablePath);
    QString canonical = executable.canonicalFilePath();
    if (canonical.isEmpty()) canonical = executable.absoluteFilePath();
    const QString executableFolder = QFileInfo(canonical).absolutePath();
    // The same two folders locateInstall tries, but here the journal beside each one decides, not
    // the marker inside it.
    for (const QString& candidate : {executableFolder, parentOf(executableFolder)}) {
        const QString staging = stagingFolderOf(candidate);
        const std::optional<Journal> journal = readJournal(staging);
        // A journal naming another folder, as after the install and its staging folder were moved
        // together, is passed over, since its moves would go to the old place.
        if (!journal || journal->folder != candidate) continue;
        QString error;
        if (!completeReplacement(*journal, staging, &error))
            return QStringLiteral("Could not complete the interrupted update of %1 to %2: %3")
                .arg(candidate, journal->version, error);
        return QStringLiteral("Completed the interrupted update of %1 to %2").arg(candidate, journal->version);
    }
    return QString();
}

// Starts the program at the path found before the replacement, which by then holds the new
// release. It only starts it; ending the running process is up to the caller.
bool relaunch(const InstallLocation& location, const QStringList& arguments, QString* error) {
    QProcess process;
    process.setProgram(location.executablePath);
    process.setArguments(arguments);
    // Keeps relative paths among the arguments meaning the same in the new process.
    process.setWorkingDirectory(QDir::currentPath());
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        if (error) *error = QStringLiteral("cannot start %1: %2").arg(location.executablePath, process.errorString());
        return false;
    }
    return true;
}

// The faults stay in force for every later replacement in the process until another call changes
// them.
void setReplacementFaultsForTesting(const ReplacementFaults& newFaults) { faults = newFaults; }

}  // namespace software_update
