// The integrated indicator bar: what it shows for its inputs (the row of
// items, the tips, the processing title, the border and glyph numbers), its
// tone selector and profiles toggle over the real per-dictation choices and
// tones registry, and the widget itself over a real controller.

#include "controller/app_view_model.h"
#include "controller/recording_level_monitor.h"
#include "core/l10n.h"
#include "profiles/dictation_selection.h"
#include "profiles/tones_registry.h"
#include "support/fake_environment.h"
#include "support/test_support.h"
#include "ui/indicators/animation_clock.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/kit/indicator_symbols.h"
#include "ui/panels/integrated_indicator_bar.h"
#include "ui/panels/tone_selector.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using Bar = IntegratedIndicatorBar;
using Item = Bar::Model::Item;
using Tip = Bar::BarTip;

namespace {

// Every rule carries the same bundle ID, so tests can tell two rules apart only by name and label.
// With no label given, the rule has none, and the tip falls back to the display name.
AppRewriteRule profile(const QString& name, std::optional<QString> label = std::nullopt) {
    AppRewriteRule rule;
    rule.bundleID = QStringLiteral("org.example.editor");
    rule.displayName = name;
    rule.label = std::move(label);
    return rule;
}

// The common starting point of the model tests: a recording at scale 1.15, with the other inputs
// left at their defaults. It returns a fresh value, so a case can overwrite fields without
// affecting the next one.
Bar::Inputs recordingInputs() {
    Bar::Inputs in;
    in.recording = true;
    in.scale = 1.15;
    return in;
}

// Both choices live in process-wide singletons, so a tone picked or profiles switched off in one
// test would still hold in the next. No tone id means the automatic tone.
void resetChoices() {
    DictationToneSelection::shared().setSelectedToneId(std::nullopt);
    DictationProfileSelection::shared().setProfilesEnabledForCurrentDictation(true);
}

}  // namespace

// The row is computed from the inputs alone, so no widget or controller is needed. The toggle
// comes with the tone selector. The profile dot needs the selector, profiles switched on and a
// matching profile together, which is why the second case has a profile but no dot. Processing
// replaces the whole row, whatever the other flags say.
TEST(IntegratedBarModel, TheRowFollowsTheWarmUpTheProfilesAndTheState) {
    const struct {
        // The flags are filled by position, so the order here must match the columns below;
        // swapping two of them would still compile.
        bool recording, warmingUp, showsToneSelector, profilesEnabled, profile;
        QList<Item> items;
    } cases[] = {
        {true, false, false, true, false, {Item::glyph, Item::time, Item::separator, Item::stop}},
        {true, true, false, true, true, {Item::glyph, Item::time, Item::hourglass, Item::separator, Item::stop}},
        {true, false, true, true, false,
         {Item::glyph, Item::time, Item::separator, Item::toggle, Item::separator, Item::toneSelector, Item::separator,
          Item::stop}},
        {true, false, true, true, true,
         {Item::glyph, Item::time, Item::separator, Item::toggle, Item::separator, Item::toneSelector,
          Item::profileDot, Item::separator, Item::stop}},
        // Profiles off for this dictation: the toggle stays, the tone group and the dot go.
        {true, false, true, false, true,
         {Item::glyph, Item::time, Item::separator, Item::toggle, Item::separator, Item::stop}},
        {false, true, true, true, true, {Item::spinner, Item::label}},
    };
    for (const auto& c : cases) {
        Bar::Inputs in = recordingInputs();
        in.recording = c.recording;
        in.warmingUp = c.warmingUp;
        in.showsToneSelector = c.showsToneSelector;
        in.profilesEnabled = c.profilesEnabled;
        // Only the presence of a profile matters to the row, so its name is arbitrary.
        if (c.profile) in.activeProfile = profile(QStringLiteral("Editor"));
        // The flags are printed in the order of the struct. No two cases share the same five, so
        // they identify the one that failed.
        EXPECT_EQ(Bar::Model::items(in), c.items) << c.recording << c.warmingUp << c.showsToneSelector << c.profilesEnabled
                                                  << c.profile;
    }
}

// The minutes are the whole division by 60 and keep growing past 59, while the seconds are padded
// to two digits: 6001 is 100 × 60 + 1, hence "100:01".
TEST(IntegratedBarModel, ElapsedMinutesAreNeverFoldedIntoHours) {
    const std::pair<int, const char*> cases[] = {{0, "0:00"}, {65, "1:05"}, {3600, "60:00"}, {59, "0:59"}, {6001, "100:01"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(Bar::Model::elapsedText(seconds), QString::fromLatin1(text));
}

// A tip depends on more than the hovered control: recording must be on, and a detected profile
// counts only while profiles are enabled. Blanks decide only whether the label is used; a usable
// label goes in untrimmed, so "  Work mail " leaves three spaces after the colon and one before
// the full stop.
TEST(IntegratedBarModel, TipsByHoveredControlAndTheirEnglishDefaults) {
    const struct {
        std::optional<Tip> hovered;
        bool profilesEnabled;
        std::optional<AppRewriteRule> rule;
        bool recording;
        std::optional<QString> tip;
    } cases[] = {
        {Tip::toggle, true, std::nullopt, true, QStringLiteral("Profiles active for this recording. Tap to disable")},
        {Tip::toggle, false, std::nullopt, true, QStringLiteral("Profiles disabled for this recording. Tap to enable")},
        {Tip::tone, true, std::nullopt, true,
         QStringLiteral("Pick a tone for this dictation. Auto follows the app rule if one matches")},
        {Tip::tone, true, profile(QStringLiteral("Mail"), QStringLiteral("  Work mail ")), true,
         QStringLiteral("Profile detected:   Work mail . Auto applies its tone; pick one to override.")},
        // A blank label gives the application's name.
        {Tip::tone, true, profile(QStringLiteral("Mail"), QStringLiteral("   ")), true,
         QStringLiteral("Profile detected: Mail. Auto applies its tone; pick one to override.")},
        // Profiles off: no profile is detected although one matched.
        {Tip::tone, false, profile(QStringLiteral("Mail")), true,
         QStringLiteral("Pick a tone for this dictation. Auto follows the app rule if one matches")},
        {Tip::stop, true, std::nullopt, true, QStringLiteral("Stop recording")},
        {std::nullopt, true, std::nullopt, true, std::nullopt},
        // Outside recording the tip vanishes although a control is still hovered.
        {Tip::stop, true, std::nullopt, false, std::nullopt},
    };
    // The language is global state, and the expected tips are the English texts, so it is set here
    // rather than taken from whichever test ran before.
    L10n::setLanguage(QStringLiteral("en"));
    for (const auto& c : cases) {
        Bar::Inputs in = recordingInputs();
        in.hovered = c.hovered;
        in.profilesEnabled = c.profilesEnabled;
        in.activeProfile = c.rule;
        in.recording = c.recording;
        EXPECT_EQ(Bar::Model::tipText(in), c.tip);
    }
}

// The percentage is cut, not rounded: 0.456 gives 45%, not 46%. It is left out at exactly zero, in
// any load state but loading, and for infinite or NaN progress, which has no defined conversion to
// an integer. Other steps ignore the model load altogether.
TEST(IntegratedBarModel, TheModelDownloadStepShowsTheLoadPercentageOnlyWhileLoading) {
    L10n::setLanguage(QStringLiteral("en"));
    // The titles are taken from the steps themselves, so the table checks only what is appended to
    // them.
    const QString download = ProcessingStep(ProcessingStep::downloadingModel).localizedTitle();
    const QString transcribing = ProcessingStep(ProcessingStep::transcribing).localizedTitle();
    using Kind = MLXLLMEngine::LoadState::Kind;
    const struct {
        ProcessingStep step;
        MLXLLMEngine::LoadState load;
        QString label;
    } cases[] = {
        {ProcessingStep::downloadingModel, {Kind::loading, 0.0, {}}, download},
        {ProcessingStep::downloadingModel, {Kind::loading, 0.456, {}}, download + QStringLiteral(" 45%")},
        {ProcessingStep::downloadingModel, {Kind::loading, 1.0, {}}, download + QStringLiteral(" 100%")},
        {ProcessingStep::downloadingModel, {Kind::idle, 0.5, {}}, download},
        {ProcessingStep::downloadingModel, {Kind::loaded, 0.5, {}}, download},
        {ProcessingStep::downloadingModel, {Kind::failed, 0.5, QStringLiteral("no disk")}, download},
        {ProcessingStep::downloadingModel, {Kind::loading, std::numeric_limits<double>::infinity(), {}}, download},
        {ProcessingStep::downloadingModel, {Kind::loading, std::numeric_limits<double>::quiet_NaN(), {}}, download},
        {ProcessingStep::transcribing, {Kind::loading, 0.456, {}}, transcribing},
    };
    for (const auto& c : cases) {
        Bar::Inputs in = recordingInputs();
        in.recording = false;
        in.step = c.step;
        in.modelLoad = c.load;
        EXPECT_EQ(Bar::Model::processingLabel(in), c.label) << c.load.progress;
    }
    // Ties the step's title to its entry in the string table; the cases above would also pass with
    // a wrong title, as they compare it with itself.
    EXPECT_EQ(transcribing, L10n::string(QStringLiteral("state.transcribing")));

    // A transcription that tells how far it has come shows the whole percent.
    Bar::Inputs in = recordingInputs();
    in.recording = false;
    in.step = ProcessingStep::transcribing;
    in.transcriptionProgress = 0.456;
    // The ellipsis is outside ASCII, so the text has to be read as UTF-8; read as Latin-1 it would
    // become three characters and never match.
    EXPECT_EQ(Bar::Model::processingLabel(in), QString::fromUtf8("Transcribing… 45%"));
    // The progress of 0.456 is still set here. A step after transcription must show its plain
    // title and not a leftover percentage.
    in.step = ProcessingStep::correcting;
    EXPECT_EQ(Bar::Model::processingLabel(in), ProcessingStep(ProcessingStep::correcting).localizedTitle());
}

TEST(IntegratedBarModel, BorderAndGlowByStyleFollowTheLevel) {
    using namespace indicator_drawing;
    const double L = 0.5;
    const double s = 1.15;
    const struct {
        RecordingIndicatorStyle style;
        QColor colour;
        double width;
        QColor glow;
        double radius;
    } cases[] = {
        {RecordingIndicatorStyle::glowPill, systemRed(L * 0.4 + 0.3), 1.5, systemRed(L * 0.17 + 0.18), L * 7 + 3},
        {RecordingIndicatorStyle::volumeArc, white(0.18), 2 * s, QColor(Qt::transparent), 0},
        {RecordingIndicatorStyle::pulseBadge, white(0.2), 1, QColor(Qt::transparent), 0},
        {RecordingIndicatorStyle::microBars, white(0.2), 1, QColor(Qt::transparent), 0},
        {RecordingIndicatorStyle::soundRing, white(0.2), 1, QColor(Qt::transparent), 0},
        // A style outside the bar's five draws the plain border.
        {RecordingIndicatorStyle::cassette, white(0.2), 1, QColor(Qt::transparent), 0},
    };
    for (const auto& c : cases) {
        const Bar::Model::Border b = Bar::Model::border(c.style, L, s);
        EXPECT_EQ(b.colour, c.colour) << rawValue(c.style).toStdString();
        EXPECT_DOUBLE_EQ(b.width, c.width);
        // Only the opacity of the glow is compared, so a change of its hue would go unnoticed
        // here.
        EXPECT_EQ(b.glow.alpha(), c.glow.alpha());
        EXPECT_DOUBLE_EQ(b.glowRadius, c.radius);
    }
    // A second level checks the slope as well as the single point above: 0.75 × 0.17 + 0.18 =
    // 0.3075. The tolerance leaves room for the rounding of a stored colour's alpha.
    EXPECT_NEAR(Bar::Model::border(RecordingIndicatorStyle::glowPill, 0.75, s).glow.alphaF(), 0.3075, 0.005);
}

// The glyph formulas take the drawn level, not the published one, so a caller has to convert
// first. A published 0.8 becomes 0.6 here, and the expected values below are built on that.
TEST(IntegratedBarModel, GlyphNumbersByStyleAtTheDrawnLevel) {
    // The drawn level is three quarters of the published one.
    EXPECT_DOUBLE_EQ(Bar::Model::drawnLevel(1.0), 0.75);
    const double s = 1.15;
    const double L = Bar::Model::drawnLevel(0.8);  // 0.6

    const Bar::Model::Glyph bars = Bar::Model::glyph(RecordingIndicatorStyle::microBars, L, s);
    ASSERT_EQ(bars.kind, Bar::Model::Glyph::Kind::bars);
    const double weights[] = {0.55, 0.8, 1.0, 0.8, 0.55};
    // Asserted rather than expected, because the loop indexes the list. At 0.6 the middle bar is
    // 1.15 × (6 + 3) = 10.35 high and the outer ones 1.15 × (3.3 + 3) = 7.245.
    ASSERT_EQ(bars.barHeights.size(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(bars.barHeights[i], s * (L * 10 * weights[i] + 3));
    // At silence the bars shrink to 3 points times the scale, 3.45 here, and not to nothing.
    EXPECT_DOUBLE_EQ(Bar::Model::glyph(RecordingIndicatorStyle::microBars, 0, s).barHeights[2], 3 * s);

    // The ring is open to 0.64 at this level and keeps a tenth of its turn at silence. A published
    // level of 1.0, drawn as 0.75, gives 0.775, so full volume does not close it.
    EXPECT_DOUBLE_EQ(Bar::Model::glyph(RecordingIndicatorStyle::soundRing, L, s).ringTrimEnd, L * 0.9 + 0.1);
    EXPECT_DOUBLE_EQ(Bar::Model::glyph(RecordingIndicatorStyle::soundRing, 0, s).ringTrimEnd, 0.1);

    // At 0.6 the dot grows to 1.66 times its size and the shadow radius is (2.4 + 2) × 1.15 =
    // 5.06.
    const Bar::Model::Glyph glow = Bar::Model::glyph(RecordingIndicatorStyle::glowPill, L, s);
    EXPECT_DOUBLE_EQ(glow.dotScale, L * 1.1 + 1);
    EXPECT_DOUBLE_EQ(glow.shadowRadius, (L * 4 + 2) * s);

    // The volume arc's dot keeps its size at a level of 0.6.
    const Bar::Model::Glyph steady = Bar::Model::glyph(RecordingIndicatorStyle::volumeArc, L, s);
    EXPECT_EQ(steady.kind, Bar::Model::Glyph::Kind::steadyDot);
    EXPECT_DOUBLE_EQ(steady.dotScale, 1.0);

    // Typography is outside the bar's own five styles and takes the pulse glyph, just as an
    // outside style takes the plain border above. At 0.6 the halo has opacity 0.18 and scale 2.32.
    for (RecordingIndicatorStyle style : {RecordingIndicatorStyle::pulseBadge, RecordingIndicatorStyle::typography}) {
        const Bar::Model::Glyph pulse = Bar::Model::glyph(style, L, s);
        EXPECT_EQ(pulse.kind, Bar::Model::Glyph::Kind::pulse);
        EXPECT_DOUBLE_EQ(pulse.haloOpacity, L * 0.3);
        EXPECT_DOUBLE_EQ(pulse.haloScale, L * 2.2 + 1);
        EXPECT_DOUBLE_EQ(pulse.dotScale, L * 1.1 + 1);
        // Not multiplied by the scale, unlike the glow pill's.
        EXPECT_DOUBLE_EQ(pulse.shadowRadius, L * 4 + 2);
    }

    // The volume arc's half gauges keep a stub at silence.
    const std::pair<double, double> gauges[] = {{0.0, 0.02}, {0.01, 0.02}, {0.02, 0.02}, {0.021, 0.021}, {0.75, 0.75}};
    // The fraction is the level with a floor of 0.02: 0.01 is raised to it, while 0.021 passes
    // unchanged.
    for (const auto& [level, fraction] : gauges) EXPECT_DOUBLE_EQ(Bar::Model::gaugeFraction(level), fraction) << level;
}

// ---- The tone selector and the profiles toggle -----------------------------------

class ToneControlsTest : public ::testing::Test {
protected:
    // The settings, the default locale, the language and the two shared choices outlive a test, so
    // each is put into a known state here. The titles asserted below are the English ones.
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        L10n::setLanguage(QStringLiteral("en"));
        registry = std::make_unique<TonesRegistry>();
        resetChoices();
    }
    // Resets the choices again, so that a later test outside this fixture does not inherit a tone
    // or disabled profiles.
    void TearDown() override { resetChoices(); }

    // Built anew for each test. The selectors that refer to it are locals of the test body and are
    // gone before it is destroyed.
    std::unique_ptr<TonesRegistry> registry;
};

TEST_F(ToneControlsTest, TheLabelShowsTheChosenToneOrTheAutomaticLook) {
    PulseBadgeToneSelector selector(DictationToneSelection::shared(), *registry, 1.15);
    // Hiding a tone takes it off the menu only. The label must still find it by id, or a chosen
    // tone would appear as "Auto".
    registry->setHidden(true, QStringLiteral("legal"));
    const struct {
        std::optional<QString> chosen;
        const char* icon;
        const char* title;
    } cases[] = {
        {std::nullopt, "wand.and.stars", "Auto"},
        {QStringLiteral("email"), "envelope", "Email"},
        // Hidden from the menu, still shown when chosen.
        {QStringLiteral("legal"), "books.vertical", "Legal"},
        // An id no tone has any more: the automatic look; the id stays.
        {QStringLiteral("custom-gone"), "wand.and.stars", "Auto"},
    };
    for (const auto& c : cases) {
        // The selector is not told of the change; it must look up the current choice each time its
        // label is asked for.
        DictationToneSelection::shared().setSelectedToneId(c.chosen);
        EXPECT_EQ(selector.labelIcon(), QString::fromLatin1(c.icon));
        EXPECT_EQ(selector.labelTitle(), QString::fromLatin1(c.title));
        EXPECT_EQ(DictationToneSelection::shared().selectedToneId(), c.chosen);
    }
}

// With one tone hidden there are 14 tone rows after the automatic row and the divider, against 15
// in the menu test below. The hidden tone closes up without a gap: "concise" stands at index 3
// here and at index 4 there.
TEST_F(ToneControlsTest, TheMenuOffersAutoADividerAndTheBarTonesInOrder) {
    PulseBadgeToneSelector selector(DictationToneSelection::shared(), *registry, 1.0);
    using Kind = PulseBadgeToneSelector::MenuEntry::Kind;
    registry->setHidden(true, QStringLiteral("email"));
    const QList<PulseBadgeToneSelector::MenuEntry> entries = selector.menuEntries();
    ASSERT_EQ(entries.size(), 2 + 14);
    EXPECT_EQ(entries[0], (PulseBadgeToneSelector::MenuEntry{Kind::automatic, QString(), QStringLiteral("Auto (app rule)"),
                                                             QStringLiteral("wand.and.stars")}));
    EXPECT_EQ(entries[1].kind, Kind::divider);
    // The rows are compared with the registry's own list, which checks their order and fields but
    // not the list itself; the two ids spelled out below pin how it begins.
    const QList<RewriteTone> offered = registry->barTones();
    for (int i = 0; i < offered.size(); ++i) {
        EXPECT_EQ(entries[2 + i], (PulseBadgeToneSelector::MenuEntry{Kind::tone, offered[i].id, offered[i].name,
                                                                     offered[i].iconName}));
    }
    EXPECT_EQ(entries[2].id, QStringLiteral("professional"));
    EXPECT_EQ(entries[3].id, QStringLiteral("concise"));

    // Every tone hidden: the automatic row and the divider alone.
    for (const RewriteTone& tone : registry->tones()) registry->setHidden(true, tone.id);
    EXPECT_EQ(selector.menuEntries().size(), 2);
}

// With nothing hidden the menu has 17 actions: the automatic row, the separator and 15 tones. Tone
// rows therefore start at index 2, which makes index 4 the third tone.
TEST_F(ToneControlsTest, MenuRowsWriteTheDictationsToneAndCheckNothing) {
    PulseBadgeToneSelector selector(DictationToneSelection::shared(), *registry, 1.0);
    QWidget parent;
    QMenu* menu = selector.makeMenu(&parent);
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 17);
    EXPECT_TRUE(actions[1]->isSeparator());
    // No tone is chosen at this point, so a menu that marked the current choice would have the
    // automatic row checked.
    for (QAction* action : actions) EXPECT_FALSE(action->isChecked());
    QSignalSpy changes(&DictationToneSelection::shared(), &DictationToneSelection::selectedToneIdChanged);
    actions[4]->trigger();  // the third tone: "concise"
    EXPECT_EQ(DictationToneSelection::shared().selectedToneId(), QStringLiteral("concise"));
    actions[0]->trigger();
    EXPECT_EQ(DictationToneSelection::shared().selectedToneId(), std::nullopt);
    actions[0]->trigger();  // automatic again: still automatic
    EXPECT_EQ(DictationToneSelection::shared().selectedToneId(), std::nullopt);
    // Three triggers give three signals, although the last one changed nothing: the notification
    // comes with each write, so a listener cannot take it as proof of a new value.
    EXPECT_EQ(changes.count(), 3);
}

// The choice is written at once, and the knob follows over time. Position 1 is on, at the right,
// and 0 is off. Time moves only through the manual clock, so the states on the way can be checked
// exactly.
TEST_F(ToneControlsTest, TwoClicksOnTheToggleLeaveProfilesOnWithTheKnobBackOnTheRight) {
    ManualAnimationClock clock;
    PulseBadgeProfilesToggle toggle(DictationProfileSelection::shared(), 1.15);
    EXPECT_TRUE(toggle.isOn());
    EXPECT_DOUBLE_EQ(toggle.look(clock.now()).knobPosition, 1.0);
    EXPECT_DOUBLE_EQ(toggle.look(clock.now()).trackOpacity, 0.9);
    EXPECT_EQ(toggle.look(clock.now()).knob, indicator_drawing::grey(0.12));

    toggle.activate(clock.now());
    EXPECT_FALSE(DictationProfileSelection::shared().profilesEnabledForCurrentDictation());
    EXPECT_TRUE(toggle.isAnimating(clock.now()));
    // The slide must still be under way after 0.1 s and finished after 0.3 s in total; a duration
    // outside these limits breaks the test.
    clock.advance(0.1);
    const double midway = toggle.look(clock.now()).knobPosition;
    EXPECT_GT(midway, 0.0);
    EXPECT_LT(midway, 1.0);
    clock.advance(0.2);
    EXPECT_DOUBLE_EQ(toggle.look(clock.now()).knobPosition, 0.0);
    EXPECT_DOUBLE_EQ(toggle.look(clock.now()).trackOpacity, 0.18);
    EXPECT_EQ(toggle.look(clock.now()).knob, indicator_drawing::white());

    toggle.activate(clock.now());
    clock.advance(0.5);
    EXPECT_TRUE(DictationProfileSelection::shared().profilesEnabledForCurrentDictation());
    EXPECT_DOUBLE_EQ(toggle.look(clock.now()).knobPosition, 1.0);
    // The size scales as a whole: 26 × 15 becomes 29.9 × 17.25.
    EXPECT_EQ(toggle.size(), QSizeF(26 * 1.15, 15 * 1.15));
}

// ---- The bar over a real controller -------------------------------------------------

class BarWidgetTest : public ToneControlsTest {
protected:
    // The base set-up comes first, so the controller is built over cleared settings and choices.
    // The recording state is then set directly, without starting a recording.
    void SetUp() override {
        ToneControlsTest::SetUp();
        vm = std::make_unique<AppViewModel>(nullptr, quietEnvironment());
        vm->setState(AppState::recording);
    }
    // The bar receives raw pointers into the fixture and a callback that captures it, so it must
    // not outlive the test. Each test holds it in a local, which is destroyed before the
    // controller and the clock.
    std::unique_ptr<Bar> make(RecordingIndicatorStyle style, bool showsToneSelector) {
        auto bar = std::make_unique<Bar>(style, vm.get(), &vm->levelMonitor(), DictationProfileSelection::shared(),
                                         &MLXLLMEngine::shared(), 0, showsToneSelector, [this] { ++stops; }, 1.15, clock);
        // Puts the centre at (180, 80) and leaves room for a tip: the capsule is 39.1 high and
        // ends at 99.55, and the tip reaches 55.2 further, to 154.75.
        bar->resize(360, 160);
        bar->show();
        return bar;
    }
    // An item missing from the row has a null rectangle, whose centre is (0, 0). QTest takes that
    // as no position and clicks the middle of the widget, which lies inside the bar, so make sure
    // the item is shown before clicking it.
    void click(QWidget* widget, const QRectF& rect) {
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, rect.center().toPoint());
    }

    ManualAnimationClock clock;
    std::unique_ptr<AppViewModel> vm;
    int stops = 0;
};

// The padding is 7 points above and below and 12 at the sides, all times the scale, so the capsule
// is 34 × 1.15 = 39.1 high. The glyph and the time stand 8 apart, closer than the 10 before the
// separator.
TEST_F(BarWidgetTest, TheCapsuleHugsItsRowWithTheScaledPaddingAndSpacing) {
    auto bar = make(RecordingIndicatorStyle::pulseBadge, true);
    const double s = 1.15;
    const QRectF capsule = bar->capsuleRect();
    EXPECT_NEAR(capsule.height(), 20 * s + 14 * s, 1e-9);  // the stop button is the tallest child
    EXPECT_NEAR(capsule.center().x(), 180, 1e-9);
    EXPECT_NEAR(capsule.center().y(), 80, 1e-9);
    EXPECT_NEAR(bar->itemRect(Item::glyph).left() - capsule.left(), 12 * s, 1e-9);
    EXPECT_NEAR(capsule.right() - bar->itemRect(Item::stop).right(), 12 * s, 1e-9);
    EXPECT_NEAR(bar->itemRect(Item::time).left() - bar->itemRect(Item::glyph).right(), 8 * s, 1e-9);
    // The row has several separators; the rectangle returned is that of the first, the one right
    // after the time.
    EXPECT_NEAR(bar->itemRect(Item::separator).left() - bar->itemRect(Item::time).right(), 10 * s, 1e-9);
    EXPECT_EQ(bar->itemRect(Item::glyph).size(), QSizeF(14 * s, 14 * s));
    EXPECT_EQ(bar->itemRect(Item::stop).size(), QSizeF(20 * s, 20 * s));
    // The separator's height scales, but its width stays at 1.
    EXPECT_EQ(bar->itemRect(Item::separator).size(), QSizeF(1, 16 * s));

    // Without the selector the bar is narrower; processing is a row of its own.
    const double full = capsule.width();
    // The new row must be measurable straight after the setter, without waiting for a repaint; the
    // change of state below relies on the same.
    bar->setShowsToneSelector(false);
    EXPECT_LT(bar->capsuleRect().width(), full);
    vm->setState(AppState::transcribing);
    EXPECT_EQ(bar->itemRect(Item::spinner).size(), QSizeF(14 * s, 14 * s));
    EXPECT_TRUE(bar->itemRect(Item::stop).isNull());
}

TEST_F(BarWidgetTest, TheStopButtonCallsStopAndTheToggleFlipsTheChoice) {
    auto bar = make(RecordingIndicatorStyle::microBars, true);
    click(bar.get(), bar->itemRect(Item::stop));
    EXPECT_EQ(stops, 1);
    click(bar.get(), bar->itemRect(Item::toggle));
    EXPECT_FALSE(DictationProfileSelection::shared().profilesEnabledForCurrentDictation());
    // The tone group has gone with the choice.
    EXPECT_TRUE(bar->itemRect(Item::toneSelector).isNull());
    // The rectangle is asked for again because the row has become narrower around the same centre,
    // so the toggle has moved since the first click.
    click(bar.get(), bar->itemRect(Item::toggle));
    EXPECT_TRUE(DictationProfileSelection::shared().profilesEnabledForCurrentDictation());
    EXPECT_FALSE(bar->itemRect(Item::toneSelector).isNull());
    // Clicks on the glyph or the time do nothing.
    click(bar.get(), bar->itemRect(Item::glyph));
    click(bar.get(), bar->itemRect(Item::time));
    EXPECT_EQ(stops, 1);
    // Processing: no control answers.
    vm->setState(AppState::transcribing);
    click(bar.get(), bar->capsuleRect());
    EXPECT_EQ(stops, 1);
}

// The click must return while the menu is still open; a menu run in its own blocking loop would
// never let the test get to its actions.
TEST_F(BarWidgetTest, ClickingTheSelectorOpensTheToneMenuAndAChoiceRelabelsIt) {
    auto bar = make(RecordingIndicatorStyle::pulseBadge, true);
    const double autoWidth = bar->itemRect(Item::toneSelector).width();
    click(bar.get(), bar->itemRect(Item::toneSelector));
    QMenu* menu = bar->openMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(waitUntil([menu] { return menu->isVisible(); }));
    QAction* commit = nullptr;
    // Rows are found by the tone id stored in the action's data, so the test depends neither on
    // the order nor on the wording of the menu.
    for (QAction* action : menu->actions())
        if (action->data().toString() == QStringLiteral("commit")) commit = action;
    ASSERT_NE(commit, nullptr);
    commit->trigger();
    // Triggering an action from code does not close its menu, so it is closed by hand.
    menu->close();
    EXPECT_EQ(DictationToneSelection::shared().selectedToneId(), QStringLiteral("commit"));
    EXPECT_EQ(bar->toneSelector().labelTitle(), QStringLiteral("Commit message"));
    EXPECT_GT(bar->itemRect(Item::toneSelector).width(), autoWidth);
}

// The hover is a single value, and a control that is left clears it only if it is still the one
// named there. Without that check, the late exit of the tone selector would wipe the tip of the
// stop button.
TEST_F(BarWidgetTest, TheLateExitOfOneControlNeverClearsTheNextOnesTip) {
    auto bar = make(RecordingIndicatorStyle::pulseBadge, true);
    bar->controlEntered(Tip::tone);
    bar->controlEntered(Tip::stop);
    bar->controlLeft(Tip::tone);  // arrives late
    EXPECT_EQ(bar->hovered(), Tip::stop);
    EXPECT_EQ(Bar::Model::tipText(bar->inputs()), QStringLiteral("Stop recording"));
    bar->controlLeft(Tip::stop);
    EXPECT_EQ(bar->hovered(), std::nullopt);

    // The pointer moving over the controls reports the same way.
    QTest::mouseMove(bar.get(), bar->itemRect(Item::toggle).center().toPoint());
    EXPECT_EQ(bar->hovered(), Tip::toggle);
    QTest::mouseMove(bar.get(), bar->itemRect(Item::stop).center().toPoint());
    EXPECT_EQ(bar->hovered(), Tip::stop);
    // The rectangle is optional and is dereferenced below, so the test has to stop here if there
    // is none.
    ASSERT_TRUE(bar->tipRect());
    // The tip hangs below the bar: its bottom 48 × s under the bar's bottom edge.
    EXPECT_NEAR(bar->tipRect()->bottom(), bar->capsuleRect().bottom() + 48 * 1.15, 1e-9);
    // This limit is fixed and not multiplied by the scale.
    EXPECT_LE(bar->tipRect()->width(), 250 + 20);
    // The tip vanishes with the state, the hover stays.
    vm->setState(AppState::transcribing);
    EXPECT_FALSE(bar->tipRect());
    EXPECT_EQ(bar->hovered(), Tip::stop);
}

// The published level does not change here, so a recording bar has nothing to animate, and any
// frame would be wasted work.
TEST_F(BarWidgetTest, FramesRunOnlyWhileSomethingMovesAndNeverWhileHidden) {
    auto bar = make(RecordingIndicatorStyle::volumeArc, false);
    clock.advance(1.0);
    EXPECT_FALSE(bar->isTicking());
    // Processing: the sweep travels once around every 1.6 s.
    vm->setState(AppState::transcribing);
    EXPECT_TRUE(bar->isTicking());
    // The phase counts from the start of processing, not from the clock's zero: the clock already
    // stands at 1.0 s, which would otherwise give 0.625.
    EXPECT_NEAR(bar->sweepPhase(), 0.0, 1e-9);
    clock.advance(0.4);
    // 0.4 s of a 1.6 s turn is a quarter; the further 1.6 s below is one whole turn and ends at
    // the same phase.
    EXPECT_NEAR(bar->sweepPhase(), 0.25, 1e-6);
    clock.advance(1.6);
    EXPECT_NEAR(bar->sweepPhase(), 0.25, 1e-6);
    bar->hide();
    EXPECT_FALSE(bar->isTicking());
    // Counts the timers left on the clock itself, so a bar that merely reported it was idle while
    // its timer ran on would fail.
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

TEST(PanelSymbols, EverySymbolThePanelTheToneMenuAndThePersonalisationPageNameIsDrawn) {
    QStringList names{QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("wand.and.stars"),
                      QStringLiteral("chevron.down"), QStringLiteral("stop.fill"), QStringLiteral("xmark"),
                      QStringLiteral("hourglass"), QStringLiteral("mic.fill"), QStringLiteral("waveform"),
                      QStringLiteral("mouth.fill"), QStringLiteral("circle")};
    for (const char* arrow : {"arrow.up.left", "arrow.up", "arrow.up.right", "arrow.left", "arrow.right",
                              "arrow.down.left", "arrow.down", "arrow.down.right"})
        names << QString::fromLatin1(arrow);
    // The icons come from the built-in tones themselves, so a tone added with an icon nobody draws
    // fails here.
    for (const RewriteTone& tone : RewriteTone::englishBuiltIns()) names << tone.iconName;
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    for (const QString& name : names) {
        // A missing symbol ends the whole test at the first such name, while the ink checks below
        // go on to the next name.
        ASSERT_TRUE(hasIndicatorSymbol(name)) << name.toStdString();
        image.fill(Qt::transparent);
        QPainter painter(&image);
        EXPECT_TRUE(drawIndicatorSymbol(painter, name, QRectF(4, 4, 32, 32), Qt::white));
        // Painting has to be finished before the pixels are read.
        painter.end();
        // Something is drawn, and inside its box.
        int inked = 0, outside = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) {
                // Pixels less than half opaque are skipped, so soft antialiased edges count
                // neither as ink nor as spill.
                if (qAlpha(image.pixel(x, y)) < 128) continue;
                ++inked;
                // The symbol's box covers pixels 4 to 35, and only ink outside 2 to 37 counts as
                // spill, which allows two pixels of overshoot on each side.
                if (x < 2 || y < 2 || x > 37 || y > 37) ++outside;
            }
        EXPECT_GT(inked, 20) << name.toStdString();
        EXPECT_EQ(outside, 0) << name.toStdString();
    }
}
