#include "system/media/power_source_monitor.h"

#include "base/debug_logger.h"

PowerSourceMonitor& PowerSourceMonitor::shared() {
    // Never destroyed: it lives until the program ends, and its bus connection
    // must not be torn down after the application object at exit.
    static auto* monitor = new PowerSourceMonitor(std::make_unique<PowerSource>());
    return *monitor;
}

PowerSourceMonitor::PowerSourceMonitor(std::unique_ptr<PowerSource> source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {
    refreshPowerState();
    startMonitoring();
}

PowerSourceMonitor::~PowerSourceMonitor() = default;

void PowerSourceMonitor::refreshPowerState() {
    // No source, or nothing usable in it, is the safe answer: mains power.
    const PowerSourceReading reading = source_ ? source_->read() : PowerSourceReading{};
    hasBattery_ = reading.hasBattery;
    emit hasBatteryChanged(hasBattery_);
    isOnACPower_ = reading.isOnACPower;
    emit isOnACPowerChanged(isOnACPower_);
}

void PowerSourceMonitor::startMonitoring() {
    if (!source_ || monitoring_) return;
    monitoring_ = true;
    // Queued: the refresh runs as an event of its own on this object's (the
    // main) thread, never inside the source's notification.
    connect(source_.get(), &PowerSource::changed, this, &PowerSourceMonitor::refreshPowerState, Qt::QueuedConnection);
    source_->startMonitoring();
}

void PowerSourceMonitor::logPowerSource() const { DebugLogger::shared().logPowerSource(isOnACPower_, hasBattery_); }
