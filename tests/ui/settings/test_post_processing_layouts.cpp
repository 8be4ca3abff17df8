// The post-processing page on a real X server at a scale of 2 with a desktop
// font half as large again as the default, in English and French: every
// label and button shows its whole text and no two controls are drawn over
// each other, with every row shown (and with the unavailable-model notices),
// the command list open, Parakeet's boosting, the proofread question and the
// voice-command sheet refusing a phrase of commas.

#include "core/l10n.h"
#include "llm/text_processing_service.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "support/test_support.h"
#include "support/layout_checks.h"
#include "text/voice_command_registry.h"
#include "ui/settings/profiles_settings_view.h"
#include "ui/kit/widgets.h"
#include "ui/settings/voice_command_edit_sheet.h"
#include "ui/settings/voice_command_list_view.h"
#include "ui/settings/voice_commands_settings_view.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Qt reads QT_SCALE_FACTOR when the application object is created, so it has to be in the
// environment before main() builds that object. The initialiser of a namespace-scope constant runs
// early enough; the same call in SetUp() would come too late. The scale then holds for the whole
// process.
const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

UserDefaults& defaults() { return UserDefaults::standard(); }

class PostProcessingLayouts : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QString::fromLatin1(GetParam()));
        // The larger font is in place before makePage() builds any widgets, and TearDown() drops
        // it after the page is gone, so no page changes font half-way.
        font_ = std::make_unique<LargerDesktopFont>();
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeFileBytes(dir.filePath(QStringLiteral("VoiceCommands.json")), R"({"version": 1, "commands": [
            {"category": "paragraphBreak", "phrases": ["new paragraph", "next paragraph"], "replacement": "\n\n"},
            {"category": "punctuation", "phrases": ["comma"], "replacement": ", "}]})"));
        // The registry gets the built-in file written just above and a user file in the same
        // temporary folder, so the command added below stays out of the user's own files.
        registry = std::make_unique<VoiceCommandRegistry>(dir.filePath(QStringLiteral("VoiceCommands.json")),
                                                          dir.filePath(QStringLiteral("Murmela/UserVoiceCommands.json")));
        registry->addUserCommand({QString(), VoiceCommandCategory::word, {QStringLiteral("sign off")},
                                  QStringLiteral("Kind regards, Ann"), false, std::nullopt});
        // Every row that can show: both features on, previews shown, the list open.
        defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), true);
        defaults().setBool(QStringLiteral("skipPreviewEnabled"), false);
        defaults().setBool(QStringLiteral("voiceCommandsEnabled"), true);
        defaults().setBool(QStringLiteral("voiceCommandsListExpanded"), true);
        defaults().setString(QStringLiteral("transcriptionContext"), QStringLiteral("Murmela, Corvane, Kubernetes"));
    }
    void TearDown() override {
        // The page was given a plain pointer to the registry and follows shared state, so it goes
        // first. GoogleTest runs TearDown() even when an assertion in SetUp() failed; page is then
        // still null and reset() does nothing.
        page.reset();
        AppRulesEngine::shared().setEnabled(false);
        font_.reset();
        L10n::setLanguage(QString());
    }
    void makePage(AppleIntelligenceAvailability::Kind kind) {
        page.reset();
        PostProcessingSources sources;
        // kind is captured by value because the function can be called after makePage() has
        // returned. Both features get the same one, so a single kind puts notices in both sections
        // at once.
        sources.translation = [kind] { return textProcessingGate(AppleIntelligenceAvailability::make(kind)); };
        sources.correction = sources.translation;
        sources.registry = registry.get();
        page = std::make_unique<VoiceCommandsSettingsView>(nullptr, sources);
        // About what the settings window leaves its page.
        page->resize(700, 900);
        page->show();
    }

    std::unique_ptr<LargerDesktopFont> font_;
    QTemporaryDir dir;
    std::unique_ptr<VoiceCommandRegistry> registry;
    std::unique_ptr<VoiceCommandsSettingsView> page;
};

TEST_P(PostProcessingLayouts, EveryRowTheListAndTheNotices) {
    makePage(AppleIntelligenceAvailability::Kind::available);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    // These assertions keep the layout check from passing on a page where the very rows it is
    // meant for are hidden.
    ASSERT_TRUE(page->targetLanguageRow()->isVisible());
    ASSERT_TRUE(page->autoCorrectTimingRow()->isVisible());
    ASSERT_NE(page->commandEditor(), nullptr);
    EXPECT_TRUE(textfit::settlesWhole(page.get())) << "every row, fuzzy matching";

    // The open page is expected to swap fuzzy matching for the boosting row as soon as the
    // settings change, with no wait in between.
    defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("fluidaudio"));
    defaults().setBool(QStringLiteral("ctcVocabularyBoostingEnabled"), true);
    ASSERT_TRUE(page->boostingRow()->isVisible());
    EXPECT_TRUE(textfit::settlesWhole(page.get())) << "Parakeet's boosting";

    // An unsupported locale keeps both sections on the page with a notice each, where an
    // ineligible device would hide them. Parakeet and its boosting are still stored, so this page
    // shows that row together with the notices.
    makePage(AppleIntelligenceAvailability::Kind::unsupportedLocale);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    ASSERT_TRUE(page->autoCorrectBanner()->isVisible());
    EXPECT_TRUE(textfit::settlesWhole(page.get())) << "the notices";
}

TEST_P(PostProcessingLayouts, TheProofreadQuestionAndARefusedPhrase) {
    AppRulesEngine::shared().setEnabled(true);
    AppRulesEngine::shared().setDefaultActionKey(QStringLiteral("proofread"));
    // SetUp() stored auto-correct as on; it must be off here so that the click turns it on and
    // raises the question.
    defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
    makePage(AppleIntelligenceAvailability::Kind::available);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    page->autoCorrectSwitch()->click();
    ASSERT_TRUE(waitUntil([&] { return page->showingProofreadConflictAlert(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page->proofreadConflictAlert()));
    EXPECT_TRUE(textfit::settlesWhole(page->proofreadConflictAlert()));
    // The alert is window-modal, so it is closed before the sheet on the same window is used.
    page->proofreadConflictAlert()->reject();

    VoiceCommandsEditorView* list = page->commandEditor();
    ASSERT_NE(list, nullptr);
    list->openAddSheet();
    ASSERT_TRUE(waitUntil([&] { return list->sheet() && list->sheet()->isVisible(); }));
    EditVoiceCommandSheet* sheet = list->sheet();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    QTest::keyClicks(sheet->phraseField(), QStringLiteral(", ,"));
    ASSERT_TRUE(sheet->phraseProblem()->isVisible());
    EXPECT_TRUE(textfit::settlesWhole(sheet));
    sheet->reject();
    // Waits for the sheet to be gone, so TearDown() does not delete the page under an open dialog.
    ASSERT_TRUE(waitUntil([&] { return !list->sheet(); }));
}

INSTANTIATE_TEST_SUITE_P(Languages, PostProcessingLayouts, ::testing::Values("en", "fr"));

}  // namespace
