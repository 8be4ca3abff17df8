/*
 * Turns the failures and refusals of a dictation into the texts and buttons the user sees. Every
 * ending that failed is built by failedNotice, which appends the way to a kept recording;
 * fromError and nothingHeard then replace its title. The refusals fill a notice themselves, except
 * refusedForError, which reuses fromError and overwrites what would read as a failed dictation.
 * All functions are free of shared state: they read their arguments and the localized strings, and
 * the caller fills in `dictation` afterwards.
 */
#include "controller/dictation_notice.h"

#include "core/l10n.h"

#include <algorithm>
#include <cmath>

namespace {

// An engine's load or download message that says the download server could
// not be reached (the texts of the downloaders and of Qt's network layer).
bool mentionsNetwork(const QString& reason) {
    // Matched as plain substrings of the lowered text, so each marker must be written in lower
    // case. "Connection refused" becomes "connection refused" and matches "connection"; a marker
    // with a capital would never match.
    static const char* const markers[] = {"network", "host",  "resolve", "connection", "unreachable",
                                          "stalled", "timed out", "ssl", "tls", "model hub", "proxy"};
    const QString lower = reason.toLower();
    for (const char* marker : markers)
        if (lower.contains(QLatin1String(marker))) return true;
    return false;
}

// The strings and the optional are taken by value and moved into the notice, so a caller can give
// up its kept path without a copy. `actions` holds only the ways out that belong to the cause;
// showRecording is not for the caller to pass, since it is added here.
DictationNotice failedNotice(QString message, QString recovery, QList<DictationNotice::Action> actions,
                             std::optional<QString> kept, QString detail) {
    DictationNotice notice;
    notice.kind = DictationNotice::Kind::failed;
    notice.title = L10n::string("notice.failed.title");
    notice.message = std::move(message);
    notice.recovery = std::move(recovery);
    notice.actions = std::move(actions);
    notice.keptRecording = std::move(kept);
    // Tested on the notice's own member, after the move. Appending puts showRecording last, behind
    // the ways out of the cause: {chooseEngine} with a kept recording becomes {chooseEngine,
    // showRecording}.
    if (notice.keptRecording) notice.actions << DictationNotice::Action::showRecording;
    notice.detail = std::move(detail);
    return notice;
}

}  // namespace

QString DictationNotice::fullText() const {
    // Only parts with text are collected, so the join leaves no double or trailing space. The kept
    // recording adds its fixed sentence, not its path, which keeps the path out of the texts shown
    // to the user.
    QStringList parts;
    if (!message.isEmpty()) parts << message;
    if (keptRecording) parts << keptRecordingSentence();
    if (!recovery.isEmpty()) parts << recovery;
    return parts.join(QLatin1Char(' '));
}

QString DictationNotice::actionTitle(Action action) {
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when an action is added. The empty string below is reached only by a value outside the
    // enumeration.
    switch (action) {
    case Action::downloadModel: return L10n::string("notice.action.download_model");
    case Action::chooseEngine: return L10n::string("notice.action.choose_engine");
    case Action::openSettings: return L10n::string("notice.action.open_settings");
    case Action::showRecording: return L10n::string("notice.action.show_recording");
    }
    return QString();
}

QString DictationNotice::keptRecordingSentence() { return L10n::string("notice.kept"); }

DictationNotice DictationNotice::fromError(const TalvoError& error, std::optional<QString> keptRecording) {
    // Stays empty for the kinds that just break: the notice then has no button of its own, only
    // showRecording when a recording was kept.
    QList<Action> actions;
    switch (error.kind()) {
    case TalvoError::Kind::modelNotDownloaded:
    case TalvoError::Kind::modelDownloadFailed: actions = {Action::downloadModel, Action::chooseEngine}; break;
    case TalvoError::Kind::modelLoadFailed:
    case TalvoError::Kind::insufficientRAM:
    case TalvoError::Kind::transcriptionFailed: actions = {Action::chooseEngine}; break;
    case TalvoError::Kind::microphoneAccessDenied:
    case TalvoError::Kind::audioRecordingFailed:
    case TalvoError::Kind::accessibilityPermissionDenied: actions = {Action::openSettings}; break;
    case TalvoError::Kind::audioFileCorrupted:
    case TalvoError::Kind::networkUnavailable:
    case TalvoError::Kind::insufficientDiskSpace:
    case TalvoError::Kind::clipboardAccessDenied:
    case TalvoError::Kind::soundServerUnavailable:
    case TalvoError::Kind::historySaveFailed:
    case TalvoError::Kind::injectionFailed: break;
    }
    // The readable description becomes the message, while the error's raw message goes to
    // `detail`. An error without a recovery suggestion gives an empty recovery, which fullText
    // leaves out.
    DictationNotice notice = failedNotice(error.errorDescription(), error.recoverySuggestion().value_or(QString()),
                                          actions, std::move(keptRecording), error.message());
    // A recording cut short still goes on to be transcribed and pasted: the
    // title says what happened to it, not that the dictation failed.
    notice.title = L10n::string(error.isRecordingCutShort() ? "notice.cut_short.title" : "notice.failed.generic_title");
    return notice;
}

DictationNotice DictationNotice::fromTranscriptionFailure(const TranscriptionFailure& failure,
                                                          std::optional<QString> keptRecording) {
    const TranscriptionError& error = failure.error;
    const QString engine = displayName(failure.engine);
    const QString detail = error.errorDescription();
    using Kind = TranscriptionError::Kind;
    // Comes before the switch on purpose: a language that no engine serves may arrive with any
    // error kind, and the kind's own text would send the user to the wrong cure.
    if (failure.unservedLanguage)
        return failedNotice(L10n::string("notice.reason.language %@", {*failure.unservedLanguage}),
                            L10n::string("notice.recovery.language"),
                            {Action::chooseEngine}, std::move(keptRecording), detail);
    switch (error.kind()) {
    case Kind::insufficientRAM:
        return failedNotice(L10n::string("notice.reason.memory %@", {engine}),
                            L10n::string("notice.recovery.memory"),
                            {Action::chooseEngine}, std::move(keptRecording), detail);
    case Kind::insufficientDiskSpace:
        return failedNotice(L10n::string("notice.reason.disk_space"), L10n::string("error.recovery.disk_space"), {},
                            std::move(keptRecording), detail);
    case Kind::engineNotAvailable:
    case Kind::modelUnavailable:
        return failedNotice(L10n::string("notice.reason.engine_unavailable %@", {engine}),
                            L10n::string("notice.recovery.choose_engine"),
                            {Action::chooseEngine}, std::move(keptRecording), detail);
    case Kind::timeout:
        return failedNotice(L10n::string("notice.reason.timeout"), L10n::string("notice.recovery.choose_engine"),
                            {Action::chooseEngine}, std::move(keptRecording), detail);
    case Kind::modelNotDownloaded:
    case Kind::modelNotLoaded:
    case Kind::modelLoadFailed:
        // modelNotDownloaded is a missing model whatever modelPresent says; the other two kinds
        // are one only when modelPresent is false. A modelLoadFailed with the model present goes
        // on to the load message below, which offers the settings instead of a download.
        if (!failure.modelPresent || error.kind() == Kind::modelNotDownloaded) {
            // The error's own reason tells a failed download from a model that was never fetched:
            // "Host not found" gives the network text, an empty reason gives the plain one. The
            // buttons are the same for both.
            if (mentionsNetwork(error.reason()))
                return failedNotice(L10n::string("notice.reason.model_missing_network %@", {engine}),
                                    L10n::string("notice.recovery.model_missing_network"),
                                    {Action::downloadModel, Action::chooseEngine}, std::move(keptRecording), detail);
            return failedNotice(L10n::string("notice.reason.model_missing %@", {engine}),
                                L10n::string("notice.recovery.model_missing"),
                                {Action::downloadModel, Action::chooseEngine}, std::move(keptRecording), detail);
        }
        return failedNotice(L10n::string("notice.reason.model_load %@", {engine}),
                            L10n::string("notice.recovery.choose_engine"),
                            {Action::chooseEngine, Action::openSettings}, std::move(keptRecording), detail);
    case Kind::invalidAudioFormat:
    case Kind::transcriptionFailed:
    case Kind::audioConversionFailed:
    case Kind::emptyAudio:
    case Kind::cancelled: break;
    }
    // Shared by the kinds that break out of the switch: the engine is named, and the exact cause
    // stays in `detail`.
    return failedNotice(L10n::string("notice.reason.transcription %@", {engine}),
                        L10n::string("notice.recovery.choose_engine"),
                        {Action::chooseEngine}, std::move(keptRecording), detail);
}

DictationNotice DictationNotice::emptyTranscript(EngineType engine, std::optional<QString> keptRecording) {
    return failedNotice(L10n::string("notice.reason.no_words %@", {displayName(engine)}),
                        L10n::string("notice.recovery.no_words"),
                        {Action::chooseEngine}, std::move(keptRecording),
                        QStringLiteral("empty transcript over audio that is not silent"));
}

int DictationNotice::indicatorPercent(double levelDb) {
    // The indicator's own scale: 0 at -40 dBFS, tripled, full from about -22.
    const double share = std::min(1.0, 3.0 * (std::clamp(levelDb, -40.0, 15.0) + 40.0) / 55.0);
    return int(std::lround(share * 100.0));
}

DictationNotice DictationNotice::nothingHeard(const std::optional<QString>& microphone,
                                              std::optional<double> loudestLevelDb,
                                              std::optional<QString> keptRecording) {
    // A level that was never read is taken as -120, which clamps to -40 and shows as 0 percent.
    // The log detail below still says "unknown", so the two cases can be told apart there.
    const QString percent = QString::number(indicatorPercent(loudestLevelDb.value_or(-120.0)));
    // A name made only of spaces counts as no name. The two keys take different numbers of
    // arguments, so key and argument list have to change together.
    const bool named = microphone && !microphone->trimmed().isEmpty();
    const QString message =
        named ? L10n::string(QStringLiteral("notice.reason.nothing_heard %@ %@"), {microphone->trimmed(), percent})
              : L10n::string(QStringLiteral("notice.reason.nothing_heard_unnamed %@"), {percent});
    DictationNotice notice = failedNotice(message, L10n::string("notice.recovery.nothing_heard"), {Action::openSettings},
                                          std::move(keptRecording),
                                          QStringLiteral("nothing heard: loudest level %1 dBFS")
                                              .arg(loudestLevelDb ? QString::number(*loudestLevelDb, 'f', 1)
                                                                  : QStringLiteral("unknown")));
    notice.title = L10n::string("notice.nothing_heard.title");
    return notice;
}

DictationNotice DictationNotice::refusedWhileBusy(const QString& stateTitle) {
    // No action is set, as there is nothing to choose but to wait. keptRecording stays empty in
    // the refusals too, since no recording was made.
    DictationNotice notice;
    notice.kind = Kind::refused;
    notice.title = L10n::string("notice.refused.title");
    notice.message = L10n::string("notice.reason.busy %@", {stateTitle});
    notice.recovery = L10n::string("notice.recovery.busy");
    notice.detail = QStringLiteral("start refused while the previous dictation is under way");
    return notice;
}

DictationNotice DictationNotice::refusedForLanguage(const QString& message, const QString& recovery) {
    DictationNotice notice;
    notice.kind = Kind::refused;
    notice.title = L10n::string("notice.refused.title");
    notice.message = message;
    notice.recovery = recovery;
    notice.actions = {Action::chooseEngine};
    notice.detail = QStringLiteral("start refused: no engine serves the chosen language");
    return notice;
}

DictationNotice DictationNotice::refusedForMissingModel(const QString& modelName) {
    DictationNotice notice;
    notice.kind = Kind::refused;
    notice.title = L10n::string("notice.refused.title");
    // Uses the same strings as a failed transcription with a missing model, but fills the
    // placeholder with the model's name where that one gives the engine's.
    notice.message = L10n::string("notice.reason.model_missing %@", {modelName});
    notice.recovery = L10n::string("notice.recovery.model_missing");
    notice.actions = {Action::downloadModel, Action::chooseEngine};
    notice.detail = QStringLiteral("start refused: the chosen engine's model is not here");
    return notice;
}

DictationNotice DictationNotice::refusedForError(const TalvoError& error) {
    // Called without a recording, so showRecording cannot be among the actions. Message, recovery
    // and ways out are kept; kind, title and detail are replaced because nothing was recorded.
    DictationNotice notice = fromError(error);
    notice.kind = Kind::refused;
    notice.title = L10n::string("notice.refused.title");
    notice.detail = QStringLiteral("start refused: ") + error.message();
    return notice;
}
