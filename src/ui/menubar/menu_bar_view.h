#pragma once

#include <QPointer>
#include <QWidget>

class AppViewModel;
class InputDeviceMenu;
class QLabel;
class QProgressBar;
class QPushButton;

// The content of the window that drops from the tray icon: the program's
// name and the title of the current state (following the controller), the
// download under way (a progress bar, "Downloading model…" and the
// percentage while the state is downloadingModel; the model's name and
// progress while the controller reports another download, such as a model
// fetched from the settings), the input-device store's fallback notice
// while there is one (the last recording ran on another microphone than the
// chosen one), the microphone picker, and the application menu's
// "Settings…" and "Quit Murmela". The rows of the full popover (recording,
// history, ...) join it later.
class MenuBarView : public QWidget {
    Q_OBJECT
public:
    explicit MenuBarView(AppViewModel* viewModel, QWidget* parent = nullptr);

    AppViewModel* viewModel() const;
    QString stateTitle() const;
    // The fallback notice as shown; empty while none is shown.
    QString fallbackNotice() const;
    InputDeviceMenu* inputDeviceMenu() const { return inputDevice_; }
    // The download row as shown: whether it is, its text, its percentage
    // ("42%") and its bar (per mille).
    bool showsDownload() const;
    QString downloadText() const;
    QString downloadPercent() const;
    int downloadProgressValue() const;

signals:
    // A row was chosen: the window hosting the view closes.
    void dismissRequested();

private:
    void updateState();
    void updateDownload();
    void updateFallbackNotice();

    QPointer<AppViewModel> viewModel_;
    QLabel* stateLabel_ = nullptr;
    QLabel* fallbackLabel_ = nullptr;
    QWidget* downloadRow_ = nullptr;
    QProgressBar* downloadBar_ = nullptr;
    QLabel* downloadLabel_ = nullptr;
    QLabel* downloadPercent_ = nullptr;
    InputDeviceMenu* inputDevice_ = nullptr;
    QPushButton* settingsButton_ = nullptr;
    QPushButton* quitButton_ = nullptr;
};
