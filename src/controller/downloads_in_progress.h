#pragma once

#include "base/app_state.h"
#include "base/engine_types.h"
#include "base/talvo_error.h"
#include "controller/controller_types.h"
#include "controller/language_gap.h"
#include "llm/mlx_model_choice.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AppViewModel;
class EngineDownloadState;
class EngineModelService;
class EngineRuntimeAvailability;
class MLXLLMEngine;
class ModelDownloadManager;
class OptionalModelDownload;
class PublishedState;
class WhisperModelManager;
class ParakeetModels;

// The model downloads under way: the controller's own download of the
// selected engine's model (the Parakeet model through the downloadingModel
// state, or the selected Whisper variant) with its failure and recovery, and
// the downloads it follows and condenses into the one it reports
// (activeDownload): its own Parakeet download, the Parakeet download of the
// settings and the onboarding (the engines' download record), the Whisper
// model manager's downloads and the local model's download, which its
// engine runs when asked to load a model whose files are not complete yet;
// and the language no engine here serves until a download (languageGap).
//
// A download of the selected engine's missing model that the settings run
// is shown as the controller's own while it lasts (the "followed" download):
// the downloadingModel state with its progress, cancelled by
// cancelDownload(), its end handed back to the readiness decision, and its
// failure published as the controller's own downloads' failures are.
//
// Owned by the controller (AppViewModel::downloads(), where views and tests
// reach it), which publishes what it holds
// (downloadErrorChanged, activeDownloadChanged, languageGapChanged); the
// state, the step and the error it moves are the published state's.
//
// Every followed source is handled on a later turn of the event loop, never
// inside the setter that published it; all of it runs on the main thread.
class DownloadsInProgress {
public:
    // The controller whose engine and model services the downloads drive,
    // the published state (state, step, error) they move, and how they ask
    // for the readiness to be decided again (on a later turn of the event
    // loop) when a followed download started or ended.
    DownloadsInProgress(AppViewModel& controller, PublishedState& published, std::function<void()> decideReadinessAgain);
    ~DownloadsInProgress();

    const std::optional<QString>& downloadError() const { return downloadError_; }
    // Whether the last download of the selected engine's model was cancelled
    // by the user (not a failure: no error is published for it); cleared
    // when a download starts or the choice changes.
    bool downloadCancelled() const { return downloadCancelled_; }
    // Whether the published error is that of the model the selected engine
    // needs now (another choice since makes it old news).
    bool downloadErrorIsForRequiredModel() const;
    // The recovery hint of the last failed download, by its stored name
    // ("freeDiskSpace", "checkNetwork", "clearCache", "retry", "noAction").
    const std::optional<QString>& downloadErrorRecovery() const { return downloadErrorRecovery_; }
    const std::optional<ActiveDownload>& activeDownload() const { return activeDownload_; }
    // The language no engine here serves yet, with the download that would
    // serve it; none when the engine serves the language.
    const std::optional<LanguageGap>& languageGap() const { return languageGap_; }
    void setLanguageGap(std::optional<LanguageGap> gap);

    // Downloads the selected engine's model: through the downloadingModel
    // state, idle when it is done, a published error and needsModelDownload
    // when not.
    QCoro::Task<> downloadModel();
    void publishDownloadProgress(double fraction);
    void cancelDownload();
    // Stops the download activeDownload() reports where it runs.
    void cancelActiveDownload();
    QCoro::Task<> retryDownload();

    // Installed once: the followed downloads become activeDownload
    // (Parakeet first, the controller's own before the settings', then
    // Whisper, then the local model).
    void observe();

    // The readiness decision's side of a missing model that the settings
    // download. followDownloadUnderWay(): whether the selected engine's
    // missing model is downloading there right now; when it is, that
    // download is followed and shown (the downloadingModel state at its
    // progress). followsDownload(): one is followed. finishFollowing(): the
    // readiness decision found the model here (`present`) or not, with no
    // download of it under way; a followed download of that same model that
    // ended without it publishes its failure. Answers whether a followed
    // download ended with the model here (the engine is then preloaded).
    bool followDownloadUnderWay();
    bool followsDownload() const { return followed_.has_value(); }
    bool finishFollowing(bool present);

private:
    // The Whisper variant the selected engine needs; none when it needs the
    // Parakeet or Qwen3 model.
    std::optional<WhisperModelVariant> requiredWhisperVariant() const;
    // Whether the selected engine is Parakeet (chosen, or the automatic
    // choice), so that its missing model is the Parakeet model.
    bool selectsParakeet() const;
    // Whether the model the controller needs is the Qwen3 engine's.
    bool selectsQwen3() const;
    // The Whisper variant's download of downloadModel().
    QCoro::Task<> downloadWhisperModel(WhisperModelVariant variant);
    QCoro::Task<> downloadQwen3Model();
    void setDownloadError(std::optional<QString> message, std::optional<QString> recovery);

    // The last followed download of each kind.
    void followParakeetDownload(const AppState& state);
    void followSettingsEngineDownload();
    void followWhisperDownloads();
    // A change of the settings' downloads: the followed one's progress, or
    // its end (the readiness decided again); `startedOrEnded`: the set of
    // downloads changed, which may hold the missing model's now.
    void updateFollowedDownload(bool startedOrEnded);
    // The selected engine's missing model is downloading in the settings.
    bool requiredModelDownloadsElsewhere() const;
    // The followed download's progress; none once it is no longer under way.
    std::optional<double> followedProgress() const;
    // Its failure, published as the controller's own downloads' failures.
    void publishFollowedFailure();
    void followLocalModelLoad();
    // The first optional model download under way (vocabulary, meaning
    // check, translation): shown after the others, cancelled where it runs.
    void followOptionalDownloads();
    void publishActiveDownload();

    AppViewModel& vm_;
    PublishedState& published_;
    std::function<void()> decideReadinessAgain_;
    std::optional<QString> downloadError_;
    bool downloadCancelled_ = false;
    // The model the error is about: the Whisper variant, or none for Parakeet.
    std::optional<WhisperModelVariant> errorModel_;
    void setCancelled(bool cancelled);
    std::optional<QString> downloadErrorRecovery_;
    std::optional<ActiveDownload> activeDownload_;
    std::optional<LanguageGap> languageGap_;
    quint64 downloadGeneration_ = 0;
    std::optional<ActiveDownload> lastASRDownload_;
    std::optional<ActiveDownload> lastSettingsASRDownload_;
    std::optional<EngineType> lastSettingsEngine_;
    std::optional<ActiveDownload> lastWhisperDownload_;
    std::optional<WhisperModelVariant> lastWhisperVariant_;
    std::optional<ActiveDownload> lastMLXDownload_;
    std::optional<MLXModelChoice> lastMLXModel_;
    std::optional<ActiveDownload> lastOptionalDownload_;
    QPointer<OptionalModelDownload> lastOptionalSource_;
    // Where activeDownload_ comes from, for cancelActiveDownload().
    enum class Source { ownDownload, settingsEngine, whisper, localModel, optionalModel };
    std::optional<Source> activeSource_;
    bool observed_ = false;
    // The settings' download of the selected engine's missing model that
    // the controller shows as its own: the Whisper variant, or the Parakeet
    // or Qwen3 model.
    struct FollowedDownload {
        std::optional<WhisperModelVariant> whisperVariant;
        // Parakeet or Qwen3 (whisperKit with a variant).
        EngineType engine = EngineType::fluidAudio;
        bool operator==(const FollowedDownload&) const = default;
    };
    // The selected engine's missing model as it downloads elsewhere; none
    // when it does not.
    std::optional<FollowedDownload> requiredDownloadElsewhere() const;
    static QString followedName(const FollowedDownload& download);
    std::optional<FollowedDownload> followed_;
};
