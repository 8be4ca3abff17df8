#pragma once

// caret_target (tests/system/caret_target.cpp) as a program of its own on the
// X server: the texts its fields report on each change, and its commands
// ("second", "close"). The test target defines CARET_TARGET as its path.

#include "support/test_support.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

class CaretTargetProcess {
public:
    ~CaretTargetProcess() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }
    // Starts it with the field's text and caret; `accessible`: on the
    // accessibility bus too. True once it said it is ready.
    bool start(const QString& text = {}, int caret = 0, bool accessible = false) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (accessible) environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        process_.setProcessEnvironment(environment);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        process_.start(QStringLiteral(CARET_TARGET), {text, QString::number(caret)});
        if (!process_.waitForStarted(5000)) return false;
        return waitUntil([this] { return ready_; }, 15000);
    }
    void command(const QByteArray& line) { process_.write(line + '\n'); }
    qint64 processId() const { return process_.processId(); }
    // The last text a window reported (none: its field never changed).
    std::optional<QString> text(int window) const {
        const auto found = texts_.find(window);
        return found == texts_.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    // The last text any window reported.
    const QString& text() const { return last_; }
    // The keys other than modifier keys that reached a field, as "Esc", "Alt+Q".
    const QStringList& keys() const { return keys_; }
    bool anyChange() const { return !texts_.empty(); }

private:
    void readLines() {
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine().trimmed();
            if (line == "ready") ready_ = true;
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() >= 3 && parts[0] == "key") keys_ << QString::fromUtf8(parts[2]);
            if (parts.size() >= 2 && parts[0] == "text") {
                last_ = QString::fromUtf8(QByteArray::fromBase64(parts.value(2)));
                texts_[parts[1].toInt()] = last_;
            }
        }
    }
    QProcess process_;
    bool ready_ = false;
    std::map<int, QString> texts_;
    QString last_;
    QStringList keys_;
};
