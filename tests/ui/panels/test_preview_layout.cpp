// The preview panel, both kinds, with and without the banner of a failed
// paste, in English and in French, on a real X server at a scale of 2 with a
// desktop font half as large again as the default: every text shows whole,
// nothing overlaps, the panel takes the card's whole size and stays on the
// screen.

#include "core/l10n.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/preview_scenes.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Every case runs at a scale of 2, as on a 2x desktop: set before the test
// main makes the QApplication.
const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

}  // namespace

TEST(PreviewLayout, EveryTextShowsWholeAtTwiceTheScaleWithALargerFont) {
    ASSERT_TRUE(kScaledTwice);
    ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
    LargerDesktopFont larger;
    using previewscene::Banner;
    struct Case {
        const char* name;
        QString style;
        Banner banner;
    };
    const std::vector<Case> cases{
        {"the preview", QStringLiteral("microBars"), Banner::none},
        {"the preview, the paste failed", QStringLiteral("microBars"), Banner::pasteFailed},
        {"the preview, the paste keys refused", QStringLiteral("microBars"), Banner::pasteKeysRefused},
        {"the pulse preview", QStringLiteral("pulseBadge"), Banner::none},
        {"the pulse preview, the paste keys refused", QStringLiteral("pulseBadge"), Banner::pasteKeysRefused},
    };
    const QString spoken = QStringLiteral("so the meeting starts at nine in the morning tomorrow and we bring the "
                                          "minutes of the last one with us");
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + language.toStdString());
            QTemporaryDir folder;
            previewscene::Scene scene;
            ASSERT_TRUE(scene.open(folder.path(), c.style, spoken, c.banner));
            FloatingPanelWindow* panel = PreviewWindowController::shared().panel();
            PreviewWindow* view = PreviewWindowController::shared().view();
            ASSERT_TRUE(panel && view);
            ASSERT_TRUE(waitUntil([&] { return panel->isVisible() && panel->size() == view->size(); }));
            EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("previewBanner"))->isVisible(), c.banner != Banner::none);
            EXPECT_TRUE(textfit::settlesWhole(panel));
            EXPECT_GE(view->findChild<QPlainTextEdit*>(QStringLiteral("previewEditor"))->height(), 120);
            // The card's whole height where the screen has it, else all the
            // screen's (the rows then scroll).
            const QRect screen = RecordingIndicatorPanel::visibleFrame(QGuiApplication::primaryScreen());
            EXPECT_EQ(panel->height(), std::min(view->heightForWidth(view->width()), screen.height()));
            EXPECT_TRUE(RecordingIndicatorPanel::visibleFrame(QGuiApplication::primaryScreen()).contains(panel->geometry()))
                << "the panel leaves the screen";
        }
    }
}
