#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

class UserDefaults;

// The settings a benchmark runs with. The benchmark configures the engines
// and the clean-up through the same settings a dictation reads, but the
// user's settings file is never opened for writing nor changed: the scope
// copies its bytes (read only) into a private temporary folder and makes the
// copy the process's standard user defaults, for the rest of the process.
// Everything the run writes goes to the copy, which goes with the folder
// when the scope ends.
//
// Make it before anything reads the standard user defaults; main thread.
class BenchSettingsScope {
public:
    // None, with the reason in `error`, when the private folder or the copy
    // cannot be made.
    static std::unique_ptr<BenchSettingsScope> enter(const QString& userSettingsPath, QString* error);
    ~BenchSettingsScope();

    // The copy the process reads and writes.
    QString settingsFilePath() const;
    // Whether the user had a settings file to copy.
    bool copiedUserSettings() const { return copied_; }

private:
    BenchSettingsScope() = default;

    std::unique_ptr<QTemporaryDir> folder_;
    std::shared_ptr<UserDefaults> defaults_;
    bool copied_ = false;
};
