#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class AppViewModel;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QWidget;
namespace kit {
class DownloadProgressRow;
}

// The content of the "model-download" window: it offers the download of the
// selected engine's model (AppViewModel::requiredModel(): the Parakeet model,
// or the selected Whisper variant) with its name and size, shows its
// progress with a Cancel button, shows a failed download with its recovery
// hint and Retry, and closes its window once the controller reaches idle.
// The download itself is the controller's; the view only follows the
// controller's state, error and recovery hint.
//
// Its symbol, 60 px: "arrow.down.circle" in blue, "exclamationmark.triangle"
// in red after a failure, pulsing only while the download runs. Each
// information row has its symbol. Keys: Return presses the focused button,
// or the primary button (Download, or Retry after a failure) where the focus
// is on none; Escape is "Later", wherever the focus is in the window.
class ModelDownloadView : public QWidget {
    Q_OBJECT
public:
    enum class Mode { required, inProgress, error };

    // "Later" closes the window and leaves the program in the tray, where
    // the state still says the model is needed: `dismiss` closes it (none:
    // the window is closed). The window also comes up when the user picks
    // an engine whose model is missing, so declining must not end the program.
    ModelDownloadView(AppViewModel* viewModel, std::function<void()> dismiss, QWidget* parent = nullptr);

    // 450 px wide, or as wide as its title and buttons need; no taller than
    // its window fits on the screen (the content scrolls there).
    QSize sizeHint() const override;
    // Whether the content is taller than the window shows, and scrolls.
    bool scrolls() const;

    Mode mode() const;
    // The hint key under the error ("download.error.retry_hint", ...), none for noAction.
    static std::optional<QString> recoveryHintKey(const std::optional<QString>& recovery);
    // "42%" for 0.426, "29%" for 0.29: the whole percent every download shows.
    static QString percentText(double progress);

    // What is shown, for tests and accessibility.
    QString titleText() const;
    QString detailText() const;
    QString modelText() const;
    QString sizeText() const;
    QString hintText() const;
    QString percentLabel() const;
    int progressValue() const;  // per mille
    bool showsStorageRows() const;
    bool showsInformation() const;
    // The symbol the icon shows, and whether it pulses.
    QString iconSymbol() const;
    bool iconPulses() const;
    // The symbols of the information rows shown, top to bottom.
    QStringList informationSymbols() const;
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* laterButton() const { return later_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static constexpr int kPreferredWidth = 450;
    static constexpr int kIconSize = 60;

    void refresh();
    void showIcon(const QString& symbol, const QColor& colour);
    void later();
    // A row of the information list: its symbol, then its text.
    QWidget* addInformationRow(const QString& symbol, QLabel* text, QWidget* parent);
    QString requiredDescription() const;

    QPointer<AppViewModel> viewModel_;
    std::function<void()> dismiss_;
    QScrollArea* scroll_ = nullptr;
    QWidget* body_ = nullptr;
    QLabel* icon_ = nullptr;
    QString iconSymbol_;
    QGraphicsOpacityEffect* iconOpacity_ = nullptr;
    QPropertyAnimation* pulse_ = nullptr;
    QList<QWidget*> informationRows_;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* information_ = nullptr;
    QLabel* modelRow_ = nullptr;
    QLabel* sizeRow_ = nullptr;
    QWidget* storageRows_ = nullptr;
    QWidget* progressBlock_ = nullptr;
    kit::DownloadProgressRow* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QWidget* buttonRow_ = nullptr;
    QPushButton* later_ = nullptr;
    QPushButton* primary_ = nullptr;
};
