// The post-processing page over the real user defaults (a settings file of
// the test's own), planted availabilities of translation and correction and a
// voice-command registry over files in a temporary folder: which sections,
// rows, footers and notices show for each availability, setting and engine;
// the names-and-terms text cut at 200 characters with its counter; the
// proofread conflict and what each of its answers stores; the command list's
// disclosure from the keyboard, remembered across pages; this system's own
// availabilities. Offscreen.

#include "core/l10n.h"
#include "llm/text_processing_service.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "support/test_support.h"
#include "text/voice_command_registry.h"
#include "ui/settings/profiles_settings_view.h"
#include "ui/kit/widgets.h"
#include "ui/settings/voice_command_edit_sheet.h"
#include "ui/settings/voice_command_list_view.h"
#include "ui/settings/voice_commands_settings_view.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using Kind = AppleIntelligenceAvailability::Kind;
using Outcome = TextProcessingGate::Outcome;

UserDefaults& defaults() { return UserDefaults::standard(); }

// The raw string literal leaves \n as a JSON escape for the parser to turn into a line break. The
// order matters: the comma command is second, and the restart test takes it as
// builtInCommands().at(1).
const QByteArray kBuiltIn = R"({
  "version": 1,
  "commands": [
    {"category": "lineBreak", "phrases": ["new line"], "replacement": "\n"},
    {"category": "punctuation", "phrases": ["comma"], "replacement": ", "}
  ]
})";

// The switch has no default label, so a compiler can warn when a kind is added without a name
// here. The names go into the trace of a failing case.
const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::available: return "available";
    case Kind::notEnabled: return "notEnabled";
    case Kind::modelNotReady: return "modelNotReady";
    case Kind::deviceNotEligible: return "deviceNotEligible";
    case Kind::requiresMacOS26: return "requiresMacOS26";
    case Kind::unsupportedLocale: return "unsupportedLocale";
    case Kind::other: return "other";
    }
    return "?";
}

class PostProcessingPage : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        ASSERT_TRUE(dir.isValid());
        builtInPath = dir.filePath(QStringLiteral("VoiceCommands.json"));
        ASSERT_TRUE(writeFileBytes(builtInPath, kBuiltIn));
        userPath = dir.filePath(QStringLiteral("Murmela/UserVoiceCommands.json"));
        // The built-in file has to exist before the registry is made over it, while the user file
        // is just a path here, in a folder this method does not create.
        registry = std::make_unique<VoiceCommandRegistry>(builtInPath, userPath);
        // With the profiles on and proofreading by default, switching auto-correct on brings up a
        // question. Off is the neutral start, and the tests of the conflict turn the profiles on
        // themselves.
        AppRulesEngine::shared().setEnabled(false);
    }
    void TearDown() override {
        page.reset();
        AppRulesEngine::shared().setEnabled(false);
        L10n::setLanguage(QString());
    }

    // A page over planted availabilities, on screen; no controller behind it.
    void makePage() {
        page.reset();
        PostProcessingSources sources;
        // The lambdas read the fixture's fields when they are called, so a test sets translation
        // and correction before makePage().
        sources.translation = [this] { return textProcessingGate(AppleIntelligenceAvailability::make(translation)); };
        sources.correction = [this] { return textProcessingGate(AppleIntelligenceAvailability::make(correction)); };
        // A plain pointer: the fixture keeps the registry. page is declared after registry, so
        // even without TearDown() it would be destroyed first.
        sources.registry = registry.get();
        page = std::make_unique<VoiceCommandsSettingsView>(nullptr, sources);
        page->resize(720, 900);
        page->show();
    }
    // isVisibleTo() asks whether the widget would show if the page did, so the answer is about the
    // rows and not about the window. A null widget counts as not visible.
    bool visible(const QWidget* widget) const { return widget && widget->isVisibleTo(page.get()); }
    // A hidden footer reads as no text, whatever its label still holds, so one comparison covers
    // both the text and whether it is seen. The section itself must not be null.
    QString footer(settings_ui::FormSection* section) const {
        return visible(section->footer()) ? section->footer()->text() : QString();
    }

    Kind translation = Kind::available;
    Kind correction = Kind::available;
    QTemporaryDir dir;
    QString builtInPath;
    QString userPath;
    std::unique_ptr<VoiceCommandRegistry> registry;
    std::unique_ptr<VoiceCommandsSettingsView> page;
};

// ---- Availability ------------------------------------------------------------------------

TEST_F(PostProcessingPage, EachSectionFollowsItsOwnAvailability) {
    struct Case {
        Kind kind;
        // When this is false the two fields below are not checked: a section that is left out
        // shows neither switch nor notice.
        bool present;
        bool enabled;  // the switch, and with it the second row
        bool banner;
    };
    const Case cases[] = {
        {Kind::available, true, true, false},
        {Kind::notEnabled, true, false, true},
        {Kind::modelNotReady, true, false, true},
        {Kind::unsupportedLocale, true, false, true},
        {Kind::other, true, false, true},
        {Kind::deviceNotEligible, false, false, false},
        {Kind::requiresMacOS26, false, false, false},
    };
    const QString hint = L10n::string(QStringLiteral("settings.section.auto_correct.hint"));
    // Both features wanted, previews shown: every row that can show does.
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
    defaults().setString(QStringLiteral("targetLanguage"), QStringLiteral("de"));
    defaults().setBool(QStringLiteral("autoCorrectEnabled"), true);
    defaults().setBool(QStringLiteral("skipPreviewEnabled"), false);
    defaults().setBool(QStringLiteral("voiceCommandsEnabled"), true);
    // Seven kinds for each of the two features make 14 pages. The other feature stays available
    // each time, so a section that followed the wrong source would fail here.
    for (const bool translating : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(translating ? "translation " : "correction ") + kindName(c.kind));
            // The section under test gets the case's availability, the other one stays available.
            translation = translating ? c.kind : Kind::available;
            correction = translating ? Kind::available : c.kind;
            makePage();
            settings_ui::FormSection* section = translating ? page->translationSection() : page->autoCorrectSection();
            settings_ui::SwitchButton* toggle = translating ? page->autoTranslateSwitch() : page->autoCorrectSwitch();
            QWidget* second = translating ? page->targetLanguageRow() : page->autoCorrectTimingRow();
            AppleIntelligenceUnavailableBanner* banner =
                translating ? page->translationBanner() : page->autoCorrectBanner();

            EXPECT_EQ(visible(section), c.present);
            if (c.present) {
                EXPECT_TRUE(toggle->isChecked()) << "the stored setting shows, usable or not";
                EXPECT_EQ(toggle->isEnabled(), c.enabled);
                EXPECT_EQ(visible(second), c.enabled) << "the second row shows only while the feature can run";
                EXPECT_EQ(visible(banner), c.banner);
                if (c.banner)
                    EXPECT_EQ(banner->detailLabel()->text(),
                              TextProcessingService::unavailabilityMessage(AppleIntelligenceAvailability::make(c.kind)));
                // The auto-correct footer is its hint unless the notice takes its place.
                EXPECT_EQ(footer(section), translating || c.banner ? QString() : hint);
            }
            // The other sections do not depend on the language models.
            EXPECT_TRUE(visible(translating ? page->autoCorrectSection() : page->translationSection()));
            EXPECT_TRUE(visible(page->voiceCommandsSection()));
            EXPECT_TRUE(visible(page->commandListSection()));
            EXPECT_TRUE(visible(page->vocabularySection()));
            // Nothing stored changes for a section that cannot be used.
            EXPECT_TRUE(defaults().boolForKey(QStringLiteral("autoTranslateEnabled")));
            // Both were stored as on before the loop. A kind that disables or hides a switch must
            // not write it back as off, or the choice would be lost by the time the model becomes
            // available.
            EXPECT_TRUE(defaults().boolForKey(QStringLiteral("autoCorrectEnabled")));
        }
    }
    // The target language shows the stored code and stores the one chosen.
    translation = correction = Kind::available;
    // The loop ends on a page with correction hidden; a new page starts the last steps with both
    // features available.
    makePage();
    QComboBox* picker = page->targetLanguagePicker();
    EXPECT_EQ(picker->currentData().toString(), QStringLiteral("de"));
    EXPECT_EQ(picker->itemData(0).toString(), QStringLiteral("auto"));
    // setCurrentIndex() alone does not emit activated(), which Qt keeps for choices by the user,
    // so the test emits it. The row is looked up by its code, not by position, so the order of the
    // languages is free to change.
    picker->setCurrentIndex(picker->findData(QStringLiteral("ja")));
    emit picker->activated(picker->currentIndex());
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("targetLanguage")), QStringLiteral("ja"));
    // Turning translation off hides the language at once.
    page->autoTranslateSwitch()->click();
    EXPECT_FALSE(defaults().boolForKey(QStringLiteral("autoTranslateEnabled")));
    EXPECT_FALSE(visible(page->targetLanguageRow()));
}

TEST_F(PostProcessingPage, TheTimingPickerShowsOnlyWithPreviewsAndReadsUnknownTextsAsBeforePreview) {
    struct Case {
        const char* name;
        // An empty optional leaves the key out of the settings. That is a different case from a
        // stored false: it tests what the page takes as the default.
        std::optional<bool> autoCorrect;
        std::optional<bool> skipPreview;
        std::optional<QString> stored;
        bool shown;
        const char* selected;
    };
    const Case cases[] = {
        {"defaults: previews skipped", std::nullopt, std::nullopt, std::nullopt, false, "beforePreview"},
        {"previews shown", true, false, std::nullopt, true, "beforePreview"},
        {"auto-correct off", false, false, std::nullopt, false, "beforePreview"},
        {"before injection", true, false, QStringLiteral("beforeInjection"), true, "beforeInjection"},
        {"an unknown text", true, false, QStringLiteral("atLunch"), true, "beforePreview"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp() runs once per test, not per case, so the loop clears the settings itself;
        // otherwise a value stored by one case could pass for a default in the next.
        TestEnvironment::resetSettingsAndModelCache();
        if (c.autoCorrect) defaults().setBool(QStringLiteral("autoCorrectEnabled"), *c.autoCorrect);
        if (c.skipPreview) defaults().setBool(QStringLiteral("skipPreviewEnabled"), *c.skipPreview);
        if (c.stored) defaults().setString(QStringLiteral("autoCorrectTiming"), *c.stored);
        makePage();
        EXPECT_EQ(visible(page->autoCorrectTimingRow()), c.shown);
        EXPECT_EQ(page->autoCorrectTimingPicker()->currentData().toString(), QString::fromLatin1(c.selected));
        // An unknown text such as "atLunch" shows as beforePreview but stays stored as it is;
        // where nothing was stored, building the page must store nothing.
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("autoCorrectTiming")), c.stored) << "shown, not rewritten";
    }
    // Turning previews on elsewhere shows the picker at once; a choice is stored.
    defaults().setBool(QStringLiteral("skipPreviewEnabled"), true);
    // These steps go on with the page of the last case, so that case has to leave auto-correct on
    // and previews shown. With the "auto-correct off" case last, the row would stay hidden in both
    // states.
    EXPECT_FALSE(visible(page->autoCorrectTimingRow()));
    defaults().setBool(QStringLiteral("skipPreviewEnabled"), false);
    EXPECT_TRUE(visible(page->autoCorrectTimingRow()));
    QComboBox* picker = page->autoCorrectTimingPicker();
    EXPECT_EQ(picker->itemText(0), L10n::string(QStringLiteral("settings.autocorrect.timing.before_preview")));
    EXPECT_EQ(picker->itemText(1), L10n::string(QStringLiteral("settings.autocorrect.timing.before_injection")));
    picker->setCurrentIndex(1);
    emit picker->activated(1);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("autoCorrectTiming")), QStringLiteral("beforeInjection"));
}

// ---- Vocabulary --------------------------------------------------------------------------

TEST_F(PostProcessingPage, TheVocabularyRowsFollowTheStoredEngineNotTheAutomaticChoice) {
    struct Case {
        const char* name;
        std::optional<QString> engine;
        // fuzzy and boosting are the settings going in; the three flags after them are the rows
        // expected to show.
        bool fuzzy;
        bool boosting;
        bool fuzzyRow;
        bool boostingRow;
        bool context;
        const char* footer;  // key, "" for none
        const char* hint;
    };
    const char* noFooter = "";
    const Case cases[] = {
        {"no saved engine", std::nullopt, true, false, true, false, true, noFooter,
         "settings.vocabulary.context.hint.default"},
        {"empty: automatic", QStringLiteral(""), false, true, true, false, false,
         "settings.vocabulary.fuzzy_matching.footer_disabled", "settings.vocabulary.context.hint.default"},
        {"whisper", QStringLiteral("whisperkit"), true, false, true, false, true, noFooter,
         "settings.vocabulary.context.hint.whisperkit"},
        {"qwen3", QStringLiteral("qwen3"), true, true, true, false, true, noFooter,
         "settings.vocabulary.context.hint.default"},
        {"parakeet, boosting on: fuzzy matching does not count", QStringLiteral("fluidaudio"), false, true, false, true,
         true, noFooter, "settings.vocabulary.context.hint.fluidaudio"},
        {"parakeet, boosting off", QStringLiteral("fluidaudio"), true, false, false, true, false,
         "settings.vocabulary.boosting.footer_disabled", "settings.vocabulary.context.hint.fluidaudio"},
    };
    // The stored engine decides which switch counts: boosting for "fluidaudio", fuzzy matching for
    // the others here. The context editor shows while that switch is on, and the footer for the
    // disabled state shows when it is off. So Parakeet with fuzzy matching off and boosting on has
    // the editor, and Parakeet with fuzzy matching on and boosting off has the footer instead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment::resetSettingsAndModelCache();
        if (c.engine) defaults().setString(QStringLiteral("selectedTranscriptionEngine"), *c.engine);
        // Fuzzy matching is written only when off and boosting only when on, so the remaining
        // cases also check the defaults: unset fuzzy matching acts as on, unset boosting as off.
        if (!c.fuzzy) defaults().setBool(QStringLiteral("vocabularyFuzzyMatchingEnabled"), false);
        if (c.boosting) defaults().setBool(QStringLiteral("ctcVocabularyBoostingEnabled"), true);
        makePage();
        EXPECT_EQ(visible(page->fuzzyMatchingRow()), c.fuzzyRow);
        EXPECT_EQ(visible(page->boostingRow()), c.boostingRow);
        EXPECT_EQ(visible(page->contextEditorBlock()), c.context);
        const QString expectedFooter = *c.footer ? L10n::string(QString::fromLatin1(c.footer)) : QString();
        EXPECT_EQ(footer(page->vocabularySection()), expectedFooter);
        // The hint is compared in each case, even where the editor block is hidden, so its text
        // has to follow the engine and not the visibility.
        EXPECT_EQ(page->contextEngineHint()->text(), L10n::string(QString::fromLatin1(c.hint)));
    }
    // The switches write their settings, and the page follows an engine change at once.
    TestEnvironment::resetSettingsAndModelCache();
    makePage();
    page->fuzzyMatchingSwitch()->click();
    // object() gives the stored value itself. Comparing it with QVariant(false) fails if the key
    // is merely missing, which a plain boolean read might not tell apart.
    EXPECT_EQ(defaults().object(QStringLiteral("vocabularyFuzzyMatchingEnabled")), QVariant(false));
    EXPECT_FALSE(visible(page->contextEditorBlock()));
    defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("fluidaudio"));
    // The engine change swaps the rows but leaves the context editor hidden, since boosting is
    // still at its default of off; the click below brings the editor back.
    EXPECT_TRUE(visible(page->boostingRow()));
    EXPECT_FALSE(visible(page->fuzzyMatchingRow()));
    page->boostingSwitch()->click();
    EXPECT_EQ(defaults().object(QStringLiteral("ctcVocabularyBoostingEnabled")), QVariant(true));
    EXPECT_TRUE(visible(page->contextEditorBlock()));
    EXPECT_EQ(footer(page->vocabularySection()), QString());
}

TEST_F(PostProcessingPage, TheContextTextIsCutAt200CharactersAndTheCounterTurnsOrange) {
    makePage();
    QPlainTextEdit* editor = page->transcriptionContextEditor();
    QLabel* counter = page->transcriptionContextCounter();
    const QColor orange = kit::warning(counter);
    // The colour is read afresh on each call, because the label's palette changes with the count.
    const auto counterColour = [&] { return counter->palette().color(QPalette::WindowText); };
    EXPECT_EQ(counter->text(), QStringLiteral("0/200"));

    // 300 characters of two code units each (e and a combining accent): the
    // count and the cut are in characters, not code units.
    const QString accented = QStringLiteral("e\u0301");
    editor->setFocus();
    // The paste is 600 code units long and the cut leaves 400, which is 200 characters. A limit
    // counted in code units would keep just 100 of them.
    QGuiApplication::clipboard()->setText(accented.repeated(300));
    editor->paste();
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("transcriptionContext")), accented.repeated(200));
    EXPECT_EQ(editor->toPlainText(), accented.repeated(200));
    EXPECT_EQ(counter->text(), QStringLiteral("200/200"));
    EXPECT_EQ(counterColour(), orange);
    // Undo takes the paste back whole, cut included; redo brings the cut text.
    editor->undo();
    EXPECT_EQ(editor->toPlainText(), QString());
    // Undo has to update the setting as well as the text, or the undone paste would come back from
    // the settings on the next page.
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("transcriptionContext")), QString());
    EXPECT_EQ(counter->text(), QStringLiteral("0/200"));
    editor->redo();
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("transcriptionContext")), accented.repeated(200));
    // One more typed at the limit is dropped too.
    editor->moveCursor(QTextCursor::End);
    // The editor already holds 200 characters, so the X must change nothing: it neither pushes out
    // an earlier character nor gets stored.
    QTest::keyClick(editor, Qt::Key_X);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("transcriptionContext")), accented.repeated(200));

    // 199: secondary again.
    editor->selectAll();
    // Inserting over the full selection replaces the text, so the count is 199 and not 399 cut to
    // 200. One below the limit is where the warning colour must go.
    editor->insertPlainText(accented.repeated(199));
    EXPECT_EQ(counter->text(), QStringLiteral("199/200"));
    EXPECT_NE(counterColour(), orange);
    EXPECT_EQ(counterColour(), settings_ui::shade(counter, settings_ui::Shade::secondary));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("transcriptionContext")), accented.repeated(199));

    // A change made elsewhere shows in the editor.
    defaults().setString(QStringLiteral("transcriptionContext"), QStringLiteral("Murmela, Corvane"));
    // "Murmela, Corvane" is 7 + 2 + 7 = 16 characters. The editor and the counter both follow a
    // write to the settings while the page is open.
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("Murmela, Corvane"));
    EXPECT_EQ(counter->text(), QStringLiteral("16/200"));
}

// ---- The proofread conflict --------------------------------------------------------------

TEST_F(PostProcessingPage, TurningAutoCorrectOnAsksOnlyWhenTheProfilesProofreadByDefault) {
    struct Case {
        const char* name;
        bool profiles;
        std::optional<QString> defaultAction;
        bool alert;
    };
    // A default action that is incomplete, unreadable or missing is treated as proofreading, so
    // "rewrite:" asks while "rewrite:formal" does not. With the profiles off even a plain
    // "proofread" asks nothing.
    const Case cases[] = {
        {"profiles off", false, QStringLiteral("proofread"), false},
        {"rewrite", true, QStringLiteral("rewrite:formal"), false},
        {"translate", true, QStringLiteral("translate:fr"), false},
        {"skip", true, QStringLiteral("skip"), false},
        {"proofread", true, QStringLiteral("proofread"), true},
        {"a rewrite without a tone", true, QStringLiteral("rewrite:"), true},
        {"a text that does not parse", true, QStringLiteral("sometimes"), true},
        {"no stored action", true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment::resetSettingsAndModelCache();
        AppRulesEngine::shared().setEnabled(c.profiles);
        if (c.defaultAction) AppRulesEngine::shared().setDefaultActionKey(*c.defaultAction);
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
        makePage();
        page->autoCorrectSwitch()->click();
        EXPECT_TRUE(defaults().boolForKey(QStringLiteral("autoCorrectEnabled"))) << "stored before any question";
        EXPECT_EQ(page->showingProofreadConflictAlert(), c.alert);
        if (c.alert) {
            QMessageBox* alert = page->proofreadConflictAlert();
            // The click above returned while the alert was still open, so the alert must not block
            // its caller; a nested exec() would leave the test hanging there.
            EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
            EXPECT_EQ(alert->text(), L10n::string(QStringLiteral("profiles.rules.proofread_conflict.title")));
            EXPECT_EQ(alert->informativeText(), L10n::string(QStringLiteral("profiles.rules.proofread_conflict.message")));
            alert->reject();
        }
        // Turning it off never asks.
        page->autoCorrectSwitch()->click();
        EXPECT_FALSE(page->showingProofreadConflictAlert());
        EXPECT_FALSE(defaults().boolForKey(QStringLiteral("autoCorrectEnabled")));
    }
}

TEST_F(PostProcessingPage, EachAnswerToTheConflictKeepsProofreadingInOnePlace) {
    struct Case {
        const char* name;
        // Answers by its button, or by the key that stands for it.
        const char* button;
        // Exactly one of button and key is set in each case: with a null button the key is
        // dereferenced without a check.
        std::optional<Qt::Key> key;
        bool autoCorrectAfter;
        const char* defaultActionAfter;
    };
    // Both answers end with one proofreader. Keeping auto-correct sets the profiles' default
    // action to "skip"; keeping it in the profiles leaves "proofread" and turns auto-correct off
    // again. Return stands for the first answer and Escape for the second.
    const Case cases[] = {
        {"keep auto-correct", "conflictKeepInSettings", std::nullopt, true, "skip"},
        {"keep it in the profiles", "conflictKeepInProfiles", std::nullopt, false, "proofread"},
        {"Return keeps auto-correct", nullptr, Qt::Key_Return, true, "skip"},
        {"Escape takes the switch back", nullptr, Qt::Key_Escape, false, "proofread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment::resetSettingsAndModelCache();
        AppRulesEngine::shared().setEnabled(true);
        AppRulesEngine::shared().setDefaultActionKey(QStringLiteral("proofread"));
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
        makePage();
        page->autoCorrectSwitch()->click();
        ASSERT_TRUE(page->showingProofreadConflictAlert());
        QMessageBox* alert = page->proofreadConflictAlert();
        // The two answers, in this order.
        const QList<QAbstractButton*> buttons = alert->buttons();
        ASSERT_EQ(buttons.size(), 2);
        EXPECT_EQ(buttons[0]->text(), L10n::string(QStringLiteral("profiles.rules.proofread_conflict.keep_in_settings")));
        EXPECT_EQ(buttons[1]->text(), L10n::string(QStringLiteral("profiles.rules.proofread_conflict.keep_in_profiles")));
        if (c.button) {
            auto* button = alert->findChild<QPushButton*>(QString::fromLatin1(c.button));
            ASSERT_NE(button, nullptr);
            button->click();
        } else {
            // A button can be clicked from code at once, but the keys go through the dialog's own
            // handling, so the test first waits for it to be on screen.
            ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
            QTest::keyClick(alert, *c.key);
        }
        EXPECT_TRUE(waitUntil([&] { return !page->showingProofreadConflictAlert(); }));
        EXPECT_EQ(defaults().boolForKey(QStringLiteral("autoCorrectEnabled")), c.autoCorrectAfter);
        EXPECT_EQ(page->autoCorrectSwitch()->isChecked(), c.autoCorrectAfter) << "the switch shows the answer at once";
        EXPECT_EQ(AppRulesEngine::shared().defaultActionKey(), QString::fromLatin1(c.defaultActionAfter));
        // Neither answer may settle the conflict by turning the profiles off.
        EXPECT_TRUE(AppRulesEngine::shared().isEnabled());
    }
}

// ---- Voice commands ----------------------------------------------------------------------

TEST_F(PostProcessingPage, TheCommandListShowsWithVoiceCommandsAndOpensFromTheKeyboard) {
    makePage();
    EXPECT_FALSE(page->voiceCommandsSwitch()->isChecked());
    EXPECT_FALSE(visible(page->commandListSection()));
    EXPECT_EQ(footer(page->voiceCommandsSection()), L10n::string(QStringLiteral("settings.voice_commands.hint")));

    page->voiceCommandsSwitch()->click();
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("voiceCommandsEnabled")));
    EXPECT_TRUE(visible(page->commandListSection()));
    kit::DisclosureButton* disclosure = page->commandListDisclosure();
    EXPECT_FALSE(disclosure->isChecked()) << "the list starts collapsed";
    // Collapsed means that the editor does not exist, not that it is hidden, so code has to fetch
    // commandEditor() again after each change and check it for null.
    EXPECT_EQ(page->commandEditor(), nullptr);

    // Space opens it, Return closes it; each time the state is stored.
    disclosure->setFocus();
    QTest::keyClick(disclosure, Qt::Key_Space);
    EXPECT_TRUE(disclosure->isChecked());
    EXPECT_EQ(defaults().object(QStringLiteral("voiceCommandsListExpanded")), QVariant(true));
    ASSERT_NE(page->commandEditor(), nullptr);
    EXPECT_EQ(&page->commandEditor()->registry(), registry.get());
    EXPECT_TRUE(visible(page->commandEditor()));
    QTest::keyClick(disclosure, Qt::Key_Return);
    EXPECT_FALSE(disclosure->isChecked());
    EXPECT_EQ(defaults().object(QStringLiteral("voiceCommandsListExpanded")), QVariant(false));
    EXPECT_EQ(page->commandEditor(), nullptr);
    QTest::mouseClick(disclosure, Qt::LeftButton, {}, QPoint(disclosure->width() - 4, disclosure->height() / 2));
    EXPECT_TRUE(disclosure->isChecked()) << "the whole row takes the click";

    // A page opened later, as after a restart, finds it open.
    makePage();
    // makePage() destroys the old page and builds another over the same settings, which is what a
    // restart amounts to as far as the page can tell.
    EXPECT_TRUE(page->commandListDisclosure()->isChecked());
    ASSERT_NE(page->commandEditor(), nullptr);

    // Voice commands off: the list goes; back on: a fresh list with nothing selected.
    page->commandEditor()->select(QStringLiteral("punctuation_comma"));
    // Switching off removes the editor along with its selection. The one built afterwards starts
    // with none, although the list is still stored as expanded.
    page->voiceCommandsSwitch()->click();
    EXPECT_FALSE(visible(page->commandListSection()));
    EXPECT_EQ(page->commandEditor(), nullptr);
    page->voiceCommandsSwitch()->click();
    ASSERT_NE(page->commandEditor(), nullptr);
    EXPECT_FALSE(page->commandEditor()->selection().has_value());
}

TEST_F(PostProcessingPage, ACommandAddedOnThePageIsThereAfterARestart) {
    defaults().setBool(QStringLiteral("voiceCommandsEnabled"), true);
    defaults().setBool(QStringLiteral("voiceCommandsListExpanded"), true);
    makePage();
    VoiceCommandsEditorView* editor = page->commandEditor();
    ASSERT_NE(editor, nullptr);
    editor->openAddSheet();
    ASSERT_TRUE(waitUntil([&] { return editor->sheet() && editor->sheet()->isVisible(); }));
    EditVoiceCommandSheet* sheet = editor->sheet();
    QTest::keyClicks(sheet->phraseField(), QStringLiteral("sign off"));
    QTest::keyClicks(sheet->replacementField(), QStringLiteral("Kind regards"));
    QTest::keyClick(sheet->phraseField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !editor->sheet(); }));
    // Index 1 is the comma command of kBuiltIn, whose id the check below expects as
    // "punctuation_comma".
    editor->disableBuiltIn(registry->builtInCommands().at(1));

    // A second registry over the same two files stands for the restart. The first one is still
    // alive, so what the second finds must already have been written to disk, not saved on
    // destruction.
    VoiceCommandRegistry restarted(builtInPath, userPath);
    ASSERT_EQ(restarted.userCommands().size(), 1);
    EXPECT_EQ(restarted.userCommands().first().phrases, QStringList{QStringLiteral("sign off")});
    EXPECT_EQ(restarted.userCommands().first().replacement, QStringLiteral("Kind regards"));
    EXPECT_EQ(restarted.disabledBuiltInIds(), QSet<QString>{QStringLiteral("punctuation_comma")});
}

// ---- The keyboard ------------------------------------------------------------------------

TEST_F(PostProcessingPage, TabWalksTheControlsInTheirOrderOnThePage) {
    // Auto-correct is left unset, yet the timing picker is expected in the walk: unset counts as
    // on. Previews and voice commands are switched on because the rows that depend on them are
    // hidden by default.
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
    defaults().setBool(QStringLiteral("skipPreviewEnabled"), false);
    defaults().setBool(QStringLiteral("voiceCommandsEnabled"), true);
    makePage();
    // The named controls Tab reaches from the first one, in order (the
    // list's own controls in between are its business).
    const QStringList named{QStringLiteral("autoTranslateSwitch"),     QStringLiteral("targetLanguagePicker"),
                            QStringLiteral("autoCorrectSwitch"),       QStringLiteral("autoCorrectTimingPicker"),
                            QStringLiteral("voiceCommandsSwitch"),     QStringLiteral("voiceCommandsListDisclosure"),
                            QStringLiteral("fuzzyMatchingSwitch"),     QStringLiteral("transcriptionContextEditor")};
    QStringList reached;
    QWidget* start = page->autoTranslateSwitch();
    QWidget* w = start;
    // nextInFocusChain() runs in a circle and includes widgets that Tab would skip. The body runs
    // once before the condition is tested, so the first switch is counted, and the loop ends on
    // coming back to it.
    do {
        // Hidden, disabled and click-only widgets stay in the chain, so the filter repeats what
        // Tab takes into account. The comparison afterwards then checks both the order and that
        // none of the eight names is missing.
        if (named.contains(w->objectName()) && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(page.get()) &&
            w->isEnabled())
            reached << w->objectName();
        w = w->nextInFocusChain();
    } while (w && w != start);
    EXPECT_EQ(reached, named);
    EXPECT_TRUE(page->transcriptionContextEditor()->tabChangesFocus()) << "Tab leaves the text, it types no tab";
    // Space flips a switch that has the focus, and the setting with it.
    page->voiceCommandsSwitch()->setFocus();
    QTest::keyClick(page->voiceCommandsSwitch(), Qt::Key_Space);
    EXPECT_FALSE(defaults().boolForKey(QStringLiteral("voiceCommandsEnabled")));
}

// ---- This system -------------------------------------------------------------------------

TEST_F(PostProcessingPage, HereTranslationIsOfferedAndCorrectionWithoutTheSystemModelIsLeftOut) {
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
    // No sources are passed, so the planted kinds and the fixture's registry play no part, and
    // page stays null. The checks therefore ask isVisibleTo(&system) and not the visible() helper,
    // which works relative to page.
    VoiceCommandsSettingsView system(nullptr);
    system.resize(720, 900);
    system.show();
    const TextProcessingGate correctionGate = textProcessingGate(TextProcessingService::availability());
    EXPECT_TRUE(system.translationSection()->isVisibleTo(&system));
    EXPECT_TRUE(system.autoTranslateSwitch()->isEnabled());
    EXPECT_TRUE(system.targetLanguageRow()->isVisibleTo(&system));
    // The expected visibility is computed from this system's own availability, so the check holds
    // with or without a language model.
    EXPECT_EQ(system.autoCorrectSection()->isVisibleTo(&system), correctionGate.outcome != Outcome::hidden);
    EXPECT_NE(system.scrollArea(), nullptr);
    EXPECT_EQ(system.scrollArea()->widget()->objectName(), QStringLiteral("postProcessingContent"));
}

}  // namespace
