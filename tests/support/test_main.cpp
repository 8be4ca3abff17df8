// Entry point of every test executable. Before anything else it gives the
// process its own home: HOME, the XDG folders and TMPDIR point into a fresh
// temporary folder that is removed at exit, so no test reads or writes the
// real user's files. The settings file lives there too. A QApplication on the
// offscreen platform is created, unless MURMELA_TEST_NEEDS_DISPLAY=1 (set by
// CTest for executables registered with DISPLAY): then a fresh Xvfb with a
// window manager is started first and Qt runs on it. The locale is C.UTF-8,
// or the one MURMELA_TEST_LOCALE names.
// Built with MURMELA_TEST_CORE_APPLICATION (the tests of libraries on QtCore
// alone), the main runs a QCoreApplication instead and offers no display.

#include "platform/user_defaults.h"
#ifndef MURMELA_TEST_CORE_APPLICATION
#include "platform/memory_pressure.h"
#include "support/servers.h"
#endif

#ifdef MURMELA_TEST_CORE_APPLICATION
#include <QCoreApplication>
#else
#include <QApplication>
#endif
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

void pointAt(const char* variable, const QString& path) {
    QDir().mkpath(path);
    qputenv(variable, QFile::encodeName(path));
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/murmela-test-XXXXXX"));
    if (!root.isValid()) return 2;
    const QString base = root.path();
    pointAt("HOME", base + QStringLiteral("/home"));
    pointAt("XDG_CONFIG_HOME", base + QStringLiteral("/home/.config"));
    pointAt("XDG_DATA_HOME", base + QStringLiteral("/home/.local/share"));
    pointAt("XDG_STATE_HOME", base + QStringLiteral("/home/.local/state"));
    pointAt("XDG_CACHE_HOME", base + QStringLiteral("/home/.cache"));
    pointAt("TMPDIR", base + QStringLiteral("/tmp"));
#ifndef MURMELA_TEST_CORE_APPLICATION
    // The process's memory pressure is its own as well: a file that takes the
    // triggers and never reports a stall, so a loaded machine running the
    // tests does not unload the models the cases load. The cases about
    // pressure give the controller a source of their own.
    {
        const QString pressure = base + QStringLiteral("/memory.pressure");
        QFile file(pressure);
        if (!file.open(QIODevice::WriteOnly)) return 2;
        MemoryPressureSource::setSystemFile(pressure);
    }
#endif
#ifdef MURMELA_TEST_CORE_APPLICATION
    if (qEnvironmentVariable("MURMELA_TEST_NEEDS_DISPLAY") == QLatin1String("1")) {
        std::fprintf(stderr, "no X server for the test: its libraries run on QtCore alone\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
#else
    std::unique_ptr<XServerFixture> display;
    if (qEnvironmentVariable("MURMELA_TEST_NEEDS_DISPLAY") == QLatin1String("1")) {
        display = std::make_unique<XServerFixture>(true);
        if (!display->ok()) {
            std::fprintf(stderr, "no X server for the test: %s\n", qPrintable(display->error()));
            return 2;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#endif
    // The locale names no language unless CTest runs the executable in one
    // (MURMELA_TEST_LOCALE, e.g. "fr_FR.UTF-8": tests registered per locale).
    const QByteArray locale = qEnvironmentVariableIsEmpty("MURMELA_TEST_LOCALE") ? QByteArray("C.UTF-8")
                                                                                 : qgetenv("MURMELA_TEST_LOCALE");
    qputenv("LANG", locale);
    qputenv("LC_ALL", locale);

#ifdef MURMELA_TEST_CORE_APPLICATION
    QCoreApplication app(argc, argv);
#else
    QApplication app(argc, argv);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("murmela-tests"));
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    UserDefaults::setStandard(nullptr);
    return result;  // the X server (if any) stops after the application is gone
}
