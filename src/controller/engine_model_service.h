#pragma once

#include "base/engine_types.h"
#include "engines/model_download_manager.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class EngineDownloadState;
class EngineRuntimeAvailability;
class EngineSettingsManager;
class Qwen3Runtime;
class WhisperModelManager;

// The speech models of the transcription engines, for every place that
// shows or fetches them: the engine page of the settings, the first run's
// try-it page and the controller's download window and tray row.
//
// It answers, for each engine and Whisper variant: whether this machine can
// run it, whether it is the one dictation uses, whether its model is on
// disk, whether it downloads and how far, and how its last download or
// deletion ended (failed with the words to show, or cancelled). It runs the
// downloads, cancellations and deletions, wherever they are asked for, and
// keeps their record in one place: the engine download state (Parakeet and
// Qwen3: on disk, downloading, progress) and the Whisper model manager
// (variants) hold what is on disk and under way; the service holds the
// outcomes. So a download started anywhere shows everywhere, and any of
// them stops it. It also words the facts the views draw: sizes, the
// variants' ratings, the percentages.
//
// A download outlives whoever asked for it: closing a window stops nothing.
// One service per set of stores (over()); the program's is shared().
//
// Main thread only. changed() follows every change of what it answers.
class EngineModelService : public QObject {
    Q_OBJECT
public:
    using FreeSpaceReader = ModelDownloadManager::FreeSpaceReader;

    // The service over the program's shared stores.
    static EngineModelService& shared();
    // The one service over these stores, made on first use as a child of
    // `downloads` (it goes with the record it keeps).
    static EngineModelService& over(EngineSettingsManager& settings, WhisperModelManager& whisper,
                                    EngineDownloadState& downloads);

    EngineSettingsManager* settings() const;
    WhisperModelManager* whisperModels() const;
    EngineDownloadState* downloads() const;

    // ---- Labels ----
    // Parakeet's and Qwen3's model sizes ("2.5 GB"); empty for the others.
    static QString sizeLabel(EngineType engine);
    static QString sizeLabel(WhisperModelVariant variant);
    // Stars out of five: 1, 2, 3, 4 for tiny to medium, 5 for the large two.
    static int rating(WhisperModelVariant variant);
    // The whole percent of a fraction: 0.29 gives "29%", 0.999 "99%".
    static QString percentText(double fraction);
    // "Download failed: " and the failure's description (once, when the
    // description already says it).
    static QString downloadFailedText(const QString& description);
    // Whether a download's failure is its cancellation.
    static bool wasCancelled(const std::exception& error);
    // The free space a Whisper variant's download needs: its catalogue size
    // with a margin for the staging copy and the file system.
    static qint64 requiredWhisperSpace(WhisperModelVariant variant);

    // ---- Status ----
    // In the available engines; the platform recogniser also needs a model
    // for the chosen language.
    bool isAvailable(EngineType engine) const;
    // The engine dictation uses (the effective choice); for a variant, the
    // Whisper engine with that variant.
    bool isChosen(EngineType engine) const;
    bool isChosen(WhisperModelVariant variant) const;
    // Parakeet and Qwen3 have a model of their own; the platform recogniser
    // has none, and the Whisper engine's are the variants'.
    static bool hasModel(EngineType engine);
    bool isOnDisk(EngineType engine) const;
    bool isOnDisk(WhisperModelVariant variant) const;
    bool isDownloading(EngineType engine) const;
    bool isDownloading(WhisperModelVariant variant) const;
    // The download's progress, 0 to 1; 0 when none runs.
    double progress(EngineType engine) const;
    double progress(WhisperModelVariant variant) const;
    // The words of the last failed download or deletion; empty when the last
    // one did not fail.
    QString failure(EngineType engine) const { return engineFailures_.value(engine); }
    QString failure(WhisperModelVariant variant) const { return whisperFailures_.value(variant); }
    // Whether the last download was cancelled (no failure is shown for it).
    bool wasCancelled(EngineType engine) const { return engineCancelled_.contains(engine); }
    bool wasCancelled(WhisperModelVariant variant) const { return whisperCancelled_.contains(variant); }

    // Records a refusal with its words (a deletion while dictating); empty
    // words clear the failure.
    void setFailure(EngineType engine, const QString& words);
    void setFailure(WhisperModelVariant variant, const QString& words);

    // Reads the free space of the Whisper models' volume before a Whisper
    // download (default: the volume of WhisperModelManager::whisperDirectory()).
    // A variant is neither chosen nor fetched unless the volume holds
    // requiredWhisperSpace().
    void setWhisperFreeSpaceReader(FreeSpaceReader reader) { whisperFreeSpace_ = std::move(reader); }
    // The Qwen3 model folder a deletion removes (default: the speech
    // package's models folder + Qwen3Runtime::kModelFolderName).
    void setQwen3ModelFolder(QString folder) { qwen3ModelFolder_ = std::move(folder); }
    QString qwen3ModelFolder() const;

    // ---- Operations ----
    enum class Outcome {
        downloaded,
        failed,
        cancelled,
        // One was already under way: that one reports its own end.
        alreadyDownloading,
    };
    struct Result {
        Outcome outcome = Outcome::failed;
        // Where the files are (Parakeet's and Qwen3's folder), when downloaded.
        QString folder;
        // The failure as thrown (for its kind and recovery), when failed.
        std::exception_ptr error;
        // The failure's description, when failed.
        QString description;
    };
    struct DownloadOptions {
        // The model becomes dictation's choice: a Whisper variant as it
        // starts (the choice before it back if it is cancelled), an engine
        // once its model is here.
        bool choose = false;
        // Called with each progress report, on the main thread.
        std::function<void(double)> progress;
        // Runs once the files are here, while the download still shows; a
        // throw makes it a failed download (a model the speech layer refuses).
        std::function<QCoro::Task<>(QString folder)> verify;
    };
    // Downloads Parakeet's or Qwen3's model.
    QCoro::Task<Result> download(EngineType engine, DownloadOptions options);
    // Downloads a Whisper variant, unless its volume lacks the space.
    QCoro::Task<Result> download(WhisperModelVariant variant, DownloadOptions options);
    // Stops a running download; it ends as cancelled.
    void cancel(EngineType engine);
    void cancel(WhisperModelVariant variant);
    // Deletes a model; a choice of it moves to an engine that can run now.
    QCoro::Task<> remove(EngineType engine);
    QCoro::Task<> remove(WhisperModelVariant variant);
    // Refreshes what runs here and which models are on disk.
    QCoro::Task<> refresh();
    // The runtimes a controller given its own runs its engines with (a test's
    // machine): Qwen3's model is fetched and removed with them while they
    // live, with the engine settings' otherwise.
    void useRuntimes(const std::shared_ptr<const EngineRuntimeAvailability>& runtimes) { runtimes_ = runtimes; }

signals:
    void changed();
    // A download ended (any origin); `variant` for the Whisper ones.
    void downloadEnded(EngineType engine, std::optional<WhisperModelVariant> variant, EngineModelService::Outcome outcome);

private:
    EngineModelService(EngineSettingsManager& settings, WhisperModelManager& whisper, EngineDownloadState& downloads);

    std::shared_ptr<Qwen3Runtime> qwen3Runtime() const;
    QCoro::Task<QString> fetch(EngineType engine, std::function<void(double)> progress);
    void recordOutcome(EngineType engine, Outcome outcome, const QString& words);
    void recordOutcome(WhisperModelVariant variant, Outcome outcome, const QString& words);
    // After a model was deleted (or lost files in a deletion that failed
    // part-way): the choice moves to an engine that can run now.
    void chooseRunnableEngine();

    QPointer<EngineSettingsManager> settings_;
    QPointer<WhisperModelManager> whisper_;
    QPointer<EngineDownloadState> downloads_;
    std::weak_ptr<const EngineRuntimeAvailability> runtimes_;
    FreeSpaceReader whisperFreeSpace_;
    QString qwen3ModelFolder_;
    QHash<EngineType, QString> engineFailures_;
    QHash<WhisperModelVariant, QString> whisperFailures_;
    QSet<EngineType> engineCancelled_;
    QSet<WhisperModelVariant> whisperCancelled_;
};
