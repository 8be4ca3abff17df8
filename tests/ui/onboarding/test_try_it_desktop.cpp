// The first run's try-it page on a real desktop: a fresh X server with a
// window manager, a session bus, PulseAudio with a virtual microphone, the
// controller as the program makes it, and the model hub on 127.0.0.1. The
// user holds the record button (Space through XTest, or the mouse) while a
// recording plays into the microphone, and the page shows what the platform
// engine heard; choosing Parakeet from its card (a click through XTest)
// downloads the generated export with its progress on the card and in the
// caption, and the next hold is transcribed by it.

#include "controller/desktop_dictation.h"
#include "controller/onboarding_demo.h"
#include "core/l10n.h"
#include "engines/engine_download_state.h"
#include "platform/speech_recognizer.h"
#include "settings/engine_settings_manager.h"
#include "support/word_error_rate.h"
#include "ui/onboarding/onboarding_engine_cards.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/try_it_engine_setup.h"
#include "ui/onboarding/try_it_step.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace desktoptest;

namespace {

const QString kSpokenSentence =
    QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0930.wav");
const char* kSpokenReference = "he might even have been made amiable himself";

class TryItDesktop : public DesktopDictation {
protected:
    void SetUp() override {
        if (SpeechRecognizer::system()->status(QStringLiteral("en_US")) != SpeechRecognizer::ModelStatus::installed)
            MURMELA_SKIP_MISSING_FACILITY("the package pocketsphinx-en-us is not installed");
        if (!QFileInfo::exists(kSpokenSentence))
            MURMELA_SKIP_MISSING_FACILITY("the spoken sentence of the test data is not installed");
        DesktopDictation::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(mouse.ok()) << "no X display";
        ASSERT_TRUE(hub.listening());
        // Small pieces with pauses, so that the download's progress is drawn.
        hub.setStreaming(4096, 30);
        useSettings(QStringLiteral("en"), false);
        launch();
    }

    void TearDown() override {
        window.reset();
        if (pointer) XCloseDisplay(pointer);
        pointer = nullptr;
        DesktopDictation::TearDown();
    }

    // The page in a window of the panel's size, in front with the focus.
    void showPage() {
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Try it"));
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        page = new TryItStep(viewModel.get(), &flow, window.get());
        layout->addWidget(page);
        window->resize(500, 620);
        bool prepared = false;
        QObject::connect(page->engineSetup(), &TryItEngineSetup::prepared, page, [&prepared] { prepared = true; });
        window->show();
        ASSERT_TRUE(bringToFront(window.get())) << "the page's window did not get the focus";
        ASSERT_TRUE(waitUntil([&] { return prepared; }, 20000)) << "the engine setup was not prepared";
        ASSERT_TRUE(waitUntil([&] { return page->microphoneStatus() == TryItStep::MicrophoneStatus::authorized; }, 10000))
            << "the virtual microphone was not found";
    }

    void clickControl(QWidget* control) {
        ASSERT_TRUE(waitUntil([&] { return control->isVisible() && control->isEnabled(); }, 10000));
        page->scrollArea()->ensureWidgetVisible(control, 8, 8);
        ASSERT_TRUE(mouse.clickCentre(control));
    }

    // Holds the record button, with Space on the focused button or with the
    // mouse's button over it, while `recording` plays into the microphone,
    // then lets go, and waits for the outcome.
    enum class Hold { space, mouse };
    void holdWhilePlaying(const QString& recording, Hold hold) {
        TryItRecordButton* button = page->recordButton();
        ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }, 30000)) << qPrintable(page->statusText());
        page->scrollArea()->ensureWidgetVisible(button);
        QObject::connect(button, &TryItRecordButton::holdStarted, page, [this] { holds << QStringLiteral("start"); });
        QObject::connect(button, &TryItRecordButton::holdEnded, page, [this] { holds << QStringLiteral("end"); });
        if (hold == Hold::space) {
            button->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(waitUntil([&] { return button->hasFocus(); }, 5000));
            keyboard.press(XK_space);
        } else {
            ASSERT_TRUE(pressMouseOver(button));
        }
        ASSERT_TRUE(waitUntil([&] { return viewModel->demo().recording() && viewModel->recorder().isRecording(); },
                              15000))
            << "the hold did not start the demo: " << qPrintable(viewModel->demo().error().value_or(QString()));
        EXPECT_EQ(page->statusLabel()->text(), L10n::string(QStringLiteral("Recording. Release to transcribe.")));
        QProcess* player = pulse->playIntoMicrophone(recording);
        ASSERT_TRUE(player->waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return player->state() == QProcess::NotRunning; }, 60000)) << "paplay did not finish";
        if (hold == Hold::space) keyboard.release(XK_space);
        else releaseMouse();
        ASSERT_TRUE(waitUntil([&] { return !viewModel->demo().recording() &&
                                           (viewModel->demo().transcript() || viewModel->demo().error()); },
                              60000));
        // Every start has its end: the microphone is not left on.
        ASSERT_TRUE(waitUntil([&] { return !holds.isEmpty() && holds.back() == QStringLiteral("end"); }, 5000));
        // One hold, one start and one end: neither the key's repeats nor the
        // window manager's handling of the click end it early.
        EXPECT_EQ(holds, QStringList({QStringLiteral("start"), QStringLiteral("end")})) << qPrintable(holds.join(u' '));
    }

    // The pointer over the widget's middle, its first button pressed (and
    // held) through XTest.
    bool pressMouseOver(QWidget* widget) {
        const QPoint centre = widget->mapToGlobal(widget->rect().center());
        const qreal ratio = widget->devicePixelRatioF();
        mouse.moveTo(QPoint(qRound(centre.x() * ratio), qRound(centre.y() * ratio)));
        if (!waitUntil([&] { return widget->underMouse(); }, 5000)) return false;
        XTestFakeButtonEvent(pointer, 1, True, CurrentTime);
        XFlush(pointer);
        return true;
    }
    void releaseMouse() {
        XTestFakeButtonEvent(pointer, 1, False, CurrentTime);
        XFlush(pointer);
    }

    Mouse mouse;
    Display* pointer = XOpenDisplay(nullptr);
    QStringList holds;
    hubtest::HubServer hub;
    OnboardingFlowState flow;
    std::unique_ptr<QWidget> window;
    TryItStep* page = nullptr;
};

TEST_F(TryItDesktop, AHeldButtonShowsWhatThePlatformEngineHeard) {
    ASSERT_NO_FATAL_FAILURE(showPage());
    // A first run: the platform recogniser, ready without a download.
    EXPECT_EQ(EngineSettingsManager::shared().selectedEngine(), EngineType::appleSpeechAnalyzer);
    EXPECT_TRUE(page->isReadyToRecord());
    EXPECT_EQ(page->statusLabel()->text(), L10n::string(QStringLiteral("Hold to record")));
    const std::optional<QString> spoken = paddedCopy(kSpokenSentence, folder.path());
    ASSERT_TRUE(spoken);
    ASSERT_NO_FATAL_FAILURE(holdWhilePlaying(*spoken, Hold::space));
    ASSERT_TRUE(viewModel->demo().transcript()) << qPrintable(viewModel->demo().error().value_or(QString()));
    EXPECT_TRUE(flow.hasTranscribed());
    EXPECT_TRUE(page->transcriptBox()->isVisible()) << qPrintable(viewModel->demo().error().value_or(QString()));
    const QString heard = page->transcriptLabel()->text();
    EXPECT_EQ(heard, *viewModel->demo().transcript());
    const double errorRate =
        speechtest::wordErrorRate(speechtest::words(QString::fromLatin1(kSpokenReference)), speechtest::words(heard));
    EXPECT_LT(errorRate, 0.35) << qPrintable(heard);
    EXPECT_TRUE(page->tipBox()->isVisible());
    // Nothing was pasted and the microphone is off.
    EXPECT_FALSE(viewModel->recorder().isRecording());
}

TEST_F(TryItDesktop, ChoosingParakeetDownloadsItsModelAndThenTranscribesWithIt) {
    ASSERT_NO_FATAL_FAILURE(serveParakeetExport(hub));
    const std::optional<QString> hello = parakeetHelloWorld(folder.path());
    ASSERT_TRUE(hello) << "the recording could not be written";
    ASSERT_NO_FATAL_FAILURE(showPage());
    if (!EngineSettingsManager::shared().availableEngines().contains(EngineType::fluidAudio))
        MURMELA_SKIP_MISSING_FACILITY("ONNX Runtime is not loadable here");

    // The engine choice opens from its header; Parakeet's card downloads.
    ASSERT_NO_FATAL_FAILURE(clickControl(page->engineSetup()->header()));
    ASSERT_TRUE(waitUntil([&] { return page->isEngineSetupExpanded(); }, 5000));
    EngineDisclosureCard* card = page->engineSetup()->card(EngineType::fluidAudio);
    QList<double> fractions;
    QStringList captions;
    QObject::connect(page, &TryItStep::changed, page, [&] {
        if (captions.isEmpty() || captions.back() != page->statusText()) captions << page->statusText();
    });
    QObject::connect(page->engineSetup(), &TryItEngineSetup::changed, page, [&] {
        const auto& f = page->engineSetup()->card(EngineType::fluidAudio)->fields();
        if (f.isDownloading && f.downloadProgress && (fractions.isEmpty() || fractions.back() != *f.downloadProgress))
            fractions << *f.downloadProgress;
    });
    ASSERT_NO_FATAL_FAILURE(clickControl(card));
    ASSERT_TRUE(waitUntil([&] { return EngineDownloadState::shared().downloadingEngines().contains(EngineType::fluidAudio); },
                          5000));
    EXPECT_FALSE(page->isEngineSetupExpanded()) << "the choice did not fold the panel";
    EXPECT_TRUE(page->engineSetup()->cancelButton()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return page->isReadyToRecord(); }, 60000))
        << qPrintable(page->engineSetup()->downloadErrorMessage().value_or(QString()));
    EXPECT_EQ(EngineSettingsManager::shared().selectedEngine(), EngineType::fluidAudio);
    ASSERT_GE(fractions.size(), 2) << "no progress was drawn on the card";
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_TRUE(std::any_of(captions.begin(), captions.end(), [](const QString& caption) {
        return caption.startsWith(QStringLiteral("Downloading Parakeet"));
    })) << qPrintable(captions.join(QStringLiteral(" | ")));
    ASSERT_NO_FATAL_FAILURE(clickControl(page->engineSetup()->header()));
    EXPECT_EQ(card->markSymbol(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(card->detail(), EngineDisclosureCard::Detail::bullets);
    ASSERT_NO_FATAL_FAILURE(clickControl(page->engineSetup()->header()));

    ASSERT_NO_FATAL_FAILURE(holdWhilePlaying(*hello, Hold::mouse));
    ASSERT_TRUE(viewModel->demo().transcript()) << qPrintable(viewModel->demo().error().value_or(QString()));
    EXPECT_EQ(viewModel->demo().transcript()->toLower().remove(QLatin1Char('.')), QStringLiteral("hello world"));
    EXPECT_TRUE(flow.hasTranscribed());
}

}  // namespace
