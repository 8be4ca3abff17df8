#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QTimer;

// One reading of the machine's power supply.
struct PowerSourceReading {
    // Running on mains power; also the answer whenever nothing usable is known.
    bool isOnACPower = true;
    // The machine has a battery of its own (batteries of attached devices such
    // as wireless mice do not count).
    bool hasBattery = false;

    bool operator==(const PowerSourceReading&) const = default;
};

// The kernel's view of the power supplies: one folder per supply under
// `root` ("/sys/class/power_supply"), with the files "type" ("Mains", "USB",
// "Battery", "UPS", ...), "online" (1 while an external supply feeds the
// machine), "status" (a battery's "Charging", "Discharging", "Full", ...) and
// "scope" ("Device" for the batteries of peripherals).
//
// - No supply at all (a desktop): on AC, no battery.
// - A system battery present: hasBattery.
// - Any external supply online: on AC. Otherwise a battery that discharges, or
//   a battery beside external supplies that are all offline: on battery.
//   Anything else: on AC.
namespace PowerSupplySysfs {

inline constexpr const char* kDefaultRoot = "/sys/class/power_supply";
PowerSourceReading read(const QString& root = QString::fromLatin1(kDefaultRoot));

}  // namespace PowerSupplySysfs

// The power source, read from UPower over the system D-Bus when UPower runs
// (its property OnBattery, followed through PropertiesChanged), else from the
// kernel's power-supply folders, which are then polled for changes. Whether a
// battery exists always comes from the kernel's folders.
//
// Lives on the thread that creates it (the main thread); `changed` is emitted
// there after the power source may have changed.
class PowerSource : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The system bus to find UPower on: none means the system bus; an empty
        // address means no bus at all (the kernel's folders only).
        std::optional<QString> systemBusAddress;
        QString sysfsRoot = QString::fromLatin1(PowerSupplySysfs::kDefaultRoot);
        // How often the kernel's folders are read while UPower is absent.
        int pollIntervalMs = 500;
        // The limit of the one blocking D-Bus call (the first reading).
        int callTimeoutMs = 500;
    };

    explicit PowerSource(Options options, QObject* parent = nullptr);
    PowerSource() : PowerSource(Options{}) {}
    ~PowerSource() override;

    // The current reading. Uses what UPower last announced; UPower is asked
    // (one call, within the call limit) only while nothing is known from it.
    PowerSourceReading read();

    // Starts watching: UPower's signals while UPower runs, polling the kernel's
    // folders otherwise (switching when UPower comes or goes). The folders can
    // always be polled, so watching cannot fail.
    void startMonitoring();

    // Whether UPower answered (tests and diagnostics).
    bool usesUPower() const { return upowerOnBattery_.has_value(); }

signals:
    void changed();

private slots:
    void upowerPropertiesChanged(const QString& interface, const QVariantMap& changedProperties,
                                 const QStringList& invalidatedProperties);
    void upowerRegistered();
    void upowerUnregistered();
    void poll();

private:
    std::optional<bool> queryOnBattery();
    void updatePolling();

    Options options_;
    QString connectionName_;
    bool busConnected_ = false;
    bool monitoring_ = false;
    std::optional<bool> upowerOnBattery_;  // what UPower last said; none while it is absent
    PowerSourceReading lastPolled_;
    QTimer* pollTimer_ = nullptr;
};
