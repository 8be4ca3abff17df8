// History saving and maintenance, the transcript file hand-off and the
// front-application tracking.

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "core/async.h"
#include "core/console.h"
#include "history/file_output_service.h"
#include "history/history_audio_store.h"
#include "history/history_context.h"
#include "history/history_maintenance.h"
#include "platform/model_container.h"
#include "history/history_waveform.h"
#include "history/recording_archiver.h"
#include "history/transcription_record.h"
#include "platform/settings_keys.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <cerrno>

#include <sys/statvfs.h>
#include <unistd.h>

#include <qcoro/qcorofuture.h>

using namespace controller_detail;

namespace {

// Attaches the waveform of the record's audio once it is computed.
QCoro::Task<> attachWaveform(QPointer<AppViewModel> viewModel, std::shared_ptr<HistoryContext> context,
                             TranscriptionRecordPtr record, QString audioPath) {
    // The path is captured by value because the computation runs on a worker thread.
    const auto compute = [audioPath] { return computeWaveformBuckets(audioPath, 120); };
    QCoro::Task<std::optional<std::vector<float>>> computing = async::onWorkerPool(compute);
    const std::optional<std::vector<float>> values = co_await std::move(computing);
    // The controller may have gone during the computation, so it is checked before the record is
    // touched. The record and context are held by shared pointers and stay valid either way.
    // Without values the record simply keeps no waveform.
    if (!viewModel || !values || values->empty()) co_return;
    record->setAudioWaveform(encodeWaveformBuckets(*values));
    context->save();
}

}  // namespace

namespace controller_detail {

namespace {
// Error code of the latest import, 0 when it succeeded or its failure has already been told.
// importHistoryRecording writes it and saveToHistory reads it, so an entry's import has to run
// before its save.
int lastImportFailure = 0;
}  // namespace

std::optional<QString> importHistoryRecording(const QString& audioPath) {
    int code = 0;
    std::optional<QString> name = HistoryAudioStore::shared().importRecording(audioPath, &code);
    // A failure without a code becomes EIO, so a failed import never looks like the 0 of a
    // successful one.
    lastImportFailure = name ? 0 : (code != 0 ? code : EIO);
    return name;
}

int lastHistoryImportFailure() { return lastImportFailure; }

// Finds the cause in order of certainty: the error code first, then the state of the file system,
// then the permissions of the folder and the file. If none of them explains the failure, the
// answer is unknown.
TalvoError::StorageCause historyStorageCause(const QString& path, int errorCode) {
    using Cause = TalvoError::StorageCause;
    if (errorCode == ENOSPC || errorCode == EDQUOT) return Cause::diskFull;
    if (errorCode == EROFS || errorCode == EACCES || errorCode == EPERM) return Cause::readOnly;
    // The nearest folder that exists tells the rest.
    QString folder = QFileInfo(path).isDir() ? path : QFileInfo(path).absolutePath();
    // Climbs to an existing folder, because statvfs and access fail on a missing path. With only
    // /data present, the path /data/app/audio starts at /data/app and ends at /data.
    while (!folder.isEmpty() && !QFileInfo(folder).isDir() && folder != QLatin1String("/"))
        folder = QFileInfo(folder).absolutePath();
    const QByteArray where = QFile::encodeName(folder);
    struct statvfs fileSystem {};
    if (::statvfs(where.constData(), &fileSystem) == 0) {
        if (fileSystem.f_flag & ST_RDONLY) return Cause::readOnly;
        // f_bavail counts the blocks open to unprivileged processes, so the disk can be full here
        // while root still has a reserve.
        if (fileSystem.f_bavail == 0) return Cause::diskFull;
    }
    if (::access(where.constData(), W_OK) != 0) return Cause::readOnly;
    // A file can be write-protected inside a writable folder, so it is tested separately.
    if (QFileInfo(path).isFile() && ::access(QFile::encodeName(path).constData(), W_OK) != 0) return Cause::readOnly;
    return Cause::unknown;
}

void archiveRecording(const QString& audioPath, const QString& rawText, const QString& processedText,
                      const QString& engine, const std::optional<QString>& language, double duration,
                      const std::optional<QVariantMap>& diagnostics) {
    // The archiver checks its own setting and never fails towards the caller.
    RecordingArchiver::shared().archive(audioPath, rawText, processedText, engine, language, duration, diagnostics);
}

}  // namespace controller_detail

// Created on first use and kept from then on. Returns null as long as there is no model container,
// so callers check the result.
HistoryContext* AppViewModel::historyContext() {
    if (!historyContext_ && modelContainer_) {
        historyContext_ = std::make_shared<HistoryContext>(modelContainer_);
        historyContext_->setAutosaveEnabled(true);
        // Any save that takes everything pending (an autosave too) ends a
        // failure that was told.
        connect(historyContext_.get(), &HistoryContext::didSave, this, [this] {
            // A save can leave other changes pending; only when none remain is the failure over.
            if (historyContext_ && !historyContext_->hasChanges()) historySaved();
        });
    }
    return historyContext_.get();
}

// Inserts the entry, settles the error of the recording's copy, saves, and then starts the
// waveform. The record stays in the context even if the save fails, which is what lets
// retryHistorySave pick it up without the text being passed again.
void AppViewModel::saveToHistory(const QString& text, const QString& rawText, double duration,
                                 std::optional<QString> audioFileName) {
    if (!boolSetting(QStringLiteral("historyEnabled"), true)) {
        Console::printLine(QStringLiteral("[HISTORY] Skipped - history disabled"));
        return;
    }
    HistoryContext* context = historyContext();
    if (!context) return;
    const bool modified = text != rawText;
    Console::printLine(QStringLiteral("[HISTORY] Saving transcription:"));
    Console::printPrivateLine(QStringLiteral("[HISTORY]   Final: ") + prefixCharacters(text, 50) + QStringLiteral("..."));
    Console::printPrivateLine(QStringLiteral("[HISTORY]   Original: ") + prefixCharacters(rawText, 50) + QStringLiteral("..."));
    Console::printLine(QStringLiteral("[HISTORY]   Was modified: ") + boolText(modified));
    // The raw text is stored only when it differs: "hello" turned into "Hello." keeps "hello" as
    // the original, while identical texts store none.
    auto record = std::make_shared<TranscriptionRecord>(text, modified ? std::optional<QString>(rawText) : std::nullopt,
                                                        QStringLiteral("auto"), duration, audioFileName);
    context->insert(record);
    Console::printLine(QStringLiteral("[HISTORY] Record inserted - originalText stored: ") +
                       boolText(record->originalText().has_value()));
    // The recording's copy for this entry failed: told as the store's
    // failure is, with its cause; a later copy that goes through ends it.
    const bool keepsAudio = boolSetting(QStringLiteral("historyKeepAudioEnabled"), true);
    // A missing file name alone is no failure, since there may have been no import; the recorded
    // code tells the two apart.
    if (keepsAudio && !audioFileName && lastHistoryImportFailure() != 0) {
        const TalvoError told = TalvoError::historyAudioCopyFailed(
            historyStorageCause(HistoryAudioStore::shared().directoryURL(), lastHistoryImportFailure()));
        // Cleared once told, so a later entry without an import of its own does not report the
        // same failure again. The cause above has to be worked out before this.
        lastImportFailure = 0;
        setError(told);
    } else if (audioFileName && error() && error()->kind() == TalvoError::Kind::historySaveFailed &&
               error()->isHistoryAudioCopy()) {
        setError(std::nullopt);
    }
    // From here on this local hides the error() accessor, so the checks of the current error have
    // to come before it.
    QString error;
    if (!context->save(&error)) {
        Console::printLine(QStringLiteral("[HISTORY] ERROR - Failed to save: ") + error);
        // The entry stays pending in the context: the user is told, and the
        // save is tried again until it goes through.
        tellHistorySaveFailed(error);
        // retryHistorySave starts the timer again after each further failure, and historySaved
        // stops it.
        historySaveRetry_->start();
    } else {
        Console::printLine(QStringLiteral("[HISTORY] Save successful"));
        // This leaves an audio copy failure set just above in place, because historySaved spares
        // that kind.
        historySaved();
    }

    // Runs after a failed save too. attachWaveform saves the whole context when it finishes, so
    // that save can also carry an entry still pending from here.
    if (audioFileName) {
        if (const std::optional<QString> path = HistoryAudioStore::shared().audioURL(audioFileName))
            attachWaveform(QPointer<AppViewModel>(this), historyContext_, record, *path);
    }
}

void AppViewModel::retryHistorySave() {
    HistoryContext* context = historyContext();
    if (!context) return;
    // An autosave may have written the entries in the meantime; then only the retry and the error
    // are left to end.
    if (!context->hasChanges()) {
        historySaved();
        return;
    }
    QString error;
    if (!context->save(&error)) {
        Console::printLine(QStringLiteral("[HISTORY] ERROR - Failed to save again: ") + error);
        historySaveRetry_->start();
        return;
    }
    Console::printLine(QStringLiteral("[HISTORY] Pending entries saved"));
    historySaved();
}

// Reached from the didSave handler as well as from the explicit saves, so it may run twice for one
// save; the second run finds the timer stopped and the error cleared.
void AppViewModel::historySaved() {
    historySaveRetry_->stop();
    // The failure that was told is over (a recording's copy that failed stays told).
    if (error() && error()->kind() == TalvoError::Kind::historySaveFailed && !error()->isHistoryAudioCopy())
        setError(std::nullopt);
}

// Reads the cause from the wording of the store's message, ignoring case: "attempt to write a
// readonly database" gives readOnly, "disk is full" gives diskFull. The read-only words are tested
// first and win if both appear.
void AppViewModel::tellHistorySaveFailed(const QString& storeError) {
    using Cause = TalvoError::StorageCause;
    Cause cause = Cause::unknown;
    const QString lowered = storeError.toLower();
    if (lowered.contains(QLatin1String("readonly")) || lowered.contains(QLatin1String("read-only")))
        cause = Cause::readOnly;
    else if (lowered.contains(QLatin1String("full")))
        cause = Cause::diskFull;
    // Only a message that names no cause leads to a look at the place where the store lies.
    if (cause == Cause::unknown && modelContainer_) cause = historyStorageCause(modelContainer_->path());
    setError(TalvoError::historySaveFailedBecause(cause));
}

void AppViewModel::purgeOldHistory() {
    // Asks whether a value is stored, because a stored 0 must stay distinct from no value. Unset
    // means 30 days; 0 or a negative number turns purging off.
    const qint64 days = defaults().hasStoredValue(QStringLiteral("historyRetentionDays"))
                            ? defaults().integerForKey(QStringLiteral("historyRetentionDays"))
                            : 30;
    if (days <= 0) return;
    HistoryContext* context = historyContext();
    if (!context) return;
    const HistoryPurgeResult result =
        purgeExpiredHistory(*context, days, QDateTime::currentDateTime(), HistoryAudioStore::shared());
    if (result.error) {
        Console::printLine(QStringLiteral("[ERROR] Failed to purge old history: ") + *result.error);
    } else if (result.deletedCount > 0) {
        Console::printLine(QStringLiteral("[INFO] Purged %1 old transcription(s)").arg(result.deletedCount));
    }
}

// Deletes kept audio files that no record names. Each step before the sweep must succeed, because
// a missing or incomplete list of names would make recordings still in use look orphaned.
QCoro::Task<> AppViewModel::removeOrphanedHistoryAudio() {
    HistoryContext* context = historyContext();
    if (!context) co_return;
    QString error;
    // A store started afresh keeps the recordings its lost records may name.
    if (!keepAudioOfEarlierHistory(*context->container(), HistoryAudioStore::shared(), &error)) {
        Console::printLine(QStringLiteral("[ERROR] Kept recordings not swept: ") + error);
        co_return;
    }
    // The names are gathered here and copied into the sweep, so the worker thread never touches
    // the context.
    const std::optional<QSet<QString>> keeping = referencedHistoryAudioFileNames(*context, &error);
    // An unreadable store names nothing: then nothing may be swept.
    if (!keeping) {
        Console::printLine(QStringLiteral("[ERROR] Kept recordings not swept: ") + error);
        co_return;
    }
    // The store spares what it imports meanwhile: a dictation's recording is
    // imported before its record is saved.
    const auto sweep = [names = *keeping] { HistoryAudioStore::shared().removeOrphanedFiles(names); };
    QCoro::Task<> sweeping = async::onWorkerPool(sweep);
    co_await std::move(sweeping);
}

// Queues the transcript without waiting, so a failed write is not noticed here;
// writeToOutputFileChecked is the variant that reports it.
void AppViewModel::writeToOutputFile(const QString& text, const QString& rawText, double duration) {
    if (!defaults().value(SettingsKeys::outputToFile) || !outputFileURL_) return;
    FileOutputService::shared().enqueueWrite(text, text != rawText ? std::optional<QString>(rawText) : std::nullopt,
                                             transformationLabels(), targetLanguage(), duration,
                                             outputFileURL_->toLocalFile());
}

// Yields true when file output is off or no file is chosen, since nothing was there to fail; false
// means that a requested write did not happen. The texts are taken by value so that the coroutine
// owns them while suspended.
QCoro::Task<bool> AppViewModel::writeToOutputFileChecked(QString text, QString rawText, double duration) {
    if (!defaults().value(SettingsKeys::outputToFile) || !outputFileURL_) co_return true;
    // Queued behind the earlier lines, so the order stays; awaited, so a
    // failure is known before the text is let go.
    QFuture<FileOutputResult> result = FileOutputService::shared().enqueueWrite(
        text, text != rawText ? std::optional<QString>(rawText) : std::nullopt, transformationLabels(),
        targetLanguage(), duration, outputFileURL_->toLocalFile());
    const FileOutputResult outcome = co_await result;
    if (!outcome.written) Console::printLine(QStringLiteral("[OUTPUT] Failed to write transcript: ") + outcome.error);
    co_return outcome.written;
}

void AppViewModel::resolveOutputFileURL() {
    // There are no security-scoped bookmarks here: the chosen path is the choice.
    const std::optional<QString> path = defaults().stringForKey(SettingsKeys::outputFilePath);
    // An absent or empty path leaves the current output file as it is.
    if (path && !path->isEmpty()) setOutputFileURL(QUrl::fromLocalFile(*path));
}

void AppViewModel::observeFrontmostApp() {
    // The last application in front other than this one, read when the
    // desktop's active window changes (and once now).
    const auto look = [this] {
        const std::optional<RunningApplication> front = environment_.desktop->frontmostApplication();
        // Repeated notices for the same application stop here.
        if (!front || front == lastSeenFrontApp_) return;
        // Recorded before the test for this application, so that coming back is noticed. Going
        // from an editor to this application and back updates the last seen one each time, while
        // lastExternalFrontApp_ stays the editor throughout.
        lastSeenFrontApp_ = front;
        if (sameBundle(front->bundleIdentifier, environment_.desktop->ownBundleIdentifier())) return;
        lastExternalFrontApp_ = front;
    };
    environment_.desktop->observeFrontmostChanges(this, look);
    // Without this first look, lastExternalFrontApp_ would stay unset until the active window next
    // changes.
    look();
}
