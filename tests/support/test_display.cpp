// An executable registered with DISPLAY runs Qt on a fresh X server of its
// own that has a window manager.

#include <QGuiApplication>
#include <QProcess>

#include <gtest/gtest.h>

TEST(Display, QtRunsOnAFreshXServerWithAWindowManager) {
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTED")});
    ASSERT_TRUE(xprop.waitForFinished(5000));
    EXPECT_TRUE(xprop.readAllStandardOutput().contains("_NET_ACTIVE_WINDOW"));
    EXPECT_NE(qEnvironmentVariable("DISPLAY"), QString());
}
