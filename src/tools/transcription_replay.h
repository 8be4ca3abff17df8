#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class TranscriptionEngine;

// The offline transcription replay: with "MURMELA_REPLAY" naming a folder,
// the first engine the controller loads transcribes every ".wav" file of
// that folder in name order, one after another; the transcripts, timings
// and the engine's diagnostics go into "replay_<stamp>.json" and
// "replay_<stamp>.txt" in the same folder, progress lines "[REPLAY] ..." to
// standard output, and then the process ends: status 0 when the reports
// were written (also when single files failed; their entries say why), 1
// for a folder that does not exist or a report that could not be written.
//
// Both reports are written whole under a temporary name and renamed, so a
// report is never left half-written under its final name.
//
// Main thread; the engine's calls are awaited one at a time.
namespace TranscriptionReplay {

// The folder "MURMELA_REPLAY" names, with a leading "~" expanded to the home
// folder and a relative path taken from the working directory; none when the
// variable is unset or empty (a value of spaces is a name).
std::optional<QString> replayFolderFromEnvironment();

// Receives each console line (without its line feed); none: standard output.
using Printer = std::function<void(const QString& line)>;

// Replays `folder` through `engine` and returns the exit status the process
// ends with.
QCoro::Task<int> replayFolder(std::shared_ptr<TranscriptionEngine> engine, QString folder, Printer print = {});

// The controller's hook after an engine has loaded. Returns at once when
// "MURMELA_REPLAY" is unset. Otherwise it replays the folder and ends the
// process with the status: `exit` none ends the application's event loop,
// and the task never resumes; a given `exit` is called with the status, and
// the task returns.
QCoro::Task<> runTranscriptionReplay(std::shared_ptr<TranscriptionEngine> engine,
                                     std::function<void(int status)> exit = {});

}  // namespace TranscriptionReplay
