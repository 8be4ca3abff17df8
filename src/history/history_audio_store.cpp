/*
 * Keeps copies of recordings in one folder and hands out bare file names for them.
 * importRecording() copies a file in under a new name; that name later leads audioURL() to the
 * path, deleteAudio() to the file, and protects it in removeOrphanedFiles() when passed in the
 * keeping set. Deletions work relative to an open descriptor of the folder, so they stay in that
 * folder even if its path changes meanwhile. The set of imported names is the only state that
 * changes after construction, and a mutex guards it.
 */
#include "history/history_audio_store.h"
#include "core/murmela_error.h"

#include "core/console.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {


// The folder, opened without following a link in its last component.
int openFolder(const QString& path) {
    // The caller owns the descriptor. On failure errno tells why, and entryNames() uses it to tell
    // a missing folder from one it can't open.
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes one entry of the folder `dirFd`, a sub-folder with everything in it;
// links are removed as links. Failures leave what could not be removed.
void removeEntryAt(int dirFd, const char* name) {
    struct stat info {};
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(info.st_mode)) {
        ::unlinkat(dirFd, name, 0);
        return;
    }
    // Refuses links again, because the entry may have been replaced since the check above; it then
    // stays.
    const int child = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return;
    // On success the listing owns the descriptor and closedir() closes it; only on failure must it
    // be closed by hand.
    DIR* listing = ::fdopendir(child);
    if (!listing) {
        ::close(child);
        return;
    }
    // Names are collected first, because what readdir() returns for entries removed during the
    // listing is unspecified.
    std::vector<QByteArray> names;
    while (dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    // The listing must stay open through this loop, since its descriptor anchors the recursive
    // calls. The folder itself goes last: it can be removed only when empty, so anything left
    // inside keeps it too.
    for (const QByteArray& inner : names) removeEntryAt(::dirfd(listing), inner.constData());
    ::closedir(listing);
    ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

// Returns the part after the last dot: "a.tar.gz" gives "gz". A leading or trailing dot gives
// none, so ".wav" and "clip." both return an empty string. Dots in parent folders don't count.
QString extensionOf(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) return QString();
    return name.mid(dot + 1);
}

// Copies all bytes or leaves no target behind. On failure it fills both error and errorCode, which
// must not be null; on success it touches neither.
bool copyFile(const QString& source, const QString& target, QString* error, int* errorCode) {
    const QByteArray sourcePath = QFile::encodeName(source);
    const int in = ::open(sourcePath.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *errorCode = errno;
        *error = QStringLiteral("The file \"%1\" couldn't be opened: %2").arg(QFileInfo(source).fileName(), describeErrno(errno));
        return false;
    }
    const QByteArray targetPath = QFile::encodeName(target);
    // O_EXCL makes an existing target an error instead of overwriting it. It also means the unlink
    // after a failed copy removes only a file created here.
    const int out = ::open(targetPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        *errorCode = errno;
        *error = QStringLiteral("The file \"%1\" couldn't be created: %2").arg(QFileInfo(target).fileName(), describeErrno(errno));
        ::close(in);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    int code = 0;
    for (;;) {
        // Reads at most 65536 bytes a round, so a 150000-byte file takes full blocks of 65536
        // twice and then 18928. Zero bytes mean the end of the file.
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            code = errno;
            break;
        }
        if (got == 0) break;
        ssize_t done = 0;
        while (done < got) {
            // A short write is continued from where it stopped; an interrupted one is repeated
            // without moving on.
            const ssize_t put = ::write(out, buffer.data() + done, std::size_t(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                ok = false;
                code = errno;
                break;
            }
            done += put;
        }
        if (!ok) break;
    }
    ::close(in);
    // A late write error can surface here and fails the copy, but it doesn't replace an earlier
    // error code.
    if (::close(out) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        ::unlink(targetPath.constData());
        *errorCode = code;
        *error = QStringLiteral("The file \"%1\" couldn't be copied: %2").arg(QFileInfo(source).fileName(), describeErrno(code));
    }
    return ok;
}

}  // namespace

HistoryAudioStore& HistoryAudioStore::shared() {
    static HistoryAudioStore instance;
    return instance;
}

HistoryAudioStore::HistoryAudioStore(const std::optional<QString>& directoryURL)
    : directoryURL_(directoryURL ? *directoryURL : defaultDirectory()) {}

QString HistoryAudioStore::defaultDirectory() {
    return SystemPaths::applicationSupportDirectory() + QStringLiteral("/history/audio");
}

// Only the exact names "." and ".." are refused, so "..wav" passes. NUL is refused because a
// QString can hold it while a C path ends there: "a.wav", NUL, "x" would reach a.wav.
bool HistoryAudioStore::isBareFileName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    return !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

std::optional<QString> HistoryAudioStore::importRecording(const QString& sourcePath, int* errorCode) const {
    int code = 0;
    // Points a missing argument at a local, so the code below can store the error number without
    // checking.
    if (!errorCode) errorCode = &code;
    *errorCode = 0;
    if (!SystemPaths::makePrivateDirectory(directoryURL_)) {
        *errorCode = errno;
        Console::printLine(QStringLiteral("[HISTORY-AUDIO] Copy failed: ") +
                           QStringLiteral("The folder \"%1\" couldn't be created: %2")
                               .arg(QFileInfo(directoryURL_).fileName(), describeErrno(errno)));
        return std::nullopt;
    }
    QString extension = extensionOf(sourcePath);
    // A source named "take.flac" keeps "flac"; one without a usable extension gets "wav".
    if (extension.isEmpty()) extension = QStringLiteral("wav");
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('.') + extension;
    {
        // Noted before the file exists: a sweep that lists the folder later
        // finds the name already noted.
        QMutexLocker lock(&importedMutex_);
        // A name stays in the set even when its copy fails. It comes from a fresh UUID, so it
        // shields no other file.
        imported_.insert(name);
    }
    QString error;
    if (!copyFile(sourcePath, directoryURL_ + QLatin1Char('/') + name, &error, errorCode)) {
        Console::printLine(QStringLiteral("[HISTORY-AUDIO] Copy failed: ") + error);
        return std::nullopt;
    }
    return name;
}

std::optional<QString> HistoryAudioStore::audioURL(const std::optional<QString>& fileName) const {
    if (!fileName || !isBareFileName(*fileName)) return std::nullopt;
    const QString path = directoryURL_ + QLatin1Char('/') + *fileName;
    struct stat info {};
    // lstat() looks at the link itself, so a link to a regular file counts as a link and gives
    // none. The answer holds for this moment only; the file may be gone when the path is opened.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return path;
}

void HistoryAudioStore::deleteAudio(const std::optional<QString>& fileName) const {
    if (!fileName || !isBareFileName(*fileName)) return;
    const int folder = openFolder(directoryURL_);
    if (folder < 0) return;
    const QByteArray name = QFile::encodeName(*fileName);
    struct stat info {};
    // Check and removal use the same folder descriptor, so both act in the same directory. Links
    // and sub-folders are left in place.
    if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
        ::unlinkat(folder, name.constData(), 0);
    ::close(folder);
}

std::optional<QStringList> HistoryAudioStore::entryNames() const {
    const int folder = openFolder(directoryURL_);
    if (folder < 0) {
        // The folder appears with the first import, so its absence means no recordings, not a
        // failure.
        if (errno == ENOENT) return QStringList();
        return std::nullopt;
    }
    DIR* listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return std::nullopt;
    }
    QStringList names;
    while (dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names << QFile::decodeName(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

// The order of steps matters: list the folder first, then read the imported names, then delete. An
// empty keeping set removes everything except this store's own imports.
void HistoryAudioStore::removeOrphanedFiles(const QSet<QString>& keeping) const {
    const int folder = openFolder(directoryURL_);
    if (folder < 0) return;
    QSet<QByteArray> kept;
    // Compares names as the bytes stored on disk, so a directory entry needn't survive a round
    // trip through QString.
    for (const QString& name : keeping) kept.insert(QFile::encodeName(name));
    // closedir() closes the descriptor it was given, and folder is still needed for the removals;
    // hence the duplicate.
    const int listingFd = ::dup(folder);
    DIR* listing = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr;
    if (!listing) {
        if (listingFd >= 0) ::close(listingFd);
        ::close(folder);
        return;
    }
    std::vector<QByteArray> orphans;
    while (dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const QByteArray name(entry->d_name);
        if (!kept.contains(name)) orphans.push_back(name);
    }
    ::closedir(listing);
    // Read after the listing on purpose. A listed import had its name noted before its file
    // existed, so this copy contains it; a copy made earlier would miss an import that began in
    // between, and its file would be deleted.
    QSet<QByteArray> imported;
    {
        QMutexLocker lock(&importedMutex_);
        for (const QString& name : imported_) imported.insert(QFile::encodeName(name));
    }
    // The lock is already released here, so imports don't wait while files are being removed.
    for (const QByteArray& name : orphans)
        if (!imported.contains(name)) removeEntryAt(folder, name.constData());
    ::close(folder);
}
