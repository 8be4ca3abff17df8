// The preview's translucent backdrop: one dark fill, translucent, the same
// for every instance and every size, never in the way of the content over it.

#include "ui/panels/visual_effect_background.h"

#include <QImage>

#include <gtest/gtest.h>

TEST(VisualEffectBackground, EveryInstancePaintsTheSameTranslucentDarkFillAndTakesNoPointer) {
    const QColor fill = VisualEffectBackground::fill();
    EXPECT_GT(fill.alphaF(), 0.5);
    EXPECT_LT(fill.alphaF(), 1.0);
    EXPECT_LT(fill.lightnessF(), 0.2);
    for (const QSize size : {QSize(40, 30), QSize(420, 260)}) {
        VisualEffectBackground backdrop;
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
