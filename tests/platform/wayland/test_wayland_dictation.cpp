// A whole dictation on a Wayland desktop: a headless sway, the program's
// controller with its real pipeline and the platform engine, PulseAudio's
// virtual microphone hearing a spoken sentence, and a native Qt field on the
// wayland platform as the target. No X server: the paste, the clipboard and
// the front application all go through the compositor. The dictation starts
// and stops as the desktop's key bindings run it: through the command line
// reaching this running instance.

#include "controller/desktop_dictation.h"
#include "platform/clipboard.h"
#include "platform/linux/wayland_platform.h"
#include "platform/wayland/wayland_text_field.h"
#include "core/l10n.h"
#include "platform/key_synthesizer.h"
#include "platform/single_instance.h"
#include "platform/user_defaults.h"
#include "platform/wayland/murmela_launch.h"
#include "support/portal_service.h"
#include "support/sway_fixture.h"
#include "support/weston_fixture.h"
#include "support/word_error_rate.h"
#include "system/hotkeys/hotkey_manager.h"

#include <qcoro/qcorotask.h>

namespace {

using namespace desktoptest;
using std::chrono::milliseconds;

class WaylandDictation : public DesktopDictation {
protected:
    // Sway, which offers the paste's facilities; weston for a desktop that
    // offers none of them.
    virtual void startCompositor() {
        sway = std::make_unique<SwayFixture>();
        if (!sway->available()) GTEST_SKIP() << sway->error().toStdString();
        ASSERT_TRUE(sway->ok()) << sway->error().toStdString();
    }

    void SetUp() override {
        startCompositor();
        if (IsSkipped() || HasFatalFailure()) return;
        // Nothing may reach an X server: this desktop has none.
        previousDisplay_ = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        for (const char* tool : {"sox", "paplay", "pulseaudio"})
            if (!toolInstalled(QString::fromLatin1(tool))) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(folder.isValid());
        bus = std::make_unique<DBusSessionFixture>();
        ASSERT_TRUE(bus->ok()) << qPrintable(bus->error());
        pulse = std::make_unique<PulseServerFixture>();
        ASSERT_TRUE(pulse->ok()) << qPrintable(pulse->error());
        spoken = paddedCopy(kSpokenSentence, folder.path());
        ASSERT_TRUE(spoken) << "sox could not pad the recording";
    }

    void useTheUsersClipboard() {
        QString why;
        user = WaylandPlatform::createClipboard(Clipboard::Selection::clipboard, &why);
        ASSERT_TRUE(user) << why.toStdString();
    }

    void TearDown() override {
        instance.reset();
        hotkeys.reset();
        DesktopDictation::TearDown();
        WaylandPlatform::setVirtualKeyboardIgnored(false);
        WaylandPlatform::setKeySynthesizerFallback({});
        portal.reset();
        user.reset();
        weston.reset();
        sway.reset();
        if (!previousDisplay_.isEmpty()) qputenv("DISPLAY", previousDisplay_);
    }

    void launchReady() {
        useSettings(QStringLiteral("en"), true);
        ASSERT_NO_FATAL_FAILURE(openHistoryStore());
        launch();
        viewModel->applyOnboardingDefaults();
        useSettings(QStringLiteral("en"), true);
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }, 20000))
            << qPrintable(viewModel->state().description());
    }

    // Becomes the running instance whose commands reach the hotkeys, as the
    // program does. Its socket goes in the runtime folder of the moment: the
    // sound server fixture's private one, which the microphone's player
    // needs as well.
    void becomeRunningInstance() {
        hotkeys = std::make_unique<HotkeyManager>(viewModel.get());
        instance = std::make_unique<SingleInstance>();
        ASSERT_TRUE(instance->becomePrimary());
        instance->setCommandHandler([this](InstanceCommand command) {
            hotkeys->handleInstanceCommand(command);
            return QString();
        });
    }

    // Runs the built program with a dictation command, as a key binding of
    // the compositor would.
    void command(const char* option) {
        const LaunchOutcome outcome = launchMurmela({QString::fromLatin1(option)});
        ASSERT_EQ(outcome.exitCode, 0) << option << ": " << qPrintable(outcome.err);
    }

    // Starts a dictation, plays the sentence into the microphone, stops it
    // and waits for its end; through the command line once the test is the
    // running instance.
    void dictate() {
        if (instance) ASSERT_NO_FATAL_FAILURE(command("--start-recording"));
        else QCoro::waitFor(viewModel->startRecording({}));
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::recording && viewModel->recorder().isRecording(); },
                              15000))
            << qPrintable(viewModel->state().description());
        QProcess* player = pulse->playIntoMicrophone(*spoken);
        ASSERT_TRUE(player->waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return player->state() == QProcess::NotRunning; }, 60000)) << "paplay did not finish";
        if (instance) ASSERT_NO_FATAL_FAILURE(command("--stop-recording"));
        else viewModel->stopRecordingAndTranscribe();
        ASSERT_TRUE(waitForTheEnd()) << "states: " << statesSeen();
    }

    std::unique_ptr<SwayFixture> sway;
    std::unique_ptr<WestonFixture> weston;
    std::unique_ptr<Clipboard> user;  // the user's own clipboard, another client
    std::optional<QString> spoken;
    std::unique_ptr<PortalService> portal;
    std::unique_ptr<HotkeyManager> hotkeys;
    std::unique_ptr<SingleInstance> instance;
    QByteArray previousDisplay_;
};

const Clipboard::Snapshot kUsersClipboard = {
    {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, "copied before the dictation"},
    {"text/html", "text/html", 8, "<i>copied before the dictation</i>"}};

// Hold-to-talk bound in the compositor: `murmela --start-recording` on the
// key's press, `--stop-recording` on its release.
TEST_F(WaylandDictation, TheTranscriptReachesTheNativeFieldInFrontAndTheClipboardIsBack) {
    ASSERT_NO_FATAL_FAILURE(useTheUsersClipboard());
    ASSERT_NE(user->offerItems(kUsersClipboard), 0u);
    WaylandTextField field;
    ASSERT_TRUE(field.start()) << "the text field did not get the focus";
    ASSERT_NO_FATAL_FAILURE(launchReady());
    UserDefaults::standard().setBool(QStringLiteral("recordingModeHold"), true);
    ASSERT_NO_FATAL_FAILURE(becomeRunningInstance());
    ASSERT_NO_FATAL_FAILURE(dictate());

    EXPECT_TRUE(endings.front()) << "states: " << statesSeen();
    ASSERT_TRUE(viewModel->lastInjectedText());
    ASSERT_TRUE(waitUntil([&] { return !field.text().isEmpty(); }, 10000)) << "nothing was pasted";
    EXPECT_EQ(field.text(), *viewModel->lastInjectedText());
    EXPECT_LT(speechtest::wordErrorRate(speechtest::words(QString::fromLatin1(kSpokenReference)),
                                        speechtest::words(field.text())),
              0.35)
        << qPrintable(field.text());
    // The front application the dictation kept is the field's toplevel, by
    // its app id.
    const QStringList log = flowLogMessages();
    const std::optional<QString> saved = messageStartingWith(log, QStringLiteral("[FOCUS] Saved appBeforeRecording: "));
    ASSERT_TRUE(saved) << qPrintable(log.join(QLatin1Char('\n')));
    EXPECT_TRUE(saved->endsWith(QStringLiteral("e2e_text_field"))) << qPrintable(*saved);
    // The user's clipboard, as another client reads it.
    QString why;
    std::unique_ptr<Clipboard> reader = WaylandPlatform::createClipboard(Clipboard::Selection::clipboard, &why);
    ASSERT_TRUE(reader) << why.toStdString();
    EXPECT_EQ(reader->snapshot(milliseconds(5000)), kUsersClipboard);
}

TEST_F(WaylandDictation, AFieldThatNeverReadsTheClipboardGetsThePreviewNotASuccess) {
    ASSERT_NO_FATAL_FAILURE(useTheUsersClipboard());
    ASSERT_NE(user->offerItems(kUsersClipboard), 0u);
    WaylandTextField field;
    ASSERT_TRUE(field.start({QStringLiteral("--read-only")})) << "the text field did not get the focus";
    ASSERT_NO_FATAL_FAILURE(launchReady());
    ASSERT_NO_FATAL_FAILURE(dictate());

    EXPECT_FALSE(endings.front()) << "states: " << statesSeen();
    EXPECT_TRUE(waitUntil([&] { return viewModel->state() == AppState::previewing; }, 10000))
        << qPrintable(viewModel->state().description());
    ASSERT_TRUE(viewModel->transcription());
    EXPECT_FALSE(viewModel->transcription()->isEmpty());
    EXPECT_FALSE(viewModel->lastInjectedText());
    EXPECT_TRUE(field.text().isEmpty());
    QString why;
    std::unique_ptr<Clipboard> reader = WaylandPlatform::createClipboard(Clipboard::Selection::clipboard, &why);
    ASSERT_TRUE(reader) << why.toStdString();
    EXPECT_EQ(reader->snapshot(milliseconds(5000)), kUsersClipboard);
}

// A compositor with data-control but no virtual keyboard (KDE Plasma's): the
// keys go through the desktop portal's remote desktop, and the user's refusal
// there sends the text to the preview with the reason, the clipboard as it was.
TEST_F(WaylandDictation, ARefusalOfThePortalsTypingGivesThePreviewWithTheReason) {
    portal = std::make_unique<PortalService>();
    ASSERT_TRUE(portal->ok()) << qPrintable(portal->error());
    portal->setResponse(QStringLiteral("Start"), 1);
    WaylandPlatform::setVirtualKeyboardIgnored(true);
    KeySynthesizer::typeThroughDesktopPortalWithoutVirtualKeyboard();
    ASSERT_NO_FATAL_FAILURE(useTheUsersClipboard());
    ASSERT_NE(user->offerItems(kUsersClipboard), 0u);
    WaylandTextField field;
    ASSERT_TRUE(field.start()) << "the text field did not get the focus";
    ASSERT_NO_FATAL_FAILURE(launchReady());
    ASSERT_NO_FATAL_FAILURE(dictate());

    EXPECT_FALSE(endings.front()) << "states: " << statesSeen();
    EXPECT_TRUE(waitUntil([&] { return viewModel->state() == AppState::previewing; }, 10000))
        << qPrintable(viewModel->state().description());
    EXPECT_EQ(portal->consentsAsked(), 1);
    EXPECT_TRUE(portal->keyEvents().empty());
    EXPECT_FALSE(viewModel->lastInjectedText());
    EXPECT_TRUE(field.text().isEmpty());
    ASSERT_TRUE(viewModel->error());
    EXPECT_EQ(viewModel->error()->kind(), TalvoError::Kind::injectionFailed);
    EXPECT_TRUE(viewModel->error()->recoverySuggestion()->contains(L10n::string(QStringLiteral("portal.typing.refused"))))
        << qPrintable(viewModel->error()->recoverySuggestion().value_or(QString()));
    QString why;
    std::unique_ptr<Clipboard> reader = WaylandPlatform::createClipboard(Clipboard::Selection::clipboard, &why);
    ASSERT_TRUE(reader) << why.toStdString();
    EXPECT_EQ(reader->snapshot(milliseconds(5000)), kUsersClipboard);
}

class BareWaylandDictation : public WaylandDictation {
protected:
    void startCompositor() override {
        weston = std::make_unique<WestonFixture>();
        if (!weston->available()) GTEST_SKIP() << weston->error().toStdString();
        ASSERT_TRUE(weston->ok()) << weston->error().toStdString();
    }
};

// A desktop whose compositor lets no program set the clipboard or type keys:
// the dictation ends in the preview, and the user is told why.
TEST_F(BareWaylandDictation, WithoutTheFacilitiesTheTextGoesToThePreviewWithTheReason) {
    ASSERT_NO_FATAL_FAILURE(launchReady());
    ASSERT_NO_FATAL_FAILURE(dictate());

    EXPECT_FALSE(endings.front()) << "states: " << statesSeen();
    EXPECT_TRUE(waitUntil([&] { return viewModel->state() == AppState::previewing; }, 10000))
        << qPrintable(viewModel->state().description());
    ASSERT_TRUE(viewModel->transcription());
    EXPECT_FALSE(viewModel->transcription()->isEmpty());
    EXPECT_FALSE(viewModel->lastInjectedText());
    ASSERT_TRUE(viewModel->error());
    EXPECT_EQ(viewModel->error()->kind(), TalvoError::Kind::injectionFailed);
    EXPECT_EQ(viewModel->error()->recoverySuggestion(), L10n::string(QStringLiteral("paste.reason.no_data_control")));
}

// GNOME or KDE: no data-control and no virtual keyboard, but the desktop
// portal's clipboard and keys on one remote-desktop session (one consent).
class PortalWaylandDictation : public BareWaylandDictation {
protected:
    void usePortal(PortalService::Options options) {
        portal = std::make_unique<PortalService>(options);
        ASSERT_TRUE(portal->ok()) << qPrintable(portal->error());
        portal->setDesktopSelection(kUsersSelection);
        KeySynthesizer::typeThroughDesktopPortalWithoutVirtualKeyboard();
    }
    void TearDown() override {
        WaylandPlatform::setClipboardFallback({});
        WaylandPlatform::setKeySynthesizerFallback({});
        BareWaylandDictation::TearDown();
    }
    // The user's clipboard is back: every kind, as a program reads it.
    void expectTheUsersClipboardBack() {
        for (const auto& [type, data] : kUsersSelection) EXPECT_EQ(portal->readSelection(type), data) << qPrintable(type);
    }
    // The dictation ended in the preview, with `reason` among the words.
    void expectThePreviewWith(const QString& reason) {
        EXPECT_FALSE(endings.front()) << "states: " << statesSeen();
        EXPECT_TRUE(waitUntil([&] { return viewModel->state() == AppState::previewing; }, 10000))
            << qPrintable(viewModel->state().description());
        EXPECT_FALSE(viewModel->lastInjectedText());
        ASSERT_TRUE(viewModel->error());
        EXPECT_EQ(viewModel->error()->kind(), TalvoError::Kind::injectionFailed);
        EXPECT_TRUE(viewModel->error()->recoverySuggestion().value_or(QString()).contains(reason))
            << qPrintable(viewModel->error()->recoverySuggestion().value_or(QString()));
    }
    const std::vector<std::pair<QString, QByteArray>> kUsersSelection = {
        {QStringLiteral("text/html"), "<i>copied before the dictation</i>"},
        {QStringLiteral("text/plain;charset=utf-8"), "copied before the dictation"}};
};

TEST_F(PortalWaylandDictation, ThroughThePortalsClipboardTheTextIsPastedAndTheUsersClipboardIsBack) {
    PortalService::Options options;
    options.clipboard = true;
    ASSERT_NO_FATAL_FAILURE(usePortal(options));
    ASSERT_NO_FATAL_FAILURE(launchReady());
    ASSERT_NO_FATAL_FAILURE(dictate());

    EXPECT_TRUE(endings.front()) << "states: " << statesSeen();
    ASSERT_TRUE(viewModel->lastInjectedText());
    // The field fetched it through a transfer the desktop asked for.
    ASSERT_TRUE(waitUntil([&] { return !portal->pastes().empty(); }, 10000)) << "nothing was pasted";
    EXPECT_EQ(portal->pastes().back(), viewModel->lastInjectedText()->toUtf8());
    EXPECT_EQ(portal->consentsAsked(), 1);
    EXPECT_EQ(portal->calls(QStringLiteral("CreateSession")).size(), 1u);
    expectTheUsersClipboardBack();
}

TEST_F(PortalWaylandDictation, AnOlderPortalWithoutItsClipboardGivesThePreviewWithTheReason) {
    ASSERT_NO_FATAL_FAILURE(usePortal(PortalService::Options()));
    ASSERT_NO_FATAL_FAILURE(launchReady());
    ASSERT_NO_FATAL_FAILURE(dictate());
    expectThePreviewWith(L10n::string(QStringLiteral("paste.reason.no_clipboard_way")));
    EXPECT_TRUE(portal->keyEvents().empty());
}

TEST_F(PortalWaylandDictation, AClipboardTheDesktopDidNotGrantGivesThePreviewWithTheReason) {
    PortalService::Options options;
    options.clipboard = true;
    options.clipboardGranted = false;
    ASSERT_NO_FATAL_FAILURE(usePortal(options));
    ASSERT_NO_FATAL_FAILURE(launchReady());
    ASSERT_NO_FATAL_FAILURE(dictate());
    expectThePreviewWith(L10n::string(QStringLiteral("paste.reason.portal_clipboard_refused")));
    EXPECT_TRUE(portal->keyEvents().empty());
    expectTheUsersClipboardBack();
}

// A paste counts only when a transfer was asked for: a field that never
// reads the clipboard is a failure, and the user's clipboard is back.
TEST_F(PortalWaylandDictation, AFieldThatNeverAsksForTheTransferGetsThePreview) {
    PortalService::Options options;
    options.clipboard = true;
    options.fieldReadsClipboard = false;
    ASSERT_NO_FATAL_FAILURE(usePortal(options));
    ASSERT_NO_FATAL_FAILURE(launchReady());
    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_FALSE(portal->keyEvents().empty()) << "the chord was not typed";
    EXPECT_EQ(portal->transfersAsked(), 0);
    EXPECT_FALSE(endings.front()) << "states: " << statesSeen();
    EXPECT_TRUE(waitUntil([&] { return viewModel->state() == AppState::previewing; }, 10000))
        << qPrintable(viewModel->state().description());
    EXPECT_FALSE(viewModel->lastInjectedText());
    expectTheUsersClipboardBack();
}

}  // namespace
