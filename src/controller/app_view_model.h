#pragma once

#include "app/core/app_state.h"
#include "controller/model_availability.h"
#include "platform/workspace.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class ModelContainer;
class LaunchAtLoginStatus;

// The dictation controller: the one main-thread object that owns the
// published state and every dictation. This is the part of it the shell
// needs: construction with its registered defaults, the published state and
// processing step, the first-state decision, the onboarding completion, the
// launch-at-login setting and the remembered application before the history
// opened. Recording, transcription and injection join it with the audio,
// engine and desktop layers.
class AppViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(AppState state READ state NOTIFY stateChanged)
    Q_PROPERTY(ProcessingStep processingStep READ processingStep NOTIFY processingStepChanged)
public:
    // What the first-state decision asks of the system; the defaults ask the
    // real permission layer and the engine settings.
    struct Environment {
        std::function<bool()> microphoneAuthorized;
        std::function<bool()> accessibilityTrusted;
        // Whether the effective engine's model is on this machine.
        std::function<QCoro::Task<bool>()> selectedModelPresent;
        // Whether the on-device platform speech engine can serve dictation
        // (it then is the engine onboarding chooses).
        std::function<bool()> platformSpeechAvailable;
        // Makes sure the updater manager exists.
        std::function<void()> ensureUpdaterManager;
        static Environment system();
    };

    explicit AppViewModel(ModelContainer* modelContainer, QObject* parent = nullptr);
    AppViewModel(ModelContainer* modelContainer, Environment environment, QObject* parent = nullptr);
    ~AppViewModel() override;

    ModelContainer* modelContainer() const { return modelContainer_; }

    AppState state() const { return state_; }
    ProcessingStep processingStep() const { return processingStep_; }
    // Written only by the controller and its collaborators.
    void setState(const AppState& state);
    void setProcessingStep(const ProcessingStep& step);

    // Decides the first real state: needsPermissions, idle or needsModelDownload.
    QCoro::Task<> checkInitialState();
    // Writes the onboarding defaults (only into settings not yet stored unless
    // `overwrite`), then completes onboarding.
    void applyOnboardingDefaults(bool overwrite = false);
    // Marks onboarding done, switches launch at login on and decides the next
    // state (idle or needsModelDownload); nothing while a dictation is under way.
    void completeOnboarding();

    std::optional<RunningApplication> appBeforeHistoryOpen;

    bool launchAtLoginEnabled() const;
    void setLaunchAtLoginEnabled(bool enabled);
    LaunchAtLoginStatus& launchAtLoginStatus() const { return *launchAtLoginStatus_; }

    bool soundFeedbackEnabled() const;

signals:
    void stateChanged(const AppState& state);
    void processingStepChanged(const ProcessingStep& step);
    void launchAtLoginEnabledChanged(bool enabled);

private:
    static bool dictationUnderWay(const AppState& state);
    QCoro::Task<> decideStateAfterOnboarding();

    ModelContainer* modelContainer_;
    Environment environment_;
    AppState state_;
    ProcessingStep processingStep_ = ProcessingStep::transcribing;
    std::unique_ptr<LaunchAtLoginStatus> launchAtLoginStatus_;
};
