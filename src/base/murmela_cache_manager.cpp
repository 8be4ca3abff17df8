/*
 * Keeps the model cache in one folder tree: it creates the folders, moves model files in from
 * older places, puts a link where the speech package looks for its models, and reports the state
 * of the result. The free functions at the top wrap POSIX file calls and throw a FileError
 * carrying a ready log text; the setup steps catch it and turn it into log lines, so one failed
 * step does not stop the next. State between steps lives on the disk, not in the object: each step
 * looks at what is there, so a later launch continues where an earlier one broke off. Order
 * matters in setup, because package files must be moved before old model folders are renamed and
 * before the link can take the package folder's place.
 */
#include "base/murmela_cache_manager.h"
#include "core/murmela_error.h"

#include "base/debug_logger.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A failed file operation, described in words for the log.
struct FileError {
    QString description;
};

// The part after the last slash: "/a/b/c" gives "c", and a text without a slash comes back whole.
// A trailing slash would give an empty name, so callers pass cleaned or joined paths. moveItem
// also builds its staging name from this.
QString displayName(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// The error code is a parameter because errno is easily overwritten. Callers that must close or
// unlink something first save errno, clean up, and then pass the saved value.
[[noreturn]] void fail(const QString& what, const QString& path, int code) {
    throw FileError{QStringLiteral("Could not %1 \"%2\": %3").arg(what, displayName(path), describeErrno(code))};
}

// The returned bytes are a temporary, so a constData() pointer taken from them directly is valid
// only until the end of that statement. Code that needs the bytes for several calls keeps them in
// a named variable such as `raw`.
QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

QString join(const QString& folder, const QString& name) { return folder + QLatin1Char('/') + name; }

// "/a/b" gives "/a", while "/a", "/" and a bare name without a slash all give "/". The root is
// therefore its own parent, which makeDirectories uses to end its recursion.
QString parentOf(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0) return QStringLiteral("/");
    return clean.left(slash);
}

// Anything at the path, following links (a dangling link counts as nothing).
bool existsAt(const QString& path) {
    struct stat st {};
    return ::stat(encoded(path).constData(), &st) == 0;
}

// Anything at the path itself, a dangling link included.
bool entryExists(const QString& path) {
    struct stat st {};
    return ::lstat(encoded(path).constData(), &st) == 0;
}

// A link that leads to a folder passes here, so a cache folder that the user has placed elsewhere
// through a link is accepted by makeDirectories and by the health report.
bool isDirectoryFollowingLinks(const QString& path) {
    struct stat st {};
    return ::stat(encoded(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlike the test above, a link to a folder fails here. The clean-up code depends on that to stay
// inside the tree it was given instead of walking through a link into another one.
bool isRealDirectory(const QString& path) {
    struct stat st {};
    return ::lstat(encoded(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a folder, hidden ones included, sorted so that logs and moves
// come in a stable order.
QStringList listEntries(const QString& folder) {
    DIR* dir = ::opendir(encoded(folder).constData());
    if (dir == nullptr) fail(QStringLiteral("list"), folder, errno);
    QStringList names;
    // readdir() returns null both at the end of the folder and on an error. Clearing errno first
    // makes a non-zero value after the loop the sign of a listing that broke off, which must not
    // pass for a complete one.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // The recursive callers descend into each name returned, so "." and ".." would send them
        // back into the same folder or up into its parent.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names << QFile::decodeName(name);
    }
    // Saved before closedir(), which may set errno itself.
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) fail(QStringLiteral("list"), folder, readError);
    names.sort();
    return names;
}

// Removes a file, a link (never what it points to) or a folder with all it holds.
void removeItem(const QString& path) {
    // Works depth first, because rmdir() takes only an empty folder. A failure part way throws at
    // once and leaves the tree partly removed; nothing is put back.
    struct stat st {};
    if (::lstat(encoded(path).constData(), &st) != 0) fail(QStringLiteral("remove"), path, errno);
    if (S_ISDIR(st.st_mode)) {
        // The names are gathered completely before the first deletion, so removing entries cannot
        // disturb an open directory stream.
        for (const QString& name : listEntries(path)) removeItem(join(path, name));
        if (::rmdir(encoded(path).constData()) != 0) fail(QStringLiteral("remove"), path, errno);
    } else if (::unlink(encoded(path).constData()) != 0) {
        fail(QStringLiteral("remove"), path, errno);
    }
}

// Creates a folder and its missing parents.
void makeDirectories(const QString& path) {
    // Tries the folder itself first and climbs only when a parent is missing. With only "/h"
    // present, "/h/.cache/murmela" fails with ENOENT, the call for "/h/.cache" succeeds, and the
    // second mkdir() then creates "murmela". The mode 0777 is narrowed by the process's umask.
    const QByteArray raw = encoded(path);
    if (::mkdir(raw.constData(), 0777) == 0) return;
    int code = errno;
    if (code == ENOENT) {
        const QString parent = parentOf(path);
        // Only the root is its own parent; without this stop the recursion would never end.
        if (parent == path) fail(QStringLiteral("create"), path, code);
        makeDirectories(parent);
        if (::mkdir(raw.constData(), 0777) == 0) return;
        code = errno;
    }
    // The folder may have appeared in the meantime, for instance through another process, and that
    // counts as success. A plain file or a dangling link of that name is still an error.
    if (code == EEXIST && isDirectoryFollowingLinks(path)) return;
    fail(QStringLiteral("create"), path, code);
}

// What a tree holds, for comparing an original with its copy: for every
// relative path its kind, and the size of files or the text of links.
struct TreeEntry {
    // 'd' is a folder, 'f' a regular file, 'l' a link and 'o' anything else. Fields that do not
    // apply to a kind keep their defaults, so the defaulted comparison ignores, for example, the
    // size a file system reports for a folder.
    char kind = '?';
    qint64 size = 0;
    QByteArray linkTarget;
    bool operator==(const TreeEntry&) const = default;
};
using TreeSnapshot = std::map<QString, TreeEntry>;

// Adds the item at `path` under the key `relative`, then its children. The top item has the empty
// key and the rest have keys such as "a" and "a/b", so two trees at different places get equal
// keys. On false, `out` may be partly filled and must not be used.
bool snapshotTree(const QString& path, const QString& relative, TreeSnapshot& out) {
    struct stat st {};
    const QByteArray raw = encoded(path);
    if (::lstat(raw.constData(), &st) != 0) return false;
    TreeEntry entry;
    if (S_ISDIR(st.st_mode)) {
        entry.kind = 'd';
    } else if (S_ISREG(st.st_mode)) {
        entry.kind = 'f';
        entry.size = st.st_size;
    } else if (S_ISLNK(st.st_mode)) {
        entry.kind = 'l';
        // readlink() adds no terminating zero and returns the length, so the buffer is cut to that
        // length; otherwise the padding would become part of the stored target.
        QByteArray target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(raw.constData(), target.data(), target.size());
        if (length < 0) return false;
        target.truncate(length);
        entry.linkTarget = target;
    } else {
        entry.kind = 'o';
    }
    out[relative] = entry;
    if (entry.kind != 'd') return true;
    QStringList names;
    try {
        names = listEntries(path);
    } catch (const FileError&) {
        return false;
    }
    for (const QString& name : names)
        if (!snapshotTree(join(path, name), relative.isEmpty() ? name : join(relative, name), out)) return false;
    return true;
}

// Whether `copy` holds the same thing as `original`: the same kind and, for
// folders, the same relative file list with the same file sizes. Anything
// that cannot be read counts as different.
bool isCompleteCopy(const QString& original, const QString& copy) {
    // Sizes are compared, not contents, which keeps the check quick for large model files. If the
    // original has "a.bin" with 100 bytes and the copy has 60, the maps differ and the answer is
    // false. An extra file in the copy also makes it false. Modes and times play no part.
    TreeSnapshot a;
    TreeSnapshot b;
    if (!snapshotTree(original, QString(), a) || !snapshotTree(copy, QString(), b)) return false;
    return a == b;
}

// `info` is the caller's lstat() result for the source and supplies the mode and times. On failure
// a partly written destination stays behind; moveItem removes it together with its staging tree.
void copyFile(const QString& source, const QString& destination, const struct stat& info) {
    const int in = ::open(encoded(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(QStringLiteral("read"), source, errno);
    // O_EXCL makes the call fail if something already has this name, so an existing file is never
    // overwritten. The umask may strip bits from the mode given here, which is why fchmod() sets
    // it again after the data is written.
    const int out = ::open(encoded(destination).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           info.st_mode & 07777);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        fail(QStringLiteral("create"), destination, code);
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    int code = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        // A signal can interrupt the call before any data arrives; that is not an error, and the
        // read is simply repeated.
        if (got < 0) {
            if (errno == EINTR) continue;
            code = errno;
            break;
        }
        if (got == 0) break;
        ssize_t written = 0;
        // write() may take fewer bytes than offered. If 1048576 bytes were read and the first call
        // takes 600000, the next one offers the remaining 448576 from that offset.
        while (written < got) {
            const ssize_t n = ::write(out, buffer.constData() + written, size_t(got - written));
            if (n < 0) {
                if (errno == EINTR) continue;
                code = errno;
                break;
            }
            written += n;
        }
        // The break in the inner loop leaves only that loop, so a write error has to be tested
        // again here to end the copy.
        if (code != 0) break;
    }
    // Set after the last write, since writing would move the modification time again. The results
    // of setting times and mode are ignored: losing them does not make the copied data worse.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(out, times);
    ::fchmod(out, info.st_mode & 07777);
    // Some file systems report a delayed write error only on close, so a failure here fails the
    // copy. An error already recorded is kept, being the earlier cause.
    if (::close(out) != 0 && code == 0) code = errno;
    ::close(in);
    if (code != 0) fail(QStringLiteral("copy"), source, code);
}

// Copies a tree without following links: folders, files (with their mode and
// times) and links as links.
void copyItem(const QString& source, const QString& destination) {
    struct stat st {};
    const QByteArray raw = encoded(source);
    if (::lstat(raw.constData(), &st) != 0) fail(QStringLiteral("read"), source, errno);
    if (S_ISDIR(st.st_mode)) {
        // mkdir() fails if the destination exists, so a copy is never merged into an older folder.
        // The umask may reduce the mode, so chmod() applies the full one once the children are in.
        if (::mkdir(encoded(destination).constData(), st.st_mode & 07777) != 0)
            fail(QStringLiteral("create"), destination, errno);
        for (const QString& name : listEntries(source)) copyItem(join(source, name), join(destination, name));
        ::chmod(encoded(destination).constData(), st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
        copyFile(source, destination, st);
    } else if (S_ISLNK(st.st_mode)) {
        // The link's text is carried over byte for byte, without being resolved, so a relative
        // link stays relative. isCompleteCopy compares the same text later.
        QByteArray target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(raw.constData(), target.data(), target.size());
        if (length < 0) fail(QStringLiteral("read"), source, errno);
        target.truncate(length);
        if (::symlink(target.constData(), encoded(destination).constData()) != 0)
            fail(QStringLiteral("create"), destination, errno);
    } else {
        // Devices, sockets and pipes have no place in a model cache.
        fail(QStringLiteral("copy"), source, ENOTSUP);
    }
}

// Moves a file, link or folder to a path where nothing is yet. Within one file
// system this is a rename. Across file systems the tree is copied under a
// hidden staging name beside the destination, checked against the original,
// renamed into place, and only then is the original deleted; a failed copy
// leaves the original untouched and removes the partial one.
void moveItem(const QString& source, const QString& destination) {
    // rename() would silently replace an existing file, so a taken destination is refused first.
    // lstat() is behind this test, which means a dangling link also counts as taken.
    if (entryExists(destination)) fail(QStringLiteral("move"), source, EEXIST);
    if (::rename(encoded(source).constData(), encoded(destination).constData()) == 0) return;
    // EXDEV means the two paths are on different file systems and is the one error that leads on
    // to copying. Other errors, such as missing permission, are reported at once.
    if (errno != EXDEV) fail(QStringLiteral("move"), source, errno);

    // For "/c/whisperkit/tiny" this is "/c/whisperkit/.tiny.murmela-partial". Sharing the
    // destination's parent lets the last step be a rename, so the final name never shows a
    // half-copied tree.
    const QString staging =
        join(parentOf(destination), QLatin1Char('.') + displayName(destination) + QStringLiteral(".murmela-partial"));
    // Errors are swallowed here so that a failed clean-up does not replace the copy error that is
    // about to be reported.
    auto discardStaging = [&staging] {
        try {
            if (entryExists(staging)) removeItem(staging);
        } catch (const FileError&) {
        }
    };
    discardStaging();  // left by an interrupted earlier attempt
    try {
        copyItem(source, staging);
    } catch (const FileError&) {
        discardStaging();
        throw;
    }
    if (!isCompleteCopy(source, staging)) {
        discardStaging();
        throw FileError{QStringLiteral("Could not move \"%1\": the copy on the other volume is incomplete")
                            .arg(displayName(source))};
    }
    // errno is saved because discarding the staging tree makes further file calls.
    if (::rename(encoded(staging).constData(), encoded(destination).constData()) != 0) {
        const int code = errno;
        discardStaging();
        fail(QStringLiteral("move"), source, code);
    }
    // By now the destination is complete and in place, so an exception from this line concerns
    // only the removal of the old copy.
    removeItem(source);
}

// Whether `path` is `folder` or lies inside it (both cleaned, absolute).
bool isWithin(const QString& path, const QString& folder) {
    // The added slash keeps siblings apart: "/a/bc" starts with "/a/b" but not with "/a/b/". The
    // root already ends in a slash and gets no second one.
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// The write probe: an empty file written atomically (a temporary file renamed
// into place) and deleted again.
QString writeProbeState(const QString& folder) {
    // Creates and renames a real file instead of looking at permission bits, so a read-only mount
    // or a similar obstacle shows up too. Failures come back as report text and are not thrown.
    const QString probe = join(folder, QLatin1String(MurmelaCacheManager::kWriteProbeName));
    // mkstemp() replaces the six X characters in this buffer with the name it chose, so from then
    // on `temporary` names the actual file and can be used to rename or unlink it.
    QByteArray temporary = encoded(probe + QStringLiteral(".XXXXXX"));
    auto notWritable = [](int code) {
        return QStringLiteral("NOT WRITABLE (POSIX %1: %2)").arg(code).arg(describeErrno(code));
    };
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return notWritable(errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.constData());
        return notWritable(code);
    }
    if (::rename(temporary.constData(), encoded(probe).constData()) != 0) {
        const int code = errno;
        ::unlink(temporary.constData());
        return notWritable(code);
    }
    ::unlink(encoded(probe).constData());  // a failed clean-up is no reason to report the folder unwritable
    return QStringLiteral("writable");
}

}  // namespace

// Each pair holds the old name first and the current one second, as renameLegacyModelFolders
// unpacks them. The array length is also written in the class declaration, so adding a pair means
// changing both places.
const std::pair<const char*, const char*> MurmelaCacheManager::kLegacyModelFolderRenames[2] = {
    {"parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3"},
    {"silero-vad-coreml", "silero-vad"},
};

// The log lines that differ between the two whole-folder migrations.
struct MurmelaCacheManager::FolderMigrationLines {
    QString start;          // with the source path (and target path) filled in
    // The path is appended directly, so the text has to end with its own separator, as in
    // "directory: ".
    QString removedPrefix;  // followed by the source path
    QString failedPrefix;   // followed by the error's description
};

MurmelaCacheManager& MurmelaCacheManager::shared() {
    // Built on the first call, once even if several threads arrive together. The three system
    // folders are read at that moment and stay fixed for the rest of the run.
    static MurmelaCacheManager instance(SystemPaths::homeDirectory(), SystemPaths::applicationSupportRoot(),
                                        SystemPaths::cachesDirectory());
    return instance;
}

// Cleaning the roots drops trailing slashes, so "/home/u/" gives "/home/u/.cache/murmela" without
// a doubled slash. The logger is held as a plain pointer and not deleted here; it must outlive the
// manager.
MurmelaCacheManager::MurmelaCacheManager(QString homeDirectory, QString applicationSupportDirectory,
                                         QString cachesDirectory, DebugLogger* debugLogger)
    : homeDirectory_(QDir::cleanPath(homeDirectory)),
      applicationSupportDirectory_(QDir::cleanPath(applicationSupportDirectory)),
      cachesDirectory_(QDir::cleanPath(cachesDirectory)),
      debugLogger_(debugLogger) {}

QString MurmelaCacheManager::cacheRootDirectory() const { return homeDirectory_ + QStringLiteral("/.cache/murmela"); }
QString MurmelaCacheManager::parakeetDirectory() const { return cacheRootDirectory() + QStringLiteral("/fluidaudio"); }
QString MurmelaCacheManager::parakeetModelsDirectory() const { return parakeetDirectory() + QStringLiteral("/Models"); }
QString MurmelaCacheManager::whisperDirectory() const { return cacheRootDirectory() + QStringLiteral("/whisperkit"); }
QString MurmelaCacheManager::mlxDirectory() const { return cacheRootDirectory() + QStringLiteral("/mlx"); }

QString MurmelaCacheManager::speechPackageDirectory() const {
    return applicationSupportDirectory_ + QLatin1Char('/') + QLatin1String(SystemPaths::kBundleIdentifier) +
           QLatin1Char('/') + QLatin1String(kSpeechPackageFolderName);
}

QString MurmelaCacheManager::speechPackageModelsDirectory() const {
    return speechPackageDirectory() + QStringLiteral("/Models");
}

QString MurmelaCacheManager::hubCacheDirectory() const { return homeDirectory_ + QStringLiteral("/.cache/huggingface/hub"); }

QString MurmelaCacheManager::legacyWhisperCacheDirectory() const {
    return cachesDirectory_ + QLatin1Char('/') + QLatin1String(SystemPaths::kBundleIdentifier) + QLatin1Char('/') +
           QLatin1String(kLegacyWhisperFolderName);
}

// Line and function come from the caller, since __LINE__ used here would give the same line for
// each message. A null `debugLogger_` falls back to the shared logger at the time of the call.
void MurmelaCacheManager::logEngine(const QString& message, int line, const char* function) const {
    DebugLogger& target = debugLogger_ != nullptr ? *debugLogger_ : DebugLogger::shared();
    // Log entries name the source file without its folders.
    QString file = QStringLiteral(__FILE__);
    // Without a slash lastIndexOf() gives -1, and adding 1 yields 0, which keeps the whole name.
    file = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    target.logEngine(message, LogSource{file, line, QString::fromLatin1(function)});
}

// MARK: - Setup

void MurmelaCacheManager::setupCacheDirectory() const {
    logger_.info(QStringLiteral("Setting up Murmela cache directory..."));
    const QString root = cacheRootDirectory();

    // The family folders must exist before the migrations, because a rename into them fails when
    // the parent folder is missing.
    QStringList failures = createDirectories({root, parakeetDirectory(), whisperDirectory(), mlxDirectory()});
    migrateSpeechPackageFolder();
    // Must follow the package migration: a "Models" folder just moved in may contain folders under
    // their old names, and this step looks for them only at the new place.
    renameLegacyModelFolders();
    migrateHubCache();
    migrateLegacyWhisperCache();
    // "Models" comes last so that the package folder's own "Models" can move in
    // whole when it is migrated.
    failures += createDirectories({parakeetModelsDirectory()});
    // Comes after the migrations because a link can be created only once the real folder at that
    // path is gone.
    linkSpeechPackageFolder();

    logger_.info(QStringLiteral("Cache setup complete at %1").arg(root));
    // Counts only folders that could not be created. Migration and link problems appear in the log
    // but do not change the health report's context.
    const qsizetype failed = failures.size();
    if (failed > 0) {
        logger_.error(QStringLiteral("Cache setup could not create %1 directory(ies)").arg(failed));
        logCacheHealth(QStringLiteral("startup, %1 directory(ies) not created").arg(failed));
    } else {
        logCacheHealth(QStringLiteral("startup"));
    }
}

QStringList MurmelaCacheManager::createDirectories(const QStringList& directories) const {
    QStringList failed;
    // A failure is noted and the loop goes on to the next folder. A dangling link passes the
    // existence test as absent, then mkdir() refuses the taken name, so it ends up in the failed
    // list.
    for (const QString& directory : directories) {
        // Whatever is already there, even a file, is left as it is.
        if (existsAt(directory)) continue;
        try {
            makeDirectories(directory);
            logger_.info(QStringLiteral("Created directory: %1").arg(directory));
        } catch (const FileError& error) {
            failed << directory;
            logger_.error(QStringLiteral("Failed to create directory %1: %2").arg(directory, error.description));
            logEngine(QStringLiteral("[CACHE] createDirectory FAILED ") + directory + QStringLiteral(": ") +
                          error.description,
                      __LINE__, "createDirectories(_:)");
        }
    }
    return failed;
}

// MARK: - Migrations

void MurmelaCacheManager::migrateEntry(const QString& sourceFolder, const QString& targetFolder,
                                       const QString& name) const {
    const QString source = join(sourceFolder, name);
    const QString destination = join(targetFolder, name);
    // A failed move is not caught here; it reaches the calling migration, which stops with its
    // remaining entries still at the old place for a later launch.
    if (!entryExists(destination)) {
        moveItem(source, destination);
        logger_.info(QStringLiteral("Migrated: %1").arg(name));
        return;
    }
    logger_.info(QStringLiteral("Skipping %1 - already exists at destination").arg(name));
    // The old entry goes only when the new place holds all of it; otherwise it
    // may be the one good copy (an interrupted download at the new place).
    if (!isCompleteCopy(source, destination)) {
        logger_.error(QStringLiteral("Kept %1 at %2: the copy at destination is not complete").arg(name, sourceFolder));
        return;
    }
    try {
        removeItem(source);
    } catch (const FileError&) {
        // The complete copy is in place; a leftover old copy does no harm.
    }
}

void MurmelaCacheManager::migrateWholeFolder(const QString& source, const QString& target,
                                             const FolderMigrationLines& lines) const {
    logger_.info(lines.start);
    try {
        // The list is taken once, before the first move, so moving entries out does not affect the
        // iteration.
        for (const QString& name : listEntries(source)) migrateEntry(source, target, name);
        // migrateEntry can keep an entry without throwing, so the end of the loop does not prove
        // that the folder is empty; it is listed again to find out.
        bool emptied = true;
        try {
            emptied = listEntries(source).isEmpty();
        } catch (const FileError&) {
            emptied = true;  // removal below decides: it only takes an empty folder
        }
        if (!emptied) return;  // kept entries stay where they are
        // rmdir() refuses a folder that has gained an entry since the listing, whereas removeItem
        // would delete that entry with it.
        if (::rmdir(encoded(source).constData()) != 0) fail(QStringLiteral("remove"), source, errno);
        logger_.info(lines.removedPrefix + source);
    } catch (const FileError& error) {
        logger_.error(lines.failedPrefix + error.description);
    }
}

void MurmelaCacheManager::migrateSpeechPackageFolder() const {
    const QString source = speechPackageDirectory();
    const QString target = parakeetDirectory();
    if (!existsAt(source)) {
        logger_.info(QStringLiteral("No speech-models folder in Application Support to migrate"));
        return;
    }
    // This check protects the models. Through the link, source and target are the same folder, so
    // each entry would be found at its destination, match itself as a complete copy and be deleted
    // as the old one.
    if (isSymbolicLink(source)) {
        logger_.info(QStringLiteral("Speech-models folder in Application Support is already a symlink, skipping migration"));
        return;
    }
    migrateWholeFolder(source, target,
                       {QStringLiteral("Migrating speech-models folder from %1 to %2").arg(source, target),
                        QStringLiteral("Removed empty Application Support directory: "),
                        QStringLiteral("Failed to migrate speech-models Application Support folder: ")});
}

void MurmelaCacheManager::migrateLegacyWhisperCache() const {
    const QString source = legacyWhisperCacheDirectory();
    if (!existsAt(source)) {
        logger_.info(QStringLiteral("No legacy Library/Caches Whisper cache to migrate"));
        return;
    }
    // The entries are moved without a name filter, unlike those of the shared hub folder.
    migrateWholeFolder(source, whisperDirectory(),
                       {QStringLiteral("Migrating legacy Library/Caches Whisper cache from %1").arg(source),
                        QStringLiteral("Removed empty legacy directory: "),
                        QStringLiteral("Failed to migrate legacy Library/Caches Whisper cache: ")});
}

void MurmelaCacheManager::renameLegacyModelFolders() const {
    const QString models = parakeetModelsDirectory();
    // In setup this runs before "Models" is sure to exist; when it is absent, both lookups find
    // nothing and the loop ends without effect. Each pair handles its own errors, so one failure
    // does not hold up the other.
    for (const auto& [legacyName, currentName] : kLegacyModelFolderRenames) {
        const QString legacy = QString::fromLatin1(legacyName);
        const QString current = QString::fromLatin1(currentName);
        const QString legacyPath = join(models, legacy);
        const QString currentPath = join(models, current);
        if (!existsAt(legacyPath)) continue;
        if (existsAt(currentPath)) {
            try {
                removeItem(legacyPath);
                logger_.info(QStringLiteral("Removed legacy model folder %1 (new layout %2 already present)")
                                 .arg(legacy, current));
            } catch (const FileError& error) {
                logger_.error(QStringLiteral("Failed to remove legacy model folder %1: %2").arg(legacy, error.description));
            }
            continue;
        }
        try {
            // Both names lie in the same folder, so this is normally a plain rename and the model
            // files are neither copied nor downloaded again.
            moveItem(legacyPath, currentPath);
            logger_.info(QStringLiteral("Renamed model folder %1 -> %2 (SDK will fetch only the delta)").arg(legacy, current));
        } catch (const FileError& error) {
            logger_.error(
                QStringLiteral("Failed to rename model folder %1 -> %2: %3").arg(legacy, current, error.description));
        }
    }
}

void MurmelaCacheManager::migrateHubCache() const {
    const QString source = hubCacheDirectory();
    const QString target = whisperDirectory();
    if (!existsAt(source)) {
        logger_.info(QStringLiteral("No legacy HuggingFace cache to migrate"));
        return;
    }
    logger_.info(QStringLiteral("Migrating HuggingFace cache from %1").arg(source));
    // Entries that are kept need no tracking here, because the clean-up after the loop checks for
    // itself whether the hub is empty. After an error the clean-up is skipped.
    try {
        for (const QString& name : listEntries(source)) {
            // The hub is shared with other programs: only Whisper models are taken.
            if (!name.contains(QLatin1String("whisper")) && !name.contains(QLatin1String("argmax"))) continue;
            migrateEntry(source, target, name);
        }
    } catch (const FileError& error) {
        logger_.error(QStringLiteral("Failed to migrate HuggingFace cache: %1").arg(error.description));
        return;
    }
    // The clean-up may take the emptied hub and an emptied ".cache/huggingface",
    // never anything above it.
    removeEmptyFolders(source, parentOf(source));
}

void MurmelaCacheManager::linkSpeechPackageFolder() const {
    const QString link = speechPackageDirectory();
    const QString destination = parakeetDirectory();
    // Any link is accepted as it stands, wherever it points; the health report shows its target
    // and whether that exists.
    if (isSymbolicLink(link)) {
        logger_.info(QStringLiteral("Symlink already exists at %1").arg(link));
        return;
    }
    // A real folder is still here when the earlier migration kept an entry or failed. If a plain
    // file has this name instead, this block is skipped, symlink() fails because the name is
    // taken, and the file stays.
    if (isRealDirectory(link)) {
        try {
            if (isEffectivelyEmpty(link)) {
                // Hidden files and nested empty folders may still be inside, so rmdir() would not
                // be enough.
                removeItem(link);
                logger_.info(QStringLiteral("Removed empty directory to create symlink: %1").arg(link));
            } else {
                logger_.error(QStringLiteral("Directory %1 has content, migrating before symlink creation").arg(link));
                for (const QString& name : listEntries(link)) {
                    const QString entry = join(link, name);
                    const QString target = join(destination, name);
                    // The same rule as in migrateEntry, except that an incomplete copy throws. One
                    // kept entry is enough to rule out the link, because the folder has to stay
                    // for it.
                    if (!entryExists(target)) {
                        moveItem(entry, target);
                    } else if (isCompleteCopy(entry, target)) {
                        removeItem(entry);
                    } else {
                        throw FileError{QStringLiteral("\"%1\" is kept: the copy at %2 is not complete").arg(name, target)};
                    }
                }
                if (::rmdir(encoded(link).constData()) != 0) fail(QStringLiteral("remove"), link, errno);
                logger_.info(QStringLiteral("Migrated remaining content and removed directory: %1").arg(link));
            }
        } catch (const FileError& error) {
            logger_.error(QStringLiteral("Failed to remove existing directory for symlink: %1").arg(error.description));
            // Without this return the code would try to create the link at a path the folder still
            // occupies.
            return;
        }
    }
    try {
        const QString parent = parentOf(link);
        // The application's own folder in Application Support may not exist yet on a new
        // installation, and symlink() does not create parents.
        if (!existsAt(parent)) makeDirectories(parent);
        if (::symlink(encoded(destination).constData(), encoded(link).constData()) != 0)
            fail(QStringLiteral("link"), link, errno);
        logger_.info(QStringLiteral("Created symlink: %1 -> %2").arg(link, destination));
    } catch (const FileError& error) {
        logger_.error(QStringLiteral("Failed to create speech-models symlink: %1").arg(error.description));
    }
}

// MARK: - Folder tests and clean-up

bool MurmelaCacheManager::isSymbolicLink(const QString& path) {
    struct stat st {};
    // lstat() is needed here: stat() would describe what the link points to and never report a
    // link.
    return ::lstat(encoded(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool MurmelaCacheManager::isEffectivelyEmpty(const QString& path) {
    QStringList names;
    try {
        names = listEntries(path);
    } catch (const FileError&) {
        return true;
    }
    for (const QString& name : names) {
        if (name.startsWith(QLatin1Char('.'))) continue;  // hidden entries do not count
        // A file or a link counts as content, even a link to an empty folder. A folder holding
        // "a/b/" and ".hidden" is effectively empty; adding "a/b/x.bin" makes it not so.
        if (!isRealDirectory(join(path, name))) return false;
        if (!isEffectivelyEmpty(join(path, name))) return false;
    }
    return true;
}

// For ".cache/huggingface/hub" with the boundary ".cache/huggingface", the hub goes first if
// empty, then "huggingface" if nothing else is in it, and the loop ends there. Both paths are
// cleaned first because isWithin compares them as text.
void MurmelaCacheManager::removeEmptyFolders(const QString& startingAt, const QString& boundary) const {
    const QString limit = QDir::cleanPath(boundary);
    QString folder = QDir::cleanPath(startingAt);
    while (isWithin(folder, limit)) {
        if (!isRealDirectory(folder)) return;
        QStringList names;
        try {
            names = listEntries(folder);
        } catch (const FileError&) {
            return;
        }
        // Hidden entries do count here, unlike in isEffectivelyEmpty, so a folder with just a dot
        // file is kept.
        if (!names.isEmpty()) return;
        if (::rmdir(encoded(folder).constData()) != 0) return;
        logger_.info(QStringLiteral("Removed empty directory: %1").arg(folder));
        if (folder == limit) return;
        folder = parentOf(folder);
    }
}

// MARK: - Health report

QString MurmelaCacheManager::cacheHealthReport() const {
    QStringList lines;
    const QString root = cacheRootDirectory();
    // Asking for the report also writes: each folder that exists gets a short-lived probe file.
    for (const QString& folder : {root, parakeetDirectory(), parakeetModelsDirectory(), whisperDirectory(), mlxDirectory()}) {
        QString state;
        if (!existsAt(folder))
            state = QStringLiteral("missing");
        else if (!isDirectoryFollowingLinks(folder))
            state = QStringLiteral("NOT A DIRECTORY");
        else
            state = writeProbeState(folder);
        lines << QStringLiteral("[CACHE] ") + folder + QStringLiteral(": ") + state;
    }

    const QString link = speechPackageDirectory();
    QString linkState;
    if (isSymbolicLink(link)) {
        QByteArray target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(encoded(link).constData(), target.data(), target.size());
        // A failed readlink() returns -1; raising it to 0 leaves an empty target text instead of a
        // buffer full of zero bytes.
        target.truncate(std::max<ssize_t>(length, 0));
        // stat() follows the link, so a relative destination is taken from the link's own folder.
        const bool targetExists = existsAt(link);
        linkState = QStringLiteral("symlink to ") + QFile::decodeName(target) + QStringLiteral(" (") +
                    (targetExists ? QStringLiteral("target OK") : QStringLiteral("TARGET MISSING")) + QLatin1Char(')');
    } else {
        linkState = existsAt(link) ? QStringLiteral("real directory (not migrated)") : QStringLiteral("missing");
    }
    lines << QStringLiteral("[CACHE] SDK symlink ") + link + QStringLiteral(": ") + linkState;

    // The cache root lies below the home folder, so that volume's space is reported. If Qt cannot
    // describe the volume, the line is left out rather than showing a wrong figure.
    const QStorageInfo volume(homeDirectory_);
    if (volume.isValid() && volume.isReady()) {
        // Qt gives -1 when the amount is unknown. SI units count in thousands, so 52300000000
        // bytes read as 52.3 GB, with the decimal sign of the system locale.
        const qint64 available = volume.bytesAvailable();
        if (available >= 0)
            lines << QStringLiteral("[CACHE] free space: ") +
                         QLocale::system().formattedDataSize(available, 1, QLocale::DataSizeSIFormat);
    }
    return lines.join(QLatin1Char('\n'));
}

void MurmelaCacheManager::logCacheHealth(const QString& context) const {
    // Built once and used for both logs, so they show the same state and the folders are probed
    // only once.
    const QString report = cacheHealthReport();
    logger_.info(QStringLiteral("Cache health (%1):\n%2").arg(context, report));
    logEngine(QStringLiteral("[CACHE HEALTH] context=") + context + QLatin1Char('\n') + report, __LINE__,
              "logCacheHealth(context:)");
}
