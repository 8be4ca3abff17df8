// An advanced shortcut set up on the General page and used, on a real X
// server (Xvfb with openbox): the user switches the advanced shortcuts on,
// records Ctrl+Alt+T for translation in the shortcut's capture sheet, all
// from the keyboard through XTest, and then holds that combination to
// dictate. The controller runs its real pipeline over doubles for the
// recorder, the engine, the translator and the paster: the dictation carries
// the translation override and its text is translated into the target
// language before it is pasted.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "controller/dictation.h"
#include "core/l10n.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "system/hotkeys/hotkey_manager.h"
#include "ui/settings/advanced_shortcuts_section.h"
#include "ui/settings/general_settings_view.h"
#include "ui/settings/shortcut_button.h"
#include "ui/settings/shortcut_capture_sheet.h"

#include <QAbstractButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// The keyboard of the session, on a connection of its own.
class Keys {
public:
    Keys() : display_(XOpenDisplay(nullptr)) {}
    ~Keys() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    void press(KeySym sym) { send(sym, true); }
    void release(KeySym sym) { send(sym, false); }
    void tap(KeySym sym) {
        press(sym);
        release(sym);
    }

private:
    void send(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
        XFlush(display_);
        // Each key reaches the program before the next, as a typist's do.
        spinEventLoop(30);
    }
    Display* display_;
};

const QString kDictated = QStringLiteral("We will meet at the station tomorrow morning");

class AdvancedShortcutOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keys.ok()) << "no X display";
        ASSERT_TRUE(folder.isValid());
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        defaults().setString(QStringLiteral("targetLanguage"), QStringLiteral("fr"));
        recorder->folder = folder.path();
        desktop->frontmost = FakeDesktop::app(QStringLiteral("org.example.Mail"), 4242);
        script->texts = {kDictated};

        AppViewModel::Environment env = scriptedEnvironment(recorder, injector, desktop, script);
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(QStringLiteral("en")); };
        env.translate = [this](QString text, std::optional<QString>, QString target) -> QCoro::Task<QString> {
            translations << target;
            co_return text + QStringLiteral(" [") + target + QLatin1Char(']');
        };
        viewModel = std::make_unique<AppViewModel>(nullptr, env);
        viewModel->setPresenter(&presenter);
        viewModel->setState(AppState::idle);
        HotkeyManager::declareShortcuts();
        hotkeys = std::make_unique<HotkeyManager>(viewModel.get());

        page = std::make_unique<GeneralSettingsView>(viewModel.get());
        page->resize(710, 620);
    }
    void TearDown() override {
        page.reset();
        hotkeys.reset();
        viewModel.reset();
        L10n::setLanguage(QString());
    }

    // The dictation under way: its overrides while it records.
    std::optional<DictationOverrides> recordingOverrides() const {
        if (viewModel->state() != AppState::recording || !viewModel->currentDictation()) return std::nullopt;
        return viewModel->currentDictation()->overrides();
    }

    Keys keys;
    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    FakePresenter presenter;
    QStringList translations;
    std::unique_ptr<AppViewModel> viewModel;
    std::unique_ptr<HotkeyManager> hotkeys;
    std::unique_ptr<GeneralSettingsView> page;
};

}  // namespace

TEST_F(AdvancedShortcutOnTheDesktop, ACombinationRecordedOnThePageDictatesWithTranslation) {
    // Space on the focused switch turns the advanced shortcuts on.
    auto* enabled = page->findChild<QAbstractButton*>(QStringLiteral("advancedShortcutsSwitch"));
    ASSERT_TRUE(enabled);
    ASSERT_TRUE(bringToFront(page.get(), enabled));
    keys.tap(XK_space);
    ASSERT_TRUE(waitUntil([&] { return page->findChild<QWidget*>(QStringLiteral("advancedShortcutBlock.translation")); }))
        << "the blocks did not appear";
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("advancedShortcutsEnabled")), true);
    ASSERT_TRUE(waitUntil([&] { return hotkeys->lastAdvancedConfig() == QStringLiteral("true|true"); }))
        << qPrintable(hotkeys->lastAdvancedConfig());

    // Space on the translation block's button opens its sheet; the
    // combination is recorded and Return saves it.
    auto* button = page->findChild<ShortcutButton*>(QStringLiteral("advancedShortcutButton.translation"));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->refusedModifier(), ModifierFlag::command) << "dictation is on right Super";
    ASSERT_TRUE(waitUntil([&] { return button->isVisible(); }));
    ASSERT_TRUE(bringToFront(page.get(), button));
    keys.tap(XK_space);
    ASSERT_TRUE(waitUntil([&] { return button->sheet() && button->sheet()->isVisible(); })) << "no sheet";
    ShortcutCaptureSheet* sheet = button->sheet();
    ASSERT_TRUE(waitUntil([&] { return sheet->isRecording() && sheet->capture().holdsKeyboard(); }, 10000));
    keys.press(XK_Control_L);
    keys.press(XK_Alt_L);
    keys.tap(XK_t);
    keys.release(XK_Alt_L);
    keys.release(XK_Control_L);
    const KeyCombination controlAltT{XK_t, ModifierFlag::control | ModifierFlag::option};
    ASSERT_TRUE(waitUntil([&] { return sheet->candidate() == controlAltT; })) << "the combination was not captured";
    EXPECT_TRUE(sheet->canSave());
    EXPECT_FALSE(KeyboardShortcuts::shared().shortcut(QStringLiteral("dictateWithTranslation"))) << "nothing stored yet";
    keys.tap(XK_Return);
    ASSERT_TRUE(waitUntil([&] { return !button->isEditing(); })) << "Return did not save";
    EXPECT_EQ(KeyboardShortcuts::shared().shortcut(QStringLiteral("dictateWithTranslation")), controlAltT);
    EXPECT_EQ(button->text(), controlAltT.description());

    // Held, it dictates with the translation override; let go, the text is
    // translated into the target language and pasted.
    page->hide();
    keys.press(XK_Control_L);
    keys.press(XK_Alt_L);
    keys.press(XK_t);
    ASSERT_TRUE(waitUntil([&] { return recordingOverrides().has_value(); }, 10000))
        << qPrintable(viewModel->state().description());
    EXPECT_EQ(*recordingOverrides(), (DictationOverrides{true, std::nullopt, std::nullopt}));
    keys.release(XK_t);
    keys.release(XK_Alt_L);
    keys.release(XK_Control_L);
    ASSERT_TRUE(waitUntil([&] { return !injector->pasted.isEmpty(); }, 15000))
        << qPrintable(viewModel->state().description());
    EXPECT_EQ(translations, QStringList{QStringLiteral("fr")});
    EXPECT_EQ(injector->pasted.size(), 1);
    EXPECT_TRUE(injector->pasted.first().contains(QStringLiteral("[fr]"))) << qPrintable(injector->pasted.first());
    EXPECT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }));

    // A plain dictation with the dictation key translates nothing.
    keys.press(XK_Super_R);
    ASSERT_TRUE(waitUntil([&] { return recordingOverrides().has_value(); }, 10000));
    EXPECT_TRUE(recordingOverrides()->isEmpty());
    keys.release(XK_Super_R);
    ASSERT_TRUE(waitUntil([&] { return injector->pasted.size() == 2; }, 15000));
    EXPECT_EQ(translations.size(), 1);
    EXPECT_FALSE(injector->pasted.last().contains(QStringLiteral("[fr]"))) << qPrintable(injector->pasted.last());
}
