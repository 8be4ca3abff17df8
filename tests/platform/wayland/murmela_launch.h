#pragma once

// The built program started as a later launch (murmela --start-recording
// ...), with this process's environment but no display, while this process
// is the running instance: its event loop turns while the launch waits for
// the instance's answer.

#include "support/test_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

struct LaunchOutcome {
    int exitCode = -1;  // -1: did not start or end in time; -2: crashed
    QString out;
    QString err;
};

// `prefix`, when given, runs the program through another one (setpriv ...);
// `changes` set (or, when empty, remove) variables of its environment.
inline LaunchOutcome launchMurmela(const QStringList& arguments, const QStringList& prefix = {},
                                   const QList<QPair<QString, QString>>& changes = {}) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    for (const auto& [name, value] : changes) {
        if (value.isEmpty()) environment.remove(name);
        else environment.insert(name, value);
    }
    process.setProcessEnvironment(environment);
    if (prefix.isEmpty()) process.start(QStringLiteral(MURMELA_BINARY), arguments);
    else process.start(prefix.front(), prefix.mid(1) + QStringList{QStringLiteral(MURMELA_BINARY)} + arguments);
    LaunchOutcome outcome;
    if (!process.waitForStarted(5000)) return outcome;
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 15000);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(2000);
        return outcome;
    }
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    outcome.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    outcome.err = QString::fromLocal8Bit(process.readAllStandardError());
    return outcome;
}
