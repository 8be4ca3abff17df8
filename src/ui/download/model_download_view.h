#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class AppViewModel;
class QLabel;

// The content of the "model-download" window: which model the engine in
// effect needs, the controller's state (so a running download shows its
// progress) and a Close button. The download controls join it later.
class ModelDownloadView : public QWidget {
    Q_OBJECT
public:
    ModelDownloadView(AppViewModel* viewModel, std::function<void()> dismiss, QWidget* parent = nullptr);

    // The name of the model the engine in effect needs ("Parakeet", "Whisper Distil Large v3", ...).
    static QString requiredModelName();
    QString messageText() const;
    QString stateText() const;

private:
    void refresh();

    QPointer<AppViewModel> viewModel_;
    std::function<void()> dismiss_;
    QLabel* message_ = nullptr;
    QLabel* state_ = nullptr;
};
