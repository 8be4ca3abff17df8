#include "tools/report_file.h"

#include <QSaveFile>

std::optional<QString> writeReportFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // Unbuffered, so that a short write (a full disk, a file-size limit) is
    // seen here: through the buffer it would go unnoticed at the commit and
    // leave a cut report under its name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return file.errorString();
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 step = file.write(bytes.constData() + written, bytes.size() - written);
        if (step <= 0) {
            QString reason = file.errorString();
            if (reason.isEmpty() || reason == QLatin1String("Unknown error"))
                reason = QStringLiteral("only %1 of %2 bytes could be written").arg(written).arg(bytes.size());
            file.cancelWriting();
            return reason;
        }
        written += step;
    }
    if (!file.commit()) return file.errorString();
    return std::nullopt;
}
