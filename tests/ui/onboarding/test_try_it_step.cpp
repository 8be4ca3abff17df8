// The first run's try-it page offscreen: what the record button, its caption
// and the result area show in each situation, the engine setup's first
// choice on machines with and without the platform recogniser and ONNX
// Runtime, the downloads it starts (from a model hub on 127.0.0.1 into real
// folders) with their progress, cancel and failure banner, the attention
// nudges over a clock the test moves, and a release that comes before the
// demo's start has finished.

#include "controller/onboarding_demo.h"
#include "ui/onboarding/try_it_fixture.h"

#include <QKeyEvent>
#include <QProgressBar>
#include <QTest>

using namespace tryittest;
using RecordState = TryItStep::RecordState;
using Status = TryItStep::MicrophoneStatus;

namespace {

QString text(const char* key) { return L10n::string(QString::fromUtf8(key)); }

}  // namespace

class TryIt : public TryItFixture {};

// ---------------------------------------------------------------------------
// The record state and the caption

TEST_F(TryIt, RecordStateAndCaptionFollowTheDecisionTable) {
    struct Case {
        const char* name;
        std::function<void(TryIt&)> before;  // before the page is made
        std::function<void(TryIt&)> after;   // once it is prepared
        RecordState state;
        QString caption;
        TryItRecordButton::Fill fill;
        bool enabled;
        bool settingsButton;
    };
    const auto noRecogniser = [](TryIt& t) { t.runtimes->platformSpeech = false; };
    const std::vector<Case> cases{
        {"ready with the microphone", {}, {}, RecordState::ready, text("Hold to record"), TryItRecordButton::Fill::ready,
         true, false},
        {"no engine ready yet (Parakeet not on disk)", noRecogniser, {}, RecordState::engineNotReady,
         text("Download the speech model above before recording."), TryItRecordButton::Fill::unavailable, false, false},
        {"a download's line wins over everything", noRecogniser,
         [](TryIt& t) {
             t.downloads->beginDownload(EngineType::fluidAudio);
             t.downloads->setProgress(0.457, EngineType::fluidAudio);
         },
         RecordState::engineNotReady,
         L10n::string(QStringLiteral("Downloading Parakeet (%@)… %lld%%"),
                      {ModelCatalogue::parakeetSpeech().sizeLabel(), 45}),
         TryItRecordButton::Fill::unavailable, false, false},
        {"the sound server went away", {}, [](TryIt& t) { t.microphone.set(false, false); }, RecordState::micBlocked,
         text("No sound server is running. Start PipeWire's or PulseAudio's sound server to record."),
         TryItRecordButton::Fill::blocked, true, true},
        {"a sound server without a microphone", [](TryIt& t) { t.microphone.set(false, true); }, {},
         RecordState::micBlocked,
         text("No microphone found. Plug in a microphone, or switch it on in your sound settings, to record."),
         TryItRecordButton::Fill::blocked, true, true},
        {"recording", {}, [](TryIt& t) { QCoro::waitFor(t.viewModel->demo().startRecording()); },
         RecordState::recordingOrDone, text("Recording. Release to transcribe."), TryItRecordButton::Fill::recording, true,
         false},
        {"transcribed once", {}, [](TryIt& t) { t.flow->setHasTranscribed(true); }, RecordState::recordingOrDone,
         text("Hold to record"), TryItRecordButton::Fill::ready, true, false},
        {"nudged with the microphone", {}, [](TryIt& t) { t.flow->nudgeRecordAttention(); }, RecordState::ready,
         text("Record once to continue: hold the mic and say a sentence."), TryItRecordButton::Fill::ready, true, false},
        {"nudged with no engine ready still asks for the download", noRecogniser,
         [](TryIt& t) { t.flow->nudgeRecordAttention(); }, RecordState::engineNotReady,
         text("Download the speech model above before recording."), TryItRecordButton::Fill::unavailable, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        if (c.before) c.before(*this);
        ASSERT_NO_FATAL_FAILURE(makePage());
        if (c.after) c.after(*this);
        EXPECT_EQ(page->recordState(), c.state);
        EXPECT_EQ(page->statusText(), c.caption);
        EXPECT_EQ(page->statusLabel()->text(), c.caption);
        EXPECT_EQ(page->recordButton()->fill(), c.fill);
        EXPECT_EQ(page->recordButton()->isEnabled(), c.enabled);
        EXPECT_EQ(shown(page->openSettingsButton()), c.settingsButton);
        // The idle rings only while ready; the ripples only while recording.
        EXPECT_EQ(page->recordButton()->showsIdleRings(), c.state == RecordState::ready);
        EXPECT_EQ(page->recordButton()->showsRipples(), viewModel->demo().recording());
        if (viewModel->demo().recording()) QCoro::waitFor(viewModel->demo().stopRecording());
    }
}

// The microphone follows the sound server live: gone, back, and the stale
// refusal of the controller cleared once it is back.
TEST_F(TryIt, TheMicrophoneIsFollowedLiveAndAStaleRefusalGoes) {
    microphone.set(false, true);
    ASSERT_NO_FATAL_FAILURE(makePage());
    EXPECT_EQ(page->microphoneStatus(), Status::noMicrophone);

    // A press without the microphone records nothing: the controller is not asked.
    QTest::mousePress(page->recordButton(), Qt::LeftButton);
    QTest::mouseRelease(page->recordButton(), Qt::LeftButton);
    EXPECT_EQ(recorder->starts, 0);
    EXPECT_FALSE(page->isPressing());

    // The controller's own refusal (a demo started before the page knew):
    // not repeated in the error box, the caption says it already.
    QCoro::waitFor(viewModel->demo().startRecording());
    ASSERT_EQ(viewModel->demo().error(), text("onboarding.demo.microphone_denied"));
    EXPECT_FALSE(shown(page->errorBox()));

    microphone.set(true, true);
    EXPECT_EQ(page->microphoneStatus(), Status::authorized);
    EXPECT_EQ(viewModel->demo().error(), std::nullopt);
    EXPECT_EQ(page->statusText(), text("Hold to record"));
    EXPECT_FALSE(shown(page->openSettingsButton()));

    microphone.set(false, false);
    EXPECT_EQ(page->microphoneStatus(), Status::noSoundServer);
    EXPECT_TRUE(shown(page->openSettingsButton()));
}

TEST_F(TryIt, WithoutASettingsProgramThePageSaysWhereToLook) {
    microphone.set(false, true);
    microphone.settingsInstalled = false;
    ASSERT_NO_FATAL_FAILURE(makePage());
    EXPECT_FALSE(shown(page->settingsHint()));
    page->openSettingsButton()->click();
    EXPECT_EQ(microphone.settingsOpened, 1);
    EXPECT_TRUE(shown(page->settingsHint()));
    EXPECT_TRUE(page->settingsHint()->text().contains(QStringLiteral("sound settings")));

    microphone.settingsInstalled = true;
    page->openSettingsButton()->click();
    EXPECT_EQ(microphone.settingsOpened, 2);
    EXPECT_FALSE(shown(page->settingsHint()));
}

// While the process's first connection to the sound server is being made the
// page waits with the button off; without a server it says so in the end.
TEST_F(TryIt, TheFirstConnectionIsWaitedForThenReportedMissing) {
    microphone.set(false, false);
    // Made before any answer: the page's first read counts as "connecting".
    ASSERT_NO_FATAL_FAILURE(makePage());
    EXPECT_EQ(page->microphoneStatus(), Status::connecting);
    EXPECT_EQ(page->statusText(), text("Waiting for microphone access…"));
    EXPECT_FALSE(page->recordButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return page->microphoneStatus() != Status::connecting; },
                          int(TryItStep::kConnectingGrace.count()) + 5000));
    EXPECT_EQ(page->microphoneStatus(), Status::noSoundServer);
    EXPECT_TRUE(page->recordButton()->isEnabled());
}

// ---------------------------------------------------------------------------
// The demo through the page

TEST_F(TryIt, AHeldButtonShowsTheTranscriptAndALaterFailureKeepsTheStep) {
    ASSERT_NO_FATAL_FAILURE(makePage());
    script->texts = {QStringLiteral("Hello from the page"), QStringLiteral("  ")};

    // Space held on the focused button: press on the key's press, release on
    // its release; the repeats in between start nothing.
    page->recordButton()->setFocus();
    QTest::keyPress(page->recordButton(), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return viewModel->demo().recording(); }, 5000));
    EXPECT_EQ(page->statusText(), text("Recording. Release to transcribe."));
    for (int i = 0; i < 3; ++i) {
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
        QCoreApplication::sendEvent(page->recordButton(), &repeat);
    }
    // A server that reports a repeat as a release and a press at once: the
    // hold goes on.
    QTest::keyRelease(page->recordButton(), Qt::Key_Space);
    QTest::keyPress(page->recordButton(), Qt::Key_Space);
    spinEventLoop(TryItRecordButton::kReleaseGraceMs * 3);
    EXPECT_TRUE(page->isPressing());
    EXPECT_TRUE(viewModel->demo().recording());
    EXPECT_EQ(recorder->starts, 1);
    QTest::keyRelease(page->recordButton(), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return flow->hasTranscribed(); }, 5000));
    EXPECT_TRUE(shown(page->transcriptBox()));
    EXPECT_EQ(page->transcriptLabel()->text(), QStringLiteral("Hello from the page"));
    EXPECT_TRUE(shown(page->tipBox()));
    EXPECT_FALSE(shown(page->errorBox()));
    EXPECT_FALSE(page->recordButton()->showsIdleRings());

    // The next press clears the result at once; its failure shows in the
    // error box and the step stays done.
    ASSERT_NO_FATAL_FAILURE(holdAndRelease());
    EXPECT_EQ(viewModel->demo().error(), text("onboarding.demo.no_speech"));
    EXPECT_TRUE(shown(page->errorBox()));
    EXPECT_EQ(page->errorLabel()->text(), text("onboarding.demo.no_speech"));
    EXPECT_FALSE(shown(page->transcriptBox()));
    EXPECT_TRUE(flow->hasTranscribed());
}

// The button comes up while the recorder is still starting: the page shows
// "hold longer", the step is not done, and the microphone is off once the
// start has finished instead of recording until the next press.
TEST_F(TryIt, AReleaseBeforeTheStartHasFinishedStopsTheMicrophone) {
    ASSERT_NO_FATAL_FAILURE(makePage());
    recorder->startDelayMs = 300;
    QTest::mousePress(page->recordButton(), Qt::LeftButton);
    EXPECT_TRUE(page->isPressing());
    QTest::mouseRelease(page->recordButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return viewModel->demo().error().has_value(); }, 5000));
    EXPECT_EQ(page->errorLabel()->text(), text("onboarding.demo.hold_longer"));
    EXPECT_EQ(text("onboarding.demo.hold_longer"), QStringLiteral("Hold the button a bit longer to record."));
    ASSERT_TRUE(waitUntil([&] { return recorder->stops == 1; }, 5000)) << "the microphone was left on";
    EXPECT_FALSE(recorder->recording);
    EXPECT_FALSE(viewModel->demo().recording());
    EXPECT_EQ(script->transcribes, 0);
    EXPECT_FALSE(flow->hasTranscribed());
    EXPECT_TRUE(shown(page->errorBox()));

    // The next hold works as usual.
    recorder->startDelayMs = 0;
    ASSERT_NO_FATAL_FAILURE(holdAndRelease());
    ASSERT_TRUE(waitUntil([&] { return flow->hasTranscribed(); }, 5000));
}

// A hold ends with its real release: not with a press handed on by a window
// manager (press, release and press again at once), not when the focus goes
// during a mouse hold (the pointer's release still comes back); but a Space
// hold ends when the focus goes, since its release would go elsewhere.
TEST_F(TryIt, AHoldEndsOnlyWithItsRealRelease) {
    ASSERT_NO_FATAL_FAILURE(makePage());
    TryItRecordButton* button = page->recordButton();
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseRelease(button, Qt::LeftButton);
    QTest::mousePress(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return viewModel->demo().recording(); }, 5000));
    QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(button, &away);
    spinEventLoop(TryItRecordButton::kReleaseGraceMs * 3);
    EXPECT_TRUE(page->isPressing());
    EXPECT_TRUE(recorder->recording);
    EXPECT_EQ(recorder->starts, 1);
    QTest::mouseRelease(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return flow->hasTranscribed(); }, 5000));
    EXPECT_FALSE(recorder->recording);

    button->setFocus();
    QTest::keyPress(button, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return viewModel->demo().recording(); }, 5000));
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(button, &out);
    EXPECT_FALSE(page->isPressing());
    ASSERT_TRUE(waitUntil([&] { return !recorder->recording; }, 5000));
}

// ---------------------------------------------------------------------------
// Nudges

TEST_F(TryIt, NudgesLastFourSecondsFromTheLastOneAndMoveTheEngineSetup) {
    ASSERT_NO_FATAL_FAILURE(makePage());
    // The value the page finds when it is shown starts nothing.
    EXPECT_FALSE(page->isNudging());

    // Ready: a nudge closes an open engine setup, so the button is in view.
    setup()->setExpanded(true);
    EXPECT_FALSE(shown(page->recordSection()));
    flow->nudgeRecordAttention();
    EXPECT_FALSE(page->isEngineSetupExpanded());
    EXPECT_TRUE(shown(page->recordSection()));
    EXPECT_TRUE(page->isNudging());

    clock.advance(3.0);
    flow->nudgeRecordAttention();
    clock.advance(3.0);
    EXPECT_TRUE(page->isNudging()) << "the emphasis ended 4 s after the first nudge, not the last";
    EXPECT_EQ(page->statusText(), text("Record once to continue: hold the mic and say a sentence."));
    clock.advance(1.0);
    EXPECT_FALSE(page->isNudging());
    EXPECT_EQ(page->statusText(), text("Hold to record"));
}

TEST_F(TryIt, ANudgeWithoutAReadyEngineOpensTheChoiceUnlessItIsInViewAlready) {
    struct Case {
        const char* name;
        std::function<void(TryIt&)> arrange;
        bool opens;
    };
    const std::vector<Case> cases{
        {"Whisper chosen, not on disk",
         [](TryIt& t) {
             t.settings->setSelectedEngine(EngineType::whisperKit);
             t.settings->setSelectedWhisperModel(WhisperModelVariant::medium);
         },
         true},
        {"Parakeet chosen: its download button is in view", [](TryIt&) {}, false},
        {"a download under way", [](TryIt& t) { t.downloads->beginDownload(EngineType::fluidAudio); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        runtimes->platformSpeech = false;
        settings.reset();
        flow = std::make_unique<OnboardingFlowState>();
        ASSERT_NO_FATAL_FAILURE(makePage());
        c.arrange(*this);
        ASSERT_EQ(page->recordState(), RecordState::engineNotReady);
        flow->nudgeRecordAttention();
        EXPECT_EQ(page->isEngineSetupExpanded(), c.opens);
        EXPECT_TRUE(page->isNudging());
        // The outline of the engine pulses while nudged, whatever the busy text.
        EXPECT_TRUE(page->showsEngineOutline());
    }
}

TEST_F(TryIt, LeavingThePageDuringANudgeEndsItsTimer) {
    ASSERT_NO_FATAL_FAILURE(makePage());
    flow->nudgeRecordAttention();
    ASSERT_EQ(clock.waiting(), 1);
    page.reset();
    // The timer's end finds no page and does nothing.
    clock.advance(5.0);
    ASSERT_NO_FATAL_FAILURE(makePage());
    EXPECT_FALSE(page->isNudging());
}

// ---------------------------------------------------------------------------
// The engine setup

// What is chosen and ready first, on machines with and without the platform
// recogniser (and its model for the language) and ONNX Runtime, with and
// without a downloaded model.
TEST_F(TryIt, TheFirstChoiceFollowsWhatThisMachineCanRun) {
    struct Case {
        const char* name;
        bool recogniser;
        QStringList locales;
        bool onnx;
        std::optional<EngineType> stored;
        std::optional<WhisperModelVariant> storedVariant;
        bool parakeetOnDisk;
        std::optional<WhisperModelVariant> whisperOnDisk;
        EngineType selected;
        bool ready;
        bool parakeetPrompt;
        bool demoUnavailable;
        bool whisperListOpen;
    };
    const QStringList us{QStringLiteral("en_US")};
    const QStringList frOnly{QStringLiteral("fr_FR")};
    const std::vector<Case> cases{
        {"the recogniser is the first choice", true, us, true, {}, {}, false, {}, EngineType::appleSpeechAnalyzer, true,
         false, false, false},
        {"without it Parakeet, whose model is missing", false, {}, true, {}, {}, false, {}, EngineType::fluidAudio, false,
         true, false, false},
        {"without it Parakeet, on disk already", false, {}, true, {}, {}, true, {}, EngineType::fluidAudio, true, false,
         false, false},
        {"a recogniser without a model for the language", true, frOnly, true, {}, {}, false, {}, EngineType::fluidAudio,
         false, true, false, false},
        {"a stored Whisper size on disk is kept", true, us, true, EngineType::whisperKit, WhisperModelVariant::small, false,
         WhisperModelVariant::small, EngineType::whisperKit, true, false, false, true},
        {"a stored Whisper size not on disk is kept, not ready", true, us, true, EngineType::whisperKit,
         WhisperModelVariant::medium, false, {}, EngineType::whisperKit, false, false, false, true},
        {"a stored Parakeet without ONNX Runtime gives way to the recogniser", true, us, false, EngineType::fluidAudio, {},
         true, {}, EngineType::appleSpeechAnalyzer, true, false, false, false},
        {"nothing that can run: the demo is unavailable", false, {}, false, {}, {}, false, {}, EngineType::fluidAudio,
         false, false, true, false},
        {"a stored Qwen3 without its runtime gives way", true, us, true, EngineType::qwen3, {}, false, {},
         EngineType::appleSpeechAnalyzer, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        runtimes->platformSpeech = c.recogniser;
        runtimes->locales = c.locales;
        runtimes->onnx = c.onnx;
        if (c.stored) UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionEngine"), rawValue(*c.stored));
        if (c.storedVariant)
            UserDefaults::standard().setString(QStringLiteral("selectedWhisperModel"), rawValue(*c.storedVariant));
        makeStores();
        if (c.parakeetOnDisk) {
            ASSERT_NO_FATAL_FAILURE(downloadParakeet());
        }
        if (c.whisperOnDisk) {
            ASSERT_NO_FATAL_FAILURE(downloadWhisper(*c.whisperOnDisk));
        }
        ASSERT_NO_FATAL_FAILURE(makePage());
        EXPECT_EQ(settings->selectedEngine(), c.selected);
        EXPECT_EQ(setup()->isModelReady(), c.ready);
        EXPECT_EQ(page->isReadyToRecord(), c.ready);
        EXPECT_EQ(shown(setup()->parakeetPrompt()), c.parakeetPrompt);
        EXPECT_EQ(flow->demoUnavailable(), c.demoUnavailable);
        EXPECT_EQ(setup()->isWhisperSubExpanded(), c.whisperListOpen);
        EXPECT_EQ(setup()->busyDescription(), std::nullopt);
        // The cards: the recogniser's only where it is installed, Qwen3 never
        // (no runtime here), Parakeet and Whisper always, saying why when
        // they cannot run.
        setup()->setExpanded(true);
        EXPECT_EQ(shown(card(EngineType::appleSpeechAnalyzer)), c.recogniser);
        EXPECT_FALSE(shown(card(EngineType::qwen3)));
        EXPECT_TRUE(shown(card(EngineType::fluidAudio)));
        EXPECT_EQ(card(EngineType::fluidAudio)->isEnabled(), c.onnx);
        EXPECT_EQ(card(EngineType::whisperKit)->isEnabled(), c.onnx);
        if (!c.onnx) {
            EXPECT_EQ(card(EngineType::fluidAudio)->fields().bullets,
                      QStringList{L10n::string(QStringLiteral("engine.onnx_runtime_missing"))});
        }
        EXPECT_EQ(card(c.selected)->markSymbol(), QStringLiteral("checkmark.circle.fill"));
    }
}

TEST_F(TryIt, CardsShowTheirFieldsAsGiven) {
    EngineDisclosureCard card;
    struct Case {
        const char* name;
        EngineDisclosureCard::Fields fields;
        QString mark;
        EngineDisclosureCard::Detail detail;
        QString percent;
    };
    const QStringList bullets{QStringLiteral("One"), QStringLiteral("Two")};
    const std::vector<Case> cases{
        {"downloading without a fraction shows its bullets", {u("T"), u("S"), u("1 MB"), bullets, false, true, true, {}},
         u("circle"), EngineDisclosureCard::Detail::bullets, {}},
        {"no bullets and no download: the title row alone", {u("T"), u("S"), u("1 MB"), {}, false, true, false, {}},
         u("circle"), EngineDisclosureCard::Detail::none, {}},
        {"0.999 shows 99", {u("T"), u("S"), u("1 MB"), bullets, true, true, true, 0.999}, u("checkmark.circle.fill"),
         EngineDisclosureCard::Detail::progress, u("99%")},
        {"1.0 shows 100", {u("T"), u("S"), u("1 MB"), {}, false, true, true, 1.0}, u("circle"),
         EngineDisclosureCard::Detail::progress, u("100%")},
        {"unavailable and unselected: crossed, not pressable", {u("T"), u("S"), u("1 MB"), {}, false, false, false, {}},
         u("xmark.circle"), EngineDisclosureCard::Detail::none, {}},
        {"selected wins over unavailable", {u("T"), u("S"), u("1 MB"), {}, true, false, false, {}},
         u("checkmark.circle.fill"), EngineDisclosureCard::Detail::none, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card.setFields(c.fields);
        EXPECT_EQ(card.markSymbol(), c.mark);
        EXPECT_EQ(card.detail(), c.detail);
        EXPECT_EQ(card.isEnabled(), c.fields.isAvailable);
        EXPECT_EQ(card.bulletsLabel()->isVisibleTo(&card), c.detail == EngineDisclosureCard::Detail::bullets);
        EXPECT_EQ(card.progressBar()->isVisibleTo(&card), c.detail == EngineDisclosureCard::Detail::progress);
        if (c.detail == EngineDisclosureCard::Detail::bullets) {
            EXPECT_EQ(card.bulletsLabel()->text(), u("One · Two"));
        }
        if (!c.percent.isEmpty()) {
            EXPECT_EQ(card.percentLabel()->text(), c.percent);
        }
    }
}

TEST_F(TryIt, TheBannerShowsTheNoteOrTheButton) {
    TryItDownloadFailureBanner banner;
    QWidget* root = &banner;
    banner.setFields({});
    EXPECT_TRUE(banner.isHidden());
    banner.setFields({QString(), false, false, u("~245 MB")});
    EXPECT_FALSE(banner.isHidden()) << "an empty but present message still shows the box";
    EXPECT_TRUE(banner.button()->isVisibleTo(root));
    EXPECT_EQ(banner.button()->text(), L10n::string(u("Try Whisper Small (%@) instead"), {u("~245 MB")}));
    banner.setFields({u("Download failed: no connection"), false, true, u("~245 MB")});
    EXPECT_EQ(banner.button()->text(), text("Try again"));
    banner.setFields({u("Download failed: no connection"), true, true, u("~245 MB")});
    EXPECT_FALSE(banner.button()->isVisibleTo(root));
    EXPECT_TRUE(banner.fallbackNote()->isVisibleTo(root));
    int picked = 0;
    QObject::connect(&banner, &TryItDownloadFailureBanner::pickLighterModel, [&picked] { ++picked; });
    banner.setFields({u("x"), false, false, u("~245 MB")});
    banner.button()->click();
    EXPECT_EQ(picked, 1);
}

// Parakeet from its card: the real download from the hub, its progress in
// the caption and on the card, then ready; the record button comes on.
TEST_F(TryIt, ChoosingParakeetDownloadsItWithProgressAndThenRecords) {
    runtimes->platformSpeech = false;
    server.setStreaming(2048, 20);
    ASSERT_NO_FATAL_FAILURE(makePage());
    ASSERT_TRUE(shown(setup()->parakeetPrompt()));
    QStringList captions;
    QObject::connect(page.get(), &TryItStep::changed, page.get(), [&] {
        if (captions.isEmpty() || captions.back() != page->statusText()) captions << page->statusText();
    });
    setup()->parakeetPromptButton()->click();
    EXPECT_TRUE(downloads->downloadingEngines().contains(EngineType::fluidAudio));
    EXPECT_FALSE(shown(setup()->parakeetPrompt()));
    EXPECT_TRUE(shown(setup()->cancelButton()));
    ASSERT_TRUE(waitUntil([&] { return page->isReadyToRecord(); }, 30000)) << captions.join(u(" | ")).toStdString();
    EXPECT_TRUE(downloads->downloadedEngines().contains(EngineType::fluidAudio));
    EXPECT_TRUE(ModelDownloadManager::isModelComplete(parakeetFolder()));
    EXPECT_EQ(page->statusText(), text("Hold to record"));
    EXPECT_FALSE(shown(setup()->cancelButton()));
    // The caption went through the download's lines with a growing percentage.
    const QString prefix = L10n::string(u("Downloading Parakeet (%@)… %lld%%"), {ModelCatalogue::parakeetSpeech().sizeLabel(), 0})
                               .chopped(2);
    QList<int> percents;
    for (const QString& caption : captions)
        if (caption.startsWith(prefix)) percents << caption.mid(prefix.size()).chopped(1).toInt();
    ASSERT_GE(percents.size(), 2) << captions.join(u(" | ")).toStdString();
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_GT(percents.back(), percents.front());
    setup()->setExpanded(true);
    EXPECT_EQ(card(EngineType::fluidAudio)->markSymbol(), u("checkmark.circle.fill"));
    EXPECT_EQ(card(EngineType::fluidAudio)->detail(), EngineDisclosureCard::Detail::bullets);
}

TEST_F(TryIt, ACancelledDownloadOffersTheDownloadAgainWithoutABanner) {
    runtimes->platformSpeech = false;
    server.setBehaviour(ModelDownloadManager::kEncoderFileName, hubtest::Behaviour(hubtest::Behaviour::Mode::stall, 1000));
    ASSERT_NO_FATAL_FAILURE(makePage());
    setup()->parakeetPromptButton()->click();
    ASSERT_TRUE(shown(setup()->cancelButton()));
    setup()->cancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return downloads->downloadingEngines().isEmpty(); }, 10000));
    EXPECT_TRUE(shown(setup()->parakeetPrompt()));
    EXPECT_FALSE(shown(setup()->banner()));
    EXPECT_EQ(page->statusText(), text("Download the speech model above before recording."));
    EXPECT_FALSE(flow->demoUnavailable());
}

// A failed download: with the recogniser here it takes over and the banner
// says so; without it the selection stays, the demo is unavailable, and no
// later redraw makes it look available again, until a choice that works.
TEST_F(TryIt, AFailedDownloadFallsBackOrLeavesTheDemoUnavailable) {
    struct Case {
        const char* name;
        bool recogniser;
        bool whisper;  // the Whisper size fails, else Parakeet
        EngineType selectedAfter;
        bool demoUnavailable;
        bool note;
        QString button;
    };
    const std::vector<Case> cases{
        {"Parakeet with the recogniser here", true, false, EngineType::appleSpeechAnalyzer, false, true, {}},
        {"Parakeet without it", false, false, EngineType::fluidAudio, true, false,
         L10n::string(u("Try Whisper Small (%@) instead"), {sizeLabel(WhisperModelVariant::small)})},
        {"Whisper without it", false, true, EngineType::whisperKit, true, false, text("Try again")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        runtimes->platformSpeech = c.recogniser;
        server.setBehaviour(ModelDownloadManager::kEncoderFileName, hubtest::Behaviour(hubtest::Behaviour::Mode::status, 0, 503));
        server.setBehaviour(u("onnx/encoder_model.onnx"), hubtest::Behaviour(hubtest::Behaviour::Mode::status, 0, 503));
        ASSERT_NO_FATAL_FAILURE(makePage());
        if (c.whisper) setup()->selectWhisperVariant(WhisperModelVariant::medium);
        else setup()->selectEngine(EngineType::fluidAudio);
        ASSERT_TRUE(waitUntil([&] { return setup()->downloadErrorMessage().has_value(); }, 20000));
        EXPECT_EQ(settings->selectedEngine(), c.selectedAfter);
        EXPECT_EQ(flow->demoUnavailable(), c.demoUnavailable);
        EXPECT_TRUE(shown(setup()->banner()));
        EXPECT_TRUE(setup()->banner()->messageLabel()->text().startsWith(text("Download failed: ")));
        EXPECT_EQ(setup()->banner()->fallbackNote()->isVisibleTo(page.get()), c.note);
        if (!c.button.isEmpty()) {
            EXPECT_EQ(setup()->banner()->button()->text(), c.button);
        }
        const QString logged = u("[ERROR] ") + rawValue(c.whisper ? EngineType::whisperKit : EngineType::fluidAudio) +
                               u(" download failed: ");
        const QStringList lines = console.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.startsWith(logged); }))
            << lines.join(u("\n")).toStdString();
        // Later changes of the stores redraw and sync the page: the demo stays
        // unavailable.
        settings->setSelectedWhisperModel(WhisperModelVariant::largeV3);
        downloads->setDownloaded(EngineType::qwen3, false);
        setup()->setExpanded(true);
        setup()->setExpanded(false);
        EXPECT_EQ(flow->demoUnavailable(), c.demoUnavailable);
    }
    // "Try again" after the failed Whisper Medium downloads Medium again (not
    // Whisper Small): the failure state goes.
    server.setBehaviour(u("onnx/encoder_model.onnx"), hubtest::Behaviour());
    setup()->banner()->button()->click();
    EXPECT_FALSE(flow->demoUnavailable());
    EXPECT_FALSE(setup()->downloadErrorMessage());
    EXPECT_EQ(settings->selectedEngine(), EngineType::whisperKit);
    EXPECT_EQ(settings->selectedWhisperModel(), WhisperModelVariant::medium);
    ASSERT_TRUE(waitUntil([&] { return page->isReadyToRecord() || setup()->downloadErrorMessage(); }, 20000));
    EXPECT_EQ(setup()->downloadErrorMessage(), std::nullopt);
    EXPECT_TRUE(page->isReadyToRecord());
    EXPECT_EQ(settings->selectedWhisperModel(), WhisperModelVariant::medium);
    EXPECT_TRUE(whisper->downloadedModels().contains(WhisperModelVariant::medium));
}

// After a failed Parakeet download without the recogniser, the banner's
// button offers and downloads Whisper Small.
TEST_F(TryIt, AfterAFailedParakeetDownloadTheBannerOffersWhisperSmall) {
    runtimes->platformSpeech = false;
    server.setBehaviour(ModelDownloadManager::kEncoderFileName, hubtest::Behaviour(hubtest::Behaviour::Mode::status, 0, 503));
    ASSERT_NO_FATAL_FAILURE(makePage());
    setup()->selectEngine(EngineType::fluidAudio);
    ASSERT_TRUE(waitUntil([&] { return setup()->downloadErrorMessage().has_value(); }, 20000));
    setup()->banner()->button()->click();
    EXPECT_EQ(settings->selectedEngine(), EngineType::whisperKit);
    EXPECT_EQ(settings->selectedWhisperModel(), WhisperModelVariant::small);
    ASSERT_TRUE(waitUntil([&] { return page->isReadyToRecord() || setup()->downloadErrorMessage(); }, 20000));
    EXPECT_TRUE(page->isReadyToRecord());
}

TEST_F(TryIt, TappingWhatAlreadyDownloadsStartsNothingNew) {
    runtimes->platformSpeech = false;
    server.setBehaviour(ModelDownloadManager::kEncoderFileName, hubtest::Behaviour(hubtest::Behaviour::Mode::stall, 1000));
    ASSERT_NO_FATAL_FAILURE(makePage());
    setup()->selectEngine(EngineType::fluidAudio);
    ASSERT_TRUE(downloads->downloadingEngines().contains(EngineType::fluidAudio));
    ASSERT_TRUE(waitUntil([&] { return server.countRequests(u("/api/models/")) > 0; }, 5000));
    const int listings = server.countRequests(u("/api/models/"));
    setup()->setExpanded(true);
    setup()->selectEngine(EngineType::fluidAudio);
    EXPECT_FALSE(setup()->isExpanded()) << "the tap collapses the panel";
    spinEventLoop(200);
    EXPECT_EQ(server.countRequests(u("/api/models/")), listings);
    // The Whisper card only opens or closes the size list.
    const bool open = setup()->isWhisperSubExpanded();
    setup()->card(EngineType::whisperKit)->click();
    EXPECT_NE(setup()->isWhisperSubExpanded(), open);
    EXPECT_EQ(settings->selectedEngine(), EngineType::fluidAudio);
    setup()->cancelDownload();
}

// A Whisper size the catalogue has no export for is shown, cannot be chosen,
// and says why.
TEST_F(TryIt, AWhisperSizeWithoutAnExportSaysWhy) {
    makeStores();
    QList<WhisperModelExport> exports = testExports();
    const QString reason = u("No public export of this size exists yet.");
    for (WhisperModelExport& model : exports)
        if (model.variant == WhisperModelVariant::medium) model = WhisperModelExport{model.variant, {}, {}, {}, reason};
    whisper = std::make_unique<WhisperModelManager>(exports);
    ASSERT_NO_FATAL_FAILURE(makePage());
    setup()->setExpanded(true);
    if (!setup()->isWhisperSubExpanded()) setup()->toggleWhisperList();
    EngineDisclosureCard* medium = setup()->variantCard(WhisperModelVariant::medium);
    EXPECT_TRUE(shown(medium));
    EXPECT_FALSE(medium->isEnabled());
    EXPECT_EQ(medium->markSymbol(), u("xmark.circle"));
    EXPECT_EQ(medium->fields().bullets, QStringList{reason});
    EXPECT_TRUE(setup()->variantCard(WhisperModelVariant::small)->isEnabled());
    // Chosen anyway (as the banner or a stale tap might): nothing happens.
    setup()->selectWhisperVariant(WhisperModelVariant::medium);
    EXPECT_NE(settings->selectedEngine(), EngineType::whisperKit);
    EXPECT_TRUE(whisper->downloadingModels().isEmpty());
}
