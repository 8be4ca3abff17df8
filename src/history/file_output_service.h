#pragma once

#include "core/serial_queue.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>

#include <optional>

// One line of the JSON Lines transcript file.
struct TranscriptionOutput {
    QString text;
    std::optional<QString> rawText;  // "raw_text", left out when none
    bool processed = false;          // exactly when rawText is present
    QStringList processingTypes;     // "processing_types"
    QString language;
    QString timestamp;     // ISO 8601 in UTC to the second, "...Z"
    qint64 durationMs = 0;  // "duration_ms"

    // The line: one compact JSON object with its keys sorted, UTF-8 with
    // characters outside ASCII as they are, quotation marks, backslashes,
    // control characters and every "/" escaped, then one line feed.
    QByteArray jsonLine() const;
};

// The outcome of one append.
struct FileOutputResult {
    bool written = false;
    QString error;  // why, when not written
};

// Appends each dictation to the transcript file the user chose. Every write
// runs on the serial queue "be.corvane.murmela.fileoutput", so lines never
// interleave and keep the order in which they were handed on.
//
// The file is opened for appending and created when missing; an existing file
// is never truncated or replaced. A line goes in whole or not at all: when a
// write fails part-way, the file is cut back to its length before the line.
// A failure is returned to the caller with its reason.
class FileOutputService {
public:
    static FileOutputService& shared();
    FileOutputService();

    FileOutputService(const FileOutputService&) = delete;
    FileOutputService& operator=(const FileOutputService&) = delete;

    SerialQueue& queue() { return queue_; }

    // Builds the line (timestamp: now; duration_ms: duration x 1000 truncated
    // toward zero) and appends it to `path`, on the calling thread.
    FileOutputResult write(const QString& text, const std::optional<QString>& rawText,
                           const QStringList& processingTypes, const QString& language, double duration,
                           const QString& path);
    // The same, queued on queue(); the future finishes when the line is written
    // or has failed.
    QFuture<FileOutputResult> enqueueWrite(const QString& text, const std::optional<QString>& rawText,
                                           const QStringList& processingTypes, const QString& language,
                                           double duration, const QString& path);
    // Waits until every queued line has been written. The program calls it
    // when it quits, so no dictation handed on before is lost.
    void drain() { queue_.drain(); }

    // Appends `bytes` to the file at `path` as described above.
    static FileOutputResult appendLine(const QString& path, const QByteArray& bytes);

private:
    SerialQueue queue_;
};
