/*
 * Runs external programs as servers for tests and, apart from the accessibility bus, points this
 * process's environment at them. A constructor saves the old variable, launches the server and
 * polls it with a real client request until it answers; a failure is recorded through fail()
 * instead of thrown. Direct children live in processes_ and are ended by stopAll(), while
 * dbus-daemon and pulseaudio detach themselves and are tracked by process id. Destructors stop the
 * servers and put the saved variables back, so fixtures that nest must be destroyed in reverse
 * order. Two helpers stand apart from the servers: one freezes a process for a bounded time, the
 * other mounts a small tmpfs that can be filled.
 */
#include "support/servers.h"

#include "support/test_support.h"

#include "platform/permissions.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QCoreApplication>
#include <QThread>

#include <functional>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace {

// True only for a normal exit with code 0. A program that cannot be started also makes
// waitForFinished() return false, so a missing tool reads as "not yet" to a polling caller.
bool runQuietly(const QString& program, const QStringList& arguments, int timeoutMs = 2000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(500);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Only the sleeps count towards timeoutMs, so a slow condition stretches the real wait. The
// condition is tried once more after the last sleep: a timeout of 50 sleeps at 0, 20 and 40 and
// makes up to four checks, and a timeout of 0 still makes one.
bool pollUntil(const std::function<bool()>& condition, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition()) return true;
        QThread::msleep(20);
    }
    return condition();
}

// Maps a small window on the X server of $DISPLAY, again every half second
// while the window manager has not taken it in, until it has (WM_STATE set
// on the window) or `timeoutMs` passes.
bool windowManagerManagesAWindow(int timeoutMs) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    QElapsedTimer sinceMap;
    bool managed = false;
    const bool done = pollUntil(
        [&] {
            // The timer is invalid until the first map, so the first pass always maps; later
            // passes map again only after more than 500 ms without an answer.
            if (!sinceMap.isValid() || sinceMap.elapsed() > 500) {
                XMapWindow(display, window);
                XSync(display, False);
                sinceMap.start();
            }
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // The call returns Success for a property that does not exist too, and then leaves
            // type at None. Both tests are needed to tell a managed window from an unmanaged one.
            managed = XGetWindowProperty(display, window, wmState, 0, 2, False, AnyPropertyType, &type, &format, &count,
                                         &after, &data) == Success &&
                      type != None;
            if (data) XFree(data);
            return managed;
        },
        timeoutMs);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return done;
}

// The process id keeps parallel test programs apart and the counter keeps folders within one
// program apart: in process 4321 a first call with "pulse" and a second with "tmpfs" end in
// pulse-4321-1 and tmpfs-4321-2.
QString privateFolder(const QString& name) {
    static int counter = 0;
    const QString path = QDir::tempPath() + QStringLiteral("/") + name + QStringLiteral("-") +
                         QString::number(QCoreApplication::applicationPid()) + QStringLiteral("-") +
                         QString::number(++counter);
    QDir().mkpath(path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

}  // namespace

// A derived destructor may have called stopAll() already; the list is then empty and this call
// does nothing.
ServerFixture::~ServerFixture() { stopAll(); }

// The returned pointer stays owned by processes_ and dangles after stopAll(). On failure it is
// null, nothing is added to the list, and the fixture is marked as failed.
QProcess* ServerFixture::spawn(const QString& program, const QStringList& arguments, const QString& logFile) {
    auto process = std::make_unique<QProcess>();
    if (!logFile.isEmpty()) {
        process->setStandardOutputFile(logFile);
        // Standard output truncates the log when it is opened; standard error appends, so that it
        // does not wipe the same file.
        process->setStandardErrorFile(logFile, QIODevice::Append);
    } else {
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
    }
    process->start(program, arguments);
    if (!process->waitForStarted(5000)) {
        fail(QStringLiteral("could not start %1").arg(program));
        return nullptr;
    }
    processes_.push_back(std::move(process));
    return processes_.back().get();
}

// Stops in reverse order of starting, so a client such as openbox ends before the X server it
// depends on. Each process gets 3 s to obey the terminate request before it is killed. Clearing
// the list makes a second call harmless and lets a new start begin with an empty one.
void ServerFixture::stopAll() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        QProcess* p = it->get();
        if (p->state() == QProcess::NotRunning) continue;
        p->terminate();
        if (!p->waitForFinished(3000)) {
            p->kill();
            p->waitForFinished(1000);
        }
    }
    processes_.clear();
}

// ---- X server ----------------------------------------------------------------

XServerFixture::XServerFixture(bool withWindowManager) {
    // Must be read before start(), which overwrites DISPLAY on each attempt that gets a display
    // number.
    previousDisplay_ = qgetenv("DISPLAY");
    // Now and then a fresh server or its window manager never comes up on a
    // loaded machine: then both are stopped and started once more.
    QString why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start(withWindowManager, &why)) {
            ok_ = true;  // an earlier attempt may have failed a spawn
            error_.clear();
            return;
        }
        stopAll();
        display_.clear();
    }
    // All three attempts failed; the message is that of the last one.
    fail(why);
}

bool XServerFixture::start(bool withWindowManager, QString* why) {
    // Xvfb picks a free display itself and writes its number to standard
    // output (-displayfd), so parallel tests never share or steal a display.
    auto server = std::make_unique<QProcess>();
    server->setStandardErrorFile(QProcess::nullDevice());
    server->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                           QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                           QStringLiteral("tcp")});
    if (!server->waitForStarted(5000)) {
        *why = QStringLiteral("could not start Xvfb");
        return false;
    }
    QByteArray number;
    // The newline marks the number as complete: without it, a first read of "1" could be taken for
    // display 1 when "12" is on its way. There are at most 500 rounds, and a server that has
    // exited ends the wait early.
    for (int waited = 0; waited < 10000 && !number.contains('\n'); waited += 20) {
        server->waitForReadyRead(20);
        number += server->readAllStandardOutput();
        if (server->state() != QProcess::Running) break;
    }
    number = number.trimmed();
    // Handed over before the number is checked, so that stopAll() also ends a server that reported
    // nothing. It is the first entry, which serverPid() relies on.
    processes_.push_back(std::move(server));
    if (number.isEmpty()) {
        *why = QStringLiteral("Xvfb reported no display");
        return false;
    }
    // An output of "12\n" is trimmed to "12" and becomes ":12".
    display_ = QStringLiteral(":") + QString::fromLatin1(number);
    // Set before the checks below, since xdpyinfo, openbox, xprop and XOpenDisplay(nullptr) all
    // find the server through this variable.
    qputenv("DISPLAY", display_.toLocal8Bit());
    if (!pollUntil([] { return runQuietly(QStringLiteral("xdpyinfo"), {}); }, 10000)) {
        *why = QStringLiteral("Xvfb did not answer");
        return false;
    }
    if (!withWindowManager) return true;
    if (!spawn(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")})) {
        *why = QStringLiteral("could not start openbox");
        return false;
    }
    // openbox is ready once it has claimed the screen's window-manager selection.
    const bool ready = pollUntil(
        [] {
            QProcess xprop;
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
            if (!xprop.waitForFinished(3000)) {
                xprop.kill();
                xprop.waitForFinished(1000);
                return false;
            }
            // Judged by the text rather than the exit code: xprop prints "window id" only when the
            // property is there and holds a window.
            return xprop.readAllStandardOutput().contains("window id");
        },
        20000);
    if (!ready) {
        *why = QStringLiteral("openbox did not start");
        return false;
    }
    // It claims the screen before its event loop runs, and a window mapped in
    // between can stay unmapped and unmanaged: it serves once a window of
    // ours, mapped again while it goes unanswered, is managed (has WM_STATE).
    if (!windowManagerManagesAWindow(20000)) {
        *why = QStringLiteral("openbox manages no window");
        return false;
    }
    return true;
}

qint64 XServerFixture::serverPid() const {
    // The front entry is Xvfb, because start() adds it before openbox and a failed attempt empties
    // the list.
    return processes_.empty() ? 0 : processes_.front()->processId();
}

// An empty saved value stands for "was not set", so a DISPLAY that was set but empty ends up
// unset.
XServerFixture::~XServerFixture() {
    stopAll();
    if (previousDisplay_.isEmpty()) qunsetenv("DISPLAY");
    else qputenv("DISPLAY", previousDisplay_);
}

// ---- D-Bus -----------------------------------------------------------------

DBusSessionFixture::DBusSessionFixture() {
    previousAddress_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--fork"), QStringLiteral("--print-address=1"),
                  QStringLiteral("--print-pid=1")});
    // With --fork the launched process exits once the daemon runs in the background, so finishing
    // with code 0 means success here. The daemon is then no child of ours, and processes_ cannot
    // stop it.
    if (!daemon.waitForFinished(5000) || daemon.exitCode() != 0) {
        fail(QStringLiteral("dbus-daemon did not start"));
        return;
    }
    // The address comes first and the process id second, each on its own line; fewer than two
    // lines means one of them is missing.
    const QStringList lines = QString::fromUtf8(daemon.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() < 2) {
        fail(QStringLiteral("dbus-daemon printed no address"));
        return;
    }
    address_ = lines.at(0).trimmed();
    daemonPid_ = lines.at(1).trimmed().toLongLong();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toLocal8Bit());
}

DBusSessionFixture::~DBusSessionFixture() {
    // The id stays 0 when the start failed, and the test matters: kill() with 0 would signal this
    // process's whole group.
    if (daemonPid_ > 0) kill(pid_t(daemonPid_), SIGTERM);
    if (previousAddress_.isEmpty()) qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else qputenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_);
}

// ---- accessibility bus -------------------------------------------------------

AtSpiFixture::AtSpiFixture() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        fail(QStringLiteral("the accessibility bus needs a session bus first"));
        return;
    }
    spawn(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {QStringLiteral("--launch-immediately")});
    // A running launcher is not enough: the bus counts as ready once org.a11y.Bus replies with a
    // socket address, recognised by "unix:".
    const bool ready = pollUntil(
        [] {
            QProcess call;
            call.start(QStringLiteral("dbus-send"),
                       {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.a11y.Bus"),
                        QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus.GetAddress")});
            call.waitForFinished(1000);
            return call.exitCode() == 0 && call.readAllStandardOutput().contains("unix:");
        },
        5000);
    if (!ready) fail(QStringLiteral("the accessibility bus did not start"));
}

AtSpiFixture::~AtSpiFixture() { stopAll(); }

// ---- PulseAudio ---------------------------------------------------------------

PulseServerFixture::PulseServerFixture(Sources sources) {
    previousRuntime_ = qgetenv("XDG_RUNTIME_DIR");
    previousServer_ = qgetenv("PULSE_SERVER");
    runtime_ = privateFolder(QStringLiteral("pulse"));
    qputenv("XDG_RUNTIME_DIR", runtime_.toLocal8Bit());
    // PULSE_SERVER takes precedence over the socket in the runtime folder, so a value left set
    // would lead clients to another server.
    qunsetenv("PULSE_SERVER");
    script_ = runtime_ + QStringLiteral("/test.pa");
    // The order of the lines matters: the sink has to exist before the remapped source can name
    // its monitor as master, and the source before it can become the default.
    QByteArray configuration =
        "load-module module-native-protocol-unix\n"
        "load-module module-null-sink sink_name=virtmic_sink sink_properties=device.description=Virtual_Mic_Sink\n";
    if (sources == Sources::virtualMicrophone)
        configuration += "load-module module-remap-source master=virtmic_sink.monitor source_name=virtmic "
                         "source_properties=device.description=Virtual_Microphone\n"
                         "set-default-source virtmic\n";
    configuration += "set-default-sink virtmic_sink\n";
    writeFileBytes(script_, configuration);
    start();
}

// Can be called again after stop() or kill(): the earlier result is cleared, while the folder and
// script are reused, so clients find the new daemon in the same place.
bool PulseServerFixture::start() {
    ok_ = true;
    error_.clear();
    QProcess start;
    // Keep the daemon off any session bus: parallel test servers would all
    // claim the bus name org.PulseAudio1 there, and all but one would fail.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + runtime_ + QStringLiteral("/no-bus"));
    env.remove(QStringLiteral("DISPLAY"));
    start.setProcessEnvironment(env);
    // -n skips the default startup script, so only the modules in script_ load, and the idle time
    // of -1 keeps the daemon alive without clients. With -D the launched process returns once the
    // daemon is up or has failed, and its exit code tells which.
    start.start(QStringLiteral("pulseaudio"),
                {QStringLiteral("-D"), QStringLiteral("--exit-idle-time=-1"), QStringLiteral("-n"), QStringLiteral("-F"),
                 script_, QStringLiteral("--log-target=file:") + runtime_ + QStringLiteral("/pa.log")});
    if (!start.waitForFinished(10000) || start.exitCode() != 0) {
        fail(QStringLiteral("pulseaudio did not start: ") + QString::fromUtf8(readFileBytes(runtime_ + QStringLiteral("/pa.log"))));
        return false;
    }
    int code = -1;
    if (!pollUntil([&] { pactl({QStringLiteral("info")}, &code); return code == 0; }, 5000)) {
        fail(QStringLiteral("pulseaudio does not answer"));
        return false;
    }
    return true;
}

// The pid file can outlive a killed daemon, so signal 0, which delivers nothing, checks that the
// process exists. Text without a number converts to 0 and counts as no daemon.
qint64 PulseServerFixture::serverPid() const {
    const qint64 pid = readFileBytes(runtime_ + QStringLiteral("/pulse/pid")).trimmed().toLongLong();
    return pid > 0 && ::kill(pid_t(pid), 0) == 0 ? pid : 0;
}

void PulseServerFixture::stop() {
    // Read before the daemon is told to quit; afterwards serverPid() would give 0 and there would
    // be no id left to wait for.
    const qint64 pid = serverPid();
    QProcess kill;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The runtime folder selects the daemon that -k ends, so a parallel test's server is left
    // alone.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
    kill.setProcessEnvironment(env);
    kill.start(QStringLiteral("pulseaudio"), {QStringLiteral("-k")});
    kill.waitForFinished(5000);
    // The daemon is not our child: it is gone when signal 0 finds nobody.
    if (pid > 0) pollUntil([pid] { return ::kill(pid_t(pid), 0) != 0; }, 5000);
}

void PulseServerFixture::kill() {
    const qint64 pid = serverPid();
    if (pid <= 0) return;
    ::kill(pid_t(pid), SIGKILL);
    pollUntil([pid] { return ::kill(pid_t(pid), 0) != 0; }, 5000);
}

// The order matters: the players go first, then the daemon, and the folder last, because stop()
// still needs the pid file in it. PULSE_SERVER was unset by the constructor, so it only needs
// restoring when it had a value.
PulseServerFixture::~PulseServerFixture() {
    stopAll();
    stop();
    if (previousRuntime_.isEmpty()) qunsetenv("XDG_RUNTIME_DIR");
    else qputenv("XDG_RUNTIME_DIR", previousRuntime_);
    if (!previousServer_.isEmpty()) qputenv("PULSE_SERVER", previousServer_);
    QDir(runtime_).removeRecursively();
}

// pactl prints the new module's index and a newline, which is trimmed off. Unlike the startup
// script, this does not ask for virtmic to become the default source.
QString PulseServerFixture::loadVirtualMicrophone(int* exitCode) const {
    return pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                  QStringLiteral("master=virtmic_sink.monitor"), QStringLiteral("source_name=virtmic"),
                  QStringLiteral("source_properties=device.description=Virtual_Microphone")},
                 exitCode)
        .trimmed();
}

QString PulseServerFixture::pactl(const QStringList& arguments, int* exitCode) const {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("pactl"), arguments);
    process.waitForFinished(5000);
    // A pactl that crashed gives -1, so callers that compare with 0 do not take it for success.
    if (exitCode) *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Returns null, and marks the fixture as failed, when paplay cannot be started; otherwise the
// fixture owns the process.
QProcess* PulseServerFixture::playIntoMicrophone(const QString& wavFile) {
    return spawn(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("virtmic_sink"), wavFile});
}

bool PulseServerFixture::waitUntilMicrophoneSeen(int timeoutMs) const {
    return waitUntil([] { return Permissions::microphoneAuthorized(); }, timeoutMs);
}

// ---- frozen processes -------------------------------------------------------------

FrozenProcess::FrozenProcess(qint64 pid, int limitMs) {
    // When the stop signal cannot be sent, pid_ stays 0: ok() is false, no watchdog starts and
    // resume() has nothing to do.
    if (pid <= 0 || ::kill(pid_t(pid), SIGSTOP) != 0) return;
    pid_ = pid;
    watchdog_ = std::thread([this, limitMs] {
        std::unique_lock guard(mutex_);
        // The wait gives false only when the limit passes with resumed_ still false. With a limit
        // of 500, a resume() at 200 ms ends the wait with true and byLimit_ stays false; without
        // one, the watchdog itself continues the process at 500 ms.
        if (!wake_.wait_for(guard, std::chrono::milliseconds(limitMs), [this] { return resumed_; })) {
            byLimit_ = true;
            resumed_ = true;
            ::kill(pid_t(pid_), SIGCONT);
        }
    });
}

FrozenProcess::~FrozenProcess() { resume(); }

// May be called repeatedly. Whichever of this and the watchdog first takes the mutex and finds
// resumed_ false sends SIGCONT, so it is sent once.
void FrozenProcess::resume() {
    if (pid_ <= 0) return;
    {
        std::lock_guard guard(mutex_);
        if (!resumed_) {
            resumed_ = true;
            ::kill(pid_t(pid_), SIGCONT);
        }
    }
    wake_.notify_all();
    // Joined after the lock is released, because the watchdog needs the mutex to leave its wait;
    // joining inside the block above would deadlock. The join must also come before destruction,
    // as destroying a joinable std::thread terminates the program.
    if (watchdog_.joinable()) watchdog_.join();
}

bool FrozenProcess::resumedByLimit() const {
    std::lock_guard guard(mutex_);
    return byLimit_;
}

// ---- a small file system ---------------------------------------------------------

TmpfsFixture::TmpfsFixture(qint64 bytes) {
    path_ = privateFolder(QStringLiteral("tmpfs"));
    // The mounted root hides the folder's own permissions, so the mode is given again here. For
    // 65536 bytes the options read "size=65536,mode=0700".
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", 0, options.constData()) != 0) {
        error_ = QStringLiteral("a tmpfs could not be mounted on %1: %2").arg(path_, QString::fromLocal8Bit(strerror(errno)));
        QDir().rmdir(path_);
        return;
    }
    mounted_ = true;
}

// After a failed mount the constructor has already removed the folder. Otherwise the detaching
// unmount works even while files are still open, and the then empty folder can be removed.
TmpfsFixture::~TmpfsFixture() {
    if (!mounted_) return;
    ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
    QDir().rmdir(path_);
}

qint64 TmpfsFixture::available() const {
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(path_).constData(), &info) != 0) return 0;
    // Free blocks for unprivileged users times the fragment size they are counted in: 16 blocks of
    // 4096 bytes give 65536.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

bool TmpfsFixture::fill(qint64 leaveBytes) {
    const QByteArray filler = QFile::encodeName(path_ + QStringLiteral("/.filler"));
    // Append mode lets a second fill() extend an existing filler instead of overwriting it from
    // the start.
    const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    // Whole pages first, then bytes, until only `leaveBytes` are left.
    const QByteArray block(4096, 'x');
    // Free room is measured again before each block. With 65536 bytes free and 8192 to leave, 14
    // blocks are written and 8192 remain; with 1000 to leave, writing stops at 4096 free, since
    // another block would go below 1000.
    while (available() - leaveBytes >= block.size())
        if (::write(fd, block.constData(), std::size_t(block.size())) <= 0) break;
    ::close(fd);
    // Accepts up to one block more than leaveBytes, to match the whole blocks written above.
    return available() <= leaveBytes + block.size();
}

// The room comes back at once because fill() has closed its descriptor; without a filler the call
// changes nothing.
void TmpfsFixture::release() { ::unlink(QFile::encodeName(path_ + QStringLiteral("/.filler")).constData()); }
