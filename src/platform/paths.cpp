/*
 * Builds the program's folder paths from environment variables and creates files and folders that
 * only their owner can access. The path functions only compute strings and create nothing on disk,
 * so callers must make the folders themselves. The creating functions report failure through their
 * return value. Only temporaryDirectory() keeps state between calls, the folder it last chose,
 * guarded by a mutex.
 */
#include "platform/paths.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SystemPaths {
namespace {

// An unset, empty or relative value falls back to the home folder: XDG_CACHE_HOME="cache" still
// gives ~/.cache.
QString xdg(const char* variable, const char* fallbackBelowHome) {
    const QByteArray value = qgetenv(variable);
    // The XDG rules ignore relative paths.
    if (!value.isEmpty() && value.startsWith('/')) return QDir::cleanPath(QString::fromLocal8Bit(value));
    return QDir::cleanPath(homeDirectory() + QLatin1Char('/') + QLatin1String(fallbackBelowHome));
}

// Uses lstat, so a symbolic link under this name is refused, not followed. A folder we own with
// mode 0755 is tightened to 0700 and accepted.
bool isOurPrivateFolder(const QString& path) {
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 0077) != 0 && chmod(QFile::encodeName(path).constData(), 0700) != 0) return false;
    return true;
}

}  // namespace

QString homeDirectory() { return QDir::homePath(); }

QString applicationSupportRoot() { return xdg("XDG_DATA_HOME", ".local/share"); }

QString applicationSupportDirectory() {
    return applicationSupportRoot() + QLatin1Char('/') + QLatin1String(kBundleIdentifier);
}

QString cachesDirectory() { return xdg("XDG_CACHE_HOME", ".cache"); }

QString configDirectory() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::optional<QString> logsRoot() {
    if (homeDirectory().isEmpty() && !qEnvironmentVariableIsSet("XDG_STATE_HOME")) return std::nullopt;
    return xdg("XDG_STATE_HOME", ".local/state");
}

QString autostartDirectory() { return configDirectory() + QStringLiteral("/autostart"); }

bool makePrivateDirectory(const QString& path) {
    if (!QDir().mkpath(path)) return false;
    return chmod(QFile::encodeName(path).constData(), 0700) == 0;
}

bool makePrivateFile(const QString& path, const QByteArray& contents) {
    const QByteArray encoded = QFile::encodeName(path);
    // O_EXCL makes the existence test and the creation one step, so `contents` only ever goes into
    // a file created here.
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != EEXIST) return false;
        struct stat st {};
        if (stat(encoded.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        return (st.st_mode & 0777) == 0600 || chmod(encoded.constData(), 0600) == 0;
    }
    // The umask may have taken bits from 0600.
    bool ok = fchmod(fd, 0600) == 0;
    qsizetype written = 0;
    while (ok && written < contents.size()) {
        // write() may take fewer bytes than asked, so the loop goes on from `written`; an
        // interrupted call is retried.
        const ssize_t n = ::write(fd, contents.constData() + written, size_t(contents.size() - written));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += n;
    }
    ::close(fd);
    return ok;
}

QString temporaryDirectory() {
    static QMutex mutex;
    static QString chosen;
    QMutexLocker lock(&mutex);
    const QString base = QDir::tempPath();
    // The remembered folder is checked again because it may have been deleted, or the temporary
    // directory may have changed, since the last call.
    if (!chosen.isEmpty() && chosen.startsWith(base) && isOurPrivateFolder(chosen)) return chosen;
    const QString preferred = base + QStringLiteral("/murmela-") + QString::number(geteuid());
    const QByteArray encoded = QFile::encodeName(preferred);
    // EEXIST is normal after an earlier run; the ownership check then decides whether the folder
    // can be reused.
    if (mkdir(encoded.constData(), 0700) == 0 || errno == EEXIST) {
        if (isOurPrivateFolder(preferred)) {
            chosen = preferred;
            return chosen;
        }
    }
    // mkdtemp replaces the X's in this buffer, so the final name is read back from it.
    QByteArray pattern = QFile::encodeName(preferred + QStringLiteral("-XXXXXX"));
    if (mkdtemp(pattern.data()) != nullptr) {
        chosen = QFile::decodeName(pattern);
        return chosen;
    }
    return QString();
}

}  // namespace SystemPaths
