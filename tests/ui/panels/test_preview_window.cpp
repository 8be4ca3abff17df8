// The preview window's actions over a real controller, offscreen: which of
// Proofread, Translate, the language menu, Undo and Insert are shown and
// usable for the text, the undo stack and a proofread or paste under way;
// Proofread waiting for the controller over a scripted foundation model; the
// counter; the banner of a failed paste; the keys (Return, Shift+Return,
// Escape, Tab); the language menu; and a translation from the Translate
// button through the program's own translation service, whose missing model
// the prompt downloads from a model hub on 127.0.0.1.

#include "ui/panels/preview_window.h"

#include "controller/app_view_model.h"
#include "controller/dictation_services.h"
#include "controller/preview_session.h"
#include "core/async.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "models/model_hub_downloader.h"
#include "llm/mlx_llm_engine.h"
#include "llm/scripted_language_model.h"
#include "llm/system_language_model.h"
#include "llm/text_processing_service.h"
#include "llm/translation_models.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "ui/panels/preview_translation.h"
#include "ui/kit/settings_section.h"
#include "system/injection/text_injector.h"

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using Operation = TextTransformation::Operation;

namespace {

// The first string is what the controller starts with in the fixture, the second the answer of the
// scripted model. They differ in the capital and the full stop, so a check on the field can tell
// the text before a proofread from the text after it.
const QString kText = QStringLiteral("so the meeting starts at nine in the morning tomorrow");
const QString kProofread = QStringLiteral("So the meeting starts at nine in the morning tomorrow.");

// The paster, held until the test lets it go; it fails as told.
class HeldInjector final : public DictationInjector {
public:
    // A paste waits on the event that is here when it starts. Once set, an event stays set and
    // lets later pastes straight through, so a test that wants to hold another paste puts a new
    // event here first.
    std::shared_ptr<async::Event> release = std::make_shared<async::Event>();
    // Empty means that the paste goes through.
    std::optional<TextInjector::InjectionError::Kind> failure;
    // Holds just the texts that got through, while calls also counts the pastes that are still
    // held or that failed.
    QStringList pasted;
    int calls = 0;
    // The stop token is ignored, so cancelling does not end the wait; the test has to set the
    // event.
    QCoro::Task<> inject(QString text, std::stop_token) override {
        ++calls;
        // The count is raised before this wait, so a test can see that a paste is under way while
        // it is still held. The wait gets a plain pointer and owns nothing, so release must not be
        // replaced until the held paste has returned.
        QCoro::Task<bool> waiting = async::anyOf({release.get()}, std::chrono::milliseconds(-1));
        co_await waiting;
        // The failure is read after the wait, so it may still be chosen while the paste is held.
        // Throwing here keeps the text out of pasted.
        if (failure) throw TextInjector::InjectionError(*failure);
        pasted << text;
    }
};

// Finds a widget by its object name, at any depth below the root. The check is an EXPECT because
// an ASSERT cannot be used in a function that returns a value; a name that is not found is
// reported and gives null.
template <typename T = QAbstractButton>
T* child(QWidget* root, const char* name) {
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
}

// Gives each test a controller that already previews kText, but no window. The test calls make()
// when its text, default model or undo stack is arranged, so the window is built from that state.
class PreviewWindowTest : public ::testing::Test {
protected:
    // The stored settings are put back first, so that the target language set here and the
    // controller built after it do not meet values left by another test.
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        UserDefaults::standard().setString(QStringLiteral("targetLanguage"), QStringLiteral("fr"));
        AppViewModel::Environment env = quietEnvironment();
        // The test keeps its own share of the injector and so can hold, fail and count the pastes
        // that the controller starts.
        env.injector = injector;
        env.playSound = [](const QString&) {};
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setTranscription(kText);
        vm->setState(AppState::previewing);
    }
    // The window works on a plain pointer to the controller and has to go before it. The default
    // language model is shared by the whole process, so a scripted one would otherwise reach the
    // next test.
    void TearDown() override {
        view.reset();
        vm.reset();
        SystemLanguageModel::setDefaultModel(nullptr);
    }

    // Builds a new window on the same controller, whose text and undo stack carry over. The new
    // window is complete before the old one is destroyed, so for a moment both exist.
    void make() { view = std::make_unique<PreviewWindow>(vm.get()); }
    QPlainTextEdit* editor() { return child<QPlainTextEdit>(view.get(), "previewEditor"); }
    QAbstractButton* button(const char* name) { return child(view.get(), name); }
    // Most tests never show the window, and isVisible would then be false for each child. isHidden
    // tells whether the widget itself is hidden, which is what the window decides.
    bool shown(const char* name) { return !child<QWidget>(view.get(), name)->isHidden(); }
    // A widget also counts as disabled when a parent of it is, so this holds however the window
    // disables its parts.
    bool usable(const char* name) { return child<QWidget>(view.get(), name)->isEnabled(); }

    std::shared_ptr<HeldInjector> injector = std::make_shared<HeldInjector>();
    std::unique_ptr<AppViewModel> vm;
    std::unique_ptr<PreviewWindow> view;
};

}  // namespace

TEST_F(PreviewWindowTest, TheActionsFollowTheTextAndTheUndoStack) {
    // A system that cannot run a language model: no Proofread.
    auto none = std::make_shared<scripted::Model>();
    // The model answers that this device cannot run it. That takes away Proofread alone: Translate
    // and its language menu stay.
    none->answerAvailability = {SystemLanguageModel::Availability::Kind::deviceNotEligible, QString()};
    SystemLanguageModel::setDefaultModel(none);
    make();
    EXPECT_EQ(editor()->toPlainText(), kText);
    EXPECT_FALSE(shown("previewProofread"));
    EXPECT_TRUE(shown("previewTranslate"));
    EXPECT_TRUE(shown("previewLanguage"));
    EXPECT_FALSE(shown("previewUndo"));
    EXPECT_FALSE(shown("previewBusy"));
    EXPECT_FALSE(shown("previewTranslationRow"));

    // With one the button is there; the emptiness tests differ.
    SystemLanguageModel::setDefaultModel(std::make_shared<scripted::Model>());
    // The window is built again, so that it starts with the model just set.
    make();
    EXPECT_TRUE(shown("previewProofread"));
    struct Case {
        QString text;
        bool actions;
        bool insert;
    };
    // Proofread and Translate need a text that is not empty, so three blanks are enough for them.
    // Insert needs something besides blanks, so the same three blanks leave it disabled.
    for (const Case& c : {Case{QString(), false, false}, Case{QStringLiteral("   "), true, false}, Case{kText, true, true}}) {
        SCOPED_TRACE(c.text.toStdString());
        editor()->setPlainText(c.text);
        EXPECT_EQ(usable("previewProofread"), c.actions);
        EXPECT_EQ(usable("previewTranslate"), c.actions);
        EXPECT_EQ(usable("previewInsert"), c.insert);
        EXPECT_TRUE(usable("previewCancel"));
    }

    // The undo button counts the steps from two on, and undoes one at a time.
    vm->preview().pushTransformation(Operation::proofread, QStringLiteral("the dictated text"));
    // The text given with a step is the one to return to when the step is undone. One step shows a
    // plain "Undo", the second push makes it "Undo (2)". The first click then brings back kText,
    // the second "the dictated text", and with the stack empty the button is hidden.
    EXPECT_TRUE(shown("previewUndo"));
    EXPECT_EQ(button("previewUndo")->text(), QStringLiteral("Undo"));
    // The tick shows that the operation has a step on the undo stack. Translate has none yet and
    // stays plain.
    EXPECT_EQ(button("previewProofread")->text(), QStringLiteral("Proofread ✓"));
    EXPECT_EQ(button("previewTranslate")->text(), QStringLiteral("Translate"));
    vm->preview().pushTransformation(Operation::translate, kText);
    EXPECT_EQ(button("previewUndo")->text(), QStringLiteral("Undo (2)"));
    EXPECT_EQ(button("previewTranslate")->text(), QStringLiteral("Translate ✓"));
    button("previewUndo")->click();
    // An undo has to reach both the controller's text and the field, since the two are kept apart
    // while the user edits.
    EXPECT_EQ(vm->transcription(), kText);
    EXPECT_EQ(editor()->toPlainText(), kText);
    EXPECT_EQ(button("previewUndo")->text(), QStringLiteral("Undo"));
    button("previewUndo")->click();
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("the dictated text"));
    // The proofread step has left the stack, and the tick goes with it.
    EXPECT_EQ(button("previewProofread")->text(), QStringLiteral("Proofread"));
    EXPECT_FALSE(shown("previewUndo"));
}

// This system's model is the local Gemma model. Not on disk, Proofread is
// there; pressing it keeps the text and asks for the download. With the
// generated Gemma export downloaded, it proofreads on it.
TEST_F(PreviewWindowTest, ProofreadRunsOnTheLocalModelAndAsksForItsDownloadWhileItIsMissing) {
    // The flag belongs to a service shared by the process and may still be set from another test;
    // the wait below would then pass without the button doing anything.
    TextProcessingService::shared().setSystemModelNeedsDownload(false);
    const QString dictation = QString::fromUtf8(gemma_fixture::kProofreadDictation);
    vm->setTranscription(dictation);
    make();
    ASSERT_TRUE(shown("previewProofread")) << "offered while the model is missing";
    button("previewProofread")->click();
    // The click only starts the work, and the request for the download comes while the event loop
    // runs.
    ASSERT_TRUE(waitUntil([&] { return TextProcessingService::shared().systemModelNeedsDownload(); }))
        << "the download was not asked for";
    // Asking for the download must not touch the text in either place, nor count as a proofread.
    EXPECT_EQ(editor()->toPlainText(), dictation);
    EXPECT_EQ(vm->transcription(), dictation);
    EXPECT_FALSE(vm->hasBeenProofread());
    // Cleared again, so that the check at the end shows whether the second proofread asked for a
    // download.
    TextProcessingService::shared().setSystemModelNeedsDownload(false);

    hubtest::HubServer gemmaHub;
    ASSERT_TRUE(gemmaHub.listening());
    // Each file is served under its path relative to the model folder, the name by which the
    // downloader asks for it.
    for (const QString& file : gemma_fixture::modelFiles())
        gemmaHub.addFile(file, readFileBytes(gemma_fixture::modelFolder() + QLatin1Char('/') + file),
                         file.startsWith(QLatin1String("onnx/")));
    gemmaHub.setCommit(hubtest::kCommit);
    // The address has to be stored before the load below, which takes the model's files from this
    // hub.
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, gemmaHub.base());
    QCoro::waitFor(MLXLLMEngine::shared().load(MLXModelChoice::gemma4_e2b));
    // Unloading frees the engine but leaves the files on disk, as the next check confirms. The
    // proofread therefore starts with a downloaded model that is not loaded.
    MLXLLMEngine::shared().unload();
    ASSERT_TRUE(MLXLLMEngine::shared().isDownloaded(MLXModelChoice::gemma4_e2b));

    make();
    ASSERT_TRUE(shown("previewProofread"));
    button("previewProofread")->click();
    // A real model is loaded and run here, hence the limit of a minute.
    ASSERT_TRUE(waitUntil([&] { return vm->hasBeenProofread(); }, 60000)) << "the proofread did not end";
    EXPECT_EQ(vm->transcription(), QString::fromUtf8(gemma_fixture::kProofreadAnswer));
    // The controller can have its result before the window has finished its own part, so the field
    // is read only after this second wait.
    ASSERT_TRUE(waitUntil([&] { return !view->isProcessing(); }));
    EXPECT_EQ(editor()->toPlainText(), QString::fromUtf8(gemma_fixture::kProofreadAnswer));
    EXPECT_EQ(button("previewProofread")->text(), QStringLiteral("Proofread ✓"));
    EXPECT_FALSE(TextProcessingService::shared().systemModelNeedsDownload());
    // The engine is shared by the process; without this, later tests would start with the model
    // loaded.
    MLXLLMEngine::shared().unload();
}

TEST_F(PreviewWindowTest, ProofreadHoldsTheActionsAndShowsTheControllersText) {
    auto model = std::make_shared<scripted::Model>();
    SystemLanguageModel::setDefaultModel(model);
    auto release = std::make_shared<async::Event>();
    // The reply is held back until the event is set, which leaves time to look at the window in
    // the middle of a proofread.
    model->replies = {scripted::after(release, {kProofread})};
    make();
    // Without a step on the stack Undo would be hidden, and its being disabled below would say
    // little. This step and the proofread make the "Undo (2)" at the end.
    vm->preview().pushTransformation(Operation::translate, QStringLiteral("earlier"));
    button("previewProofread")->click();
    // Once the model has the request, the proofread has got through the controller and is waiting
    // for the reply.
    ASSERT_TRUE(waitUntil([&] { return model->requests.size() == 1; }));
    EXPECT_TRUE(view->isProcessing());
    EXPECT_FALSE(usable("previewEditor"));
    EXPECT_TRUE(shown("previewBusy"));
    for (const char* name : {"previewProofread", "previewTranslate", "previewUndo", "previewInsert"})
        EXPECT_FALSE(usable(name)) << name;
    // Cancel is the way out of a proofread that takes too long, so it stays usable while the
    // others are held.
    EXPECT_TRUE(usable("previewCancel"));
    release->set();
    ASSERT_TRUE(waitUntil([&] { return !view->isProcessing(); }));
    // On success the controller's text replaces what is in the field.
    EXPECT_EQ(editor()->toPlainText(), kProofread);
    EXPECT_TRUE(usable("previewEditor"));
    EXPECT_FALSE(shown("previewBusy"));
    EXPECT_EQ(button("previewProofread")->text(), QStringLiteral("Proofread ✓"));
    EXPECT_EQ(button("previewUndo")->text(), QStringLiteral("Undo (2)"));

    // A proofread that fails or is refused leaves what the user typed in the
    // field; the controller's text stays as it was.
    const QString edit = QStringLiteral("an edit the user typed into the field just now");
    // arrange changes the scripted model just before the click; the window and the controller are
    // the same for both cases.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // The order matters. The first case leaves an error that is checked after the loop, and the
    // second makes the model unavailable for good, so a failing reply could no longer be reached
    // after it.
    const std::vector<Case> cases{
        {"the model fails", [&] {
             model->replies = {scripted::fail(LanguageModelGenerationError::Kind::other, QStringLiteral("the model broke"))};
         }},
        {"the model is not usable", [&] {
             model->answerAvailability = {SystemLanguageModel::Availability::Kind::modelNotReady, QString()};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // This differs from the controller's kProofread, so a window that copied the controller's
        // text back after the failure would be caught.
        editor()->setPlainText(edit);
        button("previewProofread")->click();
        ASSERT_TRUE(waitUntil([&] { return !view->isProcessing(); }));
        EXPECT_EQ(editor()->toPlainText(), edit);
        EXPECT_EQ(vm->transcription(), kProofread);
        EXPECT_TRUE(usable("previewEditor"));
    }
    // This is still the error of the first case: the proofread refused in the second one did not
    // replace it.
    EXPECT_EQ(vm->error(), TalvoError::transcriptionFailed(QStringLiteral("the model broke")));
}

TEST_F(PreviewWindowTest, TheLanguageMenuChoosesTheTargetAndTranslateAsksForTheEditedText) {
    make();
    auto* language = child<QToolButton>(view.get(), "previewLanguage");
    // The button names the language in that language itself; SetUp stored "fr".
    EXPECT_EQ(language->text(), QStringLiteral("Français"));
    QMenu* menu = language->menu();
    // The number of languages on offer. Adding or removing one in the menu changes it.
    ASSERT_EQ(menu->actions().size(), 31);
    QAction* german = nullptr;
    for (QAction* item : menu->actions()) {
        // The item's data is the language code, and just the stored target carries the check mark.
        EXPECT_EQ(item->isChecked(), item->data().toString() == QLatin1String("fr")) << item->text().toStdString();
        if (item->data().toString() == QLatin1String("de")) german = item;
    }
    ASSERT_TRUE(german);
    // Triggering the action has the effect of picking it, without opening the menu. The choice is
    // stored at once, and the button takes its new label from it.
    german->trigger();
    EXPECT_EQ(UserDefaults::standard().stringForKey(QStringLiteral("targetLanguage")), QStringLiteral("de"));
    EXPECT_EQ(language->text(), QStringLiteral("Deutsch"));
    EXPECT_TRUE(german->isChecked());
    EXPECT_FALSE(vm->preview().translationConfiguration()) << "choosing a language translates nothing";

    editor()->setPlainText(QStringLiteral("the edited text"));
    button("previewTranslate")->click();
    // The configuration is the request for a translation, empty while none is asked for. It is
    // read right after the click, before the event loop runs, so it is seen just as the button
    // made it.
    ASSERT_TRUE(vm->preview().translationConfiguration());
    // The field's text is taken, not the controller's transcription, which is still kText.
    EXPECT_EQ(vm->preview().translationConfiguration()->text, QStringLiteral("the edited text"));
    EXPECT_EQ(vm->preview().translationConfiguration()->targetLanguage, QStringLiteral("de"));
    // The same text is kept aside as the original, for the undo step of a translation that
    // succeeds.
    EXPECT_EQ(vm->preview().pendingTranslationOriginal(), QStringLiteral("the edited text"));
}

TEST_F(PreviewWindowTest, TranslateDownloadsTheMissingModelOnceAskedAndReplacesTheText) {
    // The generated English-French model, served as the program's own pair.
    const TranslationModel pair = *TranslationModels::shared().model(QStringLiteral("en"), QStringLiteral("fr"));
    hubtest::HubServer hub;
    ASSERT_TRUE(hub.listening());
    const QString folder = QStringLiteral(MURMELA_MARIAN_FIXTURES "/marian_en_fr");
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // The path relative to the fixture folder, with forward slashes, is the name the hub
        // serves.
        QString name = QDir(folder).relativeFilePath(it.next());
        // The file has to be read before the next line changes the name, because on disk it has no
        // suffix.
        const QByteArray body = readFileBytes(folder + QLatin1Char('/') + name);
        // The program asks for its pair's own variant of the weights. A fixture file onnx/a.onnx
        // is therefore served as onnx/a, then the pair's suffix, then .onnx; files outside onnx/
        // keep their names.
        if (name.startsWith(QLatin1String("onnx/"))) name.replace(QStringLiteral(".onnx"), pair.suffix + QStringLiteral(".onnx"));
        hub.addFile(name, body, name.startsWith(QLatin1String("onnx/")));
    }
    hub.setCommit(QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    // Stored before the window is built, so the question and the download both deal with the local
    // hub.
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    const QString dictated = QStringLiteral("Hello world.\nThank you very much.");
    // Two lines, to show that the line break survives the translation.
    vm->setTranscription(dictated);
    make();

    button("previewTranslate")->click();
    // The click starts the translation, which finds the model missing and turns to the question in
    // the row. That takes some turns of the event loop.
    ASSERT_TRUE(waitUntil([&] { return !button("previewTranslationDownload")->isHidden(); }));
    EXPECT_TRUE(shown("previewTranslationRow"));
    EXPECT_TRUE(shown("previewTranslationDecline"));
    const QString prompt = child<QLabel>(view.get(), "previewTranslationText")->text();
    EXPECT_TRUE(prompt.contains(QStringLiteral("English")) && prompt.contains(QStringLiteral("Français"))) << prompt.toStdString();
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("Download size: ~75 MB."))) << "the question tells the size: " << prompt.toStdString();
    // While the question is open nothing has been translated or replaced.
    EXPECT_EQ(vm->transcription(), dictated);

    button("previewTranslationDownload")->click();
    // Checked without running the event loop: the row has to change from the question to the
    // progress within the click itself.
    EXPECT_TRUE(shown("previewTranslationCancelDownload"));
    EXPECT_TRUE(shown("previewTranslationProgress"));
    // A changed text ends the wait, and so does the dismiss button. A run that ends with a message
    // in the row thus stops at once instead of after 30 seconds, and the next check prints that
    // message.
    ASSERT_TRUE(waitUntil([&] { return editor()->toPlainText() != dictated || shown("previewTranslationDismiss"); }, 30000));
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Bonjour le monde.\nMerci beaucoup !"))
        << child<QLabel>(view.get(), "previewTranslationText")->text().toStdString();
    EXPECT_TRUE(TranslationModels::shared().isInstalled(pair));
    // One step, holding the text from before the translation; the undo below returns to it.
    EXPECT_EQ(vm->transformationStack(), (QList<TextTransformation>{{Operation::translate, dictated}}));
    // The request is cleared once it is done, so the same translation is not asked for again.
    EXPECT_FALSE(vm->preview().translationConfiguration());
    EXPECT_EQ(button("previewTranslate")->text(), QStringLiteral("Translate ✓"));
    EXPECT_FALSE(shown("previewTranslationRow"));

    button("previewUndo")->click();
    EXPECT_EQ(editor()->toPlainText(), dictated);
}

// The counting needs neither a window nor a controller, so this test does without the fixture.
TEST(PreviewCounter, CountsWordsBetweenBlanksAndCharactersAsTheUserSeesThem) {
    L10n::setLanguage(QStringLiteral("en"));
    struct Case {
        const char* name;
        QString text;
        int words;
        int characters;
    };
    // Words are runs between blanks of any kind, so a lone emoji is a word and no-break spaces,
    // tabs and line separators part words. Characters include blanks: "Hello  world" and its line
    // break give 5 + 2 + 5 + 1 = 13. What the user sees as one sign counts once, however many code
    // units it takes: the joined family has 11 units in UTF-16 and counts 1, and the flag with "
    // Paris" gives 1 + 1 + 5 = 7.
    const std::vector<Case> cases{
        {"empty", QString(), 0, 0},
        {"only spaces", QStringLiteral("   "), 0, 3},
        {"two spaces and a line break", QStringLiteral("Hello  world\n"), 2, 13},
        {"lines, tabs and blanks at both ends", QStringLiteral("\n one\ttwo\n\nthree  "), 3, 18},
        {"a combining accent", QStringLiteral("cafe\u0301"), 1, 4},
        {"an emoji with a skin tone", QStringLiteral("ok \U0001F44D\U0001F3FD"), 2, 4},
        {"a family of four joined", QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"), 1, 1},
        {"a flag", QStringLiteral("\U0001F1EB\U0001F1F7 Paris"), 2, 7},
        {"a no-break space and a line separator", QStringLiteral("one\u00A0two\u2028three"), 3, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PreviewWindow::Counts counts = PreviewWindow::count(c.text);
        EXPECT_EQ(counts.words, c.words);
        EXPECT_EQ(counts.characters, c.characters);
    }
}

TEST_F(PreviewWindowTest, TheCounterFollowsTheEditedText) {
    make();
    editor()->setPlainText(QStringLiteral("Hello  world\n"));
    // Setting the text is enough; the label follows the field with no further call.
    EXPECT_EQ(child<QLabel>(view.get(), "previewCounter")->text(), QStringLiteral("Words: 2 · Characters: 13"));
    L10n::setLanguage(QStringLiteral("fr"));
    // The line is built in the language of the moment, so the same window gives French words after
    // the change. The method is asked directly here, not the label.
    EXPECT_EQ(view->counterText(), QStringLiteral("Mots : 2 · Caractères : 13"));
}

TEST_F(PreviewWindowTest, WhatCanBeUsedWhileAPasteRuns) {
    // The last three fields say which parts must be usable in that situation; Cancel has no field
    // because it is expected in each.
    struct Case {
        const char* name;
        QString text;
        bool pasting;
        bool editor, actions, insert;
    };
    const std::vector<Case> cases{
        {"a text, nothing under way", kText, false, true, true, true},
        {"a text being pasted", kText, true, false, false, false},
        {"blanks, nothing under way", QStringLiteral(" \n "), false, true, true, false},
        {"no text", QString(), false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A paste in an earlier round may have taken the controller out of the preview, so each
        // round puts it back.
        vm->setState(AppState::previewing);
        // The event of the round before is already set and would let this paste through before the
        // checks below.
        injector->release = std::make_shared<async::Event>();
        make();
        editor()->setPlainText(c.text);
        if (c.pasting) {
            button("previewInsert")->click();
            // Only when the injector has been called is the paste really waiting there.
            ASSERT_TRUE(waitUntil([&] { return injector->calls > 0; }));
            EXPECT_TRUE(view->isInjecting());
        }
        EXPECT_EQ(usable("previewEditor"), c.editor);
        EXPECT_EQ(usable("previewTranslate"), c.actions);
        EXPECT_EQ(usable("previewInsert"), c.insert);
        EXPECT_TRUE(usable("previewCancel"));
        // Rounds without a paste have nobody waiting on the event, and setting it changes nothing
        // for them.
        injector->release->set();
        // The held paste still uses this round's event and window, and the next round replaces
        // both, so it has to end first.
        if (c.pasting) ASSERT_TRUE(waitUntil([&] { return !view->isInjecting(); }));
        // A count left over would end the next round's wait before its paste had started.
        injector->calls = 0;
    }
}

// A paste that returns without closing the preview (it failed, and the
// controller shows its text again) leaves the preview usable.
TEST_F(PreviewWindowTest, ThePreviewIsUsableAgainOnceThePasteReturnsWhateverItsOutcome) {
    // An empty failure is a paste that succeeds. accessibility is the value the controller's flag
    // must have afterwards.
    struct Case {
        const char* name;
        std::optional<TextInjector::InjectionError::Kind> failure;
        bool accessibility;
    };
    const std::vector<Case> cases{
        {"the paste keys were refused", TextInjector::InjectionError::accessibilityNotGranted, true},
        {"the clipboard could not be taken", TextInjector::InjectionError::clipboardAccessFailed, false},
        {"the paste went through", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm->setState(AppState::previewing);
        // Text and error are set anew because the paste of the round before has changed them.
        vm->setTranscription(kText);
        vm->setError(std::nullopt);
        injector->failure = c.failure;
        injector->release = std::make_shared<async::Event>();
        make();
        button("previewInsert")->click();
        ASSERT_TRUE(waitUntil([&] { return injector->calls > 0; }));
        EXPECT_FALSE(usable("previewInsert"));
        injector->release->set();
        ASSERT_TRUE(waitUntil([&] { return !view->isInjecting(); })) << "the view stayed disabled";
        EXPECT_TRUE(usable("previewEditor"));
        // The refused keys come first in the list, so the later rounds also show that the flag
        // falls back to false with the next paste.
        EXPECT_EQ(vm->lastInjectionFailedAccessibility(), c.accessibility);
        // The banner is there for both failures and absent after a success.
        EXPECT_EQ(shown("previewBanner"), c.failure.has_value());
        // After a failure the text is still there and can be inserted again. After a success there
        // is nothing to ask of Insert.
        if (c.failure) EXPECT_TRUE(usable("previewInsert"));
        injector->calls = 0;
    }
}

TEST_F(PreviewWindowTest, TheBannerOfAFailedPasteSaysWhyAndGoesWithItsCloseButton) {
    // text is the key of the localized string, not the words themselves. settingsAndHelp tells
    // whether the banner offers the settings button and the help line.
    struct Case {
        const char* name;
        TextInjector::InjectionError::Kind failure;
        const char* symbol;
        const char* text;
        bool settingsAndHelp;
    };
    const std::vector<Case> cases{
        {"the paste keys were refused", TextInjector::InjectionError::accessibilityNotGranted, "lock.shield.fill",
         "preview.injection_failed.accessibility", true},
        {"another failure", TextInjector::InjectionError::eventCreationFailed, "info.circle.fill",
         "preview.injection_failed.message", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm->setState(AppState::previewing);
        vm->setTranscription(kText);
        // The error of the round before would show its banner in the new window from the start.
        vm->setError(std::nullopt);
        make();
        EXPECT_FALSE(shown("previewBanner"));
        // The paste fails: the controller publishes why.
        injector->failure = c.failure;
        // Set before the click, so the paste does not stop at the injector. The event stays set,
        // and the next round needs no new one.
        injector->release->set();
        button("previewInsert")->click();
        ASSERT_TRUE(waitUntil([&] { return !view->isInjecting(); }));
        // Both failures reach the controller's error as the same value, so the error alone cannot
        // tell the banner which words and symbol to use.
        ASSERT_EQ(vm->error(), TalvoError(TalvoError::injectionFailed));
        ASSERT_TRUE(shown("previewBanner"));
        // The label carries the name of its symbol as a Qt property, which can be compared where
        // the drawn picture could not.
        EXPECT_EQ(child<QLabel>(view.get(), "previewBannerSymbol")->property("symbol").toString(), QLatin1String(c.symbol));
        const QString text = child<QLabel>(view.get(), "previewBannerText")->text();
        EXPECT_EQ(text, L10n::string(QLatin1String(c.text)));
        EXPECT_EQ(shown("previewBannerSettings"), c.settingsAndHelp);
        EXPECT_EQ(shown("previewBannerHelp"), c.settingsAndHelp);
        // Linux words: nothing of another system's settings.
        const QString help = child<QLabel>(view.get(), "previewBannerHelp")->text();
        for (const QString& said : {text, help}) {
            EXPECT_FALSE(said.contains(QStringLiteral("System Settings"))) << said.toStdString();
            EXPECT_FALSE(said.contains(QStringLiteral("Accessibility permission"))) << said.toStdString();
        }
        if (c.settingsAndHelp) {
            EXPECT_TRUE(help.contains(QStringLiteral("XTest"))) << help.toStdString();
            // The handler writes into this map during the click; the check follows without running
            // the event loop. The notification carries the settings section as a number under
            // "tab".
            QVariantMap opened;
            QObject context;
            NotificationCenter::defaultCenter().addObserver(QStringLiteral("openSettings"), &context,
                                                            [&](const QVariantMap& info) { opened = info; });
            button("previewBannerSettings")->click();
            EXPECT_EQ(opened.value(QStringLiteral("tab")).toInt(), rawValue(SettingsSection::permissions));
        }
        // Close clears the controller's error, and the banner goes because it follows that error.
        button("previewBannerClose")->click();
        EXPECT_FALSE(vm->error());
        EXPECT_FALSE(shown("previewBanner"));
    }
    // Another error is not a failed paste.
    vm->setError(TalvoError::transcriptionFailed(QStringLiteral("the model broke")));
    EXPECT_FALSE(shown("previewBanner"));
}

TEST_F(PreviewWindowTest, ReturnInsertsOnlyWhileInsertCanBePressedAndEscapeCancels) {
    make();
    // Blanks cannot be inserted: Return does nothing.
    editor()->setPlainText(QStringLiteral("   "));
    // The key goes to the editor, which would break the line by itself, so the window has to take
    // it even when it has nothing to insert.
    QTest::keyClick(editor(), Qt::Key_Return);
    EXPECT_EQ(injector->calls, 0);
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("   ")) << "Return put a line break into the text";
    // Shift+Return breaks the line.
    editor()->setPlainText(QStringLiteral("first line"));
    // Setting the text leaves the cursor at the start, and the typed line would land in front of
    // the first.
    editor()->moveCursor(QTextCursor::End);
    QTest::keyClick(editor(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(editor(), QStringLiteral("second line"));
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("first line\nsecond line"));
    EXPECT_EQ(injector->calls, 0);
    // Return inserts the edited text, once: a second Return while it runs does nothing.
    QTest::keyClick(editor(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return injector->calls == 1; }));
    // The Enter key of the keypad has its own key code and modifier, so the second press also
    // covers that key. The first paste is still held at this point.
    QTest::keyClick(editor(), Qt::Key_Enter, Qt::KeypadModifier);
    injector->release->set();
    ASSERT_TRUE(waitUntil([&] { return !injector->pasted.isEmpty(); }));
    EXPECT_EQ(injector->calls, 1);
    // Only the beginning is compared, so something added after the text on its way to the injector
    // does not matter.
    EXPECT_TRUE(injector->pasted.first().startsWith(QStringLiteral("first line\nsecond line")))
        << injector->pasted.first().toStdString();

    // Escape cancels the preview.
    vm->setState(AppState::previewing);
    vm->setTranscription(kText);
    make();
    QTest::keyClick(editor(), Qt::Key_Escape);
    // Escape acts within the key press: the controller is idle and its text is gone without a turn
    // of the event loop.
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_FALSE(vm->transcription());
}

TEST_F(PreviewWindowTest, TabGoesFromTheEditorThroughTheButtonsAndBack) {
    // The step makes Undo visible; a hidden button would be left out of the Tab order.
    vm->preview().pushTransformation(Operation::translate, QStringLiteral("earlier"));
    make();
    view->show();
    view->activateWindow();
    // Keyboard focus needs an active window, so this test really shows the preview.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    // Puts the focus into the editor, from where the round starts.
    view->appear();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == editor(); }));
    QStringList visited;
    // Proofread is there (the local model, not downloaded yet, is offered).
    for (int i = 0; i < 7; ++i) {
        // Each key goes to the widget that has the focus at that moment, as from a real keyboard.
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        QTest::keyClick(focus, Qt::Key_Tab);
        ASSERT_TRUE(QApplication::focusWidget());
        visited << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(visited, (QStringList{QStringLiteral("previewProofread"), QStringLiteral("previewTranslate"),
                                    QStringLiteral("previewLanguage"),
                                    QStringLiteral("previewUndo"), QStringLiteral("previewCancel"),
                                    QStringLiteral("previewInsert"), QStringLiteral("previewEditor")}));
    // A plain text field takes Tab as a character unless told otherwise.
    EXPECT_EQ(editor()->toPlainText(), kText) << "a Tab went into the text";
    // Shift+Tab goes back to the last button.
    QTest::keyClick(editor(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("previewInsert"));
    // Return on a focused button presses that button: Cancel cancels.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    ASSERT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("previewCancel"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(vm->state(), AppState::idle);
    // The Return on Cancel must not also act as the Return that inserts.
    EXPECT_EQ(injector->calls, 0);
}
