/*
 * Saves history entries as one JSON document and loads such a document back. Writing builds the
 * whole document in memory, then tries the candidate paths in order, replacing a target only after
 * a complete temporary copy has been flushed. Reading rebuilds records from the same keys and
 * appends them to the caller's list. Both directions share the key names and the version number,
 * so a change on one side needs the same change on the other.
 */
#include "history/history_recovery.h"
#include "core/murmela_error.h"

#include "platform/paths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {


// An optional value gets its key only when it is set, so read() can tell an empty original text
// from none at all.
QJsonObject toJson(const TranscriptionRecord& record) {
    QJsonObject one;
    one.insert(QStringLiteral("id"), record.id().toString(QUuid::WithoutBraces));
    one.insert(QStringLiteral("text"), record.text());
    if (record.originalText()) one.insert(QStringLiteral("originalText"), *record.originalText());
    // JSON numbers are doubles, which hold whole milliseconds exactly up to 2^53; 1700000000000,
    // for example, comes back unchanged.
    one.insert(QStringLiteral("timestamp"), double(record.timestamp().toMSecsSinceEpoch()));
    one.insert(QStringLiteral("language"), record.language());
    one.insert(QStringLiteral("duration"), record.duration());
    if (record.audioFileName()) one.insert(QStringLiteral("audioFileName"), *record.audioFileName());
    if (record.audioWaveform())
        one.insert(QStringLiteral("audioWaveform"), QString::fromLatin1(record.audioWaveform()->toBase64()));
    return one;
}

bool writeFile(const QString& path, const QByteArray& bytes, QString* error) {
    const QString temporary = path + QStringLiteral(".new");
    const QByteArray name = QFile::encodeName(temporary);
    ::unlink(name.constData());
    // O_EXCL needs the name to be free, hence the unlink just before: a leftover from an
    // interrupted write would otherwise block every later one.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(temporary, describeErrno(errno));
        return false;
    }
    qsizetype done = 0;
    // One write may take only part of the bytes, so the loop goes on from `done` until all are
    // out.
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (put < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno; it is reported as a full disk, and the loop
        // ends instead of spinning.
        if (put <= 0) {
            *error = QStringLiteral("%1: %2").arg(temporary, describeErrno(put < 0 ? errno : ENOSPC));
            ::close(fd);
            ::unlink(name.constData());
            return false;
        }
        done += put;
    }
    // The flush comes before the rename, so the final name is not given to data that has yet to
    // reach the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        *error = QStringLiteral("%1: %2").arg(temporary, describeErrno(errno));
        ::unlink(name.constData());
        return false;
    }
    // The temporary name lies in the same folder, so this stays on one file system and replaces an
    // older recovery file in one step.
    if (::rename(name.constData(), QFile::encodeName(path).constData()) != 0) {
        *error = QStringLiteral("%1: %2").arg(path, describeErrno(errno));
        ::unlink(name.constData());
        return false;
    }
    return true;
}

}  // namespace

namespace HistoryRecovery {

QStringList candidatePaths(const QString& storePath) {
    QStringList paths{storePath + QStringLiteral(".pending")};
    const QString temporary = SystemPaths::temporaryDirectory();
    if (!temporary.isEmpty()) paths << temporary + QStringLiteral("/history.store.pending");
    return paths;
}

// Null pointers in `records` are skipped; an empty list still produces a file, with an empty
// "records" array.
QString write(const QString& storePath, const std::vector<TranscriptionRecordPtr>& records, QString* error) {
    QJsonArray list;
    for (const TranscriptionRecordPtr& record : records)
        if (record) list.append(toJson(*record));
    QJsonObject document;
    document.insert(QStringLiteral("version"), 1);
    document.insert(QStringLiteral("records"), list);
    const QByteArray bytes = QJsonDocument(document).toJson(QJsonDocument::Compact);
    QStringList reasons;
    for (const QString& path : candidatePaths(storePath)) {
        QString reason;
        if (writeFile(path, bytes, &reason)) {
            // Success at a later candidate also clears the message: the reasons of earlier
            // failures are reported only when every path failed.
            if (error) error->clear();
            return path;
        }
        reasons << reason;
    }
    if (error) *error = reasons.join(QStringLiteral("; "));
    return {};
}

// Appends to `records` without clearing it, so several files can be gathered into one list.
bool read(const QString& path, std::vector<TranscriptionRecordPtr>& records, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
    // A missing or non-numeric version reads as 0 and is refused like any other version but 1.
    if (parse.error != QJsonParseError::NoError || !document.isObject() ||
        document.object().value(QStringLiteral("version")).toInt() != 1) {
        if (error) *error = QStringLiteral("\"%1\" is not a history recovery file").arg(QFileInfo(path).fileName());
        return false;
    }
    // A missing "records" key, or one that is not an array, gives no entries but still counts as a
    // successful read.
    for (const QJsonValue& value : document.object().value(QStringLiteral("records")).toArray()) {
        const QJsonObject one = value.toObject();
        TranscriptionRecord::StoredValues stored;
        stored.id = QUuid::fromString(one.value(QStringLiteral("id")).toString());
        // An entry without a readable id is left out, and the others are still loaded.
        if (stored.id.isNull()) continue;
        stored.text = one.value(QStringLiteral("text")).toString();
        if (one.contains(QStringLiteral("originalText")))
            stored.originalText = one.value(QStringLiteral("originalText")).toString();
        stored.timestamp = QDateTime::fromMSecsSinceEpoch(qint64(one.value(QStringLiteral("timestamp")).toDouble()), Qt::UTC);
        stored.language = one.value(QStringLiteral("language")).toString(QStringLiteral("auto"));
        stored.duration = one.value(QStringLiteral("duration")).toDouble();
        if (one.contains(QStringLiteral("audioFileName")))
            stored.audioFileName = one.value(QStringLiteral("audioFileName")).toString();
        if (one.contains(QStringLiteral("audioWaveform")))
            stored.audioWaveform = QByteArray::fromBase64(one.value(QStringLiteral("audioWaveform")).toString().toLatin1());
        records.push_back(std::make_shared<TranscriptionRecord>(stored));
    }
    return true;
}

}  // namespace HistoryRecovery
