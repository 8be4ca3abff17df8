#pragma once

#include <QPointer>
#include <QWidget>

class AppViewModel;
class InputDeviceMenu;
class QLabel;
class QPushButton;

// The content of the window that drops from the menu-bar icon: the program's
// name and the title of the current state (following the controller), the
// input-device store's fallback notice while there is one (the last
// recording ran on another microphone than the chosen one), the microphone
// picker, and the application menu's "Settings…" and "Quit Murmela". The
// rows of the full popover (recording, download, history, ...) join it later.
class MenuBarView : public QWidget {
    Q_OBJECT
public:
    explicit MenuBarView(AppViewModel* viewModel, QWidget* parent = nullptr);

    AppViewModel* viewModel() const;
    QString stateTitle() const;
    // The fallback notice as shown; empty while none is shown.
    QString fallbackNotice() const;
    InputDeviceMenu* inputDeviceMenu() const { return inputDevice_; }

signals:
    // A row was chosen: the window hosting the view closes.
    void dismissRequested();

private:
    void updateState();
    void updateFallbackNotice();

    QPointer<AppViewModel> viewModel_;
    QLabel* stateLabel_ = nullptr;
    QLabel* fallbackLabel_ = nullptr;
    InputDeviceMenu* inputDevice_ = nullptr;
    QPushButton* settingsButton_ = nullptr;
    QPushButton* quitButton_ = nullptr;
};
