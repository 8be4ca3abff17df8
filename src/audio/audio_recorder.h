#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

// Turns one dictation into one 16 kHz mono WAV file, named "recording_" + an
// upper-case UUID + ".wav", in the program's private temporary folder
// (SystemPaths::temporaryDirectory()).
//
// This part of the recorder holds its housekeeping: the clean-up of recording
// files that a crash, a cancelled dictation or an interrupted pipeline left
// behind. It is static, bound to no recorder, and runs once per launch on the
// main thread before any other launch work.
class AudioRecorder {
public:
    // Files older than this many seconds are stale.
    static constexpr int kStaleRecordingAge = 1800;

    // When a file came to be; none when it cannot be told.
    using CreationDateFunction = std::function<std::optional<QDateTime>(const QString& path)>;

    // Deletes "recording_*.wav" files older than kStaleRecordingAge from the
    // private temporary folder. Never fails: problems are logged.
    static void cleanupOldRecordings();
    // The same over a given folder, with the creation dates read by
    // `creationDate` (none: recordingCreationDate()).
    static void cleanupOldRecordings(const QString& folder, const CreationDateFunction& creationDate = {});

    // The file's birth time where the file system keeps one, else its last
    // modification time; none when the file cannot be examined. Links are not
    // followed. `requestMask` is the set of statx fields asked for (by default
    // birth and modification time); a field the kernel fills in without being
    // asked is not used.
    static std::optional<QDateTime> recordingCreationDate(const QString& path);
    static std::optional<QDateTime> recordingCreationDate(const QString& path, unsigned int requestMask);
};
