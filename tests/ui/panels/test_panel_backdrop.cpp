// The preview's translucent backdrop: the window colour of the palette,
// translucent, the same for every instance and every size, light on a light
// desktop and dark on a dark one, never in the way of the content over it.

#include "ui/panels/preview_window.h"
#include "ui/panels/visual_effect_background.h"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

TEST(VisualEffectBackground, EveryInstancePaintsTheSameTranslucentFillOfItsPaletteAndTakesNoPointer) {
    struct Case {
        const char* name;
        QPalette palette;
        bool dark;
    };
    const std::vector<Case> cases{
        {"the desktop's light palette", QApplication::palette(), false},
        {"a dark palette", PulsePreviewWindow::darkPalette(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QColor fill = VisualEffectBackground::fill(c.palette);
        EXPECT_GT(fill.alphaF(), 0.5);
        EXPECT_LT(fill.alphaF(), 1.0);
        EXPECT_EQ(fill.lightnessF() < 0.5, c.dark);
        for (const QSize size : {QSize(40, 30), QSize(420, 260)}) {
            VisualEffectBackground backdrop;
            backdrop.setPalette(c.palette);
            backdrop.resize(size);
            QImage image(size, QImage::Format_ARGB32);
            image.fill(Qt::transparent);
            backdrop.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            for (const QPoint at : {QPoint(0, 0), QPoint(size.width() - 1, size.height() - 1),
                                    QPoint(size.width() / 2, size.height() / 2)}) {
                const QColor seen = image.pixelColor(at);
                EXPECT_NEAR(seen.alphaF(), fill.alphaF(), 0.01);
                EXPECT_NEAR(seen.redF(), fill.redF(), 0.01);
                EXPECT_NEAR(seen.blueF(), fill.blueF(), 0.01);
            }
            EXPECT_TRUE(backdrop.testAttribute(Qt::WA_TransparentForMouseEvents));
            EXPECT_EQ(backdrop.focusPolicy(), Qt::NoFocus);
        }
    }
}

// The two cards: the material with corners of 12 and no border, the pulse
// card's dark grey with its faint inner border and corners of 16.
TEST(VisualEffectBackground, ThePreviewCardsAreDrawnIntoTheirRoundedShapes) {
    struct Case {
        const char* name;
        bool pulse;
    };
    for (const Case& c : {Case{"the standard card", false}, Case{"the pulse card", true}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PreviewWindow> view(c.pulse ? new PulsePreviewWindow(nullptr) : new PreviewWindow(nullptr));
        if (c.pulse) view->setPalette(PulsePreviewWindow::darkPalette());
        view->adjustSize();
        QImage image(view->size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        view->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        // The corner pixel is outside the rounded card; a point a few pixels
        // in along the top edge's middle is inside it.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0) << "the corner is rounded";
        const QColor edge = image.pixelColor(view->width() / 2, 0);
        const QColor inside = image.pixelColor(view->width() / 2, 5);
        if (c.pulse) {
            EXPECT_NEAR(inside.redF(), PulsePreviewWindow::cardFill().redF(), 0.02);
            EXPECT_NEAR(inside.alphaF(), 1.0, 0.01);
            EXPECT_GT(edge.redF(), inside.redF() + 0.05) << "the light border lies on the card's edge";
        } else {
            const QColor fill = VisualEffectBackground::fill(view->palette());
            EXPECT_NEAR(inside.alphaF(), fill.alphaF(), 0.02);
            EXPECT_NEAR(edge.redF(), inside.redF(), 0.02) << "no border";
        }
    }
}
