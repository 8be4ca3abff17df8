// The engine page of the settings window on the whole road: a real settings
// window, opened as the program opens it (the "openSettings" notification
// with the engine page's number, which the tray's icon answers), on a fresh X
// server with a window manager. The user clicks an engine's card through
// XTest, answers the download's confirmation with Return (a deletion's with
// a click on Delete: there Return answers Cancel), sees the download's progress
// on the card, and the next dictation, the hotkey held while a recording
// plays into the virtual microphone, is transcribed by the model the page
// downloaded from the model hub on 127.0.0.1 and pasted into a text field of
// another program. Deleting that model from its card removes its folder,
// the card says it is not on disk, the selection moves to another engine,
// and what the user can do next follows: a dictation with the engine the
// selection moved to, or the request for its model when that one is missing.

#include "controller/desktop_dictation.h"
#include "controller/engine_lifecycle.h"
#include "core/notification_center.h"
#include "engines/apple_speech_engine.h"
#include "engines/engine_download_state.h"
#include "engines/fluid_audio_engine.h"
#include "engines/model_download_manager.h"
#include "engines/whisper_kit_engine.h"
#include "engines/whisper_model_manager.h"
#include "history/history_context.h"
#include "platform/speech_recognizer.h"
#include "settings/engine_settings_manager.h"
#include "shell/menu_bar_icon.h"
#include "shell/scene_host.h"
#include "support/word_error_rate.h"
#include "ui/settings/engine_picker_view.h"
#include "ui/kit/widgets.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace desktoptest;

namespace {

const QString kEngineKey = QStringLiteral("selectedTranscriptionEngine");
const QString kVariantKey = QStringLiteral("selectedWhisperModel");

// A user at the engine page: the desktop of a dictation, the program's
// windows with the tray's icon that opens them, and the model hub.
class EnginePageEndToEnd : public DesktopDictation {
protected:
    void SetUp() override {
        if (SpeechRecognizer::system()->status(QStringLiteral("en_US")) != SpeechRecognizer::ModelStatus::installed)
            GTEST_SKIP() << "the package pocketsphinx-en-us is not installed";
        DesktopDictation::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(mouse.ok()) << "no X display";
        ASSERT_TRUE(hub.listening());
        // Small pieces with pauses, so that a download lasts long enough
        // for its progress to be drawn.
        hub.setStreaming(384, 60);
    }

    void TearDown() override {
        if (QWidget* window = scenes.settingsWindow()) window->close();
        icon.reset();
        DesktopDictation::TearDown();
    }

    // The platform engine's launch, and the program's windows with the tray
    // icon that opens them on request.
    void launchWithTheTray() {
        ASSERT_NO_FATAL_FAILURE(launchWithThePlatformEngine());
        EXPECT_EQ(defaults().stringForKey(kEngineKey), QStringLiteral("apple_speech_analyzer"));
        AppViewModel* model = viewModel.get();
        scenes.registerSettings([model]() -> QWidget* { return new SettingsView(model); });
        icon = std::make_unique<MenuBarIcon>(model, scenes);
    }

    // Opens the settings window at the engine page as any part of the
    // program asks for it, and waits until the window is in front.
    void openEnginePage() {
        openSettingsWindow(SettingsSection::engine);
        ASSERT_TRUE(waitUntil([&] { return window() && window()->isVisible() && picker(); }, 15000))
            << "the settings window did not open at the engine page";
        ASSERT_TRUE(find<QWidget>(QStringLiteral("EngineSettingsView")));
        ASSERT_TRUE(bringToFront(window())) << "the settings window did not get the focus";
        // The page has read which engines run here.
        ASSERT_TRUE(waitUntil([&] { return !EngineSettingsManager::shared().availableEngines().isEmpty(); }, 10000));
    }

    // Closes the settings window as its close button does; the text field
    // the user dictates into is in front again.
    void closeSettings() {
        window()->close();
        ASSERT_TRUE(waitUntil([&] { return !window(); }, 5000));
        ASSERT_TRUE(waitUntil([&] { return field->isActive(); }, 15000)) << "the text field did not get the focus back";
    }

    QWidget* window() const { return scenes.settingsWindow(); }
    EnginePickerView* picker() const {
        return window() ? window()->findChild<EnginePickerView*>(QStringLiteral("EnginePickerView")) : nullptr;
    }
    template <typename W>
    W* find(const QString& name) const {
        return window() ? window()->findChild<W*>(name) : nullptr;
    }

    // Clicks a control of the page by its name, scrolled into view first,
    // with the pointer through the X server.
    void click(const QString& name) {
        QWidget* control = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (control = find<QWidget>(name)) && control->isVisible() && control->isEnabled(); },
                              10000))
            << qPrintable(name) << " is not there, visible and enabled";
        for (QWidget* up = control->parentWidget(); up; up = up->parentWidget())
            if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
                scroll->ensureWidgetVisible(control, 8, 8);
                break;
            }
        ASSERT_TRUE(mouse.clickCentre(control)) << "the pointer did not get over " << qPrintable(name);
    }

    // The confirmation the page shows over the settings window, once it has
    // the keyboard.
    QMessageBox* confirmation() {
        QMessageBox* shown = nullptr;
        const bool appeared = waitUntil(
            [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(w);
                        box && box->isVisible() && box->objectName() == QLatin1String("engineModelConfirmation"))
                        shown = box;
                return shown != nullptr;
            },
            10000);
        if (!appeared || !bringToFront(shown, shown->focusWidget())) return nullptr;
        return shown;
    }

    // What the confirmation says: its title and its message.
    static QString said(const QMessageBox* box) { return box->text() + QLatin1Char('\n') + box->informativeText(); }

    // Answers the confirmation that shows with a key through the X server.
    bool answer(QMessageBox* box, KeySym key) {
        QPointer<QMessageBox> shown(box);
        keyboard.press(key);
        keyboard.release(key);
        return waitUntil([&] { return !shown || !shown->isVisible(); }, 5000);
    }

    // Answers the confirmation that shows with a click on its action (before a
    // deletion Return answers Cancel).
    bool clickConfirm(QMessageBox* box) {
        QPointer<QMessageBox> shown(box);
        auto* confirm = box->findChild<QPushButton*>(QStringLiteral("confirm"));
        if (!confirm || !mouse.clickCentre(confirm)) return false;
        return waitUntil([&] { return !shown || !shown->isVisible(); }, 5000);
    }

    // Follows what a card or row draws of a download: each fraction its
    // progress bar shows between the empty and the full bar, and the
    // percentages beside it.
    struct DrawnProgress {
        std::vector<double> fractions;
        QStringList percentages;
    };
    void followProgress(const std::function<const EnginePickerView::CardWidgets&()>& widgets) {
        drawn = DrawnProgress();
        QObject::connect(picker(), &EnginePickerView::changed, &watching, [this, widgets] {
            const EnginePickerView::CardWidgets& card = widgets();
            if (!card.progressBar || !card.progressBar->isVisibleTo(window())) return;
            const int span = card.progressBar->maximum() - card.progressBar->minimum();
            if (span <= 0) return;
            const double fraction = double(card.progressBar->value() - card.progressBar->minimum()) / span;
            if (fraction > 0.0 && fraction < 1.0) drawn.fractions.push_back(fraction);
            if (card.percent) drawn.percentages << card.percent->text();
        });
    }

    // Holds the hotkey while `recording` plays (`leadMs` after the recording
    // began) and waits for the end of the dictation; the dictation succeeded.
    void dictate(const QString& recording, int leadMs) {
        endings.clear();
        ASSERT_NO_FATAL_FAILURE(holdHotkeyWhilePlaying(recording, leadMs));
        ASSERT_TRUE(waitForTheEnd()) << "the dictation did not end; states: " << statesSeen();
        ASSERT_EQ(endings, std::vector<bool>{true})
            << qPrintable(viewModel->error() ? viewModel->error()->errorDescription() : QString());
    }

    // The engine the controller's next dictation is made with, once it has
    // followed the selection (loaded after the selection's change).
    template <typename Engine>
    std::shared_ptr<Engine> engineInUse() const {
        return std::dynamic_pointer_cast<Engine>(viewModel->engine().transcriptionEngine());
    }

    Mouse mouse;
    hubtest::HubServer hub;
    SceneHost scenes;
    std::unique_ptr<MenuBarIcon> icon;
    std::unique_ptr<TextField> field = std::make_unique<TextField>();
    DrawnProgress drawn;
};

}  // namespace

TEST_F(EnginePageEndToEnd, ParakeetDownloadedFromItsCardDictatesAndItsDeletionFallsBackToThePlatformEngine) {
    ASSERT_NO_FATAL_FAILURE(serveParakeetExport(hub));
    const std::optional<QString> helloWorld = parakeetHelloWorld(folder.path());
    ASSERT_TRUE(helloWorld) << "the recording could not be written or padded";
    const std::optional<QString> spoken = paddedCopy(kSpokenSentence, folder.path());
    if (!spoken) GTEST_SKIP() << "the package pocketsphinx-testdata is not installed";
    ASSERT_TRUE(field->start()) << "the text field did not get the focus";
    ASSERT_NO_FATAL_FAILURE(launchWithTheTray());
    ASSERT_NO_FATAL_FAILURE(openEnginePage());
    EnginePickerView* page = picker();
    ASSERT_FALSE(page->isOnDisk(EngineType::fluidAudio));
    ASSERT_TRUE(page->isInUse(EngineType::appleSpeechAnalyzer));

    // The Parakeet card asks first: its model is not on disk.
    ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("engineCard.fluidaudio")));
    QMessageBox* box = confirmation();
    ASSERT_TRUE(box) << "no confirmation came up";
    EXPECT_TRUE(said(box).contains(QStringLiteral("Parakeet"))) << qPrintable(said(box));
    EXPECT_EQ(defaults().stringForKey(kEngineKey), QStringLiteral("apple_speech_analyzer")) << "nothing chosen before the download";

    // Return downloads it; the card shows how far it has come.
    followProgress([page]() -> const EnginePickerView::CardWidgets& { return page->cardWidgets(EngineType::fluidAudio); });
    const qsizetype statesBefore = states.size();
    ASSERT_TRUE(answer(box, XK_Return)) << "Return did not close the confirmation";
    ASSERT_TRUE(waitUntil([&] { return page->isDownloading(EngineType::fluidAudio) || page->isOnDisk(EngineType::fluidAudio); },
                          5000))
        << "no download started";
    ASSERT_TRUE(waitUntil([&] { return page->isOnDisk(EngineType::fluidAudio) && !page->isDownloading(EngineType::fluidAudio); },
                          60000))
        << qPrintable(page->failureText(EngineType::fluidAudio));
    EXPECT_FALSE(drawn.fractions.empty()) << "no progress between the empty and the full bar was drawn on the card";
    EXPECT_FALSE(drawn.percentages.filter(QStringLiteral("%")).isEmpty()) << qPrintable(drawn.percentages.join(u' '));
    EXPECT_TRUE(page->failureText(EngineType::fluidAudio).isEmpty()) << qPrintable(page->failureText(EngineType::fluidAudio));
    EXPECT_GE(hub.countRequests(kParakeetFilePrefix), 4);

    // The download chose Parakeet; the controller follows, ready with it.
    EXPECT_EQ(defaults().stringForKey(kEngineKey), QStringLiteral("fluidaudio"));
    EXPECT_TRUE(page->isInUse(EngineType::fluidAudio));
    const QString modelFolder = viewModel->modelDownloadManager().modelDirectory();
    EXPECT_TRUE(ModelDownloadManager::isModelComplete(modelFolder)) << qPrintable(modelFolder);
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle && engineInUse<FluidAudioEngine>(); }, 30000))
        << qPrintable(viewModel->state().description()) << "; states: " << statesSeen();
    // The platform engine stayed ready meanwhile: the model of an engine
    // not chosen yet is asked for by nobody.
    EXPECT_FALSE(states.mid(statesBefore).contains(QStringLiteral("needsModelDownload"))) << statesSeen();

    // The next dictation, back in the text field, is Parakeet's.
    ASSERT_NO_FATAL_FAILURE(closeSettings());
    ASSERT_NO_FATAL_FAILURE(dictate(*helloWorld, 1000));
    const auto parakeet = engineInUse<FluidAudioEngine>();
    ASSERT_TRUE(parakeet) << "the dictation was not made by the Parakeet engine";
    EXPECT_TRUE(parakeet->isModelLoaded());
    const QString expected = QStringLiteral("Hello world ");
    ASSERT_TRUE(waitUntil([&] { return !field->text().isEmpty(); }, 10000)) << "nothing was pasted";
    EXPECT_EQ(field->text(), expected);
    EXPECT_EQ(field->history(), QStringList{expected}) << "the text arrived in pieces or twice";
    const std::vector<TranscriptionRecordPtr> records =
        viewModel->historyContext()->fetch().value_or(std::vector<TranscriptionRecordPtr>{});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front()->originalText(), parakeet_fixture::kHelloWorldText);

    // Its trash button, confirmed with a click on Delete, deletes the model while it
    // is in use: no Whisper variant is on disk and the platform engine
    // serves English, so the selection moves to the platform engine.
    ASSERT_NO_FATAL_FAILURE(openEnginePage());
    page = picker();
    ASSERT_TRUE(page->isOnDisk(EngineType::fluidAudio));
    // (The Parakeet engine's Whisper helper looked for its model on this
    // hub, which has none.)
    ASSERT_TRUE(WhisperModelManager::shared().downloadedModels().isEmpty());
    ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("engineDelete.fluidaudio")));
    box = confirmation();
    ASSERT_TRUE(box) << "no confirmation came up";
    EXPECT_TRUE(said(box).contains(QStringLiteral("Parakeet"))) << qPrintable(said(box));
    ASSERT_TRUE(clickConfirm(box)) << "Delete did not close the confirmation";
    ASSERT_TRUE(waitUntil([&] { return !page->isOnDisk(EngineType::fluidAudio); }, 10000))
        << qPrintable(page->failureText(EngineType::fluidAudio));
    EXPECT_FALSE(QFileInfo::exists(modelFolder)) << qPrintable(modelFolder);
    EXPECT_TRUE(page->failureText(EngineType::fluidAudio).isEmpty()) << qPrintable(page->failureText(EngineType::fluidAudio));
    // The card says so: the symbols of a model to download, no trash button.
    EXPECT_EQ(page->statusSymbol(EngineType::fluidAudio), QStringLiteral("arrow.down.circle"));
    ASSERT_TRUE(page->cardWidgets(EngineType::fluidAudio).cloud);
    EXPECT_TRUE(page->cardWidgets(EngineType::fluidAudio).cloud->isVisibleTo(window()));
    const QWidget* trash = find<QWidget>(QStringLiteral("engineDelete.fluidaudio"));
    EXPECT_TRUE(!trash || !trash->isVisibleTo(window())) << "the trash button still shows";
    EXPECT_EQ(defaults().stringForKey(kEngineKey), QStringLiteral("apple_speech_analyzer"));
    EXPECT_TRUE(page->isInUse(EngineType::appleSpeechAnalyzer));

    // The next dictation is the platform engine's, over a spoken sentence.
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle && engineInUse<AppleSpeechEngine>(); }, 30000))
        << qPrintable(viewModel->state().description()) << "; states: " << statesSeen();
    ASSERT_NO_FATAL_FAILURE(closeSettings());
    const int before = int(field->history().size());
    ASSERT_NO_FATAL_FAILURE(dictate(*spoken, 0));
    ASSERT_TRUE(engineInUse<AppleSpeechEngine>()) << "the dictation was not made by the platform engine";
    ASSERT_TRUE(waitUntil([&] { return field->history().size() > before; }, 10000)) << "nothing was pasted";
    ASSERT_TRUE(viewModel->lastInjectedText());
    EXPECT_TRUE(field->text().startsWith(expected)) << qPrintable(field->text());
    EXPECT_EQ(field->text().mid(expected.size()), *viewModel->lastInjectedText());
    const double errorRate = speechtest::wordErrorRate(speechtest::words(QString::fromLatin1(kSpokenReference)),
                                                       speechtest::words(*viewModel->lastInjectedText()));
    EXPECT_LT(errorRate, 0.35) << qPrintable(*viewModel->lastInjectedText());
}

TEST_F(EnginePageEndToEnd, AWhisperVariantDownloadedFromItsRowDictatesAndItsDeletionHandsOverToTheBuiltInEngine) {
    ASSERT_NO_FATAL_FAILURE(serveWhisperBaseExport(hub));
    const std::optional<QString> helloTone = whisperHelloTone(folder.path());
    ASSERT_TRUE(helloTone) << "the recording could not be written";
    ASSERT_TRUE(field->start()) << "the text field did not get the focus";
    ASSERT_NO_FATAL_FAILURE(launchWithTheTray());
    ASSERT_NO_FATAL_FAILURE(openEnginePage());
    EnginePickerView* page = picker();
    ASSERT_FALSE(page->isOnDisk(WhisperModelVariant::base));

    // The Whisper section opens; its base row asks first.
    if (!page->isWhisperExpanded()) {
        ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("whisperHeader")));
    }
    ASSERT_TRUE(waitUntil([&] { return page->isWhisperExpanded(); }, 5000)) << "the Whisper list did not open";
    ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("whisperVariant.base")));
    QMessageBox* box = confirmation();
    ASSERT_TRUE(box) << "no confirmation came up";
    EXPECT_TRUE(said(box).contains(QStringLiteral("Base"))) << qPrintable(said(box));

    // Return downloads it, chosen at once; the row shows the progress.
    followProgress([page]() -> const EnginePickerView::CardWidgets& { return page->variantWidgets(WhisperModelVariant::base); });
    const qsizetype statesBefore = states.size();
    ASSERT_TRUE(answer(box, XK_Return)) << "Return did not close the confirmation";
    EXPECT_EQ(defaults().stringForKey(kEngineKey), QStringLiteral("whisperkit"));
    EXPECT_EQ(defaults().stringForKey(kVariantKey), QStringLiteral("base"));
    ASSERT_TRUE(waitUntil([&] { return page->isOnDisk(WhisperModelVariant::base) && !page->isDownloading(WhisperModelVariant::base); },
                          60000))
        << qPrintable(page->failureText(WhisperModelVariant::base));
    EXPECT_FALSE(drawn.fractions.empty()) << "no progress between the empty and the full bar was drawn on the row";
    EXPECT_FALSE(drawn.percentages.filter(QStringLiteral("%")).isEmpty()) << qPrintable(drawn.percentages.join(u' '));
    EXPECT_TRUE(page->failureText(WhisperModelVariant::base).isEmpty()) << qPrintable(page->failureText(WhisperModelVariant::base));
    EXPECT_TRUE(page->isInUse(WhisperModelVariant::base));
    const QString modelFolder = WhisperModelManager::modelFolderPath(QStringLiteral("base"));
    EXPECT_TRUE(WhisperModelManager::isModelComplete(modelFolder, QStringLiteral("base"))) << qPrintable(modelFolder);

    // The controller is ready with Whisper base once its model is there.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto whisper = engineInUse<WhisperKitEngine>();
            return viewModel->state() == AppState::idle && whisper && whisper->modelVariant() == QLatin1String("base");
        },
        30000))
        << qPrintable(viewModel->state().description()) << "; states: " << statesSeen();
    // Meanwhile the controller showed the download the page had started,
    // and never asked for the model again.
    const QStringList meanwhile = states.mid(statesBefore);
    EXPECT_FALSE(meanwhile.filter(QStringLiteral("downloadingModel")).isEmpty()) << statesSeen();
    EXPECT_FALSE(meanwhile.contains(QStringLiteral("needsModelDownload"))) << statesSeen();

    // The next dictation, back in the text field, is Whisper base's.
    ASSERT_NO_FATAL_FAILURE(closeSettings());
    ASSERT_NO_FATAL_FAILURE(dictate(*helloTone, 1000));
    const auto whisper = engineInUse<WhisperKitEngine>();
    ASSERT_TRUE(whisper) << "the dictation was not made by the Whisper engine";
    EXPECT_EQ(whisper->modelVariant(), QStringLiteral("base"));
    EXPECT_EQ(whisper->localModelPath(), modelFolder);
    const QString expected = QStringLiteral("Hello world. ");
    ASSERT_TRUE(waitUntil([&] { return !field->text().isEmpty(); }, 10000)) << "nothing was pasted";
    EXPECT_EQ(field->text(), expected);
    EXPECT_EQ(field->history(), QStringList{expected}) << "the text arrived in pieces or twice";

    // Its trash button, confirmed with a click on Delete, deletes the variant in use:
    // no other variant is on disk and Parakeet's model is not either, so the
    // selection moves to the built-in engine, which can dictate now.
    ASSERT_NO_FATAL_FAILURE(openEnginePage());
    page = picker();
    ASSERT_TRUE(waitUntil([&] { return page->isWhisperExpanded(); }, 5000)) << "the list of the engine in use is closed";
    ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("whisperDelete.base")));
    box = confirmation();
    ASSERT_TRUE(box) << "no confirmation came up";
    EXPECT_TRUE(said(box).contains(QStringLiteral("Base"))) << qPrintable(said(box));
    ASSERT_TRUE(clickConfirm(box)) << "Delete did not close the confirmation";
    ASSERT_TRUE(waitUntil([&] { return !page->isOnDisk(WhisperModelVariant::base); }, 10000))
        << qPrintable(page->failureText(WhisperModelVariant::base));
    EXPECT_FALSE(QFileInfo::exists(modelFolder)) << qPrintable(modelFolder);
    EXPECT_TRUE(page->failureText(WhisperModelVariant::base).isEmpty()) << qPrintable(page->failureText(WhisperModelVariant::base));
    EXPECT_EQ(page->statusSymbol(WhisperModelVariant::base), QStringLiteral("arrow.down.circle"));
    ASSERT_TRUE(page->variantWidgets(WhisperModelVariant::base).cloud);
    EXPECT_TRUE(page->variantWidgets(WhisperModelVariant::base).cloud->isVisibleTo(window()));
    const QWidget* trash = find<QWidget>(QStringLiteral("whisperDelete.base"));
    EXPECT_TRUE(!trash || !trash->isVisibleTo(window())) << "the trash button still shows";
    EXPECT_EQ(defaults().stringForKey(kEngineKey), QStringLiteral("apple_speech_analyzer"));
    EXPECT_TRUE(page->isInUse(EngineType::appleSpeechAnalyzer));

    // The program does not ask for a model: it is ready with the built-in engine.
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }, 30000))
        << qPrintable(viewModel->state().description()) << "; states: " << statesSeen();
    spinEventLoop(500);
    EXPECT_EQ(viewModel->state(), AppState::idle) << statesSeen();
    ASSERT_NO_FATAL_FAILURE(closeSettings());
    EXPECT_EQ(field->text(), expected) << "something more was pasted";
}
