#pragma once

#include "platform/single_instance.h"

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
class LanguageModelDownloadPrompter;
class OptionalModelDownloadPrompter;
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
    // What the user chose for a history store that cannot be opened.
    enum class StoreFailureChoice {
        // Move the damaged store aside (kept, private) and start a new one.
        moveAsideAndStartNew,
        quit,
    };
    using StoreFailurePrompt = std::function<StoreFailureChoice(const QString& storePath, const QString& reason)>;

    // Runs the start-up sequence. When the history store cannot be opened it
    // prints "Failed to create ModelContainer: " with the reason on stderr
    // and asks the store-failure prompt. On "quit" it returns none: the
    // process then ends with a failure status, the file untouched. Otherwise
    // the store is moved aside with its journals (ModelContainer::moveAside),
    // a new one is opened and the tray says where the old one was kept; when
    // that fails too, the prompt is asked again with the new reason.
    static std::unique_ptr<TalvoApp> create();

    // Replaces the prompt (a test answers it); none restores the message
    // window, askAboutStoreFailure().
    static void setStoreFailurePrompt(StoreFailurePrompt prompt);
    // The message window: the store's path and the reason, and the two ways
    // out, "Move the damaged history aside and start a new one" (the default
    // button, Return) and "Quit" (Escape). Where no message window can be
    // shown (see canShowMessageWindows()) the answer is "quit" without asking.
    static StoreFailureChoice askAboutStoreFailure(const QString& storePath, const QString& reason);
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

    // A dictation command of the command line, handed over by a later
    // launch: it goes to the hotkeys (set up now if they are not yet), as the
    // dictation key and Escape would. Returns empty when taken, else the
    // reason in the user's words.
    QString runCommand(InstanceCommand command);

    // Whether a message window can reach the user: a widget application on a
    // real display (not "offscreen" or "minimal"), and MURMELA_NO_DIALOGS
    // not set (non-interactive runs set it).
    static bool canShowMessageWindows();

private:
    TalvoApp();
    // When the settings file could not be read, or the history store was
    // damaged, and the file was kept aside, or the store was found empty
    // beside kept recordings, or the last run ended during a dictation (kept
    // to be transcribed: a click on the message opens the history) or with
    // history entries it could not save (saved now), says so once in a tray
    // message.
    void announceKeptFiles();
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
    // Asks before the local language model is downloaded where no page asks.
    std::unique_ptr<LanguageModelDownloadPrompter> languageModelPrompter_;
    std::unique_ptr<OptionalModelDownloadPrompter> optionalModelPrompter_;
    // Where the damaged history store was moved at this start, if it was.
    QString damagedStoreBackup_;
    // The folder of the kept recordings, when the store was found empty
    // (cut to 0 bytes) while recordings of its records were there.
    QString emptiedHistoryRecordings_;
    // The tray's message of this start names a dictation kept at the last end.
    bool offersKeptDictation_ = false;
};
