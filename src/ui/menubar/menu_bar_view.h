#pragma once

#include "base/app_state.h"
#include "ui/kit/menu_button_style.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class AppViewModel;
class EngineHintRow;
class InputDeviceMenu;
class QLabel;
class QPushButton;
class QVBoxLayout;
class StatusIcon;
namespace kit {
class DownloadProgressRow;
}

// The content of the panel that drops from the tray icon, top to bottom:
// - a red "DEV" band while the service address points at a development server;
// - the header: the state's symbol, the program's name and the state's title;
// - the rows of the current state: start; stop and cancel while recording;
//   a spinner with what is under way while transcribing, previewing or
//   pasting; the model download's bar and percentage; the way to the
//   permission set-up or to the model download;
// - the suggestion of a better speech engine, until it has been answered;
// - the application menu: the update row while an update is available,
//   History, the microphone picker, Settings, a review of the program, a bug
//   report and Quit.
// Every row follows the controller and the updater at once. Choosing a row
// closes the panel (dismissRequested) before its action runs, as a menu does,
// so that a paste never meets the panel's keyboard grab.
//
// Besides, a download the controller reports outside the download state
// (a model fetched from the settings) shows its bar in the status area, and
// the input-device store's fallback notice stands above the picker while
// there is one.
class MenuBarView : public QWidget {
    Q_OBJECT
public:
    // What the rows do outside the controller. The defaults post the
    // program's window requests ("openWindow_<id>", "openSettings"), open the
    // review page and the bug-report mail through the desktop, and quit; the
    // tray item supplies the rest.
    struct Actions {
        std::function<void(const QString& id)> openWindow;
        std::function<void()> openSettings;
        // 0.1 s after the settings window was asked for: bring it in front.
        std::function<void()> activateApplication;
        std::function<void()> captureFrontmostAppBeforeHistory;
        std::function<void()> openReviewPage;
        std::function<void()> reportBug;
        std::function<void()> quit;
        // Whether the service address is a development server's.
        std::function<bool()> isDevelopmentServer;
    };
    static Actions defaultActions();

    explicit MenuBarView(AppViewModel* viewModel, QWidget* parent = nullptr);
    MenuBarView(AppViewModel* viewModel, Actions actions, QWidget* parent = nullptr);

    AppViewModel* viewModel() const;
    QString stateTitle() const;

    // One row as shown.
    struct Row {
        QString name;  // the row's object name ("menuStartRecording", ...)
        QString symbol;
        QString title;
        QString hint;
        MenuButtonStyle style;
    };
    // The action rows of the status area and of the menu area, in order.
    std::vector<Row> statusRows() const;
    std::vector<Row> menuRows() const;
    // The text of the status area's spinner row; empty while none is shown.
    QString progressText() const;
    bool showsDevelopmentBadge() const;
    bool showsEngineHint() const;
    EngineHintRow* engineHint() const { return engineHint_; }
    // The rule of the engine suggestion for the current state and settings.
    bool shouldShowEngineHint() const;
    // The shortcut hint of the start row, or of the stop row (`stopping`).
    static QString shortcutLabel(bool stopping = false);
    // The cancel row's hint: Escape, or on Wayland the cancel command.
    static QString cancelLabel();

    // The fallback notice as shown; empty while none is shown.
    QString fallbackNotice() const;
    InputDeviceMenu* inputDeviceMenu() const { return inputDevice_; }
    // The download row as shown: whether it is, its text, its percentage
    // ("42%") and its bar (per mille).
    bool showsDownload() const;
    QString downloadText() const;
    QString downloadPercent() const;
    int downloadProgressValue() const;
    // The download row's Cancel: stops the download shown.
    QPushButton* downloadCancelButton() const;

    QSize sizeHint() const override;
    // Gives the keyboard to the first row (the state's own, else History).
    void focusFirstRow();

signals:
    // A row was chosen: the window hosting the view closes.
    void dismissRequested();
    // The content changed its size (rows came or went).
    void contentResized();

protected:
    bool event(QEvent* event) override;
    // Escape closes the panel also with modifiers held: during a held-key
    // dictation it arrives with the dictation key (Super) still down.
    void keyPressEvent(QKeyEvent* event) override;

private:
    MenuButtonContent* addRow(QVBoxLayout* layout, const char* name, const QString& symbol, const QString& title,
                              const QString& hint, MenuButtonStyle style, std::function<void()> action);
    void rebuildStatusArea();
    void updateState();
    void updateDownload();
    void updateFallbackNotice();
    void updateEngineHint();
    void updateUpdateRow();
    void answerEngineHint(bool openSettings);
    void relayout();
    static std::vector<Row> rowsOf(const QWidget* area);

    QPointer<AppViewModel> viewModel_;
    Actions actions_;
    bool engineHintAnswered_ = false;
    AppState::Kind shownKind_ = AppState::Kind::launching;
    bool statusBuilt_ = false;

    QLabel* devBadge_ = nullptr;
    StatusIcon* statusIcon_ = nullptr;
    QLabel* stateLabel_ = nullptr;
    QWidget* statusArea_ = nullptr;
    QVBoxLayout* statusRowsLayout_ = nullptr;
    QWidget* statusRows_ = nullptr;
    QLabel* progressLabel_ = nullptr;
    kit::DownloadProgressRow* downloadRow_ = nullptr;
    EngineHintRow* engineHint_ = nullptr;
    QWidget* menuArea_ = nullptr;
    MenuButtonContent* updateRow_ = nullptr;
    QWidget* updateDivider_ = nullptr;
    QLabel* fallbackLabel_ = nullptr;
    InputDeviceMenu* inputDevice_ = nullptr;
};
