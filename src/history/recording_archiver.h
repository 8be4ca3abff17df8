#pragma once

#include "core/serial_queue.h"
#include "platform/system_log.h"

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

// Keeps, when "recordingArchiveEnabled" is on, a folder per dictation under
// the archive root ("recordingArchiveRoot", else defaultRoot()):
//   <root>/<yyyy-MM-dd>/<HH-mm-ss-SSS>_<engine>_<language or "auto">/
//     audio.wav      byte-for-byte copy of the recording
//     raw.txt        the raw transcript, UTF-8, written atomically
//     processed.txt  the final text, UTF-8, written atomically
//     metadata.json  pretty-printed, sorted keys
// with both folder names taken from one moment in UTC. Like the recording it
// copies, the archive is the user's alone: folders it creates are 0700 and its
// files 0600. A "/" in the engine or language value becomes "_", so a folder
// name never leaves the day folder.
//
// Runs queue one after another on the archiver's own serial executor; the
// caller does not wait, and no failure reaches it: failures are logged
// (category "RecordingArchiver"). Settings are read at every run.
class RecordingArchiver {
public:
    struct Environment {
        std::function<QDateTime()> now;              // the archiving moment
        std::optional<QVariantMap> infoDictionary;  // the application's information file
    };

    static RecordingArchiver& shared();
    // The real clock and the program's information file.
    RecordingArchiver();
    explicit RecordingArchiver(Environment environment);

    RecordingArchiver(const RecordingArchiver&) = delete;
    RecordingArchiver& operator=(const RecordingArchiver&) = delete;

    // <application support>/be.corvane.murmela/recording-archive
    static QString defaultRoot();

    // Queues one run; the task finishes when it is over (drop it, or await it).
    QCoro::Task<> archive(const QString& audioURL, const QString& rawText, const QString& processedText,
                          const QString& engine, const std::optional<QString>& language, double duration,
                          const std::optional<QVariantMap>& engineDiagnostics);

    // A copy of `metadata` without its top-level null entries.
    static QVariantMap jsonSafe(const QVariantMap& metadata);

    const SystemLogger& logger() const { return logger_; }
    // Waits until every queued run is over.
    void drain() { queue_.drain(); }

private:
    // `root` is the archive folder the settings named when the run was queued.
    void run(const QString& root, const QString& audioURL, const QString& rawText, const QString& processedText,
             const QString& engine, const std::optional<QString>& language, double duration,
             const std::optional<QVariantMap>& engineDiagnostics);

    Environment environment_;
    SystemLogger logger_;
    SerialQueue queue_;
};
