#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

// A model that a feature needs beside the speech engines' (the CTC model of
// vocabulary boosting, the sentence-embedding model of the meaning check,
// the translation models of a language pair), downloaded only once the user
// agreed to it: what it is called, the size of its download, whether it is
// on disk, and the download itself with its progress, its cancel and how it
// ended.
//
// start() runs the download; cancel() stops it, and once the transfer has
// ended every partial file of it (the destinations' staging folders and
// any incomplete folder) goes, so that nothing half-fetched stays behind. A
// cancel ends in Phase::cancelled, a failure in Phase::failed with the
// user's words (failure()); neither is retried by itself.
//
// Whoever needs the model without the user having said yes calls
// askForDownload(): the question is asked where a view listens
// (downloadWanted), never inside the caller.
//
// Every download under way is listed by OptionalModelDownloads::shared()
// (the tray's download row shows and cancels it from there).
//
// Main thread.
class OptionalModelDownload : public QObject {
    Q_OBJECT
public:
    enum class Phase {
        idle,         // not under way; see isOnDisk()
        downloading,  // its transfer runs
        cancelled,    // the user stopped the last download
        failed,       // the last download failed (failure() says why)
    };
    // The download: fetches the model, reporting 0 ... 1, and returns its
    // folder; throws on failure (a MurmelaError's own words are shown).
    using Fetch = std::function<QCoro::Task<QString>(std::function<void(double)> progress)>;

    struct Description {
        QString modelName;      // "Parakeet CTC 0.6B"
        QString sizeLabel;      // "~97 MB"; empty: none shown
        bool forTranscription = false;  // a speech model (else one for the text)
        // Whether the model is complete on disk now.
        std::function<bool()> isOnDisk;
        Fetch fetch;
        // Stops the transfer that fetch runs.
        std::function<void()> stop;
        // The folders the download writes into: their partial files go after a cancel.
        std::function<QStringList()> destinations;
    };

    explicit OptionalModelDownload(Description description, QObject* parent = nullptr);
    ~OptionalModelDownload() override;

    const QString& modelName() const { return description_.modelName; }
    const QString& sizeLabel() const { return description_.sizeLabel; }
    bool isForTranscription() const { return description_.forTranscription; }
    bool isOnDisk() const;

    Phase phase() const { return phase_; }
    bool isDownloading() const { return phase_ == Phase::downloading; }
    double progress() const { return progress_; }
    // The last failure as a sentence of its own ("Download failed: No
    // connection to the model hub. Check the network and try again."), and
    // its plain words alone (what follows "Download failed: ").
    const QString& failure() const { return failure_; }
    const QString& failureReason() const { return failureReason_; }
    // Its technical message, for the log.
    const QString& failureDetail() const { return failureDetail_; }

    // Starts the download (nothing while one runs or the model is on disk).
    void start();
    // Stops the download under way; its partial files go once it has ended.
    void cancel();
    // The model is needed and not on disk: asks the views to put the
    // question (downloadWanted), once per run of the program unless
    // `again`; nothing while it downloads or once it is on disk.
    void askForDownload(bool again = false);
    // Back to idle after a cancel or a failure.
    void clearOutcome();

signals:
    void changed();
    void progressChanged(double progress);
    // The download ended: with the model on disk (`ok`), else cancelled or failed.
    void finished(bool ok);
    void downloadWanted();

private:
    QCoro::Task<> run();
    void setPhase(Phase phase);

    Description description_;
    Phase phase_ = Phase::idle;
    double progress_ = 0.0;
    QString failure_;
    QString failureReason_;
    QString failureDetail_;
    bool cancelRequested_ = false;
    bool asked_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The optional model downloads under way, in the order they started.
class OptionalModelDownloads : public QObject {
    Q_OBJECT
public:
    static OptionalModelDownloads& shared();

    QList<OptionalModelDownload*> underWay() const;

signals:
    // A download started, moved or ended.
    void changed();

private:
    friend class OptionalModelDownload;
    void add(OptionalModelDownload* download);
    void remove(OptionalModelDownload* download);
    QList<QPointer<OptionalModelDownload>> underWay_;
};
