// The personalisation page over the real settings file: its pickers and
// tiles store their choices at once, stored strings that name nothing select
// nothing, and the simulated voice runs on a manual clock.

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_style.h"
#include "ui/indicators/indicator_view.h"
#include "ui/settings/personalization_settings_view.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"
#include "ui/kit/widgets.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }
RecordingIndicatorStyleManager& manager() { return RecordingIndicatorStyleManager::shared(); }

class PersonalizationPageTest : public ::testing::Test {
protected:
    // The settings store and the style manager are shared by the whole process, so without this
    // reset a choice stored by one test would show up in the next page built.
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
    }
    // Time moves only when a test calls advance(). The pages are locals of the test bodies, so
    // they are gone before the fixture destroys this clock.
    ManualAnimationClock clock;
};

}  // namespace

TEST(AppIconOption, ThreeFamiliesWithExactRawValuesKeysAndTileSymbols) {
    const struct {
        AppIconOption option;
        const char* raw;
        const char* key;
        const char* symbol;
    } cases[] = {
        {AppIconOption::mic, "mic", "app_icon.mic", "mic.fill"},
        {AppIconOption::waveform, "waveform", "app_icon.waveform", "waveform"},
        {AppIconOption::mouth, "mouth", "app_icon.mouth", "mouth.fill"},
    };
    ASSERT_EQ(allAppIconOptions().size(), 3);
    for (int i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allAppIconOptions()[i], c.option);
        EXPECT_EQ(rawValue(c.option), QString::fromLatin1(c.raw));
        EXPECT_EQ(appIconOptionFromRawValue(QString::fromLatin1(c.raw)), c.option);
        EXPECT_EQ(titleKey(c.option), QString::fromLatin1(c.key));
        EXPECT_EQ(symbolName(c.option), QString::fromLatin1(c.symbol));
    }
    // The match is exact: a capital, a trailing space or a symbol name in place of the raw value
    // is refused. "mic.fill" is what symbolName() gives for mic, yet it does not parse as mic.
    for (const char* other : {"Mic", "", "mic.fill", "mouth "}) EXPECT_FALSE(appIconOptionFromRawValue(QString::fromLatin1(other)));
}

TEST_F(PersonalizationPageTest, PickingStoresTheStyleAndPositionAndTheSummaryAndPreviewFollow) {
    PersonalizationSettingsView page(clock);
    page.show();
    EXPECT_EQ(page.stylePicker()->currentData().toString(), QStringLiteral("pulseBadge"));
    EXPECT_EQ(page.positionPicker()->currentData().toString(), QStringLiteral("bottomCenter"));
    ASSERT_EQ(page.stylePicker()->count(), 10);
    ASSERT_EQ(page.positionPicker()->count(), 9);
    EXPECT_EQ(page.stylePicker()->itemText(9), title(RecordingIndicatorStyle::cassette));
    EXPECT_EQ(page.positionPicker()->itemText(0), title(IndicatorPosition::topLeft));

    // QComboBox emits activated() for a choice made by the user, not for setCurrentIndex(), so the
    // test sends the signal itself after moving the row. Index 9 is the cassette, and its raw
    // value is what lands in the settings.
    page.stylePicker()->setCurrentIndex(9);
    emit page.stylePicker()->activated(9);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedIndicatorStyle")), QStringLiteral("cassette"));
    EXPECT_EQ(page.styleSummary()->text(), summary(RecordingIndicatorStyle::cassette));
    ASSERT_NE(page.previewIndicator(), nullptr);
    EXPECT_EQ(page.previewIndicator()->elapsedSeconds(), 42);
    EXPECT_FALSE(page.previewIndicator()->hasTapAction());
    EXPECT_TRUE(page.previewIndicator()->testAttribute(Qt::WA_TransparentForMouseEvents));

    // The picker's current row is not moved here, so the stored position has to come from the
    // index the signal carries: row 2 is topRight, while the picker itself was left at
    // bottomCenter.
    emit page.positionPicker()->activated(2);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedIndicatorPosition")), QStringLiteral("topRight"));
}

TEST_F(PersonalizationPageTest, StoredStringsThatNameNothingSelectNoRowAndTheStyleResolvesToThePulseBadge) {
    defaults().setString(QStringLiteral("selectedIndicatorStyle"), QStringLiteral("Cassette"));
    defaults().setString(QStringLiteral("selectedIndicatorPosition"), QStringLiteral("middle"));
    defaults().setString(QStringLiteral("selectedAppIcon"), QStringLiteral("robot"));
    PersonalizationSettingsView page(clock);
    // Index -1 is QComboBox's empty selection. The summary still has to describe some style, so it
    // falls back to the pulse badge while the picker shows that nothing matches.
    EXPECT_EQ(page.stylePicker()->currentIndex(), -1);
    EXPECT_EQ(page.positionPicker()->currentIndex(), -1);
    EXPECT_EQ(page.styleSummary()->text(), summary(RecordingIndicatorStyle::pulseBadge));
    for (AppIconOption option : allAppIconOptions()) EXPECT_FALSE(page.iconTile(option)->isChecked());
    // The stored strings are left as they are.
    EXPECT_EQ(manager().selectedStyleRawValue(), QStringLiteral("Cassette"));

    QTest::mouseClick(page.iconTile(AppIconOption::mouth), Qt::LeftButton);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedAppIcon")), QStringLiteral("mouth"));
    EXPECT_TRUE(page.iconTile(AppIconOption::mouth)->isChecked());
    EXPECT_FALSE(page.iconTile(AppIconOption::mic)->isChecked());
}

TEST_F(PersonalizationPageTest, WithNothingStoredTheMicTileIsTheChoice) {
    PersonalizationSettingsView page(clock);
    EXPECT_TRUE(page.iconTile(AppIconOption::mic)->isChecked());
    // The checked mic tile is a fallback for display; opening the page must not write it to the
    // settings.
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("selectedAppIcon")));
}

TEST_F(PersonalizationPageTest, TheSimulatedVoiceBlendsADrawEvery50MillisecondsAndStopsAtZero) {
    PersonalizationSettingsView page(clock);
    page.show();
    // Three ticks take the first three draws. The fourth is left over, so the final size of 1
    // shows that no tick ran after the stop.
    std::deque<double> draws{0.1, 0.9, 0.9, 0.5};
    page.setRandomSource([&draws] {
        const double r = draws.front();
        draws.pop_front();
        return r;
    });
    EXPECT_EQ(page.simulationButton()->text(), L10n::string(QStringLiteral("settings.personalization.simulate_voice")));
    page.toggleSimulation();
    EXPECT_TRUE(page.isAnimatingPreview());
    EXPECT_EQ(page.simulationButton()->text(), L10n::string(QStringLiteral("settings.personalization.stop_simulation")));
    // Each tick keeps 0.6 of the old level and adds 0.4 of the draw. From 0 and a draw of 0.1 that
    // gives 0.04; the next draw of 0.9 gives 0.024 + 0.36 = 0.384.
    clock.advance(0.05);
    EXPECT_NEAR(page.previewAudioLevel(), 0.04, 1e-9);
    clock.advance(0.05);
    EXPECT_NEAR(page.previewAudioLevel(), 0.04 * 0.6 + 0.36, 1e-9);
    // The slider is an integer control in thousandths, so 0.384 shows as 384.
    EXPECT_EQ(page.levelSlider()->value(), int(std::lround(page.previewAudioLevel() * 1000)));
    EXPECT_NEAR(page.previewIndicator()->audioLevel(), page.previewAudioLevel(), 1e-9);
    // The slider moved meanwhile is blended into the next draw.
    page.levelSlider()->setValue(1000);
    // Moving the slider sets the level itself: 1000 becomes 1.0. The next tick starts from there,
    // 1.0 * 0.6 + 0.9 * 0.4 = 0.96, so the simulation must not blend with a level it remembered
    // from before.
    EXPECT_DOUBLE_EQ(page.previewAudioLevel(), 1.0);
    clock.advance(0.05);
    EXPECT_NEAR(page.previewAudioLevel(), 0.96, 1e-9);

    QTest::mouseClick(page.simulationButton(), Qt::LeftButton);
    EXPECT_FALSE(page.isAnimatingPreview());
    EXPECT_DOUBLE_EQ(page.previewAudioLevel(), 0.0);
    EXPECT_EQ(page.levelSlider()->value(), 0);
    // A whole second would be 20 ticks if the timer were still running. The draws left and the
    // timer count together show that stopping removed the timer rather than ignoring its ticks.
    clock.advance(1.0);
    EXPECT_EQ(draws.size(), 1u);
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

TEST_F(PersonalizationPageTest, SimulatedLevelsStayWithinTheirBoundsWithTheSystemsRandomNumbers) {
    PersonalizationSettingsView page(clock);
    page.show();
    page.toggleSimulation();
    clock.advance(0.05);
    // Starting from 0, the first level is 0.4 of the draw, so the range 0.04 to 0.36 means a draw
    // between 0.1 and 0.9.
    EXPECT_GE(page.previewAudioLevel(), 0.04);
    EXPECT_LE(page.previewAudioLevel(), 0.36);
    for (int i = 0; i < 200; ++i) {
        clock.advance(0.05);
        // Blending 0.6 of the old level with 0.4 of a draw of at most 0.9 cannot climb past 0.9,
        // since 0.54 + 0.36 is 0.9 again. The 200 ticks give it ten simulated seconds to try.
        EXPECT_LE(page.previewAudioLevel(), 0.9);
        EXPECT_GE(page.previewAudioLevel(), 0.0);
    }
}

TEST_F(PersonalizationPageTest, LeavingThePageEndsTheSimulationAndResetsTheLevel) {
    PersonalizationSettingsView page(clock);
    page.show();
    page.toggleSimulation();
    // 0.2 seconds is four ticks, enough for a level above zero that hiding then has to clear.
    clock.advance(0.2);
    EXPECT_GT(page.previewAudioLevel(), 0.0);
    page.hide();
    EXPECT_FALSE(page.isAnimatingPreview());
    EXPECT_DOUBLE_EQ(page.previewAudioLevel(), 0.0);
    page.show();
    EXPECT_EQ(page.simulationButton()->text(), L10n::string(QStringLiteral("settings.personalization.simulate_voice")));
    EXPECT_EQ(page.levelSlider()->value(), 0);
}

TEST_F(PersonalizationPageTest, TheSettingsWindowShowsThePageForItsPersonalisationSection) {
    SettingsView settings(nullptr);
    EXPECT_EQ(qobject_cast<PersonalizationSettingsView*>(settings.page(SettingsSection::general)), nullptr);
    settings.setSelectedSection(SettingsSection::personalization);
    EXPECT_NE(qobject_cast<PersonalizationSettingsView*>(settings.page(SettingsSection::personalization)), nullptr);
}

TEST_F(PersonalizationPageTest, EverySettingsPageGroupsItsRowsInTheSameRoundedCards) {
    // No page draws a square group box where the others draw rounded cards.
    SettingsView settings(nullptr);
    for (SettingsSection section : sidebarSettingsSections()) {
        settings.setSelectedSection(section);
        QWidget* page = settings.page(section);
        ASSERT_NE(page, nullptr) << rawValue(section);
        EXPECT_TRUE(page->findChildren<QGroupBox*>().isEmpty()) << rawValue(section);
    }
    // The personalisation page's four sections are cards with their headers.
    PersonalizationSettingsView page(clock);
    QStringList headers;
    // findChildren() searches the whole tree, nested sections included, and those without a header
    // are passed over. The list is then compared in order, so the sequence of the headers counts
    // as well as their texts.
    for (settings_ui::FormSection* section : page.findChildren<settings_ui::FormSection*>())
        if (section->header()) headers << section->header()->text();
    const QStringList expected{L10n::string(QStringLiteral("settings.personalization.style")),
                               L10n::string(QStringLiteral("settings.personalization.position")),
                               L10n::string(QStringLiteral("settings.personalization.preview")),
                               L10n::string(QStringLiteral("settings.personalization.app_icon"))};
    EXPECT_EQ(headers, expected);
    // The tiles and the pickers sit in those cards.
    for (QWidget* control : {static_cast<QWidget*>(page.stylePicker()), static_cast<QWidget*>(page.positionPicker()),
                             static_cast<QWidget*>(page.iconTile(AppIconOption::mic))}) {
        bool inCard = false;
        // The walk starts at the control and climbs parent by parent until it meets a RoundedBox;
        // running out of parents leaves inCard false.
        for (QWidget* up = control; up && !inCard; up = up->parentWidget())
            inCard = qobject_cast<settings_ui::RoundedBox*>(up) != nullptr;
        EXPECT_TRUE(inCard) << qPrintable(control->objectName());
    }
}
