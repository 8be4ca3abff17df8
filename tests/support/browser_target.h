#pragma once

// browser_target (tests/profiles/browser_target.cpp) as a program of its
// own: a window of a given WM_CLASS class with an address bar in its
// toolbar, on the accessibility bus; or another stand-in of the same
// command line (document_browser_target, whose document tells its address).

#include "support/test_support.h"

#include <QProcess>
#include <QProcessEnvironment>

class BrowserTarget {
public:
    ~BrowserTarget() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }
    // Starts it and waits until its window is active.
    bool start(const QString& windowClass, const QString& address, const QString& program = QStringLiteral(BROWSER_TARGET)) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        process_.setProcessEnvironment(environment);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        process_.start(program, {windowClass, address});
        if (!process_.waitForStarted(5000)) return false;
        return waitUntil([this] { return ready_; }, 15000);
    }
    // Puts another text in the address bar and waits until it is there.
    bool setAddress(const QString& text) {
        const int before = changes_;
        process_.write("address " + text.toUtf8() + '\n');
        return waitUntil([this, before] { return changes_ > before; }, 5000);
    }
    void raise() { process_.write("raise\n"); }
    qint64 processId() const { return process_.processId(); }

private:
    void readLines() {
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine().trimmed();
            if (line == "ready") ready_ = true;
            if (line == "changed") ++changes_;
        }
    }
    QProcess process_;
    bool ready_ = false;
    int changes_ = 0;
};
