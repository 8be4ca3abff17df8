#pragma once

#include <QProcess>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Real servers for tests, each started for the test that needs it and stopped
// when the fixture goes away. Every fixture sets the environment variables
// its clients read (DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER ...) for
// this process, so code under test and child processes find the server.
// A fixture whose server cannot start reports it through ok() and error().

class ServerFixture {
public:
    virtual ~ServerFixture();
    bool ok() const { return ok_; }
    const QString& error() const { return error_; }

protected:
    // Starts a helper process that lives as long as the fixture.
    QProcess* spawn(const QString& program, const QStringList& arguments, const QString& logFile = QString());
    void fail(const QString& message) {
        ok_ = false;
        error_ = message;
    }
    void stopAll();
    std::vector<std::unique_ptr<QProcess>> processes_;
    bool ok_ = true;
    QString error_;
};

// A fresh Xvfb on a free display, optionally with the openbox window manager
// (which provides _NET_ACTIVE_WINDOW).
class XServerFixture : public ServerFixture {
public:
    explicit XServerFixture(bool withWindowManager = false);
    ~XServerFixture() override;
    const QString& display() const { return display_; }
    // The Xvfb process (0 when it did not start).
    qint64 serverPid() const;

private:
    bool start(bool withWindowManager, QString* why);

    QString display_;
    QByteArray previousDisplay_;
};

// A private D-Bus session bus (dbus-daemon --session).
class DBusSessionFixture : public ServerFixture {
public:
    DBusSessionFixture();
    ~DBusSessionFixture() override;
    const QString& address() const { return address_; }

private:
    QString address_;
    QByteArray previousAddress_;
    qint64 daemonPid_ = 0;
};

// The accessibility bus inside the current D-Bus session (needs a
// DBusSessionFixture first); Qt programs started afterwards with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 expose their widgets on it.
class AtSpiFixture : public ServerFixture {
public:
    AtSpiFixture();
    ~AtSpiFixture() override;
};

// A PulseAudio server with a virtual microphone: the null sink "virtmic_sink"
// and the remapped (non-monitor) source "virtmic" fed by it, which is the
// default source. Play into the microphone with playIntoMicrophone().
// With Sources::monitorOnly the server has the null sink alone, so its only
// source is the sink's monitor: a server without a microphone.
class PulseServerFixture : public ServerFixture {
public:
    enum class Sources { virtualMicrophone, monitorOnly };

    explicit PulseServerFixture(Sources sources = Sources::virtualMicrophone);
    ~PulseServerFixture() override;

    const QString& runtimeDirectory() const { return runtime_; }
    // pactl with the fixture's environment; returns its standard output.
    QString pactl(const QStringList& arguments, int* exitCode = nullptr) const;
    // Plugs the virtual microphone in (a remap source "virtmic" of the sink's
    // monitor), as a server of Sources::monitorOnly lacks it; returns the
    // module's index, to unload it again.
    QString loadVirtualMicrophone(int* exitCode = nullptr) const;
    // Starts `paplay -d virtmic_sink <file>`; the returned process plays in real time.
    QProcess* playIntoMicrophone(const QString& wavFile);
    // The daemon's process (0 when none runs).
    qint64 serverPid() const;
    // Ends the daemon (`pulseaudio -k`) and waits until it is gone; start()
    // brings up a new one with the same configuration at the same address.
    void stop();
    // Kills the daemon with SIGKILL, the way a crash ends it, and waits until
    // it is gone; start() brings up a new one.
    void kill();
    bool start();
    // Waits until this process's sound-server connection has seen the
    // microphone (Permissions::microphoneAuthorized()), as the program sees
    // it once it has run for a moment.
    bool waitUntilMicrophoneSeen(int timeoutMs = 5000) const;

private:
    QString runtime_;
    QString script_;
    QByteArray previousRuntime_, previousServer_;
};

// Freezes a process with SIGSTOP while it lives: a server keeps its sockets
// but answers nothing. It is resumed (SIGCONT) by resume(), by the
// destructor, and at the latest after `limitMs`, so code that wrongly waits
// on the frozen server is delayed by the limit rather than hung.
class FrozenProcess {
public:
    FrozenProcess(qint64 pid, int limitMs);
    ~FrozenProcess();
    FrozenProcess(const FrozenProcess&) = delete;
    FrozenProcess& operator=(const FrozenProcess&) = delete;

    bool ok() const { return pid_ > 0; }
    void resume();
    // Whether the limit, not resume(), ended the freeze.
    bool resumedByLimit() const;

private:
    qint64 pid_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool resumed_ = false;
    bool byLimit_ = false;
    std::thread watchdog_;
};

// A small real file system for the test: a tmpfs of `bytes` mounted on a new
// private folder (needs root; ok() is false, with the reason in error(),
// where it cannot be mounted). fill() takes all its room but `leaveBytes`
// with a filler file, so the next writes meet a full disk (ENOSPC) as they
// would on a full home volume; release() deletes the filler. Unmounted (and
// its folder removed) when the fixture goes.
class TmpfsFixture {
public:
    explicit TmpfsFixture(qint64 bytes);
    ~TmpfsFixture();
    TmpfsFixture(const TmpfsFixture&) = delete;
    TmpfsFixture& operator=(const TmpfsFixture&) = delete;

    bool ok() const { return mounted_; }
    const QString& error() const { return error_; }
    const QString& path() const { return path_; }
    // Bytes the file system can still give to a file.
    qint64 available() const;
    bool fill(qint64 leaveBytes = 0);
    void release();

private:
    QString path_;
    QString error_;
    bool mounted_ = false;
};
