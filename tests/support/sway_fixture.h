#pragma once

// A headless sway compositor for the Wayland tests: wlroots' headless
// backend, no input devices, the pixman renderer, and XWayland only where a
// test asks for it (Options::withXWayland: started with the compositor, its
// display in xDisplay(), reached by the compositor's user; asUser() runs a
// program as that user with the session's environment). Sway refuses
// to run as root, so a test running as root runs it as a user of its own
// ("murmela-sway", created when missing) with a runtime folder of its own
// (0700, owned by that user); root reaches the socket all the same.
// WAYLAND_DISPLAY is set to the socket's full path for this process and the
// programs it starts, and put back afterwards.
//
// Use: SwayFixture sway; if (!sway.available()) GTEST_SKIP() << sway.error();
//      ASSERT_TRUE(sway.ok()) << sway.error();

#include "support/servers.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class SwayFixture : public ServerFixture {
public:
    static constexpr const char* kUser = "murmela-sway";

    enum class XWayland { without, with };
    // Log::verbose: sway's debug log, which names each command a key binding
    // runs and the process it started for it (execProcesses()).
    enum class Log { usual, verbose };
    // `extraConfig`: lines added to sway's configuration.
    explicit SwayFixture(const QString& extraConfig = QString(), XWayland xwayland = XWayland::without,
                         Log log = Log::usual)
        : xwayland_(xwayland), verbose_(log) {
        previousDisplay_ = qgetenv("WAYLAND_DISPLAY");
        previousSessionType_ = qgetenv("XDG_SESSION_TYPE");
        if (QStandardPaths::findExecutable(QStringLiteral("sway")).isEmpty()) {
            available_ = false;
            fail(QStringLiteral("sway is not installed (scripts/install-deps.sh installs it)"));
            return;
        }
        QString why;
        if (!start(extraConfig, &why)) fail(why);
    }

    ~SwayFixture() override {
        stopAll();
        if (previousDisplay_.isEmpty()) qunsetenv("WAYLAND_DISPLAY");
        else qputenv("WAYLAND_DISPLAY", previousDisplay_);
        if (previousSessionType_.isEmpty()) qunsetenv("XDG_SESSION_TYPE");
        else qputenv("XDG_SESSION_TYPE", previousSessionType_);
    }

    bool available() const { return available_; }
    // The socket's full path (what WAYLAND_DISPLAY holds).
    const QString& socket() const { return socket_; }
    const QString& logFile() const { return log_; }
    // The compositor's log so far, for a failure's message.
    QString log() const {
        QFile file(log_);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The processes sway started for the `exec` commands that begin with
    // `command`, in order (from the verbose log).
    QList<qint64> execProcesses(const QString& command) const {
        QList<qint64> pids;
        bool ours = false;
        for (const QString& line : log().split(QLatin1Char('\n'))) {
            if (const qsizetype at = line.indexOf(QLatin1String("] Executing ")); at >= 0)
                ours = line.mid(at + 12).startsWith(command);
            else if (const qsizetype pid = line.indexOf(QLatin1String("Child process created with pid ")); pid >= 0 && ours)
                pids << line.mid(pid + 31).trimmed().toLongLong();
        }
        return pids;
    }

    // A sway command over its IPC socket ("swaymsg"), as the compositor's user.
    bool command(const QString& text, QString* output = nullptr) {
        QProcess msg;
        QStringList arguments = asUser(QStringLiteral("swaymsg"));
        const QString program = arguments.takeFirst();
        arguments << QStringLiteral("-s") << ipcSocket() << text;
        msg.setProcessEnvironment(environment());
        msg.start(program, arguments);
        if (!msg.waitForFinished(10000)) return false;
        if (output) *output = QString::fromUtf8(msg.readAllStandardOutput());
        return msg.exitCode() == 0;
    }

    // The compositor's tree of outputs, workspaces and windows, as JSON
    // ("swaymsg -t get_tree"); empty when it did not answer.
    QString tree() {
        QProcess msg;
        QStringList arguments = asUser(QStringLiteral("swaymsg"));
        const QString program = arguments.takeFirst();
        arguments << QStringLiteral("-s") << ipcSocket() << QStringLiteral("-r") << QStringLiteral("-t")
                  << QStringLiteral("get_tree");
        msg.setProcessEnvironment(environment());
        msg.start(program, arguments);
        if (!msg.waitForFinished(10000) || msg.exitCode() != 0) return {};
        return QString::fromUtf8(msg.readAllStandardOutput());
    }

    // XWayland's display (":0"); empty without XWayland.
    const QString& xDisplay() const { return xDisplay_; }
    // The session's environment for a program of the compositor's user:
    // WAYLAND_DISPLAY, the runtime folder, and DISPLAY where XWayland runs.
    QProcessEnvironment sessionEnvironment() const {
        QProcessEnvironment env = environment();
        env.remove(QStringLiteral("WLR_BACKENDS"));
        env.remove(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"));
        env.remove(QStringLiteral("WLR_RENDERER"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket_);
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        if (!xDisplay_.isEmpty()) env.insert(QStringLiteral("DISPLAY"), xDisplay_);
        return env;
    }

    // Gives a file made by this process to the compositor's user (where it
    // runs as a user of its own).
    bool giveToUser(const QString& path) const {
        return !asRoot_ || chown(QFile::encodeName(path).constData(), uid_, gid_) == 0;
    }

    // The program and the arguments that run `program` as the compositor's user.
    QStringList asUser(const QString& program) const {
        if (!asRoot_) return {program};
        return {QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(uid_), QStringLiteral("--regid=%1").arg(gid_),
                QStringLiteral("--clear-groups"), program};
    }

private:
    QProcessEnvironment environment() const {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH", QStringLiteral("/usr/bin:/bin")));
        env.insert(QStringLiteral("HOME"), runtime_->path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_->path());
        env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        return env;
    }

    QString ipcSocket() const {
        const QStringList found = QDir(runtime_->path()).entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
        return found.isEmpty() ? QString() : runtime_->path() + QLatin1Char('/') + found.first();
    }

    bool start(const QString& extraConfig, QString* why) {
        asRoot_ = geteuid() == 0;
        if (asRoot_ && !ensureUser(why)) return false;
        // Under /tmp rather than the test's TMPDIR: the compositor's user must
        // reach it.
        runtime_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/murmela-sway-XXXXXX"));
        if (!runtime_->isValid()) {
            *why = QStringLiteral("could not make the compositor's runtime folder");
            return false;
        }
        const QByteArray path = QFile::encodeName(runtime_->path());
        chmod(path.constData(), 0700);
        if (asRoot_ && chown(path.constData(), uid_, gid_) != 0) {
            *why = QStringLiteral("could not give the runtime folder to %1").arg(QLatin1String(kUser));
            return false;
        }
        const QString config = runtime_->path() + QStringLiteral("/config");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) {
            *why = QStringLiteral("could not write sway's configuration");
            return false;
        }
        file.write(xwayland_ == XWayland::with ? "xwayland force\n" : "xwayland disable\n");
        file.write(extraConfig.toUtf8());
        file.write("\n");
        file.close();
        // The log stays next to the test, outside the folder sway owns.
        log_ = QDir::tempPath() + QStringLiteral("/sway-%1.log").arg(QCoreApplication::applicationPid());
        const QStringList xSocketsBefore = xSockets();
        QStringList arguments = asUser(QStringLiteral("sway"));
        const QString program = arguments.takeFirst();
        if (verbose_ == Log::verbose) arguments << QStringLiteral("-d");
        arguments << QStringLiteral("-c") << config;
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setStandardOutputFile(log_);
        process->setStandardErrorFile(log_, QIODevice::Append);
        process->start(program, arguments);
        if (!process->waitForStarted(5000)) {
            *why = QStringLiteral("could not start sway");
            return false;
        }
        QProcess* sway = process.get();
        processes_.push_back(std::move(process));
        // The socket appears once the compositor listens; the IPC socket
        // once it has read its configuration.
        QString found;
        const bool up = waitUntil(
            [&] {
                if (sway->state() == QProcess::NotRunning) return true;
                const QStringList sockets =
                    QDir(runtime_->path()).entryList({QStringLiteral("wayland-*")}, QDir::System);
                for (const QString& name : sockets)
                    if (!name.endsWith(QLatin1String(".lock"))) found = name;
                return !found.isEmpty() && !ipcSocket().isEmpty();
            },
            20000);
        if (!up || sway->state() == QProcess::NotRunning || found.isEmpty()) {
            *why = QStringLiteral("sway did not come up: %1").arg(log());
            return false;
        }
        socket_ = runtime_->path() + QLatin1Char('/') + found;
        qputenv("WAYLAND_DISPLAY", QFile::encodeName(socket_));
        qputenv("XDG_SESSION_TYPE", "wayland");
        if (xwayland_ == XWayland::with && !findXDisplay(xSocketsBefore, why)) return false;
        return true;
    }

    // The X sockets there are, each as "<name> <inode>": a stale socket file
    // that XWayland replaces under the same name is a new one.
    static QStringList xSockets() {
        const QDir sockets(QStringLiteral("/tmp/.X11-unix"));
        QStringList found;
        for (const QString& name : sockets.entryList({QStringLiteral("X*")}, QDir::System)) {
            struct stat info {};
            const QByteArray path = QFile::encodeName(sockets.filePath(name));
            if (stat(path.constData(), &info) == 0) found << name + QLatin1Char(' ') + QString::number(info.st_ino);
        }
        return found;
    }

    // XWayland's socket: the one that appeared since the start, owned by the
    // compositor's user.
    bool findXDisplay(const QStringList& before, QString* why) {
        const QDir sockets(QStringLiteral("/tmp/.X11-unix"));
        const bool up = waitUntil(
            [&] {
                for (const QString& socket : xSockets()) {
                    if (before.contains(socket)) continue;
                    const QString name = socket.section(QLatin1Char(' '), 0, 0);
                    struct stat info {};
                    const QByteArray path = QFile::encodeName(sockets.filePath(name));
                    if (stat(path.constData(), &info) == 0 && (!asRoot_ || info.st_uid == uid_)) {
                        xDisplay_ = QLatin1Char(':') + name.mid(1);
                        return true;
                    }
                }
                return false;
            },
            20000);
        if (!up) *why = QStringLiteral("XWayland did not come up: %1").arg(log());
        return up;
    }

    bool ensureUser(QString* why) {
        passwd* entry = getpwnam(kUser);
        if (!entry) {
            QProcess add;
            add.start(QStringLiteral("useradd"), {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                                  QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"),
                                                  QLatin1String(kUser)});
            add.waitForFinished(10000);
            entry = getpwnam(kUser);
        }
        if (!entry) {
            *why = QStringLiteral("could not create the user %1 to run sway as").arg(QLatin1String(kUser));
            return false;
        }
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        return true;
    }

    XWayland xwayland_ = XWayland::without;
    Log verbose_ = Log::usual;
    QString xDisplay_;
    bool available_ = true;
    bool asRoot_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::unique_ptr<QTemporaryDir> runtime_;
    QString socket_;
    QString log_;
    QByteArray previousDisplay_;
    QByteArray previousSessionType_;
};
