/*
 * Checks how mains and battery state are worked out from a power_supply folder tree and from
 * UPower on a bus. Tests write temporary folders like the kernel's, pass their root to a
 * PowerSource through its options, and observe the PowerSourceMonitor that takes ownership of that
 * source. The folder reader is tested alone first, then under the monitor, and last together with
 * a fake UPower daemon. That daemon lives on its own thread and must be registered before the
 * source is built, because the first reading blocks the main thread.
 */
#include "base/debug_logger.h"
#include "platform/user_defaults.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "system/media/power_source_monitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace {

// A folder laid out like /sys/class/power_supply, one sub-folder per supply.
class PowerSupplyFolder {
public:
    // Cases fill this by position, so the field order matters: {"BAT0", "Battery", nullptr,
    // "Charging"} means no "online" file and a status of "Charging". A null attribute gives no
    // file at all, which is different from an empty one.
    struct Supply {
        const char* name;
        const char* type;
        const char* online = nullptr;  // none: no "online" file
        const char* status = nullptr;
        const char* scope = nullptr;
    };

    QString root() const { return dir_.path(); }

    void add(const Supply& supply) {
        const QString folder = dir_.path() + QLatin1Char('/') + QLatin1String(supply.name);
        QDir().mkpath(folder);
        write(folder, "type", supply.type);
        if (supply.online) write(folder, "online", supply.online);
        if (supply.status) write(folder, "status", supply.status);
        if (supply.scope) write(folder, "scope", supply.scope);
    }
    // Meant for a supply that add() has already created; it changes one attribute and leaves the
    // others as they were.
    void set(const char* name, const char* attribute, const char* value) {
        write(dir_.path() + QLatin1Char('/') + QLatin1String(name), attribute, value);
    }

private:
    // Returns void because ASSERT_TRUE needs that. A failed write marks the test as failed but
    // leaves this function alone, so the test goes on.
    static void write(const QString& folder, const char* attribute, const char* value) {
        // The kernel ends every attribute with a line feed.
        ASSERT_TRUE(writeFileBytes(folder + QLatin1Char('/') + QLatin1String(attribute), QByteArray(value) + '\n'));
    }
    // The tree is deleted together with this object, so tests declare the folder before the
    // monitor that reads it.
    QTemporaryDir dir_;
};

// ---- the kernel's folders ----------------------------------------------------

struct SysfsCase {
    const char* label;
    std::vector<PowerSupplyFolder::Supply> supplies;
    // This and the next field are the expected reading, not input.
    bool isOnACPower;
    bool hasBattery;
};

void PrintTo(const SysfsCase& c, std::ostream* out) { *out << c.label; }

class SysfsReadingTest : public ::testing::TestWithParam<SysfsCase> {};

TEST_P(SysfsReadingTest, ReadsMainsAndBattery) {
    PowerSupplyFolder folder;
    for (const auto& supply : GetParam().supplies) folder.add(supply);
    const PowerSourceReading reading = PowerSupplySysfs::read(folder.root());
    EXPECT_EQ(reading.isOnACPower, GetParam().isOnACPower);
    EXPECT_EQ(reading.hasBattery, GetParam().hasBattery);
}

// The cases fix the order of the rules. A charger with online 1 means mains, whatever another one
// says: AC at 0 and the USB source at 1 gives true. If chargers exist but are all offline, the
// answer is battery. With no charger entry the battery's status decides: "Discharging" gives
// false, "Full" gives true. No supplies at all counts as mains, and a battery with scope "Device"
// is left out of both answers.
INSTANTIATE_TEST_SUITE_P(
    Supplies, SysfsReadingTest,
    ::testing::Values(
        SysfsCase{"desktop_without_supplies", {}, true, false},
        SysfsCase{"desktop_with_mains_only", {{"AC", "Mains", "1"}}, true, false},
        SysfsCase{"laptop_on_charger", {{"AC", "Mains", "1"}, {"BAT0", "Battery", nullptr, "Charging"}}, true, true},
        SysfsCase{"laptop_unplugged",
                  {{"AC", "Mains", "0"}, {"BAT0", "Battery", nullptr, "Discharging"}}, false, true},
        // A charger that is offline decides even when the battery says nothing useful.
        SysfsCase{"laptop_unplugged_unknown_status",
                  {{"AC", "Mains", "0"}, {"BAT0", "Battery", nullptr, "Unknown"}}, false, true},
        // Fed through USB-C while the barrel socket is empty.
        SysfsCase{"usb_charger_online",
                  {{"AC", "Mains", "0"}, {"BAT0", "Battery", nullptr, "Charging"}, {"ucsi-source-psy", "USB", "1"}},
                  true, true},
        SysfsCase{"battery_without_charger_entry_discharging", {{"BAT1", "Battery", nullptr, "Discharging"}}, false,
                  true},
        SysfsCase{"battery_without_charger_entry_full", {{"BAT1", "Battery", nullptr, "Full"}}, true, true},
        // A wireless mouse's battery is not the machine's.
        SysfsCase{"desktop_with_mouse_battery",
                  {{"hidpp_battery_0", "Battery", nullptr, "Discharging", "Device"}}, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A folder that cannot be listed has to give the same reading as an empty one, not an error or "on
// battery".
TEST(SysfsReading, AMissingFolderIsTheDesktopCase) {
    const PowerSourceReading reading = PowerSupplySysfs::read(QStringLiteral("/nonexistent/power_supply"));
    EXPECT_TRUE(reading.isOnACPower);
    EXPECT_FALSE(reading.hasBattery);
}

// ---- the monitor over the kernel's folders -----------------------------------

std::unique_ptr<PowerSource> sysfsOnlySource(const QString& root) {
    // For tests whose result must depend on their own folder alone, whatever power service the
    // machine running them has.
    PowerSource::Options options;
    options.systemBusAddress = QString();  // no bus: the folders only
    options.sysfsRoot = root;
    return std::make_unique<PowerSource>(options);
}

TEST(PowerSourceMonitor, FollowsTheChargerBeingPulledAndPluggedIn) {
    PowerSupplyFolder folder;
    folder.add({"AC", "Mains", "1"});
    folder.add({"BAT0", "Battery", nullptr, "Charging"});
    // The first reading is expected to be complete when the constructor returns, so the checks
    // that follow do not wait.
    PowerSourceMonitor monitor(sysfsOnlySource(folder.root()));
    EXPECT_TRUE(monitor.isOnACPower());
    EXPECT_TRUE(monitor.hasBattery());

    // Attached after construction, so the spy records later announcements and not the first
    // reading.
    QSignalSpy acSpy(&monitor, &PowerSourceMonitor::isOnACPowerChanged);
    folder.set("AC", "online", "0");
    folder.set("BAT0", "status", "Discharging");
    // The folders are polled every 500 ms while UPower is absent.
    EXPECT_TRUE(waitUntil([&] { return !monitor.isOnACPower(); }, 1000));
    // Guards the last() below, which needs a non-empty list. The last entry is checked instead of
    // a count, since a refresh is announced even when nothing changed and several polls may have
    // run.
    ASSERT_FALSE(acSpy.isEmpty());
    EXPECT_EQ(acSpy.last().at(0).toBool(), false);

    // The battery's status stays "Discharging" on purpose: a charger that is online has to
    // outweigh it.
    folder.set("AC", "online", "1");
    EXPECT_TRUE(waitUntil([&] { return monitor.isOnACPower(); }, 1000));
    EXPECT_TRUE(monitor.hasBattery());
}

TEST(PowerSourceMonitor, ADesktopIsOnACWithoutBattery) {
    QTemporaryDir empty;
    PowerSourceMonitor monitor(sysfsOnlySource(empty.path()));
    EXPECT_TRUE(monitor.isOnACPower());
    EXPECT_FALSE(monitor.hasBattery());
}

TEST(PowerSourceMonitor, EveryRefreshIsAnnouncedEvenWithoutAChange) {
    PowerSupplyFolder folder;
    folder.add({"AC", "Mains", "1"});
    PowerSourceMonitor monitor(sysfsOnlySource(folder.root()));
    QSignalSpy acSpy(&monitor, &PowerSourceMonitor::isOnACPowerChanged);
    QSignalSpy batterySpy(&monitor, &PowerSourceMonitor::hasBatteryChanged);
    // No event loop runs between attaching the spies and the counts, so polling cannot add to
    // them. It also means that both signals must be emitted before this call returns.
    monitor.refreshPowerState();
    EXPECT_EQ(acSpy.count(), 1);
    EXPECT_EQ(batterySpy.count(), 1);
}

TEST(PowerSourceMonitor, WritesThePowerSourceLineToTheDebugLog) {
    // Switched on before anything is logged, since the line is looked up in the log file
    // afterwards.
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    PowerSupplyFolder folder;
    folder.add({"AC", "Mains", "0"});
    folder.add({"BAT0", "Battery", nullptr, "Discharging"});
    PowerSourceMonitor monitor(sysfsOnlySource(folder.root()));
    monitor.logPowerSource();
    // Flushed before reading, so that the line is in the file by then.
    DebugLogger::shared().flush();
    // The next statement dereferences the optional, so the test has to stop here if there is no
    // directory.
    ASSERT_TRUE(DebugLogger::shared().logDirectoryURL().has_value());
    const QByteArray flow = readFileBytes(*DebugLogger::shared().logDirectoryURL() + QStringLiteral("/") +
                                          DebugLogger::fileName(DebugLogger::LogType::flow));
    // Searches for the line instead of comparing the whole file, which may hold other entries or a
    // prefix.
    EXPECT_TRUE(flow.contains("[POWER] Source: Battery, hasBattery: true, isOnAC: false")) << flow.toStdString();
}

// ---- UPower --------------------------------------------------------------------

const QString kUPowerService = QStringLiteral("org.freedesktop.UPower");
const QString kUPowerPath = QStringLiteral("/org/freedesktop/UPower");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// UPower's daemon object with its OnBattery property, on a connection of its
// own to the test's bus.
class FakeUPower : public QDBusVirtualObject {
public:
    // The connection name is fixed, so one fake at a time: a second one alive in the same process
    // would be given the first one's connection.
    FakeUPower(const QString& busAddress, bool onBattery)
        : onBattery_(onBattery), bus_(QDBusConnection::connectToBus(busAddress, QStringLiteral("fake-upower"))) {
        registered_ = bus_.isConnected() && bus_.registerVirtualObject(kUPowerPath, this) &&
                      bus_.registerService(kUPowerService);
    }
    ~FakeUPower() override { quit(); }

    bool registered() const { return registered_; }

    // The new value is stored before the signal goes out, so a client that reacts with a Get reads
    // the same value. Call it on the fake's own thread, through UPowerThread::run().
    void setOnBattery(bool onBattery) {
        onBattery_ = onBattery;
        QDBusMessage signal = QDBusMessage::createSignal(kUPowerPath, kPropertiesInterface,
                                                         QStringLiteral("PropertiesChanged"));
        // UPower's main interface has the same name as its service, so one constant serves as
        // both, here and in handle().
        signal << kUPowerService << QVariantMap{{QStringLiteral("OnBattery"), onBattery}} << QStringList{};
        bus_.send(signal);
    }
    // The daemon goes away.
    void quit() {
        // Makes a repeated call harmless, such as the destructor's after an explicit quit().
        if (!registered_) return;
        registered_ = false;
        bus_.unregisterService(kUPowerService);
        bus_.unregisterObject(kUPowerPath);
        // Removes the entry from Qt's table of named connections, so that a fake created later
        // under the same name opens a new connection.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-upower"));
    }

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.UPower\"><property name=\"OnBattery\" type=\"b\" access=\"read\"/>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        // The queued call runs on the thread this object belongs to. UPowerThread creates the fake
        // on its worker, so replies go out even while the main thread is blocked.
        QMetaObject::invokeMethod(this, [this, message] { handle(message); }, Qt::QueuedConnection);
        return true;
    }

private:
    void handle(const QDBusMessage& message) {
        // Only a Get for OnBattery is served; everything else gets an error at once, so the client
        // does not sit out a timeout.
        if (message.interface() == kPropertiesInterface && message.member() == QStringLiteral("Get") &&
            message.arguments().value(0).toString() == kUPowerService &&
            message.arguments().value(1).toString() == QStringLiteral("OnBattery")) {
            bus_.send(message.createReply(QVariant::fromValue(QDBusVariant(onBattery_))));
            return;
        }
        bus_.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
    }

    bool onBattery_;
    QDBusConnection bus_;
    bool registered_ = false;
};

// The monitor's first reading is a blocking call on the main thread, so the
// fake daemon answers from a thread of its own.
class UPowerThread {
public:
    // The anchor is moved first, so that calls addressed to it run on the worker. The fake is
    // built there too and thereby belongs to that thread. The blocking call makes capturing by
    // reference sound, and on return the registration attempt is over.
    UPowerThread(const QString& address, bool onBattery) {
        anchor_.moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(
            &anchor_, [&] { upower_ = std::make_unique<FakeUPower>(address, onBattery); },
            Qt::BlockingQueuedConnection);
    }
    // The order matters. The fake must be destroyed on its own thread, which needs the event loop
    // still running; then the loop is ended and waited for, because destroying a QThread that is
    // still running aborts the program.
    ~UPowerThread() {
        QMetaObject::invokeMethod(&anchor_, [&] { upower_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    // Returns after the work is done, so callers may capture locals by reference and read results
    // at once. Calling it from the worker thread itself would deadlock.
    void run(const std::function<void(FakeUPower&)>& work) {
        QMetaObject::invokeMethod(&anchor_, [&] { work(*upower_); }, Qt::BlockingQueuedConnection);
    }

private:
    QThread thread_;
    QObject anchor_;
    std::unique_ptr<FakeUPower> upower_;
};

TEST(PowerSourceUPower, FollowsOnBatteryAndTheFoldersWhileUPowerIsGone) {
    DBusSessionFixture bus;  // stands in for the system bus
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    // The folders say "on the charger"; UPower, which wins while it runs, says otherwise.
    PowerSupplyFolder folder;
    folder.add({"AC", "Mains", "1"});
    folder.add({"BAT0", "Battery", nullptr, "Charging"});

    auto upower = std::make_unique<UPowerThread>(bus.address(), true);
    bool registered = false;
    // The flag is fetched on the worker and asserted outside, because an ASSERT inside the lambda
    // would leave only the lambda and let the test continue.
    upower->run([&](FakeUPower& fake) { registered = fake.registered(); });
    ASSERT_TRUE(registered);

    PowerSource::Options options;
    options.systemBusAddress = bus.address();
    options.sysfsRoot = folder.root();
    auto source = std::make_unique<PowerSource>(options);
    // Kept because ownership moves into the monitor on the next line; the pointer is good for as
    // long as the monitor lives.
    PowerSource* sourcePointer = source.get();
    PowerSourceMonitor monitor(std::move(source));
    EXPECT_TRUE(sourcePointer->usesUPower());
    EXPECT_FALSE(monitor.isOnACPower());
    // The fake offers no battery information, so this answer has to come from the BAT0 folder even
    // while UPower is in use.
    EXPECT_TRUE(monitor.hasBattery());

    upower->run([](FakeUPower& fake) { fake.setOnBattery(false); });
    EXPECT_TRUE(waitUntil([&] { return monitor.isOnACPower(); }));
    // The folders still show the charger online, so a return to battery can come from UPower's
    // signal alone.
    upower->run([](FakeUPower& fake) { fake.setOnBattery(true); });
    EXPECT_TRUE(waitUntil([&] { return !monitor.isOnACPower(); }));

    // Without UPower the folders decide again, and are watched.
    upower.reset();
    // UPower last said "on battery" and the folders say mains, so the switch back is visible as a
    // change of value.
    EXPECT_TRUE(waitUntil([&] { return !sourcePointer->usesUPower() && monitor.isOnACPower(); }));
    folder.set("AC", "online", "0");
    folder.set("BAT0", "status", "Discharging");
    EXPECT_TRUE(waitUntil([&] { return !monitor.isOnACPower(); }));

    // UPower comes back (saying "mains") and takes over from the folders.
    upower = std::make_unique<UPowerThread>(bus.address(), false);
    // The folders now say offline and discharging, so a mains reading here can come only from the
    // new daemon.
    EXPECT_TRUE(waitUntil([&] { return sourcePointer->usesUPower() && monitor.isOnACPower(); }));
}

}  // namespace
