#include "ui/about/updater_manager.h"

#include <atomic>

namespace {
std::atomic<UpdaterManager*> instance{nullptr};
}

UpdaterManager& UpdaterManager::shared() {
    // Created once, on the first call, and never released.
    static UpdaterManager* manager = [] {
        auto* created = new UpdaterManager();
        instance.store(created);
        return created;
    }();
    return *manager;
}

bool UpdaterManager::exists() { return instance.load() != nullptr; }

void UpdaterManager::setUpdateAvailable(bool available) {
    if (available == updateAvailable_) return;
    updateAvailable_ = available;
    emit updateAvailableChanged(available);
}

void UpdaterManager::setUpdateReadyToInstall(bool ready) {
    if (ready == updateReadyToInstall_) return;
    updateReadyToInstall_ = ready;
    emit updateReadyToInstallChanged(ready);
}

void UpdaterManager::setAvailableVersion(std::optional<QString> version) {
    if (version == availableVersion_) return;
    availableVersion_ = std::move(version);
    emit availableVersionChanged();
}

void UpdaterManager::installUpdateNow() {}
void UpdaterManager::checkForUpdates() {}
