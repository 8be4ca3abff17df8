#pragma once

#include "platform/power_source.h"

#include <QObject>

#include <memory>

// Whether the machine runs on mains power and whether it has a battery at all,
// read once at creation and again whenever the power source reports a change.
// The engine keep-alive skips its warm-up while on battery and writes both
// values to the debug log through logPowerSource(); the text-processing
// service reads isOnACPower() for its warm-up line.
//
// Main thread only: both values are written there and their signals are
// emitted there. Like published values, each signal is emitted at every
// assignment, also one that leaves the value as it was.
class PowerSourceMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOnACPower READ isOnACPower NOTIFY isOnACPowerChanged)
    Q_PROPERTY(bool hasBattery READ hasBattery NOTIFY hasBatteryChanged)
public:
    // The one monitor of the program, over UPower and the kernel's folders;
    // created on first use from main-thread code.
    static PowerSourceMonitor& shared();

    // Takes the power source, reads it at once and starts following it.
    explicit PowerSourceMonitor(std::unique_ptr<PowerSource> source, QObject* parent = nullptr);
    ~PowerSourceMonitor() override;

    bool isOnACPower() const { return isOnACPower_; }
    bool hasBattery() const { return hasBattery_; }

    // Rereads the power source and assigns both values.
    void refreshPowerState();
    // Follows the power source's change reports (each one refreshes later on
    // the main thread, as its own event).
    void startMonitoring();

    // Writes the debug log's power-source line with the current values.
    void logPowerSource() const;

signals:
    void isOnACPowerChanged(bool isOnACPower);
    void hasBatteryChanged(bool hasBattery);

private:
    bool isOnACPower_ = true;
    bool hasBattery_ = false;
    std::unique_ptr<PowerSource> source_;
    bool monitoring_ = false;
};
