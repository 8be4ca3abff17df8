// The test fixtures' servers come up and go away cleanly.

#include "support/servers.h"
#include "support/test_support.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

TEST(Servers, XServerWithWindowManager) {
    XServerFixture x(true);
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    EXPECT_EQ(qEnvironmentVariable("DISPLAY"), x.display());
    QProcess xprop;
    // xprop runs as a child process and inherits DISPLAY, so it asks the fixture's server, whose
    // name was just compared.
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTED")});
    ASSERT_TRUE(xprop.waitForFinished(3000));
    // A window manager puts this atom into the root window's list, so a bare X server would fail
    // here.
    EXPECT_TRUE(xprop.readAllStandardOutput().contains("_NET_ACTIVE_WINDOW"));
}

TEST(Servers, SessionBusAndAccessibilityBus) {
    DBusSessionFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    EXPECT_TRUE(bus.address().startsWith(QStringLiteral("unix:")));
    // Declared after the bus, so it is destroyed first, while the session bus object still exists.
    AtSpiFixture atspi;
    EXPECT_TRUE(atspi.ok()) << atspi.error().toStdString();
}

TEST(Servers, PulseAudioWithAVirtualMicrophone) {
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    const QString sources = pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
    // The tab ends the name column, so a source called "virtmic2" does not match.
    EXPECT_TRUE(sources.contains(QStringLiteral("virtmic\t"))) << sources.toStdString();
    EXPECT_EQ(pulse.pactl({QStringLiteral("get-default-source")}).trimmed(), QStringLiteral("virtmic"));
}
