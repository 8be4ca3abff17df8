// Memory pressure from the kernel's pressure-stall information: a trigger
// written to the pressure file makes the file descriptor report an
// exceptional condition (POLLPRI) when the stall threshold is passed within
// the window. Unprivileged processes may only use windows that are
// multiples of two seconds.

#include "platform/memory_pressure.h"
#include "core/murmela_error.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Microseconds of stall within a window of microseconds.
constexpr const char* kWarningTrigger = "some 200000 2000000";
constexpr const char* kCriticalTrigger = "full 200000 2000000";

}  // namespace

struct MemoryPressureSource::Trigger {
    int fd = -1;
    Level level = Level::warning;
    std::unique_ptr<QSocketNotifier> notifier;
    ~Trigger() {
        notifier.reset();
        if (fd >= 0) ::close(fd);
    }
};

MemoryPressureSource::MemoryPressureSource(QObject* parent) : QObject(parent) {}

MemoryPressureSource::~MemoryPressureSource() = default;

QString MemoryPressureSource::pressureFile(const QString& cgroupText, const QString& cgroupRoot,
                                           const QString& systemFile) {
    // The unified hierarchy's line reads "0::<path>".
    for (const QString& line : cgroupText.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1String("0::"))) continue;
        const QString group = line.mid(3).trimmed();
        if (group.isEmpty() || group.contains(QLatin1String(".."))) break;
        // The root group's pressure is the system's.
        if (group == QLatin1String("/")) break;
        for (const QString& mount : {cgroupRoot, cgroupRoot + QStringLiteral("/unified")}) {
            const QString candidate = mount + group + QStringLiteral("/memory.pressure");
            if (QFileInfo(candidate).isFile()) return candidate;
        }
        break;
    }
    return systemFile;
}

namespace {

// Set once by the test executables' main, before any thread starts.
QString& systemFileOverride() {
    static QString path;
    return path;
}

}  // namespace

void MemoryPressureSource::setSystemFile(const QString& path) { systemFileOverride() = path; }

std::unique_ptr<MemoryPressureSource> MemoryPressureSource::system(QString* why) {
    if (!systemFileOverride().isEmpty()) return open(systemFileOverride(), why);
    QFile cgroup(QStringLiteral("/proc/self/cgroup"));
    const QString text = cgroup.open(QIODevice::ReadOnly) ? QString::fromUtf8(cgroup.readAll()) : QString();
    return open(pressureFile(text), why);
}

std::unique_ptr<MemoryPressureSource> MemoryPressureSource::open(const QString& path, QString* why) {
    std::unique_ptr<MemoryPressureSource> source(new MemoryPressureSource());
    source->path_ = path;
    const QByteArray file = QFile::encodeName(path);
    for (const auto& [text, level] : {std::pair{kWarningTrigger, Level::warning}, std::pair{kCriticalTrigger, Level::critical}}) {
        auto trigger = std::make_unique<Trigger>();
        trigger->level = level;
        trigger->fd = ::open(file.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (trigger->fd < 0) {
            if (why) *why = QStringLiteral("%1 cannot be opened: %2").arg(path, describeErrno(errno));
            return nullptr;
        }
        // The kernel takes the trigger with its terminating zero.
        const std::size_t size = std::strlen(text) + 1;
        if (::write(trigger->fd, text, size) != ssize_t(size)) {
            if (why)
                *why = QStringLiteral("%1 takes no trigger \"%2\": %3")
                           .arg(path, QString::fromLatin1(text), describeErrno(errno));
            return nullptr;
        }
        trigger->notifier = std::make_unique<QSocketNotifier>(trigger->fd, QSocketNotifier::Exception);
        MemoryPressureSource* raw = source.get();
        QObject::connect(trigger->notifier.get(), &QSocketNotifier::activated, raw,
                         [raw, level] { emit raw->pressure(level); });
        source->triggers_.push_back(std::move(trigger));
    }
    return source;
}
