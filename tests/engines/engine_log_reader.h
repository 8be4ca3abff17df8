#pragma once

// Reads what the engine debug log ("murmela_engine.log") received while a
// case ran: debug logging is switched on in the case's settings and the
// lines written before the reader was made are left out.

#include "base/debug_logger.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QString>

class EngineLogReader {
public:
    EngineLogReader() {
        UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
        skip_ = read().size();
    }

    // What the log received since.
    QString text() const { return read().mid(skip_); }
    bool contains(const QString& line) const { return text().contains(line); }
    int count(const QString& line) const { return int(text().count(line)); }

private:
    static QString read() {
        DebugLogger::shared().flush();
        const QString folder = DebugLogger::shared().logDirectoryURL().value_or(QString());
        return QString::fromUtf8(readFileBytes(folder + QLatin1Char('/') +
                                               DebugLogger::fileName(DebugLogger::LogType::engine)));
    }

    qsizetype skip_ = 0;
};
