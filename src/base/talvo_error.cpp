/*
 * Turns a failure into text for the user. The factories set a Kind plus the fields that refine it:
 * a message, a storage cause, or one of two flags. descriptionKey and recoveryKey choose
 * string-table keys from those fields, and errorDescription and recoverySuggestion look the keys
 * up on each call, so an error stores no text except a message it was given. TalvoErrorException
 * wraps an error and reads its description once for the base class.
 */
#include "base/talvo_error.h"

#include "core/l10n.h"

// The message is stored as given and fills the placeholder only when errorDescription runs.
TalvoError TalvoError::transcriptionFailed(const QString& message) {
    TalvoError error(Kind::transcriptionFailed);
    error.message_ = message;
    return error;
}

// Shares message_ with transcriptionFailed, but here the text becomes the recovery suggestion and
// is not part of the description. An empty reason gives the same error as plain
// Kind::injectionFailed, with no suggestion.
TalvoError TalvoError::injectionFailedBecause(const QString& reason) {
    TalvoError error(Kind::injectionFailed);
    error.message_ = reason;
    return error;
}

TalvoError TalvoError::historySaveFailedBecause(StorageCause cause) {
    TalvoError error(Kind::historySaveFailed);
    error.storageCause_ = cause;
    return error;
}

// Has the same Kind as historySaveFailedBecause; only historyAudio_ tells them apart, so code that
// tests the kind alone treats both alike.
TalvoError TalvoError::historyAudioCopyFailed(StorageCause cause) {
    TalvoError error(Kind::historySaveFailed);
    error.historyAudio_ = true;
    error.storageCause_ = cause;
    return error;
}

// kind() then answers with the reason itself, so code looking for a lasting trouble of that kind
// must also test isRecordingCutShort().
TalvoError TalvoError::recordingCutShort(Kind reason) {
    TalvoError error(reason);
    error.cutShort_ = true;
    return error;
}

QString TalvoError::descriptionKey() const {
    switch (kind_) {
    case Kind::transcriptionFailed: return QStringLiteral("error.transcription_failed %@");
    case Kind::microphoneAccessDenied: return QStringLiteral("error.microphone_denied");
    case Kind::audioRecordingFailed: return QStringLiteral("error.recording_failed");
    case Kind::audioFileCorrupted: return QStringLiteral("error.audio_corrupted");
    case Kind::modelNotDownloaded: return QStringLiteral("error.model_not_downloaded");
    case Kind::modelDownloadFailed: return QStringLiteral("error.model_download_failed");
    case Kind::modelLoadFailed: return QStringLiteral("error.model_load_failed");
    case Kind::networkUnavailable: return QStringLiteral("error.network_unavailable");
    case Kind::insufficientDiskSpace: return QStringLiteral("error.disk_space");
    case Kind::insufficientRAM: return QStringLiteral("error.insufficient_ram");
    case Kind::clipboardAccessDenied: return QStringLiteral("error.clipboard_denied");
    case Kind::injectionFailed: return QStringLiteral("error.injection_failed");
    case Kind::accessibilityPermissionDenied: return QStringLiteral("error.accessibility_denied");
    case Kind::soundServerUnavailable: return QStringLiteral("error.sound_server_unavailable");
    case Kind::historySaveFailed:
        return historyAudio_ ? QStringLiteral("error.history_audio_copy_failed") : QStringLiteral("error.history_save_failed");
    }
    // Reached only if kind_ holds none of the listed values. The switch has no default, so the
    // compiler can warn when a new Kind is left out.
    return QString();
}

std::optional<QString> TalvoError::recoveryKey() const {
    switch (kind_) {
    case Kind::microphoneAccessDenied: return QStringLiteral("error.recovery.microphone");
    // A failed download and a missing network share one suggestion.
    case Kind::modelDownloadFailed:
    case Kind::networkUnavailable: return QStringLiteral("error.recovery.network");
    case Kind::insufficientDiskSpace: return QStringLiteral("error.recovery.disk_space");
    case Kind::insufficientRAM: return QStringLiteral("error.recovery.ram");
    case Kind::accessibilityPermissionDenied: return QStringLiteral("error.recovery.accessibility");
    case Kind::soundServerUnavailable: return QStringLiteral("error.recovery.sound_server");
    case Kind::historySaveFailed:
        if (historyAudio_) {
            // Each cause returns here, so a failed audio copy does not reach the switch below,
            // whose keys are for the entry.
            switch (storageCause_) {
            case StorageCause::diskFull: return QStringLiteral("error.recovery.history_audio.disk_full");
            case StorageCause::readOnly: return QStringLiteral("error.recovery.history_audio.read_only");
            case StorageCause::unknown: return QStringLiteral("error.recovery.history_audio");
            }
        }
        switch (storageCause_) {
        case StorageCause::diskFull: return QStringLiteral("error.recovery.history_save.disk_full");
        case StorageCause::readOnly: return QStringLiteral("error.recovery.history_save.read_only");
        case StorageCause::unknown: break;
        }
        return QStringLiteral("error.recovery.history_save");
    case Kind::transcriptionFailed:
    case Kind::audioRecordingFailed:
    case Kind::audioFileCorrupted:
    case Kind::modelNotDownloaded:
    case Kind::modelLoadFailed:
    case Kind::clipboardAccessDenied:
    case Kind::injectionFailed: return std::nullopt;
    }
    return std::nullopt;
}

QString TalvoError::errorDescription() const {
    const QString own = kind_ == Kind::transcriptionFailed ? L10n::string(descriptionKey(), {message_})
                                                           : L10n::string(descriptionKey());
    if (!cutShort_) return own;
    return L10n::string(QStringLiteral("error.recording_cut_short")) + QLatin1Char(' ') + own;
}

std::optional<QString> TalvoError::recoverySuggestion() const {
    // Must come before the key lookup: recoveryKey has nothing for injectionFailed, and the reason
    // would be lost.
    if (kind_ == Kind::injectionFailed && !message_.isEmpty()) return message_;
    const auto key = recoveryKey();
    if (!key) return std::nullopt;
    return L10n::string(*key);
}

// The base class is initialised before error_, so the description is read before the error is
// moved from.
TalvoErrorException::TalvoErrorException(TalvoError error)
    : MurmelaError(error.errorDescription()), error_(std::move(error)) {}
