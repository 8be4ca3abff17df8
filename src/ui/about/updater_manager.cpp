/*
 * Connects the program to its update framework: it starts the framework, passes on the checks that
 * the user or the launch asks for, and turns the framework's reports into published values the
 * interface can follow. Reports that change this state take what they need from the item at once
 * and queue the rest to the main thread, where the setters store a value and emit only on a real
 * change. Each check first goes through startOnceOnboarded(), so nothing is contacted before
 * onboarding is complete unless a framework was put in by hand. During an update session a focus
 * observer keeps the framework's windows on top.
 */
#include "ui/about/updater_manager.h"
#include "platform/settings_keys.h"

#include "base/info_settings.h"
#include "core/console.h"
#include "platform/user_defaults.h"
#include "ui/about/software_updater.h"
#include "ui/about/update_user_driver.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <atomic>

namespace {
std::atomic<UpdaterManager*> instance{nullptr};

// With no application object there is no event loop to deliver queued work, so the caller counts
// as being on the main thread and the setters act at once.
bool onMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return !application || QThread::currentThread() == application->thread();
}

const QString kFeedKey = QStringLiteral("SUFeedURL");
// The class-name prefix of the framework's windows (update_user_driver.h).
const char* const kWindowClassPrefix = "SoftwareUpdate";

void log(const QString& line) { Console::printLine(QStringLiteral("[UPDATER] ") + line); }

}  // namespace

UpdaterManager::UpdaterManager() = default;

UpdaterManager& UpdaterManager::shared() {
    // Created once, on the first call, and never released. The framework is
    // not started here: the tray holds the driver from launch, and the first
    // run has not agreed to anything yet (startOnceOnboarded()).
    static UpdaterManager* manager = [] {
        auto* created = new UpdaterManager();
        // The first call may come from a worker thread. Queued work runs in the thread the object
        // belongs to, so the object moves to the application's thread, or onMainThreadLater()
        // would run its work elsewhere.
        if (QCoreApplication* application = QCoreApplication::instance())
            created->moveToThread(application->thread());
        // Lets exists() answer from any thread without entering shared(), which would create the
        // driver.
        instance.store(created);
        return created;
    }();
    return *manager;
}

bool UpdaterManager::startOnceOnboarded() {
    // A framework put in through setUp() or setFramework() counts too: it is not replaced and does
    // not wait for onboarding.
    if (framework_) return true;
    if (!QCoreApplication::instance()) return false;
    if (!UserDefaults::standard().value(SettingsKeys::hasCompletedOnboarding)) return false;
    setUp(std::make_shared<SoftwareUpdater>(SoftwareUpdater::Configuration::program(),
                                            std::make_shared<StandardUpdateUserDriver>()));
    return bool(framework_);
}

void UpdaterManager::setUp(std::shared_ptr<UpdateFramework> framework) {
    // Others may still hold the old framework, so it is cut off from this driver before it is let
    // go.
    if (framework_) framework_->setDelegate(nullptr);
    framework_ = std::move(framework);
    if (!framework_) return;
    // Set before start(), so that a question or report raised while starting already reaches this
    // driver.
    framework_->setDelegate(this);
    QString error;
    if (!framework_->start(&error)) {
        log(QStringLiteral("Failed to initialize %1: %2").arg(framework_->name(), error));
        return;
    }
    UserDefaults& defaults = UserDefaults::standard();
    const QString checkKey = framework_->automaticCheckKey();
    // Only a missing value is filled in: a stored false is a choice and stays. An empty key means
    // the framework names no place for the setting, so it is left alone.
    if (!checkKey.isEmpty() && !defaults.hasStoredValue(checkKey)) framework_->setAutomaticallyChecksForUpdates(true);
    const QString migration = QStringLiteral("didResetAutoDownloadMigration");
    // The stored mark limits the reset to one time: a user who turns automatic downloads on
    // afterwards is not overruled at the next launch, because the mark is then true and the branch
    // is skipped.
    if (!defaults.boolForKey(migration)) {
        framework_->setAutomaticallyDownloadsUpdates(false);
        defaults.setBool(migration, true);
    }
    const std::optional<QVariantMap>& info = mainInfoDictionary();
    const bool hasFeedKey = info && info->contains(kFeedKey);
    log(QStringLiteral("%1 initialized, feed: %2")
            .arg(framework_->name(), hasFeedKey ? info->value(kFeedKey).toString() : QStringLiteral("NOT SET")));
}

bool UpdaterManager::exists() { return instance.load() != nullptr; }

void UpdaterManager::onMainThreadLater(std::function<void()> work) {
    // Queued even when the caller is already on the main thread, so the work starts only after the
    // current call has returned to the event loop.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void UpdaterManager::setUpdateAvailable(bool available) {
    // Off the main thread the call only queues itself again and reads no member, so the comparison
    // below is made on the main thread, against the value held at that time. The other two setters
    // work the same way.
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

void UpdaterManager::setFramework(std::shared_ptr<UpdateFramework> framework) {
    // Unlike setUp(), this neither starts the new framework nor makes the driver its delegate.
    if (framework_) framework_->setDelegate(nullptr);
    framework_ = std::move(framework);
}

void UpdaterManager::setImmediateInstallHandler(std::function<void()> handler) {
    immediateInstallHandler_ = std::move(handler);
}

void UpdaterManager::checkNow() {
    if (!startOnceOnboarded()) return;
    // Held for the call: a framework replaced from inside its own check
    // stays alive until the check returns.
    const std::shared_ptr<UpdateFramework> framework = framework_;
    // Watching begins before the check, so a window that takes the focus during the call is
    // caught. The delayed pass below picks up windows that are open by then without a focus
    // change.
    observeUpdaterWindows();
    framework->checkForUpdatesByUser();
    QTimer::singleShot(300, this, [this] { elevateUpdaterWindows(); });
}

void UpdaterManager::checkForUpdates() {
    onMainThreadLater([this] { checkNow(); });
}

void UpdaterManager::checkForUpdatesInBackground() {
    onMainThreadLater([this] {
        if (!startOnceOnboarded()) return;
        const std::shared_ptr<UpdateFramework> framework = framework_;
        framework->checkForUpdatesInBackground();
    });
}

// ---------------------------------------------------------------------------
// The framework's questions.

std::optional<QString> UpdaterManager::feedURLString() {
    const std::optional<QString> feed = infoPlistString(kFeedKey, std::nullopt);
    log(QStringLiteral("Feed URL: ") + (feed ? *feed : QStringLiteral("Info.plist default")));
    return feed;
}

QSet<QString> UpdaterManager::allowedChannels() {
    // Read afresh for each question, so a changed setting counts from the next time the framework
    // asks.
    if (UserDefaults::standard().value(SettingsKeys::receiveBetaUpdates)) return {QStringLiteral("beta")};
    return {};
}

void UpdaterManager::didFindValidUpdate(const software_update::UpdateItem& item) {
    // Copied out now, because `item` is a reference and need not outlive this call, while the
    // queued work runs later.
    const QString version = item.displayVersionString();
    log(QStringLiteral("Found update: ") + version);
    onMainThreadLater([this, version] {
        setUpdateAvailable(true);
        setAvailableVersion(version);
    });
}

void UpdaterManager::didNotFindUpdate(const QString& error) {
    log(QStringLiteral("No update found: ") + error);
    onMainThreadLater([this] {
        setUpdateAvailable(false);
        setAvailableVersion(std::nullopt);
    });
}

void UpdaterManager::didDownloadUpdate(const software_update::UpdateItem& item) {
    log(QStringLiteral("Downloaded: ") + item.displayVersionString());
    // With automatic downloads on, the update arrives without the user asking, so no window is
    // pushed in front of their work.
    if (framework_ && framework_->automaticallyDownloadsUpdates()) return;
    onMainThreadLater([this] {
        observeUpdaterWindows();
        elevateUpdaterWindows();
    });
}

bool UpdaterManager::willInstallUpdateOnQuit(const software_update::UpdateItem& item, std::function<void()> handler) {
    log(QStringLiteral("Update %1 staged, will install on quit or via one-click restart")
            .arg(item.displayVersionString()));
    // The handler is stored before the flag goes up, so whoever reacts to
    // updateReadyToInstallChanged already finds it in place.
    onMainThreadLater([this, handler = std::move(handler)] {
        setImmediateInstallHandler(handler);
        setUpdateReadyToInstall(true);
    });
    return true;
}

void UpdaterManager::willInstallUpdate(const software_update::UpdateItem& item) {
    log(QStringLiteral("Installing: ") + item.displayVersionString());
    onMainThreadLater([this] {
        setUpdateAvailable(false);
        setAvailableVersion(std::nullopt);
    });
}

void UpdaterManager::didWithdrawStagedUpdate(const software_update::UpdateItem& item, bool installFailed) {
    const QString version = item.displayVersionString();
    onMainThreadLater([this, version, installFailed] {
        // "Restart to update" would install nothing: the row offers the
        // update again, and a click fetches it anew.
        setImmediateInstallHandler({});
        setUpdateReadyToInstall(false);
        // willInstallUpdate() cleared the availability when the install began, so a failed one has
        // to publish it again. If a newer update is on its way instead, the published version
        // stays as it is.
        if (!installFailed) return;
        setUpdateAvailable(true);
        setAvailableVersion(version);
    });
}

void UpdaterManager::willShowUpdate(bool itself) {
    if (itself) observeUpdaterWindows();
}

void UpdaterManager::willFinishUpdateSession() { stopObservingUpdaterWindows(); }

// ---------------------------------------------------------------------------
// The framework's windows, kept in front of the others while they show.

bool UpdaterManager::isUpdaterWindow(QObject* window, bool byTitle) const {
    const QString className = QString::fromLatin1(window->metaObject()->className());
    const QString name = framework_ ? framework_->name() : QString();
    // SoftwareUpdateAlert, for example, matches by the prefix. The name is tested only when it is
    // not empty, since every string contains the empty one and any window would then match.
    if (className.contains(QLatin1String(kWindowClassPrefix)) || (!name.isEmpty() && className.contains(name)))
        return true;
    auto* widget = qobject_cast<QWidget*>(window);
    return byTitle && widget && widget->windowTitle().contains(QLatin1String("Update"));
}

namespace {
void raise(QWidget* widget, const QString& line) {
    if (!widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        // Changing a window flag hides a visible widget, so it has to be shown again. One that was
        // hidden before stays hidden.
        const bool visible = widget->isVisible();
        widget->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        if (visible) widget->show();
    }
    widget->raise();
    widget->activateWindow();
    log(line + QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" \u2014 ") +
        widget->windowTitle());
}
}  // namespace

void UpdaterManager::observeUpdaterWindows() {
    // Keeps at most one connection: a second check would otherwise add another, and the stored
    // handle could end only the newest.
    stopObservingUpdaterWindows();
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application) return;
    windowObserver_ = connect(application, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
        // The signal carries null when no window of the program has the focus any more.
        if (!window) return;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->windowHandle() != window) continue;
            // Raising shows and activates the window again, which can bring this signal back. The
            // flag test ends that round, since the window is on top by then.
            if (isUpdaterWindow(widget, true) && !widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
                raise(widget, QStringLiteral("Elevated new window: "));
        }
    });
}

void UpdaterManager::stopObservingUpdaterWindows() {
    if (windowObserver_) disconnect(windowObserver_);
    windowObserver_ = {};
}

void UpdaterManager::elevateUpdaterWindows() {
    onMainThreadLater([this] {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
        // This pass visits all open windows, so a title with "Update" in it is not enough here.
        // That looser match is left to the focus observer, which looks only at the window just
        // focused.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && isUpdaterWindow(widget, false))
                raise(widget, QStringLiteral("Elevated window: "));
    });
}

void UpdaterManager::installUpdateNow() {
    onMainThreadLater([this] {
        // Nothing is staged, so the click becomes an ordinary check. This already runs on the main
        // thread, so checkNow() is called directly.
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
