#pragma once

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

// The folder of dictations that were recorded but never transcribed:
// <application support>/be.corvane.murmela/untranscribed, private to the user
// (0700, each file 0600). A dictation's recording goes there when the engine
// gave no text for it, or when the program ended while it was recorded or
// transcribed; the history lists what is there, marked as not transcribed,
// until the user has it transcribed (it then becomes an ordinary history
// entry) or deletes it.
//
// Entries are the WAV files directly inside the folder; names are bare (no
// "/", not "." or ".."), links and anything that is not a regular file are
// never listed, opened or removed. Usable from any thread.
class UntranscribedRecordings {
public:
    struct Entry {
        QString fileName;
        QString path;
        // When the recording ended (the file's last change).
        QDateTime recordedAt;
        // Its length in seconds; 0 when the file cannot be read as a WAV file.
        double duration = 0.0;
    };

    // Without a folder: the default one.
    explicit UntranscribedRecordings(const std::optional<QString>& folder = std::nullopt);

    static QString defaultDirectory();
    const QString& directory() const { return folder_; }

    // Moves the recording at `path` into the folder (copying it when the
    // folder is on another file system, keeping its time) and returns its
    // new path; none, with the reason in `error`, when it could not be moved
    // (the file then stays where it was).
    std::optional<QString> keep(const QString& path, QString* error = nullptr) const;
    // The recordings in the folder, newest first; empty when there is no folder.
    std::vector<Entry> entries() const;
    // The entry of that name, when the folder holds it.
    std::optional<Entry> entry(const QString& fileName) const;
    // Removes the named recording; false when it is not there or cannot be
    // removed.
    bool remove(const QString& fileName) const;

private:
    QString folder_;
};
