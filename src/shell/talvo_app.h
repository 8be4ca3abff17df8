#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

class AppDelegate;
class AppViewModel;
class HotkeyManager;
class DictationPresenter;
class ModelContainer;
class SceneHost;
class StatusItem;

// The program's entry type: the start-up that must happen before any window
// exists (the delegate, the benchmark hand-off, the history store, the one
// controller, the connection of the two) and the scenes: the menu-bar item,
// the windows "intel-arch-warning", "model-download" and "preview", and the
// settings window.
class TalvoApp : public QObject {
    Q_OBJECT
public:
    // Runs the start-up sequence. When the history store cannot be opened it
    // prints "Failed to create ModelContainer: " with the reason on stderr,
    // shows the reason and the store's path in a message window (where one
    // can be shown, see canShowMessageWindows()) and returns none once it is
    // closed: the process then ends with a failure status, the file untouched.
    static std::unique_ptr<TalvoApp> create();
    ~TalvoApp() override;

    // "history.store" in the application-support folder, creating the folder
    // first (0700).
    static QString historyStoreURL();

    AppDelegate* appDelegate() const { return appDelegate_.get(); }
    AppViewModel* viewModel() const { return viewModel_.get(); }
    ModelContainer* modelContainer() const { return modelContainer_.get(); }
    SceneHost* scenes() const { return scenes_.get(); }
    // The global hotkeys; none until 1.5 s after the start-up.
    HotkeyManager* hotkeyManager() const { return hotkeyManager_.get(); }

    // Looks for the published delegate up to 20 times, 100 ms apart, and hands
    // it the controller; prints an error line when it never appears.
    static QCoro::Task<> connectDelegate(AppViewModel* viewModel, std::function<AppDelegate*()> lookup,
                                         int intervalMs = 100);

    // Whether a message window can reach the user: a widget application on a
    // real display (not "offscreen" or "minimal"), and MURMELA_NO_DIALOGS
    // not set (non-interactive runs set it).
    static bool canShowMessageWindows();

private:
    TalvoApp();
    static void showStoreFailure(const QString& storePath, const QString& reason);
    // When the settings file could not be read and was kept aside, says so
    // once in a tray message.
    void announceUnreadableSettings();
    void buildScenes();
    // Connects the global hotkeys to the controller: the dictation key and
    // the shortcuts call its commands, "toggleQuickSettings" the quick-settings panel.
    void installHotkeys();

    std::unique_ptr<AppDelegate> appDelegate_;
    std::unique_ptr<ModelContainer> modelContainer_;
    std::unique_ptr<DictationPresenter> presenter_;
    std::unique_ptr<AppViewModel> viewModel_;
    std::unique_ptr<HotkeyManager> hotkeyManager_;
    std::unique_ptr<SceneHost> scenes_;
    std::unique_ptr<StatusItem> statusItem_;
};
