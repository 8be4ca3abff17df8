#pragma once

#include <QProcess>
#include <QString>

#include <memory>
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
class PulseServerFixture : public ServerFixture {
public:
    PulseServerFixture();
    ~PulseServerFixture() override;

    const QString& runtimeDirectory() const { return runtime_; }
    // pactl with the fixture's environment; returns its standard output.
    QString pactl(const QStringList& arguments, int* exitCode = nullptr) const;
    // Starts `paplay -d virtmic_sink <file>`; the returned process plays in real time.
    QProcess* playIntoMicrophone(const QString& wavFile);

private:
    QString runtime_;
    QByteArray previousRuntime_, previousServer_;
};
