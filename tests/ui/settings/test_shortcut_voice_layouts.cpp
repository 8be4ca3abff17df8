// The shortcut button, its capture sheet, the voice-command list and its edit
// sheet on a real X server at a scale of 2 with a desktop font half as large
// again as the default: every label and button shows its whole text and no
// two controls are drawn over each other (the sheets grow to their texts).

#include "core/l10n.h"
#include "platform/global_keys.h"
#include "support/test_support.h"
#include "support/layout_checks.h"
#include "system/hotkeys/hotkey_manager.h"
#include "text/voice_command_registry.h"
#include "ui/settings/shortcut_button.h"
#include "ui/settings/shortcut_capture_sheet.h"
#include "ui/settings/voice_command_edit_sheet.h"
#include "ui/settings/voice_command_list_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Lays out the shortcut and voice-command controls once per language in the suite at the end and
// asks textfit::settlesWhole about each window they open. The scale is put into the environment
// while this constant is initialised, before main runs, because Qt reads it when the application
// object is made; setting it in SetUp would come too late. The fixture then sets language and font
// before a test makes its widgets. Each test brings a sheet to its fullest state, checks it, and
// waits for it to close before going on.
const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

namespace M = ModifierFlag;

class LargerFontLayouts : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        L10n::setLanguage(QString::fromLatin1(GetParam()));
        // Held for the length of one test. It is made before the widgets, so their first layout is
        // already done with the larger font.
        font_ = std::make_unique<LargerDesktopFont>();
        HotkeyManager::declareShortcuts();
    }
    void TearDown() override {
        font_.reset();
        L10n::setLanguage(QString());
    }
    std::unique_ptr<LargerDesktopFont> font_;
};

TEST_P(LargerFontLayouts, TheCaptureSheetWithEveryButtonAndAMessage) {
    // Ctrl+Alt+J is not the default of this shortcut, so the sheet has both something to remove
    // and a default to restore; the two visibility checks below rely on it.
    KeyboardShortcuts::shared().setShortcut(QStringLiteral("toggleHistory"), KeyCombination{'j', M::control | M::option});
    QWidget host;
    auto* row = new QHBoxLayout(&host);
    auto* button = new ShortcutButton(QStringLiteral("toggleHistory"));
    row->addWidget(button);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_TRUE(textfit::settlesWhole(&host));

    button->openSheet();
    ASSERT_TRUE(waitUntil([&] { return button->sheet() && button->sheet()->isVisible(); }));
    ShortcutCaptureSheet* sheet = button->sheet();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // The longest texts: a refusal naming another shortcut, Remove and Restore shown.
    sheet->handle({ShortcutKeyCapture::Event::shortcut, 0, {'q', M::command | M::option}});
    // These three are ASSERTs because a missing button or message would leave a shorter sheet, and
    // the layout check after them would pass without testing the crowded case.
    ASSERT_TRUE(sheet->removeButton()->isVisible());
    ASSERT_TRUE(sheet->restoreButton()->isVisible());
    ASSERT_FALSE(sheet->messageLabel()->text().isEmpty());
    EXPECT_TRUE(textfit::settlesWhole(sheet));
    // A held chord in the large type of the field.
    sheet->handle({ShortcutKeyCapture::Event::modifiers, M::command | M::control | M::option | M::shift, {}});
    EXPECT_TRUE(textfit::settlesWhole(sheet));
    sheet->cancel();
    ASSERT_TRUE(waitUntil([&] { return !button->isEditing(); }));
}

TEST_P(LargerFontLayouts, TheVoiceCommandListAndItsSheets) {
    QTemporaryDir dir;
    ASSERT_TRUE(writeFileBytes(dir.filePath(QStringLiteral("VoiceCommands.json")), R"({"version": 1, "commands": [
        {"category": "paragraphBreak", "phrases": ["new paragraph"], "replacement": "\n\n"},
        {"category": "punctuation", "phrases": ["comma"], "replacement": ", "}]})"));
    VoiceCommandRegistry registry(dir.filePath(QStringLiteral("VoiceCommands.json")),
                                  dir.filePath(QStringLiteral("Murmela/UserVoiceCommands.json")));
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* list = new VoiceCommandsEditorView(registry);
    layout->addWidget(list);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_TRUE(textfit::settlesWhole(&page)) << "with no command of the user's";
    // Index 1 is the comma command of the file written above. With it disabled and one user
    // command added, the page shows both kinds of changed row at once.
    registry.disableBuiltInCommand(registry.builtInCommands().at(1));
    registry.addUserCommand({QString(), VoiceCommandCategory::word, {QStringLiteral("sign off")}, QStringLiteral("Ann"), false, std::nullopt});
    EXPECT_TRUE(textfit::settlesWhole(&page));

    list->openAddSheet();
    ASSERT_TRUE(waitUntil([&] { return list->sheet() && list->sheet()->isVisible(); }));
    EditVoiceCommandSheet* sheet = list->sheet();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_TRUE(textfit::settlesWhole(sheet));
    // A break category replaces the input field with a fixed text, so the sheet has a second
    // layout to check.
    sheet->setCategory(VoiceCommandCategory::paragraphBreak);
    EXPECT_TRUE(textfit::settlesWhole(sheet));
    sheet->reject();
    // The add sheet has to be gone before the reset question opens, so only one of them is on
    // screen when it is checked.
    ASSERT_TRUE(waitUntil([&] { return !list->sheet(); }));

    list->askToReset();
    ASSERT_TRUE(waitUntil([&] { return list->resetConfirmation() && list->resetConfirmation()->isVisible(); }));
    EXPECT_TRUE(textfit::settlesWhole(list->resetConfirmation()));
    list->resetConfirmation()->reject();
}

INSTANTIATE_TEST_SUITE_P(Languages, LargerFontLayouts, ::testing::Values("en", "fr"));

}  // namespace
