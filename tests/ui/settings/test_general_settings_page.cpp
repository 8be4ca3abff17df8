// The General settings page with its advanced shortcuts (offscreen): what
// each control stores and shows, over the real settings file of the test's
// home, a real sound server for the microphone list, the real autostart
// entry for starting at login and the program's onboarding panel.

#include "audio/audio_input_device_store.h"
#include "base/launch_at_login_status.h"
#include "controller/app_view_model.h"
#include "controller/controller_types.h"
#include "core/l10n.h"
#include "platform/global_keys.h"
#include "platform/login_items.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "system/hotkeys/hotkey_manager.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/onboarding_v2_view.h"
#include "ui/onboarding/onboarding_panel.h"
#include "ui/settings/advanced_shortcuts_section.h"
#include "ui/settings/general_settings_view.h"
#include "ui/settings/setting_controls.h"
#include "ui/kit/widgets.h"
#include "ui/settings/shortcut_button.h"
#include "ui/settings/shortcut_capture_sheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

// Drives the General settings page as a user would and compares what it stores with what its
// widgets show. The GeneralPage fixture clears the stored settings, open() builds a page over the
// test's controller, and the tests find controls by object name, click them and read UserDefaults
// back; they also write settings directly to see the open page follow. GeneralPageMicrophones adds
// a sound server, whose device list arrives later and has to be waited for. Settings, shortcuts,
// language and onboarding panel are shared by the whole process, so SetUp and TearDown put them in
// order, and the tests without the fixture do their own reset.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

namespace M = ModifierFlag;

// The same process-wide settings the page works on, so a write through this while a page is open
// counts as a change made elsewhere.
UserDefaults& defaults() { return UserDefaults::standard(); }
// Expected texts come from the string table, in whatever language is set at the moment of the
// call. Rewording a text therefore breaks no test, but the language has to be set first.
QString tr(const char* key) { return L10n::string(QString::fromLatin1(key)); }

// The user picking an entry of a menu, as a click on it or the keyboard does.
void choose(QComboBox* menu, int index) {
    // A findData() that finds nothing gives -1 and is caught here. The assertion leaves only this
    // function: the calling test is marked failed but runs on.
    ASSERT_GE(index, 0);
    ASSERT_LT(index, menu->count());
    menu->setCurrentIndex(index);
    // Qt sends activated only for a user's choice, not for setCurrentIndex(), so it is sent by
    // hand. It also goes out when the index did not change, which is how picking the current entry
    // again is played.
    emit menu->activated(index);
}

QStringList entries(const QComboBox* menu) {
    QStringList texts;
    for (int i = 0; i < menu->count(); ++i) texts << menu->itemText(i);
    return texts;
}

// A test that needs a setting in place when the page is built writes it before open(); one written
// afterwards tests that the open page follows.
class GeneralPage : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        // An entry left by an earlier test would make starting at login begin switched on, while
        // the tests expect it off. The result is ignored because usually there is no file to
        // remove.
        QFile::remove(LoginItems::autostartFilePath());
        L10n::setLanguage(QStringLiteral("en"));
        HotkeyManager::declareShortcuts();
        // The opener belongs to the class rather than to one page, so it is set before any page
        // exists. With it the assistant button reaches the real onboarding panel.
        GeneralSettingsView::setAssistantOpener(&OnboardingPanel::relaunch);
    }
    // The order matters: the page holds a plain pointer to the model and has to go first, and the
    // shared panel, which outlives the test, is closed while the model still exists.
    void TearDown() override {
        page.reset();
        OnboardingPanel::shared().close();
        model.reset();
        L10n::setLanguage(QString());
    }

    // The page over a controller without devices, or over `env`.
    void open(std::optional<AppViewModel::Environment> env = std::nullopt) {
        // The old page goes before the new one is built, so two pages never react to the same
        // settings. Pointers to its controls are dead after a second open().
        page.reset();
        // Only the first open() of a test makes the controller. Later calls ignore `env` and put a
        // fresh page over the same model, which is how the tests check what a new page reads from
        // the settings.
        if (!model) model = std::make_unique<AppViewModel>(nullptr, env.value_or(quietEnvironment()));
        page = std::make_unique<GeneralSettingsView>(model.get());
        page->resize(710, 620);
        page->show();
    }

    // A missing control, or one of another type than W, is reported by name but does not stop the
    // test. The caller gets null, so assert the pointer before keeping it.
    template <typename W = QWidget>
    W* find(const QString& name) const {
        W* widget = page->findChild<W*>(name);
        EXPECT_TRUE(widget) << qPrintable(name);
        return widget;
    }
    // Counts a control that does not exist as not shown, without reporting a failure, so it serves
    // both for rows that are hidden and for rows that are never built. isVisibleTo() looks at the
    // hiding between control and page, not at whether the window is on screen.
    bool shows(const QString& name) const {
        const QWidget* widget = page->findChild<QWidget*>(name);
        return widget && widget->isVisibleTo(page.get());
    }
    AdvancedShortcutsSection* advanced() const { return page->advancedShortcutsSection(); }

    // Declared before the page so that, members being destroyed in reverse, the page would still
    // go first even without TearDown.
    std::unique_ptr<AppViewModel> model;
    std::unique_ptr<GeneralSettingsView> page;
};

}  // namespace

// ---- Shortcuts and behaviour -----------------------------------------------------------

TEST_F(GeneralPage, EachSwitchShowsItsSettingAndStoresTheChangeAtOnce) {
    struct Case {
        const char* control;
        const char* key;
        // What the switch shows with nothing stored. The click is then expected to store the
        // opposite.
        bool whenAbsent;
    };
    const std::vector<Case> cases = {
        {"generalCustomShortcutSwitch", "useCustomShortcut", false},
        {"generalSoundFeedbackSwitch", "soundFeedbackEnabled", true},
        {"generalMediaAutoPauseSwitch", "mediaAutoPauseEnabled", true},
        {"generalDirectInjectionSwitch", "skipPreviewEnabled", true},
        {"advancedShortcutsSwitch", "advancedShortcutsEnabled", false},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        const QString key = QString::fromLatin1(c.key);
        auto* control = find<QAbstractButton>(QString::fromLatin1(c.control));
        ASSERT_TRUE(control);
        EXPECT_EQ(control->isChecked(), c.whenAbsent);
        // The focus policy is a set of flags and may also allow focus by click, so only the Tab
        // flag is compared.
        EXPECT_EQ(control->focusPolicy() & Qt::TabFocus, Qt::TabFocus) << "reached with Tab";
        control->click();
        // An absent value equals neither true nor false, so this also proves that something was
        // written. With soundFeedbackEnabled, nothing stored shows on, the click stores false, and
        // the write below sets true again.
        EXPECT_EQ(defaults().booleanIfPresent(key), !c.whenAbsent);
        EXPECT_EQ(control->isChecked(), !c.whenAbsent);
        // A change made elsewhere (the quick settings, the onboarding) shows.
        defaults().setBool(key, c.whenAbsent);
        // Checked straight after the write, with no waiting: the page has to follow within the
        // setBool() call itself.
        EXPECT_EQ(control->isChecked(), c.whenAbsent);
    }
}

TEST_F(GeneralPage, PastingDirectlyMovesTheCorrectionBeforeThePasteAndSwitchingItOffLeavesTheTiming) {
    // With nothing stored this switch shows on, so false is stored first to make the first click
    // one that switches it on.
    defaults().setBool(QStringLiteral("skipPreviewEnabled"), false);
    open();
    auto* direct = find<QAbstractButton>(QStringLiteral("generalDirectInjectionSwitch"));
    ASSERT_TRUE(direct);
    ASSERT_FALSE(direct->isChecked());
    // Opening the page must not write the timing; only the click below may.
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("autoCorrectTiming")));
    direct->click();
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("autoCorrectTiming")), QStringLiteral("beforeInjection"));

    // The user puts the correction back before the preview, then switches pasting off.
    defaults().setString(QStringLiteral("autoCorrectTiming"), QStringLiteral("beforePreview"));
    // The timing was changed to beforePreview so that it differs from what the first click wrote.
    // If switching off touched it as well, the check below would see another value.
    direct->click();
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("skipPreviewEnabled")), false);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("autoCorrectTiming")), QStringLiteral("beforePreview"));
}

TEST_F(GeneralPage, CustomModeSwapsTheKeyMenuForTheShortcutButtonAndShowsTheFooter) {
    defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("leftOption"));
    open();
    auto* menu = find<QComboBox>(QStringLiteral("generalDictationKeyMenu"));
    auto* custom = find<QAbstractButton>(QStringLiteral("generalCustomShortcutSwitch"));
    ASSERT_TRUE(menu && custom);
    // The four modifier keys the desktop sees, in order; the Fn key is not
    // offered and the caption beside the menu says why.
    EXPECT_EQ(entries(menu), (QStringList{tr("hotkey.right_command"), tr("hotkey.left_command"), tr("hotkey.right_option"),
                                          tr("hotkey.left_option")}));
    // The entry's data holds the value as stored, while its text is translated, so comparisons
    // with the settings go through the data.
    EXPECT_EQ(menu->currentData().toString(), QStringLiteral("leftOption"));
    EXPECT_TRUE(shows(QStringLiteral("generalDictationKeyMenu")));
    EXPECT_FALSE(shows(QStringLiteral("generalToggleRecordingShortcut")));
    EXPECT_TRUE(shows(QStringLiteral("generalFnCaption")));
    EXPECT_EQ(page->fnCaption()->text(), tr("settings.shortcut.fn_unavailable"));
    EXPECT_FALSE(page->shortcutsSection()->footer()->isVisibleTo(page.get()));

    // The page is not opened again here: the menu with its caption and the shortcut button with
    // its footer have to change places while it shows.
    custom->click();
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("useCustomShortcut")), true);
    EXPECT_FALSE(shows(QStringLiteral("generalDictationKeyMenu")));
    EXPECT_FALSE(shows(QStringLiteral("generalFnCaption")));
    ASSERT_TRUE(shows(QStringLiteral("generalToggleRecordingShortcut")));
    EXPECT_EQ(find<ShortcutButton>(QStringLiteral("generalToggleRecordingShortcut"))->name(), QStringLiteral("toggleRecording"));
    EXPECT_TRUE(page->shortcutsSection()->footer()->isVisibleTo(page.get()));
    EXPECT_EQ(page->shortcutsSection()->footer()->text(), tr("settings.shortcut.custom_hint"));

    custom->click();
    // The mode and the key are separate settings, so leaving custom mode brings the menu back with
    // leftOption still selected.
    EXPECT_TRUE(shows(QStringLiteral("generalDictationKeyMenu")));
    EXPECT_EQ(menu->currentData().toString(), QStringLiteral("leftOption")) << "the key chosen before";
    EXPECT_FALSE(page->shortcutsSection()->footer()->isVisibleTo(page.get()));

    // Choosing a key stores it.
    choose(menu, 2);
    // Index 2 in the order checked above (right Super, left Super, right Alt, left Alt) is the
    // right Alt key, stored as rightOption.
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("recordingHotkey")), QStringLiteral("rightOption"));
}

TEST_F(GeneralPage, AStoredKeyThatTheMenuDoesNotOfferSelectsNothing) {
    for (const char* stored : {"fn", "capsLock"}) {
        SCOPED_TRACE(stored);
        defaults().setString(QStringLiteral("recordingHotkey"), QString::fromLatin1(stored));
        open();
        // -1 is a combo box with nothing selected. Falling back to the first entry would show the
        // user a key that is not the stored one.
        EXPECT_EQ(find<QComboBox>(QStringLiteral("generalDictationKeyMenu"))->currentIndex(), -1);
        // Filling the menu must not write back. If it did, merely opening the page would replace
        // the stored key.
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("recordingHotkey")), QString::fromLatin1(stored)) << "left as stored";
    }
}

TEST_F(GeneralPage, ThePageShowsTheNamedShortcutsOnTheirButtons) {
    struct Case {
        const char* button;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"generalToggleRecordingShortcut", "toggleRecording"},
        {"generalHistoryShortcut", "toggleHistory"},
        {"generalQuickSettingsShortcut", "toggleQuickSettings"},
        {"generalRepasteShortcut", "repasteLastTranscription"},
    };
    // Stored before the page opens, so the button has to read it while being built.
    KeyboardShortcuts::shared().setShortcut(QStringLiteral("toggleHistory"), KeyCombination{'j', M::control | M::option});
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        auto* button = find<ShortcutButton>(QString::fromLatin1(c.button));
        ASSERT_TRUE(button);
        EXPECT_EQ(button->name(), QString::fromLatin1(c.name));
        EXPECT_FALSE(button->refusedModifier()) << "only the advanced shortcuts refuse a modifier";
        // Holds for whatever is stored, even nothing, so for the other three buttons it only shows
        // that both sides agree. The history shortcut set above gives the text check below a known
        // combination.
        EXPECT_EQ(button->shortcut(), KeyboardShortcuts::shared().shortcut(button->name()));
    }
    EXPECT_EQ(find<ShortcutButton>(QStringLiteral("generalHistoryShortcut"))->text(),
              (KeyCombination{'j', M::control | M::option}.description()));
}

TEST_F(GeneralPage, TheRecordingModeCaptionFollowsTheMode) {
    open();
    auto* hold = find<QAbstractButton>(QStringLiteral("generalRecordingModeHold"));
    auto* toggle = find<QAbstractButton>(QStringLiteral("generalRecordingModeToggle"));
    ASSERT_TRUE(hold && toggle);
    ASSERT_TRUE(find<QWidget>(QStringLiteral("generalRecordingModePicker"))->isAncestorOf(hold));
    struct Step {
        QAbstractButton* press;  // none: the setting changes elsewhere
        // For a step with a button this is the value expected after the press; for one without, it
        // is also the value to write. nullopt means nothing is stored, and the page then shows
        // hold mode.
        std::optional<bool> stored;
        bool holdChecked;
        const char* caption;
    };
    // Toggle is pressed twice in a row because the two buttons act as a pair: the second press
    // must neither uncheck it nor go back to hold. The last step changes the mode from outside,
    // with hold checked just before.
    const std::vector<Step> steps = {
        {nullptr, std::nullopt, true, "settings.shortcut.hint"},
        {toggle, false, false, "settings.recording_mode.toggle_hint"},
        {toggle, false, false, "settings.recording_mode.toggle_hint"},
        {hold, true, true, "settings.shortcut.hint"},
        {nullptr, false, false, "settings.recording_mode.toggle_hint"},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        // The first step has neither a button nor a value, so nothing happens and only the opening
        // state is checked.
        if (s.press) s.press->click();
        else if (s.stored) defaults().setBool(QStringLiteral("recordingModeHold"), *s.stored);
        EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("recordingModeHold")), s.stored);
        EXPECT_EQ(hold->isChecked(), s.holdChecked);
        EXPECT_EQ(toggle->isChecked(), !s.holdChecked);
        EXPECT_EQ(page->recordingModeCaption()->text(), tr(s.caption));
    }
}

// ---- Advanced shortcuts ------------------------------------------------------------------

TEST_F(GeneralPage, TheAdvancedBlocksShowOnlyWhileTheSwitchIsOnAndKeepTheirSettingsMeanwhile) {
    open();
    auto* on = find<QAbstractButton>(QStringLiteral("advancedShortcutsSwitch"));
    ASSERT_TRUE(on);
    EXPECT_FALSE(on->isChecked());
    // While the switch is off the blocks do not exist at all, rather than being hidden, which is
    // why the lookup by name below finds nothing either.
    EXPECT_TRUE(advanced()->blocks().isEmpty());
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("advancedShortcutBlock.translation")));

    on->click();
    QStringList shown;
    for (AdvancedShortcutBlock* block : advanced()->blocks()) {
        shown << block->objectName();
        EXPECT_TRUE(block->isVisibleTo(page.get()));
        // A with-setting that was never stored dictates "with".
        EXPECT_TRUE(block->withSetting());
        // The menu's first entry is the label for "with", so label(true) and hint(true) are the
        // texts to expect until the user chooses otherwise.
        EXPECT_EQ(block->withPicker()->currentText(), block->shortcut().label(true));
        EXPECT_EQ(block->hintLabel()->text(), block->shortcut().hint(true));
        EXPECT_EQ(block->shortcutButton()->name(), block->shortcut().shortcutName());
    }
    // The names were collected in the order of blocks(), so this checks the order as well as the
    // set.
    EXPECT_EQ(shown, (QStringList{"advancedShortcutBlock.translation", "advancedShortcutBlock.correction",
                                  "advancedShortcutBlock.review"}));

    // Settings made in the blocks outlive switching the section off.
    const KeyCombination controlAltT{'t', M::control | M::option};
    KeyboardShortcuts::shared().setShortcut(QStringLiteral("dictateWithTranslation"), controlAltT);
    choose(advanced()->block(AdvancedShortcut::review)->withPicker(), 1);
    on->click();
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("advancedShortcutsEnabled")), false);
    // Polled, because the block widgets may leave the page only once the event loop has run,
    // whereas blocks() is expected to be empty by the time the wait ends.
    EXPECT_TRUE(waitUntil([&] { return !page->findChild<QWidget*>(QStringLiteral("advancedShortcutBlock.translation")); }));
    EXPECT_TRUE(advanced()->blocks().isEmpty());
    on->click();
    // Asserted before the lookups below, which use the returned blocks without checking them for
    // null.
    ASSERT_EQ(advanced()->blocks().size(), 3);
    // These blocks were made anew after the list was empty, so the combination and the choice of
    // \"without\" can only come from what was stored.
    EXPECT_EQ(advanced()->block(AdvancedShortcut::translation)->shortcutButton()->shortcut(), controlAltT);
    EXPECT_FALSE(advanced()->block(AdvancedShortcut::review)->withSetting());
    EXPECT_EQ(advanced()->block(AdvancedShortcut::review)->withPicker()->currentIndex(), 1);
}

TEST_F(GeneralPage, EachBlocksHintFollowsItsChoiceAndTheTargetLanguageGoesWithWithout) {
    defaults().setBool(QStringLiteral("advancedShortcutsEnabled"), true);
    defaults().setString(QStringLiteral("targetLanguage"), QStringLiteral("de"));
    open();
    for (AdvancedShortcut shortcut : AdvancedShortcutsSection::availableShortcuts()) {
        SCOPED_TRACE(qPrintable(shortcut.rawValue()));
        AdvancedShortcutBlock* block = advanced()->block(shortcut);
        ASSERT_TRUE(block);
        const bool translation = shortcut.value() == AdvancedShortcut::translation;
        // The other blocks have no such row at all and return null, so the row may be used only
        // under the translation check.
        EXPECT_EQ(block->targetLanguageRow() != nullptr, translation) << "only translation has a target language";
        if (translation) {
            EXPECT_TRUE(block->targetLanguageRow()->isVisibleTo(page.get()));
            // The languages are listed under their own names: with de stored the menu reads
            // Deutsch, though the page is in English.
            EXPECT_EQ(block->targetLanguagePicker()->currentText(), QStringLiteral("Deutsch"));
            EXPECT_EQ(block->targetLanguagePicker()->count(), targetLanguageOptions().size());
        }

        // Index 1 is \"without\" and stores false, index 0 is \"with\" and stores true. Going to 1
        // first makes a real change, since the page opens on \"with\".
        choose(block->withPicker(), 1);
        EXPECT_EQ(defaults().booleanIfPresent(shortcut.withSettingKey()), false);
        EXPECT_EQ(block->hintLabel()->text(), shortcut.hint(false));
        if (translation) {
            EXPECT_FALSE(block->targetLanguageRow()->isVisibleTo(page.get()));
        }

        choose(block->withPicker(), 0);
        EXPECT_EQ(defaults().booleanIfPresent(shortcut.withSettingKey()), true);
        EXPECT_EQ(block->hintLabel()->text(), shortcut.hint(true));
        if (translation) {
            EXPECT_TRUE(block->targetLanguageRow()->isVisibleTo(page.get()));
            // Hiding the row must not lose the choice: de was stored before the page opened and is
            // still selected when the row returns.
            EXPECT_EQ(block->targetLanguagePicker()->currentData().toString(), QStringLiteral("de")) << "the same language";
            // Choosing another stores the application's one target language.
            choose(block->targetLanguagePicker(), block->targetLanguagePicker()->findData(QStringLiteral("ja")));
            EXPECT_EQ(defaults().stringForKey(QStringLiteral("targetLanguage")), QStringLiteral("ja"));
        }
    }
}

TEST_F(GeneralPage, TheAdvancedButtonsRefuseTheModifierOfTheDictationKey) {
    struct Case {
        const char* label;
        bool custom;
        std::optional<QString> hotkey;
        std::optional<ModifierFlags> refused;
        // Whether Alt+Super+T is refused as a clash with the dictation key.
        bool refusesAltSuperT;
    };
    // Left and right keys refuse the same modifier: leftOption and rightOption both give option. A
    // missing or unknown key counts as right Super, so capsLock gives command. In the last case
    // rightOption is still stored, but a custom shortcut dictates and nothing is refused.
    const std::vector<Case> cases = {
        {"right Super", false, QStringLiteral("rightCommand"), M::command, true},
        {"left Super", false, QStringLiteral("leftCommand"), M::command, true},
        {"right Alt", false, QStringLiteral("rightOption"), M::option, true},
        {"left Alt", false, QStringLiteral("leftOption"), M::option, true},
        {"nothing stored: right Super", false, std::nullopt, M::command, true},
        {"an unknown key: right Super", false, QStringLiteral("capsLock"), M::command, true},
        {"a key combination dictates", true, QStringLiteral("rightOption"), std::nullopt, false},
    };
    defaults().setBool(QStringLiteral("advancedShortcutsEnabled"), true);
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Changed while the page shows, as the page's own controls change it.
        defaults().setBool(QStringLiteral("useCustomShortcut"), c.custom);
        if (c.hotkey) defaults().setString(QStringLiteral("recordingHotkey"), *c.hotkey);
        else defaults().removeObject(QStringLiteral("recordingHotkey"));
        // The page stays open through all cases, so each block's button has to take up the new
        // modifier as the two settings change.
        for (AdvancedShortcutBlock* block : advanced()->blocks()) {
            EXPECT_EQ(block->shortcutButton()->refusedModifier(), c.refused) << qPrintable(block->objectName());
            // What the button's sheet then says of a combination.
            ShortcutCaptureSheet sheet(block->shortcutButton()->name(), block->shortcutButton()->refusedModifier());
            sheet.show();
            // Alt+Super+T holds both modifiers, so it clashes whether the dictation key is an Alt
            // or a Super. One combination thus serves every case, and only custom mode lets it
            // through.
            sheet.handle({ShortcutKeyCapture::Event::shortcut, 0, {'t', M::option | M::command}});
            // The kind is compared too, so that a refusal for some other reason does not pass as a
            // clash with the dictation key.
            const bool refused = sheet.candidateIssue() &&
                                 sheet.candidateIssue()->kind() == ShortcutRules::Issue::Kind::conflictsWithDictationKey;
            EXPECT_EQ(refused, c.refusesAltSuperT);
            EXPECT_EQ(sheet.canSave(), !c.refusesAltSuperT);
            sheet.cancel();
        }
    }
    // The section made afresh reads the same.
    defaults().setBool(QStringLiteral("useCustomShortcut"), false);
    defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("leftOption"));
    open();
    // Opening again replaces the page, so this modifier was read while the section was built and
    // not taken from a change notice: leftOption gives option.
    EXPECT_EQ(advanced()->block(AdvancedShortcut::correction)->shortcutButton()->refusedModifier(), M::option);
}

// ---- The microphone ----------------------------------------------------------------------

namespace {

class GeneralPageMicrophones : public GeneralPage {
protected:
    void SetUp() override {
        GeneralPage::SetUp();
        // A failed assertion in SetUp makes googletest skip the test body, so the tests need not
        // check the server again.
        ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    }
    // Has to be the first open in a test, because a model that already exists would keep its own
    // environment. An assertion in here leaves only this function, hence the
    // ASSERT_NO_FATAL_FAILURE around the calls.
    void openWithDevices() {
        AppViewModel::Environment env = quietEnvironment();
        env.makeInputDeviceStore = [] { return std::make_unique<AudioInputDeviceStore>(); };
        open(env);
        // The server answers some time after the store is made. Until then an empty list does not
        // yet mean that there are no microphones.
        ASSERT_TRUE(waitUntil([&] { return store()->hasListed(); }, 5000));
    }
    AudioInputDeviceStore* store() const { return model->audioInputDeviceStore(); }
    QComboBox* picker() const { return page->inputDeviceSection()->picker(); }
    // TearDown has dropped the page and the model, with its store, before the fixture's members
    // are destroyed, so the server outlives what talks to it.
    PulseServerFixture pulse;
};

}  // namespace

TEST_F(GeneralPageMicrophones, ThePickerSelectsTheStoredChoiceAndKeepsAnUnpluggedOneInView) {
    struct Case {
        const char* label;
        // nullopt removes the setting, while an empty text is stored as such. Both have to select
        // the system default.
        std::optional<QString> stored;
        QStringList options;
        int selected;
    };
    const QString systemDefault = tr("settings.input_device.system_default");
    const std::vector<Case> cases = {
        {"nothing stored: the system default", std::nullopt, {systemDefault, "Virtual_Microphone"}, 0},
        {"empty: the system default", QString(), {systemDefault, "Virtual_Microphone"}, 0},
        {"a connected microphone", QStringLiteral("virtmic"), {systemDefault, "Virtual_Microphone"}, 1},
        {"an unplugged one, at the end", QStringLiteral("usb-headset"),
         {systemDefault, "Virtual_Microphone", tr("settings.input_device.unavailable")}, 2},
    };
    ASSERT_NO_FATAL_FAILURE(openWithDevices());
    // Two entries are the system default and the one virtual microphone. The cases below count on
    // that: a connected choice is index 1, and an unplugged one is added as index 2.
    ASSERT_TRUE(waitUntil([&] { return picker()->count() == 2; })) << qPrintable(entries(picker()).join(u','));
    EXPECT_TRUE(picker()->isVisibleTo(page.get()));
    EXPECT_FALSE(page->inputDeviceSection()->noneLabel()->isVisibleTo(page.get()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.stored) defaults().setString(QStringLiteral("preferredInputDeviceUID"), *c.stored);
        else defaults().removeObject(QStringLiteral("preferredInputDeviceUID"));
        // The entries change with the setting itself: storing usb-headset, which the server does
        // not have, adds a third line that says \"unavailable\" but keeps the UID as its data.
        EXPECT_EQ(entries(picker()), c.options);
        EXPECT_EQ(picker()->currentIndex(), c.selected);
    }
    // The unplugged choice stays stored until the user picks another.
    EXPECT_EQ(picker()->currentData().toString(), QStringLiteral("usb-headset"));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("preferredInputDeviceUID")), QStringLiteral("usb-headset"));
    choose(picker(), 1);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("preferredInputDeviceUID")), QStringLiteral("virtmic"));
    EXPECT_EQ(entries(picker()).size(), 2) << "the unplugged one is gone once another is chosen";
    choose(picker(), 0);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("preferredInputDeviceUID")), QString());

    // A microphone plugged in meanwhile joins the list.
    pulse.pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                 QStringLiteral("master=virtmic_sink.monitor"), QStringLiteral("source_name=headset"),
                 QStringLiteral("source_properties=device.description=Headset")});
    // The new source has to travel from the server through the store to the picker, hence the
    // longer wait. It is listed by its description, Headset, not by its source name, headset.
    EXPECT_TRUE(waitUntil([&] { return entries(picker()).contains(QStringLiteral("Headset")); }, 5000))
        << qPrintable(entries(picker()).join(u','));
}

TEST_F(GeneralPageMicrophones, ChoosingAnyOptionTakesTheFallbackNoticeAway) {
    defaults().setString(QStringLiteral("preferredInputDeviceUID"), QStringLiteral("virtmic"));
    ASSERT_NO_FATAL_FAILURE(openWithDevices());
    QLabel* notice = page->inputDeviceSection()->fallbackNoticeLabel();
    EXPECT_FALSE(notice->isVisibleTo(page.get()));
    // virtmic is stored, so option 1 is the current entry and its index does not change when it is
    // picked. The notice has to go on the choice itself, not only on a change of selection.
    for (int option : {1, 0}) {
        SCOPED_TRACE(option);
        // The last recording had to fall back.
        store()->updateFallbackNotice({QStringLiteral("studio"), QStringLiteral("Studio"), QStringLiteral("virtmic"), true});
        ASSERT_TRUE(store()->fallbackNotice());
        EXPECT_TRUE(notice->isVisibleTo(page.get()));
        EXPECT_EQ(notice->text(), *store()->fallbackNotice());
        // Picking the one already chosen counts as a choice too.
        choose(picker(), option);
        EXPECT_FALSE(store()->fallbackNotice());
        EXPECT_FALSE(notice->isVisibleTo(page.get()));
    }
}

// Uses the section alone, with neither page nor controller, and so resets the settings and sets
// and restores the language itself.
TEST(GeneralPageWithoutMicrophones, ARowSaysNoneWasFoundInPlaceOfThePicker) {
    TestEnvironment::resetSettingsAndModelCache();
    L10n::setLanguage(QStringLiteral("en"));
    PulseServerFixture pulse(PulseServerFixture::Sources::monitorOnly);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    AudioInputDeviceStore store;
    // Without this wait the section might show \"none\" merely because the server had not answered
    // yet.
    ASSERT_TRUE(waitUntil([&] { return store.hasListed(); }, 5000));
    // The cast gives both entries of the list one pointer type; a bare nullptr beside &store would
    // not compile in this loop.
    for (AudioInputDeviceStore* over : {&store, static_cast<AudioInputDeviceStore*>(nullptr)}) {
        SCOPED_TRACE(over ? "a sound server without microphones" : "no store");
        InputDeviceSettingsSection section(over);
        section.show();
        EXPECT_FALSE(section.picker()->isVisibleTo(&section));
        EXPECT_TRUE(section.noneLabel()->isVisibleTo(&section));
        EXPECT_EQ(section.noneLabel()->text(), tr("settings.input_device.none"));
        EXPECT_EQ(section.footer()->text(), tr("settings.input_device.hint"));
    }
    L10n::setLanguage(QString());
}

// ---- System --------------------------------------------------------------------------------

TEST_F(GeneralPage, TheLaunchSwitchShowsTheSystemsAnswerEachTimeThePageShows) {
    open();
    auto* launch = find<QAbstractButton>(QStringLiteral("launchAtLoginSwitch"));
    ASSERT_TRUE(launch);
    EXPECT_TRUE(launch->isEnabled());
    EXPECT_FALSE(launch->isChecked());
    launch->click();
    // Asks the login items directly, so the click is shown to have changed the system and not just
    // the switch.
    EXPECT_TRUE(LoginItems::isEnabled());
    EXPECT_TRUE(launch->isChecked());
    EXPECT_FALSE(page->launchAtLoginFailure()->isVisibleTo(page.get()));

    // Switched off outside the program (the desktop's own settings): the
    // cached answer still says on until the page shows again.
    ASSERT_TRUE(QFile::remove(LoginItems::autostartFilePath()));
    EXPECT_TRUE(model->launchAtLoginEnabled()) << "cached";
    // Showing the page is the moment it asks the system again, so hiding and showing it stands for
    // the user coming back to the settings.
    page->hide();
    page->show();
    EXPECT_FALSE(launch->isChecked());
    // The cached answer has to be a stored false: an empty cache would yield true here and fail.
    EXPECT_FALSE(model->launchAtLoginStatus().cached.value_or(true));
}

TEST_F(GeneralPage, AFailedLaunchChangeShowsTheRealStateAndSaysWhatToDo) {
    open();
    auto* launch = find<QAbstractButton>(QStringLiteral("launchAtLoginSwitch"));
    ASSERT_TRUE(launch);
    // A file where the autostart folder should be makes the change fail.
    ASSERT_TRUE(writeFileBytes(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart"), "not a folder"));
    // Has to exist before the click, because the error is written while the click is handled.
    ConsoleCapture console;
    launch->click();
    EXPECT_FALSE(launch->isChecked()) << "the switch shows what the system says";
    EXPECT_TRUE(page->launchAtLoginFailure()->isVisibleTo(page.get()));
    EXPECT_EQ(page->launchAtLoginFailure()->text(), tr("settings.launch_at_login.failed"));
    EXPECT_FALSE(console.lines().filter(QStringLiteral("[ERROR] Failed to enable launch at login: ")).isEmpty());

    // Once the folder can be written, the next try works and the note goes.
    ASSERT_TRUE(QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart")));
    // The failed try left the switch unchecked, so this click asks for \"on\" once more. The test
    // only removed the blocking file, so creating the folder is up to the program.
    launch->click();
    EXPECT_TRUE(launch->isChecked());
    EXPECT_FALSE(page->launchAtLoginFailure()->isVisibleTo(page.get()));
}

TEST(GeneralPageWithoutController, ShowsWithItsSystemControlsDisabled) {
    TestEnvironment::resetSettingsAndModelCache();
    GeneralSettingsView page(nullptr);
    page.show();
    auto* launch = page.findChild<QAbstractButton*>(QStringLiteral("launchAtLoginSwitch"));
    auto* relaunch = page.findChild<QPushButton*>(QStringLiteral("relaunchAssistantButton"));
    ASSERT_TRUE(launch && relaunch);
    EXPECT_FALSE(launch->isEnabled());
    EXPECT_FALSE(launch->isChecked());
    EXPECT_FALSE(relaunch->isEnabled());
    // Called directly, because a disabled button passes no click on. Without a controller it has
    // to return without opening a panel.
    page.relaunchAssistant();
    EXPECT_FALSE(OnboardingPanel::shared().panel());
    // No controller means no device store either, and the section treats that like a system
    // without microphones.
    EXPECT_TRUE(page.inputDeviceSection()->noneLabel()->isVisibleTo(&page));
    // The rest of the page works as with one.
    page.findChild<QAbstractButton*>(QStringLiteral("generalSoundFeedbackSwitch"))->click();
    EXPECT_EQ(UserDefaults::standard().booleanIfPresent(QStringLiteral("soundFeedbackEnabled")), false);
}

TEST_F(GeneralPage, TheAssistantButtonBringsTheOpenAssistantForwardAndItsEndLeavesLaunchAtLoginAlone) {
    // A user who finished onboarding long ago and keeps Murmela out of the login.
    defaults().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    open();
    model->setState(AppState::idle);
    auto* relaunch = find<QPushButton>(QStringLiteral("relaunchAssistantButton"));
    ASSERT_TRUE(relaunch);
    relaunch->click();
    // Kept to compare after the second click. Once the assistant is finished the panel goes away,
    // so the checks after that ask the shared object again.
    QWidget* panel = OnboardingPanel::shared().panel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(OnboardingPanel::shared().isVisible());
    relaunch->click();
    EXPECT_EQ(OnboardingPanel::shared().panel(), panel) << "the open assistant, not a second one";
    // The shared object knows one panel only, so a second window would escape the pointer
    // comparison above. Counting the visible top-level windows finds it.
    int panels = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QLatin1String("OnboardingPanel") && window->isVisible()) ++panels;
    EXPECT_EQ(panels, 1);

    // Finishing it (the last page's start) completes onboarding again and closes it.
    auto* flow = panel->findChild<OnboardingV2View*>();
    ASSERT_TRUE(flow);
    // Sets the state the last page leaves behind instead of clicking through the flow. `panel` and
    // `flow` must not be used after this.
    flow->state()->setDidFinishAllSet(true);
    EXPECT_TRUE(waitUntil([] { return !OnboardingPanel::shared().panel(); }));
    EXPECT_TRUE(waitUntil([&] { return model->state() == AppState::idle; }));
    // SetUp removed the autostart entry, so it would exist here only if finishing the assistant
    // had switched starting at login on.
    EXPECT_FALSE(LoginItems::isEnabled()) << "the user's choice stays";
}

// ---- The keyboard --------------------------------------------------------------------------

namespace {

// The page's named controls in the order Tab visits them.
QStringList tabOrder(QWidget* page) {
    QStringList names;
    // Qt's focus chain is a ring through the window's widgets, so the walk ends when it is back at
    // the page.
    for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
        // The chain also holds widgets that Tab passes over: those without Tab focus, hidden ones
        // and disabled ones.
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(page) || !w->isEnabled()) continue;
        const QString name = w->objectName();
        if (name == QLatin1String("generalSettingsScroll")) continue;  // the page itself, for scrolling with the arrows
        // Leaves out unnamed and inner widgets. No name can begin with two of these prefixes, so
        // each is listed once. A new control named with another prefix stays out of the comparison
        // until its prefix is added.
        for (const char* prefix : {"general", "advanced", "inputDevice", "launch", "relaunch"})
            if (name.startsWith(QLatin1String(prefix))) names << name;
    }
    return names;
}

}  // namespace

TEST_F(GeneralPage, TabVisitsEveryControlInTheOrderOfThePage) {
    const QStringList before = {"generalCustomShortcutSwitch", "generalDictationKeyMenu", "generalHistoryShortcut",
                                "generalQuickSettingsShortcut", "generalRepasteShortcut", "advancedShortcutsSwitch"};
    // Each block is visited from its with-menu to its shortcut button. Only translation has a
    // target language, which comes between the two.
    const QStringList blocks = {"advancedShortcutWith.translation", "advancedShortcutTargetLanguage",
                                "advancedShortcutButton.translation", "advancedShortcutWith.correction",
                                "advancedShortcutButton.correction", "advancedShortcutWith.review",
                                "advancedShortcutButton.review"};
    const QStringList after = {"generalSoundFeedbackSwitch", "generalMediaAutoPauseSwitch", "generalDirectInjectionSwitch",
                               "generalRecordingModeHold", "generalRecordingModeToggle", "launchAtLoginSwitch",
                               "relaunchAssistantButton"};
    // (No microphone here: the picker makes way for the line saying so.)
    open();
    EXPECT_EQ(tabOrder(page.get()), before + after);
    // Switched on while the page shows, the blocks come right after the switch.
    find<QAbstractButton>(QStringLiteral("advancedShortcutsSwitch"))->click();
    // Qt puts newly made widgets at the end of the focus chain, so without an explicit tab order
    // the blocks would come after the assistant button.
    EXPECT_EQ(tabOrder(page.get()), before + blocks + after);
    // And so they do on a page opened with them on, in custom mode.
    defaults().setBool(QStringLiteral("useCustomShortcut"), true);
    open();
    QStringList custom = before;
    // Index 1 is the dictation key menu. In custom mode the shortcut button takes its place on the
    // page and in the tab order.
    custom[1] = QStringLiteral("generalToggleRecordingShortcut");
    EXPECT_EQ(tabOrder(page.get()), custom + blocks + after);
}
