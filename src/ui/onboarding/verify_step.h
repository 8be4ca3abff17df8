#pragma once

#include "ui/onboarding/hold_button.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class AppViewModel;
class OnboardingFlowState;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace settings_ui {
class RoundedBox;
}

// The microphone button of the verification page: held with the mouse or
// with Space, it reports the start and the end of one press; it draws the
// controller's demo recording (red while recording, a halo that follows the
// input level). Return does nothing here: a press is held.
class VerifyRecordButton : public HoldButton {
    Q_OBJECT
public:
    explicit VerifyRecordButton(QWidget* parent = nullptr);
    void setRecording(bool recording, double level);
    bool recording() const { return recording_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    bool recording_ = false;
    double level_ = 0.0;
};

// The first run's self-test: the user holds the microphone button, speaks
// and lets go; the controller records and transcribes the demo, and the page
// pastes the transcript through the real paste path into its own text field,
// then judges the test by whether non-blank text arrived there 400 ms after
// the paste. A passed test tells the flow that the user may go on; a failed
// one says why (pasting refused for want of an X11 session with XTest, or
// nothing arrived) with the desktop's accessibility settings and Retry.
// Main thread.
class VerifyStep : public QWidget {
    Q_OBJECT
public:
    enum class Verdict { idle, testing, success, permissionOff, stuck };
    Q_ENUM(Verdict)

    VerifyStep(AppViewModel* viewModel, OnboardingFlowState* state, QWidget* parent = nullptr);
    ~VerifyStep() override;

    Verdict verdict() const { return verdict_; }
    bool isPressing() const { return isPressing_; }
    QString testFieldText() const;

    // The microphone button's press began / ended.
    void pressChanged();
    void pressEnded();
    // The test with a transcript: clear and focus the field, wait 200 ms,
    // paste, and 400 ms after a paste that went through look at the field.
    QCoro::Task<> runInjectionTest(QString transcript);
    // The failure cards' buttons.
    void retry();
    void openAccessibilitySettings();

    // Starting the desktop's accessibility settings (false when it could
    // not be started); the machine's own unless a test gives its own.
    void setSettingsOpener(std::function<bool()> open) { openSettings_ = std::move(open); }

signals:
    void verdictChanged(VerifyStep::Verdict verdict);

private:
    // The page, top to bottom: the heading, the record button and its
    // caption, the test field, the result area (the progress of a test and
    // the three cards of its outcome) and the demo's error.
    void build();
    void buildHeading(QVBoxLayout* column);
    void buildRecordButton(QVBoxLayout* column);
    void buildTestField(QVBoxLayout* column);
    QWidget* buildResultArea();
    QWidget* buildSuccessCard();
    QWidget* buildPermissionCard(bool wayland);
    QWidget* buildStuckCard(bool wayland);
    // The action row of both failure cards.
    void addFailureActions(QWidget* card);
    void buildDemoError(QVBoxLayout* column);
    void setVerdict(Verdict verdict);
    void refresh();
    QCoro::Task<> finishPress();
    QCoro::Task<> startDemo();
    void fitFieldHeight();

    QPointer<AppViewModel> viewModel_;
    OnboardingFlowState* state_;
    Verdict verdict_ = Verdict::idle;
    bool isPressing_ = false;
    bool openFailed_ = false;
    // Retry put the controller's last message aside; the next press (which
    // clears it in the controller) brings messages back.
    bool demoMessageDismissed_ = false;
    std::function<bool()> openSettings_;

    VerifyRecordButton* record_ = nullptr;
    QLabel* caption_ = nullptr;
    QPlainTextEdit* field_ = nullptr;
    settings_ui::RoundedBox* fieldFrame_ = nullptr;
    QWidget* result_ = nullptr;
    QWidget* testing_ = nullptr;
    QWidget* successCard_ = nullptr;
    QWidget* permissionCard_ = nullptr;
    QWidget* stuckCard_ = nullptr;
    QLabel* error_ = nullptr;
    QList<QLabel*> openNotes_;
};
