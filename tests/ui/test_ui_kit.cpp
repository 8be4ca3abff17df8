// The UI kit's pieces as the windows use them: confirmations whose Return
// never deletes, the two-answer choice, the colours of meaning on light and
// dark windows, text that breaks anywhere inside its window, popovers inside
// the screen, the busy indicator that turns, and the download progress row.

#include "core/l10n.h"
#include "support/test_support.h"
#include "ui/kit/busy_indicator.h"
#include "ui/kit/confirmation.h"
#include "ui/kit/disclosure_button.h"
#include "ui/kit/download_progress_row.h"
#include "ui/kit/palette.h"
#include "ui/kit/popover.h"
#include "ui/kit/wrapping_label.h"
#include "ui/settings/proofread_conflict.h"

#include <QAccessible>
#include <QFrame>
#include <QLineEdit>
#include <QGuiApplication>
#include <QLabel>
#include <QApplication>
#include <QDialogButtonBox>
#include <QScreen>
#include <QTextLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

// Runs four times: each language with a destructive and a harmless confirmation. The test never
// asks which button is the default; it presses Return and watches whether the confirm button's
// clicked signal fires, so it checks what the user gets.
TEST(KitConfirmation, ReturnAnswersCancelBeforeADestructiveActionAndTheActionOtherwise) {
    struct Case {
        const char* what;
        bool destructive;
        // What Return should do: false for the deletion, where it must land on Cancel, and true
        // for the download, where it carries the action out.
        bool returnConfirms;
    };
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        for (const Case& c : {Case{"a deletion", true, false}, Case{"a download", false, true}}) {
            SCOPED_TRACE(std::string(language) + " " + c.what);
            QWidget parent;
            parent.show();
            // The last field, left empty here, is the label of a second way on, which the next
            // test fills in.
            QMessageBox* box = kit::makeConfirmation(
                &parent, {QStringLiteral("Delete Gemma?"), QStringLiteral("It goes."), QStringLiteral("Delete"),
                          c.destructive, {}});
            bool confirmed = false;
            // The lambda holds a reference to the local flag, so the box has to be gone before the
            // flag is. The delete at the end of each round sees to that.
            QObject::connect(kit::confirmButton(box), &QPushButton::clicked, [&] { confirmed = true; });
            EXPECT_EQ(kit::cancelButton(box)->text(), L10n::string(QStringLiteral("menu.cancel")));
            EXPECT_EQ(box->escapeButton(), kit::cancelButton(box));
            // open() shows the box and returns at once. exec() would block in its own event loop
            // and the key presses below would never be sent.
            box->open();
            QTest::keyClick(box, Qt::Key_Return);
            EXPECT_EQ(confirmed, c.returnConfirms);
            EXPECT_FALSE(box->isVisible());
            // Any answer closes the box, so it is opened a second time for Escape, with the flag
            // cleared because Return may have set it.
            box->open();
            confirmed = false;
            QTest::keyClick(box, Qt::Key_Escape);
            // Holds in both cases: Escape does not confirm even the harmless download, where
            // Return does.
            EXPECT_FALSE(confirmed);
            // Deleting the box also takes it off the parent's list of children, so the parent's
            // destructor does not delete it again.
            delete box;
        }
    }
    // The language set through L10n outlasts the test, so it is set again here instead of staying
    // at the "fr" of the last round.
    L10n::setLanguage(QString());
}

// The box here is destructive and has all three buttons, so two things are checked together: the
// default still falls to Cancel when there is another harmless answer, and the button lookups do
// not depend on object names.
TEST(KitConfirmation, ASecondWayOnIsNeverTheDefaultAndRenamedButtonsStayFound) {
    QWidget parent;
    parent.show();
    QMessageBox* box = kit::makeConfirmation(&parent, {QStringLiteral("Use default settings?"), QString(),
                                                       QStringLiteral("Use defaults"), true, QStringLiteral("Keep current")});
    // Comes back null when the box has no second way on, hence the ASSERT before the pointer is
    // used.
    QPushButton* alternative = kit::alternativeButton(box);
    ASSERT_TRUE(alternative);
    EXPECT_EQ(alternative->text(), QStringLiteral("Keep current"));
    // The views give the buttons names of their own.
    kit::confirmButton(box)->setObjectName(QStringLiteral("useDefaults"));
    // From here on both buttons carry names the kit did not give them. A lookup that searched by
    // object name would now return null and fail the checks that follow.
    kit::cancelButton(box)->setObjectName(QStringLiteral("cancelDefaults"));
    ASSERT_TRUE(kit::confirmButton(box));
    EXPECT_EQ(kit::confirmButton(box)->text(), QStringLiteral("Use defaults"));
    EXPECT_EQ(box->defaultButton(), kit::cancelButton(box));
    // Confirm, alternative and Cancel, and nothing added by QMessageBox itself.
    EXPECT_EQ(box->buttons().size(), 3);
    // A box made elsewhere has none of them.
    QMessageBox plain(QMessageBox::Question, QStringLiteral("?"), QStringLiteral("?"), QMessageBox::Ok | QMessageBox::Cancel);
    // The plain box does have a Cancel button of its own, yet the lookup must not report it: only
    // buttons placed by makeConfirmation count.
    EXPECT_FALSE(kit::confirmButton(&plain));
    EXPECT_FALSE(kit::cancelButton(&plain));
    EXPECT_FALSE(kit::alternativeButton(&plain));
    delete box;
}

// The proofreading question, as the Profiles page (its default action just
// became "proofread") and the quick settings and Post-processing page (auto-
// correction just switched on) ask it: the same two answers in the same
// order, Return keeping what was just switched on and Escape taking it back.
TEST(KitChoice, TheProofreadingQuestionKeepsItsOrderAndReturnKeepsWhatWasJustSwitchedOn) {
    // One row for each place that asks. Only the meaning of Return and Escape changes between the
    // rows; the order of the buttons is checked to be the same in both.
    struct Case {
        const char* what;
        ProofreadSwitchedOn switchedOn;
        // Return keeps what was just switched on. For profiles that is the proofreading in the
        // profiles, so the value is false; for auto-correction it is the one in the settings, so
        // it is true. Escape gives the other answer.
        bool returnKeepsSettings;
    };
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        for (const Case& c : {Case{"profiles", ProofreadSwitchedOn::profiles, false},
                              Case{"auto-correction", ProofreadSwitchedOn::autoCorrection, true}}) {
            SCOPED_TRACE(std::string(language) + " " + c.what);
            QWidget parent;
            parent.show();
            const ProofreadConflict conflict = makeProofreadConflict(&parent, c.switchedOn);
            QMessageBox* box = conflict.box;
            // All three pointers are used below without further checks, so the test stops here if
            // one of them is null.
            ASSERT_TRUE(box && conflict.keepInSettings && conflict.keepInProfiles);
            EXPECT_EQ(conflict.keepInSettings->objectName(), QStringLiteral("conflictKeepInSettings"));
            EXPECT_EQ(conflict.keepInProfiles->objectName(), QStringLiteral("conflictKeepInProfiles"));
            EXPECT_EQ(conflict.keepInSettings->text(),
                      L10n::string("profiles.rules.proofread_conflict.keep_in_settings"));
            EXPECT_EQ(box->windowModality(), Qt::WindowModal);
            box->open();
            // Button positions mean nothing until the layout has run, so the pending show and
            // layout events are handled before anything is measured.
            QApplication::processEvents();
            // Settings first, profiles second, on every desktop.
            auto* buttons = box->findChild<QDialogButtonBox*>();
            ASSERT_TRUE(buttons);
            // Desktops may set the buttons side by side or stacked. The order is read from x in
            // the first case and from y in the second.
            const bool across = buttons->orientation() == Qt::Horizontal;
            // Both corners are mapped into the box's coordinates, so they can be compared whatever
            // widgets lie between the buttons and the box.
            const QPoint settingsAt = conflict.keepInSettings->mapTo(box, QPoint());
            const QPoint profilesAt = conflict.keepInProfiles->mapTo(box, QPoint());
            EXPECT_LT(across ? settingsAt.x() : settingsAt.y(), across ? profilesAt.x() : profilesAt.y());

            // Stays null if a key press answers nothing, which then fails the comparison instead
            // of passing unnoticed. It is cleared again before Escape so that the answer to Return
            // cannot linger.
            QAbstractButton* answered = nullptr;
            QObject::connect(box, &QMessageBox::buttonClicked, [&](QAbstractButton* b) { answered = b; });
            QTest::keyClick(box, Qt::Key_Return);
            EXPECT_EQ(answered, c.returnKeepsSettings ? conflict.keepInSettings : conflict.keepInProfiles);
            box->open();
            answered = nullptr;
            QTest::keyClick(box, Qt::Key_Escape);
            // The mirror of the Return check: for profiles Return gives keepInProfiles and Escape
            // keepInSettings, and for auto-correction it is the other way round.
            EXPECT_EQ(answered, c.returnKeepsSettings ? conflict.keepInProfiles : conflict.keepInSettings);
            delete box;
        }
    }
    L10n::setLanguage(QString());
}

// The colours of meaning follow the window they are shown on: the accent is
// its highlight, and the three tones take the shade that reads on it.
TEST(KitPalette, TheTonesFollowTheWindowsPaletteOnLightAndDarkWindows) {
    // The two palettes get different highlights, so an accent that was a fixed colour, or was
    // taken from the application instead of the widget, would fail for at least one of the
    // windows.
    QPalette light;
    light.setColor(QPalette::Window, QColor(246, 245, 244));
    light.setColor(QPalette::Highlight, QColor(53, 132, 228));
    QPalette dark = kit::darkPalette();
    dark.setColor(QPalette::Highlight, QColor(120, 80, 220));
    QWidget onLight, onDark;
    onLight.setPalette(light);
    onDark.setPalette(dark);
    EXPECT_FALSE(kit::isDark(light));
    EXPECT_TRUE(kit::isDark(dark));
    EXPECT_EQ(kit::accent(&onLight), QColor(53, 132, 228));
    EXPECT_EQ(kit::accent(&onDark), QColor(120, 80, 220));
    // The WCAG contrast ratio of two colours. It runs from 1 for equal colours to 21 for black on
    // white: (1 + 0.05) / (0 + 0.05) = 21.
    const auto contrast = [](const QColor& a, const QColor& b) {
        const auto luminance = [](const QColor& c) {
            // Turns an sRGB channel, given from 0 to 1, into linear light. The curve has a short
            // straight part near black and a power of 2.4 above it.
            const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            // Green weighs most because the eye is most sensitive to it. The three weights add up
            // to 1, so white has a luminance of 1 and black of 0.
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
        };
        const double x = luminance(a), y = luminance(b);
        // The lighter colour goes on top whichever argument it is, so callers need not care about
        // the order.
        return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
    };
    for (kit::Tone tone : {kit::Tone::success, kit::Tone::warning, kit::Tone::danger}) {
        SCOPED_TRACE(int(tone));
        const QColor onLightWindow = kit::colour(tone, &onLight), onDarkWindow = kit::colour(tone, &onDark);
        // If the tone ignored the window, both shades would be the same and the two contrast
        // comparisons below could not tell anything.
        EXPECT_NE(onLightWindow, onDarkWindow);
        // Each shade stands out more from its own window than the other would.
        EXPECT_GT(contrast(onLightWindow, light.color(QPalette::Window)), contrast(onDarkWindow, light.color(QPalette::Window)));
        EXPECT_GT(contrast(onDarkWindow, dark.color(QPalette::Window)), contrast(onLightWindow, dark.color(QPalette::Window)));
    }
    // Danger is red, warning orange, success green, on either window.
    for (const QWidget* widget : {static_cast<const QWidget*>(&onLight), static_cast<const QWidget*>(&onDark)}) {
        // The hues are checked as relations between channels, not as exact values, so a shade can
        // be tuned without touching the test as long as it keeps its meaning.
        EXPECT_GT(kit::danger(widget).red(), 2 * kit::danger(widget).green());
        EXPECT_GT(kit::warning(widget).red(), kit::warning(widget).green());
        // Together with the line above this asks for red over green and green over twice the blue,
        // which keeps the warning in the orange range and away from a pure red or a grey.
        EXPECT_GT(kit::warning(widget).green(), 2 * kit::warning(widget).blue());
        EXPECT_GT(kit::success(widget).green(), kit::success(widget).red());
    }
    // The opacity must reach the style sheet as a fraction: 0.5 is written as 0.5, not as a
    // channel value out of 255.
    EXPECT_EQ(kit::styleSheetColour(kit::withOpacity(QColor(10, 20, 30), 0.5)), QStringLiteral("rgba(10, 20, 30, 0.5)"));
}

TEST(KitWrapping, ALongUnbreakableWordWrapsInsideItsWindowAndCopiesBackWhole) {
    // The run of 400 letters offers a line break nowhere, so an ordinary word-wrapping label would
    // need the width of the whole run.
    const QString url = QStringLiteral("https://huggingface.co/") + QString(400, QLatin1Char('a')) + QStringLiteral(".onnx");
    const QString text = QStringLiteral("The file could not be fetched from ") + url + QStringLiteral(" today.");
    // Whatever breakAnywhere puts into the text, withoutBreaks must take out completely, so that
    // text copied from the label is the text that was given.
    EXPECT_EQ(kit::withoutBreaks(kit::breakAnywhere(text)), text);
    // Ordinary words already wrap at their spaces and must come back untouched, with no hidden
    // characters added.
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
    // The layout will not go below its label's minimum width, so this is the figure that decides
    // whether the window can stay narrow.
    EXPECT_LE(label->minimumSizeHint().width(), 450);
    // The control: the same text in a label with plain word wrapping must need more than 450
    // pixels. Without it, the checks above could pass merely because the font is small.
    QLabel plain(text);
    plain.setWordWrap(true);
    EXPECT_GT(plain.minimumSizeHint().width(), 450) << "without the breaks the word holds the label wide";
}

TEST(KitWrapping, AFolderNamedInATextStaysOnOneLineWhereverTheTextWraps) {
    const QString text = QStringLiteral("Every engine runs on this computer; nothing you say leaves it. Models are "
                                        "downloaded once and kept in ~/.cache/murmela.");
    // The characters that hold a path together are removed again by withoutBreaks, just like the
    // breaks of breakAnywhere.
    EXPECT_EQ(kit::withoutBreaks(kit::keepPathsWhole(text)), text);
    // A slash alone does not make a path. Words and fractions with a slash in them are left as
    // they are.
    EXPECT_EQ(kit::keepPathsWhole(QStringLiteral("either/or and 1/2")), QStringLiteral("either/or and 1/2"));
    // Whether some line of the text laid out `width` pixels wide ends just
    // after a slash of the path.
    const auto breaksThePath = [](const QString& shown, int width) {
        QTextLayout layout(shown, QApplication::font());
        QTextOption option;
        // WordWrap breaks only where Unicode line breaking allows it, so a line that ends in the
        // middle of the path shows that the text itself permitted the break.
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        bool broken = false;
        // Each pass takes one line until the text is used up, at which point createLine returns an
        // invalid line. The width has to be set before the line's start and length are read.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            const QString part = shown.mid(line.textStart(), line.textLength()).trimmed();
            // A word joiner may stand after the slash, so both endings count. The path ends with
            // "murmela." and not with a slash, so the last line of a text that wraps well is never
            // mistaken for a break.
            if (part.endsWith(QLatin1Char('/')) || part.endsWith(QStringLiteral("/\u2060"))) broken = true;
        }
        layout.endLayout();
        return broken;
    };
    bool plainBreaks = false;
    // Where a line ends depends on the font in use, so every width from 60 to 699 is tried instead
    // of one chosen for a particular font.
    for (int width = 60; width < 700; ++width) {
        // Once a width has broken the plain path, the short circuit saves laying the plain text
        // out again.
        plainBreaks = plainBreaks || breaksThePath(text, width);
        ASSERT_FALSE(breaksThePath(kit::keepPathsWhole(text), width)) << width;
    }
    EXPECT_TRUE(plainBreaks) << "without the joiners some width breaks the path after a slash";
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
    // With a popover of 280 by 200: the anchor's middle at 610 less 140 gives x 470, and its lower
    // edge at 120 plus a gap of 2 gives y 122. At the right edge, centring would give 1125, so x
    // is pulled back to 1280 - 280 = 1000. With no room below, 700 - 200 - 2 gives y 498. In the
    // narrow window, centring would give -120, so x stops at the screen's 0.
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
        // The two ways a popover can grow later: its layout asks for more room, or the code sets a
        // new fixed height. Both have to lead to a new position.
        bool fixedSize;
    };
    for (const Case& c : {Case{"a popover sized by its layout", false}, Case{"a popover of a fixed size", true}}) {
        SCOPED_TRACE(c.what);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // A window in the screen's bottom right corner, its button at the edge.
        QWidget window(nullptr, Qt::FramelessWindowHint);
        // The button takes the last 30 pixels of the window both ways, so a popover centred below
        // it would leave the screen on the right and at the bottom.
        auto* button = new QPushButton(QStringLiteral("i"), &window);
        button->setGeometry(250, 30, 30, 30);
        // QRect::right() and bottom() name the last pixel inside the rectangle, so 1 is added to
        // make the window end exactly with the screen.
        window.setGeometry(screen.right() + 1 - 280, screen.bottom() + 1 - 60, 280, 60);
        window.show();
        auto* popover = new QFrame(&window, Qt::Popup);
        // close() at the end of the round also deletes the popover, so the pointer must not be
        // used after it.
        popover->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(popover);
        layout->addWidget(new QLabel(QStringLiteral("The first line"), popover));
        // A fixed size takes the layout out of play: adding lines would not make this popover any
        // higher.
        if (c.fixedSize) popover->setFixedSize(200, 120);
        kit::showPopover(popover, button);
        ASSERT_TRUE(waitUntil([&] { return popover->isVisible(); }));
        EXPECT_TRUE(screen.contains(popover->frameGeometry())) << "shown at the edge";
        const int before = popover->height();
        if (c.fixedSize) {
            // The growth is well over the 150 pixels waited for below, which leaves the popover no
            // way to stay on screen unless it moves up.
            popover->setFixedHeight(before + 200);
        } else {
            for (int line = 0; line < 12; ++line)
                layout->addWidget(new QLabel(QStringLiteral("Another line"), popover));
        }
        // The layout grows the popover only when its events are handled, so the height is waited
        // for instead of read straight away.
        ASSERT_TRUE(waitUntil([&] { return popover->height() >= before + 150; }));
        // One more round of events lets whatever reacts to the new size finish before the position
        // is checked.
        QCoreApplication::processEvents();
        EXPECT_TRUE(screen.contains(popover->frameGeometry())) << "grown";
        // Staying on screen is not enough: a popover that was merely pushed up could cover its
        // button. Its lower edge must not pass the button's top.
        EXPECT_LE(popover->frameGeometry().bottom(), button->mapToGlobal(QPoint(0, 0)).y()) << "above its button";
        popover->close();
    }
}

TEST(KitBusyIndicator, TurnsWhileShownAndStandsStillWhenHidden) {
    QWidget window;
    auto* busy = new kit::BusyIndicator(&window, 16);
    window.show();
    // Turning starts once the indicator is on screen, so it is waited for rather than expected
    // right after show().
    ASSERT_TRUE(waitUntil([&] { return busy->isTurning(); }));
    const int start = busy->angle();
    ASSERT_TRUE(waitUntil([&] { return busy->angle() != start; }, 2000)) << "the arc does not move";
    const QImage first = busy->grab().toImage();
    // The angle could advance without the painting using it, so the drawn pixels are compared as
    // well.
    ASSERT_TRUE(waitUntil([&] { return busy->grab().toImage() != first; }, 2000)) << "the drawing does not change";
    busy->hide();
    // Checked with no wait in between: hiding must stop the turning at once, not at some later
    // tick.
    EXPECT_FALSE(busy->isTurning());
    EXPECT_EQ(busy->sizeHint(), QSize(16, 16));
}

namespace {

// The row beside a bar as a picker has it, or under the bar.
std::unique_ptr<kit::DownloadProgressRow> progressRow(bool under) {
    // The row has no parent, so the returned pointer is its only owner.
    if (under) return std::make_unique<kit::DownloadProgressRow>(kit::DownloadProgressRow::Under{});
    return std::make_unique<kit::DownloadProgressRow>(80);
}

}  // namespace

TEST(KitDownloadProgressRow, TheBarShowsTheNearestPerMilleInsideItsRangeAndThePercentAsGiven) {
    // The bar counts in thousandths, rounded to the nearest: 0.4266 gives 426.6 and so 427, 0.4264
    // gives 426, and the half of 0.0005 goes up to 1. Fractions outside 0 to 1 are held at the
    // ends: 1.7 gives 1000 and -0.3 gives 0.
    const struct {
        double fraction;
        int bar;
    } cases[] = {{0.4266, 427}, {0.4264, 426}, {0.0005, 1}, {0.999, 999}, {1.0, 1000}, {1.7, 1000}, {-0.3, 0}};
    for (const bool under : {false, true}) {
        const std::unique_ptr<kit::DownloadProgressRow> row = progressRow(under);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.fraction) + (under ? " under" : " beside"));
            // The same text goes with each fraction on purpose: the row must show the percent it
            // is handed and not work one out from the fraction.
            row->setProgress(c.fraction, QStringLiteral("42 %"));
            EXPECT_EQ(row->bar()->value(), c.bar);
            EXPECT_EQ(row->percent()->text(), QStringLiteral("42 %"));
        }
    }
}

// Under the bar the caption keeps its place from 0% to 100%, in English and
// in French ("100 %" is the wider).
TEST(KitDownloadProgressRow, UnderTheBarTheCaptionStaysPutWhileThePercentGrows) {
    for (const char* language : {"en", "fr"}) {
        SCOPED_TRACE(language);
        L10n::setLanguage(QString::fromLatin1(language));
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* row = new kit::DownloadProgressRow(kit::DownloadProgressRow::Under{}, &window);
        layout->addWidget(row);
        row->setCaption(QStringLiteral("Downloading model…"));
        // The window keeps one size throughout, so a caption that moves can only have been moved
        // by the percent beside it.
        window.resize(320, 80);
        window.show();
        std::vector<QRect> captions;
        // One, two and three digits, the steps at which the text gets wider.
        for (const qlonglong percent : {0LL, 9LL, 42LL, 100LL}) {
            row->setProgress(double(percent) / 100, L10n::string(QStringLiteral("%lld%%"), {percent}));
            // The new text may change size hints. Activating the layout and handling events makes
            // sure the geometry recorded next is the settled one.
            window.layout()->activate();
            QCoreApplication::processEvents();
            captions.push_back(row->caption()->geometry());
            // The caption must not keep its place at the cost of the percent: the label has to
            // have room for its whole text.
            EXPECT_GE(row->percent()->contentsRect().width(), row->percent()->sizeHint().width()) << percent;
        }
        // The full rectangle is compared with the one at 0 percent, so a change of width or height
        // counts as well as a shift.
        for (const QRect& caption : captions) EXPECT_EQ(caption, captions.front());
    }
    L10n::setLanguage(QString());
}

// A click on the Cancel at the bar's end reaches it (and Return on it
// presses it); the row beside a bar lets a click through to the control it
// sits in (a picker's row). Only the row asked for one has a Cancel.
TEST(KitDownloadProgressRow, ItsCancelTakesClicksAndReturnWhileTheRowBesideItsBarLetsClicksThrough) {
    L10n::setLanguage(QStringLiteral("fr"));
    // Neither kind of row has a Cancel unless asked; only the row built below with .cancel = true
    // does.
    EXPECT_EQ(progressRow(false)->cancelButton(), nullptr);
    EXPECT_EQ(progressRow(true)->cancelButton(), nullptr);

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* picker = new QPushButton(&window);
    picker->setMinimumSize(240, 40);
    // The row is a child of the button and lies on top of it, so a click on the bar has to pass
    // through the row to reach the picker.
    auto* beside = new kit::DownloadProgressRow(80, picker);
    beside->move(8, 8);
    beside->resize(200, 20);
    auto* row = new kit::DownloadProgressRow(kit::DownloadProgressRow::Under{.cancel = true}, &window);
    layout->addWidget(picker);
    layout->addWidget(row);
    window.show();
    // The clicks below go to the native window, which must be on screen to take them.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPushButton* cancel = row->cancelButton();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), L10n::string(QStringLiteral("menu.cancel")));
    EXPECT_EQ(cancel->accessibleName(), L10n::string(QStringLiteral("download.cancel.accessible")));
    int cancels = 0;
    QObject::connect(row, &kit::DownloadProgressRow::cancelRequested, [&] { ++cancels; });
    int picked = 0;
    QObject::connect(picker, &QPushButton::clicked, [&] { ++picked; });

    // Clicks are sent to the window and not to the target widget, so Qt itself finds the widget
    // under the point. Sent straight to the bar, a click would skip that search and could not show
    // that the row lets it through.
    const auto clickAt = [&](QWidget* target) {
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, target->mapTo(&window, target->rect().center()));
    };
    clickAt(cancel);
    EXPECT_EQ(cancels, 1);
    clickAt(beside->bar());
    EXPECT_EQ(picked, 1);
    // The click on the bar went to the picker alone and did not also count as a cancel.
    EXPECT_EQ(cancels, 1);
    cancel->setFocus();
    // The key goes to the focused button in a plain window, where no dialog passes Return on to a
    // default button.
    QTest::keyClick(cancel, Qt::Key_Return);
    EXPECT_EQ(cancels, 2);
    L10n::setLanguage(QString());
}

namespace {

// How many pixels of `image` are near `colour` (each channel within 40).
int pixelsNear(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The limit is strict: for a channel of 100, values from 61 to 139 count. The slack
            // takes in pixels slightly blended at the edges of lines and letters.
            if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
                std::abs(c.blue() - colour.blue()) < 40)
                ++count;
        }
    return count;
}

// Returns a snapshot, so it has to be called again after each change. The widget must have an
// accessible interface, since the result of the query is used unchecked.
QAccessible::State accessibleState(QWidget* widget) { return QAccessible::queryAccessibleInterface(widget)->state(); }

}  // namespace

TEST(KitDisclosure, TabReachesItTheRingShowsItAndSpaceReturnAndAClickAnywhereFlipIt) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Gives the focus a place to start from, so that Tab has to move it onto the heading.
    auto* before = new QLineEdit(&window);
    layout->addWidget(before);
    auto* heading = new kit::DisclosureButton(QStringLiteral("Open-source credits"), kit::DisclosureButton::Look::heading,
                                              settings_ui::TextStyle::headline, &window);
    layout->addWidget(heading);
    int toggles = 0;
    QObject::connect(heading, &QAbstractButton::toggled, &window, [&] { ++toggles; });
    window.resize(400, 120);
    window.show();
    // Keyboard focus is given only in an active window; without this wait the focus checks below
    // could fail for no fault of the button.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    before->setFocus();
    ASSERT_TRUE(waitUntil([&] { return before->hasFocus(); }));
    // Taken before Tab is pressed, as the measure for how much highlight colour the button shows
    // without focus.
    const QImage unfocused = heading->grab().toImage();
    QTest::keyClick(before, Qt::Key_Tab);
    ASSERT_TRUE(waitUntil([&] { return heading->hasFocus(); })) << "Tab does not reach it";
    const QColor ring = heading->palette().color(QPalette::Highlight);
    // Asks for more new highlight pixels than the button is wide, which is at least a full edge of
    // a ring. A few tinted pixels in the text are not enough.
    EXPECT_GT(pixelsNear(heading->grab().toImage(), ring), pixelsNear(unfocused, ring) + heading->width())
        << "no focus ring around it";

    EXPECT_FALSE(heading->isExpanded());
    QTest::keyClick(heading, Qt::Key_Space);
    EXPECT_TRUE(heading->isExpanded());
    QTest::keyClick(heading, Qt::Key_Return);
    EXPECT_FALSE(heading->isExpanded());
    // Key_Enter is the key on the number pad, a different key code from Key_Return, so it needs
    // its own check.
    QTest::keyClick(heading, Qt::Key_Enter);
    EXPECT_TRUE(heading->isExpanded());
    // Far from the chevron, at the end of the row.
    QTest::mouseClick(heading, Qt::LeftButton, {}, QPoint(heading->width() - 3, heading->height() / 2));
    EXPECT_FALSE(heading->isExpanded());
    // Space opened it, Return closed it, Enter opened it and the click closed it: four changes,
    // each signalled exactly once.
    EXPECT_EQ(toggles, 4);
    // The chevron turns a quarter while it opens, and back.
    heading->click();
    // A click turns the chevron gradually, so the end of the turn is waited for. It must stop at
    // exactly 90.
    ASSERT_TRUE(waitUntil([&] { return heading->chevronAngle() == 90.0; }));
    heading->setExpanded(false);
    EXPECT_EQ(heading->chevronAngle(), 0.0) << "set from the code, it goes at once";
}

TEST(KitDisclosure, ItTellsAssistiveTechnologiesItsTitleAndWhetherItIsOpen) {
    kit::DisclosureButton button(QStringLiteral("Commands"));
    // The interface is fetched once and kept, so the later checks also show that it reports the
    // button's current state and name.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Commands"));
    EXPECT_TRUE(accessibleState(&button).expandable);
    EXPECT_FALSE(accessibleState(&button).expanded);
    // Expanded and collapsed are separate flags, so both are checked each time: exactly one of
    // them may be set.
    EXPECT_TRUE(accessibleState(&button).collapsed);
    button.setExpanded(true);
    EXPECT_TRUE(accessibleState(&button).expanded);
    EXPECT_FALSE(accessibleState(&button).collapsed);
    // Pressed through the accessibility interface, it closes.
    ASSERT_NE(accessible->actionInterface(), nullptr);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_FALSE(button.isExpanded());
    // The title is the name only as long as no other has been set; a name given explicitly comes
    // first.
    button.setAccessibleName(QStringLiteral("Voice command list"));
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Voice command list"));
}

TEST(KitDisclosure, ItsInkComesFromThePaletteAndTheToggleTakesTheAccentWhileOpen) {
    struct Case {
        kit::DisclosureButton::Look look;
        QPalette::ColorRole closedInk;
        // Differs from the closed ink only for the inline toggle, which takes the accent while
        // open. The heading keeps the text colour.
        QPalette::ColorRole openInk;
    };
    const Case cases[] = {
        {kit::DisclosureButton::Look::heading, QPalette::WindowText, QPalette::WindowText},
        {kit::DisclosureButton::Look::inlineToggle, QPalette::WindowText, QPalette::Highlight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.look));
        QPalette palette = kit::darkPalette();
        // Highlight and text colour are far apart, 110 in red and in green, so pixels of one are
        // not counted as the other within the tolerance of 40.
        palette.setColor(QPalette::Highlight, QColor(230, 120, 20));
        palette.setColor(QPalette::WindowText, QColor(120, 230, 120));
        kit::DisclosureButton button(QStringLiteral("Original"), c.look, settings_ui::TextStyle::body);
        button.setPalette(palette);
        // The focus ring is drawn in the highlight colour and would be counted as accent ink, so
        // the button is kept from taking the focus.
        button.setFocusPolicy(Qt::NoFocus);
        button.resize(button.sizeHint());
        const auto inkShown = [&](QPalette::ColorRole role) {
            QColor ink = palette.color(role);
            // The inline toggle draws its closed ink at an opacity of 0.62, so the colour to look
            // for is a blend and not the palette's own.
            if (c.look == kit::DisclosureButton::Look::inlineToggle && role == QPalette::WindowText) ink.setAlphaF(0.62);
            QImage image(button.size(), QImage::Format_ARGB32);
            // A known background is needed because the ink is partly transparent: what shows
            // through must be the window colour used in the sum below.
            image.fill(palette.color(QPalette::Window));
            button.render(&image);
            // The secondary ink over the window: mix it in.
            const QColor window = palette.color(QPalette::Window);
            const double a = ink.alphaF();
            // Ink times its opacity plus window times the rest. A red of 120 over a window red of
            // 50 gives about 120 * 0.62 + 50 * 0.38 = 93. Opaque ink comes out unchanged.
            const QColor over(int(ink.red() * a + window.red() * (1 - a)), int(ink.green() * a + window.green() * (1 - a)),
                              int(ink.blue() * a + window.blue() * (1 - a)));
            return pixelsNear(image, over);
        };
        EXPECT_GT(inkShown(c.closedInk), 10) << "closed";
        button.setExpanded(true);
        EXPECT_GT(inkShown(c.openInk), 10) << "open";
        if (c.openInk == QPalette::Highlight) {
            button.setExpanded(false);
            // Not a single pixel may keep the accent after closing, which also shows that the
            // change of ink is undone and not only made once.
            EXPECT_EQ(inkShown(QPalette::Highlight), 0) << "the accent while closed";
        }
    }
}

TEST(KitDisclosure, ItGrowsWithItsFontWrapsWhereAskedAndPlacesItsCountAfterTheTitle) {
    // Both fonts share one family, so the point size is the only thing that differs between the
    // two hints.
    QFont normal(QStringLiteral("DejaVu Sans"));
    normal.setPointSizeF(10);
    QFont larger = normal;
    larger.setPointSizeF(15);
    kit::DisclosureButton button(QStringLiteral("Built-in tones"), kit::DisclosureButton::Look::heading,
                                 settings_ui::TextStyle::subheadline);
    button.setFont(normal);
    const QSize small = button.sizeHint();
    button.setFont(larger);
    const QSize big = button.sizeHint();
    // The type grows by half, from 10 to 15 points. Asking for 1.3 times leaves slack for the
    // parts of the width that do not follow the font exactly: a hint of 100 must go beyond 130.
    EXPECT_GT(big.width(), small.width() * 1.3);
    EXPECT_GT(big.height(), small.height());
    EXPECT_GE(big.width(), QFontMetrics(larger).horizontalAdvance(button.text())) << "the title fits";

    // A count after the title, inside the button, and a click on it flips the button.
    auto* count = new QLabel(QStringLiteral("12"));
    button.setTrailingWidget(count);
    // The button is wider than it needs to be, so the count has free room around it and its place
    // is the button's own choice.
    button.resize(button.sizeHint().width() + 80, button.sizeHint().height());
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    // The count starts no further left than the title's full width, so it cannot lie over the last
    // letters.
    EXPECT_GE(count->geometry().left(), QFontMetrics(larger).horizontalAdvance(button.text()));
    EXPECT_TRUE(button.rect().contains(count->geometry())) << "the count is cut";
    // The button was closed until now, so a single click at the count's middle must leave it open.
    QTest::mouseClick(&button, Qt::LeftButton, {}, count->geometry().center());
    EXPECT_TRUE(button.isExpanded());
    button.hide();

    // Wrapping: a narrow room gives more lines, never a word cut.
    kit::DisclosureButton wrapping(QStringLiteral("The open-source software this program is built with"));
    wrapping.setWraps(true);
    wrapping.setSymbol(QStringLiteral("heart.fill"));
    ASSERT_TRUE(wrapping.hasHeightForWidth());
    // The height at the hinted width, where the title fits on one line, serves as the measure for
    // the narrow case.
    const int oneLine = wrapping.heightForWidth(wrapping.sizeHint().width());
    const int narrow = wrapping.minimumSizeHint().width();
    // More than twice the height of a line means that the title really went onto further lines at
    // its smallest width.
    EXPECT_GT(wrapping.heightForWidth(narrow), 2 * QFontMetrics(wrapping.font()).height());
    EXPECT_GT(wrapping.heightForWidth(narrow), oneLine);
    EXPECT_LT(narrow, wrapping.sizeHint().width());
}

// At its size hint the title is never elided, whatever fraction of a pixel
// the font's size gives its width.
TEST(KitDisclosure, AtItsSizeHintTheTitleShowsWholeAtAnyFontSize) {
    const QString title = QStringLiteral("Original");
    for (const kit::DisclosureButton::Look look :
         {kit::DisclosureButton::Look::inlineToggle, kit::DisclosureButton::Look::heading}) {
        // Mostly fractional sizes, where the title's width seldom falls on a whole pixel and
        // rounding it down would cost the last letters.
        for (const double points : {6.3, 7.5, 8.25, 9.1, 10.7, 11.4, 12.9, 13.6, 15.0, 17.35}) {
            SCOPED_TRACE(testing::Message() << points << " points");
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPointSizeF(points);
            kit::DisclosureButton button(title, look, settings_ui::TextStyle::caption);
            // The same button without a title. Everything else in the two hints is alike, so their
            // difference is just the room set aside for the title.
            kit::DisclosureButton untitled(QString(), look, settings_ui::TextStyle::caption);
            button.setFont(font);
            untitled.setFont(font);
            const int room = button.sizeHint().width() - untitled.sizeHint().width();
            // elidedText gives the title back unchanged only if it fits the room. A title 47.3
            // pixels wide needs 48; with 47 it could end in an ellipsis and the comparison would
            // fail.
            EXPECT_EQ(QFontMetrics(font).elidedText(title, Qt::ElideRight, room), title) << room << " pixels";
        }
    }
}
