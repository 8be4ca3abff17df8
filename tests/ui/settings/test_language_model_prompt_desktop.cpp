// The question asked before the local language model is downloaded, on a
// real X server with openbox, answered with the pointer and the keyboard
// (XTest): switching profiles on with the model not on disk asks, with the
// download's size, and downloads nothing until Download (Return); Not now
// (Escape) switches profiles back off; switched on from the quick settings,
// the prompter asks the same, once. A rewrite that kept the dictation for
// want of the model raises the text service's flag, which the prompter
// turns into the same question (or, for a model on disk that would not
// open, the engine's message with Try again) and puts back down, once the
// controller's dictation has ended.

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "llm/mlx_local_model_side.h"
#include "llm/scripted_language_model.h"
#include "llm/text_processing_service.h"
#include "profiles/tones_registry.h"
#include "ui/settings/app_rules_settings_view.h"
#include "ui/settings/language_model_download_prompt.h"
#include "ui/settings/profile_model_download_sheet.h"
#include "ui/settings/profiles_page_fixture.h"
#include "ui/settings/language_model_download_prompter.h"
#include "ui/kit/widgets.h"
#include "support/fake_environment.h"

#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace pagestest;

namespace {

// Holds its own X connection beside Qt's and sends input through the server's XTest extension, so
// keys and clicks reach the dialogs by way of the window manager and the real focus, not as events
// posted to a widget. press and click use the connection unchecked, so ok() has to be asserted
// first, which the fixture's SetUp does.
class Desktop {
public:
    // A null name makes Xlib take the display from the DISPLAY variable; the result is null when
    // no server can be reached.
    Desktop() : display_(XOpenDisplay(nullptr)) {}
    ~Desktop() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    // The symbol is turned into a keycode and only that key is pressed, with no modifier, so this
    // suits unshifted keys such as the Escape and Return sent here.
    void press(KeySym sym) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), True, CurrentTime);
        // Xlib buffers requests on the client side. Without the flush the event could sit there
        // while the loop below spins for it.
        XFlush(display_);
        // The widgets under test live in this same thread, so the event loop has to run between
        // press and release for Qt to handle them in turn.
        spinEventLoop(30);
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), False, CurrentTime);
        XFlush(display_);
        spinEventLoop(60);
    }
    // Aims at the widget's centre. Qt's global position is passed on as root window pixels, which
    // matches at a scale factor of 1; the widget must be on screen and not covered there.
    void click(const QWidget* widget) {
        const QPoint at = widget->mapToGlobal(widget->rect().center());
        // Screen -1 means the one the pointer is already on. The pointer is moved and the loop
        // spun before the button goes down, because a button event carries no position of its own.
        XTestFakeMotionEvent(display_, -1, at.x(), at.y(), CurrentTime);
        XFlush(display_);
        spinEventLoop(60);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XFlush(display_);
        spinEventLoop(40);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
        spinEventLoop(60);
    }

private:
    Display* display_;
};

// The dialog once it is the window the keyboard types into.
bool activeOnScreen(QWidget* dialog) {
    // Being visible is not enough: XTest keys go to whichever window has the focus, so a key sent
    // before the window manager has activated the dialog would be typed elsewhere. Gives false
    // after five seconds, or for a null dialog.
    return waitUntil([&] { return dialog && dialog->isVisible() && QApplication::activeWindow() == dialog; }, 5000);
}

const QString kDictated = QStringLiteral("We will meet at the station tomorrow morning");

// The local side of the text service with no model resident and none on disk.
TextProcessingService::Dependencies withoutLocalModel(std::shared_ptr<int> loads) {
    // Each question about the local model is answered with "none", so a rewrite sent to it has to
    // fall back to the dictated text. The engine is moved into the service, which is why the load
    // counter is shared: the test can still read it afterwards.
    MLXLocalModelSide::Engine engine;
    engine.isLoaded = [] { return false; };
    engine.currentModel = [] { return std::optional<MLXModelChoice>(); };
    engine.selectedModelDownloaded = [] { return false; };
    // Only counts the call. isLoaded keeps answering false afterwards, so a load attempted by the
    // service would show in the counter without changing the outcome.
    engine.loadSelectedModel = [loads]() -> QCoro::Task<void> {
        ++*loads;
        co_return;
    };
    engine.generate = [](QString, QString, int, float) -> QCoro::Task<MLXLLMEngine::GenerationResult> {
        throw MLXLLMEngineError(QStringLiteral("MLXLLMEngine"), -3, QStringLiteral("Model not loaded — call load() first"));
        // Not reached, but it makes the lambda a coroutine: the exception is then stored in the
        // task and rethrown where it is awaited, instead of leaving the call itself.
        co_return {};
    };
    engine.rewriteStructured = [](QString, QString, QString, int, float) -> QCoro::Task<MLXLLMEngine::StructuredRewriteResult> {
        throw MLXLLMEngineError(QStringLiteral("MLXLLMEngine"), -3, QStringLiteral("Model not loaded — call load() first"));
        co_return {};
    };
    TextProcessingService::Dependencies dependencies;
    dependencies.localModel = std::make_shared<MLXLocalModelSide>(std::move(engine));
    // Fixed, so that the outcome does not depend on how the test machine is powered.
    dependencies.isOnACPower = [] { return true; };
    return dependencies;
}

class LanguageModelPromptDesktop : public ::testing::Test {
protected:
    // Members are built before SetUp runs, so the fixture's page already exists when these
    // settings are written, while services a test builds in its own body come after them.
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, so no test sends input
        // through a null connection.
        ASSERT_TRUE(desktop.ok());
        L10n::setLanguage(QStringLiteral("en"));
        // The selected model decides the name and size in the question: the "Gemma 4 E2B" and
        // "about 3.4 GB" expected below belong to this choice.
        EngineSettingsManager::shared().setSelectedMLXModel(MLXModelChoice::gemma4_e2b);
        UserDefaults::standard().setString(AppRulesEngine::defaultActionStorageKey, QStringLiteral("proofread"));
    }
    Desktop desktop;
    PageServices page;
};

}  // namespace

TEST_F(LanguageModelPromptDesktop, SwitchingProfilesOnAsksWithTheSizeAndDownloadsOnlyOnceAccepted) {
    QWidget window;
    window.resize(640, 600);
    auto* layout = new QVBoxLayout(&window);
    auto* view = new AppRulesSettingsView(page.services);
    layout->addWidget(view);
    window.show();
    // The click that follows is a real one at a screen position, so the window has to be mapped
    // and active first.
    ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow(); }, 5000));

    // The order matters. Escape leaves profiles off, so the second round's click switches them on
    // again; with Return first, that click would switch them off and no question would come.
    for (const KeySym answer : {XK_Escape, XK_Return}) {
        SCOPED_TRACE(answer == XK_Escape ? "Escape" : "Return");
        desktop.click(view->toggle());
        // Profiles are already on while the question is open; declining has to undo this, not
        // merely leave it alone.
        ASSERT_TRUE(page.engine->isEnabled());
        // The pointer clears itself when the dialog is destroyed, which is what the wait after the
        // answer looks for.
        QPointer<LanguageModelDownloadPrompt> prompt = view->downloadPrompt();
        ASSERT_TRUE(prompt);
        ASSERT_TRUE(activeOnScreen(prompt));
        EXPECT_EQ(prompt->titleText(), QStringLiteral("Download the on-device language model?"));
        EXPECT_EQ(prompt->modelText(), QStringLiteral("Model: Gemma 4 E2B"));
        EXPECT_EQ(prompt->sizeText(), QStringLiteral("Size: about 3.4 GB"));
        EXPECT_TRUE(prompt->messageText().contains(QString::fromUtf8("“Not now” leaves Profiles off")));
        EXPECT_EQ(prompt->acceptButton()->text(), QStringLiteral("Download"));
        EXPECT_EQ(prompt->declineButton()->text(), QStringLiteral("Not now"));
        // The question alone downloads nothing.
        EXPECT_TRUE(page.model.loadsAsked.empty());
        EXPECT_FALSE(view->showingModelDownload());

        desktop.press(answer);
        ASSERT_TRUE(waitUntil([&] { return !prompt; }, 3000));
        if (answer == XK_Escape) {
            EXPECT_FALSE(page.engine->isEnabled());
            EXPECT_FALSE(view->toggle()->isChecked());
            EXPECT_FALSE(view->showingModelDownload());
            EXPECT_TRUE(page.model.loadsAsked.empty());
            EXPECT_TRUE(page.model.cancelsAsked.empty());
        } else {
            EXPECT_TRUE(page.engine->isEnabled());
            ASSERT_TRUE(view->showingModelDownload());
            // The Escape round left the list empty, so a single entry shows that accepting asked
            // for one load, of the selected model.
            EXPECT_EQ(page.model.loadsAsked, std::vector<MLXModelChoice>{MLXModelChoice::gemma4_e2b});
            // The fake download ends at once; the sheet closes itself.
            QPointer<ProfileModelDownloadSheet> sheet = view->downloadSheet();
            EXPECT_TRUE(waitUntil([&] { return !sheet; }, 3000));
        }
    }
}

TEST_F(LanguageModelPromptDesktop, ARewriteKeptForWantOfTheModelAsksAndPutsTheFlagBackDown) {
    struct Case {
        const char* what;
        bool onDisk;  // on disk, but its load failed
        QString title;
        QString size;
        QString accept;
        KeySym answer;
        // Whether accepting starts a load. It is true for "Try again" as well, since that goes
        // through the same load request and download sheet although the model is on disk.
        bool downloads;
    };
    // The last row expects an empty size, as there is nothing left to fetch.
    const std::vector<Case> cases{
        {"not on disk, declined", false, QStringLiteral("Download the on-device language model?"),
         QStringLiteral("Size: about 3.4 GB"), QStringLiteral("Download"), XK_Escape, false},
        {"not on disk, accepted", false, QStringLiteral("Download the on-device language model?"),
         QStringLiteral("Size: about 3.4 GB"), QStringLiteral("Download"), XK_Return, true},
        {"on disk but not opened, tried again", true, QStringLiteral("The on-device language model could not be opened"),
         QString(), QStringLiteral("Try again"), XK_Return, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so the load requests counted at the end come from this case
        // alone.
        PageServices services;
        services.engine->setEnabled(true);
        // Only the page's model is told of the file and its failure; the service's engine still
        // reports no model. The flag is therefore raised alike in all three cases, and the
        // different wording comes from the services' model.
        if (c.onDisk) {
            services.model.downloaded = {MLXModelChoice::gemma4_e2b};
            services.model.setState(LocalModelLoadState::failed(QStringLiteral("the model file is damaged")),
                                    MLXModelChoice::gemma4_e2b);
        }
        const auto loads = std::make_shared<int>(0);
        TextProcessingService service(withoutLocalModel(loads));
        // Declared after the service it watches, so it is destroyed first.
        LanguageModelDownloadPrompter prompter(service, services.services);

        const TextProcessingService::ProcessingResult result = QCoro::waitFor(service.rewrite(
            kDictated, TonesRegistry::shared().defaultTone(), std::nullopt, std::nullopt, RewriteEngineChoice::mlxGemma4));
        // The dictation comes back as said, and the service says why.
        EXPECT_EQ(result.processedText, kDictated);
        EXPECT_TRUE(service.rewriteNeedsModelDownload());
        // No event loop turn lies between the end of the rewrite and this check: the flag is up,
        // but the question is put only from a later turn, so the rewrite can return its text
        // first.
        EXPECT_FALSE(prompter.prompt()) << "asked inside the rewrite";

        ASSERT_TRUE(waitUntil([&] { return prompter.prompt() != nullptr; }, 3000));
        QPointer<LanguageModelDownloadPrompt> prompt = prompter.prompt();
        ASSERT_TRUE(activeOnScreen(prompt));
        // Lowered as soon as the question is up, before any answer, so the answer has no part in
        // it.
        EXPECT_FALSE(service.rewriteNeedsModelDownload());
        EXPECT_EQ(prompt->titleText(), c.title);
        EXPECT_TRUE(prompt->messageText().startsWith(QStringLiteral("Your dictation was pasted as you said it")));
        if (c.onDisk) EXPECT_TRUE(prompt->messageText().contains(QStringLiteral("the model file is damaged")));
        EXPECT_EQ(prompt->sizeText(), c.size);
        EXPECT_EQ(prompt->acceptButton()->text(), c.accept);
        EXPECT_TRUE(services.model.loadsAsked.empty());

        desktop.press(c.answer);
        ASSERT_TRUE(waitUntil([&] { return !prompt; }, 3000));
        EXPECT_EQ(services.model.loadsAsked.size(), c.downloads ? 1u : 0u);
        EXPECT_EQ(prompter.downloadSheet() != nullptr, c.downloads);
        // Profiles stay as they were; the service's own load was never tried without a model on disk.
        EXPECT_TRUE(services.engine->isEnabled());
        EXPECT_EQ(*loads, 0);
        // Null in the declined case. Otherwise the sheet is waited for, so it is gone before the
        // prompter and services leave scope at the end of the round.
        if (QPointer<ProfileModelDownloadSheet> sheet = prompter.downloadSheet())
            EXPECT_TRUE(waitUntil([&] { return !sheet; }, 3000));
    }
}

// A proofread on the system model (the local model here) that is not on
// disk keeps the text and raises the service's other flag: the prompter asks
// for proofreading, with the size, also over the preview whose Proofread
// asked; the download sheet says it is for proofreading, and profiles stay
// as they were.
TEST_F(LanguageModelPromptDesktop, AProofreadWithoutTheModelAsksForItsDownloadOverThePreview) {
    auto missing = std::make_shared<scripted::Model>();
    missing->answerAvailability = {SystemLanguageModel::Availability::Kind::modelNotReady, QStringLiteral("not on disk")};
    // The default model is shared by the whole process, so it is set once for both rounds and put
    // back after the loop.
    SystemLanguageModel::setDefaultModel(missing);
    for (const KeySym answer : {XK_Escape, XK_Return}) {
        SCOPED_TRACE(answer == XK_Escape ? "Escape" : "Return");
        PageServices services;
        services.engine->setEnabled(true);
        AppViewModel controller(nullptr, quietEnvironment());
        // A preview does not hold the question back, unlike the transcribing state in the next
        // test.
        controller.setState(AppState::previewing);
        const auto loads = std::make_shared<int>(0);
        TextProcessingService service(withoutLocalModel(loads));
        LanguageModelDownloadPrompter prompter(service, services.services, &controller);

        // A rewrite without its model returns the dictation, but a proofread throws. The outcome
        // object keeps the exception so that its type can be checked.
        const scripted::Outcome<TextProcessingService::ProcessingResult> proofread =
            scripted::run(service.proofread(kDictated, std::nullopt, std::nullopt, 0, 0, false, std::nullopt));
        EXPECT_TRUE(proofread.threw<TextProcessingService::TextProcessingError>()) << "the proofread had no model";
        EXPECT_TRUE(service.systemModelNeedsDownload());

        ASSERT_TRUE(waitUntil([&] { return prompter.prompt() != nullptr; }, 3000));
        QPointer<LanguageModelDownloadPrompt> prompt = prompter.prompt();
        ASSERT_TRUE(activeOnScreen(prompt));
        EXPECT_FALSE(service.systemModelNeedsDownload());
        EXPECT_EQ(prompt->purpose(), LanguageModelDownloadPrompt::Purpose::proofread);
        EXPECT_EQ(prompt->titleText(), QStringLiteral("Download the on-device language model?"));
        EXPECT_TRUE(prompt->messageText().startsWith(QStringLiteral("Proofreading and automatic correction need")));
        EXPECT_EQ(prompt->sizeText(), QStringLiteral("Size: about 3.4 GB"));
        EXPECT_TRUE(services.model.loadsAsked.empty());

        desktop.press(answer);
        ASSERT_TRUE(waitUntil([&] { return !prompt; }, 3000));
        const bool accepted = answer == XK_Return;
        EXPECT_EQ(services.model.loadsAsked.size(), accepted ? 1u : 0u);
        QPointer<ProfileModelDownloadSheet> sheet = prompter.downloadSheet();
        EXPECT_EQ(sheet != nullptr, accepted);
        if (sheet) {
            // Here the button that otherwise turns profiles off only cancels the download, in
            // keeping with profiles staying on below.
            EXPECT_EQ(sheet->turnOffButton()->text(), QStringLiteral("Cancel download"));
            EXPECT_TRUE(waitUntil([&] { return !sheet; }, 3000));
        }
        EXPECT_TRUE(services.engine->isEnabled());
        EXPECT_EQ(*loads, 0);
    }
    SystemLanguageModel::setDefaultModel(nullptr);
}

TEST_F(LanguageModelPromptDesktop, TheQuestionWaitsUntilTheDictationHasEnded) {
    // Asked while the dictation is still to be pasted, the question would take the keyboard from its application.
    AppViewModel controller(nullptr, quietEnvironment());
    // Set before the prompter exists and before the rewrite runs, so the flag goes up while a
    // dictation is under way.
    controller.setState(AppState::transcribing);
    page.engine->setEnabled(true);
    const auto loads = std::make_shared<int>(0);
    TextProcessingService service(withoutLocalModel(loads));
    LanguageModelDownloadPrompter prompter(service, page.services, &controller);

    QCoro::waitFor(service.rewrite(kDictated, TonesRegistry::shared().defaultTone(), std::nullopt, std::nullopt,
                                   RewriteEngineChoice::mlxGemma4));
    ASSERT_TRUE(service.rewriteNeedsModelDownload());
    // That nothing appears cannot be waited for, so the loop runs for a fixed time in which a
    // question put too early would show.
    spinEventLoop(200);
    EXPECT_FALSE(prompter.prompt());
    // Still raised: nobody has been told yet.
    EXPECT_TRUE(service.rewriteNeedsModelDownload());

    // Nothing else changes here, so the question must come from the end of the dictation together
    // with the flag still raised.
    controller.setState(AppState::idle);
    ASSERT_TRUE(waitUntil([&] { return prompter.prompt() != nullptr; }, 3000));
    QPointer<LanguageModelDownloadPrompt> prompt = prompter.prompt();
    ASSERT_TRUE(activeOnScreen(prompt));
    EXPECT_FALSE(service.rewriteNeedsModelDownload());
    desktop.press(XK_Escape);
    EXPECT_TRUE(waitUntil([&] { return !prompt; }, 3000));
    EXPECT_TRUE(page.model.loadsAsked.empty());
}

TEST_F(LanguageModelPromptDesktop, ProfilesSwitchedOnFromElsewhereAskTheSameQuestionOnce) {
    struct Case {
        const char* what;
        // Decides which of the two possible askers must put the question: the page when it is
        // shown, otherwise the prompter.
        bool pageShown;   // a profiles page on screen asks for itself
        KeySym answer;
        bool enabledAfter;
        bool downloads;
    };
    const std::vector<Case> cases{
        {"from the quick settings, declined", false, XK_Escape, false, false},
        {"from the quick settings, accepted", false, XK_Return, true, true},
        {"with the profiles page on screen", true, XK_Escape, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageServices services;
        const auto loads = std::make_shared<int>(0);
        TextProcessingService service(withoutLocalModel(loads));
        LanguageModelDownloadPrompter prompter(service, services.services);
        std::unique_ptr<QWidget> window;
        AppRulesSettingsView* view = nullptr;
        if (c.pageShown) {
            window = std::make_unique<QWidget>();
            auto* layout = new QVBoxLayout(window.get());
            view = new AppRulesSettingsView(services.services);
            layout->addWidget(view);
            window->show();
            ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }, 5000));
        }

        // What the quick settings' switch does.
        services.engine->setEnabled(true);
        QPointer<LanguageModelDownloadPrompt> prompt;
        ASSERT_TRUE(waitUntil([&] {
            // Read afresh on each poll, because the dialog may not exist yet when the wait begins.
            prompt = view ? view->downloadPrompt() : prompter.prompt();
            return prompt != nullptr;
        }, 3000));
        ASSERT_TRUE(activeOnScreen(prompt));
        EXPECT_EQ(prompt->purpose(), LanguageModelDownloadPrompt::Purpose::profiles);
        EXPECT_EQ(prompt->sizeText(), QStringLiteral("Size: about 3.4 GB"));
        // One question: the page's, or the prompter's.
        spinEventLoop(50);
        // The extra turns of the loop give a second asker time to show itself. With the page on
        // screen the prompter must still have no question of its own.
        EXPECT_EQ(prompter.prompt() != nullptr, !c.pageShown);
        EXPECT_TRUE(services.model.loadsAsked.empty());

        desktop.press(c.answer);
        ASSERT_TRUE(waitUntil([&] { return !prompt; }, 3000));
        // Escape gives off and no load, Return gives on and one load, whichever of the two put the
        // question.
        EXPECT_EQ(services.engine->isEnabled(), c.enabledAfter);
        EXPECT_EQ(services.model.loadsAsked.size(), c.downloads ? 1u : 0u);
        EXPECT_TRUE(services.model.cancelsAsked.empty());
        if (QPointer<ProfileModelDownloadSheet> sheet = prompter.downloadSheet())
            EXPECT_TRUE(waitUntil([&] { return !sheet; }, 3000));
    }
}
