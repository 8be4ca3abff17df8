#pragma once

#include "llm/mlx_model_choice.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class LocalModelEngine;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
namespace kit {
class DownloadProgressRow;
}

// The sheet the profiles page shows when profiles are switched on and the
// local model they need is not on disk: it loads the model (which downloads
// it first), follows the load state (preparing, downloading with a bar and a
// percentage, ready, failed with the message and Retry), and offers to turn
// profiles off instead. It cannot be dismissed with Escape or the window's
// close button; it closes through its own buttons, or 0.6 s after its own
// model is loaded. For a proofread (the system model's download) it says
// so, and its button cancels the download instead. Main thread.
class ProfileModelDownloadSheet : public QDialog {
    Q_OBJECT
public:
    enum class Panel { preparing, downloading, ready, failed };
    enum class Purpose { profiles, proofread };

    ProfileModelDownloadSheet(MLXModelChoice model, std::function<void()> onCancel, LocalModelEngine& engine,
                              QWidget* parent = nullptr, Purpose purpose = Purpose::profiles);

    MLXModelChoice model() const { return model_; }
    bool started() const { return started_; }
    Panel panel() const { return panel_; }

    // Starts the load once (also run when the sheet comes on screen).
    void startDownload();
    void retry();
    // Runs the presenter's action, then closes.
    void turnOff();

    QProgressBar* progressBar() const;
    QLabel* percentLabel() const;
    QLabel* modelLabel() const { return modelLabel_; }
    QLabel* failureMessage() const { return failureMessage_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* turnOffButton() const;

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void handleLoadState();

    MLXModelChoice model_;
    std::function<void()> onCancel_;
    LocalModelEngine& engine_;
    bool started_ = false;
    bool closing_ = false;
    bool closeScheduled_ = false;
    Panel panel_ = Panel::preparing;

    QStackedWidget* panels_ = nullptr;
    QWidget* downloadPanel_ = nullptr;
    QWidget* readyPanel_ = nullptr;
    QWidget* failurePanel_ = nullptr;
    QLabel* modelLabel_ = nullptr;
    kit::DownloadProgressRow* progress_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* preparing_ = nullptr;
    QPushButton* downloadTurnOff_ = nullptr;
    QPushButton* failureTurnOff_ = nullptr;
    QLabel* failureMessage_ = nullptr;
    QPushButton* retry_ = nullptr;
};
