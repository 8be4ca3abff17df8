#pragma once

// A headless weston: a Wayland compositor that offers none of the protocols
// the program reaches other applications with (no data-control, no virtual
// keyboard, no foreign-toplevel list), as GNOME's and KDE's compositors offer
// none of them to ordinary clients. Its socket has a runtime folder of its
// own; WAYLAND_DISPLAY holds the socket's full path for this process and the
// programs it starts, and is put back afterwards.
//
// Use: WestonFixture weston; if (!weston.available()) GTEST_SKIP() << weston.error();

#include "support/servers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

#include <sys/stat.h>

class WestonFixture : public ServerFixture {
public:
    WestonFixture() {
        previousDisplay_ = qgetenv("WAYLAND_DISPLAY");
        previousSessionType_ = qgetenv("XDG_SESSION_TYPE");
        if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty()) {
            available_ = false;
            fail(QStringLiteral("weston is not installed (scripts/install-deps.sh installs it)"));
            return;
        }
        runtime_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/murmela-weston-XXXXXX"));
        if (!runtime_->isValid()) {
            fail(QStringLiteral("could not make weston's runtime folder"));
            return;
        }
        chmod(QFile::encodeName(runtime_->path()).constData(), 0700);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_->path());
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("DISPLAY"));
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setStandardOutputFile(runtime_->path() + QStringLiteral("/weston.log"));
        process->setStandardErrorFile(runtime_->path() + QStringLiteral("/weston.log"), QIODevice::Append);
        process->start(QStringLiteral("weston"), {QStringLiteral("--backend=headless-backend.so"),
                                                  QStringLiteral("--socket=wayland-murmela"), QStringLiteral("--idle-time=0"),
                                                  QStringLiteral("--no-config")});
        if (!process->waitForStarted(5000)) {
            fail(QStringLiteral("could not start weston"));
            return;
        }
        QProcess* weston = process.get();
        processes_.push_back(std::move(process));
        socket_ = runtime_->path() + QStringLiteral("/wayland-murmela");
        // The lock file comes first; the socket once weston listens.
        const bool up = waitUntil(
            [&] { return weston->state() == QProcess::NotRunning || QFileInfo(socket_).exists(); }, 20000);
        if (!up || weston->state() == QProcess::NotRunning) {
            fail(QStringLiteral("weston did not come up: %1")
                     .arg(QString::fromUtf8(readFileBytes(runtime_->path() + QStringLiteral("/weston.log")))));
            return;
        }
        qputenv("WAYLAND_DISPLAY", QFile::encodeName(socket_));
        qputenv("XDG_SESSION_TYPE", "wayland");
    }

    ~WestonFixture() override {
        stopAll();
        if (previousDisplay_.isEmpty()) qunsetenv("WAYLAND_DISPLAY");
        else qputenv("WAYLAND_DISPLAY", previousDisplay_);
        if (previousSessionType_.isEmpty()) qunsetenv("XDG_SESSION_TYPE");
        else qputenv("XDG_SESSION_TYPE", previousSessionType_);
    }

    bool available() const { return available_; }
    const QString& socket() const { return socket_; }

private:
    bool available_ = true;
    std::unique_ptr<QTemporaryDir> runtime_;
    QString socket_;
    QByteArray previousDisplay_;
    QByteArray previousSessionType_;
};
