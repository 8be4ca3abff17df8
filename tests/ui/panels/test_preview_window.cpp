// The preview window's actions over a real controller, offscreen: which of
// Proofread, Translate, the language menu, Undo and Insert are shown and
// usable for the text and the undo stack; Proofread waiting for the
// controller over a scripted foundation model; the language menu; and a
// translation from the Translate button through the program's own
// translation service, whose missing model the prompt downloads from a
// model hub on 127.0.0.1.

#include "ui/panels/preview_window.h"

#include "controller/app_view_model.h"
#include "core/async.h"
#include "core/l10n.h"
#include "models/model_hub_downloader.h"
#include "llm/scripted_language_model.h"
#include "llm/system_language_model.h"
#include "llm/translation_models.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "ui/panels/preview_translation.h"

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QToolButton>

#include <gtest/gtest.h>

using Operation = TextTransformation::Operation;

namespace {

const QString kText = QStringLiteral("so the meeting starts at nine in the morning tomorrow");
const QString kProofread = QStringLiteral("So the meeting starts at nine in the morning tomorrow.");

template <typename T = QAbstractButton>
T* child(QWidget* root, const char* name) {
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
}

class PreviewWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        UserDefaults::standard().setString(QStringLiteral("targetLanguage"), QStringLiteral("fr"));
        vm = std::make_unique<AppViewModel>(nullptr, quietEnvironment());
        vm->setTranscription(kText);
        vm->setState(AppState::previewing);
    }
    void TearDown() override {
        view.reset();
        vm.reset();
        SystemLanguageModel::setDefaultModel(nullptr);
    }

    void make() { view = std::make_unique<PreviewWindow>(vm.get()); }
    QPlainTextEdit* editor() { return child<QPlainTextEdit>(view.get(), "previewEditor"); }
    QAbstractButton* button(const char* name) { return child(view.get(), name); }
    bool shown(const char* name) { return !child<QWidget>(view.get(), name)->isHidden(); }
    bool usable(const char* name) { return child<QWidget>(view.get(), name)->isEnabled(); }

    std::unique_ptr<AppViewModel> vm;
    std::unique_ptr<PreviewWindow> view;
};

}  // namespace

TEST_F(PreviewWindowTest, TheActionsFollowTheTextAndTheUndoStack) {
    // No foundation model on this system: no Proofread.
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
    make();
    EXPECT_TRUE(shown("previewProofread"));
    struct Case {
        QString text;
        bool actions;
        bool insert;
    };
    for (const Case& c : {Case{QString(), false, false}, Case{QStringLiteral("   "), true, false}, Case{kText, true, true}}) {
        SCOPED_TRACE(c.text.toStdString());
        editor()->setPlainText(c.text);
        EXPECT_EQ(usable("previewProofread"), c.actions);
        EXPECT_EQ(usable("previewTranslate"), c.actions);
        EXPECT_EQ(usable("previewInsert"), c.insert);
        EXPECT_TRUE(usable("previewCancel"));
    }

    // The undo button counts the steps from two on, and undoes one at a time.
    vm->pushTransformation(Operation::proofread, QStringLiteral("the dictated text"));
    EXPECT_TRUE(shown("previewUndo"));
    EXPECT_EQ(button("previewUndo")->text(), QStringLiteral("Undo"));
    EXPECT_EQ(button("previewProofread")->text(), QStringLiteral("Proofread ✓"));
    EXPECT_EQ(button("previewTranslate")->text(), QStringLiteral("Translate"));
    vm->pushTransformation(Operation::translate, kText);
    EXPECT_EQ(button("previewUndo")->text(), QStringLiteral("Undo (2)"));
    EXPECT_EQ(button("previewTranslate")->text(), QStringLiteral("Translate ✓"));
    button("previewUndo")->click();
    EXPECT_EQ(vm->transcription(), kText);
    EXPECT_EQ(editor()->toPlainText(), kText);
    EXPECT_EQ(button("previewUndo")->text(), QStringLiteral("Undo"));
    button("previewUndo")->click();
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("the dictated text"));
    EXPECT_EQ(button("previewProofread")->text(), QStringLiteral("Proofread"));
    EXPECT_FALSE(shown("previewUndo"));
}

TEST_F(PreviewWindowTest, ProofreadHoldsTheActionsAndShowsTheControllersText) {
    auto model = std::make_shared<scripted::Model>();
    SystemLanguageModel::setDefaultModel(model);
    auto release = std::make_shared<async::Event>();
    model->replies = {scripted::after(release, {kProofread})};
    make();
    vm->pushTransformation(Operation::translate, QStringLiteral("earlier"));
    button("previewProofread")->click();
    ASSERT_TRUE(waitUntil([&] { return model->requests.size() == 1; }));
    EXPECT_TRUE(view->isProcessing());
    EXPECT_FALSE(usable("previewEditor"));
    EXPECT_TRUE(shown("previewBusy"));
    for (const char* name : {"previewProofread", "previewTranslate", "previewUndo", "previewInsert"})
        EXPECT_FALSE(usable(name)) << name;
    EXPECT_TRUE(usable("previewCancel"));
    release->set();
    ASSERT_TRUE(waitUntil([&] { return !view->isProcessing(); }));
    EXPECT_EQ(editor()->toPlainText(), kProofread);
    EXPECT_TRUE(usable("previewEditor"));
    EXPECT_FALSE(shown("previewBusy"));
    EXPECT_EQ(button("previewProofread")->text(), QStringLiteral("Proofread ✓"));
    EXPECT_EQ(button("previewUndo")->text(), QStringLiteral("Undo (2)"));

    // Edits typed before a proofread that fails give way to the controller's text.
    model->replies = {scripted::fail(LanguageModelGenerationError::Kind::other, QStringLiteral("the model broke"))};
    editor()->setPlainText(QStringLiteral("an edit the user typed into the field just now"));
    button("previewProofread")->click();
    ASSERT_TRUE(waitUntil([&] { return !view->isProcessing(); }));
    EXPECT_EQ(editor()->toPlainText(), kProofread);
    EXPECT_EQ(vm->error(), TalvoError::transcriptionFailed(QStringLiteral("the model broke")));
}

TEST_F(PreviewWindowTest, TheLanguageMenuChoosesTheTargetAndTranslateAsksForTheEditedText) {
    make();
    auto* language = child<QToolButton>(view.get(), "previewLanguage");
    EXPECT_EQ(language->text(), QStringLiteral("Français"));
    QMenu* menu = language->menu();
    ASSERT_EQ(menu->actions().size(), 31);
    QAction* german = nullptr;
    for (QAction* item : menu->actions()) {
        EXPECT_EQ(item->isChecked(), item->data().toString() == QLatin1String("fr")) << item->text().toStdString();
        if (item->data().toString() == QLatin1String("de")) german = item;
    }
    ASSERT_TRUE(german);
    german->trigger();
    EXPECT_EQ(UserDefaults::standard().stringForKey(QStringLiteral("targetLanguage")), QStringLiteral("de"));
    EXPECT_EQ(language->text(), QStringLiteral("Deutsch"));
    EXPECT_TRUE(german->isChecked());
    EXPECT_FALSE(vm->translationConfiguration()) << "choosing a language translates nothing";

    editor()->setPlainText(QStringLiteral("the edited text"));
    button("previewTranslate")->click();
    ASSERT_TRUE(vm->translationConfiguration());
    EXPECT_EQ(vm->translationConfiguration()->text, QStringLiteral("the edited text"));
    EXPECT_EQ(vm->translationConfiguration()->targetLanguage, QStringLiteral("de"));
    EXPECT_EQ(vm->pendingTranslationOriginal(), QStringLiteral("the edited text"));
}

TEST_F(PreviewWindowTest, TranslateDownloadsTheMissingModelOnceAskedAndReplacesTheText) {
    // The generated English-French model, served as the program's own pair.
    const TranslationModel pair = *TranslationModels::shared().model(QStringLiteral("en"), QStringLiteral("fr"));
    hubtest::HubServer hub;
    ASSERT_TRUE(hub.listening());
    const QString folder = QStringLiteral(MURMELA_MARIAN_FIXTURES "/marian_en_fr");
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString name = QDir(folder).relativeFilePath(it.next());
        const QByteArray body = readFileBytes(folder + QLatin1Char('/') + name);
        if (name.startsWith(QLatin1String("onnx/"))) name.replace(QStringLiteral(".onnx"), pair.suffix + QStringLiteral(".onnx"));
        hub.addFile(name, body, name.startsWith(QLatin1String("onnx/")));
    }
    hub.setCommit(QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    const QString dictated = QStringLiteral("Hello world.\nThank you very much.");
    vm->setTranscription(dictated);
    make();

    button("previewTranslate")->click();
    ASSERT_TRUE(waitUntil([&] { return !button("previewTranslationDownload")->isHidden(); }));
    EXPECT_TRUE(shown("previewTranslationRow"));
    EXPECT_TRUE(shown("previewTranslationDecline"));
    const QString prompt = child<QLabel>(view.get(), "previewTranslationText")->text();
    EXPECT_TRUE(prompt.contains(QStringLiteral("English")) && prompt.contains(QStringLiteral("Français"))) << prompt.toStdString();
    EXPECT_EQ(vm->transcription(), dictated);

    button("previewTranslationDownload")->click();
    EXPECT_TRUE(shown("previewTranslationCancelDownload"));
    EXPECT_TRUE(shown("previewTranslationProgress"));
    ASSERT_TRUE(waitUntil([&] { return editor()->toPlainText() != dictated || shown("previewTranslationDismiss"); }, 30000));
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("Bonjour le monde.\nMerci beaucoup !"))
        << child<QLabel>(view.get(), "previewTranslationText")->text().toStdString();
    EXPECT_TRUE(TranslationModels::shared().isInstalled(pair));
    EXPECT_EQ(vm->transformationStack(), (QList<TextTransformation>{{Operation::translate, dictated}}));
    EXPECT_FALSE(vm->translationConfiguration());
    EXPECT_EQ(button("previewTranslate")->text(), QStringLiteral("Translate ✓"));
    EXPECT_FALSE(shown("previewTranslationRow"));

    button("previewUndo")->click();
    EXPECT_EQ(editor()->toPlainText(), dictated);
}
