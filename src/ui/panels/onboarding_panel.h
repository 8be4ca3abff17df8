#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class AppViewModel;

// Owns the window of the first-run flow: a 500 x 620 panel that stays above
// other windows, centred on the screen. For now the flow is one welcome page
// whose "Get started" button finishes onboarding (it calls the completion the
// application delegate handed in); the permission, engine and hotkey steps
// join it later.
class OnboardingPanel : public QObject {
    Q_OBJECT
public:
    static OnboardingPanel& shared();

    // The panel when one was built and not closed since; otherwise null.
    QWidget* panel() const { return panel_; }
    bool isVisible() const;

    // Builds the flow for the controller in a fresh panel, shows it and gives
    // it the focus. `onComplete` is called when the user finishes.
    void show(AppViewModel* viewModel, std::function<void()> onComplete);
    // Closes the panel; nothing when none is shown.
    void close();
    // Raises the panel and gives it the focus.
    void bringToFront();

    // Steps aside for the desktop's settings or a prompt: the panel stops
    // staying above other windows and goes behind them until this program
    // becomes active again or 60 s have passed, whichever comes first, then
    // comes back (restoreLevel). At most one return is pending. Nothing when
    // no panel is shown.
    void lowerTemporarily();
    // Puts the panel back above other windows, in front, with the focus, and
    // forgets a pending return.
    void restoreLevel();
    // Forgets a pending return.
    void cancelLevelRestore();
    bool isLevelRestorePending() const { return restoreTimer_ && restoreTimer_->isActive(); }
    // Whether the panel stays above other windows now.
    bool isFloating() const;

    // The fallback of a pending return (60 s; tests shorten it).
    static constexpr int kLevelRestoreFallbackMs = 60000;
    void setLevelRestoreFallbackForTesting(int milliseconds) { fallbackMs_ = milliseconds; }

private:
    OnboardingPanel() = default;
    ~OnboardingPanel() override;
    void setFloating(bool floating);

    QPointer<QWidget> panel_;
    std::function<void()> onComplete_;
    QMetaObject::Connection becomeActive_;
    QTimer* restoreTimer_ = nullptr;
    int fallbackMs_ = kLevelRestoreFallbackMs;
};
