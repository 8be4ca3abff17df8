#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

#include "ui/menubar/menu_bar_view.h"

class AppViewModel;
class MenuBarIcon;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;
class WindowActions;

// The menu-bar item: a tray icon showing MenuBarIcon's drawing. A click opens
// a small window under the icon that hosts MenuBarView (a second click, or a
// click elsewhere, closes it); the right-click menu offers "Settings…" and
// "Quit Murmela". Without a tray host on the desktop the program keeps
// running without the icon; the window routing works all the same.
//
// What went wrong last is shown here: the controller's published error, or
// the reason a start was refused, or the notice of a failed dictation, with
// what to do about it, as a line of the tooltip and two lines at the top of
// the menu, wrapped within a width that follows the font and stays inside the
// screen; a dictation's notice adds its ways out as menu items. The notice stays until a dictation started after it succeeds (or
// the controller withdraws its error).
// While a long transcription runs, the tooltip says how far it has come
// ("Transcribing… 40%").
//
// While no engine here serves the chosen language (the controller's
// languageGap), the notice says so, a tray notification tells it once, and
// the menu offers the two ways out under it: download an engine that serves
// the language, or dictate in the language the installed engine has.
class StatusItem : public QObject {
    Q_OBJECT
public:
    StatusItem(AppViewModel* viewModel, WindowActions& actions, QObject* parent = nullptr);
    ~StatusItem() override;

    MenuBarIcon& menuBarIcon() const { return *icon_; }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    // The window under the icon while it exists.
    QWidget* popup() const { return popup_; }
    bool isPopupVisible() const;

    // The notice shown: what happened and, when there is one, what to do.
    struct Notice {
        QString text;
        QString recovery;
    };
    const std::optional<Notice>& notice() const { return notice_; }
    // The ways out of a language gap in the menu; hidden while there is none.
    QAction* languageDownloadAction() const { return languageDownloadAction_; }
    QAction* languageChoiceAction() const { return languageChoiceAction_; }

    void showPopup();
    void hidePopup();
    void togglePopup();

    // A notice from the desktop's side (it gives no keys): the notice lines
    // of the menu and the tip say it, where a notification would not show.
    void showDesktopNotice(const QString& title, const QString& message) { showNotice(Notice{title, message}); }

private:
    void refreshIcon();
    void showNotice(std::optional<Notice> notice);
    void controllerErrorChanged();
    void languageGapChanged();
    void placePopup(QWidget* popup) const;
    MenuBarView::Actions popupActions();

    QPointer<AppViewModel> viewModel_;
    WindowActions& actions_;
    std::unique_ptr<MenuBarIcon> icon_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
    QAction* noticeAction_ = nullptr;
    QAction* recoveryAction_ = nullptr;
    QAction* noticeSeparator_ = nullptr;
    QAction* languageDownloadAction_ = nullptr;
    QAction* languageChoiceAction_ = nullptr;
    // The ways out of a dictation's notice, below its lines.
    QList<QAction*> noticeWays_;
    std::optional<Notice> notice_;
    // The text of the language gap's notice while there is one.
    QString languageNotice_;
    // The dictation under way when the notice came: only a later dictation's
    // success clears it.
    quint64 noticeDictation_ = 0;
    QPointer<QWidget> popup_;
    // When the popup last closed: a click on the icon that closed it (as a
    // click outside the popup) must not open it again at once.
    QElapsedTimer popupClosed_;
};
