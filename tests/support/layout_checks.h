#pragma once

// What the larger-font layout tests share: the desktop font made larger for
// the life of a test, and the checks that every text under a widget shows
// whole and nothing overlaps.

#include "support/test_support.h"
#include "support/text_fit.h"

#include <QApplication>
#include <QFont>
#include <QStringList>

#include <gtest/gtest.h>

// The application font DejaVu Sans at 10 points times `scale` while the
// guard lives; the font before it afterwards.
class LargerDesktopFont {
public:
    explicit LargerDesktopFont(double scale = 1.5) : original_(QApplication::font()) {
        QFont larger(QStringLiteral("DejaVu Sans"));
        larger.setPointSizeF(10 * scale);
        QApplication::setFont(larger);
    }
    ~LargerDesktopFont() { QApplication::setFont(original_); }
    LargerDesktopFont(const LargerDesktopFont&) = delete;
    LargerDesktopFont& operator=(const LargerDesktopFont&) = delete;

private:
    QFont original_;
};

namespace textfit {

// Every text under `root` shows whole and no two overlap; else each problem,
// one a line.
inline ::testing::AssertionResult showsWhole(const QWidget* root) {
    const QStringList problems = cutTexts(root) + overlaps(root);
    if (problems.isEmpty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << qPrintable(problems.join(QLatin1Char('\n')));
}

// The same once the layouts have settled (they move a little after a window
// maps and after rows come and go), three seconds at most.
inline ::testing::AssertionResult settlesWhole(QWidget* root) {
    waitUntil([&] { return cutTexts(root).isEmpty() && overlaps(root).isEmpty(); }, 3000);
    return showsWhole(root);
}

}  // namespace textfit
