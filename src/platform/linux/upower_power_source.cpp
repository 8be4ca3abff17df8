/*
 * Tells whether the machine runs on external power and whether it has a battery, and signals when
 * that may have changed. Two sources feed it: the kernel's power supply folders, and UPower's
 * OnBattery property over D-Bus, which overrides the folders whenever its value is known. That
 * value is kept in upowerOnBattery_, and while monitoring, its absence is what turns on polling of
 * the folders. Changes are announced by changed() without a payload, so a receiver calls read()
 * for the new state.
 */
#include "platform/power_source.h"

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QTimer>

namespace {

const QString kUPowerService = QStringLiteral("org.freedesktop.UPower");
const QString kUPowerPath = QStringLiteral("/org/freedesktop/UPower");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kOnBattery = QStringLiteral("OnBattery");

QString readAttribute(const QString& folder, const char* name) {
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // The kernel ends these values with a newline, which trimming removes. A missing file and a
    // blank one both come back empty, and read() treats them alike.
    return QString::fromUtf8(file.read(256)).trimmed();
}

QString nextConnectionName() {
    // connectToBus() returns the existing connection when a name is already in use, so two objects
    // sharing a name would lose their bus together when one of them disconnects.
    static QAtomicInteger<int> counter;
    return QStringLiteral("murmela-upower-%1").arg(counter.fetchAndAddRelaxed(1));
}

}  // namespace

namespace PowerSupplySysfs {

PowerSourceReading read(const QString& root) {
    bool hasBattery = false;
    bool hasExternal = false;
    bool externalOnline = false;
    bool discharging = false;
    // Supplies are symbolic links to their device folders; sorted by name so
    // the reading does not depend on directory order.
    const QFileInfoList supplies = QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& supply : supplies) {
        const QString folder = supply.absoluteFilePath();
        // Batteries of keyboards, mice and headsets say nothing about the machine.
        if (readAttribute(folder, "scope") == QStringLiteral("Device")) continue;
        const QString type = readAttribute(folder, "type");
        if (type.isEmpty()) continue;
        if (type == QStringLiteral("Battery")) {
            hasBattery = true;
            if (readAttribute(folder, "status") == QStringLiteral("Discharging")) discharging = true;
        } else if (type != QStringLiteral("UPS")) {
            // Mains, USB and the other external supplies.
            const QString online = readAttribute(folder, "online");
            // A supply that does not say whether it is online is no evidence either way, so it
            // does not count as an external supply below.
            if (online.isEmpty()) continue;
            hasExternal = true;
            if (online.toInt() > 0) externalOnline = true;
        }
    }
    PowerSourceReading reading;
    reading.hasBattery = hasBattery;
    // The order matters. An online supply wins even over a discharging battery, as with a charger
    // too weak for the load. A battery that is not discharging while its supply reports 0 still
    // means battery power. A battery with no external supply listed, or no battery at all, counts
    // as external power.
    if (externalOnline) reading.isOnACPower = true;
    else if (discharging) reading.isOnACPower = false;
    else if (hasBattery && hasExternal) reading.isOnACPower = false;
    else reading.isOnACPower = true;
    return reading;
}

}  // namespace PowerSupplySysfs

PowerSource::PowerSource(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), connectionName_(nextConnectionName()) {
    // No address means the system bus, and a given address is used in its place. An address that
    // is set but empty makes no connection, which leaves the folders as the source.
    if (!options_.systemBusAddress) {
        busConnected_ = QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName_).isConnected();
    } else if (!options_.systemBusAddress->isEmpty()) {
        busConnected_ = QDBusConnection::connectToBus(*options_.systemBusAddress, connectionName_).isConnected();
    }
    // Created stopped; updatePolling() decides when it runs.
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(options_.pollIntervalMs);
    connect(pollTimer_, &QTimer::timeout, this, &PowerSource::poll);
}

PowerSource::~PowerSource() { QDBusConnection::disconnectFromBus(connectionName_); }

std::optional<bool> PowerSource::queryOnBattery() {
    if (!busConnected_) return std::nullopt;
    QDBusConnection bus(connectionName_);
    QDBusMessage call = QDBusMessage::createMethodCall(kUPowerService, kUPowerPath, kPropertiesInterface,
                                                       QStringLiteral("Get"));
    // Asking must not make the bus launch UPower; where it is not running, the folders answer.
    call.setAutoStartService(false);
    call << kUPowerService << kOnBattery;
    // Blocks the calling thread for up to callTimeoutMs.
    const QDBusMessage reply = bus.call(call, QDBus::Block, options_.callTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    // Get wraps its result in a D-Bus variant, so it is unwrapped before its type is checked.
    // Anything but a boolean counts as no answer, because toBool() would convert other types
    // quietly.
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    if (value.typeId() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
}

PowerSourceReading PowerSource::read() {
    PowerSourceReading reading = PowerSupplySysfs::read(options_.sysfsRoot);
    if (!upowerOnBattery_) upowerOnBattery_ = queryOnBattery();
    if (upowerOnBattery_) {
        reading.isOnACPower = !*upowerOnBattery_;
        // Running on battery means there is one, whatever the folders say.
        if (*upowerOnBattery_) reading.hasBattery = true;
    }
    return reading;
}

void PowerSource::startMonitoring() {
    // A second call would add another watcher, and each restart of UPower would then be announced
    // twice.
    if (monitoring_) return;
    monitoring_ = true;
    if (busConnected_) {
        QDBusConnection bus(connectionName_);
        // QDBusConnection takes string-based slots, matched by signature at run time. Changing the
        // slot's parameters without changing this text still compiles, but the signal no longer
        // arrives.
        bus.connect(kUPowerService, kUPowerPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                    SLOT(upowerPropertiesChanged(QString, QVariantMap, QStringList)));
        auto* watcher = new QDBusServiceWatcher(
            kUPowerService, bus,
            QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &PowerSource::upowerRegistered);
        connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, &PowerSource::upowerUnregistered);
    }
    // Without a bus, or with no UPower value known yet, this starts the timer.
    updatePolling();
}

void PowerSource::upowerPropertiesChanged(const QString& interface, const QVariantMap& changedProperties,
                                          const QStringList& invalidatedProperties) {
    // The signal's first argument names the interface whose properties changed. UPower's main
    // interface has the same name as its service, so the one constant serves for both.
    if (interface != kUPowerService) return;
    const auto found = changedProperties.constFind(kOnBattery);
    if (found != changedProperties.constEnd()) {
        upowerOnBattery_ = found->toBool();
    } else if (invalidatedProperties.contains(kOnBattery)) {
        // An invalidated property is announced by name without its new value, so it has to be
        // fetched.
        upowerOnBattery_ = queryOnBattery();
    } else {
        return;
    }
    updatePolling();
    emit changed();
}

void PowerSource::upowerRegistered() {
    upowerOnBattery_ = queryOnBattery();
    updatePolling();
    emit changed();
}

void PowerSource::upowerUnregistered() {
    // The old value ends with the service. Polling takes over, and changed() is emitted at once
    // because the timer takes its baseline from the present state and would not report the switch.
    upowerOnBattery_.reset();
    updatePolling();
    emit changed();
}

void PowerSource::poll() {
    const PowerSourceReading reading = PowerSupplySysfs::read(options_.sysfsRoot);
    // Announces a difference from the last poll, not each tick.
    if (reading == lastPolled_) return;
    lastPolled_ = reading;
    emit changed();
}

void PowerSource::updatePolling() {
    // Compared with the timer's actual state, so repeated calls neither restart a running interval
    // nor take a new baseline.
    const bool wanted = monitoring_ && !upowerOnBattery_;
    if (wanted && !pollTimer_->isActive()) {
        // The baseline is taken before the first tick; a reading left from an earlier spell of
        // polling could otherwise be reported as a change.
        lastPolled_ = PowerSupplySysfs::read(options_.sysfsRoot);
        pollTimer_->start();
    } else if (!wanted && pollTimer_->isActive()) {
        pollTimer_->stop();
    }
}
