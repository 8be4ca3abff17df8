#pragma once

#include "base/app_state.h"

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <source_location>

class SerialQueue;

// Where a log entry was written from: the source file (only its last path
// component is kept), the line and the function name.
struct LogSource {
    QString file;
    int line = 0;
    QString function;

    // The caller's own location; the function is written "name()".
    static LogSource current(const std::source_location& where = std::source_location::current());

    // The bare name of a compiler-spelled signature, followed by "()":
    // "void AppViewModel::startRecording(const Overrides&) const" -> "startRecording()".
    // Inside a lambda it is the enclosing function's name.
    static QString bareFunctionName(const char* prettyName);
};

// The optional plain-text diary of every dictation: "murmela_flow.log" (the
// controller's steps) and "murmela_engine.log" (the speech engines' reports)
// in the logs folder ($XDG_STATE_HOME/Murmela). Nothing is written unless the
// user default "debugLoggingEnabled" is true.
//
// Entries are formatted on the caller's thread and appended on the serial
// queue "com.murmela.debuglogger"; no call waits for the disk except
// exportLogs(), which drains the queue first. The logs hold dictated text:
// the folder is 0700, the files 0600 and always opened for appending, and a
// file that cannot be opened is never replaced.
class DebugLogger {
public:
    enum class LogType { flow, engine };

    static DebugLogger& shared();
    // The user default "debugLoggingEnabled": also what lets printed lines
    // carry dictated text (the console's debug switch).
    static bool isEnabled();

    // A logger over a given folder (none = inert), for tests and tools. The
    // folder is created 0700; with logging enabled, the previous launch's files
    // are rotated and the launch banner written, as for the shared logger.
    explicit DebugLogger(std::optional<QString> logDirectory);
    ~DebugLogger();
    DebugLogger(const DebugLogger&) = delete;
    DebugLogger& operator=(const DebugLogger&) = delete;

    static QString fileName(LogType type);          // "murmela_flow.log", ...
    static QString previousFileName(LogType type);  // "murmela_flow.prev.log", ...
    static QString defaultLogDirectory();           // empty when there is no logs root

    std::optional<QString> logDirectoryURL() const { return logDirectory_; }
    QString currentSessionID() const;
    int sessionCounter() const;

    void log(const QString& message, const LogSource& source = LogSource::current());
    void logEngine(const QString& message, const LogSource& source = LogSource::current());
    void logTimed(const QString& message, const QDateTime& since, const LogSource& source = LogSource::current());

    // Opens and numbers a session (its banner goes to both files) and
    // returns its number; the session stays open until it is ended.
    int startSession();
    // Closes the open session with its end banner, whichever it is.
    void endSession(bool success);
    // Closes session `session` only while it is the open one; false (and
    // nothing written) for a session that has ended or been followed by
    // another. What a dictation opened, only that dictation closes.
    bool endSession(bool success, int session);
    // The number of the open session, 0 when none is open.
    int openSession() const;

    void logProcessingStep(const ProcessingStep& step);
    // The same line for a step label that says more than the step ("correcting (beforeInjection)").
    void logProcessingStep(const QString& label);
    void logPipelineStep(const QString& step, bool enabled, bool skipped, const std::optional<QString>& skipReason,
                         const std::optional<QString>& inputText, const std::optional<QString>& outputText,
                         std::optional<double> duration);
    void logSessionConfig(const QString& engine, bool autoTranslate, bool autoCorrect, const QString& autoCorrectTiming,
                          const QString& targetLanguage, bool skipPreview, const std::optional<QString>& appContext,
                          bool soundFeedback);
    void logSessionSummary(double totalDuration, double recordingDuration, double transcriptionDuration,
                           double processingDuration, double injectionDuration, int finalTextLength);
    void logPowerSource(bool isOnAC, bool hasBattery);
    void logKeepalive(const QString& action);
    void logWarmupStart(const QString& reason, bool isOnAC);
    void logWarmupComplete(double duration, bool success, const std::optional<QString>& error);

    void rotateLogs();
    // Removes the four log files on the logger's queue, behind every entry
    // queued before the call; returns at once. A file that is not there is
    // no failure.
    void clearLogs();
    // The same, then `done` on the logger's queue with one line per file
    // that was there and could not be removed ("murmela_flow.log: <reason>");
    // empty when every file went. Without a log folder `done` is called at
    // once with nothing.
    void clearLogs(std::function<void(const QStringList& notRemoved)> done);
    // A zip archive of the whole log folder, "Murmela-logs.zip" in a private
    // temporary folder; none when there is no folder or the archive fails.
    std::optional<QString> exportLogs();

    // Waits until every entry queued so far is on disk (tests, export).
    void flush();

    // Builds an entry's text exactly as it is written (time stamp now).
    QString formatEntry(const QString& message, const LogSource& source) const;

private:
    void write(LogType type, const QString& message, const LogSource& source);
    void writeBoth(const QString& message, const LogSource& source);
    void writeSessionEnd(const QString& id, bool success);
    static void appendLine(const QString& directory, LogType type, const QByteArray& entry);

    std::optional<QString> logDirectory_;
    mutable QMutex sessionMutex_;
    int sessionCounter_ = 0;
    int openSession_ = 0;
    QString currentSessionID_ = QStringLiteral("S000");
    std::unique_ptr<SerialQueue> queue_;
    QMutex exportMutex_;
    QString exportDirectory_;  // private folder holding the exported archive, made on first export
};
