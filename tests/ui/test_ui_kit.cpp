// The UI kit's pieces as the windows use them: confirmations whose Return
// never deletes, text that breaks anywhere inside its window, popovers
// inside the screen, and the busy indicator that turns.

#include "core/l10n.h"
#include "support/test_support.h"
#include "ui/kit/busy_indicator.h"
#include "ui/kit/confirmation.h"
#include "ui/kit/popover.h"
#include "ui/kit/wrapping_label.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

TEST(KitConfirmation, ReturnAnswersCancelBeforeADestructiveActionAndTheActionOtherwise) {
    struct Case {
        const char* what;
        bool destructive;
        bool returnConfirms;
    };
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        for (const Case& c : {Case{"a deletion", true, false}, Case{"a download", false, true}}) {
            SCOPED_TRACE(std::string(language) + " " + c.what);
            QWidget parent;
            parent.show();
            QMessageBox* box = kit::makeConfirmation(
                &parent, {QStringLiteral("Delete Gemma?"), QStringLiteral("It goes."), QStringLiteral("Delete"),
                          c.destructive, {}});
            bool confirmed = false;
            QObject::connect(kit::confirmButton(box), &QPushButton::clicked, [&] { confirmed = true; });
            EXPECT_EQ(kit::cancelButton(box)->text(), L10n::string(QStringLiteral("menu.cancel")));
            EXPECT_EQ(box->escapeButton(), kit::cancelButton(box));
            box->open();
            QTest::keyClick(box, Qt::Key_Return);
            EXPECT_EQ(confirmed, c.returnConfirms);
            EXPECT_FALSE(box->isVisible());
            box->open();
            confirmed = false;
            QTest::keyClick(box, Qt::Key_Escape);
            EXPECT_FALSE(confirmed);
            delete box;
        }
    }
    L10n::setLanguage(QString());
}

TEST(KitWrapping, ALongUnbreakableWordWrapsInsideItsWindowAndCopiesBackWhole) {
    const QString url = QStringLiteral("https://huggingface.co/") + QString(400, QLatin1Char('a')) + QStringLiteral(".onnx");
    const QString text = QStringLiteral("The file could not be fetched from ") + url + QStringLiteral(" today.");
    EXPECT_EQ(kit::withoutBreaks(kit::breakAnywhere(text)), text);
    EXPECT_EQ(kit::breakAnywhere(QStringLiteral("short words stay as they are")),
              QStringLiteral("short words stay as they are"));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    QLabel* label = kit::makeWrappingLabel(text, &window);
    layout->addWidget(label);
    window.setMaximumWidth(450);
    window.show();
    window.adjustSize();
    EXPECT_LE(window.width(), 450);
    EXPECT_LE(label->minimumSizeHint().width(), 450);
    QLabel plain(text);
    plain.setWordWrap(true);
    EXPECT_GT(plain.minimumSizeHint().width(), 450) << "without the breaks the word holds the label wide";
}

TEST(KitPopover, BelowItsAnchorInsideTheWindowAndAlwaysInsideTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize size(280, 200);
    struct Case {
        const char* what;
        QRect anchor;
        QRect window;
        QPoint expected;
    };
    for (const Case& c : {Case{"room everywhere: centred below", {600, 100, 20, 20}, {100, 50, 1000, 700}, {470, 122}},
                          Case{"the anchor at the screen's right edge", {1255, 100, 20, 20}, {360, 50, 920, 620}, {1000, 122}},
                          Case{"no room below: above", {600, 700, 20, 20}, {100, 50, 1000, 740}, {470, 498}},
                          Case{"a popover wider than the window stays on screen", {10, 100, 20, 20}, {0, 50, 200, 300},
                               {0, 122}}})
        EXPECT_EQ(kit::popoverPosition(c.anchor, size, c.window, screen), c.expected) << c.what;
}

TEST(KitPopover, AShownPopoverStaysInsideTheScreenWhenItGrowsAndAtTheScreensEdge) {
    struct Case {
        const char* what;
        bool fixedSize;
    };
    for (const Case& c : {Case{"a popover sized by its layout", false}, Case{"a popover of a fixed size", true}}) {
        SCOPED_TRACE(c.what);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // A window in the screen's bottom right corner, its button at the edge.
        QWidget window(nullptr, Qt::FramelessWindowHint);
        auto* button = new QPushButton(QStringLiteral("i"), &window);
        button->setGeometry(250, 30, 30, 30);
        window.setGeometry(screen.right() + 1 - 280, screen.bottom() + 1 - 60, 280, 60);
        window.show();
        auto* popover = new QFrame(&window, Qt::Popup);
        popover->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(popover);
        layout->addWidget(new QLabel(QStringLiteral("The first line"), popover));
        if (c.fixedSize) popover->setFixedSize(200, 120);
        kit::showPopover(popover, button);
        ASSERT_TRUE(waitUntil([&] { return popover->isVisible(); }));
        EXPECT_TRUE(screen.contains(popover->frameGeometry())) << "shown at the edge";
        const int before = popover->height();
        if (c.fixedSize) {
            popover->setFixedHeight(before + 200);
        } else {
            for (int line = 0; line < 12; ++line)
                layout->addWidget(new QLabel(QStringLiteral("Another line"), popover));
        }
        ASSERT_TRUE(waitUntil([&] { return popover->height() >= before + 150; }));
        QCoreApplication::processEvents();
        EXPECT_TRUE(screen.contains(popover->frameGeometry())) << "grown";
        EXPECT_LE(popover->frameGeometry().bottom(), button->mapToGlobal(QPoint(0, 0)).y()) << "above its button";
        popover->close();
    }
}

TEST(KitBusyIndicator, TurnsWhileShownAndStandsStillWhenHidden) {
    QWidget window;
    auto* busy = new kit::BusyIndicator(&window, 16);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return busy->isTurning(); }));
    const int start = busy->angle();
    ASSERT_TRUE(waitUntil([&] { return busy->angle() != start; }, 2000)) << "the arc does not move";
    const QImage first = busy->grab().toImage();
    ASSERT_TRUE(waitUntil([&] { return busy->grab().toImage() != first; }, 2000)) << "the drawing does not change";
    busy->hide();
    EXPECT_FALSE(busy->isTurning());
    EXPECT_EQ(busy->sizeHint(), QSize(16, 16));
}
