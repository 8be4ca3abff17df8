/*
 * Runs one model download as a coroutine and keeps a process-wide list of the downloads in
 * progress. start() resets the last outcome, enters the list and launches run(), which awaits the
 * fetch and then settles on cancelled, failed or idle. cancel() only raises a flag and asks the
 * transfer to stop, so the phase stays downloading until run() resumes. A shared alive flag lets
 * the coroutine and its progress callback outlive the object without touching its members.
 */
#include "models/optional_model_download.h"

#include "core/console.h"
#include "core/l10n.h"
#include "core/murmela_error.h"
#include "models/model_hub_downloader.h"

#include <QDir>
#include <QFileInfo>

OptionalModelDownload::OptionalModelDownload(Description description, QObject* parent)
    : QObject(parent), description_(std::move(description)) {}

OptionalModelDownload::~OptionalModelDownload() {
    *alive_ = false;
    // The list would otherwise keep this entry, and its listeners would not hear that it went.
    OptionalModelDownloads::shared().remove(this);
}

bool OptionalModelDownload::isOnDisk() const { return description_.isOnDisk && description_.isOnDisk(); }

void OptionalModelDownload::setPhase(Phase phase) {
    if (phase_ == phase) return;
    phase_ = phase;
    emit changed();
}

void OptionalModelDownload::start() {
    if (phase_ == Phase::downloading || !description_.fetch) return;
    // A model that is already there also wipes an earlier cancelled or failed outcome.
    if (isOnDisk()) {
        clearOutcome();
        return;
    }
    cancelRequested_ = false;
    failure_.clear();
    failureReason_.clear();
    failureDetail_.clear();
    progress_ = 0.0;
    Console::printLine(QStringLiteral("[DOWNLOAD] Downloading %1").arg(description_.modelName));
    // Must precede run(): the coroutine starts executing at once, and its progress callback drops
    // reports unless the phase is downloading.
    setPhase(Phase::downloading);
    OptionalModelDownloads::shared().add(this);
    run();
}

void OptionalModelDownload::cancel() {
    if (phase_ != Phase::downloading || cancelRequested_) return;
    Console::printLine(QStringLiteral("[DOWNLOAD] Cancelled the %1 download").arg(description_.modelName));
    cancelRequested_ = true;
    if (description_.stop) description_.stop();
}

void OptionalModelDownload::askForDownload(bool again) {
    if (phase_ == Phase::downloading || isOnDisk()) return;
    if (asked_ && !again) return;
    asked_ = true;
    emit downloadWanted();
}

void OptionalModelDownload::clearOutcome() {
    if (phase_ == Phase::downloading) return;
    failure_.clear();
    failureReason_.clear();
    setPhase(Phase::idle);
}

QCoro::Task<> OptionalModelDownload::run() {
    const std::shared_ptr<bool> alive = alive_;
    const auto progress = [this, alive](double fraction) {
        // The flag is tested first because the members may be gone. Progress only rises: after
        // 0.4, a report of 0.3 is dropped and 0.5 passes.
        if (!*alive || phase_ != Phase::downloading || fraction <= progress_) return;
        progress_ = fraction;
        emit progressChanged(fraction);
        OptionalModelDownloads::shared().changed();
    };
    QString failure;
    QString reason;
    QString detail;
    try {
        QCoro::Task<QString> fetching = description_.fetch(progress);
        co_await fetching;
    } catch (const ModelHubDownloadError& error) {
        reason = error.errorDescription();
        failure = L10n::string(QStringLiteral("download.error.failed %@"), {reason});
        detail = error.message();
    } catch (const std::exception& error) {
        // A MurmelaError of the download says it in full already.
        failure = describeFailure(error);
        reason = failure;
        detail = describeFailureForLog(error);
    }
    // The object may have been destroyed during the await, so no member may be used before this
    // check; the catch blocks above write only to locals.
    if (!*alive) co_return;
    OptionalModelDownloads::shared().remove(this);
    // A cancel that arrives once the model is complete on disk does not count as one, and the
    // files stay.
    const bool cancelled = cancelRequested_ && !isOnDisk();
    cancelRequested_ = false;
    if (cancelled) {
        // Nothing half-fetched stays: the staging folders and any folder
        // that is not a complete model.
        if (description_.destinations) {
            for (const QString& folder : description_.destinations()) {
                ModelHubDownloader::removePartialDownload(folder);
                // With several destinations, a folder that is already complete survives the
                // cancel.
                if (QFileInfo::exists(folder) && !ModelHubDownloader::isComplete(folder)) QDir(folder).removeRecursively();
            }
        }
        failure_.clear();
        failureReason_.clear();
        setPhase(Phase::cancelled);
        emit finished(false);
        co_return;
    }
    // A fetch that returns without throwing is not enough; the model must also be found on disk.
    if (!failure.isEmpty() || !isOnDisk()) {
        if (failure.isEmpty()) {
            reason = L10n::string(QStringLiteral("download.failure.incomplete"));
            failure = L10n::string(QStringLiteral("download.error.failed %@"), {reason});
            detail = QStringLiteral("the download ended without the model complete on disk");
        }
        Console::printLine(QStringLiteral("[DOWNLOAD] The %1 download failed: %2").arg(description_.modelName, detail));
        // Set before setPhase(), whose changed() signal may lead listeners to read them.
        failure_ = failure;
        failureReason_ = reason;
        failureDetail_ = detail;
        setPhase(Phase::failed);
        emit finished(false);
        co_return;
    }
    progress_ = 1.0;
    emit progressChanged(1.0);
    Console::printLine(QStringLiteral("[DOWNLOAD] %1 is downloaded").arg(description_.modelName));
    setPhase(Phase::idle);
    emit finished(true);
}

OptionalModelDownloads& OptionalModelDownloads::shared() {
    // Never deleted, so a download destroyed late in the program's exit can still call remove().
    static OptionalModelDownloads* instance = new OptionalModelDownloads();
    return *instance;
}

QList<OptionalModelDownload*> OptionalModelDownloads::underWay() const {
    QList<OptionalModelDownload*> list;
    for (const QPointer<OptionalModelDownload>& download : underWay_)
        if (download) list << download.data();
    return list;
}

void OptionalModelDownloads::add(OptionalModelDownload* download) {
    for (const QPointer<OptionalModelDownload>& known : underWay_)
        if (known == download) return;
    underWay_ << QPointer<OptionalModelDownload>(download);
    emit changed();
}

void OptionalModelDownloads::remove(OptionalModelDownload* download) {
    bool removed = false;
    // Runs backwards so that removeAt() shifts only entries already visited. Entries whose
    // download is gone are dropped along the way.
    for (qsizetype i = underWay_.size() - 1; i >= 0; --i) {
        if (!underWay_[i] || underWay_[i] == download) {
            underWay_.removeAt(i);
            removed = true;
        }
    }
    if (removed) emit changed();
}
