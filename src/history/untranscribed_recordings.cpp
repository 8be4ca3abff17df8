/*
 * Keeps recordings in a single folder with plain POSIX file calls and holds no state but the
 * folder's path. keep() brings a recording in by renaming it, or by copyFile() and unlink when the
 * folder is on another file system. entries() collects the names and lets entry() check and
 * describe each of them. entry() and remove() check that a name is bare before they join it to the
 * folder. The folder is read afresh on each call, so files that come and go in between need no
 * bookkeeping.
 */
#include "history/untranscribed_recordings.h"
#include "core/murmela_error.h"

#include "audio/wav_file.h"
#include "history/history_audio_store.h"
#include "platform/paths.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {


// lstat() describes a link itself, so a symbolic link is refused even when it points to a regular
// file. `info` is written only on success.
bool isRegularFile(const QString& path, struct stat* info = nullptr) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (info) *info = st;
    return true;
}

// Copies `source` to the new file `target` (0600), with the source's times.
bool copyFile(const QString& source, const QString& target, int* code) {
    // O_NOFOLLOW keeps the rule of isRegularFile() at the moment of opening: if the last part of
    // the path has become a link, the call fails.
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        *code = errno;
        return false;
    }
    // O_EXCL makes the call fail when the target exists, so no other recording is overwritten, and
    // the unlink at the end can only concern a file that this call created.
    const int out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        *code = errno;
        ::close(in);
        return false;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        // A signal can interrupt the call before any byte has moved; that is a reason to repeat
        // it, not an error. The write below follows the same rule.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = false;
            *code = errno;
            break;
        }
        if (got == 0) break;
        // write() may take fewer bytes than it was given. If it takes 40000 of 65536, `done`
        // becomes 40000 and the next round writes the remaining 25536.
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put = ::write(out, buffer + done, std::size_t(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                ok = false;
                *code = errno;
            } else {
                done += put;
            }
        }
        if (!ok) break;
    }
    // The times are set after the last write, which would otherwise move the modification time
    // that entry() reports as recordedAt. A failure here doesn't fail the copy.
    struct stat st {};
    if (ok && ::fstat(in, &st) == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    ::close(in);
    // close() can report a write error that was held back, so its result still counts. Testing
    // `ok` second closes the file in either case and keeps the code of an earlier error.
    if (::close(out) != 0 && ok) {
        ok = false;
        *code = errno;
    }
    // A partial copy must not stay behind: entries() would list it, and a later keep() would
    // refuse the name as taken.
    if (!ok) ::unlink(QFile::encodeName(target).constData());
    return ok;
}

}  // namespace

UntranscribedRecordings::UntranscribedRecordings(const std::optional<QString>& folder)
    : folder_(folder ? *folder : defaultDirectory()) {}

QString UntranscribedRecordings::defaultDirectory() {
    return SystemPaths::applicationSupportDirectory() + QStringLiteral("/untranscribed");
}

std::optional<QString> UntranscribedRecordings::keep(const QString& path, QString* error) const {
    const auto fail = [error](const QString& message) -> std::optional<QString> {
        if (error) *error = message;
        return std::nullopt;
    };
    // The source is checked before anything is created or moved, so a missing file or a link
    // leaves the folder untouched.
    if (!isRegularFile(path)) return fail(QStringLiteral("The recording \"%1\" is not there.").arg(QFileInfo(path).fileName()));
    const QString name = QFileInfo(path).fileName();
    // A recording that is already in the folder is returned as it is. Without this step the
    // existence check below would find the file itself and refuse it.
    if (QFileInfo(path).absolutePath() == QFileInfo(folder_).absoluteFilePath()) return path;
    if (!SystemPaths::makePrivateDirectory(folder_))
        return fail(QStringLiteral("The folder \"%1\" couldn't be created: %2").arg(folder_, describeErrno(errno)));
    const QString target = folder_ + QLatin1Char('/') + name;
    const QByteArray from = QFile::encodeName(path);
    const QByteArray to = QFile::encodeName(target);
    // Never over another recording of the same name.
    if (::access(to.constData(), F_OK) == 0) return fail(QStringLiteral("\"%1\" is kept already.").arg(name));
    // Within one file system a rename moves the file in one step and keeps its modification time,
    // so recordedAt stays right.
    if (::rename(from.constData(), to.constData()) == 0) {
        ::chmod(to.constData(), 0600);
        return target;
    }
    // The code is saved at once, since later calls may overwrite errno. Only EXDEV, a target on
    // another file system, can be solved by copying; other failures are reported with the source
    // still in place. The source is unlinked only after the copy has succeeded in full.
    int code = errno;
    if (code != EXDEV) return fail(QStringLiteral("\"%1\" couldn't be moved: %2").arg(name, describeErrno(code)));
    if (!copyFile(path, target, &code))
        return fail(QStringLiteral("\"%1\" couldn't be copied: %2").arg(name, describeErrno(code)));
    ::unlink(from.constData());
    return target;
}

std::vector<UntranscribedRecordings::Entry> UntranscribedRecordings::entries() const {
    std::vector<Entry> found;
    DIR* listing = ::opendir(QFile::encodeName(folder_).constData());
    // A folder that doesn't exist yet, or can't be read, counts as an empty one.
    if (!listing) return found;
    std::vector<QString> names;
    while (dirent* item = ::readdir(listing)) {
        const QString name = QFile::decodeName(item->d_name);
        // The leading dot excludes "." and ".." along with hidden files; the suffix is accepted in
        // either case, as in "A.WAV".
        if (name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive)) continue;
        names.push_back(name);
    }
    ::closedir(listing);
    // A file that vanished after the listing, or is no regular file, yields no entry and is
    // skipped.
    for (const QString& name : names)
        if (std::optional<Entry> one = entry(name)) found.push_back(std::move(*one));
    // Equal times are ordered by file name, so the result doesn't depend on the order in which
    // readdir() delivers the names.
    std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        return a.recordedAt != b.recordedAt ? a.recordedAt > b.recordedAt : a.fileName < b.fileName;
    });
    return found;
}

std::optional<UntranscribedRecordings::Entry> UntranscribedRecordings::entry(const QString& fileName) const {
    if (!HistoryAudioStore::isBareFileName(fileName)) return std::nullopt;
    Entry one;
    one.fileName = fileName;
    one.path = folder_ + QLatin1Char('/') + fileName;
    struct stat info {};
    if (!isRegularFile(one.path, &info)) return std::nullopt;
    // The seconds are widened before the multiplication. For example, 1700000000 s and 123456789
    // ns give 1700000000123 ms; the rest of the nanoseconds is dropped.
    one.recordedAt = QDateTime::fromMSecsSinceEpoch(qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000);
    // A file that can't be read as WAV is still returned, with duration 0, so the user can see and
    // delete it. The rate is tested because it is the divisor: a length of 480000 at a rate of
    // 16000 gives 30 seconds.
    if (const std::unique_ptr<WavFileReader> reader = WavFileReader::open(one.path))
        if (reader->sampleRate() > 0) one.duration = double(reader->length()) / reader->sampleRate();
    return one;
}

// The same two checks as in entry() come before the unlink, so what can't be listed can't be
// removed by name either.
bool UntranscribedRecordings::remove(const QString& fileName) const {
    if (!HistoryAudioStore::isBareFileName(fileName)) return false;
    const QString path = folder_ + QLatin1Char('/') + fileName;
    if (!isRegularFile(path)) return false;
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}
