#pragma once

#include <QObject>
#include <QPointer>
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

private:
    OnboardingPanel() = default;
    ~OnboardingPanel() override;

    QPointer<QWidget> panel_;
    std::function<void()> onComplete_;
};
