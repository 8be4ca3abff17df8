/*
 * Turns a dictation into one JSON line and appends it to a file through plain POSIX calls. write()
 * fills a TranscriptionOutput, jsonLine() turns it into bytes, and appendLine() puts them in the
 * file and reports the outcome. enqueueWrite() sends the same path through the serial queue and
 * returns the outcome as a future. The cut-back after a failed write relies on no other writer
 * adding to the file meanwhile, so order and exclusion come from the queue, not from a lock here.
 */
#include "history/file_output_service.h"
#include "core/murmela_error.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPromise>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Works on the UTF-8 bytes one at a time. The characters that need escaping are ASCII, and the
// bytes of longer sequences are 0x80 or above, so no character is split.
void appendJsonString(QByteArray& out, const QString& value) {
    static const char* const hex = "0123456789abcdef";
    out += '"';
    const QByteArray utf8 = value.toUtf8();
    for (const char c : utf8) {
        // Where char is signed, the first byte of "é" (0xC3) would be -61, pass the test below
        // 0x20 and index hex out of range.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// 1.2345 s becomes 1234.5 and then 1234; NaN and infinity become 0, also when only the
// multiplication overflows.
qint64 millisecondsOf(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    if (!std::isfinite(ms)) return 0;
    // The largest qint64 has no exact double and rounds up to 2^63, so equality must saturate too:
    // converting 2^63 to qint64 is undefined.
    if (ms >= double(std::numeric_limits<qint64>::max())) return std::numeric_limits<qint64>::max();
    if (ms <= double(std::numeric_limits<qint64>::min())) return std::numeric_limits<qint64>::min();
    return qint64(ms);
}


}  // namespace

// The sorted order comes only from the order of these statements, so a new key has to be inserted
// at its alphabetical place. Line feeds inside values are escaped, which leaves the final one as
// the sole record separator.
QByteArray TranscriptionOutput::jsonLine() const {
    QByteArray out;
    out += "{\"duration_ms\":";
    out += QByteArray::number(durationMs);
    out += ",\"language\":";
    appendJsonString(out, language);
    out += ",\"processed\":";
    out += processed ? "true" : "false";
    out += ",\"processing_types\":[";
    for (qsizetype i = 0; i < processingTypes.size(); ++i) {
        if (i > 0) out += ',';
        appendJsonString(out, processingTypes.at(i));
    }
    out += ']';
    // A raw text that is present but empty is still written, as "".
    if (rawText) {
        out += ",\"raw_text\":";
        appendJsonString(out, *rawText);
    }
    out += ",\"text\":";
    appendJsonString(out, text);
    out += ",\"timestamp\":";
    appendJsonString(out, timestamp);
    out += "}\n";
    return out;
}

FileOutputService& FileOutputService::shared() {
    static FileOutputService instance;
    return instance;
}

FileOutputService::FileOutputService() : queue_(QStringLiteral("be.corvane.murmela.fileoutput")) {}

FileOutputResult FileOutputService::write(const QString& text, const std::optional<QString>& rawText,
                                          const QStringList& processingTypes, const QString& language,
                                          double duration, const QString& path) {
    TranscriptionOutput output;
    output.text = text;
    output.rawText = rawText;
    output.processed = rawText.has_value();
    output.processingTypes = processingTypes;
    output.language = language;
    // Taken when write() runs, so a queued line carries the time its turn came, not the time it
    // was handed on.
    output.timestamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    output.durationMs = millisecondsOf(duration);
    return appendLine(path, output.jsonLine());
}

QFuture<FileOutputResult> FileOutputService::enqueueWrite(const QString& text, const std::optional<QString>& rawText,
                                                          const QStringList& processingTypes,
                                                          const QString& language, double duration,
                                                          const QString& path) {
    // QPromise can't be copied; the shared pointer lets the task hold it and keeps it alive until
    // finish().
    auto promise = std::make_shared<QPromise<FileOutputResult>>();
    QFuture<FileOutputResult> future = promise->future();
    promise->start();
    // The texts are captured by value because the caller's references may be gone when the task
    // runs. The service is captured as a plain pointer and must outlive the task.
    queue_.async([this, promise, text, rawText, processingTypes, language, duration, path] {
        promise->addResult(write(text, rawText, processingTypes, language, duration, path));
        promise->finish();
    });
    return future;
}

FileOutputResult FileOutputService::appendLine(const QString& path, const QByteArray& bytes) {
    FileOutputResult result;
    const QString name = QFileInfo(path).fileName();
    if (path.isEmpty()) {
        result.error = QStringLiteral("No output file was chosen");
        return result;
    }
    const QByteArray encoded = QFile::encodeName(path);
    // O_APPEND places each write at the current end of the file. The mode 0666 is narrowed by the
    // process's umask.
    const int fd = ::open(encoded.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        result.error = QStringLiteral("The file \"%1\" couldn't be opened for appending: %2").arg(name, describeErrno(errno));
        return result;
    }
    struct stat info {};
    // Pipes and devices have no length to return to, so the cut-back is limited to regular files.
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const off_t before = regular ? info.st_size : 0;
    std::size_t done = 0;
    int code = 0;
    while (done < std::size_t(bytes.size())) {
        // write() may take fewer bytes than asked: if 60 of 100 go in, the next round sends 40
        // from offset 60.
        const ssize_t put = ::write(fd, bytes.constData() + done, std::size_t(bytes.size()) - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            code = errno;
            break;
        }
        // No progress and no errno would loop forever, so it is turned into an I/O error.
        if (put == 0) {
            code = EIO;
            break;
        }
        done += std::size_t(put);
    }
    if (code != 0) {
        // Take back the part of the line that went in, so the next line does
        // not continue a broken one.
        if (regular && done > 0) {
            // With 500 bytes before and 60 of the new line written, this cuts 560 back to 500. Its
            // own failure is dropped, since the write error is the one reported.
            const int ignored = ::ftruncate(fd, before);
            (void)ignored;
        }
        ::close(fd);
        result.error = QStringLiteral("The file \"%1\" couldn't be written: %2").arg(name, describeErrno(code));
        return result;
    }
    // close() can deliver a write error the kernel had held back, so success is claimed only after
    // it.
    if (::close(fd) != 0 && errno != EINTR) {
        result.error = QStringLiteral("The file \"%1\" couldn't be written: %2").arg(name, describeErrno(errno));
        return result;
    }
    result.written = true;
    return result;
}
