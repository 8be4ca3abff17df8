// Dictations kept without a transcript (the "untranscribed" folder), their
// transcription on request from the history, and what the end of the
// program keeps: the dictation under way and the history entries the store
// still refuses.

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "audio/audio_recorder.h"
#include "audio/wav_file.h"
#include "controller/engine_lifecycle.h"
#include "core/async.h"
#include "core/console.h"
#include "core/l10n.h"
#include "history/history_audio_store.h"
#include "history/history_context.h"
#include "history/history_recovery.h"
#include "history/history_waveform.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "platform/paths.h"
#include "platform/settings_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <algorithm>

using namespace controller_detail;

namespace {

const QString kKeptAtExitKey = QStringLiteral("recordingsKeptAtExit");

// A copy of the kept recording in the private temporary folder, conditioned
// as a fresh recording is (the conditioning replaces its input): the kept
// file itself stays as it is until the transcript is in the history.
QString conditionedCopy(const QString& path) {
    const QString folder = SystemPaths::temporaryDirectory();
    if (folder.isEmpty()) return {};
    // Not a recorder's name: a run that ends meanwhile leaves no second
    // recording of the same dictation behind.
    const QString copy = folder + QStringLiteral("/kept_") + QFileInfo(path).fileName();
    QFile::remove(copy);
    if (!QFile::copy(path, copy)) return {};
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return AudioRecorder::padAudio(AudioRecorder::preprocessAudio(copy));
}

// Notes kept recordings for the next start's offer.
void noteKeptAtExit(const QStringList& names) {
    if (names.isEmpty()) return;
    QStringList noted =
        defaults().stringForKey(kKeptAtExitKey).value_or(QString()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    noted << names;
    defaults().setString(kKeptAtExitKey, noted.join(QLatin1Char('\n')));
    defaults().synchronize();
}

bool isStoreOnDisk(const ModelContainer* container) {
    return container && !container->path().isEmpty() && container->path() != QLatin1String(":memory:");
}

}  // namespace

UntranscribedRecordings AppViewModel::untranscribedRecordings() const { return UntranscribedRecordings(); }

// ---- The end of the program ---------------------------------------------------

void AppViewModel::applicationWillTerminate() {
    if (terminating_) return;
    terminating_ = true;
    cancelRecordingTimeout();

    // The dictation under way: recorded, or not yet transcribed.
    const std::shared_ptr<Dictation> d = current_;
    if (d && (environment_.recorder->isRecording() || d->recordingStartTime)) {
        std::optional<QString> recording;
        if (!d->recordingPath.isEmpty() && QFileInfo::exists(d->recordingPath)) recording = d->recordingPath;
        // The recorder closes a recording under way (its header complete) or
        // gives the file of a stop that was still conditioning it.
        const std::optional<QString> fromRecorder = environment_.recorder->endForTermination();
        if (!recording) recording = fromRecorder;
        if (recording) {
            QString error;
            if (const std::optional<QString> kept = untranscribedRecordings().keep(*recording, &error)) {
                Console::printLine(QStringLiteral("[SHUTDOWN] Dictation kept to be transcribed later: ") + *kept);
                noteKeptAtExit({QFileInfo(*kept).fileName()});
            } else {
                Console::printLine(QStringLiteral("[SHUTDOWN] ERROR - Dictation not kept: ") + error);
            }
        }
    }

    // History entries the store refused go to the recovery file.
    if (historyContext_ && historyContext_->hasChanges()) {
        QString error;
        if (historyContext_->save(&error)) {
            Console::printLine(QStringLiteral("[HISTORY] Pending entries saved"));
        } else if (!historyContext_->pendingInsertions().empty() && isStoreOnDisk(modelContainer_)) {
            QString writeError;
            const QString written =
                HistoryRecovery::write(modelContainer_->path(), historyContext_->pendingInsertions(), &writeError);
            if (!written.isEmpty())
                Console::printLine(QStringLiteral("[HISTORY] %1 pending entries kept in %2 for the next start")
                                       .arg(historyContext_->pendingInsertions().size())
                                       .arg(written));
            else
                Console::printLine(QStringLiteral("[HISTORY] ERROR - Pending entries lost: ") + writeError);
        }
    }
}

void AppViewModel::keepRecordingsOfAnEndedRun(const QString& folder) {
    if (folder.isEmpty()) return;
    const QStringList names = QDir(folder).entryList({QStringLiteral("*.wav")}, QDir::Files | QDir::NoSymLinks, QDir::Name);
    // One recording's files by its own name, earliest step first.
    QMap<QString, QStringList> byRecording;
    for (const QString& name : names) {
        // The copies a transcription of a kept recording was working on.
        if (name.contains(QLatin1String("kept_"))) {
            QFile::remove(folder + QLatin1Char('/') + name);
            continue;
        }
        if (!AudioRecorder::isRecordingFileName(name)) continue;
        const qsizetype at = name.indexOf(QLatin1String("recording_"));
        byRecording[name.mid(at)] << name;
    }
    const auto stage = [](const QString& name) {
        return name.startsWith(QLatin1String("padded_")) ? 2 : name.startsWith(QLatin1String("preproc_")) ? 1 : 0;
    };
    const bool debugKeeps = boolSetting(SettingsKeys::debugLoggingEnabled, false);
    QStringList kept;
    for (QStringList files : byRecording) {
        std::sort(files.begin(), files.end(), [&](const QString& a, const QString& b) { return stage(a) < stage(b); });
        const QString complete = files.front();
        if (stage(complete) == 2 && debugKeeps) continue;
        // A file without audio holds nothing dictated: the clean-up takes it.
        const std::unique_ptr<WavFileReader> audio = WavFileReader::open(folder + QLatin1Char('/') + complete);
        if (!audio || audio->length() == 0) continue;
        QString error;
        if (const std::optional<QString> moved = untranscribedRecordings().keep(folder + QLatin1Char('/') + complete, &error)) {
            Console::printLine(QStringLiteral("[STARTUP] Dictation of an ended run kept to be transcribed: ") + *moved);
            kept << QFileInfo(*moved).fileName();
        } else {
            Console::printLine(QStringLiteral("[STARTUP] ERROR - Dictation of an ended run not kept: ") + error);
        }
    }
    noteKeptAtExit(kept);
    if (!kept.isEmpty()) emit keptRecordingsChanged();
}

QStringList AppViewModel::takeRecordingsKeptAtExit() {
    const QStringList noted =
        defaults().stringForKey(kKeptAtExitKey).value_or(QString()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (defaults().hasStoredValue(kKeptAtExitKey)) defaults().removeObject(kKeptAtExitKey);
    QStringList waiting;
    const UntranscribedRecordings folder = untranscribedRecordings();
    for (const QString& name : noted)
        if (folder.entry(name)) waiting << name;
    return waiting;
}

void AppViewModel::restorePendingHistory() {
    HistoryContext* context = historyContext();
    if (!context || !isStoreOnDisk(modelContainer_)) return;
    QStringList files;
    std::vector<TranscriptionRecordPtr> found;
    for (const QString& path : HistoryRecovery::candidatePaths(modelContainer_->path())) {
        if (!QFileInfo::exists(path)) continue;
        QString error;
        if (!HistoryRecovery::read(path, found, &error)) {
            Console::printLine(QStringLiteral("[HISTORY] ERROR - Recovery file not read: ") + error);
            continue;
        }
        files << path;
    }
    if (files.isEmpty()) return;
    // An entry the store has already (the file of a run whose last save
    // went through after all) is not added twice.
    QString error;
    const std::optional<std::vector<TranscriptionRecordPtr>> stored = context->fetch({}, &error);
    if (!stored) {
        Console::printLine(QStringLiteral("[HISTORY] ERROR - Recovery postponed, the store cannot be read: ") + error);
        return;
    }
    QSet<QUuid> known;
    for (const TranscriptionRecordPtr& record : *stored) known.insert(record->id());
    int added = 0;
    for (const TranscriptionRecordPtr& record : found) {
        if (known.contains(record->id())) continue;
        known.insert(record->id());
        context->insert(record);
        ++added;
    }
    if (!context->save(&error)) {
        // Still refused: pending again, told, tried again, and kept at the next end.
        Console::printLine(QStringLiteral("[HISTORY] ERROR - Failed to save recovered entries: ") + error);
        tellHistorySaveFailed(error);
        historySaveRetry_->start();
        return;
    }
    for (const QString& path : files) QFile::remove(path);
    restoredHistoryEntries_ = added;
    Console::printLine(QStringLiteral("[HISTORY] %1 entries recovered from the last run").arg(added));
}

// ---- Kept recordings, transcribed on request ------------------------------------

bool AppViewModel::deleteKeptRecording(const QString& fileName) {
    if (keptInTranscription_ == fileName) return false;
    const bool removed = untranscribedRecordings().remove(fileName);
    if (removed) emit keptRecordingsChanged();
    return removed;
}

QCoro::Task<AppViewModel::KeptRecordingOutcome> AppViewModel::transcribeKeptRecording(QString fileName) {
    KeptRecordingOutcome outcome;
    const std::optional<UntranscribedRecordings::Entry> entry = untranscribedRecordings().entry(fileName);
    if (!entry) {
        outcome.failure = L10n::string(QStringLiteral("history.untranscribed.unreadable"));
        co_return outcome;
    }
    if (keptInTranscription_ || current_ || dictationUnderWay(state())) {
        outcome.failure = L10n::string(QStringLiteral("history.untranscribed.busy"));
        co_return outcome;
    }
    QPointer<AppViewModel> self(this);
    keptInTranscription_ = fileName;
    emit keptRecordingsChanged();
    const auto finish = [self, fileName] {
        if (!self || self->keptInTranscription_ != fileName) return;
        self->keptInTranscription_.reset();
        emit self->keptRecordingsChanged();
    };

    const QString audio = conditionedCopy(entry->path);
    if (audio.isEmpty()) {
        finish();
        outcome.failure = L10n::string(QStringLiteral("history.untranscribed.unreadable"));
        co_return outcome;
    }
    Console::printLine(QStringLiteral("[HISTORY] Transcribing kept recording ") + fileName);
    TranscriptionResult result;
    try {
        co_await engine_->initializeTranscriptionEngine();
        if (!self) co_return outcome;
        const std::shared_ptr<TranscriptionEngine> engine = engine_->transcriptionEngine();
        if (!engine) throw TranscriptionErrorException(TranscriptionError::modelNotLoaded());
        result = co_await engine->transcribe(audio, TranscriptionOptions());
    } catch (...) {
        const QString why = describeFailure(std::current_exception(), kUnknownFailure);
        QFile::remove(audio);
        if (!self) co_return outcome;
        finish();
        Console::printLine(QStringLiteral("[HISTORY] ERROR - Kept recording not transcribed: ") + why);
        outcome.failure = L10n::string(QStringLiteral("history.untranscribed.failed %@"), {why});
        co_return outcome;
    }
    QFile::remove(audio);
    if (!self) co_return outcome;
    const QString text = result.text.trimmed();
    if (text.isEmpty()) {
        finish();
        outcome.failure = L10n::string(QStringLiteral("history.untranscribed.empty"));
        co_return outcome;
    }

    // An ordinary entry from now on: the text, its recording when the
    // history keeps audio, dated when it was said.
    HistoryContext* context = historyContext();
    if (!context) {
        finish();
        outcome.failure = L10n::string(QStringLiteral("history.untranscribed.failed %@"),
                                       {QStringLiteral("The history store is not open")});
        co_return outcome;
    }
    std::optional<QString> audioFileName;
    if (boolSetting(QStringLiteral("historyKeepAudioEnabled"), true)) {
        int code = 0;
        audioFileName = HistoryAudioStore::shared().importRecording(entry->path, &code);
        if (!audioFileName) setError(TalvoError::historyAudioCopyFailed(historyStorageCause(HistoryAudioStore::shared().directoryURL(), code)));
    }
    auto record = std::make_shared<TranscriptionRecord>(text, std::nullopt, QStringLiteral("auto"), entry->duration,
                                                        audioFileName);
    if (entry->recordedAt.isValid()) record->setTimestamp(entry->recordedAt);
    context->insert(record);
    QString error;
    if (!context->save(&error)) {
        Console::printLine(QStringLiteral("[HISTORY] ERROR - Failed to save: ") + error);
        tellHistorySaveFailed(error);
        historySaveRetry_->start();
    } else {
        historySaved();
    }
    // The entry holds the text now (saved, or kept and tried again): the
    // recording leaves the folder of untranscribed ones.
    untranscribedRecordings().remove(fileName);
    Console::printLine(QStringLiteral("[HISTORY] Kept recording transcribed: ") + fileName);
    finish();
    outcome.record = record;
    if (audioFileName) {
        if (const std::optional<QString> path = HistoryAudioStore::shared().audioURL(audioFileName)) {
            const auto compute = [path = *path] { return computeWaveformBuckets(path, 120); };
            QCoro::Task<std::optional<std::vector<float>>> computing = async::onWorkerPool(compute);
            const std::optional<std::vector<float>> values = co_await std::move(computing);
            // The record's context saves the change by itself.
            if (self && values && !values->empty()) record->setAudioWaveform(encodeWaveformBuckets(*values));
        }
    }
    co_return outcome;
}
