#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QString>

#include <vector>

// Writes ZIP archives (deflate, or stored when deflating does not help), enough
// for exporting a folder of text logs. No ZIP64: entries and the archive stay
// under 4 GiB.
class ZipWriter {
public:
    explicit ZipWriter(QIODevice* device);

    // Adds one file entry; `path` uses "/" separators and is relative.
    bool addFile(const QString& path, const QByteArray& data, const QDateTime& modified, quint32 unixMode = 0600);
    bool addDirectory(const QString& path, const QDateTime& modified);
    // Writes the central directory. No entry may be added afterwards.
    bool finish();

    // Archives a whole folder (hidden files included) under a top-level entry
    // named after the folder, as Finder-style archives do. The archive is
    // written to a temporary name beside `zipPath` and renamed into place, so a
    // failed export never leaves a partial archive. The file is created 0600.
    static bool zipDirectory(const QString& directory, const QString& zipPath, QString* error = nullptr);

private:
    struct Entry {
        QByteArray name;
        quint32 crc = 0;
        quint32 compressedSize = 0;
        quint32 size = 0;
        quint16 method = 0;
        quint16 dosTime = 0;
        quint16 dosDate = 0;
        quint32 offset = 0;
        quint32 externalAttributes = 0;
    };
    bool writeEntry(Entry entry, const QByteArray& payload);

    QIODevice* device_;
    std::vector<Entry> entries_;
    bool finished_ = false;
};
