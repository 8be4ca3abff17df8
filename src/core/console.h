#pragma once

#include <QString>

#include <functional>

// Plain lines on standard output ("[DEBUG] AppDelegate: ..."): the program's
// printed diagnostics, one line per call. Tests can divert them.
namespace Console {

void printLine(const QString& line);

using Sink = std::function<void(const QString& line)>;
// Replaces the output (an empty sink restores standard output). Returns the previous sink.
Sink setSink(Sink sink);

}  // namespace Console
