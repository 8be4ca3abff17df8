/*
 * Lets GoogleTest show Qt strings, string lists and voice command segments in failed assertions.
 * The list and segment printers pass their text to the QString one, so quoting and break marks
 * look alike.
 */
#pragma once

// Readable failure messages for the text tests' value types.

#include "text/voice_command_service.h"

#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    QString shown = text;
    // Control characters and newlines become visible marks: a, U+001E, b prints as "a<LB>b".
    shown.replace(QChar(0x1E), QStringLiteral("<LB>")).replace(QChar(0x1D), QStringLiteral("<PB>"));
    shown.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    *os << '"' << shown.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i) *os << ", ";
        PrintTo(list.at(i), os);
    }
    *os << ']';
}

namespace VoiceCommandService {
inline void PrintTo(const Segment& segment, std::ostream* os) {
    ::PrintTo(segment.text, os);
    *os << (segment.breakAfter == Segment::BreakType::none      ? "/none"
            : segment.breakAfter == Segment::BreakType::newline ? "/newline"
                                                                 : "/paragraph");
}
}  // namespace VoiceCommandService
