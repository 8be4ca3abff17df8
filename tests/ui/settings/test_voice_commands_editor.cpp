// The voice-command list and its edit sheet over real command files: a
// built-in file and the user's file in a temporary folder. After each change
// made through the list, a registry made afresh over the same files (as the
// program after a restart) reads back what the list shows.

#include "core/l10n.h"
#include "support/test_support.h"
#include "text/voice_command_registry.h"
#include "ui/settings/voice_command_edit_sheet.h"
#include "ui/settings/voice_command_list_view.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

// Works the voice-command list as a user does, through clicks, keys, menu actions and text put
// into the sheet, and compares the rows with the registry and the user's file. The fixture gives
// each test its own folder, registry and view, and the view works on the registry by reference.
// Sheets and the reset question open and close through the event loop, so a test waits for them
// before it touches them or reads the result. The tests at the end make the edit sheet without a
// list and look at the command it hands to its callback.
void PrintTo(const VoiceCommand& c, std::ostream* os) {
    *os << c.id.toStdString() << " [" << c.phrases.join(QStringLiteral("|")).toStdString() << "] -> \""
        << c.replacement.toStdString() << "\"" << (c.overridesBuiltInId ? " overrides " + c.overridesBuiltInId->toStdString() : "");
}
// GoogleTest finds PrintTo through the namespace of the argument's type, so both overloads stand
// in the global namespace. Moved into the unnamed namespace below they would not be found, and a
// failed comparison would no longer print in this form.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// In a raw string \n stays a backslash and an n, which the JSON reader then turns into a line
// break. The order matters: tests compare the rows in this order and take index 1 as the "new
// line" command.
const QByteArray kBuiltIn = R"({
  "version": 1,
  "commands": [
    {"category": "paragraphBreak", "phrases": ["new paragraph"], "replacement": "\n\n"},
    {"category": "lineBreak", "phrases": ["new line"], "replacement": "\n"},
    {"category": "punctuation", "phrases": ["comma"], "replacement": ", "},
    {"category": "word", "phrases": ["my mail"], "replacement": "me@example.org"}
  ]
})";

// An id is the category name, an underscore and the first phrase: paragraphBreak and "new
// paragraph" give this one. Changing a first phrase in the file above means changing its id here
// too.
const QString kParagraph = QStringLiteral("paragraphBreak_new paragraph");
const QString kLine = QStringLiteral("lineBreak_new line");
const QString kComma = QStringLiteral("punctuation_comma");
const QString kMail = QStringLiteral("word_my mail");

// Separators become "-", so one list comparison checks the items, their order and the dividers of
// a menu together.
QStringList actionTexts(QMenu* menu) {
    QStringList texts;
    for (QAction* action : menu->actions()) texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Matches the whole text as shown and returns null when no action has it. The tests pass English
// texts, which is one reason SetUp fixes the language.
QAction* actionNamed(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
        if (action->text() == text) return action;
    return nullptr;
}

class VoiceCommandsEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::setLanguage(QStringLiteral("en"));
        ASSERT_TRUE(dir.isValid());
        builtInPath = dir.filePath(QStringLiteral("VoiceCommands.json"));
        ASSERT_TRUE(writeFileBytes(builtInPath, kBuiltIn));
        // Neither support nor Murmela exists in the new folder, so the first save has to create
        // the directories as well as the file.
        userPath = dir.filePath(QStringLiteral("support/Murmela/UserVoiceCommands.json"));
        registry = std::make_unique<VoiceCommandRegistry>(builtInPath, userPath);
        // The view gets a reference to the registry, so the registry must be made first and must
        // outlive the view.
        view = std::make_unique<VoiceCommandsEditorView>(*registry);
        view->resize(520, 320);
        // A child widget reports isVisible() only while its window is shown, so the checks of
        // labels and headings depend on this call.
        view->show();
    }
    void TearDown() override {
        // The view goes while the registry it refers to is still alive and before the language
        // changes under it.
        view.reset();
        L10n::setLanguage(QString());
    }

    // What the program reads after a restart matches what the list holds.
    ::testing::AssertionResult matchesARestart() {
        // A second registry over the same two paths knows only what is on disk, so a change that
        // was made in memory but not written shows up here as a difference.
        VoiceCommandRegistry fresh(builtInPath, userPath);
        // The lists are compared in order, so commands read back in another sequence count as a
        // failure too.
        if (fresh.userCommands() != registry->userCommands())
            return ::testing::AssertionFailure() << "user commands read back: "
                                                 << ::testing::PrintToString(fresh.userCommands().toVector())
                                                 << ", shown: " << ::testing::PrintToString(registry->userCommands().toVector());
        // The disabled ids form a set, so only membership counts here.
        if (fresh.disabledBuiltInIds() != registry->disabledBuiltInIds())
            return ::testing::AssertionFailure() << "disabled ids differ";
        return ::testing::AssertionSuccess();
    }
    // The sheet the list opened, once it is on screen.
    EditVoiceCommandSheet* openedSheet() {
        // The sheet may exist before it is on screen, so both are waited for. On a timeout the
        // result is null, which the tests catch with ASSERT_TRUE before using it.
        if (!waitUntil([&] { return view->sheet() && view->sheet()->isVisible(); })) return nullptr;
        return view->sheet();
    }
    // The view's sheet pointer becomes null only once the closed sheet is gone, so after this
    // returns true the old pointer must not be used.
    bool sheetClosed() {
        return waitUntil([&] { return !view->sheet(); });
    }
    // Ids come in the order of the rows, so comparing the result with a list also checks the order
    // on screen.
    QStringList customIds() const {
        QStringList list;
        for (const CommandRow* row : view->rows())
            if (!row->isBuiltIn()) list << row->command().id;
        return list;
    }
    QStringList builtInIds() const {
        QStringList list;
        for (const CommandRow* row : view->rows())
            if (row->isBuiltIn()) list << row->command().id;
        return list;
    }
    // The caller owns the menu, and gets null when no row has the id. The menu is never popped up:
    // its actions are triggered directly, so no test has to deal with a menu holding the mouse.
    std::unique_ptr<QMenu> menuFor(const QString& id) {
        CommandRow* row = view->row(id);
        return row ? std::unique_ptr<QMenu>(view->makeContextMenu(row)) : nullptr;
    }

    // Members are destroyed in reverse order, so the folder, declared first, is deleted after the
    // registry and the view that use its files.
    QTemporaryDir dir;
    QString builtInPath;
    QString userPath;
    std::unique_ptr<VoiceCommandRegistry> registry;
    std::unique_ptr<VoiceCommandsEditorView> view;
};

// Follows one user command through its whole life. The steps build on each other: each starts from
// the registry and file the one before it left.
TEST_F(VoiceCommandsEditorTest, AddEditAndDeleteAUserCommand) {
    EXPECT_EQ(builtInIds(), (QStringList{kParagraph, kLine, kComma, kMail}));
    EXPECT_TRUE(customIds().isEmpty());
    EXPECT_TRUE(view->noCustomLabel()->isVisible());
    EXPECT_FALSE(view->resetAction()->isEnabled()) << "nothing to reset yet";
    EXPECT_FALSE(QFileInfo::exists(userPath));

    // Add, from the bar's + button.
    view->addButton()->click();
    EditVoiceCommandSheet* sheet = openedSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->saveButton()->text(), QStringLiteral("Add"));
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    // Split at the commas, trimmed and with the empty middle part dropped, this gives "sign off"
    // and "best wishes", as checked after saving.
    sheet->phraseField()->setText(QStringLiteral(" sign off ,, best wishes "));
    EXPECT_FALSE(sheet->saveButton()->isEnabled()) << "a word needs a replacement";
    sheet->replacementField()->setText(QStringLiteral("  Kind regards, Ann "));
    ASSERT_TRUE(sheet->saveButton()->isEnabled());
    // The key goes to the sheet, not to the button, so this checks that Return alone triggers Add.
    QTest::keyClick(sheet, Qt::Key_Return);
    ASSERT_TRUE(sheetClosed());
    ASSERT_EQ(registry->userCommands().size(), 1);
    // A copy, because the edits below replace the command in the registry while its first id is
    // still needed for comparison.
    const VoiceCommand added = registry->userCommands().first();
    // The id uses the trimmed first phrase only; "best wishes" has no part in it.
    EXPECT_EQ(added.id, QStringLiteral("word_sign off"));
    EXPECT_EQ(added.phrases, (QStringList{QStringLiteral("sign off"), QStringLiteral("best wishes")}));
    EXPECT_EQ(added.replacement, QStringLiteral("Kind regards, Ann"));
    EXPECT_TRUE(matchesARestart());
    EXPECT_EQ(customIds(), QStringList{added.id});
    EXPECT_FALSE(view->noCustomLabel()->isVisible());
    EXPECT_TRUE(view->resetAction()->isEnabled());
    CommandRow* row = view->row(added.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->phrasesText(), QStringLiteral("sign off, best wishes"));
    // A plain user command has no badge. An override and an untouched built-in each carry one, as
    // the override test below checks.
    EXPECT_EQ(row->badgeSymbol(), QString());

    // Edit, by a double click: the sheet opens filled in.
    QTest::mouseDClick(row, Qt::LeftButton);
    sheet = openedSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(view->editingCommand()->id, added.id);
    EXPECT_EQ(sheet->saveButton()->text(), QStringLiteral("Save"));
    // The phrases are joined again with a comma and a space, so the field shows the cleaned form
    // and not the text first typed.
    EXPECT_EQ(sheet->phrase(), QStringLiteral("sign off, best wishes"));
    EXPECT_EQ(sheet->replacement(), QStringLiteral("Kind regards, Ann"));
    sheet->replacementField()->setText(QStringLiteral("Cheers, Ann"));
    sheet->saveButton()->click();
    ASSERT_TRUE(sheetClosed());
    // The command being edited is forgotten when the sheet closes; otherwise the next sheet could
    // be taken for an edit of the old one.
    EXPECT_FALSE(view->editingCommand().has_value());
    ASSERT_EQ(registry->userCommands().size(), 1);
    EXPECT_EQ(registry->userCommands().first().replacement, QStringLiteral("Cheers, Ann"));
    // The changed replacement does not enter the id, so a selection of this row would survive such
    // an edit.
    EXPECT_EQ(registry->userCommands().first().id, added.id) << "same category and first phrase, same id";
    EXPECT_TRUE(matchesARestart());

    // Cancelled and Escaped sheets change nothing.
    const QByteArray fileBefore = readFileBytes(userPath);
    view->openAddSheet();
    sheet = openedSheet();
    ASSERT_TRUE(sheet);
    // Both fields are filled, so the sheet could be saved and Escape is the only thing that keeps
    // the command out.
    sheet->phraseField()->setText(QStringLiteral("never"));
    sheet->replacementField()->setText(QStringLiteral("saved"));
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(sheetClosed());
    EXPECT_EQ(registry->userCommands().size(), 1);
    // Comparing the bytes shows that the file's content is untouched, which the count in memory
    // alone would not.
    EXPECT_EQ(readFileBytes(userPath), fileBefore);

    // An edit of the first phrase gives a new id: the selection of it is lost.
    view->select(added.id);
    EXPECT_TRUE(view->removeButton()->isEnabled());
    view->editUserCommand(registry->userCommands().first());
    sheet = openedSheet();
    ASSERT_TRUE(sheet);
    // The id follows the first phrase, so word_sign off becomes word_goodbye on saving.
    sheet->phraseField()->setText(QStringLiteral("goodbye"));
    sheet->save();
    ASSERT_TRUE(sheetClosed());
    EXPECT_EQ(customIds(), QStringList{QStringLiteral("word_goodbye")});
    // The selection is kept as an id, not as a row. It still names the old command, but no row
    // answers to it, and that is why the remove button is off.
    EXPECT_EQ(view->selection(), added.id);
    EXPECT_FALSE(view->row(added.id));
    EXPECT_FALSE(view->removeButton()->isEnabled());

    // Delete, from the row's context menu.
    auto menu = menuFor(QStringLiteral("word_goodbye"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(actionTexts(menu.get()), (QStringList{"Edit\u2026", "-", "Delete"}));
    // Delete acts at once and asks nothing, so the result can be checked without waiting.
    actionNamed(menu.get(), QStringLiteral("Delete"))->trigger();
    EXPECT_TRUE(registry->userCommands().isEmpty());
    EXPECT_TRUE(matchesARestart());
    EXPECT_TRUE(customIds().isEmpty());
    EXPECT_TRUE(view->noCustomLabel()->isVisible());
}

// Category and first phrase alone would give both commands the id word_sig. Rows are selected and
// removed by id, so two equal ids would make one click act on both.
TEST_F(VoiceCommandsEditorTest, TwoCommandsWithTheSamePhraseStayTwoRows) {
    // Added twice through the sheet with the same category and first phrase.
    for (const QString& replacement : {QStringLiteral("Ann"), QStringLiteral("Bob")}) {
        view->openAddSheet();
        EditVoiceCommandSheet* sheet = openedSheet();
        ASSERT_TRUE(sheet);
        sheet->phraseField()->setText(QStringLiteral("sig"));
        sheet->replacementField()->setText(replacement);
        sheet->save();
        // The next round opens a sheet of its own, so this one has to be gone first; otherwise
        // openedSheet could return the old one.
        ASSERT_TRUE(sheetClosed());
    }
    const QStringList ids = customIds();
    ASSERT_EQ(ids.size(), 2);
    EXPECT_NE(ids[0], ids[1]) << "two commands, two ids";
    // The ids are made distinct in the file's reading as well: a fresh registry must come to the
    // same two commands.
    EXPECT_TRUE(matchesARestart());

    // Selecting one marks that one alone; removing it leaves the other.
    view->select(ids[1]);
    EXPECT_TRUE(view->row(ids[1])->isSelected());
    EXPECT_FALSE(view->row(ids[0])->isSelected());
    view->removeButton()->click();
    ASSERT_EQ(registry->userCommands().size(), 1);
    // The rows stand in the order of adding, so ids[1] was "Bob" and "Ann" is what remains.
    EXPECT_EQ(registry->userCommands().first().replacement, QStringLiteral("Ann"));
    // The remaining command keeps its id although the clash is over.
    EXPECT_EQ(customIds(), QStringList{ids[0]});
    EXPECT_TRUE(matchesARestart());
}

// A built-in command is never changed itself. An override is a user command that names the
// built-in it replaces, and disabling only records the built-in's id.
TEST_F(VoiceCommandsEditorTest, BuiltInsAreOverriddenRestoredDisabledAndEnabled) {
    // Editing a built-in without changing anything still stores an override.
    view->editBuiltInCommand(*std::find_if(registry->builtInCommands().begin(), registry->builtInCommands().end(),
                                           [](const VoiceCommand& c) { return c.id == kMail; }));
    EditVoiceCommandSheet* sheet = openedSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->category(), VoiceCommandCategory::word);
    EXPECT_EQ(sheet->replacement(), QStringLiteral("me@example.org"));
    sheet->save();
    ASSERT_TRUE(sheetClosed());
    ASSERT_EQ(registry->userCommands().size(), 1);
    // This link is what tells an override from a user command that happens to have the same
    // phrase; taking the override away brings the built-in back.
    EXPECT_EQ(registry->userCommands().first().overridesBuiltInId, kMail);
    EXPECT_TRUE(matchesARestart());
    EXPECT_EQ(builtInIds(), (QStringList{kParagraph, kLine, kComma})) << "the built-in leaves its section";
    // Copied before the menu action below removes the command from the registry.
    const QString overrideId = registry->userCommands().first().id;
    EXPECT_EQ(customIds(), QStringList{overrideId});
    EXPECT_EQ(view->row(overrideId)->badgeSymbol(), QStringLiteral("pencil.circle.fill"));
    EXPECT_EQ(view->row(kComma)->badgeSymbol(), QStringLiteral("lock.fill"));

    // Its context menu restores the built-in.
    auto menu = menuFor(overrideId);
    // An override offers "Restore default" where a plain user command offers "Delete", though both
    // remove a user command.
    EXPECT_EQ(actionTexts(menu.get()), (QStringList{"Edit\u2026", "-", "Restore default"}));
    actionNamed(menu.get(), QStringLiteral("Restore default"))->trigger();
    EXPECT_TRUE(registry->userCommands().isEmpty());
    EXPECT_TRUE(matchesARestart());
    EXPECT_EQ(builtInIds(), (QStringList{kParagraph, kLine, kComma, kMail}));

    // Disabled: the row stays in place, dimmed, struck through, marked.
    menu = menuFor(kComma);
    EXPECT_EQ(actionTexts(menu.get()), (QStringList{"Edit\u2026", "-", "Disable"}));
    actionNamed(menu.get(), QStringLiteral("Disable"))->trigger();
    EXPECT_EQ(registry->disabledBuiltInIds(), QSet<QString>{kComma});
    EXPECT_TRUE(matchesARestart());
    // Unlike an overridden command, a disabled one keeps its row, since that row is the place to
    // enable it again.
    EXPECT_EQ(builtInIds(), (QStringList{kParagraph, kLine, kComma, kMail}));
    CommandRow* disabled = view->row(kComma);
    ASSERT_TRUE(disabled);
    EXPECT_TRUE(disabled->isDisabled());
    EXPECT_EQ(disabled->badgeSymbol(), QStringLiteral("eye.slash"));
    EXPECT_TRUE(disabled->graphicsEffect()) << "dimmed";
    EXPECT_TRUE(view->resetAction()->isEnabled()) << "a disabled built-in is a change";

    // It can be selected, but not removed or edited; its only item enables it.
    QTest::mouseClick(disabled, Qt::LeftButton);
    EXPECT_EQ(view->selection(), kComma);
    EXPECT_FALSE(view->removeButton()->isEnabled());
    QTest::mouseDClick(disabled, Qt::LeftButton);
    // There is no event to wait for when nothing should happen, so the loop runs for a moment to
    // give a wrongly opened sheet time to appear.
    spinEventLoop(50);
    EXPECT_FALSE(view->sheet());
    menu = menuFor(kComma);
    // "Edit" is gone as well, in line with the double click that opened nothing.
    EXPECT_EQ(actionTexts(menu.get()), QStringList{"Enable"});
    actionNamed(menu.get(), QStringLiteral("Enable"))->trigger();
    EXPECT_TRUE(registry->disabledBuiltInIds().isEmpty());
    EXPECT_TRUE(matchesARestart());
    EXPECT_FALSE(view->row(kComma)->isDisabled());
    EXPECT_EQ(view->selection(), kComma) << "re-enabling keeps the selection";
    // The selected id is the same as before; the button follows the state of its row, off while
    // disabled and on again now.
    EXPECT_TRUE(view->removeButton()->isEnabled());
}

TEST_F(VoiceCommandsEditorTest, TheRemoveButtonDeletesOrDisablesTheSelection) {
    // The id is left out and worked out by the registry: emoji and "smile" give emoji_smile, which
    // the first case below selects.
    registry->addUserCommand({QString(), VoiceCommandCategory::emoji, {QStringLiteral("smile")}, QStringLiteral("🙂"), false, std::nullopt});
    // Index 1 is the "new line" built-in, so kLine is missing from the built-in rows until its
    // override is removed.
    registry->overrideBuiltInCommand(registry->builtInCommands().at(1),
                                     {QString(), VoiceCommandCategory::lineBreak, {QStringLiteral("next line")}, QStringLiteral("\n"), false, std::nullopt});
    // Index 1 here is the second user command, because the emoji was added first.
    const QString overrideId = registry->userCommands().at(1).id;

    struct Case {
        const char* what;
        QString id;
        QStringList builtInsAfter;
        QStringList customAfter;
        QSet<QString> disabledAfter;
    };
    // The cases share one registry and run in order, each starting from what the last one left.
    // The first removes the emoji while kLine is still overridden, the second brings kLine back,
    // and the third disables kMail with no user commands left. Reordering them would change the
    // expected lists.
    const Case cases[] = {
        {"a user command is deleted", QStringLiteral("emoji_smile"), {kParagraph, kComma, kMail}, {overrideId}, {}},
        {"an override is deleted, its built-in comes back", overrideId, {kParagraph, kLine, kComma, kMail}, {}, {}},
        {"a built-in is disabled", kMail, {kParagraph, kLine, kComma, kMail}, {}, {kMail}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view->select(c.id);
        ASSERT_TRUE(view->removeButton()->isEnabled());
        view->removeButton()->click();
        // The selection is cleared even in the last case, where the disabled row stays in the
        // list.
        EXPECT_FALSE(view->selection().has_value());
        EXPECT_FALSE(view->removeButton()->isEnabled());
        EXPECT_EQ(builtInIds(), c.builtInsAfter);
        EXPECT_EQ(customIds(), c.customAfter);
        EXPECT_EQ(registry->disabledBuiltInIds(), c.disabledAfter);
        EXPECT_TRUE(matchesARestart());
    }

    // A context-menu change of another row leaves the selection alone; of the selected row, clears it.
    view->select(kParagraph);
    // The last action is the one that removes or disables. The temporary menu lives until the end
    // of this statement, so the action is still there while it is triggered.
    menuFor(kComma)->actions().last()->trigger();  // Disable
    EXPECT_EQ(view->selection(), kParagraph);
    menuFor(kParagraph)->actions().last()->trigger();
    EXPECT_FALSE(view->selection().has_value());
}

TEST_F(VoiceCommandsEditorTest, ResetAsksFirstAndThenForgetsEveryChange) {
    registry->addUserCommand({QString(), VoiceCommandCategory::word, {QStringLiteral("sig")}, QStringLiteral("Ann"), false, std::nullopt});
    registry->disableBuiltInCommand(kComma);
    // Reset is expected to delete the file, and that check at the end means something only if the
    // file was there before.
    ASSERT_TRUE(QFileInfo::exists(userPath));
    view->select(QStringLiteral("word_sig"));

    view->resetAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return view->resetConfirmation() && view->resetConfirmation()->isVisible(); }));
    QMessageBox* box = view->resetConfirmation();
    EXPECT_EQ(box->text(), QStringLiteral("Reset all voice-command changes?"));
    EXPECT_EQ(box->informativeText(), L10n::string(QStringLiteral("voice_commands.reset.confirm_message")));
    // Escape leaves everything as it was.
    QTest::keyClick(box, Qt::Key_Escape);
    // The box must be gone before the next question is asked, or the wait below could find the old
    // one.
    ASSERT_TRUE(waitUntil([&] { return !view->resetConfirmation(); }));
    EXPECT_EQ(registry->userCommands().size(), 1);
    EXPECT_TRUE(QFileInfo::exists(userPath));

    // The same question is asked again, this time by the direct call and not through the menu
    // action.
    view->askToReset();
    ASSERT_TRUE(waitUntil([&] { return view->resetConfirmation() && view->resetConfirmation()->isVisible(); }));
    // The button is found by its object name, so the test does not depend on its text.
    view->resetConfirmation()->findChild<QPushButton*>(QStringLiteral("confirmReset"))->click();
    ASSERT_TRUE(waitUntil([&] { return !view->resetConfirmation(); }));
    EXPECT_TRUE(registry->userCommands().isEmpty());
    EXPECT_TRUE(registry->disabledBuiltInIds().isEmpty());
    // The file is deleted and not rewritten with empty lists; the program then starts as if
    // nothing had ever been changed.
    EXPECT_FALSE(QFileInfo::exists(userPath));
    EXPECT_TRUE(matchesARestart());
    EXPECT_FALSE(view->selection().has_value());
    EXPECT_TRUE(view->noCustomLabel()->isVisible());
    EXPECT_FALSE(view->resetAction()->isEnabled());
}

TEST_F(VoiceCommandsEditorTest, TheBuiltInSectionGoesWhenEveryBuiltInIsOverridden) {
    // The loop runs over its own copy of the list, so overriding commands on the way cannot
    // disturb it. Each built-in is overridden with itself, which is enough to move it to the
    // custom section.
    for (const VoiceCommand& builtIn : QList<VoiceCommand>(registry->builtInCommands()))
        registry->overrideBuiltInCommand(builtIn, builtIn);
    EXPECT_FALSE(view->builtInHeading()->isVisible());
    EXPECT_TRUE(builtInIds().isEmpty());
    // All four built-ins now appear as user commands, so none was dropped on the way.
    EXPECT_EQ(customIds().size(), 4);
    // One disabled built-in is enough to bring the section back.
    registry->deleteUserCommand(registry->userCommands().first());
    // The override deleted just before was the first one made, that of kParagraph, so this
    // built-in has its row back. The other three are still overridden, which leaves one row in the
    // section.
    registry->disableBuiltInCommand(kParagraph);
    EXPECT_TRUE(view->builtInHeading()->isVisible());
    EXPECT_EQ(builtInIds(), QStringList{kParagraph});
}

// The user's file is written directly here, without the registry, to see when the list takes such
// a change over and what it says when it cannot.
TEST_F(VoiceCommandsEditorTest, HandEditsShowOnReloadAndFileProblemsAreTold) {
    // The file changed by hand while the page was open: Reload shows it.
    QDir().mkpath(QFileInfo(userPath).absolutePath());
    ASSERT_TRUE(writeFileBytes(userPath, R"({"version": 1, "disabledBuiltInIds": [], "commands": [
        {"category": "word", "phrases": ["by hand"], "replacement": "typed"}]})"));
    // Writing the file does not touch the list by itself; the new command appears only with the
    // reload that follows.
    EXPECT_TRUE(customIds().isEmpty());
    view->reloadAction()->trigger();
    // The file gives no id for this command. Reading works it out from category and first phrase,
    // as it does for the built-ins.
    EXPECT_EQ(customIds(), QStringList{QStringLiteral("word_by hand")});
    EXPECT_FALSE(view->noticeLabel()->isVisible());

    // A file that cannot be read: its commands are not used, and the list says so.
    ASSERT_TRUE(writeFileBytes(userPath, "{ broken"));
    view->reload();
    // The command read a moment ago goes too: after a failed read the list does not go on showing
    // the old content.
    EXPECT_TRUE(customIds().isEmpty());
    ASSERT_TRUE(view->noticeLabel()->isVisible());
    // The notice names the file, so the user knows which one to mend.
    EXPECT_TRUE(view->noticeLabel()->text().contains(userPath));
    EXPECT_TRUE(view->noticeLabel()->text().contains(QStringLiteral("could not be read")));
    // Mended by hand and reloaded, the notice goes.
    ASSERT_TRUE(writeFileBytes(userPath, R"({"version": 1, "disabledBuiltInIds": ["punctuation_comma"], "commands": []})"));
    view->reload();
    EXPECT_FALSE(view->noticeLabel()->isVisible());
    // The comma command is disabled only in the mended file, so this shows that its content was
    // really taken over and not just the notice hidden.
    EXPECT_TRUE(view->row(kComma)->isDisabled());

    // Coming on screen reads the file again.
    ASSERT_TRUE(writeFileBytes(userPath, R"({"version": 1, "disabledBuiltInIds": [], "commands": []})"));
    // SetUp has already shown the view, and show() on a visible widget does nothing, so it has to
    // be hidden first.
    view->hide();
    view->show();
    EXPECT_FALSE(view->row(kComma)->isDisabled());
}

TEST_F(VoiceCommandsEditorTest, AChangeThatCannotBeSavedIsTold) {
    // The user file's folder cannot be made: a file stands where it would go.
    ASSERT_TRUE(writeFileBytes(dir.filePath(QStringLiteral("blocker")), "x"));
    // The path runs through a regular file, so the directory cannot be created whatever rights the
    // tests run with; a read-only folder would not stop a privileged user. The fixture's own
    // registry and view stay out of this.
    VoiceCommandRegistry blocked(builtInPath, dir.filePath(QStringLiteral("blocker/Murmela/UserVoiceCommands.json")));
    VoiceCommandsEditorView page(blocked);
    page.show();
    // A user file that does not exist yet is the normal first start and brings no notice.
    EXPECT_FALSE(page.noticeLabel()->isVisible());
    page.disableBuiltIn(blocked.builtInCommands().first());
    ASSERT_TRUE(page.noticeLabel()->isVisible());
    EXPECT_TRUE(page.noticeLabel()->text().contains(QStringLiteral("could not be saved")));
    // The failed save does not undo the change, so the row and the registry agree until the
    // program ends.
    EXPECT_TRUE(page.row(kParagraph)->isDisabled()) << "the change holds in memory";
}

TEST_F(VoiceCommandsEditorTest, OpeningTheFileSaysWhyNothingOpened) {
    QStringList opened;
    // The opener below captures this by reference, so the test can later turn its answer to
    // failure without setting a new opener.
    bool opens = true;
    // Stands in for the desktop's way of opening a file: it notes the path and returns whether
    // opening worked, so no editor is started.
    view->setFileOpener([&](const QString& path) {
        opened << path;
        return opens;
    });
    view->openFileAction()->trigger();
    // A missing file is noticed before the opener is asked, hence the empty list of paths.
    EXPECT_TRUE(opened.isEmpty()) << "no file yet";
    EXPECT_EQ(view->noticeLabel()->text(), L10n::string(QStringLiteral("voice_commands.open_json.missing")));
    // Any change makes the registry write the user's file, so from here on there is something to
    // open.
    registry->disableBuiltInCommand(kMail);
    view->openFileAction()->trigger();
    EXPECT_EQ(opened, QStringList{userPath});
    EXPECT_FALSE(view->noticeLabel()->isVisible());
    opens = false;
    view->openUserFile();
    // With the opener answering false, the notice gives the path, so the user can open the file by
    // other means.
    EXPECT_TRUE(view->noticeLabel()->text().contains(userPath));
}

TEST_F(VoiceCommandsEditorTest, TheListWorksFromTheKeyboard) {
    // Focus and key handling need a window that is really on screen, so the test waits for that
    // before it sets the focus.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // The keys go to the inner widget that holds the rows, found by its object name, and not to
    // the view around it.
    QWidget* list = view->findChild<QWidget*>(QStringLiteral("voiceCommandRows"));
    ASSERT_TRUE(list);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    // With nothing selected, Down starts at the first row.
    EXPECT_EQ(view->selection(), kParagraph);
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(view->selection(), kMail);
    QTest::keyClick(list, Qt::Key_Up);
    // The rows are paragraph, line, comma and mail, so one step up from the last is the comma.
    EXPECT_EQ(view->selection(), kComma);
    // Return edits the selected row; Escape closes the sheet.
    QTest::keyClick(list, Qt::Key_Return);
    EditVoiceCommandSheet* sheet = openedSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(view->editingBuiltIn()->id, kComma);
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(sheetClosed());
    // Saving an unchanged built-in would have stored an override; leaving with Escape stores none.
    EXPECT_TRUE(registry->userCommands().isEmpty());
    // Delete removes it (a built-in: disabled).
    QTest::keyClick(list, Qt::Key_Delete);
    // The selection outlived the cancelled sheet, so Delete still acts on the comma command.
    EXPECT_EQ(registry->disabledBuiltInIds(), QSet<QString>{kComma});
    EXPECT_TRUE(matchesARestart());
    // The bar is reached by Tab.
    EXPECT_TRUE(view->addButton()->focusPolicy() & Qt::TabFocus);
    // The policy is a set of flags, so testing this one bit accepts any policy that Tab can reach,
    // such as StrongFocus.
    EXPECT_TRUE(view->moreButton()->focusPolicy() & Qt::TabFocus);
}

// ---- The edit sheet alone ----------------------------------------------------------------

TEST(EditVoiceCommandSheet, WhatSaveBuildsFromTheFields) {
    L10n::setLanguage(QStringLiteral("en"));
    // The last two fields are what the handed-over command must hold after cleaning. Cases that
    // are not valid hand over nothing, so theirs are not read.
    struct Case {
        const char* what;
        VoiceCommandCategory category;
        const char* phrase;
        const char* replacement;
        bool valid;
        QStringList phrases;
        const char* stored;
    };
    // Phrases are trimmed in each category, the replacement only in some: " - " stays as it is for
    // punctuation but becomes "-" for a word. For the same reason a word of blanks counts as
    // having no replacement. Breaks ignore the field and store their own line breaks, two for a
    // paragraph and one for a line.
    const Case cases[] = {
        {"two phrases between double commas and spaces", VoiceCommandCategory::word, "  hello there ,, bye  ", " hi ",
         true, {"hello there", "bye"}, "hi"},
        {"a word without replacement", VoiceCommandCategory::word, "hello", " \t ", false, {}, ""},
        {"an emoji without replacement", VoiceCommandCategory::emoji, "smile", "", false, {}, ""},
        {"blanks are no phrase", VoiceCommandCategory::punctuation, " \t ", "-", false, {}, ""},
        {"punctuation may be empty", VoiceCommandCategory::punctuation, "nothing", "", true, {"nothing"}, ""},
        {"punctuation keeps its spaces", VoiceCommandCategory::punctuation, "dash", " - ", true, {"dash"}, " - "},
        {"a word is trimmed", VoiceCommandCategory::word, "dash", " - ", true, {"dash"}, "-"},
        {"a paragraph break, whatever was typed", VoiceCommandCategory::paragraphBreak, "new para", "typed", true,
         {"new para"}, "\n\n"},
        {"a line break", VoiceCommandCategory::lineBreak, "new line", "", true, {"new line"}, "\n"},
        {"only commas: no phrase to say", VoiceCommandCategory::punctuation, ",,", "!", false, {}, ""},
        {"commas and spaces: no phrase either", VoiceCommandCategory::word, " , \t, ", "hi", false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<VoiceCommand> handed;
        // A new sheet for each case, so no category or text is carried over; handed stays empty
        // unless the callback runs.
        EditVoiceCommandSheet sheet(EditVoiceCommandSheet::Mode::add(), [&](const VoiceCommand& v) { handed = v; });
        EXPECT_EQ(sheet.category(), VoiceCommandCategory::word) << "a new sheet starts as a word";
        EXPECT_EQ(sheet.categoryPicker()->currentData().toInt(), int(VoiceCommandCategory::word)) << "and shows it";
        sheet.setCategory(c.category);
        sheet.setPhrase(QString::fromUtf8(c.phrase));
        sheet.setReplacement(QString::fromUtf8(c.replacement));
        EXPECT_EQ(sheet.isValid(), c.valid);
        EXPECT_EQ(sheet.saveButton()->isEnabled(), c.valid);
        // Called for the refused cases too: save() itself has to hold back, since it can be
        // reached without the disabled button.
        sheet.save();
        if (!c.valid) {
            EXPECT_FALSE(handed.has_value());
            continue;
        }
        ASSERT_TRUE(handed.has_value());
        EXPECT_EQ(handed->category, c.category);
        EXPECT_EQ(handed->phrases, c.phrases);
        EXPECT_EQ(handed->replacement, QString::fromUtf8(c.stored));
        EXPECT_FALSE(handed->isBuiltIn);
        EXPECT_FALSE(handed->overridesBuiltInId.has_value());
        // The expected id is built from the cleaned phrases and replacement, so an id made from
        // the raw input would fail here.
        EXPECT_EQ(handed->id, VoiceCommand::baseId(c.category, c.phrases, handed->replacement));
    }
}

TEST(EditVoiceCommandSheet, SaysWhyAPhraseOfCommasOrSpacesIsRefused) {
    L10n::setLanguage(QStringLiteral("en"));
    struct Case {
        const char* phrase;
        bool told;
    };
    // A phrase field with text but nothing left after splitting is explained. "hello,," still
    // yields one phrase, so it needs no message, and an untouched field is not blamed.
    const Case cases[] = {
        {"", false},  // nothing typed yet: nothing to say
        {" ", true},
        {",,", true},
        {" , ,\t", true},
        {"hello,,", false},
        {", hello", false},
    };
    // One sheet serves all the cases, so the message must also disappear when a good phrase
    // follows a bad one.
    EditVoiceCommandSheet sheet(EditVoiceCommandSheet::Mode::add(), {});
    sheet.show();
    // With a replacement in place, only the phrase can keep the save button off.
    sheet.setReplacement(QStringLiteral("hi"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phrase);
        sheet.setPhrase(QString::fromUtf8(c.phrase));
        EXPECT_EQ(sheet.phraseProblem()->isVisible(), c.told);
        if (c.told) {
            EXPECT_EQ(sheet.phraseProblem()->text(), L10n::string(QStringLiteral("voice_commands.phrase.no_phrase")));
            EXPECT_FALSE(sheet.saveButton()->isEnabled());
        }
    }
    // Return on a refused phrase saves nothing and keeps the sheet open.
    bool saved = false;
    EditVoiceCommandSheet other(EditVoiceCommandSheet::Mode::add(), [&](const VoiceCommand&) { saved = true; });
    other.show();
    // Typed key by key, so the text goes through the field's own input handling and not through
    // setPhrase.
    QTest::keyClicks(other.phraseField(), QStringLiteral(", ,"));
    other.setReplacement(QStringLiteral("hi"));
    QTest::keyClick(other.phraseField(), Qt::Key_Return);
    EXPECT_FALSE(saved);
    // Return must not fall through to closing the sheet, or the typed text would be lost with
    // nothing saved.
    EXPECT_TRUE(other.isVisible());
}

TEST(EditVoiceCommandSheet, FillsInAnEditedCommandAndSwitchesTheReplacementRow) {
    L10n::setLanguage(QStringLiteral("en"));
    // Two phrases and a break as replacement: the first shows how phrases are joined for the
    // field, the second which row the sheet shows.
    const VoiceCommand paragraph{QStringLiteral("paragraphBreak_new paragraph"), VoiceCommandCategory::paragraphBreak,
                                 {QStringLiteral("new paragraph"), QStringLiteral("next paragraph")}, QStringLiteral("\n\n"),
                                 true, std::nullopt};
    std::optional<VoiceCommand> handed;
    EditVoiceCommandSheet sheet(EditVoiceCommandSheet::Mode::edit(paragraph), [&](const VoiceCommand& v) { handed = v; });
    sheet.show();
    EXPECT_EQ(sheet.category(), VoiceCommandCategory::paragraphBreak);
    EXPECT_EQ(sheet.categoryPicker()->currentText(), QStringLiteral("Paragraph break"));
    EXPECT_EQ(sheet.phrase(), QStringLiteral("new paragraph, next paragraph"));
    // The stored line breaks are not put into the text field; the sign in the fixed label stands
    // for them.
    EXPECT_TRUE(sheet.replacement().isEmpty());
    EXPECT_TRUE(sheet.fixedReplacement()->isVisible());
    EXPECT_EQ(sheet.fixedReplacement()->text(), QStringLiteral("\u00B6"));
    EXPECT_FALSE(sheet.replacementField()->isVisible());
    EXPECT_TRUE(sheet.isValid());

    // Switched to a word: an empty field shows, and Save waits for a replacement.
    sheet.categoryPicker()->setCurrentIndex(sheet.categoryPicker()->findData(int(VoiceCommandCategory::word)));
    EXPECT_EQ(sheet.category(), VoiceCommandCategory::word);
    EXPECT_TRUE(sheet.replacementField()->isVisible());
    EXPECT_FALSE(sheet.fixedReplacement()->isVisible());
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    // Typed text stays while a break is chosen, and shows again after.
    sheet.setReplacement(QStringLiteral("kept"));
    sheet.setCategory(VoiceCommandCategory::lineBreak);
    EXPECT_EQ(sheet.fixedReplacement()->text(), QStringLiteral("\u21B5"));
    sheet.setCategory(VoiceCommandCategory::emoji);
    // The fixed label only covers the field while a break is chosen; the field keeps its text,
    // which is there again for the emoji.
    EXPECT_EQ(sheet.replacementField()->text(), QStringLiteral("kept"));
    // Only the category changed: the id handed over changes with it.
    sheet.save();
    ASSERT_TRUE(handed.has_value());
    // The phrases were left alone, so only the part before the underscore differs from the id the
    // sheet started with.
    EXPECT_EQ(handed->id, QStringLiteral("emoji_new paragraph"));

    // A word whose replacement is the pilcrow itself opens with an empty field.
    const VoiceCommand pilcrow{QStringLiteral("word_pilcrow"), VoiceCommandCategory::word, {QStringLiteral("pilcrow")},
                               QStringLiteral("\u00B6"), false, std::nullopt};
    EditVoiceCommandSheet other(EditVoiceCommandSheet::Mode::edit(pilcrow), {});
    EXPECT_TRUE(other.replacement().isEmpty());
    // A word needs a replacement, so with the field empty this command cannot be saved again until
    // one is typed.
    EXPECT_FALSE(other.isValid());
}

}  // namespace
