#pragma once

// Made-up programs first on PATH, environment variables set for the life of
// a test, and the accessibility bus's launcher on a private session bus.

#include "support/servers.h"
#include "support/test_support.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// Sets an environment variable for the life of the guard, then puts back
// what was there (or nothing).
class EnvironmentGuard {
public:
    EnvironmentGuard(const char* name, const QByteArray& value) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
        previous_ = qgetenv(name);
        qputenv(name, value);
    }
    ~EnvironmentGuard() {
        if (had_) qputenv(name_, previous_);
        else qunsetenv(name_);
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray previous_;
};

// A folder of made-up programs for PATH. Each writes its name and arguments
// as one line into "<folder>/calls".
class FakePrograms {
public:
    FakePrograms() { EXPECT_TRUE(dir_.isValid()); }
    QString path() const { return dir_.path(); }
    QString callsFile() const { return dir_.filePath(QStringLiteral("calls")); }
    void add(const QString& name) {
        writeScript(name, "#!/bin/sh\necho \"${0##*/} $*\" >> \"" + callsFile().toUtf8() + "\"\n");
    }
    // A program that exists but cannot be run: its interpreter is missing.
    void addBroken(const QString& name) { writeScript(name, "#!/nonexistent/interpreter\n"); }
    // What the programs wrote, one line per call.
    QString calls() const { return QString::fromUtf8(readFileBytes(callsFile())); }

private:
    void writeScript(const QString& name, const QByteArray& body) {
        const QString file = dir_.filePath(name);
        ASSERT_TRUE(writeFileBytes(file, body));
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QTemporaryDir dir_;
};

// The bus launcher on a private session bus, its settings in memory so that
// switching the bus on is forgotten with it.
struct PrivateAccessibilityBus {
    EnvironmentGuard settings{"GSETTINGS_BACKEND", QByteArray("memory")};
    DBusSessionFixture session;
    std::unique_ptr<AtSpiFixture> atspi;
    PrivateAccessibilityBus() {
        if (session.ok()) atspi = std::make_unique<AtSpiFixture>();
    }
    bool ok() const { return session.ok() && atspi && atspi->ok(); }
    QString error() const { return !session.ok() ? session.error() : atspi ? atspi->error() : QString(); }
};
