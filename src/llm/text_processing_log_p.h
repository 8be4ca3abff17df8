#pragma once

#include "base/debug_logger.h"
#include "text/text_chars.h"

#include <QString>

#include <chrono>
#include <optional>
#include <source_location>

// The text processing's log lines: flow-log entries carry the name of the
// operation that wrote them, as the flow log names the steps.
namespace text_processing {

inline void flowLog(const QString& message, const QString& function,
                    const std::source_location& where = std::source_location::current()) {
    LogSource source = LogSource::current(where);
    source.function = function;
    DebugLogger::shared().log(message, source);
}
inline void flowLog(const QString& message, const char* function,
                    const std::source_location& where = std::source_location::current()) {
    flowLog(message, QString::fromLatin1(function), where);
}

// Whole milliseconds since `start`, truncated.
inline qint64 millisecondsSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

inline int characters(const QString& text) { return TextChars::length(text); }

// The number of runs of non-white-space characters.
int whitespaceWordCount(const QString& text);

// The first `length` characters of the text.
QString prefixCharacters(const QString& text, int length);

// The input of a rewrite: the text without its fillers in the language
// `code`, with the "[FILLER-STRIP]" line under `function` when some went.
QString rewriteInputWithoutFillers(const QString& text, const std::optional<QString>& code, const QString& function);

inline QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace text_processing
