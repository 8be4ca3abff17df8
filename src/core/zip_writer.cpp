/*
 * Writes a ZIP archive in one forward pass over a QIODevice. Each entry goes out at once as a
 * local header and its data, and its record is kept so that finish() can repeat it in the central
 * directory, followed by the end record that tells readers where that directory starts. Checksum
 * and sizes are worked out before the header is written, so nothing has to be patched later, at
 * the price of holding each file whole in memory. zipDirectory() drives the same calls over a
 * folder.
 */
#include "core/zip_writer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <zlib.h>

namespace {

// ZIP fields are little-endian whatever the machine's own order: 0x0800 goes out as the bytes 00
// 08.
void put16(QByteArray& b, quint16 v) {
    b.append(char(v & 0xff));
    b.append(char((v >> 8) & 0xff));
}
void put32(QByteArray& b, quint32 v) {
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff));
}

// Packs the time into the two 16-bit MS-DOS fields ZIP uses, which count years from 1980 and
// seconds in steps of two. 2024-03-15 13:45:31 gives the date (44 << 9) | (3 << 5) | 15 = 0x586F
// and the time (13 << 11) | (45 << 5) | 15 = 0x6DAF. Earlier years are raised to 1980, as the
// field cannot hold a negative count.
void dosDateTime(const QDateTime& when, quint16& time, quint16& date) {
    QDateTime local = when.isValid() ? when.toLocalTime() : QDateTime::currentDateTime();
    const QDate d = local.date();
    const QTime t = local.time();
    const int year = std::max(1980, d.year());
    date = quint16(((year - 1980) << 9) | (d.month() << 5) | d.day());
    time = quint16((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
}

QByteArray rawDeflate(const QByteArray& data, bool* ok) {
    z_stream stream{};
    *ok = false;
    // Negative window bits make zlib leave out its own header and trailer; ZIP wants the bare
    // deflate stream.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    QByteArray out;
    // With room for deflateBound() bytes a single Z_FINISH call can complete the stream, so no
    // output loop is needed.
    out.resize(qsizetype(deflateBound(&stream, uLong(data.size()))));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return {};
    out.resize(qsizetype(stream.total_out));
    *ok = true;
    return out;
}

}  // namespace

ZipWriter::ZipWriter(QIODevice* device) : device_(device) {}

bool ZipWriter::writeEntry(Entry entry, const QByteArray& payload) {
    if (finished_) return false;
    // Taken before the header is written, because the central directory must point at the start of
    // the local header.
    entry.offset = quint32(device_->pos());
    QByteArray header;
    put32(header, 0x04034b50);
    put16(header, 20);      // version needed
    put16(header, 0x0800);  // UTF-8 names
    put16(header, entry.method);
    put16(header, entry.dosTime);
    put16(header, entry.dosDate);
    put32(header, entry.crc);
    put32(header, entry.compressedSize);
    put32(header, entry.size);
    put16(header, quint16(entry.name.size()));
    put16(header, 0);
    header.append(entry.name);
    if (device_->write(header) != header.size()) return false;
    if (!payload.isEmpty() && device_->write(payload) != payload.size()) return false;
    // Recorded after both writes succeeded, so finish() lists no entry that was cut short.
    entries_.push_back(std::move(entry));
    return true;
}

bool ZipWriter::addFile(const QString& path, const QByteArray& data, const QDateTime& modified, quint32 unixMode) {
    Entry entry;
    entry.name = path.toUtf8();
    entry.size = quint32(data.size());
    entry.crc = quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
    dosDateTime(modified, entry.dosTime, entry.dosDate);
    // The upper 16 bits carry the Unix mode with the regular-file type: 0600 gives 0100600, or
    // 0x8180, and so 0x81800000.
    entry.externalAttributes = (0100000u | (unixMode & 0777u)) << 16;
    bool ok = false;
    QByteArray packed = data.isEmpty() ? QByteArray() : rawDeflate(data, &ok);
    // Empty data and a failed deflate leave ok false, and both are stored as they are, as is data
    // that deflating would not shrink.
    if (ok && packed.size() < data.size()) {
        entry.method = 8;
    } else {
        packed = data;
        entry.method = 0;
    }
    entry.compressedSize = quint32(packed.size());
    return writeEntry(std::move(entry), packed);
}

bool ZipWriter::addDirectory(const QString& path, const QDateTime& modified) {
    Entry entry;
    // A trailing slash in the name is what marks a ZIP entry as a folder.
    entry.name = (path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/')).toUtf8();
    dosDateTime(modified, entry.dosTime, entry.dosDate);
    entry.externalAttributes = ((040000u | 0700u) << 16) | 0x10u;
    return writeEntry(std::move(entry), {});
}

bool ZipWriter::finish() {
    if (finished_) return false;
    const quint32 directoryOffset = quint32(device_->pos());
    QByteArray directory;
    for (const Entry& e : entries_) {
        put32(directory, 0x02014b50);
        put16(directory, (3 << 8) | 20);  // made by: Unix, 2.0
        put16(directory, 20);
        put16(directory, 0x0800);
        put16(directory, e.method);
        put16(directory, e.dosTime);
        put16(directory, e.dosDate);
        put32(directory, e.crc);
        put32(directory, e.compressedSize);
        put32(directory, e.size);
        put16(directory, quint16(e.name.size()));
        // These four zeros stand for no extra field, no comment, disk 0 and no internal
        // attributes.
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, e.externalAttributes);
        put32(directory, e.offset);
        directory.append(e.name);
    }
    QByteArray end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, quint16(entries_.size()));
    put16(end, quint16(entries_.size()));
    put32(end, quint32(directory.size()));
    put32(end, directoryOffset);
    put16(end, 0);
    // Set before the writes, so a finish() that fails cannot be tried again on a half-written
    // directory.
    finished_ = true;
    return device_->write(directory) == directory.size() && device_->write(end) == end.size();
}

bool ZipWriter::zipDirectory(const QString& directory, const QString& zipPath, QString* error) {
    const QFileInfo root(directory);
    if (!root.isDir()) {
        if (error) *error = QStringLiteral("not a folder: ") + directory;
        return false;
    }
    QSaveFile file(zipPath);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    ZipWriter zip(&file);
    const QString top = root.fileName();
    bool ok = zip.addDirectory(top, root.lastModified());
    QDir base(directory);
    QDirIterator it(directory, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    QStringList paths;
    while (it.hasNext()) paths << it.next();
    // Sorting makes the order independent of the file system, and puts a folder before its
    // contents, since its path is a prefix of theirs.
    paths.sort();
    for (const QString& path : paths) {
        if (!ok) break;
        const QFileInfo info(path);
        const QString name = top + QLatin1Char('/') + base.relativeFilePath(path);
        // Tested before isDir() and isFile(), which answer for the target of a link.
        if (info.isSymLink()) continue;  // never follow links out of the folder
        if (info.isDir()) {
            ok = zip.addDirectory(name, info.lastModified());
        } else if (info.isFile()) {
            QFile entry(path);
            if (!entry.open(QIODevice::ReadOnly)) continue;  // unreadable entries are left out
            ok = zip.addFile(name, entry.readAll(), info.lastModified(),
                             0600);
        }
    }
    ok = ok && zip.finish();
    if (!ok) {
        // Keeps the temporary file from replacing whatever already stands at zipPath.
        file.cancelWriting();
        if (error) *error = QStringLiteral("could not write the archive");
        return false;
    }
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}
