// The update driver's published state and its two commands: the staged
// update's immediate install, the user-initiated check through the framework
// that is set up (or none), always on the main thread on a later turn.

#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "ui/about/updater_manager.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

const QString kInstallLine = QStringLiteral("[UPDATER] Immediate install and relaunch requested");

class CountingFramework : public UpdateFramework {
public:
    void checkForUpdatesByUser() override {
        ++checks;
        threads.push_back(QThread::currentThread());
    }
    int checks = 0;
    std::vector<QThread*> threads;
};

// Runs the main thread's queue up to everything posted to `manager` so far:
// work posted to one object runs in the order it was posted.
void drain(UpdaterManager& manager) {
    bool reached = false;
    QMetaObject::invokeMethod(
        &manager, [&reached] { reached = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(waitUntil([&] { return reached; }));
}

// The one driver is the process's: each case starts from a clean state
// and leaves nothing pointing at its locals.
class UpdaterManagerTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        UpdaterManager& manager = UpdaterManager::shared();
        drain(manager);
        reset();
    }
    static void reset() {
        UpdaterManager& manager = UpdaterManager::shared();
        manager.setFramework(nullptr);
        manager.setImmediateInstallHandler({});
        manager.setUpdateAvailable(false);
        manager.setAvailableVersion(std::nullopt);
        manager.setUpdateReadyToInstall(false);
    }
};

TEST_F(UpdaterManagerTest, InstallNowCallsTheStagedHandlerEachTimeAndKeepsIt) {
    UpdaterManager& manager = UpdaterManager::shared();
    auto framework = std::make_shared<CountingFramework>();
    manager.setFramework(framework);
    manager.setUpdateAvailable(true);
    manager.setAvailableVersion(QStringLiteral("1.5"));
    manager.setUpdateReadyToInstall(true);
    int installs = 0;
    manager.setImmediateInstallHandler([&installs] { ++installs; });
    ConsoleCapture console;

    manager.installUpdateNow();
    // Never within the call: on a later turn of the main loop.
    EXPECT_EQ(installs, 0);
    ASSERT_TRUE(waitUntil([&] { return installs == 1; }));
    drain(manager);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(console.count(kInstallLine), 1);
    EXPECT_EQ(framework->checks, 0);
    // The call itself leaves the published state alone, and the handler stays.
    EXPECT_TRUE(manager.updateAvailable());
    EXPECT_EQ(manager.availableVersion(), std::optional<QString>(QStringLiteral("1.5")));
    EXPECT_TRUE(manager.updateReadyToInstall());
    EXPECT_TRUE(manager.hasImmediateInstallHandler());

    manager.installUpdateNow();
    ASSERT_TRUE(waitUntil([&] { return installs == 2; }));
    EXPECT_EQ(framework->checks, 0);
}

TEST_F(UpdaterManagerTest, InstallNowWithoutAStagedUpdateChecksThroughTheFrameworkWhenThereIsOne) {
    UpdaterManager& manager = UpdaterManager::shared();
    ConsoleCapture console;
    // No framework set up: nothing happens, nothing is printed.
    ASSERT_FALSE(manager.framework());
    manager.installUpdateNow();
    manager.checkForUpdates();
    drain(manager);
    EXPECT_EQ(console.count(kInstallLine), 0);

    auto framework = std::make_shared<CountingFramework>();
    manager.setFramework(framework);
    manager.installUpdateNow();
    EXPECT_EQ(framework->checks, 0);
    ASSERT_TRUE(waitUntil([&] { return framework->checks == 1; }));
    drain(manager);
    EXPECT_EQ(framework->checks, 1);
    EXPECT_EQ(console.count(kInstallLine), 0);

    // A cleared handler is none.
    manager.setImmediateInstallHandler([] {});
    manager.setImmediateInstallHandler({});
    manager.installUpdateNow();
    ASSERT_TRUE(waitUntil([&] { return framework->checks == 2; }));
}

TEST_F(UpdaterManagerTest, CommandsFromAnotherThreadRunOnTheMainThread) {
    UpdaterManager& manager = UpdaterManager::shared();
    auto framework = std::make_shared<CountingFramework>();
    manager.setFramework(framework);
    QThread* handlerThread = nullptr;
    manager.setImmediateInstallHandler([&handlerThread] { handlerThread = QThread::currentThread(); });

    std::thread worker([&manager] {
        manager.checkForUpdates();
        manager.installUpdateNow();
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return framework->checks == 1 && handlerThread != nullptr; }));
    EXPECT_EQ(framework->threads.front(), QCoreApplication::instance()->thread());
    EXPECT_EQ(handlerThread, QCoreApplication::instance()->thread());
}

TEST_F(UpdaterManagerTest, PublishedStateChangesOnTheMainThreadOncePerChange) {
    UpdaterManager& manager = UpdaterManager::shared();
    EXPECT_FALSE(manager.updateAvailable());
    EXPECT_FALSE(manager.availableVersion().has_value());
    EXPECT_FALSE(manager.updateReadyToInstall());
    QSignalSpy available(&manager, &UpdaterManager::updateAvailableChanged);
    QSignalSpy version(&manager, &UpdaterManager::availableVersionChanged);
    QSignalSpy ready(&manager, &UpdaterManager::updateReadyToInstallChanged);
    std::vector<QThread*> signalThreads;
    QObject receiver;  // ends the connection with the case
    QObject::connect(
        &manager, &UpdaterManager::availableVersionChanged, &receiver,
        [&signalThreads] { signalThreads.push_back(QThread::currentThread()); }, Qt::DirectConnection);

    // From a worker, as a framework's callbacks may come: handed over.
    std::thread worker([&manager] {
        manager.setUpdateAvailable(true);
        manager.setAvailableVersion(QStringLiteral("2.0"));
        manager.setAvailableVersion(QStringLiteral("2.0"));
        manager.setUpdateReadyToInstall(true);
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return ready.count() == 1; }));
    EXPECT_EQ(available.count(), 1);
    EXPECT_EQ(version.count(), 1);
    EXPECT_EQ(manager.availableVersion(), std::optional<QString>(QStringLiteral("2.0")));
    ASSERT_EQ(signalThreads.size(), 1u);
    EXPECT_EQ(signalThreads.front(), QCoreApplication::instance()->thread());

    // On the main thread: at once.
    manager.setAvailableVersion(std::nullopt);
    manager.setUpdateAvailable(false);
    EXPECT_EQ(version.count(), 2);
    EXPECT_EQ(available.count(), 2);
    EXPECT_FALSE(manager.availableVersion().has_value());
    EXPECT_FALSE(manager.updateAvailable());
}

}  // namespace

// Before onboarding is complete the driver exists (the tray holds it from
// launch) but starts nothing: no framework, no check however it is asked;
// once onboarding is complete the program's own framework starts, once.
TEST_F(UpdaterManagerTest, TheUpdaterStartsOnlyOnceOnboardingIsComplete) {
    UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), false);
    UpdaterManager& manager = UpdaterManager::shared();
    EXPECT_FALSE(manager.startOnceOnboarded());
    manager.checkForUpdatesInBackground();
    manager.checkForUpdates();
    drain(manager);
    EXPECT_FALSE(manager.framework()) << "the update check ran before onboarding";

    UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    // Its checks stay off the network here.
    UserDefaults::standard().setBool(QStringLiteral("SUEnableAutomaticChecks"), false);
    // The launch's background check of an onboarded user starts it.
    manager.checkForUpdatesInBackground();
    drain(manager);
    const std::shared_ptr<UpdateFramework> started = manager.framework();
    ASSERT_TRUE(started);
    EXPECT_TRUE(manager.startOnceOnboarded());
    EXPECT_EQ(manager.framework(), started) << "started a second time";
    UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), false);
}
