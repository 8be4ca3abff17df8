// The quick-settings view and the microphone picker, offscreen: every row
// writes the setting its owner reads, the text-processing gate, the
// proofreading conflict, the default action, the hint; the picker over a real
// sound server's devices.

#include "audio/audio_input_device_store.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "llm/mlx_llm_engine.h"
#include "models/model_hub_downloader.h"
#include "llm/text_processing_service.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "settings/engine_settings_manager.h"
#include "support/fake_environment.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "ui/kit/input_device_menu.h"
#include "ui/menubar/menu_bar_view.h"
#include "ui/kit/menu_button_style.h"
#include "ui/settings/quick_settings_panel.h"
#include "ui/settings/quick_settings_view.h"
#include "ui/settings/setting_controls.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The process-wide settings store that the view's switches, the rules engine and the engine
// settings also use. Tests write to it to set the starting state and read it back to see what a
// control stored.
UserDefaults& defaults() { return UserDefaults::standard(); }
QString tr(const QString& key) { return L10n::string(key); }

// Builds the view's inputs without touching the system. The lambdas copy their arguments, so they
// stay valid after this returns. No translation or download source is set here, and the first
// test's expectations show Auto-translate following the gate in that case.
QuickSettingsSources sourcesWith(TextProcessingGate gate, QStringList tones = {},
                                 std::optional<QString> shortcut = std::nullopt) {
    QuickSettingsSources sources;
    sources.textProcessing = [gate] { return gate; };
    sources.toneIds = [tones] { return tones; };
    // Knows a name for "formal" alone. An id such as "gone" yields no name, which lets the menu
    // test check that the raw id is shown instead.
    sources.toneName = [](const QString& id) -> std::optional<QString> {
        if (id == QLatin1String("formal")) return QStringLiteral("Formal");
        return std::nullopt;
    };
    sources.toggleShortcutText = [shortcut] { return shortcut; };
    return sources;
}

const TextProcessingGate kAvailable{TextProcessingGate::Outcome::available, std::nullopt};

// Picks an entry the way a user would. Qt emits activated() on user interaction but not from
// setCurrentIndex(), so it is emitted by hand; without it a handler connected to that signal would
// not run. A value missing from the menu fails the test and returns from this helper alone; the
// calling test goes on.
void choose(QComboBox* menu, const QVariant& value) {
    const int index = menu->findData(value);
    ASSERT_GE(index, 0) << value.toString().toStdString();
    menu->setCurrentIndex(index);
    emit menu->activated(index);
}

// Gives each test its own model and a count of close requests. Views capture the fixture and point
// at its model, so they must not outlive it; tests hold them in locals, which are destroyed first.
class QuickSettingsTest : public ::testing::Test {
protected:
    // Several tests compare literal English text such as "Auto-detect" and "Formal", so the
    // language must be fixed before a view is built.
    void SetUp() override { L10n::setLanguage(QStringLiteral("en")); }
    std::unique_ptr<QuickSettingsView> view(QuickSettingsSources sources = sourcesWith(kAvailable)) {
        auto v = std::make_unique<QuickSettingsView>(&model, [this] { ++closes; }, std::move(sources));
        // isVisible() is true just for widgets whose ancestors are shown too, so without this
        // every visibility check on a row would read false.
        v->show();
        return v;
    }
    AppViewModel model{nullptr, quietEnvironment()};
    int closes = 0;
};

}  // namespace

TEST_F(QuickSettingsTest, TheTextProcessingGroupFollowsTheLanguageModelsState) {
    // Each case pairs a gate with what it should do to the rows. An unavailable gate keeps the
    // group on screen with its switches disabled, and the banner appears when the gate also
    // carries a reason.
    struct Case {
        const char* label;
        TextProcessingGate gate;
        bool groupShown;
        bool switchesEnabled;
        bool bannerShown;
    };
    const std::vector<Case> cases = {
        {"cannot run a model: left out", {TextProcessingGate::Outcome::hidden, std::nullopt}, false, false, false},
        {"available", kAvailable, true, true, false},
        {"not ready, with its reason", {TextProcessingGate::Outcome::unavailable, QStringLiteral("The model is downloading")},
         true, false, true},
        {"unavailable without a reason", {TextProcessingGate::Outcome::unavailable, std::nullopt}, true, false, false},
    };
    for (const Case& c : cases) {
        // Auto-translate is on in every case, so whether the target language row shows depends on
        // the gate and not on the switch.
        defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
        auto v = view(sourcesWith(c.gate));
        EXPECT_EQ(v->textProcessingGroup()->isVisible(), c.groupShown) << c.label;
        EXPECT_EQ(v->autoCorrectSwitch()->isEnabled(), c.switchesEnabled) << c.label;
        EXPECT_EQ(v->autoTranslateSwitch()->isEnabled(), c.switchesEnabled) << c.label;
        EXPECT_EQ(v->unavailableBanner()->isVisible(), c.bannerShown) << c.label;
        // The message is an optional and may be dereferenced here because the one case with a
        // banner is also the one whose gate has a message.
        if (c.bannerShown) EXPECT_EQ(v->unavailableBanner()->text(), *c.gate.message) << c.label;
        // The target language only while the model is available and auto-translate is on.
        EXPECT_EQ(v->targetLanguageRow()->isVisible(), c.switchesEnabled) << c.label;
    }
    // The second half holds the gate at available and varies the switch instead: the row starts
    // hidden, and one click must both store the setting and show the row in the same view.
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), false);
    auto v = view();
    EXPECT_FALSE(v->targetLanguageRow()->isVisible());
    v->autoTranslateSwitch()->click();
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("autoTranslateEnabled")));
    EXPECT_TRUE(v->targetLanguageRow()->isVisible()) << "appears at once below the switch";
    // Auto-detect comes first at index 0 and Chinese last at index 10, so ten languages follow the
    // automatic entry.
    ASSERT_EQ(v->targetLanguageMenu()->count(), 11);
    EXPECT_EQ(v->targetLanguageMenu()->itemText(0), QStringLiteral("Auto-detect"));
    EXPECT_EQ(v->targetLanguageMenu()->itemText(10), QString::fromUtf8("中文"));
    choose(v->targetLanguageMenu(), QStringLiteral("de"));
    EXPECT_EQ(model.targetLanguage(), QStringLiteral("de"));
}

// Auto-translate and its target language follow translation, which has its
// own service, not the language model; the model's download is offered only
// while it is missing from disk, and the offer closes the panel.
TEST_F(QuickSettingsTest, AutoTranslateFollowsTranslationAndTheMissingModelIsOffered) {
    // Three inputs drive three results independently: the gate's outcome decides correction, the
    // translation source decides Auto-translate, and the gate's third field decides the download
    // button. The first case has them disagree: correction off, Auto-translate on, download
    // offered.
    struct Case {
        const char* label;
        TextProcessingGate gate;
        bool translation;
        bool correctionEnabled;
        bool translateEnabled;
        bool downloadShown;
    };
    // The trailing true marks the gate as downloadable. The next gate has the same outcome and
    // also a reason but false there, so the two differ in whether the button shows.
    const TextProcessingGate missing{TextProcessingGate::Outcome::unavailable, QStringLiteral("Gemma is not downloaded"),
                                     true};
    const TextProcessingGate disabled{TextProcessingGate::Outcome::unavailable, QStringLiteral("Turned off"), false};
    const std::vector<Case> cases = {
        {"model missing, translation works", missing, true, false, true, true},
        {"model missing, no translation", missing, false, false, false, true},
        {"model off for another reason", disabled, true, false, true, false},
        {"model available, no translation", kAvailable, false, true, false, false},
        {"both", kAvailable, true, true, true, false},
    };
    for (const Case& c : cases) {
        defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
        int offers = 0;
        QuickSettingsSources sources = sourcesWith(c.gate);
        // Captures the case by reference, and the next line does the same with the counter. Both
        // outlive the view, which is declared later in the loop body and destroyed at the end of
        // each round.
        sources.translation = [&c] { return c.translation; };
        sources.offerModelDownload = [&offers] { ++offers; };
        auto v = view(std::move(sources));
        EXPECT_TRUE(v->textProcessingGroup()->isVisible()) << c.label;
        EXPECT_EQ(v->autoCorrectSwitch()->isEnabled(), c.correctionEnabled) << c.label;
        EXPECT_EQ(v->autoTranslateSwitch()->isEnabled(), c.translateEnabled) << c.label;
        EXPECT_EQ(v->targetLanguageRow()->isVisible(), c.translateEnabled) << c.label;
        EXPECT_EQ(v->downloadModelButton()->isVisible(), c.downloadShown) << c.label;
        // The banner speaks for the language model alone. In the first case it shows although
        // translation works, and in "model available, no translation" it stays hidden although
        // Auto-translate is disabled.
        EXPECT_EQ(v->unavailableBanner()->isVisible(), !c.correctionEnabled) << c.label;
        if (!c.downloadShown) continue;
        EXPECT_EQ(v->downloadModelButton()->text(), tr("textprocessing.unavailable.download"));
        // The close counter belongs to the fixture and keeps growing across the cases, so the
        // click is measured against its value just before it.
        const int before = closes;
        v->downloadModelButton()->click();
        EXPECT_EQ(offers, 1) << c.label;
        EXPECT_EQ(closes, before + 1) << c.label;
    }
    // The loop leaves the setting on. False is the value that
    // SwitchRowsWriteTheControllersSettings expects this switch to start from.
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), false);
}

TEST_F(QuickSettingsTest, TheVocabularyRowFollowsTheStoredEngine) {
    // One row serves two settings. With "fluidaudio" stored it is the boosting switch on its own
    // key; with the other engines listed here, or none stored, it is the fuzzy matching switch.
    struct Case {
        std::optional<QString> engine;
        QString title;
        QString key;
        bool startsOn;
    };
    const std::vector<Case> cases = {
        {std::nullopt, tr("quick_settings.vocabulary.fuzzy_matching"), "vocabularyFuzzyMatchingEnabled", true},
        {QStringLiteral("whisperkit"), tr("quick_settings.vocabulary.fuzzy_matching"), "vocabularyFuzzyMatchingEnabled", true},
        {QStringLiteral("qwen3"), tr("quick_settings.vocabulary.fuzzy_matching"), "vocabularyFuzzyMatchingEnabled", true},
        {QStringLiteral("apple_speech_analyzer"), tr("quick_settings.vocabulary.fuzzy_matching"),
         "vocabularyFuzzyMatchingEnabled", true},
        {QStringLiteral("fluidaudio"), tr("quick_settings.vocabulary.boosting"), "ctcVocabularyBoostingEnabled", false},
    };
    for (const Case& c : cases) {
        // Both keys are removed so that the switch shows its built-in default: on for fuzzy
        // matching, off for boosting. A value left by an earlier case would hide that.
        defaults().removeObject(QStringLiteral("vocabularyFuzzyMatchingEnabled"));
        defaults().removeObject(QStringLiteral("ctcVocabularyBoostingEnabled"));
        if (c.engine) defaults().setString(QStringLiteral("selectedTranscriptionEngine"), *c.engine);
        else defaults().removeObject(QStringLiteral("selectedTranscriptionEngine"));
        auto v = view();
        const std::string label = c.engine.value_or(QStringLiteral("automatic")).toStdString();
        EXPECT_EQ(v->vocabularyLabel()->text(), c.title) << label;
        EXPECT_EQ(v->vocabularySwitch()->key(), c.key) << label;
        EXPECT_EQ(v->vocabularySwitch()->isChecked(), c.startsOn) << label;
        v->vocabularySwitch()->click();
        // The click must land on the key of the row now shown. For "fluidaudio" the switch starts
        // off, so ctcVocabularyBoostingEnabled becomes true; for the others
        // vocabularyFuzzyMatchingEnabled becomes false.
        EXPECT_EQ(defaults().boolForKey(c.key), !c.startsOn) << label;
    }
}

TEST_F(QuickSettingsTest, SwitchingAutoCorrectOnAsksWhenTheProfilesProofreadToo) {
    // The alert needs both the profiles on and a default action that comes out as proofread.
    // Nothing stored, "rewrite:" without a tone and an unknown word all come out as proofread, so
    // they ask too; "rewrite:formal" names a tone and does not.
    struct Case {
        bool profilesOn;
        std::optional<QString> storedDefault;
        bool alert;
    };
    const std::vector<Case> cases = {
        {true, QStringLiteral("proofread"), true},
        {true, std::nullopt, true},
        {true, QStringLiteral("rewrite:"), true},
        {true, QStringLiteral("nonsense"), true},
        {false, QStringLiteral("proofread"), false},
        {true, QStringLiteral("skip"), false},
        {true, QStringLiteral("rewrite:formal"), false},
        {true, QStringLiteral("translate:fr"), false},
    };
    for (const Case& c : cases) {
        // The rules engine is shared by the whole process, so its switch is set in each case
        // rather than relied on from the previous one.
        AppRulesEngine::shared().setEnabled(c.profilesOn);
        if (c.storedDefault) defaults().setString(QStringLiteral("appRulesDefaultActionKey"), *c.storedDefault);
        else defaults().removeObject(QStringLiteral("appRulesDefaultActionKey"));
        // Starting from off makes the first click below the one that switches auto-correct on,
        // which is the direction that may ask.
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
        auto v = view();
        const std::string label = c.storedDefault.value_or(QStringLiteral("(none)")).toStdString() +
                                  (c.profilesOn ? " profiles on" : " profiles off");
        v->autoCorrectSwitch()->click();
        // The setting is already stored while the alert is still open: the question comes after
        // the switch has taken effect and does not hold it back.
        EXPECT_TRUE(defaults().boolForKey(QStringLiteral("autoCorrectEnabled"))) << label;
        EXPECT_EQ(v->showingProofreadConflictAlert(), c.alert) << label;
        // Where no alert was raised there is nothing to close. Where one was, it has to go first,
        // so that the check after the second click sees what that click does and not a leftover
        // alert.
        if (v->conflictAlert()) v->conflictAlert()->close();
        // Switching it off never asks.
        v->autoCorrectSwitch()->click();
        EXPECT_FALSE(v->showingProofreadConflictAlert()) << label;
    }
}

TEST_F(QuickSettingsTest, TheConflictAlertKeepsProofreadingInOnePlace) {
    // These three values together are what raises the alert: profiles on, proofreading as their
    // default action, and auto-correct off so that a click switches it on.
    AppRulesEngine::shared().setEnabled(true);
    defaults().setString(QStringLiteral("appRulesDefaultActionKey"), QStringLiteral("proofread"));
    defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
    {
        auto v = view();
        v->autoCorrectSwitch()->click();
        ASSERT_TRUE(v->showingProofreadConflictAlert());
        EXPECT_EQ(v->conflictAlert()->windowTitle(), tr("profiles.rules.proofread_conflict.title"));
        EXPECT_EQ(v->conflictAlert()->buttons().size(), 2);
        // Keeping proofreading in the profiles takes back the switch and leaves the default action
        // alone. That is again the starting state, so the second view below can raise the alert
        // without new setup. The button is found by object name, so its wording may change freely.
        v->conflictAlert()->findChild<QPushButton*>(QStringLiteral("conflictKeepInProfiles"))->click();
        EXPECT_FALSE(defaults().boolForKey(QStringLiteral("autoCorrectEnabled")));
        EXPECT_FALSE(v->autoCorrectSwitch()->isChecked());
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("appRulesDefaultActionKey")), QStringLiteral("proofread"));
    }
    auto v = view();
    v->autoCorrectSwitch()->click();
    ASSERT_TRUE(v->showingProofreadConflictAlert());
    // The opposite answer: auto-correct stays on and the profiles' default action becomes "skip",
    // so text is not proofread in both places.
    v->conflictAlert()->findChild<QPushButton*>(QStringLiteral("conflictKeepInSettings"))->click();
    EXPECT_TRUE(v->autoCorrectSwitch()->isChecked());
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("appRulesDefaultActionKey")), QStringLiteral("skip"));
    // The change must show in the open view as well as in the store: both the view's own key and
    // the menu's selected entry have to move from proofread to skip.
    EXPECT_EQ(v->defaultActionKey(), QStringLiteral("skip"));
    EXPECT_EQ(v->defaultActionMenu()->currentData().toString(), QStringLiteral("skip"));
    EXPECT_FALSE(v->showingProofreadConflictAlert());
}

TEST_F(QuickSettingsTest, TheDefaultActionMenuOffersSkipProofreadAndEveryTone) {
    AppRulesEngine::shared().setEnabled(false);
    auto hidden = view(sourcesWith(kAvailable, {QStringLiteral("formal"), QStringLiteral("gone")}));
    EXPECT_FALSE(hidden->defaultActionRow()->isVisible()) << "only while the profiles are on";
    // The row's switch goes through to the rules engine and its stored key. It also leaves the
    // profiles on, so the views built below show the default action's row.
    hidden->profilesSwitch()->click();
    EXPECT_TRUE(AppRulesEngine::shared().isEnabled());
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("appRulesEngineEnabled")));
    EXPECT_TRUE(hidden->defaultActionRow()->isVisible());

    // The expected selection for a stored action. With no current entry a combo box returns
    // invalid data, which reads as an empty string; that happens for a translate action, which the
    // menu does not list, and for a tone that is not among the ids given.
    struct Case {
        std::optional<QString> stored;
        QString selected;  // empty: no entry
    };
    const std::vector<Case> cases = {
        {std::nullopt, QStringLiteral("proofread")},
        {QStringLiteral("skip"), QStringLiteral("skip")},
        {QStringLiteral("rewrite:formal"), QStringLiteral("rewrite:formal")},
        {QStringLiteral("translate:fr"), QString()},
        {QStringLiteral("rewrite:removed"), QString()},
        {QStringLiteral("rewrite:"), QStringLiteral("proofread")},
    };
    for (const Case& c : cases) {
        if (c.stored) defaults().setString(QStringLiteral("appRulesDefaultActionKey"), *c.stored);
        else defaults().removeObject(QStringLiteral("appRulesDefaultActionKey"));
        auto v = view(sourcesWith(kAvailable, {QStringLiteral("formal"), QStringLiteral("gone")}));
        const std::string label = c.stored.value_or(QStringLiteral("(none)")).toStdString();
        // The list does not depend on what is stored: skip, proofread, then one rewrite entry per
        // tone id in the order the source gives them. "gone" is listed although it has no name.
        EXPECT_EQ(v->defaultActionEntries(),
                  (QStringList{"skip", "proofread", "rewrite:formal", "rewrite:gone"}));
        EXPECT_EQ(v->defaultActionMenu()->currentData().toString(), c.selected) << label;
        // Nothing is written on appearing: a translate action stays stored.
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("appRulesDefaultActionKey")), c.stored) << label;
    }
    auto v = view(sourcesWith(kAvailable, {QStringLiteral("formal"), QStringLiteral("gone")}));
    QComboBox* menu = v->defaultActionMenu();
    EXPECT_EQ(menu->itemText(0), tr("rule_action.display.skip"));
    EXPECT_EQ(menu->itemText(1), tr("rule_action.display.proofread"));
    EXPECT_EQ(menu->itemText(2), tr("rule_action.display.rewrite_prefix") + QString::fromUtf8(" · Formal"));
    // With no name to show, the entry falls back to the tone's id.
    EXPECT_EQ(menu->itemText(3), tr("rule_action.display.rewrite_prefix") + QString::fromUtf8(" · gone"));
    choose(menu, QStringLiteral("rewrite:formal"));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("appRulesDefaultActionKey")), QStringLiteral("rewrite:formal"));
    // The choice has to reach the engine as a parsed action as well as the store as a string,
    // since the profiles act on the engine's value.
    EXPECT_EQ(AppRulesEngine::shared().defaultAction(), RuleAction::rewrite(QStringLiteral("formal")));
    // Display names also cover translate actions, which the menu itself does not offer. A known
    // code gives the language's name, as "fr" gives French; an unknown one gives the code in
    // capitals, as "zz" gives ZZ.
    EXPECT_EQ(QuickSettingsView::actionDisplayName(RuleAction::translate(QStringLiteral("fr")), {}),
              tr("rule_action.display.translate_prefix") + QString::fromUtf8(" · French"));
    EXPECT_EQ(QuickSettingsView::actionDisplayName(RuleAction::translate(QStringLiteral("zz")), {}),
              tr("rule_action.display.translate_prefix") + QString::fromUtf8(" · ZZ"));
}

TEST_F(QuickSettingsTest, SwitchRowsWriteTheControllersSettings) {
    auto v = view();
    // Each switch is checked in both directions on one open view: a click must reach the store,
    // and a write to the store must reach the switch. defaultValue is both the state expected at
    // first and the value written back.
    struct Case {
        StoredSwitch* control;
        QString key;
        bool defaultValue;
    };
    const std::vector<Case> cases = {
        {v->voiceCommandsSwitch(), QStringLiteral("voiceCommandsEnabled"), false},
        {v->directInjectionSwitch(), QStringLiteral("skipPreviewEnabled"), true},
        {v->autoTranslateSwitch(), QStringLiteral("autoTranslateEnabled"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.control->isChecked(), c.defaultValue) << qPrintable(c.key);
        c.control->click();
        EXPECT_EQ(defaults().boolForKey(c.key), !c.defaultValue) << qPrintable(c.key);
        // Changes made elsewhere show at once.
        defaults().setBool(c.key, c.defaultValue);
        // No events are processed between the write and this check, so the switch has to take the
        // new value during the write itself.
        EXPECT_EQ(c.control->isChecked(), c.defaultValue) << qPrintable(c.key);
    }
}

TEST_F(QuickSettingsTest, EngineAndLanguageChoicesReachTheEngineSettings) {
    EngineSettingsManager& engines = EngineSettingsManager::shared();
    auto v = view();
    // The engine list is filled in the background. Without this wait the menu could be compared
    // with a list that is still empty or about to change.
    ASSERT_TRUE(waitUntil([&] { return !engines.isLoading() && !engines.availableEngines().isEmpty(); }, 10000));
    QComboBox* engine = v->engineMenu();
    // The extra entry is the automatic choice at index 0, which belongs to no engine.
    ASSERT_EQ(engine->count(), engines.availableEngines().size() + 1);
    EXPECT_EQ(engine->itemText(0), tr("quick_settings.engine.automatic"));
    // Taken from the live list rather than named, so the test does not depend on which engines
    // this machine offers.
    const EngineType pick = engines.availableEngines().constLast();
    choose(engine, rawValue(pick));
    EXPECT_EQ(engines.selectedEngine(), pick);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")), rawValue(pick));
    EXPECT_EQ(engines.effectiveEngine(), pick);
    // The automatic entry carries an empty string as its data. Choosing it clears the selection
    // and removes the stored key altogether, so "automatic" and "never chosen" are the same state.
    choose(engine, QString());
    EXPECT_EQ(engines.selectedEngine(), std::nullopt);
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("selectedTranscriptionEngine")));

    QComboBox* language = v->languageMenu();
    // The count includes the "auto" entry, which is the one selected while no language has been
    // chosen.
    ASSERT_EQ(language->count(), 31);
    EXPECT_EQ(language->currentData().toString(), QStringLiteral("auto"));
    choose(language, QStringLiteral("fr"));
    EXPECT_EQ(engines.selectedTranscriptionLanguage(), TranscriptionLanguage::french);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionLanguage")), QStringLiteral("fr"));
}

TEST_F(QuickSettingsTest, TheHintNamesTheShortcutAndAllSettingsOpensTheWindowWithoutAPage) {
    // In Linux words: without a recorded shortcut, the declared Super+Alt+Q.
    EXPECT_EQ(view(sourcesWith(kAvailable, {}, std::nullopt))->hotkeyHint(), QStringLiteral("Super+Alt+Q to toggle"));
    EXPECT_EQ(view(sourcesWith(kAvailable, {}, QStringLiteral("Ctrl+Shift+D")))->hotkeyHint(),
              QStringLiteral("Ctrl+Shift+D to toggle"));
    // The system's source reads the shortcut registry.
    KeyboardShortcuts::shared().setShortcut(QStringLiteral("toggleQuickSettings"), std::nullopt);
    // With the shortcut cleared the source reports none, which is the input that makes the view
    // fall back to the declared shortcut in its hint.
    EXPECT_EQ(QuickSettingsSources::system().toggleShortcutText(), std::nullopt);
    KeyboardShortcuts::shared().setShortcut(QStringLiteral("toggleQuickSettings"), KeyCombination{'q', ModifierFlag::control});
    EXPECT_EQ(QuickSettingsSources::system().toggleShortcutText(), QStringLiteral("Ctrl+Q"));

    std::vector<QVariantMap> posts;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("openSettings"), &context,
                                                    [&](const QVariantMap& info) { posts.push_back(info); });
    auto v = view();
    v->allSettingsButton()->click();
    ASSERT_EQ(posts.size(), 1u);
    // A page could be named in the notification or left in the stored key checked next. Both must
    // be empty for the window to open without one.
    EXPECT_TRUE(posts[0].isEmpty());
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("pendingInitialSettingsTab")));
    // Opening the settings window also asks the panel to close, so the close button that follows
    // brings the count to two.
    EXPECT_EQ(closes, 1);
    v->closeButton()->click();
    EXPECT_EQ(closes, 2);
}

TEST(QuickSettingsGate, TheLanguageModelsSevenStatesMapToThreeOutcomes) {
    L10n::setLanguage(QStringLiteral("en"));
    using Kind = AppleIntelligenceAvailability::Kind;
    using Outcome = TextProcessingGate::Outcome;
    // Covers every outcome: one state makes the rows usable, two leave the group out entirely, and
    // the remaining four show it disabled with a reason.
    const std::vector<std::pair<Kind, Outcome>> cases = {
        {Kind::available, Outcome::available},         {Kind::deviceNotEligible, Outcome::hidden},
        {Kind::requiresMacOS26, Outcome::hidden},      {Kind::notEnabled, Outcome::unavailable},
        {Kind::modelNotReady, Outcome::unavailable},   {Kind::unsupportedLocale, Outcome::unavailable},
        {Kind::other, Outcome::unavailable},
    };
    for (const auto& [kind, outcome] : cases) {
        // The detail text is arbitrary. The gate's message is compared with the service's own
        // message for the same availability, so the test checks that the wording is passed on, not
        // what it says.
        const AppleIntelligenceAvailability availability = AppleIntelligenceAvailability::make(kind, QStringLiteral("x"));
        const TextProcessingGate gate = textProcessingGate(availability);
        EXPECT_EQ(gate.outcome, outcome) << int(kind);
        if (outcome == Outcome::unavailable)
            EXPECT_EQ(gate.message, TextProcessingService::unavailabilityMessage(availability)) << int(kind);
    }
    EXPECT_EQ(textProcessingGate(AppleIntelligenceAvailability::make(Kind::modelNotReady)).message,
              tr("textprocessing.unavailable.downloading"));
    // Only a model missing from disk can be offered for download.
    for (const auto& [kind, outcome] : cases)
        EXPECT_EQ(textProcessingGate(AppleIntelligenceAvailability::make(kind)).downloadable, kind == Kind::modelNotReady)
            << int(kind);
}

// This system's model is the local Gemma model: with nothing on disk the
// rows are shown switched off, with what is missing and its download; with
// the generated Gemma export on disk they are offered. Translation works
// either way, and so does Auto-translate.
TEST(QuickSettingsGate, OnThisSystemTheRowsFollowTheLocalModelOnDisk) {
    L10n::setLanguage(QStringLiteral("en"));
    // The first half needs a system without a model on disk, whatever ran before.
    TestEnvironment::resetSettingsAndModelCache();
    // The same sources object is asked again after the download, so its answers must be worked out
    // on each call rather than fixed when it is created.
    const QuickSettingsSources sources = QuickSettingsSources::system();
    const TextProcessingGate missing = sources.textProcessing();
    EXPECT_EQ(missing.outcome, TextProcessingGate::Outcome::unavailable);
    EXPECT_TRUE(missing.downloadable);
    ASSERT_TRUE(missing.message);
    EXPECT_TRUE(missing.message->contains(QStringLiteral("Gemma 4 E2B"))) << qPrintable(*missing.message);
    EXPECT_TRUE(missing.message->contains(QStringLiteral("3.4 GB"))) << qPrintable(*missing.message);
    // Calling an empty std::function throws, so its presence is checked first. The system's
    // sources do set it, unlike the ones from sourcesWith().
    ASSERT_TRUE(sources.translation);
    EXPECT_TRUE(sources.translation());

    // The download offered raises the service's question.
    TextProcessingService::shared().setSystemModelNeedsDownload(false);
    sources.offerModelDownload();
    EXPECT_TRUE(TextProcessingService::shared().systemModelNeedsDownload());
    // The flag lives in the shared service, so the question raised above is withdrawn again before
    // the test goes on.
    TextProcessingService::shared().setSystemModelNeedsDownload(false);

    // The user's download of the generated export, from a hub on 127.0.0.1.
    hubtest::HubServer hub;
    ASSERT_TRUE(hub.listening());
    // Publishes each generated file under its relative name, so that the downloader finds the same
    // layout on the local hub as in the fixture's folder.
    for (const QString& file : gemma_fixture::modelFiles())
        hub.addFile(file, readFileBytes(gemma_fixture::modelFolder() + QLatin1Char('/') + file),
                    file.startsWith(QLatin1String("onnx/")));
    hub.setCommit(hubtest::kCommit);
    // Must be stored before load() below, which fetches the files from the address set here.
    defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
    QCoro::waitFor(MLXLLMEngine::shared().load(MLXModelChoice::gemma4_e2b));
    // Drops the model from memory while its files stay. The checks that follow therefore show that
    // the gate goes by what is on disk and not by a loaded model.
    MLXLLMEngine::shared().unload();
    ASSERT_TRUE(MLXLLMEngine::shared().isDownloaded(MLXModelChoice::gemma4_e2b));
    EXPECT_EQ(sources.textProcessing().outcome, TextProcessingGate::Outcome::available);

    AppViewModel model{nullptr, quietEnvironment()};
    // Needed for the target language row, which stays hidden while Auto-translate is off even when
    // everything is available.
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
    QuickSettingsView view(&model, [] {}, QuickSettingsSources::system());
    view.show();
    EXPECT_TRUE(view.textProcessingGroup()->isVisible());
    EXPECT_TRUE(view.autoCorrectSwitch()->isEnabled());
    EXPECT_TRUE(view.autoTranslateSwitch()->isVisible());
    EXPECT_TRUE(view.autoTranslateSwitch()->isEnabled());
    EXPECT_TRUE(view.targetLanguageRow()->isVisible());
    EXPECT_FALSE(view.unavailableBanner()->isVisible());
    EXPECT_FALSE(view.downloadModelButton()->isVisible());
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), false);
    // Puts back the state the test began with, so the downloaded export does not make the model
    // look available to a later test.
    TestEnvironment::resetSettingsAndModelCache();
}

TEST(QuickSettingsPlacement, NearThePointerInsideTheVisibleAreaAndOnlyMostlyOnScreenPositions) {
    const QRect area(0, 0, 1280, 800);
    const QSize size(260, 400);
    struct Case {
        QPoint pointer;
        QPoint expected;
    };
    // The panel goes 20 to the right of and below the pointer, then is kept 10 inside the area.
    // From (1270, 790) the wanted (1290, 810) is pulled back to (1010, 390); from (-50, -50) the
    // wanted (-30, -30) is pushed in to (10, 10).
    const std::vector<Case> cases = {
        {{300, 200}, {320, 220}},
        {{1270, 790}, {1280 - 260 - 10, 800 - 400 - 10}},
        {{0, 0}, {20, 20}},
        {{-50, -50}, {10, 10}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuickSettingsPanel::positionNearPointer(c.pointer, size, area), c.expected)
            << c.pointer.x() << "," << c.pointer.y();
    // Too small a screen: the left margin wins, and the top edge stays on it.
    EXPECT_EQ(QuickSettingsPanel::positionNearPointer({50, 50}, size, QRect(0, 0, 200, 300)), QPoint(10, 0));
    // Wanted is (70, 70), but the bottom limit is 300 - 295 - 10 = -5. The top edge is then held
    // at 0, giving up the margin, while x has room and stays at 70.
    EXPECT_EQ(QuickSettingsPanel::positionNearPointer({50, 50}, {260, 295}, QRect(0, 0, 1280, 300)), QPoint(70, 0));

    const QList<QRect> screens{area};
    // A position counts when at least half of the panel is on a screen. With a width of 260,
    // showing 130 passes and showing 129 fails; with a height of 400, showing 199 fails in the
    // same way.
    EXPECT_TRUE(QuickSettingsPanel::mostlyOnScreen(QRect(QPoint(0, 0), size), screens));
    EXPECT_TRUE(QuickSettingsPanel::mostlyOnScreen(QRect(QPoint(1280 - 130, 0), size), screens)) << "exactly half";
    EXPECT_FALSE(QuickSettingsPanel::mostlyOnScreen(QRect(QPoint(1280 - 129, 0), size), screens));
    EXPECT_FALSE(QuickSettingsPanel::mostlyOnScreen(QRect(QPoint(0, 800 - 199), size), screens));
}

TEST(QuickSettingsPanel, AToggleWhileFadingHidesItAndTheCloseActionAfterwardsDoesNothing) {
    // One panel serves the whole process, so each test gives it its own sources and has to leave
    // it closed.
    QuickSettingsPanel& quick = QuickSettingsPanel::shared();
    quick.setSources(sourcesWith(kAvailable));
    quick.toggle(nullptr);
    ASSERT_TRUE(quick.isVisible());
    QuickSettingsView* view = quick.view();
    ASSERT_NE(view, nullptr);
    // Hidden while it fades in, then toggled again while it fades out.
    quick.toggle(nullptr);
    EXPECT_TRUE(quick.isFadingOut());
    EXPECT_TRUE(quick.isVisible()) << "a fading panel still counts as visible";
    // The saved state changes when the hiding starts, not when the fade ends, so a panel caught
    // halfway through its fade is already remembered as closed.
    EXPECT_FALSE(quick.savedVisible());
    // A toggle that lands during the fade must not bring the panel back: it still ends up
    // released, and the saved state stays closed.
    quick.toggle(nullptr);
    EXPECT_TRUE(waitUntil([&] { return quick.panel() == nullptr; }));
    EXPECT_FALSE(quick.isVisible());
    EXPECT_FALSE(quick.savedVisible());

    // Shown: every return to idle brings it to the front without rebuilding it.
    quick.toggle(nullptr);
    // Kept to compare after restoreIfNeeded(): the same pointer means the open panel was reused
    // and not built again.
    QWidget* panel = quick.panel();
    quick.restoreIfNeeded(nullptr);
    EXPECT_EQ(quick.panel(), panel);
    // A QPointer turns null when its object is destroyed, so the check below proves the view was
    // deleted; a plain pointer could not show that.
    QPointer<QuickSettingsView> shown = quick.view();
    quick.hide();
    // The panel goes away at the end of its fade and not inside hide(), so its release has to be
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return quick.panel() == nullptr; }));
    EXPECT_TRUE(shown.isNull()) << "released with its panel";
    quick.restoreIfNeeded(nullptr);
    EXPECT_EQ(quick.panel(), nullptr) << "not open at the last hiding: stays closed";
}

TEST(QuickSettingsPanel, OnAScreenShorterThanItsRowsThePanelFitsTheScreenAndScrollsAndFollowsItsRows) {
    QuickSettingsPanel& quick = QuickSettingsPanel::shared();
    quick.setSources(sourcesWith(kAvailable));
    // The application font is global. It is kept here so that the second half, and the tests after
    // this one, get the usual size back.
    const QFont original = QApplication::font();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // A font large enough for the rows to need more than the screen's height.
    QFont larger = original;
    larger.setPointSizeF(original.pointSizeF() * 4);
    QApplication::setFont(larger);
    // Left by the user low on the screen: it moves up as far as it must.
    defaults().setInteger(QStringLiteral("quickSettingsPanelX"), 10);
    // Halfway down, a panel with rows taller than the screen cannot fit below its stored position,
    // so showing it there forces the move.
    defaults().setInteger(QStringLiteral("quickSettingsPanelY"), area.height() / 2);
    quick.show(nullptr);
    ASSERT_TRUE(waitUntil([&] { return quick.panel() && quick.panel()->isVisible(); }));
    QWidget* panel = quick.panel();
    QuickSettingsView* view = quick.view();
    ASSERT_GT(view->sizeHint().height(), area.height()) << "the case needs rows taller than the screen";
    const QRect frame = panel->frameGeometry();
    // Its height within the screen's (its width is the rows' own).
    EXPECT_TRUE(frame.top() >= area.top() && frame.bottom() <= area.bottom()) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
                                      << " in " << area.width() << "x" << area.height();
    auto* scroll = panel->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->widget(), view);
    // A scroll bar's maximum is above zero when the content is larger than the viewport, so this
    // tells a scrolling panel from one that merely cuts its rows off.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the rows scroll";
    quick.hide();
    ASSERT_TRUE(waitUntil([&] { return quick.panel() == nullptr; }));

    // At the usual font it is as tall as its rows, and grows with them.
    QApplication::setFont(original);
    // With the profiles off the default action's row is hidden, which leaves the panel one row to
    // grow by when the switch is clicked below.
    AppRulesEngine::shared().setEnabled(false);
    quick.show(nullptr);
    ASSERT_TRUE(waitUntil([&] { return quick.panel() && quick.panel()->isVisible(); }));
    // Hiding released the first panel and its view, so both pointers must be fetched again before
    // use.
    panel = quick.panel();
    view = quick.view();
    EXPECT_EQ(panel->findChild<QScrollArea*>()->verticalScrollBar()->maximum(), 0);
    const int before = panel->height();
    EXPECT_GE(before, view->sizeHint().height());
    ASSERT_FALSE(view->profilesSwitch()->isChecked());
    view->profilesSwitch()->click();  // shows the default action's row
    // The panel's height may follow the rows after the click has returned, so growth is waited for
    // here and shrinking below.
    ASSERT_TRUE(waitUntil([&] { return panel->height() > before; })) << before;
    EXPECT_GE(panel->height(), view->sizeHint().height());
    view->profilesSwitch()->click();
    // Back to exactly the first height: the panel must give up the space of the hidden row. This
    // also leaves the profiles off again.
    ASSERT_TRUE(waitUntil([&] { return panel->height() == before; })) << panel->height();
    quick.hide();
    ASSERT_TRUE(waitUntil([&] { return quick.panel() == nullptr; }));
}

// ---- The microphone picker over a real sound server ------------------------------

namespace {

// Runs a sound server for each test and a device store listening to it. The server is declared
// before the store, so the store is destroyed first, while the server still exists.
class InputDeviceMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::setLanguage(QStringLiteral("en"));
        // A fatal failure in SetUp keeps the test body from running, so the tests may rely on a
        // working server and at least one listed device.
        ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
        store = std::make_unique<AudioInputDeviceStore>();
        ASSERT_TRUE(waitUntil([&] { return !store->devices().empty(); }, 5000));
    }
    static QStringList checked(const std::vector<InputDeviceMenu::Entry>& entries) {
        QStringList list;
        for (const auto& e : entries)
            if (e.checked) list << (e.uid.isEmpty() ? QStringLiteral("(default)") : e.uid);
        return list;
    }
    PulseServerFixture pulse;
    std::unique_ptr<AudioInputDeviceStore> store;
};

}  // namespace

TEST_F(InputDeviceMenuTest, TheCheckmarkFollowsTheStoredChoice) {
    // A stored device that is not connected gets no mark, and the mark does not fall back to the
    // system default either; that entry is marked when nothing is stored.
    struct Case {
        const char* label;
        std::optional<QString> stored;
        QStringList checkedUIDs;
    };
    const std::vector<Case> cases = {
        {"nothing stored: the system default", std::nullopt, {"(default)"}},
        {"a connected device", QStringLiteral("virtmic"), {"virtmic"}},
        {"an unplugged device: none", QStringLiteral("usb-headset"), {}},
    };
    for (const Case& c : cases) {
        if (c.stored) defaults().setString(QStringLiteral("preferredInputDeviceUID"), *c.stored);
        else defaults().removeObject(QStringLiteral("preferredInputDeviceUID"));
        const auto entries = InputDeviceMenu::entries(store.get(), InputDeviceMenu::preferredUID());
        EXPECT_EQ(checked(entries), c.checkedUIDs) << c.label;
        // Default, separator and one device are the least the checks below index into, so a
        // shorter list has to stop the test here.
        ASSERT_GE(entries.size(), 3u);
        EXPECT_EQ(entries[0].kind, InputDeviceMenu::Entry::Kind::systemDefault) << c.label;
        EXPECT_EQ(entries[0].title, tr("settings.input_device.system_default"));
        EXPECT_EQ(entries[1].kind, InputDeviceMenu::Entry::Kind::separator);
        EXPECT_EQ(entries[2].uid, QStringLiteral("virtmic"));
        EXPECT_EQ(entries[2].title, QStringLiteral("Virtual_Microphone"));
    }
    // The unplugged device is not listed; choosing the default puts the mark back.
    InputDeviceMenu menu(store.get());
    // The loop's last case left the unplugged headset stored, so this menu starts without a mark
    // on the default and has three actions: default, separator and the connected device.
    menu.rebuildMenu();
    QList<QAction*> actions = menu.menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_FALSE(actions[0]->property("checkmark").toBool());
    actions[0]->trigger();
    // Choosing the default stores an empty UID instead of removing the key. The rebuilt menu below
    // must treat that like nothing stored and mark the default.
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("preferredInputDeviceUID")), QString());
    // The marks are set while the menu is being built, so it is rebuilt and its actions fetched
    // again before looking at them.
    menu.rebuildMenu();
    EXPECT_TRUE(menu.menu()->actions()[0]->property("checkmark").toBool());
    menu.menu()->actions()[2]->trigger();
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("preferredInputDeviceUID")), QStringLiteral("virtmic"));
}

TEST_F(InputDeviceMenuTest, TheFallbackNoticeHeadsTheMenuUntilTheUserPicks) {
    defaults().setString(QStringLiteral("preferredInputDeviceUID"), QStringLiteral("virtmic"));
    // The notice is raised by handing the store a fallback directly, so no device has to disappear
    // from the server during the test.
    store->updateFallbackNotice({QStringLiteral("virtmic"), QStringLiteral("Virtual_Microphone"), QStringLiteral("studio"), true});
    ASSERT_TRUE(store->fallbackNotice());
    InputDeviceMenu menu(store.get());
    menu.rebuildMenu();
    QList<QAction*> actions = menu.menu()->actions();
    // The notice and its separator come before the usual three: default, separator and device.
    ASSERT_GE(actions.size(), 5);
    EXPECT_EQ(actions[0]->text(), *store->fallbackNotice());
    // The notice is there to be read, so its entry cannot be chosen.
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->isSeparator());
    // The device actually recording carries the mark; picking it again still clears the notice.
    QAction* device = actions.back();
    EXPECT_TRUE(device->property("checkmark").toBool());
    // The device picked is the one already stored, so the setting does not change; the notice must
    // be cleared by the act of picking and not by a changed value.
    device->trigger();
    EXPECT_FALSE(store->fallbackNotice());
    menu.rebuildMenu();
    EXPECT_EQ(menu.menu()->actions()[0]->text(), tr("settings.input_device.system_default"));
}

TEST_F(InputDeviceMenuTest, TwoDevicesOfOneNameAreTwoItemsAndTheMenuFollowsTheServer) {
    // Adds a second source fed by the same monitor, with a different source name but the same
    // description. The menu takes its UID from the first and its title from the second.
    pulse.pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                 QStringLiteral("master=virtmic_sink.monitor"), QStringLiteral("source_name=virtmic2"),
                 QStringLiteral("source_properties=device.description=Virtual_Microphone")});
    // The store made in SetUp must notice the new source by itself; it is neither recreated nor
    // asked to refresh.
    ASSERT_TRUE(waitUntil([&] { return store->devices().size() == 2; }, 5000));
    defaults().setString(QStringLiteral("preferredInputDeviceUID"), QStringLiteral("virtmic2"));
    const auto entries = InputDeviceMenu::entries(store.get(), InputDeviceMenu::preferredUID());
    std::vector<InputDeviceMenu::Entry> devices;
    for (const auto& e : entries)
        if (e.kind == InputDeviceMenu::Entry::Kind::device) devices.push_back(e);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].title, devices[1].title);
    EXPECT_NE(devices[0].uid, devices[1].uid);
    // One mark for two equal titles: the match goes by UID, so the twin "virtmic" stays unmarked.
    EXPECT_EQ(checked(entries), QStringList{"virtmic2"});

    // The menu bar's window carries the same picker.
    AppViewModel::Environment env = quietEnvironment();
    // Gives the quiet environment a real device store. It has to be set before the model is built,
    // because the model receives the environment in its constructor.
    env.makeInputDeviceStore = [] { return std::make_unique<AudioInputDeviceStore>(); };
    AppViewModel model(nullptr, env);
    MenuBarView bar(&model);
    ASSERT_NE(bar.inputDeviceMenu(), nullptr);
    EXPECT_EQ(bar.inputDeviceMenu()->text(), tr("menu.input_device"));
}

TEST(InputDeviceMenuWithoutMicrophones, ShowsTheDefaultAndNone) {
    L10n::setLanguage(QStringLiteral("en"));
    // This server offers nothing but a monitor source, which is the sound of an output and not a
    // microphone, so the store has to leave it out of the list.
    PulseServerFixture pulse(PulseServerFixture::Sources::monitorOnly);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    AudioInputDeviceStore store;
    // An empty list is the expected result here, and a store that has not heard from the server
    // yet looks the same. Waiting for the first listing tells the two apart.
    ASSERT_TRUE(waitUntil([&] { return store.hasListed(); }, 5000));
    const auto entries = InputDeviceMenu::entries(&store, QString());
    // With no devices the separator is dropped as well: just the default, marked because no device
    // is preferred, and the entry saying there are none.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, InputDeviceMenu::Entry::Kind::systemDefault);
    EXPECT_TRUE(entries[0].checked);
    EXPECT_EQ(entries[1].kind, InputDeviceMenu::Entry::Kind::none);
    EXPECT_EQ(entries[1].title, tr("settings.input_device.none"));
    EXPECT_EQ(InputDeviceMenu::entries(nullptr, QString()).size(), 2u) << "no store: no devices";
}

TEST_F(QuickSettingsTest, TheTogglesAreTheSettingsSwitchesAndEveryRowLinesUpWithTheMicrophoneRow) {
    auto v = view();
    v->resize(v->sizeHint());
    // Lets pending layout work finish after the resize; positions read before that could be those
    // of the old size.
    QCoreApplication::processEvents();
    // No check box: every toggle is the switch the settings window shows, named
    // by its row.
    EXPECT_TRUE(v->findChildren<QCheckBox*>().isEmpty());
    for (StoredSwitch* toggle : {v->autoCorrectSwitch(), v->autoTranslateSwitch(), v->vocabularySwitch(),
                                 v->voiceCommandsSwitch(), v->profilesSwitch(), v->directInjectionSwitch()}) {
        EXPECT_NE(qobject_cast<settings_ui::SwitchButton*>(toggle), nullptr) << qPrintable(toggle->key());
        EXPECT_FALSE(toggle->accessibleName().isEmpty()) << qPrintable(toggle->key());
    }
    // The symbols stand in the microphone row's icon column and the titles
    // start where its title does.
    InputDeviceMenu* microphone = v->microphoneMenu();
    // The middle of the microphone row's icon column, in the view's coordinates. With a padding of
    // 10 and a column of 20, for example, it would lie 20 from the row's left edge; with a spacing
    // of 6 the titles would start at 36.
    const int iconCentre =
        microphone->mapTo(v.get(), QPoint(MenuButtonContent::sidePadding() + microphone->iconColumn() / 2, 0)).x();
    const int titleLeft = microphone
                              ->mapTo(v.get(), QPoint(MenuButtonContent::sidePadding() + microphone->iconColumn() +
                                                          MenuButtonContent::iconSpacing(),
                                                      0))
                              .x();
    int rows = 0;
    for (QLabel* symbol : v->findChildren<QLabel*>()) {
        // Finds the rows by their symbols: labels without a picture are plain text, and
        // isVisibleTo() skips rows that are hidden in this state and so have no settled position.
        if (symbol->pixmap().isNull() || !symbol->isVisibleTo(v.get())) continue;
        QWidget* row = symbol->parentWidget();
        ASSERT_NE(row->layout(), nullptr);
        ASSERT_GE(row->layout()->count(), 2);
        // Relies on each row's layout holding the symbol first and its title second. A row built
        // in another order would be measured at the wrong widget.
        QWidget* title = row->layout()->itemAt(1)->widget();
        ASSERT_NE(title, nullptr);
        // The title may be something other than a label, in which case its object name is used.
        // The name serves the failure messages alone.
        const QString name = qobject_cast<QLabel*>(title) ? qobject_cast<QLabel*>(title)->text() : title->objectName();
        // One pixel is allowed for rounding: the centre of a 16 wide QRect is 7, while half of a
        // 16 wide column is 8. The titles compare left edges, which need no halving, so they must
        // match exactly.
        EXPECT_NEAR(symbol->mapTo(v.get(), symbol->rect().center()).x(), iconCentre, 1) << qPrintable(name);
        EXPECT_EQ(title->mapTo(v.get(), QPoint(0, 0)).x(), titleLeft) << qPrintable(name);
        ++rows;
    }
    // Without this the test would pass when no symbol was found and nothing was measured.
    EXPECT_GT(rows, 0);
}
