#pragma once

// The Qt text field (tests/controller/e2e_text_field.cpp) as a native Wayland
// window: started on Qt's wayland platform against the compositor of
// WAYLAND_DISPLAY; what it reports on its standard output is kept here.

#include "support/test_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

class WaylandTextField {
public:
    ~WaylandTextField() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(1000);
    }

    // True once its field has the keyboard focus.
    bool start(const QStringList& arguments = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        environment.remove(QStringLiteral("DISPLAY"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        process_.start(QStringLiteral(E2E_TEXT_FIELD), arguments);
        if (!process_.waitForStarted(5000)) return false;
        return waitUntil([this] { return ready_; }, 20000);
    }

    qint64 processId() const { return process_.processId(); }
    const QString& text() const { return text_; }
    bool active() const { return active_; }
    // How often its window gained the keyboard so far.
    int activations() const { return activations_; }

private:
    void readLines() {
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine().trimmed();
            if (line == "ready") ready_ = true;
            else if (line == "active") {
                active_ = true;
                ++activations_;
            } else if (line == "inactive") active_ = false;
            else if (line.startsWith("text ")) text_ = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
        }
    }

    QProcess process_;
    bool ready_ = false;
    bool active_ = false;
    int activations_ = 0;
    QString text_;
};
