#pragma once

#include "core/murmela_error.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <optional>

// The failures a user is told about in the program's own words. The
// controller publishes the most recent one; the preview and indicator views
// show its description and, where there is one, its recovery suggestion.
// Services keep their own error types and reach the user through
// transcriptionFailed, which carries their message.
//
// Texts are looked up at the time of the call with the current language; a
// key missing from the string tables shows the key itself.
class TalvoError {
public:
    enum class Kind {
        transcriptionFailed,  // carries a message
        microphoneAccessDenied,
        audioRecordingFailed,
        audioFileCorrupted,
        modelNotDownloaded,
        modelDownloadFailed,
        modelLoadFailed,
        networkUnavailable,
        insufficientDiskSpace,
        insufficientRAM,
        clipboardAccessDenied,
        injectionFailed,
        accessibilityPermissionDenied,
        soundServerUnavailable,  // no sound server answers (none runs, or it went away)
        historySaveFailed,       // a dictation's history entry could not be written yet
    };

    static constexpr Kind microphoneAccessDenied = Kind::microphoneAccessDenied;
    static constexpr Kind audioRecordingFailed = Kind::audioRecordingFailed;
    static constexpr Kind audioFileCorrupted = Kind::audioFileCorrupted;
    static constexpr Kind modelNotDownloaded = Kind::modelNotDownloaded;
    static constexpr Kind modelDownloadFailed = Kind::modelDownloadFailed;
    static constexpr Kind modelLoadFailed = Kind::modelLoadFailed;
    static constexpr Kind networkUnavailable = Kind::networkUnavailable;
    static constexpr Kind insufficientDiskSpace = Kind::insufficientDiskSpace;
    static constexpr Kind insufficientRAM = Kind::insufficientRAM;
    static constexpr Kind clipboardAccessDenied = Kind::clipboardAccessDenied;
    static constexpr Kind injectionFailed = Kind::injectionFailed;
    static constexpr Kind accessibilityPermissionDenied = Kind::accessibilityPermissionDenied;
    static constexpr Kind soundServerUnavailable = Kind::soundServerUnavailable;
    static constexpr Kind historySaveFailed = Kind::historySaveFailed;

    // Why a file of the history could not be written.
    enum class StorageCause { unknown, diskFull, readOnly };

    // A case without a value; Kind::transcriptionFailed made this way carries
    // an empty message.
    constexpr TalvoError(Kind kind) : kind_(kind) {}  // NOLINT: reads as TalvoError(TalvoError::injectionFailed)
    static TalvoError transcriptionFailed(const QString& message);
    // A recording that ended before the user let go, for `reason` (the disk
    // is full, the sound server went away, the file refused the audio): its
    // description says first that the recording was cut short and what was
    // kept, then the reason's own words; the recovery is the reason's.
    static TalvoError recordingCutShort(Kind reason);
    // The paste failed for a reason the desktop gives (no clipboard it lets
    // us set, no way to type the keys): the reason, in the user's words, is
    // the recovery suggestion.
    static TalvoError injectionFailedBecause(const QString& reason);
    // The history store refused a dictation's entry for `cause`: the
    // recovery names the cause (a full disk, a folder that cannot be
    // written) when it is known.
    static TalvoError historySaveFailedBecause(StorageCause cause);
    // The copy of a dictation's recording into the history's audio folder
    // failed for `cause` (the entry is kept without it).
    static TalvoError historyAudioCopyFailed(StorageCause cause);

    Kind kind() const { return kind_; }
    // Whether this is the reason of a recording that was cut short.
    bool isRecordingCutShort() const { return cutShort_; }
    // A historySaveFailed of the recording's copy, not of the entry.
    bool isHistoryAudioCopy() const { return historyAudio_; }
    StorageCause storageCause() const { return storageCause_; }
    // The message of transcriptionFailed; empty for the other cases.
    QString message() const { return message_; }

    // "error.microphone_denied"; for transcriptionFailed the interpolated key
    // "error.transcription_failed %@" (the message fills the placeholder).
    QString descriptionKey() const;
    // "error.recovery.<...>" for the cases that have a suggestion.
    std::optional<QString> recoveryKey() const;

    // Always present.
    QString errorDescription() const;
    QString localizedDescription() const { return errorDescription(); }
    std::optional<QString> recoverySuggestion() const;
    // The description: two errors with the same text are the same item.
    QString id() const { return errorDescription(); }

    bool operator==(const TalvoError& other) const {
        return kind_ == other.kind_ && message_ == other.message_ && cutShort_ == other.cutShort_ &&
               historyAudio_ == other.historyAudio_ && storageCause_ == other.storageCause_;
    }
    bool operator!=(const TalvoError& other) const { return !(*this == other); }

private:
    Kind kind_;
    QString message_;
    bool cutShort_ = false;
    bool historyAudio_ = false;
    StorageCause storageCause_ = StorageCause::unknown;
};
Q_DECLARE_METATYPE(TalvoError)

// Carries a TalvoError across asynchronous boundaries (QFuture, QCoro tasks).
class TalvoErrorException : public MurmelaError {
public:
    explicit TalvoErrorException(TalvoError error);

    const TalvoError& error() const { return error_; }
    // The error's description; what() keeps it in the language current when
    // the exception was made.
    QString errorDescription() const override { return error_.errorDescription(); }

    void raise() const override { throw *this; }
    TalvoErrorException* clone() const override { return new TalvoErrorException(*this); }

private:
    TalvoError error_;
};
