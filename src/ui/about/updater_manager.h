#pragma once

#include <QObject>
#include <QString>

#include <optional>

// The program's software-update driver, created on first use and kept for the
// life of the process. It publishes whether an update is waiting, which the
// menu-bar icon shows as an orange dot.
//
// This Linux build has no update feed yet (updates come through the system's
// package manager), so nothing ever reports an update and updateAvailable()
// stays false unless something sets it.
class UpdaterManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool updateAvailable READ updateAvailable WRITE setUpdateAvailable NOTIFY updateAvailableChanged)
public:
    static UpdaterManager& shared();
    // Whether shared() was called already (it is not created by asking).
    static bool exists();

    bool updateAvailable() const { return updateAvailable_; }
    // Set when a valid update was found; tests set it directly.
    void setUpdateAvailable(bool available);
    bool updateReadyToInstall() const { return updateReadyToInstall_; }
    void setUpdateReadyToInstall(bool ready);
    const std::optional<QString>& availableVersion() const { return availableVersion_; }
    void setAvailableVersion(std::optional<QString> version);
    void installUpdateNow();
    void checkForUpdates();

signals:
    void updateAvailableChanged(bool available);
    void updateReadyToInstallChanged(bool ready);
    void availableVersionChanged();

private:
    UpdaterManager() = default;
    bool updateAvailable_ = false;
    bool updateReadyToInstall_ = false;
    std::optional<QString> availableVersion_;
};
