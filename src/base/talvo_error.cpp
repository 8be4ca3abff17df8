#include "base/talvo_error.h"

#include "core/l10n.h"

TalvoError TalvoError::transcriptionFailed(const QString& message) {
    TalvoError error(Kind::transcriptionFailed);
    error.message_ = message;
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
    }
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
    if (kind_ == Kind::transcriptionFailed) return L10n::string(descriptionKey(), {message_});
    return L10n::string(descriptionKey());
}

std::optional<QString> TalvoError::recoverySuggestion() const {
    const auto key = recoveryKey();
    if (!key) return std::nullopt;
    return L10n::string(*key);
}

TalvoErrorException::TalvoErrorException(TalvoError error)
    : error_(std::move(error)), what_(error_.errorDescription().toUtf8()) {}
