#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The software-update framework the update driver talks to: it reads the
// feed, shows its own windows for a check and its outcome, downloads and
// installs. None is set up until one is given to the driver (setFramework).
class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    // A check the user asked for: the framework shows its own windows for the
    // check and its outcome, in front of the other windows.
    virtual void checkForUpdatesByUser() = 0;
};

// The program's software-update driver, created on first use and kept for the
// life of the process. It publishes whether an update is waiting (the tray
// icon shows an orange dot), its version, and whether a downloaded update can
// be installed at once, all changed on the main thread.
//
// This Linux build has no update framework yet (updates come through the
// system's package manager): until one is set, nothing reports an update and
// checkForUpdates() does nothing.
class UpdaterManager : public QObject {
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

    // The framework that serves the checks; none (the default) means updates
    // are not set up here.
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
    // A check the user asked for: the framework's checkForUpdatesByUser();
    // nothing when no framework is set up.
    void checkForUpdates();
    // Installs the staged update and relaunches: prints "[UPDATER] Immediate
    // install and relaunch requested" and calls the immediate-install
    // handler, which stays stored; without one, the same as checkForUpdates().
    void installUpdateNow();

signals:
    void updateAvailableChanged(bool available);
    void availableVersionChanged(const std::optional<QString>& version);
    void updateReadyToInstallChanged(bool ready);

private:
    UpdaterManager() = default;
    // Runs `work` on the main thread on a later turn of its event loop.
    void onMainThreadLater(std::function<void()> work);
    void checkNow();

    bool updateAvailable_ = false;
    std::optional<QString> availableVersion_;
    bool updateReadyToInstall_ = false;
    std::shared_ptr<UpdateFramework> framework_;
    std::function<void()> immediateInstallHandler_;
};
