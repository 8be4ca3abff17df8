#pragma once

#include <QObject>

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

signals:
    void updateAvailableChanged(bool available);

private:
    UpdaterManager() = default;
    bool updateAvailable_ = false;
};
