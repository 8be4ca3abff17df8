#pragma once

#include "history/history_context.h"

#include <QString>
#include <QStringList>

#include <vector>

// History entries the store refused to take while the program ran (a full
// disk, a read-only folder) are not dropped when it ends: they are written to
// a recovery file, "history.store.pending" beside the store, or, when that
// folder cannot be written, in the program's private temporary folder, and the
// next start saves them into the store and removes the file.
//
// The file is JSON: {"version": 1, "records": [...]}, one object per entry
// with its eight values ("id", "text", "originalText", "timestamp" in
// milliseconds since 1970 UTC, "language", "duration", "audioFileName",
// "audioWaveform" in base64), absent optional values left out. It is written
// whole under a temporary name and renamed (never half a file), 0600: it
// holds the user's dictations.
namespace HistoryRecovery {

// Where the recovery file for the store at `storePath` may be, in the order
// they are tried.
QStringList candidatePaths(const QString& storePath);

// Writes `records` to the first candidate that takes them; the path written,
// or empty with the reasons in `error` when none did.
QString write(const QString& storePath, const std::vector<TranscriptionRecordPtr>& records, QString* error = nullptr);

// The entries of one recovery file (new objects, in no context); false with
// the reason in `error` when it cannot be read or is not a recovery file.
bool read(const QString& path, std::vector<TranscriptionRecordPtr>& records, QString* error = nullptr);

}  // namespace HistoryRecovery
