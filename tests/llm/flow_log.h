#pragma once

#include "base/debug_logger.h"
#include "support/test_support.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

// The entries of the flow log written so far (the test enables
// "debugLoggingEnabled" first), once what is queued is on disk.
namespace FlowLog {

struct Entry {
    QString function;
    QString message;
};

inline QList<Entry> entries() {
    DebugLogger::shared().flush();
    const std::optional<QString> folder = DebugLogger::shared().logDirectoryURL();
    if (!folder) return {};
    const QString text =
        QString::fromUtf8(readFileBytes(*folder + QLatin1Char('/') + DebugLogger::fileName(DebugLogger::LogType::flow)));
    static const QRegularExpression entry(QStringLiteral("^\\[[^\\]]+\\] \\[S\\d+\\] \\[[^\\]]+\\] (\\S+) - (.*)$"));
    QList<Entry> found;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = entry.match(line);
        // The logger's own launch line is not the code's.
        if (match.hasMatch() && match.captured(1) != QLatin1String("init()"))
            found.append({match.captured(1), match.captured(2)});
    }
    return found;
}

inline QStringList messages() {
    QStringList list;
    for (const Entry& e : entries()) list << e.message;
    return list;
}

inline QStringList functions() {
    QStringList list;
    for (const Entry& e : entries()) list << e.function;
    return list;
}

// The messages that begin with `prefix`.
inline QStringList messagesStartingWith(const QString& prefix) {
    QStringList list;
    for (const QString& message : messages())
        if (message.startsWith(prefix)) list << message;
    return list;
}

}  // namespace FlowLog
