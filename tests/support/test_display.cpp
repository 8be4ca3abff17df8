// An executable registered with DISPLAY runs Qt on a fresh X server with a
// window manager, so windows really become active.

#include "support/test_support.h"

#include <QGuiApplication>
#include <QWidget>

#include <gtest/gtest.h>

TEST(Display, QtRunsOnARealXServerWithAWindowManager) {
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QWidget window;
    window.resize(200, 100);
    window.show();
    window.activateWindow();
    EXPECT_TRUE(waitUntil([&] { return window.isActiveWindow(); }, 5000));
}
