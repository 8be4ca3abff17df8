#pragma once

#include "ui/onboarding/hold_button.h"

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AppViewModel;
class EngineDownloadState;
class EngineSettingsManager;
class OnboardingFlowState;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class TryItEngineSetup;
class WhisperModelManager;

// The round record button of the try-it page: held with the mouse or with
// Space (press on the key's press, release on its release; the key's
// repeats are ignored), it reports the hold's start and end. Only a circle
// in the middle of its square answers the mouse. A ring shows the keyboard
// focus. It paints the page's look: the fill, the symbol, the idle rings and
// the recording ripples.
class TryItRecordButton : public HoldButton {
    Q_OBJECT
public:
    enum class Fill { unavailable, blocked, recording, ready };
    explicit TryItRecordButton(QWidget* parent = nullptr);
    void setLook(Fill fill, bool ripples, bool idleRings, bool nudging);
    Fill fill() const { return fill_; }
    bool showsRipples() const { return ripples_; }
    bool showsIdleRings() const { return idleRings_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    Fill fill_ = Fill::unavailable;
    bool ripples_ = false;
    bool idleRings_ = false;
    bool nudging_ = false;
};

// The second page of the first-run flow: the user makes a speech engine
// ready (TryItEngineSetup), and records a first dictation by holding the
// round button; the page shows the text that came back. It drives the
// controller's onboarding demo and reports to the flow whether a transcript
// was obtained (OnboardingFlowState::hasTranscribed). Each change of the
// flow's attention nudge draws attention to what the user must do next.
//
// The microphone: on this desktop there is no consent prompt. Access is the
// sound server (PipeWire's or PulseAudio's) reachable with a real input
// source (Permissions::microphoneAuthorized()), followed live
// (Permissions::observeMicrophone). So the states are: connecting (only
// while the process's first connection to the server is being made; the
// page's counterpart of a pending prompt), authorised, no sound server and
// no microphone (the two counterparts of a refusal, each saying what to do).
//
// The flow creates the page afresh each time the step is shown. Main thread.
class TryItStep : public QWidget {
    Q_OBJECT
public:
    enum class MicrophoneStatus { connecting, authorized, noSoundServer, noMicrophone };
    enum class RecordState { recordingOrDone, engineNotReady, micBlocked, ready };

    // Where the page reads the microphone and opens the sound settings;
    // system() by default.
    struct MicrophoneSources {
        std::function<bool()> authorized;          // Permissions::microphoneAuthorized()
        std::function<bool()> soundServerReachable;  // Permissions::soundServerReachable()
        std::function<void(QObject*, std::function<void(bool)>)> observe;  // Permissions::observeMicrophone
        std::function<bool()> openSettings;        // openMicrophonePrivacySettings()
        static MicrophoneSources system();
    };
    // The wait of an attention nudge; QCoro's timer by default.
    using Sleep = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

    TryItStep(AppViewModel* viewModel, OnboardingFlowState* state, QWidget* parent = nullptr);
    // Over given stores and sources (tests, screenshots).
    TryItStep(AppViewModel* viewModel, OnboardingFlowState* state, EngineSettingsManager& engineSettings,
              WhisperModelManager& whisperModels, EngineDownloadState& engineDownloads, MicrophoneSources sources,
              QWidget* parent = nullptr);
    ~TryItStep() override;

    static constexpr std::chrono::milliseconds kNudgeDuration{4000};
    // How long the first connection to the sound server may take before the
    // page says there is none.
    static constexpr std::chrono::milliseconds kConnectingGrace{2500};
    void setSleepForTesting(Sleep sleep) { sleep_ = std::move(sleep); }

    // ---- State, as drawn ----
    MicrophoneStatus microphoneStatus() const { return micStatus_; }
    bool isPressing() const { return isPressing_; }
    bool isReadyToRecord() const { return isReadyToRecord_; }
    bool isEngineSetupExpanded() const;
    const std::optional<QString>& engineBusyDescription() const { return engineBusyDescription_; }
    bool isNudging() const { return isNudging_; }
    RecordState recordState() const;
    QString statusText() const;
    // Whether the page's continuously drawn parts run (rings, ripples, outlines).
    bool isAnimating() const;
    bool showsEngineOutline() const;
    bool showsSettingsOutline() const;

    // ---- Operations ----
    void pressChanged();
    void pressEnded();
    void refreshMicrophoneStatus();
    void handleRecordAttentionNudge();
    void openSoundSettings();

    // ---- Widgets ----
    TryItEngineSetup* engineSetup() const { return engineSetup_; }
    TryItRecordButton* recordButton() const { return recordButton_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* openSettingsButton() const { return openSettings_; }
    QLabel* settingsHint() const { return settingsHint_; }
    QWidget* errorBox() const { return errorBox_; }
    QLabel* errorLabel() const { return errorText_; }
    QWidget* transcriptBox() const { return transcriptBox_; }
    QLabel* transcriptLabel() const { return transcript_; }
    QWidget* tipBox() const { return tip_; }
    QWidget* recordSection() const { return recordSection_; }
    QScrollArea* scrollArea() const { return scroll_; }

signals:
    // Anything shown changed (after the redraw).
    void changed();
    void isNudgingChanged(bool nudging);

protected:
    void changeEvent(QEvent* event) override;

private:
    class Outline;
    // The page, top to bottom, in a scroll area: the heading, the engine
    // setup in its outline, then the record section (the button and its
    // caption, the way to the sound settings, the error, the transcript and
    // the tip). Each section keeps the widgets it makes in their members.
    void build();
    QVBoxLayout* buildScroll();
    void buildHeading(QVBoxLayout* column);
    QWidget* buildRecordSection(QWidget* content);
    void buildRecordButton(QVBoxLayout* section);
    void buildSettingsPrompt(QVBoxLayout* section);
    QWidget* buildErrorBox(int symbolSize);
    QWidget* buildTranscriptBox(int symbolSize);
    QWidget* buildTip(int symbolSize);
    void orderTabs();
    void redraw();
    void setMicrophoneStatus(MicrophoneStatus status);
    MicrophoneStatus readMicrophoneStatus(bool firstRead) const;
    QCoro::Task<> runNudge(quint64 generation);
    QCoro::Task<> stopDemo();

    QPointer<AppViewModel> viewModel_;
    QPointer<OnboardingFlowState> state_;
    QPointer<EngineSettingsManager> settings_;
    MicrophoneSources sources_;
    Sleep sleep_;

    bool isPressing_ = false;
    MicrophoneStatus micStatus_ = MicrophoneStatus::connecting;
    bool isReadyToRecord_ = false;
    std::optional<QString> engineBusyDescription_;
    bool isNudging_ = false;
    quint64 nudgeGeneration_ = 0;
    bool settingsMissing_ = false;  // no sound settings program to open

    QScrollArea* scroll_ = nullptr;
    TryItEngineSetup* engineSetup_ = nullptr;
    Outline* engineOutline_ = nullptr;
    QWidget* recordSection_ = nullptr;
    TryItRecordButton* recordButton_ = nullptr;
    QLabel* status_ = nullptr;
    Outline* settingsOutline_ = nullptr;
    QPushButton* openSettings_ = nullptr;
    QLabel* settingsHint_ = nullptr;
    QWidget* errorBox_ = nullptr;
    QLabel* errorText_ = nullptr;
    QWidget* transcriptBox_ = nullptr;
    QLabel* transcript_ = nullptr;
    QWidget* tip_ = nullptr;
    QTimer* frames_ = nullptr;
    QTimer* connecting_ = nullptr;
};
