// The General page on the whole road: a fresh X server with a window
// manager, PulseAudio with a virtual microphone, the controller with its
// hotkeys and the platform speech engine (PocketSphinx), and a text field in
// a program of its own. On the page the user clicks "Press to start and
// stop" and picks right Alt in the dictation-key menu (XTest pointer and
// keys); the next dictation, back in the text field, starts with a press and
// release of right Alt, records on after the key is let go, stops with a
// second press and is pasted, without a restart. Right Super, the key
// before, no longer starts one.

// The widgets before the X11 headers of the desktop fixture (their macros).
#include "ui/settings/general_settings_view.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QScrollArea>

#include "controller/desktop_dictation.h"
#include "controller/engine_lifecycle.h"
#include "engines/apple_speech_engine.h"
#include "platform/speech_recognizer.h"
#include "support/word_error_rate.h"

#include <gtest/gtest.h>

using namespace desktoptest;

namespace {

class GeneralPageEndToEnd : public DesktopDictation {
protected:
    void SetUp() override {
        if (SpeechRecognizer::system()->status(QStringLiteral("en_US")) != SpeechRecognizer::ModelStatus::installed)
            GTEST_SKIP() << "the package pocketsphinx-en-us is not installed";
        DesktopDictation::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(mouse.ok()) << "no X display";
    }
    void TearDown() override {
        page.reset();
        DesktopDictation::TearDown();
    }


    template <typename W>
    W* find(const QString& name) const {
        return page ? page->findChild<W*>(name) : nullptr;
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

    // A press and release of `key`, as one tap of the dictation key.
    void tap(KeySym key) {
        keyboard.press(key);
        keyboard.release(key);
    }

    Mouse mouse;
    std::unique_ptr<TextField> field = std::make_unique<TextField>();
    std::unique_ptr<GeneralSettingsView> page;
};

}  // namespace

TEST_F(GeneralPageEndToEnd, ToggleModeOnTheRightAltKeyTakesEffectAtOnce) {
    const std::optional<QString> spoken = paddedCopy(kSpokenSentence, folder.path());
    if (!spoken) GTEST_SKIP() << "the package pocketsphinx-testdata is not installed";
    ASSERT_TRUE(field->start()) << "the text field did not get the focus";
    ASSERT_NO_FATAL_FAILURE(launchWithThePlatformEngine());
    ASSERT_EQ(hotkeys->lastHotkeyConfig(), QStringLiteral("false|rightCommand|true"));

    // The General page, in a window of its own.
    page = std::make_unique<GeneralSettingsView>(viewModel.get());
    page->resize(710, 620);
    ASSERT_TRUE(bringToFront(page.get())) << "the page did not get the focus";

    // "Press to start and stop".
    ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("generalRecordingModeToggle")));
    ASSERT_TRUE(waitUntil([&] { return defaults().booleanIfPresent(QStringLiteral("recordingModeHold")) == false; }))
        << "the click did not choose the toggle mode";
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("generalRecordingModeToggle"))->isChecked());

    // Right Alt, from the menu's list: opened by a click, two rows down, Return.
    auto* menu = find<QComboBox>(QStringLiteral("generalDictationKeyMenu"));
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->currentData().toString(), QStringLiteral("rightCommand"));
    ASSERT_NO_FATAL_FAILURE(click(QStringLiteral("generalDictationKeyMenu")));
    ASSERT_TRUE(waitUntil([&] { return menu->view()->isVisible(); }, 5000)) << "the menu's list did not open";
    tap(XK_Down);
    tap(XK_Down);
    tap(XK_Return);
    ASSERT_TRUE(waitUntil([&] { return defaults().stringForKey(QStringLiteral("recordingHotkey")) == QStringLiteral("rightOption"); }))
        << qPrintable(defaults().stringForKey(QStringLiteral("recordingHotkey")).value_or(QStringLiteral("(nothing)")));
    EXPECT_EQ(menu->currentText(), RecordingHotkey(RecordingHotkey::rightOption).localizedName());
    // The hotkeys follow at once.
    ASSERT_TRUE(waitUntil([&] { return hotkeys->lastHotkeyConfig() == QStringLiteral("false|rightOption|false"); }))
        << qPrintable(hotkeys->lastHotkeyConfig());

    // Back in the text field.
    page->hide();
    ASSERT_TRUE(waitUntil([&] { return field->isActive(); }, 15000)) << "the text field did not get the focus back";

    // Right Super, the dictation key before, starts nothing now.
    tap(XK_Super_R);
    spinEventLoop(500);
    EXPECT_EQ(viewModel->state(), AppState::idle);
    EXPECT_FALSE(viewModel->recorder().isRecording());
    EXPECT_FALSE(states.contains(QStringLiteral("recording"))) << statesSeen();

    // One tap of right Alt starts; the recording goes on with the key let go.
    endings.clear();
    tap(XK_Alt_R);
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::recording && viewModel->recorder().isRecording(); },
                          15000))
        << qPrintable(viewModel->state().description());
    QProcess* player = pulse->playIntoMicrophone(*spoken);
    ASSERT_TRUE(player->waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return player->state() == QProcess::NotRunning; }, 60000)) << "paplay did not finish";
    EXPECT_EQ(player->exitCode(), 0) << player->readAllStandardError().toStdString();
    EXPECT_EQ(viewModel->state(), AppState::recording) << "toggle mode records on after the key is let go";

    // A second tap stops it; the text is pasted into the field.
    tap(XK_Alt_R);
    ASSERT_TRUE(waitForTheEnd()) << "the dictation did not end; states: " << statesSeen();
    ASSERT_EQ(endings, std::vector<bool>{true})
        << qPrintable(viewModel->error() ? viewModel->error()->errorDescription() : QString());
    ASSERT_TRUE(std::dynamic_pointer_cast<AppleSpeechEngine>(viewModel->engine().transcriptionEngine()))
        << "the dictation was not made by the platform engine";
    ASSERT_TRUE(waitUntil([&] { return !field->text().isEmpty(); }, 10000)) << "nothing was pasted";
    ASSERT_TRUE(viewModel->lastInjectedText());
    EXPECT_EQ(field->text(), *viewModel->lastInjectedText());
    const double errorRate = speechtest::wordErrorRate(speechtest::words(QString::fromLatin1(kSpokenReference)),
                                                       speechtest::words(*viewModel->lastInjectedText()));
    EXPECT_LT(errorRate, 0.35) << qPrintable(*viewModel->lastInjectedText());
    EXPECT_EQ(states.count(QStringLiteral("recording")), 1) << statesSeen();
}
