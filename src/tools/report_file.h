#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Writes a report of the batch tools whole under a temporary name beside
// `path` and renames it over `path`: a report is never left half-written
// under its name, and an older report of that name stays as it was when the
// writing fails (a full disk, a folder that cannot be written). Returns the
// reason then, none on success.
std::optional<QString> writeReportFile(const QString& path, const QByteArray& bytes);
