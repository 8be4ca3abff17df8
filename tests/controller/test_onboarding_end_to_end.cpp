// The first run on the whole road, as a new user meets it: a fresh home with
// nothing stored, a fresh X server with a window manager, the session and
// accessibility buses, PulseAudio with a virtual microphone, the model hub
// on 127.0.0.1 serving the generated Parakeet export, the controller as the
// program makes it, the tray's icon, and the application's delegate, which
// shows the first-run panel for the first state. The user goes through the
// six pages with the pointer and the keyboard through XTest: chooses
// Parakeet on the try-it page and watches its download, holds the record
// button while a recording plays into the microphone and reads the demo's
// transcript, passes the accessibility page, has the verification page
// paste into its own field through the real injector, chooses the right Alt
// key in toggle mode, and starts. The flow ends with the program ready, the
// panel gone and the program set to start at login; the next start skips
// the first run. The key chosen in the flow dictates into a text field of
// another program, right after the flow and after the next start.

#include "engines/apple_speech_engine.h"
#include "controller/onboarding_demo.h"
#include "engines/engine_download_state.h"
#include "engines/fluid_audio_engine.h"
#include "engines/model_download_manager.h"
#include "platform/paths.h"
#include "platform/speech_recognizer.h"
#include "settings/engine_settings_manager.h"
#include "shell/app_delegate.h"
#include "shell/menu_bar_icon.h"
#include "shell/scene_host.h"
#include "shell/status_item.h"
#include "ui/onboarding/accessibility_step.h"
#include "ui/onboarding/all_set_step.h"
#include "ui/onboarding/hotkey_step.h"
#include "ui/onboarding/onboarding_engine_cards.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/onboarding_v2_view.h"
#include "ui/onboarding/try_it_engine_setup.h"
#include "ui/onboarding/try_it_step.h"
#include "ui/onboarding/verify_step.h"
#include "ui/onboarding/welcome_step.h"
#include "ui/onboarding/onboarding_panel.h"

#include <QAbstractButton>
#include <QAction>
#include <QLocale>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTcpServer>

#include <gtest/gtest.h>

// Last: it brings the X11 headers, whose macros clash with Qt's names.
#include "controller/desktop_dictation.h"

#include <memory>
#include <optional>

using namespace desktoptest;

namespace {

using Step = OnboardingV2View::Step;

const QString kAutostartName = QStringLiteral("be.corvane.murmela.desktop");

// A new user's first start: the desktop of a dictation, the model hub, the
// program's windows with the tray's icon, and the application's delegate.
class OnboardingEndToEnd : public DesktopDictation {
protected:
    void SetUp() override {
        DesktopDictation::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(mouse.ok() && pointer) << "no X display";
        ASSERT_TRUE(hub.listening());
        // Small pieces with pauses, so that the download's progress is drawn.
        hub.setStreaming(4096, 30);
    }

    void TearDown() override {
        OnboardingPanel::shared().close();
        delegate.reset();
        icon.reset();
        if (pointer) {
            XTestFakeButtonEvent(pointer, 1, False, CurrentTime);
            XCloseDisplay(pointer);
        }
        pointer = nullptr;
        DesktopDictation::TearDown();
    }

    // A start of the program: the history store, the controller, the tray's
    // icon over the program's windows, the hotkeys, and the delegate that
    // turns the controller's first state into the window it needs (as the
    // application connects them).
    void start() {
        delegate.reset();
        icon.reset();
        if (!container) ASSERT_NO_FATAL_FAILURE(openHistoryStore());
        launch();
        scenes = std::make_unique<SceneHost>();
        icon = std::make_unique<MenuBarIcon>(viewModel.get(), *scenes);
        connectHotkeys();
        delegate = std::make_unique<AppDelegate>();
        delegate->setupStateObservation(viewModel.get());
        ASSERT_TRUE(waitUntil([&] { return delegate->hasHandledInitialState(); }, 20000))
            << "the first state was never handled; states: " << statesSeen();
    }

    OnboardingV2View* flow() const { return OnboardingPanel::shared().flow(); }
    template <typename W>
    W* find(const QString& name = QString()) const {
        QWidget* panel = OnboardingPanel::shared().panel();
        return panel ? panel->findChild<W*>(name) : nullptr;
    }

    // Waits until the flow shows `step` with its page `Page` on screen.
    template <typename Page>
    Page* waitForPage(Step step) {
        Page* page = nullptr;
        const bool shown = waitUntil(
            [&] {
                page = flow() && flow()->currentStep() == step ? find<Page>() : nullptr;
                return page && page->isVisible();
            },
            15000);
        return shown ? page : nullptr;
    }

    // Clicks a control of the panel with the pointer through the X server,
    // scrolled into view first, once it is visible and enabled.
    void click(QWidget* control) {
        ASSERT_TRUE(control);
        ASSERT_TRUE(waitUntil([&] { return control->isVisible() && control->isEnabled(); }, 15000))
            << qPrintable(control->objectName()) << " is not visible and enabled";
        scrollIntoView(control);
        ASSERT_TRUE(mouse.clickCentre(control)) << "the pointer did not get over " << qPrintable(control->objectName());
    }
    void click(const QString& name) { ASSERT_NO_FATAL_FAILURE(click(find<QWidget>(name))); }
    static void scrollIntoView(QWidget* control) {
        for (QWidget* up = control->parentWidget(); up; up = up->parentWidget())
            if (auto* scroll = qobject_cast<QScrollArea*>(up)) scroll->ensureWidgetVisible(control, 8, 8);
    }

    // The flow's right-hand button ("Next", "Continue"), clicked once it lets
    // the user go on; the flow then shows `next`.
    void goOn(Step next) {
        QPushButton* button = find<QPushButton>(QStringLiteral("onboardingNext"));
        ASSERT_TRUE(button);
        ASSERT_TRUE(waitUntil([&] { return button->isVisible() && button->isEnabled(); }, 15000))
            << "the flow does not let the user go on from step " << int(flow()->currentStep());
        ASSERT_NO_FATAL_FAILURE(click(button));
        ASSERT_TRUE(waitUntil([&] { return flow()->currentStep() == next; }, 10000))
            << "the flow stayed at step " << int(flow()->currentStep());
    }

    // Holds `button` while `recording` plays into the virtual microphone:
    // the first mouse button pressed over it through XTest, or Space on the
    // focused button; lets go once the playback has ended, and waits until
    // the demo has an outcome.
    enum class Hold { mouse, space };
    void holdWhilePlaying(QWidget* button, const QString& recording, Hold hold) {
        ASSERT_TRUE(waitUntil([&] { return button->isVisible() && button->isEnabled(); }, 30000));
        scrollIntoView(button);
        if (hold == Hold::mouse) {
            const QPoint centre = button->mapToGlobal(button->rect().center());
            const qreal ratio = button->devicePixelRatioF();
            mouse.moveTo(QPoint(qRound(centre.x() * ratio), qRound(centre.y() * ratio)));
            ASSERT_TRUE(waitUntil([&] { return button->underMouse(); }, 5000)) << "the pointer did not get over the button";
            XTestFakeButtonEvent(pointer, 1, True, CurrentTime);
            XFlush(pointer);
        } else {
            // (Tab would get there too; the focus is put on it directly.)
            button->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(waitUntil([&] { return button->hasFocus(); }, 5000)) << "the button did not get the focus";
            keyboard.press(XK_space);
        }
        ASSERT_TRUE(waitUntil([&] { return viewModel->demo().recording() && viewModel->recorder().isRecording(); },
                              15000))
            << "the hold did not start the demo: " << qPrintable(viewModel->demo().error().value_or(QString()));
        QProcess* player = pulse->playIntoMicrophone(recording);
        ASSERT_TRUE(player->waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return player->state() == QProcess::NotRunning; }, 60000)) << "paplay did not finish";
        EXPECT_EQ(player->exitCode(), 0) << player->readAllStandardError().toStdString();
        if (hold == Hold::mouse) {
            XTestFakeButtonEvent(pointer, 1, False, CurrentTime);
            XFlush(pointer);
        } else {
            keyboard.release(XK_space);
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                return !viewModel->demo().recording() &&
                       (viewModel->demo().transcript() || viewModel->demo().error());
            },
            60000))
            << "the demo never ended";
    }

    // A dictation with the key the flow chose: right Alt tapped to start
    // and, once `recording` has played, tapped again to stop; it succeeded
    // and its text arrived in the field.
    void dictateWithRightAlt(const QString& recording) {
        // The hotkeys follow the stored choice.
        ASSERT_TRUE(waitUntil([&] { return hotkeys->lastHotkeyConfig() == QStringLiteral("false|rightOption|false"); },
                              10000))
            << qPrintable(hotkeys->lastHotkeyConfig());
        endings.clear();
        const qsizetype pastes = field.history().size();
        keyboard.press(XK_Alt_R);
        keyboard.release(XK_Alt_R);
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::recording && viewModel->recorder().isRecording(); },
                              15000))
            << "right Alt did not start a recording; states: " << statesSeen();
        QProcess* player = pulse->playIntoMicrophone(recording);
        ASSERT_TRUE(player->waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return player->state() == QProcess::NotRunning; }, 60000)) << "paplay did not finish";
        EXPECT_TRUE(viewModel->recorder().isRecording()) << "the recording ended without the second tap";
        keyboard.press(XK_Alt_R);
        keyboard.release(XK_Alt_R);
        ASSERT_TRUE(waitForTheEnd()) << "the dictation did not end; states: " << statesSeen();
        ASSERT_EQ(endings, std::vector<bool>{true})
            << qPrintable(viewModel->error() ? viewModel->error()->errorDescription() : QString());
        ASSERT_TRUE(waitUntil([&] { return field.history().size() > pastes; }, 10000)) << "nothing was pasted";
    }

    Mouse mouse;
    Display* pointer = XOpenDisplay(nullptr);
    hubtest::HubServer hub;
    std::unique_ptr<SceneHost> scenes;
    std::unique_ptr<MenuBarIcon> icon;
    std::unique_ptr<AppDelegate> delegate;
    TextField field;
};

}  // namespace

TEST_F(OnboardingEndToEnd, ANewUserGoesThroughTheFirstRunWithParakeetAndTheNextStartSkipsIt) {
    // Only the model hub is named in the settings: nothing else is stored.
    ASSERT_NO_FATAL_FAILURE(serveParakeetExport(hub));
    const std::optional<QString> helloWorld = parakeetHelloWorld(folder.path());
    ASSERT_TRUE(helloWorld) << "the recording could not be written or padded";
    const QString autostart = SystemPaths::autostartDirectory() + QLatin1Char('/') + kAutostartName;
    ASSERT_FALSE(QFileInfo::exists(autostart));

    // 1. The first start: permissions are needed, and the delegate shows
    // the first-run panel.
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(viewModel->state(), AppState::needsPermissions) << statesSeen();
    EXPECT_FALSE(defaults().boolForKey(QStringLiteral("hasCompletedOnboarding")));
    ASSERT_TRUE(waitUntil([] { return OnboardingPanel::shared().isVisible(); }, 10000)) << "no first-run panel";
    QWidget* panel = OnboardingPanel::shared().panel();
    // The panel takes the keyboard by itself, on its way on.
    ASSERT_TRUE(waitUntil([&] { return panel->isActiveWindow(); }, 15000)) << "the first-run panel is not active";
    EXPECT_EQ(QApplication::focusWidget(), find<QWidget>(QStringLiteral("onboardingNext")));

    // 2. Welcome, then on with Return.
    // (Return presses the right-hand button.)
    ASSERT_TRUE(waitForPage<WelcomeStep>(Step::welcome));
    keyboard.press(XK_Return);
    keyboard.release(XK_Return);
    ASSERT_TRUE(waitUntil([&] { return flow()->currentStep() == Step::tryIt; }, 10000)) << "Return did not go on";

    // Try it: Parakeet from its card; the download comes from the hub with
    // its progress on the card.
    TryItStep* tryIt = waitForPage<TryItStep>(Step::tryIt);
    ASSERT_TRUE(tryIt);
    TryItEngineSetup* setup = tryIt->engineSetup();
    bool prepared = false;
    QObject::connect(setup, &TryItEngineSetup::prepared, tryIt, [&prepared] { prepared = true; });
    ASSERT_TRUE(waitUntil([&] { return prepared || setup->card(EngineType::fluidAudio); }, 20000))
        << "the engine setup was not prepared";
    if (!EngineSettingsManager::shared().availableEngines().contains(EngineType::fluidAudio))
        GTEST_SKIP() << "ONNX Runtime is not loadable here";
    if (!tryIt->isEngineSetupExpanded()) ASSERT_NO_FATAL_FAILURE(click(setup->header()));
    ASSERT_TRUE(waitUntil([&] { return tryIt->isEngineSetupExpanded(); }, 5000)) << "the engine choice did not open";
    EngineDisclosureCard* card = setup->card(EngineType::fluidAudio);
    ASSERT_TRUE(card);
    QList<double> fractions;
    QObject::connect(setup, &TryItEngineSetup::changed, tryIt, [&] {
        const auto& fields = setup->card(EngineType::fluidAudio)->fields();
        if (fields.isDownloading && fields.downloadProgress && *fields.downloadProgress > 0.0 &&
            *fields.downloadProgress < 1.0)
            fractions << *fields.downloadProgress;
    });
    ASSERT_NO_FATAL_FAILURE(click(card));
    ASSERT_TRUE(waitUntil([&] { return EngineDownloadState::shared().downloadingEngines().contains(EngineType::fluidAudio); },
                          5000))
        << "choosing Parakeet started no download";
    ASSERT_TRUE(waitUntil([&] { return tryIt->isReadyToRecord(); }, 60000))
        << qPrintable(setup->downloadErrorMessage().value_or(tryIt->statusText()));
    EXPECT_FALSE(fractions.isEmpty()) << "no progress was drawn on the card";
    EXPECT_GE(hub.countRequests(kParakeetFilePrefix), 4);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")), QStringLiteral("fluidaudio"));
    EXPECT_TRUE(ModelDownloadManager::isModelComplete(viewModel->modelDownloadManager().modelDirectory()));

    // The record button held with the mouse while the recording plays: the
    // page shows what the demo heard.
    ASSERT_NO_FATAL_FAILURE(holdWhilePlaying(tryIt->recordButton(), *helloWorld, Hold::mouse));
    ASSERT_TRUE(viewModel->demo().transcript()) << qPrintable(viewModel->demo().error().value_or(QString()));
    const QString heard = *viewModel->demo().transcript();
    EXPECT_FALSE(heard.trimmed().isEmpty());
    EXPECT_EQ(heard.toLower().remove(QLatin1Char('.')).trimmed(), QStringLiteral("hello world"));
    ASSERT_TRUE(waitUntil([&] { return tryIt->transcriptBox()->isVisible(); }, 5000)) << "the transcript is not shown";
    EXPECT_EQ(tryIt->transcriptLabel()->text(), heard);
    EXPECT_TRUE(flow()->state()->hasTranscribed());
    EXPECT_FALSE(viewModel->recorder().isRecording());
    ASSERT_NO_FATAL_FAILURE(goOn(Step::accessibility));

    // 3. Accessibility: XTest answers on this X server, so pasting is
    // possible and the page lets the user go on.
    ASSERT_TRUE(waitForPage<AccessibilityStep>(Step::accessibility));
    ASSERT_TRUE(waitUntil([&] { return flow()->state()->canContinueAccessibility(); }, 15000))
        << "the accessibility page did not find pasting possible";
    ASSERT_NO_FATAL_FAILURE(goOn(Step::verify));

    // 4. Verify: a dictation into the page's own text field through the
    // real paste (the clipboard and Ctrl+V through XTest).
    VerifyStep* verify = waitForPage<VerifyStep>(Step::verify);
    ASSERT_TRUE(verify);
    auto* record = find<VerifyRecordButton>(QStringLiteral("verifyRecordButton"));
    ASSERT_TRUE(record);
    QStringList presses;
    QObject::connect(record, &VerifyRecordButton::holdStarted, record, [&presses] { presses << QStringLiteral("began"); });
    QObject::connect(record, &VerifyRecordButton::holdEnded, record, [&presses] { presses << QStringLiteral("finished"); });
    ASSERT_NO_FATAL_FAILURE(holdWhilePlaying(record, *helloWorld, Hold::space));
    ASSERT_TRUE(viewModel->demo().transcript()) << qPrintable(viewModel->demo().error().value_or(QString()));
    ASSERT_TRUE(waitUntil([&] { return verify->verdict() != VerifyStep::Verdict::idle &&
                                       verify->verdict() != VerifyStep::Verdict::testing; },
                          20000))
        << "the verification never judged";
    EXPECT_EQ(verify->verdict(), VerifyStep::Verdict::success);
    EXPECT_TRUE(verify->testFieldText().contains(viewModel->demo().transcript()->trimmed()))
        << qPrintable(verify->testFieldText());
    auto* success = find<QWidget>(QStringLiteral("verifySuccessCard"));
    ASSERT_TRUE(success);
    EXPECT_TRUE(success->isVisible()) << "the success card is not shown";
    ASSERT_TRUE(waitUntil([&] { return flow()->state()->canContinueVerify(); }, 5000));
    // One held Space, one press: the key's repeats did not cut it into
    // pieces, and the microphone is off.
    EXPECT_EQ(presses, QStringList({QStringLiteral("began"), QStringLiteral("finished")})) << qPrintable(presses.join(u' '));
    EXPECT_FALSE(viewModel->recorder().isRecording()) << "the microphone was left on";
    ASSERT_NO_FATAL_FAILURE(goOn(Step::hotkey));

    // 5. Hotkey: the right Alt key, tapped to start and to stop; each
    // choice is stored at once.
    ASSERT_TRUE(waitForPage<HotkeyStep>(Step::hotkey));
    ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("hotkeyChoice.rightOption")));
    ASSERT_TRUE(waitUntil([] { return defaults().stringForKey(QStringLiteral("recordingHotkey")) ==
                                      std::optional<QString>(QStringLiteral("rightOption")); },
                          5000));
    ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("hotkeyModeToggle")));
    ASSERT_TRUE(waitUntil([] { return defaults().booleanIfPresent(QStringLiteral("recordingModeHold")) ==
                                      std::optional<bool>(false); },
                          5000));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("recordingHotkey")), QStringLiteral("rightOption"));
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("recordingModeHold")), std::optional<bool>(false));
    ASSERT_NO_FATAL_FAILURE(goOn(Step::allSet));

    // 6. All set: its hint names the choice; the start button ends the flow.
    ASSERT_TRUE(waitForPage<AllSetStep>(Step::allSet));
    auto* hint = find<QLabel>(QStringLiteral("allSetHotkeyHint"));
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->text(), AllSetStep::hotkeyHint(defaults()));
    ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("onboardingStart")));
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }, 30000))
        << qPrintable(viewModel->state().description()) << "; states: " << statesSeen();
    ASSERT_TRUE(waitUntil([] { return !OnboardingPanel::shared().panel(); }, 10000)) << "the first-run panel stayed";
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("hasCompletedOnboarding")));
    // The choices of the flow survived its defaults.
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")), QStringLiteral("fluidaudio"));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("recordingHotkey")), QStringLiteral("rightOption"));
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("recordingModeHold")), std::optional<bool>(false));
    // The settings the flow left unset got their defaults.
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("soundFeedbackEnabled")), std::optional<bool>(true));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionLanguage")), QStringLiteral("auto"));
    // The program starts at login from now on.
    ASSERT_TRUE(QFileInfo::exists(autostart)) << qPrintable(autostart);
    const QString entry = QString::fromUtf8(readFileBytes(autostart));
    EXPECT_TRUE(entry.contains(QStringLiteral("[Desktop Entry]"))) << qPrintable(entry);
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec="))) << qPrintable(entry);

    // At once, without a restart, the key chosen in the flow dictates into
    // the text field of another program. (The program's own sounds, which
    // the flow switched on, go off: they would play into the same virtual
    // sound card the microphone hears.)
    defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
    ASSERT_TRUE(field.start()) << "the text field did not get the focus";
    ASSERT_NO_FATAL_FAILURE(dictateWithRightAlt(*helloWorld));
    EXPECT_EQ(field.text(), QStringLiteral("Hello world "));

    // 7. The next start over the same home: no first run, ready at once
    // with the downloaded Parakeet model.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }, 30000))
        << qPrintable(viewModel->state().description()) << "; states: " << statesSeen();
    EXPECT_FALSE(states.contains(QStringLiteral("needsPermissions"))) << statesSeen();
    EXPECT_FALSE(states.contains(QStringLiteral("needsModelDownload"))) << statesSeen();
    EXPECT_FALSE(OnboardingPanel::shared().panel()) << "the first-run panel came back";
    EXPECT_FALSE(OnboardingPanel::shared().isVisible());

    // The key chosen in the flow dictates as before.
    ASSERT_NO_FATAL_FAILURE(dictateWithRightAlt(*helloWorld));
    // (It goes on the sentence in the field, in lower case.)
    EXPECT_EQ(field.text(), QStringLiteral("Hello world hello world "));
}

// A French desktop's first run that the user cuts short: "Next" on the
// welcome page, the close button on the try-it page, "Use defaults", which
// chooses the platform engine again and so preloads it, for French. The
// installed engine has no French model, so the program is not ready and
// says so in the tray; the user takes "Dictate in English" there and holds
// Right Super: the English sentence is pasted into the field of another
// program.
TEST_F(OnboardingEndToEnd, AFrenchFirstRunCutShortWithTheDefaultsDictatesInEnglishFromTheTray) {
    const QString desktopLanguage =
        AppleSpeechEngine::languageCode(AppleSpeechEngine::automaticLocaleIdentifier(QLocale::system().name()))
            .value_or(QString());
    if (desktopLanguage != QLatin1String("fr")) GTEST_SKIP() << "a French desktop's case (the fr_FR run)";
    if (SpeechRecognizer::system()->status(QStringLiteral("en_US")) != SpeechRecognizer::ModelStatus::installed)
        GTEST_SKIP() << "the package pocketsphinx-en-us is not installed";
    const std::optional<QString> sentence = paddedCopy(kSpokenSentence, folder.path());
    ASSERT_TRUE(sentence) << "sox could not pad the recording";

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitUntil([] { return OnboardingPanel::shared().isVisible(); }, 10000)) << "no first-run panel";
    ASSERT_TRUE(waitForPage<WelcomeStep>(Step::welcome));
    ASSERT_NO_FATAL_FAILURE(goOn(Step::tryIt));

    // The try-it page prepares the platform engine, for the desktop's French.
    TryItStep* tryIt = waitForPage<TryItStep>(Step::tryIt);
    ASSERT_TRUE(tryIt);
    TryItEngineSetup* setup = tryIt->engineSetup();
    bool prepared = false;
    QObject::connect(setup, &TryItEngineSetup::prepared, tryIt, [&prepared] { prepared = true; });
    ASSERT_TRUE(waitUntil([&] { return prepared || setup->card(EngineType::appleSpeechAnalyzer); }, 20000))
        << "the engine setup was not prepared";

    // Closed there, with the defaults.
    ConsoleCapture console;
    ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("onboardingClose")));
    QAbstractButton* use = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            use = find<QAbstractButton>(QStringLiteral("onboardingDefaultsUse"));
            if (!use) use = find<QAbstractButton>(QStringLiteral("onboardingDefaultsApply"));
            return use && use->isVisible();
        },
        10000))
        << "no confirmation of the defaults";
    EXPECT_TRUE(use->objectName() != QLatin1String("onboardingDefaultsUse") ||
                use->text() == QStringLiteral("Utiliser les défauts"))
        << qPrintable(use->text());
    ASSERT_NO_FATAL_FAILURE(click(use));
    ASSERT_TRUE(waitUntil([] { return !OnboardingPanel::shared().panel(); }, 10000)) << "the first-run panel stayed";
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("hasCompletedOnboarding")));

    // Not ready: no installed engine dictates French; the tray says so.
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::needsLanguage; }, 30000))
        << qPrintable(viewModel->state().description()) << "; states: " << statesSeen();
    // The preload of the engine the defaults chose has run, for French, and failed.
    ASSERT_TRUE(waitUntil(
        [&] { return !console.lines().filter(QStringLiteral("[PRELOAD] Failed to preload new engine: ")).isEmpty(); },
        15000))
        << qPrintable(console.lines().join(u'\n'));
    StatusItem item(viewModel.get(), *scenes);
    ASSERT_TRUE(item.languageChoiceAction()->isVisible());
    EXPECT_EQ(item.languageChoiceAction()->text(), QStringLiteral("Dicter en anglais"));
    item.languageChoiceAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }, 20000))
        << qPrintable(viewModel->state().description()) << "; states: " << statesSeen();
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionLanguage")), QStringLiteral("en"));

    // Right Super held while the English sentence plays: it arrives in the
    // field of the program in front.
    defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
    ASSERT_TRUE(field.start()) << "the text field did not get the focus";
    ASSERT_TRUE(waitUntil([&] { return hotkeys->lastHotkeyConfig() == QStringLiteral("false|rightCommand|true"); },
                          10000))
        << qPrintable(hotkeys->lastHotkeyConfig());
    endings.clear();
    ASSERT_NO_FATAL_FAILURE(holdHotkeyWhilePlaying(*sentence));
    ASSERT_TRUE(waitForTheEnd()) << "the dictation did not end; states: " << statesSeen();
    ASSERT_EQ(endings, std::vector<bool>{true})
        << qPrintable(viewModel->error() ? viewModel->error()->errorDescription() : QString());
    EXPECT_FALSE(viewModel->dictationNotice() && viewModel->dictationNotice()->kind == DictationNotice::Kind::failed)
        << qPrintable(viewModel->dictationNotice()->fullText());
    ASSERT_TRUE(waitUntil([&] { return !field.text().isEmpty(); }, 10000)) << "nothing was pasted";
    EXPECT_TRUE(field.text().contains(QStringLiteral("amiable"), Qt::CaseInsensitive)) << qPrintable(field.text());
}

// A French desktop's first run offline: the model hub cannot be reached (its
// address a closed port on 127.0.0.1) and the built-in engine has no French
// model. The try-it page's Parakeet download fails in French, in plain words
// that name no host and say what to do; the page's button is a plain skip
// that says, in French, that no engine can dictate yet; the flow goes on past
// it, and nothing English reaches the user on the way.
TEST_F(OnboardingEndToEnd, AFrenchFirstRunOfflineSaysInFrenchWhyNoEngineCanDictate) {
    const QString desktopLanguage =
        AppleSpeechEngine::languageCode(AppleSpeechEngine::automaticLocaleIdentifier(QLocale::system().name()))
            .value_or(QString());
    if (desktopLanguage != QLatin1String("fr")) GTEST_SKIP() << "a French desktop's case (the fr_FR run)";
    if (SpeechRecognizer::system()->status(QStringLiteral("fr_FR")) == SpeechRecognizer::ModelStatus::installed)
        GTEST_SKIP() << "the built-in engine has a French model here: the first run can dictate offline";
    // The hub's address: a port on 127.0.0.1 that nothing listens on.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    defaults().setString(ModelHubDownloader::baseURLKey, QStringLiteral("http://127.0.0.1:%1").arg(closedPort));

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitUntil([] { return OnboardingPanel::shared().isVisible(); }, 10000)) << "no first-run panel";
    ASSERT_TRUE(waitForPage<WelcomeStep>(Step::welcome));
    ASSERT_NO_FATAL_FAILURE(goOn(Step::tryIt));
    TryItStep* tryIt = waitForPage<TryItStep>(Step::tryIt);
    ASSERT_TRUE(tryIt);
    TryItEngineSetup* setup = tryIt->engineSetup();
    bool prepared = false;
    QObject::connect(setup, &TryItEngineSetup::prepared, tryIt, [&prepared] { prepared = true; });
    ASSERT_TRUE(waitUntil([&] { return prepared || setup->card(EngineType::appleSpeechAnalyzer); }, 20000))
        << "the engine setup was not prepared";
    QPushButton* next = find<QPushButton>(QStringLiteral("onboardingNext"));
    ASSERT_TRUE(next);
    const QString skip = QStringLiteral("Passer pour l’instant");
    const QString why = QStringLiteral("Aucun moteur vocal ne peut encore dicter ici. Vous pourrez en configurer un plus "
                                       "tard dans les Réglages, rubrique Moteur.");

    // Parakeet, chosen from its card where the speech layer is there: its
    // download fails, in French, with the way out and without the address.
    if (EngineSettingsManager::shared().availableEngines().contains(EngineType::fluidAudio)) {
        if (!tryIt->isEngineSetupExpanded()) ASSERT_NO_FATAL_FAILURE(click(setup->header()));
        ASSERT_TRUE(waitUntil([&] { return tryIt->isEngineSetupExpanded(); }, 5000)) << "the engine choice did not open";
        ASSERT_NO_FATAL_FAILURE(click(setup->card(EngineType::fluidAudio)));
        ASSERT_TRUE(waitUntil([&] { return setup->downloadErrorMessage().has_value(); }, 30000))
            << "the download never failed; " << qPrintable(tryIt->statusText());
        const QString failure = *setup->downloadErrorMessage();
        EXPECT_TRUE(failure.contains(QStringLiteral("Vérifiez"))) << qPrintable(failure);
        EXPECT_TRUE(failure.contains(QStringLiteral("réessayez"))) << qPrintable(failure);
        for (const QString& english : {QStringLiteral("127.0.0.1"), QStringLiteral("Host"), QStringLiteral("network"),
                                       QStringLiteral("Failed"), QStringLiteral("refused")})
            EXPECT_FALSE(failure.contains(english, Qt::CaseInsensitive)) << qPrintable(failure);
        EXPECT_EQ(hub.countRequests(kParakeetFilePrefix), 0);
    }

    // No engine can dictate: the page's button is a plain skip, which says why.
    ASSERT_TRUE(waitUntil([&] { return next->text() == skip; }, 30000)) << qPrintable(next->text());
    EXPECT_FALSE(next->property("prominent").toBool());
    EXPECT_EQ(next->toolTip(), why);
    EXPECT_FALSE(tryIt->isReadyToRecord());
    ASSERT_NO_FATAL_FAILURE(goOn(Step::accessibility));
    ASSERT_TRUE(waitForPage<AccessibilityStep>(Step::accessibility));
    ASSERT_TRUE(waitUntil([&] { return flow()->state()->canContinueAccessibility(); }, 15000));
    ASSERT_NO_FATAL_FAILURE(goOn(Step::verify));

    // The verification's test: the chosen engine cannot load, and the page
    // says so in French, without the hub's address, with the way out.
    VerifyStep* verify = waitForPage<VerifyStep>(Step::verify);
    ASSERT_TRUE(verify);
    auto* record = find<VerifyRecordButton>(QStringLiteral("verifyRecordButton"));
    ASSERT_TRUE(record);
    const std::optional<QString> sentence = paddedCopy(kSpokenSentence, folder.path());
    ASSERT_TRUE(sentence) << "sox could not pad the recording";
    ASSERT_NO_FATAL_FAILURE(holdWhilePlaying(record, *sentence, Hold::space));
    ASSERT_TRUE(viewModel->demo().error()) << "the test dictated offline with no engine for French";
    const QString error = *viewModel->demo().error();
    for (const QString& english : {QStringLiteral("127.0.0.1"), QStringLiteral("Host"), QStringLiteral("network"),
                                   QStringLiteral("Failed"), QStringLiteral("refused"), QStringLiteral("not supported")})
        EXPECT_FALSE(error.contains(english, Qt::CaseInsensitive)) << qPrintable(error);
    EXPECT_TRUE(error.contains(QStringLiteral("réessayez"))) << qPrintable(error);
    EXPECT_FALSE(flow()->state()->canContinueVerify());
}
