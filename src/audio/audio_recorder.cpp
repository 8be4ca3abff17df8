#include "audio/audio_recorder.h"

#include "platform/paths.h"
#include "platform/system_log.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errorText(int code) {
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(code, buffer, sizeof buffer));
}

QDateTime fromTimestamp(const struct statx_timestamp& time) {
    return QDateTime::fromMSecsSinceEpoch(qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000, Qt::UTC);
}

// The visible entries of a folder, sorted by name; errno is set on failure.
std::optional<QStringList> listVisibleEntries(const QString& folder, int& error) {
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr) {
        error = errno;
        return std::nullopt;
    }
    QStringList names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;  // hidden entries, "." and ".."
        names << QFile::decodeName(entry->d_name);
    }
    error = errno;
    ::closedir(dir);
    if (error != 0) return std::nullopt;
    names.sort();
    return names;
}

}  // namespace

std::optional<QDateTime> AudioRecorder::recordingCreationDate(const QString& path) {
    return recordingCreationDate(path, STATX_BTIME | STATX_MTIME);
}

std::optional<QDateTime> AudioRecorder::recordingCreationDate(const QString& path, unsigned int requestMask) {
    struct statx info {};
    const QByteArray raw = QFile::encodeName(path);
    if (::statx(AT_FDCWD, raw.constData(), AT_SYMLINK_NOFOLLOW, requestMask, &info) == 0) {
        const unsigned int known = info.stx_mask & requestMask;
        if (known & STATX_BTIME) return fromTimestamp(info.stx_btime);
        if (known & STATX_MTIME) return fromTimestamp(info.stx_mtime);
        return std::nullopt;
    }
    if (errno != ENOSYS) return std::nullopt;
    // A kernel without statx: the modification time is all there is.
    struct stat st {};
    if (::lstat(raw.constData(), &st) != 0 || !(requestMask & STATX_MTIME)) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                                          Qt::UTC);
}

void AudioRecorder::cleanupOldRecordings() { cleanupOldRecordings(SystemPaths::temporaryDirectory()); }

void AudioRecorder::cleanupOldRecordings(const QString& folder, const CreationDateFunction& creationDate) {
    const SystemLogger logger(QStringLiteral("AudioRecorder"));
    int listError = 0;
    const std::optional<QStringList> names = listVisibleEntries(folder, listError);
    if (!names) {
        logger.error(QStringLiteral("Failed to cleanup old recordings: %1")
                         .arg(QStringLiteral("The folder \"%1\" could not be read: %2").arg(folder, errorText(listError))));
        return;
    }

    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-kStaleRecordingAge);
    long removed = 0;
    for (const QString& name : *names) {
        // Only the recorder's own files; conditioned ("preproc_") and padded
        // ("padded_") files and other spellings of the extension stay.
        if (!name.startsWith(QLatin1String("recording_")) || !name.endsWith(QLatin1String(".wav"))) continue;
        const QString path = folder + QLatin1Char('/') + name;
        const std::optional<QDateTime> created = creationDate ? creationDate(path) : recordingCreationDate(path);
        if (!created) continue;
        if (*created >= cutoff) continue;
        // unlink, not a recursive removal: something else that happens to
        // carry a recording's name (a folder) is not the recorder's to delete.
        if (::unlink(QFile::encodeName(path).constData()) != 0) {
            const int code = errno;
            logger.error(QStringLiteral("Failed to cleanup old recordings: %1")
                             .arg(QStringLiteral("\"%1\" could not be removed: %2").arg(name, errorText(code))));
            continue;  // one stuck file does not keep the others
        }
        ++removed;
        logger.debug(QStringLiteral("Cleaned up old audio file: %1").arg(name));
    }
    if (removed > 0) logger.info(QStringLiteral("Cleaned up %1 old audio file(s)").arg(removed));
}
