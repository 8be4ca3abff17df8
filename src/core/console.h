#pragma once

#include <QString>

#include <functional>

// Plain lines on standard output ("[DEBUG] AppDelegate: ..."): the program's
// printed diagnostics, one line per call. Tests can divert them.
//
// Two kinds of line are held back unless the debug switch is on: lines that
// carry dictated text or a transcript (printPrivateLine), which must never
// leave the process without the user's say-so, and the chatty trace lines that
// only a debugging session wants (printTraceLine). Held-back lines reach
// neither standard output nor a sink.
namespace Console {

void printLine(const QString& line);
// A line that holds dictated text, a transcript or part of one.
void printPrivateLine(const QString& line);
// A trace line printed many times in an ordinary session.
void printTraceLine(const QString& line);

using Sink = std::function<void(const QString& line)>;
// Replaces the output (an empty sink restores standard output). Returns the previous sink.
Sink setSink(Sink sink);

// Whether private and trace lines are printed, asked at each such line (the
// program answers with its "debugLoggingEnabled" setting). None, the
// default, means never. Returns the previous switch.
using Switch = std::function<bool()>;
Switch setDebugSwitch(Switch debugSwitch);
bool debugLinesEnabled();

}  // namespace Console
