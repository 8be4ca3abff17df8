// The permissions card: its sentence in English and French, its buttons,
// and a list the panel changes while the card is on screen.

#include "core/l10n.h"
#include "ui/panels/permissions_needed_indicator.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using Permission = PermissionsNeededIndicator::Permission;

namespace {

class PermissionsCardTest : public ::testing::Test {
protected:
    // The language is static state that outlives a test, so it is put back after each one, also
    // when an assertion failed; otherwise a French case could leak into the tests that follow.
    void TearDown() override { L10n::setLanguage(QString()); }
};

}  // namespace

TEST_F(PermissionsCardTest, TheSentenceNamesWhatIsMissingJoinedInTheLanguage) {
    const struct {
        const char* language;
        QList<Permission> missing;
        const char* sentence;
    } cases[] = {
        {"en", {Permission::microphone}, "Finish onboarding to grant Microphone access."},
        {"en", {Permission::accessibility}, "Finish onboarding to grant Accessibility access."},
        {"en", {Permission::microphone, Permission::accessibility},
         "Finish onboarding to grant Microphone and Accessibility access."},
        {"fr", {Permission::microphone}, "Termine la configuration initiale pour accorder l'accès : Microphone."},
        {"fr", {Permission::microphone, Permission::accessibility},
         "Termine la configuration initiale pour accorder l'accès : Microphone et Accessibilité."},
    };
    for (const auto& c : cases) {
        // The language has to be set before message() is called, since the static call is given
        // only the list and takes the language from L10n.
        L10n::setLanguage(QString::fromLatin1(c.language));
        // The expected sentences hold accented letters, two bytes each in UTF-8; read as Latin-1,
        // each would turn into two characters and the French cases would fail.
        EXPECT_EQ(PermissionsNeededIndicator::message(c.missing), QString::fromUtf8(c.sentence)) << c.language;
    }
}

TEST_F(PermissionsCardTest, EachButtonRunsItsOwnActionOnce) {
    L10n::setLanguage(QStringLiteral("en"));
    // Declared before the card, which is handed its address: locals are destroyed in reverse
    // order, so the model outlives the card.
    PermissionsNeededModel model({Permission::microphone});
    int setups = 0, closes = 0;
    PermissionsNeededIndicator card(&model, [&] { ++setups; }, [&] { ++closes; });
    card.resize(360, 160);
    card.show();
    // QTest delivers the press and release to the card itself, in the card's own coordinates, so
    // neither the real pointer nor the window's place on the screen matters.
    QTest::mouseClick(&card, Qt::LeftButton, Qt::NoModifier, card.continueButtonRect().center().toPoint());
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(closes, 0);
    QTest::mouseClick(&card, Qt::LeftButton, Qt::NoModifier, card.closeButtonRect().center().toPoint());
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(closes, 1);
    // Elsewhere on the card, and a press on one button released on the other, do nothing.
    QTest::mouseClick(&card, Qt::LeftButton, Qt::NoModifier, card.cardRect().topLeft().toPoint() + QPoint(30, 20));
    // A button acts only when press and release both fall on it. Acting on the press alone would
    // bring setups to 2, acting on the release alone would bring closes to 2.
    QTest::mousePress(&card, Qt::LeftButton, Qt::NoModifier, card.continueButtonRect().center().toPoint());
    QTest::mouseRelease(&card, Qt::LeftButton, Qt::NoModifier, card.closeButtonRect().center().toPoint());
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_LT(card.continueButtonRect().right(), card.closeButtonRect().left());
}

TEST_F(PermissionsCardTest, AShorterListRedrawsTheSentenceOnTheSameCard) {
    L10n::setLanguage(QStringLiteral("en"));
    PermissionsNeededModel model({Permission::microphone, Permission::accessibility});
    PermissionsNeededIndicator card(&model, [] {}, [] {});
    card.resize(360, 160);
    // The spy is attached before the list changes. No events are processed between setMissing()
    // and the checks, so the card has to update its sentence and emit within that call, exactly
    // once.
    QSignalSpy shape(&card, &PermissionsNeededIndicator::shapeChanged);
    model.setMissing({Permission::accessibility});
    EXPECT_EQ(card.shownMessage(), QStringLiteral("Finish onboarding to grant Accessibility access."));
    EXPECT_EQ(shape.count(), 1);
}

TEST_F(PermissionsCardTest, TheCardIsAtMost320WideAndGrowsInHeightForALongSentence) {
    L10n::setLanguage(QStringLiteral("en"));
    PermissionsNeededModel model({Permission::microphone});
    PermissionsNeededIndicator card(&model, [] {}, [] {});
    // Wider than the card's limit: 320 of 360 leaves 20 on each side, which puts the centre at
    // 180. The height of 400 leaves room to grow.
    card.resize(360, 400);
    const QRectF one = card.cardRect();
    EXPECT_DOUBLE_EQ(one.width(), 320);
    EXPECT_DOUBLE_EQ(one.center().x(), 180);
    // Repeating the two permissions makes a six-entry list; with the width held at 320, the longer
    // sentence can only add height.
    model.setMissing({Permission::microphone, Permission::accessibility, Permission::microphone,
                      Permission::accessibility, Permission::microphone, Permission::accessibility});
    const QRectF many = card.cardRect();
    EXPECT_DOUBLE_EQ(many.width(), 320);
    EXPECT_GT(many.height(), one.height());
    // The buttons stay inside the card, below the grown sentence.
    EXPECT_TRUE(many.contains(card.closeButtonRect()));
}
