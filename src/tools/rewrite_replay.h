#pragma once

#include "profiles/rewrite_tone.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class TranscriptionEngine;

// The rewrite replay: with "MURMELA_REWRITE_REPLAY" naming a fixtures text
// file (one dictation a line) or a folder of recordings, the program, once
// its first transcription engine has loaded, rewrites every fixture in every
// chosen built-in tone through the same language-model service a dictation
// uses, labels each run with its checks, prints one line per run
// ("[REWRITE-REPLAY] ..." on standard output), writes a JSON and a Markdown
// report beside the fixtures and ends the process: status 0 when both
// reports were written, 1 for a replay that cannot be made (a missing path,
// a bad setting, no fixture, no tone) or a report that could not be written.
//
// Settings, read from the environment:
//   "MURMELA_REWRITE_REPLAY_TONES"  built-in tone ids, comma-separated (none: all)
//   "MURMELA_REWRITE_REPLAY_LIMIT"  only the first N fixtures (a whole number above 0)
//   "MURMELA_REWRITE_REPLAY_LANG"   the target language of every rewrite ("auto" or a code)
//
// A folder's recordings are transcribed by the engine just loaded; the
// transcripts of the folder's latest "replay_*.json" (the transcription
// replay's report) are reused.
//
// Main thread; the rewrites and transcriptions are awaited one at a time.
namespace RewriteReplayRunner {

// ---- Records -------------------------------------------------------------

// One fixture rewritten in one tone.
struct OneRun {
    QString output;          // the text returned, untrimmed; "ERROR: " + the reason when the rewrite threw
    bool rejected = false;   // the service kept the fixture (trimmed texts equal), or the rewrite threw
    double expansion = 1.0;  // output words / fixture words (1.0 under 3 fixture words; 0.0 when it threw)
    double elapsed = 0.0;    // seconds from the request to its answer or error
    bool failed = false;     // the rewrite threw
};

struct ReplayResult {
    int fixtureIndex = 0;  // 0-based, in the list after the limit
    QString fixture;
    QString toneId;
    QString output;
    bool rejected = false;
    double expansion = 1.0;
    double elapsed = 0.0;
    QStringList flags;  // the labels below, in the order they were added
};

// ---- Checks ----------------------------------------------------------------

inline const QString kRejected = QStringLiteral("\u274C REJECTED");
inline const QString kNoopClean = QStringLiteral("\u2705 NOOP-CLEAN");
// A rewrite that threw: an error run, never a clean no-op.
inline const QString kError = QStringLiteral("\u274C ERROR");
inline const QString kBloat = QStringLiteral("\u26A0\uFE0F BLOAT");
inline const QString kCollapse = QStringLiteral("\u26A0\uFE0F COLLAPSE");
inline const QString kSlang = QStringLiteral("\u26A0\uFE0F SLANG");
inline const QString kBoiler = QStringLiteral("\u26A0\uFE0F BOILER");

// The fixed word lists, lower case, in the order they are searched.
const QStringList& slangWords();        // 20 entries
const QStringList& fillerWords();       // 9 entries
const QStringList& boilerplateWords();  // 21 entries

// Whether `entry` occurs in the lower-cased `text` as a whole word or phrase.
bool containsWholeWord(const QString& text, const QString& entry);
// Whether the output holds a greeting, sign-off or letter formula the
// fixture does not (both compared lower-cased).
bool addsBoilerplate(const QString& fixture, const QString& output);
// The labels of one run: a failed run "❌ ERROR"; another rejected one
// "❌ REJECTED" (the fixture holds slang or a filler) or "✅ NOOP-CLEAN";
// an accepted one BLOAT (expansion above 1.5), COLLAPSE (below 0.3, not for
// the tone "concise"), SLANG, BOILER, in that order, or nothing.
QStringList flags(const QString& fixture, const QString& toneId, const OneRun& run);

// ---- Sources and settings --------------------------------------------------

// Receives each console line (without its line feed); none: standard output.
using Printer = std::function<void(const QString& line)>;

// The path "MURMELA_REWRITE_REPLAY" names, a leading "~" expanded and a
// relative path taken from the working directory; none when unset or empty.
std::optional<QString> replayURL();

// The fixtures of a text file: its lines (a line feed, or a carriage return
// and a line feed, ends one) trimmed of spaces and tabs, without the empty
// ones and those beginning with "#".
QStringList parseFixtures(const QString& text);

// WAV file name -> transcript, from the folder's newest "replay_*.json" (by
// modification time; the rewrite replay's own reports are no candidates);
// empty when there is none or it cannot be read.
QMap<QString, QString> loadLatestReplayTranscripts(const QString& folder);

// The transcripts of the folder's ".wav" files in name order: reused from
// the latest transcription replay's report, else transcribed by `engine`
// (the empty ones and the failed ones left out, each failure printed).
QCoro::Task<QStringList> fixturesFromAudioFolder(QString folder, std::shared_ptr<TranscriptionEngine> engine,
                                                 Printer print = {});

// Each setting is none when its variable is unset or empty. A value that is
// set but unusable gives none too and its reason in `problem`: the replay
// prints it and stops.
std::optional<QStringList> toneIdsFromEnvironment();  // split at commas, trimmed, empty pieces dropped
std::optional<qint64> limitFromEnvironment(QString* problem = nullptr);
std::optional<QString> languageFromEnvironment(QString* problem = nullptr);

// The engine the rewrites run on, as the service chooses it: "mlx_gemma4"
// (the local Gemma model, loaded), "mlx_gemma4_pending" (chosen, not
// loaded), "apple_intelligence" (the system model) or
// "apple_intelligence_unavailable" (chosen, but it cannot serve here).
QString engineLabel();

// ---- Reports ---------------------------------------------------------------

struct SummaryCounts {
    int ok = 0;
    int warned = 0;
    int rejected = 0;  // rejected and failed runs
    bool operator==(const SummaryCounts&) const = default;
};
SummaryCounts summaryCounts(const QList<ReplayResult>& results);

// Each writes its report whole under a temporary name and renames it over
// `path`, so an older report of that name stays as it was when the writing
// fails; returns the reason then, none on success.
std::optional<QString> writeJSONReport(const QList<ReplayResult>& results, const QStringList& fixtures,
                                       const QStringList& toneIds, const QString& engine, const QString& path,
                                       double elapsed);
std::optional<QString> writeMarkdownReport(const QList<ReplayResult>& results, const QStringList& fixtures,
                                           const QStringList& toneIds, const QString& engine, const QString& source,
                                           double elapsed, const QString& path);

// ---- The run -----------------------------------------------------------------

// Replays the path "MURMELA_REWRITE_REPLAY" names (none: returns 0 at once,
// printing nothing) and returns the status the process ends with.
// `transcriptionEngine` serves a folder of recordings; none: a folder is refused.
QCoro::Task<int> replay(std::shared_ptr<TranscriptionEngine> transcriptionEngine, Printer print = {});

// The hook after an engine has loaded. Returns at once when
// "MURMELA_REWRITE_REPLAY" is unset. Otherwise it replays and ends the
// process with the status: `exit` none ends the application's event loop
// and the task never resumes; a given `exit` is called with the status, and
// the task returns.
QCoro::Task<> run(std::shared_ptr<TranscriptionEngine> transcriptionEngine, std::function<void(int status)> exit = {});

}  // namespace RewriteReplayRunner

// The controller's hook at the end of every successful engine
// initialisation: the transcription replay when "MURMELA_REPLAY" names a
// folder (and an engine is there), else the rewrite replay when
// "MURMELA_REWRITE_REPLAY" is set, else nothing. `exit` as for run().
QCoro::Task<> runReplaysAfterEngineLoad(std::shared_ptr<TranscriptionEngine> engine,
                                        std::function<void(int status)> exit = {});
