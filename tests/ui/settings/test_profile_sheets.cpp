// The sheets of the profiles page, rendered offscreen over the real rules
// engine, tones registry and settings with the scripted local model: the
// profile editor, the tone library, the tone editor with its assistant, and
// the model download sheet.

#include "core/graphemes.h"
#include "core/l10n.h"
#include "ui/kit/wrapping_label.h"
#include "ui/settings/add_rule_sheet.h"
#include "ui/settings/edit_tone_sheet.h"
#include "ui/settings/profile_model_download_sheet.h"
#include "ui/settings/profiles_page_fixture.h"
#include "ui/kit/disclosure_button.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window_fit.h"
#include "ui/settings/tones_management_section.h"

#include <QApplication>
#include <QComboBox>
#include <QScreen>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace pagestest;
using Action = ProfileForm::ActionKind;
using Level = CharacterCounter::Level;
using Outcome = profilestest::ScriptedLocalModel::LoadOutcome;

namespace {

// Hands out one shared instance by reference, so the sections and sheets built with it and the
// assertions look at the same tones. What a test adds or overrides here is therefore visible to
// any object that uses the shared registry.
TonesRegistry& registry() { return TonesRegistry::shared(); }

// Builds a tone but does not register it; addOwnTone does that. The id is "custom-" and an
// upper-case UUID without braces, 7 + 36 = 43 characters, the shape CreatingATone expects of ids
// made by the editor. The final false marks the tone as not built in, which decides whether its
// row offers deletion or reset.
RewriteTone ownTone(const QString& name, const QString& summary = QString()) {
    const QString id = QStringLiteral("custom-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return RewriteTone{id, name, QStringLiteral("pencil"), QStringLiteral("Voice: me."), summary, false};
}

// Replaces the whole list of own tones with a copy that has one more at its end, so tones added
// earlier stay and keep their order. The rebuild comes after the list has been set; the tests look
// the tone up by its id afterwards.
void addOwnTone(const RewriteTone& tone) {
    QList<RewriteTone> customs = registry().customs();
    customs.append(tone);
    registry().setCustoms(customs);
    registry().save();
    registry().rebuild();
}

// Each test gets fresh page services but shares the tones registry, the engine settings, the
// locale and the application font with the rest of the process. Whatever a test changes there has
// to be put back by the test or set again in SetUp.
class Sheets : public ::testing::Test {
protected:
    // Fixes the shared state the assertions lean on. Literal texts such as "Create" and "My tone"
    // need English, the name of a copy follows the default locale, the assistant is offered with
    // the local engine, and gemma4_e2b is the model the draft tests expect to be asked for.
    void SetUp() override {
        L10n::setLanguage(QStringLiteral("en"));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        registry().rebuild();
        EngineSettingsManager::shared().setSelectedRewriteEngine(RewriteEngineChoice::mlxGemma4);
        EngineSettingsManager::shared().setSelectedMLXModel(MLXModelChoice::gemma4_e2b);
    }

    // Without a rule the sheet adds a profile, with one it edits that rule. It is shown before it
    // is returned because the tests check sizes and the visibility of its parts. The caller owns
    // it, and as a local of the test body it is gone before the services it refers to.
    std::unique_ptr<AddRuleSheet> addSheet(std::optional<AppRewriteRule> rule = std::nullopt) {
        auto sheet = std::make_unique<AddRuleSheet>(page.services, rule);
        sheet->show();
        return sheet;
    }
    // The sheet works on the fixture's scripted model, so a test sets up page.model before it asks
    // for a draft. A callback passed as onSave may capture locals by reference, which then have to
    // be declared before the sheet.
    std::unique_ptr<EditToneSheet> toneSheet(EditToneSheet::Mode mode, EditToneSheet::OnSave onSave = {}) {
        auto sheet = std::make_unique<EditToneSheet>(mode, onSave, registry(), EngineSettingsManager::shared(), page.model);
        sheet->show();
        return sheet;
    }

    // The services behind the sheets: rules engine, scripted model and recorded downloads. As a
    // member of the fixture it outlives the sheets held by the test bodies, which keep references
    // into it.
    PageServices page;
};

}  // namespace

// ---- The profile editor ----------------------------------------------------------------------

TEST_F(Sheets, TheProfileEditorIsAsHighAsWhatItShows) {
    auto sheet = addSheet();
    EXPECT_EQ(sheet->titleLabel()->text(), L10n::string(QStringLiteral("profiles.add.title.add")));
    EXPECT_EQ(sheet->confirmButton()->text(), L10n::string(QStringLiteral("profiles.add.button.add")));
    // The running applications, sorted, between "choose" and "other".
    QComboBox* apps = sheet->applicationPicker();
    ASSERT_EQ(apps->count(), 4);
    EXPECT_EQ(apps->itemData(0).toString(), QString());
    EXPECT_EQ(apps->itemData(1).toString(), QStringLiteral("firefox"));
    EXPECT_EQ(apps->itemData(2).toString(), QStringLiteral("org.kde.kate"));
    EXPECT_EQ(apps->itemData(3).toString(), ProfileForm::customBundleTag);
    EXPECT_EQ(apps->itemText(2), QStringLiteral("Kate (org.kde.kate)"));

    // One row of expectations, valid after its change and the changes of the rows before it, since
    // the steps run on a single sheet. Moving or removing a row alters what the later rows start
    // from.
    struct Step {
        const char* what;
        std::function<void(AddRuleSheet&)> change;
        int height;
        bool urlField, customField, toneRow, languageRow, engineSection, whisperPicker, canSave;
    };
    // The heights add up from the parts shown. A rewrite form is 460; the address field of a
    // browser adds 40 (500) and the field for a typed identifier another 40 (540). Translate with
    // a browser is 400, which stays 400 when the address field goes and the identifier field
    // comes, and is 440 with both. The Whisper picker changes no height. "  Chromium " counts as a
    // browser despite its blanks and capital letter.
    const std::vector<Step> steps{
        {"new: rewrite, nothing chosen", [](AddRuleSheet&) {}, 460, false, false, true, false, true, false, false},
        {"Kate chosen", [](AddRuleSheet& s) { s.chooseApplication(QStringLiteral("org.kde.kate")); }, 460, false, false, true,
         false, true, false, true},
        {"the browser chosen", [](AddRuleSheet& s) { s.chooseApplication(QStringLiteral("firefox")); }, 500, true, false, true,
         false, true, false, true},
        {"Whisper as the transcription engine",
         [](AddRuleSheet& s) { s.setTranscriptionEngineKey(QStringLiteral("whisperkit")); }, 500, true, false, true, false, true,
         true, true},
        {"skip", [](AddRuleSheet& s) { s.setActionKind(Action::skip); }, 360, true, false, false, false, false, true, true},
        {"translate", [](AddRuleSheet& s) { s.setActionKind(Action::translate); }, 400, true, false, false, true, false, true,
         true},
        {"typed identifier, nothing typed", [](AddRuleSheet& s) { s.chooseApplication(ProfileForm::customBundleTag); }, 400,
         false, true, false, true, false, true, false},
        {"typed a browser with blanks", [](AddRuleSheet& s) { s.setCustomBundleID(QStringLiteral("  Chromium ")); }, 440,
         true, true, false, true, false, true, true},
        {"rewrite again: the tallest form",
         [](AddRuleSheet& s) {
             // Going back to rewrite brings the tone row and the engine section back, and leaving
             // Whisper hides its picker. The typed browser is still in place, so both extra fields
             // show: 460 + 40 + 40 = 540.
             s.setActionKind(Action::rewrite);
             s.setTranscriptionEngineKey(QStringLiteral("qwen3"));
         },
         540, true, true, true, false, true, false, true},
    };
    for (const Step& step : steps) {
        step.change(*sheet);
        // The width stays at 560 through the whole sequence; just the height follows the content.
        EXPECT_EQ(sheet->size(), QSize(560, step.height)) << step.what;
        EXPECT_EQ(shown(sheet->urlPatternField()), step.urlField) << step.what;
        // The automation notice and the section's footer belong to the address field and have to
        // appear and vanish together with it, so one flag covers the three.
        EXPECT_EQ(shown(sheet->automationNotice()), step.urlField) << step.what;
        EXPECT_EQ(shown(sheet->applicationSection()->footer()), step.urlField) << step.what;
        EXPECT_EQ(shown(sheet->customBundleField()), step.customField) << step.what;
        EXPECT_EQ(shown(sheet->toneRow()), step.toneRow) << step.what;
        EXPECT_EQ(shown(sheet->languagePicker()), step.languageRow) << step.what;
        EXPECT_EQ(shown(sheet->engineSection()), step.engineSection) << step.what;
        EXPECT_EQ(shown(sheet->whisperPicker()), step.whisperPicker) << step.what;
        // Saving needs an application: the sheet starts disabled, and choosing "other" disables it
        // again until an identifier has been typed, even though Kate and the browser had been
        // chosen earlier.
        EXPECT_EQ(sheet->confirmButton()->isEnabled(), step.canSave) << step.what;
    }
    // The form kept the choices made before the action changed.
    EXPECT_EQ(sheet->form().selectedToneId, QStringLiteral("professional"));
    EXPECT_EQ(sheet->actionSection()->footer()->text(), L10n::string(QStringLiteral("profiles.add.action.footer.rewrite")));
}

// With the application font half as large again, both sheets are taller
// in the same measure (as far as the screen holds them): their fixed sizes
// were chosen for the default font.
TEST_F(Sheets, TheSheetsGrowWithALargerApplicationFont) {
    // The application font is shared by the whole process, so the present one is kept to be put
    // back below.
    const QFont normal = QApplication::font();
    QFont larger = normal;
    larger.setPointSizeF(normal.pointSizeF() * 1.5);
    // Sets the font first and then builds both sheets anew, so their sizes are worked out under
    // that font. Skip leaves out the tone row, the language row and the engine section, which
    // keeps the profile editor low and the screen's limit farther away.
    const auto sizes = [&](const QFont& font) {
        QApplication::setFont(font);
        auto profile = addSheet();
        profile->setActionKind(Action::skip);
        auto tone = toneSheet(EditToneSheet::Mode::create());
        return std::pair{profile->size(), tone->size()};
    };
    const auto [profileNormal, toneNormal] = sizes(normal);
    const auto [profileLarger, toneLarger] = sizes(larger);
    // Put back before the checks and not after them, so the exact sizes expected by other tests,
    // such as 560 by 460, hold whatever comes out here.
    QApplication::setFont(normal);
    QWidget probe;
    // The most a sheet's content can take up in height: the usable screen less the window frame,
    // which is measured on an empty widget.
    const int room = QGuiApplication::primaryScreen()->availableGeometry().height() - kit::windowFrameSize(&probe).height();
    // The font grows by 1.5 and the height has to grow by at least 1.4, which leaves some play for
    // rounding and fixed margins. The screen caps the demand: a tone editor of 540 should reach
    // about 756, but with room for 700 it is enough to reach 700.
    EXPECT_GE(profileLarger.height(), std::min(int(profileNormal.height() * 1.4), room));
    EXPECT_GE(toneLarger.height(), std::min(int(toneNormal.height() * 1.4), room));
    // If the room were no larger than the normal height, the check above would pass without any
    // growth, so this one asks for real growth.
    EXPECT_GT(toneLarger.height(), toneNormal.height());
    EXPECT_GE(profileLarger.width(), profileNormal.width());
    EXPECT_GE(toneLarger.width(), toneNormal.width());
}

// Edits a rule whose application is not among the running ones. The rule has to be in the engine
// before the sheet opens, so that saving can replace it; the local copy keeps the id for the
// comparison at the end.
TEST_F(Sheets, AnExistingProfileShowsItsApplicationReadOnly) {
    AppRewriteRule rule = profile(QStringLiteral("org.nowhere.Gone"), QStringLiteral("Gone App"), RuleAction::skip());
    page.engine->add(rule);
    auto sheet = addSheet(rule);
    EXPECT_EQ(sheet->titleLabel()->text(), L10n::string(QStringLiteral("profiles.add.title.edit")));
    EXPECT_EQ(sheet->confirmButton()->text(), L10n::string(QStringLiteral("profiles.add.button.save")));
    // In edit mode the picker does not exist at all, which is why the null pointer is tested and
    // not its visibility. The application of a saved profile is thereby fixed.
    EXPECT_FALSE(sheet->applicationPicker());
    ASSERT_TRUE(sheet->readOnlyApplication());
    // Not installed: no icon, but the name and identifier.
    EXPECT_FALSE(sheet->readOnlyApplication()->findChild<QLabel*>(QStringLiteral("applicationIcon")));
    QStringList texts;
    for (QLabel* label : sheet->readOnlyApplication()->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Gone App")));
    EXPECT_TRUE(texts.contains(QStringLiteral("org.nowhere.Gone")));
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());
    sheet->setActionKind(Action::translate);
    sheet->selectLanguage(QStringLiteral("ko"));
    sheet->confirmButton()->click();
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    // One rule with the old id and the new action shows that saving replaced the rule in place.
    // Appending would give two, and a new id would cut the profile off from whatever refers to it.
    ASSERT_EQ(page.engine->rules().size(), 1);
    EXPECT_EQ(page.engine->rules().front().action, RuleAction::translate(QStringLiteral("ko")));
    EXPECT_EQ(page.engine->rules().front().id, rule.id);
}

TEST_F(Sheets, TheNewToneEntryOpensTheToneEditorAndTheEarlierToneStaysChosen) {
    // The first round cancels the tone editor, the second one saves a tone and deletes it again.
    // Both rounds thus end on a built-in tone, "email" or "professional", which the checks at the
    // end of the loop rely on.
    for (bool saves : {false, true}) {
        auto sheet = addSheet();
        sheet->chooseApplication(QStringLiteral("org.kde.kate"));
        sheet->selectTone(QStringLiteral("email"));
        // findData gives -1 when the entry is missing, and setting that index would clear the
        // picker instead of opening the editor, hence the hard stop before it is used.
        const int entry = sheet->tonePicker()->findData(ProfileForm::newToneTag);
        ASSERT_GE(entry, 0);
        sheet->tonePicker()->setCurrentIndex(entry);
        ASSERT_TRUE(sheet->showingNewToneSheet());
        ASSERT_TRUE(sheet->toneEditor());
        EXPECT_EQ(sheet->toneEditor()->mode().kind, EditToneSheet::Mode::Kind::create);
        // The picker goes back to the tone chosen before.
        EXPECT_TRUE(waitUntil([&] { return sheet->tonePicker()->currentData().toString() == QStringLiteral("email"); }, 1000));
        // The entry for a new tone is a command and not a tone. Its tag must not stay in the form,
        // or a profile could be saved with an id that names no tone.
        EXPECT_EQ(sheet->form().selectedToneId, QStringLiteral("email"));
        // Fetched once while the editor is open. The sheet owns it and may release it after
        // closing, so the pointer is not used beyond the click that closes it.
        EditToneSheet* editor = sheet->toneEditor();
        if (saves) {
            editor->setName(QStringLiteral("Pirate"));
            editor->confirmButton()->click();
            // New own tones go to the end of the registry's list, so the last one is the tone just
            // saved. The form and the picker then both move to it without a further choice by the
            // user.
            ASSERT_TRUE(registry().tones().last().id.startsWith(QStringLiteral("custom-")));
            EXPECT_EQ(sheet->form().selectedToneId, registry().tones().last().id);
            EXPECT_EQ(sheet->tonePicker()->currentData().toString(), registry().tones().last().id);
            // An own tone can be deleted from here; its deletion goes to the first built-in tone.
            EXPECT_TRUE(shown(sheet->deleteToneButton()));
            sheet->deleteToneButton()->click();
            ASSERT_TRUE(sheet->deleteToneConfirmation());
            sheet->deleteToneConfirmation()->findChild<QPushButton*>(QStringLiteral("confirmDeleteTone"))->click();
            // After the deletion the form does not return to "email", the tone chosen before the
            // new one, but to the built-in fallback, so it does not keep the id of a deleted tone.
            EXPECT_EQ(sheet->form().selectedToneId, QStringLiteral("professional"));
            EXPECT_FALSE(registry().tone(QStringLiteral("Pirate")));
        } else {
            editor->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
            EXPECT_EQ(sheet->form().selectedToneId, QStringLiteral("email"));
        }
        // The flag may clear after the editor has closed, with the event loop, so it is waited
        // for. Without this the second round could meet a sheet that still counts as open.
        EXPECT_TRUE(waitUntil([&] { return !sheet->showingNewToneSheet(); }, 1000));
        // A built-in tone can be edited, never deleted.
        EXPECT_TRUE(shown(sheet->editToneButton()));
        EXPECT_FALSE(shown(sheet->deleteToneButton()));
    }
}

TEST_F(Sheets, ARewriteProfileWhoseToneIsGoneCannotBeSavedUntilAnotherIsChosen) {
    AppRewriteRule rule = profile(QStringLiteral("org.kde.kate"), QStringLiteral("Kate"), RuleAction::rewrite(QStringLiteral("custom-gone")));
    page.engine->add(rule);
    auto sheet = addSheet(rule);
    // The form keeps the missing id and does not quietly swap in another tone. Index -1 is the
    // combo box's state without a selection, so the user sees that a choice is due, and with no
    // valid tone there is nothing to edit.
    EXPECT_EQ(sheet->form().selectedToneId, QStringLiteral("custom-gone"));
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    EXPECT_EQ(sheet->tonePicker()->currentIndex(), -1);
    EXPECT_FALSE(shown(sheet->editToneButton()));
    sheet->selectTone(QStringLiteral("casual"));
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());
    EXPECT_TRUE(shown(sheet->toneSummary()));
    EXPECT_EQ(sheet->toneSummary()->text(), registry().tone(QStringLiteral("casual"))->summary);
}

// Follows a new profile from the fields to the stored rule and on to the models it needs. The
// engine override is the large model while SetUp selects gemma4_e2b, so the load recorded at the
// end can come from the profile alone and not from the general setting.
TEST_F(Sheets, SavingANewProfileStoresItPreparesItsModelsAndCloses) {
    auto sheet = addSheet();
    sheet->chooseApplication(QStringLiteral("firefox"));
    // The blanks around the pattern are removed on saving but its capitals are kept: "
    // Mail.Example.com " is stored as "Mail.Example.com".
    sheet->setUrlPattern(QStringLiteral("  Mail.Example.com "));
    sheet->setLabel(QStringLiteral("Mail"));
    sheet->setEngineKind(ProfileForm::EngineOverrideKind::gemmaLarge);
    sheet->setTranscriptionEngineKey(QStringLiteral("whisperkit"));
    sheet->setWhisperVariantKey(QStringLiteral("small"));
    sheet->confirmButton()->click();
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    ASSERT_EQ(page.engine->rules().size(), 1);
    const AppRewriteRule& stored = page.engine->rules().front();
    // The sheet was given the identifier "firefox"; the stored name with its capital is the
    // application's display name, looked up by that identifier.
    EXPECT_EQ(stored.displayName, QStringLiteral("Firefox"));
    EXPECT_EQ(stored.urlPattern, std::optional<QString>(QStringLiteral("Mail.Example.com")));
    EXPECT_EQ(stored.label, std::optional<QString>(QStringLiteral("Mail")));
    // Both models are asked for by the save itself: the Whisper variant through the services'
    // download hook, the rewrite model through the scripted local model, once each.
    EXPECT_EQ(page.whisperDownloads, QStringList{QStringLiteral("small")});
    EXPECT_EQ(page.model.loadsAsked, std::vector<MLXModelChoice>{MLXModelChoice::gemma4_e4b});
}

// ---- The tone library ------------------------------------------------------------------------

TEST_F(Sheets, TheToneLibraryGroupsCountsAndBadges) {
    TonesManagementSection section(registry(), EngineSettingsManager::shared(), page.model);
    section.resize(600, 900);
    section.show();
    // The count is the number of built-in tones as text, so adding or removing a built-in tone
    // means changing this number.
    EXPECT_EQ(section.builtInCount()->text(), QStringLiteral("15"));
    EXPECT_EQ(section.customCount()->text(), QStringLiteral("0"));
    EXPECT_TRUE(shown(section.customsEmptyLabel()));
    // The group starts closed, yet its rows already exist; opening it just makes them visible.
    // That is why rows can be looked up here before the group is opened.
    EXPECT_FALSE(shown(section.builtInRows().front()));
    section.builtInsHeader()->click();
    EXPECT_TRUE(section.builtInsExpanded());
    EXPECT_TRUE(shown(section.builtInRows().front()));

    ToneRow* email = section.row(QStringLiteral("email"));
    ASSERT_TRUE(email);
    EXPECT_TRUE(email->builtInBadge());
    EXPECT_FALSE(email->editedBadge());
    // A built-in tone without changes has neither button, so the accessors give null. Code that
    // uses them has to check first, as the ASSERT lines below do.
    EXPECT_FALSE(email->resetButton());
    EXPECT_FALSE(email->deleteButton());

    // An edited built-in tone shows the edited badge and the reset button; the reset takes both away.
    RewriteTone edited = *registry().tone(QStringLiteral("email"));
    // The copy keeps the id "email" and changes the name alone. The id is what ties an override to
    // its built-in tone.
    edited.name = QStringLiteral("Mail");
    registry().saveOverride(edited);
    ASSERT_TRUE(waitUntil([&] {
        email = section.row(QStringLiteral("email"));
        return email && email->editedBadge();
    }));
    ASSERT_TRUE(email->resetButton());
    email->resetButton()->click();
    ASSERT_TRUE(email->confirmation());
    // The question as its title, what it does below it; Return answers Cancel.
    EXPECT_EQ(kit::withoutBreaks(email->confirmation()->informativeText()),
              L10n::string(QStringLiteral("tones.row.reset_confirm.message")));
    ASSERT_TRUE(email->confirmation()->defaultButton());
    EXPECT_EQ(email->confirmation()->defaultButton()->objectName(), QStringLiteral("cancelReset"));
    email->confirmation()->findChild<QPushButton*>(QStringLiteral("confirmReset"))->click();
    EXPECT_TRUE(waitUntil([] { return !registry().isOverridden(QStringLiteral("email")); }));
    // The row is looked up again by its id and not taken from the earlier pointer, because a
    // change in the registry may have replaced the rows.
    EXPECT_FALSE(section.row(QStringLiteral("email"))->editedBadge());

    // Own tones: no badges, never a reset button, always a delete button.
    const RewriteTone mine = ownTone(QStringLiteral("Mine"));
    // One tone without a summary and one with it, to tell a row that has no summary label from a
    // row that has one.
    const RewriteTone second = ownTone(QStringLiteral("Second"), QStringLiteral("With a summary"));
    addOwnTone(mine);
    addOwnTone(second);
    EXPECT_TRUE(waitUntil([&] { return section.customCount()->text() == QStringLiteral("2"); }))
        << section.customCount()->text().toStdString();
    EXPECT_FALSE(shown(section.customsEmptyLabel()));
    ToneRow* own = section.row(mine.id);
    EXPECT_FALSE(own->builtInBadge());
    EXPECT_FALSE(own->editedBadge());
    EXPECT_FALSE(own->resetButton());
    ASSERT_TRUE(own->deleteButton());
    EXPECT_FALSE(own->summaryLabel());
    EXPECT_TRUE(section.row(second.id)->summaryLabel());
    // The first deletion is cancelled. The short spin afterwards gives a deletion that was wrongly
    // queued the time to run, so that finding the tone still there means something.
    own->deleteButton()->click();
    own->confirmation()->findChild<QPushButton*>(QStringLiteral("cancelDelete"))->click();
    spinEventLoop(10);
    EXPECT_TRUE(registry().tone(mine.id));
    section.row(mine.id)->deleteButton()->click();
    section.row(mine.id)->confirmation()->findChild<QPushButton*>(QStringLiteral("confirmDelete"))->click();
    EXPECT_TRUE(waitUntil([&] { return !registry().tone(mine.id); }));
    // Two own tones were added and one was deleted, so the other one is left.
    EXPECT_EQ(section.customRows().size(), 1);

    // The last row of a group has no divider below it.
    QLayout* list = section.builtInRows().last()->parentWidget()->layout();
    EXPECT_EQ(list->itemAt(list->count() - 1)->widget(), section.builtInRows().last());
}

// The two groups of the library and the tone editor's assistant open and
// close from the keyboard, and their headings say whether they are open.
TEST_F(Sheets, TheGroupsAndTheAssistantOpenFromTheKeyboardAndTheirHeadingsFollow) {
    TonesManagementSection section(registry(), EngineSettingsManager::shared(), page.model);
    section.resize(600, 900);
    section.show();
    // The section hands out its headings under a more general type. The cast gives null if a
    // heading is some other widget, which the ASSERT catches before the pointers are used.
    auto* builtIns = qobject_cast<kit::DisclosureButton*>(section.builtInsHeader());
    auto* customs = qobject_cast<kit::DisclosureButton*>(section.customsHeader());
    ASSERT_TRUE(builtIns && customs);
    EXPECT_EQ(builtIns->isExpanded(), section.builtInsExpanded());
    // A focus policy is a set of bits, so the Tab bit is tested by itself: a policy that also
    // takes clicks passes as well.
    EXPECT_TRUE(builtIns->focusPolicy() & Qt::TabFocus);
    // Return opens the group and Space closes it again, which covers both keys and both
    // directions. After each key the section's state and the heading's state are compared
    // separately, since they are kept in two objects.
    QTest::keyClick(builtIns, Qt::Key_Return);
    EXPECT_TRUE(section.builtInsExpanded());
    EXPECT_TRUE(builtIns->isExpanded());
    EXPECT_TRUE(shown(section.builtInRows().front()));
    QTest::keyClick(builtIns, Qt::Key_Space);
    EXPECT_FALSE(section.builtInsExpanded());
    EXPECT_FALSE(builtIns->isExpanded());
    section.setCustomsExpanded(false);
    EXPECT_FALSE(customs->isExpanded()) << "set from the code, the heading follows";
    // The count sits in the heading, after its title.
    EXPECT_EQ(section.builtInCount()->parentWidget(), builtIns);

    auto sheet = toneSheet(EditToneSheet::Mode::create());
    // The assistant's heading and content are found by their object names, so renaming either in
    // the sheet breaks this lookup. They start closed, and Space and the setter have to move both
    // together.
    auto* assistant = sheet->findChild<kit::DisclosureButton*>(QStringLiteral("assistantHeader"));
    ASSERT_TRUE(assistant);
    QWidget* content = sheet->findChild<QWidget*>(QStringLiteral("assistantContent"));
    EXPECT_FALSE(assistant->isExpanded());
    EXPECT_FALSE(shown(content));
    QTest::keyClick(assistant, Qt::Key_Space);
    EXPECT_TRUE(assistant->isExpanded());
    EXPECT_TRUE(shown(content));
    sheet->setAssistantExpanded(false);
    EXPECT_FALSE(assistant->isExpanded());
    EXPECT_FALSE(shown(content));
}

// Hiding a tone keeps it in the library and takes it out of the bar. The symbol tells the present
// state while the tooltip names what the next click does, so "eye" goes with the text for hiding
// and "eye.slash" with the one for showing.
TEST_F(Sheets, TheEyeHidesAToneFromTheBarAndShowsItAgain) {
    TonesManagementSection section(registry(), EngineSettingsManager::shared(), page.model);
    section.show();
    ToneRow* row = section.row(QStringLiteral("casual"));
    EXPECT_EQ(row->visibilityButton()->symbol(), QStringLiteral("eye"));
    EXPECT_EQ(row->visibilityButton()->toolTip(), L10n::string(QStringLiteral("tones.row.hide_from_bar_help")));
    row->visibilityButton()->click();
    EXPECT_EQ(row->visibilityButton()->symbol(), QStringLiteral("eye.slash"));
    EXPECT_EQ(row->visibilityButton()->colour(), QColor(0xe6, 0x8a, 0x00));
    EXPECT_EQ(row->visibilityButton()->toolTip(), L10n::string(QStringLiteral("tones.row.show_in_bar_help")));
    // Asks the registry anew at each call, so the same lambda serves before and after the second
    // click. The list is held in a local so that both iterators belong to one list.
    const auto inBar = [] {
        const QList<RewriteTone> bar = registry().barTones();
        return std::any_of(bar.begin(), bar.end(), [](const RewriteTone& t) { return t.id == QStringLiteral("casual"); });
    };
    EXPECT_FALSE(inBar());
    row->visibilityButton()->click();
    EXPECT_EQ(row->visibilityButton()->symbol(), QStringLiteral("eye"));
    EXPECT_TRUE(inBar());
}

// The section remembers why an editor is open: a tone being edited, a tone being copied, or a flag
// for a new one. That memory has to be cleared when the sheet finishes, not in a button's handler,
// as reject() passes by the buttons.
TEST_F(Sheets, TheLibrarysEditorsClearWhatOpenedThemHoweverTheyClose) {
    TonesManagementSection section(registry(), EngineSettingsManager::shared(), page.model);
    section.show();
    ToneRow* row = section.row(QStringLiteral("email"));
    row->editButton()->click();
    ASSERT_TRUE(section.editor());
    EXPECT_TRUE(section.editingTone());
    section.editor()->reject();  // closed by the presenter, not by a button
    EXPECT_FALSE(section.editingTone());
    // Two stages: the remembered tone is cleared at once, the sheet itself goes later with the
    // event loop. Waiting for the second keeps the next click from meeting the old editor.
    ASSERT_TRUE(waitUntil([&] { return !section.editor(); })) << "the closed sheet is released";
    row->editButton()->click();
    ASSERT_TRUE(section.editor());
    EXPECT_EQ(section.editor()->mode().kind, EditToneSheet::Mode::Kind::edit);
    section.editor()->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return !section.editor(); })) << "the closed sheet is released";
    // The same check for copying, which remembers its source separately. The row is fetched again
    // because the earlier pointer may be out of date by now.
    section.row(QStringLiteral("email"))->duplicateButton()->click();
    ASSERT_TRUE(section.duplicatingFrom());
    EXPECT_EQ(section.editor()->mode().kind, EditToneSheet::Mode::Kind::duplicate);
    section.editor()->reject();
    EXPECT_FALSE(section.duplicatingFrom());
    ASSERT_TRUE(waitUntil([&] { return !section.editor(); })) << "the closed sheet is released";
    section.newToneButton()->click();
    EXPECT_TRUE(section.showingCreate());
    section.editor()->reject();
    EXPECT_FALSE(section.showingCreate());
}

// ---- The tone editor -------------------------------------------------------------------------

TEST_F(Sheets, TheCounterTurnsOrangeNearItsLimitAndRedAtIt) {
    // With a limit of 80 the warning starts at 72, nine tenths of it. The cases sit on both sides
    // of each edge: 71 and 72, 79 and 80, and 95 for a count beyond the limit, which keeps the
    // level of the limit.
    struct Case {
        int count;
        Level level;
    };
    const std::vector<Case> cases{{0, Level::normal}, {71, Level::normal}, {72, Level::nearLimit},
                                  {79, Level::nearLimit}, {80, Level::atLimit}, {95, Level::atLimit}};
    CharacterCounter counter(80);
    for (const Case& c : cases) {
        counter.setCount(c.count);
        EXPECT_EQ(counter.level(), c.level) << c.count;
        // The text shows the true count even above the limit, as in "95 / 80"; the counter reports
        // and does not cut.
        EXPECT_EQ(counter.text(), QStringLiteral("%1 / 80").arg(c.count));
    }
}

TEST_F(Sheets, CreatingATone) {
    // A list and not a single value, so that a second call of the save action would be noticed.
    std::vector<QString> saved;
    auto sheet = toneSheet(EditToneSheet::Mode::create(), [&saved](const QString& id) { saved.push_back(id); });
    EXPECT_EQ(sheet->size(), QSize(540, 540));
    EXPECT_EQ(sheet->title(), L10n::string(QStringLiteral("tones.editor.new_title")));
    EXPECT_EQ(sheet->name(), QStringLiteral("My tone"));
    EXPECT_EQ(sheet->iconName(), QStringLiteral("wand.and.stars"));
    EXPECT_EQ(sheet->tonePrompt(), EditToneSheet::templateInstruction());
    // Counted in characters as a reader sees them, by the same helper as the length of a copied
    // name further down. A change to the template's wording has to be followed here.
    EXPECT_EQ(Graphemes::count(EditToneSheet::templateInstruction()), 81);
    EXPECT_TRUE(sheet->summary().isEmpty());
    EXPECT_EQ(sheet->confirmButton()->text(), QStringLiteral("Create"));
    // The preset name and instruction are already valid, so a new tone can be created without
    // typing anything. The leading button stays hidden, since a tone that does not exist yet can
    // be neither reset nor deleted.
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());
    EXPECT_FALSE(shown(sheet->leadingButton()));
    EXPECT_EQ(EditToneSheet::iconOptions().size(), 20);
    sheet->setIconName(QStringLiteral("globe"));
    sheet->setSummary(QStringLiteral("  Short. "));
    sheet->confirmButton()->click();
    ASSERT_EQ(saved.size(), 1u);
    const RewriteTone& made = registry().tones().last();
    EXPECT_EQ(made.id, saved.front());
    EXPECT_TRUE(made.id.startsWith(QStringLiteral("custom-")));
    // Seven characters for "custom-" and 36 for a UUID with its hyphens and without braces. The
    // next line compares the part from position 7 with its own upper-case form.
    EXPECT_EQ(made.id.size(), 7 + 36);
    EXPECT_EQ(made.id.mid(7), made.id.mid(7).toUpper());
    EXPECT_FALSE(made.isBuiltIn);
    EXPECT_EQ(made.iconName, QStringLiteral("globe"));
    EXPECT_EQ(made.summary, QStringLiteral("Short."));
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
}

// The suffix follows the default locale and not the interface language, which stays English from
// SetUp: Canadian French gives " copie", while German falls back to " copy".
TEST_F(Sheets, DuplicatingAToneNamesTheCopyInTheLocalesLanguage) {
    struct Case {
        QLocale locale;
        QString suffix;
    };
    const std::vector<Case> cases{{QLocale(QLocale::French, QLocale::Canada), QStringLiteral(" copie")},
                                  {QLocale(QLocale::German, QLocale::Germany), QStringLiteral(" copy")},
                                  {QLocale(QLocale::English, QLocale::UnitedKingdom), QStringLiteral(" copy")}};
    // Taken as a value, so it can be compared with the registry's tone at the end to show that
    // copying leaves the source as it was.
    const RewriteTone source = *registry().tone(QStringLiteral("concise"));
    for (const Case& c : cases) {
        // Set before the sheet is built, as the name of the copy is already filled in when the
        // sheet opens.
        QLocale::setDefault(c.locale);
        std::optional<QString> savedId;
        auto sheet = toneSheet(EditToneSheet::Mode::duplicate(source), [&](const QString& id) { savedId = id; });
        EXPECT_EQ(sheet->name(), source.name + c.suffix);
        EXPECT_EQ(sheet->title(), L10n::string(QStringLiteral("tones.editor.duplicate_title"), {source.name}));
        EXPECT_EQ(sheet->tonePrompt(), source.tonePrompt);
        sheet->save();
        ASSERT_TRUE(savedId);
        EXPECT_EQ(registry().tones().last().id, *savedId);
        EXPECT_FALSE(registry().tones().last().isBuiltIn);
    }
    // The locale is shared by the process, so the one from SetUp is put back.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(*registry().tone(QStringLiteral("concise")), source);
}

TEST_F(Sheets, EditingABuiltInToneSavesAnOverrideThatCanBeReset) {
    const RewriteTone email = *registry().tone(QStringLiteral("email"));
    std::optional<QString> savedId;
    {
        // This sheet lives in its own block and is gone before the second one is built. The
        // leading button depends on an override, which appears through this very save, so the
        // second sheet is needed to see it.
        auto sheet = toneSheet(EditToneSheet::Mode::edit(email), [&](const QString& id) { savedId = id; });
        EXPECT_EQ(sheet->title(), L10n::string(QStringLiteral("tones.editor.edit_title_named"), {email.name}));
        EXPECT_EQ(sheet->confirmButton()->text(), QStringLiteral("Save"));
        EXPECT_FALSE(shown(sheet->leadingButton()));  // nothing to reset yet
        sheet->setName(QStringLiteral("Letters"));
        sheet->save();
    }
    // Saving a built-in tone reports its unchanged id, so profiles that refer to "email" keep
    // working and show the new name.
    EXPECT_EQ(savedId, std::optional<QString>(QStringLiteral("email")));
    ASSERT_TRUE(registry().isOverridden(QStringLiteral("email")));
    EXPECT_EQ(registry().tone(QStringLiteral("email"))->name, QStringLiteral("Letters"));
    // Emptied so that the last check can tell whether the reset called the save action.
    savedId.reset();
    auto sheet = toneSheet(EditToneSheet::Mode::edit(*registry().tone(QStringLiteral("email"))),
                           [&](const QString& id) { savedId = id; });
    ASSERT_TRUE(shown(sheet->leadingButton()));
    EXPECT_EQ(sheet->leadingButton()->text(), L10n::string(QStringLiteral("Reset to default")));
    // In the editor the reset acts on the click itself, without the question that the row in the
    // library asks.
    sheet->leadingButton()->click();
    EXPECT_FALSE(registry().isOverridden(QStringLiteral("email")));
    EXPECT_FALSE(savedId);  // reset calls no save action
}

TEST_F(Sheets, EditingAnOwnToneSavesInPlaceOrDeletesIt) {
    const RewriteTone mine = ownTone(QStringLiteral("Mine"));
    addOwnTone(mine);
    // A second tone behind the first makes the order visible: if saving removed the tone and
    // appended it again, front() below would be "After".
    addOwnTone(ownTone(QStringLiteral("After")));
    {
        auto sheet = toneSheet(EditToneSheet::Mode::edit(mine));
        EXPECT_EQ(sheet->title(), L10n::string(QStringLiteral("tones.editor.edit_title")));
        EXPECT_EQ(sheet->leadingButton()->text(), L10n::string(QStringLiteral("Delete tone")));
        sheet->setTonePrompt(QStringLiteral("Voice: someone else."));
        sheet->save();
    }
    EXPECT_EQ(registry().customs().front().id, mine.id);
    EXPECT_EQ(registry().customs().front().tonePrompt, QStringLiteral("Voice: someone else."));
    std::optional<QString> savedId;
    // Opened with the tone as the registry now holds it, since the copy in "mine" still has the
    // old instruction. For an own tone the leading button deletes, and like the reset it does not
    // report a save.
    auto sheet = toneSheet(EditToneSheet::Mode::edit(registry().customs().front()), [&](const QString& id) { savedId = id; });
    sheet->leadingButton()->click();
    EXPECT_FALSE(registry().tone(mine.id));
    EXPECT_FALSE(savedId);
}

TEST_F(Sheets, TheLimitsOfNameSummaryAndInstruction) {
    auto sheet = toneSheet(EditToneSheet::Mode::create());
    // The two results are judged on different texts. The counter takes the name as typed, while
    // saving looks at the trimmed name: eighty letters and two blanks count 82 and show the limit,
    // yet they can be saved.
    struct Case {
        const char* what;
        QString name;
        QString prompt;
        bool canSave;
        Level nameLevel;
    };
    const QString eighty(80, QLatin1Char('n'));
    // Eighty flags are 160 code points and 320 UTF-16 units but count as 80, so a check on
    // QString::size() would refuse them. Three blanks are a count of 3 but an empty name. An
    // instruction is treated differently: line breaks alone are enough for it, and 4000 is the
    // last length accepted.
    const std::vector<Case> cases{
        {"eighty characters", eighty, QStringLiteral("p"), true, Level::atLimit},
        {"eighty-one characters", eighty + QLatin1Char('n'), QStringLiteral("p"), false, Level::atLimit},
        {"eighty and two trailing spaces", eighty + QStringLiteral("  "), QStringLiteral("p"), true, Level::atLimit},
        // Grapheme clusters: a flag is two code points and one character.
        {"eighty flags", QString::fromUtf8("🇫🇷").repeated(80), QStringLiteral("p"), true, Level::atLimit},
        {"spaces only", QStringLiteral("   "), QStringLiteral("p"), false, Level::normal},
        {"an empty instruction", QStringLiteral("Tone"), QString(), false, Level::normal},
        {"an instruction of line breaks", QStringLiteral("Tone"), QStringLiteral("\n\n"), true, Level::normal},
        {"4000 characters", QStringLiteral("Tone"), QString(4000, QLatin1Char('p')), true, Level::normal},
        {"4001 characters", QStringLiteral("Tone"), QString(4001, QLatin1Char('p')), false, Level::normal},
    };
    for (const Case& c : cases) {
        // Name and instruction are both set in each round, so no case depends on what the one
        // before left in the shared sheet.
        sheet->setName(c.name);
        sheet->setTonePrompt(c.prompt);
        EXPECT_EQ(sheet->confirmButton()->isEnabled(), c.canSave) << c.what;
        EXPECT_EQ(sheet->nameCounter()->level(), c.nameLevel) << c.what;
    }
    // An instruction that is too long is kept whole and blocks saving, with the counter going past
    // its limit. The summary below is handled the other way and shortened as soon as it is set.
    sheet->setTonePrompt(QString(4001, QLatin1Char('p')));
    EXPECT_EQ(sheet->promptCounter()->level(), Level::atLimit);
    EXPECT_EQ(sheet->promptCounter()->text(), QStringLiteral("4001 / 4000"));

    // A pasted summary of 150 is cut to its first 120 at once.
    const QString long150 = QStringLiteral("abcdefghij").repeated(15);
    // 15 times ten letters are 150 characters; twelve of the fifteen groups remain. The counter
    // already shows the shortened text, so a summary does not block saving by its length.
    sheet->setSummary(long150);
    EXPECT_EQ(sheet->summary(), long150.left(120));
    EXPECT_EQ(sheet->summaryCounter()->text(), QStringLiteral("120 / 120"));
    EXPECT_EQ(sheet->summaryCounter()->level(), Level::atLimit);

    // Saved: trimmed and cut.
    sheet->setName(eighty + QStringLiteral("  "));
    sheet->setTonePrompt(QStringLiteral("  Voice: x.  "));
    // The field still holds the 82 characters as typed; the two blanks go when the tone is saved,
    // which the comparison with the bare eighty letters shows.
    EXPECT_EQ(sheet->nameCounter()->text(), QStringLiteral("82 / 80"));
    sheet->save();
    EXPECT_EQ(registry().tones().last().name, eighty);
    EXPECT_EQ(registry().tones().last().tonePrompt, QStringLiteral("Voice: x."));
}

// 78 letters and " copy" make 83 characters, over the limit of 80. The suggested name is not
// shortened, so the user has to do it before the copy can be saved.
TEST_F(Sheets, ACopyWhoseNameIsTooLongStartsDisabled) {
    RewriteTone source = ownTone(QString(78, QLatin1Char('a')));
    addOwnTone(source);
    auto sheet = toneSheet(EditToneSheet::Mode::duplicate(source));
    EXPECT_EQ(Graphemes::count(sheet->name()), 83);
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    EXPECT_EQ(sheet->nameCounter()->level(), Level::atLimit);
}

TEST_F(Sheets, TheAssistantIsOfferedOnlyWithTheLocalEngine) {
    // The setting is changed while nothing is open, then changed back with the sheet open. The
    // block has to appear in the open sheet, so the sheet must follow the setting and not just
    // read it when it is built.
    EngineSettingsManager::shared().setSelectedRewriteEngine(RewriteEngineChoice::appleIntelligence);
    auto sheet = toneSheet(EditToneSheet::Mode::create());
    EXPECT_FALSE(sheet->isAssistantOffered());
    EXPECT_FALSE(shown(sheet->findChild<QWidget*>(QStringLiteral("assistantBlock"))));
    EngineSettingsManager::shared().setSelectedRewriteEngine(RewriteEngineChoice::mlxGemma4);
    EXPECT_TRUE(shown(sheet->findChild<QWidget*>(QStringLiteral("assistantBlock"))));
    EXPECT_FALSE(sheet->isAssistantExpanded());
    sheet->setAssistantExpanded(true);
    // A description of blanks, tabs and line breaks counts as empty, so no request without content
    // reaches the model.
    sheet->setAssistantDescription(QStringLiteral(" \n \t"));
    EXPECT_FALSE(sheet->generateButton()->isEnabled());
    sheet->setAssistantDescription(QStringLiteral("like a pirate"));
    EXPECT_TRUE(sheet->generateButton()->isEnabled());
}

TEST_F(Sheets, TheAssistantDraftsTheInstruction) {
    // One run of the assistant: what the model returns, whether it loads, and what becomes of the
    // instruction. A row that is not replaced must name an error, because the text is turned into
    // a std::string below and a null there would be undefined behaviour.
    struct Case {
        const char* what;
        std::optional<QString> draft;  // none: the generation fails
        Outcome load;
        bool replaced;
        int length;  // of the instruction afterwards, when replaced
        const char* error;  // the shown error: "unstructured", "load", "generation" or null
    };
    const QString structured = QStringLiteral("VOICE: a pirate.\nRegister: salty.\nFormat: one line.");
    // A draft is accepted when it has a marker such as "VOICE:", "voix :" or "format:"; the case
    // of the letters and the blank before the French colon do not matter. The long draft is 8 +
    // 4992 = 5000 characters and is cut to the 4000 an instruction may have. Text without a marker
    // is refused although the model did answer.
    const std::vector<Case> cases{
        {"a structured draft", structured, Outcome::loaded, true, int(structured.size()), nullptr},
        {"a French draft", QStringLiteral("voix : un pirate."), Outcome::loaded, true, 17, nullptr},
        {"a draft of 5000 characters", QStringLiteral("format: ") + QString(4992, QLatin1Char('x')), Outcome::loaded, true, 4000,
         nullptr},
        {"no marker", QStringLiteral("Talk like a pirate."), Outcome::loaded, false, 0, "unstructured"},
        {"the load fails", structured, Outcome::fails, false, 0, "load"},
        {"the generation fails", std::nullopt, Outcome::loaded, false, 0, "generation"},
    };
    for (const Case& c : cases) {
        // Fresh services for each case, so the lists of loads and drafts asked for start empty.
        // The sheet is built directly because toneSheet would give it the fixture's model;
        // declared after the services, it is also destroyed before them.
        PageServices services;
        services.model.nextLoad = c.load;
        services.model.drafts = {c.draft};
        auto sheet = std::make_unique<EditToneSheet>(EditToneSheet::Mode::create(), EditToneSheet::OnSave{}, registry(),
                                                     EngineSettingsManager::shared(), services.model);
        sheet->show();
        sheet->setAssistantExpanded(true);
        sheet->setAssistantDescription(QStringLiteral("  like a pirate\n"));
        const QString before = sheet->tonePrompt();
        // Runs the event loop until the coroutine has finished, so the checks below see its final
        // state, whether it succeeded or failed.
        QCoro::waitFor(sheet->generateInstruction());
        EXPECT_FALSE(sheet->assistantBusy()) << c.what;
        EXPECT_EQ(services.model.loadsAsked, std::vector<MLXModelChoice>{MLXModelChoice::gemma4_e2b}) << c.what;
        // When the load fails the draft is not reached, so the request is looked at just for the
        // other cases. The description arrives trimmed, together with the language "en".
        if (c.load == Outcome::loaded) {
            ASSERT_EQ(services.model.draftsAsked.size(), 1u) << c.what;
            EXPECT_EQ(services.model.draftsAsked.front().first, QStringLiteral("like a pirate"));
            EXPECT_EQ(services.model.draftsAsked.front().second, std::optional<QString>(QStringLiteral("en")));
        }
        if (c.replaced) {
            EXPECT_EQ(sheet->tonePrompt().size(), c.length) << c.what;
            EXPECT_TRUE(sheet->assistantDescription().isEmpty()) << c.what;
            EXPECT_TRUE(shown(sheet->undoButton())) << c.what;
            EXPECT_FALSE(sheet->assistantError()) << c.what;
            // Undo brings back the instruction from before the draft and then disappears: it is a
            // single step, not a history.
            sheet->undoButton()->click();
            EXPECT_EQ(sheet->tonePrompt(), before) << c.what;
            EXPECT_FALSE(shown(sheet->undoButton())) << c.what;
        } else {
            // A failure leaves the user's work alone. The description keeps even its blanks and
            // line break, so the same request can be sent again at once.
            EXPECT_EQ(sheet->tonePrompt(), before) << c.what;
            EXPECT_EQ(sheet->assistantDescription(), QStringLiteral("  like a pirate\n")) << c.what;
            ASSERT_TRUE(sheet->assistantError()) << c.what;
            EXPECT_TRUE(shown(sheet->errorLabel())) << c.what;
            const std::string error = c.error;
            // The three failures come with different texts: a translated message for a draft
            // without structure, the model's own message for the load, and for the generation the
            // error given by the scripted model.
            const QString expected = error == "unstructured"
                                         ? L10n::string(QStringLiteral("tones.editor.assistant.error.unstructured"))
                                         : error == "load" ? services.model.failureMessage
                                                           : QStringLiteral("the model gave no answer");
            EXPECT_EQ(*sheet->assistantError(), expected) << c.what;
        }
    }
}

TEST_F(Sheets, TheModelAlreadyLoadedIsNotLoadedAgainForADraft) {
    // The loaded model has to be the one selected in the settings, gemma4_e2b from SetUp, for the
    // load to be skipped. The state is set before the sheet exists, so the sheet reads it from the
    // model.
    page.model.setState(LocalModelLoadState::loaded(), MLXModelChoice::gemma4_e2b);
    page.model.drafts = {QStringLiteral("Register: plain.")};
    auto sheet = toneSheet(EditToneSheet::Mode::create());
    sheet->setAssistantDescription(QStringLiteral("plain"));
    QCoro::waitFor(sheet->generateInstruction());
    EXPECT_TRUE(page.model.loadsAsked.empty());
    EXPECT_EQ(sheet->tonePrompt(), QStringLiteral("Register: plain."));
}

TEST_F(Sheets, ADraftUnderWayEndsWithItsSheet) {
    page.model.setState(LocalModelLoadState::loaded(), MLXModelChoice::gemma4_e2b);
    // Holds the scripted answer back until releaseDraft, which leaves a span in which the sheet
    // can go away in the middle of a request.
    page.model.draftsWait = true;
    page.model.drafts = {QStringLiteral("Voice: late.")};
    auto sheet = toneSheet(EditToneSheet::Mode::create());
    sheet->setAssistantDescription(QStringLiteral("late"));
    // The task is kept in a local to ask later whether it has ended. Waiting for it here would
    // block, as the model does not answer yet.
    QCoro::Task<> drafting = sheet->generateInstruction();
    // Makes sure the coroutine has really reached the model before the sheet goes; otherwise the
    // test could pass without a request being under way.
    ASSERT_TRUE(waitUntil([&] { return page.model.isDraftPending(); }, 1000));
    EXPECT_TRUE(sheet->assistantBusy());
    // While a draft is under way the button is off, so a second request cannot start and compete
    // for the same instruction.
    EXPECT_FALSE(sheet->generateButton()->isEnabled());
    QPointer<EditToneSheet> watched = sheet.get();
    sheet.reset();  // the presenter closed and dropped the sheet
    // The sheet's task is over at once, before the model answers ...
    EXPECT_TRUE(waitUntil([&] { return drafting.isReady(); }, 1000));
    // ... and the late answer touches nothing.
    page.model.releaseDraft();
    // Gives the released answer time to arrive. If the coroutine still held on to the destroyed
    // sheet, it would be resumed here.
    spinEventLoop(20);
    EXPECT_FALSE(watched);
}

// Differs from the test above in that the sheet is closed but still alive, owned by the local
// pointer. Its instruction can therefore be read afterwards to see whether the late draft was
// written into it.
TEST_F(Sheets, ClosingTheSheetWithADraftUnderWayLeavesTheInstructionAlone) {
    page.model.setState(LocalModelLoadState::loaded(), MLXModelChoice::gemma4_e2b);
    page.model.draftsWait = true;
    page.model.drafts = {QStringLiteral("Voice: late.")};
    auto sheet = toneSheet(EditToneSheet::Mode::create());
    sheet->setAssistantDescription(QStringLiteral("late"));
    QCoro::Task<> drafting = sheet->generateInstruction();
    ASSERT_TRUE(waitUntil([&] { return page.model.isDraftPending(); }, 1000));
    sheet->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    EXPECT_TRUE(waitUntil([&] { return drafting.isReady(); }, 1000));
    page.model.releaseDraft();
    spinEventLoop(20);
    EXPECT_EQ(sheet->tonePrompt(), EditToneSheet::templateInstruction());
    // No earlier text was stored either, so the abandoned draft has not left an undo step behind.
    EXPECT_FALSE(sheet->promptBeforeAppend());
}

// ---- The model download sheet ------------------------------------------------------------------

TEST_F(Sheets, TheDownloadSheetFollowsTheLoadState) {
    // The load neither ends nor reports progress by itself, so the states come from the setState
    // calls below, one at a time.
    page.model.nextLoad = Outcome::waits;
    ProfileModelDownloadSheet sheet(MLXModelChoice::gemma4_e2b, [] {}, page.model);
    sheet.show();
    // Showing the sheet is what starts the load; the caller does not ask the model for it.
    ASSERT_TRUE(sheet.started());
    EXPECT_EQ(page.model.loadsAsked, std::vector<MLXModelChoice>{MLXModelChoice::gemma4_e2b});
    EXPECT_EQ(sheet.width(), 380);
    EXPECT_EQ(sheet.modelLabel()->text(), QStringLiteral("Gemma"));
    struct Case {
        LocalModelLoadState state;
        ProfileModelDownloadSheet::Panel panel;
        QString percent;
    };
    using Panel = ProfileModelDownloadSheet::Panel;
    // A progress strictly between 0 and 1 counts as downloading; both ends show the preparing
    // panel, as there is nothing to measure at either. The percentage is cut and not rounded:
    // 0.427 gives 42% and 0.999 gives 99%, so 100% does not appear while data is still coming.
    const std::vector<Case> cases{
        {LocalModelLoadState::loading(0.0), Panel::preparing, {}},
        {LocalModelLoadState::loading(1.0), Panel::preparing, {}},
        {LocalModelLoadState::idle(), Panel::preparing, {}},
        {LocalModelLoadState::loading(0.427), Panel::downloading, QStringLiteral("42%")},
        {LocalModelLoadState::loading(0.999), Panel::downloading, QStringLiteral("99%")},
        {LocalModelLoadState::failed(QStringLiteral("disk full")), Panel::failed, {}},
    };
    for (const Case& c : cases) {
        page.model.setState(c.state, MLXModelChoice::gemma4_e2b);
        EXPECT_EQ(sheet.panel(), c.panel) << c.state.progress;
        if (c.panel == Panel::downloading) {
            EXPECT_TRUE(shown(sheet.progressBar()));
            EXPECT_EQ(sheet.percentLabel()->text(), c.percent);
            // The bar works in thousandths and is finer than the label: 0.427 is 427 on the bar.
            // Rounding keeps a product just below a whole number from losing one.
            EXPECT_EQ(sheet.progressBar()->value(), int(std::lround(c.state.progress * 1000)));
        }
        if (c.panel == Panel::preparing) {
            EXPECT_FALSE(shown(sheet.progressBar()));
        }
        if (c.panel == Panel::failed) {
            EXPECT_EQ(sheet.failureMessage()->text(), QStringLiteral("disk full"));
        }
    }
    // Retry (Return) starts a new load; Escape does not close the sheet.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // A plain QDialog would be dismissed by Escape and by close(). The event is sent straight to
    // the sheet, so the test does not depend on which window has the focus offscreen.
    QApplication::sendEvent(&sheet, &escape);
    EXPECT_TRUE(sheet.isVisible());
    sheet.close();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_TRUE(sheet.retryButton()->isDefault());
    // The table ended with the failed state, so the retry button is on offer here. The second
    // entry in loadsAsked shows that it asks the model again and does not just change the panel.
    sheet.retryButton()->click();
    EXPECT_EQ(page.model.loadsAsked.size(), 2u);
    // Two loads were started under Outcome::waits, by showing the sheet and by the retry, so
    // finishLoad is called once for each before the test ends.
    page.model.finishLoad(true);
    page.model.finishLoad(true);
}

TEST_F(Sheets, TheDownloadSheetClosesShortlyAfterItsOwnModelHasLoaded) {
    struct Case {
        const char* what;
        MLXModelChoice sheetModel;
        std::optional<MLXModelChoice> alreadyLoaded;
        bool closes;
    };
    const std::vector<Case> cases{
        {"its own model was already loaded", MLXModelChoice::gemma4_e4b, MLXModelChoice::gemma4_e4b, true},
        {"its own model loads", MLXModelChoice::gemma4_e2b, std::nullopt, true},
    };
    for (const Case& c : cases) {
        PageServices services;
        services.model.nextLoad = Outcome::waits;
        // The loaded state is in place before the sheet is built, which is the case of a model
        // that needs no download. The sheet still has to pass through its ready panel and close by
        // itself.
        if (c.alreadyLoaded) services.model.setState(LocalModelLoadState::loaded(), c.alreadyLoaded);
        auto sheet = std::make_unique<ProfileModelDownloadSheet>(c.sheetModel, [] {}, services.model);
        // Follows the sheet without owning it and turns null if the sheet is destroyed, while the
        // unique_ptr keeps it alive so that its result can be read after it has closed.
        QPointer<ProfileModelDownloadSheet> watched = sheet.get();
        sheet->open();
        if (!c.alreadyLoaded) services.model.finishLoad(true);
        EXPECT_TRUE(waitUntil([&] { return watched->panel() == ProfileModelDownloadSheet::Panel::ready; }, 1000)) << c.what;
        // The two waits frame the delay: the sheet is still open 300 ms after it became ready and
        // has closed within the two seconds that follow. A new delay has to stay between these
        // bounds.
        spinEventLoop(300);
        EXPECT_TRUE(watched->isVisible()) << c.what << ": the ready panel stays a moment";
        EXPECT_TRUE(waitUntil([&] { return !watched->isVisible(); }, 2000)) << c.what;
        EXPECT_EQ(watched->result(), QDialog::Accepted);
        services.model.finishLoad(true);
    }
    // Another model loaded does not close the sheet.
    PageServices services;
    services.model.nextLoad = Outcome::waits;
    ProfileModelDownloadSheet sheet(MLXModelChoice::gemma4_e4b, [] {}, services.model);
    sheet.show();
    EXPECT_EQ(sheet.modelLabel()->text(), QStringLiteral("Gemma (larger)"));
    // The state says "loaded", but for the smaller model, while this sheet waits for the larger
    // one. The sheet has to compare the model as well as the state.
    services.model.setState(LocalModelLoadState::loaded(), MLXModelChoice::gemma4_e2b);
    EXPECT_NE(sheet.panel(), ProfileModelDownloadSheet::Panel::ready);
    // Three times the span during which a ready sheet was seen to stay open above, so a closing
    // timer started by mistake has time to act.
    spinEventLoop(900);
    EXPECT_TRUE(sheet.isVisible());
    services.model.finishLoad(true);
}

// Turning off has to work from both panels a user can be held up in, the one of a running load and
// the one of a failed load, since Escape does not close this sheet.
TEST_F(Sheets, TurningOffRunsThePresentersActionOnceAndCloses) {
    for (bool failed : {false, true}) {
        PageServices services;
        services.model.nextLoad = failed ? Outcome::fails : Outcome::waits;
        // Counts the calls instead of noting that one took place, as the button's click and the
        // closing of the sheet might both run the action. Declared before the sheet, whose
        // callback refers to it.
        int actions = 0;
        ProfileModelDownloadSheet sheet(MLXModelChoice::gemma4_e2b, [&actions] { ++actions; }, services.model);
        sheet.show();
        EXPECT_EQ(sheet.panel(), failed ? ProfileModelDownloadSheet::Panel::failed : ProfileModelDownloadSheet::Panel::preparing);
        sheet.turnOffButton()->click();
        EXPECT_EQ(actions, 1);
        EXPECT_FALSE(sheet.isVisible());
        // In the waiting case the load is still open when the sheet closes. Its failure arrives at
        // a sheet that is hidden but still alive on the stack, and the spin lets anything queued
        // by it run before the services go.
        services.model.finishLoad(false);
        spinEventLoop(10);
    }
}
