#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <memory>

class AppViewModel;
class MenuBarIcon;
class MenuBarView;
class QMenu;
class QSystemTrayIcon;
class QWidget;
class WindowActions;

// The menu-bar item: a tray icon showing MenuBarIcon's drawing. A click opens
// a small window under the icon that hosts MenuBarView (a second click, or a
// click elsewhere, closes it); the right-click menu offers "Settings…" and
// "Quit Murmela". Without a tray host on the desktop the program keeps
// running without the icon; the window routing works all the same.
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

    void showPopup();
    void hidePopup();
    void togglePopup();

private:
    void refreshIcon();
    void placePopup(QWidget* popup) const;

    QPointer<AppViewModel> viewModel_;
    std::unique_ptr<MenuBarIcon> icon_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
    QPointer<QWidget> popup_;
    // When the popup last closed: a click on the icon that closed it (as a
    // click outside the popup) must not open it again at once.
    QElapsedTimer popupClosed_;
};
