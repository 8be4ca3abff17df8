#include "ui/about/updater_manager.h"

#include "core/console.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>

namespace {
std::atomic<UpdaterManager*> instance{nullptr};

bool onMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return !application || QThread::currentThread() == application->thread();
}
}  // namespace

UpdaterManager& UpdaterManager::shared() {
    // Created once, on the first call, and never released.
    static UpdaterManager* manager = [] {
        auto* created = new UpdaterManager();
        if (QCoreApplication* application = QCoreApplication::instance()) created->moveToThread(application->thread());
        instance.store(created);
        return created;
    }();
    return *manager;
}

bool UpdaterManager::exists() { return instance.load() != nullptr; }

void UpdaterManager::onMainThreadLater(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void UpdaterManager::setUpdateAvailable(bool available) {
    if (!onMainThread()) {
        onMainThreadLater([this, available] { setUpdateAvailable(available); });
        return;
    }
    if (available == updateAvailable_) return;
    updateAvailable_ = available;
    emit updateAvailableChanged(available);
}

void UpdaterManager::setAvailableVersion(const std::optional<QString>& version) {
    if (!onMainThread()) {
        onMainThreadLater([this, version] { setAvailableVersion(version); });
        return;
    }
    if (version == availableVersion_) return;
    availableVersion_ = version;
    emit availableVersionChanged(version);
}

void UpdaterManager::setUpdateReadyToInstall(bool ready) {
    if (!onMainThread()) {
        onMainThreadLater([this, ready] { setUpdateReadyToInstall(ready); });
        return;
    }
    if (ready == updateReadyToInstall_) return;
    updateReadyToInstall_ = ready;
    emit updateReadyToInstallChanged(ready);
}

void UpdaterManager::setFramework(std::shared_ptr<UpdateFramework> framework) { framework_ = std::move(framework); }

void UpdaterManager::setImmediateInstallHandler(std::function<void()> handler) {
    immediateInstallHandler_ = std::move(handler);
}

void UpdaterManager::checkNow() {
    if (!framework_) return;
    // Held for the call: a framework replaced from inside its own check
    // stays alive until the check returns.
    const std::shared_ptr<UpdateFramework> framework = framework_;
    framework->checkForUpdatesByUser();
}

void UpdaterManager::checkForUpdates() {
    onMainThreadLater([this] { checkNow(); });
}

void UpdaterManager::installUpdateNow() {
    onMainThreadLater([this] {
        if (!immediateInstallHandler_) {
            checkNow();
            return;
        }
        Console::printLine(QStringLiteral("[UPDATER] Immediate install and relaunch requested"));
        // A copy: the handler may replace or clear the stored one.
        const std::function<void()> handler = immediateInstallHandler_;
        handler();
    });
}
