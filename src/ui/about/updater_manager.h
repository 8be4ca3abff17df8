#pragma once

#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace software_update {
struct UpdateItem;
}

// The questions the update framework asks the driver, and what it tells it
// about a check and an update on its way. Called on the main thread.
class UpdateFrameworkDelegate {
public:
    virtual ~UpdateFrameworkDelegate() = default;
    // The feed's address; none leaves it to the framework's own setting.
    virtual std::optional<QString> feedURLString() = 0;
    // The channels followed besides the default one.
    virtual QSet<QString> allowedChannels() = 0;
    virtual void didFindValidUpdate(const software_update::UpdateItem& item) = 0;
    // No newer version; `error` says so in the user's words.
    virtual void didNotFindUpdate(const QString& error) = 0;
    virtual void didDownloadUpdate(const software_update::UpdateItem& item) = 0;
    // The update is staged to install on quit; `immediateInstallHandler`
    // installs it at once and relaunches. True: the framework may wait for
    // the quit.
    virtual bool willInstallUpdateOnQuit(const software_update::UpdateItem& item,
                                         std::function<void()> immediateInstallHandler) = 0;
    virtual void willInstallUpdate(const software_update::UpdateItem& item) = 0;
    // The staged update is staged no longer: a newer one is on its way, or
    // installing it failed (`installFailed`; the update is still available).
    virtual void didWithdrawStagedUpdate(const software_update::UpdateItem& item, bool installFailed) = 0;
    // The framework's windows are about to show an update (`itself`: it shows
    // them itself), and its session ends.
    virtual void willShowUpdate(bool itself) = 0;
    virtual void willFinishUpdateSession() = 0;
};

// The software-update framework the update driver talks to: it reads the
// feed, shows its own windows for a check and its outcome, downloads and
// installs. The program's own is SoftwareUpdater (software_updater.h).
class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    virtual QString name() const { return QStringLiteral("UpdateFramework"); }
    virtual void setDelegate(UpdateFrameworkDelegate*) {}
    // Starts the updater; false with `error` when it cannot work.
    virtual bool start(QString* /*error*/) { return true; }
    // A check the user asked for: the framework shows its own windows for the
    // check and its outcome, in front of the other windows.
    virtual void checkForUpdatesByUser() = 0;
    // A silent check: only the driver's published state tells what it found.
    virtual void checkForUpdatesInBackground() {}
    virtual bool automaticallyChecksForUpdates() const { return false; }
    virtual void setAutomaticallyChecksForUpdates(bool) {}
    virtual bool automaticallyDownloadsUpdates() const { return false; }
    virtual void setAutomaticallyDownloadsUpdates(bool) {}
    // The user-defaults key the automatic-check setting is stored under.
    virtual QString automaticCheckKey() const { return QString(); }
};

// The program's software-update driver, created on first use and kept for the
// life of the process. It publishes whether an update is waiting (the tray
// icon shows an orange dot), its version, and whether a downloaded update can
// be installed at once, all changed on the main thread.
//
// Creating it sets up the program's own update framework (SoftwareUpdater):
// it starts the updater, applies the first-launch settings (automatic checks
// on unless the user chose, automatic downloads off once per account:
// "didResetAutoDownloadMigration") and answers the framework's questions:
// the feed from the information file's "SUFeedURL", the "beta" channel when
// "receiveBetaUpdates" is on. Its lines are printed with the tag "[UPDATER]".
class UpdaterManager : public QObject, private UpdateFrameworkDelegate {
    Q_OBJECT
    Q_PROPERTY(bool updateAvailable READ updateAvailable WRITE setUpdateAvailable NOTIFY updateAvailableChanged)
    Q_PROPERTY(bool updateReadyToInstall READ updateReadyToInstall WRITE setUpdateReadyToInstall NOTIFY
                   updateReadyToInstallChanged)
public:
    static UpdaterManager& shared();
    // Whether shared() was called already (it is not created by asking).
    static bool exists();

    bool updateAvailable() const { return updateAvailable_; }
    // The version of the update found; none when there is none.
    std::optional<QString> availableVersion() const { return availableVersion_; }
    bool updateReadyToInstall() const { return updateReadyToInstall_; }

    // Set when the framework reports; tests set them directly. Called on the
    // main thread they change the state at once; from another thread the
    // change is handed to the main thread.
    void setUpdateAvailable(bool available);
    void setAvailableVersion(const std::optional<QString>& version);
    void setUpdateReadyToInstall(bool ready);

    // Runs the set-up with `framework` in place of the one there is: starts
    // it (a failure is printed and the first-launch settings wait for the
    // next launch) and makes this driver its delegate. Call on the main
    // thread.
    void setUp(std::shared_ptr<UpdateFramework> framework);
    // Sets up the program's own framework, once, when onboarding is complete
    // ("hasCompletedOnboarding"): before that nothing is started and nothing
    // leaves the machine, however often the driver is asked for. Returns
    // whether a framework is set up. Call on the main thread.
    bool startOnceOnboarded();
    // The framework that serves the checks, without the set-up; none means
    // updates are not set up here.
    void setFramework(std::shared_ptr<UpdateFramework> framework);
    std::shared_ptr<UpdateFramework> framework() const { return framework_; }
    // The framework's handler that installs the staged update at once and
    // relaunches the program; replaces an earlier one. An empty function
    // clears it.
    void setImmediateInstallHandler(std::function<void()> handler);
    bool hasImmediateInstallHandler() const { return bool(immediateInstallHandler_); }

    // The tray panel's and the About page's commands. Both may be called from
    // any thread; the work runs on the main thread on a later turn of its
    // event loop, and the call returns at once.
    //
    // A check the user asked for: the framework's checkForUpdatesByUser(),
    // its windows raised; nothing when no framework is set up.
    void checkForUpdates();
    // The launch's silent check (once per launch); it starts the program's
    // framework when onboarding is complete and none is set up yet, and does
    // nothing before that.
    void checkForUpdatesInBackground();
    // Installs the staged update and relaunches: prints "[UPDATER] Immediate
    // install and relaunch requested" and calls the immediate-install
    // handler, which stays stored; without one, the same as checkForUpdates().
    void installUpdateNow();

signals:
    void updateAvailableChanged(bool available);
    void availableVersionChanged(const std::optional<QString>& version);
    void updateReadyToInstallChanged(bool ready);

private:
    UpdaterManager();
    // UpdateFrameworkDelegate
    std::optional<QString> feedURLString() override;
    QSet<QString> allowedChannels() override;
    void didFindValidUpdate(const software_update::UpdateItem& item) override;
    void didNotFindUpdate(const QString& error) override;
    void didDownloadUpdate(const software_update::UpdateItem& item) override;
    bool willInstallUpdateOnQuit(const software_update::UpdateItem& item, std::function<void()> handler) override;
    void willInstallUpdate(const software_update::UpdateItem& item) override;
    void didWithdrawStagedUpdate(const software_update::UpdateItem& item, bool installFailed) override;
    void willShowUpdate(bool itself) override;
    void willFinishUpdateSession() override;

    // Raises each framework window that becomes the active one while an
    // update shows, and all open ones at once.
    void observeUpdaterWindows();
    void stopObservingUpdaterWindows();
    void elevateUpdaterWindows();
    bool isUpdaterWindow(QObject* window, bool byTitle) const;

    // Runs `work` on the main thread on a later turn of its event loop.
    void onMainThreadLater(std::function<void()> work);
    void checkNow();

    bool updateAvailable_ = false;
    std::optional<QString> availableVersion_;
    bool updateReadyToInstall_ = false;
    std::shared_ptr<UpdateFramework> framework_;
    std::function<void()> immediateInstallHandler_;
    QMetaObject::Connection windowObserver_;
};
