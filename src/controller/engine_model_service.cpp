/*
 * Fetches, checks, deletes and chooses the speech models kept on disk, and tells its listeners
 * when anything about them changes. It holds few facts itself: settings, the Whisper manager and
 * the download record keep theirs, while failures and cancellations are remembered here, and
 * signals from all of them are passed on as changed(). A download marks itself as running before
 * it first waits, awaits the transfer, turns an exception into an outcome, records it and then
 * emits downloadEnded. Deletions move the engine choice on when the model in use is gone. The
 * coroutines hold guarded pointers and test them again after waiting, because the service or its
 * partners may be destroyed meanwhile.
 */
#include "controller/engine_model_service.h"

#include "base/murmela_cache_manager.h"
#include "core/async.h"
#include "core/console.h"
#include "core/l10n.h"
#include "core/murmela_error.h"
#include "core/progress_report.h"
#include "core/whole_percent.h"
#include "engines/engine_download_state.h"
#include "engines/engine_runtime_availability.h"
#include "engines/qwen3_runtime.h"
#include "engines/whisper_model_manager.h"
#include "models/model_catalogue.h"
#include "models/model_hub_downloader.h"
#include "settings/engine_settings_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <QThread>

namespace {

QString deletionFailed(const QString& description) {
    return L10n::string(QStringLiteral("engine.model.delete_failed %@"), {description});
}

// The name the log gives an engine's model.
QString logName(EngineType engine) {
    // Every engine other than Qwen3 gets Parakeet's name, so callers must have passed the
    // hasModel() test first, as download() does.
    return engine == EngineType::qwen3 ? QStringLiteral("Qwen3") : QStringLiteral("Parakeet");
}

}  // namespace

// ---------------------------------------------------------------------------
// The instances

EngineModelService& EngineModelService::shared() {
    return over(EngineSettingsManager::shared(), WhisperModelManager::shared(), EngineDownloadState::shared());
}

// Finds the service among the direct children of the download record, so the same three objects
// give the same service on each call. A call with other settings or another Whisper manager gets a
// service of its own, even over the same download record.
EngineModelService& EngineModelService::over(EngineSettingsManager& settings, WhisperModelManager& whisper,
                                             EngineDownloadState& downloads) {
    for (EngineModelService* service : downloads.findChildren<EngineModelService*>(QString(), Qt::FindDirectChildrenOnly))
        if (service->settings_ == &settings && service->whisper_ == &whisper) return *service;
    // The constructor makes the download record the parent of the new object; the record deletes
    // it, and callers must not.
    return *new EngineModelService(settings, whisper, downloads);
}

EngineModelService::EngineModelService(EngineSettingsManager& settings, WhisperModelManager& whisper,
                                       EngineDownloadState& downloads)
    : QObject(&downloads), settings_(&settings), whisper_(&whisper), downloads_(&downloads) {
    // One lambda serves all the connections below. It drops the signals' arguments, so a listener
    // of changed() has to read the state it shows again.
    const auto follow = [this] { emit changed(); };
    // Signals of one class share a member pointer type, which the braced list needs to be deduced;
    // hence one loop for each sender. A signal with another signature needs its own connect.
    for (auto signal : {&EngineSettingsManager::availableEnginesChanged, &EngineSettingsManager::appleSpeechAvailabilityChanged,
                        &EngineSettingsManager::selectedEngineChanged, &EngineSettingsManager::selectedWhisperModelChanged,
                        &EngineSettingsManager::selectedTranscriptionLanguageChanged})
        connect(&settings, signal, this, follow);
    for (auto signal : {&WhisperModelManager::downloadProgressChanged, &WhisperModelManager::downloadingModelsChanged,
                        &WhisperModelManager::downloadedModelsChanged})
        connect(&whisper, signal, this, follow);
    for (auto signal : {&EngineDownloadState::downloadingEnginesChanged, &EngineDownloadState::downloadProgressChanged,
                        &EngineDownloadState::downloadedEnginesChanged})
        connect(&downloads, signal, this, follow);
}

EngineSettingsManager* EngineModelService::settings() const { return settings_; }
WhisperModelManager* EngineModelService::whisperModels() const { return whisper_; }
EngineDownloadState* EngineModelService::downloads() const { return downloads_; }

// ---------------------------------------------------------------------------
// Labels

QString EngineModelService::sizeLabel(EngineType engine) {
    switch (engine) {
    case EngineType::fluidAudio: return ModelCatalogue::parakeetSpeech().sizeLabel();
    case EngineType::qwen3: return ModelCatalogue::qwen3Speech().sizeLabel();
    // Whisper's size depends on the variant and has its own overload; engines without a size here
    // give an empty label.
    default: return QString();
    }
}

// The leading :: reaches the free function. Without it the name would find the member overloads
// and this one would call itself without end.
QString EngineModelService::sizeLabel(WhisperModelVariant variant) { return ::sizeLabel(variant); }

int EngineModelService::rating(WhisperModelVariant variant) {
    const int position = int(allWhisperModelVariants().indexOf(variant));
    // Ratings follow the order of the catalogue's list: position 0 gives 1, position 3 gives 4,
    // and position 4 or later stays at 5. A variant that is not in the list has position -1 and
    // would give 0, so reordering that list changes the ratings.
    return position < 4 ? position + 1 : 5;
}

QString EngineModelService::percentText(double fraction) {
    return QString::number(wholePercentOf(fraction)) + QLatin1Char('%');
}

QString EngineModelService::downloadFailedText(const QString& description) {
    // The Parakeet manager's failed transfers say it themselves.
    const QString prefix = L10n::string(QStringLiteral("Download failed: "));
    // Tests for the translated prefix, so that a text which already begins with it does not carry
    // it twice.
    return description.startsWith(prefix) ? description : prefix + description;
}

// Two transfer layers report a stop by the user with their own error types, so both are tried in
// turn. An exception of another type counts as a failure; a new kind of downloader needs its own
// test here.
bool EngineModelService::wasCancelled(const std::exception& error) {
    if (const auto* hub = dynamic_cast<const ModelHubDownloadError*>(&error))
        return hub->failure() == DownloadFailure::cancelled;
    if (const auto* parakeet = dynamic_cast<const ModelDownloadManager::DownloadError*>(&error))
        return parakeet->kind() == ModelDownloadManager::DownloadError::Kind::cancelled;
    return false;
}

namespace {

// The end of a transfer that threw what is being handled: cancelled when
// the user stopped it, else failed, with the failure's words.
void takeFailure(EngineModelService::Result& result) {
    // Must run inside a catch block: outside one there is no current exception, and the rethrow
    // below would have nothing to throw.
    result.error = std::current_exception();
    result.description = describeFailure(result.error);
    // Failed is set first and only replaced when the error proves to be a cancellation, so
    // exceptions that do not derive from std::exception also end as failed.
    result.outcome = EngineModelService::Outcome::failed;
    try {
        // An exception_ptr cannot be asked for its type; throwing it again and catching it by
        // reference gives wasCancelled() the object to examine.
        std::rethrow_exception(result.error);
    } catch (const std::exception& error) {
        if (EngineModelService::wasCancelled(error)) result.outcome = EngineModelService::Outcome::cancelled;
    } catch (...) {
    }
}

}  // namespace

qint64 EngineModelService::requiredWhisperSpace(WhisperModelVariant variant) {
    // The files are staged beside the model folder before they are moved
    // into place: the download itself, a quarter more, and 200 MB for the
    // file system and the cache's other writes.
    const qint64 download = qint64(ModelCatalogue::whisper(variant).approximateMegabytes) * 1000000;
    // A model of 600 MB needs 600,000,000 + 150,000,000 + 200,000,000 = 950,000,000 bytes. The
    // conversion to qint64 comes before the multiplication because a model above 2,147 MB would
    // overflow a 32-bit int.
    return download + download / 4 + qint64(200) * 1000000;
}

QString EngineModelService::qwen3ModelFolder() const {
    // A folder set on this service wins over the one in the cache directory. remove() deletes
    // whatever path this returns, so it must name the model's own folder and not a parent of it.
    if (!qwen3ModelFolder_.isEmpty()) return qwen3ModelFolder_;
    return MurmelaCacheManager::shared().speechPackageModelsDirectory() + QLatin1Char('/') +
           QString::fromLatin1(Qwen3Runtime::kModelFolderName);
}

// ---------------------------------------------------------------------------
// Status

bool EngineModelService::isAvailable(EngineType engine) const {
    if (!settings_ || !settings_->availableEngines().contains(engine)) return false;
    // The platform recogniser is listed once it has a model for any
    // language; it can serve a dictation only in a language it has one for.
    if (engine == EngineType::appleSpeechAnalyzer)
        return settings_->appleSpeechAvailability() == AppleSpeechAvailability::available;
    return true;
}

// Compares with the engine in effect rather than the stored selection, so the engine in use counts
// as chosen even where the two differ.
bool EngineModelService::isChosen(EngineType engine) const { return settings_ && settings_->effectiveEngine() == engine; }

bool EngineModelService::isChosen(WhisperModelVariant variant) const {
    // The first test also covers missing settings: it is false then, and settings_ is not
    // dereferenced.
    return isChosen(EngineType::whisperKit) && settings_->selectedWhisperModel() == variant;
}

// Names the engines whose single model is tracked in the download record. Whisper is left out
// because its models are tracked by variant in the Whisper manager.
bool EngineModelService::hasModel(EngineType engine) {
    return engine == EngineType::fluidAudio || engine == EngineType::qwen3;
}

bool EngineModelService::isOnDisk(EngineType engine) const {
    // Answers from the record, not from the file system. Files added or removed outside this
    // service show up only after refresh() or another update of the record.
    return downloads_ && downloads_->downloadedEngines().contains(engine);
}

bool EngineModelService::isOnDisk(WhisperModelVariant variant) const {
    return whisper_ && whisper_->downloadedModels().contains(variant);
}

bool EngineModelService::isDownloading(EngineType engine) const {
    return downloads_ && downloads_->downloadingEngines().contains(engine);
}

bool EngineModelService::isDownloading(WhisperModelVariant variant) const {
    return whisper_ && whisper_->downloadingModels().contains(variant);
}

double EngineModelService::progress(EngineType engine) const { return downloads_ ? downloads_->progress(engine) : 0.0; }

double EngineModelService::progress(WhisperModelVariant variant) const {
    // Gives 0 once the variant is no longer downloading, whatever progress the manager still holds
    // for it.
    return whisper_ && whisper_->downloadingModels().contains(variant) ? whisper_->progress(variant) : 0.0;
}

void EngineModelService::setFailure(EngineType engine, const QString& words) {
    // Empty words clear the failure. Otherwise exchange stores the new words and returns the old
    // ones; a first failure finds the empty string that operator[] has just inserted. Repeating
    // the same words, or clearing what was not there, therefore emits nothing.
    const bool changedFailure = words.isEmpty() ? engineFailures_.remove(engine) > 0
                                                : std::exchange(engineFailures_[engine], words) != words;
    if (changedFailure) emit changed();
}

void EngineModelService::setFailure(WhisperModelVariant variant, const QString& words) {
    const bool changedFailure = words.isEmpty() ? whisperFailures_.remove(variant) > 0
                                                : std::exchange(whisperFailures_[variant], words) != words;
    if (changedFailure) emit changed();
}

// Keeps the two records exclusive: a cancelled engine has no failure words and a failed one is not
// marked cancelled, while a finished download clears both. Unlike setFailure(), it emits changed()
// even when neither record moved.
void EngineModelService::recordOutcome(EngineType engine, Outcome outcome, const QString& words) {
    if (outcome == Outcome::cancelled) engineCancelled_.insert(engine);
    else engineCancelled_.remove(engine);
    if (outcome == Outcome::failed) engineFailures_.insert(engine, words);
    else engineFailures_.remove(engine);
    emit changed();
}

void EngineModelService::recordOutcome(WhisperModelVariant variant, Outcome outcome, const QString& words) {
    if (outcome == Outcome::cancelled) whisperCancelled_.insert(variant);
    else whisperCancelled_.remove(variant);
    if (outcome == Outcome::failed) whisperFailures_.insert(variant, words);
    else whisperFailures_.remove(variant);
    emit changed();
}

std::shared_ptr<Qwen3Runtime> EngineModelService::qwen3Runtime() const {
    // The availability object given to this service is held weakly and may have gone; the one of
    // the settings' factory is asked then. Null means that no Qwen3 runtime was found, and callers
    // have to handle it.
    if (const std::shared_ptr<const EngineRuntimeAvailability> own = runtimes_.lock()) return own->qwen3Runtime();
    if (!settings_) return nullptr;
    const std::shared_ptr<const EngineRuntimeAvailability> runtimes = settings_->factory().runtimes();
    return runtimes ? runtimes->qwen3Runtime() : nullptr;
}

// ---------------------------------------------------------------------------
// Downloads

QCoro::Task<QString> EngineModelService::fetch(EngineType engine, std::function<void(double)> progress) {
    // Shared by both engines that have a model of their own: Parakeet's manager and the Qwen3
    // runtime get the same progress handler. Failures leave as exceptions, which download() turns
    // into an outcome.
    QPointer<EngineModelService> self(this);
    QPointer<EngineDownloadState> downloads = downloads_;
    // Reports arrive where the transfer runs; the record is the main thread's.
    const auto report = [self, downloads, engine, progress](double fraction) {
        EngineModelService* target = self.data();
        if (!target) return;
        // Runs at once when the report already comes from the service's thread, else is queued
        // there. A queued report can arrive after the objects were destroyed, which is why both
        // pointers are tested again inside.
        QMetaObject::invokeMethod(
            target,
            [self, downloads, engine, progress, fraction] {
                if (!self || !downloads) return;
                downloads->setProgress(fraction, engine);
                if (progress) progress(fraction);
            },
            Qt::AutoConnection);
    };
    if (engine == EngineType::fluidAudio) {
        const ModelDownloadManager::ProgressHandler handler = report;
        QCoro::Task<QString> download = downloads->parakeetModelManager().downloadModel(handler);
        const QString folder = co_await download;
        co_return folder;
    }
    const std::shared_ptr<Qwen3Runtime> runtime = qwen3Runtime();
    // Thrown inside a coroutine, so it surfaces where the task is awaited. download() tests for
    // the runtime earlier; this covers one that vanished since.
    if (!runtime) throw Qwen3RuntimeError(Qwen3Runtime::missingReason());
    const ProgressReport reportProgress(report);
    // The worker's lambda owns a share of the runtime, which keeps it alive until the blocking
    // download returns, even if the service is destroyed first.
    QCoro::Task<QString> download = async::onWorkerPool([runtime, reportProgress] { return runtime->downloadModels(reportProgress); });
    const QString folder = co_await download;
    co_return folder;
}

QCoro::Task<EngineModelService::Result> EngineModelService::download(EngineType engine, DownloadOptions options) {
    Result result;
    if (!downloads_ || !hasModel(engine)) co_return result;
    // The test and the mark in one turn: a second request starts nothing.
    if (isDownloading(engine)) {
        result.outcome = Outcome::alreadyDownloading;
        co_return result;
    }
    QPointer<EngineModelService> self(this);
    QPointer<EngineDownloadState> downloads = downloads_;
    engineCancelled_.remove(engine);
    engineFailures_.remove(engine);
    downloads->beginDownload(engine);
    // Announces the cleared failure and cancellation before the transfer starts, so a card does
    // not show the last attempt's words during the new one.
    emit changed();
    // Without the runtime there is nothing to fetch the model with; its card
    // already says why it cannot run.
    if (engine == EngineType::qwen3 && !qwen3Runtime()) {
        // Takes back the mark set just above; left in place, it would turn every later request
        // away as already downloading. No failure words are recorded on this path.
        downloads->endDownload(engine);
        result.description = Qwen3Runtime::missingReason();
        result.error = std::make_exception_ptr(Qwen3RuntimeError(result.description));
        emit downloadEnded(engine, std::nullopt, result.outcome);
        co_return result;
    }
    try {
        QCoro::Task<QString> transfer = fetch(engine, options.progress);
        result.folder = co_await transfer;
        // The caller's check runs inside the try, so a model that arrives but does not pass it
        // ends as failed and is not marked as downloaded.
        if (options.verify) {
            QCoro::Task<> verify = options.verify(result.folder);
            co_await verify;
        }
        result.outcome = Outcome::downloaded;
    } catch (...) {
        takeFailure(result);
    }
    // The caller still gets its result when the service or the record has gone, but nothing is
    // recorded and downloadEnded is not emitted.
    if (!self || !downloads) co_return result;
    // Marked as downloaded before the download mark is taken away, so that a listener woken
    // between the two calls does not see a model that is neither.
    if (result.outcome == Outcome::downloaded) downloads->setDownloaded(engine, true);
    downloads->endDownload(engine);
    switch (result.outcome) {
    case Outcome::downloaded:
        if (engine == EngineType::fluidAudio)
            Console::printLine(QStringLiteral("[DEBUG] Parakeet model downloaded successfully"));
        // The engine is chosen only once its model is there, so a failed or cancelled download
        // leaves the selection alone. The Whisper overload chooses before the transfer instead.
        if (options.choose && settings_) settings_->setSelectedEngine(engine);
        recordOutcome(engine, result.outcome, QString());
        break;
    case Outcome::cancelled:
        Console::printLine(QStringLiteral("[DEBUG] ") + logName(engine) + QStringLiteral(" model download cancelled"));
        recordOutcome(engine, result.outcome, QString());
        break;
    case Outcome::failed:
    // Listed to complete the switch: a second request has returned long before, and takeFailure()
    // yields only failed or cancelled.
    case Outcome::alreadyDownloading:
        Console::printLine(QStringLiteral("[ERROR] Failed to download ") + logName(engine) + QStringLiteral(" model: ") +
                           result.description);
        recordOutcome(engine, Outcome::failed, downloadFailedText(result.description));
        break;
    }
    // Emitted after the outcome is recorded, so a listener that asks the service finds the final
    // state.
    emit downloadEnded(engine, std::nullopt, result.outcome);
    co_return result;
}

// Differs from the engine overload in three ways: free space is tested first, the choice is made
// before the transfer and put back on cancellation, and the Whisper manager keeps the download
// marks and progress itself.
QCoro::Task<EngineModelService::Result> EngineModelService::download(WhisperModelVariant variant, DownloadOptions options) {
    Result result;
    if (!whisper_) co_return result;
    // A second tap while it downloads changes nothing.
    if (isDownloading(variant)) {
        result.outcome = Outcome::alreadyDownloading;
        co_return result;
    }
    QPointer<EngineModelService> self(this);
    QPointer<WhisperModelManager> whisper = whisper_;
    const QString raw = rawValue(variant);
    whisperCancelled_.remove(variant);
    whisperFailures_.remove(variant);
    emit changed();

    // Nothing is chosen or fetched when the volume cannot hold the model.
    ModelDownloadManager::FreeSpace space;
    if (whisperFreeSpace_) {
        space = whisperFreeSpace_();
    } else {
        const QStorageInfo volume(WhisperModelManager::whisperDirectory());
        // An unreadable volume leaves the number of bytes as it was, unset by this code, and the
        // test below then lets the download go ahead.
        if (volume.isValid() && volume.isReady()) space.bytes = volume.bytesAvailable();
    }
    const qint64 required = requiredWhisperSpace(variant);
    // Refuses only on a known, non-negative number. With 950,000,000 bytes required, 949,999,999
    // free is refused and exactly 950,000,000 is accepted.
    if (space.bytes && *space.bytes >= 0 && *space.bytes < required) {
        const auto error = ModelDownloadManager::DownloadError::insufficientDiskSpace(required, *space.bytes);
        result.description = error.errorDescription();
        result.error = std::make_exception_ptr(error);
        Console::printLine(QStringLiteral("[ERROR] Failed to download model ") + raw + QStringLiteral(": ") +
                           result.description);
        recordOutcome(variant, Outcome::failed, downloadFailedText(result.description));
        emit downloadEnded(EngineType::whisperKit, variant, result.outcome);
        co_return result;
    }

    // The choice before, put back when the download is cancelled.
    std::optional<EngineType> previousEngine;
    // The initial value is not put back: a restore needs options.choose and settings_, the same
    // condition under which the real previous variant is read.
    WhisperModelVariant previousVariant = WhisperModelVariant::small;
    if (options.choose && settings_) {
        previousEngine = settings_->selectedEngine();
        previousVariant = settings_->selectedWhisperModel();
        settings_->setSelectedEngine(EngineType::whisperKit);
        settings_->setSelectedWhisperModel(variant);
    }
    // Stays empty when the caller wants no progress; disconnecting an empty connection below does
    // nothing.
    QMetaObject::Connection progress;
    if (options.progress)
        progress = connect(whisper, &WhisperModelManager::downloadProgressChanged, this, [whisper, variant, options] {
            // The manager's signal serves all its downloads, so the handler asks for this variant
            // alone and stays silent when it is not downloading.
            if (whisper && whisper->downloadingModels().contains(variant)) options.progress(whisper->progress(variant));
        });
    try {
        QCoro::Task<> transfer = whisper->downloadModel(variant);
        co_await transfer;
        result.outcome = Outcome::downloaded;
    } catch (...) {
        takeFailure(result);
    }
    if (!self) co_return result;
    // Without this the handler would live as long as the service, and a later download of the same
    // variant would report to this caller too.
    disconnect(progress);
    // The manager can return without throwing although the model is not listed as downloaded, so
    // its list decides. On this path the result has a description but no exception in error;
    // callers must not rethrow it unseen.
    if (result.outcome == Outcome::downloaded && (!whisper || !whisper->downloadedModels().contains(variant))) {
        result.outcome = Outcome::failed;
        result.description = whisper ? whisper->downloadError().value_or(
                                           L10n::string(QStringLiteral("download.failure.damaged_file")))
                                     : L10n::string(QStringLiteral("download.failure.damaged_file"));
    }
    switch (result.outcome) {
    case Outcome::downloaded:
        Console::printLine(QStringLiteral("[DEBUG] Model ") + raw + QStringLiteral(" downloaded successfully"));
        break;
    case Outcome::cancelled:
        Console::printLine(QStringLiteral("[DEBUG] Download of model ") + raw + QStringLiteral(" cancelled"));
        // The engine that dictated before the choice is used again, unless
        // another choice was made meanwhile.
        if (options.choose && settings_ && whisper && settings_->selectedEngine() == EngineType::whisperKit &&
            settings_->selectedWhisperModel() == variant && !whisper->downloadedModels().contains(variant) &&
            !(previousEngine == EngineType::whisperKit && previousVariant == variant)) {
            // With Parakeet and the small variant chosen before, both come back here. Neither is
            // touched if the user has since picked another engine or variant, or if the model
            // turns out to be on disk after all.
            settings_->setSelectedWhisperModel(previousVariant);
            settings_->setSelectedEngine(previousEngine);
            Console::printLine(QStringLiteral("[DEBUG] The choice before Whisper ") + raw + QStringLiteral(" is back"));
        }
        break;
    case Outcome::failed:
    case Outcome::alreadyDownloading:
        Console::printLine(QStringLiteral("[ERROR] Failed to download model ") + raw + QStringLiteral(": ") +
                           result.description);
        break;
    }
    // Comes after the switch, so the changed() it emits finds a restored choice already in place.
    recordOutcome(variant, result.outcome,
                  result.outcome == Outcome::failed ? downloadFailedText(result.description) : QString());
    emit downloadEnded(EngineType::whisperKit, variant, result.outcome);
    co_return result;
}

void EngineModelService::cancel(EngineType engine) {
    // Only asks the transfer to stop. The download mark stays until the waiting download() sees
    // the cancellation error, records it and ends, so a new request in between is still turned
    // away.
    if (!isDownloading(engine)) return;
    if (engine == EngineType::qwen3) {
        Console::printLine(QStringLiteral("[DEBUG] Cancelling the Qwen3 model download"));
        if (const std::shared_ptr<Qwen3Runtime> runtime = qwen3Runtime()) runtime->cancelDownload();
        return;
    }
    if (engine != EngineType::fluidAudio) return;
    Console::printLine(QStringLiteral("[DEBUG] Cancelling the Parakeet model download"));
    downloads_->parakeetModelManager().cancelDownload();
}

void EngineModelService::cancel(WhisperModelVariant variant) {
    if (!isDownloading(variant)) return;
    Console::printLine(QStringLiteral("[DEBUG] Cancelling the download of model ") + rawValue(variant));
    // whisper_ is not null here, since isDownloading() returns false without it.
    whisper_->cancelDownload(variant);
}

// ---------------------------------------------------------------------------
// Deletions

QCoro::Task<> EngineModelService::remove(WhisperModelVariant variant) {
    if (!settings_ || !whisper_ || !downloads_) co_return;
    QPointer<EngineModelService> self(this);
    // The pointers are tested together after each wait, because any of the objects may be
    // destroyed while the coroutine is suspended.
    const auto alive = [&self] { return self && self->settings_ && self->whisper_ && self->downloads_; };
    const QString raw = rawValue(variant);
    setFailure(variant, QString());
    std::optional<QString> failure;
    try {
        QCoro::Task<> removal = whisper_->deleteModel(variant);
        co_await removal;
    } catch (const std::exception& error) {
        failure = describeFailure(error);
    }
    if (!alive()) co_return;
    if (failure) {
        Console::printLine(QStringLiteral("[ERROR] Failed to delete model ") + raw + QStringLiteral(": ") + *failure);
        setFailure(variant, deletionFailed(*failure));
        // A removal that stopped part-way took some files: the mark follows
        // what is on disk now.
        QCoro::Task<> refreshed = whisper_->refreshDownloadedModels();
        co_await refreshed;
        // If the variant is still listed, the model remains usable and so does the choice. If the
        // failed removal took enough to unlist it, the code goes on as after a deletion, with the
        // failure words kept.
        if (!alive() || whisper_->downloadedModels().contains(variant)) co_return;
    } else {
        Console::printLine(QStringLiteral("[DEBUG] Model ") + raw + QStringLiteral(" deleted successfully"));
    }
    EngineSettingsManager& settings = *settings_;
    // Deleting a model that is not in use leaves the selection as it is.
    if (settings.selectedWhisperModel() != variant || settings.effectiveEngine() != EngineType::whisperKit) co_return;
    for (WhisperModelVariant candidate : allWhisperModelVariants()) {
        // Relies on the manager having dropped the deleted variant from its list by now; otherwise
        // the loop could choose it again. The first variant left in list order wins.
        if (!whisper_->downloadedModels().contains(candidate)) continue;
        settings.setSelectedWhisperModel(candidate);
        co_return;
    }
    chooseRunnableEngine();
}

void EngineModelService::chooseRunnableEngine() {
    // Needs settings_ to be set and does not test it; the caller has done so.
    EngineSettingsManager& settings = *settings_;
    const QSet<EngineType> downloaded = downloads_ ? downloads_->downloadedEngines() : QSet<EngineType>();
    // A downloaded model first, else the built-in engine, which needs none;
    // Parakeet (whose download the program then offers) only where nothing
    // here can dictate.
    for (EngineType candidate : {EngineType::fluidAudio, EngineType::qwen3}) {
        // Files on disk are not enough: the engine must also be available here, or the choice
        // would fall on one that cannot run.
        if (downloaded.contains(candidate) && settings.availableEngines().contains(candidate)) {
            settings.setSelectedEngine(candidate);
            return;
        }
    }
    for (WhisperModelVariant candidate : allWhisperModelVariants()) {
        if (!whisper_ || !whisper_->downloadedModels().contains(candidate)) continue;
        settings.setSelectedEngine(EngineType::whisperKit);
        settings.setSelectedWhisperModel(candidate);
        return;
    }
    if (settings.availableEngines().contains(EngineType::appleSpeechAnalyzer)) {
        settings.setSelectedEngine(EngineType::appleSpeechAnalyzer);
        return;
    }
    settings.setSelectedEngine(EngineType::fluidAudio);
}

// Has no co_await in either branch, so it runs from start to end in one turn and needs no guarded
// pointers, unlike the Whisper overload.
QCoro::Task<> EngineModelService::remove(EngineType engine) {
    if (!settings_ || !whisper_ || !downloads_ || !hasModel(engine)) co_return;
    setFailure(engine, QString());
    EngineSettingsManager& settings = *settings_;
    if (engine == EngineType::qwen3) {
        // Without the runtime there is no model of its own to remove.
        if (!qwen3Runtime()) co_return;
        const QString folder = qwen3ModelFolder();
        const QFileInfo info(folder);
        // exists() follows a link and is false when its target is missing, so the link itself is
        // tested too; a dangling one would otherwise be left behind.
        if (info.exists() || info.isSymLink()) {
            bool removed = false;
            // A link or a plain file is removed as a single entry, which leaves a link's target
            // untouched. Only a real folder is emptied recursively.
            if (info.isSymLink() || !info.isDir()) removed = QFile::remove(folder);
            else removed = QDir(folder).removeRecursively();
            if (!removed) {
                const QString description = L10n::string(QStringLiteral("engine.model.folder_not_removed %@"), {folder});
                Console::printLine(QStringLiteral("[ERROR] Failed to delete Qwen3 model: ") + description);
                setFailure(engine, deletionFailed(description));
                co_return;
            }
        }
        // Also reached when the folder was already missing, so a stale mark is cleared. After a
        // failed removal the method has returned and the mark stays.
        downloads_->setDownloaded(EngineType::qwen3, false);
        if (settings.effectiveEngine() == EngineType::qwen3) settings.setSelectedEngine(EngineType::fluidAudio);
        co_return;
    }
    std::optional<QString> failure;
    try {
        downloads_->parakeetModelManager().deleteModel();
    } catch (const std::exception& error) {
        failure = describeFailure(error);
    }
    if (failure) {
        Console::printLine(QStringLiteral("[ERROR] Failed to delete Parakeet model: ") + *failure);
        setFailure(engine, deletionFailed(*failure));
        // A removal that stopped part-way took some files: the mark follows
        // what is on disk now, and the choice moves on as after a deletion.
        if (downloads_->parakeetModelManager().isModelComplete()) co_return;
    }
    downloads_->setDownloaded(EngineType::fluidAudio, false);
    if (!failure) Console::printLine(QStringLiteral("[DEBUG] Parakeet model deleted successfully"));
    if (settings.effectiveEngine() != EngineType::fluidAudio) co_return;
    for (WhisperModelVariant candidate : allWhisperModelVariants()) {
        if (!whisper_->downloadedModels().contains(candidate)) continue;
        settings.setSelectedEngine(EngineType::whisperKit);
        settings.setSelectedWhisperModel(candidate);
        co_return;
    }
    // With no Whisper model on disk and no built-in engine, the selection stays on Parakeet.
    if (settings.availableEngines().contains(EngineType::appleSpeechAnalyzer))
        settings.setSelectedEngine(EngineType::appleSpeechAnalyzer);
}

// ---------------------------------------------------------------------------
// What is on disk

QCoro::Task<> EngineModelService::refresh() {
    // Brings the records in line with the disk one after the other: engines, Whisper variants,
    // Parakeet, then Qwen3. Each wait may outlive the service, so the pointers are tested again
    // before the next step.
    QPointer<EngineModelService> self(this);
    if (settings_) {
        QCoro::Task<> engines = settings_->refreshAvailableEngines();
        co_await engines;
    }
    if (!self) co_return;
    if (whisper_) {
        QCoro::Task<> variants = whisper_->refreshDownloadedModels();
        co_await variants;
    }
    if (!self || !downloads_) co_return;
    QCoro::Task<bool> parakeet = downloads_->parakeetModelManager().isModelDownloaded();
    const bool parakeetOnDisk = co_await parakeet;
    if (!self || !downloads_) co_return;
    downloads_->setDownloaded(EngineType::fluidAudio, parakeetOnDisk);
    // Without a runtime nobody can tell whether the Qwen3 files are present, so that mark is left
    // as it was.
    if (const std::shared_ptr<Qwen3Runtime> runtime = qwen3Runtime()) {
        // The look at the disk runs on the worker pool to keep this thread free; only the answer
        // is written to the record, back in the coroutine.
        QCoro::Task<bool> present = async::onWorkerPool([runtime] { return runtime->modelsPresent(); });
        const bool qwen3OnDisk = co_await present;
        if (!self || !downloads_) co_return;
        downloads_->setDownloaded(EngineType::qwen3, qwen3OnDisk);
    }
}
