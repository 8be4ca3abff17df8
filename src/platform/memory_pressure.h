#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Tells when the system runs short of memory, from the kernel's
// pressure-stall information: the own control group's "memory.pressure"
// where the unified hierarchy gives one, else "/proc/pressure/memory".
// Two triggers are registered on it: a warning when some tasks stalled on
// memory for 10 % of a two-second window, critical when all of them did.
//
// Lives on the thread that creates it (the main thread); `pressure` is
// emitted there, at most once per window and trigger.
class MemoryPressureSource : public QObject {
    Q_OBJECT
public:
    enum class Level { warning, critical };

    // The pressure file for a process whose "/proc/self/cgroup" reads
    // `cgroupText`, under the control-group root `cgroupRoot` (its unified
    // hierarchy mounted there or in its "unified" folder), with
    // `systemFile` as the answer when the group has none.
    static QString pressureFile(const QString& cgroupText, const QString& cgroupRoot = QStringLiteral("/sys/fs/cgroup"),
                                const QString& systemFile = QStringLiteral("/proc/pressure/memory"));

    // The source of this system: none when the kernel gives no pressure
    // information or refuses the triggers (the reason in `why`).
    static std::unique_ptr<MemoryPressureSource> system(QString* why = nullptr);

    // Makes system() open `path` in place of the kernel's file for the rest
    // of the process (empty: the kernel's again). The test executables point
    // it at a file of their own, so the pressure of the machine running them
    // never unloads a model a case has just loaded.
    static void setSystemFile(const QString& path);

    // Over a pressure file of the kernel's format; none with the reason in
    // `why` when it cannot be opened or takes no trigger.
    static std::unique_ptr<MemoryPressureSource> open(const QString& path, QString* why = nullptr);

    ~MemoryPressureSource() override;
    QString path() const { return path_; }

signals:
    void pressure(MemoryPressureSource::Level level);

protected:
    // For sources that are driven otherwise (tests).
    explicit MemoryPressureSource(QObject* parent = nullptr);

private:
    struct Trigger;
    QString path_;
    std::vector<std::unique_ptr<Trigger>> triggers_;
};
