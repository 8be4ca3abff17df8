#pragma once

#include "text/voice_command.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

// The voice commands in force: the built-in set shipped with the program
// (":/data/VoiceCommands.json") and the user's own changes in
// "UserVoiceCommands.json" (added commands, edited copies of built-in ones
// that override them, and disabled built-in ids) in the folder "Murmela" of
// the application-support folder. The settings page shows the three published
// lists and calls the edit operations, each of which rewrites the user file;
// the voice-command processing reads the ordered active list once per dictation.
//
// Ids: the category's stored value, "_" and the first phrase; a second
// command with the same base gets "#2", a third "#3", in list order, so every
// id is unique and the same at every load. Built-in ids are assigned among
// the built-in commands alone (they are stored in the user file), user ids
// after them, never equal to a built-in id.
//
// Nothing the user wrote is lost: when the user file could not be read or
// held commands this version does not know, a copy of it is kept beside it
// ("UserVoiceCommands.backup-<time>.json") before the first save replaces
// it, and the save is refused when that copy cannot be made.
//
// Main thread only. Diagnostics are printed lines tagged "[VoiceCommandRegistry]".
class VoiceCommandRegistry : public QObject {
    Q_OBJECT
public:
    static VoiceCommandRegistry& shared();
    static QString defaultBuiltInFilePath();  // ":/data/VoiceCommands.json"
    // $XDG_DATA_HOME/Murmela/UserVoiceCommands.json (read at call time).
    static QString userCommandsFileURL();

    // A registry over given files, loaded at once (built-in file first).
    VoiceCommandRegistry(QString builtInFilePath, QString userFilePath, QObject* parent = nullptr);

    const QList<VoiceCommand>& builtInCommands() const { return builtInCommands_; }
    const QList<VoiceCommand>& userCommands() const { return userCommands_; }
    const QSet<QString>& disabledBuiltInIds() const { return disabledBuiltInIds_; }
    // For the settings page's re-enable action; call saveUserCommands() after.
    void setDisabledBuiltInIds(const QSet<QString>& ids);

    QString userFilePath() const { return userFilePath_; }

    // What went wrong with the user file at the last load or save, for the
    // settings page to tell: the file could not be read (its commands are not
    // in use), or a change could not be written (it holds until the program
    // quits). Cleared by the next load or save that works, and by resetAll().
    struct FileProblem {
        enum class Kind { unreadable, notSaved };
        Kind kind = Kind::unreadable;
        QString detail;  // the reason, as the file system or the decoder gave it
        bool operator==(const FileProblem&) const = default;
    };
    const std::optional<FileProblem>& userFileProblem() const { return userFileProblem_; }

    void loadBuiltInCommands();
    void loadUserCommands();
    void saveUserCommands();

    QList<VoiceCommand> effectiveCommands() const;
    QList<ActiveVoiceCommand> activeCommands() const;

    void addUserCommand(const VoiceCommand& command);
    void updateUserCommand(const VoiceCommand& original, const VoiceCommand& edited);
    void overrideBuiltInCommand(const VoiceCommand& builtIn, const VoiceCommand& edited);
    void deleteUserCommand(const QString& id);
    void deleteUserCommand(const VoiceCommand& command) { deleteUserCommand(command.id); }
    void disableBuiltInCommand(const QString& id);
    void disableBuiltInCommand(const VoiceCommand& command) { disableBuiltInCommand(command.id); }
    void resetAll();

signals:
    void builtInCommandsChanged();
    void userCommandsChanged();
    void disabledBuiltInIdsChanged();
    void userFileProblemChanged();

private:
    void assignIds();
    // Copies the user file aside when it holds data that memory does not; false when that failed.
    bool keepCopyOfUnloadedData(QString& error);
    void setUserFileProblem(std::optional<FileProblem> problem);

    QString builtInFilePath_;
    QString userFilePath_;
    QList<VoiceCommand> builtInCommands_;
    QList<VoiceCommand> userCommands_;
    QSet<QString> disabledBuiltInIds_;
    bool userFileHoldsUnloadedData_ = false;
    std::optional<FileProblem> userFileProblem_;
};
