/*
 * Copies a finished dictation, with its texts and a metadata file, into a dated folder. The public
 * call reads the settings on the caller's thread and queues a run on the serial queue; the run
 * checks the paths, creates the folders from the root down, then writes audio, texts and metadata
 * in that order. The file helpers report trouble by throwing ArchiveFailure, which the run catches
 * and logs, so the steps after a failed one are skipped while files already written stay.
 */
#include "history/recording_archiver.h"

#include "base/info_settings.h"
#include "core/async.h"
#include "core/graphemes.h"
#include "core/murmela_error.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A step of a run that failed, with the description for the log line.
class ArchiveFailure : public MurmelaError {
public:
    // The base class is initialised first and takes a copy, so moving `description` into the
    // member afterwards is fine.
    explicit ArchiveFailure(QString description)
        : MurmelaError(description), description_(std::move(description)) {}
    QString errorDescription() const override { return description_; }
    // Throwing `*this` here keeps the ArchiveFailure type, so a handler for that type still
    // matches after a re-raise.
    void raise() const override { throw *this; }
    ArchiveFailure* clone() const override { return new ArchiveFailure(*this); }

private:
    QString description_;
};


// A NUL character has to go as well, because the path ends up as a C string and would be cut short
// there.
QString folderComponent(QString value) {
    value.replace(QLatin1Char('/'), QLatin1Char('_'));
    value.replace(QChar(u'\0'), QLatin1Char('_'));
    return value;
}

// Creates one level only, so the parent must exist; run() therefore calls it for the root, the day
// folder and the dictation's folder in that order.
void makeFolder(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) == 0) return;
    // Saved at once, since the stat below may overwrite errno.
    const int code = errno;
    struct stat info {};
    // A folder that is already there is the normal case for the root and the day. stat follows
    // links, so a link to a folder is accepted too.
    if (code == EEXIST && ::stat(encoded.constData(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    // When the name is taken by something other than a folder, the message says "not a directory"
    // rather than "already exists".
    throw ArchiveFailure{QStringLiteral("The folder \"%1\" couldn't be created: %2")
                             .arg(QFileInfo(path).fileName(), describeErrno(code == EEXIST ? ENOTDIR : code))};
}

// Repeats partial writes until `size` bytes are out. `name` serves only the error message, and the
// descriptor stays open on failure: closing it is the caller's job.
void writeAll(int fd, const char* data, std::size_t size, const QString& name) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw ArchiveFailure{QStringLiteral("The file \"%1\" couldn't be written: %2").arg(name, describeErrno(errno))};
        }
        done += std::size_t(put);
    }
}

// A new private file; fails when the name is taken.
int createFile(const QString& path) {
    // The caller owns the returned descriptor.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw ArchiveFailure{QStringLiteral("The file \"%1\" couldn't be created: %2")
                                 .arg(QFileInfo(path).fileName(), describeErrno(errno))};
    return fd;
}

// close can report a write error that was held back until then, so its result counts as part of
// writing. EINTR is let pass, because on Linux the descriptor is already released by then and must
// not be closed again.
void closeFile(int fd, const QString& name) {
    if (::close(fd) != 0 && errno != EINTR)
        throw ArchiveFailure{QStringLiteral("The file \"%1\" couldn't be written: %2").arg(name, describeErrno(errno))};
}

// Copies in blocks of 64 KiB, so memory use does not grow with the recording. The target must not
// exist yet, as createFile refuses a taken name.
void copyFile(const QString& source, const QString& target) {
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw ArchiveFailure{QStringLiteral("The file \"%1\" couldn't be opened: %2")
                                 .arg(QFileInfo(source).fileName(), describeErrno(errno))};
    // -1 means there is no target descriptor to close, which the handler below relies on.
    int out = -1;
    try {
        out = createFile(target);
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                throw ArchiveFailure{QStringLiteral("The file \"%1\" couldn't be read: %2")
                                         .arg(QFileInfo(source).fileName(), describeErrno(errno))};
            }
            if (got == 0) break;
            writeAll(out, buffer.data(), std::size_t(got), QFileInfo(target).fileName());
        }
        // `out` is reset before closing: if closeFile throws, the handler must not close the same
        // number a second time, when it might already belong to another file.
        const int fd = out;
        out = -1;
        closeFile(fd, QFileInfo(target).fileName());
    } catch (...) {
        if (out >= 0) ::close(out);
        ::close(in);
        throw;
    }
    ::close(in);
}

// Written to a private temporary file beside the target, then renamed over it.
void writeAtomically(const QString& path, const QByteArray& bytes) {
    const QString name = QFileInfo(path).fileName();
    // mkstemp replaces the X characters in this buffer, so afterwards `pattern` holds the real
    // temporary name that the rename and each unlink use. Being in the target's folder, it can be
    // renamed without crossing file systems.
    QByteArray pattern = QFile::encodeName(path + QStringLiteral(".tmp-XXXXXX"));
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw ArchiveFailure{QStringLiteral("The file \"%1\" couldn't be created: %2").arg(name, describeErrno(errno))};
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    try {
        writeAll(fd, bytes.constData(), std::size_t(bytes.size()), name);
    } catch (...) {
        ::close(fd);
        ::unlink(pattern.constData());
        throw;
    }
    if (::close(fd) != 0 && errno != EINTR) {
        // Kept before the unlink, which may change errno.
        const int code = errno;
        ::unlink(pattern.constData());
        throw ArchiveFailure{QStringLiteral("The file \"%1\" couldn't be written: %2").arg(name, describeErrno(code))};
    }
    if (::rename(pattern.constData(), QFile::encodeName(path).constData()) != 0) {
        const int code = errno;
        ::unlink(pattern.constData());
        throw ArchiveFailure{QStringLiteral("The file \"%1\" couldn't be saved: %2").arg(name, describeErrno(code))};
    }
}

// Empties an existing file and writes straight into it, without the temporary name of
// writeAtomically.
void writeInPlace(const QString& path, const QByteArray& bytes) {
    const QString name = QFileInfo(path).fileName();
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw ArchiveFailure{QStringLiteral("The file \"%1\" couldn't be created: %2").arg(name, describeErrno(errno))};
    try {
        writeAll(fd, bytes.constData(), std::size_t(bytes.size()), name);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Stands outside the try block, so the handler cannot close the descriptor again when
    // closeFile throws.
    closeFile(fd, name);
}

// True for an invalid variant and for one holding nullptr. A null QString is still a string here,
// and is written as "".
bool isNull(const QVariant& value) { return !value.isValid() || value.metaType().id() == QMetaType::Nullptr; }

// Converts a diagnostics value, refusing what JSON cannot hold.
QJsonValue jsonValue(const QVariant& value, const QString& key) {
    // Never returns, but is declared with a result so that `return refuse();` fits each case
    // below.
    const auto refuse = [&key]() -> QJsonValue {
        throw ArchiveFailure{
            QStringLiteral("The engine diagnostics entry \"%1\" holds a value that JSON cannot represent").arg(key)};
    };
    // Top-level nulls are gone by now through jsonSafe(), so this serves nulls nested in lists and
    // maps, which are written as JSON null.
    if (isNull(value)) return QJsonValue(QJsonValue::Null);
    switch (value.metaType().id()) {
    case QMetaType::Bool: return QJsonValue(value.toBool());
    case QMetaType::QString: return QJsonValue(value.toString());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return QJsonValue(value.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong number = value.toULongLong();
        // Values above 2^63 - 1 do not fit qint64 and go out as doubles, rounded to 53 significant
        // bits: 18446744073709551615 becomes 18446744073709551616.
        if (number > qulonglong(std::numeric_limits<qint64>::max())) return QJsonValue(double(number));
        return QJsonValue(qint64(number));
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // JSON has no infinity or NaN.
        if (!std::isfinite(number)) return refuse();
        return QJsonValue(number);
    }
    // Elements are converted recursively, with the position added to the key, so an error names
    // the exact place, such as "engineDiagnostics.scores[2]".
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray array;
        const QVariantList list = value.toList();
        for (qsizetype i = 0; i < list.size(); ++i)
            array.append(jsonValue(list.at(i), key + QLatin1Char('[') + QString::number(i) + QLatin1Char(']')));
        return array;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            object.insert(it.key(), jsonValue(it.value(), key + QLatin1Char('.') + it.key()));
        return object;
    }
    default: return refuse();
    }
}

// Gives "?" when there is no dictionary, no such key, or a value that is not a string, so the
// metadata has these entries in every case.
QString infoString(const std::optional<QVariantMap>& info, const QString& key) {
    if (!info) return QStringLiteral("?");
    const auto it = info->constFind(key);
    if (it == info->constEnd() || it->metaType().id() != QMetaType::QString) return QStringLiteral("?");
    return it->toString();
}

}  // namespace

// Created at the first call; the language makes that initialisation thread-safe.
RecordingArchiver& RecordingArchiver::shared() {
    static RecordingArchiver instance;
    return instance;
}

RecordingArchiver::RecordingArchiver()
    : RecordingArchiver(Environment{[] { return QDateTime::currentDateTimeUtc(); }, mainInfoDictionary()}) {}

// `queue_` is declared after the clock and the logger that the runs use, so it is destroyed before
// them.
RecordingArchiver::RecordingArchiver(Environment environment)
    : environment_(std::move(environment)),
      logger_(QStringLiteral("com.talvo.app"), QStringLiteral("RecordingArchiver")),
      queue_(QStringLiteral("com.talvo.app.recording-archiver")) {
    // Calling an empty std::function would throw, so a missing clock is replaced by the real one
    // and run() can call it unchecked.
    if (!environment_.now) environment_.now = [] { return QDateTime::currentDateTimeUtc(); };
}

QString RecordingArchiver::defaultRoot() {
    return SystemPaths::applicationSupportDirectory() + QStringLiteral("/recording-archive");
}

// Looks at the top level only; nulls inside nested lists or maps remain.
QVariantMap RecordingArchiver::jsonSafe(const QVariantMap& metadata) {
    QVariantMap safe;
    for (auto it = metadata.constBegin(); it != metadata.constEnd(); ++it)
        if (!isNull(it.value())) safe.insert(it.key(), it.value());
    return safe;
}

QCoro::Task<> RecordingArchiver::archive(const QString& audioURL, const QString& rawText,
                                         const QString& processedText, const QString& engine,
                                         const std::optional<QString>& language, double duration,
                                         const std::optional<QVariantMap>& engineDiagnostics) {
    // The settings are read here, on the caller's thread: the worker never
    // holds the settings object, which may be replaced or gone by the time a
    // queued run starts (at the end of the program, say).
    UserDefaults& defaults = UserDefaults::standard();
    // Stays empty when archiving is off. The queue is still used then, so the returned task ends
    // in its turn behind earlier runs, having done nothing.
    std::optional<QString> root;
    if (defaults.boolForKey(QStringLiteral("recordingArchiveEnabled")))
        root = QDir::cleanPath(
            QDir(defaults.stringForKey(QStringLiteral("recordingArchiveRoot")).value_or(defaultRoot())).absolutePath());
    // Everything but `this` is captured by value, so the run does not depend on the caller's
    // strings still being there. The archiver itself must outlive the run.
    return async::onQueue(queue_, [this, root, audioURL, rawText, processedText, engine, language, duration,
                                   engineDiagnostics] {
        if (root) run(*root, audioURL, rawText, processedText, engine, language, duration, engineDiagnostics);
    });
}

void RecordingArchiver::run(const QString& root, const QString& audioURL, const QString& rawText,
                            const QString& processedText, const QString& engine,
                            const std::optional<QString>& language, double duration,
                            const std::optional<QVariantMap>& engineDiagnostics) {

    // Only the parent of the root has to exist. For "/mnt/disk/archive" with "/mnt/disk" absent,
    // the run ends here with a debug line instead of an error.
    if (!QFileInfo::exists(QFileInfo(root).path())) {
        logger_.debug(QStringLiteral("Archive root unreachable: %1 — skipping").arg(root));
        return;
    }
    if (!QFileInfo::exists(audioURL)) {
        logger_.error(QStringLiteral("Audio source missing: %1").arg(audioURL));
        return;
    }

    // Taken when the run starts, not when it was queued, and only once, so that the day, the
    // folder name and the metadata timestamp cannot disagree around midnight.
    const QDateTime moment = environment_.now().toUTC();
    const QString day = moment.toString(QStringLiteral("yyyy-MM-dd"));
    // At 14:03:07.045 UTC, with engine "a/b" and no language, this gives "14-03-07-045_a_b_auto".
    const QString folderName = moment.toString(QStringLiteral("HH-mm-ss-zzz")) + QLatin1Char('_') +
                               folderComponent(engine) + QLatin1Char('_') +
                               folderComponent(language ? *language : QStringLiteral("auto"));
    const QString dayFolder = root + QLatin1Char('/') + day;
    const QString folder = dayFolder + QLatin1Char('/') + folderName;

    try {
        makeFolder(root);
        makeFolder(dayFolder);
        makeFolder(folder);
        // Two runs with the same millisecond, engine and language share a folder name. The second
        // fails here, as audio.wav is already there, before it can replace the first one's texts.
        copyFile(audioURL, folder + QStringLiteral("/audio.wav"));
        writeAtomically(folder + QStringLiteral("/raw.txt"), rawText.toUtf8());
        writeAtomically(folder + QStringLiteral("/processed.txt"), processedText.toUtf8());

        QVariantMap metadata;
        metadata.insert(QStringLiteral("timestamp"), moment.toString(Qt::ISODate));
        metadata.insert(QStringLiteral("engine"), engine);
        // Without a language this is an invalid variant, which jsonSafe() drops, so the key is
        // absent; the folder name says "auto" instead.
        metadata.insert(QStringLiteral("language"), language ? QVariant(*language) : QVariant());
        metadata.insert(QStringLiteral("audioDurationSeconds"), duration);
        metadata.insert(QStringLiteral("rawTextChars"), qint64(Graphemes::count(rawText)));
        metadata.insert(QStringLiteral("processedTextChars"), qint64(Graphemes::count(processedText)));
        // Both texts are brought to decomposed form first, so an "é" stored as one code point or
        // as "e" plus an accent does not count as a change.
        metadata.insert(QStringLiteral("modified"), processedText.normalized(QString::NormalizationForm_D) !=
                                                        rawText.normalized(QString::NormalizationForm_D));
        metadata.insert(QStringLiteral("appVersion"),
                        infoString(environment_.infoDictionary, QStringLiteral("CFBundleShortVersionString")));
        metadata.insert(QStringLiteral("build"), infoString(environment_.infoDictionary, QStringLiteral("CFBundleVersion")));
        if (engineDiagnostics && !engineDiagnostics->isEmpty())
            metadata.insert(QStringLiteral("engineDiagnostics"), *engineDiagnostics);

        const QVariantMap safe = jsonSafe(metadata);
        QJsonObject object;
        for (auto it = safe.constBegin(); it != safe.constEnd(); ++it) {
            // Checked ahead of jsonValue(), which would refuse the number too, but with a message
            // blaming the engine diagnostics.
            if (!std::isfinite(duration) && it.key() == QLatin1String("audioDurationSeconds"))
                throw ArchiveFailure{QStringLiteral("The audio duration is not a number JSON can represent")};
            object.insert(it.key(), jsonValue(it.value(), it.key()));
        }
        // Written last, once every value has been converted: a refused value leaves the folder
        // with audio and texts but no metadata.json.
        writeInPlace(folder + QStringLiteral("/metadata.json"), QJsonDocument(object).toJson(QJsonDocument::Indented));
    } catch (const ArchiveFailure& failure) {
        logger_.error(QStringLiteral("Archive failed: %1").arg(failure.errorDescription()));
        return;
    }
    logger_.info(QStringLiteral("Archived: %1").arg(folderName));
}
