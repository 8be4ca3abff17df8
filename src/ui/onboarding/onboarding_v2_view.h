#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class AppViewModel;
class OnboardingFlowState;
class QAbstractButton;
class QLabel;

class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class UserDefaults;

// The first-run flow: six pages in a fixed order (welcome, try it,
// accessibility, verification, hotkey, all set) under a header with the step
// counter, a progress bar and a close button, above a navigation bar with
// "Previous" and the page's right-hand button. The flow keeps the flags the
// pages report (OnboardingFlowState), decides when the user may go on,
// offers the apply-defaults dialog from the close button (and from Escape),
// and ends by calling the completion its host gave it.
//
// Each page is made afresh by the page factory whenever its step comes on
// screen; the flags survive the pages. A step the factory has no page for
// shows an empty page.
//
// Keyboard: Tab goes round the close button, the page and the navigation
// bar; Return presses the focused button, else the right-hand button (on the
// last page its start button); Escape does what the close button does.
// Main thread.
class OnboardingV2View : public QWidget {
    Q_OBJECT
public:
    enum class Step { welcome = 0, tryIt = 1, accessibility = 2, verify = 3, hotkey = 4, allSet = 5 };
    static constexpr int kStepCount = 6;
    // The step of a raw value; none outside 0 to 5.
    static std::optional<Step> stepFromRawValue(int raw);
    // "Step 1 of 6" ... "Step 6 of 6", localised.
    static QString stepLabel(Step step);

    using PageFactory = std::function<QWidget*(Step, AppViewModel*, OnboardingFlowState*)>;

    OnboardingV2View(AppViewModel* viewModel, std::function<void()> onComplete, PageFactory pages,
                     QWidget* parent = nullptr);
    ~OnboardingV2View() override;

    Step currentStep() const { return currentStep_; }
    OnboardingFlowState* state() const { return state_; }
    // The page on screen (null when the factory had none for the step).
    QWidget* currentPage() const { return page_; }
    // Whether the page change under way goes backwards (the transition's
    // direction); back to false on the next turn of the event loop.
    bool isGoingBack() const { return isGoingBack_; }

    // On to the next page; on the last page the flow ends instead.
    void goNext();
    // Back one page; nothing on the first.
    void goBack();
    // What the right-hand button does now (nothing on the last page).
    void pressRightHandButton();
    // The try-it page lets the user go on: a transcript, the microphone
    // granted, or no demo possible here.
    bool isTryItReady() const;
    // The try-it page cannot demonstrate here (no engine can dictate): its
    // plain "Skip for now" goes on.
    bool isTryItSkippable() const;

    // Opens the apply-defaults dialog (window-modal, "onboardingDefaultsDialog");
    // nothing when it is open already or on the last page.
    void showApplyDefaultsConfirm();
    QMessageBox* applyDefaultsDialog() const { return dialog_; }
    // The dialog's choice: with `applyDefaults` the onboarding settings are
    // overwritten with their defaults first; then the completion runs and,
    // 0.1 s later, closeRequested().
    void finishOnboarding(bool applyDefaults);

    // The height the flow needs at a width to show its header, the current
    // page and the navigation bar whole.
    int heightForContent(int width) const;
    // The narrowest width at which nothing is cut.
    int minimumContentWidth() const;

    // Whether the user configured Murmela already: one of the eight
    // onboarding settings holds a value of any type.
    static bool hasExistingConfiguration(const UserDefaults& defaults);

    // What the summary needs beyond the stored settings.
    struct SummaryFacts {
        bool microphoneAuthorized = true;
        bool accessibilityTrusted = true;
        // The platform speech engine can run here (then it is what an
        // unset engine becomes).
        bool platformSpeechAvailable = false;
    };
    // The dialog's message: the missing permissions, then what Murmela will
    // use (engine, hotkey and mode, output and sound, translation and
    // correction), then where to change it.
    static QString defaultsSummary(const UserDefaults& defaults, const SummaryFacts& facts);
    // The engine as the summary names it.
    static QString engineSummary(const UserDefaults& defaults, bool platformSpeechAvailable);
    // "⚠️ Permissions still missing: ..." and an empty line; empty when
    // nothing is missing.
    static QString missingPermissionsWarning(const SummaryFacts& facts);
    // The stored dictation key's name ("recordingHotkey", the right Super
    // key when unset or unknown), localised.
    static QString hotkeyName(const UserDefaults& defaults);
    // The summary for the settings and permissions of this moment.
    QString defaultsSummary() const;

signals:
    void stepChanged(OnboardingV2View::Step step);
    // The page on screen was replaced, or asked for another size (the host
    // may need to grow).
    void pageChanged();
    // 0.1 s after the flow ended: the host closes its window.
    void closeRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showStep(Step step, bool backwards);
    void refreshHeader();
    void refreshNavigation();
    void complete();
    void dialogChoice(QAbstractButton* button);
    void orderTabs();
    SummaryFacts currentFacts() const;

    AppViewModel* viewModel_;
    std::function<void()> onComplete_;
    PageFactory pages_;
    OnboardingFlowState* state_;
    Step currentStep_ = Step::welcome;
    bool isGoingBack_ = false;
    bool completed_ = false;
    bool pageChangePending_ = false;

    QLabel* stepLabel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QAbstractButton* close_ = nullptr;
    QScrollArea* pageArea_ = nullptr;
    QPointer<QWidget> page_;
    QWidget* transition_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QTimer* microphonePoll_ = nullptr;
    QPointer<QMessageBox> dialog_;
    QAbstractButton* keepButton_ = nullptr;
    QAbstractButton* useButton_ = nullptr;
    QAbstractButton* applyButton_ = nullptr;
};

using OnboardingPageFactory = OnboardingV2View::PageFactory;
