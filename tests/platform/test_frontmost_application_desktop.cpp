// The front application on X11 (a fresh Xvfb with openbox): the one answer
// follows the root window's _NET_ACTIVE_WINDOW by itself, without anyone
// reading it first.

#include "platform/workspace.h"
#include "support/test_support.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

TEST(FrontmostApplicationOnX11, TheAnswerFollowsTheActiveWindowWithoutBeingRead) {
    // What the observer found each time it heard of a change; it reads
    // only after a change.
    std::vector<std::optional<RunningApplication>> heard;
    QObject receiver;
    Workspace::observeFrontmostApplication(&receiver, [&heard] { heard.push_back(Workspace::frontmostApplication()); });
    const auto inFront = [&heard](const QWidget& window) {
        return !heard.empty() && heard.back() && heard.back()->window == window.winId();
    };

    QWidget first;
    first.setWindowTitle(QStringLiteral("first"));
    first.resize(200, 120);
    first.show();
    first.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return inFront(first); }, 10000)) << heard.size() << " notices";
    EXPECT_EQ(heard.back()->bundleIdentifier, Workspace::ownBundleIdentifier());

    QWidget second;
    second.setWindowTitle(QStringLiteral("second"));
    second.resize(200, 120);
    second.show();
    second.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return inFront(second); }, 10000)) << heard.size() << " notices";

    first.activateWindow();
    EXPECT_TRUE(waitUntil([&] { return inFront(first); }, 10000)) << heard.size() << " notices";
}
