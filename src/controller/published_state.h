#pragma once

#include "base/app_state.h"
#include "base/talvo_error.h"
#include "controller/dictation_notice.h"

#include <QObject>
#include <QString>

#include <optional>

// What the controller's parts share and the views watch: the app state, the
// step of the dictation being processed with its transcription's progress,
// the error shown, the last notice and whether the engine is warming a model
// up. The controller owns the one instance and hands it by reference to the
// parts that move it (the pipeline, the engine's life, the preview's actions,
// the downloads); AppViewModel's getters read it and its signals forward
// these. Main thread only.
//
// The progress belongs to the state and the step: it goes whenever the state
// leaves transcribing or the step changes, and a report that keeps the whole
// percent is not told.
class PublishedState : public QObject {
    Q_OBJECT
public:
    explicit PublishedState(QObject* parent = nullptr);

    const AppState& state() const { return state_; }
    // Tells nothing when the state does not change, unless `republishSame`
    // (asking for the permissions set-up again while it is shown).
    void setState(const AppState& state, bool republishSame = false);

    const ProcessingStep& processingStep() const { return processingStep_; }
    void setProcessingStep(const ProcessingStep& step);

    // 0 ... 1 as the engine reports it; none before its first report and for
    // engines that do not tell. A value that is not finite is ignored, one
    // outside the range clamped.
    std::optional<double> transcriptionProgress() const { return transcriptionProgress_; }
    void setTranscriptionProgress(std::optional<double> fraction);
    // The step's title as the views show it ("Transcribing… 40%").
    QString processingTitle() const { return processingStep_.localizedTitle(transcriptionProgress_); }

    const std::optional<TalvoError>& error() const { return error_; }
    // Always told, also when the same error is set again: the tray shows it
    // anew.
    void setError(std::optional<TalvoError> error);

    // The last notice of a failed or refused dictation; none until the first.
    const std::optional<DictationNotice>& notice() const { return notice_; }
    // Logs the notice with its detail (the user's words stay in the notice),
    // makes `error`, when given, the published error and then publishes the
    // notice; `error` none leaves the error as it is.
    void publishNotice(DictationNotice notice, std::optional<TalvoError> error);

    bool isModelWarmingUp() const { return modelWarmingUp_; }
    void setModelWarmingUp(bool warming);

signals:
    void stateChanged(const AppState& state);
    void processingStepChanged(const ProcessingStep& step);
    void transcriptionProgressChanged();
    void errorChanged();
    void noticeChanged();
    void modelWarmingUpChanged(bool warming);

private:
    AppState state_;
    ProcessingStep processingStep_ = ProcessingStep::transcribing;
    std::optional<double> transcriptionProgress_;
    std::optional<TalvoError> error_;
    std::optional<DictationNotice> notice_;
    bool modelWarmingUp_ = false;
};
