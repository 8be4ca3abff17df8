/*
 * Passes the calls of a running dictation on to the controller, which holds the state: app state,
 * profile, notices, engine and history. Nothing is kept here but a reference to it, so reads give
 * its present values and writes are seen by its other users. Engine calls go one step further, to
 * engine_. Ending a dictation is split over separate calls that close it, drop it as the current
 * one and announce it, and the staleness checks tell work resumed after a wait whether its
 * dictation still counts.
 */
#pragma once

// The controller as its DictationPipeline sees it (app_view_model.cpp only).

#include "controller/app_view_model.h"
#include "controller/dictation_host.h"
#include "controller/engine_lifecycle.h"
#include "controller/recording_level_monitor.h"

// Being nested in AppViewModel gives it access to the controller's private members without a
// friend declaration.
class AppViewModel::PipelineHost final : public DictationHost {
public:
    explicit PipelineHost(AppViewModel& controller) : vm_(controller) {}

    // The controller, not this host: a QPointer to it turns null once the controller is destroyed,
    // which is how the controller's own coroutines check after a wait.
    QObject* lifetime() override { return &vm_; }
    const AppViewModel::Environment& environment() const override { return vm_.environment_; }

    // A copy taken at the call. A cancellation can set idle while the caller waits, so read it
    // again after a co_await.
    AppState state() const override { return vm_.state_; }
    ProcessingStep processingStep() const override { return vm_.processingStep_; }
    void setState(const AppState& state) override { vm_.setState(state); }
    void setProcessingStep(const ProcessingStep& step) override { vm_.setProcessingStep(step); }
    void setTranscriptionProgress(std::optional<double> fraction) override { vm_.setTranscriptionProgress(fraction); }
    void setTranscription(std::optional<QString> text) override { vm_.setTranscription(std::move(text)); }
    void setError(std::optional<TalvoError> error) override { vm_.setError(std::move(error)); }
    void setModelWarmingUp(bool warming) override { vm_.setModelWarmingUp(warming); }
    void setLastInjectionFailedAccessibility(bool failed) override { vm_.setLastInjectionFailedAccessibility(failed); }
    // Refers to the controller's own member, which changes when the profile is reset or a browser
    // address matches another rule. Copy it to keep one value across a wait.
    const std::optional<AppRewriteRule>& activeProfile() const override { return vm_.activeProfile_; }
    void setActiveProfile(std::optional<AppRewriteRule> profile) override { vm_.setActiveProfile(std::move(profile)); }
    void setTransformationStack(QList<TextTransformation> stack) override {
        vm_.setTransformationStack(std::move(stack));
    }
    void clearTranslationRequest() override { vm_.clearTranslationRequest(); }
    void publishNotice(DictationNotice notice, std::optional<TalvoError> error) override {
        vm_.publishNotice(std::move(notice), std::move(error));
    }
    void publishDictationNotice(DictationNotice notice) override { vm_.publishDictationNotice(std::move(notice)); }
    DictationPresenter& presenter() const override { return vm_.presenter(); }
    void showPreview(QScreen* screen) override { vm_.presenter().showPreview(&vm_, screen); }
    void play(const QString& sound) const override { vm_.play(sound); }
    void disposeOfRecording(const QString& path) const override { vm_.disposeOfRecording(path); }

    bool isStale(const std::shared_ptr<Dictation>& dictation) const override { return vm_.isStale(dictation); }
    // False when no dictation is current, even for one already cancelled and forgotten. Asked
    // about dictation 4, it is true while 5 is current and false while 4 or none is.
    bool isSuperseded(const std::shared_ptr<Dictation>& dictation) const override {
        return vm_.isSuperseded(dictation);
    }
    // Closes the log session this dictation opened and releases its media pause, but leaves it
    // current; forgetDictation() clears that.
    void endDictation(const std::shared_ptr<Dictation>& dictation, bool success) override {
        vm_.endDictation(dictation, success);
    }
    // Clears the current dictation only if it is still this one: 4 finishing late while 5 records
    // leaves 5 in place.
    void forgetDictation(const std::shared_ptr<Dictation>& dictation) override { vm_.forgetDictation(dictation); }
    // Only emits the signal, with the dictation's number instead of the object; endDictation()
    // does not emit it.
    void dictationEnded(quint64 dictation, bool success) override { emit vm_.dictationEnded(dictation, success); }
    void stopLevelMonitor() override { vm_.levelMonitor_->stop(); }
    // May be called with no time-out pending: the timer is stopped if it exists and the deadline
    // goes back to 0.
    void cancelRecordingTimeout() override { vm_.cancelRecordingTimeout(); }
    // The controller keeps ownership. The pointer can be null, which the controller tests for
    // before its own uses.
    AudioInputDeviceStore* audioInputDeviceStore() const override { return vm_.inputDeviceStore_.get(); }
    const std::optional<RunningApplication>& lastExternalFrontApp() const override {
        return vm_.lastExternalFrontApp_;
    }
    void setLastRecordingURL(std::optional<QString> path) override { vm_.lastRecordingURL_ = std::move(path); }
    // A later re-paste injects this text. It is assigned directly, without a controller setter.
    void setLastInjectedText(std::optional<QString> text) override { vm_.lastInjectedText_ = std::move(text); }
    void setLastInjectionDate(std::optional<QDateTime> date) override { vm_.lastInjectionDate_ = std::move(date); }
    const std::optional<QDateTime>& lastModelActivity() const override { return vm_.engine_->lastModelActivity(); }
    void setLastModelActivity(std::optional<QDateTime> date) override { vm_.engine_->setLastModelActivity(std::move(date)); }
    void setLastDictationTime(std::optional<QDateTime> date) override { vm_.lastDictationTime_ = std::move(date); }

    // Can be null, as after idleness dropped the engine. The shared pointer keeps an engine alive
    // for as long as the caller holds it.
    std::shared_ptr<TranscriptionEngine> transcriptionEngine() const override { return vm_.engine_->transcriptionEngine(); }
    std::shared_ptr<ChunkFallbackTranscriber> residentFallback() const override { return vm_.engine_->residentFallback(); }
    std::shared_ptr<PendingTask> pendingEngineSwap() const override { return vm_.engine_->pendingEngineSwap(); }
    bool pendingSwapIsIdleReload() const override { return vm_.engine_->pendingSwapIsIdleReload(); }
    void forgetEngineSwap(const std::shared_ptr<PendingTask>& swap) override {
        vm_.engine_->forgetEngineSwap(swap);
    }
    void abandonRunningEngineInitialisation() override { vm_.engine_->abandonRunningEngineInitialisation(); }
    QCoro::Task<> initializeTranscriptionEngine(std::optional<EngineType> forcedType,
                                                std::optional<QString> whisperVariantOverride) override {
        return vm_.engine_->initializeTranscriptionEngine(std::move(forcedType), std::move(whisperVariantOverride));
    }
    bool isPinnedModelReady(std::optional<EngineType> engine, std::optional<QString> whisperVariant) const override {
        return vm_.isPinnedModelReady(std::move(engine), std::move(whisperVariant));
    }
    QCoro::Task<bool> isSelectedModelAvailable() override { return vm_.isSelectedModelAvailable(); }
    EngineSettingsManager& engineSettingsManager() const override { return vm_.engineSettingsManager(); }

    // Does nothing for a stale dictation, so a late result cannot enter the next one's undo stack;
    // otherwise it appends the operation with the text before it.
    void pushTransformation(const std::shared_ptr<Dictation>& dictation, TextTransformation::Operation operation,
                            const QString& textBefore) override {
        vm_.pushTransformation(dictation, operation, textBefore);
    }
    QString targetLanguage() const override { return vm_.targetLanguage(); }
    bool soundFeedbackEnabled() const override { return vm_.soundFeedbackEnabled(); }

    void saveToHistory(const QString& text, const QString& rawText, double duration,
                       std::optional<QString> audioFileName) override {
        vm_.saveToHistory(text, rawText, duration, std::move(audioFileName));
    }
    QCoro::Task<bool> writeToOutputFileChecked(QString text, QString rawText, double duration) override {
        return vm_.writeToOutputFileChecked(std::move(text), std::move(rawText), duration);
    }
    const std::optional<QUrl>& outputFileURL() const override { return vm_.outputFileURL_; }

private:
    // Not owned: the controller must outlive this host.
    AppViewModel& vm_;
};
