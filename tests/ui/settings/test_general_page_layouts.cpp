// The General page on a real X server (Xvfb with openbox) at a scale of 2
// with a desktop font half as large again as the default, in English and in
// French: every label, button and menu shows its whole text and no two
// controls are drawn over each other, with every row the page can show (the
// advanced blocks, the key menu with its caption or the custom shortcut with
// its footer, the fallback notice, the note of a failed login change).

#include "audio/audio_input_device_store.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "support/layout_checks.h"
#include "system/hotkeys/hotkey_manager.h"
#include "ui/settings/advanced_shortcuts_section.h"
#include "ui/settings/general_settings_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

UserDefaults& defaults() { return UserDefaults::standard(); }

class GeneralPageLayouts : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QString::fromLatin1(GetParam()));
        font_ = std::make_unique<LargerDesktopFont>();
        HotkeyManager::declareShortcuts();
    }
    void TearDown() override {
        font_.reset();
        L10n::setLanguage(QString());
    }
    std::unique_ptr<LargerDesktopFont> font_;
};

}  // namespace

TEST_P(GeneralPageLayouts, EveryRowShowsWhole) {
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    defaults().setBool(QStringLiteral("advancedShortcutsEnabled"), true);
    defaults().setString(QStringLiteral("preferredInputDeviceUID"), QStringLiteral("usb-headset"));
    AppViewModel::Environment env = quietEnvironment();
    env.makeInputDeviceStore = [] { return std::make_unique<AudioInputDeviceStore>(); };
    AppViewModel model(nullptr, env);
    AudioInputDeviceStore* store = model.audioInputDeviceStore();
    ASSERT_TRUE(waitUntil([&] { return store->hasListed(); }, 5000));
    store->updateFallbackNotice({QStringLiteral("virtmic"), QStringLiteral("Virtual_Microphone"), QStringLiteral("usb-headset"), true});

    // The page as the settings window holds it: 710 wide beside the sidebar.
    GeneralSettingsView page(&model);
    page.resize(710, 620);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_EQ(page.advancedShortcutsSection()->blocks().size(), 3);
    EXPECT_TRUE(page.fnCaption()->isVisible());
    EXPECT_TRUE(page.inputDeviceSection()->fallbackNoticeLabel()->isVisible());
    EXPECT_TRUE(textfit::settlesWhole(&page)) << "the dictation key on a modifier";

    // A failed change of the login start adds its note.
    ASSERT_TRUE(writeFileBytes(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart"), "not a folder"));
    page.findChild<QAbstractButton*>(QStringLiteral("launchAtLoginSwitch"))->click();
    ASSERT_TRUE(page.launchAtLoginFailure()->isVisible());
    // Custom mode: the shortcut button and the footer.
    page.findChild<QAbstractButton*>(QStringLiteral("generalCustomShortcutSwitch"))->click();
    ASSERT_TRUE(page.shortcutsSection()->footer()->isVisible());
    // Toggle mode's caption, the longer one.
    page.findChild<QAbstractButton*>(QStringLiteral("generalRecordingModeToggle"))->click();
    EXPECT_TRUE(textfit::settlesWhole(&page)) << "custom mode, toggle mode, every note";
}

INSTANTIATE_TEST_SUITE_P(Languages, GeneralPageLayouts, ::testing::Values("en", "fr"));
