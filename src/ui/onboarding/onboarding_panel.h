#pragma once

#include "ui/onboarding/onboarding_v2_view.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class AppViewModel;
class QPropertyAnimation;

// Owns the window of the first-run flow (OnboardingV2View): a panel of at
// least 500 x 620, larger where a larger font needs it, centred on the
// screen and kept above other windows. It keeps the look of the active
// window while another program is in front (the desktop's settings, a
// prompt), has a title bar without a close button and takes the window
// manager's close as the flow's own close button (the defaults dialog; the
// flow is left through it or its last page), can be dragged by its background, and is on every desktop.
// With a compositing manager it fades in over 0.2 s and out over 0.15 s;
// without one it shows and goes at once.
class OnboardingPanel : public QObject {
    Q_OBJECT
public:
    static OnboardingPanel& shared();

    // The panel from show() until it has gone (a closing panel is still
    // there while it fades out); otherwise null.
    QWidget* panel() const { return panel_; }
    // The flow the panel shows; null without a panel.
    OnboardingV2View* flow() const { return flow_; }
    // Shown and not closing.
    bool isVisible() const;

    // Builds the flow for the controller in a fresh panel (an earlier one
    // goes at once), shows it and gives it the focus. `onComplete` is called
    // when the flow ends. Callers bring a visible panel to the front instead.
    void show(AppViewModel* viewModel, std::function<void()> onComplete);
    // Forgets a pending return, fades the panel out and closes it; nothing
    // when none is shown or it is closing already.
    void close();
    // Raises the panel and gives it the focus.
    void bringToFront();
    // The settings' "relaunch the assistant": brings an open assistant to the
    // front, or opens it over `viewModel`; its end completes onboarding again
    // and closes it.
    static void relaunch(AppViewModel* viewModel);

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

    // The size the panel is never smaller than.
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 620;

    // The fallback of a pending return (60 s; tests shorten it).
    static constexpr int kLevelRestoreFallbackMs = 60000;
    void setLevelRestoreFallbackForTesting(int milliseconds) { fallbackMs_ = milliseconds; }
    // The pages of the flows shown from now on; none: the program's.
    void setPageFactoryForTesting(std::optional<OnboardingPageFactory> pages) { pagesOverride_ = std::move(pages); }
    // Whether the fades show; none: whether a compositing manager runs.
    void setCompositingForTesting(std::optional<bool> compositing) { compositingOverride_ = compositing; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    OnboardingPanel() = default;
    ~OnboardingPanel() override;
    void setFloating(bool floating);
    bool compositing() const;
    // Grows the panel to what the flow's page needs, keeping its centre.
    void fitToFlow();
    void finishClosing();

    QPointer<QWidget> panel_;
    QPointer<OnboardingV2View> flow_;
    QPointer<QPropertyAnimation> fade_;
    bool closing_ = false;
    int frameHeight_ = 0;
    QMetaObject::Connection becomeActive_;
    QTimer* restoreTimer_ = nullptr;
    int fallbackMs_ = kLevelRestoreFallbackMs;
    std::optional<OnboardingPageFactory> pagesOverride_;
    std::optional<bool> compositingOverride_;
};
