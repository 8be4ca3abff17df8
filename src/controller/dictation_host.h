#pragma once

#include "base/app_state.h"
#include "base/talvo_error.h"
#include "controller/controller_environment.h"
#include "controller/pending_task.h"
#include "controller/dictation.h"
#include "controller/dictation_notice.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AudioInputDeviceStore;
class ChunkFallbackTranscriber;
class EngineSettingsManager;
class QScreen;

// What the DictationPipeline asks of the controller that runs it: the
// published state it writes, whether a dictation may still act and its end,
// the engine it transcribes with, the language-model text steps, and the
// history. The controller implements it; the pipeline sees nothing else of it.
class DictationHost {
public:
    virtual ~DictationHost() = default;

    // The object whose lifetime bounds the road: once it is gone, no step
    // resumes (and the pipeline's timers die with it).
    virtual QObject* lifetime() = 0;
    // What the controller asks of the system.
    virtual const ControllerEnvironment& environment() const = 0;

    // ---- Published state ---------------------------------------------------
    virtual AppState state() const = 0;
    virtual ProcessingStep processingStep() const = 0;
    virtual void setState(const AppState& state) = 0;
    virtual void setProcessingStep(const ProcessingStep& step) = 0;
    virtual void setTranscriptionProgress(std::optional<double> fraction) = 0;
    virtual void setTranscription(std::optional<QString> text) = 0;
    virtual void setError(std::optional<TalvoError> error) = 0;
    virtual void setModelWarmingUp(bool warming) = 0;
    virtual void setLastInjectionFailedAccessibility(bool failed) = 0;
    virtual const std::optional<AppRewriteRule>& activeProfile() const = 0;
    virtual void setActiveProfile(std::optional<AppRewriteRule> profile) = 0;
    virtual void setTransformationStack(QList<TextTransformation> stack) = 0;
    // The preview's translation request ends.
    virtual void clearTranslationRequest() = 0;
    // The notice with `error` as the published error (none: the error stays).
    virtual void publishNotice(DictationNotice notice, std::optional<TalvoError> error) = 0;
    virtual void publishDictationNotice(DictationNotice notice) = 0;
    // The views of the preview and indicators, and the preview of the
    // controller's text on `screen`.
    virtual DictationPresenter& presenter() const = 0;
    virtual void showPreview(QScreen* screen) = 0;
    // A feedback sound, while sound feedback is on.
    virtual void play(const QString& sound) const = 0;
    virtual void disposeOfRecording(const QString& path) const = 0;

    // ---- The dictation under way -------------------------------------------
    // Whether `dictation` may no longer act: not current, or cancelled.
    virtual bool isStale(const std::shared_ptr<Dictation>& dictation) const = 0;
    // Another dictation has started since `dictation`.
    virtual bool isSuperseded(const std::shared_ptr<Dictation>& dictation) const = 0;
    // Closes the dictation's log session (as `success`) and resumes its media.
    virtual void endDictation(const std::shared_ptr<Dictation>& dictation, bool success) = 0;
    // Lets go of the dictation when it is the current one.
    virtual void forgetDictation(const std::shared_ptr<Dictation>& dictation) = 0;
    // Tells the controller's observers that the dictation has reached its end.
    virtual void dictationEnded(quint64 dictation, bool success) = 0;
    // The recording has stopped: its level meter and its time limit end.
    virtual void stopLevelMonitor() = 0;
    virtual void cancelRecordingTimeout() = 0;
    // The input devices of the recording; none without a store.
    virtual AudioInputDeviceStore* audioInputDeviceStore() const = 0;
    // The application in front before this program came to the front.
    virtual const std::optional<RunningApplication>& lastExternalFrontApp() const = 0;
    // What the controller notes of a dictation's road.
    virtual void setLastRecordingURL(std::optional<QString> path) = 0;
    virtual void setLastInjectedText(std::optional<QString> text) = 0;
    virtual void setLastInjectionDate(std::optional<QDateTime> date) = 0;
    virtual const std::optional<QDateTime>& lastModelActivity() const = 0;
    virtual void setLastModelActivity(std::optional<QDateTime> date) = 0;
    virtual void setLastDictationTime(std::optional<QDateTime> date) = 0;

    // ---- The engine --------------------------------------------------------
    virtual std::shared_ptr<TranscriptionEngine> transcriptionEngine() const = 0;
    // The resident Whisper fallback of a cold Parakeet engine; none without one.
    virtual std::shared_ptr<ChunkFallbackTranscriber> residentFallback() const = 0;
    // The engine swap or idle reload in flight; none when none is.
    virtual std::shared_ptr<PendingTask> pendingEngineSwap() const = 0;
    virtual bool pendingSwapIsIdleReload() const = 0;
    // Forgets `swap` when it is still the one in flight.
    virtual void forgetEngineSwap(const std::shared_ptr<PendingTask>& swap) = 0;
    // The running initialisation outlived the swap limit: the next one goes
    // without it.
    virtual void abandonRunningEngineInitialisation() = 0;
    virtual QCoro::Task<> initializeTranscriptionEngine(std::optional<EngineType> forcedType,
                                                        std::optional<QString> whisperVariantOverride) = 0;
    virtual bool isPinnedModelReady(std::optional<EngineType> engine, std::optional<QString> whisperVariant) const = 0;
    virtual QCoro::Task<bool> isSelectedModelAvailable() = 0;
    virtual EngineSettingsManager& engineSettingsManager() const = 0;

    // ---- What the language-model text steps need ---------------------------
    // One undo entry for `dictation`, while it is the one under way.
    virtual void pushTransformation(const std::shared_ptr<Dictation>& dictation,
                                    TextTransformation::Operation operation, const QString& textBefore) = 0;
    virtual QString targetLanguage() const = 0;
    virtual bool soundFeedbackEnabled() const = 0;

    // ---- History and transcript output -------------------------------------
    virtual void saveToHistory(const QString& text, const QString& rawText, double duration,
                               std::optional<QString> audioFileName) = 0;
    virtual QCoro::Task<bool> writeToOutputFileChecked(QString text, QString rawText, double duration) = 0;
    virtual const std::optional<QUrl>& outputFileURL() const = 0;
};
